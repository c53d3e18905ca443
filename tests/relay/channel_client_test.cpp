// The relay channel end to end against the local relay, its timers on a fake clock.
#include "relay_fixture.h"
#include "relay_socket_factory.h"

#include "core/clock.h"
#include "diag/event_log.h"
#include "net/relay_channel.h"
#include "support/qcoro_wait.h"

using namespace relaytest;

namespace {

// Gives event lists readable names in failed comparisons. The switch has no default, so a compiler
// can warn when a new event type is not listed; a value outside the enumeration ends at the
// question mark.
const char* typeName(RelayEventType type)
{
    switch (type) {
    case RelayEventType::joined:
        return "joined";
    case RelayEventType::message:
        return "message";
    case RelayEventType::typing:
        return "typing";
    case RelayEventType::receipt:
        return "receipt";
    case RelayEventType::presence:
        return "presence";
    case RelayEventType::error:
        return "error";
    case RelayEventType::closed:
        return "closed";
    case RelayEventType::reconnecting:
        return "reconnecting";
    case RelayEventType::upgradeRequired:
        return "upgradeRequired";
    case RelayEventType::sendResult:
        return "sendResult";
    case RelayEventType::deviceRevoked:
        return "deviceRevoked";
    case RelayEventType::tokenRefused:
        return "tokenRefused";
    }
    return "?";
}

} // namespace

