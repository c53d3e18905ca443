// The call glue on one client: the ICE list with the relay's TURN credentials and their cache on the
// virtual clock, ring tones, the call log in memory and in the database, the missed-call rule and the
// call settings.
#include "calls_fixture.h"

#include "calls/ice_config.h"
#include "push/push_service.h"

using namespace statetest;

namespace {

// Builds the ended session by hand, so _recordCall can be tested without running a call.
// connectedAt is set only for a connected call and otherwise keeps its default. handledElsewhere
// is not a parameter; a test that needs it sets it on the result.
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

// True when the list has three entries with the relay's TURN entry last, after the two STUN ones.
// The size is compared first because indexing a const Json array past its end is undefined.
bool hasTurnEntry(const Json& servers)
{
    return servers.size() == 3 && servers[2].value("username", "") == "u1"
        && servers[2]["urls"] == Json::array({"turn:relay.test:3478"});
}

} // namespace

class CallGlueTest : public CallsTest { };

TEST_F(CallGlueTest, TurnCredentialsAreCachedFreshThenStaleOnTheClock)
{
    auto c = joinedClient();
    // The ttl argument is a raw piece of JSON that brings its own leading comma, so an empty
    // string leaves the field out and the body is still valid.
    const auto answer = [](const char* ttl) {
        return std::string(R"({"username":"u1","credential":"c1","uris":["turn:relay.test:3478"])") + ttl
            + "}";
    };
    // Sets the wall clock to an absolute offset from the start, not a step from the last call. The
    // offsets in this test only grow, so cached credentials only age.
    const auto serversAt = [&](qint64 atSeconds) {
        c->clock.setWallMs(kStartWallMs + atSeconds * 1000);
        return awaitTask(c->state->_callIceServers());
    };
    // The order is ok, stale, unavailable, failed, and the std::get indices below rely on it.
    // These are running totals for the client, so later checks compare with a count taken before.
    const auto turnLogs = [&] {
        return std::tuple(c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_creds_ok")),
            c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_creds_stale")),
            c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_unavailable")),
            c->loggedCount(QStringLiteral("call"), QStringLiteral("turn_creds_fail")));
    };
    // Gives one good answer, then 503 without limit. A second request therefore can't pass
    // unnoticed: it shows up as a stale or an unavailable line. The list is cleared first because
    // the endless 503 of the previous round would still stand ahead of the new answer.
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
    // Only a second after the 503 another request goes out, as the new log line shows: a failed
    // fetch is not remembered as an answer.
    EXPECT_EQ(serversAt(1), ice::defaultStunServers());
    EXPECT_EQ(turnLogs(), std::tuple(0, 0, 1, 1));

    struct Case {
        const char* ttl;
        qint64 freshFor; // seconds used without a new request
        qint64 staleUntil; // seconds still given when the relay is down
    };
    // The rows fit a fresh period of ttl minus 300 seconds, but at least 300: 600 gives 300, 300
    // gives 300 instead of 0, and a missing ttl behaves like 3600 and gives 3300. For the ttl of
    // 300 both limits coincide, so it has no stale period.
    const QList<Case> cases{{R"(,"ttl":600)", 300, 600}, {R"(,"ttl":300)", 300, 300}, {"", 3300, 3600}};
    // Starts after the requests at 0 and 1. The first case fetches at 10, is still fresh at 309,
    // stale at 311 and gone at 611; the next case then starts at 620.
    qint64 base = 10;
    int ok = 0;
    int stale = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ttl);
        relayAnswers(answer(k.ttl));
        // An ASSERT, since the remaining checks of the case mean nothing unless an entry was
        // fetched and cached here.
        ASSERT_TRUE(hasTurnEntry(serversAt(base)));
        EXPECT_EQ(std::get<0>(turnLogs()), ++ok);
        // Fresh: no request, so the relay being down changes nothing.
        EXPECT_TRUE(hasTurnEntry(serversAt(base + k.freshFor - 1)));
        // A request at this point would have met the 503 and logged a stale use, so an unchanged
        // count shows that the cache alone answered.
        EXPECT_EQ(std::get<1>(turnLogs()), stale);
        if (k.staleUntil > k.freshFor) {
            EXPECT_TRUE(hasTurnEntry(serversAt(base + k.freshFor + 1)));
            EXPECT_EQ(std::get<1>(turnLogs()), ++stale);
            EXPECT_EQ(lastData(*c, QStringLiteral("call"), QStringLiteral("turn_creds_stale")),
                Json({{"why", "unavailable"}}));
        }
        // Taken just before the call because the total already holds the 503 from the start of the
        // test and one line for each earlier case.
        const int unavailable = std::get<2>(turnLogs());
        EXPECT_EQ(serversAt(base + k.staleUntil + 1), ice::defaultStunServers());
        EXPECT_EQ(std::get<2>(turnLogs()), unavailable + 1);
        // Lands past the end of this case's validity, so the next case has to ask the relay again
        // and can't be served by the old entry.
        base += k.staleUntil + 10;
    }
    // The last entry is still held although its time has run out; expiry only keeps it out of the
    // server list. The fallback to a null Json makes a missing entry fail the comparison, as
    // indexing a temporary null yields null.
    EXPECT_EQ(c->state->turnEntry().value_or(Json())["credential"], "c1");

    // Malformed answers never fail the call: no uris is "unavailable", a bad ttl a failed fetch.
    relayAnswers(R"({"username":"u1","credential":"c1","uris":[]})");
    EXPECT_EQ(serversAt(base + 10), ice::defaultStunServers());
    relayAnswers(answer(R"(,"ttl":"soon")"));
    // Read after the answer without uris was handled, so the step of one below belongs to the bad
    // ttl alone.
    const int failed = std::get<3>(turnLogs());
    EXPECT_EQ(serversAt(base + 20), ice::defaultStunServers());
    EXPECT_EQ(std::get<3>(turnLogs()), failed + 1);
}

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
    // All rows use the same peer on the same client, so state carries over from row to row. That
    // does no harm because each row sets both the tone and the hide setting anew. The last row
    // must stay the one with "default": the check after the loop expects the peer to be gone from
    // the map.
    const QList<Case> cases{
        {QStringLiteral("chime"), true, false, QStringLiteral("audio/ring_chime.wav")},
        {QStringLiteral("ripple"), true, false, QStringLiteral("audio/ring_ripple.wav")},
        {QStringLiteral("chime"), false, false, standard}, // the caller hides itself
        {QStringLiteral("chime"), true, true, standard}, // hide-peer-identity is on
        {QStringLiteral("siren"), true, false, standard}, // an unknown name is kept but not played
        {QStringLiteral("default"), true, false, standard},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tone.toStdString());
        awaitTask(c->state->setCallHidePeerIdentity(k.hidePeer));
        c->state->setContactRingtone(peer, k.tone);
        EXPECT_EQ(c->state->_ringtoneAssetFor(peer, k.show), k.asset);
        // A second contact without a tone of its own keeps the standard sound in each row, so a
        // choice for one peer does not leak to another.
        EXPECT_EQ(c->state->_ringtoneAssetFor(QStringLiteral("peer-b"), true), standard);
    }
    EXPECT_FALSE(c->state->contactRingtones().contains(peer));
    c->state->setContactRingtone(peer, QStringLiteral("rise"));
    // setContactRingtone gives nothing to await, so the test polls the stored value. Restarting
    // earlier could load the map from before the change.
    ASSERT_TRUE(spinUntil(
        [&] { return c->stored(secure_keys::contactRingtones) == QStringLiteral(R"({"peer-a":"rise"})"); },
        kNetworkWaitMs));
    c->restart();
    EXPECT_EQ(c->state->_ringtoneAssetFor(peer, true), QStringLiteral("audio/ring_rise.wav"));
}

