// The route to a peer, the seal per device, self-sync copies, the frames of session repairs, and every
// frame written to the relay channel (presence queries and the channel's own settings aside: see
// courier.h).
#include "state/messaging/courier.h"

#include "core/codec.h"
#include "net/relay_channel.h"
#include "state/account/account.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/flights.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_keeper.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

namespace {

using statetext::shortId;
using statetext::textAt;

} // namespace

Courier::Courier(Parts parts)
    : m_core(parts.core)
    , m_account(parts.account)
    , m_devices(parts.devices)
    , m_peers(parts.peers)
    , m_flights(parts.flights)
    , m_relay(parts.relay)
    , m_sessions(parts.sessions)
{
}

// --- the route ---

QCoro::Task<bool> Courier::sealFanOut(QString peer, QByteArray plaintext, QString wake, QString flight)
{
    // Checked before any key is fetched or anything is sealed. It does not hold across the
    // co_awaits below, so the write itself looks the channel up again.
    if (!m_relay.channel())
        co_return false;
    const int myCount = int(m_devices.myDevices().size());
    if (m_peers.keysWanted(peer, myCount))
        co_await m_peers.ensureDeviceBundles(peer);
    // Read after the fetch, so that the ids and the route take in devices it brought.
    const QStringList ids = m_peers.deviceIds(peer);
    PeerDirectory::FanOutRoute route = m_peers.routeFor(peer, myCount, m_devices.myDeviceId());
    if (route.deviceRoute) {
        // Needs the peer's identity key in the directory: a device route is taken to mean that it
        // is there. Text that is not Base64 becomes an empty key.
        const QByteArray idKey = codec::tryFromBase64(*m_peers.idKeys().value(peer)).value_or(QByteArray());
        int sent = 0;
        for (const QString& device : ids) {
            // Looked up again on each turn, because the directory may change while the seal below
            // is awaited and a kept pointer could go stale.
            const OrderedMap<QString>* spks = m_peers.deviceSpk().find(peer);
            const std::optional<QByteArray> spk
                = spks ? codec::tryFromBase64(spks->valueOr(device, QString())) : std::nullopt;
            // A device without a usable prekey is passed over but still counts in ids, so the
            // fan-out cannot come out complete.
            if (!spk || spk->isEmpty())
                continue;
            Text envelope;
            try {
                envelope = co_await m_sessions.encryptToDevice(peer, device, idKey, *spk, plaintext);
            } catch (const std::exception&) {
                // A seal that throws costs only this device; the others still get theirs.
                envelope.reset();
            }
            if (!envelope || !send(peer, *envelope, device, wake, flight))
                continue;
            ++sent;
        }
        // With three devices, three frames sent means done, one or two means false and a later
        // repeat, and none falls through to the account session.
        if (sent == ids.size()) {
            m_core.log(QStringLiteral("msg"), QStringLiteral("fanout_e2e"),
                Json{{"to", shortId(peer)}, {"devs", ids.size()}});
            co_return true;
        }
        if (sent > 0) {
            // Some devices have it, some don't: the message is not sent. A device session reaches
            // only its own device, so the rest never gets it this way; the outbox sends it again
            // (the device route, or one copy on the account session for the device that holds it),
            // and the receivers drop a repeat by its wire id.
            m_core.log(QStringLiteral("msg"), QStringLiteral("fanout_partial"),
                Json{{"to", shortId(peer)}, {"sent", sent}, {"devs", ids.size()}});
            co_return false;
        }
        // No device was handed a frame, so the account session below cannot give one a second copy
        // from this attempt.
        route.why = QStringLiteral("spk_missing:0/%1").arg(ids.size());
    }
    if (route.multi)
        m_core.log(QStringLiteral("msg"), QStringLiteral("fanout_legacy"),
            Json{{"to", shortId(peer)}, {"why", route.why}});
    // Sealed once for the account rather than per device, so the frame names no device.
    const Text envelope = co_await m_sessions.encrypt(peer, plaintext);
    co_return envelope&& send(peer, *envelope, std::nullopt, wake, flight);
}

// Follows the same choices as sealFanOut without sealing or fetching. On the device route each
// listed device needs an open session under the key "peer|device", and one missing session makes
// the answer false.
bool Courier::sessionsAtHand(const QString& peer) const
{
    const int myDeviceCount = int(m_devices.myDevices().size());
    if (m_peers.keysWanted(peer, myDeviceCount))
        return false;
    const PeerDirectory::FanOutRoute route = m_peers.routeFor(peer, myDeviceCount, m_devices.myDeviceId());
    if (!route.deviceRoute)
        return !m_peers.accountRestartDue(peer) && m_sessions.current().contains(peer);
    for (const QString& id : m_peers.deviceIds(peer)) {
        if (!m_sessions.current().contains(peer + QLatin1Char('|') + id))
            return false;
    }
    return true;
}

bool Courier::channelJoined() const
{
    return m_relay.channelJoined();
}

quint64 Courier::channelJoin() const
{
    const RelayChannel* channel = m_relay.channel();
    // 0 stands for no channel.
    return channel ? channel->join() : 0;
}

bool Courier::ownDevicesKnown() const
{
    return m_devices.devicesKnown();
}

bool Courier::otherOwnDevices() const
{
    // The list is taken to include this device, so a single entry means there is no other. It is
    // also false while the list is empty; ownDevicesKnown tells whether the list can be relied on.
    return m_devices.myDevices().size() > 1;
}

