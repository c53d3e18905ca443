// The group call engine: three and four members on fake WebRTC stacks, every control carried as
// encoded JSON bytes with the group header, on virtual time.
#include "call_harness.h"
#include "calls/call_bounds.h"

#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

namespace {

class GroupCallTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setInstance(&clock); }
    void TearDown() override { Clock::setInstance(nullptr); }

    std::vector<Client*> members(const QStringList& accounts)
    {
        bus.setGroup("g1", accounts);
        std::vector<Client*> out;
        for (const auto& account : accounts)
            out.push_back(&bus.add(account));
        return out;
    }

    static QStringList legPeers(const Client& c)
    {
        QStringList peers;
        for (const auto& [peer, leg] : c.group->legs)
            peers.append(peer);
        return peers;
    }

    static int sentTo(const Client& c, const char* kind, const QString& to)
    {
        int n = 0;
        for (const auto& control : c.sentOfKind(kind))
            if (control.value("to", std::string()) == to.toStdString())
                ++n;
        return n;
    }

    FakeClock clock;
    SignalBus bus{&clock};
};

TEST_F(GroupCallTest, ThreeMembersFormAMesh)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    Client& a = *m[0];
    Client& b = *m[1];
    Client& c = *m[2];

    EXPECT_TRUE(awaitTask(a.group->start("g1", false)));
    EXPECT_EQ(a.group->phase, GroupCallPhase::active);
    const QString cid = *a.group->cid;
    EXPECT_EQ(cid.size(), 16);
    EXPECT_FALSE(cid.contains('='));
    const Json invite = a.sent.front();
    EXPECT_EQ(invite,
        Json::parse(QStringLiteral(R"({"op":"gcall","kind":"invite","cid":"%1","gid":"g1"})")
                        .arg(cid)
                        .toStdString()));
    bus.settle();
    for (Client* other : {&b, &c}) {
        ASSERT_TRUE(other->group->infoFor("g1"));
        EXPECT_EQ(other->group->infoFor("g1")->cid, cid);
        EXPECT_EQ(other->group->infoFor("g1")->participants, QStringList{"aaaa"});
        EXPECT_EQ(*other->last("invite_in")->data,
            Json::parse(QStringLiteral(R"({"cid":"%1","video":false})").arg(cid).toStdString()));
    }
    // A second start in the same group is refused.
    EXPECT_FALSE(awaitTask(b.group->start("g1", false)));

    EXPECT_TRUE(awaitTask(b.group->join("g1")));
    bus.advance(1000);
    EXPECT_TRUE(awaitTask(c.group->join("g1")));
    bus.advance(1000);
    EXPECT_EQ(a.groupWakes.front(), "call"); // the invitation wakes the members
    EXPECT_EQ(b.groupWakes.front(), ""); // a join does not
    EXPECT_EQ(*b.last("join")->data,
        Json::parse(QStringLiteral(R"({"cid":"%1","peers":2})").arg(cid).toStdString()));

    EXPECT_EQ(legPeers(a), (QStringList{"bbbb", "cccc"}));
    EXPECT_EQ(legPeers(b), (QStringList{"aaaa", "cccc"}));
    EXPECT_EQ(legPeers(c), (QStringList{"aaaa", "bbbb"}));
    for (Client* x : {&a, &b, &c}) {
        EXPECT_EQ(x->group->connectedCount(), 2) << x->account.toStdString();
        EXPECT_EQ(x->group->infoFor("g1")->participants, (QStringList{"aaaa", "bbbb", "cccc"}));
        EXPECT_EQ(x->backend->openConnections(), 2);
    }
    // The joiner sends no offers: A and B offered to C, C answered each.
    EXPECT_EQ(sentTo(a, "offer", "cccc"), 1);
    EXPECT_EQ(sentTo(b, "offer", "cccc"), 1);
    EXPECT_TRUE(c.sentOfKind("offer").empty());
    EXPECT_EQ(sentTo(c, "answer", "aaaa"), 1);
    EXPECT_EQ(sentTo(c, "answer", "bbbb"), 1);
    const Json offer = a.sentOfKind("offer").back();
    Json keys = Json::array();
    for (auto& [key, value] : offer.items())
        keys.push_back(key);
    EXPECT_EQ(keys, Json::parse(R"(["op","kind","cid","gid","to","sdp"])"));
    const Json ice = a.sentOfKind("ice").front();
    keys = Json::array();
    for (auto& [key, value] : ice.items())
        keys.push_back(key);
    EXPECT_EQ(keys, Json::parse(R"(["op","kind","cid","gid","to","cands"])"));

    // B leaves; A and C keep their call, without B's leg.
    awaitTask(b.group->leave());
    EXPECT_EQ(b.group->phase, GroupCallPhase::idle);
    EXPECT_FALSE(b.group->gid);
    EXPECT_EQ(b.backend->liveTracks(), 0);
    EXPECT_EQ(b.backend->openConnections(), 0);
    bus.settle();
    EXPECT_EQ(legPeers(a), QStringList{"cccc"});
    EXPECT_EQ(a.group->infoFor("g1")->participants, (QStringList{"aaaa", "cccc"}));
    EXPECT_EQ(a.count("last_out"), 0);

    // C leaves too: A is alone, stays in the call, and notes it.
    awaitTask(c.group->leave());
    bus.settle();
    EXPECT_EQ(a.group->phase, GroupCallPhase::active);
    EXPECT_TRUE(a.group->legs.empty());
    EXPECT_EQ(a.count("last_out"), 1);
    awaitTask(a.group->leave());
    bus.settle();
    for (Client* x : {&a, &b, &c})
        EXPECT_FALSE(x->group->infoFor("g1")) << x->account.toStdString();
}

