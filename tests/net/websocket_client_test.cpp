// The WebSocket client against an independent server (python3-websockets) and against
// scripted peers that break the protocol.

#include "net/websocket_client.h"

#include "core/clock.h"
#include "support/outcome.h"
#include "support/pump.h"
#include "support/python_ws.h"
#include "support/scripted_server.h"

#include <QCryptographicHash>
#include <QSet>

#include <sys/socket.h>

#include <gtest/gtest.h>

using namespace nettest;

namespace {

// Records what a client emits.
struct Recorder {
    explicit Recorder(WebSocketClient& ws)
    {
        QObject::connect(&ws, &WebSocketClient::connected, [this]() { ++connected; });
        QObject::connect(
            &ws, &WebSocketClient::textMessageReceived, [this](const QString& t) { texts << t; });
        QObject::connect(
            &ws, &WebSocketClient::binaryMessageReceived, [this](const QByteArray& b) { binaries << b; });
        QObject::connect(&ws, &WebSocketClient::pong, [this](const QByteArray& p) { pongs << p; });
        QObject::connect(&ws, &WebSocketClient::errorOccurred, [this](const QString& m, NetError::Kind k) {
            errors << m;
            kinds << k;
        });
        QObject::connect(&ws, &WebSocketClient::disconnected, [this]() { ++disconnected; });
    }
    int connected = 0;
    int disconnected = 0;
    QStringList texts;
    QList<QByteArray> binaries;
    QList<QByteArray> pongs;
    QStringList errors;
    QList<NetError::Kind> kinds;
};

PythonWsServer* python = nullptr;

class WebSocketClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { python = new PythonWsServer; }
    static void TearDownTestSuite()
    {
        delete python;
        python = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(python->port(), 0) << "python3-websockets server did not start";
        previous_ = &Clock::instance();
        Clock::setInstance(&clock_);
    }
    void TearDown() override
    {
        clock_.advance(600000); // lets every pending deadline run out before the clock goes
        pumpFor(20);
        Clock::setInstance(previous_);
    }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(python->port()).arg(path));
    }

    FakeClock clock_;
    Clock* previous_ = nullptr;
    HttpClient transport_{directConnectionFactory()};
};

} // namespace

TEST_F(WebSocketClientTest, EchoesTextAndBinaryOfEverySizeAndQueuesWhileConnecting)
{
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(url("/echo"));
    // Sent before the handshake finished: queued and delivered in order.
    const QString unicode = QString::fromUtf8("h\xc3\xa9llo \xf0\x9f\x91\x8b");
    EXPECT_TRUE(ws.sendText(unicode));
    // Characters beyond ASCII between runs of it, long and short, at every place in a stretch of 16.
    QString mixed;
    for (int run = 0; run < 40; ++run)
        mixed
            += QString(run, QLatin1Char('a')) + QString::fromUtf8(run % 2 ? "\xc3\xa9" : "\xf0\x9f\x91\x8b");
    EXPECT_TRUE(ws.sendText(mixed));
    const QByteArray medium(300, 'm'); // 16-bit length
    const QByteArray large(70000, '\x7f'); // 64-bit length
    EXPECT_TRUE(ws.sendBinary(medium));
    EXPECT_TRUE(ws.sendBinary(large));
    EXPECT_TRUE(ws.sendText(QString()));
    ASSERT_TRUE(pumpUntil([&]() { return rec.texts.size() + rec.binaries.size() == 5; }));
    EXPECT_EQ(rec.connected, 1);
    EXPECT_EQ(rec.texts, QStringList({unicode, mixed, QString()}));
    EXPECT_EQ(rec.binaries, QList<QByteArray>({medium, large}));
    ws.close();
    ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }));
    EXPECT_EQ(ws.closeCode(), WebSocketClient::kCloseNormal);
    EXPECT_TRUE(rec.errors.isEmpty());
    EXPECT_FALSE(ws.sendText("late")) << "nothing is sent after the close";
}

TEST_F(WebSocketClientTest, FragmentedMessagesAreReassembled)
{
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(url("/fragments"));
    ASSERT_TRUE(pumpUntil([&]() { return rec.binaries.size() == 1; }));
    EXPECT_EQ(rec.texts, QStringList({QString::fromUtf8("fragmented text \xc3\xa9\xe2\x82\xac")}));
    EXPECT_EQ(rec.binaries.first(), QByteArray("\x00\x01\x02\x03\xff", 5));
}

