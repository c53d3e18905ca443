// The connection layer against real TLS servers (nginx) on loopback addresses, with a CA
// made at test time: pinning, name checks, the race, the resolution fallback, time-outs.

#include "net/quorvel_http.h"

#include "core/build_info.h"
#include "core/build_info_test_seam.h"
#include "core/clock.h"
#include "diag/event_log.h"
#include "net/net_wait.h"
#include "net/quorvel_http_test_seam.h"
#include "net/websocket_client.h"
#include "support/outcome.h"
#include "support/pump.h"
#include "support/python_ws.h"
#include "support/scripted_server.h"
#include "support/tls_env.h"

#include <QSslSocket>

#include <gtest/gtest.h>

using namespace nettest;

namespace {

// Answers from a table; hosts missing from it fail; with `hang` it never answers until destroyed.
class FakeResolver : public HostResolver {
public:
    QMap<QString, QList<QHostAddress>> answers;
    bool hang = false;
    int calls = 0;

    // Lets hanging lookups end (their coroutines hold the resolver).
    void releaseAll()
    {
        for (const auto& w : std::exchange(hanging_, {}))
            w->fire();
    }

    QCoro::Task<QList<QHostAddress>> lookup(QString host) override
    {
        ++calls;
        if (hang) {
            auto wakeup = std::make_shared<netwait::Wakeup>();
            hanging_ << wakeup;
            co_await wakeup->wait();
            co_return QList<QHostAddress>{};
        }
        if (!answers.contains(host))
            throw NetTransportError("host not found");
        co_return answers.value(host);
    }

private:
    QList<std::shared_ptr<netwait::Wakeup>> hanging_;
};

QList<QHostAddress> addresses(const QStringList& texts)
{
    QList<QHostAddress> list;
    for (const QString& t : texts)
        list << QHostAddress(t);
    return list;
}

// A TCP relay from `address`:port to the TLS server that holds every byte until released:
// a connection that completes its TLS handshake only when the test says so.
class HeldProxy : public QObject {
public:
    HeldProxy(const QString& address, quint16 port, QString targetAddress, quint16 targetPort)
        : target_(std::move(targetAddress))
        , targetPort_(targetPort)
    {
        server_.listen(QHostAddress(address), port);
        connect(&server_, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                ++accepted_;
                auto* upstream = new QTcpSocket(client);
                connect(client, &QTcpSocket::disconnected, this, [this]() { ++clientGone_; });
                auto pump = [this, client, upstream]() {
                    if (!released_)
                        return;
                    if (client->bytesAvailable())
                        upstream->write(client->readAll());
                    if (upstream->bytesAvailable())
                        client->write(upstream->readAll());
                };
                connect(client, &QTcpSocket::readyRead, this, pump);
                connect(upstream, &QTcpSocket::readyRead, this, pump);
                connect(upstream, &QTcpSocket::connected, this, pump);
                pumps_ << pump;
                upstream->connectToHost(QHostAddress(target_), targetPort_);
            }
        });
    }
    bool listening() const { return server_.isListening(); }
    void release()
    {
        released_ = true;
        for (const auto& p : pumps_)
            p();
    }
    int accepted() const { return accepted_; }
    int clientGone() const { return clientGone_; }

private:
    QTcpServer server_;
    QString target_;
    quint16 targetPort_;
    bool released_ = false;
    int accepted_ = 0;
    int clientGone_ = 0;
    QList<std::function<void()>> pumps_;
};

// Loopback addresses of this suite.
const QString kFrontA = "127.0.0.2"; // nginx
const QString kFrontB = "127.0.0.3"; // nginx
const QString kBlackHole = "127.0.0.4"; // accepts TCP, never speaks TLS
const QString kHeld = "127.0.0.5"; // held proxy to kFrontA
const QString kClosed = "127.0.0.6"; // nothing listens
const QString kLocal = "127.0.0.1"; // nginx as "localhost", never pinned

struct World {
    PythonWsServer python; // behind nginx for the wss test
    TestCa ca;
    std::unique_ptr<Nginx> nginx;
    quint16 port = 0;
    QString error;
};

World* world = nullptr;

class QuorvelHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world = new World;
        World& w = *world;
        if (!w.ca.ok() || !w.ca.issue("relay", {"relay.test"}) || !w.ca.issue("other", {"other.test"})
            || !w.ca.issue("local", {"localhost"})) {
            w.error = w.ca.error();
            return;
        }
        // nginx may lose its port to another process between our probe and its bind: try again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            w.port = pickPort();
            w.nginx = std::make_unique<Nginx>(w.ca.dir() + "/" + QString::number(attempt));
            if (w.port && w.nginx->start(nginxServers(w, w.port))
                && w.nginx->waitListening({kFrontA, kFrontB, kLocal}, w.port)) {
                w.error.clear();
                return;
            }
            w.error = "nginx: " + w.nginx->error();
            w.nginx.reset();
        }
    }

    // One port that is free on every address of the suite: pinned addresses share the URL's port.
    static quint16 pickPort()
    {
        for (int tries = 0; tries < 20; ++tries) {
            const quint16 candidate = freePort(kFrontA);
            bool freeEverywhere = candidate != 0;
            for (const QString& a : {kFrontB, kBlackHole, kHeld, kClosed, kLocal}) {
                QTcpServer probe;
                freeEverywhere = freeEverywhere && probe.listen(QHostAddress(a), candidate);
            }
            if (freeEverywhere)
                return candidate;
        }
        return 0;
    }

    static QString nginxServers(World& w, quint16 port)
    {
        return QStringLiteral(R"(
  server {
    listen %1:%3 ssl default_server; listen %2:%3 ssl default_server;
    server_name other.test;
    ssl_certificate %4; ssl_certificate_key %5;
    location / { return 200 "default"; }
  }
  server {
    listen %1:%3 ssl; listen %2:%3 ssl;
    server_name relay.test;
    ssl_certificate %6; ssl_certificate_key %7;
    location / { return 200 "sni=$ssl_server_name addr=$server_addr"; }
    location /chunked { echo -n "first "; echo_flush; echo -n "second "; echo_flush; echo -n "third"; }
    location /socket/ {
      proxy_pass http://127.0.0.1:%8/echo/;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
    }
  }
  server {
    listen %9:%3 ssl;
    server_name localhost;
    ssl_certificate %10; ssl_certificate_key %11;
    location / { return 200 "sni=$ssl_server_name addr=$server_addr"; }
  }
)")
            .arg(kFrontA, kFrontB)
            .arg(port)
            .arg(w.ca.certFile("other"), w.ca.keyFile("other"), w.ca.certFile("relay"), w.ca.keyFile("relay"))
            .arg(w.python.port())
            .arg(kLocal, w.ca.certFile("local"), w.ca.keyFile("local"));
    }

    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(world->error.isEmpty()) << world->error.toStdString();
        previous_ = &Clock::instance();
        Clock::setInstance(&clock_);
        QuorvelHttpTestSeam::reset();
        QuorvelHttp::setResolver(resolver_);
        QuorvelHttp::setSslConfiguration(world->ca.clientConfiguration());
        QuorvelHttpTestSeam::setBuiltinPins({});
        client_ = QuorvelHttp::buildClient();
    }

    void TearDown() override
    {
        clock_.advance(600000); // every attempt still under way runs out before the clock goes
        resolver_->releaseAll();
        pumpFor(20);
        client_.reset();
        QuorvelHttpTestSeam::reset();
        Clock::setInstance(previous_);
    }

    QUrl relayUrl(const QString& host = "relay.test") const
    {
        return QUrl(QStringLiteral("https://%1:%2/health").arg(host).arg(world->port));
    }

    std::shared_ptr<Outcome<HttpResponse>> get(const QUrl& url)
    {
        HttpRequest request;
        request.url = url;
        request.timeoutMs = 60000;
        return start(client_->send(request));
    }

    HttpResponse finish(const std::shared_ptr<Outcome<HttpResponse>>& outcome)
    {
        EXPECT_TRUE(pumpUntil([&]() { return outcome->done; }));
        return outcome->get();
    }

    NetError failure(const std::shared_ptr<Outcome<HttpResponse>>& outcome)
    {
        EXPECT_TRUE(pumpUntil([&]() { return outcome->done; }));
        try {
            outcome->get();
        } catch (const NetError& error) {
            return error;
        }
        ADD_FAILURE() << "expected a failure";
        return NetTransportError("none");
    }

    // A "relay" event with this action (and exactly this data, when given) since SetUp.
    bool hasEvent(const char* action, std::optional<Json> data = std::nullopt) const
    {
        const QList<DiagEvent> events = EventLog::instance().events();
        for (qsizetype i = eventsAtStart_; i < events.size(); ++i)
            if (events[i].cat == "relay" && events[i].action == action && (!data || events[i].data == data))
                return true;
        return false;
    }

    qsizetype eventsAtStart_ = EventLog::instance().events().size();
    FakeClock clock_;
    Clock* previous_ = nullptr;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    std::unique_ptr<HttpClient> client_;
};

} // namespace

