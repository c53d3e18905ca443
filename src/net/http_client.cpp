/*
 * Sends HTTP/1.1 requests as coroutines over sockets from a pluggable factory, and keeps idle
 * sockets for later requests to the same place. `send` takes a pooled socket or calls
 * `openConnection`; `exchange` then writes the request, parses the answer through `httpwire` and
 * reports whether the socket may return to the pool. Waits share one pattern: check the condition,
 * check the deadline, then `co_await` a `Wakeup`. `send` and `openConnection` hold a `QPointer` to
 * the client, which may be deleted during such a wait. A dead pooled socket surfaces as
 * `StaleConnection`, which makes `send` try a second time.
 */
#include "net/http_client.h"

#include "net/http_wire.h"
#include "net/net_wait.h"
#include "net/tls_dial.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

using netwait::Deadline;
using netwait::SocketWatch;
using netwait::Wakeup;
using netwait::WakeupPtr;

NetError::NetError(Kind kind, const QString& message)
    : std::runtime_error(message.toStdString())
    , kind_(kind)
{
}

void SocketDeleter::operator()(QTcpSocket* socket) const
{
    if (!socket)
        return;
    // Handlers are cut off first: `abort()` can emit signals at once, and those must not reach
    // code that has just let go of the socket.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

// ---- SocketFuture

struct SocketFuture::State {
    // Kept apart from `socket` and `error`: `takeSocket` empties `socket`, yet the future stays
    // settled and later `resolve` or `reject` calls still do nothing.
    bool settled = false;
    SocketPtr socket;
    std::optional<NetError> error;
    std::vector<std::function<void()>> callbacks;
};

SocketFuture::SocketFuture()
    : state_(std::make_shared<State>())
{
}

bool SocketFuture::isSettled() const
{
    return state_->settled;
}

bool SocketFuture::hasSocket() const
{
    return state_->socket != nullptr;
}

SocketPtr SocketFuture::takeSocket()
{
    return std::move(state_->socket);
}

QTcpSocket* SocketFuture::peekSocket() const
{
    return state_->socket.get();
}

std::optional<NetError> SocketFuture::error() const
{
    return state_->error;
}

void SocketFuture::onSettled(std::function<void()> callback) const
{
    if (state_->settled) {
        callback();
        return;
    }
    state_->callbacks.push_back(std::move(callback));
}

void SocketFuture::resolve(SocketPtr socket) const
{
    if (state_->settled)
        return; // the late socket dies with `socket`
    state_->settled = true;
    state_->socket = std::move(socket);
    // The list is moved out because a callback may call `onSettled` again; that one then runs at
    // once instead of growing the vector under iteration. `keep` holds the state alive should a
    // callback destroy the last copy of the future.
    auto callbacks = std::move(state_->callbacks);
    auto keep = state_;
    for (auto& callback : callbacks)
        callback();
}

void SocketFuture::reject(const NetError& error) const
{
    if (state_->settled)
        return;
    state_->settled = true;
    state_->error = error;
    auto callbacks = std::move(state_->callbacks);
    auto keep = state_;
    for (auto& callback : callbacks)
        callback();
}

// ---- direct connections

bool isSecureScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == "https" || scheme == "wss";
}

int effectivePort(const QUrl& url)
{
    const int port = url.port(0);
    if (port > 0)
        return port;
    return isSecureScheme(url) ? 443 : 80;
}

ConnectionFactory directConnectionFactory(const QSslConfiguration& ssl)
{
    return [ssl](QUrl url) -> QCoro::Task<ConnectionTask> {
        ConnectionTask task;
        task.socket = tlsdial::dialHost(url.host(), quint16(effectivePort(url)), isSecureScheme(url), ssl);
        SocketFuture future = task.socket;
        // The captured copy shares its state with `task.socket`, so rejecting it wakes the waiter,
        // and a socket that arrives afterwards finds the future settled and is dropped by
        // `resolve`.
        task.cancel = [future]() { future.reject(NetTimeoutError("connection cancelled")); };
        co_return task;
    };
}

// ---- HttpResponse

QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (httpwire::headerEquals(n, name))
            return v;
    return {};
}

// ---- HttpClient

struct HttpClient::Idle {
    QString key;
    SocketPtr socket;
    qint64 sinceMs = 0;
};

