// The opening half of the end-to-end layer: choosing the session of an envelope, starting one from a
// prekey envelope, dropping replays, the franking check, and repairing sessions that stopped working
// (asking the peer to restart a device session, or restarting the account session here).
#include "state/app_state.h"
#include "state/payload_codec.h"
#include "state/state_text.h"

#include "core/codec.h"
#include "crypto/primitives.h"
#include "diag/event_log.h"

namespace {

using statetext::errorText;
using statetext::shortId;

constexpr qint64 kRekeyMinSessionAgeMs = 6'000;
constexpr qint64 kRekeyIntervalMs = 20'000;
constexpr int kRekeyMaxTries = 5;
constexpr qint64 kReinitIntervalMs = 15'000;
// Prekey ephemeral keys remembered per session key; a replay older than these is refused anyway when
// its one-time prekey is gone, and a live session is never replaced by one of these.
constexpr int kRememberedPrekeyEks = 64;

} // namespace

QCoro::Task<std::optional<AppState::Opened>> AppState::_openEnvelope(QString from, QString envelope)
{
    if (!m_identity)
        co_return std::nullopt;
    const QuorvelIdentity identity = *m_identity;
    std::optional<QString> sdev;
    QString type;
    try {
        sdev = RatchetSession::sdevOf(envelope);
        type = RatchetSession::typeOf(envelope);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    const QString key = sdev ? from + QLatin1Char('|') + *sdev : from;
    Opened opened;
    opened.key = key;
    opened.guard = co_await m_sessionLocks(key);
    try {
        // A sender repeats its start on every envelope until it hears back; one whose start this side
        // holds, live or previous, is a message on that session.
        if (type == QLatin1String("pkm")) {
            const std::optional<QString> ek = RatchetSession::prekeyEk(envelope);
            RatchetSession* existing = co_await _session(key);
            const RatchetSession* previous = m_previousSessions.find(key);
            const QStringList* accepted = m_acceptedPrekeyEks.find(key);
            const bool onHeldStart
                = ek && ((existing && existing->originEk() == ek) || (previous && previous->originEk() == ek));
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
                opened.identityKey = RatchetSession::prekeyIk(envelope);
                opened.prekeyEk = ek;
                co_return opened;
            }
        }
        RatchetSession* session = co_await _session(key);
        if (!session) {
            if (sdev)
                m_core->log(QStringLiteral("error"), QStringLiteral("decrypt_why"),
                    Json{{"from", shortId(from)}, {"r", "no_session"}});
            co_return std::nullopt;
        }
        // A message either session has moved past, on any chain it has seen, can never open again:
        // a repeat, not a broken session.
        const RatchetSession* previousSession = m_previousSessions.find(key);
        if (session->isReplay(envelope) || (previousSession && previousSession->isReplay(envelope))) {
            opened.replay = true;
            co_return opened;
        }
        RatchetSession working = *session;
        try {
            opened.plaintext = working.decrypt(envelope);
        } catch (const crypto::CryptoError&) {
            if (const RatchetSession* previous = m_previousSessions.find(key)) {
                RatchetSession older = *previous;
                try {
                    opened.plaintext = older.decrypt(envelope);
                    opened.session = std::move(older);
                    opened.fromPrevious = true;
                    co_return opened;
                } catch (const crypto::CryptoError&) {
                }
            }
            if (sdev)
                m_core->log(QStringLiteral("error"), QStringLiteral("decrypt_why"),
                    Json{{"from", shortId(from)}, {"r", "desync"}});
            co_return std::nullopt;
        }
        opened.session = std::move(working);
        co_return opened;
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        if (text.contains(QLatin1String("pq_unavailable"))) {
            m_core->log(QStringLiteral("security"), QStringLiteral("pq_unavailable"), Json{{"from", shortId(from)}});
            m_core->spawn(_depublishPqPrekey());
        } else if (text.contains(QLatin1String("pq_ct_size"))) {
            m_core->log(QStringLiteral("security"), QStringLiteral("pq_ct_size"), Json{{"from", shortId(from)}});
        } else if (opened.prekey && RatchetSession::prekeyHasPq(envelope)) {
            m_core->log(QStringLiteral("security"), QStringLiteral("pq_root_mismatch"),
                Json{{"from", shortId(from)}});
        }
        co_return std::nullopt;
    }
}

