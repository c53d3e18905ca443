// Sending: 1:1 texts and the operations on sent messages, expiry, the control sender, locations,
// payment requests, forwarding and the sample contact's replies; the component's construction.
#include "state/chats/messenger.h"

#include "core/clock.h"
#include "data/message_store.h"
#include "diag/event_log.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/message_notifier.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"
#include "state/sessions/session_keeper.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>

#include <cmath>

namespace {

using statetext::shortId;

} // namespace

// Takes over the collaborators and has an empty body: it starts no timers and spawns no tasks.
Messenger::Messenger(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_messageStore(parts.messageStore)
    , m_changes(parts.changes)
    , m_conversations(parts.conversations)
    , m_outbox(parts.outbox)
    , m_flow(parts.flow)
    , m_sessions(parts.sessions)
    , m_courier(parts.courier)
    , m_trust(parts.trust)
    , m_account(parts.account)
    , m_preferences(parts.preferences)
    , m_notifier(parts.notifier)
    , m_media(parts.media)
    , m_groups(parts.groups)
    , m_relay(parts.relay)
    , m_peers(parts.peers)
    , m_devices(parts.devices)
    , m_calls(parts.calls)
    , m_stories(parts.stories)
    , m_upward(upward)
{
}

Messenger::~Messenger() = default;

// --- expiry ---

qint64 Messenger::_expiryFrom(qint64 seconds) const
{
    return payload::expiryMs(m_core.nowMs(), seconds);
}

// --- sending texts ---

void Messenger::sendMessage(
    const QString& conversationId, const QString& text, qint64 msgTtlSec, Text replyToText, bool viewOnce)
{
    // Trimmed before all else, so a text of blanks alone leaves without a message, an error or a
    // notice.
    const QString trimmed = text.trimmed();
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (trimmed.isEmpty())
        return;
    if (!conversation || conversation->group || conversation->hasAccount()) {
        // Waits for the data, refuses what cannot go out with a notice.
        m_core.spawn([](Messenger* self, QString id, QString body, qint64 ttl, Text reply,
                         bool once) -> QCoro::Task<void> {
            // The lambda captures nothing and receives everything as by-value parameters.
            // Parameters live in the coroutine frame, while captures would go with the temporary
            // lambda at the first suspension. The returned refusal is dropped here, as this entry
            // point has no result to give.
            co_await self->sendText(id, body, ttl, reply, once);
        }(this, conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce));
        return;
    }
    // A sample contact answers here; a contact without an account keeps the message, never sent.
    const bool demo = conversation->contact.demo;
    Message message(m_outbox.newLocalId("m"), trimmed, true, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.status = demo ? MessageStatus::sent : MessageStatus::sending;
    message.replyToText = replyToText;
    message.viewOnce = viewOnce;
    // Appended before the demo timers start, because their callbacks find the message again by its
    // id.
    m_flow.appendOwn(conversationId, message);
    if (demo)
        _playDemoReply(conversationId, message.id, trimmed);
}

// Awaitable form of sendMessage that reports a refusal as text. An empty result means that nothing
// refused the message, not that the peer has received it: the network part runs on after the
// return.
QCoro::Task<Messenger::Text> Messenger::sendText(
    QString conversationId, QString text, qint64 msgTtlSec, Text replyToText, bool viewOnce)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return QStringLiteral("the message is empty");
    if (const Text refusal = co_await m_flow.sendRefusal(conversationId)) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return refusal;
    }
    // Fetched only after the wait above, since a pointer taken earlier could be stale by now.
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        co_return QString::fromUtf8(kNoConversationError);
    const Text account = conversation->contact.accountId;
    if (m_trust.isBlocked(account))
        co_return QStringLiteral("the contact is blocked");
    if (conversation->group || conversation->hasAccount()) {
        // Refused before it enters the outbox: a frame the relay cannot take would never go out.
        payload::TextMessage probe = Outbox::textPayload(QStringLiteral("w0-") + m_outbox.wireTag(), trimmed,
            viewOnce, replyToText, m_account.handle(), std::max<qint64>(msgTtlSec, 0));
        // The group address takes up room in the frame as well, so the probe must carry it before
        // its size is measured.
        if (conversation->group)
            probe.grp = payload::GroupAddress{conversation->group->gid, conversation->group->epoch};
        // A value means the text does not fit and gives the byte count for the log. Groups have no
        // single account, so an empty string is passed for them.
        if (const std::optional<qint64> bytes = Outbox::textOverflow(probe, account.value_or(QString()))) {
            m_outbox.setSendNotice(StateNotice{
                conversationId, QString::fromUtf8(kTextTooLongNotice), StateNotice::Kind::textTooLong});
            m_core.log(QStringLiteral("error"), QStringLiteral("text_too_long"), Json{{"bytes", *bytes}});
            m_upward.notify();
            co_return QString::fromUtf8(kTextTooLongNotice);
        }
        // (Each wait in a statement of its own: GCC 12 evaluates a conditional around co_await badly.)
        Text unsaved;
        if (conversation->group)
            unsaved = co_await m_groups.sendText(
                conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce);
        else
            unsaved
                = co_await _sendReal(conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce);
        // Storing failed, so nothing was sent. The notice informs the user, while the returned
        // text also carries the store's own reason for the caller.
        if (unsaved) {
            m_outbox.setSendNotice(
                StateNotice{conversationId, QString::fromUtf8(kNotSavedNotice), StateNotice::Kind::notSaved});
            m_upward.notify();
            co_return QString::fromUtf8(kNotSavedError) + QStringLiteral(": ") + *unsaved;
        }
        co_return std::nullopt;
    }
    // Reached only by a contact that is neither a group nor has an account. sendMessage handles
    // exactly that case directly instead of spawning sendText, so the two methods do not call each
    // other in a circle.
    sendMessage(conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce);
    co_return std::nullopt;
}

