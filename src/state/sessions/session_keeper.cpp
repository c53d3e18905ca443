// The session cache over the stored rows, sealing and opening on the sessions, the rules that settle
// two sessions of one key on one, and the repair of sessions that stopped working.
#include "state/sessions/session_keeper.h"

#include "core/codec.h"
#include "crypto/primitives.h"
#include "state/account/account.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_link.h"
#include "state/sessions/session_store.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

std::optional<QByteArray> ekBytes(const SessionKeeper::Text& ek)
{
    return ek ? codec::tryFromBase64(*ek) : std::nullopt;
}

// A start whose first message is the repair ping: the peer restarted because a message on the session
// it knew from this side did not open there, so that session is no good to it any more.
bool isRepairStart(const QByteArray& plaintext)
{
    const std::optional<Json> payload = json::tryParse(plaintext);
    if (!payload || !payload->is_object())
        return false;
    const auto ctl = payload->find("ctl");
    return ctl != payload->end() && ctl->is_object() && ctl->value("op", std::string()) == "rekey_ping";
}

QByteArray repairPing()
{
    return json::dump(Json{{"ctl", {{"op", "rekey_ping"}}}});
}

// A stored session: its shared form plus what this device keeps beside it; none when damaged.
std::optional<RatchetSession> decodeSession(
    const std::optional<QString>& state, const std::optional<Json>& local)
{
    try {
        const std::optional<Json> parsed = state ? json::tryParse(state->toUtf8()) : std::nullopt;
        if (!parsed)
            return std::nullopt;
        RatchetSession session = RatchetSession::fromJson(*parsed);
        if (local)
            session.restoreLocal(*local);
        return session;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Json> parseText(const std::optional<QString>& text)
{
    return text ? json::tryParse(text->toUtf8()) : std::nullopt;
}

QCoro::Task<bool> bothSaved(QCoro::Task<bool> first, QCoro::Task<bool> second)
{
    const bool firstSaved = co_await std::move(first);
    const bool secondSaved = co_await std::move(second);
    co_return firstSaved&& secondSaved;
}

QCoro::Task<void> reportSave(QCoro::Task<bool> saved, SessionKeeper::SaveDone onSaved)
{
    const bool ok = co_await std::move(saved);
    if (onSaved)
        onSaved(ok);
}

} // namespace

// Waits for a save round to be done, and answers whether it saved.
struct SessionKeeper::RoundDone {
    std::shared_ptr<SaveRound> round;
    bool await_ready() const noexcept { return round->saved.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) { round->waiting.push_back(waiter); }
    bool await_resume() const { return *round->saved; }
};

SessionKeeper::SessionKeeper(Parts parts)
    : m_core(parts.core)
    , m_store(parts.store)
    , m_account(parts.account)
    , m_peers(parts.peers)
    , m_link(parts.link)
{
}

void SessionKeeper::reset()
{
    m_sessions.clear();
    m_previousSessions.clear();
    m_previousIdentity.clear();
    m_deviceAccountSessions.clear();
    m_rekeySentAt.clear();
    m_rekeyTries.clear();
    m_sessionCreatedAt.clear();
    m_deviceReinitAt.clear();
    m_legacyReinitAt.clear();
    m_frankingOk.clear();
    m_stale.clear();
    m_forgotten.clear();
}

void SessionKeeper::forget(const QString& account)
{
    // An open, a load or a seal under way holds what it read before this point; the count tells it
    // not to put that back (a message being opened while its contact is deleted).
    m_forgets.insert(account, m_forgets.valueOr(account, 0) + 1);
    Forgotten kept;
    kept.until = m_core.nowMs() + kForgottenGraceMs;
    kept.forgets = m_forgets.valueOr(account, 0);
    for (const RatchetSession* held : {m_sessions.find(account), m_previousSessions.find(account)}) {
        if (held)
            kept.sessions.append(*held);
    }
    for (const QString& key : m_deviceAccountSessions.keys()) {
        if (key.startsWith(sendingDeviceKey(account, QString())))
            kept.sessions.append(*m_deviceAccountSessions.find(key));
    }
    for (auto it = m_forgotten.begin(); it != m_forgotten.end();) {
        if (it->until <= m_core.nowMs())
            it = m_forgotten.erase(it);
        else
            ++it;
    }
    if (kept.sessions.isEmpty())
        m_forgotten.remove(account);
    else
        m_forgotten.insert(account, std::move(kept));
    m_sessions.remove(account);
    m_previousSessions.remove(account);
    m_previousIdentity.remove(account);
    // What the account's starts left behind would go into the row of its next session.
    m_acceptedPrekeyEks.remove(account);
    m_crossingKept.remove(account);
    m_core.spawn(m_store.remove(account));
    // The sessions of its sending devices too, also those not read in this run.
    const QString ofDevices = sendingDeviceKey(account, QString());
    for (const QString& key : m_deviceAccountSessions.keys()) {
        if (key.startsWith(ofDevices))
            m_deviceAccountSessions.remove(key);
    }
    m_core.spawn(m_store.removeStartingWith(ofDevices));
}

void SessionKeeper::clearRepairThrottles()
{
    m_rekeyTries.clear();
    m_rekeySentAt.clear();
    m_deviceReinitAt.clear();
}

// --- the cache ---

SessionKeeper::Forgotten* SessionKeeper::_forgottenOf(const QString& account)
{
    const auto it = m_forgotten.find(account);
    if (it == m_forgotten.end())
        return nullptr;
    if (it->until <= m_core.nowMs() || it->forgets != m_forgets.valueOr(account, 0)) {
        m_forgotten.erase(it);
        return nullptr;
    }
    return &*it;
}

quint64 SessionKeeper::_forgetsOf(const QString& key) const
{
    if (key.contains(QLatin1Char('|')))
        return 0;
    const qsizetype device = key.indexOf(QLatin1Char('#'));
    return m_forgets.valueOr(device < 0 ? key : key.left(device), 0);
}

QCoro::Task<RatchetSession*> SessionKeeper::_session(QString key)
{
    // A sending device's slot is a row of its own that holds the session alone; the row of an
    // account or device session holds the previous session and the accepted starts as well.
    const bool ofSendingDevice = key.contains(QLatin1Char('#'));
    OrderedMap<RatchetSession>& held = ofSendingDevice ? m_deviceAccountSessions : m_sessions;
    if (m_stale.remove(key)) {
        // Rolled back: the stored row is what counts. (The caller holds the key, so nobody else
        // holds a pointer into these.)
        held.remove(key);
        m_previousSessions.remove(key);
        m_acceptedPrekeyEks.remove(key);
        m_crossingKept.remove(key);
    }
    if (RatchetSession* cached = held.find(key))
        co_return cached;
    const quint64 forgets = _forgetsOf(key);
    std::optional<SessionStore::Row> stored;
    try {
        stored = co_await m_store.loadRow(key);
    } catch (const std::exception&) {
        co_return nullptr;
    }
    if (!stored)
        co_return nullptr;
    // Another holder of the key may not have run meanwhile (the caller holds the lock), but a caller
    // without it might have; the cache wins.
    if (RatchetSession* cached = held.find(key))
        co_return cached;
    // A row read before its account was forgotten is gone now.
    if (forgets != _forgetsOf(key))
        co_return nullptr;
    // The rest of the row comes along, also when the current state is damaged (which is not cached).
    if (const std::optional<Json> previous = parseText(stored->previous);
        !ofSendingDevice && previous && previous->is_object()) {
        const auto state = previous->find("state");
        const auto local = previous->find("local");
        std::optional<RatchetSession> session = state == previous->end() || !state->is_object()
            ? std::nullopt
            : decodeSession(QString::fromUtf8(json::dump(*state)),
                local == previous->end() ? std::nullopt : std::optional<Json>(*local));
        if (session)
            m_previousSessions.insert(key, std::move(*session));
    }
    if (const std::optional<Json> eks
        = stored->prekeyEks ? json::tryParse(stored->prekeyEks->toUtf8()) : std::nullopt;
        !ofSendingDevice && eks && eks->is_array()) {
        QStringList list;
        for (const Json& ek : *eks) {
            if (ek.is_string())
                list.append(QString::fromStdString(ek.get<std::string>()));
        }
        m_acceptedPrekeyEks.insert(key, list);
    }
    std::optional<RatchetSession> current = decodeSession(stored->state, parseText(stored->local));
    if (!current)
        co_return nullptr;
    held.insert(key, std::move(*current));
    co_return held.find(key);
}

void SessionKeeper::_rollBack(const QString& error)
{
    m_core.log(QStringLiteral("error"), QStringLiteral("session_save_fail"), Json{{"err", error}});
    reloadFromStore();
}

void SessionKeeper::reloadFromStore()
{
    ++m_generation;
    m_fence = m_store.failedMessageWrites();
    for (const QString& key : m_sessions.keys())
        m_stale.insert(key);
    for (const QString& key : m_previousSessions.keys())
        m_stale.insert(key);
    for (const QString& key : m_deviceAccountSessions.keys())
        m_stale.insert(key);
    // Which session is the previous one comes from the store again; the pair is then settled by the
    // rule between two starts.
    m_previousIdentity.clear();
}

QCoro::Task<bool> SessionKeeper::_persistSession(QString key)
{
    KeySaves& saves = m_saves[key];
    if (!saves.next) {
        saves.next = std::make_shared<SaveRound>();
        saves.next->fence = m_fence;
    }
    const std::shared_ptr<SaveRound> round = saves.next;
    // Started at the call, so that a save with nothing running is queued behind what was queued
    // before it, as its message's row.
    if (!saves.running) {
        saves.running = true;
        m_core.spawn(_runSaves(key));
    }
    ++m_pendingSaves;
    RoundDone done{round}; // a local: a temporary with a destructor inside co_await is not safe
    const bool saved = co_await done;
    --m_pendingSaves;
    co_return saved;
}

QCoro::Task<void> SessionKeeper::_runSaves(QString key)
{
    for (;;) {
        const auto it = m_saves.find(key);
        if (it == m_saves.end() || !it->next) {
            m_saves.remove(key);
            co_return;
        }
        const std::shared_ptr<SaveRound> round = std::exchange(it->next, nullptr);
        // The state now includes every commit waiting on this round, whose rows were all queued
        // before it. A forgotten account's session is gone from memory and is not written back.
        const bool ofDevice = key.contains(QLatin1Char('#'));
        const RatchetSession* session = ofDevice ? m_deviceAccountSessions.find(key) : m_sessions.find(key);
        bool saved = true;
        if (session) {
            const QString state = QString::fromUtf8(json::dump(session->toJson()));
            const QString local = QString::fromUtf8(json::dump(session->localJson()));
            try {
                co_await m_store.saveState(key, state, local, round->fence);
            } catch (const std::exception& error) {
                _rollBack(errorText(error));
                saved = false;
            }
        }
        round->saved = saved;
        for (const std::coroutine_handle<> waiter : std::exchange(round->waiting, {}))
            waiter.resume();
    }
}

QCoro::Task<bool> SessionKeeper::_persistSessionRow(QString key)
{
    const RatchetSession* current = m_sessions.find(key);
    if (!current)
        co_return false;
    SessionStore::Row row;
    row.state = QString::fromUtf8(json::dump(current->toJson()));
    row.local = QString::fromUtf8(json::dump(current->localJson()));
    if (const RatchetSession* previous = m_previousSessions.find(key))
        row.previous = QString::fromUtf8(
            json::dump(Json{{"state", previous->toJson()}, {"local", previous->localJson()}}));
    if (const QStringList* eks = m_acceptedPrekeyEks.find(key)) {
        Json list = Json::array();
        for (const QString& ek : *eks)
            list.push_back(ek.toStdString());
        row.prekeyEks = QString::fromUtf8(json::dump(list));
    }
    try {
        co_await m_store.saveRow(key, std::move(row), m_fence);
    } catch (const std::exception& error) {
        _rollBack(errorText(error));
        co_return false;
    }
    co_return true;
}

void SessionKeeper::_learnShownIdentity(const QString& from, Opened& opened)
{
    const Text held = m_peers.idKeys().value(from);
    if (!held || !opened.identityKey || opened.identityKey->isEmpty() || *held == *opened.identityKey)
        return;
    opened.replacedIdentity = held;
    m_peers.learnIdKey(from, opened.identityKey);
}

RatchetSession* SessionKeeper::_takeOwnStart(const QString& key, RatchetSession fresh)
{
    if (RatchetSession* replaced = m_sessions.find(key))
        m_previousSessions.insert(key, *replaced);
    m_crossingKept.remove(key);
    m_previousIdentity.remove(key); // both on the identity key held now
    m_sessions.insert(key, std::move(fresh));
    return m_sessions.find(key);
}

QByteArray SessionKeeper::_stampEnvelope(const QByteArray& plaintext) const
{
    return PayloadCodec::stamp(plaintext, m_core.randomBytes(32));
}

// --- sealing ---

QCoro::Task<std::optional<RatchetSession>> SessionKeeper::_startAccountSession(
    QString peer, QuorvelIdentity identity)
{
    const Json bundle = co_await m_peers.fetchBundle(peer);
    const auto spkIt = bundle.find("signed_prekey");
    if (spkIt == bundle.end() || !spkIt->is_object())
        co_return std::nullopt;
    const Json signedPrekey = *spkIt;
    const auto otkIt = bundle.find("one_time_prekey");
    const std::optional<Json> oneTime
        = otkIt != bundle.end() && otkIt->is_object() ? std::optional<Json>(*otkIt) : std::nullopt;
    m_peers.learnSigningKey(peer, textAt(bundle, "signing_key"));
    const std::optional<QByteArray> pq = m_peers.learnPq(peer, bundle);
    const QByteArray peerIdKey = codec::fromBase64(textAt(bundle, "identity_key").value_or(QString()));
    const QByteArray spkPub = codec::fromBase64(textAt(signedPrekey, "public_key").value_or(QString()));
    InitiateOptions options;
    if (oneTime) {
        options.theirOneTimePreKeyPub = codec::fromBase64(textAt(*oneTime, "public_key").value_or(QString()));
        const auto keyId = oneTime->find("key_id");
        if (keyId == oneTime->end() || !keyId->is_number_integer())
            co_return std::nullopt;
        options.theirOneTimePreKeyId = keyId->get<qint64>();
    }
    // A signing key learnt before rules over the one this bundle names.
    const Text known = m_peers.signingKeys().value(peer);
    const Text signingText = known ? known : textAt(bundle, "signing_key");
    const std::optional<QByteArray> signingKey
        = signingText ? codec::tryFromBase64(*signingText) : std::nullopt;
    const std::optional<QByteArray> signature
        = codec::tryFromBase64(textAt(signedPrekey, "signature").value_or(QString()));
    if (!signingKey || !signature || !crypto::ed25519Verify(*signingKey, spkPub, *signature)) {
        m_core.log(QStringLiteral("security"), QStringLiteral("spk_sig_bad"), Json{{"to", shortId(peer)}});
        co_return std::nullopt;
    }
    RatchetSession session = RatchetSession::initiate(identity, peerIdKey, pq, spkPub, options);
    m_peers.learnIdKey(peer, textAt(bundle, "identity_key"));
    co_return session;
}

QCoro::Task<SessionKeeper::Text> SessionKeeper::encrypt(QString peer, QByteArray plaintext, bool restart)
{
    if (!m_account.identity())
        co_return std::nullopt;
    const QuorvelIdentity identity = *m_account.identity();
    const QByteArray stamped = _stampEnvelope(plaintext);
    KeyedLock::Guard guard = co_await m_sessionLocks(peer);
    const quint64 forgets = _forgetsOf(peer);
    try {
        RatchetSession* session = co_await _session(peer);
        bool started = false;
        // A session the peer may hold from a device this account has dropped since is started
        // afresh; when that cannot be done now, the session there is still worth a try.
        const bool stale = session && !restart && m_peers.accountRestartDue(peer);
        std::optional<RatchetSession> fresh;
        if (!session || restart || stale) {
            try {
                fresh = co_await _startAccountSession(peer, identity);
            } catch (const std::exception&) {
                if (!stale)
                    throw;
            }
            // A roll-back meanwhile leaves the cached session for the stored one.
            session = co_await _session(peer);
            // The contact was deleted meanwhile: no session of it comes back.
            if (forgets != _forgetsOf(peer))
                co_return std::nullopt;
        }
        if (!fresh && (!session || restart))
            co_return std::nullopt; // a restart that cannot start keeps the session it has
        if (fresh) {
            m_peers.setAccountRestart(peer, false);
            session = _takeOwnStart(peer, std::move(*fresh));
            started = true;
        }
        // Every caller hands the envelope to the channel. When the channel went away while the
        // session was looked up (connected mode turned off), sealing now would spend the session's
        // first message, whose prekey header the peer needs, on an envelope nobody sends.
        if (!m_link.hasChannel()) {
            if (started)
                co_await _persistSessionRow(peer);
            co_return std::nullopt;
        }
        const QString envelope = session->encrypt(stamped);
        // The save is queued on the database thread now, behind every job queued before it, and the
        // session is free for the next sealer while it runs. The envelope is answered only once the
        // save is done: whatever the peer can have got, the stored state has already passed. A save
        // that fails rolls the session back, and the envelope is never handed over.
        QCoro::Task<bool> saved = started ? _persistSessionRow(peer) : _persistSession(peer);
        guard.release();
        if (!co_await std::move(saved))
            co_return std::nullopt;
        co_return envelope;
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        if (text.contains(QLatin1String("pq_")))
            m_core.log(QStringLiteral("security"), QStringLiteral("pq_encaps_fail"),
                Json{{"to", shortId(peer)}, {"e", text}});
        co_return std::nullopt;
    }
}

QCoro::Task<SessionKeeper::Text> SessionKeeper::encryptToDevice(QString peer, QString deviceId,
    QByteArray peerIdentityKey, QByteArray deviceSpk, QByteArray plaintext, bool restart)
{
    if (!m_account.identity())
        co_return std::nullopt;
    const QuorvelIdentity identity = *m_account.identity();
    const QByteArray stamped = _stampEnvelope(plaintext);
    const QString key = peer + QLatin1Char('|') + deviceId;
    KeyedLock::Guard guard = co_await m_sessionLocks(key);
    try {
        RatchetSession* session = co_await _session(key);
        bool started = false;
        if (!session || restart) {
            InitiateOptions options;
            options.deviceSpk = true;
            RatchetSession fresh = RatchetSession::initiate(
                identity, peerIdentityKey, m_peers.pqKeys().value(peer), deviceSpk, options);
            session = _takeOwnStart(key, std::move(fresh));
            m_sessionCreatedAt.insert(key, m_core.nowMs());
            started = true;
        }
        if (!m_link.hasChannel()) { // as above: nothing is sealed that cannot be sent
            if (started)
                co_await _persistSessionRow(key);
            co_return std::nullopt;
        }
        const QString envelope = session->encrypt(stamped, m_link.myDeviceId());
        // As above: the save is queued in order and awaited without holding the session.
        QCoro::Task<bool> saved = started ? _persistSessionRow(key) : _persistSession(key);
        guard.release();
        if (!co_await std::move(saved))
            co_return std::nullopt;
        co_return envelope;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// --- opening ---

QCoro::Task<std::optional<SessionKeeper::Opened>> SessionKeeper::open(
    QString from, QString envelope, Text sendingDevice)
{
    std::optional<ParsedEnvelope> parsed;
    try {
        parsed = ParsedEnvelope::parse(envelope);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<Opened>> opening = open(from, std::move(*parsed), std::move(sendingDevice));
    co_return co_await std::move(opening);
}

QCoro::Task<std::optional<SessionKeeper::Opened>> SessionKeeper::open(
    QString from, ParsedEnvelope envelope, Text sendingDevice)
{
    if (!m_account.identity())
        co_return std::nullopt;
    const QuorvelIdentity identity = *m_account.identity();
    const std::optional<QString>& sdev = envelope.sdev();
    const QString& type = envelope.type();
    const QString key = sdev ? from + QLatin1Char('|') + *sdev : from;
    Opened opened;
    opened.key = key;
    if (!sdev && sendingDevice && !sendingDevice->isEmpty())
        opened.deviceKey = sendingDeviceKey(from, *sendingDevice);
    // The device's own session is kept under the account's lock, as the account's two are.
    opened.guard = co_await m_sessionLocks(key);
    opened.generation = m_generation;
    opened.forgets = _forgetsOf(key);
    try {
        // A copy: nothing here may point into the sessions across the waits below.
        std::optional<RatchetSession> ofDevice;
        if (!opened.deviceKey.isEmpty()) {
            const RatchetSession* held = co_await _session(opened.deviceKey);
            if (held)
                ofDevice = *held;
        }
        // A deleted contact's message sealed before it learnt of the deletion, in the grace.
        if (!sdev) {
            if (Forgotten* forgotten = _forgottenOf(from)) {
                for (qsizetype i = 0; i < forgotten->sessions.size(); ++i) {
                    if (forgotten->sessions[i].isReplay(envelope)) {
                        opened.replay = true;
                        co_return opened;
                    }
                    RatchetSession working = forgotten->sessions[i];
                    try {
                        opened.plaintext = working.decrypt(envelope);
                    } catch (const crypto::CryptoError&) {
                        continue;
                    }
                    opened.session = std::move(working);
                    opened.forgottenSlot = int(i);
                    opened.deviceKey.clear();
                    co_return opened;
                }
            }
        }
        // A sender repeats its start on every envelope until it hears back; one whose start this side
        // holds, live or previous, is a message on that session.
        if (type == QLatin1String("pkm")) {
            const std::optional<QString>& ek = envelope.prekeyEk();
            RatchetSession* existing = co_await _session(key);
            const RatchetSession* previous = m_previousSessions.find(key);
            const QStringList* accepted = m_acceptedPrekeyEks.find(key);
            const bool onHeldStart = ek
                && ((existing && existing->originEk() == ek) || (previous && previous->originEk() == ek)
                    || (ofDevice && ofDevice->originEk() == ek));
            if (!onHeldStart) {
                opened.prekey = true;
                if (ek && accepted && accepted->contains(*ek)) {
                    // A start accepted before whose session is gone: never replace the live one.
                    opened.replay = true;
                    co_return opened;
                }
                SessionResponse response = RatchetSession::respond(identity, envelope);
                opened.plaintext = response.plaintext;
                opened.session = std::move(response.session);
                opened.identityKey = envelope.prekeyIk();
                opened.prekeyEk = ek;
                _learnShownIdentity(from, opened);
                co_return opened;
            }
        }
        RatchetSession* session = co_await _session(key);
        if (!session && !ofDevice) {
            if (sdev)
                m_core.log(QStringLiteral("error"), QStringLiteral("decrypt_why"),
                    Json{{"from", shortId(from)}, {"r", "no_session"}});
            co_return std::nullopt;
        }
        // A message either session has moved past, on any chain it has seen, can never open again:
        // a repeat, not a broken session.
        const RatchetSession* previousSession = m_previousSessions.find(key);
        if ((session && session->isReplay(envelope))
            || (previousSession && previousSession->isReplay(envelope))
            || (ofDevice && ofDevice->isReplay(envelope))) {
            opened.replay = true;
            co_return opened;
        }
        // The account's current session, the one it displaced, then the one the sending device
        // used last (kept only by the device's own slot once two newer starts displaced it).
        const auto tryOn = [&](const RatchetSession* candidate) {
            if (!candidate)
                return false;
            RatchetSession working = *candidate;
            try {
                opened.plaintext = working.decrypt(envelope);
            } catch (const crypto::CryptoError&) {
                return false;
            }
            opened.session = std::move(working);
            return true;
        };
        if (tryOn(session))
            co_return opened;
        if (tryOn(m_previousSessions.find(key))) {
            opened.fromPrevious = true;
            if (const QString* other = m_previousIdentity.find(key)) {
                opened.identityKey = *other;
                _learnShownIdentity(from, opened);
            }
            co_return opened;
        }
        if (tryOn(ofDevice ? &*ofDevice : nullptr)) {
            opened.fromDevice = true;
            co_return opened;
        }
        if (sdev)
            m_core.log(QStringLiteral("error"), QStringLiteral("decrypt_why"),
                Json{{"from", shortId(from)}, {"r", "desync"}});
        co_return std::nullopt;
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        if (text.contains(QLatin1String("pq_unavailable"))) {
            m_core.log(
                QStringLiteral("security"), QStringLiteral("pq_unavailable"), Json{{"from", shortId(from)}});
            m_core.spawn(m_link.depublishPqPrekey());
        } else if (text.contains(QLatin1String("pq_ct_size"))) {
            m_core.log(
                QStringLiteral("security"), QStringLiteral("pq_ct_size"), Json{{"from", shortId(from)}});
        } else if (opened.prekey && envelope.hasPq()) {
            m_core.log(QStringLiteral("security"), QStringLiteral("pq_root_mismatch"),
                Json{{"from", shortId(from)}});
        }
        co_return std::nullopt;
    }
}

bool SessionKeeper::keepsOwnStart(
    const RatchetSession& current, const Text& incomingEk, const Text& keptBefore)
{
    if (current.ratchet().hasReceived() || !current.startEk() || keptBefore == current.startEk())
        return false;
    const std::optional<QByteArray> own = ekBytes(current.startEk());
    const std::optional<QByteArray> theirs = ekBytes(incomingEk);
    return own && theirs && *own < *theirs;
}

bool SessionKeeper::prefersPrevious(const RatchetSession& current, const RatchetSession& previous)
{
    const std::optional<QByteArray> currentEk = ekBytes(current.startEk());
    const std::optional<QByteArray> previousEk = ekBytes(previous.startEk());
    if (!currentEk || !previousEk)
        return true;
    return *previousEk < *currentEk;
}

QCoro::Task<void> SessionKeeper::commit(QString from, Opened opened, SaveDone onSaved)
{
    if (opened.replay || !opened.session) {
        if (onSaved)
            onSaved(true);
        co_return;
    }
    if (opened.generation != m_generation) {
        // Opened on a session that was rolled back since: it may rest on a message that is not
        // stored. Left as stored; the message opens again at its next delivery.
        m_core.log(
            QStringLiteral("error"), QStringLiteral("commit_rolled_back"), Json{{"from", shortId(from)}});
        if (onSaved)
            onSaved(false);
        co_return;
    }
    const QString key = opened.key;
    if (opened.forgottenSlot >= 0) {
        // Receive-only: the session moves on in memory (a repeat is known as one), never stored.
        Forgotten* forgotten = _forgottenOf(from);
        if (forgotten && opened.forgets == forgotten->forgets
            && opened.forgottenSlot < forgotten->sessions.size())
            forgotten->sessions[opened.forgottenSlot] = std::move(*opened.session);
        m_core.log(QStringLiteral("msg"), QStringLiteral("open_forgotten"), Json{{"from", shortId(from)}});
        if (onSaved)
            onSaved(true);
        co_return;
    }
    if (opened.forgets != _forgetsOf(key)) {
        // The contact was deleted while this was opened: its sessions stay gone. The message itself
        // was handled, so it is not asked for again.
        m_core.log(QStringLiteral("msg"), QStringLiteral("commit_forgotten"), Json{{"from", shortId(from)}});
        if (onSaved)
            onSaved(true);
        co_return;
    }
    const bool device = key.contains(QLatin1Char('|'));
    const RatchetSession* current = m_sessions.find(key);
    std::optional<QCoro::Task<bool>> saved;
    // The identity key the peer's messages show from here on, when it is not the one held.
    Text learntIdentity;
    if (opened.prekey) {
        learntIdentity = opened.identityKey;
        // A start under another identity key than the one held: anyone can make one, and a relay can
        // name any account as its sender. It is taken, yet the session it replaces stays beside it
        // with the identity it belongs to, and the peer's next message on either shows which one it
        // uses (below).
        if (current && opened.replacedIdentity) {
            m_previousSessions.insert(key, *current);
            m_previousIdentity.insert(key, *opened.replacedIdentity);
            m_sessions.insert(key, *opened.session);
            m_core.log(QStringLiteral("security"), QStringLiteral("start_other_idkey"),
                Json{{"from", shortId(from)}});
        } else if (current && !isRepairStart(opened.plaintext) && !m_previousIdentity.contains(key)
            && keepsOwnStart(*current, opened.prekeyEk, m_crossingKept.value(key))) {
            m_crossingKept.insert(key, *current->startEk());
            m_previousSessions.insert(key, *opened.session);
            m_core.log(
                QStringLiteral("device"), QStringLiteral("start_crossed"), Json{{"from", shortId(from)}});
        } else {
            // The session of the identity held before stays while a start of the current one follows
            // another: a second start is no proof of who the peer is.
            if (current && !m_previousIdentity.contains(key))
                m_previousSessions.insert(key, *current);
            m_sessions.insert(key, *opened.session);
        }
        m_sessionCreatedAt.insert(key, m_core.nowMs());
        if (opened.prekeyEk) {
            QStringList eks = m_acceptedPrekeyEks.valueOr(key, {});
            eks.append(*opened.prekeyEk);
            while (eks.size() > kRememberedPrekeyEks)
                eks.removeFirst();
            m_acceptedPrekeyEks.insert(key, eks);
        }
        saved.emplace(_persistSessionRow(key));
    } else if (opened.fromDevice) {
        // The sending device is on a session the account's two slots no longer hold: only its own
        // slot moves on (saved below).
    } else if (opened.fromPrevious && current && m_previousIdentity.contains(key)) {
        // The previous session belongs to another identity key than the current one, and the peer
        // sealed on it: that is the one it uses, and what is sent next goes on it. The other stays
        // behind it in turn, should the peer's next message show otherwise.
        if (opened.replacedIdentity)
            m_previousIdentity.insert(key, *opened.replacedIdentity);
        else
            m_previousIdentity.remove(key);
        m_previousSessions.insert(key, *current);
        m_sessions.insert(key, *opened.session);
        learntIdentity = opened.identityKey;
        m_core.log(
            QStringLiteral("security"), QStringLiteral("back_to_other_idkey"), Json{{"from", shortId(from)}});
        saved.emplace(_persistSessionRow(key));
    } else if (opened.fromPrevious) {
        // The peer still uses the previous session: both are kept, and the rule picks the current.
        if (current && !prefersPrevious(*current, *opened.session)) {
            m_previousSessions.insert(key, *opened.session);
        } else {
            if (current)
                m_previousSessions.insert(key, *current);
            m_sessions.insert(key, *opened.session);
        }
        saved.emplace(_persistSessionRow(key));
    } else {
        // Moved when no device slot takes the state as well (below): its last use here.
        if (opened.deviceKey.isEmpty())
            m_sessions.insert(key, std::move(*opened.session));
        else
            m_sessions.insert(key, *opened.session);
        // Queued, not awaited: the database runs its work in call order, so the row of the message
        // opened with this state is written before it and the sync before the acknowledgement comes
        // after it, while the next message of the session need not wait for the disk; unless too
        // many saves are pending already (kMaxPendingSaves).
        saved.emplace(_persistSession(key));
    }
    if (!opened.deviceKey.isEmpty()) {
        // The sending device's slot follows whatever it sealed on, whichever of the account's slots
        // keeps it: should a later start displace that, what the device seals next still opens.
        m_deviceAccountSessions.insert(opened.deviceKey, *opened.session);
        QCoro::Task<bool> deviceSaved = _persistSession(opened.deviceKey);
        if (saved)
            saved.emplace(bothSaved(std::move(*saved), std::move(deviceSaved)));
        else
            saved.emplace(std::move(deviceSaved));
    }
    QCoro::Task<void> reported = reportSave(std::move(*saved), std::move(onSaved));
    if (device)
        m_rekeyTries.remove(key);
    else if (opened.prekey)
        m_peers.setAccountRestart(from, false); // the peer started afresh itself
    // Only with its first message opened does a prekey envelope teach the sender's identity key; a
    // message on the session of the identity held before brings that one back. (A key other than the
    // one held was learnt when the message opened already.)
    if (learntIdentity)
        m_peers.learnIdKey(from, learntIdentity);
    if (m_pendingSaves > kMaxPendingSaves)
        co_await std::move(reported);
    else
        m_core.spawn(std::move(reported));
}

QCoro::Task<std::optional<QByteArray>> SessionKeeper::decrypt(
    QString from, QString envelope, Text sendingDevice)
{
    std::optional<Opened> opened = co_await open(from, envelope, std::move(sendingDevice));
    if (!opened || opened->replay)
        co_return std::nullopt;
    const QByteArray plaintext = opened->plaintext;
    co_await commit(from, std::move(*opened));
    co_return plaintext;
}

void SessionKeeper::verifyFranking(const QString& from, const payload::Incoming& payload)
{
    const std::optional<bool> holds = PayloadCodec::verifyFranking(payload);
    if (!holds)
        return;
    if (*holds) {
        if (m_frankingOk.insert(from))
            m_core.log(QStringLiteral("security"), QStringLiteral("frank_ok"), Json{{"from", shortId(from)}});
    } else {
        m_core.log(QStringLiteral("security"), QStringLiteral("frank_bad"), Json{{"from", shortId(from)}});
    }
}

// --- repair ---

QCoro::Task<std::optional<Json>> SessionKeeper::maybeRekey(QString peer, QString device)
{
    const Text myDevice = m_link.myDeviceId();
    if (!m_link.hasChannel() || !myDevice)
        co_return std::nullopt;
    const QString key = peer + QLatin1Char('|') + device;
    const qint64 now = m_core.nowMs();
    if (now - m_sessionCreatedAt.valueOr(key, 0) < kRekeyMinSessionAgeMs)
        co_return std::nullopt;
    if (now - m_rekeySentAt.valueOr(key, 0) < kRekeyIntervalMs)
        co_return std::nullopt;
    const int tries = m_rekeyTries.valueOr(key, 0);
    if (tries >= kRekeyMaxTries) {
        if (tries == kRekeyMaxTries) {
            m_rekeyTries.insert(key, kRekeyMaxTries + 1);
            m_core.log(
                QStringLiteral("error"), QStringLiteral("rekey_giveup"), Json{{"from", shortId(peer)}});
        }
        co_return std::nullopt;
    }
    m_rekeySentAt.insert(key, now);
    m_rekeyTries.insert(key, tries + 1);
    Json ask = Json{{"op", "rekey"}, {"dev", *myDevice}, {"sdev", device}};
    co_return ask;
}

QCoro::Task<std::optional<SessionKeeper::Frame>> SessionKeeper::reinitDevice(QString peer, QString device)
{
    try {
        const QString key = peer + QLatin1Char('|') + device;
        if (m_link.hasChannel() && (!m_peers.idKeys().value(peer) || !m_peers.deviceSpk(peer, device)))
            co_await m_peers.ensureDeviceBundles(peer);
        const Text idKey = m_peers.idKeys().value(peer);
        const Text spk = m_peers.deviceSpk(peer, device);
        if (!idKey || !spk)
            co_return std::nullopt;
        const qint64 now = m_core.nowMs();
        if (now - m_deviceReinitAt.valueOr(key, 0) < kReinitIntervalMs)
            co_return std::nullopt;
        m_deviceReinitAt.insert(key, now);
        const std::optional<QByteArray> idBytes = codec::tryFromBase64(*idKey);
        const std::optional<QByteArray> spkBytes = codec::tryFromBase64(*spk);
        if (!idBytes || !spkBytes)
            co_return std::nullopt;
        // A fresh session, whose first envelope is a prekey envelope; the one it replaces stays as
        // the previous session, so that what the peer already sealed on it still opens.
        const Text envelope = co_await encryptToDevice(peer, device, *idBytes, *spkBytes, repairPing(), true);
        if (!envelope || !m_link.hasChannel())
            co_return std::nullopt;
        co_return Frame{peer, *envelope, device};
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<SessionKeeper::Frame>> SessionKeeper::maybeReinitLegacy(QString peer)
{
    try {
        if (!m_link.hasChannel())
            co_return std::nullopt;
        const qint64 now = m_core.nowMs();
        if (now - m_legacyReinitAt.valueOr(peer, 0) < kReinitIntervalMs)
            co_return std::nullopt;
        m_legacyReinitAt.insert(peer, now);
        // A fresh session from a fresh bundle; the dropped one stays as the previous session.
        const Text envelope = co_await encrypt(peer, repairPing(), true);
        if (!envelope || !m_link.hasChannel())
            co_return std::nullopt;
        co_return Frame{peer, *envelope, std::nullopt};
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}
