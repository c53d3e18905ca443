// The relay against hostile clients: wrong types in every frame field, JSON nested deep enough to
// exhaust a stack, slow and half-sent requests, connection floods and traffic meant to fill its
// memory. Each time it answers or closes, and keeps serving everyone else.
#include "relay_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>

using namespace relaytest;

namespace {

// About 600 KB: well under the frame and body limits, far deeper than any stack allows to copy.
QByteArray deepJson(int depth = 100000)
{
    // With the default depth this is 100000 opening brackets and as many closing ones, 200000
    // bytes of well-formed JSON. A refusal is therefore about the nesting, not about a syntax
    // error.
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// A raw connection, optionally from another loopback address (the relay counts per address).
std::unique_ptr<QTcpSocket> rawConnection(quint16 port, const QString& from = {})
{
    // The socket comes back even when the connection failed, so a caller that cares has to look at
    // its state. Destroying the returned pointer closes the connection, which is why the tests
    // keep these in vectors.
    auto socket = std::make_unique<QTcpSocket>();
    if (!from.isEmpty())
        socket->bind(QHostAddress(from));
    socket->connectToHost(QHostAddress::LocalHost, port);
    spinUntil([&] {
        // connectToHost has already moved the socket out of UnconnectedState, so seeing that state
        // here means the attempt has ended, not that it has yet to begin.
        return socket->state() == QAbstractSocket::ConnectedState
            || socket->state() == QAbstractSocket::UnconnectedState; // refused at once
    });
    return socket;
}

// Waits until the relay closes the socket; returns what it answered before that.
std::optional<QByteArray> answerBeforeClose(QTcpSocket& socket, int timeoutMs)
{
    QByteArray answer;
    // A timeout gives nullopt, while a relay that closes without a word gives an empty array.
    // Callers rely on the difference: the first means "still open", the second is a legitimate
    // silent close.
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

// Gives each test two registered accounts and a check that the relay still works after the abuse.
// The fixtures for slow readers and blobs derive from it and change only the configuration.
class RelayHostileTest : public RelayFixture {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, since registering the accounts takes a running relay.
        RelayFixture::SetUp();
        alice = registerAccount(aliceId);
        bob = registerAccount(bobId);
    }
    // Still serving: REST answers and a fresh socket joins and gets a heartbeat reply.
    void expectStillServing()
    {
        // Called at the end of a test or between its stages. The ASSERT below leaves only this
        // helper when it fails; the calling test is marked failed but carries on.
        EXPECT_EQ(http("GET", "/api/health").status, 200);
        auto probe = connectClient(bob.token);
        ASSERT_TRUE(probe->join(bob.accountId, "probe"));
        // A frame is an array of five: join reference, reference, topic, event and payload. The
        // reply repeats the reference, here "hb", and that is what waitReply looks for. The
        // payload sits at index 4, which is where the tests read status and reason.
        probe->send(Json::array({nullptr, "hb", "phoenix", "heartbeat", Json::object()}));
        EXPECT_TRUE(probe->waitReply("hb"));
    }

    // The identities are kept beside the accounts so that a test which replaces the relay can
    // register the same identity again and get a token the new one accepts.
    TestIdentity aliceId, bobId;
    Registered alice, bob;
};

// Each row is first sent as a valid payload and must be answered "ok". Only then is one field
// swapped for each wrong type, so a refusal can come from nothing but that field. Twelve rows with
// six values each make 72 refusals, all on one socket that has to survive them.
TEST_F(RelayHostileTest, WrongTypesInEveryFrameFieldAreRefused)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    const std::string to = bob.accountId;
    // None of these is a string, which is what each field in the table takes. Null is among them
    // on purpose: for the optional fields "type", "dev" and "wake" an explicit null is refused and
    // not read as absent.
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
            // Starts again from the valid payload each time, so wrong values never add up across
            // rounds.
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
            // "build" is the one join field that takes an integer, so 7 is left out for it while
            // 1.5 stays in. That makes 17 refused joins out of 18 combinations.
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
    // Here the topic is a number, and in the next frame the event is an object. No answer is
    // awaited for either. The join that follows travels on the same socket, so its success shows
    // that the connection outlived them.
    client->send(Json::array({nullptr, nullptr, 3, "heartbeat", Json::object()}));
    client->send(Json::array({nullptr, "x", "phoenix", Json::object(), Json::object()}));
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    EXPECT_FALSE(client->closed);
    expectStillServing();
}

// Sends the nested text at three points of a channel's life and then to a list of REST routes. A
// parser or a copy that recursed once per level could bring down the whole process, and with it
// this test.
TEST_F(RelayHostileTest, DeepJsonIsRefusedOnEveryRouteAndInEveryFrame)
{
    const QByteArray deep = deepJson();
    // The second shape starts as an ordinary object and hides the depth under a key, so a check of
    // the outermost type alone would let it through.
    const QByteArray deepInObject = "{\"identity_key\":" + deep + "}";
    // Before the join, after it, and as the payload of a push.
    auto client = connectClient(alice.token);
    // Sent as text so that the test itself never builds or dumps a Json value this deep.
    client->sendText(QString::fromLatin1(deep));
    client->sendText(QString::fromLatin1("[\"1\",\"1\",\"queue:" + QByteArray::fromStdString(alice.accountId)
        + "\",\"phx_join\"," + deep + "]"));
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    // A well-formed push to a real recipient, with the depth in a single field. It comes after the
    // join because it tests a channel that is already open.
    client->sendText(QString::fromLatin1("[\"1\",\"5\",\"queue:" + QByteArray::fromStdString(alice.accountId)
        + "\",\"message:send\",{\"to\":\"" + QByteArray::fromStdString(bob.accountId)
        + "\",\"ciphertext\":\"c\",\"type\":" + deep + "}]"));
    // The deep frames may go unanswered, so nothing waits for them. A heartbeat sent after them on
    // the same socket is the proof that it is still open and being read.
    client->send(Json::array({nullptr, "hb", "phoenix", "heartbeat", Json::object()}));
    EXPECT_TRUE(client->waitReply("hb")) << "the socket is still served";

    // Routes marked needsToken get alice's token. Without it they could turn the request away for
    // the missing login, and the body would never be put to the test.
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
            // The Json argument stays empty and the text goes in as the raw body, again so that no
            // deep value is built on this side. Twelve routes with two bodies each must all give
            // 400, not a dropped connection.
            const Reply reply
                = http(r.method, r.path, std::nullopt, r.needsToken ? alice.token : std::string(), body);
            EXPECT_EQ(reply.status, 400) << r.method.toStdString() << " " << r.path.toStdString();
        }
    }
    expectStillServing();
}

