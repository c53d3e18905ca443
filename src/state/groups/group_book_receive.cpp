// Group messaging, the receiving side: group payloads (texts, media, polls, locations) with the group
// they make when it is not held yet, group controls (with the database fallback for messages that are
// not loaded) and the self-sync copies of what my other devices sent.
#include "state/groups/group_book.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/message_flow.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"

#include "core/clock.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "models/db_row.h"
#include "models/file_name.h"
#include "state/call_glue.h"
#include "state/groups/group_canonical.h"
#include "state/media/media_vault.h"
#include "state/messaging/message_notifier.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>

#include <limits>

namespace {

using statetext::shortId;
using statetext::textAt;

// A typing mark is taken down after this long even if the sender's "off" control does not arrive.
constexpr qint64 kTypingShowMs = 6000;
// Counted as QString::size() counts, in UTF-16 units: an emoji outside the basic plane takes two,
// so four of those fit and a fifth does not.
constexpr int kMaxReactionUnits = 8;

// Reads the options in order and stops once limit are held: with a limit of 3 and five entries,
// the first three come back. A negative limit takes the whole list.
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

// A poll vote's option: missing reads as a withdrawal (-1). Anything but a whole number within 64 bits
// (a text, a fraction, 1e300, a number past 2^63) is no option at all and is ignored, so a malformed
// vote never withdraws the voter's vote.
std::optional<qint64> voteOption(const Json& ctl)
{
    const auto it = ctl.find("opt");
    if (it == ctl.end())
        return -1;
    // The unsigned case has to come first, because is_number_integer() is also true for unsigned
    // values. Without the range check, 2^63 would be converted to a negative qint64, which
    // pollWithVote reads as a withdrawal.
    if (it->is_number_unsigned())
        return it->get<quint64>() <= quint64(std::numeric_limits<qint64>::max())
            ? std::optional(it->get<qint64>())
            : std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    return std::nullopt;
}

// An upper bound only, so an empty text fits too. Callers treat a missing or empty emoji as
// clearing the reaction before they ask here.
bool reactionFits(const QString& emoji)
{
    return emoji.size() <= kMaxReactionUnits;
}

// A poll's text with the voter's vote cast, changed or withdrawn (a negative option); none when the
// poll or the vote cannot be read, or the option is not one of the poll's.
std::optional<QString> pollWithVote(const QString& pollText, const Json& ctl, const std::string& voter)
{
    std::optional<Json> poll = json::tryParse(pollText.toUtf8());
    const std::optional<qint64> opt = voteOption(ctl);
    // The order of the tests matters: the poll is known to be an object holding "o" before "o" is
    // indexed.
    if (!opt || !poll || !poll->is_object() || !poll->contains("o") || !(*poll)["o"].is_array())
        return std::nullopt;
    // Works on a copy of the votes, and a missing or non-object "v" starts as an empty one, so the
    // first vote on a fresh poll needs no special case.
    Json votes = poll->contains("v") && (*poll)["v"].is_object() ? (*poll)["v"] : Json::object();
    // Votes are keyed by voter, so a second vote replaces the first. In a poll of three options, 2
    // is recorded, 3 yields nothing and -1 erases the entry. Withdrawing a vote that was not cast
    // still returns the poll, so the caller counts it as applied.
    if (*opt < 0)
        votes.erase(voter);
    else if (*opt < qint64((*poll)["o"].size()))
        votes[voter] = *opt;
    else
        return std::nullopt;
    (*poll)["v"] = votes;
    return QString::fromUtf8(json::dump(*poll));
}
} // namespace

