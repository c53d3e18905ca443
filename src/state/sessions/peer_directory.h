// What this device knows of the peers' accounts: their identity, signing and post-quantum keys, their
// devices with each device's signed prekey, the devices their lists dropped (revoked), their handles,
// the peers whose account session starts afresh, and when their device bundles were last fetched.
// Owns those fields and their stored forms in the secure store; the account and the trust marks are
// held by reference, the relay, the channel and this account's own devices (built later) are asked
// through Upward.
#pragma once

#include "core/json.h"
#include "state/ordered.h"
#include "state/account/settings_writer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class Account;
class RelayChannel;
class SecureStore;
class StateCore;
class TrustCenter;
namespace payload::control {
struct DeviceList;
}

class PeerDirectory {
public:
    using Text = std::optional<QString>;

    // A peer's device bundles are fetched at most this often (a failed fetch counts too).
    static constexpr qint64 kBundleThrottleMs = 15'000;

    // The parts built before the directory, held for its lifetime: this account's id, and the trust
    // marks (a peer's changed identity key drops its verified mark).
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        const Account& account;
        TrustCenter& trust;
    };

    // What the directory asks of the parts built after it: the relay, the channel, the own devices,
    // and the listeners.
    class Upward {
    public:
        virtual ~Upward() = default;
        // A handle was learnt: it shows wherever the peer is named.
        virtual void handlesChanged() = 0;
        // The peer's key bundle as the relay publishes it; throws when the relay does not answer.
        virtual QCoro::Task<Json> fetchBundle(QString peer) = 0;
        // The channel, which sends to each listed device of a peer; null while there is none.
        virtual RelayChannel* channel() = 0;
        // Whether one of this account's own devices was revoked from here.
        virtual bool ownDeviceRevoked(const QString& device) = 0;
        // A peer's device list came: it is answered with this account's.
        virtual void replyWithDeviceList(const QString& peer) = 0;
    };

    // The route decision of a fan-out, as a pure rule: the device route needs a non-empty device list
    // of which every id has a signed prekey, two devices on either side, a known identity key that
    // decodes and an own device id. Empty `why` means the device route.
    struct FanOutRoute {
        bool deviceRoute = false;
        bool multi = false; // two devices on either side: a fallback is logged
        QString why;
    };
    static FanOutRoute fanOutRoute(const QStringList& peerDeviceIds, const OrderedMap<QString>* peerSpks,
        const Text& peerIdKey, int myDeviceCount, const Text& myDeviceId);

    PeerDirectory(Parts parts, Upward& upward);
    PeerDirectory(const PeerDirectory&) = delete;
    PeerDirectory& operator=(const PeerDirectory&) = delete;

    // --- loading and forgetting ---
    // The identity and signing keys, from the primed secure store (read with the first key maps).
    QCoro::Task<void> loadKeys();
    // The handles, the devices, their prekeys, the revoked devices and the due restarts.
    QCoro::Task<void> loadDevices();
    // Forgets every peer in memory (identity deletion and replacement).
    void reset();

    // --- what the rest reads ---
    const OrderedMap<QString>& idKeys() const { return m_idKeys; }
    const OrderedMap<QString>& signingKeys() const { return m_signingKeys; }
    const OrderedMap<QByteArray>& pqKeys() const { return m_pqKeys; }
    // account -> its device records ({"id", "pub", "spk"}) as last listed.
    const OrderedMap<QList<Json>>& devices() const { return m_devices; }
    // account -> device id -> signed prekey.
    const OrderedMap<OrderedMap<QString>>& deviceSpk() const { return m_deviceSpk; }
    // Devices a peer's device list once named and a later one no longer did (revoked): what they
    // send is dropped.
    const OrderedMap<OrderedSet>& revokedDevices() const { return m_revokedDevices; }
    const OrderedMap<QString>& handles() const { return m_handles; }
    // The learnt handle of an account, or an empty text.
    QString handleOf(const QString& account) const { return m_handles.valueOr(account, QString()); }
    // Peers whose account session may be one a device this account has dropped since started: the
    // next message to them starts a fresh one.
    const OrderedSet& accountRestart() const { return m_accountRestart; }
    bool accountRestartDue(const QString& peer) const { return m_accountRestart.contains(peer); }

    // The peer's device ids as last listed.
    QStringList deviceIds(const QString& peer) const;
    // The signed prekey of one device of the peer, or none.
    Text deviceSpk(const QString& peer, const QString& device) const;
    // Whether sealing first asks the relay for the peer's device keys: when either side has more than
    // one device and the peer's identity key or the key of one of its devices is not known yet.
    bool keysWanted(const QString& peer, int myDeviceCount) const;
    // fanOutRoute over what is known of the peer.
    FanOutRoute routeFor(const QString& peer, int myDeviceCount, const Text& myDeviceId) const;
    // Whether a message from this device of this account is refused: one of my own devices I
    // revoked, or one a peer's device list dropped.
    bool fromRevokedDevice(const QString& account, const Text& device) const;

    // --- learning ---
    // A changed identity key is taken (the verified mark goes); a signing key only the first time
    // (a change is logged and refused). The devices listed under the key held before are set aside
    // for it, and those of the new key (none, or the ones set aside for it) are listed instead.
    void learnIdKey(const QString& account, const Text& key);
    void learnSigningKey(const QString& account, const Text& key);
    // The post-quantum key of a bundle whose record the signing key vouches for; none otherwise.
    std::optional<QByteArray> learnPq(const QString& account, const Json& bundle);
    // Keeps a handle that looks like one (leading ':' dropped) and announces it.
    void learnHandle(const QString& account, const Text& handle);
    // The peer's key bundle as the relay publishes it (not throttled); throws when the relay does not
    // answer.
    QCoro::Task<Json> fetchBundle(QString peer) { return m_upward.fetchBundle(std::move(peer)); }
    // Fetches the peer's bundle (at most every kBundleThrottleMs): its keys, and its devices with
    // their prekeys. A fetched device list only fills an empty one; the list the peer sends rules.
    QCoro::Task<void> ensureDeviceBundles(QString peer);
    // The device list a peer sent: a device the last list named and this one does not is revoked, one
    // it names counts again; the prekeys follow the list. Answered with this account's list.
    void applyDeviceList(const QString& peer, const payload::control::DeviceList& list);

    // --- the account sessions to start afresh ---
    void setAccountRestart(const QString& peer, bool on);
    // Adds the peers to those due a fresh start; stored and logged when any was new.
    void restartAccountSessions(const OrderedSet& peers);

    // Tells a new channel every peer's listed devices.
    void fillChannel(RelayChannel& channel) const;

