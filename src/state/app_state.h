// The composition root of the running application's state: it builds the components below in
// dependency order, hands them out through their accessors and keeps only what spans several of them
// (the start, the database start and the pages, creating, restoring and deleting the identity).
// Screens call the component they mean and listen to the typed changes (StateChanges)
// they need; the plain observable below stays for the few listeners that take any change.
//
// How the class is laid out:
// - Operations that stay here are grouped by concern with the source file that holds them:
//     app_state.cpp           construction, the remaining hooks, process-wide hooks, the message
//                             port, the observable
//     app_state_settings.cpp  start-up (loadSettings), the settings operations, resume and pause
//     app_state_store.cpp     database start, media paths, migrations
//     app_state_account.cpp   identity creation and restore, registration, deletion
//     app_state_upward.cpp    what components ask of the parts built after them (one small
//                             forwarder per component, app_state_upward.h)
//     app_state_devices.cpp   the account part of linking, the account sessions restarted once
//                             an own device is gone
//     app_state_trust.cpp     the safety number (it needs the identity and the peers' keys)
//     app_state_receive.cpp   what the inbox is built with, the route of each payload kind, the
//                             trim of loaded messages
// - Components own their fields privately and are reached through their accessor; AppState builds
//   them in dependency order, each holding the parts built before it by reference:
//     StateCore     core()         spawning, logging, the clock, the generations, the store gate
//     TrustCenter   trust()        blocks and block flags, reports, verification marks, protection
//                                  by me and by the peer and what is owed of it, screenshot alerts,
//                                  the abusive-text safeguards and their settings
//     Preferences   preferences()  theme, language, calm mode, message previews, quick actions, the
//                                  testing tools, recent emoji, the payment address last used
//     Account       account()      the identity and the one signed in, the phrase's words, the account
//                                  id, the handle, the pending invite, the licence, onboarding and
//                                  tour flags, the notice after a restore, the app lock
//     CallGlue      calls()        the 1:1 and group call engines, the call log, the TURN cache,
//                                  ring tones per contact, the ring probe and the call settings
//                                  (answering calls without unlocking among them)
//     StoryFeed     stories()      own and received stories, their view and reaction records, posting,
//                                  viewing, reacting, replying, receiving, and the pictures opened
//                                  this run
//     MessageNotifier notifier()   message notifications: the id and count of each conversation's,
//                                  whether the window is in front, the actions taken on them
//     SessionKeeper sessions()     the sessions with peers' accounts and devices over a SessionStore
//                                  (the message database's rows): sealing and opening on them, the
//                                  previous session and the starts taken, a lock per session, the
//                                  repair throttles and the franking check
//     Courier       courier()      the one door to the relay channel: the route to a peer (its
//                                  devices' sessions or its account session), the seal per device,
//                                  account session starts from a bundle, the self-sync copies, and
//                                  every frame written, into a flight (Flights) or untracked
//     MessageFlow   flow()         what every conversation's messages share: the one receiving tail,
//                                  the one append for own sends, new own texts, controls to a 1:1
//                                  peer, the delivered receipt, the check for a wire id taken in
//                                  before, and why nothing can be sent into a conversation
//     MediaVault    media()        media messages (sending, the outbox's resend, receiving and
//                                  fetching, viewing, view-once, the media index) and the profile
//                                  pictures: the own one, the peers', who has been sent it
//     OwnDevices    devices()      this device's id and record, the account's device list and its
//                                  broadcast to contacts, linking a new device by QR code (both
//                                  sides), revoking
//     PeerDirectory peers()        the peers' identity, signing and post-quantum keys, their devices
//                                  and prekeys (bundles and the lists they send), the devices revoked
//                                  from them, their handles, the account sessions due a fresh start
//     Backups       backups()      backups to the relay (automatic ones among them) and to files,
//                                  chat archives and transcripts, their restore, the restore hold
//     Outbox        outbox()       local and wire ids and their counters, receipts that came before
//                                  a send was confirmed, the send notice, first sends in the order
//                                  written, the flush, what a settled flight means, refusals and the
//                                  failed list
//     GroupBook     groups()       groups: creating and managing them, their signed metadata and
//                                  photos, group texts, controls and polls sent and received, the
//                                  group outbox, the last refusal
//     Inbox         inbox()        relay messages on their way in: the worker queue and the read
//                                  pause, repeats, the messages that do not open, acknowledgement
//                                  after the sync, a full disk, and the route table of the payload
//                                  kinds that AppState fills with their handlers
//     ConversationBook conversations()  the conversations in their order, muted and archived chats,
//                                  local renames, the disappearing timers and the expiry sweep,
//                                  presence, system notices, the samples, and adding, naming and
//                                  mentioning contacts
//     RelayLink     relay()        the channel, connected mode, the relay URL, status and error, the
//                                  token check, login and registration, key publication, frontends,
//                                  and the relay events (data events held until the store is open)
//     Messenger     messenger()    1:1 messaging: texts sent and taken in, edits, reactions, unsends
//                                  and deletes, receipts, typing, locations, payment requests,
//                                  forwarding, the controls a peer sends, self-sync copies, the
//                                  sample contact's replies
// - What every part leans on lives in StateCore (state_core.h), built first and destroyed last:
//   every asynchronous step that is not awaited by its caller is started with core().spawn(), so
//   that shutdown() can wait for it; after every wait, a step that changes the account or the
//   connection checks the core's link or store generation: deleting or replacing the identity, or
//   switching the connection off, moves them on, and work begun before must then stop.
// - Operations the screens call never throw: they return an error text, false or nothing, and log.
#pragma once

