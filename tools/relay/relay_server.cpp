/*
 * Runs the relay's life from start to shutdown, and takes changes of its state and uploaded blobs
 * to disk before they are confirmed. A change goes through commit(), which updates memory and then
 * the store's log; an answer that depends on it waits in whenStored(). Blob bytes are written by a
 * small thread pool, whose results return to the event loop, so that the maps of uploads and the
 * state are touched on one thread. Test switches are patched as a whole or not at all, and
 * recorded frames and requests are kept in queues bounded by size.
 */
#include "relay_server.h"

#include "relay_server_parts.h"

#include <sodium.h>

#include <cstdio>
#include <set>
#include <stdexcept>

namespace relay {

using namespace serverparts;

namespace {

// These names must stay the ones that RelaySwitches::apply reads, so that the output of toJson can
// be given back to it.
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

// Uses the same keys as apply(), with a rule's remaining count under "count".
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

// Changes just the switches named in the patch. It works on a copy that replaces this object at
// the end, so a throw halfway, from a check here or from a value of the wrong type, leaves the
// switches as they were.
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
            // The list is replaced, not extended: an empty array removes all rules, and a patch
            // that adds one must repeat those to be kept.
            next.failures.clear();
            for (const Json& f : value) {
                FailRule rule;
                rule.method = f.value("method", std::string());
                // The path is the one required field, as at() throws when it is missing. The
                // others default to any method, mode "status", status 500 and count -1.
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
            // Unknown names are refused, so that a misspelt switch shows up at once instead of
            // doing nothing.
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
    // Must come before randombytes_buf below. A result of 1 means it was already initialised,
    // which is fine; only a negative one is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    auto randomKey = [] {
        QByteArray key(32, '\0');
        randombytes_buf(key.data(), static_cast<size_t>(key.size()));
        return key;
    };
    // A generated key lives as long as this object, so the next start has a different one unless a
    // key is configured.
    if (config_.powKey.isEmpty())
        config_.powKey = randomKey();
    if (config_.turnSecret.isEmpty())
        config_.turnSecret = randomKey();
    connect(&server_, &QTcpServer::newConnection, this, &RelayServer::onNewConnection);
    connect(&webSockets_, &QWebSocketServer::newConnection, this, &RelayServer::onWebSocket);
    blobWriters_.setMaxThreadCount(2);
    connect(&blobSweep_, &QTimer::timeout, this, &RelayServer::dropExpiredBlobs);
}

// The order matters. The writers hold a plain pointer to the blob files and post back to this
// object, so they are waited for before anything is torn down; then the store is closed.
RelayServer::~RelayServer()
{
    blobWriters_.waitForDone(); // they use the blob folder; their answers are dropped with this object
    if (store_)
        store_->close();
    for (auto& peer : peers_) {
        if (peer->socket) {
            // Disconnected first, because abort() can emit signals at once, and a slot of this
            // object could then change the peers during the loop.
            disconnect(peer->socket, nullptr, this, nullptr);
            peer->socket->abort();
            delete peer->socket;
        }
    }
    peersByAccount_.clear();
    peers_.clear();
}

// The state is loaded before the blobs, since openBlobs() compares the files with it and commits
// corrections. Listening comes last, so that no client meets a half-loaded relay.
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
            // Dropped so that the destructor does not close a store that never opened.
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

// Applied in memory first and then appended to the log, if there is one. Returning does not mean
// the change is on disk: an answer that promises that must go through whenStored() after this
// call.
void RelayServer::commit(const Json& change)
{
    state_.apply(change);
    ++changes_;
    if (store_)
        store_->append(change);
}

// Brings the blob records and the blob folder into agreement: records without a file are dropped,
// files without a record are removed, and blobs whose bytes are still inside the state move out to
// files.
bool RelayServer::openBlobs(QString* error)
{
    blobs_ = std::make_unique<BlobFiles>(
        config_.statePath.isEmpty() ? QString() : config_.statePath + QStringLiteral(".blobs"));
    if (!blobs_->open(error))
        return false;
    const std::set<std::string> files = blobs_->ids();
    // A copy, because commit() changes state_.blobs while the loop runs.
    const std::map<std::string, Blob> known = state_.blobs;
    for (const auto& [id, blob] : known) {
        if (!blob.ciphertext.empty()) {
            const auto bytes = base64Of(blob.ciphertext, -1);
            // The file is written before the record loses its bytes, so if the process stops
            // between the two, the old record still holds them and the next start tries again.
            if (!bytes || !blobs_->write(id, *bytes, bool(store_))) {
                commit(RelayState::blobDroppedRecord(id));
                continue;
            }
            // The creation time is set to now, so a moved blob gets a full lifetime from this
            // start.
            Blob moved{blob.owner, blob.contentType, qint64(bytes->size()), nowMs(), {}};
            commit(RelayState::blobRecord(id, moved));
        } else if (!files.count(id)) {
            commit(RelayState::blobDroppedRecord(id)); // its upload was never confirmed
        }
    }
    for (const std::string& id : files) {
        // Looks in the current state rather than the copy, so that it reflects the records dropped
        // above.
        if (!state_.blobs.count(id))
            blobs_->remove(id);
    }
    dropExpiredBlobs();
    // A quarter of the lifetime, held between one second and one hour: 20 s gives 5 s, 2 s gives 1
    // s rather than 0.5 s, and 30 days give one hour. The upper bound also keeps the value within
    // an int.
    blobSweep_.start(int(std::clamp<qint64>(config_.blobLifetimeMs / 4, 1000, 3600 * 1000)));
    return true;
}

bool RelayServer::expired(const Blob& blob) const
{
    return blob.createdMs + config_.blobLifetimeMs < nowMs();
}

void RelayServer::dropExpiredBlobs()
{
    // Ids are collected first, since committing a drop changes the map being walked.
    std::vector<std::string> old;
    for (const auto& [id, blob] : state_.blobs) {
        if (expired(blob))
            old.push_back(id);
    }
    for (const std::string& id : old) {
        // If the process stops after the record is dropped but before its file is removed,
        // openBlobs() clears the leftover file at the next start.
        commit(RelayState::blobDroppedRecord(id));
        blobs_->remove(id);
    }
}

// Needs acceptedUpload_ to be set, and takes it over. The given response is kept and sent only
// when finishBlob() has the file written and its record stored.
void RelayServer::storeBlob(HttpConnection* connection, const HttpResponse& response)
{
    Upload upload = std::move(*acceptedUpload_);
    acceptedUpload_.reset();
    upload.connection = connection;
    upload.response = response;
    // Counts the bytes under way, which no blob record covers yet; finishBlob() takes them off
    // again.
    uploadingBytes_[upload.blob.owner] += upload.blob.size;
    const quint64 ticket = ++nextUpload_;
    const BlobFiles* files = blobs_.get();
    const bool durable = bool(store_);
    // The worker gets its own id and bytes and leaves the connection and the maps alone. The bytes
    // are moved out, so the entry kept in uploads_ no longer holds them.
    blobWriters_.start([this, files, ticket, durable, id = upload.id, bytes = std::move(upload.bytes)] {
        const bool written = files->write(id, bytes, durable);
        // Queued to this object's thread, so finishBlob() can't run before the entry is added
        // below, however fast the write is.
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
    // Two uploads of 300 and 500 bytes count 800; after the first ends 500 remain, and after the
    // second the entry is erased, so idle accounts take no space.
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
    // Must follow the commit, so that the wait covers the record just appended. The connection is
    // checked when the answer is due, which may be much later than the upload.
    whenStored([connection = upload.connection, response = upload.response](bool stored) {
        if (connection)
            connection->respond(stored ? response : errorResponse(503, "state not stored"));
    });
}

void RelayServer::whenStored(std::function<void(bool)> done)
{
    // Without a state file there is nothing to wait for, and the callback runs inside this call.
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
    // The oldest go first: with a limit of 100, frames of 60, 30 and 40 bytes make 130, and
    // dropping the first leaves 70. A single frame above the limit is dropped as well, leaving the
    // list empty.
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
        // Pairs in a list rather than an object, which keeps the order and any repeated header
        // names.
        headers.push_back(Json::array({name.toStdString(), value.toStdString()}));
        size += name.size() + value.size();
    }
    // The size is stored with the entry, so that eviction subtracts exactly what was added. Body
    // bytes that are not valid UTF-8 are replaced in the recorded text.
    requests_.push_back({{"method", request.method.toStdString()}, {"path", request.path.toStdString()},
        {"headers", headers}, {"body", QString::fromUtf8(request.body).toStdString()}, {"size", size}});
    requestBytes_ += size;
    while (requestBytes_ > config_.recordBytes && !requests_.empty()) {
        requestBytes_ -= requests_.front()["size"].get<qint64>();
        requests_.pop_front();
    }
}

// ---------------------------------------------------------------- test actions

int RelayServer::closeSockets(const std::string& accountId, bool abrupt)
{
    // Guarded pointers in a list of their own: closing one socket can run slots that delete
    // sockets or change the peers.
    std::vector<QPointer<QWebSocket>> sockets;
    for (Peer* p : peersOf(accountId, false))
        sockets.push_back(p->socket);
    for (const auto& socket : sockets) {
        if (!socket)
            continue;
        // abort() drops the connection without a closing handshake, as a lost network would;
        // close() sends a close frame with the going-away code.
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
        // The text is sent as it is, without checking that it is JSON, so tests can send malformed
        // frames.
        p->socket->sendTextMessage(QString::fromUtf8(text));
        ++sent;
    }
    return sent;
}

// Runs the queue delivery again for the account's joined peers. The result counts those peers, not
// messages.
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
        // A JSON string holding the raw text, not the parsed frame, so frames that are not valid
        // JSON can be looked at too.
        if (account == accountId)
            out.push_back(Json(text));
    }
    return out;
}

void RelayServer::clearReceivedFrames()
{
    frames_.clear();
    // Must be reset together with the list, or recordFrame() would count frames that are gone and
    // drop new ones too early. Recorded requests are not touched.
    frameBytes_ = 0;
}

} // namespace relay
