// Receiving: the 1:1 kinds from an opened payload to a stored message, the check for a wire id
// taken in before, receipts, typing and self-sync copies (the 1:1 controls are in
// messenger_controls.cpp).
#include "state/messenger.h"

#include "data/message_store.h"
#include "diag/event_log.h"
#include "state/conversation_book.h"
#include "state/group_book.h"
#include "state/media_vault.h"
#include "state/message_notifier.h"
#include "state/outbox.h"
#include "state/payload_codec.h"
#include "state/relay_link.h"
#include "state/sender_order.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <QDateTime>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

} // namespace

// The shared first step of the incoming 1:1 kinds: finds the conversation and rules out a repeat.
// None tells the caller to stop and store nothing. The parameters are taken by value because the
// coroutine can suspend and outlive the caller's own strings.
QCoro::Task<Messenger::Text> Messenger::_receivingConversation(QString from, Text wireId)
{
    m_conversations.unarchiveOnMessage(from);
    const QString conversationId = m_conversations.connectedConversationFor(from);
    const bool known = co_await alreadyHaveWire(conversationId, wireId);
    // The check above can suspend, and the conversation may be gone by now. Nothing is stored
    // then, so no receipt is sent either.
    if (!m_conversations.conversationById(conversationId))
        co_return std::nullopt;
    // A repeat is not stored again but is still answered, so a sender that missed the first
    // receipt gets another.
    if (known) {
        sendDeliveredReceipt(from, wireId);
        co_return std::nullopt;
    }
    co_return conversationId;
}

// The shared last step of the incoming 1:1 kinds. The caller has already put `message` into the
// conversation's list and passes its own copy, which stays valid when the list is trimmed. The
// conversation must exist: the lookup is not checked here, so a caller must not suspend between
// its own lookup and this call.
void Messenger::_takenIn(const QString& from, const QString& conversationId, const Message& message,
    Json logExtra, const Text& notice)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    conversation->typing = false;
    conversation->unread += 1;
    // Copied now because `conversation` must not be used after the raise below, while the write
    // still needs the count.
    const int unread = conversation->unread;
    // Trimmed before it is raised: raising moves the conversations, and a pointer into the list then
    // names another one.
    m_hooks.trimLoaded(*conversation);
    m_conversations.raise(conversationId);
    // Queued, not awaited: the database runs its work in order, so the session's commit and the sync
    // before the acknowledgement come after this write.
    m_core.spawn(m_messageStore.insertIncoming(conversationId, message, unread));
    m_changes.appended(conversationId, message.id);
    m_changes.conversation(conversationId, ConversationChange::unread | ConversationChange::typing);
    m_hooks.notify();
    Json logged{{"from", shortId(from)}, {"wire", message.wireId.value_or(QString())}};
    // A key in `logExtra` that is also set above replaces that value.
    for (auto& [key, value] : logExtra.items())
        logged[key] = value;
    m_core.log(QStringLiteral("msg"), QStringLiteral("recv"), std::move(logged));
    sendDeliveredReceipt(from, message.wireId);
    m_notifier.notifyMessage(conversationId, notice);
}