namespace {

// An https URL without a port and one with port 443 get the same key, since `effectivePort` fills
// in 443. The scheme keeps plain and TLS sockets apart.
QString connectionKey(const QUrl& url)
{
    return url.scheme().toLower() + "://" + url.host().toLower() + ":" + QString::number(effectivePort(url));
}

[[noreturn]] void throwTimeout(const char* what)
{
    throw NetTimeoutError(QString::fromLatin1(what));
}

// A connection that the server closed while it sat idle: worth one retry on a fresh one.
struct StaleConnection { };

} // namespace

HttpClient::HttpClient(ConnectionFactory factory, qint64 connectTimeoutMs, QObject* parent)
    : QObject(parent)
    , factory_(std::move(factory))
    , connectTimeoutMs_(connectTimeoutMs)
{
}

HttpClient::~HttpClient() = default;

int HttpClient::idleConnectionCount() const
{
    return int(idle_.size());
}

void HttpClient::closeIdleConnections()
{
    idle_.clear();
}

// No timer runs for the pool: `takeIdle` and `keepIdle` call this first, so dead entries go at the
// next use, and `idleConnectionCount` may count them until then.
void HttpClient::dropExpiredIdle()
{
    const qint64 now = netwait::nowMs();
    std::erase_if(idle_, [now](const std::unique_ptr<Idle>& idle) {
        return now - idle->sinceMs >= kIdleKeepAliveMs
            || idle->socket->state() != QAbstractSocket::ConnectedState
            || idle->socket->bytesAvailable() > 0; // unsolicited bytes: not a clean connection
    });
}

SocketPtr HttpClient::takeIdle(const QString& key)
{
    dropExpiredIdle();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key != key)
            continue;
        SocketPtr socket = std::move((*it)->socket);
        // A reverse iterator's `base()` sits one past its element, so for `rbegin()` this erases
        // `end() - 1`, the entry just emptied. It must go now, because `dropExpiredIdle`
        // dereferences the socket of each entry.
        idle_.erase(std::next(it).base());
        return socket;
    }
    return nullptr;
}

void HttpClient::keepIdle(const QString& key, SocketPtr socket)
{
    dropExpiredIdle();
    auto idle = std::make_unique<Idle>();
    idle->key = key;
    idle->socket = std::move(socket);
    idle->sinceMs = netwait::nowMs();
    // A connection the server closes while idle leaves the pool on the next look.
    idle_.push_back(std::move(idle));
    // Bursts of parallel requests leave at most a few spare connections per host.
    const auto sameKey = [&key](const std::unique_ptr<Idle>& i) { return i->key == key; };
    // Entries are appended, so the first match is the oldest. One erase is enough because one was
    // added: the seventh socket for a key pushes out the first.
    if (std::count_if(idle_.begin(), idle_.end(), sameKey) > kMaxIdlePerHost)
        idle_.erase(std::find_if(idle_.begin(), idle_.end(), sameKey));
}

QCoro::Task<SocketPtr> HttpClient::openConnection(QUrl url, qint64 deadlineMs)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
        throw NetTransportError("unsupported URL scheme: " + scheme);
    if (url.host().isEmpty())
        throw NetTransportError("URL without host");

    // The client may be deleted while this coroutine is suspended, so the time-out is copied now
    // and the counter is later reached through `self`.
    QPointer<HttpClient> self(this);
    const qint64 connectTimeoutMs = connectTimeoutMs_;
    auto wakeup = std::make_shared<Wakeup>();

    // The factory may resolve names first; the request's deadline bounds that wait too.
    struct Pending {
        bool done = false;
        std::optional<ConnectionTask> task;
        std::exception_ptr error;
    };
    auto pending = std::make_shared<Pending>();
    std::weak_ptr<Wakeup> weakWakeup = wakeup;
    // The closure captures nothing: it is a temporary that dies with this statement, while
    // parameters are copied into the coroutine frame. The returned `Task` is dropped, yet QCoro
    // starts the body at once and lets it run on by itself.
    [](ConnectionFactory factory, QUrl url, std::shared_ptr<Pending> pending,
        std::weak_ptr<Wakeup> weak) -> QCoro::Task<void> {
        try {
            pending->task = co_await factory(url);
        } catch (...) {
            pending->error = std::current_exception();
        }
        pending->done = true;
        // The waiter owns the `Wakeup`, so a failed lock means it has timed out or been destroyed.
        // A task that arrives after that is cancelled here.
        if (auto w = weak.lock())
            w->fire();
        else if (pending->task && pending->task->cancel)
            pending->task->cancel(); // nobody waits any more
    }(factory_, url, pending, weakWakeup);

    {
        Deadline deadline(deadlineMs, wakeup);
        while (!pending->done) {
            if (deadline.passed())
                throwTimeout("request timed out while connecting");
            co_await wakeup->wait();
        }
    }
    if (pending->error)
        std::rethrow_exception(pending->error);
    ConnectionTask task = std::move(*pending->task);
    if (self)
        ++self->connectionsOpened_;

    // The connection time-out starts once the factory has handed over its task.
    const qint64 connectDeadline = netwait::earliest(netwait::nowMs() + connectTimeoutMs, deadlineMs);
    // The future may outlive this coroutine, so its callback holds the wakeup weakly. If the
    // future has settled already, the callback runs right here.
    task.socket.onSettled([weakWakeup]() {
        if (auto w = weakWakeup.lock())
            w->fire();
    });
    Deadline deadline(connectDeadline, wakeup);
    while (!task.socket.isSettled()) {
        if (deadline.passed()) {
            if (task.cancel)
                task.cancel();
            throwTimeout("connection timed out");
        }
        co_await wakeup->wait();
    }
    if (auto error = task.socket.error())
        throw *error;
    SocketPtr socket = task.socket.takeSocket();
    if (!socket)
        throw NetTransportError("connection failed");
    co_return socket;
}

