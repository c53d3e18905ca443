#include "relay_server.h"

#include "core/json_depth.h"
#include "relay_json.h"

#include <QDateTime>
#include <QFile>
#include <QMetaMethod>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace relay {

namespace {

constexpr int kChallengeLifetimeMs = 5 * 60 * 1000;
constexpr int kProvisionLifetimeMs = 10 * 60 * 1000;
constexpr int kReorderHoldMs = 100;
constexpr int kRefusedAnswerMs = 1000;
constexpr size_t kMaxOneTimePrekeys = 200;
constexpr size_t kMaxProvisionBlob = 256 * 1024;
constexpr char kPqSignaturePrefix[] = "quorvel/pq-spk/1/v1";
constexpr char kDeviceRecordPrefix[] = "quorvel.device.v1|";
// Forwarded fields are at most as long as what clients send: a wire id is "w", a counter, "-" and a
// device id; a receipt kind is "delivered" or "read"; a typing state "start" or "stop".
constexpr size_t kMaxReceiptId = 128;
constexpr size_t kMaxReceiptKind = 16;
constexpr size_t kMaxTypingState = 16;
constexpr size_t kMaxAccountId = 64; // a UUID, or the hexadecimal ids of earlier relays

// The response of most replies: made once rather than for each frame.
const Json& emptyObject()
{
    static const Json empty = Json::object();
    return empty;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::string isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// Never throws: bytes that are not UTF-8 (an error text quoting input) are replaced.
std::string dumpText(const Json& json)
{
    return dumpJson(json);
}

HttpResponse jsonResponse(int status, const Json& body)
{
    HttpResponse r;
    r.status = status;
    r.body = QByteArray::fromStdString(dumpText(body));
    return r;
}

HttpResponse errorResponse(int status, const std::string& message)
{
    return jsonResponse(status, Json{{"error", message}});
}

bool allOf(const std::string& text, size_t maxLength, bool (*ok)(char))
{
    if (text.empty() || text.size() > maxLength)
        return false;
    return std::all_of(text.begin(), text.end(), ok);
}

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool isBase64UrlChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// 8-4-4-4-12 lowercase hexadecimal.
bool isUuid(const std::string& id)
{
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !isLowerHex(id[i]))
            return false;
    }
    return true;
}

// Accounts get UUIDs; state files of earlier relays hold plain hexadecimal ids.
bool validAccountId(const std::string& id)
{
    return isUuid(id) || allOf(id, 64, isLowerHex);
}
bool validDeviceId(const std::string& id)
{
    return allOf(id, 64, isBase64UrlChar);
}
bool validRid(const std::string& rid)
{
    return allOf(rid, 128, isBase64UrlChar);
}
bool validBlobId(const std::string& id)
{
    return id.size() == 32 && allOf(id, 32, isLowerHex);
}

// The text at key without a copy, or null when it is absent or not text.
const std::string* textAt(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

std::optional<std::string> textOf(const Json& object, const char* key)
{
    const std::string* text = textAt(object, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Strict standard base64 (with padding); expected < 0 accepts any non-empty length.
std::optional<QByteArray> base64Of(const std::string& text, int expected)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    if (expected >= 0 && result.decoded.size() != expected)
        return std::nullopt;
    if (result.decoded.isEmpty())
        return std::nullopt;
    return result.decoded;
}

std::optional<QByteArray> base64Field(const Json& object, const char* key, int expected)
{
    const auto text = textOf(object, key);
    return text ? base64Of(*text, expected) : std::nullopt;
}

bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
               reinterpret_cast<const unsigned char*>(message.constData()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char*>(publicKey.constData()))
        == 0;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    crypto_auth_hmacsha256_state st;
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(
        &st, reinterpret_cast<const unsigned char*>(key.constData()), static_cast<size_t>(key.size()));
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.constData()),
        static_cast<unsigned long long>(message.size()));
    crypto_auth_hmacsha256_final(&st, out);
    return QByteArray(reinterpret_cast<const char*>(out), sizeof out);
}

QByteArray hmacSha1(const QByteArray& key, const QByteArray& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.constData(), static_cast<int>(key.size()),
        reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()), out,
        &length);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(length));
}

int leadingZeroBits(const unsigned char* digest, size_t size)
{
    int count = 0;
    for (size_t i = 0; i < size; ++i) {
        if (digest[i] == 0) {
            count += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && !(digest[i] & (1 << bit)); --bit)
            ++count;
        break;
    }
    return count;
}

std::vector<std::string> splitPath(const QByteArray& path)
{
    std::vector<std::string> out;
    for (const QByteArray& part : path.split('/')) {
        if (!part.isEmpty())
            out.push_back(part.toStdString());
    }
    return out;
}

std::string bearerToken(const HttpRequest& request)
{
    const QByteArray value = request.header("authorization");
    if (!value.startsWith("Bearer "))
        return {};
    return value.mid(7).trimmed().toStdString();
}

std::optional<Json> jsonBody(const HttpRequest& request)
{
    // Deeper nesting than any request needs is refused before a value is built.
    if (json::nestsDeeperThan(std::string_view(request.body.constData(), size_t(request.body.size()))))
        return std::nullopt;
    Json body = Json::parse(
        request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

Json deviceRow(const Device& d)
{
    Json row = {{"device_id", d.id}, {"device_pub", d.pub}, {"label", d.label}, {"is_primary", d.primary}};
    if (!d.spk.empty())
        row["spk"] = d.spk;
    row["created_at"] = isoTime(d.createdMs);
    return row;
}

const char* joinModeName(RelaySwitches::JoinMode mode)
{
    switch (mode) {
    case RelaySwitches::JoinMode::UpgradeRequired:
        return "upgrade_required";
    case RelaySwitches::JoinMode::Delay:
        return "delay";
    case RelaySwitches::JoinMode::Drop:
        return "drop";
    case RelaySwitches::JoinMode::Normal:
        break;
    }
    return "normal";
}

} // namespace

bool FailRule::matches(const std::string& m, const std::string& p) const
{
    if (!method.empty() && method != m)
        return false;
    if (!path.empty() && path.back() == '*')
        return p.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    return p == path;
}

Json RelaySwitches::toJson() const
{
    Json failList = Json::array();
    for (const FailRule& f : failures) {
        failList.push_back({{"method", f.method}, {"path", f.path}, {"mode", f.mode}, {"status", f.status},
            {"body", f.body}, {"count", f.remaining}});
    }
    return {{"join", joinModeName(join)}, {"join_delay_ms", joinDelayMs},
        {"swallow_heartbeats", swallowHeartbeats}, {"duplicate", duplicateDeliveries},
        {"reorder", reorderDeliveries}, {"fail", failList}};
}

void RelaySwitches::apply(const Json& patch)
{
    if (!patch.is_object())
        throw std::invalid_argument("switches must be an object");
    RelaySwitches next = *this;
    for (const auto& [key, value] : patch.items()) {
        if (key == "join") {
            const std::string mode = value.get<std::string>();
            if (mode == "normal")
                next.join = JoinMode::Normal;
            else if (mode == "upgrade_required")
                next.join = JoinMode::UpgradeRequired;
            else if (mode == "delay")
                next.join = JoinMode::Delay;
            else if (mode == "drop")
                next.join = JoinMode::Drop;
            else
                throw std::invalid_argument("unknown join mode: " + mode);
        } else if (key == "join_delay_ms") {
            next.joinDelayMs = value.get<int>();
            if (next.joinDelayMs < 0)
                throw std::invalid_argument("join_delay_ms must not be negative");
        } else if (key == "swallow_heartbeats") {
            next.swallowHeartbeats = value.get<bool>();
        } else if (key == "duplicate") {
            next.duplicateDeliveries = value.get<bool>();
        } else if (key == "reorder") {
            next.reorderDeliveries = value.get<bool>();
        } else if (key == "fail") {
            next.failures.clear();
            for (const Json& f : value) {
                FailRule rule;
                rule.method = f.value("method", std::string());
                rule.path = f.at("path").get<std::string>();
                rule.mode = f.value("mode", std::string("status"));
                if (rule.mode != "status" && rule.mode != "close" && rule.mode != "hang")
                    throw std::invalid_argument("unknown fail mode: " + rule.mode);
                rule.status = f.value("status", 500);
                if (rule.status < 100 || rule.status > 599)
                    throw std::invalid_argument("fail status out of range");
                rule.body = f.value("body", rule.body);
                rule.remaining = f.value("count", -1);
                next.failures.push_back(std::move(rule));
            }
        } else {
            throw std::invalid_argument("unknown switch: " + key);
        }
    }
    *this = std::move(next);
}

RelayServer::RelayServer(RelayConfig config, QObject* parent)
    : QObject(parent)
    , config_(std::move(config))
    , webSockets_(QStringLiteral("quorvel-relay"), QWebSocketServer::NonSecureMode)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    auto randomKey = [] {
        QByteArray key(32, '\0');
        randombytes_buf(key.data(), static_cast<size_t>(key.size()));
        return key;
    };
    if (config_.powKey.isEmpty())
        config_.powKey = randomKey();
    if (config_.turnSecret.isEmpty())
        config_.turnSecret = randomKey();
    connect(&server_, &QTcpServer::newConnection, this, &RelayServer::onNewConnection);
    connect(&webSockets_, &QWebSocketServer::newConnection, this, &RelayServer::onWebSocket);
    blobWriters_.setMaxThreadCount(2);
    connect(&blobSweep_, &QTimer::timeout, this, &RelayServer::dropExpiredBlobs);
}

