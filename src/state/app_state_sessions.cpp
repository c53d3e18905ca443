// The sealing half of the end-to-end layer: the session cache, the choice between the account session
// and per-device sessions, peer bundles and the trust rules for the keys they carry, franking, and the
// copies of sent messages to the user's own other devices.
#include "state/app_state.h"

#include "core/codec.h"
#include "crypto/pq_prekey.h"
#include "crypto/primitives.h"
#include "diag/event_log.h"
#include "state/payload_codec.h"
#include "state/peer_keys.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

constexpr qint64 kBundleThrottleMs = 15'000;

QStringList deviceIdsOf(const QList<Json>* devices)
{
    QStringList ids;
    if (!devices)
        return ids;
    for (const Json& device : *devices) {
        if (const auto id = textAt(device, "id"))
            ids.append(*id);
    }
    return ids;
}

} // namespace

// --- the cache ---

QCoro::Task<RatchetSession*> AppState::_session(QString key)
{
    if (RatchetSession* cached = m_sessions.find(key))
        co_return cached;
    std::optional<MessageStore::SessionRow> stored;
    try {
        stored = co_await m_messageStore->loadSessionRow(key);
    } catch (const std::exception&) {
        co_return nullptr;
    }
    if (!stored)
        co_return nullptr;
    // Another holder of the key may not have run meanwhile (the caller holds the lock), but a caller
    // without it might have; the cache wins.
    if (RatchetSession* cached = m_sessions.find(key))
        co_return cached;
    // A session is its shared stored form plus what this device keeps beside it.
    const auto decode = [](const std::optional<QString>& state,
                            const std::optional<Json>& local) -> std::optional<RatchetSession> {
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
        return std::nullopt; // a damaged stored state is not cached
    };
    const auto parse = [](const std::optional<QString>& text) {
        return text ? json::tryParse(text->toUtf8()) : std::nullopt;
    };
    // The rest of the row comes along, also when the current state is damaged.
    if (const std::optional<Json> previous = parse(stored->previous); previous && previous->is_object()) {
        const auto state = previous->find("state");
        const auto local = previous->find("local");
        std::optional<RatchetSession> session = state == previous->end() || !state->is_object()
            ? std::nullopt
            : decode(QString::fromUtf8(json::dump(*state)),
                local == previous->end() ? std::nullopt : std::optional<Json>(*local));
        if (session)
            m_previousSessions.insert(key, std::move(*session));
    }
    if (const std::optional<Json> eks
        = stored->prekeyEks ? json::tryParse(stored->prekeyEks->toUtf8()) : std::nullopt;
        eks && eks->is_array()) {
        QStringList list;
        for (const Json& ek : *eks) {
            if (ek.is_string())
                list.append(QString::fromStdString(ek.get<std::string>()));
        }
        m_acceptedPrekeyEks.insert(key, list);
    }
    std::optional<RatchetSession> current = decode(stored->state, parse(stored->local));
    if (!current)
        co_return nullptr;
    m_sessions.insert(key, std::move(*current));
    co_return m_sessions.find(key);
}

QCoro::Task<void> AppState::_persistSession(QString key, RatchetSession session)
{
    try {
        co_await m_messageStore->saveSession(key, QString::fromUtf8(json::dump(session.toJson())),
            QString::fromUtf8(json::dump(session.localJson())));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("session_save_fail"), Json{{"err", errorText(error)}});
    }
}

QCoro::Task<void> AppState::_persistSessionRow(QString key)
{
    const RatchetSession* current = m_sessions.find(key);
    if (!current)
        co_return;
    MessageStore::SessionRow row;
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
        co_await m_messageStore->saveSessionRow(key, std::move(row));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("session_save_fail"), Json{{"err", errorText(error)}});
    }
}

// --- the route ---

