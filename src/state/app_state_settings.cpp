// Start-up (reading every setting and key map) and what happens when the
// application comes to the foreground or goes to the background.
#include "state/app_state.h"
#include "state/app_state_parts.h"

#include "core/async.h"
#include "diag/event_log.h"
#include "net/quorvel_http.h"
#include "push/push_service.h"
#include "state/account/settings_codec.h"
#include "state/account/settings_writer.h"

#include <QFileInfo>

namespace {

namespace keys = secure_keys;

} // namespace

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
        // The secure store's first read and the phrase, and with a phrase the database's key and
        // open, need neither the session log nor the file store: they start at once and run while
        // those two and the first frame are under way; loading the identity takes the phrase from here.
        auto primeAndStartOpen = [](AppState* self) -> QCoro::Task<Text> {
            co_await self->m_secureStore->primeCache();
            Text phrase = co_await self->m_secureStore->_r(keys::mnemonic);
            auto readingRawKey = self->m_secureStore->_r(QString::fromLatin1(keys::dbRawKey));
            const Text rawKeyItem = co_await std::move(readingRawKey);
            if (phrase && !self->m_startOpen && !self->m_initStoreRunning
                && !self->m_messageStore->isOpen()) {
                // The database's key and open take the database thread while the settings load and
                // the first screens are built; initStore (19.) takes the result over.
                const QString phraseText = *phrase;
                auto deriving = [phraseText] { return QuorvelIdentity::deriveDbKey(phraseText); };
                self->m_startOpen = std::make_unique<StartOpen>(StartOpen{
                    self->m_messageStore->startOpen(std::move(deriving), rawKeyItem.value_or(QString()))});
                self->m_startOpenGeneration = self->m_core->storeGeneration();
                self->m_startOpenPhrase = phraseText;
            }
            co_return phrase;
        };
        auto priming = primeAndStartOpen(this);
        // The session log, the file store and the folder of the earlier media layout.
        co_await m_eventLog->init();
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("app_start"));
        co_await m_storage->init();
        m_storageRoot = m_storage->root();
        if (!m_env.dataDir.isEmpty())
            m_legacyMediaDir = m_env.dataDir + QLatin1Char('/') + QLatin1String(kLegacyMediaFolder);

        // The secure store, the first settings and the identity.
        const Text phrase = co_await std::move(priming);
        co_await m_preferences->loadThemeMode();
        m_account->setStoredEula(flagOnlyOne(co_await store._r(keys::eulaAccepted)));
        m_account->setStoredAppLock(flagOnlyOne(co_await store._r(keys::appLock)));
        m_account->setStoredAccountId(co_await store._r(keys::accountId));
        // The identity's seed takes thousands of hashing rounds: a worker derives it meanwhile.
        std::optional<QCoro::Task<QuorvelIdentity>> deriving;
        if (phrase) {
            auto derive = [phraseText = *phrase] { return QuorvelIdentity::fromMnemonic(phraseText); };
            deriving.emplace(offThread(std::move(derive)));
        }
        m_account->setStoredOnboarded(flagOnlyOne(co_await store._r(keys::onboarded)));
        if (phrase) {
            QuorvelIdentity derived = co_await std::move(*deriving);
            m_account->adoptIdentity(std::move(derived), m_account->accountId());
            if (!m_account->onboarded()) {
                m_account->setStoredOnboarded(true);
                co_await store._w(keys::onboarded, QStringLiteral("1"));
            }
        }
        // With the app lock on, the application always starts locked.
        m_account->lockAtStart();
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("boot_ready"),
            Json{{"onboarded", m_account->onboarded()}});
        m_booted = true;
        _postAccountWide();
        notifyListeners();

        // The relay, its cached frontends and the connection switch (the language comes with the
        // other preferences).
        m_relay->loadUrl(co_await store._r(keys::relayUrl));
        // (No co_await inside an if-initialiser: GCC 12 mishandles it.)
        const Text storedFrontends = co_await store._r(keys::frontends);
        const auto frontends = frontendsFrom(storedFrontends);
        if (frontends) {
            QuorvelHttp::applyFrontends(*frontends);
            m_core->log(QStringLiteral("relay"), QStringLiteral("frontends_cached"),
                Json{{"hosts", frontends->size()}});
        }
        m_relay->setConnectedModeUnsaved(flagDefaultOn(co_await store._r(keys::connected)));

        // The key maps, sets and remaining flags, in the stored order.
        co_await m_peers->loadKeys();
        m_conversations->loadMuted(co_await store._r(keys::muted));
        m_groups->loadAvatars(co_await store._r(keys::groupAvatars));
        co_await m_trust->load();
        m_conversations->loadArchived(co_await store._r(keys::archived));
        co_await m_backups->load();
        m_conversations->loadNicknamed(co_await store._r(keys::renamedContacts));
        m_conversations->loadAnswered(co_await store._r(keys::answeredChats));
        co_await m_calls->loadSettings();
        m_account->setStoredPostRestoreNotice(flagOnlyOne(co_await store._r(keys::postRestoreNotice)));
        m_account->setStoredTourSeen(flagUnlessZero(co_await store._r(keys::tourSeen)));
        co_await m_preferences->load();

        // Profile pictures and their keys.
        co_await m_media->load();

        // Profile pictures that earlier versions kept in plain files.
        co_await m_media->sealPlaintextAvatars();

        // Handles and the peers' devices.
        m_account->setStoredHandle(co_await store._r(keys::handle));
        co_await m_peers->loadDevices();
        co_await m_devices->load();
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("settings_hydrated"));
        _postAccountWide();
        notifyListeners();

        // The database, in the background, and the notification permission.
        storeStarted = true;
        m_core->spawn(_bootInitStore());
        m_core->spawn(PushService::ensureMacPermissions());

        // Payments and the abusive-text safeguards.
        co_await m_preferences->loadPaymentAddress();
        co_await m_trust->loadSafety();

        // An existing account always reconnects at launch.
        const Text token = co_await store._r(keys::token);
        if (!m_account->accountId() || !token) {
            if (m_relay->connectedMode())
                m_core->spawn(m_relay->connectChannel());
        } else {
            if (!m_relay->connectedMode()) {
                m_relay->setConnectedModeUnsaved(true);
                co_await store._w(keys::connected, QStringLiteral("1"));
            }
            m_relay->setStatus(RelayStatus::registered);
            m_core->log(QStringLiteral("relay"), QStringLiteral("reconnect_on_launch"));
            m_core->spawn(m_relay->connectChannel());
        }
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("boot_settings_fail"), Json{{"err", error.what()}});
        if (!storeStarted)
            _publishDataReady();
    }
    // Whatever failed above, the start is over for the screens.
    m_booted = true;
    _postAccountWide();
    notifyListeners();
}

void AppState::onAppResumed()
{
    m_notifier->setAppInFront(true);
    m_notifier->clearAll();
    m_core->spawn(PushService::cancelById(PushService::kGenericId));
    if (!m_relay->connectedMode())
        return;
    if (!m_relay->channel()) {
        m_core->log(QStringLiteral("relay"), QStringLiteral("resume_reconnect"));
        m_core->spawn(m_relay->connectChannel());
    } else {
        m_relay->channel()->ensureConnected();
    }
    m_conversations->refreshAllPresence();
    m_core->spawn(m_outbox->flush());
    m_core->spawn(m_devices->ensureDeviceRecord());
    if (m_account->localIdentity())
        m_core->spawn(m_devices->refreshDevices());
}
