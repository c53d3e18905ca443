// What the outbox asks of the courier: seals for a peer and for this account's other devices, their
// frames joining a flight, and whether a seal can go now.
#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

class Sealing {
public:
    virtual ~Sealing() = default;
    // True only when the whole message went out: every listed device of the peer, or its account
    // session. `flight` names the flight its frames join; empty for untracked sends.
    virtual QCoro::Task<bool> sealFanOut(QString peer, QByteArray plaintext, QString wake, QString flight)
        = 0;
    // One frame on the peer's account session, handed over into `flight`; false when it was not.
    virtual QCoro::Task<bool> sealToAccount(QString peer, QByteArray plaintext, QString wake, QString flight)
        = 0;
    // The copy of an own send for each of this account's other devices, into `flight`; true when each
    // of them was handed one (or there is none).
    virtual QCoro::Task<bool> sealSelfSync(QString destination, Json payload, QString flight) = 0;
    // Whether the peer's keys and every session a seal to it uses are at hand (it waits for none).
    virtual bool sessionsAtHand(const QString& peer) const = 0;
    // Whether the channel there is has joined: a frame handed over now is queued in it.
    virtual bool channelJoined() const = 0;
    // The channel's join now (0: not joined): a flight begun in one join hands frames over in it alone.
    virtual quint64 channelJoin() const = 0;
    // Whether the relay has listed this account's devices this run. Until it has, no copy for them
    // can be addressed: nothing is sent (it waits in the outbox) and nothing turns sent.
    virtual bool ownDevicesKnown() const = 0;
    // Whether this account has another device a copy is for.
    virtual bool otherOwnDevices() const = 0;
};
