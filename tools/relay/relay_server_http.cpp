/*
 * Accepts the relay's TCP connections and answers its HTTP API, from registration and login to
 * devices, blobs, backups and admin switches. onNewConnection wraps an admitted socket in an
 * HttpConnection, whose signals lead to onRequest or, for WebSocket upgrades, to onUpgrade.
 * onRequest runs the fail rules, then route() picks a handler, which returns a response and hands
 * lasting changes to commit(). If changes_ moved meanwhile, the response is held until the state
 * is stored; a blob upload instead travels through acceptedUpload_ to storeBlob. Handlers share
 * state_ and config_, and login takes two requests in order: challenge, then verify.
 */
#include "relay_server.h"

#include "core/json_depth.h"
#include "relay_server_parts.h"

#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <stdexcept>

namespace relay {

using namespace serverparts;

namespace {

constexpr int kChallengeLifetimeMs = 5 * 60 * 1000;
constexpr int kProvisionLifetimeMs = 10 * 60 * 1000;
// Grace period for a refused client to read its 503 before the socket is aborted.
constexpr int kRefusedAnswerMs = 1000;
constexpr size_t kMaxOneTimePrekeys = 200;
// Compared with the length of the blob string as sent, so 262144 characters of text is the most a
// provision may hold.
constexpr size_t kMaxProvisionBlob = 256 * 1024;
// Clients sign this text followed by the raw key bytes. It must match theirs byte for byte, and
// changing it makes signatures made with the old prefix fail.
constexpr char kPqSignaturePrefix[] = "quorvel/pq-spk/1/v1";
// Starts the text signed for a device; the trailing bar is the first field separator, so
// handleAddDevice adds none before the id.
constexpr char kDeviceRecordPrefix[] = "quorvel.device.v1|";

// False for a key that is not 32 bytes or a signature that is not 64, as well as for a signature
// that does not match.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    // libsodium takes bare pointers and reads fixed sizes from them, so a shorter array would be
    // read past its end without this check.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
               reinterpret_cast<const unsigned char*>(message.constData()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char*>(publicKey.constData()))
        == 0;
}

// Uses the init/update/final calls because they take a key length; libsodium's one-shot function
// expects a key of exactly 32 bytes.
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

// Raw digest, not hex or base64; handleTurn encodes it for the TURN credential.
QByteArray hmacSha1(const QByteArray& key, const QByteArray& message)
{
    // The buffer fits the largest digest OpenSSL knows. HMAC reports the real size in length, 20
    // bytes for SHA-1, and only that much is returned.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.constData(), static_cast<int>(key.size()),
        reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()), out,
        &length);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(length));
}

// Measures proof of work: the number of zero bits before the first set bit, reading each byte from
// its high bit down. For a digest starting 00 1F it adds 8 for the first byte and 3 for 0001 1111,
// giving 11. An all-zero digest gives size * 8.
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
        // The first nonzero byte ends the run, so later bytes must not be counted.
        break;
    }
    return count;
}

