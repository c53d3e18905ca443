// Receiving: the handlers of the channel's data events (they run only once the database is open; the
// relay events before that are held, app_state_relay.cpp), the incoming pipeline from a relayed
// envelope to a stored message, receipts, typing, presence and self-sync copies (the 1:1 controls are
// in app_state_controls.cpp).
//
// A relay message is acknowledged only once it is stored durably or deliberately dropped: stored
// messages are acknowledged in batches after one sync of the database to the disk.
#include "state/app_state.h"

#include "core/codec.h"
#include "core/heap.h"
#include "diag/event_log.h"
#include "state/payload_codec.h"
#include "state/sender_order.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <QDateTime>
#include <QRegularExpression>

#include <QCoroTimer>

#include <algorithm>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

constexpr int kMaxSeenRelayIds = 500;
constexpr int kMaxDecryptFailures = 200;
constexpr int kPoisonThreshold = 3;
// Handlers running at once. Messages of one sender still open in arrival order (each takes its
// session's lock before its first wait), while a slow handler does not hold up everything else.
constexpr int kIncomingWorkers = 8;
// While more messages are being handled, acknowledgements gather this long (or up to this many) so
// that one sync of the database covers many messages.
constexpr int kAckGatherMs = 25;
constexpr int kAckBatchMax = 500;
// Messages acknowledged between two returns of freed heap pages to the system, during a long backlog.
constexpr int kAcksPerHeapRelease = 2000;
// A failed sync is tried again after this long, doubling up to the longest wait.
constexpr int kSyncRetryFirstMs = 250;
constexpr int kSyncRetryMaxMs = 4000;
constexpr int kMaxUnstoredRelayIds = 20'000;
// Relay messages waiting to be handled at which the channel stops reading, and at which it reads on:
// a long backlog waits at the relay rather than in memory here.
constexpr size_t kPauseReadingAt = 256;
constexpr size_t kResumeReadingAt = 64;

// Messages kept loaded per conversation as new ones arrive or go out; older ones go back to the
// database (they page in again on demand), so that a long backlog or a long run of sends does not
// stay in memory.
constexpr int kLoadedMessages = 400;

} // namespace

void AppState::_trimLoadedMessages(Conversation& conversation)
{
    QList<Message>& messages = conversation.messages;
    // Trimmed a page at a time; never while an older page is on its way (it goes before the oldest).
    if (messages.size() <= kLoadedMessages + MessageStore::kPageSize || m_pagingOlder)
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

// --- acknowledging ---

void AppState::_ackDurably(const QString& relayId)
{
    if (relayId.isEmpty())
        return;
    m_pendingAcks.append(relayId);
    if (!m_ackFlushRunning)
        m_core->spawn(_flushAcks());
}

QCoro::Task<void> AppState::_flushAcks()
{
    m_ackFlushRunning = true;
    int retryMs = kSyncRetryFirstMs;
    while ((!m_pendingAcks.isEmpty() || !m_unsyncedAcks.isEmpty()) && !m_core->closing()) {
        if (m_pendingAcks.size() < kAckBatchMax && (!m_incomingQueue.empty() || !m_relayInFlight.isEmpty()))
            co_await QCoro::sleepFor(std::chrono::milliseconds(kAckGatherMs));
        // Everything queued meanwhile rides on the next sync: one sync per batch.
        QStringList batch = std::exchange(m_unsyncedAcks, {});
        batch += std::exchange(m_pendingAcks, {});
        bool synced = false;
        try {
            co_await m_messageStore->syncToDisk();
            synced = true;
        } catch (const std::exception& error) {
            m_core->log(QStringLiteral("error"), QStringLiteral("ack_sync_fail"), Json{{"err", errorText(error)}});
        }
        if (!synced) {
            // Left unacknowledged (the relay still has them) and tried again until the disk takes the
            // sync: a full disk that frees up needs no restart. Meanwhile the channel stops reading.
            m_unsyncedAcks = std::move(batch);
            _setStorageFull(true);
            if (m_core->closing())
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(retryMs));
            retryMs = std::min(retryMs * 2, kSyncRetryMaxMs);
            continue;
        }
        retryMs = kSyncRetryFirstMs;
        _setStorageFull(false);
        if (m_writeFailures != m_writeFailuresSynced) {
            // A message write failed since the last good sync: some of these may not be stored.
            // Acknowledging them would lose them; the relay keeps them for the next start instead.
            m_writeFailuresSynced = m_writeFailures;
            for (const QString& id : batch)
                m_unstoredRelayIds.insert(id);
            m_unstoredRelayIds.trimTo(kMaxUnstoredRelayIds);
            m_core->log(QStringLiteral("error"), QStringLiteral("ack_withheld"), Json{{"n", batch.size()}});
            continue;
        }
        if (m_channel) {
            for (const QString& id : batch)
                m_channel->ack(id);
        }
        // Each message handled leaves freed memory behind in the heap; it goes back to the system
        // now and then during a backlog, and once the backlog is done, so that the resident size
        // stays that of the messages being handled rather than of all those handled so far.
        m_acksSinceHeapRelease += int(batch.size());
        const bool drained = m_incomingQueue.empty() && m_relayInFlight.isEmpty();
        if (m_acksSinceHeapRelease >= kAcksPerHeapRelease || (drained && m_acksSinceHeapRelease > kAckBatchMax)) {
            m_acksSinceHeapRelease = 0;
            heap::releaseFreePages();
        }
    }
    m_ackFlushRunning = false;
}