// Two kinds of time run here. The channel's timers follow the fake clock and move only when a test
// advances it, while socket traffic needs the real event loop, which spinUntil and spinFor run. A
// test therefore waits for traffic to arrive before it advances the clock past a deadline.
class ChannelClientTest : public RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        alice = registerAccount(aliceId);
        bob = registerAccount(bobId);
    }

    // Sets up a channel but does not connect it. The listener is attached first, so events from
    // the very first connection are recorded. All channels of a test write to the same list, and
    // the entries do not say which channel they came from. The listener uses the fixture, so the
    // channel must not outlive it; the tests keep it in a local variable.
    std::unique_ptr<RelayChannel> makeChannel(const Registered& who, std::optional<QString> deviceId)
    {
        auto channel = std::make_unique<RelayChannel>(
            QString::fromStdString(who.accountId), base, QString::fromStdString(who.token), &clock);
        channel->setSocketFactory(testRelaySocketFactory());
        channel->deviceId = std::move(deviceId);
        QObject::connect(&channel->events(), &RelayEventStream::event,
            [this](const RelayEvent& e) { events.push_back(e); });
        return channel;
    }

    // Waits for the next event of a type after those already looked at; the others are skipped.
    std::optional<RelayEvent> next(RelayEventType type, int timeoutMs = 3000)
    {
        std::optional<RelayEvent> found;
        spinUntil(
            [&] {
                // seen moves on for good, past skipped events too. Calls to next must therefore
                // follow the order in which events arrive: asking for joined before an earlier
                // error makes that error unreachable for later calls. On a timeout everything
                // recorded so far counts as looked at and the result is empty.
                while (seen < events.size()) {
                    const RelayEvent& e = events[seen++];
                    if (e.type == type) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // Reads the list directly and leaves seen alone, so it can check the full order after next has
    // skipped through it.
    std::vector<std::string> eventNames(size_t from = 0) const
    {
        std::vector<std::string> out;
        for (size_t i = from; i < events.size(); ++i)
            out.push_back(typeName(events[i].type));
        return out;
    }
    // Frames the relay received from an account, parsed.
    std::vector<Json> framesOf(const Registered& who, const std::string& event) const
    {
        std::vector<Json> out;
        for (const Json& text : server->receivedFrames(who.accountId)) {
            // Parses without exceptions: unreadable text gives a discarded value, which is not an
            // array and is dropped by the next check. The position of the event name, index 3,
            // follows from the frame layout of join ref, ref, topic, event and payload.
            const Json f = Json::parse(text.get<std::string>(), nullptr, false);
            if (f.is_array() && f.size() == 5 && f[3] == event)
                out.push_back(f);
        }
        return out;
    }
    // The first call connects and joins Bob's client, later ones reuse it. Waiting for the relay's
    // reply to each push keeps consecutive messages in order. A failed ASSERT in here marks the
    // test as failed but leaves only this function, so the test body goes on.
    void sendFromBob(const std::string& text, const std::optional<std::string>& dev = std::nullopt)
    {
        if (!bobClient) {
            bobClient = connectClient(bob.token);
            ASSERT_TRUE(bobClient->join(bob.accountId, "bob_dev"));
        }
        Json payload = {{"to", alice.accountId}, {"ciphertext", text}};
        // Without dev the payload has no such key, and the message is meant for every device of
        // the account.
        if (dev)
            payload["dev"] = *dev;
        ASSERT_TRUE(bobClient->waitReply(bobClient->push(bob.accountId, "message:send", payload)));
    }

    FakeClock clock;
    TestIdentity aliceId, bobId;
    Registered alice, bob;
    std::vector<RelayEvent> events;
    // Index of the first event that next has not looked at yet.
    size_t seen = 0;
    std::unique_ptr<WsClient> bobClient;
};

// Follows one message from delivery through a reconnect to its acknowledgement. The relay may drop
// it only after ack, so a consumer that fails before storing it gets it again.
TEST_F(ChannelClientTest, JoinsWithFixedRefsAndKeepsMessagesUntilTheConsumerAcknowledges)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));

    const auto joins = framesOf(alice, "phx_join");
    // Exactly one join, whose join ref and ref are both the fixed text 1.
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0],
        Json::array({"1", "1", "queue:" + alice.accountId, "phx_join",
            {{"build", 153}, {"platform", "ios"}, {"device_id", "devA"}}}));

    sendFromBob("hello");
    const auto message = next(RelayEventType::message);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data["ciphertext"], "hello");
    EXPECT_EQ(message->data["from"], bob.accountId);
    ASSERT_FALSE(message->relayId.isEmpty());
    // Real time for an early acknowledgement to show up; without the wait the next check would
    // pass before one could arrive.
    spinFor(50);
    EXPECT_TRUE(framesOf(alice, "message:ack").empty())
        << "nothing is acknowledged before the consumer says so";
    EXPECT_EQ(server->queuedCount(alice.accountId, "devA"), 1u);

    // Unacknowledged: delivered again after a reconnect.
    server->closeSockets(alice.accountId, true);
    ASSERT_TRUE(next(RelayEventType::closed));
    const auto reconnecting = next(RelayEventType::reconnecting);
    ASSERT_TRUE(reconnecting);
    EXPECT_EQ(reconnecting->data, (Json{{"in", 1}}));
    // The announced wait was 1 s, and the reconnect starts only when the fake clock has passed it.
    clock.advance(1000);
    ASSERT_TRUE(next(RelayEventType::joined));
    const auto again = next(RelayEventType::message);
    ASSERT_TRUE(again);
    // The same relay id shows that this is the queued message again and not a new one.
    EXPECT_EQ(again->relayId, message->relayId);

    channel->ack(again->relayId);
    ASSERT_TRUE(spinUntil([&] { return server->queuedCount(alice.accountId, "devA") == 0; }));
    const auto acks = framesOf(alice, "message:ack");
    // The frames cover both connections, so this also rules out an acknowledgement sent before the
    // reconnect.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0][0], "1");
    EXPECT_EQ(acks[0][1], "1") << "the first ref handed out on a channel is 1";
    EXPECT_EQ(acks[0][4], (Json{{"id", message->relayId}}));
}