// Empty parts are dropped, so leading, trailing and doubled slashes make no difference:
// "/api//keys/" gives "api" and "keys". The root path gives an empty list, which callers must
// check before reading the first segment.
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
    // A missing header and another scheme both end as an empty string. The match on "Bearer " is
    // case-sensitive, and mid(7) skips exactly those seven characters.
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
    // With exceptions turned off, a syntax error or an empty body comes back as a discarded value
    // instead of a throw. Arrays and bare values are refused too, so handlers can look up fields
    // without checking for an object first.
    Json body = Json::parse(
        request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

Json deviceRow(const Device& d)
{
    Json row = {{"device_id", d.id}, {"device_pub", d.pub}, {"label", d.label}, {"is_primary", d.primary}};
    // Clients see no "spk" field at all, rather than an empty one, for a device registered without
    // it.
    if (!d.spk.empty())
        row["spk"] = d.spk;
    row["created_at"] = isoTime(d.createdMs);
    return row;
}

} // namespace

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
        // shedOne runs only when the address is full. If it frees a place the new connection goes
        // on below; otherwise the newcomer is the one refused.
        if (int(held.size()) >= config_.maxConnectionsPerAddress && !shedOne(held)) {
            // No HttpConnection exists for a refused socket, so the whole answer is written by
            // hand, with the length taken from the body.
            const QByteArray body = "{\"error\":\"too many connections\"}";
            socket->write(
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // disconnectFromHost waits for pending data to be written, which a client that does
            // not read could delay. The abort bounds that wait, and with the socket as context the
            // timer is dropped if the socket is deleted first.
            QTimer::singleShot(kRefusedAnswerMs, socket, [socket] { socket->abort(); });
            continue;
        }
        const HttpLimits limits{config_.maxBodyBytes, config_.requestTimeoutMs, config_.idleTimeoutMs};
        auto* connection = new HttpConnection(socket, limits, this);
        held.push_back(connection);
        connect(connection, &HttpConnection::requestReady, this, &RelayServer::onRequest);
        connect(connection, &HttpConnection::upgradeRequested, this, &RelayServer::onUpgrade);
        // Deletion is deferred to the event loop because finished is emitted from within the
        // connection's own code.
        connect(connection, &HttpConnection::finished, connection, &QObject::deleteLater);
        // By the time destroyed fires, the HttpConnection part of the object is gone, so the
        // pointer is only compared and not used. The address is captured by value and looked up
        // again, because the list may have been removed in the meantime. Dropping empty lists
        // keeps the map from growing with each address seen.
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
        // Connections whose request is being answered are passed over, so work in progress is not
        // cut off. On equal waiting times the one earlier in the list is chosen.
        if (!c->answering() && (!oldest || c->waitingSince() < oldest->waitingSince()))
            oldest = c;
    }
    // Each connection is busy answering, so there is nothing to drop and the caller refuses the
    // new one.
    if (!oldest)
        return false;
    // Taken off the list before it is shed, so its place is free at once; the destroyed handler
    // later finds nothing left to remove.
    std::erase(connections, oldest);
    oldest->shed();
    return true;
}

