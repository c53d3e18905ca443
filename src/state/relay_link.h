// The link to the relay: at most one channel while connected mode is on, the relay URL and its rule,
// the status and last error, the token check with re-login or registration, post-quantum prekey
// publication, the frontends list, and the relay events. Data events (messages, receipts, typing,
// presence) are held until the database is open; nothing is acknowledged before it is stored or
// deliberately dropped. The account, this device, the peers, the flights of own messages and the
// protection owed are held by reference; the events go out through Events, and what the outbox, the
// calls, media and the sessions (built after the link) do on its changes through Upward.
#pragma once

#include "core/json.h"
#include "crypto/quorvel_identity.h"
#include "net/relay_api.h"
#include "net/relay_channel.h"
#include "net/relay_event.h"
#include "state/account/settings_writer.h"
#include "state/sessions/session_link.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class Account;
class Flights;
class OwnDevices;
class PeerDirectory;
class SecureStore;
class StateChanges;
class StateCore;
class TrustCenter;

class RelayLink : public SessionLink {
public:
    using Text = std::optional<QString>;

    static constexpr qint64 kFrontendsRefreshMs = 6LL * 60 * 60 * 1000;
    static constexpr int kMaxHeldRelayEvents = 2000;
    static constexpr const char* kReauthFailedText = "Relay re-auth failed: ";
    static constexpr const char* kNonceSizeText = "login challenge nonce must be 32 bytes";
    static constexpr const char* kDeviceRemovedText = "This device was removed from your account";
    static constexpr const char* kRelayUrlText
        = "Use an https:// address. Plain http:// works only for this computer (localhost or 127.0.0.1).";

    // The parts built before the link, held for its lifetime: the identity and the account id, this
    // device and its record, the peers' devices a new channel sends to, the flights (the relay's
    // answers to sent frames) and the protection owed to peers.
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        StateChanges& changes;
        Account& account;
        OwnDevices& devices;
        const PeerDirectory& peers;
        Flights& flights;
        TrustCenter& trust;
    };

    // Where the relay's events go.
    class Events {
    public:
        virtual ~Events() = default;
        // Runs the listeners once the link has posted what changed.
        virtual void notify() = 0;
        // The channel went: what it had queued or in flight waits for the next one.
        virtual void channelGone() = 0;
        // The number of held events changed: the inbox may pause reading.
        virtual void updateReadPause() = 0;
        // Data events, once the database is open, in the order they came.
        virtual void message(Json data) = 0;
        virtual void typing(const Json& data) = 0;
        virtual void receipt(const Json& data) = 0;
        virtual void presence(const Json& data) = 0;
    };

    // What the link asks of the parts built after it (the outbox, the calls, media, the sessions) and of
    // the root.
    class Upward {
    public:
        virtual ~Upward() = default;
        // Switching the connection on registers an identity created on this device first; switching
        // it off ends the calls.
        virtual QCoro::Task<void> registerWithRelay() = 0;
        virtual QCoro::Task<void> endCalls() = 0;
        // After each join: the outbox sends what waits, the profile picture goes again and the repair
        // throttles start afresh.
        virtual void flushOutbox() = 0;
        virtual void resyncProfile() = 0;
        virtual void clearRepairThrottles() = 0;
        // The relay demands a newer build.
        virtual void upgradeRequired() = 0;
        // The relay refused this device's join: the account removed it.
        virtual void deviceRemoved() = 0;
    };

    RelayLink(Parts parts, QString defaultUrl, std::optional<RelayChannelTimings> timings, Events& events,
        Upward& upward);
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    // --- what the rest reads ---
    RelayChannel* channel() const { return m_channel.get(); }
    const std::optional<QString>& myDeviceId() const override;
    bool hasChannel() const override { return m_channel != nullptr; }
    // Whether the channel there is has joined (joined() below is the link's own record of it).
    bool channelJoined() const;
    bool connectedMode() const { return m_connectedMode; }
    const QString& url() const { return m_url; }
    RelayStatus status() const { return m_status; }
    const Text& error() const { return m_error; }
    bool connecting() const { return m_connecting; }
    bool joined() const { return m_joined; }
    // The account removed this device: no channel opens again until the identity is replaced.
    bool deviceRemoved() const { return m_deviceRemoved; }
    // This device comes back under a new id: channels open again.
    void clearDeviceRemoved();
    // The relay refused this device elsewhere than at the join (its record): the same end.
    void takeDeviceRevoked() { _onDeviceRevoked(); }
    bool pqPublished() const { return m_pqPublished; }
    // Relay events that wait for the database (data events arriving before it is open).
    int heldEvents() const { return int(m_heldEvents.size()); }

    // --- the relay URL ---
    // Why `url` cannot be the relay URL, or none: an https URL, or an http one for this machine only
    // (the relay token goes wherever the URL points).
    static Text relayUrlError(const QString& url);
    // The URL a start uses for the stored one: the default for none, for development relays and
    // tunnels, for the retired host and for one the rule above refuses.
    static QString effectiveRelayUrl(const Text& stored, const QString& defaultUrl);
    QString effectiveUrl(const Text& stored) const { return effectiveRelayUrl(stored, m_defaultUrl); }
    // Takes a URL the rule allows (refused with kRelayUrlText, the current URL staying); an empty text
    // goes back to the built-in relay. None once taken.
    QCoro::Task<Text> setRelayUrl(QString url);
    QCoro::Task<bool> testRelay();

    // --- the connection switch ---
    QCoro::Task<void> setConnectedMode(bool on);
    // The stored values at a start, or what a link or a deletion decided; the caller stores them.
    void loadUrl(const Text& stored) { m_url = effectiveUrl(stored); }
    void setUrlUnsaved(QString url) { m_url = std::move(url); }
    void setConnectedModeUnsaved(bool on) { m_connectedMode = on; }

    // --- the channel ---
    // Opens the channel when none is open or opening; the stored token is checked first.
    QCoro::Task<void> connectChannel();
    // Drops the channel and the held events; frames in flight wait in the outbox.
    void disposeChannel();
    // The status the account's registration reached (the error stays as it was, or is replaced).
    void setStatus(RelayStatus status) { m_status = status; }
    void setStatus(RelayStatus status, Text error);
    // Forgets the status, the join and the key publication (identity deletion and replacement).
    void forgetAccount();

    // --- login, registration and key publication ---
    // Logs the identity in, or registers it when the relay does not know it; with `registerFirst`
    // (a new account), registers it, or logs it in when the relay knows it already. Throws what the
    // second attempt, or any other refusal, throws.
    QCoro::Task<RelayCredentials> loginOrRegister(
        RelayApi api, QuorvelIdentity identity, bool registerFirst = false);
    QCoro::Task<void> storeCredentials(const RelayCredentials& credentials);
    // Withdraws the post-quantum prekey once (this device cannot open post-quantum starts).
    QCoro::Task<void> depublishPqPrekey() override;

    // --- relay events ---
    // One event from the channel: data events wait while the database is closed, the rest change the
    // connection's state at once.
    void takeEvent(const RelayEvent& event);
    // The database is open: the held events go to their handlers in the order they came.
    void releaseHeldEvents();
    void dropHeldEvents() { m_heldEvents.clear(); }
    // Data events wait as while the database is closed, until as many releases came (a restore
    // reloading the chats); then the held ones go on, the database being open.
    void holdDataEvents() { ++m_dataHolds; }
    void releaseDataEvents();