TEST_F(ChannelClientTest, DeviceFilterAndRelayIds)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));
    // Builds a message as the relay pushes it: the ref is null because the frame answers no
    // request.
    auto frame = [&](const Json& payload) {
        return QByteArray::fromStdString(
            Json::array({"1", nullptr, "queue:" + alice.accountId, "message:new", payload}).dump());
    };
    struct Case {
        const char* name;
        Json payload;
        bool delivered;
        QString relayId;
    } cases[] = {
        {"for another device", {{"id", "m1"}, {"ciphertext", "x"}, {"dev", "devB"}}, false, {}},
        {"for this device", {{"id", "m2"}, {"ciphertext", "x"}, {"dev", "devA"}}, true, "m2"},
        {"for every device", {{"id", "m3"}, {"ciphertext", "x"}}, true, "m3"},
        {"without an id", {{"ciphertext", "x"}}, true, {}},
        {"with a null id", {{"id", nullptr}, {"ciphertext", "x"}}, true, {}},
    };
    int marks = 0;
    for (const Case& c : cases) {
        // The checks below scan from this index instead of using next, so messages of earlier
        // cases do not count and undelivered ones can be noticed.
        const size_t before = events.size();
        // Written to the socket as it stands, so the decision under test is the channel's own and
        // not the relay's.
        server->sendRawFrame(alice.accountId, frame(c.payload));
        // A marker delivered after the frame orders the check after it, however slow the machine.
        const std::string mark = "mark" + std::to_string(++marks);
        server->sendRawFrame(alice.accountId, frame({{"id", mark}, {"ciphertext", "marker"}}));
        auto markSeen = [&] {
            for (size_t i = before; i < events.size(); ++i) {
                if (events[i].type == RelayEventType::message
                    && events[i].relayId == QString::fromStdString(mark))
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(spinUntil(markSeen)) << c.name;
        std::vector<RelayEvent> messages;
        for (size_t i = before; i < events.size(); ++i) {
            // The marker is itself a message and has to be left out of the count.
            if (events[i].type == RelayEventType::message && events[i].data["ciphertext"] != "marker")
                messages.push_back(events[i]);
        }
        ASSERT_EQ(messages.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            // The consumer gets the payload whole, id and dev included.
            EXPECT_EQ(messages[0].data, c.payload) << c.name;
            EXPECT_EQ(messages[0].relayId, c.relayId) << c.name;
        }
    }

    // A channel without a device id takes messages addressed to no device.
    auto deviceless = makeChannel(bob, std::nullopt);
    awaitTask(deviceless->connect());
    // Watches the relay's count for Bob, because a joined event in the shared list would not tell
    // which channel had joined.
    ASSERT_TRUE(spinUntil([&] { return server->joinedCount(bob.accountId) == 1; }));
    // Taken after the join, so none of Alice's messages above can satisfy the wait below.
    const size_t before = events.size();
    server->sendRawFrame(bob.accountId,
        QByteArray::fromStdString(Json::array(
            {"1", nullptr, "queue:" + bob.accountId, "message:new", {{"id", "m9"}, {"ciphertext", "y"}}})
                                      .dump()));
    ASSERT_TRUE(spinUntil([&] {
        for (size_t i = before; i < events.size(); ++i) {
            if (events[i].type == RelayEventType::message)
                return true;
        }
        return false;
    }));
}

TEST_F(ChannelClientTest, OutboundQueueKeepsTheNewest200AndFlushesThemOnJoin)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    // 205 messages go into a queue of 200 before there is a connection. The five oldest, m0 to m4,
    // fall out, which leaves m5 to m204.
    for (int i = 0; i < 205; ++i)
        channel->sendMessage(QString::fromStdString(bob.accountId), QStringLiteral("m%1").arg(i));
    EXPECT_EQ(channel->pendingCount(), 200);

    // The receiver joins before the channel connects, so it is there for the whole flush.
    auto receiver = connectClient(bob.token);
    ASSERT_TRUE(receiver->join(bob.accountId, "bob_dev"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == 200; }));
    const auto got = receiver->messages();
    EXPECT_EQ(got.front()["ciphertext"], "m5");
    EXPECT_EQ(got.back()["ciphertext"], "m204");
    // Checks each position: entry 0 is m5, entry 199 is m204. ASSERT stops at the first gap
    // instead of reporting every message after it.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i]["ciphertext"], "m" + std::to_string(i + 5));
    const auto sends = framesOf(alice, "message:send");
    ASSERT_EQ(sends.size(), 200u);
    // m0 took ref 1, so m5, the oldest one kept, carries ref 6. Dropping a message does not free
    // its ref.
    EXPECT_EQ(sends[0][1], "6") << "refs were taken when the frames were queued";
    EXPECT_EQ(channel->pendingCount(), 0);
}