RelayServer::~RelayServer()
{
    blobWriters_.waitForDone(); // they use the blob folder; their answers are dropped with this object
    if (store_)
        store_->close();
    for (auto& peer : peers_) {
        if (peer->socket) {
            disconnect(peer->socket, nullptr, this, nullptr);
            peer->socket->abort();
            delete peer->socket;
        }
    }
    peersByAccount_.clear();
    peers_.clear();
}

bool RelayServer::start(QString* error)
{
    if (!config_.address.isLoopback()) {
        if (error)
            *error = QStringLiteral("the relay listens on loopback addresses only");
        return false;
    }
    if (!config_.statePath.isEmpty()) {
        store_ = std::make_unique<StateStore>(config_.statePath, state_, config_.stateLimits);
        if (!store_->open(error)) {
            store_.reset();
            return false;
        }
        store_->setDurableHook([this](quint64 durable, bool stored) { confirmStored(durable, stored); });
    }
    if (!openBlobs(error))
        return false;
    if (!server_.listen(config_.address, config_.port)) {
        if (error)
            *error = server_.errorString();
        return false;
    }
    return true;
}

quint16 RelayServer::port() const
{
    return server_.serverPort();
}

QString RelayServer::baseUrl() const
{
    return QStringLiteral("http://%1:%2").arg(config_.address.toString()).arg(port());
}

void RelayServer::commit(const Json& change)
{
    state_.apply(change);
    ++changes_;
    if (store_)
        store_->append(change);
}

bool RelayServer::openBlobs(QString* error)
{
    blobs_ = std::make_unique<BlobFiles>(
        config_.statePath.isEmpty() ? QString() : config_.statePath + QStringLiteral(".blobs"));
    if (!blobs_->open(error))
        return false;
    const std::set<std::string> files = blobs_->ids();
    const std::map<std::string, Blob> known = state_.blobs;
    for (const auto& [id, blob] : known) {
        if (!blob.ciphertext.empty()) {
            const auto bytes = base64Of(blob.ciphertext, -1);
            if (!bytes || !blobs_->write(id, *bytes, bool(store_))) {
                commit(RelayState::blobDroppedRecord(id));
                continue;
            }
            Blob moved{blob.owner, blob.contentType, qint64(bytes->size()), nowMs(), {}};
            commit(RelayState::blobRecord(id, moved));
        } else if (!files.count(id)) {
            commit(RelayState::blobDroppedRecord(id)); // its upload was never confirmed
        }
    }
    for (const std::string& id : files) {
        if (!state_.blobs.count(id))
            blobs_->remove(id);
    }
    dropExpiredBlobs();
    blobSweep_.start(int(std::clamp<qint64>(config_.blobLifetimeMs / 4, 1000, 3600 * 1000)));
    return true;
}

bool RelayServer::expired(const Blob& blob) const
{
    return blob.createdMs + config_.blobLifetimeMs < nowMs();
}

void RelayServer::dropExpiredBlobs()
{
    std::vector<std::string> old;
    for (const auto& [id, blob] : state_.blobs) {
        if (expired(blob))
            old.push_back(id);
    }
    for (const std::string& id : old) {
        commit(RelayState::blobDroppedRecord(id));
        blobs_->remove(id);
    }
}

void RelayServer::storeBlob(HttpConnection* connection, const HttpResponse& response)
{
    Upload upload = std::move(*acceptedUpload_);
    acceptedUpload_.reset();
    upload.connection = connection;
    upload.response = response;
    uploadingBytes_[upload.blob.owner] += upload.blob.size;
    const quint64 ticket = ++nextUpload_;
    const BlobFiles* files = blobs_.get();
    const bool durable = bool(store_);
    blobWriters_.start([this, files, ticket, durable, id = upload.id, bytes = std::move(upload.bytes)] {
        const bool written = files->write(id, bytes, durable);
        QMetaObject::invokeMethod(
            this, [this, ticket, written] { finishBlob(ticket, written); }, Qt::QueuedConnection);
    });
    uploads_.emplace(ticket, std::move(upload));
}

void RelayServer::finishBlob(quint64 ticket, bool written)
{
    const auto it = uploads_.find(ticket);
    if (it == uploads_.end())
        return;
    Upload upload = std::move(it->second);
    uploads_.erase(it);
    if ((uploadingBytes_[upload.blob.owner] -= upload.blob.size) <= 0)
        uploadingBytes_.erase(upload.blob.owner);
    if (!written) {
        std::fprintf(stderr, "quorvel-relay: cannot write a blob file in %s\n", qPrintable(blobs_->folder()));
        if (upload.connection)
            upload.connection->respond(errorResponse(503, "blob not stored"));
        return;
    }
    // Confirmed once both the file and its record are on disk, like a message.
    commit(RelayState::blobRecord(upload.id, upload.blob));
    whenStored([connection = upload.connection, response = upload.response](bool stored) {
        if (connection)
            connection->respond(stored ? response : errorResponse(503, "state not stored"));
    });
}

void RelayServer::whenStored(std::function<void(bool)> done)
{
    if (!store_)
        return done(true);
    store_->whenDurable(std::move(done));
}

void RelayServer::recordFrame(const std::string& accountId, const std::string& text)
{
    if (config_.recordBytes <= 0)
        return;
    frames_.emplace_back(accountId, text);
    frameBytes_ += static_cast<qint64>(text.size());
    while (frameBytes_ > config_.recordBytes && !frames_.empty()) {
        frameBytes_ -= static_cast<qint64>(frames_.front().second.size());
        frames_.pop_front();
    }
}

void RelayServer::recordRequest(const HttpRequest& request)
{
    if (config_.recordBytes <= 0)
        return;
    Json headers = Json::array();
    qint64 size = request.path.size() + request.body.size();
    for (const auto& [name, value] : request.headers) {
        headers.push_back(Json::array({name.toStdString(), value.toStdString()}));
        size += name.size() + value.size();
    }
    requests_.push_back({{"method", request.method.toStdString()}, {"path", request.path.toStdString()},
        {"headers", headers}, {"body", QString::fromUtf8(request.body).toStdString()}, {"size", size}});
    requestBytes_ += size;
    while (requestBytes_ > config_.recordBytes && !requests_.empty()) {
        requestBytes_ -= requests_.front()["size"].get<qint64>();
        requests_.pop_front();
    }
}

// ---------------------------------------------------------------- HTTP

void RelayServer::onNewConnection()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Replies and pushes are small writes that must leave at once, not wait for an ACK.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        bool isV4 = false;
        const quint32 v4 = socket->peerAddress().toIPv4Address(&isV4); // IPv4-mapped IPv6 too
        const QString address = isV4 ? QHostAddress(v4).toString() : socket->peerAddress().toString();
        std::vector<HttpConnection*>& held = connectionsByAddress_[address];
        if (int(held.size()) >= config_.maxConnectionsPerAddress && !shedOne(held)) {
            const QByteArray body = "{\"error\":\"too many connections\"}";
            socket->write(
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kRefusedAnswerMs, socket, [socket] { socket->abort(); });
            continue;
        }
        const HttpLimits limits{config_.maxBodyBytes, config_.requestTimeoutMs, config_.idleTimeoutMs};
        auto* connection = new HttpConnection(socket, limits, this);
        held.push_back(connection);
        connect(connection, &HttpConnection::requestReady, this, &RelayServer::onRequest);
        connect(connection, &HttpConnection::upgradeRequested, this, &RelayServer::onUpgrade);
        connect(connection, &HttpConnection::finished, connection, &QObject::deleteLater);
        connect(connection, &QObject::destroyed, this, [this, address, connection] {
            const auto it = connectionsByAddress_.find(address);
            if (it == connectionsByAddress_.end())
                return;
            std::erase(it->second, connection);
            if (it->second.empty())
                connectionsByAddress_.erase(it);
        });
    }
}