// Picks the answer by the length of the sent text, so the same text gets the same answer. "hello"
// has 5 UTF-16 units, 5 % 6 is 5, and the last entry is used; 8 units give 8 % 6 = 2, the third.
// The divisor must stay equal to the number of entries.
QString Messenger::demoReplyFor(const QString& sentText)
{
    static const char* const replies[]
        = {"got it \U0001F44D", "nice \u2014 this is encrypted end to end, right?", "yep, works on my end",
            "sending that over now", "talk in a bit", "\U0001F512"};
    return QString::fromUtf8(replies[sentText.size() % 6]);
}

// The list holds the timers alive, so emptying it cancels the steps that have not fired yet.
// Messages already sent keep the status they had reached.
void Messenger::stopDemoReplies()
{
    m_demoTimers.clear();
}

// Plays the sample contact's side in two steps counted from now: after 600 ms the message turns
// delivered and typing shows, after 1500 ms it turns read and the answer is appended. Typing is
// therefore visible for about 900 ms.
void Messenger::_playDemoReply(
    const QString& conversationId, const QString& messageId, const QString& sentText)
{
    // Timers owned by the state: destroying the state cancels a reply still to come.
    std::erase_if(m_demoTimers, [](const std::shared_ptr<Timer>& timer) { return !timer->isActive(); });
    auto delivered = std::make_shared<Timer>(&m_core.clock());
    auto replied = std::make_shared<Timer>(&m_core.clock());
    m_demoTimers.push_back(delivered);
    m_demoTimers.push_back(replied);
    // Captures ids by value and looks the objects up when a timer fires, because the message or
    // the conversation may be deleted in between. Whatever is missing is skipped.
    const auto setStatus = [this, conversationId, messageId](MessageStatus status, bool typing) {
        Conversation* conversation = m_conversations.conversationById(conversationId);
        if (Message* message = m_conversations.messageById(conversationId, messageId)) {
            message->status = status;
            m_core.spawn(m_messageStore.updateMessageStatus(conversationId, messageId, status));
        }
        if (conversation)
            conversation->typing = typing;
    };
    delivered->start(600, [this, setStatus, conversationId, messageId] {
        setStatus(MessageStatus::delivered, true);
        m_changes.updated(conversationId, messageId);
        m_changes.conversation(conversationId, ConversationChange::typing);
        m_upward.notify();
    });
    replied->start(1500, [this, setStatus, conversationId, messageId, sentText] {
        setStatus(MessageStatus::read, false);
        // With the conversation gone no answer is created, so nothing is written to the store for
        // an id that no longer exists.
        if (Conversation* conversation = m_conversations.conversationById(conversationId)) {
            Message reply(m_outbox.newLocalId("m"), demoReplyFor(sentText), false,
                QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
            reply.status = MessageStatus::read;
            conversation->messages.append(reply);
            m_core.spawn(m_messageStore.insertMessage(conversationId, reply));
            m_changes.appended(conversationId, reply.id);
        }
        m_changes.updated(conversationId, messageId);
        m_changes.conversation(conversationId, ConversationChange::typing);
        m_upward.notify();
    });
}

// Stores an outgoing 1:1 text and then starts its sending. The result carries only a storage
// error; the outcome of the sending itself is not waited for.
QCoro::Task<Messenger::Text> Messenger::_sendReal(
    QString conversationId, QString text, qint64 ttl, Text reply, bool viewOnce)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->hasAccount())
        co_return std::nullopt;
    // A negative ttl asks for the conversation's own disappearing time. With -1 the setting of the
    // conversation is used, while 0 or 30 are passed on as given.
    if (ttl < 0)
        ttl = m_conversations.disappearForId(conversationId);
    const Message message = m_flow.newOutgoingText(text, reply, viewOnce, ttl);
    const QString messageId = message.id;
    // The text must be stored before sendTextNow, which receives only the ids. An error ends here
    // and nothing goes out that the sender's own history lacks.
    if (const Text error = co_await m_flow.appendOwnText(conversationId, message, ttl))
        co_return error;
    // Stored: from here the send runs on its own and the outbox keeps the text until it is confirmed.
    m_core.spawn(m_outbox.sendTextNow(conversationId, messageId));
    co_return std::nullopt;
}