// Runs the same flood twice on one running relay, first with a record limit of 0 and then with 200
// KiB. The limit is changed through config() without a restart, so it has to take effect on the
// next record.
TEST_F(RelayHostileTest, DiagnosticRecordsAreOffUnlessAskedForAndBoundedByBytes)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    auto flood = [&] {
        // Twelve rounds of 50 KiB offer 614400 bytes of frames and as many of request bodies,
        // three times the 204800 bytes that the second run allows for each.
        const std::string big(50 * 1024, 'x');
        for (int i = 0; i < 12; ++i) {
            client->push(alice.accountId, "typing", {{"to", bob.accountId}, {"state", big}});
            http("POST", "/api/nothing", std::nullopt, {}, QByteArray::fromStdString(big));
        }
        // The pushes are not awaited one by one. The answer to this heartbeat, sent last on the
        // same socket, marks the point where the relay has got through them, so the records can be
        // counted.
        client->send(Json::array({nullptr, "hb", "phoenix", "heartbeat", Json::object()}));
        ASSERT_TRUE(client->waitReply("hb", 10000));
    };
    // Adds up the frames kept for alice, each stored as a string, and the bodies of all kept
    // requests. Paths and other request fields are left out of the sum.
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
    // Only the frames are cleared. Requests made during set-up may already be on record, so the
    // check is that their number does not grow, not that it is zero.
    const size_t requestsBefore = server->receivedRequests().size();
    flood();
    EXPECT_TRUE(server->receivedFrames(alice.accountId).empty());
    EXPECT_EQ(server->receivedRequests().size(), requestsBefore);

    server->config().recordBytes = 200 * 1024;
    flood();
    EXPECT_FALSE(server->receivedFrames(alice.accountId).empty());
    // Two records of at most 204800 bytes give 409600 in total. The lower bound of 102400 keeps
    // the test from passing when hardly anything is recorded.
    EXPECT_LE(keptBytes(), 2u * 200 * 1024) << "frames and requests each within the bound";
    EXPECT_GT(keptBytes(), 100u * 1024);
}

