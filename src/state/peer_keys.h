// What sealing for a peer needs before it reaches the peer's sessions: the peer's device keys, and
// sessions already open for the route it takes.
#pragma once

#include "state/app_state.h"
#include "state/state_text.h"

// The peer's device ids as last listed.
inline QStringList peerDeviceIds(const AppState& state, const QString& peer)
{
    QStringList ids;
    if (const QList<Json>* devices = state.peerDevices().find(peer)) {
        for (const Json& device : *devices) {
            if (const auto id = statetext::textAt(device, "id"))
                ids.append(*id);
        }
    }
    return ids;
}

// Whether sealing first asks the relay for the peer's device keys: when either side has more than one
// device and the peer's identity key or the key of one of its devices is not known yet.
inline bool peerKeysWanted(const AppState& state, const QString& peer)
{
    const QStringList ids = peerDeviceIds(state, peer);
    if (state.myDevices().size() < 2 && ids.size() < 2)
        return false;
    const OrderedMap<QString>* spks = state.peerDeviceSpk().find(peer);
    if (!spks || !state.peerIdKeys().contains(peer) || ids.isEmpty())
        return true;
    for (const QString& id : ids) {
        if (!spks->contains(id))
            return true;
    }
    return false;
}

// Whether a seal for the peer can go straight to sessions already in memory: no keys to fetch, and
// the sessions of its route open (the account session not marked for a fresh start).
inline bool sessionsAtHand(const AppState& state, const QString& peer, bool accountRestart)
{
    if (peerKeysWanted(state, peer))
        return false;
    const QStringList ids = peerDeviceIds(state, peer);
    const AppState::FanOutRoute route = AppState::fanOutRoute(ids, state.peerDeviceSpk().find(peer),
        state.peerIdKeys().value(peer), int(state.myDevices().size()), state.myDeviceId());
    if (!route.deviceRoute)
        return !accountRestart && state.sessions().current().contains(peer);
    for (const QString& id : ids) {
        if (!state.sessions().current().contains(peer + QLatin1Char('|') + id))
            return false;
    }
    return true;
}
