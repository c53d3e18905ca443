// Construction, the process-wide hooks, the message port for notification actions, the observable
// and the logging routine of the application state.
#include "state/app_state.h"

#include "state/app_state_parts.h"
#include "state/app_state_upward.h"

#include "core/build_info.h"
#include "core/clock.h"
#include "diag/event_log.h"
#include "net/pow_solver.h"
#include "platform/desktop_tray.h"
#include "push/named_ports.h"
#include "push/push_service.h"
#include "state/messaging/conversation_pages.h"
#include "state/messaging/courier.h"
#include "state/sessions/session_store.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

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
    // The core, the stores and the database, none of them opened yet.
    _buildFoundation();
    // The components, each after what it leans on.
    m_trust = std::make_unique<TrustCenter>(
        *m_core, *m_secureStore, m_upward->trust, m_env.abuseGuard, m_env.screenSecurity);
    m_preferences = std::make_unique<Preferences>(*m_core, *m_secureStore, m_upward->preferences);
    m_account = std::make_unique<Account>(*m_core, *m_secureStore, m_upward->account);
    m_peers = std::make_unique<PeerDirectory>(
        PeerDirectory::Parts{*m_core, *m_secureStore, *m_account, *m_trust}, m_upward->peers);
    m_conversations = std::make_unique<ConversationBook>(
        ConversationBook::Parts{*m_core, *m_secureStore, *m_messageStore, *m_storage, *m_changes, *m_pages,
            *m_account, *m_peers, *m_trust},
        m_upward->conversations);
    m_notifier = std::make_unique<MessageNotifier>(*m_core, *m_preferences, *m_trust, m_upward->notifier);
    m_devices = std::make_unique<OwnDevices>(
        OwnDevices::Parts{*m_core, *m_secureStore, *m_account, *m_conversations}, m_upward->devices);
    m_backups
        = std::make_unique<Backups>(*m_core, *m_secureStore, *m_messageStore, *m_storage, m_upward->backups);
    // The frames of own messages in flight: the courier adds them, the link hands on the relay's
    // answers, the outbox hears what each settled flight means.
    m_flights = std::make_unique<Flights>();
    m_relay = std::make_unique<RelayLink>(RelayLink::Parts{*m_core, *m_secureStore, *m_changes, *m_account,
                                              *m_devices, *m_peers, *m_flights, *m_trust},
        m_env.defaultRelayUrl, m_env.channelTimings, m_upward->relay, m_upward->relay);
    // The sessions with peers, over their rows in the database; every sending path leans on them.
    m_sessionKeeper = std::make_unique<SessionKeeper>(
        SessionKeeper::Parts{*m_core, *m_sessionStore, *m_account, *m_peers, *m_relay});
    // The one door to the channel: what goes to a peer or to the own other devices passes it.
    m_courier = std::make_unique<Courier>(
        Courier::Parts{*m_core, *m_account, *m_devices, *m_peers, *m_flights, *m_relay, *m_sessionKeeper});
    // The outbox: its wire ids start near the seconds elapsed since 2026-01-01T00:00Z.
    m_outbox = std::make_unique<Outbox>(
        Outbox::Parts{*m_core, *m_secureStore, *m_messageStore, *m_changes, *m_trust, *m_pages,
            *m_conversations, *m_account, *m_devices, *m_flights, *m_courier},
        m_upward->outbox);
    m_inbox = std::make_unique<Inbox>(
        Inbox::Parts{*m_core, *m_messageStore, *m_account, *m_trust, *m_peers, *m_devices}, m_upward->inbox);
    _routeInbox();
    // What every conversation's messages share on their way in and out; media, groups and 1:1
    // messaging hold it.
    m_flow = std::make_unique<MessageFlow>(
        MessageFlow::Parts{*m_core, *m_messageStore, *m_changes, *m_conversations, *m_notifier, *m_outbox,
            *m_trust, *m_relay, *m_courier},
        m_upward->flow);
    m_calls = std::make_unique<CallGlue>(*m_core, *m_secureStore, *m_messageStore, m_env, m_upward->calls);
    m_media = std::make_unique<MediaVault>(
        MediaVault::Parts{*m_core, *m_secureStore, *m_messageStore, *m_storage, *m_changes, *m_trust,
            *m_conversations, *m_account, *m_outbox, *m_flow, *m_relay, *m_courier},
        m_upward->media);
    m_stories = std::make_unique<StoryFeed>(
        StoryFeed::Parts{*m_core, *m_secureStore, *m_messageStore, *m_storage, *m_conversations, *m_trust,
            *m_peers, *m_account, *m_relay, *m_media, *m_courier},
        m_upward->stories);
    m_groups = std::make_unique<GroupBook>(
        GroupBook::Parts{*m_core, *m_secureStore, *m_messageStore, *m_storage, *m_changes, *m_trust, *m_media,
            *m_calls, *m_notifier, *m_conversations, *m_account, *m_peers, *m_outbox, *m_flow, *m_relay,
            *m_courier},
        m_upward->groups);
    // 1:1 messaging leans on nearly every part above.
    m_messenger = std::make_unique<Messenger>(
        Messenger::Parts{*m_core, *m_messageStore, *m_changes, *m_conversations, *m_outbox, *m_flow,
            *m_sessionKeeper, *m_courier, *m_trust, *m_account, *m_preferences, *m_notifier, *m_media,
            *m_groups, *m_relay, *m_peers, *m_devices, *m_calls, *m_stories},
        m_upward->messenger);
    // The process-wide hooks and the message port.
    if (m_env.installProcessHooks)
        _installProcessHooks();
}

void AppState::_buildFoundation()
{
    // Initial values that depend on the surroundings.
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
    m_upward = std::make_unique<Upward>(*this);
    m_storage = std::make_unique<QuorvelStorage>(m_env.dataDir);
    // The secure store, not primed yet.
    m_secureStore
        = std::make_unique<SecureStore>(m_env.secureStoreBackend ? m_env.secureStoreBackend() : nullptr);
    // The database, closed; pages of it are read as the screens scroll.
    m_messageStore = std::make_unique<MessageStore>(m_env.dataDir);
    m_pages = std::make_unique<ConversationPages>(
        *m_messageStore, [this](ConversationPage page) { _applyPage(std::move(page)); });
    // The database write-error hook belongs to this state's own store; the inbox, built later,
    // withholds the acknowledgements of what may not be stored.
    m_messageStore->onWriteError = [this](const QString& operation, const QString& error) {
        if (m_inbox)
            m_inbox->writeFailed(operation, error);
    };
    // A new message that met another stored row under its id went in under a new one: the loaded
    // copy takes it too, so that later changes to it reach its own row.
    m_messageStore->onIdTaken
        = [this](const QString& contactId, const Message& message, const QString& newId) {
              m_core->log(QStringLiteral("error"), QStringLiteral("msg_id_taken"),
                  Json{{"conv", statetext::shortId(contactId)}, {"id", statetext::shortId(message.id)}});
              Conversation* conversation = m_conversations ? m_conversations->loadedById(contactId) : nullptr;
              if (!conversation)
                  return;
              for (Message& loaded : conversation->messages) {
                  if (loaded.id == message.id && loaded.mine == message.mine
                      && loaded.wireId == message.wireId && loaded.time == message.time) {
                      loaded.id = newId;
                      m_changes->conversation(contactId, ConversationChange::messages);
                      break;
                  }
              }
          };
    // The rows the sessions with peers are kept in.
    m_sessionStore = std::make_unique<DatabaseSessionStore>(*m_messageStore);
    m_initStoreIdle.open();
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