#include "core/json.h"
#include "state/app_environment.h"
#include "state/async_gate.h"
#include "state/state_changes.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The components and stores are reached through their accessors; a file that calls one includes its
// header (app_state_parts.h gathers them for the root's own files).
class Account;
class Backups;
class CallGlue;
class ConversationBook;
class ConversationPages;
class Courier;
class EventLog;
class Flights;
class GroupBook;
class Inbox;
class MediaVault;
class MessageFlow;
class MessageNotifier;
class MessagePort;
class MessageStore;
class Messenger;
class Outbox;
class OwnDevices;
class PeerDirectory;
class Preferences;
class QuorvelIdentity;
class QuorvelStorage;
class RatchetSession;
class RelayLink;
class SecureStore;
class SessionKeeper;
class SessionStore;
class StateCore;
class StoryFeed;
class Timer;
class TrustCenter;
struct ConversationPage;
struct ProvisionPayload;
namespace backup {
struct Names;
} // namespace backup
namespace payload {
struct Incoming;
} // namespace payload

class AppState : public QObject {
    Q_OBJECT

public:
    using Text = std::optional<QString>;
    using Listener = std::function<void()>;

    static constexpr qint64 kStoreBootLimitMs = 12'000;
    static constexpr const char* kActionPortName = "quorvel_call_actions";
    static constexpr const char* kLegacyMediaFolder = "quorvel_media";

    static constexpr const char* kRestoreLoginFailedText = "Restored on-device, but relay login failed: ";
    static constexpr const char* kRestoreLocalFailedText = "Couldn't restore on this device: ";

    explicit AppState(AppEnvironment environment = AppEnvironment::desktop(), QObject* parent = nullptr);
    ~AppState() override;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // --- the observable ---
    // Listeners run synchronously, in registration order, each time a step of the state ends (a
    // driver's cue to look again): the one announcement of a step. A listener may add or remove
    // listeners while it runs. What changed is told by the typed changes alone.
    quint64 addListener(Listener listener);
    void removeListener(quint64 id);
    // Typed notices of what changed, delivered once per pass of the event loop: every step posts the
    // kinds, conversations and notices it changed; a screen subscribes to those it shows.
    StateChanges& changes() const { return *m_changes; }

