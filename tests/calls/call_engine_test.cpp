// The one-to-one call engine on fake WebRTC stacks and virtual time: engines talk through a bus that
// encodes every control as JSON bytes.
#include "call_harness.h"
#include "calls/call_bounds.h"
#include "calls/call_failure.h"

#include <QRegularExpression>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

class CallEngineTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setInstance(&clock); }
    void TearDown() override { Clock::setInstance(nullptr); }

    // A calls B and B answers; both reach active.
    void connect(Client& a, Client& b, bool video = false)
    {
        auto start = a.call->startCall(b.account, video);
        bus.settle();
        ASSERT_EQ(b.call->phase, CallPhase::incoming);
        auto accept = b.call->accept();
        bus.advance(1000);
        ASSERT_EQ(a.call->phase, CallPhase::active);
        ASSERT_EQ(b.call->phase, CallPhase::active);
    }

    FakeClock clock;
    SignalBus bus{&clock};
};

Json keysOf(const Json& object)
{
    Json keys = Json::array();
    for (auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

TEST_F(CallEngineTest, VoiceCallRingsConnectsAndHangsUp)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");

    auto start = a.call->startCall("bbbb");
    EXPECT_EQ(a.call->phase, CallPhase::outgoing);
    ASSERT_TRUE(a.call->session);
    const QString callId = a.call->session->callId;
    EXPECT_EQ(callId.size(), 16);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(callId).hasMatch());
    EXPECT_EQ(a.ring->played, QStringList{"audio/ringback.wav"});
    EXPECT_TRUE(a.ring->looping);
    EXPECT_EQ(a.ring->pulses, 0); // no haptics for the ringback
    bus.settle();

    // The offer on the wire, keys in order.
    const auto offers = a.sentOfKind("offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(keysOf(offers[0]), Json::parse(R"(["op","kind","callId","sdp","video","show","ts"])"));
    EXPECT_EQ(offers[0]["op"], "call");
    EXPECT_EQ(keysOf(offers[0]["sdp"]), Json::parse(R"(["type","sdp"])"));
    EXPECT_EQ(offers[0]["sdp"]["type"], "offer");
    EXPECT_EQ(offers[0]["video"], false);
    EXPECT_EQ(offers[0]["show"], true);
    EXPECT_EQ(offers[0]["ts"], clock.nowMs() / 1000);
    ASSERT_TRUE(a.last("dtls_fp"));
    EXPECT_EQ(a.last("dtls_fp")->data->at("fp").get<std::string>().size(), 11u);
    EXPECT_EQ(a.last("start_out")->data,
        Json::parse(QStringLiteral(R"({"call":"%1","video":false})").arg(callId.left(8)).toStdString()));

    // The callee rings.
    EXPECT_EQ(b.call->phase, CallPhase::incoming);
    EXPECT_EQ(b.call->session->callId, callId);
    EXPECT_TRUE(b.call->session->incoming);
    EXPECT_EQ(b.ringtoneAsks, QStringList{"aaaa/show"});
    EXPECT_EQ(b.ring->played, QStringList{"audio/ringtone.wav"});
    EXPECT_EQ(b.raised, 1);
    EXPECT_EQ(b.ring->pulses, 1);
    bus.advance(2400);
    EXPECT_EQ(b.ring->pulses, 3); // one now, one every 1200 ms

    auto accept = b.call->accept();
    EXPECT_EQ(b.call->phase, CallPhase::connecting);
    EXPECT_EQ(b.lowered, 1);
    bus.settle();
    EXPECT_EQ(a.call->phase, CallPhase::connecting);
    EXPECT_EQ(a.lowered, 1);
    EXPECT_EQ(a.sentOfKind("answered").size(), 1u);
    bus.advance(500);
    EXPECT_EQ(a.call->phase, CallPhase::active);
    EXPECT_EQ(b.call->phase, CallPhase::active);
    EXPECT_TRUE(a.call->session->connectedAt);
    EXPECT_EQ(a.count("connected"), 1);
    EXPECT_FALSE(a.sentOfKind("ice_batch").empty());
    EXPECT_EQ(b.backend->liveTracks(), 1); // the microphone only

    // 61.9 s later A hangs up.
    bus.advance(61'900 - 500, 100);
    a.call->hangUp();
    EXPECT_EQ(a.call->phase, CallPhase::idle); // own hang-up of a connected call: no ended screen
    EXPECT_FALSE(a.call->session);
    EXPECT_EQ(a.call->endReason, CallEndReason::hangup);
    bus.settle();
    EXPECT_EQ(b.call->phase, CallPhase::ended);
    EXPECT_EQ(b.call->endReason, CallEndReason::hangup);
    bus.advance(2190);
    EXPECT_EQ(b.call->phase, CallPhase::ended);
    bus.advance(20);
    EXPECT_EQ(b.call->phase, CallPhase::idle);
    EXPECT_FALSE(b.call->session);
    EXPECT_FALSE(b.call->endReason);

    ASSERT_EQ(a.ended.size(), 1u);
    EXPECT_EQ(a.ended[0].reason, CallEndReason::hangup);
    EXPECT_EQ(a.ended[0].duration, 61);
    ASSERT_EQ(b.ended.size(), 1u);
    EXPECT_EQ(b.ended[0].reason, CallEndReason::hangup);
    EXPECT_TRUE(b.ended[0].session.incoming);
    for (Client* c : {&a, &b}) {
        EXPECT_EQ(c->backend->liveTracks(), 0);
        EXPECT_EQ(c->backend->openConnections(), 0);
    }
}

// Each row: how the call ends, and what each side then shows and reports.
struct EndCase {
    const char* name;
    std::function<void(SignalBus&, Client& a, Client& b, Client& c)> run;
    CallEndReason callerReason;
    CallPhase callerPhase; // right after the end
    CallEndReason calleeReason;
    CallPhase calleePhase;
};

TEST_F(CallEngineTest, EveryEndReasonOnBothSides)
{
    const std::vector<EndCase> cases = {
        {"callee declines",
            [](SignalBus& bus, Client&, Client& b, Client&) {
                b.call->reject();
                bus.settle();
            },
            CallEndReason::declined, CallPhase::ended, CallEndReason::declined, CallPhase::idle},
        {"caller gives up",
            [](SignalBus& bus, Client& a, Client&, Client&) {
                a.call->hangUp();
                bus.settle();
            },
            CallEndReason::hangup, CallPhase::ended, CallEndReason::noAnswer, CallPhase::ended},
        {"nobody answers in 45 s",
            [](SignalBus& bus, Client&, Client&, Client&) { bus.advance(CallEngine::kRingTimeoutMs, 1000); },
            CallEndReason::noAnswer, CallPhase::ended, CallEndReason::noAnswer, CallPhase::ended},
        {"callee busy with another call", [](SignalBus&, Client&, Client&, Client&) {}, CallEndReason::busy,
            CallPhase::ended, CallEndReason::hangup, CallPhase::active},
        {"connected, callee hangs up",
            [](SignalBus& bus, Client&, Client& b, Client&) {
                auto accept = b.call->accept();
                bus.advance(1000);
                b.call->hangUp();
                bus.settle();
            },
            CallEndReason::hangup, CallPhase::ended, CallEndReason::hangup, CallPhase::idle},
        {"connection fails",
            [](SignalBus& bus, Client& a, Client& b, Client&) {
                auto accept = b.call->accept();
                bus.advance(1000);
                a.backend->lastConnection()->reportState(RtcPeerConnectionState::Failed);
                bus.settle();
            },
            CallEndReason::failed, CallPhase::ended, CallEndReason::failed, CallPhase::ended},
        {"no media path within 30 s",
            [](SignalBus& bus, Client& a, Client& b, Client&) {
                a.backend->autoConnect = false;
                b.backend->autoConnect = false;
                auto accept = b.call->accept();
                bus.advance(CallEngine::kConnectTimeoutMs + 1000, 500);
            },
            CallEndReason::failed, CallPhase::ended, CallEndReason::failed, CallPhase::ended},
        {"callee cannot answer",
            [](SignalBus& bus, Client&, Client& b, Client&) {
                b.backend->failCreateAnswer = true;
                auto accept = b.call->accept();
                bus.settle();
            },
            CallEndReason::failed, CallPhase::ended, CallEndReason::failed, CallPhase::ended},
        {"caller cannot apply the answer",
            [](SignalBus& bus, Client& a, Client& b, Client&) {
                a.backend->failSetRemoteDescription = true;
                auto accept = b.call->accept();
                bus.settle();
            },
            CallEndReason::failed, CallPhase::ended, CallEndReason::failed, CallPhase::ended},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeClock local;
        Clock::setInstance(&local);
        SignalBus rowBus(&local);
        Client& a = rowBus.add("aaaa");
        Client& b = rowBus.add("bbbb");
        Client& c = rowBus.add("cccc");
        const bool busyCase = QString::fromLatin1(row.name).contains(QLatin1String("busy"));
        if (busyCase) {
            auto other = c.call->startCall("bbbb");
            rowBus.settle();
            auto accept = b.call->accept();
            rowBus.advance(1000);
            ASSERT_EQ(b.call->phase, CallPhase::active);
        }
        auto start = a.call->startCall("bbbb");
        rowBus.settle();
        if (!busyCase) {
            ASSERT_EQ(b.call->phase, CallPhase::incoming);
        }
        row.run(rowBus, a, b, c);

        EXPECT_EQ(a.call->endReason, row.callerReason);
        EXPECT_EQ(a.call->phase, row.callerPhase);
        if (busyCase) {
            EXPECT_EQ(b.count("busy_reply"), 1);
            EXPECT_EQ(b.call->phase, CallPhase::active);
            EXPECT_EQ(b.call->session->peer, "cccc");
            EXPECT_TRUE(b.ended.empty());
        } else {
            EXPECT_EQ(b.call->endReason, row.calleeReason);
            EXPECT_EQ(b.call->phase, row.calleePhase);
            ASSERT_EQ(b.ended.size(), 1u);
            EXPECT_EQ(b.ended[0].reason, row.calleeReason);
        }
        ASSERT_EQ(a.ended.size(), 1u);
        EXPECT_EQ(a.ended[0].reason, row.callerReason);

        // Later traffic (the answering "end" and any retries) reports nothing twice, and the
        // ended display gives way to idle after 2200 ms.
        rowBus.advance(CallEngine::kEndedDisplayMs + 100, 100);
        EXPECT_EQ(a.ended.size(), 1u);
        EXPECT_EQ(a.call->phase, CallPhase::idle);
        EXPECT_EQ(a.backend->liveTracks(), 0);
        EXPECT_EQ(a.backend->openConnections(), 0);
        if (!busyCase) {
            EXPECT_EQ(b.ended.size(), 1u);
            EXPECT_EQ(b.call->phase, CallPhase::idle);
            EXPECT_EQ(b.backend->liveTracks(), 0);
            EXPECT_EQ(b.backend->openConnections(), 0);
        }
        Clock::setInstance(&clock);
    }
}

TEST_F(CallEngineTest, FailuresTellThePeerAndLog)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    a.backend->failUserMedia = true;
    auto start = a.call->startCall("bbbb", true);
    bus.settle();
    EXPECT_EQ(a.call->endReason, CallEndReason::failed);
    // The device that would not open is named in the log, from which the screen tells the user.
    ASSERT_TRUE(a.last("media_fail"));
    EXPECT_EQ(a.last("media_fail")->category, "error");
    ASSERT_TRUE(a.last("call_offer_fail"));
    EXPECT_EQ(a.last("call_offer_fail")->category, "error");
    EXPECT_EQ(a.sentOfKind("end").back()["reason"], "failed");
    EXPECT_EQ(b.call->phase, CallPhase::idle); // an "end" for a call it never saw
    EXPECT_EQ(a.ended.size(), 1u);
    EXPECT_EQ(a.ended[0].duration, 0);
}

TEST_F(CallEngineTest, AnsweringWithoutAMicrophoneFailsOnBothSidesAndSaysWhyHere)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    b.backend->noMicrophone = true;
    auto start = a.call->startCall("bbbb");
    bus.settle();
    auto accept = b.call->accept();
    bus.settle();
    ASSERT_EQ(b.ended.size(), 1u);
    EXPECT_EQ(b.ended[0].reason, CallEndReason::failed);
    EXPECT_EQ(b.ended[0].session.failure, QStringLiteral("no microphone"));
    EXPECT_EQ(b.sentOfKind("end").back()["reason"], "failed");
    // The caller was still ringing: the end keeps its reason rather than reading as no answer.
    ASSERT_EQ(a.ended.size(), 1u);
    EXPECT_EQ(a.ended[0].reason, CallEndReason::failed);
    EXPECT_FALSE(a.ended[0].session.failure);
    EXPECT_EQ(a.call->endReason, CallEndReason::failed);
}

