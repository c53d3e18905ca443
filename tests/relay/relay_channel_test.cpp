/*
 * Drives an in-process relay through real sockets and checks how it accepts connections, answers
 * channel joins, queues messages per device and refuses bad input. Tests follow one path: connect
 * with an account token, join that account's queue, push events, then wait until the expected
 * frames have arrived. Outcomes are read on both sides, from the frames a client recorded and from
 * the server's own queue and join counts. The base fixture starts a new relay for each test, so
 * switches and config limits changed in one test do not carry over to the next.
 */
#include "relay_fixture.h"

using namespace relaytest;

class RelayChannelTest : public RelayFixture {
protected:
    void SetUp() override
    {
        // The relay has to be running before the accounts can register, since registration is an
        // HTTP call to it. The key pairs already exist by now: the TestIdentity members generate
        // them when the fixture is constructed.
        RelayFixture::SetUp();
        alice = registerAccount(aliceId);
        bob = registerAccount(bobId);
    }
    // Pushes a message and blocks until the relay answers, returning the reply payload with its
    // status and response. If no reply comes, the result is a null Json. The socket must already
    // have joined fromAccount's queue. Waiting here does not hide deliveries, because messages()
    // rescans the recorded frames from the start.
    Json send(WsClient& from, const std::string& fromAccount, const std::string& to, const std::string& text,
        const std::optional<std::string>& dev = std::nullopt)
    {
        Json payload = {{"to", to}, {"ciphertext", text}, {"type", "seal"}};
        // Without dev the message is meant for the account as a whole; with it, for that one
        // device.
        if (dev)
            payload["dev"] = *dev;
        const std::string ref = from.push(fromAccount, "message:send", payload);
        const auto reply = from.waitReply(ref);
        return reply ? (*reply)[4] : Json();
    }
    static std::vector<std::string> texts(const std::vector<Json>& messages)
    {
        std::vector<std::string> out;
        for (const Json& m : messages)
            out.push_back(m["ciphertext"]);
        return out;
    }

    TestIdentity aliceId, bobId;
    Registered alice, bob;
};

TEST_F(RelayChannelTest, UpgradeRefusesUnknownTokensWrongPathsAndVersions)
{
    QString url = socketUrl("nope");
    WsClient unknown(url);
    EXPECT_FALSE(unknown.waitConnected());

    url = socketUrl(alice.token);
    // QString::replace edits in place, so a copy is changed and url stays valid for the wrong-path
    // case below. This socket carries a good token, which leaves the version as the only reason
    // for refusal.
    WsClient oldVersion(QString(url).replace(QStringLiteral("vsn=2.0.0"), QStringLiteral("vsn=1.0.0")));
    EXPECT_FALSE(oldVersion.waitConnected());
    WsClient wrongPath(
        QString(url).replace(QStringLiteral("/socket/websocket"), QStringLiteral("/socket/other")));
    EXPECT_FALSE(wrongPath.waitConnected());
}

TEST_F(RelayChannelTest, JoinIsOnlyForTheTokensOwnQueueAndHeartbeatsAreAnswered)
{
    auto client = connectClient(alice.token);
    // A refused join is answered with an error and leaves the socket open, so the same client goes
    // on to the next steps.
    auto foreign = client->join(bob.accountId, std::nullopt);
    ASSERT_TRUE(foreign);
    EXPECT_EQ((*foreign)["status"], "error");
    EXPECT_EQ((*foreign)["response"]["reason"], "unauthorized");

    // Nothing can be pushed before a join.
    const std::string ref
        = client->push(alice.accountId, "message:send", {{"to", bob.accountId}, {"ciphertext", "x"}});
    EXPECT_EQ((*client->waitReply(ref))[4]["status"], "error");

    auto own = client->join(alice.accountId, "dev_a");
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["status"], "ok");

    // Heartbeats belong to no channel, hence the null join ref and the "phoenix" topic. The
    // hand-picked ref "7" cannot clash with push(), whose refs start at 101.
    client->send(Json::array({nullptr, "7", "phoenix", "heartbeat", Json::object()}));
    const auto hb = client->waitReply("7");
    ASSERT_TRUE(hb);
    EXPECT_EQ((*hb)[2], "phoenix");
    EXPECT_EQ((*hb)[4]["status"], "ok");

    // Garbage does not take the relay down.
    client->sendText(QStringLiteral("not json"));
    client->sendText(QStringLiteral("[1,2]"));
    // An answer to this heartbeat, sent after the two bad frames on the same socket, shows that
    // the connection itself survived them.
    client->send(Json::array({nullptr, "8", "phoenix", "heartbeat", Json::object()}));
    EXPECT_TRUE(client->waitReply("8"));
}