private:
    void saveDevices();
    void saveDeviceSpk();
    void saveRevokedDevices();
    void saveAccountRestart();
    void syncToChannel(const QString& peer);

    StateCore& m_core;
    SettingsWriter m_settings;
    SecureStore& m_secureStore;
    const Account& m_account;
    TrustCenter& m_trust;
    Upward& m_upward;

    OrderedMap<QString> m_idKeys;
    OrderedMap<QString> m_signingKeys;
    OrderedMap<QByteArray> m_pqKeys;
    OrderedMap<QList<Json>> m_devices;
    OrderedMap<OrderedMap<QString>> m_deviceSpk;
    OrderedMap<OrderedSet> m_revokedDevices;
    OrderedSet m_accountRestart;
    OrderedMap<qint64> m_bundleFetchedAt;
    OrderedMap<QString> m_handles;
    // Per account, what was listed under the identity key it showed before the current one: a start
    // under a new key may come from anyone the relay names as the account, and the account's next
    // message may show the key held before again. Memory only.
    struct IdentityDevices {
        QString identityKey;
        std::optional<QList<Json>> devices;
        std::optional<OrderedMap<QString>> spks;
        std::optional<OrderedSet> revoked;
    };
    OrderedMap<IdentityDevices> m_otherIdentityDevices;
};