// Takes one group payload through fixed stages: check the group id and epoch, adopt any metadata,
// find or make the conversation, check membership, then either apply a control or build a message
// for m_flow. The parameters are taken by value because the coroutine suspends and must own what
// it reads afterwards.
QCoro::Task<void> GroupBook::takeIn(QString sender, payload::Incoming in)
{
    if (!in.grp)
        co_return;
    const Json& grp = *in.grp;
    const auto idIt = grp.find("id");
    if (idIt == grp.end() || !idIt->is_string())
        co_return;
    const QString gid = QString::fromStdString(idIt->get<std::string>());
    const auto epochIt = grp.find("e");
    // A missing "e" is passed on as a null Json, so absent and unreadable epochs are judged in one
    // place. No epoch means the payload is dropped, even if it carries a good text.
    const std::optional<qint64> epoch = groupmeta::epochFrom(epochIt == grp.end() ? Json() : *epochIt);
    if (gid.isEmpty() || !epoch) {
        m_core.log(
            QStringLiteral("group"), QStringLiteral("drop_malformed"), Json{{"from", shortId(sender)}});
        co_return;
    }
    // Metadata comes before the lookup and the membership check, so both see the group as it
    // stands after adoption. Metadata that is refused drops the whole payload, including any text
    // sent with it.
    if (in.grpMeta && !co_await adoptMeta(sender, gid, *epoch, *in.grpMeta, in.sig)) {
        m_core.log(
            QStringLiteral("group"), QStringLiteral("drop_malformed"), Json{{"from", shortId(sender)}});
        co_return;
    }
    Conversation* conversation = conversationOf(gid);
    if (!conversation) {
        // Controls, media, polls and locations with an empty body end here when the group is not
        // held. So does a payload whose metadata was accepted but left no conversation behind.
        if (in.body.isEmpty() || in.grpMeta)
            co_return; // only a text makes a group I do not hold
        // A provisional group built from what the envelope tells: the sender stands as creator and
        // sole admin, at epoch 0, under a generic name.
        Group group;
        group.gid = gid;
        group.name = QStringLiteral("Group");
        if (ownAccountId())
            group.members << *ownAccountId();
        group.members << sender;
        group.admins = {sender};
        group.createdBy = sender;
        group.epoch = 0;
        const QString made = attachConversation(group).contact.id;
        m_changes.post(ChangeKind::groups);
        m_changes.conversation(made, ConversationChange::added | ConversationChange::order);
        m_upward.notify();
        // Looked up again by group id after the change posts, so the code below works on the
        // conversation as the book now holds it.
        conversation = conversationOf(gid);
        if (!conversation)
            co_return;
    }
    // A copy, not a reference into the conversation: the id is still needed after the suspension
    // below, when the pointer may no longer be valid.
    const QString conversationId = conversation->contact.id;
    // Also before any metadata: a group a text made holds only its first sender and me, so a third
    // account is not heard until the creator names it.
    if (!conversation->group->isMember(sender)) {
        m_core.log(
            QStringLiteral("group"), QStringLiteral("drop_nonmember"), Json{{"from", shortId(sender)}});
        co_return;
    }
    // A control ends the payload: any body, media or poll beside it is not read, and neither the
    // duplicate check nor the receipt below applies to it.
    if (in.ctl) {
        applyControl(sender, conversationId, *in.ctl);
        co_return;
    }
    const Text mid = in.mid;
    const bool known = co_await m_flow.alreadyHaveWire(conversationId, mid, false);
    // The conversation may have been removed or moved while the check was suspended, so the old
    // pointer must not be used past this point.
    conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group)
        co_return;
    // A message already held is not stored a second time, but its receipt is sent again, so a
    // sender who repeats a message still gets an answer.
    if (known) {
        m_flow.sendDeliveredReceipt(sender, mid);
        co_return;
    }
    // The time is this device's clock at receipt, not a time claimed by the sender.
    Message message(
        m_outbox.newIncomingId("in"), QString(), false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.wireId = mid;
    message.senderId = sender;
    message.status = MessageStatus::read;
    NotificationBody body;
    Json logData{{"wire", mid.value_or(QString())}};
    QString logAction = QStringLiteral("recv");
    // Checked up front because the branches below are tried in the order media, poll, location,
    // text. A poll or location that cannot be read falls through to the text branch, where an
    // empty body drops it.
    const auto pollOk = in.poll && in.poll->contains("q") && (*in.poll)["q"].is_string()
        && in.poll->contains("o") && (*in.poll)["o"].is_array();
    const std::optional<payload::Location> loc
        = in.loc ? PayloadCodec::decodeLocation(*in.loc) : std::nullopt;
    if (in.media) {
        const Json& media = *in.media;
        const Text kindText = textAt(media, "kind");
        MediaVault::describe(message, media, m_core.nowMs());
        body = MediaVault::notificationText(message);
        logAction = QStringLiteral("media_recv");
        logData["kind"] = kindText.value_or(QString());
    } else if (pollOk) {
        // Options past the maximum are cut off and the poll is kept. With fewer than the minimum
        // the whole message is dropped before anything is stored or logged.
        const QStringList options = optionTexts((*in.poll)["o"], kMaxPollOptions);
        if (options.size() < kMinPollOptions)
            co_return;
        // A poll lives in the message's text as JSON. Votes are later written into that same text
        // by pollWithVote, so the "o" array it checks has to come from here.
        message.text
            = QString::fromUtf8(json::dump(pollRecord(PayloadCodec::textForm((*in.poll)["q"]), options)));
        message.mediaKind = MediaKind::poll;
        body = NotificationBody::word("notif_poll", "\U0001F4CA Poll");
        logAction = QStringLiteral("poll_recv");
    } else if (loc) {
        message.text = PayloadCodec::locationText(loc->lat, loc->lon);
        message.mediaKind = MediaKind::location;
        message.expiresAt = payload::expiryMs(m_core.nowMs(), in.ttl);
        body = NotificationBody::word("notif_location", "Location");
        logData["kind"] = "loc";
    } else {
        if (in.body.isEmpty())
            co_return;
        message.text = in.body;
        message.viewOnce = in.viewOnce;
        message.replyToText = in.reply;
        message.expiresAt = payload::expiryMs(m_core.nowMs(), in.ttl);
        // The text of a view-once message is kept out of the notice, which stays at its default
        // value.
        if (!in.viewOnce)
            body = in.body;
    }
    // Everything gathered above is handed over in one piece. message and logData are moved from
    // here and must not be read afterwards.
    ReceivedMessage received;
    received.from = sender;
    received.conversationId = conversationId;
    received.message = std::move(message);
    received.logCategory = QStringLiteral("group");
    received.logAction = logAction;
    received.log = std::move(logData);
    received.notice = body;
    co_await m_flow.takeIn(std::move(received));
}