TEST_F(RelayChannelTest, MessagesQueuePerDeviceUntilAcknowledgedAndComeAgainAfterEveryJoin)
{
    // Both devices are registered before anything is sent, so each has a queue when the messages
    // arrive.
    TestDevice mac, linked;
    ASSERT_EQ(http("POST", "/api/devices", mac.record(aliceId, "Mac", true), alice.token).status, 200);
    ASSERT_EQ(
        http("POST", "/api/devices", linked.record(aliceId, "Mac (linked)", false), alice.token).status, 200);

    auto sender = connectClient(bob.token);
    ASSERT_TRUE(sender->join(bob.accountId, "bob_dev"));
    const Json sent = send(*sender, bob.accountId, alice.accountId, "to-all");
    EXPECT_EQ(sent["status"], "ok");
    send(*sender, bob.accountId, alice.accountId, "to-linked", linked.id);

    // The unaddressed message was queued once for each device, and the addressed one only for
    // linked: 1 for mac, 1 + 1 = 2 for linked.
    EXPECT_EQ(server->queuedCount(alice.accountId, mac.id), 1u);
    EXPECT_EQ(server->queuedCount(alice.accountId, linked.id), 2u);

    auto first = connectClient(alice.token);
    ASSERT_TRUE(first->join(alice.accountId, linked.id));
    ASSERT_TRUE(spinUntil([&] { return first->messages().size() == 2; }));
    std::vector<Json> got = first->messages();
    EXPECT_EQ(texts(got), (std::vector<std::string>{"to-all", "to-linked"}));
    EXPECT_EQ(got[0]["from"], bob.accountId);
    EXPECT_EQ(got[0]["from_dev"], "bob_dev");
    // A message sent to the account carries no dev field, while one sealed to a device names it.
    // The id matches the one the sender got in its reply.
    EXPECT_FALSE(got[0].contains("dev"));
    EXPECT_EQ(got[1]["dev"], linked.id);
    EXPECT_EQ(got[0]["id"], sent["response"]["id"]);

    // Acknowledge only the first; the second comes again on the next join.
    first->push(alice.accountId, "message:ack", {{"id", got[0]["id"]}});
    // push() does not wait for an answer, so the test waits for the queue to shrink from 2 to 1
    // before closing. Closing earlier could race with the acknowledgement.
    ASSERT_TRUE(spinUntil([&] { return server->queuedCount(alice.accountId, linked.id) == 1; }));
    first->close();
    ASSERT_TRUE(spinUntil([&] { return first->closed; }));

    auto second = connectClient(alice.token);
    ASSERT_TRUE(second->join(alice.accountId, linked.id));
    ASSERT_TRUE(spinUntil([&] { return second->messages().size() == 1; }));
    EXPECT_EQ(texts(second->messages()), (std::vector<std::string>{"to-linked"}));
    // Joining again on the same socket delivers again too.
    ASSERT_TRUE(second->join(alice.accountId, linked.id));
    // messages() counts everything since the socket opened, so 2 means the same unacknowledged
    // message was delivered once for each join.
    ASSERT_TRUE(spinUntil([&] { return second->messages().size() == 2; }));

    // The primary device has its own queue: it never sees the linked device's message.
    auto mine = connectClient(alice.token);
    ASSERT_TRUE(mine->join(alice.accountId, mac.id));
    ASSERT_TRUE(spinUntil([&] { return mine->messages().size() == 1; }));
    // Leaves time for a message that should not come; checking at once would pass even if it were
    // still on its way.
    spinFor(100);
    EXPECT_EQ(texts(mine->messages()), (std::vector<std::string>{"to-all"}));

    // Live delivery to a joined device.
    send(*sender, bob.accountId, alice.accountId, "live", mac.id);
    ASSERT_TRUE(spinUntil([&] { return mine->messages().size() == 2; }));
    EXPECT_EQ(mine->messages()[1]["ciphertext"], "live");
    spinFor(100);
    // Still the two copies of "to-linked" from before: the message for mac did not reach the
    // linked device's socket.
    EXPECT_EQ(second->messages().size(), 2u);
}

