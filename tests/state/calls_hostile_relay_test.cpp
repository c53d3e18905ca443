// Call signalling sent as an attacker would, through the local relay: a member's group-call control
// naming another group, a flood of group-call invites, offers that are dated ahead, carry an
// oversized call id or a description no connection could take, a stranger's stream of offers, a
// contact ringing again and again, and a flood of candidates against the diagnostics log.
#include "calls/call_bounds.h"
#include "calls_fixture.h"
#include "diag/event_log.h"
#include "models/conversation.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"

#include "models/group.h"

using namespace statetest;

namespace {

// Fixture for controls that the call engine would not send itself. The helpers build the Json by
// hand and pass it to the group book or the messenger, so a test chooses each field while the
// message still travels the normal way through the relay.
class CallsHostileTest : public CallsTest {
protected:
    CallsHostileTest() { waitForDeviceList = true; }

    // Looks the group up by its conversation id and returns null while the client does not know
    // it. The pointer leads into the client's own list, so use it before the loop runs again and
    // the list can change.
    static const Conversation* groupOf(const TestClient& c, const QString& gid)
    {
        for (const Conversation& conversation : c.state->conversations().all()) {
            if (conversation.contact.id == Group::convIdFor(gid))
                return &conversation;
        }
        return nullptr;
    }
    // Recognises the notice by a piece of its English text, so a new wording of the notice would
    // turn this count into 0. An unknown group also counts 0.
    static int callNotices(const TestClient& c, const QString& gid)
    {
        int n = 0;
        if (const Conversation* conversation = groupOf(c, gid)) {
            for (const Message& message : conversation->messages)
                n += message.system && message.text.contains(QStringLiteral(" started a ")) ? 1 : 0;
        }
        return n;
    }
    // A group of `owner` with `others`, known to every member.
    QString makeGroup(TestClient& owner, const std::vector<TestClient*>& others, const QString& name)
    {
        QStringList ids;
        for (TestClient* other : others)
            ids << accountOf(*other);
        const std::optional<Conversation> made = owner.state->groups().create(name, ids);
        EXPECT_TRUE(made);
        // The function returns a value, and ASSERT macros only work in void functions. A failed
        // creation is therefore reported by EXPECT and handed on as an empty gid, which the caller
        // has to check.
        if (!made)
            return {};
        const QString gid = made->group->gid;
        for (TestClient* other : others)
            EXPECT_TRUE(spinUntil([&] { return groupOf(*other, gid) != nullptr; }, kNetworkWaitMs))
                << other->logText();
        return gid;
    }
    // throughGid is the group whose members receive the control; the gid inside the control may
    // name a different one. That gap is what the first test uses. The control is taken by value,
    // so adding the op leaves the caller's Json as it was.
    static void sendGroupCall(TestClient& from, const QString& throughGid, Json control)
    {
        control["op"] = "gcall";
        awaitTask(from.state->groups().sendControl(Group::convIdFor(throughGid), control));
    }
    static Json groupCall(const char* kind, const QString& cid, const QString& gid)
    {
        Json control = Json::object();
        control["kind"] = kind;
        control["cid"] = cid;
        control["gid"] = gid;
        return control;
    }
    // An offer as the engine sends it, with an SDP that a connection could take.
    static Json offer(const QString& callId, qint64 tsSeconds)
    {
        Json control = Json::object();
        control["op"] = "call";
        control["kind"] = "offer";
        control["callId"] = callId;
        control["sdp"] = Json{{"type", "offer"},
            {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n"}};
        control["video"] = false;
        control["show"] = true;
        control["ts"] = tsSeconds;
        return control;
    }
    // Needs a conversation from sender to receiver, so contact() has to come first. The ASSERT
    // leaves only this helper: the test goes on after a failure here.
    static void sendCall(TestClient& from, const TestClient& to, const Json& control)
    {
        const Conversation* conversation = conversationWith(from, accountOf(to));
        ASSERT_TRUE(conversation);
        awaitTask(from.state->messenger().sendControl(conversation->contact.id, control));
    }
    // Sends a text after what was sent before and waits for it: the relay keeps the order.
    void fence(TestClient& from, TestClient& to, const QString& text)
    {
        const Conversation* conversation = conversationWith(from, accountOf(to));
        ASSERT_TRUE(conversation);
        from.state->messenger().sendMessage(conversation->contact.id, text);
        ASSERT_TRUE(
            spinUntil([&] { return texts(to, accountOf(from), false).contains(text); }, kNetworkWaitMs))
            << to.logText();
    }
    static qint64 nowSeconds(const TestClient& c) { return c.clock.nowMs() / 1000; }
    // A sound offer from `from` rings at `to`.
    static void ringsAfter(TestClient& from, TestClient& to, const QString& callId)
    {
        sendCall(from, to, offer(callId, nowSeconds(from)));
        ASSERT_TRUE(pumpUntil({&from, &to}, [&] { return phaseOf(to) == CallPhase::incoming; }))
            << to.logText();
    }
};

TEST_F(CallsHostileTest, GroupCallControlsStayInTheirGroupAndOneNoticePerRunningCall)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const auto all = {alice.get(), bob.get(), carol.get()};
    const QString x = makeGroup(*alice, {bob.get()}, QStringLiteral("X"));
    const QString y = makeGroup(*alice, {carol.get()}, QStringLiteral("Y"));
    ASSERT_FALSE(x.isEmpty());
    ASSERT_FALSE(y.isEmpty());
    // A reference into Alice's state, so she must not be restarted in this test.
    GroupCallEngine& engine = alice->state->calls().groupEngine();

    // Carol's call runs in Y; Bob, a member of X only, names Y in an invite sent through X, and a
    // group that does not exist.
    ASSERT_TRUE(awaitTask(carol->state->calls().groupEngine().start(y, false))) << carol->logText();
    // Alice has to know Carol's call before Bob's controls arrive. Only then could they overwrite
    // its call id or add a participant, which is what the checks below rule out.
    ASSERT_TRUE(pumpUntil(all, [&] { return engine.infoFor(y).has_value(); })) << alice->logText();
    const QString carolsCall = engine.infoFor(y)->cid;
    sendGroupCall(*bob, x, groupCall("invite", QStringLiteral("planted"), y));
    sendGroupCall(*bob, x, groupCall("join", QStringLiteral("planted"), y));
    sendGroupCall(*bob, x, groupCall("invite", QStringLiteral("planted"), QStringLiteral("no-such-group")));
    // One log line for each of the three controls, so reaching 3 also means that all of them have
    // been handled before the state is inspected.
    ASSERT_TRUE(pumpUntil(all, [&] { return alice->loggedCount("group", "gcall_wrong_group") == 3; }))
        << alice->logText();
    EXPECT_EQ(engine.infoFor(y)->cid, carolsCall);
    // Carol alone is listed, so the join sent through X did not add Bob to the call in Y.
    EXPECT_EQ(engine.infoFor(y)->participants, QStringList{accountOf(*carol)});
    EXPECT_FALSE(engine.infoFor(x));
    EXPECT_EQ(engine.calls.size(), 1);
    EXPECT_EQ(callNotices(*alice, x), 0);
    EXPECT_EQ(callNotices(*alice, y), 1);
    // Joining Y enters Carol's call and connects to Carol alone.
    ASSERT_TRUE(awaitTask(engine.join(y))) << alice->logText();
    ASSERT_TRUE(pumpUntil(all, [&] { return engine.connectedCount() == 1; })) << alice->logText();
    // There is one leg for each other participant. A second one would mean that Alice also
    // connects to somebody who is not in the call.
    EXPECT_EQ(engine.legs.size(), 1u);
    EXPECT_EQ(engine.legs.front().first, accountOf(*carol));
    awaitTask(engine.leave());
    awaitTask(carol->state->calls().groupEngine().leave());
    // The call in Y ends once both have left. It has to be gone before the part below, which
    // expects exactly one known call.
    ASSERT_TRUE(pumpUntil(all, [&] { return !engine.infoFor(y); }));

    // Twenty invites with new call ids in X: one call runs there, one notice.
    for (int i = 0; i < 20; ++i)
        sendGroupCall(*bob, x, groupCall("invite", QStringLiteral("flood-%1").arg(i), x));
    // Each new invite replaces the call id, so flood-19, the last one sent, is the one that stays.
    // The notice does not follow the id: it is given when a call begins to run in the group, hence
    // one for twenty invites.
    ASSERT_TRUE(pumpUntil(all, [&] {
        return engine.infoFor(x) && engine.infoFor(x)->cid == QStringLiteral("flood-19");
    })) << alice->logText();
    EXPECT_EQ(callNotices(*alice, x), 1);
    // It ends; a replay of its invite brings nothing back, a new call is told again.
    sendGroupCall(*bob, x, groupCall("leave", QStringLiteral("flood-19"), x));
    sendGroupCall(*bob, x, groupCall("invite", QStringLiteral("flood-19"), x));
    sendGroupCall(*bob, x, groupCall("invite", QStringLiteral("next"), x));
    // The controls arrive in order, so when "next" is known the leave and the repeated invite have
    // been dealt with. The repeat accounts for the single invite_ignored line, and "next" for the
    // second notice.
    ASSERT_TRUE(pumpUntil(all, [&] {
        return engine.infoFor(x) && engine.infoFor(x)->cid == QStringLiteral("next");
    })) << alice->logText();
    EXPECT_EQ(callNotices(*alice, x), 2);
    EXPECT_EQ(engine.calls.size(), 1);
    EXPECT_EQ(alice->loggedCount("gcall", "invite_ignored"), 1);
}

TEST_F(CallsHostileTest, OffersAheadOfTheClockOversizedOrUnusableDoNotRing)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    contact(*alice, *bob);
    contact(*bob, *alice);
    // 409600 characters, far longer than the ids used elsewhere in these tests.
    const QString oversized(400 * 1024, QLatin1Char('i'));

