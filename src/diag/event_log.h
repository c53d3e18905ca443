// The one diagnostic sink: the newest 3000 events in memory for the diagnostics screen, and one line
// per event appended to a per-run session file, written in batches 2 s after the last event.
// Callers pass ids shortened with EventLog::shortId, counts, codes and error texts; never message
// content, keys or personal data.
#pragma once

#include "core/clock.h"
#include "core/json.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <optional>

struct DiagEvent {
    qint64 tUs = 0; // local wall time of recording, microseconds since the epoch
    QString cat;
    QString action;
    std::optional<Json> data;

    QString line() const; // "<time>  [<cat>] <action>" and, with data, "  <compact JSON>"
    QByteArray lineUtf8() const; // the same in UTF-8, as the session file holds it
    Json toJson() const;

    // The event-line form of a time: local ISO-8601 with milliseconds, plus microseconds when non-zero.
    static QString formatTime(qint64 epochUs);
};

class EventLog : public QObject {
    Q_OBJECT

public:
    static constexpr int kRingSize = 3000;
    static constexpr int kFlushDelayMs = 2000;
    static constexpr int kFlushBatchLines = 512;
    static constexpr int kKeptSessions = 20;

    static EventLog& instance();

    // A log of its own, for tests: its clock and the folder that stands for the documents folder.
    explicit EventLog(Clock* clock = nullptr, QObject* parent = nullptr);
    ~EventLog() override;

    // The folder whose "quorvel/diagnostics" holds the files (the application's private data folder
    // unless set). Set before init().
    void setDocumentsFolder(const QString& folder) { m_documentsFolder = folder; }
    QString documentsFolder() const;
    QString diagnosticsFolder() const { return documentsFolder() + QStringLiteral("/quorvel/diagnostics"); }

    // Starts the session file once per process; later calls do nothing.
    QCoro::Task<void> init();
    void log(const QString& category, const QString& action, std::optional<Json> data = std::nullopt);
    QList<DiagEvent> events() const { return m_ring; }
    // Events logged since start-up (a clear does not reset it), and the newest of them after the
    // `sequence` a reader saw last: a live view copies only what is new.
    quint64 sequence() const { return m_sequence; }
    QList<DiagEvent> eventsAfter(quint64 sequence) const;
    // Moves on with every clear, so a live view knows to start over.
    quint64 clearCount() const { return m_clears; }
    QString exportText() const;
    QCoro::Task<std::optional<QString>> saveToFile();
    QCoro::Task<void> clear();

    bool started() const { return m_started; }
    QString sessionId() const { return m_sessionId; }
    std::optional<QString> sessionFile() const { return m_sessionFile; }

    // Writes what is pending now, without waiting for the debounce, and waits for every write.
    // Used on quit and by tests.
    void flushAndWait();
    void waitForWrites() { m_writer.waitForDone(); }

    // "—" for an absent or empty id, the id itself up to 6 characters, else its first 6.
    static QString shortId(const std::optional<QString>& id);
    static QString shortId(const QString& id) { return shortId(std::optional<QString>(id)); }

Q_SIGNALS:
    void changed();

private:
    void flush();
    // Flushes once no line came for kFlushDelayMs (`delayMs` from now at the earliest).
    void flushWhenQuiet(qint64 delayMs);
    QString prepareFolder() const; // creates and migrates; empty on failure
    void pruneSessions(const QString& folder) const;

    Timer m_flushTimer;
    Clock* m_clock;
    QString m_documentsFolder;
    QList<DiagEvent> m_ring;
    quint64 m_sequence = 0;
    quint64 m_clears = 0;
    QByteArray m_pendingText; // the lines not yet written, each with its newline
    int m_pendingLines = 0;
    qint64 m_lastLineUs = 0;
    bool m_started = false;
    QString m_sessionId = QStringLiteral("pending");
    std::optional<QString> m_sessionFile;
    QThreadPool m_writer; // one thread: file writes happen in the order they were asked for
};
