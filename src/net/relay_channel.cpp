#include "net/relay_channel.h"

#include "core/json_text.h"
#include "diag/event_log.h"
#include "net/relay_transport.h"

#include <QMetaObject>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <utility>

RelayEvent RelayEvent::message(Json data)
{
    RelayEvent event = make(RelayEventType::message, std::move(data));
    const auto id = event.data.find("id");
    if (id != event.data.end() && id->is_string())
        event.relayId = QString::fromStdString(id->get<std::string>());
    return event;
}

RelayEvent RelayEvent::reconnecting(double seconds)
{
    RelayEvent event = make(RelayEventType::reconnecting);
    if (seconds == static_cast<double>(static_cast<qint64>(seconds)))
        event.data["in"] = static_cast<qint64>(seconds);
    else
        event.data["in"] = seconds;
    return event;
}

namespace {

constexpr char kJoinRef[] = "1";
// The joins of every channel in this process, numbered: a channel made anew never repeats one.
std::atomic<quint64> g_joins{0};

// A frame's text up to the opening brace of its payload: the join ref, the ref, the topic, the event.
void appendFrameHead(QByteArray& out, const QString& ref, const QString& topic, const char* event)
{
    out += "[\"";
    out += kJoinRef;
    out += "\",";
    json::appendString(out, ref);
    out += ',';
    json::appendString(out, topic);
    out += ",\"";
    out += event;
    out += "\",{";
}

// encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay, everything else is
// percent-encoded UTF-8.
QString encodeUriComponent(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

// Scheme and authority of a base URL exactly as written ("https://host:port/path" -> "host:port").
std::pair<QString, QString> schemeAndAuthority(const QString& url)
{
    const qsizetype sep = url.indexOf(QStringLiteral("://"));
    if (sep < 0)
        return {QString(), QString()};
    const QString scheme = url.left(sep).toLower();
    const QString rest = url.mid(sep + 3);
    qsizetype end = rest.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = rest.indexOf(stop);
        if (at >= 0)
            end = std::min(end, at);
    }
    return {scheme, rest.left(end)};
}

} // namespace

RelayChannel::RelayChannel(
    QString accountId_, QString relayUrl_, QString token, Clock* clock, QObject* parent)
    : QObject(parent)
    , accountId(std::move(accountId_))
    , relayUrl(std::move(relayUrl_))
    , m_token(std::move(token))
    , m_heartbeatTimer(clock)
    , m_replyTimer(clock)
    , m_joinTimer(clock)
    , m_reconnectTimer(clock)
{
}

RelayChannel::~RelayChannel()
{
    m_stopped = true;
    m_streamClosed = true;
    _dropSocket();
}

QString RelayChannel::webSocketUrl() const
{
    const auto [scheme, authority] = schemeAndAuthority(relayUrl);
    const QString wsScheme = scheme == QStringLiteral("https") ? QStringLiteral("wss") : QStringLiteral("ws");
    return wsScheme + QStringLiteral("://") + authority + QStringLiteral("/socket/websocket?token=")
        + encodeUriComponent(m_token) + QStringLiteral("&vsn=2.0.0");
}

QString RelayChannel::redact(QString text) const
{
    if (m_token.isEmpty())
        return text;
    const QString encoded = encodeUriComponent(m_token);
    const QString fully = QString::fromLatin1(QUrl::toPercentEncoding(m_token));
    for (const QString& form : {encoded, fully, m_token})
        text.replace(form, QStringLiteral("<token>"));
    return text;
}

QString RelayChannel::_nextRef()
{
    ++m_refCounter;
    return QString::number(m_refCounter);
}

