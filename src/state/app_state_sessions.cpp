// Sealing for peers over the session keeper: the choice between the account session and per-device
// sessions (over what the peer directory knows), starting an account session from a bundle, what the
// peer directory is built with, and the copies of sent messages to the user's own other devices.
#include "state/app_state.h"
#include "state/app_state_parts.h"

#include "core/codec.h"
#include "crypto/primitives.h"
#include "diag/event_log.h"
#include "state/messaging/payload_codec.h"
#include "state/state_text.h"

namespace {

using statetext::shortId;
using statetext::textAt;

} // namespace

template <> PeerDirectory::Hooks AppState::_hooksFor<PeerDirectory>()
{
    PeerDirectory::Hooks hooks;
    // A handle shows in every list and conversation: an untyped notice.
    // A handle names the peer wherever it is shown: in the list, the headers, among the members.
    hooks.handlesChanged = [this] {
        m_changes->post(ChangeKind::contacts);
        notifyListeners();
    };
    hooks.fetchBundle = [this](QString peer) {
        // The relay's client lives for the whole fetch.
        return [](QString url, QString account) -> QCoro::Task<Json> {
            co_return co_await RelayApi(std::move(url)).fetchBundle(std::move(account));
        }(m_relay->url(), std::move(peer));
    };
    hooks.channel = [this] { return m_relay->channel(); };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.ownDeviceRevoked
        = [this](const QString& device) { return m_devices->revokedDevices().contains(device); };
    hooks.dropVerification = [this](const QString& account) { m_trust->dropVerification(account); };
    hooks.replyWithDeviceList = [this](const QString& peer) { m_devices->replyWithDeviceList(peer); };
    return hooks;
}

// --- the route ---

QCoro::Task<bool> AppState::sealFanOut(QString peer, QByteArray plaintext, QString wake, QString flight)
{
    if (!m_relay->channel())
        co_return false;
    const int myCount = int(m_devices->myDevices().size());
    if (m_peers->keysWanted(peer, myCount))
        co_await m_peers->ensureDeviceBundles(peer);
    const QStringList ids = m_peers->deviceIds(peer);
    PeerDirectory::FanOutRoute route = m_peers->routeFor(peer, myCount, m_devices->myDeviceId());
    if (route.deviceRoute) {
        const QByteArray idKey = codec::tryFromBase64(*m_peers->idKeys().value(peer)).value_or(QByteArray());
        int sent = 0;
        for (const QString& device : ids) {
            const OrderedMap<QString>* spks = m_peers->deviceSpk().find(peer);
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
    const Json bundle = co_await RelayApi(m_relay->url()).fetchBundle(peer);
    const auto spkIt = bundle.find("signed_prekey");
    if (spkIt == bundle.end() || !spkIt->is_object())
        co_return std::nullopt;
    const Json signedPrekey = *spkIt;
    const auto otkIt = bundle.find("one_time_prekey");
    const std::optional<Json> oneTime
        = otkIt != bundle.end() && otkIt->is_object() ? std::optional<Json>(*otkIt) : std::nullopt;
    m_peers->learnSigningKey(peer, textAt(bundle, "signing_key"));
    const std::optional<QByteArray> pq = m_peers->learnPq(peer, bundle);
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
    const Text known = m_peers->signingKeys().value(peer);
    const Text signingText = known ? known : textAt(bundle, "signing_key");
    const std::optional<QByteArray> signingKey
        = signingText ? codec::tryFromBase64(*signingText) : std::nullopt;
    const std::optional<QByteArray> signature
        = codec::tryFromBase64(textAt(signedPrekey, "signature").value_or(QString()));
    if (!signingKey || !signature || !crypto::ed25519Verify(*signingKey, spkPub, *signature)) {
        m_core->log(QStringLiteral("security"), QStringLiteral("spk_sig_bad"), Json{{"to", shortId(peer)}});
        co_return std::nullopt;
    }
    RatchetSession session = RatchetSession::initiate(identity, peerIdKey, pq, spkPub, options);
    m_peers->learnIdKey(peer, textAt(bundle, "identity_key"));
    co_return session;
}

// --- self-sync ---

QCoro::Task<bool> AppState::_sealSelfSync(QString destination, Json payload, QString flight)
{
    if (!m_relay->channel())
        co_return false;
    if (!m_account->identity() || !m_account->accountId() || !m_devices->myDeviceId())
        co_return true; // no other device to tell
    // Which other devices there are is not known yet (right after a start): not handed over, so that
    // the message waits for the list instead of turning sent without their copies.
    if (!m_devices->devicesKnown())
        co_return false;
    const QString own = *m_account->accountId();
    const QString myDevice = *m_devices->myDeviceId();
    const QByteArray ownIdKey = m_account->identity()->identityPub();
    QList<std::pair<QString, QString>> targets;
    for (const Json& device : m_devices->myDevices()) {
        const Text id = textAt(device, "device_id");
        const Text spk = textAt(device, "spk");
        if (id && *id != myDevice && spk)
            targets.append({*id, *spk});
    }
    if (targets.isEmpty())
        co_return true;
    const QByteArray plaintext = PayloadCodec::bytes(PayloadCodec::selfSync(destination, payload));
    int sent = 0;
    for (const auto& [device, spkText] : targets) {
        const std::optional<QByteArray> spk = codec::tryFromBase64(spkText);
        if (!spk)
            continue;
        const Text envelope
            = co_await m_sessionKeeper->encryptToDevice(own, device, ownIdKey, *spk, plaintext);
        if (!envelope || !m_outbox->handOver(own, *envelope, device, QStringLiteral("none"), flight))
            continue;
        ++sent;
    }
    if (sent > 0)
        m_core->log(QStringLiteral("msg"), QStringLiteral("selfsync_sent"), Json{{"n", sent}});
    co_return sent == targets.size();
}