TEST(QuorvelHttpTable, RunTimePinsComeFirstAndEachAddressOnce)
{
    QuorvelHttpTestSeam::reset();
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {"b", "c"}}});
    EXPECT_EQ(QuorvelHttp::_ipsFor("relay.test"), QStringList({"b", "c"}));
    QuorvelHttp::applyFrontends({{"relay.test", {"a", "b"}}, {"cdn.test", {"d"}}});
    EXPECT_EQ(QuorvelHttp::_ipsFor("relay.test"), QStringList({"a", "b", "c"}));
    EXPECT_EQ(QuorvelHttp::_ipsFor("cdn.test"), QStringList({"d"}));
    EXPECT_TRUE(QuorvelHttp::_ipsFor("elsewhere.test").isEmpty());
    QuorvelHttp::applyFrontends({}); // replaced as a whole
    EXPECT_TRUE(QuorvelHttp::_ipsFor("cdn.test").isEmpty());
    QuorvelHttpTestSeam::reset();
    // The shipped table: the relay host with two IPv4 and one IPv6 address, one infrastructure host.
    const QuorvelHttp::PinTable builtin = QuorvelHttp::builtinPins();
    ASSERT_EQ(builtin.size(), 2);
    const QList<QHostAddress> relay = addresses(builtin.value(build_info::defaultRelayHost()));
    ASSERT_EQ(relay.size(), 3);
    EXPECT_EQ(relay[0].protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_EQ(relay[1].protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_EQ(relay[2].protocol(), QAbstractSocket::IPv6Protocol);
    EXPECT_EQ(builtin.value(QuorvelHttp::kInfrastructureHost).size(), 1);
}

TEST(QuorvelHttpTable, RelayPinsFollowTheDefaultRelayUrl)
{
    struct Case {
        const char* url;
        const char* pinnedHost; // nullptr: the relay gets no pins
    };
    const Case cases[] = {
        {"https://relay.example.net", "relay.example.net"},
        {"https://relay.example.net:8443/base", "relay.example.net"},
        {"http://127.0.0.1:47474", nullptr},
        {"http://[::1]:47474", nullptr},
        {"http://localhost:47474", nullptr},
    };
    for (const Case& c : cases) {
        build_info::TestSeam::setDefaultRelayUrl(c.url);
        QuorvelHttpTestSeam::reset();
        const QuorvelHttp::PinTable pins = QuorvelHttp::builtinPins();
        QStringList expected{QString::fromLatin1(QuorvelHttp::kInfrastructureHost)};
        if (c.pinnedHost != nullptr)
            expected.append(QString::fromLatin1(c.pinnedHost));
        expected.sort();
        EXPECT_EQ(pins.keys(), expected) << c.url;
        if (c.pinnedHost != nullptr) {
            EXPECT_EQ(pins.value(c.pinnedHost).size(), 3) << c.url;
        }
    }
    build_info::TestSeam::setDefaultRelayUrl(nullptr);
    QuorvelHttpTestSeam::reset();
}

TEST(QuorvelHttpTable, AddressOrderAndPorts)
{
    const auto ordered
        = QuorvelHttp::_orderAddresses(addresses({"::1", "127.0.0.7", "fe80::1", "127.0.0.8"}));
    EXPECT_EQ(ordered, addresses({"127.0.0.7", "127.0.0.8", "::1", "fe80::1"}));
    EXPECT_EQ(effectivePort(QUrl("https://relay.test/")), 443);
    EXPECT_EQ(effectivePort(QUrl("https://relay.test:443/")), 443);
    EXPECT_EQ(effectivePort(QUrl("wss://relay.test/")), 443);
    EXPECT_EQ(effectivePort(QUrl("http://relay.test/")), 80);
    EXPECT_EQ(effectivePort(QUrl("http://relay.test:0/")), 80);
    EXPECT_EQ(effectivePort(QUrl("ws://relay.test:4000/")), 4000);
}

TEST(QuorvelHttpTable, SystemResolverAnswersFromTheHostsFile)
{
    SystemHostResolver resolver;
    auto outcome = start(resolver.lookup("localhost"));
    ASSERT_TRUE(pumpUntil([&]() { return outcome->done; }));
    EXPECT_TRUE(outcome->get().contains(QHostAddress("127.0.0.1")));
    auto literal = start(resolver.lookup("127.0.0.9"));
    ASSERT_TRUE(pumpUntil([&]() { return literal->done; }));
    EXPECT_EQ(literal->get(), addresses({"127.0.0.9"}));
}

TEST_F(QuorvelHttpTest, FallbackToPinnedIpVerifiesAgainstTheHostName)
{
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kFrontA}}});
    const HttpResponse response = finish(get(relayUrl()));
    EXPECT_EQ(response.status, 200);
    // SNI carried the host name although we dialled an IP.
    EXPECT_EQ(response.text(), "sni=relay.test addr=" + kFrontA);
    EXPECT_TRUE(hasEvent("dns_fallback", Json{{"host", "relay.test"}, {"race", 1}}));
    EXPECT_TRUE(hasEvent("fallback_win", Json{{"host", "relay.test"}, {"ip", kFrontA}}));
}

