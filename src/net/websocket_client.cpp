#include "net/websocket_client.h"

#include "core/clock.h"
#include "core/random.h"
#include "net/http_wire.h"
#include "net/net_wait.h"

#include <QCryptographicHash>
#include <QMetaMethod>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <cstring>
#include <deque>

using netwait::Deadline;
using netwait::SocketWatch;
using netwait::Wakeup;
using netwait::WakeupPtr;

namespace {

constexpr QByteArrayView kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : quint8 {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

bool isControl(quint8 opcode)
{
    return opcode & 0x8;
}

// Codes a peer may put in a close frame.
bool isValidWireCloseCode(quint16 code)
{
    if (code >= 3000 && code <= 4999)
        return true;
    switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
        return true;
    default:
        return false;
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const quint8*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        // Relay frames are nearly all ASCII (JSON around base64): skip it sixteen bytes at a time.
        while (n - i >= 16) {
            quint64 a;
            quint64 b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if (((a | b) & 0x8080808080808080ull) != 0)
                break;
            i += 16;
        }
        if (i == n)
            break;
        const quint8 c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        quint32 cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n)
            return false; // truncated sequence
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static constexpr quint32 kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// A fresh masking key for each frame, from a pool of random bytes: one call to the system's source
// per 64 frames instead of one per frame. (The keys go out in the clear with their frames; they need
// only be unforeseeable.)
quint32 nextMaskKey()
{
    thread_local rnd::Pool pool(256);
    unsigned char key[sizeof(quint32)];
    pool.take(key, sizeof key);
    return qFromUnaligned<quint32>(key);
}

QByteArray encodeFrame(quint8 opcode, QByteArrayView payload, bool fin = true)
{
    QByteArray frame;
    frame.reserve(payload.size() + 14);
    frame.append(char((fin ? 0x80 : 0x00) | opcode));
    const qsizetype n = payload.size();
    if (n < 126) {
        frame.append(char(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char(n >> 8));
        frame.append(char(n & 0xFF));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(n) >> shift) & 0xFF));
    }
    // Client frames are always masked, with a fresh key each.
    const quint32 key = nextMaskKey();
    char mask[sizeof key];
    qToUnaligned(key, mask);
    frame.append(mask, sizeof mask);
    const qsizetype start = frame.size();
    frame.append(payload.data(), n);
    char* data = frame.data() + start;
    // Four bytes at a time: the key read the same way as the data lines up byte for byte.
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4)
        qToUnaligned(quint32(qFromUnaligned<quint32>(data + i) ^ key), data + i);
    for (; i < n; ++i)
        data[i] = char(data[i] ^ mask[i & 3]);
    return frame;
}

QByteArray closePayload(quint16 code, const QString& reason)
{
    QByteArray payload;
    payload.append(char(code >> 8));
    payload.append(char(code & 0xFF));
    QByteArray text = reason.toUtf8();
    // A control frame holds at most 125 bytes; cut the reason on a character boundary.
    while (text.size() > 123) {
        text.chop(1);
        while (!text.isEmpty() && (quint8(text.back()) & 0xC0) == 0x80)
            text.chop(1);
        if (!text.isEmpty() && quint8(text.back()) >= 0xC0)
            text.chop(1);
    }
    payload.append(text);
    return payload;
}

struct ProtocolError {
    quint16 code;
    QString message;
};

} // namespace

struct WebSocketClient::Impl {
    SocketPtr socket;
    QList<QMetaObject::Connection> connections;
    QByteArray buffer;
    qsizetype readPos = 0; // start of the first unread frame in `buffer`
    std::deque<std::pair<quint8, QByteArray>> queued; // until open
    // Message being reassembled from fragments.
    bool inMessage = false;
    quint8 messageOpcode = 0;
    QByteArray message;
    bool ended = false;
    bool failed = false; // a protocol error is being reported; read no further
    bool closeSent = false;
    std::unique_ptr<Timer> closeTimer;
    // The running handshake: it stops when `handshakeLive` turns false (abort, destruction).
    WakeupPtr handshakeWakeup;
    std::shared_ptr<bool> handshakeLive;

    void stopHandshake()
    {
        if (handshakeLive)
            *handshakeLive = false;
        handshakeLive.reset();
        if (auto wakeup = std::move(handshakeWakeup))
            wakeup->fire();
    }
};

