// The pairwise sessions with peers' accounts and devices: the cache over the stored rows, sealing and
// opening on them, the session a newer start displaced, the starts taken from each peer, one holder
// per session at a time, and the repair of sessions that stopped working (asking a device to restart,
// or restarting here) under their throttles. Also the franking check of what was opened.
#pragma once

#include "core/json.h"
#include "crypto/quorvel_identity.h"
#include "crypto/ratchet_session.h"
#include "state/keyed_lock.h"
#include "state/ordered.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <QHash>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Account;
class PeerDirectory;
class SessionLink;
class SessionStore;
class StateCore;
namespace payload {
struct Incoming;
}

class SessionKeeper {
public:
    using Text = std::optional<QString>;

    static constexpr qint64 kRekeyMinSessionAgeMs = 6'000;
    static constexpr qint64 kRekeyIntervalMs = 20'000;
    static constexpr int kRekeyMaxTries = 5;
    static constexpr qint64 kReinitIntervalMs = 15'000;
    // Prekey ephemeral keys remembered per session key; a replay older than these is refused anyway
    // when its one-time prekey is gone, and a live session is never replaced by one of these.
    static constexpr int kRememberedPrekeyEks = 64;
    // Commits and seals waiting for their session's state to be saved. One save of a key runs at a
    // time, and those that come meanwhile wait for the next one, which writes the key's newest state
    // once for all of them (behind all of their rows). Once more than this many wait, a commit waits
    // for its save before it lets the session go, so that a batch stays bounded.
    static constexpr int kMaxPendingSaves = 64;
    // How long the sessions of a deleted contact still open what it sealed before it learnt of the
    // deletion: nothing it sent after the deletion is lost unseen.
    static constexpr qint64 kForgottenGraceMs = 120'000;

    // The parts built before the sessions, held for their lifetime: the rows, the own identity and
    // device id, the peers' keys (and their bundles, which new account sessions start from), and the
    // link, which says whether anything sealed can go.
    struct Parts {
        StateCore& core;
        SessionStore& store;
        const Account& account;
        PeerDirectory& peers;
        SessionLink& link;
    };

    explicit SessionKeeper(Parts parts);
    SessionKeeper(const SessionKeeper&) = delete;
    SessionKeeper& operator=(const SessionKeeper&) = delete;

    // --- what is held ---
    // The current session of each key: the peer's account id, or "account|device".
    const OrderedMap<RatchetSession>& current() const { return m_sessions; }
    // Per key, the session the last start replaced.
    const OrderedMap<RatchetSession>& previous() const { return m_previousSessions; }
    // Per sending device of a peer's account, the account session that device used last.
    const OrderedMap<RatchetSession>& ofSendingDevice() const { return m_deviceAccountSessions; }
    // Where the account session a device of the peer uses is kept: apart from the "account|device"
    // keys of the device sessions.
    static QString sendingDeviceKey(const QString& account, const QString& device)
    {
        return account + QLatin1Char('#') + device;
    }
    const OrderedMap<int>& rekeyTries() const { return m_rekeyTries; }

    // --- forgetting ---
    // Forgets the account's sessions and repair times in memory (identity deletion and replacement).
    void reset();
    // Reads every session from the store again at its next use, as after a failed save: what is held
    // in memory may be ahead of what is stored, and what was opened before is not committed.
    void reloadFromStore();
    // Drops the account session of a contact that is deleted, in memory and stored. What was opened
    // or read from the store before it is never kept or saved afterwards. For kForgottenGraceMs the
    // sessions it held in memory still open the contact's messages, receive-only: nothing is sealed
    // on them, and they are never stored.
    void forget(const QString& account);
    // A joined channel starts the repair throttles afresh.
    void clearRepairThrottles();

    // --- sealing ---
    // The next envelope on the account session with the peer, stamped for franking. With `restart`,
    // a fresh session is started even when one exists; the one it replaces stays as the previous
    // session, so that what the peer already sealed on it still opens.
    QCoro::Task<Text> encrypt(QString peer, QByteArray plaintext, bool restart = false);
    QCoro::Task<Text> encryptToDevice(QString peer, QString deviceId, QByteArray peerIdentityKey,
        QByteArray deviceSpk, QByteArray plaintext, bool restart = false);