TEST_F(QuorvelHttpTest, CertificatesThatDoNotProveTheHostNameAreRefused)
{
    struct Case {
        const char* name;
        QString host;
        bool trustTestCa;
    };
    // nginx answers an unknown name with its other.test certificate; and without our CA nothing is trusted.
    const QList<Case> cases = {{"name mismatch", "evil.test", true}, {"unknown CA", "relay.test", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuorvelHttpTestSeam::setBuiltinPins({{c.host, {kFrontA}}});
        QuorvelHttp::setSslConfiguration(
            c.trustTestCa ? world->ca.clientConfiguration() : QSslConfiguration::defaultConfiguration());
        const NetError error = failure(get(relayUrl(c.host)));
        EXPECT_EQ(error.kind(), NetError::Kind::Transport);
        EXPECT_TRUE(error.message().contains("TLS") || error.message().contains("SSL")) << error.what();
    }
}

TEST_F(QuorvelHttpTest, ResolvedRaceTakesTheAddressThatCompletesTls)
{
    ScriptedServer blackHole(kBlackHole, {}, world->port);
    ASSERT_TRUE(blackHole.listening());
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kClosed}}});
    resolver_->answers["relay.test"] = addresses({kBlackHole, kFrontB});
    const HttpResponse response = finish(get(relayUrl()));
    EXPECT_EQ(response.text(), "sni=relay.test addr=" + kFrontB);
    EXPECT_EQ(blackHole.accepted(), 1) << "both addresses were tried at once";
    EXPECT_FALSE(hasEvent("dns_fallback"));
    // The loser gives up after its own 7 s and its socket goes.
    EXPECT_EQ(blackHole.disconnects(), 0);
    clock_.advance(QuorvelHttp::kConnectTimeoutMs);
    EXPECT_TRUE(pumpUntil([&]() { return blackHole.disconnects() == 1; }));
}

TEST_F(QuorvelHttpTest, SocketThatWinsTooLateIsDestroyed)
{
    HeldProxy held(kHeld, world->port, kFrontA, world->port);
    ASSERT_TRUE(held.listening());
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kClosed}}});
    resolver_->answers["relay.test"] = addresses({kHeld, kFrontB});
    EXPECT_EQ(finish(get(relayUrl())).text(), "sni=relay.test addr=" + kFrontB);
    ASSERT_EQ(held.accepted(), 1);
    held.release(); // its TLS handshake now completes, after the race was won
    EXPECT_TRUE(pumpUntil([&]() { return held.clientGone() == 1; }));
    EXPECT_EQ(client_->idleConnectionCount(), 1) << "only the winner is kept";
}