void AppState::_setStorageFull(bool full)
{
    if (m_storageFull == full)
        return;
    m_storageFull = full;
    if (full)
        m_core->log(QStringLiteral("error"), QStringLiteral("storage_full"));
    else
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("storage_ok"));
    _updateReadPause();
    notifyListeners();
}

// --- the incoming pipeline ---

void AppState::_updateReadPause()
{
    if (!m_channel)
        return;
    // Those held until the database opens wait here as well. Nothing more is taken in while the
    // disk refuses the database.
    const size_t waiting = m_incomingQueue.size() + m_heldEvents.size();
    if (waiting >= kPauseReadingAt || m_storageFull)
        m_channel->setReadPaused(true);
    else if (waiting <= kResumeReadingAt)
        m_channel->setReadPaused(false);
}

void AppState::_queueIncoming(Json data)
{
    m_incomingQueue.push_back(std::move(data));
    _updateReadPause();
    if (m_incomingWorkers < kIncomingWorkers) {
        ++m_incomingWorkers;
        m_core->spawn(_drainIncoming());
    }
}

QCoro::Task<void> AppState::_drainIncoming()
{
    while (!m_incomingQueue.empty() && !m_core->closing()) {
        Json data = std::move(m_incomingQueue.front());
        m_incomingQueue.pop_front();
        _updateReadPause();
        co_await _handleIncoming(std::move(data));
    }
    --m_incomingWorkers;
}

