// A small HTTP/1.1 server connection for the local relay: parses one request
// at a time from a TCP socket, enforces the head and body limits and the
// time-outs, and hands WebSocket upgrade requests back untouched so the socket
// can be upgraded.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>
#include <vector>

namespace relay {

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path; // percent-decoded path
    QByteArray query; // raw query text without "?"
    std::vector<std::pair<QByteArray, QByteArray>> headers; // names lower-cased
    QByteArray body;

    QByteArray header(const QByteArray& lowerName) const;
    bool isWebSocketUpgrade() const;
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    bool close = false;
};

QByteArray reasonPhrase(int status);

struct HttpLimits {
    qint64 maxBodyBytes = 32 * 1024 * 1024;
    // A request's head and body must arrive within this time of its first byte (else 408).
    int requestTimeoutMs = 30'000;
    // A connection that waits for its next request this long is closed.
    int idleTimeoutMs = 60'000;
};

class HttpConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    // The next request of a connection is read only once its earlier answers are out but this much:
    // a client that sends requests and reads no answers gets nothing more queued for it.
    static constexpr qint64 kMaxUnsentBytes = 1024 * 1024;

    HttpConnection(QTcpSocket* socket, HttpLimits limits, QObject* parent = nullptr);
    ~HttpConnection() override;

    // Answers the request that is being served; the next one is read afterwards.
    void respond(const HttpResponse& response);
    // Drops the connection without an answer (test switch).
    void abortConnection();
    // Gives the socket away (for a WebSocket upgrade); this object is then inert.
    QTcpSocket* takeSocket();

    QTcpSocket* socket() const { return socket_; }
    // Whether a request is being answered (its answer has not been written yet).
    bool answering() const { return phase_ == Phase::Busy; }
    // Orders connections by when they began to wait for their current request: lower waited longer.
    quint64 waitingSince() const { return waitingSince_; }
    // Closes to make room for a newer connection: answers 503 to a request that has begun to arrive.
    void shed();

Q_SIGNALS:
    void requestReady(relay::HttpConnection* connection, const relay::HttpRequest& request);
    void upgradeRequested(relay::HttpConnection* connection, const relay::HttpRequest& request);
    void finished(relay::HttpConnection* connection);

private:
    void onReadyRead();
    void onTimeout();
    // Waits for the next request: the idle time-out runs until its first byte.
    void awaitRequest();
    void fail(int status, const QByteArray& message);
    bool parseHead(const QByteArray& head, HttpRequest& out, QByteArray& error) const;

    enum class Phase { Head, Body, Busy, Closed };

    enum class Wait { None, Idle, Request };

    QPointer<QTcpSocket> socket_;
    HttpLimits limits_;
    Phase phase_ = Phase::Head;
    Wait waiting_ = Wait::None;
    QTimer timer_;
    HttpRequest current_;
    qint64 bodyNeeded_ = 0;
    bool keepAlive_ = true;
    quint64 waitingSince_ = 0;
    qint64 unsentAtTimeout_ = -1; // answer bytes still unsent when the idle time-out last ran
};

} // namespace relay