TEST_F(ChannelClientTest, SendMessageFansOutToKnownDevices)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));
    const QString to = QString::fromStdString(bob.accountId);
    // The list of known devices decides the number of frames: three entries give three frames for
    // one sendMessage without a target.
    channel->peerDevices[to] = {QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3")};
    // The log is shared by the process, so growth is measured from here instead of expecting a
    // fixed size.
    const int logged = int(EventLog::instance().events().size());

    channel->sendMessage(to, QStringLiteral("env"), std::nullopt, QStringLiteral("msg"));
    ASSERT_TRUE(spinUntil([&] { return framesOf(alice, "message:send").size() == 3; }));
    auto sends = framesOf(alice, "message:send");
    for (size_t i = 0; i < 3; ++i) {
        // Each copy takes a ref of its own, 1 to 3, in the order of the device list.
        EXPECT_EQ(sends[i][1], std::to_string(i + 1));
        // The copies differ only in ref and dev. The type is added by the channel, and the wake
        // hint is repeated in each of them.
        EXPECT_EQ(sends[i][4],
            (Json{{"to", bob.accountId}, {"ciphertext", "env"}, {"type", "seal"},
                {"dev", "d" + std::to_string(i + 1)}, {"wake", "msg"}}));
    }
    const auto log = EventLog::instance().events();
    ASSERT_GT(log.size(), logged);
    EXPECT_EQ(log.last().cat, QStringLiteral("msg"));
    EXPECT_EQ(log.last().action, QStringLiteral("fanout"));
    EXPECT_EQ(*log.last().data, (Json{{"devs", 3}}));

    // Naming a device bypasses the list and sends a single frame. No wake hint is passed, so the
    // key is absent and not null.
    channel->sendMessage(to, QStringLiteral("one"), QStringLiteral("d2"));
    ASSERT_TRUE(spinUntil([&] { return framesOf(alice, "message:send").size() == 4; }));
    EXPECT_EQ(framesOf(alice, "message:send")[3][4],
        (Json{{"to", bob.accountId}, {"ciphertext", "one"}, {"type", "seal"}, {"dev", "d2"}}));
    EXPECT_EQ(EventLog::instance().events().size(), log.size()) << "a targeted send logs nothing";
}

TEST_F(ChannelClientTest, SwallowedHeartbeatsEndTheSocketAndProbesDoNotPostponeIt)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));

    // Answered heartbeats: the periodic one goes out and the deadline is cancelled by the reply.
    clock.advance(30000);
    ASSERT_TRUE(spinUntil([&] { return framesOf(alice, "heartbeat").size() == 1; }));
    // A heartbeat belongs to the connection and not to the joined queue: its join ref is null and
    // its topic is phoenix.
    EXPECT_EQ(framesOf(alice, "heartbeat")[0][0], nullptr);
    EXPECT_EQ(framesOf(alice, "heartbeat")[0][2], "phoenix");
    // Lets the reply arrive in real time. Advancing the clock at once could pass the 8 s deadline
    // with the answer still on its way.
    spinFor(50);
    clock.advance(8000);
    spinFor(50);
    EXPECT_TRUE(channel->joined());

    // From here on the relay leaves heartbeats unanswered while the socket itself stays open, so
    // nothing but the deadline can reveal the dead connection.
    server->switches().swallowHeartbeats = true;
    const size_t mark = events.size();
    channel->probe(); // t = 0: the deadline starts
    clock.advance(4000);
    channel->probe(); // t = 4 s: must not restart it
    // Brings the clock to 7,999 ms after the first probe. The next millisecond completes 8 s and
    // ends the socket; had the second probe restarted the deadline, it would end only at 12 s.
    clock.advance(3999);
    spinFor(30);
    EXPECT_TRUE(channel->joined());
    clock.advance(1);
    const auto error = next(RelayEventType::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->msg, QStringLiteral("heartbeat timeout — zombie socket, forcing reconnect"));
    ASSERT_TRUE(next(RelayEventType::closed));
    ASSERT_TRUE(next(RelayEventType::reconnecting));
    server->switches().swallowHeartbeats = false;
    clock.advance(1000);
    ASSERT_TRUE(next(RelayEventType::joined));
    // The whole list is compared, so a second error or an extra attempt between these events would
    // fail too.
    EXPECT_EQ(eventNames(mark), (std::vector<std::string>{"error", "closed", "reconnecting", "joined"}));
}

