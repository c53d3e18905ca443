// Sealing for peers over the session keeper: the choice between the account session and per-device
// sessions, starting an account session from a bundle, peer bundles and the trust rules for the keys
// they carry, and the copies of sent messages to the user's own other devices.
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
                envelope = co_await m_sessionKeeper->encryptToDevice(peer, device, idKey, *spk, plaintext);
            } catch (const std::exception&) {
                envelope.reset();
            }
            if (!envelope || !m_outbox->handOver(peer, *envelope, device, wake, flight))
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
    const Text envelope = co_await m_sessionKeeper->encrypt(peer, plaintext);
    co_return envelope && m_outbox->handOver(peer, *envelope, std::nullopt, wake, flight);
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

// --- self-sync ---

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
        const Text envelope
            = co_await m_sessionKeeper->encryptToDevice(own, device, ownIdKey, *spk, plaintext);
        if (!envelope || !m_channel)
            continue;
        m_channel->sendMessage(own, *envelope, device, QStringLiteral("none"));
        ++sent;
    }
    if (sent > 0)
        m_core->log(QStringLiteral("msg"), QStringLiteral("selfsync_sent"), Json{{"n", sent}});
}