TEST_F(CallEngineTest, ThePeersEndReasonIsKept)
{
    struct Row {
        const char* reason; // null: no "reason" key
        bool connected;
        CallEndReason callerEnds;
    };
    const Row rows[] = {
        {"failed", false, CallEndReason::failed},
        {"unreachable", false, CallEndReason::unreachable},
        {"busy", false, CallEndReason::busy},
        {"timeout", false, CallEndReason::noAnswer},
        {"hangup", false, CallEndReason::noAnswer},
        {"something new", false, CallEndReason::noAnswer}, // an unknown reason still ends the call
        {nullptr, false, CallEndReason::noAnswer},
        {"failed", true, CallEndReason::failed},
        {"hangup", true, CallEndReason::hangup},
        {"unreachable", true, CallEndReason::hangup},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason ? row.reason : "none");
        Client& a = bus.add(QStringLiteral("a%1").arg(n));
        Client& b = bus.add(QStringLiteral("b%1").arg(n++));
        if (row.connected) {
            connect(a, b);
        } else {
            auto start = a.call->startCall(b.account);
            bus.settle();
        }
        Json end = Json{{"op", "call"}, {"kind", "end"}, {"callId", a.call->session->callId}};
        if (row.reason)
            end["reason"] = row.reason;
        auto task = a.call->handleCtl(b.account, end);
        ASSERT_EQ(a.ended.size(), 1u);
        EXPECT_EQ(a.ended[0].reason, row.callerEnds);
        EXPECT_EQ(a.call->phase, CallPhase::ended);
        bus.advance(CallEngine::kEndedDisplayMs + 100, 100);
    }
}

