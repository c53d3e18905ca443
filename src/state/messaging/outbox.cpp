// The outbox: first sends, the flush that re-sends what waits, what a settled flight means, refusals and
// the failed list kept across starts, the kept copies for the other devices (ids, counters and receipts
// are in outbox_ids.cpp).
#include "state/messaging/outbox.h"

#include "core/codec.h"
#include "core/heap.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "net/relay_channel.h"
#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <QCoroTimer>

#include <algorithm>
#include <chrono>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Wire ids of outbox entries that can never go out, kept across starts so they are not tried again.
constexpr auto kOutboxFailedKey = "quorvel.outbox_failed";
// Copies for this account's other devices that go with no own message, kept until confirmed.
constexpr auto kOutboxCopiesKey = "quorvel.outbox_copies";
// Sends confirmed between two returns of freed heap pages to the system. Each text sealed and sent
// leaves freed memory behind, as each one received does; the heap is the process's, so is the count.
constexpr int kConfirmsPerHeapRelease = 2000;
constexpr int kConfirmsBeforeIdleRelease = 500;
int confirmsSinceHeapRelease = 0;

// Waiting texts read from the store at a time by the outbox.
constexpr int kStoredWaitingPage = 200;

QString flightKey(const QString& conversationId, const QString& messageId)
{
    return Flights::key(conversationId, messageId);
}

} // namespace