// Every client of a loopback relay has the same address, so a cap per address is a cap for all: one
// process holding idle or half-sent connections would lock every other client out. A full address
// instead makes room by dropping its connection that has waited longest for a request to finish
// arriving (an idle one, or one that trickles); the cap still bounds what one address holds, and a
// client that sends its request promptly is served however many others are held.
bool RelayServer::shedOne(std::vector<HttpConnection*>& connections)
{
    HttpConnection* oldest = nullptr;
    for (HttpConnection* c : connections) {
        if (!c->answering() && (!oldest || c->waitingSince() < oldest->waitingSince()))
            oldest = c;
    }
    if (!oldest)
        return false;
    std::erase(connections, oldest);
    oldest->shed();
    return true;
}

bool RelayServer::applyFailRule(HttpConnection* connection, const HttpRequest& request)
{
    const std::string method = request.method.toStdString();
    const std::string path = request.path.toStdString();
    if (path.rfind("/admin/", 0) == 0)
        return false;
    for (auto it = config_.switches.failures.begin(); it != config_.switches.failures.end(); ++it) {
        if (!it->matches(method, path))
            continue;
        const FailRule rule = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            config_.switches.failures.erase(it);
        if (rule.mode == "close") {
            connection->abortConnection();
        } else if (rule.mode == "status") {
            HttpResponse r;
            r.status = rule.status;
            r.body = QByteArray::fromStdString(rule.body);
            r.close = request.isWebSocketUpgrade();
            connection->respond(r);
        }
        return true; // "hang": never answered
    }
    return false;
}

void RelayServer::onRequest(HttpConnection* connection, const HttpRequest& request)
{
    recordRequest(request);
    if (applyFailRule(connection, request))
        return;
    const quint64 changesBefore = changes_;
    HttpResponse response;
    acceptedUpload_.reset();
    try {
        response = route(request);
    } catch (const std::exception& e) {
        // Wrong JSON types in a request body end here.
        response = errorResponse(400, std::string("bad request: ") + e.what());
        acceptedUpload_.reset();
    }
    if (acceptedUpload_)
        return storeBlob(connection, response);
    if (changes_ == changesBefore)
        return connection->respond(response);
    // What the request changed is on disk before the client hears of it.
    whenStored([connection = QPointer<HttpConnection>(connection), response](bool stored) {
        if (connection)
            connection->respond(stored ? response : errorResponse(503, "state not stored"));
    });
}

void RelayServer::onUpgrade(HttpConnection* connection, const HttpRequest& request)
{
    auto refuse = [connection](int status, const std::string& message) {
        HttpResponse r = errorResponse(status, message);
        r.close = true;
        connection->respond(r);
    };
    if (applyFailRule(connection, request))
        return;
    if (request.path != "/socket/websocket")
        return refuse(404, "not found");
    const QUrlQuery query(QString::fromUtf8(request.query));
    if (query.queryItemValue(QStringLiteral("vsn")) != QStringLiteral("2.0.0"))
        return refuse(400, "unsupported protocol version");
    const std::string token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
    if (state_.accountForToken(token).empty())
        return refuse(403, "unknown token");
    QTcpSocket* socket = connection->takeSocket();
    connection->deleteLater();
    socket->setParent(&webSockets_);
    webSockets_.handleConnection(socket);
}

HttpResponse RelayServer::route(const HttpRequest& request)
{
    const std::vector<std::string> segments = splitPath(request.path);
    if (!segments.empty() && segments[0] == "api")
        return routeApi(request, std::vector<std::string>(segments.begin() + 1, segments.end()));
    if (!segments.empty() && segments[0] == "admin" && config_.admin)
        return routeAdmin(request, std::vector<std::string>(segments.begin() + 1, segments.end()));
    return errorResponse(404, "not found");
}

