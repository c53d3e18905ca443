// The account's life on this device: creating or restoring the identity from its phrase, registering
// with the relay, and deleting everything. The account's own values and rules are Account's.
#include "state/app_state.h"
#include "state/app_state_parts.h"

#include "diag/event_log.h"
#include "push/push_service.h"
#include "state/messaging/conversation_pages.h"
#include "state/state_text.h"

namespace {

using statetext::errorText;

namespace keys = secure_keys;

// Keys that belong to the account rather than to the installation: forgotten when another identity
// takes this device's place. (Device-link state stays: linking restores through that path.)
const char* const kAccountScopedKeys[]
    = {keys::handle, keys::deviceSeed, keys::peerIdKeys, keys::peerSigningKeys, keys::peerHandles,
        keys::peerDevices, keys::peerDeviceSpk, keys::peerRevokedDevices, keys::accountRestart,
        keys::revokedDevices, keys::muted, keys::archived, keys::verified, keys::keyChangeUnseen,
        keys::sendHeld, keys::blocked, keys::blockFlags, keys::protectedByMe, keys::protectedByPeer,
        keys::renamedContacts, keys::answeredChats, keys::disappearing, keys::selfAvatar, keys::peerAvatars,
        keys::avatarKeys, keys::groupAvatars, keys::contactRingtones, keys::safetyMuted, keys::upiVpa,
        keys::relayBackup, keys::lastRelayBackup, keys::frontends};

} // namespace

// --- identity ---

QCoro::Task<void> AppState::generateIdentity()
{
    try {
        const Text stored = co_await m_secureStore->readMnemonic();
        // An identity already on this device is derived again, never replaced.
        QuorvelIdentity created
            = stored ? QuorvelIdentity::fromMnemonic(*stored) : QuorvelIdentity::generate();
        const QString phrase = created.mnemonic();
        m_account->adoptIdentity(created);
        co_await m_secureStore->saveIdentity(phrase);
        co_await initStore();
        _postAccountWide();
        notifyListeners();
        if (m_relay->connectedMode())
            co_await registerWithRelay();
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("identity_create_fail"), Json{{"err", errorText(error)}});
        m_changes->post(ChangeKind::account);
        notifyListeners();
    }
}

// --- registration ---

