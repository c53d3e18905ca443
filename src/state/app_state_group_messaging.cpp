// Group messaging: texts, controls and polls sent by pairwise fan-out to every other member (and a
// self-sync copy to my other devices), the outbox's resends, and the receiving side: group payloads,
// group controls (with the database fallback for messages that are not loaded) and self-sync copies.
#include "state/app_state.h"

#include "core/clock.h"
#include "core/codec.h"
#include "data/serial_executor.h"
#include "diag/event_log.h"
#include "models/db_row.h"
#include "state/group_canonical.h"
#include "state/payload_codec.h"
#include "state/sender_order.h"
#include "state/state_text.h"

#include <QDateTime>
#include <QFile>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Bounds of a poll on both sides of the wire. createGroupPoll refuses a poll with fewer than 2 or
// more than 10 non-blank options, while _handleGroupIncoming drops one with fewer than 2 and cuts
// a longer one to its first 10.
constexpr int kMinPollOptions = 2;
constexpr int kMaxPollOptions = 10;
// Milliseconds after which a member's typing mark is taken down when no "off" control has done it
// before.
constexpr qint64 kTypingShowMs = 6000;
// Counted in UTF-16 units, as QString::size() does, not in visible characters. A thumbs-up takes 2
// and one with a skin tone 4, so both fit; a family of four joined into one emoji takes 4 * 2 + 3
// = 11 and does not.
constexpr int kMaxReactionUnits = 8;

// Builds the form in which a poll is kept in Message::text: "q" the question, "o" the options, "v"
// an object from account id to option index. It starts without votes; votePoll and
// _applyGroupControl later rewrite "v" inside the same text, so the three keys must stay as they
// are.
Json pollText(const QString& question, const QStringList& options)
{
    Json o = Json::array();
    for (const QString& option : options)
        o.push_back(option);
    return Json{{"q", question}, {"o", o}, {"v", Json::object()}};
}

// A negative limit means no limit. Otherwise reading stops once limit texts are held: 12 options
// with a limit of 10 give the first 10. Order is kept, because votes refer to options by index.
QStringList optionTexts(const Json& list, int limit)
{
    QStringList out;
    for (const Json& item : list) {
        if (limit >= 0 && out.size() >= limit)
            break;
        out << PayloadCodec::textForm(item);
    }
    return out;
}

// Takes the list by value, so the caller's member list stays untouched.
QStringList without(QStringList list, const QString& id)
{
    list.removeAll(id);
    return list;
}

// Checks the upper bound alone. An empty emoji passes here, so callers must handle it first: they
// read it as clearing the reaction.
bool reactionFits(const QString& emoji)
{
    return emoji.size() <= kMaxReactionUnits;
}

} // namespace

// Seals the same bytes once per member, one after the other, and returns true when at least one of
// them was reached. With three others of whom one succeeds, the result is true, so it does not
// tell who was missed. An empty list, or one holding this account alone, gives false.
QCoro::Task<bool> AppState::_groupFanOut(QStringList members, QByteArray bytes, QString wake, QString flight)
{
    bool any = false;
    for (const QString& member : members) {
        // The member list normally includes this account. My other devices get their copy through
        // _selfSyncSent instead.
        if (m_accountId && member == *m_accountId)
            continue;
        // Caught per member, so that one member whose sealing throws does not keep the message
        // from those after them in the list.
        try {
            // The awaited call stands on the left of the || on purpose: with any in front, the
            // first success would short-circuit the rest and the remaining members would get
            // nothing.
            any = (co_await _sealFanOut(member, bytes, wake, flight)) || any;
        } catch (const std::exception& error) {
            m_core->log(QStringLiteral("error"), QStringLiteral("group_seal_fail"),
                Json{{"to", shortId(member)}, {"err", errorText(error)}});
        }
    }
    co_return any;
}

// --- sending ---