// Common way out for edits, reactions, unsends and paid marks, split into group and 1:1. The
// parameters are taken by value because callers spawn this coroutine with temporaries that are
// gone when it resumes.
QCoro::Task<void> Messenger::sendControl(QString conversationId, Json control, QString wake)
{
    const Conversation* conversation = m_conversations.conversationById(conversationId);
    if (conversation && conversation->group) {
        co_await m_groups.sendControl(conversationId, std::move(control), wake);
        co_return;
    }
    co_await m_flow.sendControl(std::move(conversationId), std::move(control), std::move(wake));
}

// Seals a 1:1 control and gives it straight to the courier, bypassing the message flow and without
// a flight. It returns false at once for a group, for a contact without an account or when there
// is no relay channel, so the caller must deal with a control that did not go out.
QCoro::Task<bool> Messenger::sendControlLocal(QString conversationId, Json control)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || conversation->group || !conversation->contact.accountId || !m_relay.channel())
        co_return false;
    const QString peer = *conversation->contact.accountId;
    QByteArray plaintext = json::dump(Json{{"ctl", control}});
    co_return co_await m_courier.sealFanOut(peer, std::move(plaintext), QStringLiteral("none"), QString());
}

// --- reading and typing ---

void Messenger::markRead(const QString& conversationId)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        return;
    // The notification is cleared even when the unread count is already 0.
    if (const Text key = MessageNotifier::keyOf(*conversation))
        m_notifier.clear(*key);
    bool changed = false;
    if (conversation->unread != 0) {
        conversation->unread = 0;
        m_core.spawn(m_messageStore.setUnread(conversationId, 0));
        changed = true;
    }
    // Group read receipts need a live channel, an own account that is still a member, and a group
    // that has not ended. Otherwise the messages keep readReceiptSent unset, and a later call can
    // still report them.
    if (conversation->group && m_relay.channel() && m_account.accountId()
        && conversation->group->isMember(*m_account.accountId()) && !conversation->group->ended) {
        // Each author hears only of its own messages: {"grp", "ctl": grp_read} to that member alone.
        QMap<QString, QStringList> byAuthor;
        for (Message& message : conversation->messages) {
            if (message.mine || !message.wireId || message.readReceiptSent || !message.senderId)
                continue;
            byAuthor[*message.senderId].append(*message.wireId);
            // Set at once and not after the sending, so that a second markRead meanwhile does not
            // report the message again. It records the handover, not a confirmed delivery.
            message.readReceiptSent = true;
            m_core.spawn(m_messageStore.markReadReceiptSent(conversationId, message.id));
        }
        const Json grp = PayloadCodec::groupAddress(
            payload::GroupAddress{conversation->group->gid, conversation->group->epoch});
        // One control goes to each author with all of its wire ids. If w1 and w2 come from A and
        // w3 from B, A receives the targets w1 and w2, and B receives only w3.
        for (auto it = byAuthor.cbegin(); it != byAuthor.cend(); ++it) {
            Json targets = Json::array();
            for (const QString& wire : it.value())
                targets.push_back(wire);
            Json body = Json::object();
            body["grp"] = grp;
            body["ctl"] = Json{{"op", "grp_read"}, {"targets", targets}};
            m_core.spawn([](Messenger* self, QString to, QByteArray bytes) -> QCoro::Task<void> {
                co_await self->m_courier.sealFanOut(to, std::move(bytes), QStringLiteral("none"), QString());
            }(this, it.key(), PayloadCodec::bytes(body)));
        }
    }
    // In a 1:1 conversation there is one author, so each message gets a receipt of its own through
    // the courier. As with groups, nothing is marked while the channel is missing.
    if (!conversation->group && conversation->hasAccount() && m_relay.channel()) {
        const QString peer = *conversation->contact.accountId;
        int sent = 0;
        for (Message& message : conversation->messages) {
            if (message.mine || !message.wireId || message.readReceiptSent)
                continue;
            m_courier.receipt(peer, *message.wireId, QStringLiteral("read"));
            message.readReceiptSent = true;
            m_core.spawn(m_messageStore.markReadReceiptSent(conversationId, message.id));
            ++sent;
        }
        if (sent > 0)
            m_core.log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
                Json{{"to", shortId(peer)}, {"kind", "read"}, {"n", sent}});
    }
    // Only a changed unread count is announced. Receipts alone alter nothing the listeners are
    // told about here.
    if (changed) {
        m_changes.conversation(conversationId, ConversationChange::unread);
        m_upward.notify();
    }
}

