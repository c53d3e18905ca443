// The call glue on one client: the ICE list with the relay's TURN credentials and their cache on the
// virtual clock, ring tones, the call log in memory and in the database, the missed-call rule and the
// call settings.
#include "calls_fixture.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "state/call_glue.h"
#include "state/messaging/message_notifier.h"
#include "state/state_core.h"

#include "calls/ice_config.h"
#include "push/push_service.h"

using namespace statetest;

namespace {

// The bare record recordCall takes, with no engine behind it. Calls share one fixed callId, so the
// tests tell entries apart by reason, position or video. connectedAt is set only for an answered
// call, and leaving it unset is what makes an incoming call a candidate for "missed".
CallSession callWith(const QString& peer, bool incoming, bool connected, bool video = false, bool show = true)
{
    CallSession session;
    session.peer = peer;
    session.callId = QStringLiteral("00112233aabbccdd");
    session.incoming = incoming;
    session.video = video;
    session.show = show;
    if (connected)
        session.connectedAt = kStartWallMs;
    return session;
}

// The expected list is the two default STUN entries with the relay's one appended last. The size
// check comes first so that servers[2] is not read on a shorter list, which is what a fallback to
// the defaults gives.
bool hasTurnEntry(const Json& servers)
{
    return servers.size() == 3 && servers[2].value("username", "") == "u1"
        && servers[2]["urls"] == Json::array({"turn:relay.test:3478"});
}

} // namespace

class CallGlueTest : public CallsTest { };