Outbox::Outbox(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_messageStore(parts.messageStore)
    , m_changes(parts.changes)
    , m_trust(parts.trust)
    , m_pages(parts.pages)
    , m_conversations(parts.conversations)
    , m_account(parts.account)
    , m_devices(parts.devices)
    , m_flights(parts.flights)
    , m_sealing(parts.sealing)
    , m_settings(parts.core, parts.secureStore)
    , m_upward(upward)
{
    // Wire ids start near the seconds elapsed since 2026-01-01T00:00Z.
    restartWireCounter();
    m_flights.onSettled([this](const Flight& done) { settleFlight(done); });
}

Outbox::~Outbox()
{
    m_flights.onSettled(nullptr);
}

// --- the account ---

void Outbox::resetAccount()
{
    m_receiptByWire.clear();
    m_clearMarks.clear(); // ids start again from the same counter
    m_localCounter = kLocalCounterStart;
    m_wireTag = std::nullopt;
    m_sendNotice = std::nullopt;
    m_refusal.reset();
    m_copies.clear();
    m_settings.writeLater(QString::fromLatin1(kOutboxCopiesKey), std::nullopt);
}

// --- first sends ---

payload::TextMessage Outbox::textPayload(const QString& wireId, const QString& text, bool viewOnce,
    const Text& reply, const Text& handle, qint64 ttl)
{
    payload::TextMessage message;
    message.mid = wireId;
    message.text = text;
    message.viewOnce = viewOnce;
    message.reply = reply;
    if (handle && !handle->isEmpty())
        message.handle = handle;
    message.ttl = ttl;
    return message;
}

bool Outbox::sealedFits(qint64 plaintextBytes, const QString& to)
{
    // The franking stamp, then the ciphertext in base64 inside the envelope's JSON (with the largest
    // header: a first message with every prekey field), and the envelope in base64 again.
    constexpr qint64 kStampBytes = 256;
    constexpr qint64 kEnvelopeJsonBytes = 4096;
    const auto base64 = [](qint64 n) { return 4 * ((n + 2) / 3); };
    const qint64 envelope = base64(kEnvelopeJsonBytes + base64(plaintextBytes + kStampBytes));
    return RelayChannel::sendFrameBound(envelope, to) <= RelayChannel::kMaxFrameBytes;
}

std::optional<qint64> Outbox::textOverflow(const payload::TextMessage& message, const QString& to)
{
    // Every text sent is measured, most far below the limit: a bound first, from the lengths alone. A
    // character takes at most six bytes in a JSON string ("\u001f"); the keys, numbers and marks
    // around the strings take less than the margin.
    constexpr qint64 kKeysAndNumbers = 512;
    qint64 characters = message.mid.size() + message.text.size();
    characters += message.reply ? message.reply->size() : 0;
    characters += message.handle ? message.handle->size() : 0;
    characters += message.grp ? message.grp->id.size() : 0;
    if (sealedFits(6 * characters + kKeysAndNumbers, to))
        return std::nullopt;
    const qint64 bytes = PayloadCodec::bytes(PayloadCodec::encode(message)).size();
    if (sealedFits(bytes, to))
        return std::nullopt;
    return bytes;
}

bool Outbox::waits(const Message& message)
{
    return message.mine && message.status == MessageStatus::sending && message.wireId && !message.deleted;
}

void Outbox::holdFirstSend(const QString& conversationId, const QString& messageId, qint64 ttl)
{
    m_firstSendTtl.insert(flightKey(conversationId, messageId), ttl);
}

qint64 Outbox::takeFirstSend(const QString& conversationId, const QString& messageId)
{
    return m_firstSendTtl.take(flightKey(conversationId, messageId));
}

bool Outbox::joined() const
{
    return m_sealing.channelJoined();
}

bool Outbox::deferToFlush(const Conversation& conversation, const QString& messageId)
{
    const QList<Message>& messages = conversation.messages;
    qsizetype index = messages.size() - 1;
    while (index >= 0 && messages.at(index).id != messageId)
        --index;
    return deferToFlush(conversation, index);
}

bool Outbox::deferToFlush(const Conversation& conversation, qsizetype index)
{
    if (joined() && m_sealing.ownDevicesKnown() && !m_flushing
        && (index < 0 || !olderWaiting(conversation, index)))
        return false;
    requestFlush();
    return true;
}

QCoro::Task<void> Outbox::sendTextNow(QString conversationId, QString messageId)
{
    // First sends of one conversation go one at a time, in the order they were written.
    KeyedLock::Guard order = co_await m_sendOrder(conversationId);
    Conversation* conversation = m_conversations.conversationById(conversationId);
    const Message* live = m_conversations.messageById(conversationId, messageId);
    if (!conversation || !live || !waits(*live) || flightLive(conversationId, messageId))
        co_return;
    // Older texts go first: this one follows them with the outbox.
    const qsizetype index = live - conversation->messages.constData();
    const bool inList = index >= 0 && index < conversation->messages.size();
    if (inList ? deferToFlush(*conversation, index) : deferToFlush(*conversation, messageId))
        co_return;
    const auto ttl = m_firstSendTtl.constFind(flightKey(conversationId, messageId));
    // The seal starts now and runs until it waits. When the peer's keys and every session it uses
    // are at hand, that wait is for the session (whose waiters are served in turn) or, once sealed,
    // for the session's save: the next text can no longer be sealed before this one, so the order is
    // let go while the save runs, and the envelopes still go out in the order of their saves. A seal
    // that first fetches keys or starts a session keeps the order until it is handed over.
    const bool sealsInTurn
        = conversation->hasAccount() && m_sealing.sessionsAtHand(*conversation->contact.accountId);
    QCoro::Task<void> sealing = sealTextFirst(conversationId, *live, ttl != m_firstSendTtl.cend() ? *ttl : 0);
    if (sealsInTurn) {
        // One turn of the event loop first: the next text then starts from there, not inside this one.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        order.release();
    }
    co_await std::move(sealing);
}

QCoro::Task<void> Outbox::sealTextFirst(QString conversationId, Message message, qint64 ttl)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->hasAccount() || !message.wireId)
        co_return;
    const QString peer = *conversation->contact.accountId;
    const QString wireId = *message.wireId;
    m_firstSendTtl.remove(flightKey(conversationId, message.id));
    const payload::TextMessage outgoing
        = textPayload(wireId, message.text, message.viewOnce, message.replyToText, m_account.handle(), ttl);
    QByteArray plaintext = PayloadCodec::bytes(PayloadCodec::encode(outgoing));
    const QString flight = beginFlight(conversationId, message.id);
    bool sealed = co_await m_sealing.sealFanOut(peer, std::move(plaintext), QStringLiteral("msg"), flight);
    // The copy for my other devices rides in the same flight: the text is sent once they have it too.
    if (sealed)
        sealed = co_await m_sealing.sealSelfSync(peer, PayloadCodec::selfSyncCopy(outgoing), flight);
    endFlight(flight, sealed);
    if (!sealed) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_no_session"), Json{{"to", shortId(peer)}});
        co_return;
    }
    m_core.log(QStringLiteral("msg"), QStringLiteral("send"), Json{{"to", shortId(peer)}, {"wire", wireId}});
    m_upward.offerAvatar(peer);
}

