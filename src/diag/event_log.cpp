#include "diag/event_log.h"

#include "core/async.h"
#include "core/build_info.h"
#include "core/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

const QString kSeparator = QString(40, QLatin1Char('-'));
const QString kNote = QStringLiteral("note: on-device only \u00b7 no message content \u00b7 no PII");

// Replaces the file's content; false on any failure.
bool writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, private_folder::kFile))
        return false;
    const bool ok = file.write(text) == text.size() && file.flush();
    file.close();
    return ok;
}

bool appendFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, private_folder::kFile))
        return false;
    const bool ok = file.write(text) == text.size() && file.flush();
    file.close();
    return ok;
}

// The same value with every text (keys included) made valid UTF-8: bytes that are not become U+FFFD.
Json withValidText(const Json& value)
{
    const auto valid = [](const std::string& text) {
        return QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
    };
    if (value.is_string())
        return valid(value.get_ref<const std::string&>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value)
            out.push_back(withValidText(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[valid(it.key())] = withValidText(it.value());
        return out;
    }
    return value;
}

QString sessionStamp(const QDateTime& now)
{
    return QString::number(now.date().year()) + now.toString(QStringLiteral("MMdd_HHmmss"));
}

} // namespace

// ---- DiagEvent

QString DiagEvent::formatTime(qint64 epochUs)
{
    qint64 ms = epochUs / 1000;
    qint64 us = epochUs % 1000;
    if (us < 0) {
        us += 1000;
        ms -= 1;
    }
    qint64 second = ms / 1000;
    qint64 milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        second -= 1;
    }
    // The local date and time of a second are written once: finding the local time reads the time
    // zone again each time, and a busy log writes many lines a second. Zone offsets are whole
    // seconds, so the milliseconds follow as they are.
    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local QString cachedText;
    if (second != cachedSecond) {
        cachedText
            = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
        cachedSecond = second;
    }
    const auto threeDigits = [](QString& out, qint64 n) {
        out += QLatin1Char(char('0' + n / 100));
        out += QLatin1Char(char('0' + n / 10 % 10));
        out += QLatin1Char(char('0' + n % 10));
    };
    QString text;
    text.reserve(cachedText.size() + 7);
    text += cachedText;
    text += QLatin1Char('.');
    threeDigits(text, milli);
    if (us != 0)
        threeDigits(text, us);
    return text;
}

QString DiagEvent::line() const
{
    return QString::fromUtf8(lineUtf8());
}

QByteArray DiagEvent::lineUtf8() const
{
    // Put together in the file's encoding: the data's JSON is UTF-8 already.
    const QByteArray dumped = data ? json::dump(*data) : QByteArray();
    QByteArray text = formatTime(tUs).toUtf8();
    text.reserve(text.size() + cat.size() + action.size() + dumped.size() + 8);
    text += "  [";
    text += cat.toUtf8();
    text += "] ";
    text += action.toUtf8();
    if (data) {
        text += "  ";
        text += dumped;
    }
    return text;
}

Json DiagEvent::toJson() const
{
    Json j = Json::object();
    j["t"] = formatTime(tUs);
    j["cat"] = cat;
    j["action"] = action;
    if (data)
        j["data"] = *data;
    return j;
}

// ---- EventLog

EventLog& EventLog::instance()
{
    static EventLog* log = new EventLog(); // lives for the whole process
    return *log;
}

EventLog::EventLog(Clock* clock, QObject* parent)
    : QObject(parent)
    , m_flushTimer(clock)
    , m_clock(clock)
{
    m_writer.setMaxThreadCount(1);
}

EventLog::~EventLog()
{
    m_flushTimer.stop();
    m_writer.waitForDone();
}