TEST(CallMediaFailure, TheUserIsToldWhichDeviceAndWhy)
{
    struct Case {
        bool video;
        const char* error;
        const char* text;
    };
    const Case cases[] = {
        {false, "no microphone", "Call ended: no microphone found"},
        {true, "no camera", "Call ended: no camera found"},
        {true, "no microphone", "Call ended: no microphone found"},
        {false, "microphone unavailable", "Call ended: the microphone could not be opened"},
        {true, "camera unavailable", "Call ended: the camera could not be opened"},
        {false, "no capture device", "Call ended: no microphone found"},
        {true, "device busy", "Call ended: the camera or microphone could not be opened"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(callMediaFailureText(c.video, QString::fromLatin1(c.error)), QString::fromLatin1(c.text))
            << c.error;
}

TEST_F(CallEngineTest, OfferAge)
{
    struct Row {
        const char* name;
        Json ts; // null: no "ts" key
        bool rings;
    };
    const qint64 now = clock.nowMs() / 1000;
    const std::vector<Row> rows = {
        {"91 s old", now - 91, false},
        {"90 s old", now - 90, true},
        {"30 s ahead", now + 30, true},
        {"60 s ahead", now + callbounds::kMaxOfferSkewSeconds, true},
        {"61 s ahead", now + callbounds::kMaxOfferSkewSeconds + 1, false},
        {"fraction", now - 89.1, true},
        {"not a number", "soon", false},
        {"absent", nullptr, true},
        // Beyond any clock: stale, not a conversion out of range.
        {"far past", -1e300, false},
        {"far future", 1e19, false},
        {"largest whole number", Json(std::numeric_limits<std::uint64_t>::max()), false},
        {"most negative whole number", Json(std::numeric_limits<std::int64_t>::min()), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignalBus rowBus(&clock);
        Client& b = rowBus.add("bbbb");
        Json offer = Json::parse(R"({"op":"call","kind":"offer","callId":"0123456789abcdef",
                                     "sdp":{"type":"offer","sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n"},
                                     "video":false,"show":true})");
        if (!row.ts.is_null())
            offer["ts"] = row.ts;
        auto task = b.call->handleCtl("aaaa", json::parse(json::dump(offer)));
        EXPECT_EQ(b.call->phase, row.rings ? CallPhase::incoming : CallPhase::idle);
        if (QString::fromLatin1(row.name) == QLatin1String("91 s old")) {
            ASSERT_TRUE(b.last("offer_stale"));
            EXPECT_EQ(*b.last("offer_stale")->data, Json::parse(R"({"age":91})"));
        }
        if (QString::fromLatin1(row.name) == QLatin1String("61 s ahead")) {
            ASSERT_TRUE(b.last("offer_future"));
            EXPECT_EQ(*b.last("offer_future")->data, Json::parse(R"({"age":-61})"));
        }
        if (QString::fromLatin1(row.name) == QLatin1String("far future")) {
            ASSERT_TRUE(b.last("offer_future"));
            EXPECT_LT(b.last("offer_future")->data->at("age").get<double>(), -9e18);
        }
    }
}

TEST_F(CallEngineTest, MalformedOffersAreIgnoredQuietly)
{
    Client& b = bus.add("bbbb");
    for (const char* text : {R"({"op":"call","kind":"offer","callId":"x1"})",
             R"({"op":"call","kind":"offer","callId":"x1","sdp":"v=0"})",
             R"({"op":"call","kind":"offer","callId":"x1","sdp":{"type":"offer","sdp":5}})",
             R"({"op":"call","kind":"offer","callId":7,"sdp":{"type":"offer","sdp":"v=0"}})",
             R"({"op":"call","callId":"x1","sdp":{"type":"offer","sdp":"v=0"}})"}) {
        auto task = b.call->handleCtl("aaaa", Json::parse(text));
        EXPECT_EQ(b.call->phase, CallPhase::idle) << text;
    }
    EXPECT_TRUE(b.logs.empty());
}

TEST_F(CallEngineTest, SecondOffersWhileRingingAndDuringTheEndedDisplay)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    Client& c = bus.add("cccc");
    auto start = a.call->startCall("bbbb");
    bus.settle();
    const QString first = b.call->session->callId;

    // The same offer again changes nothing; another call gets "busy" with its own id.
    auto again = b.call->handleCtl("aaaa", a.sentOfKind("offer").front());
    EXPECT_EQ(b.call->session->callId, first);
    EXPECT_EQ(b.ring->played.size(), 1);
    auto other = c.call->startCall("bbbb");
    bus.settle();
    ASSERT_EQ(b.sentOfKind("busy").size(), 1u);
    EXPECT_EQ(b.sentOfKind("busy")[0]["callId"], c.sent.front()["callId"]);
    EXPECT_EQ(c.call->endReason, CallEndReason::busy);

    // A gives up; during B's ended display C calls again and B rings at once.
    a.call->hangUp();
    bus.settle();
    ASSERT_EQ(b.call->phase, CallPhase::ended);
    bus.advance(CallEngine::kEndedDisplayMs + 100, 100); // C's own ended display
    b.call->shutdown();
    bus.settle();
    auto third = a.call->startCall("bbbb");
    bus.settle();
    a.call->hangUp();
    bus.settle();
    ASSERT_EQ(b.call->phase, CallPhase::ended);
    bus.advance(1000);
    auto fourth = c.call->startCall("bbbb");
    bus.settle();
    EXPECT_EQ(b.call->phase, CallPhase::incoming);
    EXPECT_EQ(b.call->session->peer, "cccc");
    EXPECT_FALSE(b.call->endReason);
    bus.advance(CallEngine::kEndedDisplayMs, 100); // the old display timer no longer fires
    EXPECT_EQ(b.call->phase, CallPhase::incoming);
}

TEST_F(CallEngineTest, GlareEndsBothCallsAsBusy)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    auto fromA = a.call->startCall("bbbb");
    auto fromB = b.call->startCall("aaaa");
    bus.settle();
    for (Client* c : {&a, &b}) {
        EXPECT_EQ(c->call->endReason, CallEndReason::busy);
        ASSERT_EQ(c->ended.size(), 1u);
        EXPECT_EQ(c->ended[0].reason, CallEndReason::busy);
        EXPECT_EQ(c->count("busy_reply"), 1);
    }
    bus.advance(CallEngine::kEndedDisplayMs + 100, 100);
    for (Client* c : {&a, &b}) {
        EXPECT_EQ(c->call->phase, CallPhase::idle);
        EXPECT_EQ(c->backend->liveTracks(), 0);
        EXPECT_EQ(c->ended.size(), 1u);
    }
}

