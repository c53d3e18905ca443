/*
 * Checks how logged events become text lines, how many stay in memory, and when they reach the
 * session file. An event goes into a bounded list at once; after init its line also waits in a
 * pending batch, which is written after two quiet seconds or when the batch is full. The tests
 * move a fake clock by hand, so these waits take no real time. Writes must be waited for before
 * the file is read, and the session file exists only after a successful init. Start-up pruning,
 * folder migration and the export are covered as well.
 */
#include "diag/event_log.h"

#include "support/qcoro_wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened gives a marker text, so a missing file and an empty one look
// different in a failed comparison.
QString readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(file.readAll());
}

// The 40 dashes that close a session header and separate the head of an export from its events.
const QString kSeparator = QString(40, QLatin1Char('-'));

// The log holds a pointer to the clock, so the clock is declared first and outlives it. SetUp does
// not call init, which lets a test log events before the session starts.
class EventLogTest : public ::testing::Test {
protected:
    QTemporaryDir documents;
    FakeClock clock{1767258187000}; // 2026-01-01T09:03:07Z
    std::unique_ptr<EventLog> log;

    void SetUp() override
    {
        log = std::make_unique<EventLog>(&clock);
        log->setDocumentsFolder(documents.path());
    }
    // Lets outstanding writes finish before reading. It does not push out lines that still wait
    // for the debounce, so a test can also see that nothing was written yet. It needs a session
    // file, so init must have succeeded.
    QString sessionText()
    {
        log->waitForWrites();
        return readAll(*log->sessionFile());
    }
};

} // namespace