// Typing signals are passing ones: without a channel a 1:1 signal is dropped and not kept for
// later, as it would be out of date by then.
void Messenger::sendTyping(const QString& conversationId, bool on)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (conversation && conversation->group) {
        m_groups.sendTyping(conversationId, on);
        return;
    }
    if (!conversation || !conversation->hasAccount() || !m_relay.channel())
        return;
    m_courier.typing(*conversation->contact.accountId, on);
}

// --- changing sent messages ---

void Messenger::editMessage(const QString& conversationId, const QString& messageId, const QString& newText)
{
    const QString text = newText.trimmed();
    Message* message = m_conversations.messageById(conversationId, messageId);
    // Only own plain texts can be edited. Other kinds may keep structured data in the same field,
    // such as the JSON of a payment request, which free text would destroy. An unchanged text is
    // refused too, so it does not gain the edited mark.
    if (!message || !message->mine || message->deleted || message->viewOnce
        || message->mediaKind != MediaKind::none || text.isEmpty() || text == message->text)
        return;
    message->text = text;
    message->edited = true;
    const Text wire = message->wireId;
    m_core.spawn(m_messageStore.updateMessageText(conversationId, messageId, text));
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
    Conversation* conversation = m_conversations.conversationById(conversationId);
    // The peer finds the message by its wire id. Without one, or without anybody to send to, the
    // edit stays local.
    if (wire && conversation && (conversation->group || conversation->hasAccount()))
        m_core.spawn(sendControl(conversationId, Json{{"op", "edit"}, {"target", *wire}, {"text", text}}));
    m_core.log(QStringLiteral("msg"), QStringLiteral("edit"), Json{{"wire", wire.value_or(QString())}});
}

// Sets, replaces or takes back a reaction: the local state changes first, then the store, then the
// listeners, and the control to the others goes last. The received messages of a conversation can
// be reacted to as well as own ones.
void Messenger::react(const QString& conversationId, const QString& messageId, Text emoji)
{
    Message* message = m_conversations.messageById(conversationId, messageId);
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!message || !conversation || message->deleted)
        return;
    if (conversation->group) {
        // One reaction per member, kept by account id.
        if (!m_account.accountId() || !message->wireId)
            return;
        // The same emoji again, none, or an empty one removes this account's entry. If it holds a
        // heart, another heart removes it and sends null, while a thumb replaces the heart.
        // Entries of other members are untouched.
        if (message->reactionsBy.value(*m_account.accountId()) == emoji.value_or(QString()) || !emoji
            || emoji->isEmpty()) {
            message->reactionsBy.remove(*m_account.accountId());
            emoji.reset();
        } else {
            message->reactionsBy.insert(*m_account.accountId(), *emoji);
        }
        const QString wire = *message->wireId;
        m_core.spawn(m_messageStore.setReactionsBy(conversationId, messageId, message->reactionsBy));
        m_changes.updated(conversationId, messageId);
        m_upward.notify();
        m_core.spawn(sendControl(conversationId,
            Json{{"op", "react"}, {"target", wire}, {"emoji", emoji ? Json(*emoji) : Json(nullptr)}}));
        return;
    }
    // A 1:1 message has a single reaction field, so choosing the emoji it already shows clears it.
    // The comparison has to come before the assignment below.
    if (message->reaction == emoji)
        emoji.reset();
    message->reaction = emoji;
    const Text wire = message->wireId;
    m_core.spawn(m_messageStore.setReaction(conversationId, messageId, emoji));
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
    // Without an account or a wire id the reaction stays on this device only.
    if (!conversation->hasAccount() || !wire)
        return;
    m_core.spawn(sendControl(conversationId,
        Json{{"op", "react"}, {"target", *wire}, {"emoji", emoji ? Json(*emoji) : Json(nullptr)}}));
}