TEST_F(CallEngineTest, ControlsFromAnyoneButThePeerAreIgnored)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    connect(a, b);
    const QString callId = a.call->session->callId;
    for (const char* kind : {"end", "reject", "busy", "vreq", "answered"}) {
        Json control = Json::object();
        control["op"] = "call";
        control["kind"] = kind;
        control["callId"] = callId;
        if (QLatin1String(kind) == QLatin1String("end"))
            control["reason"] = "hangup";
        auto task = b.call->handleCtl("mallory", control);
    }
    EXPECT_EQ(b.call->phase, CallPhase::active);
    EXPECT_FALSE(b.call->peerWantsVideo);
    EXPECT_TRUE(b.ended.empty());
}

TEST_F(CallEngineTest, CalleeOnTwoDevices)
{
    Client& a = bus.add("aaaa");
    Client& b1 = bus.add("bbbb");
    Client& b2 = bus.add("bbbb");
    auto start = a.call->startCall("bbbb");
    bus.settle();
    ASSERT_EQ(b1.call->phase, CallPhase::incoming);
    ASSERT_EQ(b2.call->phase, CallPhase::incoming);
    auto accept = b1.call->accept();
    bus.advance(1000);
    EXPECT_EQ(a.call->phase, CallPhase::active);
    EXPECT_EQ(b1.call->phase, CallPhase::active);
    EXPECT_EQ(b2.call->endReason, CallEndReason::hangup);
    ASSERT_TRUE(b2.last("ring_cancelled"));
    EXPECT_EQ(b2.last("ring_cancelled")->data->at("why"), "answered_elsewhere");
    ASSERT_EQ(b2.ended.size(), 1u);
    EXPECT_FALSE(b2.ended[0].session.connectedAt);
    EXPECT_EQ(b2.ended[0].duration, 0);
    EXPECT_EQ(b2.lowered, 1);
}

TEST_F(CallEngineTest, ShutdownSettlesTheEngine)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    auto start = a.call->startCall("bbbb");
    bus.settle();
    a.call->shutdown();
    EXPECT_EQ(a.call->phase, CallPhase::ended); // not connected: the ended display still shows
    EXPECT_EQ(a.sentOfKind("end").back()["reason"], "hangup");
    a.call->shutdown(); // in ended: "end" once more, nothing reported twice
    EXPECT_EQ(a.sentOfKind("end").size(), 2u);
    EXPECT_EQ(a.ended.size(), 1u);
    EXPECT_EQ(a.ended[0].reason, CallEndReason::hangup);
    bus.settle();
    EXPECT_EQ(b.call->endReason, CallEndReason::noAnswer);

    bus.advance(CallEngine::kEndedDisplayMs + 100, 100);
    connect(a, b);
    a.call->shutdown();
    EXPECT_EQ(a.call->phase, CallPhase::idle);
}

