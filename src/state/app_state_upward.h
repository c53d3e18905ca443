// The root's answers to what the components ask of the parts built after them (1:1 messaging,
// groups, the sessions, the link, the listeners) and of the state as a whole. Each is a thin
// forwarder: the work stays in the component it names.
#pragma once

#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/app_state_parts.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/messaging/inbox.h"
#include "state/messaging/message_notifier.h"

// Nested in AppState so that its classes can reach the root's private members. Each component
// interface gets a class of its own because names such as notify, changed and channel recur among
// them, and one class for all could not answer them differently by caller.
struct AppState::Upward {
    class Groups final : public GroupBook::Upward {
    public:
        explicit Groups(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;

    private:
        // A borrowed reference, the same in each class here. The AppState has to outlive these
        // objects, and nothing in them keeps it alive.
        AppState& m_state;
    };

    class MediaUpward final : public MediaVault::Upward {
    public:
        explicit MediaUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        // The arguments come by value because this returns a task: a coroutine that suspends would
        // otherwise hold references to the caller's strings and bytes after they are gone. The
        // other task methods here follow the same rule, so keep it when adding one.
        QCoro::Task<bool> groupFanOut(
            QStringList members, QByteArray bytes, QString wake, QString flight) override;
        QString resolvePath(const QString& path) override;

    private:
        AppState& m_state;
    };

    class StoriesUpward final : public StoryFeed::Upward {
    public:
        explicit StoriesUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        void reply(const QString& account, const QString& text, const QString& quote) override;

    private:
        AppState& m_state;
    };

    // One object answers two interfaces of the link: Events for what arrives from it, and Upward
    // for work it asks of the rest of the state. Both views therefore share the same AppState
    // reference.
    class RelayUpward final : public RelayLink::Events, public RelayLink::Upward {
    public:
        explicit RelayUpward(AppState& state)
            : m_state(state)
        {
        }
        // Events
        void notify() override;
        void channelGone() override;
        void updateReadPause() override;
        // Takes its Json by value, so the handler may move it or keep it past the call. The three
        // events after it only borrow theirs, and whoever needs the data later must copy it.
        void message(Json data) override;
        void typing(const Json& data) override;
        void receipt(const Json& data) override;
        void presence(const Json& data) override;
        // Upward
        QCoro::Task<void> registerWithRelay() override;
        // A task and not a plain call, so that the link can wait for calls to finish.
        // CallGlue::endCalls is a task too, because shutting down a group call is awaited.
        QCoro::Task<void> endCalls() override;
        void flushOutbox() override;
        void resyncProfile() override;
        void clearRepairThrottles() override;
        void upgradeRequired() override;
        void deviceRemoved() override;

    private:
        AppState& m_state;
    };

    class PeersUpward final : public PeerDirectory::Upward {
    public:
        explicit PeersUpward(AppState& state)
            : m_state(state)
        {
        }
        void handlesChanged() override;
        // The peer is passed by value for the coroutine's sake, while the plain calls around it
        // can take references since they are done when they return.
        QCoro::Task<Json> fetchBundle(QString peer) override;
        RelayChannel* channel() override;
        bool ownDeviceRevoked(const QString& device) override;
        void replyWithDeviceList(const QString& peer) override;

    private:
        AppState& m_state;
    };

    class DevicesUpward final : public OwnDevices::Upward {
    public:
        explicit DevicesUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        QString relayUrl() override;
        RelayChannel* channel() override;
        // Gives a bool, unlike the sendControl of other interfaces here, so the caller can act on
        // the outcome.
        QCoro::Task<bool> deliverControl(QString conversationId, Json control) override;
        void restartAccountSessions() override;
        // The payload is taken over by the task, so the caller need not keep it while the restore
        // is suspended. The Text result can be empty, which is distinct from an empty string.
        QCoro::Task<Text> restoreFromLink(OwnDevices::ProvisionPayload payload) override;
        QCoro::Task<void> adoptLinkedHandle(Text handle) override;
        QCoro::Task<void> undoLink() override;
        void removedByAccount() override;
        void devicesListed() override;

    private:
        AppState& m_state;
    };