// The option cannot be seen from the client's end, so the test looks up the relay's own sockets.
// That works because the relay runs inside the test process and shares its descriptor table.
TEST_F(RelayHostileTest, RelaySocketsSendSmallWritesAtOnce)
{
    // Every accepted socket of the relay (HTTP and upgraded WebSockets) has TCP_NODELAY.
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    // Together with the WebSocket above this gives one upgraded and one plain connection, the two
    // kinds to be checked. It has to stay in scope until the end.
    auto raw = rawConnection(server->port());
    // The relay's end of each connection: a socket on its port with a peer.
    auto acceptedSockets = [&] {
        // If the directory can't be opened the list stays empty, the wait for two sockets runs out
        // and the test fails, so a missing /proc does not pass unnoticed.
        std::vector<int> found;
        DIR* fds = ::opendir("/proc/self/fd");
        if (!fds)
            return found;
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            struct stat info { };
            // atoi turns "." and ".." into 0, so the test for fd <= 2 drops them along with the
            // standard streams.
            if (fd <= 2 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
                continue;
            sockaddr_in local{}, peer{};
            socklen_t size = sizeof local;
            // The local port tells the two ends apart. On the relay's end it is the server's port;
            // on a client's end that port belongs to the peer, so the test's own sockets are
            // skipped.
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0
                || local.sin_family != AF_INET || ntohs(local.sin_port) != server->port())
                continue;
            // getsockname wrote its result length into size, so it is set again before the next
            // call.
            size = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
                found.push_back(fd); // not the listening socket
        }
        ::closedir(fds);
        return found;
    };
    std::vector<int> accepted;
    // A client sees its connection as established once the kernel has finished the handshake,
    // which may be before the relay has accepted it. Hence the wait and not a single look.
    ASSERT_TRUE(spinUntil([&] { return (accepted = acceptedSockets()).size() >= 2; }));
    for (int fd : accepted) {
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0) << "accepted socket " << fd;
    }
}

// Shortens both timeouts so that each case ends well under a second: 400 ms to complete a request,
// 600 ms between requests.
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

// Each case sends its bytes once and then waits for the relay to close. An unfinished request is
// answered with 408 first, whereas a connection that finished its request gets the normal answer
// and is closed later for being idle.
TEST_F(RelaySlowClientTest, SlowAndIdleRequestsTimeOut)
{
    const quint16 port = server->port();
    // The answer is compared as a prefix. For the first case it is empty, which any answer
    // matches, so there only the closing counts. The half heads lack the blank line that ends
    // them, and the body announces 100 bytes but brings 5.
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
        // 3000 ms is several times either timeout, so a slow machine does not fail the case while
        // a connection that is never closed still does.
        const auto answer = answerBeforeClose(*socket, 3000);
        ASSERT_TRUE(answer) << c.name << ": still open";
        EXPECT_TRUE(answer->startsWith(c.answer)) << c.name << ": " << answer->left(40).toStdString();
    }

    // A head that trickles in a byte at a time is cut off however steadily it comes.
    auto trickle = rawConnection(port);
    const QByteArray head = "GET /api/health HTTP/1.1\r\nX-Padding: " + QByteArray(100, 'p') + "\r\n\r\n";
    QByteArray answer;
    qsizetype sent = 0;
    // The time limit has to run from the start of the request. At 20 ms a byte only about 20 bytes
    // fit into 400 ms, but a timer restarted by each byte would never run out. The loop stops as
    // soon as the relay closes, so a count short of the full head proves the cut.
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

// Sets the share of one address to 8 connections, few enough for a test to fill with plain
// sockets.
class RelayConnectionCapTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayFixture::configure();
        config.maxConnectionsPerAddress = 8;
        return config;
    }
};