// Sorts a control by its "op" and passes it to one handler; takeIn and takeInSelfSync both end up
// here. With selfSync set, the control comes from another device of this account, so the
// membership check is skipped and the handlers treat the action as my own.
void GroupBook::applyControl(
    const QString& sender, const QString& conversationId, const Json& ctl, bool selfSync)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || (!selfSync && !conversation->group->isMember(sender)))
        return;
    // A copy of the group, so the handlers judge membership and admin rights by one fixed state
    // while they change the conversation.
    const Group group = *conversation->group;
    // A missing "op" becomes an empty text, matches none of the cases below and reaches the
    // message handler, where it changes nothing.
    const QString op = textAt(ctl, "op").value_or(QString());
    // What a member's other device did itself needs no call, typing or read mark here.
    if (op == QStringLiteral("gcall")) {
        if (!selfSync)
            applyGroupCallControl(sender, conversationId, group, ctl);
        return;
    }
    if (op == QStringLiteral("typing")) {
        if (!selfSync)
            applyTypingControl(sender, conversationId, *conversation, ctl);
        return;
    }
    if (op == QStringLiteral("grp_read")) {
        if (!selfSync)
            applyGroupReadControl(sender, conversationId, *conversation, group, ctl);
        return;
    }
    if (op == QStringLiteral("disappear")) {
        applyDisappearControl(sender, conversationId, group, ctl, selfSync);
        return;
    }
    applyMessageControl(sender, conversationId, *conversation, op, ctl, selfSync);
}