TEST_F(ChannelClientTest, APausedReaderJoinsHoldsFramesBackAndIsNotTakenForDead)
{
    // Alice has no channel yet, so the relay must keep this message for her. It has to come out
    // ahead of the two sent after her join.
    sendFromBob("one");
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    channel->setReadPaused(true); // before the connection: the join still goes through
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));
    sendFromBob("two");
    sendFromBob("three");

    // The heartbeat's answer waits behind the held frames: the deadline passes more than once
    // without the connection being given up.
    clock.advance(30000);
    ASSERT_TRUE(spinUntil([&] { return framesOf(alice, "heartbeat").size() == 1; }));
    // Three times 8 s is 24 s, which stays short of the next periodic heartbeat at 30 s. Each pass
    // outlasts one full deadline for the answer that is still unread.
    for (int i = 0; i < 3; ++i) {
        clock.advance(8000);
        spinFor(30);
    }
    EXPECT_TRUE(channel->joined());
    EXPECT_EQ(eventNames(), std::vector<std::string>{"joined"}) << "nothing is read while paused";

    // Resuming hands over what was held back, in the order sent and with nothing lost.
    channel->setReadPaused(false);
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        const auto message = next(RelayEventType::message);
        ASSERT_TRUE(message);
        texts.push_back(message->data["ciphertext"].get<std::string>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
    // Reading again, the missing answer counts once more.
    server->switches().swallowHeartbeats = true;
    // Starts a fresh deadline with reading switched on. This time the silence is real, and 8 s
    // later the connection is given up.
    channel->probe();
    clock.advance(8000);
    const auto error = next(RelayEventType::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->msg, QStringLiteral("heartbeat timeout — zombie socket, forcing reconnect"));
}

TEST_F(ChannelClientTest, JoinDeadlineAndALateReply)
{
    // The relay receives the join but does not answer it, so the socket is open while the channel
    // never becomes joined.
    server->switches().join = relay::RelaySwitches::JoinMode::Drop;
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    // The join has to be on the relay before the clock moves, so that the deadline is already
    // running.
    ASSERT_TRUE(spinUntil([&] { return framesOf(alice, "phx_join").size() == 1; }));
    // One millisecond short of the 11 s deadline nothing may be reported; the single step after it
    // triggers the error.
    clock.advance(10999);
    spinFor(30);
    EXPECT_TRUE(events.empty());
    clock.advance(1);
    const auto error = next(RelayEventType::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->msg, QStringLiteral("connect timeout — forcing reconnect"));
    ASSERT_TRUE(next(RelayEventType::closed));
    ASSERT_TRUE(next(RelayEventType::reconnecting));

    // A late join reply: asking to connect again meanwhile does not abort the join under way.
    server->switches().join = relay::RelaySwitches::JoinMode::Delay;
    // Both switches are set before the clock moves, because the advance below starts the attempt
    // they apply to.
    server->switches().joinDelayMs = 300;
    clock.advance(1000);
    // Two in total: framesOf still counts the unanswered join of the first connection.
    ASSERT_TRUE(spinUntil([&] { return framesOf(alice, "phx_join").size() == 2; }));
    channel->ensureConnected();
    channel->ensureConnected();
    ASSERT_TRUE(next(RelayEventType::joined));
    // Still two, so neither ensureConnected call opened another connection or repeated the join.
    EXPECT_EQ(framesOf(alice, "phx_join").size(), 2u);
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"error", "closed", "reconnecting", "joined"}));
}

