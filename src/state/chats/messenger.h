// 1:1 messaging: texts sent and taken in, the operations on sent messages (edits, reactions, unsends,
// deletes), read and delivered receipts, typing, locations, payment requests, forwarding, the controls
// a peer sends and the self-sync copies of my own sends, and the sample contact's replies. Owns the
// timers of those replies.
//
// A group conversation's sends and controls are handed to GroupBook; what every kind of conversation
// shares (the receiving tail, the append for own sends, the send refusal) is MessageFlow's; sealing
// for a peer's devices comes in through its upward interface.
#pragma once

#include "core/json.h"
#include "models/conversation.h"
#include "state/messaging/message_flow.h"
#include "state/state_changes.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Account;
class CallGlue;
class ConversationBook;
class Courier;
class GroupBook;
class MediaVault;
class MessageNotifier;
class MessageStore;
class Outbox;
class OwnDevices;
class PeerDirectory;
class Preferences;
class RelayLink;
class SessionKeeper;
class StateChanges;
class StateCore;
class StoryFeed;
class Timer;
class TrustCenter;

class Messenger {
public:
    using Text = std::optional<QString>;

    static constexpr const char* kTextTooLongNotice = "This message is too long to send.";
    static constexpr const char* kNoConversationError = MessageFlow::kNoConversationError;
    static constexpr const char* kNotLoadedError = MessageFlow::kNotLoadedError;
    static constexpr const char* kSendHeldError = MessageFlow::kSendHeldError;
    // A text whose row could not be written is not sent: the answer, and the notice the screen shows.
    static constexpr const char* kNotSavedError = "the message could not be saved";
    static constexpr const char* kNotSavedNotice
        = "This message could not be saved, so it was not sent. Free some disk space and try again.";

    // What messaging asks of the composition root: the listeners.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void notify() = 0;
    };

    // The components it works with are built before it and outlive it.
    struct Parts {
        StateCore& core;
        MessageStore& messageStore;
        StateChanges& changes;
        ConversationBook& conversations;
        Outbox& outbox;
        MessageFlow& flow;
        SessionKeeper& sessions;
        Courier& courier;
        TrustCenter& trust;
        Account& account;
        Preferences& preferences;
        MessageNotifier& notifier;
        MediaVault& media;
        GroupBook& groups;
        RelayLink& relay;
        PeerDirectory& peers;
        OwnDevices& devices;
        CallGlue& calls;
        StoryFeed& stories;
    };

    Messenger(Parts parts, Upward& upward);
    ~Messenger();
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    // ===== Sending (messenger_send.cpp) =====
    // The conversation is named by its contact id.
    void sendMessage(const QString& conversationId, const QString& text, qint64 msgTtlSec = -1,
        Text replyToText = std::nullopt, bool viewOnce = false);
    // sendMessage that answers why the text was not taken (none once it is in the outbox; it is shown
    // sent when the relay has confirmed it). Waits while start-up is still loading the data.
    QCoro::Task<Text> sendText(QString conversationId, QString text, qint64 msgTtlSec = -1,
        Text replyToText = std::nullopt, bool viewOnce = false);
    void markRead(const QString& conversationId);
    void sendTyping(const QString& conversationId, bool on);
    void editMessage(const QString& conversationId, const QString& messageId, const QString& newText);
    void react(const QString& conversationId, const QString& messageId, Text emoji);
    void unsend(const QString& conversationId, const QString& messageId);
    void deleteForThem(const QString& conversationId, const QString& messageId);
    void deleteForMe(const QString& conversationId, const QString& messageId);
    // A control ({"op": ...}) to the conversation: to every device of its peer, or to the group; nothing
    // when it has no account or there is no channel.
    QCoro::Task<void> sendControl(QString conversationId, Json control, QString wake = {}); // empty: "none"
    // As sendControl for a 1:1 conversation, but answers whether the control went out to every device
    // of the peer.
    QCoro::Task<bool> sendControlLocal(QString conversationId, Json control);

    // ===== Locations, payment requests, forwarding, sample replies (messenger_send.cpp) =====
    QCoro::Task<void> sendLocation(QString conversationId, double latitude, double longitude);
    QCoro::Task<void> sendPayRequest(QString conversationId, QString note, QString vpa, double amount);
    void markPaid(const QString& conversationId, const QString& messageId);
    // Completes when the copy stands in the target conversation (it is then sent like any message of
    // its kind, a text sealed in the background); answers why nothing was forwarded, or none.
    QCoro::Task<ForwardRefusal> forwardMessage(QString targetConversationId, Message message);
    // The sample contact's answer to a sent text: one of six, by its length in UTF-16 units.
    static QString demoReplyFor(const QString& sentText);
    // Drops the sample contact's replies still to come.
    void stopDemoReplies();

    // ===== Receiving (messenger_receive.cpp) =====
    void handleTyping(const Json& data);
    void handleReceipt(const Json& data);
    QCoro::Task<void> handleSelfSync(Json ss);
    QCoro::Task<void> handleIncomingPay(QString from, Text wireId, Json pay);
    QCoro::Task<void> handleIncomingLocation(QString from, Text wireId, Json loc, std::optional<qint64> ttl);
    // A photo, sticker, voice note, video or file: stored at once, its blob fetched in the background.
    QCoro::Task<void> handleIncomingMedia(QString from, Text wireId, Json descriptor);
    // A received text as its payload gave it: "mid", "reply", "ttl" (seconds), "vo" and the text.
    struct IncomingText {
        Text mid;
        Text reply;
        qint64 ttl = 0;
        bool viewOnce = false;
        QString body;
    };
    QCoro::Task<void> storeIncomingText(QString from, IncomingText text);

    // ===== The 1:1 controls (messenger_controls.cpp) =====
    // A 1:1 control from the account `from` (edits, unsends, reactions, the timer...), as it arrives
    // from the relay; ignored when no conversation with the account exists.
    QCoro::Task<void> applyControl(QString from, Json control, Text sdev);
    QCoro::Task<void> applyMessageControl(QString conversationId, QString op, Json control);
    QCoro::Task<void> applyControlToRow(QString conversationId, QString op, Json control, QString target);
    // An offer from an account with no conversation here: answered with an "end" that says the account
    // cannot be reached yet, and logged as a call that never rang.
    QCoro::Task<void> answerStrangerCall(QString from, Json control);
    QCoro::Task<void> sealEnd(QString to, QByteArray plaintext);
    // A message on the session with one of the peer's devices did not open: asks that device, as a
    // 1:1 control, to restart the session (throttled by the session keeper).
    QCoro::Task<void> askSessionRestart(QString peer, QString device);