// Goes through the cap in four stages: a full share of waiting connections gives way to clients
// that do send, an address stays within its share, connections being answered are not given up,
// and upgraded ones stop counting. Each stage that has to fill a share afresh uses its own source
// address.
TEST_F(RelayConnectionCapTest, ConnectionsHeldFromOneAddressCannotLockOthersOut)
{
    const quint16 port = server->port();
    // Idle and half-sent connections fill the address's share (every loopback client is 127.0.0.1).
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Eight connections fill the share exactly. Those with an even index say nothing and those
    // with an odd one send half a head, so both kinds of waiting client are held.
    for (int i = 0; i < 8; ++i) {
        held.push_back(rawConnection(port));
        if (i % 2)
            held.back()->write("GET /api/health HTTP/1.1\r\n");
    }
    // The last connection has index 7 and so has written half a head. An empty write buffer means
    // Qt has handed those bytes to the kernel.
    ASSERT_TRUE(spinUntil([&] { return held.back()->bytesToWrite() == 0; }));
    // A client that sends its request is served all the same, REST and channel alike.
    EXPECT_EQ(http("GET", "/api/health").status, 200);
    TestIdentity aliceId, bobId;
    const Registered alice = registerAccount(aliceId);
    const Registered bob = registerAccount(bobId);
    auto sender = connectClient(alice.token);
    ASSERT_TRUE(sender->join(alice.accountId, "dev_a"));
    auto receiver = connectClient(bob.token);
    ASSERT_TRUE(receiver->join(bob.accountId, "dev_b"));
    const auto confirmed = sender->waitReply(
        sender->push(alice.accountId, "message:send", {{"to", bob.accountId}, {"ciphertext", "hi"}}));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ((*confirmed)[4]["status"], "ok");
    EXPECT_TRUE(receiver->waitEvent("message:new"));
    // The room came from the held connections that waited longest; they were told why.
    std::vector<QByteArray> answers(held.size());
    // Counted from zero on every pass, while the answers are added to, since a 503 may arrive in
    // one pass and the disconnect in a later one. At least two held connections must have given
    // way to the clients above.
    int shed = 0;
    EXPECT_TRUE(spinUntil([&] {
        shed = 0;
        for (size_t i = 0; i < held.size(); ++i) {
            answers[i] += held[i]->readAll();
            shed += held[i]->state() == QAbstractSocket::UnconnectedState;
        }
        return shed >= 2;
    }));
    // An empty answer is allowed because some of the eight may still be open and have been told
    // nothing.
    for (const QByteArray& answer : answers)
        EXPECT_TRUE(answer.isEmpty() || answer.startsWith("HTTP/1.1 503")) << answer.toStdString();

    // One address still holds no more than its share, however many it opens.
    std::vector<std::unique_ptr<QTcpSocket>> more;
    for (int i = 0; i < 24; ++i)
        more.push_back(rawConnection(port, QStringLiteral("127.0.0.2")));
    int open = 0;
    // The result of the wait is not used; the expectation after it checks the same number and
    // prints it on failure.
    spinUntil([&] {
        open = int(std::count_if(more.begin(), more.end(), [](const auto& socket) {
            socket->readAll();
            return socket->state() == QAbstractSocket::ConnectedState;
        }));
        return open <= 8;
    });
    EXPECT_LE(open, 8);
    // A connection whose answer is under way is never dropped for a newer one.
    server->switches().failures.push_back({"GET", "/api/hang", "hang"});
    // The switch above leaves these requests unanswered, so all eight stay in the state of being
    // served.
    std::vector<std::unique_ptr<QTcpSocket>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(rawConnection(port, QStringLiteral("127.0.0.3")));
        waiting.back()->write("GET /api/hang HTTP/1.1\r\n\r\n");
    }
    // Waiting until all eight are on record matters. Before the relay has read a request, its
    // connection is merely waiting and could be dropped to make room for the ninth.
    ASSERT_TRUE(spinUntil([&] {
        return std::count_if(server->receivedRequests().begin(), server->receivedRequests().end(),
                   [](const Json& r) { return r["path"] == "/api/hang"; })
            == 8;
    }));
    // With no waiting connection to give up, the newcomer is the one turned away. This is the
    // reverse of the first stage, where the older connections made room.
    auto refused = rawConnection(port, QStringLiteral("127.0.0.3"));
    const auto answer = answerBeforeClose(*refused, 2000);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 503")) << answer->toStdString();
    for (auto& socket : waiting)
        EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    // WebSockets, once upgraded, no longer count against the share.
    std::vector<std::unique_ptr<WsClient>> sockets;
    // Twelve sockets at once are more than the share of 8. If upgraded connections still counted,
    // some of them or the request after them would have no place.
    for (int i = 0; i < 12; ++i)
        sockets.push_back(connectClient(alice.token));
    EXPECT_EQ(http("GET", "/api/health").status, 200);
}