AppState::FanOutRoute AppState::fanOutRoute(const QStringList& ids, const OrderedMap<QString>* spks,
    const Text& peerIdKey, int myDeviceCount, const Text& myDeviceId)
{
    FanOutRoute route;
    route.multi = ids.size() >= 2 || myDeviceCount >= 2;
    int missing = 0;
    for (const QString& id : ids) {
        if (!spks || !spks->contains(id))
            ++missing;
    }
    const std::optional<QByteArray> idKey = peerIdKey ? codec::tryFromBase64(*peerIdKey) : std::nullopt;
    route.deviceRoute = !ids.isEmpty() && route.multi && spks && missing == 0 && peerIdKey && myDeviceId
        && idKey && !idKey->isEmpty();
    if (route.deviceRoute)
        return route;
    if (!spks || spks->isEmpty())
        route.why = QStringLiteral("no_spks");
    else if (!peerIdKey)
        route.why = QStringLiteral("no_idkey");
    else if (!myDeviceId)
        route.why = QStringLiteral("no_mydevid");
    else
        route.why = QStringLiteral("spk_missing:%1/%2").arg(missing).arg(ids.size());
    return route;
}

QCoro::Task<bool> AppState::_sealFanOut(QString peer, QByteArray plaintext, QString wake, QString flight)
{
    if (!m_channel)
        co_return false;
    const int myCount = int(m_devices->myDevices().size());
    if (peerKeysWanted(*this, peer))
        co_await _ensurePeerDeviceBundles(peer);
    const QStringList ids = deviceIdsOf(m_peerDevices.find(peer));
    FanOutRoute route = fanOutRoute(
        ids, m_peerDeviceSpk.find(peer), m_peerIdKeys.value(peer), myCount, m_devices->myDeviceId());
    if (route.deviceRoute) {
        const QByteArray idKey = codec::tryFromBase64(*m_peerIdKeys.value(peer)).value_or(QByteArray());
        int sent = 0;
        for (const QString& device : ids) {
            const OrderedMap<QString>* spks = m_peerDeviceSpk.find(peer);
            const std::optional<QByteArray> spk
                = spks ? codec::tryFromBase64(spks->valueOr(device, QString())) : std::nullopt;
            if (!spk || spk->isEmpty())
                continue;
            Text envelope;
            try {
                envelope = co_await _ratchetEncryptToDevice(peer, device, idKey, *spk, plaintext);
            } catch (const std::exception&) {
                envelope.reset();
            }
            if (!envelope || !_handOver(peer, *envelope, device, wake, flight))
                continue;
            ++sent;
        }
        if (sent == ids.size()) {
            m_core->log(QStringLiteral("msg"), QStringLiteral("fanout_e2e"),
                Json{{"to", shortId(peer)}, {"devs", ids.size()}});
            co_return true;
        }
        if (sent > 0) {
            // Some devices have it, some don't: the message is not sent. It stays for the outbox,
            // whose copy on the account session reaches every device; the receivers drop the
            // repeat by its wire id.
            m_core->log(QStringLiteral("msg"), QStringLiteral("fanout_partial"),
                Json{{"to", shortId(peer)}, {"sent", sent}, {"devs", ids.size()}});
            co_return false;
        }
        route.why = QStringLiteral("spk_missing:0/%1").arg(ids.size());
    }
    if (route.multi)
        m_core->log(QStringLiteral("msg"), QStringLiteral("fanout_legacy"),
            Json{{"to", shortId(peer)}, {"why", route.why}});
    const Text envelope = co_await _ratchetEncrypt(peer, plaintext);
    co_return envelope&& _handOver(peer, *envelope, std::nullopt, wake, flight);
}

// --- sealing ---