QCoro::Task<void> AppState::_handleIncoming(Json data)
{
    const Text from = textAt(data, "from");
    const Text ciphertext = textAt(data, "ciphertext");
    const Text relayId = textAt(data, "id");
    if (!m_identity)
        co_return; // kept by the relay until there is an identity to open it with
    if (!from || !ciphertext || from->isEmpty()) {
        if (relayId)
            _ackDurably(*relayId); // malformed: dropped for good
        co_return;
    }
    const auto markSeen = [this](const Text& id) {
        if (!id)
            return;
        m_seenRelayIds.insert(*id);
        m_seenRelayIds.trimTo(kMaxSeenRelayIds);
    };
    if (relayId) {
        if (m_unstoredRelayIds.contains(*relayId))
            co_return; // waits at the relay for the next start (its write failed)
        if (m_seenRelayIds.contains(*relayId)) {
            _ackDurably(*relayId);
            co_return;
        }
        // A redelivery while the first copy is being handled: that handling acknowledges it.
        if (!m_relayInFlight.insert(*relayId))
            co_return;
    }
    struct InFlight {
        OrderedSet& set;
        Text id;
        ~InFlight()
        {
            if (id)
                set.remove(*id);
        }
    } inFlight{m_relayInFlight, relayId};

    if (m_trust->isBlocked(from)) {
        markSeen(relayId);
        if (relayId)
            _ackDurably(*relayId);
        m_core->log(QStringLiteral("trust"), QStringLiteral("blocked_drop"), Json{{"from", shortId(*from)}});
        co_return;
    }

    std::optional<Text> sdevPeek;
    QString typePeek;
    try {
        sdevPeek = RatchetSession::sdevOf(*ciphertext);
        typePeek = RatchetSession::typeOf(*ciphertext);
    } catch (const std::exception&) {
        sdevPeek.reset();
    }
    const Text sdev = sdevPeek.value_or(std::nullopt);

    // A device the sender's account revoked no longer speaks for it: dropped before it is opened.
    // The envelope names its device; without that, the relay's word for the sending device counts.
    const Text sendingDevice = sdev ? sdev : textAt(data, "from_dev");
    if (m_peers->fromRevokedDevice(*from, sendingDevice)) {
        markSeen(relayId);
        if (relayId)
            _ackDurably(*relayId);
        m_core->log(QStringLiteral("security"), QStringLiteral("revoked_device_drop"),
            Json{{"from", shortId(*from)}, {"dev", shortId(*sendingDevice)}});
        co_return;
    }

    std::optional<SessionKeeper::Opened> opened = co_await m_sessionKeeper->open(*from, *ciphertext);
    if (opened && opened->replay) {
        // A repeat of a message already opened: dropped quietly, the session stays as it is.
        markSeen(relayId);
        if (relayId)
            _ackDurably(*relayId);
        m_core->log(QStringLiteral("msg"), QStringLiteral("replay_drop"),
            Json{{"from", shortId(*from)}, {"t", typePeek}});
        co_return;
    }
    if (!opened) {
        m_core->log(QStringLiteral("error"), QStringLiteral("decrypt_fail"),
            Json{{"from", shortId(*from)}, {"t", typePeek}, {"sdev", sdev.has_value()}});
        // The count is kept in the database as well: the relay delivers an unacknowledged message
        // again only when the channel joins, so most failures of one message fall in different runs.
        int count = 1;
        if (relayId) {
            count = m_decryptFailures.valueOr(*relayId, 0) + 1;
            try {
                const int stored = co_await m_messageStore->addDecryptFailure(*relayId);
                count = std::max(count, stored);
            } catch (const std::exception&) {
            }
            m_decryptFailures.insert(*relayId, count);
            m_decryptFailures.trimTo(kMaxDecryptFailures);
            if (count >= kPoisonThreshold) {
                // The stored count stays: should the acknowledgement be lost, the next delivery of
                // the message is dropped again at once.
                m_decryptFailures.remove(*relayId);
                markSeen(relayId);
                _ackDurably(*relayId);
                m_core->log(QStringLiteral("error"), QStringLiteral("poison_dropped"),
                    Json{{"from", shortId(*from)}});
            }
        }
        if (!sdev) {
            // One restart of the account session per message that does not open: the same message
            // failing again (at the next start) is no news about the session.
            if (count == 1)
                m_core->spawn(m_sessionKeeper->maybeReinitLegacy(*from));
            m_devices->recheckDeviceRecord();
        } else {
            m_core->spawn(m_sessionKeeper->maybeRekey(*from, *sdev));
        }
        co_return;
    }

    // The session of this envelope stays locked until the message is stored; then it moves on.
    const QString sender = *from;
    const std::optional<payload::Incoming> in = PayloadCodec::decode(opened->plaintext);
    const bool prekeyFromOwnIdentity
        = !opened->prekey || opened->identityKey == codec::base64(m_identity->identityPub());
    try {
        if (in) {
            if (in->futureVersion())
                m_core->log(QStringLiteral("msg"), QStringLiteral("envelope_future"), Json{{"v", *in->version}});
            m_sessionKeeper->verifyFranking(sender, *in);
            // Kept like one learned from an invite, so a restart still shows the name.
            m_peers->learnHandle(sender, in->handle);
            bool ownDevice = false;
            if (sdev) {
                for (const Json& device : m_devices->myDevices())
                    ownDevice = ownDevice || textAt(device, "device_id") == sdev;
            }
            const bool fromOwnAccount = m_accountId && sender == *m_accountId;
            switch (PayloadCodec::route(*in, fromOwnAccount, m_trust->blocksMessages(sender))) {
            case payload::Route::SelfSync:
                // Copies of my own sends: only from a device in my own list, and a first message only
                // under my own identity key.
                if (ownDevice && prekeyFromOwnIdentity)
                    co_await _handleSelfSync(*in->ss);
                else
                    m_core->log(QStringLiteral("security"), QStringLiteral("selfsync_refused"),
                        Json{{"sdev", sdev.value_or(QString())}});
                break;
            case payload::Route::Group:
                co_await m_groups->takeIn(sender, *in);
                break;
            case payload::Route::Control:
                co_await _applyControl(sender, *in->ctl, sdev);
                break;
            case payload::Route::Story:
                co_await m_stories->handleIncoming(sender, *in->story);
                break;
            case payload::Route::Profile:
            case payload::Route::BlockedProfile:
                co_await m_media->takeInProfile(sender, *in->profile);
                break;
            case payload::Route::Media:
                co_await m_media->takeInMedia(sender, in->mid, *in->media);
                break;
            case payload::Route::BlockedDrop:
                m_core->log(QStringLiteral("trust"), QStringLiteral("msg_block_drop"),
                    Json{{"from", shortId(sender)}});
                break;
            case payload::Route::Location:
                co_await _handleIncomingLocation(sender, in->mid, *in->loc, in->ttl);
                break;
            case payload::Route::Pay:
                co_await _handleIncomingPay(sender, in->mid, *in->pay);
                break;
            case payload::Route::Text: {
                Json stored = Json::object();
                if (in->mid)
                    stored["mid"] = *in->mid;
                if (in->reply)
                    stored["reply"] = *in->reply;
                stored["ttl"] = in->ttl;
                stored["vo"] = in->viewOnce;
                co_await _storeIncomingText(sender, stored, in->body);
                break;
            }
            default:
                // Stories, profile pictures and media come with their own concerns.
                m_core->log(QStringLiteral("msg"), QStringLiteral("recv_unavailable"),
                    Json{{"from", shortId(sender)}});
                break;
            }
        }
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("recv_fail"),
            Json{{"from", shortId(sender)}, {"err", errorText(error)}});
    }
    co_await m_sessionKeeper->commit(sender, std::move(*opened));
    markSeen(relayId);
    if (relayId) {
        if (m_decryptFailures.remove(*relayId))
            m_core->spawn(m_messageStore->forgetDecryptFailure(*relayId));
        _ackDurably(*relayId);
    }
}