TEST_F(EventLogTest, LineFormat)
{
    DiagEvent plain{clock.nowUs(), QStringLiteral("relay"), QStringLiteral("joined"), std::nullopt};
    // The expected time is formatted in local time by Qt, as the line is, so the test does not
    // depend on the machine's time zone.
    const QString time
        = QDateTime::fromMSecsSinceEpoch(clock.nowMs()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    EXPECT_EQ(plain.line(), time + QStringLiteral(".000  [relay] joined"));

    // Five microseconds past a whole millisecond switch the fraction from three digits to six,
    // giving .000005. An empty object still prints as {}, while absent data prints nothing.
    DiagEvent empty{clock.nowUs() + 5, QStringLiteral("msg"), QStringLiteral("sent"), Json::object()};
    EXPECT_EQ(empty.line(), time + QStringLiteral(".000005  [msg] sent  {}"));

    Json data = Json::object();
    // "z" is inserted before "a" and must stay first in the output: keys keep the order in which
    // they were added and are not sorted.
    data["z"] = EventLog::shortId(QStringLiteral("abcdefgh"));
    data["a"] = 2;
    DiagEvent withData{clock.nowUs() + 123456, QStringLiteral("device"), QStringLiteral("added"), data};
    EXPECT_EQ(withData.line(), time + QStringLiteral(".123456  [device] added  {\"z\":\"abcdef\",\"a\":2}"));
    // The first six characters are {"t":" and show that the time comes first and is a string. An
    // event without data has no "data" key at all, not a null one.
    EXPECT_EQ(json::dump(withData.toJson()).left(6), QByteArray("{\"t\":\""));
    EXPECT_FALSE(plain.toJson().contains("data"));
}

TEST_F(EventLogTest, TextThatIsNotUtf8IsKeptWithTheBadBytesReplaced)
{
    Json data = Json::object();
    // Neither byte can occur in UTF-8, so each becomes its own replacement character while the
    // text around them stays.
    data["err"] = std::string("relay said \xff\xfe!");
    // The key is cut off in the middle of a character, and so is the array's first string, whose
    // two bytes give two replacement characters. Keys and nested values thus need the same repair
    // as top-level text.
    data[std::string("k\xc3")] = Json::array({std::string("\xe2\x82"), 1});
    EXPECT_NO_THROW(log->log(QStringLiteral("error"), QStringLiteral("relay_fail"), data));
    ASSERT_EQ(log->events().size(), 1);
    const QString line = log->events().first().line();
    EXPECT_TRUE(line.endsWith(
        QStringLiteral("{\"err\":\"relay said \ufffd\ufffd!\",\"k\ufffd\":[\"\ufffd\ufffd\",1]}")))
        << line.toStdString();
    EXPECT_NO_THROW(log->exportText());
}

TEST_F(EventLogTest, ShortIds)
{
    // Absent and empty ids both show as a dash, so a line never has a blank where an id belongs.
    // Six characters pass unchanged and a seventh is cut off.
    EXPECT_EQ(EventLog::shortId(std::nullopt), QStringLiteral("\u2014"));
    EXPECT_EQ(EventLog::shortId(QString()), QStringLiteral("\u2014"));
    EXPECT_EQ(EventLog::shortId(QStringLiteral("abcdef")), QStringLiteral("abcdef"));
    EXPECT_EQ(EventLog::shortId(QStringLiteral("abcdefg")), QStringLiteral("abcdef"));
}

TEST_F(EventLogTest, RingKeepsTheNewest3000)
{
    int notifications = 0;
    QObject::connect(log.get(), &EventLog::changed, [&] { ++notifications; });
    // Numbers run from 0 to 3000, one more than the list holds, so event 0 is dropped and the
    // first one left is 1. The signal still fires 3001 times, once per event, including the one
    // that pushed another out.
    for (int i = 0; i < 3001; ++i)
        log->log(QStringLiteral("perf"), QStringLiteral("tick"), Json{{"i", i}});
    const auto events = log->events();
    ASSERT_EQ(events.size(), 3000);
    EXPECT_EQ(events.first().data->at("i"), 1);
    EXPECT_EQ(events.last().data->at("i"), 3000);
    EXPECT_EQ(notifications, 3001);
}

TEST_F(EventLogTest, SessionFileHeaderEarlyEventsAndDebounce)
{
    // Logged before there is a file. The event must be kept and later written ahead of the session
    // start line.
    log->log(QStringLiteral("lifecycle"), QStringLiteral("before_init"));
    EXPECT_EQ(log->sessionId(), QStringLiteral("pending"));
    awaitTask(log->init());
    const QString id
        = QDateTime::fromMSecsSinceEpoch(clock.nowMs()).toString(QStringLiteral("yyyyMMdd_HHmmss"));
    EXPECT_EQ(log->sessionId(), id);
    const QString file = *log->sessionFile();
    EXPECT_EQ(file,
        documents.path() + QStringLiteral("/quorvel/diagnostics/session_") + id + QStringLiteral(".log"));
    const QString header = QStringLiteral("Quorvel diagnostics \u00b7 session ") + id
        + QStringLiteral(
            " \u00b7 1.0.0 (build 153)\nnote: on-device only \u00b7 no message content \u00b7 no PII\n")
        + kSeparator + QLatin1Char('\n');
    // The header is written during init, whereas the two events logged so far still wait for the
    // debounce.
    EXPECT_EQ(sessionText(), header);

    // Ten events one second apart: nothing is written until 2 s after the last.
    for (int i = 0; i < 10; ++i) {
        // Each event restarts the two-second wait, and the next comes after one second, so the
        // wait never runs out inside the loop.
        log->log(QStringLiteral("msg"), QStringLiteral("step"), Json{{"i", i}});
        clock.advance(1000);
    }
    EXPECT_EQ(sessionText(), header);
    // The loop has already moved the clock 1000 ms past the last event. These 999 make 1999, still
    // too early, and the single millisecond that follows completes the 2000.
    clock.advance(999);
    EXPECT_EQ(sessionText(), header);
    clock.advance(1);
    const QStringList lines = sessionText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three header lines (title, note, dashes) and 12 events: the early one, the session start and
    // the ten steps. The last step is therefore at index 14.
    ASSERT_EQ(lines.size(), 3 + 12);
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("[lifecycle] before_init")));
    EXPECT_TRUE(lines[4].endsWith(
        QStringLiteral("[lifecycle] session_start  {\"id\":\"") + id + QStringLiteral("\",\"build\":153}")));
    EXPECT_TRUE(lines[14].endsWith(QStringLiteral("[msg] step  {\"i\":9}")));

    // A second init changes nothing.
    awaitTask(log->init());
    EXPECT_EQ(log->sessionFile(), file);
    EXPECT_EQ(log->events().size(), 12);

    // Clearing leaves the cleared header; later events follow it.
    awaitTask(log->clear());
    // Clearing empties the list in memory and replaces the file's content straight away, without
    // the clock moving. The same file stays in use for later events.
    EXPECT_TRUE(log->events().isEmpty());
    const QString cleared = QStringLiteral("Quorvel diagnostics \u00b7 session ") + id
        + QStringLiteral(" (cleared)\n") + kSeparator + QLatin1Char('\n');
    EXPECT_EQ(sessionText(), cleared);
    log->log(QStringLiteral("ui"), QStringLiteral("after_clear"));
    clock.advance(2000);
    EXPECT_TRUE(sessionText().startsWith(cleared));
    EXPECT_TRUE(sessionText().endsWith(QStringLiteral("[ui] after_clear\n")));
}

