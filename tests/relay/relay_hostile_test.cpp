// The relay against hostile clients: wrong types in every frame field, JSON nested deep enough to
// exhaust a stack, slow and half-sent requests, connection floods and traffic meant to fill its
// memory. Each time it answers or closes, and keeps serving everyone else.
#include "relay_fixture.h"

#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>

using namespace relaytest;

namespace {

// About 600 KB: well under the frame and body limits, far deeper than any stack allows to copy.
QByteArray deepJson(int depth = 100000)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// A raw connection, optionally from another loopback address (the relay counts per address).
std::unique_ptr<QTcpSocket> rawConnection(quint16 port, const QString& from = {})
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!from.isEmpty())
        socket->bind(QHostAddress(from));
    socket->connectToHost(QHostAddress::LocalHost, port);
    spinUntil([&] {
        return socket->state() == QAbstractSocket::ConnectedState
            || socket->state() == QAbstractSocket::UnconnectedState; // refused at once
    });
    return socket;
}

// Waits until the relay closes the socket; returns what it answered before that.
std::optional<QByteArray> answerBeforeClose(QTcpSocket& socket, int timeoutMs)
{
    QByteArray answer;
    const bool closed = spinUntil(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    answer += socket.readAll();
    if (!closed)
        return std::nullopt;
    return answer;
}

} // namespace

class RelayHostileTest : public RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        alice = registerAccount(aliceId);
        bob = registerAccount(bobId);
    }
    // Still serving: REST answers and a fresh socket joins and gets a heartbeat reply.
    void expectStillServing()
    {
        EXPECT_EQ(http("GET", "/api/health").status, 200);
        auto probe = connectClient(bob.token);
        ASSERT_TRUE(probe->join(bob.accountId, "probe"));
        probe->send(Json::array({nullptr, "hb", "phoenix", "heartbeat", Json::object()}));
        EXPECT_TRUE(probe->waitReply("hb"));
    }

    TestIdentity aliceId, bobId;
    Registered alice, bob;
};

TEST_F(RelayHostileTest, WrongTypesInEveryFrameFieldAreRefused)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    const std::string to = bob.accountId;
    const Json wrong[] = {nullptr, 7, 1.5, true, Json::array({"x"}), Json::object({{"x", 1}})};
    struct Field {
        const char* event;
        Json valid; // a payload the relay accepts
        const char* key; // the field given each wrong type in turn
        const char* reason;
    } fields[] = {
        {"message:send", {{"to", to}, {"ciphertext", "c"}, {"type", "seal"}}, "type", "bad_payload"},
        {"message:send", {{"to", to}, {"ciphertext", "c"}}, "to", "unknown_recipient"},
        {"message:send", {{"to", to}, {"ciphertext", "c"}}, "ciphertext", "bad_payload"},
        {"message:send", {{"to", to}, {"ciphertext", "c"}, {"dev", "d"}}, "dev", "bad_device"},
        {"message:send", {{"to", to}, {"ciphertext", "c"}, {"wake", "msg"}}, "wake", "bad_payload"},
        {"message:ack", {{"id", "x"}}, "id", "bad_payload"},
        {"receipt", {{"to", to}, {"id", "m"}, {"kind", "read"}}, "to", "unknown_recipient"},
        {"receipt", {{"to", to}, {"id", "m"}, {"kind", "read"}}, "id", "bad_payload"},
        {"receipt", {{"to", to}, {"id", "m"}, {"kind", "read"}}, "kind", "bad_payload"},
        {"typing", {{"to", to}, {"state", "start"}}, "state", "bad_payload"},
        {"typing", {{"to", to}, {"state", "start"}}, "to", "unknown_recipient"},
        {"presence:get", {{"account_id", to}}, "account_id", "bad_payload"},
    };
    for (const Field& f : fields) {
        const auto okReply = client->waitReply(client->push(alice.accountId, f.event, f.valid));
        ASSERT_TRUE(okReply) << f.event;
        EXPECT_EQ((*okReply)[4]["status"], "ok") << f.event << " " << f.valid.dump();
        for (const Json& value : wrong) {
            Json payload = f.valid;
            payload[f.key] = value;
            const auto reply = client->waitReply(client->push(alice.accountId, f.event, payload));
            ASSERT_TRUE(reply) << f.event << " " << payload.dump() << ": no answer";
            EXPECT_EQ((*reply)[4]["status"], "error") << payload.dump();
            EXPECT_EQ((*reply)[4]["response"]["reason"], f.reason) << f.event << " " << payload.dump();
        }
    }
    // The join's own fields.
    for (const char* key : {"device_id", "build", "platform"}) {
        for (const Json& value : wrong) {
            if (std::string(key) == "build" && value.is_number_integer())
                continue; // the right type
            Json payload = {{"build", 153}, {"platform", "ios"}, {"device_id", "dev_a"}};
            payload[key] = value;
            client->send(Json::array({"9", "9", "queue:" + alice.accountId, "phx_join", payload}));
            const auto reply = client->waitReply("9");
            ASSERT_TRUE(reply) << payload.dump();
            EXPECT_EQ((*reply)[4]["status"], "error") << payload.dump();
        }
    }
    // Refs and payloads of odd types are echoed or ignored, never fatal.
    client->send(Json::array({Json::object({{"a", 1}}), Json::array({1}), "phoenix", "heartbeat", 5}));
    client->send(Json::array({nullptr, nullptr, 3, "heartbeat", Json::object()}));
    client->send(Json::array({nullptr, "x", "phoenix", Json::object(), Json::object()}));
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    EXPECT_FALSE(client->closed);
    expectStillServing();
}