namespace {

constexpr qint64 kBodyChunkBytes = 256 * 1024;
// Bytes of a streamed body allowed to wait in the socket's buffers before the next read.
constexpr qint64 kBodyWindowBytes = 1024 * 1024;

// A TLS socket has two queues, plain bytes not yet encrypted and encrypted bytes not yet sent;
// counting one alone would let the other grow past the window.
qint64 pendingWrite(QTcpSocket* socket)
{
    qint64 pending = socket->bytesToWrite();
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        pending += ssl->encryptedBytesToWrite();
    return pending;
}

// Sends `length` bytes of `device` as the socket drains, so that only a window of the body is ever
// held in memory.
QCoro::Task<void> sendBodyFrom(
    QTcpSocket* socket, QIODevice& device, qint64 length, bool reused, Deadline& deadline, WakeupPtr wakeup)
{
    // A second attempt finds the device where the first one stopped and rewinds it. At position 0
    // no seek is made, so an untouched device passes without having to seek.
    if (device.pos() != 0 && !device.seek(0))
        throw NetTransportError("request body cannot be sent again");
    QList<QMetaObject::Connection> drained;
    const auto fire = [weak = std::weak_ptr<Wakeup>(wakeup)]() {
        if (auto w = weak.lock())
            w->fire();
    };
    drained << QObject::connect(socket, &QIODevice::bytesWritten, socket, fire);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        drained << QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, socket, fire);
    // Runs on a throw too, so the socket does not carry these connections beyond the body phase.
    // `drained` is declared first and therefore outlives the guard that refers to it.
    struct Disconnect {
        QList<QMetaObject::Connection>& connections;
        ~Disconnect()
        {
            for (const auto& connection : connections)
                QObject::disconnect(connection);
        }
    } unhook{drained};

    QByteArray chunk;
    qint64 sent = 0;
    while (sent < length) {
        // Fills the window without suspending: with an empty queue, a 600 KiB body goes out as
        // 256, 256 and 88 KiB in one pass. The check comes before each write, so the queue may
        // exceed 1 MiB by up to one chunk.
        while (sent < length && pendingWrite(socket) < kBodyWindowBytes) {
            chunk.resize(qMin(kBodyChunkBytes, length - sent));
            const qint64 n = device.read(chunk.data(), chunk.size());
            if (n <= 0)
                throw NetTransportError("request body ended early");
            if (socket->write(chunk.constData(), n) != n) {
                if (reused && sent == 0)
                    throw StaleConnection{};
                throw NetTransportError("write failed: " + socket->errorString());
            }
            sent += n;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) {
            if (reused && socket->bytesAvailable() == 0)
                throw StaleConnection{};
            throw NetTransportError("connection closed while sending the request body");
        }
        if (deadline.passed())
            throwTimeout("request timed out");
        if (sent < length)
            co_await wakeup->wait();
    }
}

