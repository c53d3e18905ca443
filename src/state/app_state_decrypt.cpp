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
        if (type == QLatin1String("pkm")) {
            opened.prekey = true;
            const std::optional<QString> ek = RatchetSession::prekeyEk(envelope);
            RatchetSession* existing = co_await _session(key);
            const QStringList* accepted = m_acceptedPrekeyEks.find(key);
            if (ek && ((existing && existing->originEk() == ek) || (accepted && accepted->contains(*ek)))) {
                // The first message of a session already accepted, again: never replace the live one.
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
        RatchetSession* session = co_await _session(key);
        if (!session) {
            if (sdev)
                _log(QStringLiteral("error"), QStringLiteral("decrypt_why"),
                    Json{{"from", shortId(from)}, {"r", "no_session"}});
            co_return std::nullopt;
        }
        if (session->isReplay(envelope)) {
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
                _log(QStringLiteral("error"), QStringLiteral("decrypt_why"),
                    Json{{"from", shortId(from)}, {"r", "desync"}});
            co_return std::nullopt;
        }
        opened.session = std::move(working);
        co_return opened;
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        if (text.contains(QLatin1String("pq_unavailable"))) {
            _log(QStringLiteral("security"), QStringLiteral("pq_unavailable"), Json{{"from", shortId(from)}});
            _spawn(_depublishPqPrekey());
        } else if (text.contains(QLatin1String("pq_ct_size"))) {
            _log(QStringLiteral("security"), QStringLiteral("pq_ct_size"), Json{{"from", shortId(from)}});
        } else if (opened.prekey && RatchetSession::prekeyHasPq(envelope)) {
            _log(QStringLiteral("security"), QStringLiteral("pq_root_mismatch"),
                Json{{"from", shortId(from)}});
        }
        co_return std::nullopt;
    }
}

QCoro::Task<void> AppState::_commitOpened(QString from, Opened opened)
{
    if (opened.replay || !opened.session)
        co_return;
    const QString key = opened.key;
    const bool device = key.contains(QLatin1Char('|'));
    if (opened.prekey || opened.fromPrevious) {
        // The session being replaced stays at hand for messages still on their way on it; one opened by
        // the displaced session takes its place again, so both sides settle on one session.
        if (const RatchetSession* current = m_sessions.find(key))
            m_previousSessions.insert(key, *current);
    }
    m_sessions.insert(key, *opened.session);
    if (opened.prekey) {
        m_sessionCreatedAt.insert(key, nowMs());
        if (opened.prekeyEk) {
            QStringList eks = m_acceptedPrekeyEks.valueOr(key, {});
            eks.append(*opened.prekeyEk);
            while (eks.size() > kRememberedPrekeyEks)
                eks.removeFirst();
            m_acceptedPrekeyEks.insert(key, eks);
        }
    }
    // Queued, not awaited: the database runs its work in call order, so the row of the message opened
    // with this state is written before it and the sync before the acknowledgement comes after it,
    // while the next message of the session need not wait for the disk.
    _spawn(_persistSession(key, *opened.session));
    if (device)
        m_rekeyTries.remove(key);
    // Only with its first message opened does a prekey envelope teach the sender's identity key.
    if (opened.prekey)
        _learnPeerIdKey(from, opened.identityKey);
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
            _log(QStringLiteral("security"), QStringLiteral("frank_ok"), Json{{"from", shortId(from)}});
    } else {
        _log(QStringLiteral("security"), QStringLiteral("frank_bad"), Json{{"from", shortId(from)}});
    }
}

// --- repair ---

QCoro::Task<void> AppState::_maybeRekey(QString peer, QString device)
{
    if (!m_channel || !m_myDeviceId)
        co_return;
    const QString key = peer + QLatin1Char('|') + device;
    const qint64 now = nowMs();
    if (now - m_sessionCreatedAt.valueOr(key, 0) < kRekeyMinSessionAgeMs)
        co_return;
    if (now - m_rekeySentAt.valueOr(key, 0) < kRekeyIntervalMs)
        co_return;
    const int tries = m_rekeyTries.valueOr(key, 0);
    if (tries >= kRekeyMaxTries) {
        if (tries == kRekeyMaxTries) {
            m_rekeyTries.insert(key, kRekeyMaxTries + 1);
            _log(QStringLiteral("error"), QStringLiteral("rekey_giveup"), Json{{"from", shortId(peer)}});
        }
        co_return;
    }
    m_rekeySentAt.insert(key, now);
    m_rekeyTries.insert(key, tries + 1);
    const QString conversation = _connectedConversationFor(peer);
    // (A braced JSON literal inside a co_await expression trips GCC 12; it is built first.)
    Json control = Json{{"op", "rekey"}, {"dev", *m_myDeviceId}, {"sdev", device}};
    co_await _sendControl(conversation, std::move(control));
    _log(QStringLiteral("device"), QStringLiteral("rekey_sent"),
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
        const qint64 now = nowMs();
        if (now - m_deviceReinitAt.valueOr(key, 0) < kReinitIntervalMs)
            co_return;
        m_deviceReinitAt.insert(key, now);
        {
            KeyedLock::Guard guard = co_await m_sessionLocks(key);
            m_sessions.remove(key);
            m_previousSessions.remove(key);
            co_await m_messageStore->deleteSession(key);
        }
        const std::optional<QByteArray> idBytes = codec::tryFromBase64(*idKey);
        const std::optional<QByteArray> spkBytes = codec::tryFromBase64(*spk);
        if (!idBytes || !spkBytes)
            co_return;
        const QByteArray ping = json::dump(Json{{"ctl", {{"op", "rekey_ping"}}}});
        const Text envelope = co_await _ratchetEncryptToDevice(peer, device, *idBytes, *spkBytes, ping);
        if (!envelope || !m_channel)
            co_return;
        m_channel->sendMessage(peer, *envelope, device, QStringLiteral("none"));
        _log(QStringLiteral("device"), QStringLiteral("rekey_reinit"),
            Json{{"to", shortId(peer)}, {"dev", device}});
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> AppState::_maybeReinitLegacy(QString peer)
{
    try {
        if (!m_channel)
            co_return;
        const qint64 now = nowMs();
        if (now - m_legacyReinitAt.valueOr(peer, 0) < kReinitIntervalMs)
            co_return;
        m_legacyReinitAt.insert(peer, now);
        {
            KeyedLock::Guard guard = co_await m_sessionLocks(peer);
            m_sessions.remove(peer);
            m_previousSessions.remove(peer);
            co_await m_messageStore->deleteSession(peer);
        }
        const QByteArray ping = json::dump(Json{{"ctl", {{"op", "rekey_ping"}}}});
        const Text envelope = co_await _ratchetEncrypt(peer, ping);
        if (!envelope || !m_channel)
            co_return;
        m_channel->sendMessage(peer, *envelope, std::nullopt, QStringLiteral("none"));
        _log(QStringLiteral("device"), QStringLiteral("legacy_reinit"), Json{{"to", shortId(peer)}});
    } catch (const std::exception&) {
    }
}