WebSocketClient::WebSocketClient(HttpClient& transport, QObject* parent)
    : QObject(parent)
    , d_(std::make_unique<Impl>())
    , transport_(transport)
{
}

WebSocketClient::~WebSocketClient()
{
    for (const auto& c : d_->connections)
        disconnect(c);
    d_->connections.clear();
    d_->stopHandshake();
}

namespace {

// The handshake runs detached; `live` turns false when the client aborts or goes away.
QCoro::Task<void> runHandshake(std::shared_ptr<bool> live, HttpClient* transport, QUrl url,
    HttpHeaders headers, qint64 handshakeTimeoutMs, WakeupPtr wakeup,
    std::function<void(SocketPtr, QByteArray, HttpResponse)> onOpen,
    std::function<void(NetError, int)> onFail)
{
    const qint64 deadlineMs = netwait::nowMs() + handshakeTimeoutMs;
    SocketPtr socket;
    try {
        socket = co_await transport->openConnection(url, deadlineMs);
    } catch (const NetError& error) {
        if (*live)
            onFail(error, 0);
        co_return;
    }
    if (!*live)
        co_return;

    const QByteArray key = rnd::bytes(16).toBase64();
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", key},
        {"sec-websocket-version", "13"}};
    request.headers += headers;

    HttpResponse response;
    QByteArray buffer;
    try {
        SocketWatch watch(socket.get(), wakeup);
        Deadline deadline(deadlineMs, wakeup);
        const QByteArray head = httpwire::encodeRequestHead(request);
        if (socket->write(head) != head.size())
            throw NetTransportError("write failed: " + socket->errorString());
        std::optional<httpwire::ResponseHead> responseHead;
        for (;;) {
            if (!*live)
                co_return;
            buffer += socket->readAll();
            responseHead = httpwire::takeResponseHead(buffer);
            if (responseHead)
                break;
            if (socket->state() != QAbstractSocket::ConnectedState)
                throw NetTransportError("connection closed during the WebSocket handshake");
            if (deadline.passed())
                throw NetTimeoutError("WebSocket handshake timed out");
            co_await wakeup->wait();
        }
        response.status = responseHead->status;
        response.reason = responseHead->reason;
        response.headers = responseHead->headers;
        if (response.status != 101)
            throw NetTransportError("WebSocket upgrade refused (" + QString::number(response.status) + ")");
        const QByteArray expected
            = QCryptographicHash::hash(key + kAcceptGuid.toByteArray(), QCryptographicHash::Sha1).toBase64();
        if (!httpwire::headerEquals(responseHead->header("upgrade"), "websocket")
            || !httpwire::headerHasToken(responseHead->header("connection"), "upgrade"))
            throw NetTransportError("WebSocket upgrade without the upgrade headers");
        if (responseHead->header("sec-websocket-accept") != expected)
            throw NetTransportError("WebSocket upgrade with a wrong Sec-WebSocket-Accept");
        // We offered no extension and no subprotocol; a server that picks one anyway is broken.
        if (!responseHead->header("sec-websocket-extensions").isNull()
            || !responseHead->header("sec-websocket-protocol").isNull())
            throw NetTransportError("WebSocket upgrade with an extension or protocol not offered");
    } catch (const NetError& error) {
        if (*live)
            onFail(error, response.status);
        co_return;
    }
    if (!*live)
        co_return;
    onOpen(std::move(socket), std::move(buffer), std::move(response));
}

} // namespace

void WebSocketClient::open(const QUrl& url, const HttpHeaders& headers)
{
    if (state_ != State::Idle)
        return;
    state_ = State::Connecting;
    const QString scheme = url.scheme().toLower();
    QPointer<WebSocketClient> self(this);
    if (scheme != "ws" && scheme != "wss") {
        // Reported after open() returns, like every other failure.
        QMetaObject::invokeMethod(
            this,
            [this, scheme]() {
                if (state_ != State::Connecting)
                    return;
                Q_EMIT errorOccurred("unsupported WebSocket scheme: " + scheme, NetError::Kind::Transport);
                finish();
            },
            Qt::QueuedConnection);
        return;
    }
    d_->handshakeWakeup = std::make_shared<Wakeup>();
    d_->handshakeLive = std::make_shared<bool>(true);
    runHandshake(
        d_->handshakeLive, &transport_, url, headers, handshakeTimeoutMs_, d_->handshakeWakeup,
        [self](SocketPtr socket, QByteArray leftover, HttpResponse response) {
            if (!self || self->state_ != State::Connecting)
                return; // aborted meanwhile
            self->handshakeStatus_ = response.status;
            self->onOpened(std::move(socket), std::move(leftover));
        },
        [self](const NetError& error, int status) {
            if (!self || self->state_ != State::Connecting)
                return;
            self->handshakeStatus_ = status;
            Q_EMIT self->errorOccurred(error.message(), error.kind());
            if (self)
                self->finish();
        });
}