TEST_F(CallEngineTest, CallTornDownWhileTheDevicesOpenLeavesNothingOpen)
{
    Client& a = bus.add("aaaa");
    bus.add("bbbb");
    a.backend->operationDelayMs = 1000;
    auto start = a.call->startCall("bbbb", true);
    bus.advance(500);
    a.call->hangUp();
    bus.advance(5000);
    EXPECT_TRUE(a.sentOfKind("offer").empty());
    EXPECT_EQ(a.backend->liveTracks(), 0);
    EXPECT_EQ(a.backend->openConnections(), 0);
    EXPECT_EQ(a.ended.size(), 1u);
    EXPECT_EQ(a.count("call_offer_fail"), 0);
}

TEST_F(CallEngineTest, LateEventsOfAReleasedConnectionAreDropped)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    connect(a, b);
    auto oldPc = a.backend->lastConnection();
    auto lateState = oldPc->onConnectionState;
    auto lateCandidate = oldPc->onIceCandidate;
    a.call->hangUp();
    bus.advance(CallEngine::kEndedDisplayMs + 100, 100);

    auto again = a.call->startCall("bbbb");
    bus.advance(500);
    ASSERT_EQ(a.call->phase, CallPhase::outgoing);
    const size_t batches = a.sentOfKind("ice_batch").size();
    lateState(RtcPeerConnectionState::Failed);
    RtcIceCandidate stray;
    stray.candidate = QStringLiteral("candidate:9 1 udp 1 127.0.0.1 9 typ host");
    lateCandidate(stray);
    bus.advance(500);
    EXPECT_EQ(a.call->phase, CallPhase::outgoing);
    EXPECT_EQ(a.sentOfKind("ice_batch").size(), batches);
}

TEST_F(CallEngineTest, IceCandidatesAreBatchedAndQueued)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    a.backend->candidatesPerGathering = 3;
    auto start = a.call->startCall("bbbb");
    bus.settle();
    auto pc = a.backend->lastConnection();
    bus.advance(100);
    RtcIceCandidate fourth;
    fourth.candidate = QStringLiteral("candidate:4 1 udp 1 192.168.1.2 9 typ srflx");
    fourth.sdpMid = QStringLiteral("0");
    fourth.sdpMLineIndex = 0;
    bus.advance(200);
    pc->onIceCandidate(fourth); // 300 ms after the first three
    bus.advance(300);
    const auto batches = a.sentOfKind("ice_batch");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["cands"].size(), 3u);
    EXPECT_EQ(keysOf(batches[0]["cands"][0]), Json::parse(R"(["candidate","sdpMid","sdpMLineIndex"])"));
    EXPECT_EQ(batches[1]["cands"].size(), 1u);
    EXPECT_EQ(a.count("cand_out"), 0); // counted into the call's one summary line instead

    // B rang while those arrived: they wait, then go in right after the offer, in order.
    ASSERT_EQ(b.call->phase, CallPhase::incoming);
    auto accept = b.call->accept();
    auto bpc = b.backend->lastConnection();
    ASSERT_GE(bpc->addedCandidates.size(), 4u);
    EXPECT_TRUE(bpc->addedCandidates[0].candidate->startsWith("candidate:1 "));
    EXPECT_TRUE(bpc->addedCandidates[3].candidate->startsWith("candidate:4 "));
}

TEST_F(CallEngineTest, SingleCandidatesAndLateAnswers)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    auto start = a.call->startCall("bbbb");
    bus.settle();
    Json ice = Json::object();
    ice["op"] = "call";
    ice["kind"] = "ice";
    ice["callId"] = a.call->session->callId;
    ice["cand"] = Json::parse(
        R"({"candidate":"candidate:7 1 udp 5 127.0.0.1 7 typ host","sdpMid":"0","sdpMLineIndex":0})");
    auto single = b.call->handleCtl("aaaa", ice);
    auto accept = b.call->accept();
    bus.advance(1000);
    ASSERT_EQ(b.call->phase, CallPhase::active);
    bool found = false;
    for (const auto& candidate : b.backend->lastConnection()->addedCandidates)
        found = found || candidate.candidate->startsWith("candidate:7 ");
    EXPECT_TRUE(found);

    // An answer that comes once the call runs (another device answering too) changes nothing.
    Json late = b.sentOfKind("answer").front();
    auto again = a.call->handleCtl("bbbb", late);
    bus.advance(1000);
    EXPECT_EQ(a.call->phase, CallPhase::active);
    EXPECT_EQ(a.count("call_answer_fail"), 0);
    EXPECT_EQ(a.sentOfKind("answered").size(), 1u);
}

TEST_F(CallEngineTest, HangUpDropsUnsentCandidates)
{
    Client& a = bus.add("aaaa");
    bus.add("bbbb");
    auto start = a.call->startCall("bbbb");
    bus.settle(); // the first candidate is gathered now
    bus.advance(100);
    a.call->hangUp();
    bus.advance(1000);
    EXPECT_TRUE(a.sentOfKind("ice_batch").empty());
}

