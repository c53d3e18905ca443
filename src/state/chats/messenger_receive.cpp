// Receiving: the 1:1 kinds from an opened payload to a stored message, receipts, typing and
// self-sync copies (the 1:1 controls are in messenger_controls.cpp).
#include "state/chats/messenger.h"

#include "data/message_store.h"
#include "diag/event_log.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>

namespace {

using statetext::shortId;
using statetext::textAt;

} // namespace

// Common gate of the 1:1 receive handlers below. It yields the id of the conversation to store
// into, or nullopt when nothing is to be stored, and each caller stops on nullopt. It also brings
// the conversation out of the archive, and does so before the duplicate check, so a repeated
// message unarchives as well.
QCoro::Task<Messenger::Text> Messenger::_receivingConversation(QString from, Text wireId)
{
    m_conversations.unarchiveOnMessage(from);
    const QString conversationId = m_conversations.connectedConversationFor(from);
    const bool known = co_await m_flow.alreadyHaveWire(conversationId, wireId);
    // Looked up again after the wait, because the conversation may have been removed while the
    // coroutine was suspended. Only the id is carried across the co_await, not a pointer.
    if (!m_conversations.conversationById(conversationId))
        co_return std::nullopt;
    // A repeated wire id is answered with a delivered receipt again, so a sender that missed the
    // first one still learns of the delivery, but the message is not stored twice.
    if (known) {
        m_flow.sendDeliveredReceipt(from, wireId);
        co_return std::nullopt;
    }
    co_return conversationId;
}

QCoro::Task<void> Messenger::_takeInFrom(
    QString from, QString conversationId, Message message, Json logExtra, NotificationBody notice)
{
    // Built first, because from and message are moved away further down. Keys in logExtra are
    // applied afterwards and win over from and wire if they carry the same name.
    Json logged{{"from", shortId(from)}, {"wire", message.wireId.value_or(QString())}};
    for (auto& [key, value] : logExtra.items())
        logged[key] = value;
    ReceivedMessage in;
    in.from = std::move(from);
    in.conversationId = std::move(conversationId);
    in.message = std::move(message);
    in.logCategory = QStringLiteral("msg");
    in.logAction = QStringLiteral("recv");
    in.log = std::move(logged);
    in.notice = std::move(notice);
    co_await m_flow.takeIn(std::move(in));
}

