// The local relay: REST under "/api/", the WebSocket channel at
// "/socket/websocket" and, when enabled, an admin route for test switches.
#pragma once

#include "relay_blobs.h"
#include "relay_http.h"
#include "relay_state.h"
#include "relay_store.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace relay {

// A rule that makes the relay answer a matching REST request abnormally.
struct FailRule {
    std::string method; // empty = any method
    std::string path; // exact path, or a prefix when it ends with "*"
    std::string mode = "status"; // "status", "close" (drop the connection) or "hang" (never answer)
    int status = 500;
    std::string body = "{\"error\":\"injected\"}";
    int remaining = -1; // answers left; -1 = until cleared

    bool matches(const std::string& method, const std::string& path) const;
};

struct RelaySwitches {
    enum class JoinMode { Normal, UpgradeRequired, Delay, Drop };

    JoinMode join = JoinMode::Normal;
    int joinDelayMs = 0;
    bool swallowHeartbeats = false;
    bool duplicateDeliveries = false;
    bool reorderDeliveries = false;
    std::vector<FailRule> failures;

    Json toJson() const;
    // Applies the keys present in patch; throws std::invalid_argument on a bad value.
    void apply(const Json& patch);
};

struct RelayConfig {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;
    QString statePath; // empty = memory only
    StateStore::Limits stateLimits;
    int powBits = 0;
    QByteArray powKey; // MAC key of proof-of-work challenges; random when empty
    int powLifetimeMs = 10 * 60 * 1000;
    int deviceCap = 3;
    qint64 maxBodyBytes = 32 * 1024 * 1024;
    qint64 maxFrameBytes = 1024 * 1024;
    QByteArray turnSecret; // random when empty
    std::vector<std::string> turnUris = {"turn:127.0.0.1:3478?transport=udp"};
    int turnTtl = 3600;
    std::vector<std::pair<std::string, std::vector<std::string>>> frontends;
    int minBuild = 0;
    bool admin = false;
    // Received frames and requests are kept for tests (receivedFrames, receivedRequests, the admin
    // state route) only when this is above 0, and then up to this many bytes of each.
    qint64 recordBytes = 0;
    int requestTimeoutMs = HttpLimits().requestTimeoutMs;
    int idleTimeoutMs = HttpLimits().idleTimeoutMs;
    // Open HTTP connections (not yet upgraded to WebSockets) from one client address.
    int maxConnectionsPerAddress = 256;
    // Bytes waiting to be sent on one WebSocket: a socket that does not read and passes this is closed
    // (its messages stay queued). A device's queue goes out in steps of a quarter of it.
    qint64 maxSocketBufferBytes = 8 * 1024 * 1024;
    // Blobs are files beside the state file (in a temporary folder without one): each account may
    // keep this many bytes of them, and each is removed this long after its upload.
    qint64 blobQuotaBytes = qint64(1) << 30;
    qint64 blobLifetimeMs = qint64(30) * 24 * 3600 * 1000;
    RelaySwitches switches;
};

class RelayServer : public QObject {
    Q_OBJECT
public:
    explicit RelayServer(RelayConfig config, QObject* parent = nullptr);
    ~RelayServer() override;

    bool start(QString* error = nullptr);
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    RelaySwitches& switches() { return config_.switches; }
    RelayConfig& config() { return config_; }
    RelayState& state() { return state_; }