TEST_F(WebSocketClientTest, PingsAreAnsweredBothWays)
{
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(url("/ping"));
    ASSERT_TRUE(pumpUntil([&]() { return rec.texts.size() == 1; }));
    EXPECT_EQ(rec.texts.first(), "pong-received");
    EXPECT_TRUE(ws.ping("abc"));
    ASSERT_TRUE(pumpUntil([&]() { return rec.pongs.size() == 1; }));
    EXPECT_EQ(rec.pongs.first(), "abc");
    EXPECT_FALSE(ws.ping(QByteArray(126, 'x'))) << "control frames hold at most 125 bytes";
}

TEST_F(WebSocketClientTest, ServerCloseCarriesItsCodeAndReason)
{
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(url("/close"));
    ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }));
    EXPECT_EQ(rec.texts, QStringList({"closing"}));
    EXPECT_EQ(ws.closeCode(), 4001);
    EXPECT_EQ(ws.closeReason(), "bye now");
    EXPECT_TRUE(rec.errors.isEmpty());
    EXPECT_EQ(ws.state(), WebSocketClient::State::Closed);
}

TEST_F(WebSocketClientTest, AbruptDropEndsTheStreamWithoutACloseFrame)
{
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(url("/drop"));
    ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }));
    EXPECT_EQ(rec.texts, QStringList({"dropping"}));
    EXPECT_EQ(ws.closeCode(), WebSocketClient::kCloseAbnormal);
    pumpFor(30);
    EXPECT_EQ(rec.disconnected, 1) << "the end is reported once";
}

TEST_F(WebSocketClientTest, ExtraHeadersReachTheServerAndWaitOpenReportsFailures)
{
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(url("/headers"), {{"authorization", "Bearer abc"}});
    auto opened = start([](WebSocketClient& w) -> QCoro::Task<int> {
        co_await w.waitOpen();
        co_return 1;
    }(ws));
    ASSERT_TRUE(pumpUntil([&]() { return opened->done && rec.texts.size() == 1; }));
    EXPECT_EQ(opened->get(), 1);
    EXPECT_EQ(rec.texts.first(), "Bearer abc");

    WebSocketClient refused(transport_);
    Recorder refusedRec(refused);
    refused.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(ScriptedServer("127.0.0.1").port())));
    auto failed = start([](WebSocketClient& w) -> QCoro::Task<int> {
        co_await w.waitOpen();
        co_return 1;
    }(refused));
    ASSERT_TRUE(pumpUntil([&]() { return failed->done; }));
    EXPECT_THROW(failed->get(), NetError);
    EXPECT_EQ(refusedRec.disconnected, 1);
    EXPECT_EQ(refusedRec.errors.size(), 1);
}

