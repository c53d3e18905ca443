#include "state/messaging/inbox.h"

#include "core/codec.h"
#include "core/heap.h"
#include "crypto/ratchet_session.h"
#include "data/message_store.h"
#include "state/account/account.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "state/state_text.h"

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
// After a refused message row, the first wait before taking in starts again; it doubles up to the
// longest while rows keep being refused (a disk that stays full).
constexpr int kRestartFirstMs = 2000;
constexpr int kRestartMaxMs = 60'000;

} // namespace

Inbox::Inbox(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_store(parts.store)
    , m_account(parts.account)
    , m_trust(parts.trust)
    , m_peers(parts.peers)
    , m_devices(parts.devices)
    , m_upward(upward)
{
}

Inbox::Text Inbox::identityKey() const
{
    if (!m_account.identity())
        return std::nullopt;
    return codec::base64(m_account.identity()->identityPub());
}

bool Inbox::isOwnDevice(const QString& device) const
{
    for (const Json& record : m_devices.myDevices()) {
        if (textAt(record, "device_id") == device)
            return true;
    }
    return false;
}

Inbox::~Inbox() = default;

void Inbox::route(payload::Route kind, Handler handler)
{
    m_routes.at(size_t(kind)) = std::move(handler);
}

void Inbox::reset()
{
    m_seenRelayIds.clear();
    m_unstoredRelayIds.clear();
    m_decryptFailures.clear();
}

// --- acknowledging ---

void Inbox::ackDurably(const QString& relayId)
{
    if (relayId.isEmpty())
        return;
    m_pendingAcks.append(relayId);
    if (!m_ackFlushRunning)
        m_core.spawn(flushAcks());
}

QCoro::Task<void> Inbox::flushAcks()
{
    m_ackFlushRunning = true;
    int retryMs = kSyncRetryFirstMs;
    while ((!m_pendingAcks.isEmpty() || !m_unsyncedAcks.isEmpty()) && !m_core.closing()) {
        if (m_pendingAcks.size() < kAckBatchMax && (!m_queue.empty() || !m_inFlight.isEmpty()))
            co_await QCoro::sleepFor(std::chrono::milliseconds(kAckGatherMs));
        // Everything queued meanwhile rides on the next sync: one sync per batch.
        QStringList batch = std::exchange(m_unsyncedAcks, {});
        batch += std::exchange(m_pendingAcks, {});
        bool synced = false;
        try {
            co_await m_store.syncToDisk();
            synced = true;
        } catch (const std::exception& error) {
            m_core.log(
                QStringLiteral("error"), QStringLiteral("ack_sync_fail"), Json{{"err", errorText(error)}});
        }
        if (!synced) {
            // Left unacknowledged (the relay still has them) and tried again until the disk takes the
            // sync: a full disk that frees up needs no restart. Meanwhile the channel stops reading.
            m_unsyncedAcks = std::move(batch);
            setStorageFull(true);
            if (m_core.closing())
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(retryMs));
            retryMs = std::min(retryMs * 2, kSyncRetryMaxMs);
            continue;
        }
        retryMs = kSyncRetryFirstMs;
        setStorageFull(false);
        if (!batch.isEmpty() && !m_rowsHeld)
            m_restartWaitMs = 0;
        if (m_writeFailures != m_writeFailuresSynced) {
            // A message write failed since the last good sync: some of these may not be stored.
            // Acknowledging them would lose them; the relay keeps them for the next start instead.
            m_writeFailuresSynced = m_writeFailures;
            for (const QString& id : batch)
                m_unstoredRelayIds.insert(id);
            m_unstoredRelayIds.trimTo(kMaxUnstoredRelayIds);
            m_core.log(QStringLiteral("error"), QStringLiteral("ack_withheld"), Json{{"n", batch.size()}});
            continue;
        }
        for (const QString& id : batch)
            m_upward.acknowledge(id);
        // Each message handled leaves freed memory behind in the heap; it goes back to the system
        // now and then during a backlog, and once the backlog is done, so that the resident size
        // stays that of the messages being handled rather than of all those handled so far.
        m_acksSinceHeapRelease += int(batch.size());
        const bool drained = m_queue.empty() && m_inFlight.isEmpty();
        if (m_acksSinceHeapRelease >= kAcksPerHeapRelease
            || (drained && m_acksSinceHeapRelease > kAckBatchMax)) {
            m_acksSinceHeapRelease = 0;
            m_core.spawn(releaseMemory(drained));
        }
    }
    m_ackFlushRunning = false;
}