    class TrustUpward final : public TrustCenter::Upward {
    public:
        explicit TrustUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        // Hands out a reference and not a copy. A coroutine that keeps it across a co_await may
        // find the list changed when it resumes, so ask again after waiting.
        const ConversationList& conversations() override;
        // The pointer refers to a conversation the caller does not own. Do not keep it across a
        // co_await, since a change to the list it points into can leave it dangling.
        const Conversation* conversationFor(const QString& conversationId) override;
        const Conversation* connectedConversation(const QString& account) override;
        // This task carries no result, so its caller can wait for it but learns no outcome. The
        // deliverControl beside it takes the same arguments and reports a bool, for callers that
        // must know.
        QCoro::Task<void> sendControl(QString conversationId, Json control) override;
        QCoro::Task<bool> deliverControl(QString conversationId, Json control) override;
        QString contactDisplay(const Contact& contact) override;
        void insertSystemNotice(const QString& conversationId, const QString& text) override;

    private:
        AppState& m_state;
    };

    class ConversationsUpward final : public ConversationBook::Upward {
    public:
        explicit ConversationsUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        // The prefix is a plain C string, so callers can pass a literal without building a
        // QString.
        QString newLocalId(const char* prefix) override;
        RelayChannel* channel() override;
        bool mayChangeTimer(const Conversation& conversation) override;
        QCoro::Task<void> sendControl(QString id, Json control) override;
        void forgetGroupPicture(const Group& group) override;
        void forgetSession(const QString& account) override;
        void contactAdded(const QString& account) override;
        void chatsAnswered(const QStringList& conversationIds) override;
        void stopDemoReplies() override;

    private:
        AppState& m_state;
    };

    class PreferencesUpward final : public Preferences::Upward {
    public:
        explicit PreferencesUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;

    private:
        AppState& m_state;
    };

    class AccountUpward final : public Account::Upward {
    public:
        explicit AccountUpward(AppState& state)
            : m_state(state)
        {
        }
        // The only changed() here that takes an argument: the account tells which kinds of change
        // took place, where the other components just announce that something did.
        void changed(ChangeKinds kinds) override;
        QCoro::Task<Text> addContactFromInvite(QuorvelInvite invite) override;

    private:
        AppState& m_state;
    };

    // Answers the notifier's Chats interface, which both reads and acts: besides looking up names
    // and mutes it can mark a conversation read and send a text.
    class NotifierChats final : public MessageNotifier::Chats {
    public:
        explicit NotifierChats(AppState& state)
            : m_state(state)
        {
        }
        const ConversationList& conversations() override;
        const Conversation* conversationFor(const QString& conversationId) override;
        bool isMuted(const QString& conversationId) override;
        QString displayName(const Contact& contact) override;
        void markRead(const QString& conversationId) override;
        void sendText(const QString& conversationId, const QString& text) override;
        // The English text travels with the key, so each call site carries its own wording next to
        // the name it is looked up by.
        QString word(const char* key, const char* english) override;

    private:
        AppState& m_state;
    };

    class BackupsUpward final : public Backups::Upward {
    public:
        explicit BackupsUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        QString relayUrl() override;
        Text accountId() override;
        const ConversationList& conversations() override;
        const OrderedMap<qint64>& disappearingTimers() override;
        QString contactDisplay(const Contact& contact) override;
        QCoro::Task<void> mergeTimers(QList<QPair<QString, qint64>> timers) override;
        // Takes the whole list by value, so the caller can move its reloaded conversations in.
        // References and pointers obtained earlier from conversations() should not be used after
        // this.
        void replaceConversations(QList<Conversation> reloaded) override;
        // Holding is a task, so it may wait before it takes effect. The matching release is a
        // plain call and can therefore also be made from a destructor or a catch block, where
        // co_await is not allowed.
        QCoro::Task<void> holdTakeIn() override;
        void releaseTakeIn() override;
        backup::Names names(const QList<Contact>& contacts) override;
        QCoro::Task<void> restoreNames(backup::Names names) override;

    private:
        AppState& m_state;
    };

