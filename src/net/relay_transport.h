// How the relay client reaches the relay: one HTTP exchange at a time and one WebSocket, both through
// the process-wide connection layer. Tests may put another transport in its place.
#pragma once

#include "net/relay_socket.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QIODevice;

using RelayHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct RelayHttpRequest {
    QByteArray method;
    QString url;
    RelayHeaders headers; // sent in this order
    QByteArray body;
    int timeoutMs = 0;

    // Large bodies: sent from a device (bodyLength bytes from its start) instead of `body`, and a
    // successful answer's body handed to a sink instead of kept (see HttpRequest).
    QIODevice* bodyDevice = nullptr;
    qint64 bodyLength = 0;
    std::function<void(QByteArrayView)> responseSink;
    qint64 maxResponseBytes = 0; // 0 = the client's default
};

// One answer of the relay: its status and body, whatever the status.
struct RelayHttpReply {
    int status = 0;
    QByteArray body;
};

class RelayTransport {
public:
    virtual ~RelayTransport() = default;

    // Sends one request. Transport failures and time-outs are thrown, never turned into a status.
    // The request is taken by pointer: the coroutine copies what it needs before its first wait.
    virtual QCoro::Task<RelayHttpReply> send(const RelayHttpRequest* request) = 0;
    virtual std::unique_ptr<RelaySocket> openSocket() = 0;

    // The process-wide transport; setInstance(nullptr) restores the default one.
    static RelayTransport& instance();
    static void setInstance(RelayTransport* transport);
};