void WebSocketClient::onOpened(SocketPtr socket, QByteArray leftover)
{
    d_->handshakeWakeup.reset();
    d_->handshakeLive.reset();
    d_->socket = std::move(socket);
    d_->buffer = std::move(leftover);
    QTcpSocket* s = d_->socket.get();
    // Bounded, so that a paused reader stops taking data off the network.
    s->setReadBufferSize(kReadBufferBytes);
    d_->connections << connect(s, &QTcpSocket::readyRead, this, &WebSocketClient::onReadable);
    d_->connections << connect(s, &QTcpSocket::disconnected, this, &WebSocketClient::onReadable);
    d_->connections << connect(s, &QTcpSocket::errorOccurred, this, &WebSocketClient::onReadable);
    state_ = State::Open;
    while (!d_->queued.empty()) {
        auto [opcode, payload] = std::move(d_->queued.front());
        d_->queued.pop_front();
        writeFrame(opcode, payload);
    }
    QPointer<WebSocketClient> self(this);
    Q_EMIT connected();
    if (!self)
        return;
    // Frames that came with the handshake answer, or a peer that is already gone.
    onReadable();
}

QCoro::Task<void> WebSocketClient::waitOpen()
{
    QPointer<WebSocketClient> self(this);
    auto wakeup = std::make_shared<Wakeup>();
    QString failure;
    NetError::Kind kind = NetError::Kind::Transport;
    const auto c1 = connect(this, &WebSocketClient::connected, this, [wakeup]() { wakeup->fire(); });
    const auto c2 = connect(this, &WebSocketClient::errorOccurred, this,
        [&failure, &kind](const QString& message, NetError::Kind k) {
            failure = message;
            kind = k;
        });
    const auto c3 = connect(this, &WebSocketClient::disconnected, this, [wakeup]() { wakeup->fire(); });
    connect(this, &QObject::destroyed, [wakeup]() { wakeup->fire(); });
    while (self && state_ == State::Connecting)
        co_await wakeup->wait();
    if (self) {
        disconnect(c1);
        disconnect(c2);
        disconnect(c3);
    }
    if (self && state_ == State::Open)
        co_return;
    if (failure.isEmpty())
        failure = QStringLiteral("WebSocket closed before it opened");
    throw NetError(kind, failure);
}

bool WebSocketClient::queueOrWrite(quint8 opcode, const QByteArray& payload)
{
    if (state_ == State::Connecting) {
        d_->queued.emplace_back(opcode, payload);
        return true;
    }
    if (state_ != State::Open)
        return false;
    writeFrame(opcode, payload);
    return true;
}

bool WebSocketClient::sendText(const QString& text)
{
    return queueOrWrite(kText, text.toUtf8());
}

bool WebSocketClient::sendTextBytes(const QByteArray& utf8)
{
    return queueOrWrite(kText, utf8);
}

bool WebSocketClient::sendBinary(const QByteArray& data)
{
    return queueOrWrite(kBinary, data);
}

bool WebSocketClient::ping(const QByteArray& payload)
{
    if (payload.size() > 125)
        return false;
    return queueOrWrite(kPing, payload);
}

void WebSocketClient::writeFrame(quint8 opcode, const QByteArray& payload)
{
    if (!d_->socket)
        return;
    d_->socket->write(encodeFrame(opcode, payload));
}

void WebSocketClient::close(quint16 code, const QString& reason)
{
    if (state_ == State::Idle || state_ == State::Connecting) {
        abort();
        return;
    }
    if (state_ != State::Open)
        return;
    // 1005/1006 and the like must never appear on the wire.
    if (!isValidWireCloseCode(code))
        code = kCloseNormal;
    sendClose(code, reason);
}

void WebSocketClient::sendClose(quint16 code, const QString& reason)
{
    state_ = State::Closing;
    if (!d_->closeSent) {
        d_->closeSent = true;
        writeFrame(kClose, closePayload(code, reason));
    }
    d_->closeTimer = netwait::startTimer(closeTimeoutMs_, [this]() {
        // The peer never finished the closing handshake.
        if (d_->socket)
            d_->socket->abort();
        finish();
    });
}