QCoro::Task<std::optional<RatchetSession>> AppState::_startAccountSession(
    QString peer, QuorvelIdentity identity)
{
    const Json bundle = co_await RelayApi(m_relayUrl).fetchBundle(peer);
    const auto spkIt = bundle.find("signed_prekey");
    if (spkIt == bundle.end() || !spkIt->is_object())
        co_return std::nullopt;
    const Json signedPrekey = *spkIt;
    const auto otkIt = bundle.find("one_time_prekey");
    const std::optional<Json> oneTime
        = otkIt != bundle.end() && otkIt->is_object() ? std::optional<Json>(*otkIt) : std::nullopt;
    _learnPeerSigningKey(peer, textAt(bundle, "signing_key"));
    const std::optional<QByteArray> pq = co_await _learnPeerPq(peer, bundle);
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
    const Text signingText
        = m_peerSigningKeys.value(peer) ? m_peerSigningKeys.value(peer) : textAt(bundle, "signing_key");
    const std::optional<QByteArray> signingKey
        = signingText ? codec::tryFromBase64(*signingText) : std::nullopt;
    const std::optional<QByteArray> signature
        = codec::tryFromBase64(textAt(signedPrekey, "signature").value_or(QString()));
    if (!signingKey || !signature || !crypto::ed25519Verify(*signingKey, spkPub, *signature)) {
        m_core->log(QStringLiteral("security"), QStringLiteral("spk_sig_bad"), Json{{"to", shortId(peer)}});
        co_return std::nullopt;
    }
    RatchetSession session = RatchetSession::initiate(identity, peerIdKey, pq, spkPub, options);
    learnPeerIdKey(peer, textAt(bundle, "identity_key"));
    co_return session;
}

QCoro::Task<AppState::Text> AppState::_ratchetEncrypt(QString peer, QByteArray plaintext, bool restart)
{
    if (!m_identity)
        co_return std::nullopt;
    const QuorvelIdentity identity = *m_identity;
    const QByteArray stamped = _stampEnvelope(plaintext);
    KeyedLock::Guard guard = co_await m_sessionLocks(peer);
    try {
        RatchetSession* session = co_await _session(peer);
        bool started = false;
        // A session the peer may hold from a device this account has dropped since is started
        // afresh; when that cannot be done now, the session there is still worth a try.
        const bool stale = session && !restart && m_accountRestart.contains(peer);
        std::optional<RatchetSession> fresh;
        if (!session || restart || stale) {
            try {
                fresh = co_await _startAccountSession(peer, identity);
            } catch (const std::exception&) {
                if (!stale)
                    throw;
            }
        }
        if (!fresh && (!session || restart))
            co_return std::nullopt; // a restart that cannot start keeps the session it has
        if (fresh) {
            _setAccountRestart(peer, false);
            if (RatchetSession* replaced = m_sessions.find(peer))
                m_previousSessions.insert(peer, *replaced);
            m_crossingKept.remove(peer);
            m_sessions.insert(peer, std::move(*fresh));
            session = m_sessions.find(peer);
            started = true;
        }
        // Every caller hands the envelope to the channel. When the channel went away while the
        // session was looked up (connected mode turned off), sealing now would spend the session's
        // first message, whose prekey header the peer needs, on an envelope nobody sends.
        if (!m_channel) {
            if (started)
                co_await _persistSessionRow(peer);
            co_return std::nullopt;
        }
        const QString envelope = session->encrypt(stamped);
        // The save is queued on the database thread now, behind every job queued before it, and the
        // session is free for the next sealer while it runs. The envelope is answered only once the
        // save is done: whatever the peer can have got, the stored state has already passed.
        QCoro::Task<void> saved = started ? _persistSessionRow(peer) : _persistSession(peer, *session);
        guard.release();
        co_await std::move(saved);
        co_return envelope;
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        if (text.contains(QLatin1String("pq_")))
            m_core->log(QStringLiteral("security"), QStringLiteral("pq_encaps_fail"),
                Json{{"to", shortId(peer)}, {"e", text}});
        co_return std::nullopt;
    }
}

QCoro::Task<AppState::Text> AppState::_ratchetEncryptToDevice(QString peer, QString deviceId,
    QByteArray peerIdentityKey, QByteArray deviceSpk, QByteArray plaintext, bool restart)
{
    if (!m_identity)
        co_return std::nullopt;
    const QuorvelIdentity identity = *m_identity;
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
                identity, peerIdentityKey, m_peerPqKeys.value(peer), deviceSpk, options);
            if (RatchetSession* replaced = m_sessions.find(key))
                m_previousSessions.insert(key, *replaced);
            m_crossingKept.remove(key);
            m_sessions.insert(key, std::move(fresh));
            m_sessionCreatedAt.insert(key, m_core->nowMs());
            session = m_sessions.find(key);
            started = true;
        }
        if (!m_channel) { // as above: nothing is sealed that cannot be sent
            if (started)
                co_await _persistSessionRow(key);
            co_return std::nullopt;
        }
        const QString envelope = session->encrypt(stamped, m_devices->myDeviceId());
        // As above: the save is queued in order and awaited without holding the session.
        QCoro::Task<void> saved = started ? _persistSessionRow(key) : _persistSession(key, *session);
        guard.release();
        co_await std::move(saved);
        co_return envelope;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// --- peer bundles and keys ---