HttpResponse RelayServer::routeApi(const HttpRequest& request, const std::vector<std::string>& s)
{
    const QByteArray& m = request.method;
    const size_t n = s.size();
    auto is = [&](std::initializer_list<const char*> path) {
        if (path.size() != n)
            return false;
        size_t i = 0;
        for (const char* p : path) {
            if (s[i++] != p)
                return false;
        }
        return true;
    };
    auto methodNotAllowed = [] { return errorResponse(405, "method not allowed"); };

    // Routes without authorisation.
    if (is({"health"}))
        return m == "GET" ? jsonResponse(200, {{"status", "ok"}}) : methodNotAllowed();
    if (is({"pow"}))
        return m == "GET" ? handlePow() : methodNotAllowed();
    if (is({"frontends"})) {
        if (m != "GET")
            return methodNotAllowed();
        Json list = Json::array();
        for (const auto& [host, ips] : config_.frontends)
            list.push_back({{"host", host}, {"ips", ips}});
        return jsonResponse(200, {{"frontends", list}});
    }
    const bool wantsBody = m == "POST" || m == "PUT";
    std::optional<Json> body;
    if (wantsBody) {
        body = jsonBody(request);
    }
    auto badJson = [] { return errorResponse(400, "malformed JSON body"); };

    if (is({"register"})) {
        if (m != "POST")
            return methodNotAllowed();
        return body ? handleRegister(*body) : badJson();
    }
    if (is({"login", "challenge"})) {
        if (m != "POST")
            return methodNotAllowed();
        if (!body)
            return badJson();
        const auto identityKey = textOf(*body, "identity_key");
        if (!identityKey)
            return errorResponse(400, "identity_key missing");
        Account* account = state_.accountByIdentity(*identityKey);
        if (!account)
            return errorResponse(404, "unknown identity");
        QByteArray nonce(32, '\0');
        randombytes_buf(nonce.data(), 32);
        const std::string challenge = randomBase64Url(24);
        const qint64 now = nowMs();
        for (auto it = state_.challenges.begin(); it != state_.challenges.end();)
            it = it->second.expiresMs < now ? state_.challenges.erase(it) : std::next(it);
        state_.challenges[challenge] = {account->id, nonce, now + kChallengeLifetimeMs};
        return jsonResponse(200,
            {{"account_id", account->id}, {"challenge", challenge},
                {"nonce", nonce.toBase64().toStdString()}});
    }
    if (is({"login", "verify"})) {
        if (m != "POST")
            return methodNotAllowed();
        if (!body)
            return badJson();
        const auto challenge = textOf(*body, "challenge");
        const auto signature = base64Field(*body, "signature", crypto_sign_BYTES);
        if (!challenge || !signature)
            return errorResponse(400, "challenge and signature required");
        const auto it = state_.challenges.find(*challenge);
        if (it == state_.challenges.end())
            return errorResponse(401, "unknown challenge");
        const LoginChallenge pending = it->second;
        state_.challenges.erase(it); // one attempt per challenge
        Account* account = state_.account(pending.accountId);
        if (!account || pending.expiresMs < nowMs())
            return errorResponse(401, "challenge expired");
        const auto signingKey = base64Of(account->signingKey, crypto_sign_PUBLICKEYBYTES);
        if (!signingKey || !verifyEd25519(*signingKey, pending.nonce, *signature))
            return errorResponse(401, "bad signature");
        const std::string token = randomBase64Url(32);
        commit(RelayState::tokenRecord(token, account->id));
        return jsonResponse(200, {{"account_id", account->id}, {"token", token}});
    }
    if (n == 2 && s[0] == "provision") {
        if (m != "GET")
            return methodNotAllowed();
        if (!validRid(s[1]))
            return errorResponse(404, "not found");
        const auto it = state_.provisions.find(s[1]);
        if (it == state_.provisions.end())
            return errorResponse(404, "not found");
        const Provision p = it->second;
        commit(RelayState::provisionTakenRecord(s[1])); // handed out once
        if (p.storedMs + kProvisionLifetimeMs < nowMs())
            return errorResponse(404, "not found");
        return jsonResponse(200, {{"blob", p.blob}});
    }
    if (n == 2 && s[0] == "keys" && s[1] != "pq") {
        if (m != "GET")
            return methodNotAllowed();
        Account* account = validAccountId(s[1]) ? state_.account(s[1]) : nullptr;
        if (!account)
            return errorResponse(404, "unknown account");
        Json bundle = {{"identity_key", account->identityKey}, {"signing_key", account->signingKey},
            {"registration_id", account->registrationId}, {"signed_prekey", account->signedPrekey}};
        if (!account->oneTimePrekeys.empty()) {
            bundle["one_time_prekey"] = account->oneTimePrekeys.front();
            commit(RelayState::oneTimePrekeyTakenRecord(account->id));
        }
        if (!account->pqPrekey.is_null())
            bundle["pq_signed_prekey"] = account->pqPrekey;
        Json devices = Json::array();
        for (const Device& d : account->devices) {
            Json row = {{"device_id", d.id}};
            if (!d.spk.empty())
                row["spk"] = d.spk;
            devices.push_back(std::move(row));
        }
        bundle["devices"] = std::move(devices);
        return jsonResponse(200, bundle);
    }

    // Everything below needs a bearer token.
    const bool known = is({"me"}) || is({"keys", "pq"}) || is({"devices"}) || (n == 2 && s[0] == "devices")
        || is({"provision"}) || is({"blobs"}) || (n == 2 && s[0] == "blobs") || is({"backup"})
        || is({"turn"});
    if (!known)
        return errorResponse(404, "not found");
    const std::string accountId = state_.accountForToken(bearerToken(request));
    Account* account = accountId.empty() ? nullptr : state_.account(accountId);
    if (!account)
        return errorResponse(401, "unauthorized");
    if (wantsBody && !body)
        return badJson();

    if (is({"me"}))
        return m == "GET" ? jsonResponse(200, {{"account_id", account->id}}) : methodNotAllowed();
    if (is({"keys", "pq"})) {
        if (m == "DELETE") {
            commit(RelayState::pqPrekeyRecord(account->id, Json()));
            return jsonResponse(200, {{"ok", true}});
        }
        if (m != "POST")
            return methodNotAllowed();
        const auto publicKey = base64Field(*body, "public_key", -1);
        const auto signature = base64Field(*body, "signature", crypto_sign_BYTES);
        if (!body->contains("key_id") || !(*body)["key_id"].is_number_integer() || !publicKey || !signature)
            return errorResponse(400, "key_id, public_key and signature required");
        const auto signingKey = base64Of(account->signingKey, crypto_sign_PUBLICKEYBYTES);
        if (!signingKey
            || !verifyEd25519(*signingKey, QByteArray(kPqSignaturePrefix) + *publicKey, *signature))
            return errorResponse(422, "bad signature");
        commit(RelayState::pqPrekeyRecord(account->id, *body));
        return jsonResponse(200, {{"ok", true}});
    }
    if (is({"devices"})) {
        if (m == "GET") {
            Json rows = Json::array();
            for (const Device& d : account->devices)
                rows.push_back(deviceRow(d));
            return jsonResponse(200, {{"devices", rows}, {"cap", config_.deviceCap}});
        }
        if (m != "POST")
            return methodNotAllowed();
        const auto deviceId = textOf(*body, "device_id");
        const auto devicePubText = textOf(*body, "device_pub");
        const auto devicePub = base64Field(*body, "device_pub", crypto_sign_PUBLICKEYBYTES);
        const auto signature = base64Field(*body, "signature", crypto_sign_BYTES);
        const auto label = textOf(*body, "label");
        const auto primary = body->find("is_primary");
        if (!deviceId || !devicePub || !signature || !label || primary == body->end()
            || !primary->is_boolean())
            return errorResponse(400, "device_id, device_pub, signature, label and is_primary required");
        if (!validDeviceId(*deviceId) || label->size() > 200)
            return errorResponse(400, "bad device_id or label");
        std::string spk;
        if (body->contains("spk")) {
            if (!base64Field(*body, "spk", 32))
                return errorResponse(400, "bad spk");
            spk = (*body)["spk"].get<std::string>();
        }
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(devicePub->constData()),
            static_cast<unsigned long long>(devicePub->size()));
        const std::string expectedId
            = QByteArray(reinterpret_cast<const char*>(digest), 9)
                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                  .toStdString();
        if (expectedId != *deviceId)
            return errorResponse(422, "device_id does not match device_pub");
        const auto signingKey = base64Of(account->signingKey, crypto_sign_PUBLICKEYBYTES);
        const QByteArray record = QByteArray(kDeviceRecordPrefix)
            + QByteArray::fromStdString(*deviceId + "|" + *devicePubText + "|" + *label);
        if (!signingKey || !verifyEd25519(*signingKey, record, *signature))
            return errorResponse(422, "bad device signature");
        if (!bindToken(*account, sha256Hex(bearerToken(request)), *deviceId))
            return errorResponse(403, "device_revoked");
        Device next{*deviceId, *devicePubText, *label, spk, primary->get<bool>(), nowMs()};
        if (const Device* existing = account->device(*deviceId))
            next.createdMs = existing->createdMs;
        else if (static_cast<int>(account->devices.size()) >= config_.deviceCap)
            return errorResponse(409, "device_cap");
        commit(RelayState::deviceRecord(account->id, next));
        return jsonResponse(200, {{"ok", true}, {"device", deviceRow(next)}});
    }
    if (n == 2 && s[0] == "devices") {
        if (m != "DELETE")
            return methodNotAllowed();
        if (!validDeviceId(s[1]) || !account->device(s[1]))
            return errorResponse(404, "unknown device");
        commit(RelayState::deviceDroppedRecord(account->id, s[1]));
        closeRevoked(account->id, s[1]);
        return jsonResponse(200, {{"ok", true}});
    }
    if (is({"provision"})) {
        if (m != "POST")
            return methodNotAllowed();
        const auto rid = textOf(*body, "rid");
        const auto blob = textOf(*body, "blob");
        if (!rid || !blob || !validRid(*rid) || blob->empty() || blob->size() > kMaxProvisionBlob)
            return errorResponse(400, "rid and blob required");
        commit(RelayState::provisionRecord(*rid, {*blob, nowMs()}));
        return jsonResponse(200, {{"ok", true}});
    }
    if (is({"blobs"})) {
        if (m != "POST")
            return methodNotAllowed();
        const auto contentType = textOf(*body, "content_type");
        const std::string* ciphertext = textAt(*body, "ciphertext");
        std::optional<QByteArray> bytes;
        if (!contentType || contentType->size() > 255 || !ciphertext || !(bytes = base64Of(*ciphertext, -1)))
            return errorResponse(400, "content_type and ciphertext required");
        const auto uploading = uploadingBytes_.find(account->id);
        if (state_.blobBytes(account->id) + (uploading == uploadingBytes_.end() ? 0 : uploading->second)
                + bytes->size()
            > config_.blobQuotaBytes)
            return errorResponse(507, "blob quota exceeded");
        std::string id;
        do
            id = randomHex(16);
        while (state_.blobs.count(id));
        const qint64 size = bytes->size();
        acceptedUpload_
            = Upload{id, Blob{account->id, *contentType, size, nowMs(), {}}, std::move(*bytes), nullptr, {}};
        return jsonResponse(201, {{"id", id}});
    }
    if (n == 2 && s[0] == "blobs") {
        if (m != "GET")
            return methodNotAllowed();
        const auto it = validBlobId(s[1]) ? state_.blobs.find(s[1]) : state_.blobs.end();
        if (it == state_.blobs.end() || expired(it->second))
            return errorResponse(404, "unknown blob");
        std::string ciphertext = it->second.ciphertext;
        if (ciphertext.empty()) {
            const auto bytes = blobs_->read(it->first);
            if (!bytes)
                return errorResponse(404, "unknown blob");
            ciphertext = bytes->toBase64().toStdString();
        }
        return jsonResponse(200,
            {{"id", it->first}, {"content_type", it->second.contentType},
                {"ciphertext", std::move(ciphertext)}});
    }
    if (is({"backup"})) {
        if (m == "GET") {
            if (!account->backup)
                return errorResponse(404, "no backup");
            return jsonResponse(200, {{"ciphertext", *account->backup}});
        }
        if (m != "PUT")
            return methodNotAllowed();
        const auto ciphertext = textOf(*body, "ciphertext");
        if (!ciphertext || !base64Of(*ciphertext, -1))
            return errorResponse(400, "ciphertext required");
        commit(RelayState::backupRecord(account->id, *ciphertext));
        return jsonResponse(200, {{"ok", true}});
    }
    if (is({"turn"})) {
        if (m != "GET")
            return methodNotAllowed();
        const qint64 expiry = nowMs() / 1000 + config_.turnTtl;
        const std::string username = std::to_string(expiry) + ":" + account->id;
        const QByteArray credential
            = hmacSha1(config_.turnSecret, QByteArray::fromStdString(username)).toBase64();
        return jsonResponse(200,
            {{"username", username}, {"credential", credential.toStdString()}, {"ttl", config_.turnTtl},
                {"uris", config_.turnUris}});
    }
    return errorResponse(404, "not found");
}