// A group call's invite, join or leave: the call engine takes it; a call that starts running is told.
void GroupBook::applyGroupCallControl(
    const QString& sender, const QString& conversationId, const Group& group, const Json& ctl)
{
    // The call belongs to the group the envelope came through, which the sender is a member of;
    // a control naming another group would steer a call there.
    if (textAt(ctl, "gid") != group.gid) {
        m_core.log(
            QStringLiteral("group"), QStringLiteral("gcall_wrong_group"), Json{{"from", shortId(sender)}});
        return;
    }
    const Text cid = textAt(ctl, "cid");
    // Has to be read before the engine gets the control, as it is the "before" half of the
    // comparison. With no call running, an invite for call A that leaves A running counts as
    // started; with A already running, the same invite does not.
    const bool running = m_calls.groupEngine().infoFor(group.gid).has_value();
    m_core.spawn(m_calls.groupEngine().handleCtl(sender, ctl));
    // One notice per call that starts running: an invite that replaces or repeats a running call,
    // or names one that ended, tells nothing new.
    const std::optional<GroupCallInfo> info = m_calls.groupEngine().infoFor(group.gid);
    const bool started = !running && info && cid && info->cid == *cid;
    if (textAt(ctl, "kind") == QStringLiteral("invite") && started) {
        const bool video = json::isTrue(ctl, "video");
        m_conversations.insertSystemNotice(conversationId,
            senderLabel(sender) + QStringLiteral(" started a ")
                + (video ? QStringLiteral("video ") : QString()) + QStringLiteral("call"));
        m_notifier.notifyMessage(conversationId,
            video ? NotificationBody::word(
                "notif_group_video_call", "\U0001F3A5 Group call started \u2014 join from the chat")
                  : NotificationBody::word(
                      "notif_group_call", "\U0001F4DE Group call started \u2014 join from the chat"));
        m_upward.notify();
    }
}

void GroupBook::applyTypingControl(
    const QString& sender, const QString& conversationId, Conversation& conversation, const Json& ctl)
{
    if (json::isTrue(ctl, "on")) {
        conversation.typingMembers.insert(sender);
        // Timers that have run out are cleared when the next "on" comes in, which keeps the list
        // from growing. They are not removed from inside their own callback, where the timer would
        // be destroyed while it is running.
        std::erase_if(m_typingTimers, [](const std::shared_ptr<Timer>& t) { return !t->isActive(); });
        auto timer = std::make_shared<Timer>(&m_core.clock());
        m_typingTimers.push_back(timer);
        // The callback captures ids, not the conversation reference, because the conversation may
        // be gone when it runs. It looks the conversation up again instead.
        timer->start(kTypingShowMs, [this, conversationId, sender] {
            Conversation* live = m_conversations.conversationById(conversationId);
            // If an "off" already took the sender out, remove() returns false and no second change
            // is posted.
            if (!live || !live->typingMembers.remove(sender))
                return;
            live->typing = !live->typingMembers.isEmpty();
            m_changes.conversation(conversationId, ConversationChange::typing);
            m_upward.notify();
        });
    } else {
        conversation.typingMembers.remove(sender);
    }
    // The flag is derived from the set and has to be recomputed after every change to it. If A and
    // B are typing and A stops, it stays true until B is out as well.
    conversation.typing = !conversation.typingMembers.isEmpty();
    m_changes.conversation(conversationId, ConversationChange::typing);
    m_upward.notify();
}

// Read marks of own messages: each one is read once every other member has read it.
void GroupBook::applyGroupReadControl(const QString& sender, const QString& conversationId,
    Conversation& conversation, const Group& group, const Json& ctl)
{
    // Without my own account id, "every other member" cannot be worked out, so the marks are left
    // alone.
    if (!ownAccountId())
        return;
    const auto targets = ctl.find("targets");
    if (targets == ctl.end() || !targets->is_array() || targets->empty())
        return;
    // Taken from the current members. Someone who has left no longer holds a message back from
    // being read, and an old mark of theirs does no harm.
    const QStringList others = group.othersExcept(*ownAccountId());
    bool grew = false;
    for (const Json& item : *targets) {
        const QString target = PayloadCodec::textForm(item);
        for (Message& message : conversation.messages) {
            // Read marks count for my own messages only; a target naming someone else's message is
            // passed over.
            if (!message.mine || message.wireId != target)
                continue;
            // A repeated mark from the same member changes nothing and causes no write.
            if (!message.readBy.contains(sender)) {
                message.readBy.insert(sender);
                grew = true;
                m_changes.updated(conversationId, message.id);
                m_core.spawn(m_messageStore.setReadBy(conversationId, message.id, message.readBy));
                // In a group of me, A and B, a mark from A is stored but leaves the status as it
                // was. The later mark from B completes the set and turns the message to read.
                bool all = true;
                for (const QString& other : others)
                    all = all && message.readBy.contains(other);
                if (all && message.status != MessageStatus::read) {
                    message.status = MessageStatus::read;
                    m_core.spawn(
                        m_messageStore.updateMessageStatus(conversationId, message.id, MessageStatus::read));
                }
            }
            // At most one message is marked per target, so the search ends at the first match,
            // whether or not the mark was new.
            break;
        }
    }
    // One log entry and one notification for the whole batch, and none if it brought nothing new.
    // "n" counts the targets named, not the marks added.
    if (grew) {
        m_core.log(QStringLiteral("group"), QStringLiteral("read_in"),
            Json{{"from", shortId(sender)}, {"n", targets->size()}});
        m_upward.notify();
    }
}