QCoro::Task<void> AppState::_ensurePeerDeviceBundles(QString peer)
{
    const qint64 now = m_core->nowMs();
    if (now - m_bundleFetchedAt.valueOr(peer, 0) < kBundleThrottleMs)
        co_return;
    m_bundleFetchedAt.insert(peer, now); // a failed fetch is throttled as well
    try {
        const Json bundle = co_await RelayApi(m_relayUrl).fetchBundle(peer);
        const Text identityKey = textAt(bundle, "identity_key");
        if (identityKey && !m_peerIdKeys.contains(peer))
            learnPeerIdKey(peer, identityKey);
        _learnPeerSigningKey(peer, textAt(bundle, "signing_key"));
        co_await _learnPeerPq(peer, bundle);
        const auto devicesIt = bundle.find("devices");
        if (devicesIt == bundle.end() || !devicesIt->is_array())
            co_return;
        QList<Json> entries;
        for (const Json& entry : *devicesIt) {
            if (entry.is_object())
                entries.append(entry);
        }
        if (entries.isEmpty())
            co_return;
        if (!m_peerDeviceSpk.contains(peer))
            m_peerDeviceSpk.insert(peer, OrderedMap<QString>());
        QList<Json> records;
        for (const Json& entry : entries) {
            const Text device = textAt(entry, "device_id");
            const Text spk = textAt(entry, "spk");
            if (!device || !spk)
                continue;
            m_peerDeviceSpk.find(peer)->insert(*device, *spk);
            Json record = Json{{"id", *device}};
            if (identityKey)
                record["pub"] = *identityKey;
            record["spk"] = *spk;
            records.append(record);
        }
        if (records.isEmpty())
            co_return;
        const QList<Json>* existing = m_peerDevices.find(peer);
        if (!existing || existing->isEmpty()) {
            m_peerDevices.insert(peer, records);
            _syncPeerDevicesToChannel(peer);
            _savePeerDevices();
        }
        _savePeerDeviceSpk();
        m_core->log(QStringLiteral("device"), QStringLiteral("peer_bundles_fetched"),
            Json{{"to", shortId(peer)}, {"n", records.size()}});
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("peer_bundles_fail"), Json{{"err", errorText(error)}});
    }
}

void AppState::_savePeerDevices()
{
    Json out = Json::object();
    for (const auto& [peer, devices] : m_peerDevices) {
        Json list = Json::array();
        for (const Json& device : devices)
            list.push_back(device);
        out[json::toStd(peer)] = list;
    }
    _writeSettingLater(QString::fromLatin1(secure_keys::peerDevices), QString::fromUtf8(json::dump(out)));
}

void AppState::_savePeerDeviceSpk()
{
    Json out = Json::object();
    for (const auto& [peer, spks] : m_peerDeviceSpk) {
        Json inner = Json::object();
        for (const auto& [device, spk] : spks)
            inner[json::toStd(device)] = spk;
        out[json::toStd(peer)] = inner;
    }
    _writeSettingLater(QString::fromLatin1(secure_keys::peerDeviceSpk), QString::fromUtf8(json::dump(out)));
}

void AppState::_syncPeerDevicesToChannel(const QString& peer)
{
    if (!m_channel)
        return;
    const QStringList ids = deviceIdsOf(m_peerDevices.find(peer));
    if (ids.isEmpty())
        m_channel->peerDevices.erase(peer);
    else
        m_channel->peerDevices[peer] = ids;
}