namespace {

QByteArray acceptFor(const QByteArray& head)
{
    QByteArray key;
    for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(18).trimmed();
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

// A peer that upgrades with `answer(head)` and then writes `frames`; records what it gets back.
struct RawPeer {
    std::function<QByteArray(const QByteArray&)> answer = [](const QByteArray& head) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: "
            + acceptFor(head) + "\r\n\r\n";
    };
    QByteArray frames;
    QByteArray received; // bytes after the upgrade request
    ScriptedServer server{"127.0.0.1"};

    RawPeer()
    {
        server.setHandler([this](QTcpSocket* socket, int) {
            auto upgraded = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, upgraded]() {
                if (*upgraded) {
                    received += socket->readAll();
                    return;
                }
                QByteArray data = socket->peek(65536);
                const qsizetype end = data.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                socket->read(end + 4);
                *upgraded = true;
                const QByteArray reply = answer(data.left(end));
                if (!reply.isEmpty())
                    socket->write(reply + frames);
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/socket").arg(server.port())); }

    // The close code in the first client frame received, unmasked (0 when none).
    quint16 closeCodeSent() const
    {
        if (received.size() < 8 || (quint8(received[0]) & 0x0F) != 0x8)
            return 0;
        const char* mask = received.constData() + 2;
        return quint16((quint8(received[6] ^ mask[0]) << 8) | quint8(received[7] ^ mask[1]));
    }
};

QByteArray serverFrame(quint8 firstByte, const QByteArray& payload, bool masked = false)
{
    QByteArray f;
    f.append(char(firstByte));
    f.append(char((masked ? 0x80 : 0) | payload.size()));
    if (masked)
        f.append(QByteArray(4, '\0'));
    return f + payload;
}

} // namespace

TEST_F(WebSocketClientTest, ProtocolViolationsCloseWithTheRightCode)
{
    struct Case {
        const char* name;
        QByteArray frames;
        quint16 code;
    };
    const QList<Case> cases = {
        {"masked server frame", serverFrame(0x81, "hi", true), 1002},
        {"reserved bits", serverFrame(0xC1, "hi"), 1002},
        {"invalid UTF-8 text", serverFrame(0x81, "\xff\xfe"), 1007},
        {"overlong UTF-8", serverFrame(0x81, "\xc0\xaf"), 1007},
        {"UTF-16 surrogate", serverFrame(0x81, "\xed\xa0\x80"), 1007},
        {"truncated UTF-8 over fragments", serverFrame(0x01, "ok \xe2\x82") + serverFrame(0x80, ""), 1007},
        // Past the stretches of ASCII the check skips whole.
        {"invalid byte after 17 ASCII", serverFrame(0x81, QByteArray(17, 'a') + "\xff"), 1007},
        {"overlong between ASCII runs",
            serverFrame(0x81, QByteArray(15, 'a') + "\xc0\xaf" + QByteArray(16, 'b')), 1007},
        {"truncated after 32 ASCII", serverFrame(0x81, QByteArray(32, 'a') + "\xe2\x82"), 1007},
        {"surrogate after valid text",
            serverFrame(0x81, QByteArray(16, 'a') + "\xc3\xa9" + QByteArray(20, 'b') + "\xed\xa0\x80"), 1007},
        {"fragmented ping", serverFrame(0x09, "p"), 1002},
        {"continuation first", serverFrame(0x80, "x"), 1002},
        {"unknown opcode", serverFrame(0x83, "x"), 1002},
        {"new message inside fragments", serverFrame(0x01, "a") + serverFrame(0x81, "b"), 1002},
        {"invalid close code", serverFrame(0x88, QByteArray("\x03\xed", 2)), 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        peer.frames = c.frames;
        WebSocketClient ws(transport_);
        Recorder rec(ws);
        ws.open(peer.url());
        ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }))
            << rec.texts.join("|").toStdString() << rec.errors.join("|").toStdString() << int(ws.state());
        EXPECT_EQ(rec.errors.size(), 1);
        EXPECT_TRUE(rec.texts.isEmpty());
        EXPECT_TRUE(pumpUntil([&]() { return peer.closeCodeSent() != 0; }));
        EXPECT_EQ(peer.closeCodeSent(), c.code);
    }
}

// Every frame the client sends is masked with a key of its own, the payload masked with it byte for
// byte: across more frames than one draw of random bytes covers, at lengths that end on each byte.
TEST_F(WebSocketClientTest, EachFrameSentIsMaskedWithAFreshKey)
{
    RawPeer peer;
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(peer.url());
    ASSERT_TRUE(pumpUntil([&]() { return rec.connected == 1; }));
    constexpr int kFrames = 150;
    QList<QByteArray> sent;
    for (int i = 0; i < kFrames; ++i) {
        sent << QByteArray(i % 9 + 1, char('a' + i % 26));
        ASSERT_TRUE(ws.sendTextBytes(sent.last()));
    }
    QByteArray expectedBytes;
    for (const QByteArray& payload : sent)
        expectedBytes += QByteArray(6 + payload.size(), '\0');
    ASSERT_TRUE(pumpUntil([&]() { return peer.received.size() >= expectedBytes.size(); }));
    QSet<QByteArray> keys;
    qsizetype at = 0;
    for (const QByteArray& payload : sent) {
        ASSERT_EQ(quint8(peer.received[at]), 0x81);
        ASSERT_EQ(quint8(peer.received[at + 1]), 0x80 | payload.size());
        const QByteArray key = peer.received.mid(at + 2, 4);
        QByteArray unmasked = peer.received.mid(at + 6, payload.size());
        for (qsizetype i = 0; i < unmasked.size(); ++i)
            unmasked[i] = char(unmasked[i] ^ key[i & 3]);
        EXPECT_EQ(unmasked, payload);
        keys.insert(key);
        at += 6 + payload.size();
    }
    EXPECT_EQ(keys.size(), kFrames);
}

TEST_F(WebSocketClientTest, BadUpgradeAnswersFailTheOpen)
{
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray&)> answer;
        int status;
    };
    const QList<Case> cases = {
        {"refused",
            [](const QByteArray&) {
                return QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            },
            403},
        {"wrong accept",
            [](const QByteArray&) {
                return QByteArray(
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
            },
            101},
        {"extension not offered",
            [](const QByteArray& head) {
                return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Accept: "
                    + acceptFor(head) + "\r\n\r\n";
            },
            101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        peer.answer = c.answer;
        WebSocketClient ws(transport_);
        Recorder rec(ws);
        ws.open(peer.url());
        ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }));
        EXPECT_EQ(rec.connected, 0);
        ASSERT_EQ(rec.kinds.size(), 1);
        EXPECT_EQ(rec.kinds.first(), NetError::Kind::Transport);
        EXPECT_EQ(ws.handshakeStatus(), c.status);
    }
}