namespace {

std::optional<QByteArray> ekBytes(const AppState::Text& ek)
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

} // namespace

bool AppState::keepsOwnStart(const RatchetSession& current, const Text& incomingEk, const Text& keptBefore)
{
    if (current.ratchet().hasReceived() || !current.startEk() || keptBefore == current.startEk())
        return false;
    const std::optional<QByteArray> own = ekBytes(current.startEk());
    const std::optional<QByteArray> theirs = ekBytes(incomingEk);
    return own && theirs && *own < *theirs;
}

bool AppState::prefersPrevious(const RatchetSession& current, const RatchetSession& previous)
{
    const std::optional<QByteArray> currentEk = ekBytes(current.startEk());
    const std::optional<QByteArray> previousEk = ekBytes(previous.startEk());
    if (!currentEk || !previousEk)
        return true;
    return *previousEk < *currentEk;
}

QCoro::Task<void> AppState::_commitOpened(QString from, Opened opened)
{
    if (opened.replay || !opened.session)
        co_return;
    const QString key = opened.key;
    const bool device = key.contains(QLatin1Char('|'));
    const RatchetSession* current = m_sessions.find(key);
    if (opened.prekey) {
        // The peer started a session. The one it replaces stays as the previous session, for messages
        // still on their way on it; when both sides started at once, both keep the same one.
        if (current && !isRepairStart(opened.plaintext)
            && keepsOwnStart(*current, opened.prekeyEk, m_crossingKept.value(key))) {
            m_crossingKept.insert(key, *current->startEk());
            m_previousSessions.insert(key, *opened.session);
            m_core->log(QStringLiteral("device"), QStringLiteral("start_crossed"), Json{{"from", shortId(from)}});
        } else {
            if (current)
                m_previousSessions.insert(key, *current);
            m_sessions.insert(key, *opened.session);
        }
        m_sessionCreatedAt.insert(key, m_core->nowMs());
        if (opened.prekeyEk) {
            QStringList eks = m_acceptedPrekeyEks.valueOr(key, {});
            eks.append(*opened.prekeyEk);
            while (eks.size() > kRememberedPrekeyEks)
                eks.removeFirst();
            m_acceptedPrekeyEks.insert(key, eks);
        }
        m_core->spawn(_persistSessionRow(key));
    } else if (opened.fromPrevious) {
        // The peer still uses the previous session: both are kept, and the rule picks the current.
        if (current && !prefersPrevious(*current, *opened.session)) {
            m_previousSessions.insert(key, *opened.session);
        } else {
            if (current)
                m_previousSessions.insert(key, *current);
            m_sessions.insert(key, *opened.session);
        }
        m_core->spawn(_persistSessionRow(key));
    } else {
        m_sessions.insert(key, *opened.session);
        // Queued, not awaited: the database runs its work in call order, so the row of the message
        // opened with this state is written before it and the sync before the acknowledgement comes
        // after it, while the next message of the session need not wait for the disk.
        m_core->spawn(_persistSession(key, *opened.session));
    }
    if (device)
        m_rekeyTries.remove(key);
    else if (opened.prekey)
        _setAccountRestart(from, false); // the peer started afresh itself
    // Only with its first message opened does a prekey envelope teach the sender's identity key.
    if (opened.prekey)
        learnPeerIdKey(from, opened.identityKey);
}

QCoro::Task<std::optional<QByteArray>> AppState::_ratchetDecrypt(QString from, QString envelope)
{
    std::optional<Opened> opened = co_await _openEnvelope(from, envelope);
    if (!opened || opened->replay)
        co_return std::nullopt;
    const QByteArray plaintext = opened->plaintext;
    co_await _commitOpened(from, std::move(*opened));
    co_return plaintext;
}

void AppState::_verifyFranking(const QString& from, const payload::Incoming& payload)
{
    const std::optional<bool> holds = PayloadCodec::verifyFranking(payload);
    if (!holds)
        return;
    if (*holds) {
        if (m_frankingOk.insert(from))
            m_core->log(QStringLiteral("security"), QStringLiteral("frank_ok"), Json{{"from", shortId(from)}});
    } else {
        m_core->log(QStringLiteral("security"), QStringLiteral("frank_bad"), Json{{"from", shortId(from)}});
    }
}

