// What ties the two call engines to the rest of the state: it owns the one-to-one and group engines
// and answers their callbacks (signalling handed to the messaging side, the ICE servers with the
// relay's TURN credentials, the incoming-call surface, ring tones per contact, the call log in memory
// and in the database), answering and the notification call actions, the ring probe and the call
// settings. Used on the event-loop thread only.
#pragma once

#include "calls/call_engine.h"
#include "calls/call_types.h"
#include "calls/group_call_engine.h"
#include "core/json.h"
#include "models/call_log_entry.h"
#include "state/account/settings_writer.h"
#include "state/ordered.h"
#include "state/vocabulary/notification_body.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class MessageStore;
class SecureStore;
class StateCore;
class Timer;
struct AppEnvironment;

class CallGlue {
public:
    using Text = std::optional<QString>;

    static constexpr qint64 kRingProbeMs = 4'000;
    static constexpr qint64 kTurnDefaultTtlSeconds = 3600;
    static constexpr const char* kAnonymousCallTitle = "Quorvel call";
    // A stranger's offers: the first in each window is answered and logged, the rest only counted.
    // At most kMaxStrangersTracked strangers are followed at once; offers beyond them are counted too.
    static constexpr qint64 kStrangerOfferWindowMs = 60'000;
    static constexpr int kMaxStrangersTracked = 256;

    // What the calls ask of the state around them: signalling goes out through 1:1 and group messaging
    // (built after the calls), the rest is read. The root answers; a test records.
    class Upward {
    public:
        virtual ~Upward() = default;
        // Something shown changed.
        virtual void changed() = 0;
        // Seals a call control to the peer's 1:1 conversation (nothing without one, or offline).
        virtual void sendToPeer(const QString& peer, const Json& control, const QString& wake) = 0;
        // Seals a group-call control to the other members of a group this account is a live member of.
        virtual void sendToGroup(const QString& groupId, const Json& control, const QString& wake) = 0;
        virtual Text accountId() = 0;
        virtual QString relayUrl() = 0;
        // How the peer's 1:1 contact is shown, or none when there is no such contact.
        virtual Text contactName(const QString& peer) = 0;
        // Whether the window is in front: then no incoming or missed call is notified.
        virtual bool appInFront() = 0;
        // Checks the relay link now (a link that died quietly would lose the answer of a ringing call).
        virtual void probeLink() = 0;
        // The call notifications' own words in the user's language (the English given when there is
        // none).
        virtual QString word(const char* key, const char* english) = 0;
    };

    CallGlue(StateCore& core, SecureStore& secureStore, MessageStore& messageStore,
        const AppEnvironment& environment, Upward& upward);
    ~CallGlue();
    CallGlue(const CallGlue&) = delete;
    CallGlue& operator=(const CallGlue&) = delete;

    // --- the engines ---
    CallEngine& engine() { return *m_engine; }
    const CallEngine& engine() const { return *m_engine; }
    GroupCallEngine& groupEngine() { return *m_groupEngine; }
    const GroupCallEngine& groupEngine() const { return *m_groupEngine; }
    bool ringProbeRunning() const { return m_ringProbeTimer != nullptr; }
    // Ends the 1:1 call and leaves the group call, whatever their state (may throw).
    QCoro::Task<void> endCalls();
    // Tells the peer this device is busy with the offer `callId`.
    void sendBusy(const QString& peer, const QString& callId);

    // --- answering and the notification actions ---
    // Answers the ringing call (the overlay's answer button and the notification's "answer"); asks
    // for the screen to be unlocked first unless calls may be answered over the lock.
    QCoro::Task<void> acceptIncoming();
    // A notification's "answer" or "decline".
    void handleCallAction(const QString& action);

    // --- ICE servers ---
    // The STUN defaults and, when the relay gives them, its TURN credentials (cached on the clock:
    // used without asking until shortly before they expire, and while the relay is down until then).
    QCoro::Task<Json> iceServers();
    const std::optional<Json>& turnEntry() const { return m_turnEntry; }

