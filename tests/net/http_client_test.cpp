// The HTTP/1.1 client against scripted loopback servers: framing, keep-alive, time-outs
// on the injected clock, and peers that misbehave.

#include "net/http_client.h"

#include "core/clock.h"
#include "support/outcome.h"
#include "support/pump.h"
#include "support/scripted_server.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace nettest;

namespace {

QUrl urlOf(const ScriptedServer& server, const QString& path = "/")
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path));
}

// Answers every request on the connection with `answer(head, body, index)`.
ScriptedServer::Handler answering(std::function<QByteArray(const QByteArray&, const QByteArray&)> answer)
{
    return [answer](QTcpSocket* socket, int) {
        new RequestReader(socket, [socket, answer](const QByteArray& head, const QByteArray& body) {
            socket->write(answer(head, body));
        });
    };
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = &Clock::instance();
        Clock::setInstance(&clock_);
    }
    void TearDown() override
    {
        clock_.advance(600000); // every attempt still under way runs out before the clock goes
        pumpFor(20);
        Clock::setInstance(previous_);
    }

    template <typename T> T run(QCoro::Task<T> task)
    {
        auto outcome = start(std::move(task));
        EXPECT_TRUE(pumpUntil([&]() { return outcome->done; }));
        return outcome->get();
    }

    FakeClock clock_;
    Clock* previous_ = nullptr;
    HttpClient client_{directConnectionFactory()};
};

} // namespace

TEST_F(HttpClientTest, MethodsHeadersAndBodiesGoOutAsGiven)
{
    QList<QByteArray> heads;
    QList<QByteArray> bodies;
    ScriptedServer server("127.0.0.1", answering([&](const QByteArray& head, const QByteArray& body) {
        heads << head;
        bodies << body;
        return QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Id: 7\r\n\r\nok");
    }));
    for (const QByteArray method : {"GET", "POST", "PUT", "DELETE"}) {
        HttpRequest request;
        request.method = method;
        request.url = urlOf(server, "/api/x?q=a%20b");
        request.headers = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};
        if (method == "POST")
            request.body = R"({"a":1})";
        const HttpResponse response = run(client_.send(request));
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, "ok");
        EXPECT_EQ(response.header("x-id"), "7");
    }
    ASSERT_EQ(heads.size(), 4);
    EXPECT_EQ(heads[1],
        QByteArray("POST /api/x?q=a%20b HTTP/1.1\r\nhost: 127.0.0.1:") + QByteArray::number(server.port())
            + "\r\nauthorization: Bearer t\r\ncontent-type: application/json\r\ncontent-length: 7");
    EXPECT_EQ(bodies[1], R"({"a":1})");
    EXPECT_TRUE(heads[2].startsWith("PUT ") && heads[2].contains("content-length: 0"));
    EXPECT_TRUE(heads[3].startsWith("DELETE ") && !heads[3].contains("content-length"));
    EXPECT_EQ(server.accepted(), 1) << "keep-alive: one connection for all four";
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures)
{
    ScriptedServer server("127.0.0.1", answering([](const QByteArray&, const QByteArray&) {
        return QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
    }));
    HttpRequest request;
    request.url = urlOf(server);
    const HttpResponse response = run(client_.send(request));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.text(), "busy");
}

TEST_F(HttpClientTest, ChunkedBodyArrivingInPieces)
{
    ScriptedServer server("127.0.0.1", [](QTcpSocket* socket, int) {
        new RequestReader(socket, [socket](const QByteArray&, const QByteArray&) {
            const QList<QByteArray> pieces = {"HTTP/1.1 200 OK\r\nTransfer-",
                "Encoding: chunked\r\n\r\n4\r\nQu", "or\r\n5\r\nvel!!\r\n", "0\r\n\r\n"};
            for (int i = 0; i < pieces.size(); ++i)
                QTimer::singleShot(10 * i, socket, [socket, piece = pieces[i]]() { socket->write(piece); });
        });
    });
    HttpRequest request;
    request.url = urlOf(server);
    EXPECT_EQ(run(client_.send(request)).body, "Quorvel!!");
    // The chunked answer ended cleanly, so the connection is reused.
    EXPECT_EQ(run(client_.send(request)).body, "Quorvel!!");
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HttpClientTest, ConnectionCloseAndUntilCloseBodiesAreNotReused)
{
    ScriptedServer server("127.0.0.1", [](QTcpSocket* socket, int index) {
        new RequestReader(socket, [socket, index](const QByteArray&, const QByteArray&) {
            if (index == 0) {
                socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na");
            } else {
                socket->write("HTTP/1.0 200 OK\r\n\r\nbody until close");
                socket->disconnectFromHost();
            }
        });
    });
    HttpRequest request;
    request.url = urlOf(server);
    EXPECT_EQ(run(client_.send(request)).body, "a");
    EXPECT_EQ(run(client_.send(request)).body, "body until close");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(client_.idleConnectionCount(), 0);
}

