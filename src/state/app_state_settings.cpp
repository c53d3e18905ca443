// Start-up (reading every setting and key map), the relay URL policy, the licence and tour flags,
// and what happens when the application comes to the foreground or goes to the background.
#include "state/app_state.h"

#include "core/async.h"
#include "diag/event_log.h"
#include "net/quorvel_http.h"
#include "push/push_service.h"
#include "state/settings_codec.h"
#include "state/settings_writer.h"

#include <QFileInfo>

namespace {

namespace keys = secure_keys;

// Hosts the relay URL policy never keeps across a restart: development relays on this machine or an
// emulator's host, and public tunnels.
const QStringList kLocalRelayWords = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
    QStringLiteral("10.0.2.2"), QStringLiteral("ngrok"), QStringLiteral("trycloudflare")};
// The relay host of earlier releases, retired.
constexpr auto kRetiredRelayHost = "relay-v1.quorvel.app";

} // namespace

QString AppState::effectiveRelayUrl(const Text& stored, const QString& defaultUrl)
{
    const QString trimmed = stored ? stored->trimmed() : QString();
    if (trimmed.isEmpty())
        return defaultUrl;
    const QString lower = trimmed.toLower();
    for (const QString& word : kLocalRelayWords) {
        if (lower.contains(word))
            return defaultUrl;
    }
    if (lower.contains(QLatin1String(kRetiredRelayHost)))
        return defaultUrl;
    // A URL stored before the rule for new ones (or written by hand) gets the same check.
    if (relayUrlError(trimmed))
        return defaultUrl;
    return trimmed;
}

QString AppState::_effectiveRelayUrl(const Text& stored) const
{
    return effectiveRelayUrl(stored, m_env.defaultRelayUrl);
}

QCoro::Task<void> AppState::_writeSetting(QString key, Text value)
{
    return SettingsWriter(*m_core, *m_secureStore).write(std::move(key), std::move(value));
}

void AppState::_writeSettingLater(const QString& key, Text value)
{
    SettingsWriter(*m_core, *m_secureStore).writeLater(key, std::move(value));
}