TEST_F(WebSocketClientTest, SilentPeersRunIntoTimeOutsOnTheInjectedClock)
{
    // Never answers the upgrade.
    RawPeer mute;
    mute.answer = [](const QByteArray&) { return QByteArray(); };
    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(mute.url());
    ASSERT_TRUE(pumpUntil([&]() { return mute.server.accepted() == 1; }));
    pumpFor(30);
    clock_.advance(WebSocketClient::kDefaultHandshakeTimeoutMs);
    ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }));
    ASSERT_EQ(rec.kinds.size(), 1);
    EXPECT_EQ(rec.kinds.first(), NetError::Kind::Timeout);

    // Opens, then never answers our close.
    RawPeer deaf;
    WebSocketClient ws2(transport_);
    Recorder rec2(ws2);
    ws2.open(deaf.url());
    ASSERT_TRUE(pumpUntil([&]() { return rec2.connected == 1; }));
    ws2.close(4000, "done");
    EXPECT_EQ(ws2.state(), WebSocketClient::State::Closing);
    ASSERT_TRUE(pumpUntil([&]() { return deaf.closeCodeSent() == 4000; }));
    clock_.advance(WebSocketClient::kDefaultCloseTimeoutMs - 1);
    pumpFor(20);
    EXPECT_EQ(rec2.disconnected, 0);
    clock_.advance(1);
    ASSERT_TRUE(pumpUntil([&]() { return rec2.disconnected == 1; }));
    EXPECT_TRUE(pumpUntil([&]() { return deaf.server.disconnects() == 1; }));
}

TEST_F(WebSocketClientTest, AbortAndDestructionWhileConnectingAreClean)
{
    RawPeer mute;
    mute.answer = [](const QByteArray&) { return QByteArray(); };

    WebSocketClient ws(transport_);
    Recorder rec(ws);
    ws.open(mute.url());
    EXPECT_TRUE(ws.sendText("queued"));
    ASSERT_TRUE(pumpUntil([&]() { return mute.server.accepted() == 1; }));
    ws.abort();
    EXPECT_EQ(rec.disconnected, 1);
    EXPECT_TRUE(rec.errors.isEmpty());
    EXPECT_EQ(ws.state(), WebSocketClient::State::Closed);
    EXPECT_TRUE(pumpUntil([&]() { return mute.server.disconnects() == 1; }))
        << "the half-open socket is dropped";
    clock_.advance(WebSocketClient::kDefaultHandshakeTimeoutMs);
    pumpFor(30);
    EXPECT_EQ(rec.disconnected, 1);
    EXPECT_TRUE(rec.errors.isEmpty()) << "no late time-out after the abort";

    // Gone before the TCP connection is even up, and gone mid-handshake.
    auto early = std::make_unique<WebSocketClient>(transport_);
    early->open(mute.url());
    early.reset();
    auto mid = std::make_unique<WebSocketClient>(transport_);
    mid->open(mute.url());
    ASSERT_TRUE(pumpUntil([&]() { return mute.server.accepted() == 3; }));
    mid.reset();
    EXPECT_TRUE(pumpUntil([&]() { return mute.server.disconnects() == 3; }));
}

TEST_F(WebSocketClientTest, PeerThatClosesAndResetsWhileWeFlushEndsCleanly)
{
    // A relay refusing an oversized message: it answers with a close frame and drops the
    // connection at once (a reset), so writing our answer fails and the socket ends under us.
    for (const int round : {0, 1, 2}) {
        SCOPED_TRACE(round);
        RawPeer peer;
        peer.frames = serverFrame(0x88, QByteArray("\x03\xf1too big", 9));
        bool resetSent = false;
        peer.server.setHandler([&](QTcpSocket* socket, int) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket]() {
                if (resetSent)
                    return;
                QByteArray data = socket->peek(65536);
                const qsizetype end = data.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Upgrade, close at once, and reset without reading what the client sends.
                socket->write(peer.answer(data.left(end)) + peer.frames);
                socket->flush();
                const linger hard{1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                resetSent = true;
                socket->abort();
            });
        });
        auto ws = std::make_unique<WebSocketClient>(transport_);
        Recorder rec(*ws);
        ws->open(peer.url());
        // A large message still in the way when the close arrives.
        EXPECT_TRUE(ws->sendText(QString(3 * 1024 * 1024, QLatin1Char('x'))));
        ASSERT_TRUE(pumpUntil([&]() { return rec.disconnected == 1; }));
        EXPECT_EQ(ws->state(), WebSocketClient::State::Closed);
        EXPECT_FALSE(ws->sendText("later")) << "nothing is sent after the end";
        pumpFor(30);
        EXPECT_EQ(rec.disconnected, 1) << "the end is reported once";
        ws.reset();
        pumpFor(10);
    }
}