TEST_F(ChannelClientTest, ReconnectLadderResetsOnJoinAndOnEnsureConnected)
{
    // Refuses the WebSocket handshake with status 503, so each attempt fails before a join can be
    // sent. The rule holds until the list is cleared further down.
    server->switches().failures = {relay::FailRule{"GET", "/socket/websocket", "status", 503, "{}", -1}};
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    std::vector<qint64> delays;
    for (int i = 0; i < 8; ++i) {
        const auto r = next(RelayEventType::reconnecting);
        ASSERT_TRUE(r) << "attempt " << i;
        // The event gives the wait in seconds while the clock counts milliseconds. Advancing by
        // exactly that much starts the next attempt.
        delays.push_back(r->data["in"].get<qint64>());
        clock.advance(r->data["in"].get<qint64>() * 1000);
    }
    // The waits grow from 1 to 12 s and then stay there, however many attempts fail.
    EXPECT_EQ(delays, (std::vector<qint64>{1, 2, 3, 5, 8, 12, 12, 12}));
    // Connection errors may quote the socket URL, which carries the token as a query parameter.
    // Neither the token nor the parameter may appear in an event's text.
    for (const RelayEvent& e : events) {
        EXPECT_FALSE(e.msg.contains(QString::fromStdString(alice.token))) << e.msg.toStdString();
        EXPECT_FALSE(e.msg.contains(QStringLiteral("token="))) << e.msg.toStdString();
    }

    // ensureConnected while waiting opens at once; the next failure waits 1 s again.
    const auto waiting = next(RelayEventType::reconnecting);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->data["in"], 12);
    channel->ensureConnected();
    const auto afterEnsure = next(RelayEventType::reconnecting);
    ASSERT_TRUE(afterEnsure);
    // Without the reset the ladder would have stayed at 12.
    EXPECT_EQ(afterEnsure->data["in"], 1);

    server->switches().failures.clear();
    clock.advance(1000);
    ASSERT_TRUE(next(RelayEventType::joined));
    server->closeSockets(alice.accountId, false);
    const auto afterJoin = next(RelayEventType::reconnecting);
    ASSERT_TRUE(afterJoin);
    // The last wait was 1 s, so 1 again shows that the join reset the ladder; otherwise this would
    // be 2.
    EXPECT_EQ(afterJoin->data["in"], 1);
}

TEST_F(ChannelClientTest, UpgradeRequiredStopsForGood)
{
    server->switches().join = relay::RelaySwitches::JoinMode::UpgradeRequired;
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::upgradeRequired));
    EXPECT_TRUE(channel->stopped());
    // Neither call may revive a stopped channel, although both would normally open a connection.
    channel->ensureConnected();
    awaitTask(channel->connect());
    // The relay accepts joins again from here, so a forbidden retry would succeed and show up as a
    // joined event or a second join frame.
    server->switches().join = relay::RelaySwitches::JoinMode::Normal;
    // Two minutes is ten times the longest wait of the ladder, enough for any retry still
    // scheduled to run.
    clock.advance(120000);
    spinFor(100);
    EXPECT_EQ(framesOf(alice, "phx_join").size(), 1u);
    for (const RelayEvent& e : events) {
        EXPECT_NE(e.type, RelayEventType::reconnecting);
        EXPECT_NE(e.type, RelayEventType::joined);
    }
    // The calls above must not announce the upgrade a second time either.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                  [](const RelayEvent& e) { return e.type == RelayEventType::upgradeRequired; }),
        1);
}