QCoro::Task<void> Inbox::releaseMemory(bool backlogDone)
{
    // The pages the backlog's writes left in the database's cache are of no further use.
    if (backlogDone)
        co_await m_store.releaseCache();
    heap::releaseFreePages();
}

Json Inbox::pendingAckParts() const
{
    return Json{{"queued", m_queue.size()}, {"in_flight", m_inFlight.size()},
        {"unacked", m_pendingAcks.size()}, {"unsynced", m_unsyncedAcks.size()},
        {"flushing", m_ackFlushRunning}, {"workers", m_workers}, {"storage_full", m_storageFull}};
}

void Inbox::writeFailed(const QString& operation, const QString& error)
{
    m_core.log(
        QStringLiteral("error"), QStringLiteral("db_write_fail"), Json{{"op", operation}, {"err", error}});
    ++m_writeFailures;
    // A full disk shows until a sync goes through again.
    if (error.contains(QLatin1String("full"), Qt::CaseInsensitive))
        setStorageFull(true);
}

void Inbox::setStorageFull(bool full)
{
    if (m_storageFull == full)
        return;
    m_storageFull = full;
    if (full)
        m_core.log(QStringLiteral("error"), QStringLiteral("storage_full"));
    else
        m_core.log(QStringLiteral("lifecycle"), QStringLiteral("storage_ok"));
    updateReadPause();
    m_upward.changed();
}

void Inbox::holdRows()
{
    if (m_rowsHeld)
        return;
    m_rowsHeld = true;
    m_core.log(QStringLiteral("error"), QStringLiteral("take_in_held"));
    updateReadPause();
    m_core.spawn(restartTakeIn());
}

QCoro::Task<void> Inbox::restartTakeIn()
{
    m_restartWaitMs = m_restartWaitMs == 0 ? kRestartFirstMs : std::min(m_restartWaitMs * 2, kRestartMaxMs);
    for (;;) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(m_restartWaitMs));
        if (m_core.closing())
            co_return;
        // What was being handled finishes first (refused behind the row); what waits is let go.
        while (m_workers > 0)
            co_await m_workersDone.wait();
        try {
            co_await m_store.syncToDisk();
            break;
        } catch (const std::exception&) {
            m_restartWaitMs = std::min(m_restartWaitMs * 2, kRestartMaxMs);
        }
    }
    if (m_core.closing())
        co_return;
    // Everything from the refused message on is still at the relay and comes again in order; what
    // waited for the next start is taken in with it.
    m_queue.clear();
    m_unstoredRelayIds.clear();
    m_writeFailuresSynced = m_writeFailures;
    m_store.acceptIncomingRowsAgain();
    m_rowsHeld = false;
    m_core.log(QStringLiteral("lifecycle"), QStringLiteral("take_in_again"));
    updateReadPause();
    m_upward.takeInAgain();
}

// --- the worker queue ---

void Inbox::updateReadPause()
{
    // Those held until the database opens wait here as well. Nothing more is taken in while the
    // disk refuses the database.
    const size_t waiting = m_queue.size() + m_upward.heldEvents();
    if (waiting >= kPauseReadingAt || m_storageFull || m_rowsHeld)
        m_upward.setReadPaused(true);
    else if (waiting <= kResumeReadingAt)
        m_upward.setReadPaused(false);
}

void Inbox::queue(Json data)
{
    m_queue.push_back(std::move(data));
    updateReadPause();
    if (!m_workersHeld && m_takeInHolds == 0 && m_workers < kIncomingWorkers) {
        ++m_workers;
        m_core.spawn(drain());
    }
}

QCoro::Task<void> Inbox::pauseTakeIn()
{
    ++m_takeInHolds;
    while (m_workers > 0)
        co_await m_workersDone.wait();
}

void Inbox::resumeTakeIn()
{
    if (m_takeInHolds == 0 || --m_takeInHolds > 0)
        return;
    startWorkers();
}

void Inbox::startWorkers()
{
    while (!m_workersHeld && m_takeInHolds == 0 && m_workers < kIncomingWorkers
        && size_t(m_workers) < m_queue.size()) {
        ++m_workers;
        m_core.spawn(drain());
    }
}

QCoro::Task<void> Inbox::drain()
{
    while (!m_queue.empty() && !m_workersHeld && m_takeInHolds == 0 && !m_core.closing()) {
        Json data = std::move(m_queue.front());
        m_queue.pop_front();
        updateReadPause();
        co_await handle(std::move(data));
    }
    if (--m_workers == 0)
        m_workersDone.pulse();
}

