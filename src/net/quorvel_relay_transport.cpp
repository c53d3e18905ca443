#include "net/quorvel_relay_transport.h"

#include "net/quorvel_http.h"
#include "net/websocket_client.h"

namespace {

class WebSocketRelaySocket final : public RelaySocket {
public:
    explicit WebSocketRelaySocket(HttpClient& client)
        : m_socket(client)
    {
        QObject::connect(
            &m_socket, &WebSocketClient::textMessageBytesReceived, this, &RelaySocket::textBytesReceived);
        QObject::connect(&m_socket, &WebSocketClient::errorOccurred, this,
            [this](const QString& message, NetError::Kind) { Q_EMIT failed(message); });
        // Emitted once per open, also after a close the relay never answers (the client's close
        // time-out ends it).
        QObject::connect(&m_socket, &WebSocketClient::disconnected, this, &RelaySocket::ended);
    }

    void open(const QString& url) override { m_socket.open(QUrl(url)); }
    void sendText(const QString& text) override { m_socket.sendText(text); }
    void sendTextBytes(const QByteArray& utf8) override { m_socket.sendTextBytes(utf8); }
    void close() override { m_socket.close(); }
    void setReadPaused(bool paused) override { m_socket.setReadPaused(paused); }
    int refusedStatus() const override
    {
        const int status = m_socket.handshakeStatus();
        return status >= 400 ? status : 0;
    }

private:
    WebSocketClient m_socket;
};

} // namespace

std::unique_ptr<RelaySocket> makeWebSocketRelaySocket(HttpClient& client)
{
    return std::make_unique<WebSocketRelaySocket>(client);
}

QCoro::Task<RelayHttpReply> QuorvelRelayTransport::send(const RelayHttpRequest* request)
{
    HttpRequest http;
    http.method = request->method;
    http.url = QUrl(request->url);
    for (const auto& [name, value] : request->headers)
        http.headers.append({name, value});
    http.body = request->body;
    http.timeoutMs = request->timeoutMs;
    http.bodyDevice = request->bodyDevice;
    http.bodyLength = request->bodyLength;
    http.responseSink = request->responseSink;
    if (request->maxResponseBytes > 0)
        http.maxResponseBytes = request->maxResponseBytes;
    HttpResponse response = co_await QuorvelHttp::client().send(std::move(http));
    co_return RelayHttpReply{response.status, std::move(response.body)};
}

std::unique_ptr<RelaySocket> QuorvelRelayTransport::openSocket()
{
    return makeWebSocketRelaySocket(QuorvelHttp::sharedHttpClient());
}