private:
    QCoro::Task<void> _connectChannelInner();
    QCoro::Task<std::optional<RelayCredentials>> _ensureValidToken(
        RelayApi api, QString accountId, QString token);
    QCoro::Task<RelayCredentials> _loginOrRegister(RelayApi api, QuorvelIdentity identity);
    QCoro::Task<RelayCredentials> loginExisting(RelayApi api, QuorvelIdentity identity);
    QCoro::Task<RelayCredentials> registerIdentity(RelayApi api, QuorvelIdentity identity);
    QCoro::Task<void> _publishPqPrekey();
    QCoro::Task<void> _refreshFrontends();
    // The relay refused the channel's token: checked once more, and on a refusal the channel is made
    // again (logging in anew), which shows whether this device is still the account's.
    QCoro::Task<void> _recheckToken();
    void _onDeviceRevoked();
    void _onJoined();
    void _dispatchRelayEvent(const RelayEvent& event);
    void _changed();

    StateCore& m_core;
    SecureStore& m_secureStore;
    StateChanges& m_changes;
    Account& m_account;
    OwnDevices& m_devices;
    const PeerDirectory& m_peers;
    Flights& m_flights;
    TrustCenter& m_trust;
    SettingsWriter m_settings;
    QString m_defaultUrl;
    std::optional<RelayChannelTimings> m_timings;
    Events& m_events;
    Upward& m_upward;
    // The receiver of the channel's events: none arrive once the link is gone.
    QObject m_receiver;

    std::unique_ptr<RelayChannel> m_channel;
    bool m_connectedMode = true;
    QString m_url;
    RelayStatus m_status = RelayStatus::offline;
    Text m_error;
    bool m_connecting = false;
    bool m_joined = false;
    bool m_deviceRemoved = false;
    bool m_recheckingToken = false;
    std::optional<qint64> m_frontendsFetchedAt;
    bool m_pqPublished = false;
    bool m_pqDepublished = false;
    std::deque<RelayEvent> m_heldEvents;
    int m_dataHolds = 0;
};