// Removes an own message here and asks the other side to remove it too. The local removal does not
// wait for the control, nor depend on whether it gets out.
void Messenger::unsend(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    Message* message = m_conversations.messageById(conversationId, messageId);
    if (!conversation || !message || !message->mine || message->deleted)
        return;
    // Both values are copied now, because removeIf destroys the object that message points to. The
    // wire id is needed for the control, the path for releasing the file.
    const Text wire = message->wireId;
    const Text mediaPath = message->mediaPath;
    conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
    m_core.spawn(m_messageStore.deleteMessage(conversationId, messageId));
    m_core.spawn(m_media.releaseFile(mediaPath));
    m_changes.removed(conversationId, messageId);
    m_upward.notify();
    // notify runs code outside this method, so the conversation is looked up again instead of
    // relying on the earlier pointer.
    conversation = m_conversations.conversationById(conversationId);
    if (wire && conversation && (conversation->group || conversation->hasAccount()))
        m_core.spawn(sendControl(conversationId, Json{{"op", "unsend"}, {"target", *wire}}));
}

// Sends the same unsend control as unsend does but leaves the local copy in place. It therefore
// needs a wire id and a group or an account to address; without them it does nothing.
void Messenger::deleteForThem(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    Message* message = m_conversations.messageById(conversationId, messageId);
    if (!conversation || !message || !message->mine || message->deleted || !message->wireId
        || !(conversation->group || conversation->hasAccount()))
        return;
    const QString wire = *message->wireId;
    m_core.spawn(sendControl(conversationId, Json{{"op", "unsend"}, {"target", wire}}));
    m_core.log(QStringLiteral("msg"), QStringLiteral("delete_for_them"), Json{{"wire", wire}});
}

// Removes any message, received ones included, from this device alone. No control is sent, so the
// other side keeps its copy.
void Messenger::deleteForMe(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    Message* message = m_conversations.messageById(conversationId, messageId);
    if (!conversation || !message)
        return;
    // Copied before the removal below makes message invalid.
    const Text mediaPath = message->mediaPath;
    conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
    m_core.spawn(m_messageStore.deleteMessage(conversationId, messageId));
    m_core.spawn(m_media.releaseFile(mediaPath));
    m_changes.removed(conversationId, messageId);
    m_upward.notify();
}

// --- locations, payment requests and forwarding ---

