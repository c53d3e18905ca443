// Construction, the process-wide hooks, the message port for notification actions, the observable
// and the logging routine of the application state.
#include "state/app_state.h"

#include "core/build_info.h"
#include "core/clock.h"
#include "diag/event_log.h"
#include "net/pow_solver.h"
#include "platform/desktop_tray.h"
#include "push/named_ports.h"
#include "push/push_service.h"
#include "state/conversation_pages.h"
#include "state/payload_codec.h"
#include "state/peer_keys.h"
#include "state/session_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace {

// The state whose callbacks the process-wide services hold now.
AppState* s_hookOwner = nullptr;

constexpr qint64 kShutdownDrainMs = 30'000;

} // namespace

AppState::AppState(AppEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
    // 1. Initial values that depend on the surroundings.
    if (m_env.defaultRelayUrl.isEmpty())
        m_env.defaultRelayUrl = QString::fromUtf8(build_info::defaultRelayUrl());
    if (m_env.eventLog) {
        m_eventLog = m_env.eventLog;
    } else {
        m_ownEventLog = std::make_unique<EventLog>(m_env.clock);
        m_ownEventLog->setDocumentsFolder(m_env.dataDir);
        m_eventLog = m_ownEventLog.get();
    }
    // The random source: the surroundings' own, or the system's.
    rnd::Source random = m_env.random
        ? m_env.random
        : rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); });
    m_core = std::make_unique<StateCore>(m_env.clock, std::move(random), *m_eventLog);
    m_storage = std::make_unique<QuorvelStorage>(m_env.dataDir);
    // 2. The secure store, not primed yet.
    m_secureStore
        = std::make_unique<SecureStore>(m_env.secureStoreBackend ? m_env.secureStoreBackend() : nullptr);
    // 3. The database, closed.
    m_messageStore = std::make_unique<MessageStore>(m_env.dataDir);
    m_pages = std::make_unique<ConversationPages>(
        *m_messageStore, [this](ConversationPage page) { _applyPage(std::move(page)); });
    m_conversations = std::make_unique<ConversationBook>(
        *m_core, *m_secureStore, *m_messageStore, *m_storage, *m_changes, _conversationHooks());
    // The components, each after what it leans on.
    TrustCenter::Hooks trustHooks;
    // Blocks, reports, verification and protection are the contacts'; the safety switches settings.
    trustHooks.changed = [this] {
        m_changes->post(ChangeKind::contacts | ChangeKind::settings);
        notifyListeners();
    };
    trustHooks.conversations = [this]() -> const ConversationList& { return m_conversations->all(); };
    trustHooks.conversationFor = [this](const QString& id) { return m_conversations->conversationById(id); };
    trustHooks.connectedConversation
        = [this](const QString& account) { return m_conversations->findConnected(account); };
    trustHooks.sendControl = [this](QString id, Json control) {
        return m_messenger->sendControl(std::move(id), std::move(control));
    };
    trustHooks.deliverControl = [this](QString id, Json control) {
        return m_messenger->sendControlLocal(std::move(id), std::move(control));
    };
    m_trust = std::make_unique<TrustCenter>(
        *m_core, *m_secureStore, std::move(trustHooks), m_env.abuseGuard, m_env.screenSecurity);
    m_preferences = std::make_unique<Preferences>(*m_core, *m_secureStore, Preferences::Hooks{[this] {
        m_changes->post(ChangeKind::settings);
        notifyListeners();
    }});
    Account::Hooks accountHooks;
    accountHooks.changed = [this](ChangeKinds kinds) {
        m_changes->post(kinds);
        notifyListeners();
    };
    accountHooks.addContactFromInvite
        = [this](QuorvelInvite invite) { return m_conversations->addContactFromInvite(std::move(invite)); };
    m_account = std::make_unique<Account>(*m_core, *m_secureStore, std::move(accountHooks));
    MessageNotifier::Hooks notifierHooks;
    notifierHooks.conversations = [this]() -> const ConversationList& { return m_conversations->all(); };
    notifierHooks.conversationFor
        = [this](const QString& id) { return m_conversations->conversationById(id); };
    notifierHooks.isMuted = [this](const QString& id) { return m_conversations->isMutedChat(id); };
    notifierHooks.displayName
        = [this](const Contact& contact) { return m_conversations->contactDisplay(contact); };
    notifierHooks.markRead = [this](const QString& id) { m_messenger->markRead(id); };
    notifierHooks.sendText
        = [this](const QString& id, const QString& text) { m_messenger->sendMessage(id, text); };
    notifierHooks.word = [this](const char* key, const char* english) { return _word(key, english); };
    m_notifier
        = std::make_unique<MessageNotifier>(*m_core, *m_preferences, *m_trust, std::move(notifierHooks));
    m_devices = std::make_unique<OwnDevices>(*m_core, *m_secureStore, _ownDevicesHooks());
    m_peers = std::make_unique<PeerDirectory>(*m_core, *m_secureStore, _peerDirectoryHooks());
    m_backups
        = std::make_unique<Backups>(*m_core, *m_secureStore, *m_messageStore, *m_storage, _backupHooks());
    // 4. The outbox: its wire ids start near the seconds elapsed since 2026-01-01T00:00Z.
    m_outbox = std::make_unique<Outbox>(
        *m_core, *m_secureStore, *m_messageStore, *m_changes, *m_trust, _outboxHooks());
    m_inbox = std::make_unique<Inbox>(*m_core, *m_messageStore, _inboxHooks());
    _routeInbox();
    m_relay = std::make_unique<RelayLink>(
        *m_core, *m_secureStore, *m_changes, m_env.defaultRelayUrl, m_env.channelTimings, _relayHooks());
    m_initStoreIdle.open();
    // The sessions with peers, over the rows of the message database; every sending path leans on them.
    m_sessionStore = std::make_unique<DatabaseSessionStore>(*m_messageStore);
    m_sessionKeeper = std::make_unique<SessionKeeper>(*m_core, *m_sessionStore, _sessionKeeperHooks());
    // 6.-8. The proof-of-work log hook and the two call engines.
    m_calls = std::make_unique<CallGlue>(*m_core, *m_secureStore, *m_messageStore, m_env, _callGlueHooks());
    m_media = std::make_unique<MediaVault>(
        *m_core, *m_secureStore, *m_messageStore, *m_storage, *m_changes, *m_trust, _mediaHooks());
    StoryFeed::Hooks storyHooks;
    storyHooks.changed = [this] {
        m_changes->post(ChangeKind::stories);
        notifyListeners();
    };
    storyHooks.relayUrl = [this] { return m_relay->url(); };
    storyHooks.handle = [this] { return m_account->handle(); };
    storyHooks.audience = [this] {
        QStringList audience;
        for (const Conversation& conversation : m_conversations->all()) {
            const Text peer = conversation.contact.accountId;
            if (!conversation.group && peer && !peer->isEmpty() && !m_trust->isBlocked(peer))
                audience.append(*peer);
        }
        return audience;
    };
    storyHooks.viewerName = [this](const QString& account) {
        for (const Conversation& conversation : m_conversations->all()) {
            if (!conversation.group && conversation.contact.accountId == account) {
                if (!conversation.contact.nickname.isEmpty())
                    return conversation.contact.nickname;
                break;
            }
        }
        if (const QString handle = m_peers->handleOf(account); !handle.isEmpty())
            return handle;
        return account.left(6);
    };
    storyHooks.sealFanOut = [this](QString peer, QByteArray plaintext, QString wake) {
        return sealFanOut(std::move(peer), std::move(plaintext), std::move(wake));
    };
    storyHooks.reply = [this](const QString& account, const QString& text, const QString& quote) {
        m_messenger->sendMessage(m_conversations->connectedConversationFor(account), text, -1, quote);
    };
    storyHooks.guardMediaSize
        = [this](qint64 size, const MediaSubject& what) { return m_media->guardSize(size, what); };
    storyHooks.isBlobId = [](const QString& blobId) { return MediaVault::isBlobId(blobId); };
    storyHooks.download = [this](QString token, QString blobId, QString key) {
        return m_media->downloadOpened(std::move(token), std::move(blobId), std::move(key));
    };
    m_stories = std::make_unique<StoryFeed>(
        *m_core, *m_secureStore, *m_messageStore, *m_storage, std::move(storyHooks));
    m_groups = std::make_unique<GroupBook>(*m_core, *m_secureStore, *m_messageStore, *m_storage, *m_changes,
        *m_trust, *m_media, *m_calls, *m_notifier, _groupHooks());
    // 1:1 messaging leans on nearly every part above; their hooks reach it only once it is built.
    Messenger::Hooks messengerHooks;
    messengerHooks.notify = [this] { notifyListeners(); };
    messengerHooks.loading = [this] { return !m_dataReady || m_pages->loading(); };
    messengerHooks.sealFanOut = [this](QString peer, QByteArray plaintext, QString wake, QString flight) {
        return sealFanOut(std::move(peer), std::move(plaintext), std::move(wake), std::move(flight));
    };
    m_messenger = std::make_unique<Messenger>(
        Messenger::Parts{*m_core, *m_messageStore, *m_changes, *m_conversations, *m_outbox, *m_sessionKeeper,
            *m_trust, *m_account, *m_preferences, *m_notifier, *m_media, *m_groups, *m_relay, *m_peers,
            *m_devices, *m_calls, *m_stories},
        std::move(messengerHooks));
    // 9. The database write-error hook belongs to this state's own store.
    m_messageStore->onWriteError = [this](const QString& operation, const QString& error) {
        if (m_inbox)
            m_inbox->writeFailed(operation, error);
    };
    // 6., 9. and 10.: the process-wide hooks and the message port.
    if (m_env.installProcessHooks)
        _installProcessHooks();
}

