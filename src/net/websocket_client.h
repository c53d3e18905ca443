#pragma once
// WebSocket client (RFC 6455) over a connection taken from an HttpClient's factory, so it
// gets the same pinning, TLS checks and time-outs as every HTTP request.

#include "net/http_client.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class WebSocketClient : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Open, Closing, Closed };

    // Close codes used by this client.
    static constexpr quint16 kCloseNormal = 1000;
    static constexpr quint16 kCloseGoingAway = 1001;
    static constexpr quint16 kCloseProtocolError = 1002;
    static constexpr quint16 kCloseUnsupportedData = 1003;
    static constexpr quint16 kCloseNoStatus = 1005; // close frame without a code (never sent)
    static constexpr quint16 kCloseAbnormal = 1006; // no close frame at all (never sent)
    static constexpr quint16 kCloseInvalidData = 1007;
    static constexpr quint16 kCloseTooBig = 1009;

    static constexpr qint64 kDefaultHandshakeTimeoutMs = 10000;
    static constexpr qint64 kDefaultCloseTimeoutMs = 5000;
    static constexpr qint64 kDefaultMaxMessageBytes = 64LL * 1024 * 1024;

    explicit WebSocketClient(HttpClient& transport, QObject* parent = nullptr);
    ~WebSocketClient() override;

    // Starts opening "ws"/"wss" `url` (Idle only; a client is used for one connection).
    // Returns at once; the outcome arrives as connected() or errorOccurred() + disconnected().
    // `headers` are added to the upgrade request.
    void open(const QUrl& url, const HttpHeaders& headers = {});
    // Completes once the connection is open; throws NetError when it ends before that.
    QCoro::Task<void> waitOpen();

    // Sends now when open; queued until the handshake completes while connecting; dropped
    // (returns false) once closing or closed.
    bool sendText(const QString& text);
    bool sendTextBytes(const QByteArray& utf8); // the same text as its UTF-8 bytes
    bool sendBinary(const QByteArray& data);
    bool ping(const QByteArray& payload = {}); // at most 125 bytes; the answer arrives as pong()

    // Starts the closing handshake (code 1000 by default); the peer's close ends it, or the
    // close time-out aborts the connection. While connecting: aborts.
    void close(quint16 code = kCloseNormal, const QString& reason = {});
    // Drops the connection without a closing handshake.
    void abort();

    State state() const { return state_; }
    // Known once disconnected: the peer's code (kCloseNoStatus when its frame had none),
    // or kCloseAbnormal when the connection ended without a close frame.
    quint16 closeCode() const { return closeCode_; }
    QString closeReason() const { return closeReason_; }
    // HTTP status of a refused upgrade (0 when the handshake never got that far).
    int handshakeStatus() const { return handshakeStatus_; }

    // While paused, no further message is read: what the peer sends waits in a bounded buffer and
    // then in the network, so that a consumer that is behind holds the peer back instead of piling
    // messages up in memory. A connection that ended is still read to its end. Resuming reads on from
    // the event loop, after the caller returns.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;
    void setReadPaused(bool paused);
    bool readPaused() const { return readPaused_; }

Q_SIGNALS:
    void connected();
    void textMessageReceived(const QString& text);
    // The same text message as its bytes (valid UTF-8), for a reader that parses bytes: emitted first,
    // and the text form is only made when something listens to it.
    void textMessageBytesReceived(const QByteArray& utf8);
    void binaryMessageReceived(const QByteArray& data);
    void pong(const QByteArray& payload);
    // A failure: opening failed, the peer broke the protocol, or a time-out passed.
    // disconnected() always follows.
    void errorOccurred(const QString& message, NetError::Kind kind);
    // The end: emitted exactly once for every open(), after the connection is gone.
    void disconnected();

private:
    struct Impl;
    void onOpened(SocketPtr socket, QByteArray leftover);
    void onReadable();
    void handleFrame(bool fin, quint8 opcode, const QByteArray& payload);
    void deliver(quint8 opcode, const QByteArray& payload);
    bool queueOrWrite(quint8 opcode, const QByteArray& payload);
    void writeFrame(quint8 opcode, const QByteArray& payload);
    void sendClose(quint16 code, const QString& reason);
    void failProtocol(quint16 code, const QString& message);
    void finish();

    std::unique_ptr<Impl> d_;
    HttpClient& transport_;
    State state_ = State::Idle;
    quint16 closeCode_ = kCloseAbnormal;
    QString closeReason_;
    int handshakeStatus_ = 0;
    qint64 handshakeTimeoutMs_ = kDefaultHandshakeTimeoutMs;
    qint64 closeTimeoutMs_ = kDefaultCloseTimeoutMs;
    qint64 maxMessageBytes_ = kDefaultMaxMessageBytes;
    bool readPaused_ = false;
};