TEST_F(CallGlueTest, MissedCallOnlyForUnansweredIncomingCallsInTheBackground)
{
    auto c = client(/*hooks=*/true);
    c->boot();
    const QString peer = QStringLiteral("peer-a");
    struct Case {
        bool incoming;
        bool connected;
        CallEndReason reason;
        bool inFront;
        bool missed;
    };
    // The first two rows are the missed calls. Each later row changes one condition of them:
    // declined instead of unanswered, app in front, connected before the hangup, or outgoing.
    const QList<Case> cases{
        {true, false, CallEndReason::noAnswer, false, true},
        {true, false, CallEndReason::hangup, false, true}, // the caller gave up
        {true, false, CallEndReason::declined, false, false},
        {true, false, CallEndReason::noAnswer, true, false},
        {true, true, CallEndReason::hangup, false, false},
        {false, false, CallEndReason::noAnswer, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(callEndReasonName(k.reason).toStdString() + (k.incoming ? " in" : " out")
            + (k.connected ? " connected" : "") + (k.inFront ? " front" : ""));
        c->state->setAppInFront(k.inFront);
        // The helper counts what has been shown under this id so far, and earlier rows add to it,
        // so the row is judged by the difference.
        const int before = shownWithId(*c, PushService::kMissedCallId);
        c->state->_recordCall(callWith(peer, k.incoming, k.connected), k.reason, 0);
        // That no notification appears can't be waited for, so rows of both kinds get the same
        // fixed time for one to arrive.
        spinFor(50);
        EXPECT_EQ(shownWithId(*c, PushService::kMissedCallId) - before, k.missed ? 1 : 0);
        // The log takes an entry in each row, missed or not; only the notification depends on the
        // conditions.
        EXPECT_EQ(c->state->callLog().first().reason, callEndReasonName(k.reason));
    }
    // A caller hiding itself, or the user hiding callers, leaves the title anonymous.
    c->state->setAppInFront(false);
    // The arguments make this an unconnected incoming video call whose caller does not show
    // itself. Video matters to the wait below: voice calls from the table already used the same
    // notification id, and the body tells this one from them.
    c->state->_recordCall(callWith(peer, true, false, true, false), CallEndReason::noAnswer, 0);
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto shown = lastShown(*c, PushService::kMissedCallId);
            return shown && shown->body == QStringLiteral("Missed video call");
        },
        kNetworkWaitMs));
    EXPECT_EQ(lastShown(*c, PushService::kMissedCallId)->title, QStringLiteral("Quorvel call"));

    // Another device of the account took the call: nothing is logged or notified here.
    const int logged = c->state->callLog().size();
    const int missed = shownWithId(*c, PushService::kMissedCallId);
    // Incoming, unconnected and ended by hangup with the app in the background is what the second
    // row of the table counts as missed. The flag alone makes the difference here.
    CallSession elsewhere = callWith(peer, true, false);
    elsewhere.handledElsewhere = true;
    c->state->_recordCall(elsewhere, CallEndReason::hangup, 0);
    spinFor(50);
    EXPECT_EQ(c->state->callLog().size(), logged);
    EXPECT_EQ(shownWithId(*c, PushService::kMissedCallId), missed);
}