// --- repair ---

QCoro::Task<void> AppState::_maybeRekey(QString peer, QString device)
{
    if (!m_channel || !m_devices->myDeviceId())
        co_return;
    const QString key = peer + QLatin1Char('|') + device;
    const qint64 now = m_core->nowMs();
    if (now - m_sessionCreatedAt.valueOr(key, 0) < kRekeyMinSessionAgeMs)
        co_return;
    if (now - m_rekeySentAt.valueOr(key, 0) < kRekeyIntervalMs)
        co_return;
    const int tries = m_rekeyTries.valueOr(key, 0);
    if (tries >= kRekeyMaxTries) {
        if (tries == kRekeyMaxTries) {
            m_rekeyTries.insert(key, kRekeyMaxTries + 1);
            m_core->log(QStringLiteral("error"), QStringLiteral("rekey_giveup"), Json{{"from", shortId(peer)}});
        }
        co_return;
    }
    m_rekeySentAt.insert(key, now);
    m_rekeyTries.insert(key, tries + 1);
    const QString conversation = _connectedConversationFor(peer);
    // (A braced JSON literal inside a co_await expression trips GCC 12; it is built first.)
    Json control = Json{{"op", "rekey"}, {"dev", *m_devices->myDeviceId()}, {"sdev", device}};
    co_await _sendControl(conversation, std::move(control));
    m_core->log(QStringLiteral("device"), QStringLiteral("rekey_sent"),
        Json{{"to", shortId(peer)}, {"try", tries + 1}});
}

QCoro::Task<void> AppState::_reinitDevice(QString peer, QString device)
{
    try {
        const QString key = peer + QLatin1Char('|') + device;
        auto spkOf = [this, &peer, &device]() -> Text {
            const OrderedMap<QString>* spks = m_peerDeviceSpk.find(peer);
            return spks ? spks->value(device) : std::nullopt;
        };
        if (m_channel && (!m_peerIdKeys.contains(peer) || !spkOf()))
            co_await _ensurePeerDeviceBundles(peer);
        const Text idKey = m_peerIdKeys.value(peer);
        const Text spk = spkOf();
        if (!idKey || !spk)
            co_return;
        const qint64 now = m_core->nowMs();
        if (now - m_deviceReinitAt.valueOr(key, 0) < kReinitIntervalMs)
            co_return;
        m_deviceReinitAt.insert(key, now);
        const std::optional<QByteArray> idBytes = codec::tryFromBase64(*idKey);
        const std::optional<QByteArray> spkBytes = codec::tryFromBase64(*spk);
        if (!idBytes || !spkBytes)
            co_return;
        // A fresh session, whose first envelope is a prekey envelope; the one it replaces stays as
        // the previous session, so that what the peer already sealed on it still opens.
        const QByteArray ping = json::dump(Json{{"ctl", {{"op", "rekey_ping"}}}});
        const Text envelope = co_await _ratchetEncryptToDevice(peer, device, *idBytes, *spkBytes, ping, true);
        if (!envelope || !m_channel)
            co_return;
        m_channel->sendMessage(peer, *envelope, device, QStringLiteral("none"));
        m_core->log(QStringLiteral("device"), QStringLiteral("rekey_reinit"),
            Json{{"to", shortId(peer)}, {"dev", device}});
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> AppState::_maybeReinitLegacy(QString peer)
{
    try {
        if (!m_channel)
            co_return;
        const qint64 now = m_core->nowMs();
        if (now - m_legacyReinitAt.valueOr(peer, 0) < kReinitIntervalMs)
            co_return;
        m_legacyReinitAt.insert(peer, now);
        // A fresh session from a fresh bundle; the dropped one stays as the previous session.
        const QByteArray ping = json::dump(Json{{"ctl", {{"op", "rekey_ping"}}}});
        const Text envelope = co_await _ratchetEncrypt(peer, ping, true);
        if (!envelope || !m_channel)
            co_return;
        m_channel->sendMessage(peer, *envelope, std::nullopt, QStringLiteral("none"));
        m_core->log(QStringLiteral("device"), QStringLiteral("legacy_reinit"), Json{{"to", shortId(peer)}});
    } catch (const std::exception&) {
    }
}