TEST_F(QuorvelHttpTest, OnlyTheFirstFourResolvedAddressesAreTried)
{
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    QStringList ips;
    for (int i = 10; i < 16; ++i) {
        ips << QStringLiteral("127.0.0.%1").arg(i);
        servers.push_back(
            std::make_unique<ScriptedServer>(ips.last(), ScriptedServer::Handler{}, world->port));
        ASSERT_TRUE(servers.back()->listening());
    }
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kClosed}}});
    resolver_->answers["relay.test"] = addresses(ips);
    auto outcome = get(relayUrl());
    EXPECT_TRUE(pumpUntil([&]() { return servers[3]->accepted() == 1; }));
    pumpFor(100);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(servers[i]->accepted(), i < 4 ? 1 : 0) << i;
    clock_.advance(QuorvelHttp::kConnectTimeoutMs);
    EXPECT_TRUE(failure(outcome).isTimeout());
}

TEST_F(QuorvelHttpTest, SlowResolutionFallsBackToAllPinnedAddresses)
{
    ScriptedServer blackHole(kBlackHole, {}, world->port);
    // Run-time pins first, then the built-in ones, kFrontA once.
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kFrontA, kClosed}}});
    QuorvelHttp::applyFrontends({{"relay.test", {kBlackHole, kFrontA}}});
    resolver_->hang = true;
    auto outcome = get(relayUrl());
    ASSERT_TRUE(pumpUntil([&]() { return resolver_->calls == 1; }));
    clock_.advance(QuorvelHttp::kResolveTimeoutMs - 1);
    pumpFor(50);
    EXPECT_FALSE(hasEvent("dns_fallback"));
    EXPECT_EQ(blackHole.accepted(), 0);
    clock_.advance(1);
    EXPECT_EQ(finish(outcome).text(), "sni=relay.test addr=" + kFrontA);
    EXPECT_TRUE(hasEvent("dns_fallback", Json{{"host", "relay.test"}, {"race", 3}}));
    EXPECT_TRUE(hasEvent("fallback_win", Json{{"host", "relay.test"}, {"ip", kFrontA}}));
    EXPECT_EQ(blackHole.accepted(), 1);
}

TEST_F(QuorvelHttpTest, WhenEveryAttemptFailsTheLastErrorArrives)
{
    // Refused at once, then a certificate for the wrong name: the TLS failure comes last.
    QuorvelHttpTestSeam::setBuiltinPins({{"evil.test", {kClosed, kFrontA}}});
    const NetError error = failure(get(relayUrl("evil.test")));
    EXPECT_EQ(error.kind(), NetError::Kind::Transport);
    EXPECT_TRUE(error.message().contains("TLS")) << error.what();
    EXPECT_FALSE(hasEvent("fallback_win"));
}

TEST_F(QuorvelHttpTest, SingleResolvedAddressIsBoundByTheClientTimeOut)
{
    ScriptedServer blackHole(kBlackHole, {}, world->port);
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kFrontA}}});
    resolver_->answers["relay.test"] = addresses({kBlackHole});
    auto outcome = get(relayUrl());
    ASSERT_TRUE(pumpUntil([&]() { return blackHole.accepted() == 1; }));
    clock_.advance(QuorvelHttp::kConnectTimeoutMs - 1);
    pumpFor(30);
    EXPECT_FALSE(outcome->done);
    clock_.advance(1);
    const NetError error = failure(outcome);
    EXPECT_TRUE(error.isTimeout()) << error.what();
    EXPECT_FALSE(hasEvent("dns_fallback")) << "a failed resolved path never falls back";
    EXPECT_TRUE(pumpUntil([&]() { return blackHole.disconnects() == 1; }))
        << "the cancelled socket is closed";
}

TEST_F(QuorvelHttpTest, UnpinnedHostsConnectTheOrdinaryWay)
{
    ScriptedServer plain("127.0.0.1", [](QTcpSocket* socket, int) {
        new RequestReader(socket, [socket](const QByteArray&, const QByteArray&) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain");
        });
    });
    const HttpResponse response
        = finish(get(QUrl(QStringLiteral("http://127.0.0.1:%1/api/health").arg(plain.port()))));
    EXPECT_EQ(response.text(), "plain");
    EXPECT_EQ(resolver_->calls, 0);
    EXPECT_FALSE(hasEvent("dns_fallback"));
}