// Stores a received text. The text's own mid serves as its wire id, and the local id is a fresh
// one with the prefix "in".
QCoro::Task<void> Messenger::storeIncomingText(QString from, IncomingText text)
{
    const Text mid = text.mid;
    const Text conversationId = co_await _receivingConversation(from, mid);
    if (!conversationId)
        co_return;
    const bool viewOnce = text.viewOnce;
    Message message(
        m_outbox.newIncomingId("in"), text.body, false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.viewOnce = viewOnce;
    message.wireId = mid;
    message.replyToText = std::move(text.reply);
    message.status = MessageStatus::read;
    // The lifetime is counted from the local clock at arrival, as the payload brings a duration
    // and not a point in time.
    message.expiresAt = payload::expiryMs(m_core.nowMs(), text.ttl);
    const Json logExtra = Json::object();
    // A view-once text must not be readable in a notification, so an empty body goes out in its
    // place.
    const NotificationBody notice = viewOnce ? NotificationBody() : NotificationBody(text.body);
    co_await _takeInFrom(from, *conversationId, std::move(message), logExtra, notice);
}

QCoro::Task<void> Messenger::handleIncomingPay(QString from, Text wireId, Json pay)
{
    // Decoding comes before _receivingConversation, so a malformed request neither unarchives the
    // conversation nor triggers a receipt.
    const std::optional<payload::PayRequest> request = PayloadCodec::decodePay(pay);
    if (!request)
        co_return;
    const Text conversationId = co_await _receivingConversation(from, wireId);
    if (!conversationId)
        co_return;
    // The text stored for this kind is structured data and not prose: markPaid parses it as JSON
    // later and sets its paid field.
    Message message(m_outbox.newIncomingId("in"), PayloadCodec::payStoredText(*request, false), false,
        QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.mediaKind = MediaKind::pay;
    message.wireId = wireId;
    // Built apart from the await: a braced temporary inside it is not safe with every compiler.
    const Json logExtra{{"kind", "pay"}};
    const NotificationBody notice = NotificationBody::word("notif_payment", "Payment request");
    co_await _takeInFrom(from, *conversationId, std::move(message), logExtra, notice);
}

QCoro::Task<void> Messenger::handleIncomingLocation(
    QString from, Text wireId, Json loc, std::optional<qint64> ttl)
{
    const std::optional<payload::Location> location = PayloadCodec::decodeLocation(loc);
    if (!location)
        co_return;
    const Text conversationId = co_await _receivingConversation(from, wireId);
    if (!conversationId)
        co_return;
    const QString text = PayloadCodec::locationText(location->lat, location->lon);
    Message message(
        m_outbox.newIncomingId("in"), text, false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.mediaKind = MediaKind::location;
    message.wireId = wireId;
    // Without a ttl the value 0 goes to expiryMs, just as for a payload that names 0 itself.
    message.expiresAt = payload::expiryMs(m_core.nowMs(), ttl.value_or(0));
    const Json logExtra{{"kind", "loc"}};
    const NotificationBody notice = NotificationBody::word("notif_location", "Location");
    co_await _takeInFrom(from, *conversationId, std::move(message), logExtra, notice);
}

// Unlike payment requests and locations, the conversation is settled before the descriptor is
// looked at. A descriptor that describe rejects is logged and the message is still taken in.
QCoro::Task<void> Messenger::handleIncomingMedia(QString from, Text wireId, Json descriptor)
{
    const Text conversationId = co_await _receivingConversation(from, wireId);
    if (!conversationId)
        co_return;
    Message message(
        m_outbox.newIncomingId("in"), QString(), false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.wireId = wireId;
    if (!MediaVault::describe(message, descriptor, m_core.nowMs()))
        m_core.log(QStringLiteral("security"), QStringLiteral("bad_blob_id"), Json{{"from", shortId(from)}});
    // Must follow describe and precede the move of message: the kind name and the notification
    // text are both read from the fields that describe filled in.
    const Json logExtra{{"media", MediaVault::kindName(message.mediaKind)}};
    const NotificationBody notice = MediaVault::notificationText(message);
    co_await _takeInFrom(from, *conversationId, std::move(message), logExtra, notice);
}

// Takes in a copy of something this account sent from another of its devices. Copies with a group
// address go to the group book, the rest are stored here as own messages in the conversation with
// the recipient.
QCoro::Task<void> Messenger::handleSelfSync(Json ss)
{
    const std::optional<payload::SelfSyncCopy> copy = PayloadCodec::decodeSelfSync(ss);
    if (copy && copy->grp) {
        co_await m_groups.takeInSelfSync(*copy->grp, copy->object);
        co_return;
    }
    if (!copy || copy->to.isEmpty())
        co_return;
    const Text to = copy->to;
    const Text mid = copy->mid;
    m_conversations.unarchiveOnMessage(*to);
    const QString conversationId = m_conversations.connectedConversationFor(*to);
    const bool known = co_await m_flow.alreadyHaveWire(conversationId, mid, true);
    // A known copy is dropped without a receipt, since the message is the user's own and no peer
    // waits for an answer.
    if (!m_conversations.conversationById(conversationId) || known)
        co_return;
    MessageStatus status = MessageStatus::sent;
    if (mid) {
        // The peer's receipt can overtake this copy. handleReceipt then finds no message and
        // leaves the receipt in the outbox, where it is collected here: 3 stores the copy as read,
        // 2 as delivered, and without a receipt it stays at sent.
        if (const std::optional<int> seen = m_outbox.takeReceipt(*to, *mid)) {
            if (*seen == 2)
                status = MessageStatus::delivered;
            else if (*seen == 3)
                status = MessageStatus::read;
        }
    }
    Message message(m_outbox.newIncomingId("ss"), copy->text.value_or(QString()), true,
        QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.status = status;
    message.viewOnce = copy->viewOnce;
    message.wireId = mid;
    message.replyToText = copy->reply;
    ReceivedMessage in;
    // For an own copy this field holds the other party, not the author; the own flag below tells
    // the two cases apart.
    in.from = *to;
    in.conversationId = conversationId;
    in.message = std::move(message);
    in.own = true;
    in.logCategory = QStringLiteral("msg");
    in.logAction = QStringLiteral("selfsync_recv");
    in.log = Json{{"to", shortId(*to)}, {"wire", mid.value_or(QString())}};
    co_await m_flow.takeIn(std::move(in));
}

// --- receipts, typing, presence ---

void Messenger::handleReceipt(const Json& data)
{
    const Text wire = textAt(data, "id");
    const Text from = textAt(data, "from");
    if (!wire || !from)
        return;
    // Only the kind "read" counts as read. Anything else, a missing kind included, is taken as
    // delivered.
    const bool read = textAt(data, "kind") == QStringLiteral("read");
    const MessageStatus status = read ? MessageStatus::read : MessageStatus::delivered;
    m_core.log(
        QStringLiteral("msg"), QStringLiteral("receipt_in"), Json{{"kind", read ? "read" : "delivered"}});
    // A receipt counts only in a conversation its sender takes part in: anyone who learns a wire id
    // may send one.
    QStringList conversationIds;
    // These pointers reach into the conversation book. They hold only because this method does not
    // suspend between the search and their use.
    const Conversation* conversation = nullptr;
    const Message* message = nullptr;
    for (const Conversation& candidate : m_conversations.all()) {
        if (!candidate.hasParticipant(*from))
            continue;
        conversationIds.append(candidate.contact.id);
        for (const Message& m : candidate.messages) {
            // Only own messages can be confirmed, and the first match is kept. The loop still runs
            // on, since conversationIds must name every conversation shared with the sender for
            // the store update below.
            if (!message && m.mine && m.wireId == wire) {
                conversation = &candidate;
                message = &m;
            }
        }
    }
    if (conversationIds.isEmpty()) {
        m_core.log(
            QStringLiteral("security"), QStringLiteral("receipt_foreign"), Json{{"from", shortId(*from)}});
        return;
    }
    if (message && message->status != MessageStatus::sending) {
        const QString conversationId = conversation->contact.id;
        const QString messageId = message->id;
        if (m_conversations.raiseStatus(conversationId, messageId, status)) {
            m_core.spawn(m_messageStore.updateMessageStatus(conversationId, messageId, status));
            m_changes.updated(conversationId, messageId);
            m_upward.notify();
        }
        return;
    }
    // Not loaded, or still in the outbox (one device of the peer has it, another not yet): the
    // receipt is remembered and counts once the message is sent to them all.
    if (!message) {
        // Which conversation holds the wire id is not known here, so the store is asked to raise
        // it in each one shared with the sender.
        for (const QString& id : conversationIds)
            m_core.spawn(m_messageStore.upgradeStatusByWire(id, *wire, status));
    }
    m_outbox.rememberReceipt(*from, *wire, status);
}

// Applies a peer's typing state to the first conversation whose contact has that account id.
// Nothing is stored, and an unknown sender changes nothing.
void Messenger::handleTyping(const Json& data)
{
    const Text from = textAt(data, "from");
    if (!from)
        return;
    for (const Conversation& conversation : m_conversations.all()) {
        if (conversation.contact.accountId == from) {
            // Any state but "start" ends the typing display, a missing one included.
            m_conversations.setTyping(
                conversation.contact.id, textAt(data, "state") == QStringLiteral("start"));
            m_changes.conversation(conversation.contact.id, ConversationChange::typing);
            m_upward.notify();
            return;
        }
    }
}