namespace {

// A client on a bare socket with a small receive buffer that stops reading when told to, so that
// whatever the relay sends it piles up on the relay's side: as a WebSocket it joins, then reads no more.
class StalledSocket {
public:
    // A QTcpSocket would not do here: it reads into its own buffer whenever events run, so the
    // relay would never feel a stalled reader. A bare descriptor reads only when recv is called.
    explicit StalledSocket(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The small buffer is set before connecting because the window offered to the peer is
        // worked out from it during the handshake.
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect may block, as the kernel completes it through the listening queue without
        // the relay's help. After that the socket is made non-blocking: a send or recv that waited
        // would hold up the test process in which the relay runs.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    // Connects through the other constructor and then performs the WebSocket handshake. Only the
    // 101 status is checked, not the accept key.
    StalledSocket(quint16 port, const QString& path)
        : StalledSocket(port)
    {
        writeAll("GET " + path.toUtf8()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        upgraded_ = readUntil("\r\n\r\n") && received_.startsWith("HTTP/1.1 101");
    }
    ~StalledSocket() { ::close(fd_); }

    bool upgraded() const { return connected_ && upgraded_; }
    // Joins as the device and waits for the answer; nothing is read after it.
    bool join(const std::string& accountId, const std::string& device)
    {
        // Server frames are not masked, so the reply's JSON can be searched for as plain text in
        // the byte stream. Since received_ is never emptied, a second join on the same object
        // would match the first one's answer; each object is meant to join once.
        const Json frame = Json::array({"1", "1", "queue:" + accountId, "phx_join",
            {{"build", 153}, {"platform", "ios"}, {"device_id", device}}});
        writeAll(maskedTextFrame(QByteArray::fromStdString(frame.dump())));
        return readUntil("\"phx_reply\"") && received_.contains("\"ok\"");
    }
    void writeAll(const QByteArray& bytes)
    {
        // A full send buffer gives EAGAIN and is tried again on the next pass, so the relay gets
        // time to read in between. Any other error ends the loop without being reported; the
        // caller notices when the expected answer fails to come. MSG_NOSIGNAL keeps a write to a
        // closed connection from ending the process with SIGPIPE.
        qsizetype sent = 0;
        spinUntil([&] {
            const ssize_t n
                = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            return sent == bytes.size() || (n < 0 && errno != EAGAIN);
        });
    }
    // Whether the relay has closed its end (checked without reading what waits).
    bool closedByRelay()
    {
        // Polls with a zero timeout and only looks at the flags. Reading to find the end of the
        // stream would drain the buffer and undo the stall that the test depends on.
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

private:
    // Builds one complete text frame as a client must send it, masked. The length has two forms
    // here, one byte below 126 and two bytes above, so a payload may have at most 65535 bytes.
    static QByteArray maskedTextFrame(const QByteArray& payload)
    {
        QByteArray frame;
        // 0x81 is the final-fragment bit together with the text opcode.
        frame.append(char(0x81));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            // The value 126 announces a 16-bit length, high byte first. A payload of 300 bytes
            // gives 0xFE, 0x01, 0x2C, where the 0x80 in the first byte is the mask bit.
            frame.append(char(0x80 | 126));
            frame.append(char((payload.size() >> 8) & 0xff));
            frame.append(char(payload.size() & 0xff));
        }
        // The protocol asks for a mask but the relay only has to undo it, so a fixed one serves
        // and keeps the frames the same on every run.
        const char mask[4] = {1, 2, 3, 4};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < payload.size(); ++i)
            frame.append(char(payload[i] ^ mask[i % 4]));
        return frame;
    }
    bool readUntil(const QByteArray& marker)
    {
        // Stops at the first pass that finds the marker, leaving whatever arrives later in the
        // kernel's buffer. No data yet and a closed connection look alike here: both run into the
        // timeout and give false.
        return spinUntil([&] {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                received_.append(buffer, n);
            return received_.contains(marker);
        });
    }

    int fd_ = -1;
    bool connected_ = false;
    bool upgraded_ = false;
    // Everything read so far, from the handshake on, since a marker may arrive split over several
    // reads.
    QByteArray received_;
};

} // namespace

// Limits what may pile up for one socket to 1 MiB, small enough for a test to exceed in a few
// messages. The idle timeout of a second keeps the wait for a stalled connection short.
class RelaySlowReaderTest : public RelayHostileTest {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayHostileTest::configure();
        config.maxSocketBufferBytes = 1024 * 1024;
        config.recordBytes = 1024 * 1024;
        config.idleTimeoutMs = 1000;
        return config;
    }
    std::unique_ptr<StalledSocket> stalled(const Registered& who, const std::string& device)
    {
        auto socket = std::make_unique<StalledSocket>(
            server->port(), socketUrl(who.token).mid(base.size() - 2)); // the path after "ws://host:port"
        EXPECT_TRUE(socket->upgraded());
        EXPECT_TRUE(socket->join(who.accountId, device));
        return socket;
    }
    // A normal pair of clients is served: alice's fresh socket sends, bob's receives.
    void expectNormalClientsServed()
    {
        expectStillServing();
        auto sender = connectClient(alice.token);
        ASSERT_TRUE(sender->join(alice.accountId, "normal_a"));
        auto receiver = connectClient(bob.token);
        ASSERT_TRUE(receiver->join(bob.accountId, "normal_b"));
        // Naming the device keeps this message out of the queues of bob's other devices, which the
        // stalled-reader test counts on when it reads them back later.
        const auto confirmed = sender->waitReply(sender->push(alice.accountId, "message:send",
            {{"to", bob.accountId}, {"ciphertext", "hello"}, {"dev", "normal_b"}}));
        ASSERT_TRUE(confirmed);
        EXPECT_EQ((*confirmed)[4]["status"], "ok");
        EXPECT_TRUE(receiver->waitFor(
            [](const Json& f) {
                // The predicate sees every kind of frame, replies included. value() throws on
                // anything but an object, so the shape is checked first.
                return f.is_array() && f.size() == 5 && f[4].is_object()
                    && f[4].value("ciphertext", "") == "hello";
            },
            10000));
    }
};