// A new timer for disappearing messages, set by an admin (or by this account on another device).
void GroupBook::applyDisappearControl(
    const QString& sender, const QString& conversationId, const Group& group, const Json& ctl, bool selfSync)
{
    // Rights are checked against the sender of the envelope. My own other device is let through
    // without the check.
    if (!selfSync && !group.isAdmin(sender))
        return;
    // The payload rules' reading: cut to 0..365 days, and a "sec" that is not a whole number
    // leaves the timer as it is.
    const std::optional<payload::Control> decoded = PayloadCodec::decodeControl(ctl);
    // get_if gives null when the control decoded to some other kind, which is treated like one
    // that did not decode.
    const auto* disappear = decoded ? std::get_if<payload::control::Disappear>(&*decoded) : nullptr;
    if (!disappear)
        return;
    // Zero means off and picks the second wording of the notice below.
    const qint64 seconds = disappear->sec;
    m_conversations.setTimer(conversationId, seconds);
    const QString who = selfSync ? QStringLiteral("You") : senderLabel(sender);
    m_conversations.insertSystemNotice(conversationId,
        seconds > 0 ? who + QStringLiteral(" set disappearing messages to ")
                + ConversationBook::disappearLabel(seconds)
                    : who + QStringLiteral(" turned off disappearing messages"));
    m_core.log(QStringLiteral("group"), QStringLiteral("disappear_recv"), Json{{"sec", seconds}});
    m_changes.conversation(conversationId, ConversationChange::details);
    m_upward.notify();
}

// A control aimed at one message (unsend, react, edit, a poll vote): applied to the message when it is
// loaded, otherwise to its stored row.
void GroupBook::applyMessageControl(const QString& sender, const QString& conversationId,
    Conversation& conversation, const QString& op, const Json& ctl, bool selfSync)
{
    const Text target = textAt(ctl, "target");
    if (!target)
        return;
    Message* found = nullptr;
    for (Message& message : conversation.messages) {
        if (message.wireId == target) {
            found = &message;
            break;
        }
    }
    if (!found) {
        // The coroutine takes its arguments by value, so it owns the control and ids after this
        // call and the caller's references have ended.
        m_core.spawn(applyControlToDb(conversationId, sender, ctl, *target, selfSync));
        return;
    }
    // Unsend and edit require authorship; reactions and poll votes do not. For a member that means
    // a message not mine whose stored sender is that member, for a self-sync copy a message of
    // mine.
    const bool author = selfSync ? found->mine : (!found->mine && found->senderId == sender);
    bool applied = false;
    if (op == QStringLiteral("unsend")) {
        if (author) {
            // The id and media path are copied out first, because removeIf destroys the message
            // that found points to.
            const QString messageId = found->id;
            const Text mediaPath = found->mediaPath;
            conversation.messages.removeIf([&](const Message& m) { return m.id == messageId; });
            m_core.spawn(m_storage.deleteSealed(mediaPath));
            m_core.spawn(m_messageStore.deleteMessage(conversationId, messageId));
            m_changes.removed(conversationId, messageId);
            applied = true;
            // The pointer now refers to a removed element. Clearing it makes the shared ending
            // below skip the "updated" change; "removed" has been posted already.
            found = nullptr;
        }
    } else if (op == QStringLiteral("react")) {
        const Text emoji = textAt(ctl, "emoji");
        // Reactions are keyed by account, so each account holds one per message and a new emoji
        // replaces its last one.
        const QString who = selfSync ? ownAccountId().value_or(sender) : sender;
        if (!emoji || emoji->isEmpty()) {
            found->reactionsBy.remove(who);
            applied = true;
        } else if (reactionFits(*emoji)) {
            found->reactionsBy.insert(who, *emoji);
            applied = true;
        }
        // An emoji that is too long leaves applied false, so the earlier reaction stays and
        // nothing is written.
        if (applied)
            m_core.spawn(m_messageStore.setReactionsBy(conversationId, found->id, found->reactionsBy));
    } else if (op == QStringLiteral("edit")) {
        const Text text = textAt(ctl, "text");
        // An edit needs some visible text: one of nothing but spaces is ignored, though accepted
        // text is stored untrimmed. A message marked deleted cannot be edited back into view.
        if (author && text && !text->trimmed().isEmpty() && !found->deleted) {
            found->text = *text;
            found->edited = true;
            m_core.spawn(m_messageStore.updateMessageText(conversationId, found->id, *text));
            applied = true;
        }
    } else if (op == QStringLiteral("poll_vote")) {
        if (found->mediaKind == MediaKind::poll) {
            const std::string voter = (selfSync ? ownAccountId().value_or(sender) : sender).toStdString();
            const std::optional<QString> voted = pollWithVote(found->text, ctl, voter);
            // No result means an unreadable poll or an option outside it; the poll's text then
            // stays as it was.
            if (voted) {
                applied = true;
                found->text = *voted;
                m_core.spawn(m_messageStore.updateMessageText(conversationId, found->id, found->text));
            }
        }
    }
    // A control that was refused or had no effect ends silently, with no change posted, no log
    // entry and no notification.
    if (applied) {
        if (found)
            m_changes.updated(conversationId, found->id);
        m_core.log(QStringLiteral("group"), QStringLiteral("ctl_recv"), Json{{"op", op}});
        m_upward.notify();
    }
}