    // Stops everything this state started (channel, timers, proof of work), closes the database and
    // waits for its running steps to end. The destructor does the same when it was not called.
    QCoro::Task<void> shutdown();

    // ===== Stores, services and engines =====
    SecureStore& secureStore() { return *m_secureStore; }
    MessageStore& messageStore() { return *m_messageStore; }
    const MessageStore& messageStore() const { return *m_messageStore; }
    QuorvelStorage& storage() { return *m_storage; }
    const QuorvelStorage& storage() const { return *m_storage; }
    EventLog& eventLog() const { return *m_eventLog; }
    // Spawning, logging, the clock, the generations and the store gate every part leans on.
    StateCore& core() { return *m_core; }
    const StateCore& core() const { return *m_core; }
    // Blocks, verification, screen-capture protection and the abusive-text safeguards.
    TrustCenter& trust() { return *m_trust; }
    const TrustCenter& trust() const { return *m_trust; }
    // The plain settings: appearance, message notifications, the testing tools and the like.
    Preferences& preferences() { return *m_preferences; }
    const Preferences& preferences() const { return *m_preferences; }
    // The identity, the phrase, the handle, the onboarding flags and the app lock.
    Account& account() { return *m_account; }
    const Account& account() const { return *m_account; }
    const AppEnvironment& environment() const { return m_env; }
    // The call engines, the call log, ring tones and the call settings.
    CallGlue& calls() { return *m_calls; }
    const CallGlue& calls() const { return *m_calls; }
    // Own and received stories: posting, viewing, reactions, replies, receiving, expiry.
    StoryFeed& stories() { return *m_stories; }
    const StoryFeed& stories() const { return *m_stories; }
    // Message notifications and whether the window is in front.
    MessageNotifier& notifier() { return *m_notifier; }
    const MessageNotifier& notifier() const { return *m_notifier; }
    // The sessions with peers' accounts and devices: sealing, opening, and their repair.
    SessionKeeper& sessions() { return *m_sessionKeeper; }
    const SessionKeeper& sessions() const { return *m_sessionKeeper; }
    // The one door to the relay channel: the route to a peer's devices, the seals, the self-sync copies.
    Courier& courier() { return *m_courier; }
    // What every conversation's messages share: the receiving tail, the append for own sends, the
    // send refusal.
    MessageFlow& flow() { return *m_flow; }
    // Media messages and profile pictures.
    MediaVault& media() { return *m_media; }
    const MediaVault& media() const { return *m_media; }
    // This device and the account's other devices, and linking a new one.
    OwnDevices& devices() { return *m_devices; }
    const OwnDevices& devices() const { return *m_devices; }
    // What is known of the peers: their keys, devices and handles.
    PeerDirectory& peers() { return *m_peers; }
    const PeerDirectory& peers() const { return *m_peers; }
    // Backups to the relay and to files, chat archives and transcripts, and their restore.
    Backups& backups() { return *m_backups; }
    const Backups& backups() const { return *m_backups; }
    // Ids and counters, the first sends, the flush, flights and failed sends.
    Outbox& outbox() { return *m_outbox; }
    const Outbox& outbox() const { return *m_outbox; }
    // Groups and group messaging.
    GroupBook& groups() { return *m_groups; }
    const GroupBook& groups() const { return *m_groups; }
    // Relay messages on their way in, and their acknowledgement.
    Inbox& inbox() { return *m_inbox; }
    const Inbox& inbox() const { return *m_inbox; }
    // The conversations, their flags and timers, presence and the contacts.
    ConversationBook& conversations() { return *m_conversations; }
    const ConversationBook& conversations() const { return *m_conversations; }
    // The channel, the relay URL and status, login and key publication, and the relay events.
    RelayLink& relay() { return *m_relay; }
    const RelayLink& relay() const { return *m_relay; }
    // 1:1 messaging: sending, receiving, receipts, typing and the controls.
    Messenger& messenger() { return *m_messenger; }
    const Messenger& messenger() const { return *m_messenger; }

