// The way in of relay messages: a few workers take them in arrival order, drop repeats and what a
// blocked sender or a revoked device sends, open them on their session, count the ones that do not
// open, and hand each opened payload to the handler registered for its kind. A message is
// acknowledged only once it is stored durably or deliberately dropped: acknowledgements go in
// batches after one sync of the database to the disk, and none goes while the disk refuses it.
// The channel stops reading while many messages wait. The kinds' handlers come in through the route
// table; the sessions and the connection, built after it, through its upward interface.
#pragma once

#include "core/json.h"
#include "state/async_gate.h"
#include "state/ordered.h"
#include "state/sessions/session_keeper.h"
#include "state/vocabulary/payload_codec.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <array>
#include <deque>
#include <functional>
#include <optional>

class Account;
class MessageStore;
class OwnDevices;
class PeerDirectory;
class StateCore;
class TrustCenter;

class Inbox {
public:
    using Text = std::optional<QString>;

    // An opened payload as its handler gets it.
    struct Delivery {
        QString sender; // the account
        payload::Incoming payload;
        Text sdev; // the sending device the envelope names
        bool fromOwnDevice = false; // that device is in this account's own list
        // Not a first message, or a first message under this account's own identity key.
        bool prekeyFromOwnIdentity = false;
    };
    using Handler = std::function<QCoro::Task<void>(Delivery)>;

    // The parts built before the way in, held for its lifetime.
    struct Parts {
        StateCore& core;
        MessageStore& store;
        // This account's identity key (base64; none without an identity: messages then wait at the
        // relay) and its id.
        const Account& account;
        // Who is blocked, and who turned messages off from here (its profile picture still counts).
        const TrustCenter& trust;
        // Revoked devices; the handles senders name.
        PeerDirectory& peers;
        // This account's own devices.
        const OwnDevices& devices;
    };

    // What the way in asks of the connection and the sessions, built after it.
    class Upward {
    public:
        virtual ~Upward() = default;
        // Announces that the disk refuses the database, or takes it again.
        virtual void changed() = 0;
        // Hands one acknowledgement to the channel (nothing without one).
        virtual void acknowledge(const QString& relayId) = 0;
        virtual void setReadPaused(bool paused) = 0;
        // Relay events held until the database opens: they count as waiting.
        virtual size_t heldEvents() = 0;
        // `sendingDevice` is the relay's word for the device that sent the envelope.
        virtual QCoro::Task<std::optional<SessionKeeper::Opened>> open(
            QString from, ParsedEnvelope envelope, Text sendingDevice)
            = 0;
        virtual QCoro::Task<void> commit(
            QString from, SessionKeeper::Opened opened, SessionKeeper::SaveDone onSaved)
            = 0;
        virtual void verifyFranking(const QString& from, const payload::Incoming& payload) = 0;
        // A message from `from` did not open, for the `count`th time; `sdev` is the device it named.
        virtual void openFailed(const QString& from, const Text& sdev, int count) = 0;
        // A message from `from` that is stored came again: its delivery receipt goes once more.
        virtual void deliveredAgain(const QString& from, const QString& wireId) = 0;
        // A message from `from` opened on the account session: it named no device of its sender.
        virtual void openedOnAccountSession(const QString& from) = 0;
        // Taking in starts again after a message row was refused: the sessions are read from the
        // store again, and the channel joins again, so that the relay delivers what it still holds.
        virtual void takeInAgain() = 0;
    };

    Inbox(Parts parts, Upward& upward);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // The handler of one kind of payload; a kind without one is logged, dropped and acknowledged.
    void route(payload::Route kind, Handler handler);

    // --- taking messages in ---
    // A message event of the channel: handled by the next free worker.
    void queue(Json data);
    // One relay message now: stored or deliberately dropped, then acknowledged after the database
    // reached the disk. A message that could not be handled stays unacknowledged and comes again.
    QCoro::Task<void> handle(Json data);
    // The channel is gone: what waits is left unacknowledged and comes again after the next join.
    void dropQueued() { m_queue.clear(); }
    // Pauses the channel's reading while many relay messages wait to be handled, resumes it when few do.
    void updateReadPause();
    // Forgets what the account's messages left behind (identity deletion and replacement).
    void reset();

    // --- the database ---
    // The database refused a write: what is handled until the next good sync is not acknowledged.
    void writeFailed(const QString& operation, const QString& error);
    // The disk refused the database's writes or its sync: received messages wait at the relay (they
    // are taken in again once a sync succeeds). Screens show it while it lasts.
    bool storageFull() const { return m_storageFull; }