// The counterpart of applyMessageControl for a message that is not loaded: it reads the row by
// wire id, decides authorship from the row's columns and writes straight to the store. No change
// is posted, since no loaded message is altered.
QCoro::Task<void> GroupBook::applyControlToDb(
    QString conversationId, QString sender, Json ctl, QString target, bool selfSync)
{
    const std::optional<DbRow> row = co_await m_messageStore.messageByWire(conversationId, target);
    if (!row)
        co_return;
    const bool mine = dbrow::isOne(*row, "mine");
    // The same authorship rule as for a loaded message. A row without a sender id matches no
    // sender, so it cannot pass as another member's own message.
    const bool author = selfSync ? mine : (!mine && dbrow::optionalText(*row, "sender_id") == sender);
    const QString op = textAt(ctl, "op").value_or(QString());
    const QString rowId = dbrow::optionalText(*row, "id").value_or(QString());
    if (op == QStringLiteral("unsend")) {
        if (!author)
            co_return;
        // The path is known only from the row, so the sealed media is deleted while the row is
        // still there and the row goes last.
        const std::optional<QString> mediaPath = dbrow::optionalText(*row, "media_path");
        co_await m_storage.deleteSealed(mediaPath);
        co_await m_messageStore.deleteMessage(conversationId, rowId);
    } else if (op == QStringLiteral("react")) {
        const Text emoji = textAt(ctl, "emoji");
        // The same bound as for a loaded message: 1 to 8 UTF-16 units, none or empty clears.
        if (emoji && !emoji->isEmpty() && !reactionFits(*emoji))
            co_return;
        // Held in a local: a conditional's temporary must not live across the suspension.
        std::optional<QString> reaction;
        if (emoji && !emoji->isEmpty())
            reaction = *emoji;
        co_await m_messageStore.setReaction(conversationId, rowId, reaction);
    } else if (op == QStringLiteral("edit")) {
        const Text text = textAt(ctl, "text");
        if (!author || !text || text->trimmed().isEmpty())
            co_return;
        co_await m_messageStore.updateMessageText(conversationId, rowId, *text);
    } else {
        co_return;
    }
    // Reached only after a write was requested; the refused cases above have returned before it.
    m_core.log(QStringLiteral("group"), QStringLiteral("ctl_db_apply"), Json{{"op", op}});
}