// Probes the length limits of fields that the relay passes on to others. If they were unbounded, a
// small number of pushes could fill the buffer of the client that receives them.
TEST_F(RelaySlowReaderTest, ForwardedFieldsAreBoundedToWhatClientsSend)
{
    auto client = connectClient(alice.token);
    ASSERT_TRUE(client->join(alice.accountId, "dev_a"));
    auto peer = connectClient(bob.token);
    ASSERT_TRUE(peer->join(bob.accountId, "dev_b"));
    const std::string to = bob.accountId;
    // The longest identifier of this form: "w", 19 digits, a dash and 64 characters, 85 in all. It
    // must pass, while the next row with 129 characters must not.
    const std::string wireId = "w" + std::to_string(INT64_MAX) + "-" + std::string(64, 'A');
    struct Case {
        const char* event;
        Json payload;
        bool accepted;
    } cases[] = {
        {"receipt", {{"to", to}, {"id", wireId}, {"kind", "delivered"}}, true},
        {"receipt", {{"to", to}, {"id", std::string(129, 'w')}, {"kind", "read"}}, false},
        {"receipt", {{"to", to}, {"id", std::string(900 * 1024, 'w')}, {"kind", "read"}}, false},
        {"receipt", {{"to", to}, {"id", "w1-dev"}, {"kind", std::string(17, 'k')}}, false},
        {"typing", {{"to", to}, {"state", "start"}}, true},
        {"typing", {{"to", to}, {"state", std::string(17, 's')}}, false},
        {"presence:get", {{"account_id", to}}, true},
        {"presence:get", {{"account_id", std::string(64, 'a')}}, true}, // unknown: offline
        {"presence:get", {{"account_id", std::string(65, 'a')}}, false},
        {"presence:get", {{"account_id", std::string(900 * 1024, 'a')}}, false},
    };
    for (const Case& c : cases) {
        const auto reply = client->waitReply(client->push(alice.accountId, c.event, c.payload));
        ASSERT_TRUE(reply) << c.event;
        // The payload is cut to 120 characters for the failure message, as some rows carry 900
        // KiB.
        EXPECT_EQ((*reply)[4]["status"], c.accepted ? "ok" : "error") << c.payload.dump().substr(0, 120);
        if (!c.accepted) {
            EXPECT_EQ((*reply)[4]["response"]["reason"], "bad_payload");
        }
    }
    // Only what was accepted reached bob.
    for (const Json& f : peer->frames)
        EXPECT_LT(f.dump().size(), 1024u);
    // The accepted "start" has to arrive, so the test can't be satisfied by a relay that forwards
    // nothing.
    EXPECT_TRUE(peer->waitEvent("typing"));
}

// Three stalled sockets of one device receive far more than their buffers may hold. The relay must
// close them and still keep each message, because nothing was acknowledged, and then deliver the
// whole queue to a socket that reads.
TEST_F(RelaySlowReaderTest, ASocketThatDoesNotReadIsClosedAndItsMessagesWaitForTheDevice)
{
    std::vector<std::unique_ptr<StalledSocket>> slow;
    for (int i = 0; i < 3; ++i)
        slow.push_back(stalled(bob, "slow"));
    ASSERT_EQ(server->joinedCount(bob.accountId), 3);

    // 12 MB for bob, and receipts and typing on top.
    auto sender = connectClient(alice.token);
    ASSERT_TRUE(sender->join(alice.accountId, "dev_a"));
    // 24 messages of 512000 bytes make about 12 MB for each socket, against a cap of 1 MiB. The
    // index appended to each text tells the messages apart afterwards.
    const std::string big(500 * 1024, 'c');
    constexpr int kMessages = 24;
    for (int i = 0; i < kMessages; ++i) {
        // The sender waits for each confirmation, so at the end all 24 are known to be accepted
        // and the queue can be compared with an exact number.
        const auto reply
            = sender->waitReply(sender->push(alice.accountId, "message:send",
                                    {{"to", bob.accountId}, {"ciphertext", big + std::to_string(i)}}),
                10000);
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ((*reply)[4]["status"], "ok") << i;
        sender->push(alice.accountId, "receipt", {{"to", bob.accountId}, {"id", "w1-x"}, {"kind", "read"}});
    }
    EXPECT_TRUE(spinUntil([&] { return server->joinedCount(bob.accountId) == 0; }, 10000))
        << server->joinedCount(bob.accountId) << " stalled sockets still open";
    // Some messages may have been written to the stalled sockets before they were closed. Writing
    // is not delivery: without an acknowledgement they all still count as queued.
    EXPECT_EQ(server->queuedCount(bob.accountId, "slow"), size_t(kMessages));
    expectNormalClientsServed();

    // The device comes back on a socket that reads: its whole queue, well past the cap, arrives.
    auto back = connectClient(bob.token);
    ASSERT_TRUE(back->join(bob.accountId, "slow"));
    // The backlog is about twelve times the cap, so the relay has to feed it out as the client
    // reads. Treating the size of the queue as a stalled reader would close this socket too.
    EXPECT_TRUE(spinUntil([&] { return back->messages().size() >= size_t(kMessages); }, 20000))
        << back->messages().size();
    // Cutting off the common part leaves "0" to "23". A set is used so that a message delivered
    // twice cannot stand in for a missing one. substr would throw on a text shorter than big, so
    // nothing but these messages may reach this device.
    std::set<std::string> texts;
    for (const Json& m : back->messages())
        texts.insert(m["ciphertext"].get<std::string>().substr(big.size()));
    EXPECT_EQ(texts.size(), size_t(kMessages));
    EXPECT_FALSE(back->closed);
}

