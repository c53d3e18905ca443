// Group messaging, the sending side: texts, controls, typing notices and polls sent by pairwise fan-out
// to every other member (and a self-sync copy to my other devices), and the outbox's resends. What
// arrives is taken in by group_book_receive.cpp.
#include "state/groups/group_book.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/message_flow.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"

#include "core/clock.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "data/serial_executor.h"
#include "net/relay_api.h"
#include "state/groups/group_canonical.h"
#include "state/media/media_vault.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>
#include <QFile>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Works on its own copy of the list, so the caller's list stays whole, and drops every occurrence
// of the id.
QStringList without(QStringList list, const QString& id)
{
    list.removeAll(id);
    return list;
}

// What flushOutbox may send again: my own message, still marked as sending and not deleted. The
// wire id is required because a resend carries it as "mid", and because flushOutbox dereferences
// it without a further check when it logs a failure.
bool waitsInOutbox(const Message& message)
{
    return message.mine && message.status == MessageStatus::sending && message.wireId && !message.deleted;
}

} // namespace

// The stored form is {"q": question, "o": [options], "v": {}}. votePoll later fills "v" with
// account id -> option index, so a vote for the second option by account X reads {"X": 1}.
Json GroupBook::pollRecord(const QString& question, const QStringList& options)
{
    Json o = Json::array();
    for (const QString& option : options)
        o.push_back(groupmeta::cutText(option, kMaxPollOptionChars));
    return Json{{"q", groupmeta::cutText(question, kMaxPollQuestionChars)}, {"o", o}, {"v", Json::object()}};
}

// Members are served strictly one at a time, each seal awaited before the next begins. The answer
// is false when no member took the message, which includes a list that is empty or holds nobody
// but me. The parameters are taken by value because they must outlive the caller's statement while
// the coroutine is suspended.
QCoro::Task<bool> GroupBook::fanOut(QStringList members, QByteArray bytes, QString wake, QString flight)
{
    bool any = false;
    for (const QString& member : members) {
        // Asked again for each member, as the account may change during the wait for the one
        // before.
        if (ownAccountId() && member == *ownAccountId())
            continue;
        try {
            // The await stands to the left of || on purpose: written as "any || co_await ...", the
            // first success would short-circuit the rest and the remaining members would get
            // nothing.
            any = (co_await m_courier.sealFanOut(member, bytes, wake, flight)) || any;
        } catch (const std::exception& error) {
            // Caught per member, so one failing session costs only that member its copy and the
            // loop goes on to the next.
            m_core.log(QStringLiteral("error"), QStringLiteral("group_seal_fail"),
                Json{{"to", shortId(member)}, {"err", errorText(error)}});
        }
    }
    co_return any;
}

// --- sending ---

QCoro::Task<GroupBook::Text> GroupBook::sendText(
    QString conversationId, QString text, qint64 ttlSec, Text reply, bool viewOnce)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || !ownAccountId())
        co_return std::nullopt;
    const QString me = *ownAccountId();
    if (!conversation->group->isMember(me) || conversation->group->ended) {
        m_conversations.insertSystemNotice(
            conversationId, QString::fromUtf8(conversation->group->ended ? kEndedText : kNotMemberText));
        m_upward.notify();
        co_return std::nullopt;
    }
    // A negative ttl means "use the conversation's own timer"; zero and above are taken as given,
    // so -1 becomes the chat's setting while 0 stays 0.
    if (ttlSec < 0)
        ttlSec = m_conversations.disappearForId(conversationId);
    // A copy, because the conversation pointer may no longer hold after the waits below. The
    // recipients and the epoch in the address both come from it and so belong together.
    const Group group = *conversation->group;
    const Message message = m_flow.newOutgoingText(text, reply, viewOnce, ttlSec);
    const QString wireId = *message.wireId;
    const QString messageId = message.id;
    // Stored before anything is sent: when storing fails, the reason goes back to the caller and
    // no member has received a text that this device does not keep.
    if (const Text error = co_await m_flow.appendOwnText(conversationId, message, ttlSec))
        co_return error;
    // In the order they were written: after any older text still waiting in the outbox.
    KeyedLock::Guard order = co_await m_outbox.sendTurn(conversationId);
    // Looked up afresh after the waits. The conversation or the message may have been deleted
    // while this text waited for its turn, and then nothing may go out.
    conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !m_conversations.messageById(conversationId, messageId))
        co_return std::nullopt;
    // When the outbox takes the message over, flushOutbox sends it through resendPending. This
    // return comes before takeFirstSend, so the timer is still there for resendPending to put into
    // that first send.
    if (m_outbox.deferToFlush(*conversation, messageId))
        co_return std::nullopt;

    payload::TextMessage outgoing;
    outgoing.mid = wireId;
    outgoing.text = text;
    outgoing.viewOnce = viewOnce;
    outgoing.reply = reply;
    if (ownHandle() && !ownHandle()->isEmpty())
        outgoing.handle = ownHandle();
    outgoing.ttl = ttlSec;
    outgoing.grp = payload::GroupAddress{group.gid, group.epoch};
    // The answer is not needed here, as outgoing.ttl already carries the timer.
    m_outbox.takeFirstSend(conversationId, messageId);
    const QString flight = m_outbox.beginFlight(conversationId, messageId);
    bool reached = co_await fanOut(
        group.members, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), QStringLiteral("msg"), flight);
    // My other devices' copy rides in the same flight: the text is sent once they have it too.
    if (reached)
        reached = co_await m_outbox.copyInFlight(QString(), PayloadCodec::selfSyncCopy(outgoing), flight);
    m_outbox.endFlight(flight, reached);
    m_core.log(QStringLiteral("group"), QStringLiteral("send"),
        Json{{"wire", wireId}, {"to", group.othersExcept(me).size()}});
    co_return std::nullopt;
}

