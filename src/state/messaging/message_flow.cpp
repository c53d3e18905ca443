// The flow every conversation's messages share: the send refusal, new own texts, the one append for
// own sends, controls to a 1:1 peer, the receiving tail and the check for a wire id taken in before.
#include "state/messaging/message_flow.h"

#include "core/clock.h"
#include "data/message_store.h"
#include "diag/event_log.h"
#include "net/relay_channel.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/message_notifier.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>

namespace {

using statetext::errorText;
using statetext::shortId;

// How long a send made during start-up waits for the data before it is refused.
constexpr qint64 kSendWaitForDataMs = 20'000;

} // namespace

MessageFlow::MessageFlow(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_messageStore(parts.messageStore)
    , m_changes(parts.changes)
    , m_conversations(parts.conversations)
    , m_notifier(parts.notifier)
    , m_outbox(parts.outbox)
    , m_trust(parts.trust)
    , m_relay(parts.relay)
    , m_courier(parts.courier)
    , m_upward(upward)
{
}

// --- sending ---

QCoro::Task<MessageFlow::Text> MessageFlow::sendRefusal(QString conversationId)
{
    const auto loading = [this] { return m_upward.loading(); };
    if (!m_core.storeReady() && !m_core.closing() && loading()) {
        // Start-up is still loading the conversations: the send waits for them, within a bound.
        Timer limit(&m_core.clock());
        bool waited = false;
        limit.start(kSendWaitForDataMs, [this, &waited] {
            waited = true;
            m_core.wakeStoreWaiters();
        });
        while (!m_core.storeReady() && !m_core.closing() && loading() && !waited)
            co_await m_core.storeSignal();
    }
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        co_return QString::fromUtf8(m_core.storeReady() ? kNoConversationError : kNotLoadedError);
    if ((conversation->group || conversation->hasAccount()) && !m_core.storeReady())
        co_return QString::fromUtf8(kNotLoadedError); // would be lost: nothing could store it
    // Sealed now, it would go to an identity the user has not trusted yet.
    if (!conversation->group && m_trust.sendHeld(conversation->contact.accountId))
        co_return QString::fromUtf8(kSendHeldError);
    co_return std::nullopt;
}

Message MessageFlow::newOutgoingText(const QString& text, const Text& reply, bool viewOnce, qint64 ttlSec)
{
    Message message(m_outbox.newLocalId("m"), text, true, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.viewOnce = viewOnce;
    message.status = MessageStatus::sending;
    message.wireId = m_outbox.newWireId();
    message.replyToText = reply;
    message.expiresAt = payload::expiryMs(m_core.nowMs(), ttlSec);
    return message;
}

bool MessageFlow::appendOwn(const QString& conversationId, const Message& message)
{
    if (!m_conversations.appendOwn(conversationId, message))
        return false;
    m_core.spawn(m_messageStore.insertMessage(conversationId, message));
    m_changes.appended(conversationId, message.id);
    m_upward.notify();
    return true;
}

QCoro::Task<bool> MessageFlow::appendOwnStored(QString conversationId, Message message)
{
    if (!m_conversations.appendOwn(conversationId, message))
        co_return false;
    co_await m_messageStore.insertMessage(conversationId, message);
    m_changes.appended(conversationId, message.id);
    m_upward.notify();
    co_return true;
}

QCoro::Task<MessageFlow::Text> MessageFlow::appendOwnText(
    QString conversationId, Message message, qint64 ttlSec)
{
    const QString messageId = message.id;
    if (!m_conversations.appendOwn(conversationId, message))
        co_return std::nullopt;
    m_outbox.holdFirstSend(conversationId, messageId, ttlSec);
    if (const Text error = co_await m_messageStore.tryInsertMessage(conversationId, message)) {
        // Never sent unstored: neither the history nor the outbox would have it after a restart.
        m_outbox.takeFirstSend(conversationId, messageId);
        if (Conversation* live = m_conversations.conversationById(conversationId))
            live->messages.removeIf([&](const Message& m) { return m.id == messageId; });
        m_core.log(QStringLiteral("error"), QStringLiteral("send_unsaved"), Json{{"err", *error}});
        co_return error;
    }
    m_changes.appended(conversationId, messageId);
    m_upward.notify();
    co_return std::nullopt;
}

QCoro::Task<void> MessageFlow::sendControl(QString conversationId, Json control, QString wake)
{
    const Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || conversation->group || !conversation->hasAccount() || !m_relay.channel())
        co_return;
    const QString peer = *conversation->contact.accountId;
    if (wake.isEmpty())
        wake = QStringLiteral("none");
    QByteArray plaintext = json::dump(Json{{"ctl", control}});
    co_await m_courier.sealFanOut(peer, std::move(plaintext), wake, QString());
}

// --- receiving ---

QCoro::Task<bool> MessageFlow::alreadyHaveWire(QString conversationId, Text wireId, bool mine)
{
    // Hundreds of loaded ids are looked through for each message taken in, so most are told apart by
    // one character before a full comparison: ids are "w<counter>-<device>", and two of one device
    // mostly differ in the counter's last digit. (Any id is compared in full where that one agrees.)
    const auto loadedIn = [&](const Conversation& conversation) {
        const QString& wanted = *wireId;
        const qsizetype size = wanted.size();
        const qsizetype dash = wanted.indexOf(u'-');
        const qsizetype probe = dash > 0 ? dash - 1 : size - 1;
        for (const Message& message : conversation.messages) {
            if (message.mine != mine || !message.wireId)
                continue;
            const QString& id = *message.wireId;
            if (id.size() != size || (size > 0 && id.constData()[probe] != wanted.constData()[probe]))
                continue;
            if (id == wanted)
                return true;
        }
        return false;
    };
    const auto known = [](const Conversation& conversation) {
        return conversation.historyComplete || conversation.pastWiresKnown;
    };
    const Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!wireId || !conversation)
        co_return false;
    if (loadedIn(*conversation))
        co_return true;
    if (!known(*conversation) && !m_pastWiresFilling.contains(conversationId)) {
        // The ids of messages never loaded since the start are read once, by fingerprint, from the
        // index: asking the database about every message would hold each one of a long backlog up
        // behind the writes of the one before it.
        m_pastWiresFilling.insert(conversationId);
        std::optional<std::pair<WireFingerprints, WireFingerprints>> stored;
        try {
            stored = co_await m_messageStore.wireFingerprints(conversationId);
        } catch (const std::exception& error) {
            m_core.log(
                QStringLiteral("error"), QStringLiteral("wire_index_fail"), Json{{"err", errorText(error)}});
        }
        m_pastWiresFilling.remove(conversationId);
        Conversation* filled = m_conversations.conversationById(conversationId);
        if (!filled)
            co_return false;
        // Written after the read was queued: loaded still, or let go since with their fingerprints.
        if (stored && m_messageStore.isOpen()) {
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
    conversation = m_conversations.conversationById(conversationId);
    co_return conversation&& loadedIn(*conversation);
}

void MessageFlow::sendDeliveredReceipt(const QString& to, const Text& wireId)
{
    if (!wireId || !m_relay.channel())
        return;
    m_courier.receipt(to, *wireId, QStringLiteral("delivered"));
    m_core.log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
        Json{{"to", shortId(to)}, {"kind", "delivered"}});
}

QCoro::Task<void> MessageFlow::takeIn(ReceivedMessage in)
{
    const QString conversationId = in.conversationId;
    const std::optional<ConversationBook::Placed> placed
        = m_conversations.placeReceived(conversationId, std::move(in.message), in.from, in.own);
    if (!placed)
        co_return;
    const Message message = placed->message;
    // Queued, not awaited: the database runs its work in order, so the session's commit and the sync
    // before the acknowledgement come after this write. A row it refuses is reported to the inbox,
    // which then keeps the message unacknowledged (and the session's save after it is refused).
    m_core.spawn(
        _storeReceived(conversationId, message, in.own ? std::nullopt : std::optional(placed->unread)));
    m_changes.appended(conversationId, message.id);
    if (!in.own)
        m_changes.conversation(conversationId, ConversationChange::unread | ConversationChange::typing);
    m_upward.notify();
    m_core.log(in.logCategory, in.logAction, std::move(in.log));
    if (!in.own) {
        sendDeliveredReceipt(in.from, message.wireId);
        m_notifier.notifyMessage(conversationId, in.notice);
    }
    if (!message.mediaKey)
        co_return;
    // A stranger's media waits for the user to fetch it: a chat nobody answered fills no disk.
    const Conversation* conversation = m_conversations.loadedById(conversationId);
    if (in.own || (conversation && m_conversations.answered(*conversation)))
        m_upward.fetchMedia(conversationId, message.id, message.mediaKey);
    else
        m_core.log(QStringLiteral("media"), QStringLiteral("held"), Json{{"from", shortId(in.from)}});
}

QCoro::Task<void> MessageFlow::_storeReceived(
    QString conversationId, Message message, std::optional<int> unread)
{
    QCoro::Task<std::optional<QString>> writing = unread
        ? m_messageStore.insertIncoming(conversationId, message, *unread)
        : m_messageStore.tryInsertMessage(conversationId, message);
    const std::optional<QString> refused = co_await std::move(writing);
    // A closed store keeps what is loaded, as before it opens.
    if (!refused || *refused == QString::fromUtf8(MessageStore::kNotOpenText))
        co_return;
    if (!m_conversations.withdrawReceived(conversationId, message.id, !unread))
        co_return;
    m_changes.removed(conversationId, message.id);
    m_changes.conversation(conversationId, ConversationChange::unread);
    m_upward.notify();
}