    // --- opening ---
    // An opened envelope whose session is not yet committed: the key stays locked until commit, so
    // that the message can be stored before the session moves on (a crash in between then repeats
    // the message, which is dropped by its wire id, instead of losing it).
    struct Opened {
        QByteArray plaintext;
        QString key;
        std::optional<RatchetSession> session; // the session to keep
        bool prekey = false;
        bool replay = false; // a repeat of a message already opened: dropped quietly
        // From a prekey envelope, learnt on commit; or the key of the identity the previous session
        // belongs to, when that is not the one held.
        Text identityKey;
        // The peer's identity key held when this was opened, when the message shows another one: that
        // one is learnt at once, so that what the message carries (a device list) counts for it.
        Text replacedIdentity;
        Text prekeyEk;
        bool fromPrevious = false; // opened by the session a newer prekey envelope displaced
        // The sending device's own account session with this side (`sendingDeviceKey`), when the
        // relay named the device of an envelope on the account session; empty otherwise.
        QString deviceKey;
        bool fromDevice = false; // opened by that one, neither the current nor the previous session
        int forgottenSlot = -1; // opened by a session of a deleted contact (its place in the grace)
        quint64 generation = 0; // the keeper's roll-back count when it was opened
        quint64 forgets = 0; // the sender's forget count when it was opened
        KeyedLock::Guard guard;
    };
    // `sendingDevice` is the relay's word for the device that sent it: every device of an account
    // starts its own account session with this side, and each keeps opening also after another
    // device's start displaced it here.
    QCoro::Task<std::optional<Opened>> open(
        QString from, QString envelope, Text sendingDevice = std::nullopt);
    // The same for an envelope the caller decoded already (the way in reads its device and type).
    QCoro::Task<std::optional<Opened>> open(
        QString from, ParsedEnvelope envelope, Text sendingDevice = std::nullopt);
    // Moves the session on and queues its save. `onSaved` hears, once, whether the save went
    // through: false when it failed, or when the sessions were rolled back since the envelope was
    // opened (the message then opens again at its next delivery).
    using SaveDone = std::function<void(bool saved)>;
    QCoro::Task<void> commit(QString from, Opened opened, SaveDone onSaved = {});
    // Opens and commits at once; none for a replay or what does not open.
    QCoro::Task<std::optional<QByteArray>> decrypt(
        QString from, QString envelope, Text sendingDevice = std::nullopt);
    // Logs whether the payload's franking tag holds over the bytes as received (never stops it).
    void verifyFranking(const QString& from, const payload::Incoming& payload);

    // --- repair ---
    // The repairs send nothing themselves: each hands out what is to go to the peer, and the caller
    // sends it (the courier writes a frame, a control goes as a 1:1 control).
    // An envelope to write to the channel at once, for one device or (none) the account, without a
    // wake; nothing tracks it or sends it again.
    struct Frame {
        QString peer;
        QString envelope;
        Text device;
    };
    // A message on a device session did not open: the ask for that device to restart, as a 1:1
    // control to the peer; none while throttled.
    QCoro::Task<std::optional<Json>> maybeRekey(QString peer, QString device);
    // The device asked for a restart: a fresh session whose first message is the repair ping.
    QCoro::Task<std::optional<Frame>> reinitDevice(QString peer, QString device);
    // A message on the account session did not open: restarts it here, throttled.
    QCoro::Task<std::optional<Frame>> maybeReinitLegacy(QString peer);