QCoro::Task<void> Messenger::sendLocation(QString conversationId, double latitude, double longitude)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || m_trust.isBlocked(conversation->contact.accountId))
        co_return;
    // JSON has no form for these: the peer would get nulls and drop the message.
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_location_invalid"));
        co_return;
    }
    // Tested before anything is stored: a former member, or anyone in an ended group, must not be
    // left with a message that cannot go out.
    if (conversation->group
        && (!m_account.accountId() || !conversation->group->isMember(*m_account.accountId())
            || conversation->group->ended))
        co_return;
    const qint64 ttl = m_conversations.disappearForId(conversationId);
    // The wire id is fixed before storing, so the stored message, the frames to the peers and the
    // copy to the own devices all name the same id, and receipts can be matched to it.
    const QString wireId = m_outbox.newWireId();
    Message message(m_outbox.newLocalId("m"), PayloadCodec::locationText(latitude, longitude), true,
        QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.mediaKind = MediaKind::location;
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.expiresAt = _expiryFrom(ttl);
    const QString messageId = message.id;
    co_await m_flow.appendOwnStored(conversationId, message);
    // The pointer from before the wait may be stale, and the conversation may have been deleted
    // while the message was being stored.
    conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        co_return;
    if (conversation->group) {
        if (!m_relay.channel())
            co_return;
        // A copy, because the group can change or vanish during the fan-out, while the members and
        // the epoch must stay those the body was built with.
        const Group group = *conversation->group;
        Json body = Json::object();
        body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
        body["mid"] = wireId;
        if (m_account.handle() && !m_account.handle()->isEmpty())
            body["h"] = *m_account.handle();
        // A ttl of 0 means no expiry and is left out of the body.
        if (ttl > 0)
            body["ttl"] = ttl;
        body["loc"] = Json{{"lat", latitude}, {"lon", longitude}};
        Json copy = Json::object();
        copy["grp"] = body["grp"];
        copy["mid"] = wireId;
        copy["loc"] = body["loc"];
        const QString flight = m_outbox.beginFlight(conversationId, messageId);
        bool reached = co_await m_groups.fanOut(
            group.members, PayloadCodec::bytes(body), QStringLiteral("msg"), flight);
        // My other devices' copy rides in the same flight: it is sent once they have it too.
        if (reached)
            reached = co_await m_outbox.copyInFlight(QString(), copy, flight);
        // Closes the flight with true only if both the fan-out and the copy to the own devices
        // succeeded; a failure of either one ends it with false.
        m_outbox.endFlight(flight, reached);
        m_core.log(QStringLiteral("group"), QStringLiteral("send"), Json{{"wire", wireId}, {"kind", "loc"}});
        co_return;
    }
    // There is nobody to send to, so the message is settled locally instead of staying in sending.
    if (!conversation->hasAccount()) {
        _markSentLocal(conversationId, messageId);
        co_return;
    }
    if (!m_relay.channel()) {
        // Stays sending: the outbox sends it after the next join (or fails it when none will come).
        m_outbox.requestFlush();
        co_return;
    }
    const QString peer = *conversation->contact.accountId;
    payload::LocationMessage outgoing;
    outgoing.mid = wireId;
    if (m_account.handle() && !m_account.handle()->isEmpty())
        outgoing.handle = m_account.handle();
    outgoing.ttl = ttl;
    outgoing.loc = payload::Location{latitude, longitude};
    co_await _sendOwn(
        conversationId, messageId, peer, wireId, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), "loc");
}

QCoro::Task<void> Messenger::sendPayRequest(QString conversationId, QString note, QString vpa, double amount)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || m_trust.isBlocked(conversation->contact.accountId))
        co_return;
    // Tested before the address is remembered and the message stored, so an invalid amount leaves
    // no trace but the log entry.
    if (!std::isfinite(amount)) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_pay_invalid"));
        co_return;
    }
    // Payment requests are sent only in 1:1 conversations; in a group the attempt is logged and
    // dropped.
    if (conversation->group) {
        m_core.log(QStringLiteral("group"), QStringLiteral("send_unavailable"), Json{{"kind", "pay"}});
        co_return;
    }
    co_await m_preferences.rememberPaymentAddress(vpa);
    const payload::PayRequest request{vpa, PayloadCodec::amountText(amount), note};
    const QString wireId = m_outbox.newWireId();
    Message message(m_outbox.newLocalId("m"), PayloadCodec::payStoredText(request, false), true,
        QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.mediaKind = MediaKind::pay;
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    const QString messageId = message.id;
    // Stops when storing fails, so the peer does not receive a request that is missing from the
    // sender's own history.
    if (!co_await m_flow.appendOwnStored(conversationId, message))
        co_return;
    // Two waits have passed since the first lookup, so the conversation is fetched anew before its
    // account is read.
    conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        co_return;
    if (!conversation->hasAccount()) {
        _markSentLocal(conversationId, messageId);
        co_return;
    }
    // The message is already stored as sending, which lets the outbox pick it up when the flush
    // takes place.
    if (!m_relay.channel()) {
        m_outbox.requestFlush();
        co_return;
    }
    const QString peer = *conversation->contact.accountId;
    payload::PayMessage outgoing;
    outgoing.mid = wireId;
    if (m_account.handle() && !m_account.handle()->isEmpty())
        outgoing.handle = m_account.handle();
    outgoing.pay = request;
    co_await _sendOwn(
        conversationId, messageId, peer, wireId, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), "pay");
}