// --- one message ---

void Inbox::markSeen(const Text& relayId)
{
    if (!relayId)
        return;
    m_seenRelayIds.insert(*relayId);
    m_seenRelayIds.trimTo(kMaxSeenRelayIds);
}

QCoro::Task<void> Inbox::handle(Json data)
{
    const Text from = textAt(data, "from");
    // Read in place: the envelope is decoded from the frame's own text.
    const auto ciphertextAt = data.is_object() ? data.find("ciphertext") : data.end();
    const std::string* ciphertext = ciphertextAt != data.end() && ciphertextAt->is_string()
        ? &ciphertextAt->get_ref<const std::string&>()
        : nullptr;
    const Text relayId = textAt(data, "id");
    if (leftAtRelay(from, ciphertext, relayId))
        co_return;
    // A redelivery while the first copy is being handled: that handling acknowledges it.
    if (relayId && !m_inFlight.insert(*relayId))
        co_return;
    struct InFlight {
        OrderedSet& set;
        Text id;
        ~InFlight()
        {
            if (id)
                set.remove(*id);
        }
    } inFlight{m_inFlight, relayId};

    // Decoded once: the checks below and the opening read the parsed form.
    std::optional<ParsedEnvelope> envelope;
    try {
        envelope = ParsedEnvelope::parseUtf8(*ciphertext);
    } catch (const std::exception&) {
    }
    const Text sdev = envelope ? envelope->sdev() : std::nullopt;
    const QString typePeek = envelope ? envelope->type() : QString();
    // The envelope names its device; without that, the relay's word for the sending device counts.
    if (droppedUnopened(*from, sdev ? sdev : textAt(data, "from_dev"), relayId))
        co_return;

    // What cannot be decoded opens on no session.
    std::optional<SessionKeeper::Opened> opened;
    if (envelope) {
        QCoro::Task<std::optional<SessionKeeper::Opened>> opening
            = m_upward.open(*from, std::move(*envelope), textAt(data, "from_dev"));
        opened = co_await std::move(opening);
    }
    if (opened && opened->replay) {
        co_await dropReplay(*from, relayId, typePeek);
        co_return;
    }
    if (!opened) {
        co_await countOpenFailure(*from, relayId, sdev, typePeek);
        co_return;
    }

    if (m_store.incomingRowsHeld()) {
        // A row was refused while this one opened: it is not stored before that one. The session
        // stays where it was (nothing is committed).
        holdRows();
        co_return;
    }

    // The session of this envelope stays locked until the message is stored; then it moves on.
    const QString sender = *from;
    const Text ownKey = identityKey();
    const bool prekeyFromOwnIdentity = !opened->prekey || (ownKey && opened->identityKey == ownKey);
    co_await deliver(sender, opened->plaintext, sdev, relayId, prekeyFromOwnIdentity);
    // Acknowledged only once the session's save went through: a message row refused before it
    // refuses the save as well. Until then the relay id counts as being handled.
    inFlight.id.reset();
    // The callback is built apart from the await: a temporary with a destructor inside a co_await
    // expression is destroyed twice by some compilers.
    SessionKeeper::SaveDone onSaved
        = [this, sender, relayId](bool saved) { committed(sender, relayId, saved); };
    QCoro::Task<void> committing = m_upward.commit(sender, std::move(*opened), std::move(onSaved));
    co_await std::move(committing);
}

bool Inbox::leftAtRelay(const Text& from, const std::string* ciphertext, const Text& relayId)
{
    if (!identityKey())
        return true; // kept by the relay until there is an identity to open it with
    if (!from || !ciphertext || from->isEmpty()) {
        if (relayId)
            ackDurably(*relayId); // malformed: dropped for good
        return true;
    }
    if (m_rowsHeld || m_store.incomingRowsHeld()) {
        holdRows();
        return true; // left at the relay, behind a message whose row was refused
    }
    if (relayId) {
        if (m_unstoredRelayIds.contains(*relayId))
            return true; // waits at the relay for the next start (its write failed)
        if (m_seenRelayIds.contains(*relayId)) {
            ackDurably(*relayId);
            return true;
        }
    }
    return false;
}

