#pragma once
// The process-wide connection layer under every relay call: pinned host addresses, name
// resolution with a short cap, racing of several addresses, and the shared clients.

#include "net/http_client.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <vector>

// Name lookup behind an interface, so tests can answer slowly, wrongly or not at all.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    // The host's addresses in resolver order; an empty list or a throw means "no address".
    virtual QCoro::Task<QList<QHostAddress>> lookup(QString host) = 0;
};

// The system resolver (QHostInfo).
class SystemHostResolver : public HostResolver {
public:
    QCoro::Task<QList<QHostAddress>> lookup(QString host) override;
};

class QuorvelHttp {
public:
    using PinTable = QMap<QString, QStringList>; // host name -> IP address texts

    // Deployment value: the infrastructure host, in the built-in pin table beside the host of the
    // built-in default relay URL (build_info::defaultRelayHost).
    static constexpr char kInfrastructureHost[] = "turn.quorvel.app";

    static constexpr qint64 kResolveTimeoutMs = 4000;
    static constexpr qint64 kConnectTimeoutMs = 7000;
    static constexpr int kMaxRacedAddresses = 4;

    QuorvelHttp() = delete;

    // The request client every relay call sends through (shares the connection-level client).
    static HttpClient& client();
    // The connection-level client; the relay WebSocket opens through it.
    static HttpClient& sharedHttpClient();
    // A new connection-level client with the 7 s connection time-out and _connect as factory.
    static std::unique_ptr<HttpClient> buildClient();

    // Replaces the run-time pins (from the relay's frontends list) as a whole.
    static void applyFrontends(const PinTable& map);
    static PinTable builtinPins();

    // The connection factory. Proxy arguments are accepted and not used.
    static QCoro::Task<ConnectionTask> _connect(QUrl uri, QString proxyHost = {}, int proxyPort = 0);
    // Pinned addresses of `host`: run-time ones first, then built-in, each once; empty when
    // the host is not pinned.
    static QStringList _ipsFor(const QString& host);
    // Resolved addresses as they are tried: IPv4 first, then IPv6, each in resolver order.
    static QList<QHostAddress> _orderAddresses(const QList<QHostAddress>& resolved);
    // One raced attempt on a resolved address: TLS verified against `host`, 7 s in all.
    static SocketFuture _dialAddr(const QHostAddress& address, quint16 port, const QString& host);
    // One fallback attempt on a pinned IP: TCP within 7 s, then TLS with `host` as server name within 7 s.
    static SocketFuture _dial(const QString& ip, quint16 port, const QString& host);
    // First success wins; later sockets are destroyed; fails with the last error when all fail.
    static SocketFuture _race(const std::vector<SocketFuture>& futures);

    // Set-up and tests.
    static void setResolver(std::shared_ptr<HostResolver> resolver); // null = system
    static void setSslConfiguration(const QSslConfiguration& configuration); // trust store etc.
    static QSslConfiguration sslConfiguration();
};