TEST_F(EventLogTest, AStreamWithoutPausesIsWrittenInBatches)
{
    awaitTask(log->init());
    const auto written = [&] { return sessionText().count(QStringLiteral("[msg] step")); };
    // Events 100 ms apart never leave the 2 s of quiet the debounce waits for; every 512 lines go
    // out anyway, so nothing piles up in memory.
    // The session start line is pending too, so the first batch is full one event early.
    const int firstBatch = EventLog::kFlushBatchLines - 1;
    // Logs two fewer events than a full batch holds. With the session start line that makes 511 of
    // 512 pending, so nothing has been written yet.
    for (int i = 0; i < firstBatch - 1; ++i) {
        log->log(QStringLiteral("msg"), QStringLiteral("step"), Json{{"i", i}});
        clock.advance(100);
    }
    EXPECT_EQ(written(), 0);
    // This is the 512th pending line, and the batch goes out at once although the clock has not
    // moved.
    log->log(QStringLiteral("msg"), QStringLiteral("step"));
    EXPECT_EQ(written(), firstBatch);
    // The next event starts a new batch and waits again, until two quiet seconds bring it out.
    log->log(QStringLiteral("msg"), QStringLiteral("step"));
    EXPECT_EQ(written(), firstBatch);
    clock.advance(2000);
    EXPECT_EQ(written(), firstBatch + 1);
}

TEST_F(EventLogTest, StartKeepsTheNewest20SessionsAndMigratesTheEarlierFolder)
{
    QDir(documents.path()).mkpath(QStringLiteral("quorvel/diagnostics"));
    QDir(documents.path()).mkpath(QStringLiteral("quorvel_diag"));
    const QString folder = documents.path() + QStringLiteral("/quorvel/diagnostics");
    // Makes 25 earlier sessions, numbered 00 to 24. With the file that init adds there are 26, so
    // the six oldest, 00 to 05, must go and 06 becomes the first.
    for (int i = 0; i < 25; ++i) {
        QFile f(folder + QStringLiteral("/session_20250101_0000%1.log").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Lies in the same folder but is no session file, so it must neither count towards the 20 nor
    // be deleted.
    QFile other(folder + QStringLiteral("/export_x.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    QFile old(documents.path() + QStringLiteral("/quorvel_diag/old.txt"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("kept");
    // Closing flushes the text to disk before init moves the file; the check on its content below
    // relies on that.
    old.close();

    awaitTask(log->init());
    QStringList sessions = QDir(folder).entryList({QStringLiteral("session_*")}, QDir::Files, QDir::Name);
    ASSERT_EQ(sessions.size(), 20);
    EXPECT_EQ(sessions.first(), QStringLiteral("session_20250101_000006.log"));
    EXPECT_TRUE(sessions.contains(QFileInfo(*log->sessionFile()).fileName()));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/export_x.txt")));
    EXPECT_EQ(readAll(folder + QStringLiteral("/old.txt")), QStringLiteral("kept"));
    EXPECT_FALSE(QDir(documents.path() + QStringLiteral("/quorvel_diag")).exists());
}

TEST_F(EventLogTest, ExportNewestFirstAndSaveToFile)
{
    log->log(QStringLiteral("a"), QStringLiteral("first"));
    log->log(QStringLiteral("b"), QStringLiteral("second"));
    // The export starts with the latest event, the reverse of the session file, which is written
    // in the order of logging. It ends with a newline, so the split leaves an empty last element.
    const QStringList lines = log->exportText().split(QLatin1Char('\n'));
    EXPECT_EQ(lines[0], QStringLiteral("Quorvel diagnostics export"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("generated: 2026-")));
    // The platform it runs on, not another one's name.
    EXPECT_EQ(lines[2], QStringLiteral("build:     1.0.0 (build 153) (linux)"));
    EXPECT_EQ(lines[3], QStringLiteral("session:   pending"));
    EXPECT_EQ(lines[4], QStringLiteral("events:    2  (this session \u00b7 newest first)"));
    EXPECT_EQ(lines[6], kSeparator);
    EXPECT_TRUE(lines[7].endsWith(QStringLiteral("[b] second")));
    EXPECT_TRUE(lines[8].endsWith(QStringLiteral("[a] first")));
    EXPECT_EQ(lines[9], QString());

    // Works without init: the folder is made when needed, and the name uses the id "pending". As
    // the clock stands still, a second export gives the same text as the saved one.
    const auto path = awaitTask(log->saveToFile());
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->endsWith(QStringLiteral("/quorvel/diagnostics/export_pending.txt")));
    EXPECT_EQ(readAll(*path), log->exportText());

    // Without a usable folder the log stays in memory and saving reports failure.
    EventLog broken(&clock);
    // Directories cannot be created under /proc, not even by root, so init fails to make its
    // folder wherever the test runs on Linux.
    broken.setDocumentsFolder(QStringLiteral("/proc/quorvel-no-such-place"));
    awaitTask(broken.init());
    EXPECT_FALSE(broken.sessionFile());
    // init still records its event in memory although it has no file to write to, and it does not
    // throw. Saving then answers none instead of a path.
    EXPECT_EQ(broken.events().size(), 1);
    EXPECT_FALSE(awaitTask(broken.saveToFile()));
}
