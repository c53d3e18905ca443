// The one door from the state to the relay channel: the route of a message to a peer (its devices'
// sessions or its account session), the seal for each device, the copies of own sends for this
// account's other devices, the frames the session keeper's repairs hand out, and the unsealed ones
// (acknowledgements, receipts, typing). A frame either joins a flight (handOver: the flights keep its
// refs, and the outbox sends it again until it is confirmed) or is written once with nothing tracking
// it (writeUntracked: session repairs, receipts of sessions).
#pragma once

#include "core/json.h"
#include "crypto/quorvel_identity.h"
#include "crypto/ratchet_session.h"
#include "state/sessions/sealing.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class Account;
class Flights;
class OwnDevices;
class PeerDirectory;
class RelayLink;
class SessionKeeper;
class StateCore;

class Courier final : public Sealing {
public:
    using Text = std::optional<QString>;

    // The parts built before it, held for its lifetime.
    struct Parts {
        StateCore& core;
        Account& account;
        OwnDevices& devices;
        PeerDirectory& peers;
        Flights& flights;
        RelayLink& relay;
        SessionKeeper& sessions;
    };

    explicit Courier(Parts parts);
    Courier(const Courier&) = delete;
    Courier& operator=(const Courier&) = delete;

    // --- sealing for a peer ---
    // True only when the whole message went out: every listed device on the device route, or the
    // account session. A fan-out that reached some devices and not others is not sent (false): each
    // device session reaches only its own device, so the outbox sends it again. `flight` names the
    // flight (Outbox::beginFlight) its frames join; empty for untracked sends.
    QCoro::Task<bool> sealFanOut(
        QString peer, QByteArray plaintext, QString wake, QString flight = {}) override;
    // One frame on the peer's account session, handed over into `flight`; false when it was not.
    QCoro::Task<bool> sealToAccount(
        QString peer, QByteArray plaintext, QString wake, QString flight) override;
    // Whether a seal for the peer can go straight to sessions already in memory: no keys to fetch,
    // and the sessions of its route open (the account session not marked for a fresh start).
    bool sessionsAtHand(const QString& peer) const override;
    bool channelJoined() const override;
    quint64 channelJoin() const override;
    bool ownDevicesKnown() const override;
    bool otherOwnDevices() const override;

    // --- copies for this account's other devices ---
    // Seals the copy of an own send for each of them, its frames in `flight` (none: untracked); true
    // when every device with a signed prekey was handed one, or there is none to tell. False while the
    // device list is not known yet: the message then waits for it instead of turning sent without them.
    QCoro::Task<bool> sealSelfSync(QString destination, Json payload, QString flight) override;

    // --- session repairs: the session keeper hands out their frames, written here ---
    // A message on the peer's account session did not open: the session restarts here (throttled)
    // and its first message goes to the peer.
    QCoro::Task<void> restartAccountSession(QString peer);
    // One of the peer's devices asked for a restart: a fresh session with it, its first message sent.
    QCoro::Task<void> restartDeviceSession(QString peer, QString device);

    // --- unsealed frames, written at once when there is a channel (else dropped) ---
    // The relay may forget a message this device has taken in.
    void acknowledge(const QString& relayId);
    // A delivery or read receipt ("delivered", "read") for a peer's message.
    void receipt(const QString& to, const QString& wireId, const QString& kind);
    void typing(const QString& to, bool on);
    // The channel checks its connection now.
    void probe();
    // (Presence queries, the device list handed to the channel and the read pause are settings of the
    // channel's own, made by the parts built before this one through RelayLink.)

    // --- the channel ---
    // Hands one sealed frame to the channel as part of a flight, which waits for the relay's answer
    // to it. False when it did not go (no channel, no such flight, not joined, too big).
    bool handOver(const QString& to, const QString& envelope, const Text& device, const QString& wake,
        const QString& flight);
    // Writes one sealed frame to the channel at once; nothing tracks it or sends it again. An empty
    // wake is none. False when there is no channel.
    bool writeUntracked(const QString& to, const QString& envelope, const Text& device, const QString& wake);

private:
    // handOver for a flight, writeUntracked without one.
    bool send(const QString& to, const QString& envelope, const Text& device, const QString& wake,
        const QString& flight);

    StateCore& m_core;
    Account& m_account;
    OwnDevices& m_devices;
    PeerDirectory& m_peers;
    Flights& m_flights;
    RelayLink& m_relay;
    SessionKeeper& m_sessions;
};