// Takes in a text: `fields` carries its wire id ("mid"), the quoted text ("reply"), the view-once
// flag ("vo") and its lifetime ("ttl"). A missing flag counts as false and a missing lifetime as
// 0.
QCoro::Task<void> Messenger::storeIncomingText(QString from, Json fields, QString body)
{
    const Text mid = textAt(fields, "mid");
    const Text conversationId = co_await _receivingConversation(from, mid);
    if (!conversationId)
        co_return;
    Conversation* conversation = m_conversations.conversationById(*conversationId);
    const bool viewOnce = fields.value("vo", false);
    const qint64 ttl = fields.value("ttl", qint64(0));
    // The message gets a local id of its own; the sender's id is kept apart in `wireId`, which is
    // what repeats are recognised by. Its time is the arrival here, not a time named by the
    // sender.
    Message message(
        m_outbox.newIncomingId("in"), body, false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.viewOnce = viewOnce;
    message.wireId = mid;
    message.replyToText = textAt(fields, "reply");
    message.status = MessageStatus::read;
    message.expiresAt = payload::expiryMs(m_core.nowMs(), ttl);
    // Read back from the list because insertBySender may change the time of the copy it inserts.
    // If "w7-a" arrives after "w9-a", it goes before it and is dated up to 1 ms earlier than it;
    // storing the local message unchanged would put it last again after a restart.
    message = conversation->messages.at(senderorder::insertBySender(conversation->messages, message));
    // A view-once text is announced without its body, so the words do not reach the notifier.
    _takenIn(from, *conversationId, message, Json::object(), viewOnce ? Text() : Text(body));
}

// Without a wire id there is nothing to refer to, and without a channel the receipt is dropped,
// not queued. A later repeat of the message brings it about again through _receivingConversation.
void Messenger::sendDeliveredReceipt(const QString& to, const Text& wireId)
{
    if (!wireId || !m_relay.channel())
        return;
    m_relay.channel()->receipt(to, *wireId, QStringLiteral("delivered"));
    m_core.log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
        Json{{"to", shortId(to)}, {"kind", "delivered"}});
}