TEST_F(CallEngineTest, IceServerListAndCaptureConstraints)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    a.iceFails = true;
    a.noiseSuppression = false;
    auto start = a.call->startCall("bbbb");
    bus.settle();
    const Json config = a.backend->configurations.back();
    EXPECT_EQ(config["iceServers"].size(), 2u);
    EXPECT_EQ(config["sdpSemantics"], "unified-plan");
    for (const auto& entry : config["iceServers"])
        EXPECT_TRUE(entry["urls"].get<std::string>().starts_with("stun:"));
    EXPECT_EQ(*a.last("ice_cfg")->data, Json::parse(R"({"turn":false})"));
    EXPECT_EQ(a.backend->mediaRequests.back(),
        Json::parse(
            R"({"audio":{"echoCancellation":true,"noiseSuppression":false,"autoGainControl":true},"video":false})"));

    b.iceServers = Json::parse(R"([{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}])");
    auto accept = b.call->accept();
    bus.settle();
    EXPECT_EQ(b.backend->configurations.back()["iceServers"], b.iceServers);
    EXPECT_EQ(*b.last("ice_cfg")->data, Json::parse(R"({"turn":true})"));
}

TEST_F(CallEngineTest, VideoUpgradeWithConsent)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    connect(a, b);
    b.backend->operationDelayMs = 50; // the peer's video track arrives before B's camera is up

    // Not possible while connecting or on a video call; possible on an active voice call.
    a.call->requestVideoUpgrade();
    EXPECT_TRUE(a.call->videoRequestPending);
    EXPECT_EQ(a.sentOfKind("vreq").size(), 1u);
    bus.settle();
    EXPECT_TRUE(b.call->peerWantsVideo);
    EXPECT_EQ(b.count("vreq_in"), 1);

    auto respond = b.call->respondVideoUpgrade(true);
    EXPECT_FALSE(b.call->peerWantsVideo);
    bus.advance(1000);

    EXPECT_FALSE(a.call->videoRequestPending);
    EXPECT_EQ(a.backend->mediaRequests.back(),
        Json::parse(
            R"({"audio":false,"video":{"facingMode":"user","width":{"ideal":1280},"height":{"ideal":720},"frameRate":{"ideal":24}}})"));
    EXPECT_EQ(a.sentOfKind("reoffer").size(), 1u);
    EXPECT_EQ(b.sentOfKind("reanswer").size(), 1u);
    for (Client* c : {&a, &b}) {
        EXPECT_TRUE(c->call->session->video);
        EXPECT_TRUE(c->call->session->videoOn);
        EXPECT_TRUE(c->call->session->speakerOn);
        ASSERT_TRUE(c->call->localRenderer);
        ASSERT_TRUE(c->call->remoteRenderer);
        EXPECT_TRUE(c->call->remoteRenderer->source());
        EXPECT_EQ(c->call->phase, CallPhase::active);
    }
    EXPECT_EQ(a.last("upgraded_video")->data, Json::parse(R"({"role":"offerer"})"));
    EXPECT_EQ(b.last("upgraded_video")->data, Json::parse(R"({"role":"answerer"})"));
    EXPECT_EQ(b.count("remote_video_pending"), 1);
    EXPECT_EQ(b.count("remote_video"), 1);
    EXPECT_EQ(a.count("remote_video"), 1);

    // Frames of B's camera reach A's remote renderer.
    auto bCamera = b.backend->capturedTracks.back();
    ASSERT_EQ(bCamera->kind(), "video");
    auto aRemote = a.call->remoteRenderer->source();
    ASSERT_FALSE(aRemote->videoTracks().empty());
    EXPECT_EQ(aRemote->videoTracks().front()->id(), bCamera->id());
}

TEST_F(CallEngineTest, VideoUpgradeWithoutACameraSaysWhyOnBothSides)
{
    struct Row {
        bool requesterHasCamera;
        const char* tellsPeerWith; // the kind the side without a camera sends
    };
    const Row rows[] = {{true, "vno"}, {false, "vfail"}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tellsPeerWith);
        Client& a = bus.add(QStringLiteral("a%1").arg(n));
        Client& b = bus.add(QStringLiteral("b%1").arg(n++));
        connect(a, b);
        Client& without = row.requesterHasCamera ? b : a;
        Client& with = row.requesterHasCamera ? a : b;
        without.backend->noCamera = true;
        a.call->requestVideoUpgrade();
        bus.settle();
        auto respond = b.call->respondVideoUpgrade(true);
        bus.advance(1000);

        EXPECT_EQ(without.call->videoNotice, QStringLiteral("Video didn't start: no camera found"));
        EXPECT_EQ(
            with.call->videoNotice, QStringLiteral("Video didn't start on their side: no camera found"));
        ASSERT_EQ(without.sentOfKind(row.tellsPeerWith).size(), 1u);
        EXPECT_EQ(without.sentOfKind(row.tellsPeerWith).back()["reason"], "no camera");
        EXPECT_TRUE(a.sentOfKind("reoffer").empty());
        for (Client* c : {&a, &b}) {
            EXPECT_EQ(c->call->phase, CallPhase::active);
            EXPECT_FALSE(c->call->session->video);
            EXPECT_FALSE(c->call->videoRequestPending);
            EXPECT_EQ(c->backend->liveTracks(), 1); // the microphone; no camera left open
        }
        // The next request starts clean.
        a.call->requestVideoUpgrade();
        EXPECT_FALSE(a.call->videoNotice);
        a.call->hangUp();
        bus.advance(CallEngine::kEndedDisplayMs + 100, 100);
        EXPECT_FALSE(b.call->videoNotice);
    }
}