QCoro::Task<void> AppState::registerWithRelay()
{
    if (!m_account->localIdentity())
        co_return;
    const quint64 generation = m_core->storeGeneration();
    try {
        const Text token = co_await m_secureStore->readToken();
        const Text account = co_await m_secureStore->readAccountId();
        if (token && account) {
            m_account->setStoredAccountId(account);
            m_relay->setStatus(RelayStatus::registered);
            m_changes->post(ChangeKind::account | ChangeKind::connection);
            notifyListeners();
            co_return;
        }
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("register_fail"), Json{{"err", errorText(error)}});
        co_return;
    }
    if (!m_account->localIdentity() || generation != m_core->storeGeneration())
        co_return;
    m_relay->setStatus(RelayStatus::registering, std::nullopt);
    m_changes->post(ChangeKind::connection);
    notifyListeners();

    const QuorvelIdentity identity = *m_account->localIdentity();
    const RelayApi api(m_relay->url());
    std::optional<RelayCredentials> credentials;
    Text failure;
    try {
        credentials = co_await m_relay->loginOrRegister(api, identity, true);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (generation != m_core->storeGeneration())
        co_return; // the identity was deleted or replaced meanwhile: these credentials are not ours
    if (credentials) {
        try {
            co_await m_relay->storeCredentials(*credentials);
            m_relay->setStatus(RelayStatus::registered);
            m_core->log(QStringLiteral("relay"), QStringLiteral("registered"),
                Json{{"acct", EventLog::shortId(credentials->accountId)}});
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
    }
    if (failure) {
        m_relay->setStatus(RelayStatus::error, failure);
        m_core->log(QStringLiteral("error"), QStringLiteral("register_fail"), Json{{"err", *failure}});
    }
    m_changes->post(ChangeKind::account | ChangeKind::connection);
    notifyListeners();
    co_await m_relay->connectChannel();
}

// --- restore ---

QCoro::Task<AppState::Text> AppState::restoreFromPhrase(QString text)
{
    const QString phrase = Account::normalisePhrase(text);
    if (!QuorvelIdentity::isValidMnemonic(phrase))
        co_return QString::fromUtf8(Account::kBadPhraseText);

    try {
        co_await _forgetOtherIdentity(phrase);
        const QuorvelIdentity restored = QuorvelIdentity::fromMnemonic(phrase);
        m_account->adoptIdentity(restored);
        co_await m_secureStore->saveIdentity(phrase);
        co_await m_secureStore->clearAccount();
        co_await m_backups->holdRelayBackups();
        m_account->setStoredAccountId(std::nullopt);
        m_devices->forgetRegistration();
        co_await initStore();
        _postAccountWide();
        notifyListeners();
    } catch (const std::exception& error) {
        // Nothing was restored (the keychain or the database refused): say so, not "restored".
        m_core->log(QStringLiteral("error"), QStringLiteral("restore_fail"), Json{{"err", errorText(error)}});
        m_changes->post(ChangeKind::account);
        notifyListeners();
        co_return QString::fromUtf8(kRestoreLocalFailedText) + errorText(error);
    }
    if (!m_relay->connectedMode())
        co_return std::nullopt;

    const quint64 generation = m_core->storeGeneration();
    m_relay->setStatus(RelayStatus::registering, std::nullopt);
    m_changes->post(ChangeKind::connection);
    notifyListeners();

    const QuorvelIdentity identity = *m_account->localIdentity();
    const RelayApi api(m_relay->url());
    std::optional<RelayCredentials> credentials;
    Text failure;
    try {
        credentials = co_await m_relay->loginOrRegister(api, identity);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (generation != m_core->storeGeneration())
        co_return std::nullopt; // deleted or replaced meanwhile
    if (credentials) {
        try {
            co_await m_relay->storeCredentials(*credentials);
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
    }
    if (failure) {
        m_relay->setStatus(RelayStatus::error, failure);
        m_changes->post(ChangeKind::connection);
        notifyListeners();
        co_return QString::fromUtf8(kRestoreLoginFailedText) + *failure;
    }
    m_relay->setStatus(RelayStatus::registered);
    m_changes->post(ChangeKind::connection);
    notifyListeners();
    co_await m_relay->connectChannel();
    co_return std::nullopt;
}

QCoro::Task<void> AppState::_forgetOtherIdentity(QString newPhrase)
{
    const Text stored = co_await m_secureStore->readMnemonic();
    const std::optional<QuorvelIdentity>& loaded = m_account->localIdentity();
    const bool storedOther = stored && Account::normalisePhrase(*stored) != newPhrase;
    const bool loadedOther = loaded && Account::normalisePhrase(loaded->mnemonic()) != newPhrase;
    if (!storedOther && !loadedOther)
        co_return;
    // Another identity holds this device: its channel, database and session state must not carry over
    // to the new one (the database would stay keyed for the old phrase).
    m_core->log(QStringLiteral("lifecycle"), QStringLiteral("identity_replaced"));
    co_await _detachIdentity();
    co_await m_messageStore->close();
    _resetAccountMemory();
    m_outbox->restartWireCounter();
    for (const char* key : kAccountScopedKeys)
        co_await m_secureStore->_d(QString::fromLatin1(key));
    co_await m_secureStore->clearAccount();
    m_storage->avatarKeys.clear();
    _postAccountWide();
    notifyListeners();
}

QCoro::Task<void> AppState::_detachIdentity()
{
    m_core->advanceLinkGeneration();
    m_core->advanceStoreGeneration();
    m_core->cancelComputations();
    m_relay->disposeChannel();
    m_account->setIdentity(std::nullopt);
    // An opening under way finishes first, so that nothing it opens stays behind.
    while (m_initStoreRunning)
        co_await m_initStoreIdle.wait();
    _setStoreReady(false);
    m_relay->dropHeldEvents();
}

void AppState::_resetAccountMemory()
{
    m_account->forget();
    m_relay->forgetAccount();

    m_devices->reset();

    m_peers->reset();

    m_sessionKeeper->reset();
    m_inbox->reset();
    m_outbox->resetAccount();

    m_conversations->reset();
    m_pages->clear();
    m_groups->reset();
    m_trust->reset();

    m_media->reset();
    m_stories->forgetAccount();

    m_calls->forgetAccount();

    m_notifier->reset();
    m_backups->reset();
    m_preferences->reset();
}

// --- deletion ---

QCoro::Task<void> AppState::deleteIdentity()
{
    // Calls end first.
    try {
        co_await m_calls->endCalls();
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("wipe_step_fail"),
            Json{{"step", "calls"}, {"err", errorText(error)}});
    }
    // Notifications, and this device's record at the relay (a failure does not stop deletion).
    try {
        co_await PushService::unregister();
    } catch (const std::exception&) {
    }
    if (m_devices->myDeviceId()) {
        const QString device = *m_devices->myDeviceId();
        co_await m_devices->revokeDevice(device);
    }
    // The channel goes, and the database is emptied and closed.
    co_await _detachIdentity();
    try {
        co_await m_messageStore->clearAll();
        co_await m_messageStore->close();
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("wipe_step_fail"),
            Json{{"step", "db"}, {"err", errorText(error)}});
    }
    // Only the relay URL survives in the secure store.
    const QString relay = m_relay->url();
    try {
        co_await m_secureStore->clear();
        co_await m_secureStore->saveRelayUrl(relay);
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("wipe_step_fail"),
            Json{{"step", "keys"}, {"err", errorText(error)}});
    }
    // Every stored file.
    try {
        co_await m_storage->wipeAll();
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("wipe_step_fail"),
            Json{{"step", "files"}, {"err", errorText(error)}});
    }
    m_storage->avatarKeys.clear();
    // Memory: every account value, so that no later whole-set save writes the wiped account back.
    _resetAccountMemory();
    m_account->setStoredOnboarded(false);
    m_relay->setConnectedModeUnsaved(false);
    m_outbox->zeroWireCounter();
    // The wipe is logged, and every screen shows the empty account.
    m_core->log(QStringLiteral("lifecycle"), QStringLiteral("identity_wiped"));
    _postAccountWide();
    notifyListeners();
}

void AppState::deleteIdentityLater()
{
    m_core->spawn(deleteIdentity());
}
