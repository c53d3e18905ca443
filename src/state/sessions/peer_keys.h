// What sealing for a peer needs before it reaches the peer's sessions: sessions already open for the
// route it takes.
#pragma once

#include "state/account/own_devices.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_keeper.h"

// Whether a seal for the peer can go straight to sessions already in memory: no keys to fetch, and
// the sessions of its route open (the account session not marked for a fresh start).
inline bool sessionsAtHand(const PeerDirectory& peers, const OwnDevices& devices,
    const SessionKeeper& sessions, const QString& peer, bool accountRestart)
{
    const int myDeviceCount = int(devices.myDevices().size());
    if (peers.keysWanted(peer, myDeviceCount))
        return false;
    const PeerDirectory::FanOutRoute route = peers.routeFor(peer, myDeviceCount, devices.myDeviceId());
    if (!route.deviceRoute)
        return !accountRestart && sessions.current().contains(peer);
    for (const QString& id : peers.deviceIds(peer)) {
        if (!sessions.current().contains(peer + QLatin1Char('|') + id))
            return false;
    }
    return true;
}