TEST_F(RelayChannelTest, ADeviceJoiningForTheFirstTimeGetsWhatWaitedForTheAccount)
{
    // The account's only device is lost while messages wait for it.
    TestDevice lost;
    ASSERT_EQ(http("POST", "/api/devices", lost.record(aliceId, "Mac", true), alice.token).status, 200);
    auto sender = connectClient(bob.token);
    ASSERT_TRUE(sender->join(bob.accountId, "bob_dev"));
    send(*sender, bob.accountId, alice.accountId, "first");
    send(*sender, bob.accountId, alice.accountId, "for-the-lost-device", lost.id);
    send(*sender, bob.accountId, alice.accountId, "second");
    // Two messages for the account plus one sealed to this device.
    ASSERT_EQ(server->queuedCount(alice.accountId, lost.id), 3u);

    // The restored device gets what was sealed to the account, in order, but not what was sealed to
    // the lost device alone; joining again brings nothing twice.
    auto restored = connectClient(alice.token);
    ASSERT_TRUE(restored->join(alice.accountId, "dev_restored"));
    ASSERT_TRUE(spinUntil([&] { return restored->messages().size() == 2; }));
    EXPECT_EQ(texts(restored->messages()), (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(restored->join(alice.accountId, "dev_restored"));
    // The first join brought 2 messages and the second brings the same 2 again, since none was
    // acknowledged: 4 recorded in total.
    ASSERT_TRUE(spinUntil([&] { return restored->messages().size() == 4; }));
    spinFor(100);
    EXPECT_EQ(restored->messages().size(), 4u);
    // The new device got its own copies of the two account messages. The lost device's queue keeps
    // its 3, so nothing was moved out of it.
    EXPECT_EQ(server->queuedCount(alice.accountId, "dev_restored"), 2u);
    EXPECT_EQ(server->queuedCount(alice.accountId, lost.id), 3u);
}

TEST_F(RelayChannelTest, CopiesToOwnAccountSkipTheSendingDevice)
{
    auto a1 = connectClient(alice.token);
    auto a2 = connectClient(alice.token);
    ASSERT_TRUE(a1->join(alice.accountId, "dev_one"));
    ASSERT_TRUE(a2->join(alice.accountId, "dev_two"));
    send(*a1, alice.accountId, alice.accountId, "self-sync");
    // Waiting for the copy on the other device first proves the message was delivered, so the
    // empty list on the sender afterwards means it was skipped and not merely late.
    ASSERT_TRUE(spinUntil([&] { return a2->messages().size() == 1; }));
    spinFor(100);
    EXPECT_TRUE(a1->messages().empty());
}

TEST_F(RelayChannelTest, ReceiptsTypingAndPresence)
{
    auto a = connectClient(alice.token);
    auto b = connectClient(bob.token);
    ASSERT_TRUE(a->join(alice.accountId, "dev_a"));
    ASSERT_TRUE(b->join(bob.accountId, "dev_b"));
    a->push(alice.accountId, "receipt", {{"to", bob.accountId}, {"id", "w1-dev"}, {"kind", "read"}});
    a->push(alice.accountId, "typing", {{"to", bob.accountId}, {"state", "start"}});
    // Waits consume frames in order, so receipt has to be awaited before typing, in the order they
    // were pushed. The other way round, the receipt would be skipped over and lost to the later
    // wait.
    const auto receipt = b->waitEvent("receipt");
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)[4], (Json{{"from", alice.accountId}, {"id", "w1-dev"}, {"kind", "read"}}));
    const auto typing = b->waitEvent("typing");
    ASSERT_TRUE(typing);
    EXPECT_EQ((*typing)[4], (Json{{"from", alice.accountId}, {"state", "start"}}));

    b->push(bob.accountId, "presence:get", {{"account_id", alice.accountId}});
    const auto online = b->waitEvent("presence:state");
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)[4]["online"], true);
    a->close();
    // The relay notices the closed socket some time after close(). Asking for presence before its
    // join count reaches 0 could still report the account as online.
    ASSERT_TRUE(spinUntil([&] { return server->joinedCount(alice.accountId) == 0; }));
    b->push(bob.accountId, "presence:get", {{"account_id", alice.accountId}});
    // The earlier wait consumed the online state, so this one can only match a newer frame.
    const auto offline = b->waitEvent("presence:state");
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)[4]["online"], false);
    EXPECT_TRUE((*offline)[4]["last_seen"].is_string());
}