void RelayChannel::_emit(RelayEvent event)
{
    if (m_streamClosed)
        return;
    // Listeners run after the handler that raised the event has returned.
    QMetaObject::invokeMethod(
        this,
        [this, event = std::move(event)]() {
            if (!m_streamClosed)
                Q_EMIT m_events.event(event);
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> RelayChannel::connect()
{
    if (!(m_socket && !m_joined && m_joinTimer.isActive())) // a join in flight is left alone
        _open();
    co_return;
}

void RelayChannel::ensureConnected()
{
    if (m_stopped)
        return;
    if (!m_joined || !m_socket) {
        // A join already under way either completes or hits its own deadline; opening again here
        // would abort it.
        if (m_socket && m_joinTimer.isActive())
            return;
        m_reconnectTimer.stop();
        m_attempt = 0;
        _open();
        return;
    }
    _sendHeartbeat();
}

void RelayChannel::rejoin()
{
    if (m_stopped)
        return;
    m_reconnectTimer.stop();
    m_attempt = 0;
    if (m_joined)
        _emit(RelayEvent::closed());
    _open();
}

void RelayChannel::dispose()
{
    m_stopped = true;
    m_heartbeatTimer.stop();
    m_replyTimer.stop();
    m_joinTimer.stop();
    m_reconnectTimer.stop();
    _dropSocket();
    m_streamClosed = true;
}

void RelayChannel::_dropSocket()
{
    if (!m_socket)
        return;
    // What was written to this socket and not answered may or may not have reached the relay.
    const QSet<QString> unanswered = std::exchange(m_unanswered, {});
    for (const QString& ref : unanswered)
        _reportLost(ref);
    std::unique_ptr<RelaySocket> socket = std::move(m_socket);
    QObject::disconnect(socket.get(), nullptr, this, nullptr);
    try {
        socket->close();
    } catch (...) {
    }
    socket.release()->deleteLater();
}

void RelayChannel::_open()
{
    if (m_stopped)
        return;
    m_heartbeatTimer.stop();
    m_replyTimer.stop();
    m_joinTimer.stop();
    _dropSocket();
    m_joined = false;

    try {
        m_socket = m_factory ? m_factory() : RelayTransport::instance().openSocket();
        RelaySocket* socket = m_socket.get();
        QObject::connect(
            socket, &RelaySocket::textBytesReceived, this, [this](const QByteArray& utf8) { _onData(utf8); });
        QObject::connect(socket, &RelaySocket::textReceived, this,
            [this](const QString& text) { _onData(text.toUtf8()); });
        QObject::connect(socket, &RelaySocket::failed, this, [this, socket](const QString& error) {
            _emit(RelayEvent::error(redact(error)));
            // An unknown token is refused before the join: the channel never learns more by itself.
            const int refused = socket->refusedStatus();
            if (refused == 401 || refused == 403)
                _emit(RelayEvent::tokenRefused());
        });
        QObject::connect(socket, &RelaySocket::ended, this, &RelayChannel::_onEnded);
        socket->open(webSocketUrl());
    } catch (const std::exception& e) {
        _dropSocket();
        _emit(RelayEvent::error(redact(QString::fromUtf8(e.what()))));
        _scheduleReconnect();
        return;
    }

    Json join{{"build", kBuild}, {"platform", kPlatform}};
    if (deviceId)
        join["device_id"] = *deviceId;
    _rawImmediate(Json::array({kJoinRef, kJoinRef, topic(), "phx_join", join}));

    m_heartbeatTimer.startRepeating(m_timings.heartbeatMs, [this]() { _sendHeartbeat(); });
    m_joinTimer.start(m_timings.joinMs, [this]() {
        if (m_joined || m_stopped)
            return;
        _emit(RelayEvent::error(QStringLiteral("connect timeout — forcing reconnect")));
        _dropSocket();
        _emit(RelayEvent::closed());
        _scheduleReconnect();
    });
}

void RelayChannel::_onEnded()
{
    // The deadlines belonged to the socket that just ended.
    m_joinTimer.stop();
    m_replyTimer.stop();
    _dropSocket();
    m_joined = false;
    _emit(RelayEvent::closed());
    _scheduleReconnect();
}

void RelayChannel::_raw(Json frame)
{
    if (m_joined && m_socket) {
        _rawImmediate(frame);
        _noteWritten(frame);
        return;
    }
    if (int(m_pending.size()) >= kMaxPending) {
        const Json dropped = std::move(m_pending.front());
        m_pending.pop_front();
        if (dropped.size() > 3 && dropped[1].is_string() && dropped[3] == "message:send")
            _reportLost(QString::fromStdString(dropped[1].get<std::string>()));
    }
    m_pending.push_back(std::move(frame));
}

void RelayChannel::_noteWritten(const Json& frame)
{
    if (frame.size() > 3 && frame[1].is_string() && frame[3] == "message:send")
        m_unanswered.insert(QString::fromStdString(frame[1].get<std::string>()));
}

void RelayChannel::_reportLost(const QString& ref)
{
    _emit(RelayEvent::sendResult(Json{{"ref", ref}, {"ok", false}, {"lost", true}}));
}

qint64 RelayChannel::sendFrameBound(qint64 ciphertextChars, const QString& to)
{
    // The frame around the envelope: refs, topic, "to", "type", "dev", "wake" and the JSON between.
    constexpr qint64 kFrameOverhead = 512;
    return ciphertextChars + 2 * to.size() + kFrameOverhead;
}

void RelayChannel::_rawImmediate(const Json& frame)
{
    _writeText(json::dump(frame));
}

void RelayChannel::_writeText(const QByteArray& utf8)
{
    if (!m_socket)
        return;
    try {
        m_socket->sendTextBytes(utf8);
    } catch (...) {
        // A failed write shows up as the end of the stream.
    }
}

void RelayChannel::_sendHeartbeat()
{
    if (!m_socket)
        return;
    _rawImmediate(Json::array({nullptr, json::toStd(_nextRef()), "phoenix", "heartbeat", Json::object()}));
    // A deadline already running keeps its time: restarting it with every probe would keep a dead
    // socket alive for as long as the probes come.
    if (m_replyTimer.isActive())
        return;
    m_replyTimer.start(m_timings.replyMs, [this]() { _onReplyOverdue(); });
}

void RelayChannel::_onReplyOverdue()
{
    if (m_readPaused && m_joined) {
        // Not reading: the answer may be among the held frames. The deadline runs again from here.
        m_replyTimer.start(m_timings.replyMs, [this]() { _onReplyOverdue(); });
        return;
    }
    _emit(RelayEvent::error(QStringLiteral("heartbeat timeout — zombie socket, forcing reconnect")));
    m_joined = false;
    if (m_socket) {
        try {
            m_socket->close();
        } catch (...) {
        }
    }
}

void RelayChannel::setReadPaused(bool paused)
{
    if (m_readPaused == paused)
        return;
    m_readPaused = paused;
    // A connection still joining reads on: its join answer must come through.
    if (m_socket && (m_joined || !paused))
        m_socket->setReadPaused(paused);
}

void RelayChannel::_onData(QByteArrayView utf8)
{
    m_replyTimer.stop(); // any inbound frame proves the socket alive
    try {
        Json frame = json::parse(utf8);
        if (!frame.is_array())
            throw json::JsonError("frame is not an array");
        if (frame.size() < 4)
            throw json::JsonError("frame too short");
        const Json& topicValue = frame[2];
        if (!frame[3].is_string())
            throw json::JsonError("event is not text");
        const std::string event = frame[3].get<std::string>();
        // Taken out of the frame rather than copied: a message's payload carries its whole envelope.
        Json payload = frame.size() >= 5 ? std::move(frame[4]) : Json();

        if (event == "phx_reply") {
            if (!topicValue.is_string() || topicValue.get<std::string>() != json::toStd(topic()))
                return; // heartbeat replies and the like
            if (!payload.is_object())
                return;
            const Json status = payload.value("status", Json());
            if (m_joined && frame[1].is_string()) {
                const QString ref = QString::fromStdString(frame[1].get<std::string>());
                if (m_unanswered.remove(ref)) {
                    Json result{{"ref", ref}, {"ok", status == "ok"}};
                    if (status != "ok") {
                        const auto response = payload.find("response");
                        const Json reason = response != payload.end() && response->is_object()
                            ? response->value("reason", Json())
                            : Json();
                        result["reason"] = reason.is_string() ? reason : Json("refused");
                    }
                    _emit(RelayEvent::sendResult(std::move(result)));
                    return;
                }
            }
            if (status == "ok") {
                if (m_joined)
                    return;
                m_joined = true;
                m_join = ++g_joins;
                m_joinTimer.stop();
                m_attempt = 0;
                if (m_readPaused && m_socket)
                    m_socket->setReadPaused(true);
                _emit(RelayEvent::joined());
                _flushPending();
                return;
            }
            const auto response = payload.find("response");
            const Json reason = response != payload.end() && response->is_object()
                ? response->value("reason", Json())
                : Json();
            // Both refusals are final: joining again would only be refused again.
            if (reason == "upgrade_required" || reason == "device_revoked") {
                m_stopped = true;
                m_reconnectTimer.stop();
                m_heartbeatTimer.stop();
                m_joinTimer.stop();
                _emit(reason == "upgrade_required" ? RelayEvent::upgradeRequired()
                                                   : RelayEvent::deviceRevoked());
            }
            return;
        }
        if (event == "message:new") {
            if (!payload.is_object())
                throw json::JsonError("message payload is not an object");
            const auto dev = payload.find("dev");
            if (dev != payload.end() && dev->is_string() && deviceId
                && QString::fromStdString(dev->get<std::string>()) != *deviceId)
                return; // for another device of this account: not ours to show or acknowledge
            // Acknowledged by the consumer once it has stored (or deliberately dropped) it, so that
            // a failure before that leaves the message at the relay for the next join.
            _emit(RelayEvent::message(std::move(payload)));
            return;
        }
        if (event == "typing" || event == "receipt" || event == "presence:state") {
            if (!payload.is_object())
                throw json::JsonError(event + " payload is not an object");
            if (event == "typing")
                _emit(RelayEvent::typing(payload));
            else if (event == "receipt")
                _emit(RelayEvent::receipt(payload));
            else
                _emit(RelayEvent::presence(payload));
        }
    } catch (const std::exception& e) {
        _emit(RelayEvent::error(QStringLiteral("parse: ") + QString::fromUtf8(e.what())));
    }
}

void RelayChannel::_flushPending()
{
    if (m_pending.empty())
        return;
    const std::deque<Json> frames = std::move(m_pending);
    m_pending.clear();
    for (const Json& frame : frames) {
        _rawImmediate(frame);
        _noteWritten(frame);
    }
}

void RelayChannel::_scheduleReconnect()
{
    m_heartbeatTimer.stop();
    if (m_stopped || m_reconnectTimer.isActive())
        return;
    m_attempt = std::min(m_attempt + 1, int(m_timings.reconnectMs.size()));
    const qint64 delayMs = m_timings.reconnectMs.at(size_t(m_attempt - 1));
    _emit(RelayEvent::reconnecting(double(delayMs) / 1000.0));
    m_reconnectTimer.start(delayMs, [this]() { _open(); });
}

Json RelayChannel::sendFrame(const QString& ref, const QString& topic, const QString& to,
    const QString& ciphertext, const std::optional<QString>& dev, const std::optional<QString>& wake)
{
    Json payload{{"to", to}, {"ciphertext", ciphertext}, {"type", "seal"}};
    if (dev)
        payload["dev"] = *dev;
    if (wake)
        payload["wake"] = *wake;
    return Json::array({kJoinRef, json::toStd(ref), json::toStd(topic), "message:send", payload});
}

QByteArray RelayChannel::sendFrameText(const QString& ref, const QString& topic, const QString& to,
    const QString& ciphertext, const std::optional<QString>& dev, const std::optional<QString>& wake)
{
    QByteArray out;
    out.reserve(ciphertext.size() + 2 * to.size() + 128);
    appendFrameHead(out, ref, topic, "message:send");
    out += "\"to\":";
    json::appendString(out, to);
    out += ",\"ciphertext\":";
    json::appendString(out, ciphertext);
    out += ",\"type\":\"seal\"";
    if (dev) {
        out += ",\"dev\":";
        json::appendString(out, *dev);
    }
    if (wake) {
        out += ",\"wake\":";
        json::appendString(out, *wake);
    }
    out += "}]";
    return out;
}

QStringList RelayChannel::sendMessage(const QString& to, const QString& ciphertext,
    const std::optional<QString>& dev, const std::optional<QString>& wake)
{
    QStringList refs;
    const QString queue = topic();
    auto write = [&](const std::optional<QString>& target) {
        refs.append(_nextRef());
        if (!m_joined || !m_socket) {
            _raw(sendFrame(refs.back(), queue, to, ciphertext, target, wake));
            return;
        }
        // Joined: the frame goes out as its text at once, without building the tree first.
        _writeText(sendFrameText(refs.back(), queue, to, ciphertext, target, wake));
        m_unanswered.insert(refs.back());
    };
    if (!dev) {
        const auto it = peerDevices.find(to);
        if (it != peerDevices.end() && !it->second.isEmpty()) {
            for (const QString& device : it->second)
                write(device);
            EventLog::instance().log(
                QStringLiteral("msg"), QStringLiteral("fanout"), Json{{"devs", it->second.size()}});
            return refs;
        }
    }
    write(dev);
    return refs;
}

Json RelayChannel::fieldsFrame(const QString& ref, const QString& topic, const char* event, Fields fields)
{
    Json payload = Json::object();
    for (const auto& [key, value] : fields)
        payload[key] = json::toStd(value.toString());
    return Json::array({kJoinRef, json::toStd(ref), json::toStd(topic), event, std::move(payload)});
}

QByteArray RelayChannel::fieldsFrameText(
    const QString& ref, const QString& topic, const char* event, Fields fields)
{
    QByteArray out;
    out.reserve(96);
    appendFrameHead(out, ref, topic, event);
    bool first = true;
    for (const auto& [key, value] : fields) {
        out += first ? "\"" : ",\"";
        first = false;
        out += key;
        out += "\":";
        json::appendString(out, value);
    }
    out += "}]";
    return out;
}

void RelayChannel::_rawFields(const char* event, Fields fields)
{
    const QString ref = _nextRef();
    if (!m_joined || !m_socket) {
        _raw(fieldsFrame(ref, topic(), event, fields));
        return;
    }
    _writeText(fieldsFrameText(ref, topic(), event, fields));
}

void RelayChannel::ack(const QString& id)
{
    _rawFields("message:ack", {{"id", id}});
}

void RelayChannel::receipt(const QString& to, const QString& id, const QString& kind)
{
    _rawFields("receipt", {{"to", to}, {"id", id}, {"kind", kind}});
}

void RelayChannel::typing(const QString& to, bool typing)
{
    _rawFields("typing", {{"to", to}, {"state", typing ? u"start" : u"stop"}});
}

void RelayChannel::queryPresence(const QString& account)
{
    _rawFields("presence:get", {{"account_id", account}});
}
