#include "relay_http.h"

#include <QUrl>

#include <sys/socket.h>

namespace relay {

QByteArray HttpRequest::header(const QByteArray& lowerName) const
{
    for (const auto& [name, value] : headers) {
        if (name == lowerName)
            return value;
    }
    return {};
}

bool HttpRequest::isWebSocketUpgrade() const
{
    return header("upgrade").toLower() == "websocket" && header("connection").toLower().contains("upgrade");
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 507:
        return "Insufficient Storage";
    default:
        return "Status";
    }
}

HttpConnection::HttpConnection(QTcpSocket* socket, HttpLimits limits, QObject* parent)
    : QObject(parent)
    , socket_(socket)
    , limits_(limits)
{
    socket_->setParent(this);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &HttpConnection::onTimeout);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (socket_ && phase_ == Phase::Head && socket_->bytesAvailable() > 0
            && socket_->bytesToWrite() <= kMaxUnsentBytes)
            onReadyRead();
    });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
        phase_ = Phase::Closed;
        timer_.stop();
        Q_EMIT finished(this);
    });
    awaitRequest();
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::awaitRequest()
{
    static quint64 waits = 0;
    waitingSince_ = ++waits;
    waiting_ = Wait::Idle;
    unsentAtTimeout_ = -1;
    timer_.start(limits_.idleTimeoutMs);
    if (socket_ && socket_->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

void HttpConnection::onTimeout()
{
    if (!socket_ || phase_ == Phase::Closed)
        return;
    if (waiting_ == Wait::Request && (phase_ == Phase::Head || phase_ == Phase::Body)) {
        fail(408, "request not complete in time");
        return;
    }
    if (waiting_ == Wait::Idle && phase_ == Phase::Head) {
        // The last answer is still on its way out: wait while the client takes it, not while it
        // takes nothing.
        const qint64 unsent = socket_->bytesToWrite();
        if (unsent > 0 && (unsentAtTimeout_ < 0 || unsent < unsentAtTimeout_)) {
            unsentAtTimeout_ = unsent;
            timer_.start(limits_.idleTimeoutMs);
            return;
        }
        phase_ = Phase::Closed;
        if (unsent > 0) {
            // A close would wait for the client to read; a reset also frees what the system holds.
            const linger reset{1, 0};
            ::setsockopt(int(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            socket_->abort();
        } else {
            socket_->disconnectFromHost();
        }
    }
}

void HttpConnection::onReadyRead()
{
    if (socket_ && phase_ == Phase::Head && socket_->bytesToWrite() > kMaxUnsentBytes)
        return; // read on once the client has taken its answers (bytesWritten)
    if (socket_ && phase_ == Phase::Head && waiting_ != Wait::Request && socket_->bytesAvailable() > 0) {
        // A request has begun: all of it must arrive in time, however slowly it trickles.
        waiting_ = Wait::Request;
        timer_.start(limits_.requestTimeoutMs);
    }
    while (socket_ && (phase_ == Phase::Head || phase_ == Phase::Body)) {
        if (phase_ == Phase::Head) {
            // Peek first: an upgrade request must stay in the socket for the
            // WebSocket handshake that follows.
            const QByteArray seen = socket_->peek(kMaxHeadBytes + 4);
            const qsizetype end = seen.indexOf("\r\n\r\n");
            if (end < 0) {
                if (seen.size() > kMaxHeadBytes)
                    fail(431, "request head too large");
                return;
            }
            HttpRequest request;
            QByteArray error;
            if (!parseHead(seen.left(end), request, error)) {
                socket_->read(end + 4);
                fail(400, error);
                return;
            }
            if (request.isWebSocketUpgrade()) {
                phase_ = Phase::Busy;
                waiting_ = Wait::None;
                timer_.stop();
                Q_EMIT upgradeRequested(this, request);
                return;
            }
            socket_->read(end + 4);
            if (!request.header("transfer-encoding").isEmpty()) {
                fail(411, "chunked request bodies are not accepted");
                return;
            }
            const QByteArray lengthText = request.header("content-length");
            qint64 length = 0;
            if (!lengthText.isEmpty()) {
                bool ok = false;
                length = lengthText.trimmed().toLongLong(&ok);
                if (!ok || length < 0) {
                    fail(400, "bad content-length");
                    return;
                }
            }
            if (length > limits_.maxBodyBytes) {
                fail(413, "body too large");
                return;
            }
            const QByteArray connection = request.header("connection").toLower();
            keepAlive_ = !connection.contains("close");
            current_ = std::move(request);
            bodyNeeded_ = length;
            phase_ = Phase::Body;
        }
        if (phase_ == Phase::Body) {
            if (bodyNeeded_ > 0) {
                const QByteArray chunk = socket_->read(bodyNeeded_);
                current_.body += chunk;
                bodyNeeded_ -= chunk.size();
            }
            if (bodyNeeded_ > 0)
                return;
            phase_ = Phase::Busy;
            waiting_ = Wait::None;
            timer_.stop();
            Q_EMIT requestReady(this, current_);
            return;
        }
    }
}

bool HttpConnection::parseHead(const QByteArray& head, HttpRequest& out, QByteArray& error) const
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) {
        error = "empty request";
        return false;
    }
    const QList<QByteArray> parts = lines.first().trimmed().split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        error = "bad request line";
        return false;
    }
    out.method = parts[0];
    out.target = parts[1];
    if (!out.target.startsWith('/')) {
        error = "bad request target";
        return false;
    }
    const qsizetype q = out.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? out.target : out.target.left(q);
    out.query = q < 0 ? QByteArray() : out.target.mid(q + 1);
    out.path = QByteArray::fromPercentEncoding(rawPath);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            error = "bad header line";
            return false;
        }
        out.headers.emplace_back(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return true;
}

void HttpConnection::respond(const HttpResponse& response)
{
    if (!socket_ || phase_ != Phase::Busy)
        return;
    const bool close = response.close || !keepAlive_;
    QByteArray out
        = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.body.isEmpty() || response.status != 204)
        out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += response.body;
    socket_->write(out);
    current_ = {};
    if (close) {
        phase_ = Phase::Closed;
        socket_->disconnectFromHost();
        return;
    }
    phase_ = Phase::Head;
    awaitRequest();
}

void HttpConnection::fail(int status, const QByteArray& message)
{
    phase_ = Phase::Busy;
    waiting_ = Wait::None;
    timer_.stop();
    keepAlive_ = false;
    HttpResponse response;
    response.status = status;
    response.body = "{\"error\":\"" + message + "\"}";
    response.close = true;
    respond(response);
}

void HttpConnection::shed()
{
    if (!socket_ || phase_ == Phase::Closed)
        return;
    if (waiting_ == Wait::Idle) {
        // No byte of a request yet: closed as an idle connection is, which a client retries on a
        // fresh one, rather than answered as if a request had come.
        phase_ = Phase::Closed;
        timer_.stop();
        socket_->disconnectFromHost();
        return;
    }
    fail(503, "too many connections");
}

void HttpConnection::abortConnection()
{
    phase_ = Phase::Closed;
    timer_.stop();
    if (socket_)
        socket_->abort();
}

QTcpSocket* HttpConnection::takeSocket()
{
    QTcpSocket* socket = socket_;
    if (socket) {
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
    }
    socket_ = nullptr;
    phase_ = Phase::Closed;
    timer_.stop();
    return socket;
}

} // namespace relay