TEST_F(GroupCallTest, FourMembersOnVideoAndTheFifthIsRefused)
{
    auto m = members({"aaaa", "bbbb", "cccc", "dddd", "eeee"});
    EXPECT_TRUE(awaitTask(m[0]->group->start("g1", true)));
    EXPECT_EQ(m[0]->sent.front()["video"], true);
    EXPECT_TRUE(m[0]->group->localRenderer);
    EXPECT_EQ(m[0]->backend->mediaRequests.front()["video"],
        Json::parse(
            R"({"facingMode":"user","width":{"ideal":960},"height":{"ideal":540},"frameRate":{"ideal":20}})"));
    bus.settle();
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(awaitTask(m[i]->group->join("g1")));
        bus.advance(1000);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m[i]->group->connectedCount(), 3) << i;
        for (const auto& [peer, leg] : m[i]->group->legs) {
            ASSERT_TRUE(leg->renderer) << i; // every leg shows the other's camera
            EXPECT_TRUE(leg->renderer->source());
        }
    }
    EXPECT_FALSE(awaitTask(m[4]->group->join("g1")));
    EXPECT_EQ(*m[4]->last("join_refused")->data, Json::parse(R"({"why":"full","n":4})"));
    EXPECT_EQ(m[4]->group->phase, GroupCallPhase::idle);
}

TEST_F(GroupCallTest, VoiceCallLimitIsEight)
{
    auto m = members({"aaaa", "bbbb"});
    GroupCallInfo info;
    info.cid = "c1";
    for (int i = 0; i < 7; ++i)
        info.addParticipant(QStringLiteral("p%1").arg(i));
    m[1]->group->calls.insert("g1", info);
    EXPECT_TRUE(awaitTask(m[1]->group->join("g1")));
    awaitTask(m[1]->group->leave());
    info.addParticipant("p7");
    m[1]->group->calls.insert("g1", info);
    EXPECT_FALSE(awaitTask(m[1]->group->join("g1")));
    EXPECT_EQ(*m[1]->last("join_refused")->data, Json::parse(R"({"why":"full","n":8})"));
}

TEST_F(GroupCallTest, TwoMembersJoiningAtTheSameMomentStillConnect)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    Client& a = *m[0];
    Client& b = *m[1];
    Client& c = *m[2];
    EXPECT_TRUE(awaitTask(a.group->start("g1", false)));
    bus.settle();
    bus.hold(true);
    EXPECT_TRUE(awaitTask(c.group->join("g1")));
    EXPECT_TRUE(awaitTask(b.group->join("g1")));
    bus.hold(false);
    bus.advance(2000);
    for (Client* x : {&a, &b, &c}) {
        EXPECT_EQ(x->group->connectedCount(), 2) << x->account.toStdString();
        EXPECT_EQ(x->group->legs.size(), 2u);
    }
    // Both offered; the smaller account id kept its offer, the other answered it.
    EXPECT_EQ(sentTo(b, "offer", "cccc"), 1);
    EXPECT_EQ(sentTo(c, "offer", "bbbb"), 1);
    EXPECT_EQ(sentTo(c, "answer", "bbbb"), 1);
    EXPECT_EQ(sentTo(b, "answer", "cccc"), 0);
    // One live connection per leg.
    EXPECT_EQ(b.backend->openConnections(), 2);
    EXPECT_EQ(c.backend->openConnections(), 2);
}