QCoro::Task<void> AppState::_storeIncomingText(QString from, Json fields, QString body)
{
    _maybeUnarchive(from);
    const QString conversationId = _connectedConversationFor(from);
    const Text mid = textAt(fields, "mid");
    const bool known = co_await _alreadyHaveWire(conversationId, mid);
    Conversation* conversation = conversationById(conversationId);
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
    _raiseConversation(conversationId);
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
    if (!wireId || !m_channel)
        return;
    m_channel->receipt(to, *wireId, QStringLiteral("delivered"));
    m_core->log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
        Json{{"to", shortId(to)}, {"kind", "delivered"}});
}

QCoro::Task<void> AppState::_handleIncomingPay(QString from, Text wireId, Json pay)
{
    const std::optional<payload::PayRequest> request = PayloadCodec::decodePay(pay);
    if (!request)
        co_return;
    _maybeUnarchive(from);
    const QString conversationId = _connectedConversationFor(from);
    const bool known = co_await _alreadyHaveWire(conversationId, wireId);
    Conversation* conversation = conversationById(conversationId);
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
    _raiseConversation(conversationId);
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
    _maybeUnarchive(from);
    const QString conversationId = _connectedConversationFor(from);
    const bool known = co_await _alreadyHaveWire(conversationId, wireId);
    Conversation* conversation = conversationById(conversationId);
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
    _raiseConversation(conversationId);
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
    _maybeUnarchive(*to);
    const QString conversationId = _connectedConversationFor(*to);
    const bool known = co_await _alreadyHaveWire(conversationId, mid, true);
    Conversation* conversation = conversationById(conversationId);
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
    _raiseConversation(conversationId);
    co_await m_messageStore->insertMessage(conversationId, message);
    m_changes->appended(conversationId, message.id);
    notifyListeners();
    m_core->log(QStringLiteral("msg"), QStringLiteral("selfsync_recv"),
        Json{{"to", shortId(*to)}, {"wire", mid.value_or(QString())}});
}