TEST_F(RelayHostileTest, DeepJsonIsRefusedOnEveryRouteAndInEveryFrame)
{
    const QByteArray deep = deepJson();
    const QByteArray deepInObject = "{\"identity_key\":" + deep + "}";
    // Before the join, after it, and as the payload of a push.
    auto client = connectClient(alice.token);
    client->sendText(QString::fromLatin1(deep));
    client->sendText(QString::fromLatin1("[\"1\",\"1\",\"queue:" + QByteArray::fromStdString(alice.accountId)
        + "\",\"phx_join\"," + deep + "]"));
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    client->sendText(QString::fromLatin1("[\"1\",\"5\",\"queue:" + QByteArray::fromStdString(alice.accountId)
        + "\",\"message:send\",{\"to\":\"" + QByteArray::fromStdString(bob.accountId)
        + "\",\"ciphertext\":\"c\",\"type\":" + deep + "}]"));
    client->send(Json::array({nullptr, "hb", "phoenix", "heartbeat", Json::object()}));
    EXPECT_TRUE(client->waitReply("hb")) << "the socket is still served";

    struct Route {
        QByteArray method;
        QString path;
        bool needsToken;
    } routes[] = {
        {"POST", "/api/register", false},
        {"POST", "/api/login/challenge", false},
        {"POST", "/api/login/verify", false},
        {"POST", "/api/keys/pq", true},
        {"POST", "/api/devices", true},
        {"POST", "/api/provision", true},
        {"POST", "/api/blobs", true},
        {"PUT", "/api/backup", true},
        {"POST", "/admin/switches", false},
        {"POST", "/admin/config", false},
        {"POST", "/admin/close", false},
        {"POST", "/admin/frame", false},
    };
    for (const Route& r : routes) {
        for (const QByteArray& body : {deep, deepInObject}) {
            const Reply reply
                = http(r.method, r.path, std::nullopt, r.needsToken ? alice.token : std::string(), body);
            EXPECT_EQ(reply.status, 400) << r.method.toStdString() << " " << r.path.toStdString();
        }
    }
    expectStillServing();
}

TEST_F(RelayHostileTest, DiagnosticRecordsAreOffUnlessAskedForAndBoundedByBytes)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    auto flood = [&] {
        const std::string big(50 * 1024, 'x');
        for (int i = 0; i < 12; ++i) {
            client->push(alice.accountId, "typing", {{"to", bob.accountId}, {"state", big}});
            http("POST", "/api/nothing", std::nullopt, {}, QByteArray::fromStdString(big));
        }
        client->send(Json::array({nullptr, "hb", "phoenix", "heartbeat", Json::object()}));
        ASSERT_TRUE(client->waitReply("hb", 10000));
    };
    auto keptBytes = [&] {
        size_t bytes = 0;
        for (const Json& f : server->receivedFrames(alice.accountId))
            bytes += f.get<std::string>().size();
        for (const Json& r : server->receivedRequests())
            bytes += r["body"].get<std::string>().size();
        return bytes;
    };
    server->config().recordBytes = 0;
    server->clearReceivedFrames();
    const size_t requestsBefore = server->receivedRequests().size();
    flood();
    EXPECT_TRUE(server->receivedFrames(alice.accountId).empty());
    EXPECT_EQ(server->receivedRequests().size(), requestsBefore);

    server->config().recordBytes = 200 * 1024;
    flood();
    EXPECT_FALSE(server->receivedFrames(alice.accountId).empty());
    EXPECT_LE(keptBytes(), 2u * 200 * 1024) << "frames and requests each within the bound";
    EXPECT_GT(keptBytes(), 100u * 1024);
}