AppState::~AppState()
{
    if (!m_closed) {
        // Nothing may resume into a destroyed state: stop what runs and wait for it here.
        bool done = false;
        auto stopping = _shutdownInto(&done);
        QElapsedTimer waited;
        waited.start();
        while (!done && waited.elapsed() < kShutdownDrainMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    _removeProcessHooks();
    m_relay->disposeChannel();
}

static_assert(
    StoryFeed::kMaxFileBytes == MediaVault::kMaxMediaBytes, "a story file is bounded as an attachment");

ConversationBook::Hooks AppState::_conversationHooks()
{
    ConversationBook::Hooks hooks;
    hooks.notify = [this] { notifyListeners(); };
    hooks.loadPage = [this](const QString& id) { m_pages->loadNow(id); };
    hooks.newLocalId = [this](const char* prefix) { return m_outbox->newLocalId(prefix); };
    hooks.channel = [this] { return m_relay->channel(); };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.handle = [this] { return m_account->handle(); };
    hooks.peerHandle = [this](const QString& account) { return m_peers->handleOf(account); };
    hooks.learnHandle
        = [this](const QString& account, const Text& handle) { m_peers->learnHandle(account, handle); };
    hooks.mayChangeTimer
        = [this](const Conversation& conversation) { return m_groups->mayChangeTimer(conversation); };
    hooks.sendControl = [this](QString id, Json control) {
        return m_messenger->sendControl(std::move(id), std::move(control));
    };
    hooks.forgetGroupPicture = [this](const Group& group) {
        if (group.avatarPath)
            m_core->spawn(m_storage->deleteSealed(group.avatarPath));
        if (m_groups->forgetAvatar(group.gid))
            _writeSettingLater(QString::fromLatin1(secure_keys::groupAvatars), m_groups->avatarsText());
    };
    hooks.forgetSession = [this](const QString& account) { m_sessionKeeper->forget(account); };
    hooks.forgetProtection = [this](const QString& account) { m_trust->forgetProtection(account); };
    hooks.contactAdded = [this](const QString& account) {
        m_media->offerAvatarTo(account);
        m_core->spawn(m_devices->broadcastDeviceList(account));
    };
    hooks.stopDemoReplies = [this] { m_messenger->stopDemoReplies(); };
    return hooks;
}

MediaVault::Hooks AppState::_mediaHooks()
{
    MediaVault::Hooks hooks;
    hooks.notify = [this] { notifyListeners(); };
    hooks.setSendNotice = [this](const StateNotice& notice) { m_outbox->setSendNotice(notice); };
    hooks.conversations = [this]() -> const ConversationList& { return m_conversations->all(); };
    hooks.conversationFor = [this](const QString& id) { return m_conversations->conversationById(id); };
    hooks.messageFor = [this](const QString& id, const QString& messageId) {
        return m_conversations->messageById(id, messageId);
    };
    hooks.sendTarget = [this](QString id) { return m_messenger->sendRefusal(std::move(id)); };
    hooks.timerFor = [this](const QString& id) { return m_conversations->disappearForId(id); };
    hooks.newOwnId = [this] { return m_outbox->newLocalId("m"); };
    hooks.newWireId = [this] { return m_outbox->newWireId(); };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.handle = [this] { return m_account->handle(); };
    hooks.relayUrl = [this] { return m_relay->url(); };
    hooks.hasChannel = [this] { return m_relay->channel() != nullptr; };
    hooks.connectedMode = [this] { return m_relay->connectedMode(); };
    hooks.sealFanOut = [this](QString peer, QByteArray plaintext, QString wake, QString flight) {
        return sealFanOut(std::move(peer), std::move(plaintext), std::move(wake), std::move(flight));
    };
    hooks.beginFlight = [this](const QString& id, const QString& messageId) {
        return m_outbox->beginFlight(id, messageId);
    };
    hooks.endFlight
        = [this](const QString& flight, bool handedOver) { m_outbox->endFlight(flight, handedOver); };
    hooks.groupFanOut = [this](QStringList members, QByteArray bytes, QString wake, QString flight) {
        return m_groups->fanOut(std::move(members), std::move(bytes), std::move(wake), std::move(flight));
    };
    hooks.copyInFlight = [this](QString destination, Json payload, QString flight) {
        return m_outbox->copyInFlight(std::move(destination), std::move(payload), std::move(flight));
    };
    hooks.resolvePath = [this](const QString& path) { return resolveMedia(path); };
    return hooks;
}

Outbox::Hooks AppState::_outboxHooks()
{
    Outbox::Hooks hooks;
    hooks.notify = [this] { notifyListeners(); };
    hooks.channel = [this] { return m_relay->channel(); };
    hooks.conversations = [this]() -> const ConversationList& { return m_conversations->all(); };
    hooks.conversationFor = [this](const QString& id) { return m_conversations->conversationById(id); };
    hooks.messageFor = [this](const QString& id, const QString& messageId) {
        return m_conversations->messageById(id, messageId);
    };
    hooks.loadAllPages = [this] { m_pages->loadAllNow(); };
    hooks.deviceId = [this] { return m_devices->myDeviceId(); };
    hooks.handle = [this] { return m_account->handle(); };
    hooks.trimLoaded = [this](Conversation& conversation) { m_conversations->trimLoaded(conversation); };
    hooks.insertNotice
        = [this](const QString& id, const QString& text) { m_conversations->insertSystemNotice(id, text); };
    hooks.sealFanOut = [this](QString peer, QByteArray plaintext, QString wake, QString flight) {
        return sealFanOut(std::move(peer), std::move(plaintext), std::move(wake), std::move(flight));
    };
    hooks.seal = [this](QString peer, QByteArray plaintext) {
        return m_sessionKeeper->encrypt(std::move(peer), std::move(plaintext));
    };
    hooks.sessionsAtHand = [this](const QString& peer) {
        return sessionsAtHand(*this, peer, m_peers->accountRestartDue(peer));
    };
    hooks.selfSyncSent = [this](QString destination, Json payload, QString flight) {
        return _sealSelfSync(std::move(destination), std::move(payload), std::move(flight));
    };
    hooks.otherOwnDevices = [this] { return m_devices->myDevices().size() > 1; };
    hooks.ownDevicesKnown = [this] { return m_devices->devicesKnown(); };
    hooks.offerAvatar = [this](const QString& peer) { m_media->offerAvatarTo(peer); };
    hooks.resendMedia = [this](QString id, QString peer, Message message, QString flight) {
        return m_media->resendFromCopy(std::move(id), std::move(peer), std::move(message), std::move(flight));
    };
    hooks.flushGroup
        = [this](Conversation conversation) { return m_groups->flushOutbox(std::move(conversation)); };
    return hooks;
}

GroupBook::Hooks AppState::_groupHooks()
{
    GroupBook::Hooks hooks;
    hooks.notify = [this] { notifyListeners(); };
    hooks.conversations = [this]() -> const ConversationList& { return m_conversations->all(); };
    hooks.loadedFor = [this](const QString& id) { return m_conversations->loadedById(id); };
    hooks.hold = [this](const Contact& contact) -> Conversation& { return m_conversations->hold(contact); };
    hooks.conversationFor = [this](const QString& id) { return m_conversations->conversationById(id); };
    hooks.messageFor = [this](const QString& id, const QString& messageId) {
        return m_conversations->messageById(id, messageId);
    };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.handle = [this] { return m_account->handle(); };
    hooks.identity = [this]() -> const std::optional<QuorvelIdentity>& { return m_account->identity(); };
    hooks.relayUrl = [this] { return m_relay->url(); };
    hooks.connectedMode = [this] { return m_relay->connectedMode(); };
    hooks.hasChannel = [this] { return m_relay->channel() != nullptr; };
    hooks.channelJoined = [this] { return m_relay->channel() && m_relay->channel()->joined(); };
    hooks.isAccountId = [](const QString& text) { return ConversationBook::isValidAccountId(text); };
    hooks.normaliseAccount = [](const QString& text) { return ConversationBook::normaliseAccountId(text); };
    hooks.peerHandle = [this](const QString& account) { return m_peers->handles().value(account); };
    hooks.learnHandle
        = [this](const QString& account, const Text& handle) { m_peers->learnHandle(account, handle); };
    hooks.peerSigningKey = [this](const QString& account) { return m_peers->signingKeys().value(account); };
    hooks.learnPeerSigningKey
        = [this](const QString& account, const Text& key) { m_peers->learnSigningKey(account, key); };
    hooks.contactDisplay
        = [this](const Contact& contact) { return m_conversations->contactDisplay(contact); };
    hooks.insertNotice
        = [this](const QString& id, const QString& text) { m_conversations->insertSystemNotice(id, text); };
    hooks.appendOwn
        = [this](const QString& id, const Message& message) { m_conversations->appendOwn(id, message); };
    hooks.takeIn = [this](ReceivedMessage in) { return m_messenger->takeIn(std::move(in)); };
    hooks.timerFor = [this](const QString& id) { return m_conversations->disappearForId(id); };
    hooks.setTimer = [this](const QString& id, qint64 seconds) { m_conversations->setTimer(id, seconds); };
    hooks.timerLabel = [](qint64 seconds) { return ConversationBook::disappearLabel(seconds); };
    hooks.newOutgoingText = [this](const QString& text, const Text& reply, bool viewOnce, qint64 ttl) {
        return m_messenger->newOutgoingText(text, reply, viewOnce, ttl);
    };
    hooks.newOwnId = [this] { return m_outbox->newLocalId("m"); };
    hooks.newIncomingId = [this] { return m_outbox->newIncomingId("in"); };
    hooks.newSyncedId = [this] { return m_outbox->newIncomingId("ss"); };
    hooks.newWireId = [this] { return m_outbox->newWireId(); };
    hooks.sendTurn = [this](const QString& id) { return m_outbox->sendTurn(id); };
    hooks.holdFirstSend = [this](const QString& id, const QString& messageId, qint64 ttl) {
        m_outbox->holdFirstSend(id, messageId, ttl);
    };
    hooks.takeFirstSend = [this](const QString& id, const QString& messageId) {
        return m_outbox->takeFirstSend(id, messageId);
    };
    hooks.deferToFlush = [this](const Conversation& conversation, const QString& messageId) {
        return m_outbox->deferToFlush(conversation, messageId);
    };
    hooks.outboxFailed = [this](const Text& wireId) { return m_outbox->failed(wireId); };
    hooks.flightLive
        = [this](const QString& id, const QString& messageId) { return m_outbox->flightLive(id, messageId); };
    hooks.beginFlight = [this](const QString& id, const QString& messageId) {
        return m_outbox->beginFlight(id, messageId);
    };
    hooks.endFlight
        = [this](const QString& flight, bool handedOver) { m_outbox->endFlight(flight, handedOver); };
    hooks.sealFanOut = [this](QString peer, QByteArray plaintext, QString wake, QString flight) {
        return sealFanOut(std::move(peer), std::move(plaintext), std::move(wake), std::move(flight));
    };
    hooks.copyInFlight = [this](QString destination, Json payload, QString flight) {
        return m_outbox->copyInFlight(std::move(destination), std::move(payload), std::move(flight));
    };
    hooks.sendCopy = [this](QString destination, Json payload) {
        return m_outbox->sendCopy(std::move(destination), std::move(payload));
    };
    hooks.sendControl = [this](QString id, Json control) {
        return m_messenger->sendControl(std::move(id), std::move(control));
    };
    hooks.alreadyHave = [this](QString id, Text wireId, bool mine) {
        return m_messenger->alreadyHaveWire(std::move(id), std::move(wireId), mine);
    };
    hooks.sendDelivered
        = [this](const QString& to, const Text& wireId) { m_messenger->sendDeliveredReceipt(to, wireId); };
    return hooks;
}

SessionKeeper::Hooks AppState::_sessionKeeperHooks()
{
    SessionKeeper::Hooks hooks;
    hooks.identity = [this]() -> const std::optional<QuorvelIdentity>& { return m_account->identity(); };
    hooks.myDeviceId = [this] { return m_devices->myDeviceId(); };
    hooks.connected = [this] { return m_relay->channel() != nullptr; };
    hooks.startAccountSession = [this](QString peer, QuorvelIdentity identity) {
        return _startAccountSession(std::move(peer), std::move(identity));
    };
    hooks.peerPqKey = [this](const QString& peer) { return m_peers->pqKeys().value(peer); };
    hooks.peerIdKey = [this](const QString& peer) { return m_peers->idKeys().value(peer); };
    hooks.peerDeviceSpk
        = [this](const QString& peer, const QString& device) { return m_peers->deviceSpk(peer, device); };
    hooks.fetchPeerDevices = [this](QString peer) { return m_peers->ensureDeviceBundles(std::move(peer)); };
    hooks.accountRestart = [this](const QString& peer) { return m_peers->accountRestartDue(peer); };
    hooks.setAccountRestart = [this](const QString& peer, bool on) { m_peers->setAccountRestart(peer, on); };
    hooks.learnPeerIdKey = [this](const QString& peer, const Text& key) { m_peers->learnIdKey(peer, key); };
    hooks.pqUnavailable = [this] { m_core->spawn(m_relay->depublishPqPrekey()); };
    hooks.sendControl = [this](QString peer, Json control) {
        return m_messenger->sendControl(m_conversations->connectedConversationFor(peer), std::move(control));
    };
    hooks.handOver = [this](const QString& peer, const QString& envelope, const Text& device) {
        if (m_relay->channel())
            m_relay->channel()->sendMessage(peer, envelope, device, QStringLiteral("none"));
    };
    return hooks;
}

QString AppState::_word(const char* key, const char* english) const
{
    const QString fallback = QString::fromUtf8(english);
    if (!m_env.texts)
        return fallback;
    const QString code = m_preferences->localeCode().value_or(QStringLiteral("en"));
    const QString keyText = QString::fromLatin1(key);
    const QString text = m_env.texts(code, keyText);
    return text.isEmpty() || text == keyText ? fallback : text;
}

CallGlue::Hooks AppState::_callGlueHooks()
{
    CallGlue::Hooks hooks;
    hooks.word = [this](const char* key, const char* english) { return _word(key, english); };
    hooks.changed = [this] {
        m_changes->post(ChangeKind::calls);
        notifyListeners();
    };
    hooks.sendToPeer = [this](const QString& peer, const Json& control, const QString& wake) {
        const Conversation* conversation = m_conversations->findConnected(peer);
        if (!conversation || !m_relay->channel())
            return;
        m_core->spawn(m_messenger->sendControl(conversation->contact.id, control, wake));
    };
    hooks.sendToGroup = [this](const QString& groupId, const Json& control, const QString& wake) {
        const Conversation* conversation = m_groups->conversationOf(groupId);
        const Text& own = m_account->accountId();
        if (!conversation || !conversation->group || !own || !m_relay->channel())
            return;
        const Group& group = *conversation->group;
        if (!group.isMember(*own) || group.ended)
            return;
        Json body = Json::object();
        body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
        body["ctl"] = control;
        m_core->spawn(
            [](AppState* self, QStringList members, QByteArray bytes, QString wakeHint) -> QCoro::Task<void> {
                co_await self->groups().fanOut(std::move(members), std::move(bytes), std::move(wakeHint));
            }(this, group.othersExcept(*own), PayloadCodec::bytes(body), wake));
    };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.relayUrl = [this] { return m_relay->url(); };
    hooks.contactName = [this](const QString& peer) -> Text {
        const Conversation* conversation = m_conversations->findConnected(peer);
        return conversation ? Text(m_conversations->contactDisplay(conversation->contact)) : std::nullopt;
    };
    hooks.appInFront = [this] { return m_notifier && m_notifier->appInFront(); };
    hooks.probeLink = [this] {
        if (m_relay->channel())
            m_relay->channel()->probe();
    };
    return hooks;
}

Backups::Hooks AppState::_backupHooks()
{
    Backups::Hooks hooks;
    hooks.changed = [this] {
        m_changes->post(ChangeKind::settings);
        notifyListeners();
    };
    hooks.relayUrl = [this] { return m_relay->url(); };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.conversations = [this]() -> const ConversationList& { return m_conversations->all(); };
    hooks.disappearingTimers
        = [this]() -> const OrderedMap<qint64>& { return m_conversations->disappearingTimers(); };
    hooks.contactDisplay
        = [this](const Contact& contact) { return m_conversations->contactDisplay(contact); };
    hooks.mergeTimers = [this](QList<QPair<QString, qint64>> timers) {
        return m_conversations->mergeTimers(std::move(timers));
    };
    hooks.replaceConversations = [this](QList<Conversation> reloaded) {
        for (const Conversation& before : m_conversations->all()) {
            const bool stays = std::any_of(reloaded.cbegin(), reloaded.cend(),
                [&](const Conversation& after) { return after.contact.id == before.contact.id; });
            if (!stays)
                m_changes->conversation(before.contact.id, ConversationChange::gone);
        }
        // Group records live apart from the chats; keep what the list had.
        for (Conversation& conversation : reloaded) {
            for (const Conversation& before : m_conversations->all()) {
                if (before.contact.id == conversation.contact.id) {
                    conversation.group = before.group;
                    break;
                }
            }
        }
        m_conversations->replaceAll(std::move(reloaded));
        m_pages->clear();
        m_outbox->reseed(m_conversations->all().toList());
        _repairMediaPaths();
        // Everything the chats show may have changed.
        _postAccountWide();
        notifyListeners();
    };
    hooks.names = [this](const QList<Contact>& contacts) {
        backup::Names names;
        for (const Contact& contact : contacts) {
            if (contact.accountId && !contact.isGroup()) {
                const QString handle = m_peers->handleOf(*contact.accountId);
                if (!handle.isEmpty())
                    names.handles.append({*contact.accountId, handle});
            }
            if (m_conversations->nicknamedContacts().contains(contact.id))
                names.renamed.append(contact.id);
        }
        names.ownHandle = m_account->handle();
        return names;
    };
    hooks.restoreNames = [this](backup::Names names) { return _restoreBackupNames(std::move(names)); };
    return hooks;
}

QCoro::Task<void> AppState::_restoreBackupNames(backup::Names names)
{
    for (const auto& [account, handle] : names.handles) {
        if (m_peers->handleOf(account).isEmpty())
            m_peers->learnHandle(account, handle);
    }
    co_await m_conversations->markNicknamed(std::move(names.renamed));
    if (names.ownHandle && !Account::validateHandle(*names.ownHandle))
        co_await _adoptLinkedHandle(names.ownHandle);
}

RelayLink::Hooks AppState::_relayHooks()
{
    RelayLink::Hooks hooks;
    hooks.notify = [this] { notifyListeners(); };
    hooks.identity = [this]() -> const std::optional<QuorvelIdentity>& { return m_account->identity(); };
    hooks.setIdentity = [this](QuorvelIdentity identity) { m_account->setIdentity(std::move(identity)); };
    hooks.accountIdStored = [this](const QString& accountId) {
        m_account->setStoredAccountId(accountId);
        m_account->setShownAccountId(accountId);
    };
    hooks.hasLocalIdentity = [this] { return m_account->localIdentity().has_value(); };
    hooks.registerWithRelay = [this] { return registerWithRelay(); };
    hooks.endCalls = [this] { return m_calls->endCalls(); };
    hooks.ensureDeviceId = [this] { return m_devices->ensureDeviceId(); };
    hooks.deviceId = [this] { return m_devices->myDeviceId(); };
    hooks.ensureDeviceRecord = [this] { return m_devices->ensureDeviceRecord(); };
    hooks.fillChannel = [this](RelayChannel& channel) { m_peers->fillChannel(channel); };
    hooks.channelGone = [this] {
        m_inbox->dropQueued(); // unacknowledged: the relay delivers them again after the next join
        m_outbox->dropFlights();
    };
    hooks.resyncProfile = [this] { m_media->resyncProfile(); };
    hooks.flushOutbox = [this] { return m_outbox->flush(); };
    hooks.clearRepairThrottles = [this] { m_sessionKeeper->clearRepairThrottles(); };
    hooks.sendPendingProtect = [this] { return m_trust->sendPendingProtect(); };
    hooks.sendResult = [this](const Json& data) { m_outbox->onSendResult(data); };
    hooks.upgradeRequired = [this] { m_updateRequired = true; };
    hooks.deviceRemoved = [this] { _onDeviceRemoved(); };
    hooks.updateReadPause = [this] { m_inbox->updateReadPause(); };
    hooks.queueMessage = [this](Json data) { m_inbox->queue(std::move(data)); };
    hooks.typing = [this](const Json& data) { m_messenger->handleTyping(data); };
    hooks.receipt = [this](const Json& data) { m_messenger->handleReceipt(data); };
    hooks.presence = [this](const Json& data) { m_conversations->takePresence(data); };
    return hooks;
}

void AppState::_installProcessHooks()
{
    s_hookOwner = this;
    m_ownsProcessHooks = true;
    PowSolver::onLog
        = [this](const QString& event, const Json& data) { m_core->log(QStringLiteral("pow"), event, data); };
    if (m_env.notifications)
        PushService::setBackend(m_env.notifications);
    PushService::onCallAction = [this](const QString& action) { m_calls->handleCallAction(action); };
    PushService::onMessageAction
        = [this](const QString& action, const QString& payload, const std::optional<QString>& input) {
              m_notifier->handleAction(action, payload, input);
          };
    PushService::onWakeTap = [this] {
        m_account->requestNavToChats();
        m_core->spawn(PushService::cancelById(PushService::kGenericId));
        m_core->log(QStringLiteral("notif"), QStringLiteral("wake_tap"));
        // The home screen takes the request with this account change.
        m_changes->post(ChangeKind::account);
        notifyListeners();
    };
    PushService::onError = [this](const QString& context, const QString& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("notif_fail"), Json{{"ctx", context}, {"err", error}});
    };
    PushService::word = [this](const char* key, const char* english) { return _word(key, english); };
    DesktopTray::onQuit = [this]() -> QCoro::Task<void> { return m_messageStore->close(); };

    // A stale registration of an earlier instance is replaced, so actions reach the live one.
    NamedPorts::remove(QString::fromLatin1(kActionPortName));
    m_actionPort = std::make_shared<MessagePort>(this, [this](const Json& value) {
        routePortMessage(
            value, [this](const QString& action) { m_calls->handleCallAction(action); },
            [this](const QString& action, const Text& payload, const Text& input) {
                m_notifier->handleAction(action, payload, input);
            });
    });
    NamedPorts::registerPort(QString::fromLatin1(kActionPortName), m_actionPort);
}

void AppState::_removeProcessHooks()
{
    if (!m_ownsProcessHooks || s_hookOwner != this)
        return;
    s_hookOwner = nullptr;
    m_ownsProcessHooks = false;
    PowSolver::onLog = nullptr;
    PushService::onCallAction = nullptr;
    PushService::onMessageAction = nullptr;
    PushService::onWakeTap = nullptr;
    PushService::onError = nullptr;
    PushService::word = nullptr;
    DesktopTray::onQuit = nullptr;
    if (NamedPorts::lookup(QString::fromLatin1(kActionPortName)) == m_actionPort)
        NamedPorts::remove(QString::fromLatin1(kActionPortName));
}

void AppState::routePortMessage(const Json& value, const std::function<void(const QString&)>& callAction,
    const std::function<void(const QString&, const Text&, const Text&)>& messageAction)
{
    if (value.is_string()) {
        callAction(QString::fromStdString(value.get<std::string>()));
        return;
    }
    if (!value.is_object())
        return;
    const auto textOf = [&value](const char* key) -> Text {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    messageAction(textOf("action").value_or(QString()), textOf("payload"), textOf("input"));
}

// --- observable ---

quint64 AppState::addListener(Listener listener)
{
    const quint64 id = m_nextListenerId++;
    m_listeners.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void AppState::removeListener(quint64 id)
{
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void AppState::notifyListeners()
{
    // A snapshot, so that listeners may add or remove listeners; a removed one is not called again.
    const auto snapshot = m_listeners;
    for (const auto& [id, listener] : snapshot) {
        const bool stillThere = std::any_of(
            m_listeners.begin(), m_listeners.end(), [id = id](const auto& e) { return e.first == id; });
        if (stillThere)
            (*listener)();
    }
    Q_EMIT changed();
}

void AppState::_postAccountWide()
{
    m_changes->post(kAccountWide);
    for (const Conversation& conversation : m_conversations->all())
        m_changes->conversation(
            conversation.contact.id, ConversationChange::messages | ConversationChange::details);
}

QCoro::Task<void> AppState::shutdown()
{
    if (m_closed)
        co_return;
    m_core->beginClosing();
    m_conversations->stopSweep();
    m_calls->shutdown();
    m_messenger->stopDemoReplies();
    m_relay->disposeChannel();
    m_relay->dropHeldEvents();
    m_core->wakeStoreWaiters(); // they see the closing and give up
    co_await m_core->waitIdle();
    co_await m_initStoreIdle.wait();
    co_await m_messageStore->close();
    m_messageStore->waitForIdle();
    m_eventLog->flushAndWait();
    m_closed = true;
}

QCoro::Task<void> AppState::_shutdownInto(bool* done)
{
    co_await shutdown();
    *done = true;
}