// One client goes through the outcomes in order on a clock that only moves forward: no cache, then
// for each ttl a fetch, a fresh reuse, a stale reuse and expiry. The log counts are cumulative, so
// later checks compare against running totals or a count read just before.
TEST_F(CallGlueTest, TurnCredentialsAreCachedFreshThenStaleOnTheClock)
{
    auto c = joinedClient();
    // ttl is spliced in as raw JSON with its own leading comma, so an empty string leaves the
    // field out altogether and a value of the wrong type can be sent too.
    const auto answer = [](const char* ttl) {
        return std::string(R"({"username":"u1","credential":"c1","uris":["turn:relay.test:3478"])") + ttl
            + "}";
    };
    // Seconds are absolute from the start of the test, not added to the previous call, so base + n
    // means the same moment whichever checks ran before it.
    const auto serversAt = [&](qint64 atSeconds) {
        c->clock.setWallMs(kStartWallMs + atSeconds * 1000);
        return awaitTask(c->state->calls().iceServers());
    };
    // Tuple order matters to the std::get calls below: 0 fetched, 1 stale reuse, 2 unavailable, 3
    // failed fetch.
    const auto turnLogs = [&] {
        return std::tuple(c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_creds_ok")),
            c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_creds_stale")),
            c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_unavailable")),
            c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_creds_fail")));
    };
    // One good answer followed by a lasting 503, so a second request shows itself as a stale or
    // unavailable log entry. Clearing first is needed because the previous round's lasting 503 is
    // still in the list and would otherwise stand ahead of the new answer.
    const auto relayAnswers = [&](const std::string& body) {
        server->switches().failures.clear();
        server->switches().failures.push_back({"GET", "/api/turn", "status", 200, body, 1});
        server->switches().failures.push_back({"GET", "/api/turn", "status", 503, "{}", -1}); // then down
    };

    // No cache: a 503 gives the two STUN entries, a dropped connection the same with another log line.
    server->switches().failures.push_back({"GET", "/api/turn", "status", 503, "{}", -1});
    EXPECT_EQ(serversAt(0), ice::defaultStunServers());
    EXPECT_EQ(turnLogs(), std::tuple(0, 0, 1, 0));
    server->switches().failures.clear();
    server->switches().failures.push_back({"GET", "/api/turn", "close", 0, "", -1});
    // Asked one second after the failure, the glue tries again: the failed count rises to 1 while
    // the unavailable count stays at 1. A failure is therefore not remembered as an answer.
    EXPECT_EQ(serversAt(1), ice::defaultStunServers());
    EXPECT_EQ(turnLogs(), std::tuple(0, 0, 1, 1));

    // Both limits count from the moment of the fetch. Between freshFor and staleUntil a new
    // request is made first, and the cached entry is used only because that request fails.
    struct Case {
        const char* ttl;
        qint64 freshFor; // seconds used without a new request
        qint64 staleUntil; // seconds still given when the relay is down
    };
    // The rows fit a freshness that ends 300 seconds before expiry but lasts at least 300, and a
    // lifetime of 3600 when the relay names none: 600 - 300 = 300, 300 is held at 300, and 3600 -
    // 300 = 3300. With a ttl of 300 both limits coincide, leaving no stale period.
    const QList<Case> cases{{R"(,"ttl":600)", 300, 600}, {R"(,"ttl":300)", 300, 300}, {"", 3300, 3600}};
    qint64 base = 10;
    int ok = 0;
    int stale = 0;
    // Traced for the first row, base 10: fetched at 10, still fresh at 309, stale at 311, back to
    // the defaults at 611, and the next row starts at 620.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ttl);
        relayAnswers(answer(k.ttl));
        ASSERT_TRUE(hasTurnEntry(serversAt(base)));
        EXPECT_EQ(std::get<0>(turnLogs()), ++ok);
        // Fresh: no request, so the relay being down changes nothing.
        EXPECT_TRUE(hasTurnEntry(serversAt(base + k.freshFor - 1)));
        // An unchanged stale count proves that the entry came from the fresh cache; the list alone
        // looks the same in both cases.
        EXPECT_EQ(std::get<1>(turnLogs()), stale);
        // Skipped for the 300 second row, where one second past fresh is already past expiry.
        if (k.staleUntil > k.freshFor) {
            EXPECT_TRUE(hasTurnEntry(serversAt(base + k.freshFor + 1)));
            EXPECT_EQ(std::get<1>(turnLogs()), ++stale);
            EXPECT_EQ(lastData(*c, QStringLiteral("call"), QStringLiteral("turn_creds_stale")),
                Json({{"why", "unavailable"}}));
        }
        // Read just before the expiry check, so that the check asks for exactly one more entry
        // whatever the earlier rows logged.
        const int unavailable = std::get<2>(turnLogs());
        EXPECT_EQ(serversAt(base + k.staleUntil + 1), ice::defaultStunServers());
        EXPECT_EQ(std::get<2>(turnLogs()), unavailable + 1);
        // Ten seconds past this row's expiry, so the next row cannot be served from the old
        // credentials and has to fetch its own.
        base += k.staleUntil + 10;
    }
    // The clock now stands one second past the last expiry, yet turnEntry still gives the last
    // credentials: it does not apply the time limits that iceServers does. An absent entry would
    // compare as null here and fail the check without throwing.
    EXPECT_EQ(c->state->calls().turnEntry().value_or(Json())["credential"], "c1");

    // Malformed answers never fail the call: no uris is "unavailable", a bad ttl a failed fetch.
    relayAnswers(R"({"username":"u1","credential":"c1","uris":[]})");
    // The last good credentials were fetched at 930 and ran out at 4530. This request is made at
    // 4550, so a stale entry cannot hide how the malformed answer is treated.
    EXPECT_EQ(serversAt(base + 10), ice::defaultStunServers());
    relayAnswers(answer(R"(,"ttl":"soon")"));
    const int failed = std::get<3>(turnLogs());
    EXPECT_EQ(serversAt(base + 20), ice::defaultStunServers());
    EXPECT_EQ(std::get<3>(turnLogs()), failed + 1);
}