QCoro::Task<void> AppState::loadSettings()
{
    using namespace settings;
    SecureStore& store = *m_secureStore;
    bool storeStarted = false;
    try {
        // 1.-3. The session log, the file store and the folder of the earlier media layout.
        co_await m_eventLog->init();
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("app_start"));
        co_await m_storage->init();
        m_storageRoot = m_storage->root();
        if (!m_env.dataDir.isEmpty())
            m_legacyMediaDir = m_env.dataDir + QLatin1Char('/') + QLatin1String(kLegacyMediaFolder);

        // 4.-6. The secure store, the first settings and the identity.
        co_await store.primeCache();
        co_await m_preferences->loadThemeMode();
        m_eulaAccepted = flagOnlyOne(co_await store._r(keys::eulaAccepted));
        m_appLockEnabled = flagOnlyOne(co_await store._r(keys::appLock));
        m_accountId = co_await store._r(keys::accountId);
        const Text phrase = co_await store._r(keys::mnemonic);
        if (phrase && !m_startOpen && !m_initStoreRunning && !m_messageStore->isOpen()) {
            // The database's key and open take the database thread while the settings below load
            // and the first screens are built; initStore (19.) takes the result over.
            const QString phraseText = *phrase;
            auto deriving = [phraseText] { return QuorvelIdentity::deriveDbKey(phraseText); };
            m_startOpen.emplace(m_messageStore->startOpen(std::move(deriving)));
            m_startOpenGeneration = m_core->storeGeneration();
            m_startOpenPhrase = phraseText;
        }
        // The identity's seed takes thousands of hashing rounds: a worker derives it meanwhile.
        std::optional<QCoro::Task<QuorvelIdentity>> deriving;
        if (phrase) {
            auto derive = [phraseText = *phrase] { return QuorvelIdentity::fromMnemonic(phraseText); };
            deriving.emplace(offThread(std::move(derive)));
        }
        m_onboarded = flagOnlyOne(co_await store._r(keys::onboarded));
        if (phrase) {
            m_localIdentity = co_await std::move(*deriving);
            m_mnemonicWords = m_localIdentity->words();
            m_shownAccountId = m_accountId ? *m_accountId : m_localIdentity->fingerprint();
            if (!m_onboarded) {
                m_onboarded = true;
                co_await store._w(keys::onboarded, QStringLiteral("1"));
            }
        }
        // 7.-8. With the app lock on, the application always starts locked.
        m_locked = m_appLockEnabled && m_onboarded;
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("boot_ready"), Json{{"onboarded", m_onboarded}});
        m_booted = true;
        notifyListeners();

        // 9.-11. The relay, its cached frontends and the connection switch (the language comes with the
        // other preferences).
        m_relayUrl = _effectiveRelayUrl(co_await store._r(keys::relayUrl));
        // (No co_await inside an if-initialiser: GCC 12 mishandles it.)
        const Text storedFrontends = co_await store._r(keys::frontends);
        const auto frontends = frontendsFrom(storedFrontends);
        if (frontends) {
            QuorvelHttp::applyFrontends(*frontends);
            m_core->log(QStringLiteral("relay"), QStringLiteral("frontends_cached"),
                Json{{"hosts", frontends->size()}});
        }
        m_connectedMode = flagDefaultOn(co_await store._r(keys::connected));

        // 12. The key maps, sets and remaining flags, in the stored order.
        co_await m_peers->loadKeys();
        m_mutedChats = stringSetFrom(co_await store._r(keys::muted));
        m_groups->loadAvatars(co_await store._r(keys::groupAvatars));
        co_await m_trust->load();
        m_archivedChats = stringSetFrom(co_await store._r(keys::archived));
        co_await m_backups->load();
        m_nicknamedContacts = stringSetFrom(co_await store._r(keys::renamedContacts));
        co_await m_calls->loadSettings();
        m_postRestoreNotice = flagOnlyOne(co_await store._r(keys::postRestoreNotice));
        m_tourSeen = flagUnlessZero(co_await store._r(keys::tourSeen));
        co_await m_preferences->load();

        // 13.-15. Profile pictures and their keys.
        co_await m_media->load();

        // 16. Profile pictures that earlier versions kept in plain files.
        co_await m_media->sealPlaintextAvatars();

        // 17.-18. Handles and the peers' devices.
        m_handle = co_await store._r(keys::handle);
        co_await m_peers->loadDevices();
        co_await m_devices->load();
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("settings_hydrated"));
        notifyListeners();

        // 19.-20. The database, in the background, and the notification permission.
        storeStarted = true;
        m_core->spawn(_bootInitStore());
        m_core->spawn(PushService::ensureMacPermissions());

        // 21. Payments and the abusive-text safeguards.
        co_await m_preferences->loadPaymentAddress();
        co_await m_trust->loadSafety();

        // 22. An existing account always reconnects at launch.
        const Text token = co_await store._r(keys::token);
        if (!m_accountId || !token) {
            if (m_connectedMode)
                m_core->spawn(connectChannel());
        } else {
            if (!m_connectedMode) {
                m_connectedMode = true;
                co_await store._w(keys::connected, QStringLiteral("1"));
            }
            m_relayStatus = RelayStatus::registered;
            m_core->log(QStringLiteral("relay"), QStringLiteral("reconnect_on_launch"));
            m_core->spawn(connectChannel());
        }
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("boot_settings_fail"), Json{{"err", error.what()}});
        if (!storeStarted)
            _publishDataReady();
    }
    // 23.
    m_booted = true;
    notifyListeners();
}

void AppState::onAppResumed()
{
    m_notifier->setAppInFront(true);
    m_notifier->clearAll();
    m_core->spawn(PushService::cancelById(PushService::kGenericId));
    if (!m_connectedMode)
        return;
    if (!m_channel) {
        m_core->log(QStringLiteral("relay"), QStringLiteral("resume_reconnect"));
        m_core->spawn(connectChannel());
    } else {
        m_channel->ensureConnected();
    }
    refreshAllPresence();
    m_core->spawn(m_outbox->flush());
    m_core->spawn(m_devices->ensureDeviceRecord());
    if (m_localIdentity)
        m_core->spawn(m_devices->refreshDevices());
}

// --- settings operations ---

void AppState::acceptEula()
{
    m_eulaAccepted = true;
    _writeSettingLater(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    m_core->log(QStringLiteral("lifecycle"), QStringLiteral("eula_accepted"));
    m_changes->post(ChangeKind::account);
    notifyListeners();
}

void AppState::replayTour()
{
    m_tourSeen = false;
    _writeSettingLater(QString::fromLatin1(secure_keys::tourSeen), QStringLiteral("0"));
    m_changes->post(ChangeKind::account);
    notifyListeners();
}

void AppState::markTourSeen()
{
    if (m_tourSeen)
        return;
    m_tourSeen = true;
    _writeSettingLater(QString::fromLatin1(secure_keys::tourSeen), QStringLiteral("1"));
    m_changes->post(ChangeKind::account);
    notifyListeners();
}