    sendCall(*alice, *bob, offer(QStringLiteral("ahead"), nowSeconds(*alice) + 10 * 60));
    sendCall(*alice, *bob, offer(oversized, nowSeconds(*alice)));
    Json garbage = offer(QStringLiteral("garbage"), nowSeconds(*alice));
    // Only the inner text is replaced. Id, time and structure stay sound, so the description
    // itself is the one thing that can have the offer refused.
    garbage["sdp"]["sdp"] = "hello there";
    sendCall(*alice, *bob, garbage);
    fence(*alice, *bob, QStringLiteral("after the odd offers"));
    EXPECT_EQ(phaseOf(*bob), CallPhase::idle);
    // Counts rings over the whole life of the client, so a ring that had started and stopped again
    // before the fence would still be seen, which the idle phase alone would not show.
    EXPECT_EQ(bob->loggedCount("call", "ring_in"), 0);
    EXPECT_TRUE(bob->logged("call", "offer_future")) << bob->logText();
    EXPECT_TRUE(bob->logged("error", "offer_bad_sdp")) << bob->logText();
    EXPECT_TRUE(bob->state->calls().callLog().isEmpty());

    // A sound offer after them rings.
    ringsAfter(*alice, *bob, QStringLiteral("sound"));
}

TEST_F(CallsHostileTest, AStrangersOffersAheadOfTheClockOrWithAnOversizedIdGetNoReply)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    contact(*alice, *bob); // Bob never wrote to or added Alice
    // Bob may already have sent Alice something while the contact was made, so replies are counted
    // from here.
    const size_t before = sentPayloads(*bob, *alice).size();