TEST_F(RelayChannelTest, JoinSwitches)
{
    admin("switches", {{"join", "upgrade_required"}});
    auto refused = connectClient(alice.token);
    auto reply = refused->join(alice.accountId, "dev_a");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"status", "error"}, {"response", {{"reason", "upgrade_required"}}}}));

    admin("switches", {{"join", "drop"}});
    auto dropped = connectClient(alice.token);
    // A dropped join gets no answer at all, so a short limit is passed to avoid sitting through
    // the default wait of 15 seconds.
    EXPECT_FALSE(dropped->join(alice.accountId, "dev_a", 300));

    admin("switches", {{"join", "delay"}, {"join_delay_ms", 300}});
    auto delayed = connectClient(alice.token);
    // The reply is held for 300 ms, so a 100 ms wait sees nothing. The join itself was still sent,
    // and the next line picks up its late reply under ref "1", which join() always uses.
    EXPECT_FALSE(delayed->join(alice.accountId, "dev_a", 100));
    EXPECT_TRUE(delayed->waitReply("1", 1000));

    admin("switches", {{"join", "normal"}});
    // The switch is back to normal, so this refusal comes from the build check alone: join()
    // reports build 153, one below the minimum set here.
    server->config().minBuild = 154;
    auto old = connectClient(alice.token);
    EXPECT_EQ((*old->join(alice.accountId, "dev_a"))["response"]["reason"], "upgrade_required");
}

TEST_F(RelayChannelTest, SocketSwitchesSwallowCloseAndSendGarbage)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    admin("switches", {{"swallow_heartbeats", true}});
    client->send(Json::array({nullptr, "9", "phoenix", "heartbeat", Json::object()}));
    EXPECT_FALSE(client->waitReply("9", 300));

    admin("frame", {{"account_id", alice.accountId}, {"text", "]]not a frame"}});
    // The text is not JSON, so the client stores it as a plain JSON string, and it is compared in
    // that form.
    ASSERT_TRUE(
        spinUntil([&] { return !client->frames.empty() && client->frames.back() == Json("]]not a frame"); }));

    admin("close", {{"account_id", alice.accountId}});
    EXPECT_TRUE(spinUntil([&] { return client->closed; }));
    auto abrupt = connectClient(alice.token);
    ASSERT_TRUE(abrupt->join(alice.accountId, "dev_a"));
    // No account is named this time. The first client has already closed, which leaves abrupt as
    // this test's one open socket.
    admin("close", {{"abrupt", true}});
    EXPECT_TRUE(spinUntil([&] { return abrupt->closed; }));
}