void WebSocketClient::abort()
{
    if (state_ == State::Idle) {
        state_ = State::Closed;
        return;
    }
    if (state_ == State::Closed)
        return;
    if (d_->socket)
        d_->socket->abort();
    finish();
}

void WebSocketClient::failProtocol(quint16 code, const QString& message)
{
    if (d_->failed || d_->ended)
        return;
    d_->failed = true;
    d_->buffer.clear();
    QPointer<WebSocketClient> self(this);
    if (!d_->closeSent && d_->socket && d_->socket->state() == QAbstractSocket::ConnectedState) {
        d_->closeSent = true;
        writeFrame(kClose, closePayload(code, {}));
        d_->socket->flush();
        if (!self)
            return;
    }
    Q_EMIT errorOccurred(message, NetError::Kind::Transport);
    if (!self)
        return;
    if (d_->socket)
        d_->socket->disconnectFromHost();
    finish();
}

void WebSocketClient::finish()
{
    if (d_->ended)
        return;
    d_->ended = true;
    state_ = State::Closed;
    d_->closeTimer.reset();
    for (const auto& c : d_->connections)
        disconnect(c);
    d_->connections.clear();
    d_->queued.clear();
    d_->stopHandshake(); // a running handshake drops its socket
    // Let a graceful close flush; whatever lingers is cut after the close time-out.
    if (d_->socket && d_->socket->state() == QAbstractSocket::ConnectedState) {
        QTcpSocket* socket = d_->socket.release();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closeTimeoutMs_, socket, [socket]() { SocketPtr dropped(socket); });
        socket->disconnectFromHost();
    } else {
        d_->socket.reset();
    }
    Q_EMIT disconnected();
}

void WebSocketClient::setReadPaused(bool paused)
{
    if (readPaused_ == paused)
        return;
    readPaused_ = paused;
    if (paused)
        return;
    // What waits in the buffers is read as if it had just arrived.
    QPointer<WebSocketClient> self(this);
    QMetaObject::invokeMethod(
        this,
        [self]() {
            if (self && !self->readPaused_)
                self->onReadable();
        },
        Qt::QueuedConnection);
}

void WebSocketClient::onReadable()
{
    if (d_->ended || d_->failed || !d_->socket)
        return;
    // Paused: the data stays where it is (an ended connection is read to its end all the same).
    const auto holding = [this]() {
        return readPaused_ && d_->socket && d_->socket->state() == QAbstractSocket::ConnectedState;
    };
    if (holding())
        return;
    QPointer<WebSocketClient> self(this);
    d_->buffer += d_->socket->readAll();
    try {
        for (;;) {
            if (!self || d_->ended || d_->failed)
                return;
            if (holding())
                break; // the rest waits in the buffer until reading resumes
            // Frames are read at a cursor; consumed bytes are cut once, below.
            const QByteArray& buffer = d_->buffer;
            const qsizetype at = d_->readPos;
            const qsizetype available = buffer.size() - at;
            const char* b = buffer.constData() + at;
            if (available < 2)
                break;
            const quint8 b0 = quint8(b[0]);
            const quint8 b1 = quint8(b[1]);
            const bool fin = b0 & 0x80;
            const quint8 opcode = b0 & 0x0F;
            if (b0 & 0x70)
                throw ProtocolError{kCloseProtocolError, "reserved bits set in a frame"};
            if (b1 & 0x80)
                throw ProtocolError{kCloseProtocolError, "masked frame from the server"};
            quint64 length = b1 & 0x7F;
            qsizetype headerSize = 2;
            if (length == 126) {
                if (available < 4)
                    break;
                length = qFromBigEndian<quint16>(b + 2);
                headerSize = 4;
                if (length < 126)
                    throw ProtocolError{kCloseProtocolError, "frame length not minimal"};
            } else if (length == 127) {
                if (available < 10)
                    break;
                length = qFromBigEndian<quint64>(b + 2);
                headerSize = 10;
                if (length >> 63)
                    throw ProtocolError{kCloseProtocolError, "frame length out of range"};
                if (length <= 0xFFFF)
                    throw ProtocolError{kCloseProtocolError, "frame length not minimal"};
            }
            if (isControl(opcode)) {
                if (!fin)
                    throw ProtocolError{kCloseProtocolError, "fragmented control frame"};
                if (length > 125)
                    throw ProtocolError{kCloseProtocolError, "control frame too long"};
            }
            const qint64 pendingSize = d_->inMessage ? d_->message.size() : 0;
            if (!isControl(opcode) && qint64(length) + pendingSize > maxMessageBytes_)
                throw ProtocolError{kCloseTooBig, "message too big"};
            if (quint64(available - headerSize) < length)
                break;
            const QByteArray payload = buffer.mid(at + headerSize, qsizetype(length));
            d_->readPos = at + headerSize + qsizetype(length);
            handleFrame(fin, opcode, payload);
        }
    } catch (const ProtocolError& error) {
        if (self)
            failProtocol(error.code, error.message);
        return;
    }
    if (!self || d_->ended)
        return;
    d_->buffer.remove(0, d_->readPos);
    d_->readPos = 0;
    if (d_->socket->state() != QAbstractSocket::ConnectedState && d_->socket->bytesAvailable() == 0) {
        // Gone without (or after) the closing handshake.
        finish();
    }
}