    sendCall(*alice, *bob, offer(QStringLiteral("ahead"), nowSeconds(*alice) + 10 * 60));
    sendCall(*alice, *bob, offer(QString(400 * 1024, QLatin1Char('i')), nowSeconds(*alice)));
    // A sound offer serves as the fence: a stranger's offer of this kind is logged and answered
    // once. With the sender's order kept, its entry shows that the two before it were handled.
    sendCall(*alice, *bob, offer(QStringLiteral("fence"), nowSeconds(*alice)));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*bob, 1); }, kNetworkWaitMs)) << bob->logText();
    EXPECT_EQ(bob->loggedCount("call", "stranger_offer"), 1);
    ASSERT_TRUE(spinUntil([&] { return sentPayloads(*bob, *alice).size() == before + 1; }, kNetworkWaitMs));
    // Leaves time for a late second reply; the wait above ends as soon as the first one is seen.
    spinFor(200);
    EXPECT_EQ(sentPayloads(*bob, *alice).size(), before + 1);
}

TEST_F(CallsHostileTest, AStrangersOffersAreAnsweredAndLoggedOncePerMinute)
{
    auto alice = patientClient();
    auto bob = patientClient();
    contact(*alice, *bob); // Bob never wrote to or added Alice
    const auto both = {alice.get(), bob.get()};
    const size_t before = sentPayloads(*bob, *alice).size();

    for (int i = 0; i < 30; ++i)
        sendCall(*alice, *bob, offer(QStringLiteral("s%1").arg(i), nowSeconds(*alice)));
    // Of the 30 offers the first is answered and logged and the other 29 are only counted.
    // Reaching 29 therefore also shows that the whole burst has arrived.
    ASSERT_TRUE(pumpUntil(both, [&] { return bob->state->calls().strangerOffersFolded() == 29; }))
        << bob->logText();
    ASSERT_TRUE(spinUntil([&] { return logSettled(*bob, 1); }, kNetworkWaitMs)) << bob->logText();
    ASSERT_TRUE(spinUntil([&] { return sentPayloads(*bob, *alice).size() == before + 1; }, kNetworkWaitMs));
    spinFor(200);
    EXPECT_EQ(bob->state->calls().callLog().size(), 1);
    EXPECT_EQ(sentPayloads(*bob, *alice).size(), before + 1);
    EXPECT_EQ(bob->loggedCount("call", "stranger_offer"), 1);

    // A minute on, the next one is answered, with how many were only counted.
    bob->clock.advance(CallGlue::kStrangerOfferWindowMs);
    alice->clock.advance(CallGlue::kStrangerOfferWindowMs);
    sendCall(*alice, *bob, offer(QStringLiteral("late"), nowSeconds(*alice)));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*bob, 2); }, kNetworkWaitMs)) << bob->logText();
    // The default of -1 makes a missing field fail, where 0 could be taken for a real count.
    EXPECT_EQ(lastData(*bob, "call", "stranger_offer")->value("folded", -1), 29);
    EXPECT_TRUE(spinUntil([&] { return sentPayloads(*bob, *alice).size() == before + 2; }, kNetworkWaitMs));
}

