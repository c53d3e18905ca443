#include "net/quorvel_http.h"
#include "net/quorvel_http_internal.h"

#include "core/build_info.h"
#include "diag/event_log.h"
#include "net/net_wait.h"
#include "net/tls_dial.h"

#include <QHostInfo>

#include <algorithm>

using netwait::Wakeup;
using netwait::WakeupPtr;

// Deployment values: the addresses of the default relay's host and of the infrastructure host.
QuorvelHttp::PinTable quorvel_http_internal::defaultPins()
{
    QuorvelHttp::PinTable pins{
        {QString::fromLatin1(QuorvelHttp::kInfrastructureHost), {QStringLiteral("203.0.113.20")}},
    };
    // A relay named by an address, or on this machine, has no name to resolve: pinning it would
    // only force TLS onto a plain local relay.
    const QString relayHost = build_info::defaultRelayHost();
    const bool isName = !relayHost.isEmpty() && QHostAddress(relayHost).isNull()
        && relayHost != QLatin1String("localhost") && !relayHost.endsWith(QLatin1String(".localhost"));
    if (isName) {
        pins.insert(relayHost,
            {QStringLiteral("203.0.113.10"), QStringLiteral("203.0.113.11"),
                QStringLiteral("2001:db8:51::10")});
    }
    return pins;
}

quorvel_http_internal::Config& quorvel_http_internal::config()
{
    static Config c;
    return c;
}

namespace {

using quorvel_http_internal::config;

std::shared_ptr<HostResolver> resolver()
{
    if (!config().resolver)
        config().resolver = std::make_shared<SystemHostResolver>();
    return config().resolver;
}

// Resolves with the 4 s cap; any failure or time-out yields an empty list.
QCoro::Task<QList<QHostAddress>> resolveCapped(QString host)
{
    struct Pending {
        bool done = false;
        QList<QHostAddress> addresses;
    };
    auto pending = std::make_shared<Pending>();
    auto wakeup = std::make_shared<Wakeup>();
    [](std::shared_ptr<HostResolver> resolver, QString host, std::shared_ptr<Pending> pending,
        std::weak_ptr<Wakeup> weak) -> QCoro::Task<void> {
        try {
            pending->addresses = co_await resolver->lookup(host);
        } catch (...) {
            pending->addresses.clear();
        }
        pending->done = true;
        if (auto w = weak.lock())
            w->fire();
    }(resolver(), host, pending, std::weak_ptr<Wakeup>(wakeup));

    netwait::Deadline deadline(netwait::nowMs() + QuorvelHttp::kResolveTimeoutMs, wakeup);
    while (!pending->done) {
        if (deadline.passed())
            co_return {};
        co_await wakeup->wait();
    }
    co_return pending->addresses;
}

ConnectionTask taskOver(const SocketFuture& future)
{
    ConnectionTask task;
    task.socket = future;
    task.cancel = [future]() { future.reject(NetTimeoutError("connection cancelled")); };
    return task;
}

} // namespace

// ---- resolver

QCoro::Task<QList<QHostAddress>> SystemHostResolver::lookup(QString host)
{
    struct Pending {
        bool done = false;
        QHostInfo info;
    };
    auto pending = std::make_shared<Pending>();
    auto wakeup = std::make_shared<Wakeup>();
    std::weak_ptr<Wakeup> weak = wakeup;
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [pending, weak](const QHostInfo& info) {
        pending->info = info;
        pending->done = true;
        if (auto w = weak.lock())
            w->fire();
    });
    while (!pending->done)
        co_await wakeup->wait();
    if (pending->info.error() != QHostInfo::NoError)
        throw NetTransportError(pending->info.errorString());
    co_return pending->info.addresses();
}

// ---- race

SocketFuture QuorvelHttp::_race(const std::vector<SocketFuture>& futures)
{
    SocketFuture result;
    struct Count {
        size_t failures = 0;
    };
    auto count = std::make_shared<Count>();
    const size_t total = futures.size();
    for (const SocketFuture& f : futures) {
        SocketFuture attempt = f;
        attempt.onSettled([attempt, result, count, total]() mutable {
            if (attempt.hasSocket()) {
                // After the result settled, resolve() destroys the socket.
                result.resolve(attempt.takeSocket());
                return;
            }
            if (++count->failures == total && !result.isSettled())
                result.reject(attempt.error().value_or(NetTransportError("connection failed")));
        });
    }
    return result;
}