    // --- what the rest reads ---
    // Relay messages being handled or waiting for their acknowledgement (0: everything received so far
    // is stored and acknowledged, or was dropped).
    int pendingAckCount() const
    {
        return int(m_queue.size()) + m_inFlight.size() + int(m_pendingAcks.size())
            + int(m_unsyncedAcks.size()) + (m_ackFlushRunning ? 1 : 0);
    }
    // What the count above is made of, for diagnostics (counts only, no relay ids).
    Json pendingAckParts() const;
    const OrderedSet& seenRelayIds() const { return m_seenRelayIds; }
    const OrderedMap<int>& decryptFailures() const { return m_decryptFailures; }

    // Holds taking in: the workers take nothing more from the queue, and this returns once none is
    // handling a message any more (a restore reloads the chats meanwhile). Until as many resumes.
    QCoro::Task<void> pauseTakeIn();
    void resumeTakeIn();

private:
    friend struct InboxTestSeam;

    // Starts workers for what waits in the queue, as many as it holds up to the limit, unless held.
    void startWorkers();
    QCoro::Task<void> drain();
    // Acknowledges a relay id once everything stored so far reached the disk.
    void ackDurably(const QString& relayId);
    QCoro::Task<void> flushAcks();
    // Returns freed memory to the system; at the end of a backlog, the database's cache first.
    QCoro::Task<void> releaseMemory(bool backlogDone);
    void setStorageFull(bool full);
    // A message row was refused (the store now holds back every received row): what comes in is left
    // at the relay, and taking in starts again once the disk takes a sync.
    void holdRows();
    QCoro::Task<void> restartTakeIn();
    void markSeen(const Text& relayId);
    // The steps of handling one message (handle):
    // Whether the frame is to wait at the relay, or to be acknowledged unread (malformed, seen),
    // before anything of it is opened; the frame's sender and envelope text are read by the caller.
    bool leftAtRelay(const Text& from, const std::string* ciphertext, const Text& relayId);
    // Drops a message from a blocked sender or a revoked device unopened (true), seen and acknowledged.
    bool droppedUnopened(const QString& from, const Text& sendingDevice, const Text& relayId);
    // A repeat of a message already opened: dropped, its receipt sent again.
    QCoro::Task<void> dropReplay(QString from, Text relayId, QString type);
    // A message that did not open: counted (a message that never opens is dropped in the end) and
    // the session's repair asked for.
    QCoro::Task<void> countOpenFailure(QString from, Text relayId, Text sdev, QString type);
    // An opened message: decoded and handed to the handler of its kind.
    QCoro::Task<void> deliver(
        QString sender, QByteArray plaintext, Text sdev, Text relayId, bool prekeyFromOwnIdentity);
    // The session of a handled message was saved (its row is written before it), or not: then the
    // message is left at the relay and opens again at its next delivery.
    void committed(const QString& from, const Text& relayId, bool saved);

    // This account's identity key (base64), none without an identity.
    Text identityKey() const;
    bool isOwnDevice(const QString& device) const;

    StateCore& m_core;
    MessageStore& m_store;
    const Account& m_account;
    const TrustCenter& m_trust;
    PeerDirectory& m_peers;
    const OwnDevices& m_devices;
    Upward& m_upward;
    std::array<Handler, size_t(payload::Route::Text) + 1> m_routes;

    OrderedSet m_seenRelayIds;
    OrderedMap<int> m_decryptFailures;
    // Relay ids being handled right now: a redelivery meanwhile is left to the first handling.
    OrderedSet m_inFlight;
    QStringList m_pendingAcks;
    QStringList m_unsyncedAcks; // handled, but the sync after them failed: acknowledged after the next
    bool m_storageFull = false;
    quint64 m_writeFailures = 0; // message writes the database refused
    quint64 m_writeFailuresSynced = 0; // ... as of the last sync that went through
    // Handled while a message write failed: maybe not stored, so never acknowledged in this run (the
    // relay hands them over again at the next start).
    OrderedSet m_unstoredRelayIds;
    bool m_ackFlushRunning = false;
    int m_acksSinceHeapRelease = 0;
    // Relay messages are handled in arrival order by a few workers, so that a backlog waits as its
    // compact relay form rather than as one suspended handler per message.
    std::deque<Json> m_queue;
    int m_workers = 0;
    bool m_workersHeld = false;
    int m_takeInHolds = 0;
    // A message row was refused: nothing more is taken in until the disk takes a sync again and the
    // relay delivers everything from the refused message on once more (restartTakeIn).
    bool m_rowsHeld = false;
    int m_restartWaitMs = 0;
    AsyncGate m_workersDone; // pulsed each time the last worker stops
};