    // Which of two sessions of one key is kept as the current one, as pure rules both sides apply
    // alike, so that two sessions started at once settle on one.
    // A start from the peer arrives while the current session is one this side started and nothing
    // has come back on it: both sides started at the same moment. The start with the lower ephemeral
    // key is kept on both sides; `keptBefore` is the own start kept once already against another of
    // the peer's starts (then the peer did not take it, and its newer start is taken). A repair start
    // of the peer's (its first message the "rekey_ping") is always taken.
    static bool keepsOwnStart(const RatchetSession& current, const Text& incomingEk, const Text& keptBefore);
    // A message opened on the previous session: the peer still has it. With both starts known, the
    // one with the lower ephemeral key is kept; else the one the peer used.
    static bool prefersPrevious(const RatchetSession& current, const RatchetSession& previous);

private:
    // The cached or stored session of a key, or null: an account or device session, or the account
    // session of one sending device (`sendingDeviceKey`). The pointer stays valid while the caller
    // holds the key's session lock.
    QCoro::Task<RatchetSession*> _session(QString key);
    // Both answer whether the save went through; when it did not, the sessions are rolled back.
    // Saves the key's current state (the account's or a sending device's slot) with the next save
    // of the key, which starts once the one running now is done.
    QCoro::Task<bool> _persistSession(QString key);
    // Writes the key's whole row: the current session, the previous one and the accepted starts.
    QCoro::Task<bool> _persistSessionRow(QString key);
    // Runs the key's saves one after another while any are waiting.
    QCoro::Task<void> _runSaves(QString key);
    // A save failed, or was refused behind a message row that failed: what is held in memory may be
    // ahead of what is stored, so every session is read from the store again at its next use, and
    // what was opened before is not committed.
    void _rollBack(const QString& error);
    // How often the account of a session key was forgotten: what was read before a forget is not
    // cached or saved after it. Device sessions ("account|device") are not forgotten, and count none.
    quint64 _forgetsOf(const QString& key) const;
    // The message opened shows another identity key than the one held: that one is learnt before
    // what the message carries is handled, and the one it replaces is noted for the commit.
    void _learnShownIdentity(const QString& from, Opened& opened);
    // A new account session from the peer's bundle, or none (no signed prekey, a bad signature);
    // throws when the bundle cannot be had.
    QCoro::Task<std::optional<RatchetSession>> _startAccountSession(QString peer, QuorvelIdentity identity);
    // Makes a start of this side current; the session it replaces becomes the previous one.
    RatchetSession* _takeOwnStart(const QString& key, RatchetSession fresh);
    QByteArray _stampEnvelope(const QByteArray& plaintext) const;

    StateCore& m_core;
    SessionStore& m_store;
    const Account& m_account;
    PeerDirectory& m_peers;
    SessionLink& m_link;

    OrderedMap<RatchetSession> m_sessions;
    // Per session key, the session that the last start replaced (stored with the current one): a
    // start taken from the peer, an own restart, or one of two starts made at the same moment. The
    // messages still on their way on it open, and the rules above settle both sides on one session.
    OrderedMap<RatchetSession> m_previousSessions;
    // Per session key, the peer's identity key the previous session belongs to, when a start under
    // another identity key displaced it (a new install, or someone else named as the peer). Kept in
    // memory only: after a restart the rule between the two starts decides as for any other pair.
    OrderedMap<QString> m_previousIdentity;
    // Per sending device of a peer account (`sendingDeviceKey`), the account session it used last.
    // The two slots above hold the sessions of two starts; an account's devices may each keep one of
    // their own, and a third start dropped one of them while its device still sealed on it.
    OrderedMap<RatchetSession> m_deviceAccountSessions;
    // Prekey ephemeral keys of sessions accepted from each peer key, newest last (bounded, stored with
    // the session), so that a replayed first message never replaces a live session.
    OrderedMap<QStringList> m_acceptedPrekeyEks;
    // Per session key, the ephemeral key of an own start kept against a start of the peer's.
    OrderedMap<QString> m_crossingKept;
    KeyedLock m_sessionLocks;
    OrderedMap<qint64> m_rekeySentAt;
    OrderedMap<int> m_rekeyTries;
    OrderedMap<qint64> m_sessionCreatedAt;
    OrderedMap<qint64> m_deviceReinitAt;
    OrderedMap<qint64> m_legacyReinitAt;
    OrderedSet m_frankingOk;
    int m_pendingSaves = 0;
    // One save of a key's state, and who waits for it; it takes the fence as of its first waiter.
    struct SaveRound {
        quint64 fence = 0;
        std::optional<bool> saved;
        std::vector<std::coroutine_handle<>> waiting;
    };
    struct KeySaves {
        bool running = false;
        std::shared_ptr<SaveRound> next; // not started yet
    };
    QHash<QString, KeySaves> m_saves;
    struct RoundDone;
    // Keys whose cached sessions are read from the store again at their next use (a roll-back).
    OrderedSet m_stale;
    quint64 m_generation = 0; // roll-backs so far
    // Per account, the forgets so far (kept across `reset`, so that a count never repeats).
    OrderedMap<quint64> m_forgets;
    // Per deleted contact, its sessions as they were in memory, receive-only until `until`.
    struct Forgotten {
        QList<RatchetSession> sessions;
        qint64 until = 0;
        quint64 forgets = 0; // the account's forget count they belong to
    };
    QHash<QString, Forgotten> m_forgotten;
    // The deleted contact's sessions still in their grace, or null.
    Forgotten* _forgottenOf(const QString& account);
    quint64 m_fence = 0; // the store's count of refused message rows as of the last roll-back
};