TEST_F(CallEngineTest, VideoUpgradeWithoutConsent)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    connect(a, b);
    a.call->requestVideoUpgrade();
    bus.settle();
    auto respond = b.call->respondVideoUpgrade(false);
    bus.settle();
    EXPECT_FALSE(a.call->videoRequestPending);
    EXPECT_EQ(*a.last("vreq_declined")->data, Json::object());
    EXPECT_FALSE(a.call->session->video);
    EXPECT_TRUE(a.sentOfKind("reoffer").empty());

    // A re-offer nobody agreed to does not turn B's camera on.
    const size_t requests = b.backend->mediaRequests.size();
    auto pc = a.backend->lastConnection();
    Json reoffer = Json::object();
    reoffer["op"] = "call";
    reoffer["kind"] = "reoffer";
    reoffer["callId"] = a.call->session->callId;
    reoffer["sdp"] = Json{{"type", "offer"}, {"sdp", "v=0\r\no=- x 1 IN IP4 127.0.0.1\r\n"}};
    auto task = b.call->handleCtl("aaaa", reoffer);
    bus.settle();
    EXPECT_EQ(b.backend->mediaRequests.size(), requests);
    EXPECT_FALSE(b.call->session->video);
    EXPECT_FALSE(b.call->localRenderer);
    EXPECT_TRUE(b.sentOfKind("reanswer").empty());
    EXPECT_EQ(b.count("reoffer_refused"), 1);

    // "vreq" while connecting, or on a video call, changes nothing.
    Client& c = bus.add("cccc");
    Client& d = bus.add("dddd");
    connect(c, d, true);
    c.call->requestVideoUpgrade();
    EXPECT_FALSE(c.call->videoRequestPending);
    Json vreq = Json::object();
    vreq["op"] = "call";
    vreq["kind"] = "vreq";
    vreq["callId"] = c.call->session->callId;
    auto ask = d.call->handleCtl("cccc", vreq);
    EXPECT_FALSE(d.call->peerWantsVideo);
}

TEST_F(CallEngineTest, MuteVideoOffSpeakerAndCamera)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    connect(a, b);
    // Voice call: video toggles change nothing.
    a.call->toggleVideo();
    auto flip = a.call->switchCamera();
    EXPECT_FALSE(a.call->session->videoOn);
    EXPECT_TRUE(a.call->session->frontCamera);
    EXPECT_EQ(a.count("video_off") + a.count("camera_flip"), 0);

    a.call->toggleMute();
    EXPECT_TRUE(a.call->session->muted);
    EXPECT_FALSE(a.backend->capturedTracks.front()->enabled());
    a.call->toggleMute();
    EXPECT_TRUE(a.backend->capturedTracks.front()->enabled());
    a.call->toggleSpeaker();
    EXPECT_TRUE(a.call->session->speakerOn);
    a.call->hangUp();
    bus.advance(CallEngine::kEndedDisplayMs + 100, 100);

    Client& c = bus.add("cccc");
    connect(c, b, true);
    EXPECT_TRUE(c.call->session->speakerOn); // video opened
    auto camera = c.backend->capturedTracks.back();
    ASSERT_EQ(camera->kind(), "video");
    c.call->toggleVideo();
    EXPECT_FALSE(c.call->session->videoOn);
    EXPECT_FALSE(camera->enabled());
    EXPECT_EQ(c.count("video_off"), 1);
    c.call->toggleVideo();
    EXPECT_TRUE(camera->enabled());
    EXPECT_EQ(c.count("video_on"), 1);

    auto flipped = c.call->switchCamera();
    EXPECT_FALSE(c.call->session->frontCamera);
    EXPECT_EQ(*c.last("camera_flip")->data, Json::parse(R"({"front":false})"));
    camera->switchable = false;
    auto failed = c.call->switchCamera();
    EXPECT_FALSE(c.call->session->frontCamera);
    EXPECT_EQ(c.count("camera_flip"), 1);
}

TEST_F(CallEngineTest, HiddenIdentityAndNotifications)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    a.hideMyIdentity = true;
    int changes = 0;
    QObject::connect(b.call.get(), &CallEngine::changed, [&]() { ++changes; });
    auto start = a.call->startCall("bbbb", true);
    bus.settle();
    EXPECT_EQ(a.sentOfKind("offer")[0]["show"], false);
    EXPECT_FALSE(b.call->session->show);
    EXPECT_TRUE(b.call->session->video);
    EXPECT_EQ(b.ringtoneAsks, QStringList{"aaaa/hide"});
    EXPECT_GE(changes, 1);
}

