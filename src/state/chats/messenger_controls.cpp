// The 1:1 controls a peer sends inside an encrypted payload: one branch per operation, applied to the
// conversation with that peer. Controls that name a message that is not loaded fall back to its row.
#include "state/chats/messenger.h"

#include "calls/call_bounds.h"
#include "data/message_store.h"
#include "diag/event_log.h"
#include "state/account/account.h"
#include "state/call_glue.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_keeper.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

namespace {

using statetext::shortId;
using statetext::textAt;

} // namespace

// --- 1:1 controls ---

QCoro::Task<void> Messenger::answerStrangerCall(QString from, Json control)
{
    const std::optional<payload::Control> decoded = PayloadCodec::decodeControl(control);
    const auto* call = decoded ? std::get_if<payload::control::Call>(&*decoded) : nullptr;
    if (!call || call->kind != QStringLiteral("offer") || !call->callId
        || call->callId->size() > callbounds::kMaxCallIdLength || !m_relay.channel()
        || m_account.accountId() == from)
        co_return;
    // An offer that waited at the relay past its ring time is history: nobody is calling any more. One
    // dated ahead of any plausible clock is no call either.
    if (const auto ts = call->fields.find("ts"); ts != call->fields.end() && ts->is_number()) {
        if (!callbounds::offerTimeAcceptable(
                ts->get<double>(), m_core.nowMs() / 1000, CallEngine::kMaxOfferAgeSeconds))
            co_return;
    }
    // A stranger that calls again and again is answered and logged once a minute.
    const std::optional<int> folded = m_calls.admitStrangerOffer(from);
    if (!folded)
        co_return;
    Json end = Json::object();
    end["op"] = "call";
    end["kind"] = "end";
    end["callId"] = *call->callId;
    end["reason"] = CallEngine::kUnreachableEndReason;
    m_calls.recordUnreachableCall(from, call->video);
    m_core.log(QStringLiteral("call"), QStringLiteral("stranger_offer"),
        Json{{"from", shortId(from)}, {"v", call->video}, {"folded", *folded}});
    // Sent apart from this delivery: the caller's session stays locked until the offer is taken in,
    // so sealing the answer inside it would wait for itself.
    m_core.spawn(sealEnd(from, json::dump(Json{{"ctl", end}})));
}

QCoro::Task<void> Messenger::sealEnd(QString to, QByteArray plaintext)
{
    co_await m_courier.sealFanOut(std::move(to), std::move(plaintext), QStringLiteral("none"), QString());
}

QCoro::Task<void> Messenger::askSessionRestart(QString peer, QString device)
{
    std::optional<Json> ask = co_await m_sessions.maybeRekey(peer, device);
    if (!ask)
        co_return;
    const int tries = m_sessions.rekeyTries().valueOr(peer + QLatin1Char('|') + device, 0);
    co_await sendControl(m_conversations.connectedConversationFor(peer), std::move(*ask));
    m_core.log(
        QStringLiteral("device"), QStringLiteral("rekey_sent"), Json{{"to", shortId(peer)}, {"try", tries}});
}

QCoro::Task<void> Messenger::applyControl(QString from, Json control, Text sdev)
{
    Q_UNUSED(sdev);
    const Conversation* connected = m_conversations.findConnected(from);
    if (!connected) {
        // No conversation is made for a control. A call from an account this one never wrote to or
        // added does not ring; the caller is told why, and the call is in the history.
        co_await answerStrangerCall(from, control);
        co_return;
    }
    const QString conversationId = connected->contact.id;
    const QString peer = connected->contact.accountId.value_or(from);
    const Text op = textAt(control, "op");
    const std::optional<payload::Control> decoded = PayloadCodec::decodeControl(control);
    if (!op || !decoded)
        co_return; // a control with a missing field or a field of the wrong type is ignored

    // One branch per operation; a branch that returns early does not notify.
    if (const auto* call = std::get_if<payload::control::Call>(&*decoded)) {
        const bool refused = call->kind == QStringLiteral("offer")
            && (call->video ? m_trust.blocksVideo(from) : m_trust.blocksAudio(from));
        if (refused) {
            if (call->callId && call->callId->size() <= callbounds::kMaxCallIdLength)
                m_calls.sendBusy(from, *call->callId);
            m_core.log(QStringLiteral("trust"), QStringLiteral("call_block_busy"),
                Json{{"from", shortId(from)}, {"v", call->video}});
            co_return;
        }
        co_await m_calls.engine().handleCtl(from, call->fields);
        co_return;
    }
    if (const auto* protect = std::get_if<payload::control::Protect>(&*decoded)) {
        m_trust.setProtectedByPeer(peer, protect->on);
        m_core.log(QStringLiteral("trust"),
            protect->on ? QStringLiteral("peer_protect_on") : QStringLiteral("peer_protect_off"),
            Json{{"from", shortId(from)}});
        // The open conversation's screen security and header follow the peer's protection.
        m_changes.conversation(conversationId, ConversationChange::details);
        m_upward.notify();
        co_return;
    }
    if (std::holds_alternative<payload::control::Screenshot>(*decoded)) {
        m_trust.raiseScreenshotAlert(peer);
        m_core.log(QStringLiteral("trust"), QStringLiteral("peer_screenshot"), Json{{"from", shortId(from)}});
        // The alert shows in the conversation with the peer.
        m_changes.conversation(conversationId, ConversationChange::details);
        m_upward.notify();
        co_return;
    }
    if (const auto* list = std::get_if<payload::control::DeviceList>(&*decoded)) {
        m_peers.applyDeviceList(peer, *list);
        // What is known of the contact changed; nothing a conversation shows does.
        m_changes.post(ChangeKind::contacts);
        m_upward.notify();
        co_return;
    }
    if (const auto* rekey = std::get_if<payload::control::Rekey>(&*decoded)) {
        // A repair asked of another of my devices is that device's business.
        if (rekey->sdev && rekey->sdev != m_devices.myDeviceId())
            co_return;
        m_core.spawn(m_courier.restartDeviceSession(peer, rekey->dev));
        m_core.log(QStringLiteral("device"), QStringLiteral("rekey_recv"),
            Json{{"from", shortId(from)}, {"dev", rekey->dev}});
        co_return;
    }
    if (std::holds_alternative<payload::control::RekeyPing>(*decoded))
        co_return;
    if (*op == QLatin1String("disappear")) {
        m_conversations.applyDisappearControl(conversationId, control);
        co_return;
    }
    if (*op == QLatin1String("story_view") || *op == QLatin1String("story_react")) {
        m_stories.applyControl(from, control);
        co_return;
    }

    co_await applyMessageControl(conversationId, *op, control);
}