TEST_F(GroupCallTest, SlowStacksStillEndWithOneConnectionPerLeg)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    for (Client* x : m)
        x->backend->operationDelayMs = 20;
    auto start = m[0]->group->start("g1", true);
    bus.advance(100);
    ASSERT_EQ(m[0]->group->phase, GroupCallPhase::active);
    bus.hold(true);
    auto joinC = m[2]->group->join("g1");
    auto joinB = m[1]->group->join("g1");
    bus.advance(100);
    bus.hold(false);
    bus.advance(3000);
    for (Client* x : m) {
        EXPECT_EQ(x->group->connectedCount(), 2) << x->account.toStdString();
        EXPECT_EQ(x->backend->openConnections(), 2) << x->account.toStdString();
    }
}

// Leaving while the devices are still opening for a start or a join: the call was never entered, so
// nobody is told of a leave, and the start or join gives up.
TEST_F(GroupCallTest, LeavingBeforeTheDevicesOpenTellsNobody)
{
    auto m = members({"aaaa", "bbbb"});
    Client& a = *m[0];
    Client& b = *m[1];
    EXPECT_TRUE(awaitTask(a.group->start("g1", false)));
    bus.settle();

    b.backend->operationDelayMs = 50;
    auto join = b.group->join("g1");
    ASSERT_FALSE(join.isReady());
    awaitTask(b.group->leave());
    bus.advance(1000);
    EXPECT_FALSE(awaitTask(std::move(join)));
    EXPECT_TRUE(b.sentOfKind("leave").empty());
    EXPECT_TRUE(b.sentOfKind("join").empty());
    EXPECT_EQ(b.count("leave"), 0);
    EXPECT_EQ(b.group->phase, GroupCallPhase::idle);
    EXPECT_EQ(b.backend->liveTracks(), 0);
    EXPECT_EQ(b.group->infoFor("g1")->participants, QStringList{"aaaa"});
    EXPECT_EQ(a.group->infoFor("g1")->participants, QStringList{"aaaa"});

    // The same for a start in another group: no invitation, no leave.
    bus.setGroup("g2", {"aaaa", "bbbb"});
    auto start = b.group->start("g2", true);
    ASSERT_FALSE(start.isReady());
    awaitTask(b.group->leave());
    bus.advance(1000);
    EXPECT_FALSE(awaitTask(std::move(start)));
    EXPECT_TRUE(b.sent.empty());
    EXPECT_FALSE(b.group->infoFor("g2"));
    EXPECT_FALSE(a.group->infoFor("g2"));
    EXPECT_EQ(b.backend->liveTracks(), 0);
}

TEST_F(GroupCallTest, ControlsAreCheckedAgainstTheCallAndItsParticipants)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    Client& a = *m[0];
    Client& b = *m[1];
    Client& c = *m[2];
    EXPECT_TRUE(awaitTask(a.group->start("g1", false)));
    bus.settle();
    EXPECT_TRUE(awaitTask(b.group->join("g1")));
    bus.advance(1000);
    const QString cid = *a.group->cid;

    // An offer addressed to B is ignored by C, who is not in the call anyway.
    EXPECT_EQ(c.backend->connections.size(), 0u);

    // A leave that names another call removes nobody.
    auto leave = a.group->handleCtl("bbbb", Json::parse(R"({"kind":"leave","cid":"other","gid":"g1"})"));
    EXPECT_EQ(a.group->infoFor("g1")->participants, (QStringList{"aaaa", "bbbb"}));
    EXPECT_EQ(a.group->legs.size(), 1u);
    // A join that names another call is not recorded.
    auto join = a.group->handleCtl("cccc", Json::parse(R"({"kind":"join","cid":"other","gid":"g1"})"));
    EXPECT_EQ(a.group->infoFor("g1")->participants, (QStringList{"aaaa", "bbbb"}));

    // An offer from someone who never joined gets no answer and no leg.
    Json offer = Json::object();
    offer["kind"] = "offer";
    offer["cid"] = cid;
    offer["gid"] = "g1";
    offer["to"] = "aaaa";
    offer["sdp"] = Json{{"type", "offer"}, {"sdp", "v=0\r\no=- pcx 1 IN IP4 127.0.0.1\r\n"}};
    auto stranger = a.group->handleCtl("mallory", offer);
    bus.settle();
    EXPECT_EQ(a.group->legs.size(), 1u);
    EXPECT_EQ(sentTo(a, "answer", "mallory"), 0);

    // Malformed controls are ignored.
    for (const char* text :
        {R"({"kind":"invite","cid":5,"gid":"g1"})", R"({"kind":"invite","gid":"g1"})", R"([1,2])"})
        auto task = a.group->handleCtl("bbbb", Json::parse(text));
    EXPECT_EQ(a.group->infoFor("g1")->cid, cid);
}