TEST_F(QuorvelHttpTest, WebSocketOpensThroughThePinnedPath)
{
    ASSERT_NE(world->python.port(), 0);
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kClosed, kFrontB}}});
    WebSocketClient ws(*client_);
    QStringList texts;
    int ended = 0;
    QObject::connect(&ws, &WebSocketClient::textMessageReceived, [&](const QString& t) { texts << t; });
    QObject::connect(&ws, &WebSocketClient::disconnected, [&]() { ++ended; });
    ws.open(QUrl(QStringLiteral("wss://relay.test:%1/socket/websocket?token=t&vsn=2.0.0").arg(world->port)));
    ws.sendText("[null,\"1\",\"phoenix\",\"heartbeat\",{}]");
    ASSERT_TRUE(pumpUntil([&]() { return texts.size() == 1 || ended; }));
    EXPECT_EQ(texts.value(0), "[null,\"1\",\"phoenix\",\"heartbeat\",{}]");
    EXPECT_TRUE(hasEvent("fallback_win", Json{{"host", "relay.test"}, {"ip", kFrontB}}));
    ws.close();
    EXPECT_TRUE(pumpUntil([&]() { return ended == 1; }));
}

TEST_F(QuorvelHttpTest, UnpinnedSecureHostsUseTlsWithTheirName)
{
    const HttpResponse response = finish(get(QUrl(QStringLiteral("https://localhost:%1/").arg(world->port))));
    EXPECT_EQ(response.text(), "sni=localhost addr=127.0.0.1");
    EXPECT_EQ(resolver_->calls, 0) << "the platform resolves unpinned names";
    EXPECT_FALSE(hasEvent("dns_fallback"));
}

TEST_F(QuorvelHttpTest, ChunkedAnswersAndKeepAliveWithARealServer)
{
    QuorvelHttpTestSeam::setBuiltinPins({{"relay.test", {kFrontA}}});
    const QUrl url(QStringLiteral("https://relay.test:%1/chunked").arg(world->port));
    for (int i = 0; i < 3; ++i) {
        const HttpResponse response = finish(get(url));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("transfer-encoding"), "chunked");
        EXPECT_EQ(response.text(), "first second third");
    }
    EXPECT_EQ(client_->connectionsOpened(), 1) << "one TLS connection served all three";
}

TEST(QuorvelHttpRace, FirstSocketWinsLaterOnesAreDestroyedAndTheLastErrorCounts)
{
    // Three attempts settled by hand, in the order a network might.
    std::vector<SocketFuture> attempts(3);
    SocketFuture result = QuorvelHttp::_race(attempts);
    EXPECT_FALSE(result.isSettled());
    attempts[0].reject(NetTransportError("refused"));
    EXPECT_FALSE(result.isSettled());
    auto* winner = new QTcpSocket;
    attempts[1].resolve(SocketPtr(winner));
    ASSERT_TRUE(result.hasSocket());
    EXPECT_EQ(result.peekSocket(), winner);
    QPointer<QTcpSocket> late = new QTcpSocket;
    attempts[2].resolve(SocketPtr(late.data()));
    EXPECT_TRUE(pumpUntil([&]() { return late.isNull(); })) << "a socket after the win is destroyed";
    EXPECT_EQ(result.takeSocket().get(), winner);

    std::vector<SocketFuture> failing(2);
    SocketFuture failed = QuorvelHttp::_race(failing);
    failing[1].reject(NetTransportError("first"));
    failing[0].reject(NetTimeoutError("last"));
    ASSERT_TRUE(failed.isSettled());
    ASSERT_TRUE(failed.error().has_value());
    EXPECT_EQ(failed.error()->message(), "last");
    EXPECT_TRUE(failed.error()->isTimeout());

    // A cancelled race (its holder rejected it) destroys a socket that still arrives.
    std::vector<SocketFuture> one(1);
    SocketFuture cancelled = QuorvelHttp::_race(one);
    cancelled.reject(NetTimeoutError("cancelled"));
    QPointer<QTcpSocket> afterCancel = new QTcpSocket;
    one[0].resolve(SocketPtr(afterCancel.data()));
    EXPECT_TRUE(pumpUntil([&]() { return afterCancel.isNull(); }));

    // Nothing to race: the result stays pending (the client's connection time-out ends it).
    EXPECT_FALSE(QuorvelHttp::_race({}).isSettled());
}