// A contact's tone is played only if the caller shows itself, hide-peer-identity is off and the
// name is a known one; otherwise the standard tone is used. Playing a personal tone for a hidden
// caller would give away who is calling.
TEST_F(CallGlueTest, RingtoneFollowsTheContactUnlessIdentitiesAreHidden)
{
    auto c = client();
    c->boot();
    const QString peer = QStringLiteral("peer-a");
    struct Case {
        QString tone; // set for the peer ("default" forgets it)
        bool show;
        bool hidePeer;
        QString asset;
    };
    const QString standard = QStringLiteral("audio/ringtone.wav");
    const QList<Case> cases{
        {QStringLiteral("chime"), true, false, QStringLiteral("audio/ring_chime.wav")},
        {QStringLiteral("ripple"), true, false, QStringLiteral("audio/ring_ripple.wav")},
        {QStringLiteral("chime"), false, false, standard}, // the caller hides itself
        {QStringLiteral("chime"), true, true, standard}, // hide-peer-identity is on
        {QStringLiteral("siren"), true, false, standard}, // an unknown name is kept but not played
        {QStringLiteral("default"), true, false, standard},
    };
    // The rows share one client, so each sets both the privacy switch and the tone before it asks;
    // otherwise the switch turned on by the fourth row would decide the ones after it.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tone.toStdString());
        awaitTask(c->state->calls().setHidePeerIdentity(k.hidePeer));
        c->state->calls().setContactRingtone(peer, k.tone);
        EXPECT_EQ(c->state->calls().ringtoneAssetFor(peer, k.show), k.asset);
        // peer-b has no tone of its own, so this catches a tone that leaks from one contact to
        // another.
        EXPECT_EQ(c->state->calls().ringtoneAssetFor(QStringLiteral("peer-b"), true), standard);
    }
    // "default" removes the contact from the map instead of storing that word as a tone.
    EXPECT_FALSE(c->state->calls().contactRingtones().contains(peer));
    c->state->calls().setContactRingtone(peer, QStringLiteral("rise"));
    // setContactRingtone gives nothing to await and the write finishes later. Restarting before
    // the stored value is seen could lose the tone and fail the check below.
    ASSERT_TRUE(spinUntil(
        [&] { return c->stored(secure_keys::contactRingtones) == QStringLiteral(R"({"peer-a":"rise"})"); },
        kNetworkWaitMs));
    c->restart();
    EXPECT_EQ(c->state->calls().ringtoneAssetFor(peer, true), QStringLiteral("audio/ring_rise.wav"));
}

TEST_F(CallGlueTest, MissedCallOnlyForUnansweredIncomingCallsInTheBackground)
{
    auto c = client(/*hooks=*/true);
    c->boot();
    const QString peer = QStringLiteral("peer-a");
    // The rows spell out one rule: missed means incoming, not connected, app in the background,
    // and ended by noAnswer or hangup. Each false row breaks a single part of it.
    struct Case {
        bool incoming;
        bool connected;
        CallEndReason reason;
        bool inFront;
        bool missed;
    };
    const QList<Case> cases{
        {true, false, CallEndReason::noAnswer, false, true},
        {true, false, CallEndReason::hangup, false, true}, // the caller gave up
        {true, false, CallEndReason::declined, false, false},
        {true, false, CallEndReason::failed, false, false}, // answered, then failed: not missed
        {true, false, CallEndReason::noAnswer, true, false},
        {true, true, CallEndReason::hangup, false, false},
        {false, false, CallEndReason::noAnswer, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(callEndReasonName(k.reason).toStdString() + (k.incoming ? " in" : " out")
            + (k.connected ? " connected" : "") + (k.inFront ? " front" : ""));
        c->state->notifier().setAppInFront(k.inFront);
        // Missed calls share one notification id and the recorder keeps earlier shows, so only the
        // difference tells what this row added.
        const int before = shownWithId(*c, PushService::kMissedCallId);
        c->state->calls().recordCall(callWith(peer, k.incoming, k.connected), k.reason, 0);
        // Rows that expect no notification have no event to wait for, so each row gets the same
        // short time in which an unwanted one could appear.
        spinFor(50);
        EXPECT_EQ(shownWithId(*c, PushService::kMissedCallId) - before, k.missed ? 1 : 0);
        // The log takes the call with its end reason whether or not it counts as missed.
        EXPECT_EQ(c->state->calls().callLog().first().reason, callEndReasonName(k.reason));
    }
    // A caller hiding itself, or the user hiding callers, leaves the title anonymous.
    c->state->notifier().setAppInFront(false);
    c->state->calls().recordCall(callWith(peer, true, false, true, false), CallEndReason::noAnswer, 0);
    // The rows above were audio calls, so waiting for the video text makes sure that the title
    // read next belongs to this call and not to an earlier one.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto shown = lastShown(*c, PushService::kMissedCallId);
            return shown && shown->body == QStringLiteral("Missed video call");
        },
        kNetworkWaitMs));
    EXPECT_EQ(lastShown(*c, PushService::kMissedCallId)->title, QStringLiteral("Quorvel call"));

    // Another device of the account took the call: nothing is logged or notified here.
    const int logged = c->state->calls().callLog().size();
    const int missed = shownWithId(*c, PushService::kMissedCallId);
    // Apart from handledElsewhere this matches the second row above, an incoming call the caller
    // gave up with the app in the background, so the flag alone must keep it out.
    CallSession elsewhere = callWith(peer, true, false);
    elsewhere.handledElsewhere = true;
    c->state->calls().recordCall(elsewhere, CallEndReason::hangup, 0);
    spinFor(50);
    EXPECT_EQ(c->state->calls().callLog().size(), logged);
    EXPECT_EQ(shownWithId(*c, PushService::kMissedCallId), missed);
}