QString EventLog::documentsFolder() const
{
    if (!m_documentsFolder.isEmpty())
        return m_documentsFolder;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void EventLog::log(const QString& category, const QString& action, std::optional<Json> data)
{
    const Clock& clock = m_clock ? *m_clock : Clock::instance();
    DiagEvent event{clock.nowUs(), category, action, std::move(data)};
    QByteArray line;
    try {
        line = event.lineUtf8();
    } catch (const json::JsonError&) {
        // Text from outside (a relay's malformed answer quoted in an error) may not be UTF-8; the
        // log keeps it with the bad bytes replaced rather than fail its caller.
        event.data = withValidText(*event.data);
        line = event.lineUtf8();
    }
    m_pendingText += line;
    m_pendingText += '\n';
    ++m_pendingLines;
    m_lastLineUs = event.tUs;
    m_ring.append(std::move(event));
    ++m_sequence;
    if (m_ring.size() > kRingSize)
        m_ring.remove(0, m_ring.size() - kRingSize);
    // A steady stream keeps pushing the quiet-time flush back; a full batch goes out at once so the
    // pending lines never grow with the stream.
    if (m_pendingLines >= kFlushBatchLines) {
        m_flushTimer.stop();
        flush();
    } else if (!m_flushTimer.isActive()) {
        flushWhenQuiet(kFlushDelayMs);
    }
    Q_EMIT changed();
}

void EventLog::flushWhenQuiet(qint64 delayMs)
{
    // Armed once, not once per line: when it fires after lines that came meanwhile, it waits for the
    // rest of the quiet time after the last of them.
    m_flushTimer.start(delayMs, [this]() {
        const Clock& clock = m_clock ? *m_clock : Clock::instance();
        const qint64 quietMs = (clock.nowUs() - m_lastLineUs) / 1000;
        // A clock set back meanwhile counts as quiet.
        if (quietMs >= 0 && quietMs < kFlushDelayMs)
            flushWhenQuiet(kFlushDelayMs - quietMs);
        else
            flush();
    });
}

void EventLog::flush()
{
    if (!m_sessionFile || m_pendingLines == 0)
        return;
    const QByteArray text = std::exchange(m_pendingText, {});
    m_pendingLines = 0;
    const QString path = *m_sessionFile;
    // A failed append loses its batch; the log never fails its callers over a file.
    m_writer.start([path, text]() { appendFile(path, text); });
}

void EventLog::flushAndWait()
{
    m_flushTimer.stop();
    flush();
    m_writer.waitForDone();
}

QCoro::Task<void> EventLog::init()
{
    if (m_started)
        co_return;
    m_started = true;
    const Clock& clock = m_clock ? *m_clock : Clock::instance();
    m_sessionId = sessionStamp(clock.now());
    const QString header = QStringLiteral("Quorvel diagnostics \u00b7 session ") + m_sessionId
        + QStringLiteral(" \u00b7 ") + QLatin1String(build_info::kVersionLabel) + QLatin1Char('\n') + kNote
        + QLatin1Char('\n') + kSeparator + QLatin1Char('\n');
    const QString sessionId = m_sessionId;
    auto start = [this, header, sessionId]() -> std::optional<QString> {
        const QString folder = prepareFolder();
        if (folder.isEmpty())
            return std::nullopt;
        const QString path = folder + QStringLiteral("/session_") + sessionId + QStringLiteral(".log");
        if (!writeFile(path, header.toUtf8()))
            return std::nullopt;
        pruneSessions(folder);
        return path;
    };
    m_sessionFile = co_await runInBackground(std::move(start), &m_writer);
    Json data = Json::object();
    data["id"] = m_sessionId;
    data["build"] = build_info::kBuildNumber;
    log(QStringLiteral("lifecycle"), QStringLiteral("session_start"), std::move(data));
}

QString EventLog::prepareFolder() const
{
    const QString documents = documentsFolder();
    const QString folder = diagnosticsFolder();
    if (documents.isEmpty() || !private_folder::make(documents, false)
        || !private_folder::make(documents + QStringLiteral("/quorvel")) || !private_folder::make(folder))
        return {};
    // Files an earlier release left readable by others are closed to them.
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (entry.permissions() & ~(private_folder::kFile | QFile::ReadUser | QFile::WriteUser))
            QFile::setPermissions(entry.absoluteFilePath(), private_folder::kFile);
    }
    // Files of the folder an earlier release used move into the current one.
    const QString earlier = documents + QStringLiteral("/quorvel_diag");
    QDir earlierDir(earlier);
    if (earlierDir.exists()) {
        const auto entries = earlierDir.entryInfoList(QDir::Files | QDir::Hidden);
        for (const QFileInfo& entry : entries)
            QFile::copy(entry.absoluteFilePath(), folder + QLatin1Char('/') + entry.fileName());
        earlierDir.removeRecursively();
    }
    return folder;
}