TEST_F(GroupCallTest, KnownCallsTable)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    Client& a = *m[0];
    // A join for a call never announced: recorded with the joiner alone, as a voice call.
    auto join = a.group->handleCtl("bbbb", Json::parse(R"({"kind":"join","cid":"c1","gid":"g1"})"));
    ASSERT_TRUE(a.group->infoFor("g1"));
    EXPECT_EQ(a.group->infoFor("g1")->participants, QStringList{"bbbb"});
    EXPECT_FALSE(a.group->infoFor("g1")->video);
    // A second invite replaces the known call.
    auto invite
        = a.group->handleCtl("cccc", Json::parse(R"({"kind":"invite","cid":"c2","gid":"g1","video":true})"));
    EXPECT_EQ(a.group->infoFor("g1")->cid, "c2");
    EXPECT_TRUE(a.group->infoFor("g1")->video);
    EXPECT_EQ(a.group->infoFor("g1")->participants, QStringList{"cccc"});
    // The last known participant leaving forgets the call.
    auto leave = a.group->handleCtl("cccc", Json::parse(R"({"kind":"leave","cid":"c2","gid":"g1"})"));
    EXPECT_FALSE(a.group->infoFor("g1"));
    // Without an account id nothing starts.
    Client& nobody = bus.add("");
    nobody.group.reset(new GroupCallEngine(
        nobody.backend, {.sendCtl = nullptr, .iceServers = nullptr, .log = nullptr, .myAccountId = []() {
                             return std::optional<QString>();
                         }}));
    EXPECT_FALSE(awaitTask(nobody.group->start("g1", false)));
}

TEST_F(GroupCallTest, EndedCallsStayEndedAndTheUsersCallKeepsItsGroup)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    Client& a = *m[0];
    const auto control = [](const char* kind, const QString& cid) {
        return Json{{"kind", kind}, {"cid", cid}, {"gid", "g1"}};
    };
    // A call that ended is not brought back by a late or replayed invite or join.
    auto invite = a.group->handleCtl("bbbb", control("invite", "c1"));
    auto leave = a.group->handleCtl("bbbb", control("leave", "c1"));
    ASSERT_FALSE(a.group->infoFor("g1"));
    auto replay = a.group->handleCtl("bbbb", control("invite", "c1"));
    auto lateJoin = a.group->handleCtl("cccc", control("join", "c1"));
    EXPECT_FALSE(a.group->infoFor("g1"));
    EXPECT_EQ(a.count("invite_ignored"), 1);
    // Long after, the same id is a call again.
    clock.advance(GroupCallEngine::kRecentlyEndedMs + 1);
    auto later = a.group->handleCtl("bbbb", control("invite", "c1"));
    ASSERT_TRUE(a.group->infoFor("g1"));
    // The same invite again keeps who joined.
    auto join = a.group->handleCtl("cccc", control("join", "c1"));
    auto repeat = a.group->handleCtl("bbbb", control("invite", "c1"));
    EXPECT_EQ(a.group->infoFor("g1")->participants, (QStringList{"bbbb", "cccc"}));
    // Ids beyond their length are nobody's.
    const QString longId(callbounds::kMaxCallIdLength + 1, QLatin1Char('c'));
    auto tooLong = a.group->handleCtl("bbbb", control("invite", longId));
    EXPECT_EQ(a.group->infoFor("g1")->cid, "c1");

    // The call the user is in keeps its group: another invite there is not taken.
    ASSERT_TRUE(awaitTask(a.group->join("g1")));
    auto steer = a.group->handleCtl("bbbb", control("invite", "c2"));
    EXPECT_EQ(a.group->infoFor("g1")->cid, "c1");
    EXPECT_EQ(*a.group->cid, "c1");
}