HttpResponse RelayServer::handlePow()
{
    if (config_.powBits <= 0)
        return jsonResponse(200, {{"bits", 0}});
    const std::string challenge
        = "v1." + std::to_string(config_.powBits) + "." + std::to_string(nowMs()) + "." + randomHex(16);
    const QByteArray sig = hmacSha256(config_.powKey, QByteArray::fromStdString(challenge)).toBase64();
    return jsonResponse(
        200, {{"bits", config_.powBits}, {"challenge", challenge}, {"sig", sig.toStdString()}});
}

std::optional<std::string> RelayServer::checkPow(const Json& pow)
{
    const auto challenge = textOf(pow, "challenge");
    const auto sig = textOf(pow, "sig");
    const auto nonce = textOf(pow, "nonce");
    if (!challenge || !sig || !nonce)
        return "pow_required";
    const QByteArray expected = hmacSha256(config_.powKey, QByteArray::fromStdString(*challenge));
    const auto given = base64Of(*sig, static_cast<int>(expected.size()));
    if (!given
        || sodium_memcmp(given->constData(), expected.constData(), static_cast<size_t>(expected.size())) != 0)
        return "pow_bad_signature";
    const QList<QByteArray> parts = QByteArray::fromStdString(*challenge).split('.');
    if (parts.size() != 4 || parts[0] != "v1")
        return "pow_bad_challenge";
    bool okBits = false, okTime = false;
    const int bits = parts[1].toInt(&okBits);
    const qint64 issued = parts[2].toLongLong(&okTime);
    const qint64 now = nowMs();
    if (!okBits || !okTime || bits < config_.powBits)
        return "pow_bad_challenge";
    if (issued + config_.powLifetimeMs < now || issued > now + 60'000)
        return "pow_expired";
    for (auto it = state_.spentPow.begin(); it != state_.spentPow.end();)
        it = it->second < now ? state_.spentPow.erase(it) : std::next(it);
    if (state_.spentPow.count(*challenge))
        return "pow_spent";
    if (!allOf(*nonce, 20, isDigit))
        return "pow_bad_nonce";
    const std::string input = *challenge + "." + *nonce;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    if (leadingZeroBits(digest, sizeof digest) < bits)
        return "pow_insufficient";
    commit(RelayState::powSpentRecord(*challenge, issued + config_.powLifetimeMs));
    return std::nullopt;
}

HttpResponse RelayServer::handleRegister(const Json& body)
{
    const auto identityKey = textOf(body, "identity_key");
    const auto signingKeyText = textOf(body, "signing_key");
    const auto signingKey = base64Field(body, "signing_key", crypto_sign_PUBLICKEYBYTES);
    const auto spk = body.find("signed_prekey");
    const auto otks = body.find("one_time_prekeys");
    if (!identityKey || !base64Of(*identityKey, 32) || !signingKey || !body.contains("registration_id")
        || !body["registration_id"].is_number_integer() || spk == body.end() || !spk->is_object()
        || otks == body.end() || !otks->is_array() || otks->size() > kMaxOneTimePrekeys)
        return errorResponse(400, "malformed registration bundle");
    const auto spkPublic = base64Field(*spk, "public_key", 32);
    const auto spkSignature = base64Field(*spk, "signature", crypto_sign_BYTES);
    if (!spk->contains("key_id") || !(*spk)["key_id"].is_number_integer() || !spkPublic || !spkSignature)
        return errorResponse(400, "malformed signed_prekey");
    for (const Json& k : *otks) {
        if (!k.is_object() || !k.contains("key_id") || !k["key_id"].is_number_integer()
            || !base64Field(k, "public_key", 32))
            return errorResponse(400, "malformed one_time_prekeys");
    }
    if (!verifyEd25519(*signingKey, *spkPublic, *spkSignature))
        return errorResponse(422, "signed_prekey signature does not verify");
    Json pq;
    if (body.contains("pq_signed_prekey")) {
        pq = body["pq_signed_prekey"];
        const auto pqPublic = base64Field(pq, "public_key", -1);
        const auto pqSignature = base64Field(pq, "signature", crypto_sign_BYTES);
        if (!pqPublic || !pqSignature
            || !verifyEd25519(*signingKey, QByteArray(kPqSignaturePrefix) + *pqPublic, *pqSignature))
            return errorResponse(422, "pq_signed_prekey signature does not verify");
    }
    if (config_.powBits > 0) {
        const auto it = body.find("pow");
        const auto problem = it == body.end() ? std::optional<std::string>("pow_required") : checkPow(*it);
        if (problem)
            return errorResponse(428, *problem);
    }
    if (state_.accountByIdentity(*identityKey))
        return jsonResponse(422, {{"errors", {{"identity_key", {"has already been taken"}}}}});
    Account account;
    do
        account.id = newAccountId();
    while (state_.account(account.id));
    account.identityKey = *identityKey;
    account.signingKey = *signingKeyText;
    account.registrationId = body["registration_id"].get<int>();
    account.signedPrekey = *spk;
    for (const Json& k : *otks)
        account.oneTimePrekeys.push_back(k);
    account.pqPrekey = pq;
    commit(RelayState::registerRecord(account));
    const std::string token = randomBase64Url(32);
    commit(RelayState::tokenRecord(token, account.id));
    return jsonResponse(201, {{"account_id", account.id}, {"token", token}});
}

HttpResponse RelayServer::routeAdmin(const HttpRequest& request, const std::vector<std::string>& s)
{
    const QByteArray& m = request.method;
    const std::string what = s.empty() ? std::string() : s[0];
    std::optional<Json> body;
    if (m == "POST") {
        body = request.body.isEmpty() ? std::optional<Json>(Json::object()) : jsonBody(request);
        if (!body)
            return errorResponse(400, "malformed JSON body");
    }
    const std::string accountId = body ? body->value("account_id", std::string()) : std::string();
    if (what == "switches" && m == "GET")
        return jsonResponse(200, config_.switches.toJson());
    if (what == "switches" && m == "POST") {
        try {
            config_.switches.apply(*body);
        } catch (const std::exception& e) {
            return errorResponse(400, e.what());
        }
        return jsonResponse(200, config_.switches.toJson());
    }
    if (what == "config" && m == "POST") {
        config_.powBits = body->value("pow_bits", config_.powBits);
        config_.deviceCap = body->value("device_cap", config_.deviceCap);
        config_.minBuild = body->value("min_build", config_.minBuild);
        return jsonResponse(200,
            {{"pow_bits", config_.powBits}, {"device_cap", config_.deviceCap},
                {"min_build", config_.minBuild}});
    }
    if (what == "close" && m == "POST")
        return jsonResponse(200, {{"closed", closeSockets(accountId, body->value("abrupt", false))}});
    if (what == "frame" && m == "POST") {
        const std::string text = body->value("text", std::string());
        return jsonResponse(200, {{"sent", sendRawFrame(accountId, QByteArray::fromStdString(text))}});
    }
    if (what == "redeliver" && m == "POST")
        return jsonResponse(200, {{"delivered", redeliver(accountId)}});
    if (what == "state" && m == "GET") {
        const QUrlQuery query(QString::fromUtf8(request.query));
        const std::string id = query.queryItemValue(QStringLiteral("account_id")).toStdString();
        Json queues = Json::object();
        if (const Account* a = state_.account(id)) {
            for (const auto& [key, queue] : a->queues)
                queues[key] = queue.size();
        }
        return jsonResponse(
            200, {{"joined", joinedCount(id)}, {"queues", queues}, {"frames", receivedFrames(id)}});
    }
    return errorResponse(404, "not found");
}

// ---------------------------------------------------------------- channel

void RelayServer::onWebSocket()
{
    while (QWebSocket* socket = webSockets_.nextPendingConnection()) {
        const QUrlQuery query(socket->requestUrl());
        const std::string token
            = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
        const std::string accountId = state_.accountForToken(token);
        if (accountId.empty()) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown token"));
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(config_.maxFrameBytes));
        socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(config_.maxFrameBytes));
        auto peer = std::make_unique<Peer>();
        peer->socket = socket;
        peer->accountId = accountId;
        peer->queueTopic = "queue:" + accountId;
        peer->tokenHash = sha256Hex(token);
        Peer* raw = peer.get();
        peers_.push_back(std::move(peer));
        peersBySocket_[socket] = raw;
        peersByAccount_[accountId].push_back(raw);
        connect(socket, &QWebSocket::textMessageReceived, this,
            [this, raw](const QString& text) { onFrame(raw, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { removePeer(socket); });
    }
}

bool RelayServer::bindToken(const Account& account, const std::string& tokenHash, const std::string& deviceId)
{
    // A token already tied to another device keeps it; one that is free (or the device's own) and
    // names a revoked device ends with it.
    const auto bound = state_.tokenDevices.find(tokenHash);
    if (bound == state_.tokenDevices.end()
        || (bound->second == deviceId && account.revokedDevices.count(deviceId)))
        commit(RelayState::tokenDeviceRecord(tokenHash, account.id, deviceId));
    return account.revokedDevices.count(deviceId) == 0;
}

void RelayServer::closeRevoked(const std::string& accountId, const std::string& deviceId)
{
    std::vector<QPointer<QWebSocket>> sockets;
    for (Peer* p : peersOf(accountId, false)) {
        if (p->deviceKey == deviceId || !state_.tokenHashes.count(p->tokenHash))
            sockets.push_back(p->socket);
    }
    for (const auto& socket : sockets) {
        if (socket)
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("device revoked"));
    }
}