    // --- ring tones ---
    const OrderedMap<QString>& contactRingtones() const { return m_contactRingtones; }
    // "default" forgets the peer's tone; any other name is kept as given.
    void setContactRingtone(const QString& peer, const QString& name);
    // The tone an incoming call of `caller` rings with: the contact's own when known and shown.
    QString ringtoneAssetFor(const QString& caller, bool show) const;

    // --- the call log, newest first ---
    const QList<CallLogEntry>& callLog() const { return m_callLog; }
    // Logs an ended call (not one another device of the account handled), and notifies a missed one.
    void recordCall(const CallSession& session, CallEndReason reason, qint64 durationSeconds);
    // Logs a call offered by an account this one has no conversation with: it never rang here, and the
    // caller was told it cannot reach this account yet.
    void recordUnreachableCall(const QString& peer, bool video);
    // Whether a stranger's offer is answered and logged now: the offers of `peer` that were only
    // counted since its last answered one, or none when this one is only counted.
    std::optional<int> admitStrangerOffer(const QString& peer);
    // Every stranger's offer only counted since the start.
    qint64 strangerOffersFolded() const { return m_strangerOffersFolded; }
    QCoro::Task<void> clearLog();
    QCoro::Task<void> deleteLogEntry(CallLogEntry entry);
    // Reads the stored log; false when the store generation moved meanwhile (nothing taken then).
    QCoro::Task<bool> loadLog(quint64 generation);

    // --- settings ---
    bool hideMyIdentity() const { return m_hideMyIdentity; }
    bool hidePeerIdentity() const { return m_hidePeerIdentity; }
    bool answerWithoutUnlock() const { return m_answerWithoutUnlock; }
    bool noiseCancellation() const { return m_noiseCancellation; }
    QCoro::Task<void> setHideMyIdentity(bool on);
    QCoro::Task<void> setHidePeerIdentity(bool on);
    QCoro::Task<void> setAnswerWithoutUnlock(bool on);
    QCoro::Task<void> setNoiseCancellation(bool on);
    // Takes the call settings and ring tones from the secure store.
    QCoro::Task<void> loadSettings();

    // --- lifecycle ---
    // Forgets what belongs to the account (identity deletion and replacement): log, tones, TURN cache.
    void forgetAccount();
    // Stops the ring probe (the state is closing).
    void shutdown();

private:
    void createEngines(const AppEnvironment& environment);
    void signalGroup(const QString& groupId, const Json& control, const Text& wake);
    Json staleTurnFallback(const QString& why);
    void raiseSurface();
    void lowerSurface();
    void onEngineChange();
    void syncRingProbe(CallPhase phase);
    // The title of the incoming and missed-call notifications for a call.
    QString callTitle(const std::optional<CallSession>& session) const;
    void appendLog(const CallLogEntry& entry);
    QCoro::Task<void> insertLogRow(CallLogEntry entry, quint64 generation);

    StateCore& m_core;
    SecureStore& m_secureStore;
    SettingsWriter m_settings;
    MessageStore& m_messageStore;
    Upward& m_upward;
    Clock* m_clock = nullptr;

    std::unique_ptr<CallEngine> m_engine;
    std::unique_ptr<GroupCallEngine> m_groupEngine;
    CallPhase m_lastPhase = CallPhase::idle;
    std::unique_ptr<Timer> m_ringProbeTimer;

    QList<CallLogEntry> m_callLog;
    // Entries deleted while their row was still being inserted: the row goes once its id is known.
    QList<CallLogEntry> m_callLogDeletedPending;

    struct StrangerOffers {
        qint64 windowStartMs = 0; // monotonic
        int folded = 0;
    };
    QHash<QString, StrangerOffers> m_strangerOffers;
    qint64 m_strangerOffersFolded = 0;

    OrderedMap<QString> m_contactRingtones;
    std::optional<Json> m_turnEntry;
    std::optional<qint64> m_turnFreshUntil;
    std::optional<qint64> m_turnStaleUntil;

    bool m_hideMyIdentity = false;
    bool m_hidePeerIdentity = false;
    bool m_answerWithoutUnlock = false;
    bool m_noiseCancellation = true;
};
