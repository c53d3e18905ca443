#pragma once
// HTTP/1.1 client over connections handed out by a connection factory (QuorvelHttp
// supplies the pinned, raced TLS one). Keeps idle connections alive for reuse.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QIODevice;
class QTcpSocket;

// A network operation that produced no HTTP answer. An HTTP status, whatever its value, is
// never one of these: it arrives as an HttpResponse.
class NetError : public std::runtime_error {
public:
    enum class Kind {
        Timeout, // a deadline passed (connection, request or handshake)
        Transport, // resolution, TCP, TLS, protocol violation or the peer went away
    };
    NetError(Kind kind, const QString& message);
    Kind kind() const { return kind_; }
    bool isTimeout() const { return kind_ == Kind::Timeout; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Kind kind_;
};

class NetTimeoutError : public NetError {
public:
    explicit NetTimeoutError(const QString& message)
        : NetError(Kind::Timeout, message)
    {
    }
};

class NetTransportError : public NetError {
public:
    explicit NetTransportError(const QString& message)
        : NetError(Kind::Transport, message)
    {
    }
};

// The other side answered, but not in HTTP: a status line, header or body framing that no server
// writes. It reached something, so it is not told as an unreachable relay.
class NetProtocolError : public NetTransportError {
public:
    explicit NetProtocolError(const QString& message)
        : NetTransportError(message)
    {
    }
};

// The answer's body passed the request's maxResponseBytes (announced or received): the exchange ends
// there and the connection is dropped.
class NetBodyTooLargeError : public NetTransportError {
public:
    explicit NetBodyTooLargeError(const QString& message)
        : NetTransportError(message)
    {
    }
};

// Sockets are aborted and deleted later, so one can be dropped from inside its own signal.
struct SocketDeleter {
    void operator()(QTcpSocket* socket) const;
};
using SocketPtr = std::unique_ptr<QTcpSocket, SocketDeleter>;

// The eventual outcome of one connection attempt: a connected socket (already TLS-secured when
// the target is secure) or an error. Copies share one state; it settles once.
class SocketFuture {
public:
    SocketFuture();

    bool isSettled() const;
    bool hasSocket() const;
    // The socket, once; empty when the attempt failed or the socket was taken already.
    SocketPtr takeSocket();
    // The socket while it is still in the future (for logging), or null.
    QTcpSocket* peekSocket() const;
    // The failure, when the attempt failed.
    std::optional<NetError> error() const;

    // Runs `callback` once the future settles (at once when it already has).
    void onSettled(std::function<void()> callback) const;

    // Settling; later calls are ignored (a late socket is destroyed).
    void resolve(SocketPtr socket) const;
    void reject(const NetError& error) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A connection on its way, and a way to give up on it. After cancel() a socket that still
// arrives is destroyed and never handed out.
struct ConnectionTask {
    SocketFuture socket;
    std::function<void()> cancel;
};

// Returns the task for a new connection to the URL's host and port (scheme decides TLS).
// May itself take time (for instance a name lookup) before the task exists.
using ConnectionFactory = std::function<QCoro::Task<ConnectionTask>(QUrl url)>;

// The ordinary way: Qt resolves and connects; TLS with `ssl` when the scheme is https/wss.
ConnectionFactory directConnectionFactory(
    const QSslConfiguration& ssl = QSslConfiguration::defaultConfiguration());

// Default port of a URL: its explicit port unless 0 or absent, else 443 for https/wss, 80 otherwise.
int effectivePort(const QUrl& url);
bool isSecureScheme(const QUrl& url);

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET"; // GET, POST, PUT, DELETE (any token is sent as given)
    QUrl url; // http or https; path and query are sent as encoded in the URL
    HttpHeaders headers; // sent in this order after "host"; names as given
    QByteArray body; // sent with content-length (also 0 for POST/PUT)
    qint64 timeoutMs = 30000; // whole exchange, connection included

    // A large body is read from a device instead of `body`: `bodyLength` bytes from its start, sent
    // as the socket takes them (never buffered whole). The device must outlive the request and be
    // able to seek back to its start (a request on a stale pooled connection is sent again).
    QIODevice* bodyDevice = nullptr;
    qint64 bodyLength = 0;

    // A successful (2xx) response's body is handed here piece by piece instead of being kept in
    // HttpResponse::body; a throw from it ends the exchange (the connection is dropped) and reaches
    // the caller. Other statuses keep their body as usual.
    std::function<void(QByteArrayView)> responseSink;
    // Largest body accepted, announced or received; a larger one fails the request.
    qint64 maxResponseBytes = 256LL * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    QByteArray reason;
    HttpHeaders headers; // in arrival order; names as sent by the server
    QByteArray body; // de-chunked

    // First header with this name (case-insensitive), or a null QByteArray.
    QByteArray header(const QByteArray& name) const;
    QString text() const { return QString::fromUtf8(body); }
};

// The client. Thin to use: `co_await client.send(request)` yields the response whatever its
// status, and throws NetTimeoutError / NetTransportError when there is no answer.
class HttpClient : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultConnectTimeoutMs = 7000;
    static constexpr qint64 kIdleKeepAliveMs = 60000;
    static constexpr int kMaxIdlePerHost = 6;
    static constexpr qint64 kMaxResponseBytes = 256LL * 1024 * 1024;

    explicit HttpClient(ConnectionFactory factory, qint64 connectTimeoutMs = kDefaultConnectTimeoutMs,
        QObject* parent = nullptr);
    ~HttpClient() override;

    QCoro::Task<HttpResponse> send(HttpRequest request);

    // A fresh connection (never pooled) from the factory, bounded by the connection time-out
    // and by `deadlineMs` (monotonic clock time, 0 = none). The WebSocket client opens through here.
    QCoro::Task<SocketPtr> openConnection(QUrl url, qint64 deadlineMs = 0);

    qint64 connectTimeoutMs() const { return connectTimeoutMs_; }
    // Connections made through the factory so far, and idle ones kept for reuse.
    int connectionsOpened() const { return connectionsOpened_; }
    int idleConnectionCount() const;
    void closeIdleConnections();

private:
    struct Idle;
    SocketPtr takeIdle(const QString& key);
    void keepIdle(const QString& key, SocketPtr socket);
    void dropExpiredIdle();

    ConnectionFactory factory_;
    qint64 connectTimeoutMs_;
    int connectionsOpened_ = 0;
    std::vector<std::unique_ptr<Idle>> idle_;
};