void AppState::learnPeerIdKey(const QString& account, const Text& key)
{
    if (!key || key->isEmpty())
        return;
    const Text stored = m_peerIdKeys.value(account);
    if (stored == key)
        return;
    if (stored) {
        // A changed identity key is accepted; only the verified mark goes, and the screens that show
        // it are told.
        m_trust->dropVerification(account);
    }
    m_peerIdKeys.insert(account, *key);
    _writeSettingLater(QString::fromLatin1(secure_keys::peerIdKeys), settings::stringMapText(m_peerIdKeys));
}

void AppState::_learnPeerSigningKey(const QString& account, const Text& key)
{
    if (!key || key->isEmpty())
        return;
    const Text stored = m_peerSigningKeys.value(account);
    if (stored == key)
        return;
    if (stored) {
        m_core->log(QStringLiteral("security"), QStringLiteral("signkey_change"), Json{{"from", shortId(account)}});
        return;
    }
    m_peerSigningKeys.insert(account, *key);
    _writeSettingLater(
        QString::fromLatin1(secure_keys::peerSigningKeys), settings::stringMapText(m_peerSigningKeys));
}

QCoro::Task<std::optional<QByteArray>> AppState::_learnPeerPq(QString account, Json bundle)
{
    const auto recordIt = bundle.find("pq_signed_prekey");
    const std::optional<Json> record
        = recordIt != bundle.end() && recordIt->is_object() ? std::optional<Json>(*recordIt) : std::nullopt;
    const Text signingText
        = m_peerSigningKeys.value(account) ? m_peerSigningKeys.value(account) : textAt(bundle, "signing_key");
    std::optional<QByteArray> signingKey;
    if (signingText && !signingText->isEmpty())
        signingKey = codec::tryFromBase64(*signingText);
    const QString peerShort = shortId(account);
    const PqPrekey::LogCallback log
        = [this, peerShort](const QString& action, const std::optional<Json>& data) {
              Json entry = Json{{"peer", peerShort}};
              if (data && data->is_object()) {
                  for (auto it = data->begin(); it != data->end(); ++it)
                      entry[it.key()] = it.value();
              }
              m_core->log(QStringLiteral("crypto"), action, entry);
          };
    const std::optional<QByteArray> key = PqPrekey::peerEk(log, signingKey, record);
    if (!key) {
        if (m_peerPqKeys.contains(account))
            m_core->log(QStringLiteral("security"), QStringLiteral("pq_downgrade"), Json{{"peer", peerShort}});
        co_return std::nullopt;
    }
    if (!m_peerPqKeys.contains(account))
        m_core->log(QStringLiteral("crypto"), QStringLiteral("pq_peer_ok"), Json{{"peer", peerShort}});
    m_peerPqKeys.insert(account, *key);
    co_return key;
}

// --- franking and self-sync ---

QByteArray AppState::_stampEnvelope(const QByteArray& plaintext) const
{
    return PayloadCodec::stamp(plaintext, m_core->randomBytes(32));
}

QCoro::Task<void> AppState::_selfSyncSent(QString destination, Json payload)
{
    if (!m_channel || !m_identity || !m_accountId || !m_devices->myDeviceId())
        co_return;
    const QString own = *m_accountId;
    const QString myDevice = *m_devices->myDeviceId();
    const QByteArray ownIdKey = m_identity->identityPub();
    QList<std::pair<QString, QString>> targets;
    for (const Json& device : m_devices->myDevices()) {
        const Text id = textAt(device, "device_id");
        const Text spk = textAt(device, "spk");
        if (id && *id != myDevice && spk)
            targets.append({*id, *spk});
    }
    if (targets.isEmpty())
        co_return;
    const QByteArray plaintext = PayloadCodec::bytes(PayloadCodec::selfSync(destination, payload));
    int sent = 0;
    for (const auto& [device, spkText] : targets) {
        const std::optional<QByteArray> spk = codec::tryFromBase64(spkText);
        if (!spk)
            continue;
        const Text envelope = co_await _ratchetEncryptToDevice(own, device, ownIdKey, *spk, plaintext);
        if (!envelope || !m_channel)
            continue;
        m_channel->sendMessage(own, *envelope, device, QStringLiteral("none"));
        ++sent;
    }
    if (sent > 0)
        m_core->log(QStringLiteral("msg"), QStringLiteral("selfsync_sent"), Json{{"n", sent}});
}