// One request/response on a connected socket. Returns whether the connection may be reused.
QCoro::Task<bool> exchange(
    QTcpSocket* socket, const HttpRequest& request, qint64 deadlineMs, bool reused, HttpResponse& response)
{
    auto wakeup = std::make_shared<Wakeup>();
    SocketWatch watch(socket, wakeup);
    Deadline deadline(deadlineMs, wakeup);

    const QByteArray head = httpwire::encodeRequestHead(request);
    // `write` queues the bytes, so its success does not show that the server got them; a dead
    // pooled socket may show up as late as the read loop below.
    if (socket->write(head) != head.size()
        || (!request.bodyDevice && !request.body.isEmpty()
            && socket->write(request.body) != request.body.size())) {
        if (reused)
            throw StaleConnection{};
        throw NetTransportError("write failed: " + socket->errorString());
    }
    if (request.bodyDevice)
        co_await sendBodyFrom(socket, *request.bodyDevice, request.bodyLength, reused, deadline, wakeup);

    QByteArray buffer;
    bool receivedAny = false;
    std::optional<httpwire::ResponseHead> responseHead;
    std::optional<httpwire::BodyReader> body;

    for (;;) {
        if (socket->bytesAvailable() > 0) {
            buffer += socket->readAll();
            // Stays true when interim heads have been consumed from `buffer`, so a close after a
            // 1xx answer is an error and not a stale connection.
            receivedAny = true;
        }
        // One read may hold several heads: with a 100 followed by a 200 in `buffer`, the first is
        // taken and discarded and the second kept, without another wait.
        while (!responseHead) {
            responseHead = httpwire::takeResponseHead(buffer);
            if (!responseHead)
                break;
            if (responseHead->status >= 100 && responseHead->status < 200)
                responseHead.reset(); // interim
        }
        if (responseHead && !body) {
            body.emplace(request.method, *responseHead, request.maxResponseBytes);
            if (request.responseSink && responseHead->status >= 200 && responseHead->status < 300)
                body->setSink(request.responseSink);
        }
        if (body) {
            body->feed(buffer);
            if (body->done())
                break;
        }
        // A server may answer and close at once, so the close counts only when nothing is left to
        // read.
        const bool closed
            = socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0;
        if (closed) {
            if (!receivedAny && reused)
                throw StaleConnection{};
            if (!responseHead)
                throw NetTransportError("connection closed before a response");
            body->finishAtClose();
            break;
        }
        if (deadline.passed())
            throwTimeout("request timed out");
        co_await wakeup->wait();
    }

    response.status = responseHead->status;
    response.reason = responseHead->reason;
    response.headers = responseHead->headers;
    response.body = body->takeBody();

    // Reuse only a connection both sides left open and that holds nothing unread.
    const QByteArray connection = responseHead->header("connection");
    // HTTP/1.1 connections persist unless `close` is named; HTTP/1.0 ones persist only when
    // `keep-alive` is. `takeResponseHead` lets no other minor version through.
    const bool serverKeepsAlive = responseHead->minorVersion == 1
        ? !httpwire::headerHasToken(connection, "close")
        : httpwire::headerHasToken(connection, "keep-alive");
    bool clientKeepsAlive = true;
    for (const auto& [name, value] : request.headers)
        if (httpwire::headerEquals(name, "connection") && httpwire::headerHasToken(value, "close"))
            clientKeepsAlive = false;
    co_return serverKeepsAlive&& clientKeepsAlive
        && body->mode() != httpwire::BodyReader::Mode::UntilClose&& buffer.isEmpty()
        && socket->state() == QAbstractSocket::ConnectedState;
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    const QString scheme = request.url.scheme().toLower();
    if (scheme != "http" && scheme != "https")
        throw NetTransportError("unsupported URL scheme: " + scheme);
    // Fixed once, so a second attempt gets what is left: after 10 s of a 30 s limit, 20 s remain.
    // A `timeoutMs` of 0 or less gives 0, meaning no deadline.
    const qint64 deadlineMs = request.timeoutMs > 0 ? netwait::nowMs() + request.timeoutMs : 0;
    const QString key = connectionKey(request.url);
    QPointer<HttpClient> self(this);

    for (int attempt = 0;; ++attempt) {
        // The second pass skips the pool, so `reused` is false there. `StaleConnection` is thrown
        // just for reused sockets, which is why the loop ends after two passes at the latest.
        SocketPtr socket = attempt == 0 ? takeIdle(key) : nullptr;
        const bool reused = socket != nullptr;
        if (!socket)
            socket = co_await openConnection(request.url, deadlineMs);
        HttpResponse response;
        bool reusable = false;
        try {
            // `exchange` borrows the socket and the request; both live in this frame until it
            // returns. Any other exception leaves `send` and destroys the socket, so a half-read
            // connection never reaches the pool.
            reusable = co_await exchange(socket.get(), request, deadlineMs, reused, response);
        } catch (const StaleConnection&) {
            continue; // the pooled connection had gone; try once on a fresh one
        }
        if (reusable && self)
            self->keepIdle(key, std::move(socket));
        co_return response;
    }
}
