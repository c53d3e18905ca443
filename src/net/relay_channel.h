// The live WebSocket connection to the relay: joins the account's queue topic with Phoenix v2 frames,
// keeps it alive with heartbeats, detects dead sockets and stalled joins, reconnects with back-off,
// queues outgoing frames while not joined and reports everything as RelayEvents.
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "net/relay_event.h"
#include "net/relay_socket.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Every duration the channel waits; tests shorten them.
struct RelayChannelTimings {
    qint64 heartbeatMs = 30000;
    qint64 replyMs = 8000;
    qint64 joinMs = 11000;
    std::vector<qint64> reconnectMs{1000, 2000, 3000, 5000, 8000, 12000};
};

// The multi-listener event stream. Events are queued and reach listeners after the code that raised
// them has returned; events raised while nobody listens are lost.
class RelayEventStream : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void event(const RelayEvent& event);
};

class RelayChannel : public QObject {
    Q_OBJECT

public:
    static constexpr int kBuild = 153;
    static constexpr const char* kPlatform = "ios";
    static constexpr int kMaxPending = 200;
    // The largest frame the relay takes; a longer one makes it close the connection.
    static constexpr qint64 kMaxFrameBytes = 1024 * 1024;
    // An upper bound of the size of the "message:send" frame that carries `ciphertextChars` characters.
    static qint64 sendFrameBound(qint64 ciphertextChars, const QString& to);

    // `clock` runs every timer of the channel (the process clock when null).
    RelayChannel(QString accountId, QString relayUrl, QString token, Clock* clock = nullptr,
        QObject* parent = nullptr);
    ~RelayChannel() override;

    // The durations, and the socket maker (the relay transport's when unset); set before connect.
    void setSocketFactory(RelaySocketFactory factory) { m_factory = std::move(factory); }
    void setTimings(RelayChannelTimings timings) { m_timings = std::move(timings); }

    const QString accountId;
    const QString relayUrl;
    std::optional<QString> deviceId;
    std::map<QString, QStringList> peerDevices; // account id -> its device ids, for fan-out

    RelayEventStream& events() { return m_events; }

    QCoro::Task<void> connect(); // opens at once; the join follows
    void ensureConnected();
    void probe() { ensureConnected(); }
    // Leaves the connection and joins again at once: the relay then delivers again everything it
    // holds for this device that was not acknowledged.
    void rejoin();
    void dispose();

    // Queues one frame per target device and returns their refs. The relay answers each once the message
    // is stored; the answer, or the loss of the connection before it, comes as a sendResult event.
    QStringList sendMessage(const QString& to, const QString& ciphertext,
        const std::optional<QString>& dev = std::nullopt, const std::optional<QString>& wake = std::nullopt);
    // One "message:send" frame: as its tree, kept while the channel is not joined, and as the text the
    // JSON writer puts for that tree, written at once while it is.
    static Json sendFrame(const QString& ref, const QString& topic, const QString& to,
        const QString& ciphertext, const std::optional<QString>& dev, const std::optional<QString>& wake);
    static QByteArray sendFrameText(const QString& ref, const QString& topic, const QString& to,
        const QString& ciphertext, const std::optional<QString>& dev, const std::optional<QString>& wake);
    // A frame whose payload is an object of strings (an acknowledgement, a receipt, a typing notice, a
    // presence query): as its tree, kept while the channel is not joined, and as its text, written at
    // once while it is. Keys and the event are the program's own ASCII names.
    using Fields = std::initializer_list<std::pair<const char*, QStringView>>;
    static Json fieldsFrame(const QString& ref, const QString& topic, const char* event, Fields fields);
    static QByteArray fieldsFrameText(
        const QString& ref, const QString& topic, const char* event, Fields fields);
    // Acknowledges a delivery; the relay then stops delivering it to this device.
    void ack(const QString& id);
    void receipt(const QString& to, const QString& id, const QString& kind);
    void typing(const QString& to, bool typing);
    void queryPresence(const QString& accountId);
    // Holds inbound frames back while the consumer is behind. It lasts across reconnects, and takes
    // effect on a new connection once it has joined. While paused, a missing heartbeat answer does
    // not count against the connection: the answer may be waiting behind the held frames.
    void setReadPaused(bool paused);
    bool readPaused() const { return m_readPaused; }

    void _raw(Json frame);
    void _rawFields(const char* event, Fields fields);
    QString _nextRef();

    // "ws" or "wss" URL of the socket, with the token in it: never show or log it.
    QString webSocketUrl() const;
    // The text with every copy of the token (plain or encoded) blanked out.
    QString redact(QString text) const;

    bool joined() const { return m_joined; }
    // Which join the channel is in: a number no other join in this process had, 0 while not joined.
    // Frames whose order was decided during one join are not handed over in a later one.
    quint64 join() const { return m_joined ? m_join : 0; }
    bool stopped() const { return m_stopped; }
    int pendingCount() const { return int(m_pending.size()); }

private:
    QString topic() const { return QStringLiteral("queue:") + accountId; }
    void _open();
    void _rawImmediate(const Json& frame);
    // Writes a frame's text to the socket now; a failed write shows up as the end of the stream.
    void _writeText(const QByteArray& utf8);
    void _sendHeartbeat();
    void _onReplyOverdue();
    void _onData(QByteArrayView utf8);
    void _onEnded();
    void _flushPending();
    void _scheduleReconnect();
    void _dropSocket();
    void _noteWritten(const Json& frame);
    void _reportLost(const QString& ref);
    void _emit(RelayEvent event);

    const QString m_token;
    RelaySocketFactory m_factory;
    RelayChannelTimings m_timings;
    RelayEventStream m_events;
    std::unique_ptr<RelaySocket> m_socket;
    Timer m_heartbeatTimer;
    Timer m_replyTimer;
    Timer m_joinTimer;
    Timer m_reconnectTimer;
    quint64 m_refCounter = 0;
    int m_attempt = 0;
    bool m_stopped = false;
    bool m_joined = false;
    quint64 m_join = 0;
    bool m_streamClosed = false;
    bool m_readPaused = false;
    std::deque<Json> m_pending;
    // Refs of "message:send" frames written to the current socket and not yet answered.
    QSet<QString> m_unanswered;
};