// Follows entries through both ways of deleting, before and after the database has given them an
// id, then restarts the client so that what is read comes from the database and not from memory.
TEST_F(CallGlueTest, CallLogIsNewestFirstAndDeletionsSurviveARestart)
{
    auto c = joinedClient(); // the database opens with the account's key
    const QString peer = QStringLiteral("peer-a");
    c->state->calls().recordCall(callWith(peer, false, true), CallEndReason::hangup, 61);
    // Gives the two calls different times, so that newest first has one possible order.
    c->clock.advance(1000);
    c->state->calls().recordCall(callWith(peer, true, false, true), CallEndReason::declined, 0);
    // recordCall adds the entry to the list at once and the row id arrives later; from here on the
    // first two entries can be deleted by id.
    ASSERT_TRUE(spinUntil([&] { return logSettled(*c, 2); }, kNetworkWaitMs));
    EXPECT_EQ(c->state->calls().callLog()[0].reason, QStringLiteral("declined"));
    EXPECT_TRUE(c->state->calls().callLog()[0].video);
    EXPECT_EQ(c->state->calls().callLog()[1].duration, 61);
    EXPECT_TRUE(c->state->calls().callLog()[1].connected);

    // Deleted at once, before the row's id came back: the row goes as soon as it is known.
    c->clock.advance(1000);
    c->state->calls().recordCall(callWith(peer, true, false), CallEndReason::noAnswer, 0);
    const CallLogEntry fresh = c->state->calls().callLog().first();
    // Guards the point of this step: if the id were already there, the deletion below would take
    // the ordinary path and the early one would go untested.
    ASSERT_FALSE(fresh.id);
    awaitTask(c->state->calls().deleteLogEntry(fresh));
    EXPECT_EQ(c->state->calls().callLog().size(), 2);
    // And one whose id is known goes by it.
    awaitTask(c->state->calls().deleteLogEntry(c->state->calls().callLog()[1]));
    // The early deletion can reach the database only after the row's id has come back. The spin
    // lets that happen and the wait lets the store finish; a restart before then could load the
    // row again.
    spinFor(200);
    c->state->messageStore().waitForIdle();
    c->restart();
    // Of the three calls, the unanswered one was deleted early and the 61 second one by id, which
    // leaves the declined one.
    ASSERT_EQ(c->state->calls().callLog().size(), 1);
    EXPECT_EQ(c->state->calls().callLog()[0].reason, QStringLiteral("declined"));

    awaitTask(c->state->calls().clearLog());
    EXPECT_TRUE(c->state->calls().callLog().isEmpty());
    EXPECT_TRUE(c->logged(QStringLiteral("call"), QStringLiteral("log_cleared")));
    // An empty list before the restart shows only that memory was cleared; this shows that the
    // rows are gone too.
    c->restart();
    EXPECT_TRUE(c->state->calls().callLog().isEmpty());
}

TEST_F(CallGlueTest, CallLogWithoutDatabaseKeepsEntriesInMemoryOnly)
{
    auto c = client(); // never booted: the database is closed
    c->state->calls().recordCall(callWith(QStringLiteral("peer-a"), false, false), CallEndReason::busy, 0);
    ASSERT_TRUE(
        spinUntil([&] { return c->state->calls().callLog().first().id.has_value(); }, kNetworkWaitMs));
    // -1 marks an entry that has been dealt with but has no row, as opposed to an empty id, which
    // means the write is still pending. Deleting such an entry still takes it out of the list.
    EXPECT_EQ(c->state->calls().callLog().first().id, -1);
    awaitTask(c->state->calls().deleteLogEntry(c->state->calls().callLog().first()));
    EXPECT_TRUE(c->state->calls().callLog().isEmpty());
}