// A control aimed at one message of the conversation: applied to the message when it is loaded,
// otherwise to its stored row.
QCoro::Task<void> Messenger::applyMessageControl(QString conversationId, QString op, Json control)
{
    const Text target = textAt(control, "target");
    if (!target)
        co_return;
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        co_return;
    Message* message = nullptr;
    for (Message& m : conversation->messages) {
        if (m.wireId == target) {
            message = &m;
            break;
        }
    }
    if (!message) {
        co_await applyControlToRow(conversationId, op, control, *target);
        co_return;
    }
    const Text editText = textAt(control, "text");
    const bool editable = editText && !editText->trimmed().isEmpty();
    const QString messageId = message->id;
    if (op == QLatin1String("unsend")) {
        if (message->mine)
            co_return;
        const Text path = message->mediaPath;
        conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
        m_core.spawn(m_messageStore.deleteMessage(conversationId, messageId));
        m_core.spawn(m_media.releaseFile(path));
    } else if (op == QLatin1String("react")) {
        message->reaction = textAt(control, "emoji");
        m_core.spawn(m_messageStore.setReaction(conversationId, messageId, message->reaction));
    } else if (op == QLatin1String("edit")) {
        // The sender's own rules hold on receipt too: a payment request, a location, a view-once or
        // a deleted message is never rewritten.
        if (message->mine || !editable || message->deleted || message->viewOnce
            || message->mediaKind != MediaKind::none)
            co_return;
        message->text = *editText;
        message->edited = true;
        m_core.spawn(m_messageStore.updateMessageText(conversationId, messageId, *editText));
    } else if (op == QLatin1String("pay_done")) {
        if (message->mediaKind != MediaKind::pay)
            co_return;
        std::optional<Json> pay = json::tryParse(message->text.toUtf8());
        if (!pay || !pay->is_object())
            co_return;
        (*pay)["paid"] = true;
        message->text = QString::fromUtf8(json::dump(*pay));
        m_core.spawn(m_messageStore.updateMessageText(conversationId, messageId, message->text));
        m_core.log(QStringLiteral("pay"), QStringLiteral("marked_paid"), Json{{"wire", *target}});
    } else {
        co_return;
    }
    if (op == QLatin1String("unsend"))
        m_changes.removed(conversationId, messageId);
    else
        m_changes.updated(conversationId, messageId);
    m_upward.notify();
}

// A control whose message is not loaded: its stored row, under the same rules.
QCoro::Task<void> Messenger::applyControlToRow(
    QString conversationId, QString op, Json control, QString target)
{
    const Text editText = textAt(control, "text");
    const bool editable = editText && !editText->trimmed().isEmpty();
    const std::optional<DbRow> row = co_await m_messageStore.messageByWire(conversationId, target);
    if (!row) {
        m_core.log(QStringLiteral("msg"), QStringLiteral("ctl_db_miss"), Json{{"op", op}});
        co_return;
    }
    const Message stored = MessageStore::_messageFromRow(*row);
    bool applied = true;
    if (op == QLatin1String("unsend") && !stored.mine) {
        co_await m_messageStore.deleteMessage(conversationId, stored.id);
        co_await m_media.releaseFile(stored.mediaPath);
    } else if (op == QLatin1String("react")) {
        co_await m_messageStore.setReaction(conversationId, stored.id, textAt(control, "emoji"));
    } else if (op == QLatin1String("edit") && !stored.mine && editable && !stored.deleted && !stored.viewOnce
        && stored.mediaKind == MediaKind::none) {
        co_await m_messageStore.updateMessageText(conversationId, stored.id, *editText);
    } else {
        applied = false;
    }
    m_core.log(QStringLiteral("msg"),
        applied ? QStringLiteral("ctl_db_apply") : QStringLiteral("ctl_db_miss"), Json{{"op", op}});
}