    // ===== Start-up and lifecycle flags =====
    bool booted() const { return m_booted; }
    bool dataReady() const { return m_dataReady; }
    bool updateRequired() const { return m_updateRequired; }
    const Text& storageRoot() const { return m_storageRoot; }
    const Text& legacyMediaDir() const { return m_legacyMediaDir; }

    // ===== Operations: start-up, settings, resume and pause =====
    QCoro::Task<void> loadSettings();
    void onAppResumed();

    // ===== Operations: database start, migrations and sweeps =====
    QCoro::Task<void> initStore();
    QCoro::Task<void> _bootInitStore();
    void _publishDataReady();
    void _repairMediaPaths();
    QString resolveMedia(const QString& path) const;
    QCoro::Task<void> _migrateLegacyMedia();
    // The rule behind resolveMedia, for any inputs.
    static QString resolveMediaPath(const QString& path, const Text& storageRoot, const Text& legacyMediaDir);
    // The data is ready once every conversation has its newest message; the pages load after it.
    // True while some conversation still waits for its page.
    bool loadingPages() const;
    // Brings the conversation's page in at once when it still waits for it (a conversation opening).
    // Does not notify: the newest message, all the chat list shows of it, stays as it was.
    void ensureConversationPage(const QString& conversationId);
    void _applyPage(ConversationPage page);
    QCoro::Task<void> _loadPages(quint64 generation);

    // ===== Operations: account lifecycle =====
    QCoro::Task<void> generateIdentity();
    QCoro::Task<void> registerWithRelay();
    QCoro::Task<Text> restoreFromPhrase(QString text);
    QCoro::Task<void> deleteIdentity();
    // The account removed this device (relay().deviceRemoved()): it comes back as a new device of
    // the account. Erasing it is deleteIdentity.
    QCoro::Task<void> restoreRemovedDevice();
    // The same two, started in the background.
    void deleteIdentityLater();
    void restoreRemovedDeviceLater();
    static constexpr const char* kRemovedNoticeText
        = "A message was not sent: this device was removed from your account.";

    // ===== Operations: safety numbers (app_state_trust.cpp) =====
    // None when either identity key is unknown (the peer's is fetched on first use while connected).
    QCoro::Task<Text> computeSafetyNumber(QString peer);

    // ===== The message port =====
    // Routes one value received on the message port: a text is a call action, a map a message action
    // ({"action", "payload", "input"}), anything else is dropped.
    static void routePortMessage(const Json& value, const std::function<void(const QString&)>& callAction,
        const std::function<void(const QString&, const Text&, const Text&)>& messageAction);

private:
    // The end of a step, after its typed changes are posted: runs the listeners.
    void notifyListeners();
    // The account was loaded, replaced or wiped: every kind, and every loaded conversation's messages
    // and details.
    void _postAccountWide();
    // --- internals of the concerns above ---
    // The core, the event log, the stores and the database, before any component.
    void _buildFoundation();
    void _installProcessHooks();
    void _removeProcessHooks();
    // A word the state shows outside the screens, in the chosen language (see AppEnvironment::texts).
    QString _word(const char* key, const char* english) const;
    // Fills the inbox's route table: each payload kind to the concern that takes it in.
    void _routeInbox();
    QCoro::Task<void> _shutdownInto(bool* done);
    void _writeSettingLater(const QString& key, Text value);
    struct BootRace;
    QCoro::Task<void> _initStoreSignalling(std::shared_ptr<BootRace> race);
    QCoro::Task<void> _initStoreOnce(quint64 generation, bool& loaded, bool& paged);
    void _setStoreReady(bool ready);
    // Another device of this account is gone: the account sessions with every contact and group
    // member start afresh at their next use.
    void _restartAccountSessions();
    QCoro::Task<Text> _restoreFromLink(ProvisionPayload payload);
    QCoro::Task<void> _adoptLinkedHandle(Text handle);
    // The names a restored backup holds: learnt handles and named chats, and the user's own handle
    // when this device has none.
    QCoro::Task<void> _restoreBackupNames(backup::Names names);
    // The relay refused this device's join: what waits to go out is marked failed.
    void _onDeviceRemoved();
    // Sends older loaded messages of a long conversation back to the store (they page in again on
    // demand); own messages still in the outbox stay, with everything after them.
    QCoro::Task<void> _detachIdentity();
    // Forgets everything that belongs to the account in memory (identity deletion and replacement).
    void _resetAccountMemory();
    QCoro::Task<void> _forgetOtherIdentity(QString newPhrase);