// Controls are not queued: without a channel, or in a group that has ended or no longer lists me,
// the control is dropped silently. It has no message id and no flight, so nothing sends it again.
QCoro::Task<void> GroupBook::sendControl(QString conversationId, Json ctl, QString wake)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || !ownAccountId() || !m_relay.hasChannel())
        co_return;
    const Group group = *conversation->group;
    if (!group.isMember(*ownAccountId()) || group.ended)
        co_return;
    const Json grp = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    Json message = Json::object();
    message["grp"] = grp;
    message["ctl"] = ctl;
    co_await fanOut(
        group.members, PayloadCodec::bytes(message), wake.isEmpty() ? QStringLiteral("none") : wake);
    const QString op = textAt(ctl, "op").value_or(QString());
    // Typing notices leave before the self-sync copy and the log line, as they are frequent and
    // mean nothing to my other devices.
    if (op == QStringLiteral("typing"))
        co_return;
    // My other devices drop a copy of a call signal or a read mark: none is kept for them.
    if (op != QStringLiteral("gcall") && op != QStringLiteral("grp_read"))
        m_core.spawn(m_outbox.sendCopy(QString(), message));
    m_core.log(QStringLiteral("group"), QStringLiteral("ctl_send"),
        Json{{"op", op}, {"to", group.othersExcept(*ownAccountId()).size()}});
}