TEST_F(RelayChannelTest, DeliverySwitchesDuplicateAndReorder)
{
    auto sender = connectClient(bob.token);
    ASSERT_TRUE(sender->join(bob.accountId, "dev_b"));
    auto receiver = connectClient(alice.token);
    ASSERT_TRUE(receiver->join(alice.accountId, "dev_a"));

    admin("switches", {{"duplicate", true}});
    send(*sender, bob.accountId, alice.accountId, "twice");
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == 2; }));
    // The copies are equal in full, including their id, which is how a receiver can recognise a
    // duplicate.
    EXPECT_EQ(receiver->messages()[0], receiver->messages()[1]);

    admin("switches", {{"duplicate", false}, {"reorder", true}});
    send(*sender, bob.accountId, alice.accountId, "one");
    send(*sender, bob.accountId, alice.accountId, "two");
    // Two copies of "twice" plus the two new messages. With reordering on, the later one arrives
    // first.
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == 4; }));
    EXPECT_EQ(texts(receiver->messages()), (std::vector<std::string>{"twice", "twice", "two", "one"}));

    // Redelivery on join follows the switch as well.
    const size_t before = receiver->messages().size();
    ASSERT_TRUE(receiver->join(alice.accountId, "dev_a"));
    // Three messages are unacknowledged, because "twice" sits in the queue once although it was
    // delivered twice. They were queued as twice, one, two and come back reversed, bringing the
    // total from 4 to 7.
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == before + 3; }));
    const auto all = texts(receiver->messages());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
        (std::vector<std::string>{"two", "one", "twice"}));
}

TEST_F(RelayChannelTest, RefusesMalformedPushes)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    // The cases separate the reasons: a recipient that is unknown or not even a string gives
    // unknown_recipient, a missing ciphertext or a non-string id gives bad_payload, and a
    // malformed device name gives bad_device.
    struct Case {
        const char* event;
        Json payload;
        const char* reason;
    } cases[] = {
        {"message:send", {{"to", "ffff"}, {"ciphertext", "x"}}, "unknown_recipient"},
        {"message:send", {{"to", 5}, {"ciphertext", "x"}}, "unknown_recipient"},
        {"message:send", {{"to", bob.accountId}}, "bad_payload"},
        {"message:send", {{"to", bob.accountId}, {"ciphertext", "x"}, {"dev", "../x"}}, "bad_device"},
        {"message:ack", {{"id", 3}}, "bad_payload"},
        {"typing", {{"to", "zz"}}, "unknown_recipient"},
        {"something:else", Json::object(), "unknown_event"},
    };
    // The cases share one joined socket, so a reply to each also shows that the refusal before it
    // left the channel usable.
    for (const Case& c : cases) {
        const std::string ref = client->push(alice.accountId, c.event, c.payload);
        const auto reply = client->waitReply(ref);
        ASSERT_TRUE(reply) << c.event;
        EXPECT_EQ((*reply)[4]["response"]["reason"], c.reason) << c.event << " " << c.payload.dump();
    }
}

TEST_F(RelayChannelTest, OversizedFramesCloseOnlyThatSocket)
{
    // Lowered on the running server before the socket connects. The limit is 65,536 bytes and the
    // frame below is 102,400 one-byte characters, well past it.
    server->config().maxFrameBytes = 64 * 1024;
    auto big = connectClient(alice.token);
    ASSERT_TRUE(big->join(alice.accountId, "dev_a"));
    big->sendText(QString(100 * 1024, QLatin1Char('x')));
    EXPECT_TRUE(spinUntil([&] { return big->closed; }));

    // The same account and device can join again at once on a new socket, so the closure did not
    // lock out the account.
    auto fine = connectClient(alice.token);
    EXPECT_TRUE(fine->join(alice.accountId, "dev_a"));
}