QCoro::Task<void> Messenger::handleIncomingPay(QString from, Text wireId, Json pay)
{
    // Decoded before the conversation is looked up, so a malformed request changes no conversation
    // and gets no receipt.
    const std::optional<payload::PayRequest> request = PayloadCodec::decodePay(pay);
    if (!request)
        co_return;
    const Text conversationId = co_await _receivingConversation(from, wireId);
    if (!conversationId)
        co_return;
    Message message(m_outbox.newIncomingId("in"), PayloadCodec::payStoredText(*request, false), false,
        QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.mediaKind = MediaKind::pay;
    message.wireId = wireId;
    // Looked up by id after the wait; _receivingConversation has just confirmed that it exists.
    // Unlike texts and media, a request goes at the end of the list whatever its wire counter.
    m_conversations.conversationById(*conversationId)->messages.append(message);
    _takenIn(from, *conversationId, message, Json{{"kind", "pay"}}, QStringLiteral("Payment request"));
}

QCoro::Task<void> Messenger::handleIncomingLocation(
    QString from, Text wireId, Json loc, std::optional<qint64> ttl)
{
    // As with a payment request, a location that cannot be decoded leaves no trace in the
    // conversations.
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
    // The lifetime runs from the arrival here; an absent one is passed on as 0.
    message.expiresAt = payload::expiryMs(m_core.nowMs(), ttl.value_or(0));
    m_conversations.conversationById(*conversationId)->messages.append(message);
    // The notice names only the kind; the coordinates stay in the message text.
    _takenIn(from, *conversationId, message, Json{{"kind", "loc"}}, QStringLiteral("Location"));
}

QCoro::Task<void> Messenger::handleIncomingMedia(QString from, Text wireId, Json descriptor)
{
    const Text conversationId = co_await _receivingConversation(from, wireId);
    if (!conversationId)
        co_return;
    Conversation* conversation = m_conversations.conversationById(*conversationId);
    Message message(
        m_outbox.newIncomingId("in"), QString(), false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.wireId = wireId;
    // Fills in the message from the descriptor, so it must run before the insert and before the
    // kind and notice are read below. A refusal is only logged: the message is still stored and
    // acknowledged.
    if (!MediaVault::describe(message, descriptor, m_core.nowMs()))
        m_core.log(QStringLiteral("security"), QStringLiteral("bad_blob_id"), Json{{"from", shortId(from)}});
    message = conversation->messages.at(senderorder::insertBySender(conversation->messages, message));
    _takenIn(from, *conversationId, message, Json{{"media", MediaVault::kindName(message.mediaKind)}},
        MediaVault::notificationText(message));
    // Started last, since the download names the message by its id and the message must be in the
    // conversation by then.
    if (message.mediaKey)
        m_media.fetchLater(*conversationId, message.id, message.mediaKey);
}

// Takes in a copy of what another device of this account sent. It follows the path of a received
// message but is stored as own, so it raises no unread count, sends no receipt and notifies
// nobody.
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
    // Searches among own messages only: the same wire id on a received message does not count as a
    // repeat.
    const bool known = co_await alreadyHaveWire(conversationId, mid, true);
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || known)
        co_return;
    MessageStatus status = MessageStatus::sent;
    if (mid) {
        // The peer's receipt can overtake this copy; handleReceipt then finds no message and
        // leaves it with the outbox. Taken out here, a 3 makes the new message read and a 2
        // delivered; with none it stays sent.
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
    conversation->messages.append(message);
    // Trimmed before it is raised, as a received message is: raising moves the conversations.
    m_hooks.trimLoaded(*conversation);
    m_conversations.raise(conversationId);
    // Awaited, unlike the write of a received message, so the change is announced only once the
    // write has finished. Only ids and the local copy are used from here on, as `conversation` may
    // no longer be valid.
    co_await m_messageStore.insertMessage(conversationId, message);
    m_changes.appended(conversationId, message.id);
    m_hooks.notify();
    m_core.log(QStringLiteral("msg"), QStringLiteral("selfsync_recv"),
        Json{{"to", shortId(*to)}, {"wire", mid.value_or(QString())}});
}

// Looks in three places, cheapest first: the loaded messages, the fingerprints of stored ids, then
// the database. Every wait is followed by a fresh lookup, because the conversation may vanish or
// another copy may arrive meanwhile. `mine` selects own or received messages. Without a wire id
// the answer is false, so such a message is always taken as new.
QCoro::Task<bool> Messenger::alreadyHaveWire(QString conversationId, Text wireId, bool mine)
{
    const auto loadedIn = [&](const Conversation& conversation) {
        for (const Message& message : conversation.messages) {
            if (message.mine == mine && message.wireId == wireId)
                return true;
        }
        return false;
    };
    // Either the whole history is loaded, or the fingerprints cover what is not.
    const auto known = [](const Conversation& conversation) {
        return conversation.historyComplete || conversation.pastWiresKnown;
    };
    const Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!wireId || !conversation)
        co_return false;
    if (loadedIn(*conversation))
        co_return true;
    // One fill per conversation at a time. A message that arrives during it does not wait for it
    // but goes on to ask the database.
    if (!known(*conversation) && !m_pastWiresFilling.contains(conversationId)) {
        // The ids of messages never loaded since the start are read once, by fingerprint, from the
        // index: asking the database about every message would hold each one of a long backlog up
        // behind the writes of the one before it.
        m_pastWiresFilling.insert(conversationId);
        std::optional<std::pair<WireFingerprints, WireFingerprints>> stored;
        try {
            // A failure leaves `pastWiresKnown` false: this message is checked in the database
            // instead, and a later one tries the fill again.
            stored = co_await m_messageStore.wireFingerprints(conversationId);
        } catch (const std::exception& error) {
            m_core.log(
                QStringLiteral("error"), QStringLiteral("wire_index_fail"), Json{{"err", errorText(error)}});
        }
        // Reached after a failure too; otherwise the conversation would never be filled again.
        m_pastWiresFilling.remove(conversationId);
        Conversation* filled = m_conversations.conversationById(conversationId);
        if (!filled)
            co_return false;
        // Written after the read was queued: loaded still, or let go since with their fingerprints.
        if (stored && m_messageStore.isOpen()) {
            // Merged rather than assigned, so that fingerprints added during the read are kept.
            filled->pastWires.merge(stored->first);
            filled->pastMineWires.merge(stored->second);
            filled->pastWiresKnown = true;
        }
        conversation = filled;
        if (loadedIn(*conversation))
            co_return true;
    }
    // With every stored id known by fingerprint, one that matches none is new. A match (or ids not
    // known yet) is confirmed by the database's index.
    if (known(*conversation)
        && !(mine ? conversation->pastMineWires : conversation->pastWires).mayContain(*wireId))
        co_return false;
    // The database tells whether it is stored. Meanwhile another copy of the same message may have
    // been taken in.
    const bool stored = co_await m_messageStore.hasWire(conversationId, *wireId, mine);
    if (stored)
        co_return true;
    // None of the earlier answers holds after the wait. A conversation deleted meanwhile gives
    // false, so callers check for it themselves.
    conversation = m_conversations.conversationById(conversationId);
    co_return conversation&& loadedIn(*conversation);
}

