// A revoked device at the relay: its channel closes, the tokens it used end, and it can neither join,
// register its record again nor have messages queued for it, also after the relay restarts on its
// state file. The account's other devices keep their tokens. The device's own channel hears of it:
// its token is refused at the next connection, and a join after a new login is refused for good.
#include "relay_fixture.h"
#include "relay_socket_factory.h"

#include "core/clock.h"
#include "net/relay_channel.h"
#include "support/qcoro_wait.h"

#include <QTemporaryDir>

using namespace relaytest;

namespace {

class RelayRevokeTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayFixture::configure();
        config.statePath = dir.filePath(QStringLiteral("relay.json"));
        return config;
    }
    // A new token for the account, as a device gets by logging in with the account's signing key.
    std::string login(const TestIdentity& identity)
    {
        const Reply challenge
            = http("POST", "/api/login/challenge", Json{{"identity_key", identity.identityKeyB64()}});
        EXPECT_EQ(challenge.status, 200);
        const QByteArray nonce
            = QByteArray::fromBase64(QByteArray::fromStdString(challenge.body.value("nonce", "")));
        const Reply verified = http("POST", "/api/login/verify",
            Json{{"challenge", challenge.body.value("challenge", "")},
                {"signature", identity.sign(nonce).toBase64().toStdString()}});
        EXPECT_EQ(verified.status, 200);
        return verified.body.value("token", "");
    }
    int me(const std::string& token) { return http("GET", "/api/me", std::nullopt, token).status; }

    QTemporaryDir dir;
};

TEST_F(RelayRevokeTest, RevokedDeviceIsRefusedEverywhereAlsoAfterARestart)
{
    TestIdentity alice, bob;
    const auto a = registerAccount(alice);
    const auto b = registerAccount(bob);
    TestDevice mac, linked;
    ASSERT_EQ(http("POST", "/api/devices", mac.record(alice, "Mac", true), a.token).status, 200);
    const std::string linkedToken = login(alice);
    ASSERT_EQ(
        http("POST", "/api/devices", linked.record(alice, "Mac (linked)", false), linkedToken).status, 200);
    auto linkedSocket = connectClient(linkedToken);
    const auto linkedJoin = linkedSocket->join(a.accountId, linked.id);
    ASSERT_TRUE(linkedJoin && (*linkedJoin)["status"] == "ok");

    const QString path = "/api/devices/" + QString::fromStdString(linked.id);
    ASSERT_EQ(http("DELETE", path, std::nullopt, a.token).status, 200);
    EXPECT_TRUE(spinUntil([&] { return linkedSocket->closed; }));
    EXPECT_EQ(me(linkedToken), 401);
    EXPECT_EQ(me(a.token), 200) << "the other device keeps its token";

    // A fresh login that names the revoked device ends as well: no record, no join.
    const std::string relogged = login(alice);
    EXPECT_EQ(
        http("POST", "/api/devices", linked.record(alice, "Mac (linked)", false), relogged).status, 403);
    EXPECT_EQ(me(relogged), 401);
    auto socket = connectClient(login(alice));
    const auto refused = socket->join(a.accountId, linked.id);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], "error");
    EXPECT_EQ((*refused)["response"]["reason"], "device_revoked");
    // Another device's token naming it is refused without losing its own.
    EXPECT_EQ(http("POST", "/api/devices", linked.record(alice, "Mac (linked)", false), a.token).status, 403);
    EXPECT_EQ(me(a.token), 200);

    // Nothing waits for it.
    auto bobSocket = connectClient(b.token);
    ASSERT_TRUE(bobSocket->join(b.accountId, "dev_b"));
    const std::string ref = bobSocket->push(b.accountId, "message:send",
        {{"to", a.accountId}, {"ciphertext", "e1"}, {"type", "seal"}, {"dev", linked.id}});
    const auto sent = bobSocket->waitReply(ref);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)[4]["status"], "ok");
    EXPECT_EQ(server->queuedCount(a.accountId, linked.id), 0u);

    server.reset();
    startRelay();
    EXPECT_EQ(me(linkedToken), 401);
    EXPECT_EQ(me(a.token), 200);
    EXPECT_EQ(
        http("POST", "/api/devices", linked.record(alice, "Mac (linked)", false), login(alice)).status, 403);
    const Reply list = http("GET", "/api/devices", std::nullopt, a.token);
    ASSERT_EQ(list.body["devices"].size(), 1u);
    EXPECT_EQ(list.body["devices"][0]["device_id"], mac.id);
}

TEST_F(RelayRevokeTest, TheRemovedDevicesChannelHearsItsTokenRefusedAndThenItsRemoval)
{
    TestIdentity alice;
    const auto a = registerAccount(alice);
    TestDevice mac, linked;
    ASSERT_EQ(http("POST", "/api/devices", mac.record(alice, "Mac", true), a.token).status, 200);
    const std::string linkedToken = login(alice);
    ASSERT_EQ(
        http("POST", "/api/devices", linked.record(alice, "Mac (linked)", false), linkedToken).status, 200);
    FakeClock clock;
    std::vector<RelayEvent> events;
    const auto channelFor = [&](const std::string& token) {
        auto channel = std::make_unique<RelayChannel>(
            QString::fromStdString(a.accountId), base, QString::fromStdString(token), &clock);
        channel->setSocketFactory(testRelaySocketFactory());
        channel->deviceId = QString::fromStdString(linked.id);
        QObject::connect(&channel->events(), &RelayEventStream::event,
            [&events](const RelayEvent& e) { events.push_back(e); });
        return channel;
    };
    const auto seen = [&](RelayEventType type) {
        return std::count_if(
            events.begin(), events.end(), [type](const RelayEvent& e) { return e.type == type; });
    };

    auto channel = channelFor(linkedToken);
    awaitTask(channel->connect());
    ASSERT_TRUE(spinUntil([&] { return seen(RelayEventType::joined) == 1; }));
    ASSERT_EQ(
        http("DELETE", "/api/devices/" + QString::fromStdString(linked.id), std::nullopt, a.token).status,
        200);
    // Closed by the relay; the next connection is refused its token, and the channel says so.
    ASSERT_TRUE(spinUntil([&] { return seen(RelayEventType::reconnecting) >= 1; }));
    // Only the back-off: a longer step would run out the new socket's join deadline as well.
    const auto reconnect = std::find_if(events.begin(), events.end(),
        [](const RelayEvent& e) { return e.type == RelayEventType::reconnecting; });
    clock.advance(qint64(reconnect->data.value("in", 1.0) * 1000.0));
    ASSERT_TRUE(spinUntil([&] { return seen(RelayEventType::tokenRefused) >= 1; })) << [&] {
        std::string out;
        for (const RelayEvent& e : events)
            out += std::to_string(int(e.type)) + ":" + e.msg.toStdString() + " ";
        return out;
    }();
    EXPECT_EQ(seen(RelayEventType::deviceRevoked), 0);
    channel->dispose();

    // A new login joins as the removed device: refused once, and the channel stops for good.
    events.clear();
    auto renewed = channelFor(login(alice));
    awaitTask(renewed->connect());
    ASSERT_TRUE(spinUntil([&] { return seen(RelayEventType::deviceRevoked) == 1; }));
    EXPECT_TRUE(renewed->stopped());
    clock.advance(120000);
    spinFor(200);
    EXPECT_EQ(seen(RelayEventType::deviceRevoked), 1);
    EXPECT_EQ(seen(RelayEventType::joined), 0);
    EXPECT_EQ(seen(RelayEventType::reconnecting), 0);
}

} // namespace