TEST_F(HttpClientTest, PooledConnectionClosedByServerIsReplaced)
{
    // The server drops every connection right after its answer, without saying so.
    ScriptedServer server("127.0.0.1", [](QTcpSocket* socket, int) {
        new RequestReader(socket, [socket](const QByteArray&, const QByteArray&) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            socket->disconnectFromHost();
        });
    });
    HttpRequest request;
    request.url = urlOf(server);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run(client_.send(request)).body, "ok");
    EXPECT_EQ(server.accepted(), 3);
}

TEST_F(HttpClientTest, ServerClosingMidBodyIsATransportFailure)
{
    struct Case {
        const char* name;
        QByteArray answer;
    };
    const QList<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhalf"},
        {"head", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("127.0.0.1", [answer = c.answer](QTcpSocket* socket, int) {
            new RequestReader(socket, [socket, answer](const QByteArray&, const QByteArray&) {
                socket->write(answer);
                socket->disconnectFromHost();
            });
        });
        HttpRequest request;
        request.url = urlOf(server);
        try {
            run(client_.send(request));
            ADD_FAILURE() << "expected a failure";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), NetError::Kind::Transport) << error.what();
        }
    }
}

TEST_F(HttpClientTest, RequestTimeOutRunsOnTheInjectedClock)
{
    // Head and half a body, then silence.
    ScriptedServer server("127.0.0.1", [](QTcpSocket* socket, int) {
        new RequestReader(socket, [socket](const QByteArray&, const QByteArray&) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        });
    });
    HttpRequest request;
    request.url = urlOf(server);
    request.timeoutMs = 6000;
    auto outcome = start(client_.send(request));
    ASSERT_TRUE(pumpUntil([&]() { return server.accepted() == 1; }));
    pumpFor(50);
    clock_.advance(5999);
    pumpFor(20);
    EXPECT_FALSE(outcome->done);
    clock_.advance(1);
    ASSERT_TRUE(pumpUntil([&]() { return outcome->done; }));
    try {
        outcome->get();
        ADD_FAILURE() << "expected a time-out";
    } catch (const NetError& error) {
        EXPECT_TRUE(error.isTimeout()) << error.what();
    }
    EXPECT_EQ(client_.idleConnectionCount(), 0);
    EXPECT_TRUE(pumpUntil([&]() { return server.disconnects() == 1; }))
        << "the timed-out connection is dropped";
}

TEST_F(HttpClientTest, ConnectionTimeOutCancelsTheTask)
{
    // A factory whose connection never completes.
    bool cancelled = false;
    HttpClient client([&](QUrl) -> QCoro::Task<ConnectionTask> {
        ConnectionTask task;
        task.cancel = [&cancelled, future = task.socket]() {
            cancelled = true;
            future.reject(NetTimeoutError("cancelled"));
        };
        co_return task;
    });
    HttpRequest request;
    request.url = QUrl("http://127.0.0.1:9/");
    auto outcome = start(client.send(request));
    pumpFor(20);
    clock_.advance(HttpClient::kDefaultConnectTimeoutMs - 1);
    EXPECT_FALSE(outcome->done);
    clock_.advance(1);
    ASSERT_TRUE(pumpUntil([&]() { return outcome->done; }));
    EXPECT_TRUE(cancelled);
    try {
        outcome->get();
        ADD_FAILURE() << "expected a time-out";
    } catch (const NetError& error) {
        EXPECT_TRUE(error.isTimeout());
    }
}

TEST_F(HttpClientTest, RefusedConnectionIsATransportFailure)
{
    quint16 port = 0;
    {
        ScriptedServer closed("127.0.0.1");
        port = closed.port();
    }
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    try {
        run(client_.send(request));
        ADD_FAILURE() << "expected a failure";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind(), NetError::Kind::Transport);
    }
}