// Each switch goes through the same steps: both values are set, the last one is read back from the
// glue and from the secure store, and a restart shows that it is loaded again.
TEST_F(CallGlueTest, CallSettingsAreStoredLoggedAndLoaded)
{
    auto c = client();
    c->boot();
    EXPECT_TRUE(c->state->calls().noiseCancellation());
    EXPECT_FALSE(c->state->calls().answerWithoutUnlock() || c->state->calls().hidePeerIdentity()
        || c->state->calls().hideMyIdentity());
    // Wraps a setter and getter pair so that one loop serves the four settings. They take the
    // AppState as an argument because restart is followed by a second round of reads on c->state.
    struct Setting {
        std::function<QCoro::Task<void>(AppState&, bool)> set;
        std::function<bool(const AppState&)> get;
        const char* key;
        QString logOn; // empty: not logged
    };
    const QList<Setting> settings{
        {[](AppState& s, bool on) { return s.calls().setNoiseCancellation(on); },
            [](const AppState& s) { return s.calls().noiseCancellation(); }, secure_keys::noiseCancel, {}},
        {[](AppState& s, bool on) { return s.calls().setAnswerWithoutUnlock(on); },
            [](const AppState& s) { return s.calls().answerWithoutUnlock(); }, secure_keys::answerNoUnlock,
            QStringLiteral("answer_no_unlock")},
        {[](AppState& s, bool on) { return s.calls().setHidePeerIdentity(on); },
            [](const AppState& s) { return s.calls().hidePeerIdentity(); }, secure_keys::callHidePeerId,
            QStringLiteral("hide_peer_id")},
        {[](AppState& s, bool on) { return s.calls().setHideMyIdentity(on); },
            [](const AppState& s) { return s.calls().hideMyIdentity(); }, secure_keys::callHideMyId,
            QStringLiteral("hide_my_id")},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.key);
        // Each ends the opposite of its default, so that the restart below shows it was loaded.
        const bool target = !setting.get(*c->state);
        awaitTask(setting.set(*c->state, !target));
        awaitTask(setting.set(*c->state, target));
        EXPECT_EQ(setting.get(*c->state), target);
        EXPECT_EQ(c->stored(setting.key), target ? QStringLiteral("1") : QStringLiteral("0"));
        if (!setting.logOn.isEmpty()) {
            EXPECT_TRUE(c->logged(QStringLiteral("call"), setting.logOn + QStringLiteral("_on")));
            EXPECT_TRUE(c->logged(QStringLiteral("call"), setting.logOn + QStringLiteral("_off")));
        }
    }
    c->restart();
    // Noise cancellation started on and so must come back off, while the other three started off
    // and must come back on; the comparison with the key gives exactly that.
    for (const Setting& setting : settings)
        EXPECT_EQ(setting.get(*c->state), QString::fromLatin1(setting.key) != secure_keys::noiseCancel)
            << setting.key;
}

// The glue alone: no AppState, no relay. A fake records what would leave for the messaging side.
namespace {

// Members are built in the order they are declared and destroyed in reverse. The clock comes
// before the log and core that point to it, the lists and counters before the Upward that writes
// to them, and glue comes last so that it goes first, while all it was given still exists.
struct GlueRig {
    // One outgoing control: to holds a peer or a group id depending on which list it is in, and
    // wake is the hint passed beside the control, not a part of it.
    struct Sent {
        QString to;
        Json control;
        QString wake;
    };

