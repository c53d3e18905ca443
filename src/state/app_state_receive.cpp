// Receiving: the handlers of the channel's data events (they run only once the database is open; the
// relay events before that are held by RelayLink), what the inbox is built with and the
// route of each payload kind it opens, the 1:1 kinds from an opened payload to a stored message,
// receipts, typing, presence and self-sync copies (the 1:1 controls are in app_state_controls.cpp).
#include "state/app_state.h"

#include "core/codec.h"
#include "diag/event_log.h"
#include "state/payload_codec.h"
#include "state/sender_order.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Messages kept loaded per conversation as new ones arrive or go out; older ones go back to the
// database (they page in again on demand), so that a long backlog or a long run of sends does not
// stay in memory.
constexpr int kLoadedMessages = 400;

} // namespace

void AppState::_trimLoadedMessages(Conversation& conversation)
{
    QList<Message>& messages = conversation.messages;
    // Trimmed a page at a time; never while an older page is on its way (it goes before the oldest).
    if (messages.size() <= kLoadedMessages + MessageStore::kPageSize || m_conversations->pagingOlder())
        return;
    qsizetype cut = messages.size() - kLoadedMessages;
    // Own messages still waiting to be sent stay, with everything after them: the outbox sends from
    // the loaded messages, and paging goes on from the oldest loaded one.
    for (qsizetype i = 0; i < cut; ++i) {
        if (messages[i].mine && messages[i].status == MessageStatus::sending) {
            cut = i;
            break;
        }
    }
    if (cut == 0)
        return;
    // Their wire ids stay known by fingerprint, so that a repeat of one of them is still recognised.
    // With the whole history loaded until now, those are then every stored message not loaded.
    if (conversation.historyComplete)
        conversation.pastWiresKnown = true;
    for (qsizetype i = 0; i < cut; ++i) {
        if (messages[i].wireId)
            (messages[i].mine ? conversation.pastMineWires : conversation.pastWires)
                .insert(*messages[i].wireId);
    }
    messages.remove(0, cut);
    conversation.historyComplete = false;
}

// --- the inbox's hooks and routes ---

Inbox::Hooks AppState::_inboxHooks()
{
    Inbox::Hooks hooks;
    // A full disk stops the taking in from the relay: it shows where the connection does.
    hooks.changed = [this] {
        m_changes->post(ChangeKind::connection);
        notifyListeners();
    };
    hooks.acknowledge = [this](const QString& relayId) {
        if (m_relay->channel())
            m_relay->channel()->ack(relayId);
    };
    hooks.setReadPaused = [this](bool paused) {
        if (m_relay->channel())
            m_relay->channel()->setReadPaused(paused);
    };
    hooks.heldEvents = [this] { return size_t(m_relay->heldEvents()); };
    hooks.identityKey = [this]() -> Text {
        if (!m_account->identity())
            return std::nullopt;
        return codec::base64(m_account->identity()->identityPub());
    };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.isBlocked = [this](const QString& account) { return m_trust->isBlocked(account); };
    hooks.blocksMessages = [this](const QString& account) { return m_trust->blocksMessages(account); };
    hooks.fromRevokedDevice = [this](const QString& account, const Text& device) {
        return m_peers->fromRevokedDevice(account, device);
    };
    hooks.isOwnDevice = [this](const QString& device) {
        bool own = false;
        for (const Json& record : m_devices->myDevices())
            own = own || textAt(record, "device_id") == device;
        return own;
    };
    hooks.open = [this](QString from, QString envelope) {
        return m_sessionKeeper->open(std::move(from), std::move(envelope));
    };
    hooks.commit = [this](QString from, SessionKeeper::Opened opened) {
        return m_sessionKeeper->commit(std::move(from), std::move(opened));
    };
    hooks.verifyFranking = [this](const QString& from, const payload::Incoming& payload) {
        m_sessionKeeper->verifyFranking(from, payload);
    };
    hooks.openFailed = [this](const QString& from, const Text& sdev, int count) {
        if (!sdev) {
            // One restart of the account session per message that does not open: the same message
            // failing again (at the next start) is no news about the session.
            if (count == 1)
                m_core->spawn(m_sessionKeeper->maybeReinitLegacy(from));
            m_devices->recheckDeviceRecord();
        } else {
            m_core->spawn(m_sessionKeeper->maybeRekey(from, *sdev));
        }
    };
    hooks.learnHandle
        = [this](const QString& account, const Text& handle) { m_peers->learnHandle(account, handle); };
    return hooks;
}