void WebSocketClient::handleFrame(bool fin, quint8 opcode, const QByteArray& payload)
{
    QPointer<WebSocketClient> self(this);
    switch (opcode) {
    case kPing:
        if (state_ == State::Open)
            writeFrame(kPong, payload);
        return;
    case kPong:
        Q_EMIT pong(payload);
        return;
    case kClose: {
        quint16 code = kCloseNoStatus;
        QString reason;
        if (payload.size() == 1)
            throw ProtocolError{kCloseProtocolError, "close frame with a one-byte body"};
        if (payload.size() >= 2) {
            code = qFromBigEndian<quint16>(payload.constData());
            if (!isValidWireCloseCode(code))
                throw ProtocolError{kCloseProtocolError, "invalid close code"};
            const QByteArrayView text = QByteArrayView(payload).sliced(2);
            if (!isValidUtf8(text))
                throw ProtocolError{kCloseInvalidData, "close reason is not UTF-8"};
            reason = QString::fromUtf8(text);
        }
        closeCode_ = code;
        closeReason_ = reason;
        if (!d_->closeSent) {
            // Answer with the same code (none when the peer gave none).
            d_->closeSent = true;
            writeFrame(kClose, code == kCloseNoStatus ? QByteArray() : closePayload(code, {}));
        }
        state_ = State::Closing;
        // A peer that resets the connection makes the flush fail, and the socket's end runs through
        // onReadable into finish(), which drops the socket (a listener may even delete this client).
        // Every call that can end the socket is followed by a check.
        d_->socket->flush();
        if (!self || d_->ended || !d_->socket)
            return;
        d_->socket->disconnectFromHost();
        if (!self || d_->ended)
            return;
        finish();
        return;
    }
    case kText:
    case kBinary:
        if (d_->inMessage)
            throw ProtocolError{kCloseProtocolError, "new message inside a fragmented one"};
        if (fin) {
            deliver(opcode, payload);
            return;
        }
        d_->inMessage = true;
        d_->messageOpcode = opcode;
        d_->message = payload;
        return;
    case kContinuation:
        if (!d_->inMessage)
            throw ProtocolError{kCloseProtocolError, "continuation without a message"};
        d_->message += payload;
        if (fin) {
            d_->inMessage = false;
            deliver(d_->messageOpcode, std::exchange(d_->message, {}));
        }
        return;
    default:
        throw ProtocolError{kCloseProtocolError, "unknown opcode"};
    }
}

void WebSocketClient::deliver(quint8 opcode, const QByteArray& payload)
{
    if (state_ != State::Open)
        return; // data after our close is dropped
    if (opcode == kText) {
        if (!isValidUtf8(payload))
            throw ProtocolError{kCloseInvalidData, "text message is not UTF-8"};
        // The text form is made only for a listener: the relay's reader parses the bytes.
        if (!isSignalConnected(QMetaMethod::fromSignal(&WebSocketClient::textMessageReceived))) {
            Q_EMIT textMessageBytesReceived(payload);
            return;
        }
        const QPointer<WebSocketClient> self(this);
        Q_EMIT textMessageBytesReceived(payload);
        if (self)
            Q_EMIT textMessageReceived(QString::fromUtf8(payload));
    } else {
        Q_EMIT binaryMessageReceived(payload);
    }
}