    // Test actions. An empty account id means every account.
    int closeSockets(const std::string& accountId, bool abrupt);
    int sendRawFrame(const std::string& accountId, const QByteArray& text);
    int redeliver(const std::string& accountId);
    int joinedCount(const std::string& accountId) const;
    // Whether the state file is being written (a log batch or a snapshot).
    bool stateFileBusy() const { return store_ && store_->busy(); }
    size_t queuedCount(const std::string& accountId, const std::string& deviceKey) const;
    // When recording: the newest text frames the relay received from the account's sockets,
    // oldest first, and the newest REST requests (method, path, headers in order, body).
    std::vector<Json> receivedFrames(const std::string& accountId) const;
    void clearReceivedFrames();
    const std::deque<Json>& receivedRequests() const { return requests_; }

Q_SIGNALS:
    void frameReceived(const QString& accountId, const QString& text);

private:
    struct Peer {
        QPointer<QWebSocket> socket;
        std::string accountId;
        std::string queueTopic; // "queue:" and the account id: the one topic it may join
        bool joined = false;
        Json joinRef;
        std::string deviceKey;
        std::string tokenHash; // of the token the socket was opened with
        std::optional<Json> held; // one delivery held back to re-order the next
        QTimer* joinDelay = nullptr;
        bool dropped = false; // past the buffer cap: closing, sent nothing more
        // While the queue is being sent in steps: relay ids sent so far in this pass.
        bool catchingUp = false;
        bool pumping = false;
        bool unflushed = false; // frames written to the socket wait for flushAll()
        std::unordered_set<std::string> pushed;
        QMetaObject::Connection drained;
    };

    void onNewConnection();
    // Makes room for one more connection from a full address by closing the one that has waited
    // longest without a request being answered; false when every one has its answer under way.
    bool shedOne(std::vector<HttpConnection*>& connections);
    void onRequest(HttpConnection* connection, const HttpRequest& request);
    void onUpgrade(HttpConnection* connection, const HttpRequest& request);
    // Answers the request as a matching fail rule says; false when no rule matches.
    bool applyFailRule(HttpConnection* connection, const HttpRequest& request);
    void onWebSocket();
    HttpResponse route(const HttpRequest& request);
    HttpResponse routeApi(const HttpRequest& request, const std::vector<std::string>& segments);
    HttpResponse routeAdmin(const HttpRequest& request, const std::vector<std::string>& segments);

    // The API's routes, each past its method's check and, where it takes one, with its parsed body.
    HttpResponse handleRegister(const Json& body);
    HttpResponse handlePow();
    HttpResponse handleFrontends();
    HttpResponse handleLoginChallenge(const Json& body);
    HttpResponse handleLoginVerify(const Json& body);
    HttpResponse handleTakeProvision(const std::string& rid);
    HttpResponse handleKeys(const std::string& accountId);
    // Behind a bearer token: the account it belongs to.
    HttpResponse handleDropPqPrekey(const Account& account);
    HttpResponse handlePqPrekey(const Account& account, const Json& body);
    HttpResponse handleListDevices(const Account& account);
    HttpResponse handleAddDevice(const HttpRequest& request, const Account& account, const Json& body);
    HttpResponse handleDropDevice(const Account& account, const std::string& deviceId);
    HttpResponse handlePutProvision(const Json& body);
    HttpResponse handlePutBlob(const Account& account, const Json& body);
    HttpResponse handleGetBlob(const std::string& id);
    HttpResponse handleGetBackup(const Account& account);
    HttpResponse handlePutBackup(const Account& account, const Json& body);
    HttpResponse handleTurn(const Account& account);
    std::optional<std::string> checkPow(const Json& pow);