// Returns true when a rule has dealt with the request, and the caller must then neither route nor
// answer it. Rules are tried in order and the first match wins. It runs before routing, so a
// request failed here has no effect on accounts or blobs.
bool RelayServer::applyFailRule(HttpConnection* connection, const HttpRequest& request)
{
    const std::string method = request.method.toStdString();
    const std::string path = request.path.toStdString();
    // Admin calls are exempt, so a rule that matches everything can still be lifted through
    // /admin/switches.
    if (path.rfind("/admin/", 0) == 0)
        return false;
    for (auto it = config_.switches.failures.begin(); it != config_.switches.failures.end(); ++it) {
        if (!it->matches(method, path))
            continue;
        // Copied because the erase below destroys the rule that the iterator points at.
        const FailRule rule = *it;
        // A positive count is used up by matches: with 2, the first match leaves 1 and the second
        // reaches 0 and removes the rule. A rule that starts at 0 or below is not counted and
        // stays until the switches are changed.
        if (it->remaining > 0 && --it->remaining == 0)
            config_.switches.failures.erase(it);
        if (rule.mode == "close") {
            connection->abortConnection();
        } else if (rule.mode == "status") {
            HttpResponse r;
            r.status = rule.status;
            r.body = QByteArray::fromStdString(rule.body);
            // A refused upgrade ends the connection, as the refusals in onUpgrade do.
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
    // Compared again after routing; a difference means the handler changed something that has to
    // reach the disk before the answer goes out.
    const quint64 changesBefore = changes_;
    HttpResponse response;
    // handlePutBlob passes its decoded upload back through this member. Clearing it first ensures
    // that what is found after route() belongs to this request.
    acceptedUpload_.reset();
    try {
        response = route(request);
    } catch (const std::exception& e) {
        // Wrong JSON types in a request body end here.
        response = errorResponse(400, std::string("bad request: ") + e.what());
        acceptedUpload_.reset();
    }
    // The 201 is not sent here: storeBlob gets it together with the connection and takes over from
    // this point.
    if (acceptedUpload_)
        return storeBlob(connection, response);
    if (changes_ == changesBefore)
        return connection->respond(response);
    // What the request changed is on disk before the client hears of it.
    whenStored([connection = QPointer<HttpConnection>(connection), response](bool stored) {
        // The client may disconnect while the write is pending. QPointer turns null when the
        // connection is deleted, and the answer is then dropped although the change stands.
        if (connection)
            connection->respond(stored ? response : errorResponse(503, "state not stored"));
    });
}

// Checks path, protocol version and token in that order, with 404, 400 and 403 as the answers, and
// only then gives the socket to the WebSocket server. The token comes in the query string here,
// not in the Authorization header.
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
    // Full decoding turns percent escapes back into characters; an escaped token would otherwise
    // not match the stored one.
    const std::string token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
    if (state_.accountForToken(token).empty())
        return refuse(403, "unknown token");
    // From here the connection object is no longer needed, but it is deleted later because this
    // slot runs from its own signal. The socket gets webSockets_ as its new parent, so its
    // lifetime no longer hangs on the old connection.
    QTcpSocket* socket = connection->takeSocket();
    connection->deleteLater();
    socket->setParent(&webSockets_);
    webSockets_.handleConnection(socket);
}

HttpResponse RelayServer::route(const HttpRequest& request)
{
    // The first segment picks the router and is cut off: "/api/keys/pq" reaches routeApi as
    // "keys", "pq".
    const std::vector<std::string> segments = splitPath(request.path);
    if (!segments.empty() && segments[0] == "api")
        return routeApi(request, std::vector<std::string>(segments.begin() + 1, segments.end()));
    // With admin turned off these paths fall through to the same 404 as an unknown one.
    if (!segments.empty() && segments[0] == "admin" && config_.admin)
        return routeAdmin(request, std::vector<std::string>(segments.begin() + 1, segments.end()));
    return errorResponse(404, "not found");
}

// Works in three stages: open routes, then the token check, then routes that act for the token's
// account. A route's place relative to the token check decides whether it needs authorisation, so
// new ones must be added on the right side of it.
HttpResponse RelayServer::routeApi(const HttpRequest& request, const std::vector<std::string>& s)
{
    const QByteArray& m = request.method;
    const size_t n = s.size();
    // True only if the number of segments and each segment match, so {"devices"} does not match
    // "devices/abc"; paths with a variable part test n and s[0] instead.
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
    if (is({"frontends"}))
        return m == "GET" ? handleFrontends() : methodNotAllowed();
    const bool wantsBody = m == "POST" || m == "PUT";
    std::optional<Json> body;
    // A body that fails to parse is not reported yet. It stays empty so that a wrong method can be
    // answered with 405 and a missing token with 401 before the 400.
    if (wantsBody) {
        body = jsonBody(request);
    }
    auto badJson = [] { return errorResponse(400, "malformed JSON body"); };

    if (is({"register"}))
        return m != "POST" ? methodNotAllowed() : body ? handleRegister(*body) : badJson();
    if (is({"login", "challenge"}))
        return m != "POST" ? methodNotAllowed() : body ? handleLoginChallenge(*body) : badJson();
    if (is({"login", "verify"}))
        return m != "POST" ? methodNotAllowed() : body ? handleLoginVerify(*body) : badJson();
    if (n == 2 && s[0] == "provision")
        return m == "GET" ? handleTakeProvision(s[1]) : methodNotAllowed();
    // "pq" is kept out because /keys/pq is a route of its own below, behind the token check;
    // without the exclusion it would be looked up as an account id.
    if (n == 2 && s[0] == "keys" && s[1] != "pq")
        return m == "GET" ? handleKeys(s[1]) : methodNotAllowed();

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
    // Past this line a POST or PUT is sure to have a body, which is what makes *body valid in the
    // calls below. GET and DELETE branches must not use it.
    if (wantsBody && !body)
        return badJson();

    if (is({"me"}))
        return m == "GET" ? jsonResponse(200, {{"account_id", account->id}}) : methodNotAllowed();
    if (is({"keys", "pq"})) {
        if (m == "DELETE")
            return handleDropPqPrekey(*account);
        return m == "POST" ? handlePqPrekey(*account, *body) : methodNotAllowed();
    }
    if (is({"devices"})) {
        if (m == "GET")
            return handleListDevices(*account);
        return m == "POST" ? handleAddDevice(request, *account, *body) : methodNotAllowed();
    }
    if (n == 2 && s[0] == "devices")
        return m == "DELETE" ? handleDropDevice(*account, s[1]) : methodNotAllowed();
    if (is({"provision"}))
        return m == "POST" ? handlePutProvision(*body) : methodNotAllowed();
    if (is({"blobs"}))
        return m == "POST" ? handlePutBlob(*account, *body) : methodNotAllowed();
    if (n == 2 && s[0] == "blobs")
        return m == "GET" ? handleGetBlob(s[1]) : methodNotAllowed();
    if (is({"backup"})) {
        if (m == "GET")
            return handleGetBackup(*account);
        return m == "PUT" ? handlePutBackup(*account, *body) : methodNotAllowed();
    }
    if (is({"turn"}))
        return m == "GET" ? handleTurn(*account) : methodNotAllowed();
    return errorResponse(404, "not found");
}

HttpResponse RelayServer::handleFrontends()
{
    // Created as an array so that an empty configuration is sent as [] and not as null.
    Json list = Json::array();
    for (const auto& [host, ips] : config_.frontends)
        list.push_back({{"host", host}, {"ips", ips}});
    return jsonResponse(200, {{"frontends", list}});
}

// First half of login: hands out 32 random bytes for the client to sign with its account signing
// key. The challenge string is only the key under which handleLoginVerify finds the pending entry;
// the signature covers the raw nonce, not its base64 form.
HttpResponse RelayServer::handleLoginChallenge(const Json& body)
{
    const auto identityKey = textOf(body, "identity_key");
    if (!identityKey)
        return errorResponse(400, "identity_key missing");
    Account* account = state_.accountByIdentity(*identityKey);
    if (!account)
        return errorResponse(404, "unknown identity");
    QByteArray nonce(32, '\0');
    randombytes_buf(nonce.data(), 32);
    const std::string challenge = randomBase64Url(24);
    const qint64 now = nowMs();
    // Abandoned logins are cleared out here, whenever a new challenge is made, so they do not pile
    // up. erase returns the next entry, which keeps the loop valid while it removes.
    for (auto it = state_.challenges.begin(); it != state_.challenges.end();)
        it = it->second.expiresMs < now ? state_.challenges.erase(it) : std::next(it);
    // Put straight into state_ without a commit, since a challenge matters for five minutes at
    // most.
    state_.challenges[challenge] = {account->id, nonce, now + kChallengeLifetimeMs};
    return jsonResponse(200,
        {{"account_id", account->id}, {"challenge", challenge}, {"nonce", nonce.toBase64().toStdString()}});
}

HttpResponse RelayServer::handleLoginVerify(const Json& body)
{
    const auto challenge = textOf(body, "challenge");
    const auto signature = base64Field(body, "signature", crypto_sign_BYTES);
    if (!challenge || !signature)
        return errorResponse(400, "challenge and signature required");
    const auto it = state_.challenges.find(*challenge);
    if (it == state_.challenges.end())
        return errorResponse(401, "unknown challenge");
    // Copied first, because erasing the entry invalidates the iterator. A failed signature
    // therefore costs the challenge, and the client has to ask for a new one.
    const LoginChallenge pending = it->second;
    state_.challenges.erase(it); // one attempt per challenge
    Account* account = state_.account(pending.accountId);
    // Expiry is tested again here because the sweep runs only when a new challenge is made, so a
    // stale entry can still be found.
    if (!account || pending.expiresMs < nowMs())
        return errorResponse(401, "challenge expired");
    const auto signingKey = base64Of(account->signingKey, crypto_sign_PUBLICKEYBYTES);
    if (!signingKey || !verifyEd25519(*signingKey, pending.nonce, *signature))
        return errorResponse(401, "bad signature");
    const std::string token = randomBase64Url(32);
    commit(RelayState::tokenRecord(token, account->id));
    return jsonResponse(200, {{"account_id", account->id}, {"token", token}});
}

HttpResponse RelayServer::handleTakeProvision(const std::string& rid)
{
    if (!validRid(rid))
        return errorResponse(404, "not found");
    const auto it = state_.provisions.find(rid);
    if (it == state_.provisions.end())
        return errorResponse(404, "not found");
    // A copy, because the commit below may remove the entry while the blob is still needed for the
    // answer.
    const Provision p = it->second;
    commit(RelayState::provisionTakenRecord(rid)); // handed out once
    // Checked after the commit, so a blob that is too old is discarded as well. One stored at
    // 1,000,000 ms is handed out up to 1,600,000 ms and answered with 404 after that.
    if (p.storedMs + kProvisionLifetimeMs < nowMs())
        return errorResponse(404, "not found");
    return jsonResponse(200, {{"blob", p.blob}});
}

// Builds what another client needs to start a session with this account. Although it is a GET it
// changes state: while one-time prekeys are left, each successful call uses one up.
HttpResponse RelayServer::handleKeys(const std::string& accountId)
{
    Account* account = validAccountId(accountId) ? state_.account(accountId) : nullptr;
    if (!account)
        return errorResponse(404, "unknown account");
    Json bundle = {{"identity_key", account->identityKey}, {"signing_key", account->signingKey},
        {"registration_id", account->registrationId}, {"signed_prekey", account->signedPrekey}};
    // The front key is copied into the bundle before the commit that takes it. When none are left
    // the field is absent and the rest of the bundle is still served.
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

HttpResponse RelayServer::handleDropPqPrekey(const Account& account)
{
    // A null prekey is the stored form of "none", which handleKeys tests for with is_null.
    // Dropping a key that was never set therefore succeeds too.
    commit(RelayState::pqPrekeyRecord(account.id, Json()));
    return jsonResponse(200, {{"ok", true}});
}

// The account's signing key must have signed the prefix plus the decoded key, so a signature over
// the bare key bytes is not accepted. The key length is left open with -1, while the signature
// must have its exact size.
HttpResponse RelayServer::handlePqPrekey(const Account& account, const Json& body)
{
    const auto publicKey = base64Field(body, "public_key", -1);
    const auto signature = base64Field(body, "signature", crypto_sign_BYTES);
    if (!body.contains("key_id") || !body.at("key_id").is_number_integer() || !publicKey || !signature)
        return errorResponse(400, "key_id, public_key and signature required");
    const auto signingKey = base64Of(account.signingKey, crypto_sign_PUBLICKEYBYTES);
    if (!signingKey || !verifyEd25519(*signingKey, QByteArray(kPqSignaturePrefix) + *publicKey, *signature))
        return errorResponse(422, "bad signature");
    // The body is stored as received and later served unchanged as pq_signed_prekey.
    commit(RelayState::pqPrekeyRecord(account.id, body));
    return jsonResponse(200, {{"ok", true}});
}

HttpResponse RelayServer::handleListDevices(const Account& account)
{
    Json rows = Json::array();
    for (const Device& d : account.devices)
        rows.push_back(deviceRow(d));
    return jsonResponse(200, {{"devices", rows}, {"cap", config_.deviceCap}});
}

// Adds a device or updates a known one. Checks run from the form of the fields, through the id and
// the account's signature, to the token binding and the device cap; the device record is committed
// only after all have passed.
HttpResponse RelayServer::handleAddDevice(
    const HttpRequest& request, const Account& account, const Json& body)
{
    const auto deviceId = textOf(body, "device_id");
    const auto devicePubText = textOf(body, "device_pub");
    const auto devicePub = base64Field(body, "device_pub", crypto_sign_PUBLICKEYBYTES);
    const auto signature = base64Field(body, "signature", crypto_sign_BYTES);
    const auto label = textOf(body, "label");
    const auto primary = body.find("is_primary");
    if (!deviceId || !devicePub || !signature || !label || primary == body.end() || !primary->is_boolean())
        return errorResponse(400, "device_id, device_pub, signature, label and is_primary required");
    if (!validDeviceId(*deviceId) || label->size() > 200)
        return errorResponse(400, "bad device_id or label");
    std::string spk;
    if (body.contains("spk")) {
        if (!base64Field(body, "spk", 32))
            return errorResponse(400, "bad spk");
        spk = body.at("spk").get<std::string>();
    }
    // The id is derived from the key: the first 9 bytes of its SHA-256 in URL-safe base64. 9 bytes
    // are 72 bits, which make 12 characters of 6 bits with no padding, so an id cannot be paired
    // with a different key.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(devicePub->constData()),
        static_cast<unsigned long long>(devicePub->size()));
    const std::string expectedId
        = QByteArray(reinterpret_cast<const char*>(digest), 9)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
              .toStdString();
    if (expectedId != *deviceId)
        return errorResponse(422, "device_id does not match device_pub");
    const auto signingKey = base64Of(account.signingKey, crypto_sign_PUBLICKEYBYTES);
    // Rebuilds the signed text as prefix, id, key and label joined by bars. It uses the key text
    // as the client sent it, because encoding the bytes again could give other text and break the
    // signature.
    const QByteArray record = QByteArray(kDeviceRecordPrefix)
        + QByteArray::fromStdString(*deviceId + "|" + *devicePubText + "|" + *label);
    if (!signingKey || !verifyEd25519(*signingKey, record, *signature))
        return errorResponse(422, "bad device signature");
    if (!bindToken(account, sha256Hex(bearerToken(request)), *deviceId))
        return errorResponse(403, "device_revoked");
    Device next{*deviceId, *devicePubText, *label, spk, primary->get<bool>(), nowMs()};
    // A known device keeps its first creation time and is not held to the cap. With a cap of 3 and
    // three devices, any of them can still be updated, while a fourth id gets 409.
    if (const Device* existing = account.device(*deviceId))
        next.createdMs = existing->createdMs;
    else if (static_cast<int>(account.devices.size()) >= config_.deviceCap)
        return errorResponse(409, "device_cap");
    commit(RelayState::deviceRecord(account.id, next));
    return jsonResponse(200, {{"ok", true}, {"device", deviceRow(next)}});
}

HttpResponse RelayServer::handleDropDevice(const Account& account, const std::string& deviceId)
{
    if (!validDeviceId(deviceId) || !account.device(deviceId))
        return errorResponse(404, "unknown device");
    // The removal is committed before sockets are closed, so a client that reconnects at once
    // already meets the state without the device.
    commit(RelayState::deviceDroppedRecord(account.id, deviceId));
    closeRevoked(account.id, deviceId);
    return jsonResponse(200, {{"ok", true}});
}

HttpResponse RelayServer::handlePutProvision(const Json& body)
{
    const auto rid = textOf(body, "rid");
    const auto blob = textOf(body, "blob");
    if (!rid || !blob || !validRid(*rid) || blob->empty() || blob->size() > kMaxProvisionBlob)
        return errorResponse(400, "rid and blob required");
    commit(RelayState::provisionRecord(*rid, {*blob, nowMs()}));
    return jsonResponse(200, {{"ok", true}});
}

// Checks and decodes the upload but stores nothing itself; onRequest finds acceptedUpload_ filled
// and lets storeBlob finish. The 201 returned here is thus provisional.
HttpResponse RelayServer::handlePutBlob(const Account& account, const Json& body)
{
    const auto contentType = textOf(body, "content_type");
    const std::string* ciphertext = textAt(body, "ciphertext");
    std::optional<QByteArray> bytes;
    // The assignment comes last in the condition, so decoding happens only once the cheaper checks
    // have passed, and bytes holds a value whenever the function goes on.
    if (!contentType || contentType->size() > 255 || !ciphertext || !(bytes = base64Of(*ciphertext, -1)))
        return errorResponse(400, "content_type and ciphertext required");
    // Uploads still being written are counted too, or several at once could pass the quota
    // together. With a quota of 100, 60 stored and 30 in progress, 10 more bytes fit and 11 are
    // refused.
    const auto uploading = uploadingBytes_.find(account.id);
    if (state_.blobBytes(account.id) + (uploading == uploadingBytes_.end() ? 0 : uploading->second)
            + bytes->size()
        > config_.blobQuotaBytes)
        return errorResponse(507, "blob quota exceeded");
    std::string id;
    do
        id = randomHex(16);
    while (state_.blobs.count(id));
    // Read before bytes is moved into the upload, as its size cannot be relied on afterwards.
    const qint64 size = bytes->size();
    acceptedUpload_
        = Upload{id, Blob{account.id, *contentType, size, nowMs(), {}}, std::move(*bytes), nullptr, {}};
    return jsonResponse(201, {{"id", id}});
}

HttpResponse RelayServer::handleGetBlob(const std::string& id)
{
    // A malformed id is treated like one that is not found and never reaches the map or the blob
    // store. Expired blobs give the same 404 even while their entry still exists.
    const auto it = validBlobId(id) ? state_.blobs.find(id) : state_.blobs.end();
    if (it == state_.blobs.end() || expired(it->second))
        return errorResponse(404, "unknown blob");
    std::string ciphertext = it->second.ciphertext;
    // Some entries carry their base64 text in the state itself. For the others the raw bytes come
    // from the blob store and are encoded here, so the client gets the same format either way.
    if (ciphertext.empty()) {
        const auto bytes = blobs_->read(it->first);
        if (!bytes)
            return errorResponse(404, "unknown blob");
        ciphertext = bytes->toBase64().toStdString();
    }
    return jsonResponse(200,
        {{"id", it->first}, {"content_type", it->second.contentType}, {"ciphertext", std::move(ciphertext)}});
}

HttpResponse RelayServer::handleGetBackup(const Account& account)
{
    if (!account.backup)
        return errorResponse(404, "no backup");
    return jsonResponse(200, {{"ciphertext", *account.backup}});
}

HttpResponse RelayServer::handlePutBackup(const Account& account, const Json& body)
{
    const auto ciphertext = textOf(body, "ciphertext");
    // Decoded only to prove that it is base64; the text itself is stored, and handleGetBackup
    // returns it as it came.
    if (!ciphertext || !base64Of(*ciphertext, -1))
        return errorResponse(400, "ciphertext required");
    commit(RelayState::backupRecord(account.id, *ciphertext));
    return jsonResponse(200, {{"ok", true}});
}

// Makes short-lived TURN credentials from a shared secret. A TURN server with the same secret can
// recompute the HMAC from the username and read the expiry in it, so no credential has to be
// stored or announced.
HttpResponse RelayServer::handleTurn(const Account& account)
{
    // The expiry is in seconds. At 1,700,000,000,000 ms with a turnTtl of 3600 it becomes
    // 1700003600, and the username is that number, a colon and the account id.
    const qint64 expiry = nowMs() / 1000 + config_.turnTtl;
    const std::string username = std::to_string(expiry) + ":" + account.id;
    const QByteArray credential
        = hmacSha1(config_.turnSecret, QByteArray::fromStdString(username)).toBase64();
    return jsonResponse(200,
        {{"username", username}, {"credential", credential.toStdString()}, {"ttl", config_.turnTtl},
            {"uris", config_.turnUris}});
}

// Issues a challenge without remembering it: difficulty and issue time are inside the text, and
// the HMAC lets checkPow recognise it later. At 0 bits or below, proof of work is off and clients
// are told so by bits 0.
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

// Returns nothing on success and an error code otherwise. The challenge is marked as spent only at
// the very end, so a wrong nonce does not use it up.
std::optional<std::string> RelayServer::checkPow(const Json& pow)
{
    const auto challenge = textOf(pow, "challenge");
    const auto sig = textOf(pow, "sig");
    const auto nonce = textOf(pow, "nonce");
    if (!challenge || !sig || !nonce)
        return "pow_required";
    // The HMAC is checked before any field is read, so the parts parsed below are ones the relay
    // wrote itself. base64Of demands the expected size, which the fixed-length sodium_memcmp
    // relies on; that comparison takes the same time wherever the bytes differ.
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
    // Raising the difficulty voids easier challenges: one issued at 18 bits fails once powBits is
    // 20. One issued at 20 stays valid after a drop to 18, but the hash must still reach its own
    // 20.
    if (!okBits || !okTime || bits < config_.powBits)
        return "pow_bad_challenge";
    // An issue time up to 60 seconds ahead is accepted, which tolerates a small step back of the
    // clock.
    if (issued + config_.powLifetimeMs < now || issued > now + 60'000)
        return "pow_expired";
    // Spent challenges need remembering only until they expire, since after that the time check
    // above refuses them anyway.
    for (auto it = state_.spentPow.begin(); it != state_.spentPow.end();)
        it = it->second < now ? state_.spentPow.erase(it) : std::next(it);
    if (state_.spentPow.count(*challenge))
        return "pow_spent";
    if (!allOf(*nonce, 20, isDigit))
        return "pow_bad_nonce";
    // The client hashes the challenge, a dot and its nonce, and has to vary the nonce until the
    // digest starts with enough zero bits.
    const std::string input = *challenge + "." + *nonce;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    if (leadingZeroBits(digest, sizeof digest) < bits)
        return "pow_insufficient";
    commit(RelayState::powSpentRecord(*challenge, issued + config_.powLifetimeMs));
    return std::nullopt;
}

// Validates the whole key bundle before anything is created: first the form of each field, then
// the signatures, then proof of work, then whether the identity is free. The new account and its
// first token are committed only after that.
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
    // The signed prekey's signature covers the bare key bytes, unlike the post-quantum one below,
    // which has a prefix.
    if (!verifyEd25519(*signingKey, *spkPublic, *spkSignature))
        return errorResponse(422, "signed_prekey signature does not verify");
    // Stays null when the client sends no post-quantum key, and handleKeys then leaves that field
    // out.
    Json pq;
    if (body.contains("pq_signed_prekey")) {
        pq = body["pq_signed_prekey"];
        const auto pqPublic = base64Field(pq, "public_key", -1);
        const auto pqSignature = base64Field(pq, "signature", crypto_sign_BYTES);
        if (!pqPublic || !pqSignature
            || !verifyEd25519(*signingKey, QByteArray(kPqSignaturePrefix) + *pqPublic, *pqSignature))
            return errorResponse(422, "pq_signed_prekey signature does not verify");
    }
    // Comes after the bundle checks because a successful checkPow spends the challenge; a
    // malformed bundle can be corrected and sent again with the same solution.
    if (config_.powBits > 0) {
        const auto it = body.find("pow");
        const auto problem = it == body.end() ? std::optional<std::string>("pow_required") : checkPow(*it);
        if (problem)
            return errorResponse(428, *problem);
    }
    if (state_.accountByIdentity(*identityKey))
        return jsonResponse(422, {{"errors", {{"identity_key", {"has already been taken"}}}}});
    Account account;
    // Draws again in the rare case that the id already belongs to an account.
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
    // The account is committed before the token, because the token record refers to its id.
    commit(RelayState::registerRecord(account));
    const std::string token = randomBase64Url(32);
    commit(RelayState::tokenRecord(token, account.id));
    return jsonResponse(201, {{"account_id", account.id}, {"token", token}});
}

// Control calls for a running relay, reached only when config_.admin is set. Wrong JSON types make
// value() throw, which onRequest turns into a 400.
HttpResponse RelayServer::routeAdmin(const HttpRequest& request, const std::vector<std::string>& s)
{
    const QByteArray& m = request.method;
    const std::string what = s.empty() ? std::string() : s[0];
    std::optional<Json> body;
    if (m == "POST") {
        // An empty POST body counts as {}, so calls whose fields all have defaults can be made
        // without one. A body that is present must still parse.
        body = request.body.isEmpty() ? std::optional<Json>(Json::object()) : jsonBody(request);
        if (!body)
            return errorResponse(400, "malformed JSON body");
    }
    const std::string accountId = body ? body->value("account_id", std::string()) : std::string();
    if (what == "switches" && m == "GET")
        return jsonResponse(200, config_.switches.toJson());
    if (what == "switches" && m == "POST") {
        // Caught here and not in onRequest, so the client gets the message of apply() without the
        // "bad request" prefix.
        try {
            config_.switches.apply(*body);
        } catch (const std::exception& e) {
            return errorResponse(400, e.what());
        }
        return jsonResponse(200, config_.switches.toJson());
    }
    if (what == "config" && m == "POST") {
        // A field left out keeps its current value, so an empty object changes nothing and simply
        // reports the settings.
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
        // An unknown account gives an empty object here instead of an error; for a known one each
        // queue is reported by its length, not its contents.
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

} // namespace relay