// --- the flush ---

void Outbox::requestFlush()
{
    if (m_refusal) {
        m_core.spawn(failAllWaiting(m_refusal->why, m_refusal->notice));
        return;
    }
    if (m_flushing) {
        m_flushAgain = true;
        return;
    }
    m_core.spawn(flush());
}

QCoro::Task<void> Outbox::flush()
{
    // The outbox lives in the database: nothing is resent before it is open.
    if (!co_await m_core.awaitStoreReady())
        co_return;
    if (!m_failedLoaded)
        co_await loadFailed();
    if (m_refusal) {
        const Refusal refusal = *m_refusal;
        co_await failAllWaiting(refusal.why, refusal.notice);
        co_return;
    }
    if (m_flushing) {
        m_flushAgain = true;
        co_return;
    }
    // Right after a start the other devices are not known yet: what went now would go without
    // their copies. The list's arrival asks for the flush again.
    if (!joined() || !m_sealing.ownDevicesKnown())
        co_return;
    m_flushing = true;
    int count = 0;
    // The conversations that sent something, each with its loaded messages that waited: their rows
    // are what a flush may show differently, not the whole conversation.
    QList<std::pair<QString, QStringList>> flushed;
    // The first pass also reads, from the store, the waiting texts older than the loaded page: a
    // restart loads only the newest page. Later passes are for texts written during this flush,
    // which are loaded (waiting texts are never let go from memory).
    bool readStored = true;
    do {
        m_flushAgain = false;
        try {
            // Oldest first in every conversation, and each conversation's waiting texts before any new
            // one: new sends wait while a flush runs.
            const QList<Conversation> conversations = m_conversations.all().toList();
            for (const Conversation& conversation : conversations) {
                if (!joined())
                    break;
                const int before = count;
                QStringList waiting;
                for (const Message& message : conversation.messages) {
                    if (waits(message))
                        waiting << message.id;
                }
                if (conversation.group)
                    co_await flushGroupConversation(conversation, readStored, count);
                else
                    co_await flushConversation(conversation, readStored, count);
                if (count == before)
                    continue;
                auto entry = std::find_if(flushed.begin(), flushed.end(),
                    [&](const auto& sent) { return sent.first == conversation.contact.id; });
                if (entry == flushed.end())
                    entry = flushed.insert(flushed.end(), {conversation.contact.id, {}});
                for (const QString& id : waiting) {
                    if (!entry->second.contains(id))
                        entry->second << id;
                }
            }
        } catch (const std::exception& error) {
            m_core.log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                Json{{"err", errorText(error)}});
        }
        readStored = false;
        // After the messages: a copy may name one of them.
        try {
            co_await flushCopies();
        } catch (const std::exception& error) {
            m_core.log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                Json{{"err", errorText(error)}});
        }
    } while (m_flushAgain && joined() && m_sealing.ownDevicesKnown() && !m_core.closing());
    m_flushing = false;
    m_flushAgain = false;
    if (count > 0) {
        m_core.log(QStringLiteral("msg"), QStringLiteral("outbox_flushed"), Json{{"count", count}});
        for (const auto& [conversationId, messageIds] : flushed) {
            for (const QString& messageId : messageIds)
                m_changes.updated(conversationId, messageId);
        }
        m_upward.notify();
    }
}