// An offer from `callId` with a description a connection could take.
Json rawOffer(const QString& callId,
    const QString& sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n"))
{
    Json offer = Json::object();
    offer["op"] = "call";
    offer["kind"] = "offer";
    offer["callId"] = callId;
    offer["sdp"] = Json{{"type", "offer"}, {"sdp", sdp}};
    offer["video"] = false;
    offer["show"] = true;
    return offer;
}

Json rawEnd(const QString& callId)
{
    return Json{{"op", "call"}, {"kind", "end"}, {"callId", callId}, {"reason", "hangup"}};
}

TEST_F(CallEngineTest, OffersWhoseDescriptionCannotWorkEndAtOnceWithAReason)
{
    Client& b = bus.add("bbbb");
    const QString media = QStringLiteral("m=audio 9 RTP/AVP 0\r\n");
    QString manySections = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n");
    for (int i = 0; i <= callbounds::kMaxSdpSections; ++i)
        manySections += media;
    const QString head = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n");
    const struct {
        const char* name;
        QString sdp;
    } rows[] = {
        {"empty", QString()},
        {"garbage", QStringLiteral("hello there")},
        {"another version", QStringLiteral("v=1\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n") + media},
        {"v=0 not first", QStringLiteral("o=- 1 1 IN IP4 127.0.0.1\r\nv=0\r\ns=-\r\n") + media},
        {"no media", head},
        {"no origin", QStringLiteral("v=0\r\ns=-\r\n") + media},
        {"a line that is no field", head + media + QStringLiteral("junk\r\n")},
        {"too many sections", manySections},
        {"too long", head + media + QStringLiteral("a=x:") + QString(callbounds::kMaxSdpLength, 'x')},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString id = QStringLiteral("bad%1").arg(n++);
        auto task = b.call->handleCtl("aaaa", rawOffer(id, row.sdp));
        bus.settle();
        EXPECT_EQ(b.call->phase, CallPhase::idle);
        ASSERT_EQ(b.sentOfKind("end").size(), size_t(n));
        EXPECT_EQ(b.sentOfKind("end").back(),
            Json::parse(QStringLiteral(R"({"op":"call","kind":"end","callId":"%1","reason":"failed"})")
                            .arg(id)
                            .toStdString()));
    }
    EXPECT_EQ(b.count("offer_bad_sdp"), n);
    EXPECT_TRUE(b.ring->played.isEmpty());
    EXPECT_TRUE(b.ended.empty());

    // LF line ends and the largest number of sections still ring.
    QString lf = manySections;
    lf.chop(media.size());
    lf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    auto good = b.call->handleCtl("aaaa", rawOffer(QStringLiteral("good"), lf));
    EXPECT_EQ(b.call->phase, CallPhase::incoming);
}

TEST_F(CallEngineTest, CallIdsBeyondTheirLengthAreDroppedUnanswered)
{
    Client& a = bus.add("aaaa");
    Client& b = bus.add("bbbb");
    bus.add("cccc");
    connect(a, b);
    const QString longest(callbounds::kMaxCallIdLength, QLatin1Char('i'));
    auto fits = b.call->handleCtl("cccc", rawOffer(longest));
    auto tooLong = b.call->handleCtl("cccc", rawOffer(longest + QLatin1Char('i')));
    auto huge = b.call->handleCtl("cccc", rawOffer(QString(400 * 1024, QLatin1Char('i'))));
    ASSERT_EQ(b.sentOfKind("busy").size(), 1u);
    EXPECT_EQ(b.sentOfKind("busy")[0]["callId"], longest.toStdString());
    EXPECT_EQ(b.call->phase, CallPhase::active);
}

TEST_F(CallEngineTest, ARunOfOffersAndEndsRingsOnceAndIsOneMissedCall)
{
    Client& b = bus.add("bbbb");
    bus.add("cccc");
    for (int i = 0; i < 100; ++i) {
        const QString id = QStringLiteral("r%1").arg(i);
        auto offer = b.call->handleCtl("aaaa", rawOffer(id));
        auto end = b.call->handleCtl("aaaa", rawEnd(id));
        clock.advance(1); // 100 pairs in 0.1 s
    }
    bus.settle();
    EXPECT_EQ(b.ring->played.size(), 1);
    ASSERT_EQ(b.ended.size(), 1u);
    EXPECT_EQ(b.ended[0].reason, CallEndReason::noAnswer);
    EXPECT_EQ(b.sentOfKind("busy").size(), 99u);
    EXPECT_EQ(b.count("ring_folded"), 2); // the 1st and the 10th
    EXPECT_EQ(b.last("ring_folded")->data->at("n"), 10);

    // Another caller rings at once; the same caller after a quiet spell too.
    auto other = b.call->handleCtl("cccc", rawOffer(QStringLiteral("c1")));
    EXPECT_EQ(b.call->phase, CallPhase::incoming);
    b.call->reject();
    bus.advance(CallEngine::kRingFoldMs);
    auto again = b.call->handleCtl("aaaa", rawOffer(QStringLiteral("r100")));
    EXPECT_EQ(b.call->phase, CallPhase::incoming);
    EXPECT_EQ(b.call->session->callId, "r100");
}

TEST_F(CallEngineTest, CandidatesWhileRingingAreBoundedAndSummedUpOnce)
{
    Client& b = bus.add("bbbb");
    b.backend->candidatesPerGathering = 0;
    const auto batch = [](const QString& callId, int count, int length) {
        Json cands = Json::array();
        for (int i = 0; i < count; ++i) {
            QString text = QStringLiteral("candidate:%1 1 udp 1 10.0.0.1 9 typ host").arg(i);
            if (text.size() < length)
                text += QStringLiteral(" x") + QString(length - text.size() - 2, QLatin1Char('x'));
            cands.push_back(Json{{"candidate", text}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
        }
        return Json{{"op", "call"}, {"kind", "ice_batch"}, {"callId", callId}, {"cands", cands}};
    };
    const auto added = [&] {
        auto accept = b.call->accept();
        bus.advance(100);
        return b.backend->lastConnection()->addedCandidates.size();
    };

    // By count: one batch holds no more than the queue, and a full queue takes nothing more.
    auto ring = b.call->handleCtl("aaaa", rawOffer(QStringLiteral("n1")));
    auto many = b.call->handleCtl("aaaa", batch(QStringLiteral("n1"), 1000, 0));
    auto more = b.call->handleCtl("aaaa", batch(QStringLiteral("n1"), 10, 0));
    EXPECT_EQ(added(), size_t(callbounds::kMaxQueuedCandidates));
    b.call->hangUp();
    EXPECT_EQ(b.count("cand_in"), 0);
    ASSERT_EQ(b.count("cands"), 1);
    EXPECT_EQ(*b.last("cands")->data, Json::parse(R"({"call":"n1","in":{"host":128},"out":{},"mdns":0,
        "dropped":882})"));

    // By length and by bytes: a candidate beyond its length is dropped, long ones fill the queue early.
    bus.advance(CallEngine::kEndedDisplayMs + 100);
    auto ring2 = b.call->handleCtl("aaaa", rawOffer(QStringLiteral("n2")));
    auto tooLong
        = b.call->handleCtl("aaaa", batch(QStringLiteral("n2"), 1, callbounds::kMaxCandidateLength + 1));
    auto longOnes
        = b.call->handleCtl("aaaa", batch(QStringLiteral("n2"), 100, callbounds::kMaxCandidateLength));
    const size_t taken = added();
    EXPECT_GT(taken, 0u);
    EXPECT_LE(qint64(taken) * callbounds::kMaxCandidateLength * 2, callbounds::kMaxQueuedCandidateBytes);
    EXPECT_GE(qint64(taken + 1) * (callbounds::kMaxCandidateLength * 2 + 200),
        callbounds::kMaxQueuedCandidateBytes);
    b.call->hangUp();
    EXPECT_EQ(b.last("cands")->data->at("dropped"), 101 - int(taken));
}

} // namespace