QCoro::Task<void> AppState::_sendGroupText(
    QString conversationId, QString text, qint64 ttlSec, Text reply, bool viewOnce)
{
    // The text is shown and stored first and sent second, so a send that has to wait or fails
    // still leaves a message that the outbox can pick up. Nothing happens for an unknown
    // conversation, one without a group, or before there is an account.
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || !m_accountId)
        co_return;
    const QString me = *m_accountId;
    // The user is told by a notice in the chat and no message is created. If the group has ended
    // and this account is also no longer a member, the notice about the end wins.
    if (!conversation->group->isMember(me) || conversation->group->ended) {
        _insertSystemNotice(conversationId,
            QString::fromUtf8(conversation->group->ended ? kGroupEndedText : kGroupNotMemberText));
        m_changes->conversation(conversationId, ConversationChange::messages);
        notifyListeners();
        co_return;
    }
    // A negative ttl stands for the conversation's own timer, while 0 is an explicit choice of
    // none. With a timer of 3600 set, -1 becomes 3600 and 0 stays 0.
    if (ttlSec < 0)
        ttlSec = m_disappearingTimers.valueOr(conversationId, 0);
    // Copied, since the conversation pointer is not relied on across the suspensions below.
    // Members and epoch of this send are therefore those at the time of writing, even if the group
    // changes while the text waits for its turn.
    const Group group = *conversation->group;
    const Message message = _newOutgoingText(text, reply, viewOnce, ttlSec);
    const QString wireId = *message.wireId;
    const QString messageId = message.id;
    conversation->messages.append(message);
    _raiseConversation(conversationId);
    _trimLoadedMessages(*conversation);
    // Leaves the timer with the outbox before the first suspension. If this text is deferred
    // below, _resendGroupPending fetches it from there with takeFirstSend and can still put the
    // ttl in the payload.
    m_outbox->holdFirstSend(conversationId, messageId, ttlSec);
    co_await m_messageStore->insertMessage(conversationId, message);
    m_changes->appended(conversationId, messageId);
    notifyListeners();
    // In the order they were written: after any older text still waiting in the outbox.
    KeyedLock::Guard order = co_await m_outbox->sendTurn(conversationId);
    // Looked up again after the waits: the conversation or the message may have been removed
    // meanwhile, and then nothing must go out. The guard in order lives until the coroutine ends,
    // so it covers the whole fan-out and the next text waiting for the turn cannot overtake this
    // one.
    conversation = conversationById(conversationId);
    if (!conversation || !messageById(conversationId, messageId))
        co_return;
    // From here the outbox has the message; sending it here too would put it on the wire twice.
    if (m_outbox->deferToFlush(*conversation, messageId))
        co_return;

    payload::TextMessage outgoing;
    outgoing.mid = wireId;
    outgoing.text = text;
    outgoing.viewOnce = viewOnce;
    outgoing.reply = reply;
    if (m_handle && !m_handle->isEmpty())
        outgoing.handle = m_handle;
    outgoing.ttl = ttlSec;
    outgoing.grp = payload::GroupAddress{group.gid, group.epoch};
    // This is the first send, so the held timer is claimed before the fan-out. Its value is not
    // needed, as ttlSec already went into the payload.
    m_outbox->takeFirstSend(conversationId, messageId);
    // The flight ties the sealed copies of all members to this one message. It has to be opened
    // before the fan-out, which hands its id to each seal, and closed afterwards with whether
    // anyone was reached.
    const QString flight = m_outbox->beginFlight(conversationId, messageId);
    const bool reached = co_await _groupFanOut(
        group.members, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), QStringLiteral("msg"), flight);
    m_outbox->endFlight(flight, reached);
    m_core->spawn(_selfSyncSent(QString(), PayloadCodec::selfSyncCopy(outgoing)));
    m_core->log(QStringLiteral("group"), QStringLiteral("send"),
        Json{{"wire", wireId}, {"to", group.othersExcept(me).size()}});
}

// Wraps a control with the group's address and fans it out. Callers change their own state first,
// as votePoll does, since nothing is applied locally here. Without a channel, after the group has
// ended or when this account is not a member, it returns without sending.
QCoro::Task<void> AppState::_sendGroupControl(QString conversationId, Json ctl, QString wake)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || !m_accountId || !m_channel)
        co_return;
    const Group group = *conversation->group;
    if (!group.isMember(*m_accountId) || group.ended)
        co_return;
    const Json grp = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    Json message = Json::object();
    message["grp"] = grp;
    message["ctl"] = ctl;
    co_await _groupFanOut(
        group.members, PayloadCodec::bytes(message), wake.isEmpty() ? QStringLiteral("none") : wake);
    // A typing state matters for a moment only, so it goes neither to my other devices nor into
    // the log, which would otherwise gain a line for each change.
    const QString op = textAt(ctl, "op").value_or(QString());
    if (op == QStringLiteral("typing"))
        co_return;
    m_core->spawn(_selfSyncSent(QString(), message));
    m_core->log(QStringLiteral("group"), QStringLiteral("ctl_send"),
        Json{{"op", op}, {"to", group.othersExcept(*m_accountId).size()}});
}