// Rebuilds the payload from the stored message, since the original bytes are not kept. False means
// it was not handed over: the content could not be rebuilt, no member was reached, or the copy to
// my other devices failed. The wire id goes out unchanged as "mid" each time. `message` is this
// coroutine's own copy, which the upload below relies on when it sets blobId.
QCoro::Task<bool> GroupBook::resendPending(
    QString conversationId, Group group, QString myId, Message message, QString flight)
{
    if (!m_relay.channelJoined() || !message.wireId)
        co_return false;
    Json body = Json::object();
    body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    if (ownHandle() && !ownHandle()->isEmpty())
        body["h"] = *ownHandle();
    body["mid"] = *message.wireId;
    switch (message.mediaKind) {
    case MediaKind::none:
        if (message.text.trimmed().isEmpty())
            co_return false;
        body["text"] = message.text;
        if (message.viewOnce)
            body["vo"] = true;
        if (message.replyToText)
            body["reply"] = *message.replyToText;
        if (const qint64 ttl = m_outbox.takeFirstSend(conversationId, message.id); ttl > 0)
            body["ttl"] = ttl; // written this run and held back behind older ones: its first send
        break;
    case MediaKind::location: {
        // A location is kept in the message text and has to be parsed back into coordinates; text
        // that does not parse cannot be sent.
        const std::optional<payload::Location> place = PayloadCodec::readLocationText(message.text);
        if (!place)
            co_return false;
        body["loc"] = Json{{"lat", place->lat}, {"lon", place->lon}};
        break;
    }
    case MediaKind::poll: {
        // The message text is the poll record that pollRecord made. Only the question and options
        // are sent again; the votes under "v" stay here, as they travel as poll_vote controls.
        const std::optional<Json> poll = json::tryParse(message.text.toUtf8());
        if (!poll || !poll->is_object())
            co_return false;
        body["poll"] = Json{{"q", poll->value("q", Json(""))}, {"o", poll->value("o", Json::array())}};
        break;
    }
    case MediaKind::pay:
        co_return false; // never resent
    default: {
        // Both the key and the local file are required, even when the blob was uploaded earlier
        // and only its id is needed.
        if (!message.mediaKey || !message.mediaPath)
            co_return false;
        // An upload that succeeded in an earlier attempt is reused, so a retry after a failed
        // fan-out does not upload the file again.
        if (!message.blobId) {
            const Text token = co_await m_secureStore.readToken();
            if (!token)
                co_return false;
            // Uploaded from the sealed local copy as it is: the key in the message still opens it.
            auto reading = offThread([path = *message.mediaPath]() -> std::optional<QByteArray> {
                // Runs off this thread, hence the path captured by value. The size is checked
                // before reading, so an oversized file is never loaded into memory.
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly) || file.size() > MediaVault::kMaxBlobBytes)
                    return std::nullopt;
                return file.readAll();
            });
            std::optional<QByteArray> blob = co_await std::move(reading);
            if (!blob)
                co_return false;
            const QString contentType
                = message.contentType.value_or(QStringLiteral("application/octet-stream"));
            const QString blobId
                = co_await RelayApi(m_relay.url()).uploadBlob(*token, contentType, std::move(*blob));
            // The new blob id is kept in three places: the live message, looked up again because
            // it may be gone after the waits, so the next flush skips the upload; the store, so it
            // outlasts this run; and the local copy, which the media record below dereferences.
            if (Message* live = m_conversations.messageById(conversationId, message.id))
                live->blobId = blobId;
            co_await m_messageStore.updateMediaPath(conversationId, message.id, message.mediaPath, blobId);
            message.blobId = blobId;
        }
        Json media = Json::object();
        QString kind = toString(message.mediaKind);
        // Keeps what follows the last dot, so "a.b" becomes "b"; a name without a dot stays whole.
        kind = kind.section(QLatin1Char('.'), -1);
        media["kind"] = kind;
        if (message.viewOnce)
            media["vo"] = true;
        media["blobId"] = *message.blobId;
        media["key"] = *message.mediaKey;
        media["contentType"] = message.contentType.value_or(QStringLiteral("application/octet-stream"));
        media["name"] = message.mediaName.value_or(QStringLiteral("file"));
        media["size"] = message.mediaSize.value_or(0);
        body["media"] = media;
        break;
    }
    }
    if (!co_await fanOut(
            without(group.members, myId), PayloadCodec::bytes(body), QStringLiteral("msg"), flight))
        co_return false;
    // My other devices' copy goes again with it: the message as sent, without the handle and the
    // timer (a copy carries neither).
    Json copy = body;
    copy.erase("h");
    copy.erase("ttl");
    co_return co_await m_outbox.copyInFlight(QString(), std::move(copy), flight);
}

// --- polls ---

QCoro::Task<void> GroupBook::createPoll(QString conversationId, QString question, QStringList options)
{
    // Refusals here are silent: no error text is set and no notice is shown.
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || !ownAccountId() || conversation->group->ended
        || !conversation->group->isMember(*ownAccountId()))
        co_return;
    const QString q = groupmeta::cutText(question.trimmed(), kMaxPollQuestionChars);
    QStringList kept;
    for (const QString& option : options) {
        if (!option.trimmed().isEmpty())
            kept << groupmeta::cutText(option.trimmed(), kMaxPollOptionChars);
    }
    // Blank options are gone before the count: "Yes", " ", "No" leaves two and passes, "Yes", " "
    // leaves one and is refused. More than ten are refused as a whole, not cut down to ten.
    if (q.isEmpty() || kept.size() < kMinPollOptions || kept.size() > kMaxPollOptions)
        co_return;
    const Group group = *conversation->group;
    const QString wireId = m_outbox.newWireId();
    Message message(m_outbox.newLocalId("m"), QString::fromUtf8(json::dump(pollRecord(q, kept))), true,
        QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.mediaKind = MediaKind::poll;
    const QString messageId = message.id;
    // Appended before the channel is checked, so a poll written offline shows at once and waits as
    // a sending message that waitsInOutbox accepts.
    m_flow.appendOwn(conversationId, message);
    if (!m_relay.hasChannel()) {
        m_outbox.requestFlush(); // sent after the next join, or failed when none will come
        co_return;
    }
    const Json grp = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    Json o = Json::array();
    for (const QString& option : kept)
        o.push_back(option);
    // The poll on the wire has no "v", unlike the stored record: each receiver starts without
    // votes.
    const Json poll{{"q", q}, {"o", o}};
    Json body = Json::object();
    body["grp"] = grp;
    body["mid"] = wireId;
    if (ownHandle() && !ownHandle()->isEmpty())
        body["h"] = *ownHandle();
    body["poll"] = poll;
    Json copy = Json::object();
    copy["grp"] = grp;
    copy["mid"] = wireId;
    copy["poll"] = poll;
    // Opened before the first wait, so a flush that runs meanwhile finds the flight and does not
    // send the poll a second time.
    const QString flight = m_outbox.beginFlight(conversationId, messageId);
    bool reached = co_await fanOut(group.members, PayloadCodec::bytes(body), QStringLiteral("msg"), flight);
    if (reached)
        reached = co_await m_outbox.copyInFlight(QString(), copy, flight);
    m_outbox.endFlight(flight, reached);
    m_core.log(QStringLiteral("group"), QStringLiteral("poll_create"),
        Json{{"wire", wireId}, {"opts", kept.size()}});
}