// --- receipts, typing, presence ---

void Messenger::handleReceipt(const Json& data)
{
    const Text wire = textAt(data, "id");
    const Text from = textAt(data, "from");
    if (!wire || !from)
        return;
    // Any kind other than "read", a missing one included, counts as delivered.
    const bool read = textAt(data, "kind") == QStringLiteral("read");
    const MessageStatus status = read ? MessageStatus::read : MessageStatus::delivered;
    m_core.log(
        QStringLiteral("msg"), QStringLiteral("receipt_in"), Json{{"kind", read ? "read" : "delivered"}});
    // A receipt counts only in a conversation its sender takes part in: anyone who learns a wire id
    // may send one.
    QStringList conversationIds;
    Conversation* conversation = nullptr;
    Message* message = nullptr;
    // Runs to the end even after a match, because the ids of all conversations shared with the
    // sender are needed if the message is not loaded. The first match is kept.
    for (Conversation& candidate : m_conversations.edit()) {
        if (!candidate.hasParticipant(*from))
            continue;
        conversationIds.append(candidate.contact.id);
        for (Message& m : candidate.messages) {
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
        // A status only rises: a delivered receipt that comes after the read one changes nothing.
        // This relies on the order of the MessageStatus values.
        if (int(status) > int(message->status)) {
            message->status = status;
            m_core.spawn(m_messageStore.updateMessageStatus(conversation->contact.id, message->id, status));
            m_changes.updated(conversation->contact.id, message->id);
            m_hooks.notify();
        }
        return;
    }
    // Not loaded, or still in the outbox (one device of the peer has it, another not yet): the
    // receipt is remembered and counts once the message is sent to them all.
    if (!message) {
        // Which conversation holds the wire id is unknown here, so the stored status is raised in
        // each one shared with the sender.
        for (const QString& id : conversationIds)
            m_core.spawn(m_messageStore.upgradeStatusByWire(id, *wire, status));
    }
    // Kept by sender and wire id. It also serves a self-sync copy that comes later, which collects
    // it in handleSelfSync.
    m_outbox.rememberReceipt(*from, *wire, status);
}

// Shows typing only in the first conversation whose contact is the sender; an unknown sender
// changes nothing. Any state other than "start" ends it, and nothing is written to the database.
void Messenger::handleTyping(const Json& data)
{
    const Text from = textAt(data, "from");
    if (!from)
        return;
    for (Conversation& conversation : m_conversations.edit()) {
        if (conversation.contact.accountId == from) {
            conversation.typing = textAt(data, "state") == QStringLiteral("start");
            m_changes.conversation(conversation.contact.id, ConversationChange::typing);
            m_hooks.notify();
            return;
        }
    }
}

// --- test hooks ---

QCoro::Task<void> Messenger::takeInTextForTest(QString account, QString wireId, QString body)
{
    // Only the wire id is set, so the text takes the normal path with no quote, no view-once flag
    // and a lifetime of 0.
    Json fields;
    fields["mid"] = wireId;
    co_await storeIncomingText(std::move(account), std::move(fields), std::move(body));
}

void Messenger::takeInTypingForTest(const QString& account, bool on)
{
    handleTyping(Json{{"from", account}, {"state", on ? "start" : "stop"}});
}