QCoro::Task<void> Outbox::flushGroupConversation(Conversation conversation, bool readStored, int& count)
{
    // The stored texts that are not loaded are all older than the loaded ones.
    const Conversation* current = m_conversations.conversationById(conversation.contact.id);
    bool storedLeft = readStored && current && !current->historyComplete;
    qint64 afterRow = 0;
    while (storedLeft && joined()) {
        const QList<QPair<qint64, Message>> rows
            = co_await m_messageStore.loadOwnSending(conversation.contact.id, afterRow, kStoredWaitingPage);
        storedLeft = rows.size() == kStoredWaitingPage;
        Conversation older = conversation;
        older.messages.clear();
        for (const auto& [row, message] : rows) {
            afterRow = row;
            if (!m_conversations.messageById(conversation.contact.id, message.id))
                older.messages.append(message);
        }
        count += co_await m_upward.flushGroup(std::move(older));
    }
    count += co_await m_upward.flushGroup(std::move(conversation));
}

QCoro::Task<void> Outbox::flushConversation(Conversation conversation, bool readStored, int& count)
{
    if (!conversation.hasAccount() || conversation.contact.demo
        || m_trust.isBlocked(conversation.contact.accountId))
        co_return;
    const QString conversationId = conversation.contact.id;
    const QString peer = *conversation.contact.accountId;
    const Conversation* current = m_conversations.conversationById(conversationId);
    if (!current)
        co_return;
    // Stored rows that are not loaded a page at a time, in the order they were written, then the
    // loaded ones.
    bool storedLeft = readStored && !current->historyComplete;
    bool loadedLeft = true;
    qint64 afterRow = 0;
    QSet<QString> taken; // tried in this pass already
    while (storedLeft || loadedLeft) {
        const bool stored = storedLeft;
        QList<Message> batch;
        if (stored) {
            const QList<QPair<qint64, Message>> rows
                = co_await m_messageStore.loadOwnSending(conversationId, afterRow, kStoredWaitingPage);
            storedLeft = rows.size() == kStoredWaitingPage;
            batch.reserve(rows.size());
            for (const auto& [row, message] : rows) {
                afterRow = row;
                batch.append(message);
            }
        } else {
            loadedLeft = false;
            current = m_conversations.conversationById(conversationId);
            if (current)
                batch = current->messages;
        }
        for (const Message& message : batch) {
            if (!waits(message) || taken.contains(message.id) || failed(message.wireId))
                continue;
            // Still in flight from a join that ended: it does not go, and what follows waits behind
            // it (its end asks for the flush again).
            if (flightBehind(conversationId, message.id))
                co_return;
            if (flightLive(conversationId, message.id))
                continue;
            try {
                // Stored rows that are loaded wait for the loaded ones: those are all newer than the
                // rows not loaded, and are sent as they are now.
                const Message* live = m_conversations.messageById(conversationId, message.id);
                if ((stored ? live != nullptr : !live || !waits(*live))
                    || flightLive(conversationId, message.id))
                    continue;
                const Message sending = live ? *live : message;
                taken.insert(sending.id);
                const auto first = m_firstSendTtl.constFind(flightKey(conversationId, sending.id));
                if (first != m_firstSendTtl.cend() && sending.mediaKind == MediaKind::none) {
                    // Written this run and held back behind older ones: its first send.
                    co_await sealTextFirst(conversationId, sending, *first);
                    ++count;
                    continue;
                }
                const QString flight = beginFlight(conversationId, sending.id);
                bool handed = false;
                try {
                    handed = co_await resendPending(conversationId, peer, sending, flight);
                } catch (...) {
                    endFlight(flight, false);
                    throw;
                }
                endFlight(flight, handed);
                if (handed)
                    ++count;
            } catch (const std::exception& error) {
                m_core.log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                    Json{{"wire", *message.wireId}, {"err", errorText(error)}});
            }
        }
        if (!joined())
            break;
    }
}