    // Records what would leave for the messaging side; a fixed account, relay and contact.
    class Upward final : public CallGlue::Upward {
    public:
        explicit Upward(GlueRig& rig)
            : r(rig)
        {
        }
        void changed() override { ++r.changes; }
        void sendToPeer(const QString& peer, const Json& control, const QString& wake) override
        {
            r.toPeers.append({peer, control, wake});
        }
        void sendToGroup(const QString& groupId, const Json& control, const QString& wake) override
        {
            r.toGroups.append({groupId, control, wake});
        }
        CallGlue::Text accountId() override { return QStringLiteral("me"); }
        QString relayUrl() override { return QStringLiteral("http://127.0.0.1:9"); }
        // Only peer-a has a name; nullopt for others lets the tests see the title used for a
        // caller who is not a contact.
        CallGlue::Text contactName(const QString& peer) override
        {
            if (peer == QStringLiteral("peer-a"))
                return QStringLiteral(":Ava");
            return std::nullopt;
        }
        bool appInFront() override { return r.inFront; }
        void probeLink() override { ++r.probes; }
        // Ignores the lookup key and gives back the English text, so expected titles do not depend
        // on a translation.
        QString word(const char*, const char* english) override { return QString::fromUtf8(english); }

    private:
        GlueRig& r;
    };

    // The recording backend is installed through a static call before the glue exists, so
    // notifications from this rig land in its own list. The clock is shared with the fake call
    // stack, so one advance moves both.
    GlueRig()
    {
        PushService::setBackend(shown);
        AppEnvironment env;
        env.clock = &clock;
        env.rtcBackend = std::make_shared<FakeRtcBackend>(&clock);
        env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
        env.fallbackIceServers = Json::array();
        glue = std::make_unique<CallGlue>(core, secure, messages, env, upward);
    }
    // Runs before the members are destroyed, so calls can end and their last controls still reach
    // the lists. Waiting for the core comes last, because ending calls and shutting down may leave
    // tasks that use the glue.
    ~GlueRig()
    {
        awaitTask(glue->endCalls());
        glue->shutdown();
        awaitTask(core.waitIdle());
    }