private:
    qint64 _expiryFrom(qint64 seconds) const;
    // Both answer why the text was not stored (and so not sent), none once it is in the outbox.
    QCoro::Task<Text> _sendReal(QString conversationId, QString text, qint64 ttl, Text reply, bool viewOnce);
    void _playDemoReply(const QString& conversationId, const QString& messageId, const QString& sentText);
    void _markSentLocal(const QString& conversationId, const QString& messageId);
    // Hands an own 1:1 message (a location, a payment request) to every device of the peer in an outbox
    // flight, as texts go; once it went, the peer is offered my profile picture and the send is logged
    // with `kind`.
    QCoro::Task<void> _sendOwn(QString conversationId, QString messageId, QString peer, QString wireId,
        QByteArray plaintext, const char* kind);
    // Where a message received from `from` goes: its conversation's id; none when there is no such
    // conversation, or when the message is stored there already (the sender then hears again that it
    // was delivered).
    QCoro::Task<Text> _receivingConversation(QString from, Text wireId);
    // A peer's 1:1 message through MessageFlow::takeIn, logged as "recv" with `logExtra`'s keys added.
    QCoro::Task<void> _takeInFrom(
        QString from, QString conversationId, Message message, Json logExtra, NotificationBody notice);

    StateCore& m_core;
    MessageStore& m_messageStore;
    StateChanges& m_changes;
    ConversationBook& m_conversations;
    Outbox& m_outbox;
    MessageFlow& m_flow;
    SessionKeeper& m_sessions;
    Courier& m_courier;
    TrustCenter& m_trust;
    Account& m_account;
    Preferences& m_preferences;
    MessageNotifier& m_notifier;
    MediaVault& m_media;
    GroupBook& m_groups;
    RelayLink& m_relay;
    PeerDirectory& m_peers;
    OwnDevices& m_devices;
    CallGlue& m_calls;
    StoryFeed& m_stories;
    Upward& m_upward;

    std::vector<std::shared_ptr<Timer>> m_demoTimers; // a sample contact's replies still to come
};