bool Outbox::olderWaiting(const Conversation& conversation, qsizetype index)
{
    // From the message back to the newest own message already confirmed: what is before that went
    // through the outbox already (and waits only because it could not be sealed).
    constexpr qsizetype kLookBack = 2000;
    const QList<Message>& messages = conversation.messages;
    const QString& conversationId = conversation.contact.id;
    const auto confirmedOwn = [](const Message& message) {
        return message.mine && !message.deleted && message.status != MessageStatus::sending;
    };
    // In a burst most texts before this one are still in flight, and the walk runs once per text:
    // what the last walk found clear is taken as it was, while nothing could have made one of those
    // messages wait again (no flight ended unconfirmed, the failed list and the messages before it
    // stayed as they were).
    const ClearMark* mark = nullptr;
    if (const auto it = m_clearMarks.constFind(conversationId); it != m_clearMarks.cend()
        && it->generation == m_waitingGeneration && it->join == m_sealing.channelJoin()
        && it->position < index && it->size <= messages.size()
        && messages.at(it->position).id == it->messageId
        && (it->stop < 0 || (messages.at(it->stop).id == it->stopId && confirmedOwn(messages.at(it->stop)))))
        mark = &*it;
    // One key for the whole walk.
    QString key = flightKey(conversationId, QString());
    const quint64 join = m_sealing.channelJoin();
    const qsizetype prefix = key.size();
    qsizetype stop = -1;
    for (qsizetype i = index - 1; i >= 0 && messages.size() - i <= kLookBack; --i) {
        const Message& message = messages.at(i);
        if (waits(message)) {
            if (!failed(message.wireId)) {
                key.truncate(prefix);
                key.append(message.id);
                const Flight* flight = m_flights.find(key);
                if (!flight || flight->join != join)
                    return true;
            }
        } else if (confirmedOwn(message)) {
            stop = i;
            break;
        }
        if (mark && i == mark->position) {
            stop = mark->stop;
            break;
        }
    }
    ClearMark& clear = m_clearMarks[conversationId];
    clear.messageId = messages.at(index).id;
    clear.position = index;
    clear.size = messages.size();
    clear.stop = stop;
    clear.stopId = stop >= 0 ? messages.at(stop).id : QString();
    clear.generation = m_waitingGeneration;
    clear.join = m_sealing.channelJoin();
    return false;
}

QCoro::Task<bool> Outbox::resendPending(QString conversationId, QString peer, Message message, QString flight)
{
    if (!joined() || !message.wireId)
        co_return false;
    const Text own = m_account.handle();
    const Text handle = own && !own->isEmpty() ? own : std::nullopt;
    Json payload;
    std::optional<Json> selfSyncCopy;
    switch (message.mediaKind) {
    case MediaKind::none: {
        // The timer is not sent again: the receiver's copy would outlive the sender's.
        const payload::TextMessage text
            = textPayload(*message.wireId, message.text, message.viewOnce, message.replyToText, handle, 0);
        payload = PayloadCodec::encode(text);
        selfSyncCopy = PayloadCodec::selfSyncCopy(text);
        break;
    }
    case MediaKind::location: {
        const std::optional<payload::Location> place = PayloadCodec::readLocationText(message.text);
        if (!place)
            co_return false;
        payload::LocationMessage location;
        location.mid = *message.wireId;
        location.handle = handle;
        location.loc = *place;
        payload = PayloadCodec::encode(location);
        break;
    }
    case MediaKind::pay: {
        const std::optional<Json> stored = json::tryParse(message.text.toUtf8());
        if (!stored || !stored->is_object())
            co_return false;
        payload::PayMessage pay;
        pay.mid = *message.wireId;
        pay.handle = handle;
        pay.pay = payload::PayRequest{PayloadCodec::textForm(stored->value("vpa", Json(""))),
            PayloadCodec::textForm(stored->value("am", Json(""))),
            PayloadCodec::textForm(stored->value("note", Json("")))};
        payload = PayloadCodec::encode(pay);
        break;
    }
    case MediaKind::image:
    case MediaKind::sticker:
    case MediaKind::voice:
    case MediaKind::video:
    case MediaKind::file:
        co_return co_await m_upward.resendMedia(conversationId, peer, message, flight);
    default:
        // Polls are re-sent by their own concern.
        co_return false;
    }
    QByteArray plaintext = PayloadCodec::bytes(payload);
    if (!flight.isEmpty() && !sealedFits(plaintext.size(), peer)) {
        // Never sealed: it could not go out, this time or any other.
        m_flights.markTooBig(flight);
        co_return false;
    }
    // The same way a first send goes: on the sessions with the peer's devices where it has them, so
    // that what either of my devices resends opens there. What that leaves partly sent goes once more
    // on the account session, which reaches only the device that holds it; a device that has the
    // message already drops the repeat by its wire id.
    bool handed = co_await m_sealing.sealFanOut(peer, plaintext, QStringLiteral("msg"), flight);
    const Flight* partly = m_flights.find(flight);
    if (!handed && joined() && partly && partly->handed)
        handed = co_await m_sealing.sealToAccount(peer, std::move(plaintext), QStringLiteral("msg"), flight);
    if (handed && selfSyncCopy)
        handed = co_await m_sealing.sealSelfSync(peer, *selfSyncCopy, flight);
    co_return handed;
}