TEST_F(ChannelClientTest, UnreadableFramesAreReportedAndTheChannelStaysJoined)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));
    // One input for each way a frame can be wrong: not JSON, JSON but no array, too few elements,
    // an event name that is a number, and a payload that is an array instead of an object.
    for (const char* text : {"not json", "{\"an\":\"object\"}", "[1,2]", "[null,null,\"t\",5,{}]",
             "[null,null,\"t\",\"message:new\",[]]"}) {
        server->sendRawFrame(alice.accountId, text);
        const auto error = next(RelayEventType::error);
        ASSERT_TRUE(error) << text;
        EXPECT_TRUE(error->msg.startsWith(QStringLiteral("parse: "))) << error->msg.toStdString();
    }
    EXPECT_TRUE(channel->joined());
    // A real message after the bad frames proves that the channel still reads, beyond what its
    // joined flag says.
    sendFromBob("still here");
    EXPECT_TRUE(next(RelayEventType::message));
}

TEST_F(ChannelClientTest, DisposeStopsEverythingAndNoEventFollows)
{
    auto channel = makeChannel(alice, QStringLiteral("devA"));
    awaitTask(channel->connect());
    ASSERT_TRUE(next(RelayEventType::joined));
    // Everything recorded after this point counts as an error, including a closed event for the
    // shutdown that dispose itself causes.
    const size_t mark = events.size();
    channel->dispose();
    ASSERT_TRUE(spinUntil([&] { return server->joinedCount(alice.accountId) == 0; }));
    // Covers two heartbeat periods of 30 s and all waits of the ladder, so a timer left running
    // would show itself.
    clock.advance(60000);
    spinFor(50);
    EXPECT_EQ(events.size(), mark);
    // A disposed channel stays disposed: asking for a connection must not send another join.
    channel->ensureConnected();
    spinFor(50);
    EXPECT_EQ(framesOf(alice, "phx_join").size(), 1u);
}

// The token mixes characters that must be encoded with ones that may stay. A space becomes %20, a
// plus %2B, a slash %2F and é its two UTF-8 bytes %C3%A9, while !~*'()-_. are kept.
TEST(ChannelUrlTest, BuildsTheSocketUrlAndKeepsTheTokenOutOfTexts)
{
    const QString token = QStringLiteral("a b+c/é!~*'()-_.");
    // Only scheme, host and port of the base address are used: https becomes wss, the case of the
    // host is kept and /base/path is dropped.
    RelayChannel secure(QStringLiteral("abc"), QStringLiteral("https://Relay.Example:8443/base/path"), token);
    EXPECT_EQ(secure.webSocketUrl(),
        QStringLiteral(
            "wss://Relay.Example:8443/socket/websocket?token=a%20b%2Bc%2F%C3%A9!~*'()-_.&vsn=2.0.0"));
    RelayChannel plain(QStringLiteral("abc"), QStringLiteral("http://127.0.0.1:4000"), QStringLiteral("t"));
    EXPECT_EQ(plain.webSocketUrl(), QStringLiteral("ws://127.0.0.1:4000/socket/websocket?token=t&vsn=2.0.0"));

    // Holds the token twice, encoded inside the URL and raw at the end. Removing just one form
    // would leave the other readable.
    const QString text
        = QStringLiteral("failed to reach ") + secure.webSocketUrl() + QStringLiteral(" with ") + token;
    const QString redacted = secure.redact(text);
    EXPECT_FALSE(redacted.contains(token));
    EXPECT_FALSE(redacted.contains(QStringLiteral("a%20b%2Bc")));
    EXPECT_TRUE(redacted.contains(QStringLiteral("<token>")));
}