// The same stall over plain HTTP: many requests on one connection and no answer read. The relay
// must stop taking up requests once the unsent answers exceed the cap, and finally close.
TEST_F(RelaySlowReaderTest, ARequesterThatReadsNoAnswersGetsNoMoreQueuedAndIsClosed)
{
    // In base64 the million bytes become 1333336 characters, so a single answer is already larger
    // than the 1 MiB cap.
    QByteArray blob(1000 * 1000, '\0');
    randombytes_buf(blob.data(), size_t(blob.size()));
    const Reply uploaded = http("POST", "/api/blobs",
        Json{{"content_type", "application/octet-stream"}, {"ciphertext", blob.toBase64().toStdString()}},
        alice.token);
    ASSERT_EQ(uploaded.status, 201);
    const std::string path = "/api/blobs/" + uploaded.body["id"].get<std::string>();
    // 40 requests for it in a row, and not one answer read: 56 MB of answers if all were served.
    StalledSocket requester(server->port());
    const std::string request
        = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice.token + "\r\n\r\n";
    requester.writeAll(QByteArray::fromStdString(request).repeated(40));
    EXPECT_TRUE(spinUntil([&] { return requester.closedByRelay(); }, 15000)) << "still open";
    // Counts the requests the relay took up, by its own record. Five out of 40 leaves room for
    // answers that went into kernel buffers before the stall was felt.
    const auto served = std::count_if(server->receivedRequests().begin(), server->receivedRequests().end(),
        [&](const Json& r) { return r["path"] == path; });
    EXPECT_LE(served, 5);
    expectNormalClientsServed();
}

// Runs the relay with its state in a temporary folder, so blobs land in files that the tests can
// inspect. Request recording is off, which keeps the uploaded bodies out of memory.
class RelayBlobTest : public RelayHostileTest {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayHostileTest::configure();
        // The blob folder takes its name from this path with ".blobs" added, as the tests below
        // expect.
        config.statePath = dir.filePath(QStringLiteral("relay.json"));
        config.blobQuotaBytes = 3 * 1024 * 1024;
        config.recordBytes = 0;
        return config;
    }
    static QByteArray randomBytes(int size)
    {
        QByteArray bytes(size, '\0');
        randombytes_buf(bytes.data(), size_t(size));
        return bytes;
    }
    Reply upload(const Registered& who, const QByteArray& bytes)
    {
        return http("POST", "/api/blobs",
            Json{
                {"content_type", "application/octet-stream"}, {"ciphertext", bytes.toBase64().toStdString()}},
            who.token);
    }
    // Any status but 200 gives nullopt, so a blob that is gone and a request that failed look the
    // same to the caller.
    std::optional<QByteArray> download(const Registered& who, const std::string& id)
    {
        const Reply r = http(
            "GET", QStringLiteral("/api/blobs/") + QString::fromStdString(id), std::nullopt, who.token);
        if (r.status != 200)
            return std::nullopt;
        return QByteArray::fromBase64(QByteArray::fromStdString(r.body["ciphertext"].get<std::string>()));
    }
    static mode_t modeOf(const QString& path)
    {
        // A path that can't be examined gives 0, which equals none of the modes the tests ask for,
        // so a missing file fails the comparison.
        struct stat info { };
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    // Adds up the files directly in the folder and does not descend, so the blob folder is left
    // out. What remains is the state file and whatever is written beside it.
    qint64 stateFileBytes() const
    {
        qint64 total = 0;
        for (const QFileInfo& f : QDir(dir.path()).entryInfoList(QDir::Files))
            total += f.size();
        return total;
    }

    // Belongs to the fixture and not to the relay, so it outlives a relay that is destroyed and
    // started again within a test.
    QTemporaryDir dir;
};