// --- flights: a message is sent once the relay has confirmed every frame of it ---

QString Outbox::beginFlight(const QString& conversationId, const QString& messageId)
{
    return m_flights.begin(conversationId, messageId, m_sealing.channelJoin());
}

bool Outbox::flightLive(const QString& conversationId, const QString& messageId) const
{
    return m_flights.live(flightKey(conversationId, messageId));
}

bool Outbox::flightBehind(const QString& conversationId, const QString& messageId) const
{
    const Flight* flight = m_flights.find(flightKey(conversationId, messageId));
    return flight && flight->join != m_sealing.channelJoin();
}

void Outbox::endFlight(const QString& flight, bool handedOver)
{
    m_flights.end(flight, handedOver);
}

void Outbox::dropFlights()
{
    ++m_waitingGeneration;
    m_flights.drop();
}

void Outbox::settleFlight(const Flight& done)
{
    // Begun in a join that ended, while the channel has joined again: the flush that followed the
    // join stopped at it (it was in flight then), so it goes again now, and what waits behind it.
    if (!done.confirmed() && joined() && done.join != m_sealing.channelJoin())
        requestFlush();
    if (done.copy) {
        settleCopy(done);
        return;
    }
    const bool confirmed = done.confirmed();
    if (!confirmed)
        ++m_waitingGeneration; // its message waits again, out of flight
    const Message* message = m_conversations.messageById(done.conversationId, done.messageId);
    const QString wire = message && message->wireId ? *message->wireId : QString();
    if (done.tooBig) {
        if (message)
            markFailed(done.conversationId, *message, QStringLiteral("too_big"));
        return;
    }
    if (done.refusal) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_refused"),
            Json{{"wire", wire}, {"why", *done.refusal}});
        // A relay that could not store it may take it later; any other refusal, twice, is final.
        if (message && !wire.isEmpty() && *done.refusal != QLatin1String("not_stored")) {
            const int refusals = m_refusals.valueOr(wire, 0) + 1;
            m_refusals.insertNewest(wire, refusals);
            m_refusals.trimTo(kMaxRefusals);
            if (refusals >= 2)
                markFailed(done.conversationId, *message, *done.refusal);
        }
        return;
    }
    if (done.failed || done.lost || !done.handed)
        return; // stays in the outbox for the next flush
    markConfirmed(done.conversationId, done.messageId);
    // Now and then during a long run of sends, and once every send is confirmed.
    ++confirmsSinceHeapRelease;
    if (confirmsSinceHeapRelease >= kConfirmsPerHeapRelease
        || (m_flights.isEmpty() && confirmsSinceHeapRelease >= kConfirmsBeforeIdleRelease)) {
        confirmsSinceHeapRelease = 0;
        heap::releaseFreePages();
    }
}

void Outbox::markConfirmed(const QString& conversationId, const QString& messageId)
{
    Message* message = m_conversations.messageById(conversationId, messageId);
    if (!message) {
        // Not in memory any more: the stored row is still sending (receipts never move those).
        m_core.spawn(m_messageStore.updateMessageStatus(conversationId, messageId, MessageStatus::sent));
        return;
    }
    if (message->status != MessageStatus::sending)
        return;
    message->status = sentStatus(m_conversations.conversationById(conversationId), message->wireId);
    if (message->wireId)
        m_refusals.remove(*message->wireId);
    m_core.spawn(m_messageStore.updateMessageStatus(conversationId, messageId, message->status));
    // Sent, it may go back to the store with the older ones, as received messages do.
    if (Conversation* conversation = m_conversations.conversationById(conversationId))
        m_conversations.trimLoaded(*conversation);
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
}