    void onFrame(Peer* peer, const QString& text);
    // The payload's fields may be moved out.
    void handleFrame(Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic,
        const std::string& event, Json& payload);
    void handleSend(
        Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic, Json& payload);
    void handleJoin(
        Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic, const Json& payload);
    void completeJoin(Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic);
    void reply(Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic,
        const std::string& status, const Json& response);
    // The reply frame up to its payload: "[<join ref>,<ref>,<topic>,\"phx_reply\","
    static void appendReplyHead(
        std::string& out, const Json& joinRef, const Json& ref, const std::string& topic);
    // Confirms (or refuses) the sends whose log records are now on disk.
    void confirmStored(quint64 durable, bool stored);
    void push(Peer* peer, const std::string& event, const Json& payload);
    void pushText(Peer* peer, const std::string& event, const std::string& payload); // written out
    void sendText(Peer* peer, const std::string& text); // a frame written out
    // Frames go out together once the frames and confirmations at hand are handled, before the event
    // loop waits again: one write per socket and turn instead of one per frame.
    void flushSoon(Peer* peer);
    void flushAll();
    // `text` is the message written out, when the caller has it already.
    void deliver(Peer* peer, const Json& message, const std::string* text = nullptr);
    void deliverQueued(Peer* peer);
    // Sends the next step of the device's queue while the socket keeps up.
    void pumpQueue(Peer* peer);
    // Closes a socket that has let too much pile up unsent.
    void dropIfBacklogged(Peer* peer);
    void removePeer(QWebSocket* socket);
    // Closes the sockets of a revoked device: those joined as it and those opened with its tokens.
    void closeRevoked(const std::string& accountId, const std::string& deviceId);
    // Ties the token to the device it names, once; a token that names a revoked device ends. False
    // when the device is revoked.
    bool bindToken(const Account& account, const std::string& tokenHash, const std::string& deviceId);
    std::vector<Peer*> peersOf(const std::string& accountId, bool joinedOnly) const;
    Peer* peerOf(const QWebSocket* socket) const;
    // Applies a change to the state and appends it to the state file's log.
    void commit(const Json& change);
    // Runs done once every change so far is in the state file (at once without one).
    void whenStored(std::function<void(bool stored)> done);
    void recordFrame(const std::string& accountId, const std::string& text);
    void recordRequest(const HttpRequest& request);
    // Moves blobs of earlier state files to files, and forgets files and blobs without the other.
    bool openBlobs(QString* error);
    // Writes an accepted upload's file on a worker thread, then records it and answers.
    void storeBlob(HttpConnection* connection, const HttpResponse& response);
    void finishBlob(quint64 ticket, bool written);
    void dropExpiredBlobs();
    bool expired(const Blob& blob) const;

    RelayConfig config_;
    RelayState state_;
    std::unique_ptr<StateStore> store_;
    quint64 changes_ = 0;
    QTcpServer server_;
    QWebSocketServer webSockets_;
    std::vector<std::unique_ptr<Peer>> peers_;
    // The same peers by account, oldest first: every message looks up its receiver's sockets.
    std::unordered_map<std::string, std::vector<Peer*>> peersByAccount_;
    // The same peers by socket, while it is open: every confirmation looks up its sender's.
    std::unordered_map<const QWebSocket*, Peer*> peersBySocket_;
    bool flushPosted_ = false;
    // A send waiting for its log record to reach the disk: its reply, written out already, and the
    // store's count of changes right after its record.
    struct Confirmation {
        quint64 appended = 0;
        QPointer<QWebSocket> socket;
        std::string text; // the "ok" reply
        size_t headBytes = 0; // of text, before its payload
    };
    std::deque<Confirmation> confirmations_; // oldest first
    std::map<QString, std::vector<HttpConnection*>> connectionsByAddress_; // oldest first
    std::deque<std::pair<std::string, std::string>> frames_; // account id, text
    qint64 frameBytes_ = 0;
    std::deque<Json> requests_;
    qint64 requestBytes_ = 0;

    struct Upload {
        std::string id;
        Blob blob;
        QByteArray bytes; // until the worker has it
        QPointer<HttpConnection> connection;
        HttpResponse response;
    };
    std::unique_ptr<BlobFiles> blobs_;
    std::optional<Upload> acceptedUpload_; // set by the route, taken by onRequest
    std::map<quint64, Upload> uploads_; // being written, by ticket
    quint64 nextUpload_ = 0;
    std::map<std::string, qint64> uploadingBytes_; // per account, counted against its quota
    QThreadPool blobWriters_;
    QTimer blobSweep_;
};

} // namespace relay