TEST_F(HttpClientTest, InterimAnswersAreSkipped)
{
    ScriptedServer server("127.0.0.1", answering([](const QByteArray&, const QByteArray&) {
        return QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    HttpRequest request;
    request.method = "POST";
    request.url = urlOf(server);
    request.body = "x";
    const HttpResponse response = run(client_.send(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
}

TEST_F(HttpClientTest, RequestDeadlineAlsoBoundsASlowFactory)
{
    // The factory takes 20 s (a slow name lookup) before it hands over its task.
    bool cancelled = false;
    HttpClient client([&](QUrl) -> QCoro::Task<ConnectionTask> {
        co_await sleepFor(20000);
        ConnectionTask task;
        task.cancel = [&cancelled]() { cancelled = true; };
        co_return task;
    });
    HttpRequest request;
    request.url = QUrl("http://127.0.0.1:9/");
    request.timeoutMs = 5000;
    auto outcome = start(client.send(request));
    clock_.advance(5000);
    ASSERT_TRUE(pumpUntil([&]() { return outcome->done; }));
    try {
        outcome->get();
        ADD_FAILURE() << "expected a time-out";
    } catch (const NetError& error) {
        EXPECT_TRUE(error.isTimeout());
    }
    EXPECT_FALSE(cancelled);
    clock_.advance(15000);
    EXPECT_TRUE(cancelled) << "the task that arrives after the caller gave up is cancelled";
}

TEST_F(HttpClientTest, ConnectionsSendSmallWritesAtOnce)
{
    // Without TCP_NODELAY a small request or frame written while an earlier one is unacknowledged
    // waits for the peer's delayed ACK (tens of milliseconds).
    ScriptedServer server;
    ConnectionTask task = run(directConnectionFactory()(urlOf(server)));
    ASSERT_TRUE(pumpUntil([&]() { return task.socket.isSettled(); }));
    SocketPtr socket = task.socket.takeSocket();
    ASSERT_TRUE(socket);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(HttpClientTest, BodyFromADeviceArrivesWholeAndIsSentAgainFromItsStart)
{
    // Several windows' worth, so that sending waits for the socket to drain. The server drops every
    // connection after its answer, so the second request meets a stale pooled one first.
    QByteArray payload(9 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7 + i / 4093) & 0xff);
    QList<QByteArray> heads;
    QList<QByteArray> bodies;
    ScriptedServer server("127.0.0.1", [&](QTcpSocket* socket, int) {
        new RequestReader(socket, [&, socket](const QByteArray& head, const QByteArray& body) {
            heads << head;
            bodies << body;
            socket->write("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
            socket->disconnectFromHost();
        });
    });
    QBuffer device(&payload);
    device.open(QIODevice::ReadOnly);
    HttpRequest request;
    request.method = "POST";
    request.url = urlOf(server, "/up");
    request.bodyDevice = &device;
    request.bodyLength = payload.size();
    request.body = "ignored when a device is given";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run(client_.send(request)).status, 201);
    ASSERT_EQ(bodies.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(heads[i].contains("content-length: " + QByteArray::number(payload.size())))
            << heads[i].toStdString();
        EXPECT_TRUE(bodies[i] == payload) << "request " << i << ": " << bodies[i].size() << " bytes";
    }
}

TEST_F(HttpClientTest, ResponseSinkTakesSuccessfulBodiesOnly)
{
    const QByteArray big(3 * 1024 * 1024, 'z');
    ScriptedServer server("127.0.0.1", answering([&](const QByteArray& head, const QByteArray&) {
        if (head.startsWith("GET /missing"))
            return QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nunknown");
        return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big;
    }));
    QByteArray sunk;
    int pieces = 0;
    HttpRequest request;
    request.url = urlOf(server, "/blob");
    request.responseSink = [&](QByteArrayView piece) {
        sunk += piece;
        ++pieces;
    };
    const HttpResponse ok = run(client_.send(request));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.body.isEmpty());
    EXPECT_TRUE(sunk == big);
    EXPECT_GT(pieces, 1);

    sunk.clear();
    request.url = urlOf(server, "/missing");
    const HttpResponse missing = run(client_.send(request));
    EXPECT_EQ(missing.text(), "unknown");
    EXPECT_TRUE(sunk.isEmpty());

    // A sink that refuses ends the exchange with its error, and the connection is not kept.
    request.url = urlOf(server, "/blob");
    request.responseSink = [](QByteArrayView) { throw std::length_error("refused"); };
    const int before = server.accepted();
    EXPECT_THROW(run(client_.send(request)), std::length_error);
    EXPECT_EQ(client_.idleConnectionCount(), 0);
    // An announced length over the limit fails before any body byte is taken.
    request.responseSink = [&](QByteArrayView piece) { sunk += piece; };
    request.maxResponseBytes = big.size() - 1;
    EXPECT_THROW(run(client_.send(request)), NetTransportError);
    EXPECT_TRUE(sunk.isEmpty());
    EXPECT_GT(server.accepted(), before);
}