bool Inbox::droppedUnopened(const QString& from, const Text& sendingDevice, const Text& relayId)
{
    if (m_trust.isBlocked(from)) {
        markSeen(relayId);
        if (relayId)
            ackDurably(*relayId);
        m_core.log(QStringLiteral("trust"), QStringLiteral("blocked_drop"), Json{{"from", shortId(from)}});
        return true;
    }
    // A device the sender's account revoked no longer speaks for it: dropped before it is opened.
    if (m_peers.fromRevokedDevice(from, sendingDevice)) {
        markSeen(relayId);
        if (relayId)
            ackDurably(*relayId);
        m_core.log(QStringLiteral("security"), QStringLiteral("revoked_device_drop"),
            Json{{"from", shortId(from)}, {"dev", shortId(*sendingDevice)}});
        return true;
    }
    return false;
}

QCoro::Task<void> Inbox::dropReplay(QString from, Text relayId, QString type)
{
    // The session stays as it is. The receipt may not have gone out before (a kill after the message
    // was stored): it goes again, as for a message whose wire id is known.
    markSeen(relayId);
    if (relayId) {
        const Text wireId = co_await m_store.wireOfRelayId(from, *relayId);
        if (wireId)
            m_upward.deliveredAgain(from, *wireId);
        ackDurably(*relayId);
    }
    m_core.log(
        QStringLiteral("msg"), QStringLiteral("replay_drop"), Json{{"from", shortId(from)}, {"t", type}});
}

QCoro::Task<void> Inbox::countOpenFailure(QString from, Text relayId, Text sdev, QString type)
{
    m_core.log(QStringLiteral("error"), QStringLiteral("decrypt_fail"),
        Json{{"from", shortId(from)}, {"t", type}, {"sdev", sdev.has_value()}});
    // The count is kept in the database as well: the relay delivers an unacknowledged message
    // again only when the channel joins, so most failures of one message fall in different runs.
    int count = 1;
    if (relayId) {
        count = m_decryptFailures.valueOr(*relayId, 0) + 1;
        try {
            const int stored = co_await m_store.addDecryptFailure(*relayId);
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
            ackDurably(*relayId);
            m_core.log(
                QStringLiteral("error"), QStringLiteral("poison_dropped"), Json{{"from", shortId(from)}});
        }
    }
    m_upward.openFailed(from, sdev, count);
}

QCoro::Task<void> Inbox::deliver(
    QString sender, QByteArray plaintext, Text sdev, Text relayId, bool prekeyFromOwnIdentity)
{
    std::optional<payload::Incoming> in = PayloadCodec::decode(plaintext);
    try {
        if (!in)
            co_return;
        if (in->futureVersion())
            m_core.log(QStringLiteral("msg"), QStringLiteral("envelope_future"), Json{{"v", *in->version}});
        m_upward.verifyFranking(sender, *in);
        // Kept like one learned from an invite, so a restart still shows the name.
        m_peers.learnHandle(sender, in->handle);
        if (!sdev)
            m_upward.openedOnAccountSession(sender);
        const Text account = m_account.accountId();
        const bool fromOwnAccount = account && sender == *account;
        // Only under the own account: any sender can name one of this account's devices as its own.
        const bool fromOwnDevice = fromOwnAccount && sdev && isOwnDevice(*sdev);
        const payload::Route kind = PayloadCodec::route(*in, m_trust.blocksMessages(sender));
        const Handler& handler = m_routes.at(size_t(kind));
        if (!handler) {
            m_core.log(
                QStringLiteral("msg"), QStringLiteral("recv_unavailable"), Json{{"from", shortId(sender)}});
            co_return;
        }
        const Text wireId = in->mid;
        // Built apart from the await: a braced temporary inside it is not safe with every compiler.
        Delivery delivery{sender, std::move(*in), sdev, fromOwnDevice, prekeyFromOwnIdentity};
        co_await handler(std::move(delivery));
        // Queued behind the row (and before the session's save): a redelivery finds it.
        if (relayId && wireId && !fromOwnAccount)
            m_core.spawn(m_store.noteRelayId(sender, *wireId, *relayId));
    } catch (const std::exception& error) {
        m_core.log(QStringLiteral("error"), QStringLiteral("recv_fail"),
            Json{{"from", shortId(sender)}, {"err", errorText(error)}});
    }
}

void Inbox::committed(const QString& from, const Text& relayId, bool saved)
{
    if (relayId)
        m_inFlight.remove(*relayId);
    if (!saved) {
        m_core.log(QStringLiteral("error"), QStringLiteral("recv_unsaved"), Json{{"from", shortId(from)}});
        return;
    }
    markSeen(relayId);
    if (relayId) {
        if (m_decryptFailures.remove(*relayId))
            m_core.spawn(m_store.forgetDecryptFailure(*relayId));
        ackDurably(*relayId);
    }
}