void EventLog::pruneSessions(const QString& folder) const
{
    QDir dir(folder);
    QStringList sessions;
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1String("session_")))
            sessions.append(entry.absoluteFilePath());
    }
    sessions.sort();
    for (qsizetype i = 0; i + kKeptSessions < sessions.size(); ++i)
        QFile::remove(sessions[i]);
}

QString EventLog::exportText() const
{
    const Clock& clock = m_clock ? *m_clock : Clock::instance();
    QString text;
    text += QStringLiteral("Quorvel diagnostics export\n");
    text += QStringLiteral("generated: ") + DiagEvent::formatTime(clock.nowUs()) + QLatin1Char('\n');
    // The platform this copy runs on, as the system names it ("linux" here).
    text += QStringLiteral("build:     ") + QLatin1String(build_info::kVersionLabel) + QStringLiteral(" (")
        + QSysInfo::kernelType() + QStringLiteral(")\n");
    text += QStringLiteral("session:   ") + m_sessionId + QLatin1Char('\n');
    text += QStringLiteral("events:    ") + QString::number(m_ring.size())
        + QStringLiteral("  (this session \u00b7 newest first)\n");
    text += kNote + QLatin1Char('\n');
    text += kSeparator + QLatin1Char('\n');
    for (auto it = m_ring.crbegin(); it != m_ring.crend(); ++it)
        text += it->line() + QLatin1Char('\n');
    return text;
}

QCoro::Task<std::optional<QString>> EventLog::saveToFile()
{
    const QByteArray text = exportText().toUtf8();
    const QString sessionId = m_sessionId;
    auto save = [this, text, sessionId]() -> std::optional<QString> {
        const QString folder = prepareFolder();
        if (folder.isEmpty())
            return std::nullopt;
        const QString path = folder + QStringLiteral("/export_") + sessionId + QStringLiteral(".txt");
        if (!writeFile(path, text))
            return std::nullopt;
        return path;
    };
    co_return co_await runInBackground(std::move(save), &m_writer);
}

QCoro::Task<void> EventLog::clear()
{
    m_ring.clear();
    m_pendingText.clear();
    m_pendingLines = 0;
    ++m_clears;
    Q_EMIT changed();
    if (!m_sessionFile)
        co_return;
    const QString path = *m_sessionFile;
    const QByteArray header = (QStringLiteral("Quorvel diagnostics \u00b7 session ") + m_sessionId
        + QStringLiteral(" (cleared)\n") + kSeparator + QLatin1Char('\n'))
                                  .toUtf8();
    auto rewrite = [path, header]() { writeFile(path, header); };
    co_await runInBackground(std::move(rewrite), &m_writer);
}

QList<DiagEvent> EventLog::eventsAfter(quint64 sequence) const
{
    if (sequence >= m_sequence)
        return {};
    const qsizetype fresh = qsizetype(std::min<quint64>(m_sequence - sequence, quint64(m_ring.size())));
    return m_ring.mid(m_ring.size() - fresh);
}

QString EventLog::shortId(const std::optional<QString>& id)
{
    if (!id || id->isEmpty())
        return QStringLiteral("\u2014");
    return id->size() <= 6 ? *id : id->left(6);
}