    // Members are declared in the order they are built, so that each is destroyed before everything
    // it leans on. The foundation (_buildFoundation):
    AppEnvironment m_env;
    std::unique_ptr<EventLog> m_ownEventLog;
    EventLog* m_eventLog = nullptr;
    // Spawning, logging and the clock: destroyed after every part that leans on it.
    std::unique_ptr<StateCore> m_core;
    // The root's answers to what components ask of the parts built after them (app_state_upward.h).
    struct Upward;
    std::unique_ptr<Upward> m_upward;
    // The files, the secure store and the database (closed), its pages and its session rows.
    std::unique_ptr<QuorvelStorage> m_storage;
    std::unique_ptr<SecureStore> m_secureStore;
    std::unique_ptr<MessageStore> m_messageStore;
    std::unique_ptr<ConversationPages> m_pages;
    std::unique_ptr<SessionStore> m_sessionStore;
    // The observable: the typed changes, built with the object itself, and the listeners; the parts
    // below post to them and end their steps through them.
    std::unique_ptr<StateChanges> m_changes = std::make_unique<StateChanges>();
    std::vector<std::pair<quint64, std::shared_ptr<Listener>>> m_listeners;
    quint64 m_nextListenerId = 1;
    // The parts, each owning its data and holding those built before it (the constructor):
    std::unique_ptr<TrustCenter> m_trust;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<Account> m_account;
    std::unique_ptr<PeerDirectory> m_peers;
    std::unique_ptr<ConversationBook> m_conversations;
    std::unique_ptr<MessageNotifier> m_notifier;
    std::unique_ptr<OwnDevices> m_devices;
    std::unique_ptr<Backups> m_backups;
    std::unique_ptr<Flights> m_flights; // the frames of own messages the relay has not answered yet
    std::unique_ptr<RelayLink> m_relay;
    std::unique_ptr<SessionKeeper> m_sessionKeeper;
    std::unique_ptr<Courier> m_courier;
    std::unique_ptr<Outbox> m_outbox;
    std::unique_ptr<Inbox> m_inbox;
    std::unique_ptr<MessageFlow> m_flow;
    std::unique_ptr<CallGlue> m_calls;
    std::unique_ptr<MediaVault> m_media;
    std::unique_ptr<StoryFeed> m_stories;
    std::unique_ptr<GroupBook> m_groups;
    std::unique_ptr<Messenger> m_messenger; // built last of the parts: it leans on most of the others
    // The notification actions' port (_installProcessHooks), after the parts.
    std::shared_ptr<MessagePort> m_actionPort;

    // Shutdown.
    bool m_closed = false;
    bool m_ownsProcessHooks = false;

    // Database start.
    bool m_initStoreRunning = false;
    AsyncGate m_initStoreIdle;
    // The database's open, started by loadSettings as soon as the phrase is known, in the store
    // generation it was started in; the next initStore takes it over.
    struct StartOpen;
    std::unique_ptr<StartOpen> m_startOpen;
    quint64 m_startOpenGeneration = 0;
    QString m_startOpenPhrase;

    // Start-up and lifecycle flags.
    bool m_booted = false;
    bool m_dataReady = false;
    bool m_updateRequired = false;
    Text m_storageRoot;
    Text m_legacyMediaDir;
};