    QTemporaryDir dir;
    FakeClock clock{kStartWallMs};
    EventLog log{&clock};
    StateCore core{&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    SecureStore secure{std::make_unique<MemorySecureStoreBackend>()};
    MessageStore messages{dir.path()}; // never opened
    std::shared_ptr<RecordingNotificationBackend> shown = std::make_shared<RecordingNotificationBackend>();
    QList<Sent> toPeers;
    QList<Sent> toGroups;
    int changes = 0;
    int probes = 0;
    bool inFront = false;
    Upward upward{*this};
    std::unique_ptr<CallGlue> glue;
};

} // namespace

// Drives the real engines through the glue and reads what reaches the fake: first a one-to-one
// call with its probe, then a busy reply, then a group call.
TEST(CallGlueAlone, SignallingLeavesForTheMessagingSideWithTheCallWireForm)
{
    GlueRig rig;
    // A placed call: its offer goes to the peer with the "call" wake hint, and the link is probed
    // every few seconds while it rings, until it ends.
    auto starting = rig.glue->engine().startCall(QStringLiteral("peer-a"), false);
    // Advancing by zero lets the call's work proceed without moving virtual time, so no part of a
    // probe interval has passed when the exact probe count is taken below.
    ASSERT_TRUE(spinUntil(
        [&] {
            rig.clock.advance(0);
            return !rig.toPeers.isEmpty();
        },
        kNetworkWaitMs));
    ASSERT_EQ(rig.glue->engine().phase, CallPhase::outgoing);
    EXPECT_EQ(rig.toPeers.first().to, QStringLiteral("peer-a"));
    EXPECT_EQ(rig.toPeers.first().control.value("op", ""), "call");
    EXPECT_EQ(rig.toPeers.first().control.value("kind", ""), "offer");
    EXPECT_EQ(rig.toPeers.first().wake, QStringLiteral("call"));
    EXPECT_TRUE(rig.glue->ringProbeRunning());
    EXPECT_GT(rig.changes, 0);
    rig.clock.advance(CallGlue::kRingProbeMs * 2);
    EXPECT_EQ(rig.probes, 2);
    rig.glue->engine().hangUp();
    EXPECT_FALSE(rig.glue->ringProbeRunning());
    // The same stretch that gave two probes while ringing now gives none, so the timer has really
    // stopped and is not just reported as stopped.
    rig.clock.advance(CallGlue::kRingProbeMs * 2);
    EXPECT_EQ(rig.probes, 2);

    // Busy names the offer it refuses.
    rig.glue->sendBusy(QStringLiteral("peer-b"), QStringLiteral("00112233aabbccdd"));
    EXPECT_EQ(rig.toPeers.last().to, QStringLiteral("peer-b"));
    EXPECT_EQ(
        rig.toPeers.last().control, Json({{"op", "call"}, {"kind", "busy"}, {"callId", "00112233aabbccdd"}}));
    EXPECT_EQ(rig.toPeers.last().wake, QStringLiteral("call"));

    // A group call's controls carry the "gcall" operation beside the engine's own fields; the invite
    // wakes the members, leaving does not.
    auto joining = rig.glue->groupEngine().start(QStringLiteral("g1"), false);
    ASSERT_TRUE(spinUntil(
        [&] {
            rig.clock.advance(0);
            return !rig.toGroups.isEmpty();
        },
        kNetworkWaitMs));
    ASSERT_EQ(rig.toGroups.size(), 1);
    // Copied, because leaving the call appends to the same list.
    const Json invite = rig.toGroups.first().control;
    EXPECT_EQ(rig.toGroups.first().to, QStringLiteral("g1"));
    EXPECT_EQ(invite.value("op", ""), "gcall");
    EXPECT_EQ(invite.value("kind", ""), "invite");
    EXPECT_EQ(invite.value("gid", ""), "g1");
    // The engine makes up the call id, so the test can only ask that there is one.
    EXPECT_FALSE(invite.value("cid", "").empty());
    EXPECT_EQ(rig.toGroups.first().wake, QStringLiteral("call"));
    auto leaving = rig.glue->groupEngine().leave();
    ASSERT_TRUE(spinUntil(
        [&] {
            rig.clock.advance(0);
            return rig.toGroups.size() >= 2;
        },
        kNetworkWaitMs));
    EXPECT_EQ(rig.toGroups.last().control.value("op", ""), "gcall");
    EXPECT_EQ(rig.toGroups.last().wake, QStringLiteral("none"));
}

TEST(CallGlueAlone, MissedCallIsTitledByTheContactUnlessHidden)
{
    GlueRig rig;
    // Collects titles in the order shown and leaves out notifications with other ids.
    const auto missedTitles = [&] {
        QStringList titles;
        for (const LocalNotification& n : rig.shown->shows) {
            if (n.id == PushService::kMissedCallId)
                titles.append(n.title);
        }
        return titles;
    };
    rig.glue->recordCall(callWith(QStringLiteral("peer-a"), true, false), CallEndReason::noAnswer, 0);
    rig.glue->recordCall(callWith(QStringLiteral("stranger"), true, false), CallEndReason::noAnswer, 0);
    awaitTask(rig.glue->setHidePeerIdentity(true));
    rig.glue->recordCall(callWith(QStringLiteral("peer-a"), true, false), CallEndReason::noAnswer, 0);
    // The third call has not been waited for when this flips, yet its notification is expected, so
    // the glue must look at the front state before recordCall returns and not when the
    // notification is shown.
    rig.inFront = true;
    rig.glue->recordCall(callWith(QStringLiteral("peer-a"), true, false), CallEndReason::noAnswer, 0);
    // Notifications may still be on their way as tasks of the core; reading the titles earlier
    // could miss some.
    awaitTask(rig.core.waitIdle());
    // Three titles for four calls: the contact's name, then the general title for the stranger and
    // for the hidden contact, and none for the call that came with the app in front. The log below
    // still has all four.
    EXPECT_EQ(missedTitles(),
        (QStringList{
            QStringLiteral(":Ava"), QStringLiteral("Quorvel call"), QStringLiteral("Quorvel call")}));
    EXPECT_EQ(rig.glue->callLog().size(), 4);

    // Forgetting the account empties the log and the tones; the call settings stay.
    rig.glue->setContactRingtone(QStringLiteral("peer-a"), QStringLiteral("chime"));
    rig.glue->forgetAccount();
    EXPECT_TRUE(rig.glue->callLog().isEmpty() && rig.glue->contactRingtones().isEmpty());
    EXPECT_TRUE(rig.glue->hidePeerIdentity());
}