// Takes in what another device of this account did in a group. Metadata is tried first, then a
// control, then a message, and the first that is present ends the call. Unlike takeIn, it makes no
// group from a text: without a held conversation the copy is dropped.
QCoro::Task<void> GroupBook::takeInSelfSync(Json grp, Json ss)
{
    const Text gid = textAt(grp, "id");
    if (!gid || gid->isEmpty())
        co_return;
    const QString me = ownAccountId().value_or(QString());
    const auto metaIt = ss.find("meta");
    if (metaIt != ss.end() && metaIt->is_object()) {
        const auto epochIt = grp.find("e");
        const std::optional<qint64> epoch = groupmeta::epochFrom(epochIt == grp.end() ? Json() : *epochIt);
        if (!epoch)
            co_return;
        // The lambda captures nothing and gets everything as parameters on purpose. The closure is
        // a temporary that is gone once this statement ends, while a coroutine's parameters are
        // copied into its frame and last until it finishes.
        m_core.spawn([](GroupBook* self, QString sender, QString id, qint64 e, Json meta,
                         Text sig) -> QCoro::Task<void> {
            co_await self->adoptMeta(sender, id, e, meta, sig);
        }(this, me, *gid, *epoch, *metaIt, textAt(ss, "sig")));
        co_return;
    }
    Conversation* conversation = conversationOf(*gid);
    if (!conversation)
        co_return;
    const QString conversationId = conversation->contact.id;
    const auto ctlIt = ss.find("ctl");
    if (ctlIt != ss.end() && ctlIt->is_object()) {
        // The last argument marks the control as my own, so it skips the membership check and
        // authorship is judged by the message being mine.
        applyControl(me, conversationId, *ctlIt, true);
        m_core.log(QStringLiteral("group"), QStringLiteral("selfsync_recv"), Json{{"kind", "ctl"}});
        co_return;
    }
    const Text mid = textAt(ss, "mid");
    const bool known = co_await m_flow.alreadyHaveWire(conversationId, mid, true);
    // Fetched again after the suspension for the same reason as in takeIn. A copy already held
    // just ends here; no receipt is sent, as the message is my own.
    conversation = m_conversations.conversationById(conversationId);
    if (!conversation || known)
        co_return;
    // Built as my own message with status sent, so that later read marks from the members can find
    // it by its wire id and raise it to read.
    Message message(
        m_outbox.newIncomingId("ss"), QString(), true, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.status = MessageStatus::sent;
    message.wireId = mid;
    Json logData{{"wire", mid.value_or(QString())}};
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
        // A blob id of the wrong form is cleared, but the message is kept with its other media
        // details.
        if (message.blobId && !MediaVault::isBlobId(*message.blobId))
            message.blobId.reset();
        message.mediaKey = textAt(media, "key");
        message.contentType = textAt(media, "contentType");
        const Text sentName = textAt(media, "name");
        message.mediaName = sentName ? filename::received(*sentName) : std::nullopt;
        // A size that is missing, a text or a fraction is skipped and the field keeps its default.
        if (media.contains("size") && media["size"].is_number_integer())
            message.mediaSize = media["size"].get<qint64>();
        logData["kind"] = kindText.value_or(QString());
    } else if (pollIt != ss.end() && pollIt->is_object() && pollIt->contains("q")
        && (*pollIt)["q"].is_string() && pollIt->contains("o") && (*pollIt)["o"].is_array()) {
        // No limit on the options here, and no minimum either, unlike a poll from another member:
        // the record keeps the full list the other device sent, so option numbers in later votes
        // match.
        message.text = QString::fromUtf8(
            json::dump(pollRecord(PayloadCodec::textForm((*pollIt)["q"]), optionTexts((*pollIt)["o"], -1))));
        message.mediaKind = MediaKind::poll;
        logData["kind"] = "poll";
    } else if (loc) {
        message.text = PayloadCodec::locationText(loc->lat, loc->lon);
        message.mediaKind = MediaKind::location;
        logData["kind"] = "loc";
    } else {
        // The last resort: a copy with no readable media, poll or location must carry a text, or
        // nothing is stored.
        const Text text = textAt(ss, "text");
        if (!text || text->isEmpty())
            co_return;
        message.text = *text;
        message.viewOnce = json::isTrue(ss, "vo");
        message.replyToText = textAt(ss, "reply");
    }
    ReceivedMessage received;
    received.from = me;
    received.conversationId = conversationId;
    received.message = std::move(message);
    // Tells the shared intake that this is my own message. No notice is filled in, unlike in
    // takeIn.
    received.own = true;
    received.logCategory = QStringLiteral("group");
    received.logAction = QStringLiteral("selfsync_recv");
    received.log = std::move(logData);
    co_await m_flow.takeIn(std::move(received));
}