// Follows the blobs from upload through quota, file modes and download to a restart on the same
// state.
TEST_F(RelayBlobTest, BlobsAreOwnerOnlyFilesBesideTheStateWithinAQuotaPerAccount)
{
    const qint64 stateBefore = stateFileBytes();
    std::vector<std::pair<std::string, QByteArray>> kept;
    // Three uploads make 3000000 bytes of a quota of 3145728, leaving 145728, too little for the
    // 200000 that follow. The third would already fail if the quota counted base64, at 1333336
    // characters each.
    for (int i = 0; i < 3; ++i) {
        const QByteArray bytes = randomBytes(1000 * 1000);
        const Reply r = upload(alice, bytes);
        ASSERT_EQ(r.status, 201) << r.raw.toStdString();
        kept.emplace_back(r.body["id"].get<std::string>(), bytes);
    }
    // Past the quota: refused, and nothing of it is kept.
    const Reply over = upload(alice, randomBytes(200 * 1000));
    EXPECT_EQ(over.status, 507) << over.raw.toStdString();
    EXPECT_EQ(upload(bob, randomBytes(1000)).status, 201) << "the quota is the account's own";

    const QString folder = dir.filePath(QStringLiteral("relay.json.blobs"));
    EXPECT_EQ(modeOf(folder), mode_t(0700));
    // Three of alice's and one of bob's. A fifth file would mean that the refused upload had left
    // something behind.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 4);
    for (const auto& [id, bytes] : kept) {
        const QString file = folder + QLatin1Char('/') + QString::fromStdString(id);
        EXPECT_EQ(modeOf(file), mode_t(0600)) << id;
        // The file has the size of the decoded bytes, so the base64 of the request is not what
        // gets stored.
        EXPECT_EQ(QFileInfo(file).size(), bytes.size());
        // Bob fetches what alice uploaded: a download takes the blob's id and a valid token, not
        // ownership. The quota, by contrast, is charged to the uploader.
        EXPECT_EQ(download(bob, id), bytes) << id;
    }
    // The state file and its log hold what describes the blobs, not their bytes.
    EXPECT_LT(stateFileBytes() - stateBefore, 64 * 1024);
    expectStillServing();

    // A restarted relay serves the same blobs from the same files.
    server.reset();
    startRelay();
    for (const auto& [id, bytes] : kept)
        EXPECT_EQ(download(alice, id), bytes) << id;
    EXPECT_EQ(upload(alice, randomBytes(200 * 1000)).status, 507) << "the quota counts what was kept";
}

// Replaces the relay from the set-up with one whose blobs live 1500 ms, and waits for both effects
// of expiry.
TEST_F(RelayBlobTest, BlobsExpireAndTheirFilesGo)
{
    server.reset();
    QFile::remove(dir.filePath(QStringLiteral("relay.json")));
    relay::RelayConfig config = configure();
    config.blobLifetimeMs = 1500;
    server = std::make_unique<relay::RelayServer>(std::move(config));
    ASSERT_TRUE(server->start());
    // The requests go to base, so it has to follow the new relay, which may listen on another
    // port. Alice is registered again because her earlier token came from the relay that was just
    // replaced.
    base = server->baseUrl();
    alice = registerAccount(aliceId);
    const Reply r = upload(alice, randomBytes(5000));
    ASSERT_EQ(r.status, 201);
    const std::string id = r.body["id"].get<std::string>();
    const QString file = dir.filePath(QStringLiteral("relay.json.blobs/")) + QString::fromStdString(id);
    EXPECT_TRUE(download(alice, id));
    // Both halves are needed: the relay may refuse an expired blob while its file still lies on
    // disk, and the test ends only when that is gone too.
    EXPECT_TRUE(spinUntil([&] { return !download(alice, id) && !QFile::exists(file); }, 10000));
}

TEST_F(RelayBlobTest, ARelayInMemoryKeepsItsBlobsInATemporaryFolderItRemoves)
{
    server.reset();
    // Takes the configuration from one level above this fixture and so leaves out the state path
    // that RelayBlobTest sets.
    relay::RelayConfig config = RelayHostileTest::configure();
    server = std::make_unique<relay::RelayServer>(std::move(config));
    ASSERT_TRUE(server->start());
    base = server->baseUrl();
    alice = registerAccount(aliceId);
    const QByteArray bytes = randomBytes(300 * 1000);
    const Reply r = upload(alice, bytes);
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(download(alice, r.body["id"].get<std::string>()), bytes);
    EXPECT_EQ(server->state().blobs.begin()->second.ciphertext, "") << "not in memory";
    const QStringList folders
        = QDir(QDir::tempPath()).entryList({QStringLiteral("quorvel-relay-blobs-*")}, QDir::Dirs);
    QString mine;
    for (const QString& f : folders) {
        // Other relays running on the same machine may have folders that match the pattern. The
        // one holding a file named after this blob's id is the one to check.
        if (QFile::exists(QDir::tempPath() + QLatin1Char('/') + f + QLatin1Char('/')
                + QString::fromStdString(r.body["id"].get<std::string>())))
            mine = QDir::tempPath() + QLatin1Char('/') + f;
    }
    ASSERT_FALSE(mine.isEmpty());
    EXPECT_EQ(modeOf(mine), mode_t(0700));
    // Destroying the relay has to take the folder with it. The path is held in a string of its
    // own, so it can still be checked afterwards.
    server.reset();
    EXPECT_FALSE(QFileInfo::exists(mine));
}