// Marks a payment request as paid inside its stored JSON and tells the other side with pay_done.
// Text that does not parse to an object is left as it is.
void Messenger::markPaid(const QString& conversationId, const QString& messageId)
{
    Message* message = m_conversations.messageById(conversationId, messageId);
    if (!message || message->mediaKind != MediaKind::pay || !message->wireId)
        return;
    std::optional<Json> pay = json::tryParse(message->text.toUtf8());
    if (!pay || !pay->is_object())
        return;
    // A request already marked is skipped, so repeated taps send pay_done only once.
    if (pay->value("paid", Json(false)) == Json(true))
        return;
    (*pay)["paid"] = true;
    message->text = QString::fromUtf8(json::dump(*pay));
    const QString wire = *message->wireId;
    m_core.spawn(m_messageStore.updateMessageText(conversationId, messageId, message->text));
    m_core.spawn(sendControl(conversationId, Json{{"op", "pay_done"}, {"target", wire}}));
    m_core.log(QStringLiteral("pay"), QStringLiteral("mark_paid_sent"), Json{{"wire", wire}});
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
}

// Gives nullopt when the message was passed on and a notice for the target conversation when its
// kind cannot be forwarded. The message is taken by value, so it outlives changes to the source
// conversation during the wait.
QCoro::Task<ForwardRefusal> Messenger::forwardMessage(QString targetConversationId, Message message)
{
    const StateNotice notMedia(targetConversationId, QString::fromLatin1(MediaVault::kForwardNotMedia));
    if (message.deleted)
        co_return notMedia;
    switch (message.mediaKind) {
    case MediaKind::none: {
        const QString text = message.text.trimmed();
        if (text.isEmpty())
            co_return notMedia;
        // Only the trimmed text is handed over, so the reply quote, the view-once flag and the
        // lifetime of the source do not travel along. Later refusals come from sendText, not from
        // the result of this method.
        sendMessage(targetConversationId, text);
        co_return std::nullopt;
    }
    case MediaKind::location:
    case MediaKind::pay:
    case MediaKind::poll:
        co_return notMedia; // tied to their conversation
    // The remaining kinds carry a file, and the media vault decides about them and supplies the
    // result.
    default:
        co_return co_await m_media.forward(std::move(targetConversationId), std::move(message));
    }
}

void Messenger::_markSentLocal(const QString& conversationId, const QString& messageId)
{
    Message* message = m_conversations.messageById(conversationId, messageId);
    // Only a message still in sending is settled, so a status that has already moved on is not
    // overwritten.
    if (!message || message->status != MessageStatus::sending)
        return;
    message->status = m_outbox.sentStatus(m_conversations.conversationById(conversationId), message->wireId);
    m_core.spawn(m_messageStore.updateMessageStatus(conversationId, messageId, message->status));
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
}

// Last step for locations and payment requests to a 1:1 peer. The message must already be stored,
// as the flight refers to it by its ids, and the plaintext must be complete, since it is sealed as
// given.
QCoro::Task<void> Messenger::_sendOwn(QString conversationId, QString messageId, QString peer, QString wireId,
    QByteArray plaintext, const char* kind)
{
    // Opened before sealing, because the courier needs the flight to tie the frames to this
    // message.
    const QString flight = m_outbox.beginFlight(conversationId, messageId);
    // As texts go: for every device of the peer where it has several (the account session opens only
    // on the one that holds it). Built apart from the await (a temporary inside it is not safe with
    // every compiler).
    QCoro::Task<bool> sealing
        = m_courier.sealFanOut(peer, std::move(plaintext), QStringLiteral("msg"), flight);
    const bool handed = co_await std::move(sealing);
    // Runs on success and on failure alike, and must come before the early return below, or the
    // flight would stay open.
    m_outbox.endFlight(flight, handed);
    if (!handed) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_no_session"), Json{{"to", shortId(peer)}});
        co_return;
    }
    // Reached only after the frames were handed over, so an avatar is not offered to a peer for
    // whom sealing has just failed.
    m_media.offerAvatarTo(peer);
    m_core.log(QStringLiteral("msg"), QStringLiteral("send"),
        Json{{"to", shortId(peer)}, {"wire", wireId}, {"kind", kind}});
}