QList<QHostAddress> QuorvelHttp::_orderAddresses(const QList<QHostAddress>& resolved)
{
    QList<QHostAddress> ordered;
    for (const QHostAddress& a : resolved)
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            ordered << a;
    for (const QHostAddress& a : resolved)
        if (a.protocol() != QAbstractSocket::IPv4Protocol)
            ordered << a;
    return ordered;
}

SocketFuture QuorvelHttp::_dialAddr(const QHostAddress& address, quint16 port, const QString& host)
{
    return tlsdial::dial(address, port, host, sslConfiguration(), {.totalMs = kConnectTimeoutMs});
}

SocketFuture QuorvelHttp::_dial(const QString& ip, quint16 port, const QString& host)
{
    QHostAddress address;
    if (!address.setAddress(ip)) {
        SocketFuture failed;
        failed.reject(NetTransportError("invalid pinned address " + ip));
        return failed;
    }
    return tlsdial::dial(
        address, port, host, sslConfiguration(), {.tcpMs = kConnectTimeoutMs, .tlsMs = kConnectTimeoutMs});
}

// ---- QuorvelHttp

HttpClient& QuorvelHttp::sharedHttpClient()
{
    static HttpClient* client = buildClient().release(); // lives until process exit
    return *client;
}

HttpClient& QuorvelHttp::client()
{
    return sharedHttpClient();
}

std::unique_ptr<HttpClient> QuorvelHttp::buildClient()
{
    return std::make_unique<HttpClient>([](QUrl url) { return _connect(url); }, kConnectTimeoutMs);
}

void QuorvelHttp::applyFrontends(const PinTable& map)
{
    config().dynamic = std::make_shared<const PinTable>(map);
}

QuorvelHttp::PinTable QuorvelHttp::builtinPins()
{
    return config().builtin;
}

QStringList QuorvelHttp::_ipsFor(const QString& host)
{
    const std::shared_ptr<const PinTable> dynamic = config().dynamic;
    const auto d = dynamic->constFind(host);
    const auto b = config().builtin.constFind(host);
    QStringList ips;
    if (d != dynamic->cend())
        for (const QString& ip : *d)
            if (!ips.contains(ip))
                ips << ip;
    if (b != config().builtin.cend())
        for (const QString& ip : *b)
            if (!ips.contains(ip))
                ips << ip;
    return ips;
}

QCoro::Task<ConnectionTask> QuorvelHttp::_connect(QUrl uri, QString proxyHost, int proxyPort)
{
    Q_UNUSED(proxyHost);
    Q_UNUSED(proxyPort);
    const QString host = uri.host();
    const quint16 port = quint16(effectivePort(uri));
    const QSslConfiguration ssl = sslConfiguration();
    const QStringList pinned = _ipsFor(host);

    if (pinned.isEmpty()) {
        // Not ours to pin: the ordinary way, TLS only for a secure scheme.
        co_return co_await directConnectionFactory(ssl)(uri);
    }

    // Every pinned path speaks TLS and verifies the certificate against the host name.
    const QList<QHostAddress> ordered = _orderAddresses(co_await resolveCapped(host));

    if (ordered.size() == 1)
        co_return taskOver(tlsdial::dial(ordered.first(), port, host, ssl, {}));

    if (ordered.size() > 1) {
        std::vector<SocketFuture> attempts;
        for (const QHostAddress& a : ordered.mid(0, kMaxRacedAddresses))
            attempts.push_back(_dialAddr(a, port, host));
        co_return taskOver(_race(attempts));
    }

    EventLog::instance().log("relay", "dns_fallback", Json{{"host", host}, {"race", pinned.size()}});
    std::vector<SocketFuture> attempts;
    for (const QString& ip : pinned)
        attempts.push_back(_dial(ip, port, host));
    SocketFuture result = _race(attempts);
    ConnectionTask task = taskOver(result);
    result.onSettled([result, host]() {
        // Runs before the client takes the socket. A cancelled task settled with its cancel
        // error instead, and a winner after that was destroyed.
        if (QTcpSocket* socket = result.peekSocket())
            EventLog::instance().log(
                "relay", "fallback_win", Json{{"host", host}, {"ip", socket->peerAddress().toString()}});
    });
    co_return task;
}

void QuorvelHttp::setResolver(std::shared_ptr<HostResolver> r)
{
    config().resolver = std::move(r);
}

void QuorvelHttp::setSslConfiguration(const QSslConfiguration& configuration)
{
    config().ssl = configuration;
}

QSslConfiguration QuorvelHttp::sslConfiguration()
{
    return config().ssl.value_or(QSslConfiguration::defaultConfiguration());
}