// --- messages that can never go out ---

void Outbox::markFailed(const QString& conversationId, const Message& message, const QString& why)
{
    if (!message.wireId || !m_failed.insert(*message.wireId))
        return;
    saveFailed();
    m_core.log(QStringLiteral("error"), QStringLiteral("outbox_failed"),
        Json{{"wire", *message.wireId}, {"why", why}});
    m_conversations.insertSystemNotice(conversationId,
        why == QLatin1String("too_big") ? QStringLiteral("A message was not sent: it is too long.")
                                        : QStringLiteral("A message was not sent: the relay refused it."));
    m_upward.notify();
}

void Outbox::saveFailed()
{
    ++m_waitingGeneration; // the oldest may be let go of: its message would wait again
    m_failed.trimTo(kMaxOutboxFailed);
    Json list = Json::array();
    for (const QString& wire : m_failed.values())
        list.push_back(wire);
    m_settings.writeLater(QString::fromLatin1(kOutboxFailedKey), QString::fromUtf8(json::dump(list)));
}

QCoro::Task<void> Outbox::failAllWaiting(QString why, QString notice)
{
    if (!co_await m_core.awaitStoreReady())
        co_return;
    if (!m_failedLoaded)
        co_await loadFailed();
    int marked = 0;
    const QList<Conversation> conversations = m_conversations.all().toList();
    for (const Conversation& conversation : conversations) {
        const QString conversationId = conversation.contact.id;
        QList<Message> waiting;
        for (const Message& message : conversation.messages) {
            if (waits(message))
                waiting.append(message);
        }
        // The rows not loaded wait as well.
        bool storedLeft = !conversation.historyComplete;
        qint64 afterRow = 0;
        while (storedLeft) {
            const QList<QPair<qint64, Message>> rows
                = co_await m_messageStore.loadOwnSending(conversationId, afterRow, kStoredWaitingPage);
            storedLeft = rows.size() == kStoredWaitingPage;
            for (const auto& [row, message] : rows) {
                afterRow = row;
                if (waits(message) && !m_conversations.messageById(conversationId, message.id))
                    waiting.append(message);
            }
        }
        int here = 0;
        for (const Message& message : waiting) {
            if (m_failed.insert(*message.wireId))
                ++here;
        }
        if (here == 0)
            continue;
        marked += here;
        m_conversations.insertSystemNotice(conversationId, notice);
    }
    if (marked == 0)
        co_return;
    saveFailed();
    m_core.log(QStringLiteral("error"), QStringLiteral("outbox_failed"), Json{{"n", marked}, {"why", why}});
    m_upward.notify();
}

void Outbox::refuseSends(QString why, QString notice)
{
    m_refusal = Refusal{why, notice};
    m_core.spawn(failAllWaiting(std::move(why), std::move(notice)));
}

QCoro::Task<void> Outbox::loadFailed()
{
    const Text stored = co_await m_secureStore._r(QString::fromLatin1(kOutboxFailedKey));
    const Text copies = co_await m_secureStore._r(QString::fromLatin1(kOutboxCopiesKey));
    if (m_failedLoaded)
        co_return; // read meanwhile by another caller
    m_failedLoaded = true;
    // The kept copies go before any made this run (older).
    if (const std::optional<Json> kept = copies ? json::tryParse(copies->toUtf8()) : std::nullopt;
        kept && kept->is_object()) {
        OrderedMap<Json> merged;
        for (const auto& [id, entry] : kept->items()) {
            if (entry.is_object() && entry.contains("copy"))
                merged.insert(QString::fromStdString(id), entry);
        }
        for (const auto& [id, entry] : m_copies)
            merged.insert(id, entry);
        m_copies = std::move(merged);
    }
    const std::optional<Json> list = stored ? json::tryParse(stored->toUtf8()) : std::nullopt;
    if (!list || !list->is_array())
        co_return;
    for (const Json& wire : *list) {
        if (wire.is_string())
            m_failed.insert(QString::fromStdString(wire.get<std::string>()));
    }
    ++m_waitingGeneration;
    m_failed.trimTo(kMaxOutboxFailed);
}