// The vote is written into my own copy of the poll first and then announced as a control, so it
// shows at once even when the control cannot be sent.
void GroupBook::votePoll(const QString& conversationId, const QString& messageId, int option)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    Message* message = m_conversations.messageById(conversationId, messageId);
    if (!conversation || !message || message->mediaKind != MediaKind::poll || !message->wireId
        || message->deleted || !ownAccountId() || (conversation->group && conversation->group->ended))
        return;
    std::optional<Json> poll = json::tryParse(message->text.toUtf8());
    if (!poll || !poll->is_object())
        return;
    const auto options = poll->find("o");
    // The option is an index into "o": with three options, 0 to 2 pass, and -1 or 3 is refused.
    if (options == poll->end() || !options->is_array() || option < 0 || option >= int(options->size()))
        return;
    Json votes = poll->contains("v") && (*poll)["v"].is_object() ? (*poll)["v"] : Json::object();
    const std::string me = ownAccountId()->toStdString();
    // One vote per account. With 1 stored, voting 1 again erases it and sends opt -1; voting 2
    // overwrites it and sends 2. The integer check comes before get, as the stored value is parsed
    // text and may be of another type.
    const bool retract
        = votes.contains(me) && votes[me].is_number_integer() && votes[me].get<qint64>() == option;
    if (retract)
        votes.erase(me);
    else
        votes[me] = option;
    (*poll)["v"] = votes;
    message->text = QString::fromUtf8(json::dump(*poll));
    // The control names the poll by its wire id, the id the other devices received; messageId is
    // local to this one.
    const QString wire = *message->wireId;
    m_core.spawn(m_messageStore.updateMessageText(conversationId, messageId, message->text));
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
    if (conversation->group)
        m_core.spawn(sendControl(
            conversationId, Json{{"op", "poll_vote"}, {"target", wire}, {"opt", retract ? -1 : option}}));
    else
        m_core.spawn(m_flow.sendControl(
            conversationId, Json{{"op", "poll_vote"}, {"target", wire}, {"opt", retract ? -1 : option}}));
    m_core.log(QStringLiteral("group"), QStringLiteral("poll_vote"), Json{{"retract", retract}});
}

void GroupBook::sendTyping(const QString& conversationId, bool on)
{
    const Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group)
        return;
    constexpr int kTypingGroupMax = 16;
    constexpr qint64 kTypingEveryMs = 4000;
    const QString gid = conversation->group->gid;
    // The member count includes me. With no earlier notice the default of 0 lies far in the past,
    // so the first one goes. After a notice at 10000 ms, one at 13999 is held back and one at
    // 14000 goes.
    if (!on || conversation->group->members.size() > kTypingGroupMax
        || m_core.nowMs() - m_typingSent.valueOr(gid, 0) < kTypingEveryMs)
        return;
    // Noted before the control is spawned, so further key presses during the send start no second
    // one. It counts even if sendControl then drops the notice for want of a channel.
    m_typingSent.insert(gid, m_core.nowMs());
    m_core.spawn(sendControl(conversationId, Json{{"op", "typing"}, {"on", true}}));
}

// --- the outbox ---

QCoro::Task<int> GroupBook::flushOutbox(Conversation conversation)
{
    if (!ownAccountId() || !conversation.group || conversation.group->ended
        || !conversation.group->isMember(*ownAccountId()))
        co_return 0;
    int count = 0;
    for (const Message& message : conversation.messages) {
        // A message that has failed for good is passed over and does not hold up those after it.
        if (!waitsInOutbox(message) || m_outbox.failed(message.wireId))
            continue;
        // Still in flight from a join that ended: what follows waits behind it.
        if (m_outbox.flightBehind(conversation.contact.id, message.id))
            break;
        // Its sending is still under way, so it is not started twice; later messages are still
        // looked at.
        if (m_outbox.flightLive(conversation.contact.id, message.id))
            continue;
        const QString flight = m_outbox.beginFlight(conversation.contact.id, message.id);
        // Stays false when resendPending throws, for example from the upload, so the flight is
        // closed as not handed over on that road too.
        bool handed = false;
        try {
            handed = co_await resendPending(
                conversation.contact.id, *conversation.group, *ownAccountId(), message, flight);
        } catch (const std::exception& error) {
            m_core.log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                Json{{"wire", *message.wireId}, {"err", errorText(error)}});
        }
        m_outbox.endFlight(flight, handed);
        if (handed)
            ++count;
    }
    co_return count;
}