TEST_F(GroupCallTest, CandidatesQueuedForALegAreBounded)
{
    auto m = members({"aaaa", "bbbb"});
    Client& a = *m[0];
    EXPECT_TRUE(awaitTask(a.group->start("g1", false)));
    bus.settle();
    bus.hold(true); // A's offer to B waits: its leg has no remote description yet
    auto join = a.group->handleCtl("bbbb", Json{{"kind", "join"}, {"cid", *a.group->cid}, {"gid", "g1"}});
    bus.advance(500);
    ASSERT_EQ(a.group->legs.size(), 1u);
    auto leg = a.group->legs.front().second;
    ASSERT_FALSE(leg->remoteDescriptionSet);
    const auto ice = [&](int count, int length) {
        Json cands = Json::array();
        for (int i = 0; i < count; ++i)
            cands.push_back(Json{{"candidate", std::string(size_t(length), 'c')}, {"sdpMid", "0"}});
        return Json{{"kind", "ice"}, {"cid", *a.group->cid}, {"gid", "g1"}, {"to", "aaaa"}, {"cands", cands}};
    };
    auto tooLong = a.group->handleCtl("bbbb", ice(1, callbounds::kMaxCandidateLength + 1));
    EXPECT_TRUE(leg->pendingCandidates.empty());
    auto many = a.group->handleCtl("bbbb", ice(1000, 10));
    EXPECT_EQ(leg->pendingCandidates.size(), size_t(callbounds::kMaxQueuedCandidates));
    leg->pendingCandidates.clear();
    auto large = a.group->handleCtl("bbbb", ice(100, callbounds::kMaxCandidateLength - 1));
    EXPECT_EQ(qint64(leg->pendingCandidates.size()),
        callbounds::kMaxQueuedCandidateBytes / callbounds::kMaxCandidateLength);
}

TEST_F(GroupCallTest, TogglesAndShutdown)
{
    auto m = members({"aaaa", "bbbb"});
    Client& a = *m[0];
    EXPECT_TRUE(awaitTask(a.group->start("g1", false)));
    a.group->toggleCamera(); // voice call: nothing
    EXPECT_TRUE(a.group->cameraOn);
    awaitTask(a.group->flipCamera());
    a.group->toggleMute();
    EXPECT_TRUE(a.group->muted);
    EXPECT_FALSE(a.backend->capturedTracks.front()->enabled());
    a.group->toggleSpeaker();
    EXPECT_FALSE(a.group->speakerOn);
    awaitTask(a.group->shutdown());
    EXPECT_EQ(a.group->phase, GroupCallPhase::idle);
    EXPECT_TRUE(a.group->calls.isEmpty());
    EXPECT_EQ(a.backend->liveTracks(), 0);
    bus.settle();
    EXPECT_TRUE(a.sentOfKind("leave").empty()); // shutdown tells nobody

    // Start resets the controls; a failed capture leaves the engine idle.
    EXPECT_TRUE(awaitTask(a.group->start("g1", true)));
    EXPECT_FALSE(a.group->muted);
    EXPECT_TRUE(a.group->speakerOn);
    a.group->toggleCamera();
    EXPECT_FALSE(a.group->cameraOn);
    EXPECT_FALSE(a.backend->capturedTracks.back()->enabled());
    awaitTask(a.group->leave());
    a.backend->failUserMedia = true;
    EXPECT_THROW(awaitTask(a.group->start("g2", false)), RtcError);
    EXPECT_EQ(a.group->phase, GroupCallPhase::idle);
    EXPECT_FALSE(a.group->gid);
}

TEST_F(GroupCallTest, FailedLegIsClosedAndOthersGoOn)
{
    auto m = members({"aaaa", "bbbb", "cccc"});
    EXPECT_TRUE(awaitTask(m[0]->group->start("g1", false)));
    bus.settle();
    EXPECT_TRUE(awaitTask(m[1]->group->join("g1")));
    bus.advance(1000);
    EXPECT_TRUE(awaitTask(m[2]->group->join("g1")));
    bus.advance(1000);
    auto legToB = m[0]->group->legs.front().second;
    std::static_pointer_cast<FakePeerConnection>(legToB->pc)->reportState(RtcPeerConnectionState::Failed);
    EXPECT_EQ(m[0]->group->legs.size(), 1u);
    EXPECT_EQ(m[0]->group->legs.front().first, "cccc");
    EXPECT_EQ(m[0]->group->phase, GroupCallPhase::active);
    EXPECT_EQ(m[0]->count("leg_down"), 1);
}

TEST_F(GroupCallTest, EmptyIceListFallsBackToOneStunEntry)
{
    auto m = members({"aaaa", "bbbb"});
    EXPECT_TRUE(awaitTask(m[0]->group->start("g1", false)));
    bus.settle();
    EXPECT_TRUE(awaitTask(m[1]->group->join("g1")));
    bus.advance(1000);
    const Json servers = m[0]->backend->configurations.back()["iceServers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(servers[0]["urls"].get<std::string>().starts_with("stun:"));
}

} // namespace