TEST_F(CallsHostileTest, AContactRingingAgainAndAgainRingsOnceAndIsOneMissedCall)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    contact(*alice, *bob);
    contact(*bob, *alice);

    // Offer and end, fifty times over, faster than anyone could dial.
    for (int i = 0; i < 50; ++i) {
        // Each round has a new call id, so the folding can't rest on a repeated id and has to go
        // by the caller.
        const QString id = QStringLiteral("r%1").arg(i);
        sendCall(*alice, *bob, offer(id, nowSeconds(*alice)));
        sendCall(*alice, *bob, Json{{"op", "call"}, {"kind", "end"}, {"callId", id}, {"reason", "hangup"}});
    }
    fence(*alice, *bob, QStringLiteral("after the rings"));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*bob, 1); }, kNetworkWaitMs)) << bob->logText();
    spinFor(200);
    EXPECT_EQ(bob->loggedCount("call", "ring_in"), 1);
    EXPECT_EQ(bob->state->calls().callLog().size(), 1);
    // The caller's end says hangup, but a call that Bob never answered is logged on his side as
    // noAnswer.
    EXPECT_EQ(bob->state->calls().callLog().first().reason, QStringLiteral("noAnswer"));
    EXPECT_EQ(lastData(*bob, "call", "ring_folded")->value("n", 0), 10); // logged at 1 and 10 of 49

    // Once the caller has been quiet a while, it rings again.
    ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] { return phaseOf(*bob) == CallPhase::idle; }));
    // Only Bob's clock moves. The offer that follows is dated by Alice's clock, now behind his by
    // this interval, and is still expected to ring.
    bob->clock.advance(CallEngine::kRingFoldMs);
    ringsAfter(*alice, *bob, QStringLiteral("later"));
}

TEST_F(CallsHostileTest, ACandidateFloodIsOneLineAndKeepsTheDiagnosticsLog)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    contact(*alice, *bob);
    contact(*bob, *alice);
    const auto both = {alice.get(), bob.get()};
    // A real call is set up first because the candidates have to carry the id of a call that is
    // running.
    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), false));
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << bob->logText();
    awaitTask(bob->state->calls().acceptIncoming());
    ASSERT_TRUE(pumpUntil(both, [&] {
        return phaseOf(*alice) == CallPhase::active && phaseOf(*bob) == CallPhase::active;
    })) << bob->logText();
    // A copy of the first line in the log, kept to find out at the end whether it was pushed out.
    const DiagEvent oldest = bob->state->eventLog().events().front();

    // More candidates than the log has lines, in full batches.
    const QString callId = alice->state->calls().engine().session->callId;
    constexpr int kBatches = 30;
    constexpr int kPerBatch = callbounds::kMaxQueuedCandidates;
    // Guards the test itself: with one log line per candidate the flood would overrun the ring and
    // drop the oldest event. If the ring grows or the batch limit shrinks, this stops the build
    // before the test can pass without proving anything.
    static_assert(kBatches * kPerBatch > EventLog::kRingSize);
    for (int b = 0; b < kBatches; ++b) {
        Json cands = Json::array();
        for (int i = 0; i < kPerBatch; ++i) {
            // The number runs on across batches, b * kPerBatch + i, so no two candidates are equal
            // and none can be dropped as a repeat.
            cands.push_back(Json{{"candidate",
                                     QStringLiteral("candidate:%1 1 udp 1 10.0.0.1 9 typ host")
                                         .arg(b * kPerBatch + i)
                                         .toStdString()},
                {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
        }
        sendCall(*alice, *bob,
            Json{{"op", "call"}, {"kind", "ice_batch"}, {"callId", callId.toStdString()}, {"cands", cands}});
    }
    fence(*alice, *bob, QStringLiteral("after the candidates"));
    // The totals are read only after the call has ended on both sides, and the fence before it
    // makes sure that all batches arrived while it was still running.
    bob->state->calls().engine().hangUp();
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*alice) != CallPhase::active; }));

    const auto events = bob->state->eventLog().events();
    EXPECT_EQ(events.front().line(), oldest.line());
    EXPECT_EQ(bob->loggedCount("call", "cand_in"), 0);
    ASSERT_EQ(bob->loggedCount("call", "cands"), 1);
    // At least, not exactly: host candidates of the call's own connection may be in the total as
    // well.
    EXPECT_GE(lastData(*bob, "call", "cands")->at("in").value("host", 0), kBatches * kPerBatch);
}

} // namespace