void AppState::_routeInbox()
{
    using payload::Route;
    using Delivery = Inbox::Delivery;
    m_inbox->route(Route::SelfSync, [this](Delivery in) -> QCoro::Task<void> {
        // Copies of my own sends: only from a device in my own list, and a first message only under
        // my own identity key.
        if (in.fromOwnDevice && in.prekeyFromOwnIdentity)
            return _handleSelfSync(*in.payload.ss);
        m_core->log(QStringLiteral("security"), QStringLiteral("selfsync_refused"),
            Json{{"sdev", in.sdev.value_or(QString())}});
        return []() -> QCoro::Task<void> { co_return; }();
    });
    m_inbox->route(
        Route::Group, [this](Delivery in) { return m_groups->takeIn(in.sender, std::move(in.payload)); });
    m_inbox->route(
        Route::Control, [this](Delivery in) { return applyControl(in.sender, *in.payload.ctl, in.sdev); });
    m_inbox->route(Route::Story,
        [this](Delivery in) { return m_stories->handleIncoming(in.sender, *in.payload.story); });
    const auto profile
        = [this](Delivery in) { return m_media->takeInProfile(in.sender, *in.payload.profile); };
    m_inbox->route(Route::Profile, profile);
    m_inbox->route(Route::BlockedProfile, profile);
    m_inbox->route(Route::Media,
        [this](Delivery in) { return m_media->takeInMedia(in.sender, in.payload.mid, *in.payload.media); });
    m_inbox->route(Route::BlockedDrop, [this](Delivery in) -> QCoro::Task<void> {
        m_core->log(
            QStringLiteral("trust"), QStringLiteral("msg_block_drop"), Json{{"from", shortId(in.sender)}});
        co_return;
    });
    m_inbox->route(Route::Location, [this](Delivery in) {
        return _handleIncomingLocation(in.sender, in.payload.mid, *in.payload.loc, in.payload.ttl);
    });
    m_inbox->route(Route::Pay,
        [this](Delivery in) { return _handleIncomingPay(in.sender, in.payload.mid, *in.payload.pay); });
    m_inbox->route(Route::Text, [this](Delivery in) {
        Json stored = Json::object();
        if (in.payload.mid)
            stored["mid"] = *in.payload.mid;
        if (in.payload.reply)
            stored["reply"] = *in.payload.reply;
        stored["ttl"] = in.payload.ttl;
        stored["vo"] = in.payload.viewOnce;
        return _storeIncomingText(in.sender, std::move(stored), in.payload.body);
    });
}

QCoro::Task<void> AppState::_storeIncomingText(QString from, Json fields, QString body)
{
    m_conversations->unarchiveOnMessage(from);
    const QString conversationId = m_conversations->connectedConversationFor(from);
    const Text mid = textAt(fields, "mid");
    const bool known = co_await _alreadyHaveWire(conversationId, mid);
    Conversation* conversation = m_conversations->conversationById(conversationId);
    if (!conversation)
        co_return;
    if (known) {
        _sendDeliveredReceipt(from, mid);
        co_return;
    }
    const bool viewOnce = fields.value("vo", false);
    const qint64 ttl = fields.value("ttl", qint64(0));
    Message message(
        m_outbox->newIncomingId("in"), body, false, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.viewOnce = viewOnce;
    message.wireId = mid;
    message.replyToText = textAt(fields, "reply");
    message.status = MessageStatus::read;
    message.expiresAt = payload::expiryMs(m_core->nowMs(), ttl);
    message = conversation->messages.at(senderorder::insertBySender(conversation->messages, message));
    conversation->typing = false;
    conversation->unread += 1;
    const int unread = conversation->unread;
    m_conversations->raise(conversationId);
    // Queued, not awaited: the database runs its work in order, so the session's commit and the sync
    // before the acknowledgement come after this write.
    m_core->spawn(m_messageStore->insertIncoming(conversationId, message, unread));
    _trimLoadedMessages(*conversation);
    m_changes->appended(conversationId, message.id);
    m_changes->conversation(conversationId, ConversationChange::unread | ConversationChange::typing);
    notifyListeners();
    m_core->log(QStringLiteral("msg"), QStringLiteral("recv"),
        Json{{"from", shortId(from)}, {"wire", mid.value_or(QString())}});
    _sendDeliveredReceipt(from, mid);
    m_notifier->notifyMessage(conversationId, viewOnce ? Text() : Text(body));
}

void AppState::_sendDeliveredReceipt(const QString& to, const Text& wireId)
{
    if (!wireId || !m_relay->channel())
        return;
    m_relay->channel()->receipt(to, *wireId, QStringLiteral("delivered"));
    m_core->log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
        Json{{"to", shortId(to)}, {"kind", "delivered"}});
}