TEST_F(CallGlueTest, CallLogIsNewestFirstAndDeletionsSurviveARestart)
{
    auto c = joinedClient(); // the database opens with the account's key
    const QString peer = QStringLiteral("peer-a");
    c->state->_recordCall(callWith(peer, false, true), CallEndReason::hangup, 61);
    // Moves the clock between the records so that their times differ and newest first has a clear
    // meaning.
    c->clock.advance(1000);
    c->state->_recordCall(callWith(peer, true, false, true), CallEndReason::declined, 0);
    ASSERT_TRUE(spinUntil([&] { return logSettled(*c, 2); }, kNetworkWaitMs));
    EXPECT_EQ(c->state->callLog()[0].reason, QStringLiteral("declined"));
    EXPECT_TRUE(c->state->callLog()[0].video);
    EXPECT_EQ(c->state->callLog()[1].duration, 61);
    EXPECT_TRUE(c->state->callLog()[1].connected);

    // Deleted at once, before the row's id came back: the row goes as soon as it is known.
    c->clock.advance(1000);
    c->state->_recordCall(callWith(peer, true, false), CallEndReason::noAnswer, 0);
    const CallLogEntry fresh = c->state->callLog().first();
    // Nothing has run the event loop since the record was made, so the database has not answered
    // yet. Any wait put before this line would fill in the id and lose the case under test.
    ASSERT_FALSE(fresh.id);
    // The copy carries no id, so the entry has to be matched without it, and the deletion of its
    // row is still owed when this returns.
    awaitTask(c->state->deleteCallLogEntry(fresh));
    EXPECT_EQ(c->state->callLog().size(), 2);
    // And one whose id is known goes by it.
    awaitTask(c->state->deleteCallLogEntry(c->state->callLog()[1]));
    // First the event loop runs, so that the late row id can arrive and its deletion be queued;
    // then the store is drained. Restarting before both are done could bring the deleted row back.
    spinFor(200);
    c->state->messageStore().waitForIdle();
    c->restart();
    ASSERT_EQ(c->state->callLog().size(), 1);
    EXPECT_EQ(c->state->callLog()[0].reason, QStringLiteral("declined"));

    awaitTask(c->state->clearCallLog());
    EXPECT_TRUE(c->state->callLog().isEmpty());
    EXPECT_TRUE(c->logged(QStringLiteral("call"), QStringLiteral("log_cleared")));
    // The list was already empty in memory; this second restart shows that the rows are gone from
    // the database as well.
    c->restart();
    EXPECT_TRUE(c->state->callLog().isEmpty());
}

