#include "relay_server.h"

#include "relay_json.h"
#include "relay_server_parts.h"

#include <QMetaMethod>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace relay {

using namespace serverparts;

namespace {

constexpr int kReorderHoldMs = 100;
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

} // namespace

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

} // namespace relay