// --- copies for this account's other devices ---

QCoro::Task<bool> Outbox::copyInFlight(QString destination, Json copy, QString flight)
{
    co_return co_await m_sealing.sealSelfSync(std::move(destination), std::move(copy), std::move(flight));
}

QCoro::Task<void> Outbox::sendCopy(QString destination, Json copy)
{
    // Dropped only when the list says there is no other device; an unknown list keeps it.
    const bool known = m_sealing.ownDevicesKnown();
    if (known && !m_sealing.otherOwnDevices())
        co_return;
    if (!co_await m_core.awaitStoreReady())
        co_return;
    if (!m_failedLoaded)
        co_await loadFailed();
    const QString id = QStringLiteral("cp") + codec::hex(m_core.randomBytes(8));
    // An older copy that waits goes first: a later copy may undo what it did.
    bool olderWaits = false;
    for (const auto& [older, entry] : m_copies)
        olderWaits = olderWaits || !m_flights.live(flightKey(QString(), older));
    m_copies.insert(id, Json{{"to", destination.toStdString()}, {"copy", std::move(copy)}});
    if (m_copies.size() > kMaxKeptCopies) {
        m_copies.trimTo(kMaxKeptCopies);
        m_core.log(QStringLiteral("error"), QStringLiteral("copy_given_up"), Json{{"why", "too_many"}});
    }
    // Stored before it goes: a restart in between sends it then.
    co_await saveCopies();
    if (olderWaits || m_flushing || !known) {
        requestFlush();
        co_return;
    }
    co_await sendKeptCopy(id);
}

QCoro::Task<void> Outbox::sendKeptCopy(QString id)
{
    const Json* entry = m_copies.find(id);
    if (!entry || !joined() || m_flights.live(flightKey(QString(), id)))
        co_return;
    const QString to = QString::fromStdString(entry->value("to", std::string()));
    Json copy = entry->at("copy");
    const QString flight = m_flights.begin(QString(), id, m_sealing.channelJoin(), true);
    bool handed = false;
    try {
        handed = co_await m_sealing.sealSelfSync(to, std::move(copy), flight);
    } catch (...) {
        endFlight(flight, false);
        throw;
    }
    endFlight(flight, handed);
}

QCoro::Task<void> Outbox::flushCopies()
{
    for (const QString& id : m_copies.keys()) {
        if (!joined())
            co_return;
        co_await sendKeptCopy(id);
    }
}

void Outbox::settleCopy(const Flight& done)
{
    const QString& id = done.messageId;
    if (!m_copies.contains(id))
        return;
    bool givenUp = done.tooBig;
    if (done.refusal) {
        m_core.log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *done.refusal}});
        // As with messages: a relay that could not store it may take it later; any other refusal,
        // twice, is final.
        if (*done.refusal != QLatin1String("not_stored")) {
            const int refusals = m_refusals.valueOr(id, 0) + 1;
            m_refusals.insertNewest(id, refusals);
            m_refusals.trimTo(kMaxRefusals);
            givenUp = refusals >= 2;
        }
        if (!givenUp)
            return;
    } else if (!givenUp && (done.failed || done.lost)) {
        return; // kept for the next flush
    }
    // Confirmed for every other device (or there was none to send it to), or given up.
    if (givenUp)
        m_core.log(QStringLiteral("error"), QStringLiteral("copy_given_up"),
            Json{{"why", done.tooBig ? QStringLiteral("too_big") : done.refusal.value_or(QString())}});
    m_refusals.remove(id);
    m_copies.remove(id);
    m_core.spawn(saveCopies());
}

QCoro::Task<void> Outbox::saveCopies()
{
    Text value;
    if (!m_copies.isEmpty()) {
        Json kept = Json::object();
        for (const auto& [id, entry] : m_copies)
            kept[id.toStdString()] = entry;
        value = QString::fromUtf8(json::dump(kept));
    }
    co_await m_settings.write(QString::fromLatin1(kOutboxCopiesKey), std::move(value));
}