QCoro::Task<void> AppState::_handleIncomingPay(QString from, Text wireId, Json pay)
{
    const std::optional<payload::PayRequest> request = PayloadCodec::decodePay(pay);
    if (!request)
        co_return;
    m_conversations->unarchiveOnMessage(from);
    const QString conversationId = m_conversations->connectedConversationFor(from);
    const bool known = co_await _alreadyHaveWire(conversationId, wireId);
    Conversation* conversation = m_conversations->conversationById(conversationId);
    if (!conversation)
        co_return;
    if (known) {
        _sendDeliveredReceipt(from, wireId);
        co_return;
    }
    Message message(m_outbox->newIncomingId("in"), PayloadCodec::payStoredText(*request, false), false,
        QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.mediaKind = MediaKind::pay;
    message.wireId = wireId;
    conversation->messages.append(message);
    conversation->typing = false;
    conversation->unread += 1;
    const int unread = conversation->unread;
    m_conversations->raise(conversationId);
    // Queued, not awaited: the database runs its work in order, so the session's commit and the sync
    // before the acknowledgement come after this write.
    m_core->spawn(m_messageStore->insertIncoming(conversationId, message, unread));
    _trimLoadedMessages(*conversation);
    m_changes->appended(conversationId, message.id);
    m_changes->conversation(conversationId, ConversationChange::unread | ConversationChange::typing);
    notifyListeners();
    m_core->log(QStringLiteral("msg"), QStringLiteral("recv"),
        Json{{"from", shortId(from)}, {"wire", wireId.value_or(QString())}, {"kind", "pay"}});
    _sendDeliveredReceipt(from, wireId);
    m_notifier->notifyMessage(conversationId, QStringLiteral("Payment request"));
}

QCoro::Task<void> AppState::_handleIncomingLocation(
    QString from, Text wireId, Json loc, std::optional<qint64> ttl)
{
    const std::optional<payload::Location> location = PayloadCodec::decodeLocation(loc);
    if (!location)
        co_return;
    m_conversations->unarchiveOnMessage(from);
    const QString conversationId = m_conversations->connectedConversationFor(from);
    const bool known = co_await _alreadyHaveWire(conversationId, wireId);
    Conversation* conversation = m_conversations->conversationById(conversationId);
    if (!conversation)
        co_return;
    if (known) {
        _sendDeliveredReceipt(from, wireId);
        co_return;
    }
    const QString text = PayloadCodec::locationText(location->lat, location->lon);
    Message message(
        m_outbox->newIncomingId("in"), text, false, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.mediaKind = MediaKind::location;
    message.wireId = wireId;
    message.expiresAt = payload::expiryMs(m_core->nowMs(), ttl.value_or(0));
    conversation->messages.append(message);
    conversation->typing = false;
    conversation->unread += 1;
    const int unread = conversation->unread;
    m_conversations->raise(conversationId);
    // Queued, not awaited: the database runs its work in order, so the session's commit and the sync
    // before the acknowledgement come after this write.
    m_core->spawn(m_messageStore->insertIncoming(conversationId, message, unread));
    _trimLoadedMessages(*conversation);
    m_changes->appended(conversationId, message.id);
    m_changes->conversation(conversationId, ConversationChange::unread | ConversationChange::typing);
    notifyListeners();
    m_core->log(QStringLiteral("msg"), QStringLiteral("recv"),
        Json{{"from", shortId(from)}, {"wire", wireId.value_or(QString())}, {"kind", "loc"}});
    _sendDeliveredReceipt(from, wireId);
    m_notifier->notifyMessage(conversationId, QStringLiteral("Location"));
}

QCoro::Task<void> AppState::_handleSelfSync(Json ss)
{
    const std::optional<payload::SelfSyncCopy> copy = PayloadCodec::decodeSelfSync(ss);
    if (copy && copy->grp) {
        co_await m_groups->takeInSelfSync(*copy->grp, copy->object);
        co_return;
    }
    if (!copy || copy->to.isEmpty())
        co_return;
    const Text to = copy->to;
    const Text mid = copy->mid;
    m_conversations->unarchiveOnMessage(*to);
    const QString conversationId = m_conversations->connectedConversationFor(*to);
    const bool known = co_await _alreadyHaveWire(conversationId, mid, true);
    Conversation* conversation = m_conversations->conversationById(conversationId);
    if (!conversation || known)
        co_return;
    MessageStatus status = MessageStatus::sent;
    if (mid) {
        if (const std::optional<int> seen = m_outbox->takeReceipt(*mid)) {
            if (*seen == 2)
                status = MessageStatus::delivered;
            else if (*seen == 3)
                status = MessageStatus::read;
        }
    }
    Message message(m_outbox->newIncomingId("ss"), copy->text.value_or(QString()), true,
        QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.status = status;
    message.viewOnce = copy->viewOnce;
    message.wireId = mid;
    message.replyToText = copy->reply;
    conversation->messages.append(message);
    m_conversations->raise(conversationId);
    co_await m_messageStore->insertMessage(conversationId, message);
    m_changes->appended(conversationId, message.id);
    notifyListeners();
    m_core->log(QStringLiteral("msg"), QStringLiteral("selfsync_recv"),
        Json{{"to", shortId(*to)}, {"wire", mid.value_or(QString())}});
}

QCoro::Task<bool> AppState::_alreadyHaveWire(QString conversationId, Text wireId, bool mine)
{
    const auto loadedIn = [&](const Conversation& conversation) {
        for (const Message& message : conversation.messages) {
            if (message.mine == mine && message.wireId == wireId)
                return true;
        }
        return false;
    };
    const auto known = [](const Conversation& conversation) {
        return conversation.historyComplete || conversation.pastWiresKnown;
    };
    const Conversation* conversation = m_conversations->conversationById(conversationId);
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
            stored = co_await m_messageStore->wireFingerprints(conversationId);
        } catch (const std::exception& error) {
            m_core->log(
                QStringLiteral("error"), QStringLiteral("wire_index_fail"), Json{{"err", errorText(error)}});
        }
        m_pastWiresFilling.remove(conversationId);
        Conversation* filled = m_conversations->conversationById(conversationId);
        if (!filled)
            co_return false;
        // Written after the read was queued: loaded still, or let go since with their fingerprints.
        if (stored && m_messageStore->isOpen()) {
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
    const bool stored = co_await m_messageStore->hasWire(conversationId, *wireId, mine);
    if (stored)
        co_return true;
    conversation = m_conversations->conversationById(conversationId);
    co_return conversation&& loadedIn(*conversation);
}

// --- receipts, typing, presence ---

void AppState::_handleReceipt(const Json& data)
{
    const Text wire = textAt(data, "id");
    if (!wire)
        return;
    const bool read = textAt(data, "kind") == QStringLiteral("read");
    const MessageStatus status = read ? MessageStatus::read : MessageStatus::delivered;
    m_core->log(
        QStringLiteral("msg"), QStringLiteral("receipt_in"), Json{{"kind", read ? "read" : "delivered"}});
    const auto loaded = [&]() -> std::pair<Conversation*, Message*> {
        for (Conversation& conversation : m_conversations->edit()) {
            for (Message& message : conversation.messages) {
                if (message.mine && message.wireId == wire)
                    return {&conversation, &message};
            }
        }
        return {nullptr, nullptr};
    };
    const auto [conversation, message] = loaded();
    if (message && message->status != MessageStatus::sending) {
        if (int(status) > int(message->status)) {
            message->status = status;
            m_core->spawn(m_messageStore->updateMessageStatus(conversation->contact.id, message->id, status));
            m_changes->updated(conversation->contact.id, message->id);
            notifyListeners();
        }
        return;
    }
    // Not loaded, or still in the outbox (one device of the peer has it, another not yet): the
    // receipt is remembered and counts once the message is sent to them all.
    if (!message)
        m_core->spawn(m_messageStore->upgradeStatusByWire(*wire, status));
    m_outbox->rememberReceipt(*wire, status);
}

void AppState::_handleTyping(const Json& data)
{
    const Text from = textAt(data, "from");
    if (!from)
        return;
    for (Conversation& conversation : m_conversations->edit()) {
        if (conversation.contact.accountId == from) {
            conversation.typing = textAt(data, "state") == QStringLiteral("start");
            m_changes->conversation(conversation.contact.id, ConversationChange::typing);
            notifyListeners();
            return;
        }
    }
}

// --- test hooks ---

QCoro::Task<void> AppState::takeInTextForTest(QString account, QString wireId, QString body)
{
    Json fields;
    fields["mid"] = wireId;
    co_await _storeIncomingText(std::move(account), std::move(fields), std::move(body));
}

void AppState::takeInTypingForTest(const QString& account, bool on)
{
    _handleTyping(Json{{"from", account}, {"state", on ? "start" : "stop"}});
}