void RelayServer::removePeer(QWebSocket* socket)
{
    const auto it = peersBySocket_.find(socket);
    if (it == peersBySocket_.end())
        return;
    Peer* peer = it->second;
    peersBySocket_.erase(it);
    if (Account* a = state_.account(peer->accountId))
        a->lastSeenMs = nowMs();
    disconnect(peer->drained);
    // A socket can end in the middle of a write to it (a flush that finds the connection reset) while
    // callers further up still hold this peer, or a list of peers it is in: it is detached now and
    // freed on the next turn of the event loop.
    peer->socket = nullptr;
    peer->joined = false;
    peer->dropped = true;
    QTimer::singleShot(0, this, [this, peer] {
        const auto listed = peersByAccount_.find(peer->accountId);
        if (listed != peersByAccount_.end()) {
            std::erase(listed->second, peer);
            if (listed->second.empty())
                peersByAccount_.erase(listed);
        }
        std::erase_if(peers_, [peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
    });
    socket->deleteLater();
}

std::vector<RelayServer::Peer*> RelayServer::peersOf(const std::string& accountId, bool joinedOnly) const
{
    std::vector<Peer*> out;
    auto take = [&](Peer* p) {
        if (p->socket && !p->dropped && (!joinedOnly || p->joined))
            out.push_back(p);
    };
    if (accountId.empty()) {
        for (const auto& p : peers_)
            take(p.get());
        return out;
    }
    const auto listed = peersByAccount_.find(accountId);
    if (listed != peersByAccount_.end()) {
        for (Peer* p : listed->second)
            take(p);
    }
    return out;
}

void RelayServer::sendText(Peer* peer, const std::string& text)
{
    if (peer->dropped || !peer->socket)
        return;
    peer->socket->sendTextMessage(QString::fromStdString(text));
    flushSoon(peer);
    dropIfBacklogged(peer);
}

void RelayServer::flushSoon(Peer* peer)
{
    peer->unflushed = true;
    if (flushPosted_)
        return;
    flushPosted_ = true;
    QMetaObject::invokeMethod(this, &RelayServer::flushAll, Qt::QueuedConnection);
}

void RelayServer::flushAll()
{
    flushPosted_ = false;
    // Indexed: a write that drains a socket can start the next step of its queue, and so mark peers
    // again (the list itself only grows within a turn: peers are freed on a later one).
    for (size_t i = 0; i < peers_.size(); ++i) {
        Peer* peer = peers_[i].get();
        if (!peer->unflushed)
            continue;
        peer->unflushed = false;
        if (peer->socket) // a write can end the socket: the peer is then detached and its socket gone
            peer->socket->flush();
    }
}

void RelayServer::dropIfBacklogged(Peer* peer)
{
    if (peer->dropped || !peer->socket || peer->socket->bytesToWrite() <= config_.maxSocketBufferBytes)
        return;
    // Closed on the next turn: callers still hold this peer. Unacknowledged messages stay queued and
    // go out again when the device joins anew.
    peer->dropped = true;
    peer->joined = false;
    peer->catchingUp = false;
    peer->pushed.clear();
    disconnect(peer->drained);
    std::fprintf(stderr, "quorvel-relay: closed a socket of %s that did not read its frames\n",
        peer->accountId.substr(0, 6).c_str());
    QTimer::singleShot(0, peer->socket, [socket = peer->socket] {
        if (socket)
            socket->abort();
    });
}

RelayServer::Peer* RelayServer::peerOf(const QWebSocket* socket) const
{
    if (!socket)
        return nullptr;
    const auto it = peersBySocket_.find(socket);
    return it == peersBySocket_.end() ? nullptr : it->second;
}

void RelayServer::reply(Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic,
    const std::string& status, const Json& response)
{
    if (!peer->socket || peer->dropped)
        return;
    // Written out piece by piece: the same text as the frame's array, without building it.
    std::string text;
    appendReplyHead(text, joinRef, ref, topic);
    text += "{\"status\":";
    appendJsonString(text, status);
    text += ",\"response\":";
    appendJson(text, response);
    text += "}]";
    sendText(peer, text);
}

void RelayServer::appendReplyHead(
    std::string& out, const Json& joinRef, const Json& ref, const std::string& topic)
{
    out += '[';
    appendJson(out, joinRef);
    out += ',';
    appendJson(out, ref);
    out += ',';
    appendJsonString(out, topic);
    out += ",\"phx_reply\",";
}

void RelayServer::confirmStored(quint64 durable, bool stored)
{
    while (!confirmations_.empty() && confirmations_.front().appended <= durable) {
        Confirmation& c = confirmations_.front();
        if (Peer* p = peerOf(c.socket); p && p->socket && !p->dropped) {
            if (!stored) {
                c.text.resize(c.headBytes);
                c.text += "{\"status\":\"error\",\"response\":{\"reason\":\"not_stored\"}}]";
            }
            sendText(p, c.text);
        }
        confirmations_.pop_front();
    }
}

void RelayServer::push(Peer* peer, const std::string& event, const Json& payload)
{
    if (!peer->socket || peer->dropped)
        return;
    pushText(peer, event, dumpText(payload));
}

void RelayServer::pushText(Peer* peer, const std::string& event, const std::string& payload)
{
    if (!peer->socket || peer->dropped)
        return;
    // Written out piece by piece: the payload (a whole message) is not copied into a frame first.
    std::string text;
    text.reserve(payload.size() + peer->accountId.size() + event.size() + 64);
    text += '[';
    appendJson(text, peer->joinRef);
    text += ",null,";
    appendJsonString(text, peer->queueTopic);
    text += ',';
    appendJsonString(text, event);
    text += ',';
    text += payload;
    text += ']';
    peer->socket->sendTextMessage(QString::fromStdString(text));
    flushSoon(peer);
    dropIfBacklogged(peer);
}

void RelayServer::deliver(Peer* peer, const Json& message, const std::string* text)
{
    if (peer->catchingUp)
        return; // queued already: the queue's next step sends it
    const int copies = config_.switches.duplicateDeliveries ? 2 : 1;
    if (!config_.switches.reorderDeliveries) {
        for (int i = 0; i < copies; ++i) {
            if (text)
                pushText(peer, "message:new", *text);
            else
                push(peer, "message:new", message);
        }
        return;
    }
    if (!peer->held) {
        // Hold this one back; the next delivery (or a short timer) overtakes it.
        peer->held = message;
        QPointer<QWebSocket> socket = peer->socket;
        QTimer::singleShot(kReorderHoldMs, this, [this, socket] {
            for (Peer* p : peersOf(std::string(), false)) {
                if (p->socket == socket && p->held) {
                    push(p, "message:new", *p->held);
                    p->held.reset();
                }
            }
        });
        return;
    }
    const Json held = *peer->held;
    peer->held.reset();
    for (int i = 0; i < copies; ++i)
        push(peer, "message:new", message);
    push(peer, "message:new", held);
}

void RelayServer::deliverQueued(Peer* peer)
{
    if (peer->dropped)
        return;
    peer->pushed.clear();
    peer->catchingUp = true;
    pumpQueue(peer);
}

// A long queue goes out as the socket drains, a quarter of the buffer cap at a time, so that a
// device that reads never hits the cap however much waited for it. Messages that arrive meanwhile
// are in the queue already and go out in their turn.
void RelayServer::pumpQueue(Peer* peer)
{
    if (peer->pumping)
        return; // a write inside a step reported progress: the step's own loop goes on
    peer->pumping = true;
    const qint64 budget = std::max<qint64>(config_.maxSocketBufferBytes / 4, 1);
    while (peer->catchingUp && !peer->dropped && peer->socket) {
        const MessageQueue* queue = nullptr;
        if (Account* account = state_.account(peer->accountId)) {
            const auto it = account->queues.find(peer->deviceKey);
            if (it != account->queues.end())
                queue = &it->second;
        }
        std::vector<const Json*> step;
        bool more = false;
        qint64 bytes = peer->socket->bytesToWrite();
        for (auto it = queue ? queue->begin() : MessageQueue::const_iterator(); queue && it != queue->end();
             ++it) {
            const std::string* id = textAt(*it, "id");
            const std::string key = id ? *id : dumpText(*it);
            if (peer->pushed.count(key))
                continue;
            if (bytes >= budget) {
                more = true;
                break;
            }
            peer->pushed.insert(key);
            step.push_back(&*it);
            const std::string* ciphertext = textAt(*it, "ciphertext");
            bytes += 256 + qint64(ciphertext ? ciphertext->size() : 0);
        }
        if (!more) {
            peer->catchingUp = false;
            peer->pushed.clear();
            disconnect(peer->drained);
        } else if (!peer->drained) {
            peer->drained = connect(peer->socket, &QWebSocket::bytesWritten, this, [this, peer] {
                if (peer->socket && peer->socket->bytesToWrite() < config_.maxSocketBufferBytes / 4)
                    pumpQueue(peer);
            });
        }
        if (config_.switches.reorderDeliveries)
            std::reverse(step.begin(), step.end());
        const int copies = config_.switches.duplicateDeliveries ? 2 : 1;
        for (const Json* message : step) {
            for (int i = 0; i < copies; ++i)
                push(peer, "message:new", *message);
        }
        // Out at once, so the check below sees what the system has not taken yet.
        if (peer->socket)
            peer->socket->flush();
        // Taken by the system at once: the next step goes now; else once the socket drains.
        if (peer->socket && peer->socket->bytesToWrite() >= budget)
            break;
    }
    peer->pumping = false;
}

void RelayServer::onFrame(Peer* peer, const QString& text)
{
    if (peer->dropped)
        return; // being closed
    const QByteArray bytes = text.toUtf8();
    const std::string_view utf8(bytes.constData(), size_t(bytes.size()));
    if (config_.recordBytes > 0)
        recordFrame(peer->accountId, std::string(utf8));
    if (isSignalConnected(QMetaMethod::fromSignal(&RelayServer::frameReceived)))
        Q_EMIT frameReceived(QString::fromStdString(peer->accountId), text);

    // Deeper nesting than any frame needs is refused before a value is built.
    ReleasedJson parsed(parseOutsideJson(utf8));
    Json& frame = parsed.json;
    if (frame.is_discarded() || !frame.is_array() || frame.size() != 5 || !frame[2].is_string()
        || !frame[3].is_string())
        return; // not a channel frame: ignored
    const Json& joinRef = frame[0];
    const Json& ref = frame[1];
    const std::string& topic = frame[2].get_ref<const std::string&>();
    const std::string& event = frame[3].get_ref<const std::string&>();
    if (!frame[4].is_object())
        frame[4] = Json::object();
    Json& payload = frame[4]; // a handler may take its fields
    try {
        handleFrame(peer, joinRef, ref, topic, event, payload);
    } catch (const std::exception&) {
        // A field of a type no handler expected: refused like any bad payload.
        reply(peer, joinRef, ref, topic, "error", {{"reason", "bad_payload"}});
    }
}

void RelayServer::handleFrame(Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic,
    const std::string& event, Json& payload)
{
    const std::string& queueTopic = peer->queueTopic;
    if (event == "heartbeat" && topic == "phoenix") {
        if (!config_.switches.swallowHeartbeats)
            reply(peer, joinRef, ref, topic, "ok", emptyObject());
        return;
    }
    if (event == "phx_join")
        return handleJoin(peer, joinRef, ref, topic, payload);
    if (!peer->joined || topic != queueTopic)
        return reply(peer, joinRef, ref, topic, "error", {{"reason", "unmatched topic"}});
    if (event == "phx_leave") {
        peer->joined = false;
        return reply(peer, joinRef, ref, topic, "ok", emptyObject());
    }
    auto fail = [&](const char* reason) { reply(peer, joinRef, ref, topic, "error", {{"reason", reason}}); };
    // A key that is present must hold text.
    auto optionalText = [&](const char* key, std::optional<std::string>& out) {
        if (!payload.contains(key))
            return true;
        out = textOf(payload, key);
        return out.has_value();
    };
    if (event == "message:send")
        return handleSend(peer, joinRef, ref, topic, payload);
    if (event == "message:ack") {
        const auto id = textOf(payload, "id");
        if (!id)
            return fail("bad_payload");
        if (Account* a = state_.account(peer->accountId)) {
            const auto queue = a->queues.find(peer->deviceKey);
            // As commit(ackRecord(...)) does, without building the record to apply and write it, and
            // with one look-up of the message.
            if (queue != a->queues.end() && queue->second.erase(*id)) {
                ++changes_;
                if (store_)
                    store_->appendText(RelayState::ackRecordText(a->id, peer->deviceKey, *id));
            }
        }
        return reply(peer, joinRef, ref, topic, "ok", emptyObject());
    }
    if (event == "receipt" || event == "typing") {
        const auto to = textOf(payload, "to");
        if (!to || !validAccountId(*to) || !state_.account(*to))
            return fail("unknown_recipient");
        Json forwarded = {{"from", peer->accountId}};
        std::optional<std::string> id, kind, state;
        if (event == "receipt") {
            if (!optionalText("id", id) || !optionalText("kind", kind) || (id && id->size() > kMaxReceiptId)
                || (kind && kind->size() > kMaxReceiptKind))
                return fail("bad_payload");
            forwarded["id"] = id ? Json(*id) : Json();
            forwarded["kind"] = kind ? Json(*kind) : Json();
        } else {
            if (!optionalText("state", state) || (state && state->size() > kMaxTypingState))
                return fail("bad_payload");
            forwarded["state"] = state ? Json(*state) : Json();
        }
        for (Peer* p : peersOf(*to, true))
            push(p, event, forwarded);
        return reply(peer, joinRef, ref, topic, "ok", emptyObject());
    }
    if (event == "presence:get") {
        const auto id = textOf(payload, "account_id");
        if (!id || id->size() > kMaxAccountId)
            return fail("bad_payload");
        const Account* a = validAccountId(*id) ? state_.account(*id) : nullptr;
        const bool online = a && !peersOf(*id, true).empty();
        Json state = {{"account_id", *id}, {"online", online}};
        state["last_seen"]
            = a && a->lastSeenMs > 0 ? Json(isoTime(online ? nowMs() : a->lastSeenMs)) : Json();
        push(peer, "presence:state", state);
        return reply(peer, joinRef, ref, topic, "ok", emptyObject());
    }
    fail("unknown_event");
}

void RelayServer::handleSend(
    Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic, Json& payload)
{
    auto fail = [&](const char* reason) { reply(peer, joinRef, ref, topic, "error", {{"reason", reason}}); };
    const auto to = textOf(payload, "to");
    Account* target = to && validAccountId(*to) ? state_.account(*to) : nullptr;
    if (!target)
        return fail("unknown_recipient");
    const std::string* ciphertext = textAt(payload, "ciphertext");
    if (!ciphertext || ciphertext->empty())
        return fail("bad_payload");
    const size_t ciphertextBytes = ciphertext->size();
    std::optional<std::string> type, dev, wake;
    if (payload.contains("type") && !(type = textOf(payload, "type")))
        return fail("bad_payload");
    if (payload.contains("dev")) {
        dev = textOf(payload, "dev");
        if (!dev || !validDeviceId(*dev))
            return fail("bad_device");
    }
    if (payload.contains("wake") && !(wake = textOf(payload, "wake")))
        return fail("bad_payload");

    Json message = Json::object();
    message.get_ref<Json::object_t&>().reserve(8); // its fields, in one allocation
    message["id"] = randomHex(12);
    message["from"] = peer->accountId;
    if (!peer->deviceKey.empty())
        message["from_dev"] = peer->deviceKey;
    message["ciphertext"] = std::move(payload["ciphertext"]); // the frame's text, taken rather than copied
    message["type"] = type.value_or("seal");
    if (dev)
        message["dev"] = *dev;
    if (wake)
        message["wake"] = *wake;
    message["ts"] = nowMs();

    std::vector<std::string> keys;
    bool backlog = false;
    if (dev) {
        // Nothing waits for a revoked device.
        if (!target->revokedDevices.count(*dev))
            keys = {*dev};
    } else if (target->id == peer->accountId) {
        // Copies to the sender's own account skip the sending device.
        for (const std::string& key : state_.deliveryKeys(*target)) {
            if (key != peer->deviceKey)
                keys.push_back(key);
        }
    } else {
        keys = state_.deliveryKeys(*target);
        backlog = keys.empty();
    }
    const std::string id = message["id"].get<std::string>();
    // The message is written out once, for the log and for the deliveries alike, and moved into its
    // queue: no copy of it, and no record of it built only to be written out.
    std::string messageText;
    messageText.reserve(ciphertextBytes + 256);
    appendJson(messageText, message);
    // Only the test switch that holds deliveries back needs the message itself once it is queued.
    const Json held = config_.switches.reorderDeliveries ? message : Json();
    state_.queueMessage(target->id, keys, backlog, std::move(message));
    ++changes_;
    if (store_) {
        std::string head;
        RelayState::appendMessageRecordHead(head, target->id, keys, backlog);
        store_->appendPieces({head, messageText, "}"});
    }
    // The receiver's sockets, without a list of them made for each message: within this turn the list
    // only grows (a socket that ends is taken out of it on the next turn), so it is walked by index.
    if (const auto listed = peersByAccount_.find(target->id); listed != peersByAccount_.end()) {
        const std::vector<Peer*>& receivers = listed->second;
        for (size_t i = 0; i < receivers.size(); ++i) {
            Peer* p = receivers[i];
            if (p->socket && !p->dropped && p->joined
                && std::find(keys.begin(), keys.end(), p->deviceKey) != keys.end())
                deliver(p, held, &messageText);
        }
    }
    // Confirmed only once it is in the state file: the client then forgets it. The reply is written out
    // now, and waits in a list the store's writes go through, rather than as a callback of its own.
    Confirmation confirmation;
    confirmation.text.reserve(topic.size() + id.size() + 96);
    appendReplyHead(confirmation.text, joinRef, ref, topic);
    confirmation.headBytes = confirmation.text.size();
    confirmation.text += "{\"status\":\"ok\",\"response\":{\"id\":";
    appendJsonString(confirmation.text, id);
    confirmation.text += "}}]";
    if (!store_ || store_->allDurable()) {
        sendText(peer, confirmation.text);
        return;
    }
    confirmation.appended = store_->appendedCount();
    confirmation.socket = peer->socket;
    confirmations_.push_back(std::move(confirmation));
}

void RelayServer::handleJoin(
    Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic, const Json& payload)
{
    if (topic != peer->queueTopic)
        return reply(peer, joinRef, ref, topic, "error", {{"reason", "unauthorized"}});
    std::string deviceKey;
    if (payload.contains("device_id")) {
        const auto id = textOf(payload, "device_id");
        if (!id || !validDeviceId(*id))
            return reply(peer, joinRef, ref, topic, "error", {{"reason", "bad_device"}});
        deviceKey = *id;
    }
    if ((payload.contains("build") && !payload["build"].is_number_integer())
        || (payload.contains("platform") && !payload["platform"].is_string()))
        return reply(peer, joinRef, ref, topic, "error", {{"reason", "bad_payload"}});
    const int build = payload.contains("build") ? payload["build"].get<int>() : 0;
    if (config_.switches.join == RelaySwitches::JoinMode::UpgradeRequired
        || (config_.minBuild > 0 && build < config_.minBuild))
        return reply(peer, joinRef, ref, topic, "error", {{"reason", "upgrade_required"}});
    if (!deviceKey.empty()) {
        const Account* account = state_.account(peer->accountId);
        if (!account || !bindToken(*account, peer->tokenHash, deviceKey)) {
            reply(peer, joinRef, ref, topic, "error", {{"reason", "device_revoked"}});
            closeRevoked(peer->accountId, deviceKey);
            return;
        }
    }
    peer->joined = false;
    peer->deviceKey = deviceKey;
    switch (config_.switches.join) {
    case RelaySwitches::JoinMode::Drop:
        return; // never answered
    case RelaySwitches::JoinMode::Delay: {
        QPointer<QWebSocket> socket = peer->socket;
        QTimer::singleShot(config_.switches.joinDelayMs, this, [this, socket, joinRef, ref, topic] {
            if (Peer* p = peerOf(socket))
                completeJoin(p, joinRef, ref, topic);
        });
        return;
    }
    default:
        completeJoin(peer, joinRef, ref, topic);
    }
}

void RelayServer::completeJoin(Peer* peer, const Json& joinRef, const Json& ref, const std::string& topic)
{
    Account* account = state_.account(peer->accountId);
    if (!account || peer->dropped)
        return;
    peer->joined = true;
    peer->joinRef = joinRef;
    if (!account->seenDevices.count(peer->deviceKey) || !account->backlog.empty())
        commit(RelayState::deviceSeenRecord(account->id, peer->deviceKey));
    reply(peer, joinRef, ref, topic, "ok", emptyObject());
    deliverQueued(peer);
}

// ---------------------------------------------------------------- test actions

int RelayServer::closeSockets(const std::string& accountId, bool abrupt)
{
    std::vector<QPointer<QWebSocket>> sockets;
    for (Peer* p : peersOf(accountId, false))
        sockets.push_back(p->socket);
    for (const auto& socket : sockets) {
        if (!socket)
            continue;
        if (abrupt)
            socket->abort();
        else
            socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("closed by relay"));
    }
    return static_cast<int>(sockets.size());
}

int RelayServer::sendRawFrame(const std::string& accountId, const QByteArray& text)
{
    int sent = 0;
    for (Peer* p : peersOf(accountId, false)) {
        if (!p->socket)
            continue;
        p->socket->sendTextMessage(QString::fromUtf8(text));
        ++sent;
    }
    return sent;
}

int RelayServer::redeliver(const std::string& accountId)
{
    int delivered = 0;
    for (Peer* p : peersOf(accountId, true)) {
        deliverQueued(p);
        ++delivered;
    }
    return delivered;
}

int RelayServer::joinedCount(const std::string& accountId) const
{
    return static_cast<int>(peersOf(accountId, true).size());
}

size_t RelayServer::queuedCount(const std::string& accountId, const std::string& deviceKey) const
{
    return state_.queuedCount(accountId, deviceKey);
}

std::vector<Json> RelayServer::receivedFrames(const std::string& accountId) const
{
    std::vector<Json> out;
    for (const auto& [account, text] : frames_) {
        if (account == accountId)
            out.push_back(Json(text));
    }
    return out;
}

void RelayServer::clearReceivedFrames()
{
    frames_.clear();
    frameBytes_ = 0;
}

} // namespace relay
