// What every conversation's messages share on their way in and out, whatever their kind or the kind
// of the chat: the one receiving tail (takeIn), the one append for own sends, new own texts, the
// check for a wire id taken in before, controls to a 1:1 peer, the delivered receipt and why nothing
// can be sent into a conversation. Owns the conversations whose stored wire ids are being read by
// fingerprint.
//
// Built after the outbox and the courier; media, groups and 1:1 messaging hold it by reference.
#pragma once

#include "core/json.h"
#include "models/message.h"
#include "state/vocabulary/received_message.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <optional>

class ConversationBook;
class Courier;
class MessageNotifier;
class MessageStore;
class Outbox;
class RelayLink;
class StateChanges;
class StateCore;
class TrustCenter;

class MessageFlow {
public:
    using Text = std::optional<QString>;

    // Why a send is refused.
    static constexpr const char* kNoConversationError = "no such conversation";
    static constexpr const char* kNotLoadedError = "the messages are not loaded yet";
    // A verified contact's identity key changed: nothing goes to it until the user chooses.
    static constexpr const char* kSendHeldError = "the contact's safety number has changed";

    // What the flow asks of the root and of media, built after it.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void notify() = 0;
        // True while start-up is still loading the data (the newest messages or the pages).
        virtual bool loading() = 0;
        // A received message's media, fetched in the background.
        virtual void fetchMedia(const QString& conversationId, const QString& messageId, const Text& key) = 0;
    };

    // The parts built before it, held for its lifetime.
    struct Parts {
        StateCore& core;
        MessageStore& messageStore;
        StateChanges& changes;
        ConversationBook& conversations;
        MessageNotifier& notifier;
        Outbox& outbox;
        const TrustCenter& trust;
        const RelayLink& relay;
        Courier& courier;
    };

    MessageFlow(Parts parts, Upward& upward);
    MessageFlow(const MessageFlow&) = delete;
    MessageFlow& operator=(const MessageFlow&) = delete;

    // ===== Sending =====
    // Why nothing can be sent into the conversation (none: it can); waits for the data while start-up
    // loads it, so a send right after start is neither lost nor refused.
    QCoro::Task<Text> sendRefusal(QString conversationId);
    // An own text about to be sent: a new local id and wire id, "sending", its expiry from `ttlSec`.
    Message newOutgoingText(const QString& text, const Text& reply, bool viewOnce, qint64 ttlSec);
    // The one append for own sends: the message put in its conversation (answered, the loaded
    // messages trimmed, the conversation raised), its row written, then announced. False without the
    // conversation (nothing is written).
    // - appendOwn queues the row behind the database's work;
    // - appendOwnStored waits for the row;
    // - appendOwnText holds the text as the conversation's next first send (`ttlSec`) before its row is
    //   written; a row the database refuses takes it back out (never sent unstored) and answers why.
    bool appendOwn(const QString& conversationId, const Message& message);
    QCoro::Task<bool> appendOwnStored(QString conversationId, Message message);
    QCoro::Task<Text> appendOwnText(QString conversationId, Message message, qint64 ttlSec);
    // A control ({"op": ...}) to every device of a 1:1 conversation's peer; nothing when it is a group,
    // has no account or there is no channel. `wake` empty: "none".
    QCoro::Task<void> sendControl(QString conversationId, Json control, QString wake = {});

    // ===== Receiving =====
    // Whether a message with this wire id, received or own, is stored in the conversation already:
    // among the loaded messages, else, when a fingerprint of the unloaded ones matches, in the database.
    QCoro::Task<bool> alreadyHaveWire(QString conversationId, Text wireId, bool mine = false);
    void sendDeliveredReceipt(const QString& to, const Text& wireId);
    // Every received message (1:1 or group, a peer's or a copy of my own) once it is known to be new:
    // put in at its sender's place, counted unread, the loaded messages trimmed, the conversation
    // raised, stored (queued in order before the session's save), announced, logged, acknowledged to the
    // sender, notified, and its media fetched in the background.
    QCoro::Task<void> takeIn(ReceivedMessage in);

private:
    // Writes a message takeIn placed (a peer's with the conversation's unread count, an own copy
    // without); a row the database refuses is taken back out of the loaded messages, since the relay
    // delivers the message again. The write is queued at the call.
    QCoro::Task<void> _storeReceived(QString conversationId, Message message, std::optional<int> unread);

    StateCore& m_core;
    MessageStore& m_messageStore;
    StateChanges& m_changes;
    ConversationBook& m_conversations;
    MessageNotifier& m_notifier;
    Outbox& m_outbox;
    const TrustCenter& m_trust;
    const RelayLink& m_relay;
    Courier& m_courier;
    Upward& m_upward;

    // Conversations whose stored wire ids are being read by fingerprint (once per start).
    QSet<QString> m_pastWiresFilling;
};