// --- conversations ---

QString AppState::_connectedConversationFor(const QString& account)
{
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.group && conversation.contact.accountId == account)
            return conversation.contact.id;
    }
    Contact contact;
    contact.id = QStringLiteral("c") + account;
    contact.nickname = account.left(6);
    contact.handle = QStringLiteral("quorvel:") + contact.nickname;
    contact.accountId = account;
    Conversation conversation;
    conversation.contact = contact;
    m_conversations.prepend(conversation);
    m_core->spawn(m_messageStore->upsertContact(contact, m_core->nowMs()));
    m_core->log(QStringLiteral("msg"), QStringLiteral("convo_auto"), Json{{"from", shortId(account)}});
    m_changes->conversation(contact.id, ConversationChange::added | ConversationChange::order);
    notifyListeners();
    return contact.id;
}

void AppState::_maybeUnarchive(const QString& account)
{
    if (m_archivedChats.remove(account)) {
        m_changes->note(ChangeKind::contacts);
        _writeSettingLater(
            QString::fromLatin1(secure_keys::archived), settings::stringSetText(m_archivedChats));
    }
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
    const Conversation* conversation = conversationById(conversationId);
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
            m_core->log(QStringLiteral("error"), QStringLiteral("wire_index_fail"), Json{{"err", errorText(error)}});
        }
        m_pastWiresFilling.remove(conversationId);
        Conversation* filled = conversationById(conversationId);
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
    conversation = conversationById(conversationId);
    co_return conversation && loadedIn(*conversation);
}

// --- receipts, typing, presence ---

void AppState::_handleReceipt(const Json& data)
{
    const Text wire = textAt(data, "id");
    if (!wire)
        return;
    const bool read = textAt(data, "kind") == QStringLiteral("read");
    const MessageStatus status = read ? MessageStatus::read : MessageStatus::delivered;
    m_core->log(QStringLiteral("msg"), QStringLiteral("receipt_in"), Json{{"kind", read ? "read" : "delivered"}});
    const auto loaded = [&]() -> std::pair<Conversation*, Message*> {
        for (Conversation& conversation : m_conversations) {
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
    for (Conversation& conversation : m_conversations) {
        if (conversation.contact.accountId == from) {
            conversation.typing = textAt(data, "state") == QStringLiteral("start");
            m_changes->conversation(conversation.contact.id, ConversationChange::typing);
            notifyListeners();
            return;
        }
    }
}

void AppState::_handlePresence(const Json& data)
{
    const Text account = textAt(data, "account_id");
    if (!account)
        return;
    PresenceInfo info;
    info.online = data.contains("online") && data.at("online").is_boolean() && data.at("online").get<bool>();
    if (const Text seen = textAt(data, "last_seen")) {
        const QDateTime parsed = QDateTime::fromString(*seen, Qt::ISODateWithMs);
        if (parsed.isValid())
            info.lastSeen = parsed.toLocalTime();
    }
    m_presence.insert(*account, info);
    // Only the rows and headers of this peer's conversations show it (a report that repeats the last
    // one still moves a "last seen" text along).
    bool shown = false;
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.contact.isGroup() && conversation.contact.accountId == account) {
            m_changes->conversation(conversation.contact.id, ConversationChange::presence);
            shown = true;
        }
    }
    if (!shown)
        m_changes->post(ChangeKind::contacts);
    notifyListeners();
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

void AppState::takeInPresenceForTest(
    const QString& account, bool online, const std::optional<QDateTime>& lastSeen)
{
    Json data{{"account_id", account}, {"online", online}};
    if (lastSeen)
        data["last_seen"] = lastSeen->toUTC().toString(Qt::ISODateWithMs);
    _handlePresence(data);
}