TEST_F(RelayHostileTest, RelaySocketsSendSmallWritesAtOnce)
{
    // Every accepted socket of the relay (HTTP and upgraded WebSockets) has TCP_NODELAY.
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    auto raw = rawConnection(server->port());
    // The relay's end of each connection: a socket on its port with a peer.
    auto acceptedSockets = [&] {
        std::vector<int> found;
        DIR* fds = ::opendir("/proc/self/fd");
        if (!fds)
            return found;
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            struct stat info { };
            if (fd <= 2 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
                continue;
            sockaddr_in local{}, peer{};
            socklen_t size = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0
                || local.sin_family != AF_INET || ntohs(local.sin_port) != server->port())
                continue;
            size = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
                found.push_back(fd); // not the listening socket
        }
        ::closedir(fds);
        return found;
    };
    std::vector<int> accepted;
    ASSERT_TRUE(spinUntil([&] { return (accepted = acceptedSockets()).size() >= 2; }));
    for (int fd : accepted) {
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0) << "accepted socket " << fd;
    }
}

class RelaySlowClientTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayFixture::configure();
        config.requestTimeoutMs = 400;
        config.idleTimeoutMs = 600;
        return config;
    }
};

TEST_F(RelaySlowClientTest, SlowAndIdleRequestsTimeOut)
{
    const quint16 port = server->port();
    struct Case {
        const char* name;
        QByteArray sent; // then nothing more
        QByteArray answer; // the start of what the relay answers before it closes
    } cases[] = {
        {"nothing at all", "", ""},
        {"half a request head", "GET /api/health HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408"},
        {"a head without its body",
            "POST /api/register HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":", "HTTP/1.1 408"},
        {"one request, then idle", "GET /api/health HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
        {"a half-sent upgrade", "GET /socket/websocket?vsn=2.0.0 HTTP/1.1\r\nUpgrade: websocket\r\n",
            "HTTP/1.1 408"},
    };
    for (const Case& c : cases) {
        auto socket = rawConnection(port);
        socket->write(c.sent);
        const auto answer = answerBeforeClose(*socket, 3000);
        ASSERT_TRUE(answer) << c.name << ": still open";
        EXPECT_TRUE(answer->startsWith(c.answer)) << c.name << ": " << answer->left(40).toStdString();
    }

    // A head that trickles in a byte at a time is cut off however steadily it comes.
    auto trickle = rawConnection(port);
    const QByteArray head = "GET /api/health HTTP/1.1\r\nX-Padding: " + QByteArray(100, 'p') + "\r\n\r\n";
    QByteArray answer;
    qsizetype sent = 0;
    while (sent < head.size() && trickle->state() == QAbstractSocket::ConnectedState) {
        trickle->write(head.mid(sent++, 1));
        spinFor(20); // the whole head would take 2.6 s
        answer += trickle->readAll();
    }
    answer += trickle->readAll();
    EXPECT_LT(sent, head.size());
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 408")) << answer.toStdString();
    EXPECT_EQ(http("GET", "/api/health").status, 200);
}

class RelayConnectionCapTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayFixture::configure();
        config.maxConnectionsPerAddress = 8;
        return config;
    }
};

TEST_F(RelayConnectionCapTest, HalfSentHeadsFromOneAddressCannotCrowdOutOthers)
{
    const quint16 port = server->port();
    // Half-sent heads from one address fill its share; the next connection is refused at once.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(rawConnection(port, QStringLiteral("127.0.0.2")));
        held.back()->write("GET /api/health HTTP/1.1\r\n");
    }
    spinFor(50);
    auto refused = rawConnection(port, QStringLiteral("127.0.0.2"));
    const auto answer = answerBeforeClose(*refused, 1000);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 503")) << answer->toStdString();
    // Other addresses are served meanwhile, and the share frees as those connections end.
    EXPECT_EQ(http("GET", "/api/health").status, 200);
    held.clear();
    EXPECT_TRUE(spinUntil([&] {
        auto again = rawConnection(port, QStringLiteral("127.0.0.2"));
        again->write("GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n");
        const auto served = answerBeforeClose(*again, 2000);
        return served && served->startsWith("HTTP/1.1 200");
    }));
    // WebSockets, once upgraded, no longer count against the share.
    std::vector<std::unique_ptr<WsClient>> sockets;
    TestIdentity carol;
    const Registered c = registerAccount(carol);
    for (int i = 0; i < 12; ++i)
        sockets.push_back(connectClient(c.token));
    EXPECT_EQ(http("GET", "/api/health").status, 200);
}