TEST_F(CallGlueTest, CallLogWithoutDatabaseKeepsEntriesInMemoryOnly)
{
    auto c = client(); // never booted: the database is closed
    c->state->_recordCall(callWith(QStringLiteral("peer-a"), false, false), CallEndReason::busy, 0);
    // The entry is listed at once and its id follows later. An id of -1 means that no row was
    // stored, which differs from an empty id, where the answer is still pending.
    ASSERT_TRUE(spinUntil([&] { return c->state->callLog().first().id.has_value(); }, kNetworkWaitMs));
    EXPECT_EQ(c->state->callLog().first().id, -1);
    awaitTask(c->state->deleteCallLogEntry(c->state->callLog().first()));
    EXPECT_TRUE(c->state->callLog().isEmpty());
}

TEST_F(CallGlueTest, CallSettingsAreStoredLoggedAndLoaded)
{
    auto c = client();
    c->boot();
    EXPECT_TRUE(c->state->noiseCancellation());
    EXPECT_FALSE(c->state->preferences().answerCallsWithoutUnlock() || c->state->callHidePeerIdentity()
        || c->state->callHideMyIdentity());
    // Pairs each setter with its getter, storage key and log name so that one loop covers them
    // all. They are lambdas because one setting lives in preferences() and the others directly on
    // the state.
    struct Setting {
        std::function<QCoro::Task<void>(AppState&, bool)> set;
        std::function<bool(const AppState&)> get;
        const char* key;
        QString logOn; // empty: not logged
    };
    const QList<Setting> settings{
        {[](AppState& s, bool on) { return s.setNoiseCancellation(on); },
            [](const AppState& s) { return s.noiseCancellation(); }, secure_keys::noiseCancel, {}},
        {[](AppState& s, bool on) { return s.preferences().setAnswerCallsWithoutUnlock(on); },
            [](const AppState& s) { return s.preferences().answerCallsWithoutUnlock(); },
            secure_keys::answerNoUnlock, QStringLiteral("answer_no_unlock")},
        {[](AppState& s, bool on) { return s.setCallHidePeerIdentity(on); },
            [](const AppState& s) { return s.callHidePeerIdentity(); }, secure_keys::callHidePeerId,
            QStringLiteral("hide_peer_id")},
        {[](AppState& s, bool on) { return s.setCallHideMyIdentity(on); },
            [](const AppState& s) { return s.callHideMyIdentity(); }, secure_keys::callHideMyId,
            QStringLiteral("hide_my_id")},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.key);
        // Each ends the opposite of its default, so that the restart below shows it was loaded.
        const bool target = !setting.get(*c->state);
        // Writes the default first and then its opposite, so both values pass through the setter.
        // For the hide settings this means off, then on. The _off line is expected even though the
        // setting was off already, so setting an unchanged value is logged too.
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
    // Noise cancellation starts on and was left off; the other three start off and were left on.
    // The comparison with its key gives the expected value for each.
    for (const Setting& setting : settings)
        EXPECT_EQ(setting.get(*c->state), QString::fromLatin1(setting.key) != secure_keys::noiseCancel)
            << setting.key;
}