// Rebuilds the payload from the stored message, under the same wire id, so that a member who
// already has it recognises the repeat through _alreadyHaveWire and does not show it twice. The
// epoch is that of the group passed in. False means that nothing was sent or that no member was
// reached.
QCoro::Task<bool> AppState::_resendGroupPending(
    QString conversationId, Group group, QString myId, Message message, QString flight)
{
    if (!m_channel || !m_channel->joined() || !message.wireId)
        co_return false;
    Json body = Json::object();
    body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    if (m_handle && !m_handle->isEmpty())
        body["h"] = *m_handle;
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
        if (const qint64 ttl = m_outbox->takeFirstSend(conversationId, message.id); ttl > 0)
            body["ttl"] = ttl; // written this run and held back behind older ones: its first send
        break;
    case MediaKind::location: {
        // A location is stored as text, "lat,lon". "59.9, 10.7" splits in two, each part is
        // trimmed and parsed, and both flags become true. One part, three parts or a part that is
        // no number leaves a flag false, and nothing is sent.
        const QStringList parts = message.text.split(QLatin1Char(','));
        bool okLat = false;
        bool okLon = false;
        const double lat = parts.size() == 2 ? parts[0].trimmed().toDouble(&okLat) : 0;
        const double lon = parts.size() == 2 ? parts[1].trimmed().toDouble(&okLon) : 0;
        if (!okLat || !okLon)
            co_return false;
        body["loc"] = Json{{"lat", lat}, {"lon", lon}};
        break;
    }
    case MediaKind::poll: {
        const std::optional<Json> poll = json::tryParse(message.text.toUtf8());
        if (!poll || !poll->is_object())
            co_return false;
        // Question and options only. The votes under "v" of the stored text stay here, as they
        // travel as poll_vote controls of their own.
        body["poll"] = Json{{"q", poll->value("q", Json(""))}, {"o", poll->value("o", Json::array())}};
        break;
    }
    case MediaKind::pay:
        co_return false; // never resent
    default: {
        // The media kinds. Without the key the receiver could not open the blob, and without the
        // local copy there is nothing to upload, so both are required even when a blob id is
        // already known.
        if (!message.mediaKey || !message.mediaPath)
            co_return false;
        if (!message.blobId) {
            const Text token = co_await m_secureStore->readToken();
            if (!token)
                co_return false;
            // Uploaded from the sealed local copy as it is: the key in the message still opens it.
            auto reading = offThread([path = *message.mediaPath]() -> std::optional<QByteArray> {
                // Runs off the thread of the state, hence the path captured by value and no access
                // to members. A file that cannot be opened or exceeds the blob limit gives
                // nullopt, which ends the resend with false.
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
                = co_await RelayApi(m_relayUrl).uploadBlob(*token, contentType, std::move(*blob));
            // The new id is recorded in three places: the loaded message, looked up again because
            // the upload suspended; the database row; and the local copy read below. If the
            // fan-out then fails, the next try finds the id and does not upload again.
            if (Message* live = messageById(conversationId, message.id))
                live->blobId = blobId;
            co_await m_messageStore->updateMediaPath(conversationId, message.id, message.mediaPath, blobId);
            message.blobId = blobId;
        }
        Json media = Json::object();
        QString kind = toString(message.mediaKind);
        // Keeps what follows the last dot of the kind's name; a name without a dot stays whole.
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
    co_return co_await _groupFanOut(
        without(group.members, myId), PayloadCodec::bytes(body), QStringLiteral("msg"), flight);
}

// --- polls ---

QCoro::Task<void> AppState::createGroupPoll(QString conversationId, QString question, QStringList options)
{
    // A poll needs a group that has not ended and that this account belongs to. Unlike a text, a
    // refusal is silent: no notice is put into the chat.
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || !m_accountId || conversation->group->ended
        || !conversation->group->isMember(*m_accountId))
        co_return;
    const QString q = question.trimmed();
    // Options are trimmed and blank ones dropped before counting, so "Yes", " " and "No" make a
    // valid poll of 2, while "Yes" and " " are refused.
    QStringList kept;
    for (const QString& option : options) {
        if (!option.trimmed().isEmpty())
            kept << option.trimmed();
    }
    if (q.isEmpty() || kept.size() < kMinPollOptions || kept.size() > kMaxPollOptions)
        co_return;
    const Group group = *conversation->group;
    const QString wireId = m_outbox->newWireId();
    Message message(m_outbox->newLocalId("m"), QString::fromUtf8(json::dump(pollText(q, kept))), true,
        QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.mediaKind = MediaKind::poll;
    const QString messageId = message.id;
    // Stored and shown before the channel is looked at. Without one the poll stays in the list as
    // sending, and _resendGroupPending can rebuild its payload from the stored text.
    conversation->messages.append(message);
    m_core->spawn(m_messageStore->insertMessage(conversationId, message));
    m_changes->appended(conversationId, messageId);
    notifyListeners();
    if (!m_channel)
        co_return;
    const Json grp = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    Json o = Json::array();
    for (const QString& option : kept)
        o.push_back(option);
    const Json poll{{"q", q}, {"o", o}};
    Json body = Json::object();
    body["grp"] = grp;
    body["mid"] = wireId;
    if (m_handle && !m_handle->isEmpty())
        body["h"] = *m_handle;
    body["poll"] = poll;
    const QString flight = m_outbox->beginFlight(conversationId, messageId);
    // The argument is awaited in full before endFlight is called, so the flight stays open for the
    // whole fan-out.
    m_outbox->endFlight(flight,
        co_await _groupFanOut(group.members, PayloadCodec::bytes(body), QStringLiteral("msg"), flight));
    Json copy = Json::object();
    copy["grp"] = grp;
    copy["mid"] = wireId;
    copy["poll"] = poll;
    m_core->spawn(_selfSyncSent(QString(), copy));
    m_core->log(QStringLiteral("group"), QStringLiteral("poll_create"),
        Json{{"wire", wireId}, {"opts", kept.size()}});
}

// Works for polls in groups and in one-to-one chats. The vote is written into the poll's own text,
// saved and shown, and only then sent as a control. A deleted poll, an ended group or an index
// outside the options leaves everything unchanged.
void AppState::votePoll(const QString& conversationId, const QString& messageId, int option)
{
    Conversation* conversation = conversationById(conversationId);
    Message* message = messageById(conversationId, messageId);
    if (!conversation || !message || message->mediaKind != MediaKind::poll || !message->wireId
        || message->deleted || !m_accountId || (conversation->group && conversation->group->ended))
        return;
    std::optional<Json> poll = json::tryParse(message->text.toUtf8());
    if (!poll || !poll->is_object())
        return;
    const auto options = poll->find("o");
    if (options == poll->end() || !options->is_array() || option < 0 || option >= int(options->size()))
        return;
    Json votes = poll->contains("v") && (*poll)["v"].is_object() ? (*poll)["v"] : Json::object();
    const std::string me = m_accountId->toStdString();
    // One vote per account, toggled by repeating it. With options 0 to 2, choosing 1 stores 1,
    // choosing 2 replaces it, and choosing 2 again removes the entry.
    const bool retract
        = votes.contains(me) && votes[me].is_number_integer() && votes[me].get<qint64>() == option;
    if (retract)
        votes.erase(me);
    else
        votes[me] = option;
    (*poll)["v"] = votes;
    message->text = QString::fromUtf8(json::dump(*poll));
    const QString wire = *message->wireId;
    m_core->spawn(m_messageStore->updateMessageText(conversationId, messageId, message->text));
    m_changes->updated(conversationId, messageId);
    notifyListeners();
    // A retraction travels as opt -1, which the receiving side in _applyGroupControl reads as
    // removing the voter's entry.
    if (conversation->group)
        m_core->spawn(_sendGroupControl(
            conversationId, Json{{"op", "poll_vote"}, {"target", wire}, {"opt", retract ? -1 : option}}));
    else
        m_core->spawn(_sendControl(
            conversationId, Json{{"op", "poll_vote"}, {"target", wire}, {"opt", retract ? -1 : option}}));
    m_core->log(QStringLiteral("group"), QStringLiteral("poll_vote"), Json{{"retract", retract}});
}

// --- receiving ---

QCoro::Task<void> AppState::_handleGroupIncoming(QString sender, payload::Incoming in)
{
    // Steps in a fixed order: address, group metadata, conversation, membership, control,
    // duplicate check, then the message itself. Each step may end the handling, and the later ones
    // rely on the earlier: a control or a message is looked at only once its group and sender have
    // been settled.
    if (!in.grp)
        co_return;
    const Json& grp = *in.grp;
    const auto idIt = grp.find("id");
    if (idIt == grp.end() || !idIt->is_string())
        co_return;
    const QString gid = QString::fromStdString(idIt->get<std::string>());
    const auto epochIt = grp.find("e");
    const std::optional<qint64> epoch = groupmeta::epochFrom(epochIt == grp.end() ? Json() : *epochIt);
    if (gid.isEmpty() || !epoch) {
        m_core->log(QStringLiteral("group"), QStringLiteral("drop_malformed"), Json{{"from", shortId(sender)}});
        co_return;
    }
    // Metadata is taken in before the conversation is looked up, so that the lookup and the
    // membership check below see the group as the metadata left it. If it is refused, the rest of
    // the payload is dropped with it.
    if (in.grpMeta && !co_await _adoptGroupMeta(sender, gid, *epoch, *in.grpMeta, in.sig)) {
        m_core->log(QStringLiteral("group"), QStringLiteral("drop_malformed"), Json{{"from", shortId(sender)}});
        co_return;
    }
    Conversation* conversation = _groupConvo(gid);
    if (!conversation) {
        if (in.body.isEmpty() || in.grpMeta)
            co_return; // only a text makes a group I do not hold
        // A placeholder that holds this account and the sender only, with the sender as admin and
        // creator. Epoch 0 marks that no real member list is known yet.
        Group group;
        group.gid = gid;
        group.name = QStringLiteral("Group");
        if (m_accountId)
            group.members << *m_accountId;
        group.members << sender;
        group.admins = {sender};
        group.createdBy = sender;
        group.epoch = 0;
        const QString made = _attachGroupConversation(group).contact.id;
        m_changes->post(ChangeKind::groups);
        m_changes->conversation(made, ConversationChange::added | ConversationChange::order);
        notifyListeners();
        conversation = _groupConvo(gid);
        if (!conversation)
            co_return;
    }
    const QString conversationId = conversation->contact.id;
    // The member list counts only from epoch 1 on. The placeholder made above knows one other
    // member, so checking it would drop texts from everybody else in the group.
    if (conversation->group->epoch > 0 && !conversation->group->isMember(sender)) {
        m_core->log(QStringLiteral("group"), QStringLiteral("drop_nonmember"), Json{{"from", shortId(sender)}});
        co_return;
    }
    if (in.ctl) {
        _applyGroupControl(sender, conversationId, *in.ctl);
        co_return;
    }
    const Text mid = in.mid;
    // The wait may outlive the conversation, so it is found again before use.
    const bool known = co_await _alreadyHaveWire(conversationId, mid);
    conversation = conversationById(conversationId);
    if (!conversation || !conversation->group)
        co_return;
    // A repeat is still acknowledged, since a sender who missed the first receipt would otherwise
    // keep the message as undelivered.
    if (known) {
        _sendDeliveredReceipt(sender, mid);
        co_return;
    }
    Message message(
        m_outbox->newIncomingId("in"), QString(), false, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.wireId = mid;
    message.senderId = sender;
    message.status = MessageStatus::read;
    Text body;
    Json logData{{"wire", mid.value_or(QString())}};
    QString logAction = QStringLiteral("recv");
    bool fetch = false;
    // Both the question and the options must have the right type. The kinds are tried as media,
    // poll, location, text, so a payload with a malformed poll falls through to the later ones
    // instead of ending here.
    const auto pollOk = in.poll && in.poll->contains("q") && (*in.poll)["q"].is_string()
        && in.poll->contains("o") && (*in.poll)["o"].is_array();
    const std::optional<payload::Location> loc
        = in.loc ? PayloadCodec::decodeLocation(*in.loc) : std::nullopt;
    if (in.media) {
        const Json& media = *in.media;
        message.viewOnce = json::isTrue(media, "vo");
        const Text kindText = textAt(media, "kind");
        message.mediaKind = MediaVault::kindFrom(kindText);
        message.blobId = textAt(media, "blobId");
        message.mediaKey = textAt(media, "key");
        message.contentType = textAt(media, "contentType");
        message.mediaName = textAt(media, "name");
        if (media.contains("size") && media["size"].is_number_integer())
            message.mediaSize = media["size"].get<qint64>();
        // Counted from this device's clock at the time of receipt, not from when the sender wrote
        // it.
        message.expiresAt = payload::expiryMs(m_core->nowMs(), PayloadCodec::descriptorTtl(media));
        // An id of the wrong form is dropped while the message itself stays, so the chat still
        // shows that something came.
        if (message.blobId && !MediaVault::isBlobId(*message.blobId))
            message.blobId.reset();
        fetch = message.mediaKey.has_value();
        // For view-once media, body stays unset, so the notification is given no text that names
        // the content. View-once texts below are treated the same way.
        if (!message.viewOnce) {
            switch (message.mediaKind) {
            case MediaKind::sticker:
                body = QStringLiteral("Sticker");
                break;
            case MediaKind::image:
                body = message.contentType == QStringLiteral("image/gif") ? QStringLiteral("GIF")
                                                                          : QStringLiteral("Photo");
                break;
            case MediaKind::voice:
                body = QStringLiteral("Voice message");
                break;
            case MediaKind::video:
                body = QStringLiteral("Video");
                break;
            case MediaKind::file:
                body = message.mediaName.value_or(QStringLiteral("File"));
                break;
            default:
                body = QStringLiteral("Media");
            }
        }
        logAction = QStringLiteral("media_recv");
        logData["kind"] = kindText.value_or(QString());
    } else if (pollOk) {
        // Cut to 10, and the poll is stored without votes whatever the sender put beside the
        // options. Fewer than 2 options end the handling before anything is stored or
        // acknowledged.
        const QStringList options = optionTexts((*in.poll)["o"], kMaxPollOptions);
        if (options.size() < kMinPollOptions)
            co_return;
        message.text
            = QString::fromUtf8(json::dump(pollText(PayloadCodec::textForm((*in.poll)["q"]), options)));
        message.mediaKind = MediaKind::poll;
        body = QStringLiteral("\U0001F4CA Poll");
        logAction = QStringLiteral("poll_recv");
    } else if (loc) {
        message.text = PayloadCodec::locationText(loc->lat, loc->lon);
        message.mediaKind = MediaKind::location;
        message.expiresAt = payload::expiryMs(m_core->nowMs(), in.ttl);
        body = QStringLiteral("Location");
        logData["kind"] = "loc";
    } else {
        if (in.body.isEmpty())
            co_return;
        message.text = in.body;
        message.viewOnce = in.viewOnce;
        message.replyToText = in.reply;
        message.expiresAt = payload::expiryMs(m_core->nowMs(), in.ttl);
        if (!in.viewOnce)
            body = in.body;
    }
    // The place in the list is chosen by insertBySender, and the message is read back from there,
    // so that the row saved below matches what the list holds.
    message = conversation->messages.at(senderorder::insertBySender(conversation->messages, message));
    // A message ends its sender's typing mark at once. The timer still running for it finds
    // nothing to remove and does nothing.
    conversation->typingMembers.remove(sender);
    conversation->typing = !conversation->typingMembers.isEmpty();
    conversation->unread += 1;
    const int unread = conversation->unread;
    _raiseConversation(conversationId);
    m_core->spawn(m_messageStore->insertMessage(conversationId, message));
    m_core->spawn(m_messageStore->setUnread(conversationId, unread));
    m_changes->appended(conversationId, message.id);
    m_changes->conversation(conversationId, ConversationChange::unread | ConversationChange::typing);
    notifyListeners();
    _sendDeliveredReceipt(sender, mid);
    m_notifier->notifyMessage(conversationId, body);
    m_core->log(QStringLiteral("group"), logAction, logData);
    // Started last, when the message is in the list and its insert has been queued, as the fetch
    // refers to it by conversation and message id.
    if (fetch)
        m_media->fetchLater(conversationId, message.id, message.mediaKey);
}

// Applies one control to the loaded state and queues the matching write. With selfSync it comes
// from another device of this account: the member and admin checks are skipped, and authorship
// means that the message is mine. Calls, typing, reads and the timer concern the conversation;
// what follows them needs a target message.
void AppState::_applyGroupControl(
    const QString& sender, const QString& conversationId, const Json& ctl, bool selfSync)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || (!selfSync && !conversation->group->isMember(sender)))
        return;
    const Group group = *conversation->group;
    const QString op = textAt(ctl, "op").value_or(QString());
    if (op == QStringLiteral("gcall")) {
        if (selfSync)
            return;
        const Text cid = textAt(ctl, "cid");
        const std::optional<GroupCallInfo> info = m_calls->groupEngine().infoFor(group.gid);
        // Read before the control is handed to the call engine, which may itself make the call
        // known. Taken afterwards, a first invite could look like a repeat and no notice would
        // appear; a repeated invite with the same cid adds none.
        const bool known = info && cid && info->cid == *cid;
        m_core->spawn(m_calls->groupEngine().handleCtl(sender, ctl));
        if (textAt(ctl, "kind") == QStringLiteral("invite") && !known) {
            const bool video = json::isTrue(ctl, "video");
            _insertSystemNotice(conversationId,
                groupSenderLabel(sender) + QStringLiteral(" started a ")
                    + (video ? QStringLiteral("video ") : QString()) + QStringLiteral("call"));
            m_notifier->notifyMessage(conversationId,
                (video ? QStringLiteral("\U0001F3A5") : QStringLiteral("\U0001F4DE"))
                    + QStringLiteral(" Group call started \u2014 join from the chat"));
            m_changes->conversation(conversationId, ConversationChange::messages);
            notifyListeners();
        }
        return;
    }
    if (op == QStringLiteral("typing")) {
        if (selfSync)
            return;
        if (json::isTrue(ctl, "on")) {
            conversation->typingMembers.insert(sender);
            // Each "on" adds a timer, so the finished ones are cleared out here to keep the list
            // from growing.
            std::erase_if(
                m_groupTypingTimers, [](const std::shared_ptr<Timer>& t) { return !t->isActive(); });
            auto timer = std::make_shared<Timer>(m_env.clock);
            m_groupTypingTimers.push_back(timer);
            // The callback captures ids, not the conversation pointer, because the conversation
            // may be gone when it fires. If the member is no longer marked as typing, it posts no
            // change.
            timer->start(kTypingShowMs, [this, conversationId, sender] {
                Conversation* live = conversationById(conversationId);
                if (!live || !live->typingMembers.remove(sender))
                    return;
                live->typing = !live->typingMembers.isEmpty();
                m_changes->conversation(conversationId, ConversationChange::typing);
                notifyListeners();
            });
        } else {
            conversation->typingMembers.remove(sender);
        }
        conversation->typing = !conversation->typingMembers.isEmpty();
        m_changes->conversation(conversationId, ConversationChange::typing);
        notifyListeners();
        return;
    }
    if (op == QStringLiteral("grp_read")) {
        if (selfSync || !m_accountId)
            return;
        const auto targets = ctl.find("targets");
        if (targets == ctl.end() || !targets->is_array() || targets->empty())
            return;
        // The others are those in the group now. With A, B and C, reads from A and B only fill
        // readBy, and the one from C turns the message's status to read.
        const QStringList others = group.othersExcept(*m_accountId);
        bool grew = false;
        for (const Json& item : *targets) {
            const QString target = PayloadCodec::textForm(item);
            for (Message& message : conversation->messages) {
                if (!message.mine || message.wireId != target)
                    continue;
                // A repeated read changes nothing: no write, no change posted, and grew stays
                // false unless another target is new.
                if (!message.readBy.contains(sender)) {
                    message.readBy.insert(sender);
                    grew = true;
                    m_changes->updated(conversationId, message.id);
                    m_core->spawn(m_messageStore->setReadBy(conversationId, message.id, message.readBy));
                    bool all = true;
                    for (const QString& other : others)
                        all = all && message.readBy.contains(other);
                    if (all && message.status != MessageStatus::read) {
                        message.status = MessageStatus::read;
                        m_core->spawn(m_messageStore->updateMessageStatus(
                            conversationId, message.id, MessageStatus::read));
                    }
                }
                break;
            }
        }
        if (grew) {
            m_core->log(QStringLiteral("group"), QStringLiteral("read_in"),
                Json{{"from", shortId(sender)}, {"n", targets->size()}});
            notifyListeners();
        }
        return;
    }
    if (op == QStringLiteral("disappear")) {
        // Only an admin may change the timer for everyone. A copy from my own device was already
        // decided there.
        if (!selfSync && !group.isAdmin(sender))
            return;
        // The payload rules' reading: cut to 0..365 days, and a "sec" that is not a whole number
        // leaves the timer as it is.
        const std::optional<payload::Control> decoded = PayloadCodec::decodeControl(ctl);
        const auto* disappear = decoded ? std::get_if<payload::control::Disappear>(&*decoded) : nullptr;
        if (!disappear)
            return;
        const qint64 seconds = disappear->sec;
        // Zero is stored as no entry at all, which is also what _sendGroupText reads as 0 when it
        // falls back to the conversation's timer.
        if (seconds > 0)
            m_disappearingTimers.insert(conversationId, seconds);
        else
            m_disappearingTimers.remove(conversationId);
        m_core->spawn(_saveDisappearingMap());
        const QString who = selfSync ? QStringLiteral("You") : groupSenderLabel(sender);
        _insertSystemNotice(conversationId,
            seconds > 0 ? who + QStringLiteral(" set disappearing messages to ") + disappearLabel(seconds)
                        : who + QStringLiteral(" turned off disappearing messages"));
        m_core->log(QStringLiteral("group"), QStringLiteral("disappear_recv"), Json{{"sec", seconds}});
        m_changes->conversation(conversationId, ConversationChange::messages | ConversationChange::details);
        notifyListeners();
        return;
    }
    const Text target = textAt(ctl, "target");
    if (!target)
        return;
    Message* found = nullptr;
    for (Message& message : conversation->messages) {
        if (message.wireId == target) {
            found = &message;
            break;
        }
    }
    if (!found) {
        // The message may exist without being loaded, as the list in memory is trimmed. The row is
        // then changed directly.
        m_core->spawn(_applyGroupControlToDb(conversationId, sender, ctl, *target, selfSync));
        return;
    }
    // A target is named by wire id, which every member of the group knows, so the sender has to be
    // matched with the message's author. Unsend and edit require this; a reaction or a vote may
    // come from any member.
    const bool author = selfSync ? found->mine : (!found->mine && found->senderId == sender);
    bool applied = false;
    if (op == QStringLiteral("unsend")) {
        if (author) {
            // Id and media path are copied out first, because removeIf destroys the message that
            // found points to. For the same reason found is cleared afterwards, and the common end
            // below checks it before posting an update.
            const QString messageId = found->id;
            const Text mediaPath = found->mediaPath;
            conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
            m_core->spawn(m_storage->deleteSealed(mediaPath));
            m_core->spawn(m_messageStore->deleteMessage(conversationId, messageId));
            m_changes->removed(conversationId, messageId);
            applied = true;
            found = nullptr;
        }
    } else if (op == QStringLiteral("react")) {
        const Text emoji = textAt(ctl, "emoji");
        // Reactions are kept per account, so a new emoji replaces the earlier one of the same
        // person. An emoji over the limit is ignored and leaves the earlier one standing.
        const QString who = selfSync ? m_accountId.value_or(sender) : sender;
        if (!emoji || emoji->isEmpty()) {
            found->reactionsBy.remove(who);
            applied = true;
        } else if (reactionFits(*emoji)) {
            found->reactionsBy.insert(who, *emoji);
            applied = true;
        }
        if (applied)
            m_core->spawn(m_messageStore->setReactionsBy(conversationId, found->id, found->reactionsBy));
    } else if (op == QStringLiteral("edit")) {
        const Text text = textAt(ctl, "text");
        if (author && text && !text->trimmed().isEmpty() && !found->deleted) {
            found->text = *text;
            found->edited = true;
            m_core->spawn(m_messageStore->updateMessageText(conversationId, found->id, *text));
            applied = true;
        }
    } else if (op == QStringLiteral("poll_vote")) {
        if (found->mediaKind == MediaKind::poll) {
            std::optional<Json> poll = json::tryParse(found->text.toUtf8());
            const auto optIt = ctl.find("opt");
            // A missing or non-integer "opt" counts as -1 and so retracts. With 3 options, 0 to 2
            // are stored, any negative value removes the vote, and 3 is ignored.
            const qint64 opt = optIt != ctl.end() && optIt->is_number_integer() ? optIt->get<qint64>() : -1;
            if (poll && poll->is_object() && poll->contains("o") && (*poll)["o"].is_array()) {
                Json votes = poll->contains("v") && (*poll)["v"].is_object() ? (*poll)["v"] : Json::object();
                const std::string voter = (selfSync ? m_accountId.value_or(sender) : sender).toStdString();
                if (opt < 0) {
                    votes.erase(voter);
                    applied = true;
                } else if (opt < qint64((*poll)["o"].size())) {
                    votes[voter] = opt;
                    applied = true;
                }
                if (applied) {
                    (*poll)["v"] = votes;
                    found->text = QString::fromUtf8(json::dump(*poll));
                    m_core->spawn(m_messageStore->updateMessageText(conversationId, found->id, found->text));
                }
            }
        }
    }
    if (applied) {
        if (found)
            m_changes->updated(conversationId, found->id);
        m_core->log(QStringLiteral("group"), QStringLiteral("ctl_recv"), Json{{"op", op}});
        notifyListeners();
    }
}

// The counterpart of _applyGroupControl for a message that is in the database but not in memory.
// It checks authorship against the row's columns and posts no change, since nothing on display
// holds the message. An unknown wire id ends it quietly.
QCoro::Task<void> AppState::_applyGroupControlToDb(
    QString conversationId, QString sender, Json ctl, QString target, bool selfSync)
{
    const std::optional<DbRow> row = co_await m_messageStore->messageByWire(conversationId, target);
    if (!row)
        co_return;
    const bool mine = dbrow::isOne(*row, "mine");
    const bool author = selfSync ? mine : (!mine && dbrow::optionalText(*row, "sender_id") == sender);
    const QString op = textAt(ctl, "op").value_or(QString());
    const QString rowId = dbrow::optionalText(*row, "id").value_or(QString());
    if (op == QStringLiteral("unsend")) {
        if (!author)
            co_return;
        // Taken from the row before the row is deleted, as afterwards nothing would name the
        // sealed file any more.
        const std::optional<QString> mediaPath = dbrow::optionalText(*row, "media_path");
        co_await m_storage->deleteSealed(mediaPath);
        co_await m_messageStore->deleteMessage(conversationId, rowId);
    } else if (op == QStringLiteral("react")) {
        const Text emoji = textAt(ctl, "emoji");
        // The same bound as for a loaded message: 1 to 8 UTF-16 units, none or empty clears.
        if (emoji && !emoji->isEmpty() && !reactionFits(*emoji))
            co_return;
        // Held in a local: a conditional's temporary must not live across the suspension.
        std::optional<QString> reaction;
        if (emoji && !emoji->isEmpty())
            reaction = *emoji;
        co_await m_messageStore->setReaction(conversationId, rowId, reaction);
    } else if (op == QStringLiteral("edit")) {
        const Text text = textAt(ctl, "text");
        if (!author || !text || text->trimmed().isEmpty())
            co_return;
        co_await m_messageStore->updateMessageText(conversationId, rowId, *text);
    } else {
        co_return;
    }
    m_core->log(QStringLiteral("group"), QStringLiteral("ctl_db_apply"), Json{{"op", op}});
}

// Takes in what another device of this account did in a group: a metadata change, a control or a
// sent message, tried in that order. Except for metadata, the group must already be held here; no
// placeholder is made as for incoming texts.
QCoro::Task<void> AppState::_handleGroupSelfSync(Json grp, Json ss)
{
    const Text gid = textAt(grp, "id");
    if (!gid || gid->isEmpty())
        co_return;
    const QString me = m_accountId.value_or(QString());
    const auto metaIt = ss.find("meta");
    if (metaIt != ss.end() && metaIt->is_object()) {
        const auto epochIt = grp.find("e");
        const std::optional<qint64> epoch = groupmeta::epochFrom(epochIt == grp.end() ? Json() : *epochIt);
        if (!epoch)
            co_return;
        // The lambda captures nothing and gets everything as parameters. Parameters are copied
        // into the coroutine's frame, while captures would live in the temporary closure, which is
        // gone by the time a suspended coroutine resumes.
        m_core->spawn([](AppState* self, QString sender, QString id, qint64 e, Json meta,
                   Text sig) -> QCoro::Task<void> {
            co_await self->_adoptGroupMeta(sender, id, e, meta, sig);
        }(this, me, *gid, *epoch, *metaIt, textAt(ss, "sig")));
        co_return;
    }
    Conversation* conversation = _groupConvo(*gid);
    if (!conversation)
        co_return;
    const QString conversationId = conversation->contact.id;
    const auto ctlIt = ss.find("ctl");
    if (ctlIt != ss.end() && ctlIt->is_object()) {
        // Applied in this account's own name. The last argument marks it as self-sync, so a vote
        // or reaction is booked under my id and an edit reaches only messages of mine.
        _applyGroupControl(me, conversationId, *ctlIt, true);
        m_core->log(QStringLiteral("group"), QStringLiteral("selfsync_recv"), Json{{"kind", "ctl"}});
        co_return;
    }
    const Text mid = textAt(ss, "mid");
    // The copy may arrive more than once, and a wire id already held is then left alone.
    const bool known = co_await _alreadyHaveWire(conversationId, mid, true);
    conversation = conversationById(conversationId);
    if (!conversation || known)
        co_return;
    // Marked as mine and sent, since the other device did the sending. That is also why no unread
    // count, receipt or notification follows.
    Message message(
        m_outbox->newIncomingId("ss"), QString(), true, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.status = MessageStatus::sent;
    message.wireId = mid;
    Json logData{{"wire", mid.value_or(QString())}};
    bool fetch = false;
    const auto mediaIt = ss.find("media");
    const auto pollIt = ss.find("poll");
    const auto locIt = ss.find("loc");
    const std::optional<payload::Location> loc
        = locIt != ss.end() && locIt->is_object() ? PayloadCodec::decodeLocation(*locIt) : std::nullopt;
    if (mediaIt != ss.end() && mediaIt->is_object()) {
        const Json& media = *mediaIt;
        message.viewOnce = json::isTrue(media, "vo");
        const Text kindText = textAt(media, "kind");
        message.mediaKind = MediaVault::kindFrom(kindText);
        message.blobId = textAt(media, "blobId");
        if (message.blobId && !MediaVault::isBlobId(*message.blobId))
            message.blobId.reset();
        message.mediaKey = textAt(media, "key");
        message.contentType = textAt(media, "contentType");
        message.mediaName = textAt(media, "name");
        if (media.contains("size") && media["size"].is_number_integer())
            message.mediaSize = media["size"].get<qint64>();
        fetch = message.mediaKey.has_value();
        logData["kind"] = kindText.value_or(QString());
    } else if (pollIt != ss.end() && pollIt->is_object() && pollIt->contains("q")
        && (*pollIt)["q"].is_string() && pollIt->contains("o") && (*pollIt)["o"].is_array()) {
        // No limit on the options here: createGroupPoll checked their number on the device that
        // made the poll. Votes start empty and arrive as controls.
        message.text = QString::fromUtf8(
            json::dump(pollText(PayloadCodec::textForm((*pollIt)["q"]), optionTexts((*pollIt)["o"], -1))));
        message.mediaKind = MediaKind::poll;
        logData["kind"] = "poll";
    } else if (loc) {
        message.text = PayloadCodec::locationText(loc->lat, loc->lon);
        message.mediaKind = MediaKind::location;
        logData["kind"] = "loc";
    } else {
        const Text text = textAt(ss, "text");
        if (!text || text->isEmpty())
            co_return;
        message.text = *text;
        message.viewOnce = json::isTrue(ss, "vo");
        message.replyToText = textAt(ss, "reply");
    }
    conversation->messages.append(message);
    m_core->spawn(m_messageStore->insertMessage(conversationId, message));
    m_changes->appended(conversationId, message.id);
    notifyListeners();
    m_core->log(QStringLiteral("group"), QStringLiteral("selfsync_recv"), logData);
    if (fetch)
        m_media->fetchLater(conversationId, message.id, message.mediaKey);
}