// Calls handOver directly rather than send, so an empty flight is put to the flights' admission
// instead of turning into an untracked write. A missing channel shows only after sealing.
QCoro::Task<bool> Courier::sealToAccount(QString peer, QByteArray plaintext, QString wake, QString flight)
{
    const Text envelope = co_await m_sessions.encrypt(peer, std::move(plaintext));
    co_return envelope&& handOver(peer, *envelope, std::nullopt, wake, flight);
}

// --- account sessions ---

// --- self-sync ---

QCoro::Task<bool> Courier::sealSelfSync(QString destination, Json payload, QString flight)
{
    if (!m_relay.channel())
        co_return false;
    if (!m_account.identity() || !m_account.accountId() || !m_devices.myDeviceId())
        co_return true; // no other device to tell
    // Which other devices there are is not known yet (right after a start): not handed over, so that
    // the message waits for the list instead of turning sent without their copies.
    if (!m_devices.devicesKnown())
        co_return false;
    const QString own = *m_account.accountId();
    const QString myDevice = *m_devices.myDeviceId();
    const QByteArray ownIdKey = m_account.identity()->identityPub();
    // Collected before the first co_await, so a change of the device list meanwhile does not
    // disturb the loop. A device without a prekey is left out and does not hold the result back:
    // with this device, one that has a prekey and one that has none, a single copy makes the
    // result true.
    QList<std::pair<QString, QString>> targets;
    for (const Json& device : m_devices.myDevices()) {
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
        // Unlike a missing prekey, one that is not Base64 stays in targets: with two targets and
        // one unreadable, sent is 1 of 2 and the result is false.
        const std::optional<QByteArray> spk = codec::tryFromBase64(spkText);
        if (!spk)
            continue;
        const Text envelope = co_await m_sessions.encryptToDevice(own, device, ownIdKey, *spk, plaintext);
        // The text "none" is passed on as the hint; only an empty wake is turned into no hint at
        // all.
        if (!envelope || !send(own, *envelope, device, QStringLiteral("none"), flight))
            continue;
        ++sent;
    }
    if (sent > 0)
        m_core.log(QStringLiteral("msg"), QStringLiteral("selfsync_sent"), Json{{"n", sent}});
    co_return sent == targets.size();
}

// --- session repairs ---

QCoro::Task<void> Courier::restartAccountSession(QString peer)
{
    // No frame means the keeper did not restart the session this time, so there is nothing to
    // write or log.
    const std::optional<SessionKeeper::Frame> frame = co_await m_sessions.maybeReinitLegacy(peer);
    if (!frame)
        co_return;
    // Outside any flight: nothing sends this frame again if it is lost.
    writeUntracked(frame->peer, frame->envelope, frame->device, QStringLiteral("none"));
    m_core.log(QStringLiteral("device"), QStringLiteral("legacy_reinit"), Json{{"to", shortId(peer)}});
}

QCoro::Task<void> Courier::restartDeviceSession(QString peer, QString device)
{
    const std::optional<SessionKeeper::Frame> frame = co_await m_sessions.reinitDevice(peer, device);
    if (!frame)
        co_return;
    // The peer and device come from the keeper's frame, which is addressed to the one device whose
    // session was restarted. It too is written once, with nothing to repeat it.
    writeUntracked(frame->peer, frame->envelope, frame->device, QStringLiteral("none"));
    m_core.log(QStringLiteral("device"), QStringLiteral("rekey_reinit"),
        Json{{"to", shortId(peer)}, {"dev", device}});
}

// --- unsealed frames ---

void Courier::acknowledge(const QString& relayId)
{
    if (RelayChannel* channel = m_relay.channel())
        channel->ack(relayId);
}

void Courier::receipt(const QString& to, const QString& wireId, const QString& kind)
{
    if (RelayChannel* channel = m_relay.channel())
        channel->receipt(to, wireId, kind);
}

void Courier::typing(const QString& to, bool on)
{
    if (RelayChannel* channel = m_relay.channel())
        channel->typing(to, on);
}

void Courier::probe()
{
    if (RelayChannel* channel = m_relay.channel())
        channel->probe();
}

// --- the channel ---

bool Courier::send(const QString& to, const QString& envelope, const Text& device, const QString& wake,
    const QString& flight)
{
    return flight.isEmpty() ? writeUntracked(to, envelope, device, wake)
                            : handOver(to, envelope, device, wake, flight);
}

bool Courier::handOver(const QString& to, const QString& envelope, const Text& device, const QString& wake,
    const QString& flight)
{
    // Fetched at the moment of writing, since the channel seen before a seal was awaited may be
    // gone by now.
    RelayChannel* channel = m_relay.channel();
    // Admission comes before the write, so a refused frame does not reach the channel. The flights
    // judge it by the channel's current join and the envelope's size.
    if (!channel || !m_flights.admit(flight, channel->join(), to, envelope.size()))
        return false;
    // An empty hint is none: the frame goes without one.
    const Text hint = wake.isEmpty() ? std::nullopt : Text(wake);
    // The frame is written first; what sendMessage returns is then filed under the flight, so that
    // the relay's answer can be matched to it.
    m_flights.track(flight, channel->sendMessage(to, envelope, device, hint));
    return true;
}

bool Courier::writeUntracked(
    const QString& to, const QString& envelope, const Text& device, const QString& wake)
{
    RelayChannel* channel = m_relay.channel();
    if (!channel)
        return false;
    // The returned reference is dropped, so true means only that there was a channel to write to,
    // not that the relay took the frame.
    channel->sendMessage(to, envelope, device, wake.isEmpty() ? std::nullopt : Text(wake));
    return true;
}