    class CallsUpward final : public CallGlue::Upward {
    public:
        explicit CallsUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        // CallGlue passes "call" as the wake for its one-to-one signals, so the wake travels
        // beside the control and is not part of it.
        void sendToPeer(const QString& peer, const Json& control, const QString& wake) override;
        // The wake is "none" when the group engine gave none, so this receives a word in either
        // case and never an absent value.
        void sendToGroup(const QString& groupId, const Json& control, const QString& wake) override;
        Text accountId() override;
        // Asked again at each fetch of relay credentials, so a changed address takes effect with
        // the next fetch and CallGlue holds no copy.
        QString relayUrl() override;
        // An empty result makes CallGlue show its anonymous title in place of a name.
        Text contactName(const QString& peer) override;
        // While this is true, CallGlue posts neither the incoming-call nor the missed-call
        // notification.
        bool appInFront() override;
        // Called repeatedly from a timer while a one-to-one call rings in either direction, so it
        // should stay cheap and return at once.
        void probeLink() override;
        QString word(const char* key, const char* english) override;

    private:
        AppState& m_state;
    };

    class InboxUpward final : public Inbox::Upward {
    public:
        explicit InboxUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        void acknowledge(const QString& relayId) override;
        void setReadPaused(bool paused) override;
        size_t heldEvents() override;
        // The optional is empty when there is nothing to commit. An Opened from here is what
        // commit takes, so the order is open first, then commit.
        QCoro::Task<std::optional<SessionKeeper::Opened>> open(
            QString from, ParsedEnvelope envelope, Text sendingDevice) override;
        // Takes the Opened over by value together with the callback, so both live in the task
        // until it is done with them.
        QCoro::Task<void> commit(
            QString from, SessionKeeper::Opened opened, SessionKeeper::SaveDone onSaved) override;
        void verifyFranking(const QString& from, const payload::Incoming& payload) override;
        void openFailed(const QString& from, const Text& sdev, int count) override;
        void deliveredAgain(const QString& from, const QString& wireId) override;
        void openedOnAccountSession(const QString& from) override;
        void takeInAgain() override;

    private:
        AppState& m_state;
    };

    class FlowUpward final : public MessageFlow::Upward {
    public:
        explicit FlowUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        bool loading() override;
        void fetchMedia(const QString& conversationId, const QString& messageId, const Text& key) override;

    private:
        AppState& m_state;
    };

    class OutboxUpward final : public Outbox::Upward {
    public:
        explicit OutboxUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        void offerAvatar(const QString& peer) override;
        // The Message is passed as a copy, so the resend works on its own state even if the listed
        // message changes or goes while the task is suspended.
        QCoro::Task<bool> resendMedia(
            QString conversationId, QString peer, Message message, QString flight) override;
        QCoro::Task<int> flushGroup(Conversation conversation) override;

    private:
        AppState& m_state;
    };

    class MessengerUpward final : public Messenger::Upward {
    public:
        explicit MessengerUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;

    private:
        AppState& m_state;
    };

    // The constructors only bind the reference and call nothing on it, so this object can be built
    // while the AppState itself is still under construction.
    explicit Upward(AppState& state)
        : groups(state)
        , media(state)
        , stories(state)
        , relay(state)
        , peers(state)
        , devices(state)
        , trust(state)
        , conversations(state)
        , preferences(state)
        , account(state)
        , notifier(state)
        , backups(state)
        , calls(state)
        , outbox(state)
        , inbox(state)
        , flow(state)
        , messenger(state)
    {
    }
    // Held by value, so each object lives as long as this struct. Components keep references to
    // them, as CallGlue does with its Upward, so this struct must outlive the components and must
    // not be moved.
    Groups groups;
    MediaUpward media;
    StoriesUpward stories;
    RelayUpward relay;
    PeersUpward peers;
    DevicesUpward devices;
    TrustUpward trust;
    ConversationsUpward conversations;
    PreferencesUpward preferences;
    AccountUpward account;
    NotifierChats notifier;
    BackupsUpward backups;
    CallsUpward calls;
    OutboxUpward outbox;
    InboxUpward inbox;
    FlowUpward flow;
    MessengerUpward messenger;
};