// While joined a send frame is written straight as text: the very text the JSON writer gives for the
// frame's tree, which is what goes out while not joined.
TEST(ChannelFrameTest, ASendFrameIsTheTextOfItsTree)
{
    const std::optional<QString> none;
    // Contains +, / and =, which JSON writes unescaped; a writer that escaped them would differ
    // from the tree's text.
    const QString base64 = QStringLiteral("eyJ0IjoibXNnIn0+/w==");
    // The empty row passes empty strings for dev and wake, not missing values, so both keys must
    // appear with empty text. In the last row the literal is split before the final b, because b
    // is a hex digit and would otherwise extend the escape.
    const struct Case {
        const char* what;
        QString ref, topic, to, ciphertext;
        std::optional<QString> dev, wake;
    } cases[] = {
        {"plain", QStringLiteral("7"), QStringLiteral("queue:abc"), QStringLiteral("bob"), base64, none,
            none},
        {"to a device with a wake hint", QStringLiteral("12"), QStringLiteral("queue:abc"),
            QStringLiteral("bob"), base64, QStringLiteral("d1"), QStringLiteral("msg")},
        {"empty texts", QString(), QString(), QString(), QString(), QString(), QString()},
        {"quotes, backslash, control", QStringLiteral("1"), QStringLiteral("queue:a\"b"),
            QStringLiteral("b\\o\tb"), QStringLiteral("x\x1fy\x7f"), QStringLiteral("\""), none},
        {"beyond ASCII", QStringLiteral("2"), QString::fromUtf8("queue:\xc3\xa9"),
            QString::fromUtf8("b\xf0\x9f\x94\x92"
                              "b"),
            base64, none, QString::fromUtf8("\xe2\x80\x94")},
    };
    // The direct writer and the tree are given the same arguments and compared byte for byte, so a
    // change to the fields or escaping of one has to be made in the other.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RelayChannel::sendFrameText(c.ref, c.topic, c.to, c.ciphertext, c.dev, c.wake),
            json::dump(RelayChannel::sendFrame(c.ref, c.topic, c.to, c.ciphertext, c.dev, c.wake)));
    }
}

// Checks the second pair of builders, used for small frames of named text fields. Comparing the
// two proves only that they agree, so the last expectation also pins one frame to literal text,
// with join ref 1 first and the ref after it.
TEST(ChannelFrameTest, AFieldsFrameIsTheTextOfItsTree)
{
    const auto check = [](const char* what, const QString& ref, const QString& topic, const char* event,
                           RelayChannel::Fields fields) {
        SCOPED_TRACE(what);
        EXPECT_EQ(RelayChannel::fieldsFrameText(ref, topic, event, fields),
            json::dump(RelayChannel::fieldsFrame(ref, topic, event, fields)));
    };
    // Combines the characters that are easy to get wrong: quote, backslash, tab, control character
    // 0x1f, DEL, and UTF-8 sequences of two and four bytes. It is used below for ref, topic and
    // field values alike.
    const QString odd = QString::fromUtf8("a\"b\\c\t\x1f\x7f\xc3\xa9\xf0\x9f\x94\x92");
    check("an acknowledgement", QStringLiteral("3"), QStringLiteral("queue:abc"), "message:ack",
        {{"id", u"m-17"}});
    check("a receipt", QStringLiteral("41"), QStringLiteral("queue:abc"), "receipt",
        {{"to", u"bob"}, {"id", u"w1"}, {"kind", u"delivered"}});
    // Without fields the payload must still be written as an empty object.
    check("nothing in it", QString(), QString(), "presence:get", {});
    check("empty texts", QString(), QString(), "typing", {{"to", u""}, {"state", u""}});
    check("escapes and beyond ASCII", odd, odd, "receipt", {{"to", odd}, {"id", odd}, {"kind", u"read"}});
    // The members keep their order, as the relay's reader and older peers saw them.
    EXPECT_EQ(RelayChannel::fieldsFrameText(QStringLiteral("9"), QStringLiteral("queue:q"), "receipt",
                  {{"to", u"bob"}, {"id", u"w1"}, {"kind", u"delivered"}}),
        QByteArray(R"(["1","9","queue:q","receipt",{"to":"bob","id":"w1","kind":"delivered"}])"));
}
