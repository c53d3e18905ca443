// Start-up of the whole program on a long-used account: the quorvel executable, started under the
// offscreen platform against the local relay with 100,000 messages over 200 conversations in its
// database. Prints, for each start and as medians, the time from starting the process to the first
// painted frame of the root view (target under 0.5 s), until the state has booted and the
// conversations are loaded, until the chat list holds its rows and has painted them once off screen
// (target under 300 ms; the launch animation still covers the window then), and until its rows are
// painted on screen (once the launch animation has faded, at 3.0 s at the earliest). Then
// three idle runs on the home screen: at 720 × 560 and at 1920 × 1080 with the animation on, and at
// 720 × 560 in calm mode, each reporting the resident memory 10 s after the rows were shown (targets
// under 100 MB, under 80 MB at 1920 × 1080) and the processor time taken over the following 30 s as a
// share of one core (target under 2 %). Everything lives in a temporary folder: the program gets its
// own data folder, XDG folders and a secure-store file, never the user's.
//   build/bench/host_start_bench [starts]        (default 7)
// QUORVEL_HOST_BENCH_IDLE_S shortens or lengthens the 30 s of the idle runs.
#include "core/json.h"
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "relay_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kConversations = 200;
constexpr int kMessages = 100'000;
constexpr int kPerConversation = kMessages / kConversations;
constexpr int kWaitMs = 120'000;
constexpr int kSettleMs = 10'000;

QList<Conversation> corpus()
{
    QList<Conversation> conversations;
    for (int c = 0; c < kConversations; ++c) {
        Conversation conversation(
            Contact{QStringLiteral("c%1").arg(1000 + c), QStringLiteral("Person %1").arg(c),
                QStringLiteral("p%1").arg(c), false, QStringLiteral("acc%1").arg(c), false},
            {});
        for (int i = 0; i < kPerConversation; ++i) {
            const bool mine = i % 2 == 0;
            Message m(mine ? QStringLiteral("m%1").arg(2000 + c * kPerConversation + i)
                           : QStringLiteral("in%1").arg(3000 + c * kPerConversation + i),
                QStringLiteral("message %1 of conversation %2 about lunch plans and the weather")
                    .arg(i)
                    .arg(c),
                mine, QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000 + c));
            m.wireId = QStringLiteral("w%1-dev%2").arg(1000 + i).arg(c);
            m.status = MessageStatus::read;
            conversation.messages.append(m);
        }
        conversations.append(std::move(conversation));
    }
    return conversations;
}

[[noreturn]] void fail(const QString& message)
{
    std::fprintf(stderr, "host_start_bench: %s\n", qPrintable(message));
    std::exit(1);
}

// The program's JSON lines on standard output, read as they come.
class Host {
public:
    Host(const QProcessEnvironment& env, const QStringList& args)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The program goes with the benchmark, however that ends.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        clock.start();
        process.start(QStringLiteral(QUORVEL_HOST_EXE), args);
        if (!process.waitForStarted(kWaitMs))
            fail(QStringLiteral("the program did not start: %1").arg(process.errorString()));
    }
    ~Host()
    {
        process.terminate();
        if (!process.waitForFinished(10'000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Milliseconds from the start until a line containing `text` arrived (lines read while waiting
    // for another are kept with their times).
    double waitFor(const QByteArray& text)
    {
        for (const auto& [line, ms] : seen) {
            if (line.contains(text))
                return ms;
        }
        while (clock.elapsed() < kWaitMs) {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine();
                const double ms = double(clock.nsecsElapsed()) / 1e6;
                seen.emplace_back(line, ms);
                if (line.contains(text))
                    return ms;
            }
            if (process.state() == QProcess::NotRunning)
                fail(QStringLiteral("the program ended before reporting %1").arg(QString::fromLatin1(text)));
            process.waitForReadyRead(100);
        }
        fail(QStringLiteral("no %1 within %2 s").arg(QString::fromLatin1(text)).arg(kWaitMs / 1000));
    }

    std::optional<double> statusMb(const char* field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return std::nullopt;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
        return std::nullopt;
    }

    // Processor time of the whole process (every thread) so far, in seconds.
    std::optional<double> cpuSeconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray text = stat.readAll();
        // The fields after the command name, which is in parentheses and may hold spaces.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return std::nullopt;
        const double ticks = fields[11].toDouble() + fields[12].toDouble(); // utime, stime
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }

    QProcess process;
    QElapsedTimer clock;
    std::vector<std::pair<QByteArray, double>> seen;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int starts = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 7;

    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
        {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
        const QString folder = dir.path() + QLatin1Char('/') + QString::fromLatin1(name);
        QDir().mkpath(folder);
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QString::fromLatin1(name), folder);
    }
    // The offscreen platform's own screen is 800 × 600, and a window is kept on its screen: give it
    // one large enough for the 1920 × 1080 run.
    const QString screens = dir.path() + QStringLiteral("/screens.json");
    {
        QFile file(screens);
        if (!file.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write %1").arg(screens));
        file.write(json::dump(Json{{"screens",
            Json::array({Json{{"name", "bench"}, {"x", 0}, {"y", 0}, {"width", 2560}, {"height", 1440},
                {"logicalDpi", 96}, {"logicalBaseDpi", 96}, {"dpr", 1}}})}}));
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);

    // The account: its phrase in the secure-store file, its messages in the database.
    const QString dataDir = dir.path() + QStringLiteral("/data");
    const QString phrase = QuorvelIdentity::generate().mnemonic();
    {
        QElapsedTimer seeding;
        seeding.start();
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QCoro::waitFor(store.seedAll(corpus()));
        QCoro::waitFor(store.close());
        store.waitForIdle();
        std::printf("seeded %d messages over %d conversations in %.1f s\n", kMessages, kConversations,
            double(seeding.elapsed()) / 1000);
    }
    const QString storeFile = dir.path() + QStringLiteral("/secure-store.json");
    {
        QFile file(storeFile);
        if (!file.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write %1").arg(storeFile));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(json::dump(Json{{secure_keys::mnemonic, phrase.toStdString()},
            {secure_keys::eulaAccepted, "1"}, {secure_keys::tourSeen, "1"}}));
    }

    // The local relay, on a free port of 127.0.0.1.
    bench::RelayProcess relay;
    bench::RelayProcess::Options relayOptions;
    relayOptions.forwardErrors = true;
    relayOptions.timeoutMs = kWaitMs;
    const QString relayUrl = relay.start({}, relayOptions);
    if (relayUrl.isEmpty())
        fail(QStringLiteral("the local relay did not start"));
    const QStringList args{QStringLiteral("--relay"), relayUrl, QStringLiteral("--data"), dataDir,
        QStringLiteral("--secure-store-file"), storeFile, QStringLiteral("--report-screens")};

    // With a data folder given, the program keeps its window's frame there.
    const QString windowFile = dataDir + QStringLiteral("/window.json");
    // Calm mode on or off in the secure-store file, keeping what the program has stored there.
    const auto writeStore = [&](bool calm) {
        QFile file(storeFile);
        if (!file.open(QIODevice::ReadWrite))
            fail(QStringLiteral("cannot open %1").arg(storeFile));
        std::optional<Json> items = json::tryParse(file.readAll());
        if (!items || !items->is_object())
            fail(QStringLiteral("the secure-store file is not a JSON object"));
        if (calm)
            (*items)[secure_keys::calmMode] = "1";
        else
            items->erase(secure_keys::calmMode);
        file.resize(0);
        file.seek(0);
        file.write(json::dump(*items));
    };
    const auto setWindow = [&](int width, int height) {
        QDir().mkpath(QFileInfo(windowFile).absolutePath());
        QFile file(windowFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("cannot write %1").arg(windowFile));
        file.write(
            json::dump(Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"maximized", false}}));
    };

    std::vector<double> firstFrames;
    std::vector<double> loaded;
    std::vector<double> rowsReady;
    std::vector<double> rows;
    setWindow(720, 560);
    for (int i = 0; i < starts; ++i) {
        Host host(env, args);
        const double frame = host.waitFor(R"("event":"firstFrame")");
        const double ready = host.waitFor(R"("dataReady":true)");
        const double built = host.waitFor(R"("event":"homeRowsReady")");
        const double shown = host.waitFor(R"("event":"homeRows")");
        firstFrames.push_back(frame);
        loaded.push_back(ready);
        rowsReady.push_back(built);
        rows.push_back(shown);
        std::printf("start %d: first frame %.0f ms, conversations loaded %.0f ms, home rows ready %.0f ms, "
                    "home rows shown %.0f ms\n",
            i + 1, frame, ready, built, shown);
        std::fflush(stdout);
    }
    std::printf(
        "first painted frame, median of %d starts: %.0f ms (min %.0f, max %.0f); target under 500 ms\n",
        starts, median(firstFrames), *std::min_element(firstFrames.begin(), firstFrames.end()),
        *std::max_element(firstFrames.begin(), firstFrames.end()));
    std::printf("conversations loaded, median: %.0f ms\n", median(loaded));
    std::printf("home rows ready (laid out and painted once, under the launch animation), median: %.0f ms "
                "(min %.0f, max %.0f); target under 300 ms\n",
        median(rowsReady), *std::min_element(rowsReady.begin(), rowsReady.end()),
        *std::max_element(rowsReady.begin(), rowsReady.end()));
    std::printf("home rows shown on screen (the launch animation leaves at 3.0 s at the earliest), median: "
                "%.0f ms (min %.0f, max %.0f)\n",
        median(rows), *std::min_element(rows.begin(), rows.end()),
        *std::max_element(rows.begin(), rows.end()));
    std::fflush(stdout);

    const int idleMs = qEnvironmentVariableIsSet("QUORVEL_HOST_BENCH_IDLE_S")
        ? std::max(1, qEnvironmentVariableIntValue("QUORVEL_HOST_BENCH_IDLE_S")) * 1000
        : 30'000;
    struct Idle {
        const char* name;
        int width;
        int height;
        bool calm;
    };
    for (const Idle& run : {Idle{"720x560 animated", 720, 560, false},
             Idle{"1920x1080 animated", 1920, 1080, false}, Idle{"720x560 calm", 720, 560, true}}) {
        setWindow(run.width, run.height);
        writeStore(run.calm);
        Host host(env, args);
        host.waitFor(R"("event":"homeRows")");
        QThread::msleep(kSettleMs);
        const auto rss = host.statusMb("VmRSS:");
        const auto peak = host.statusMb("VmHWM:");
        const auto cpuBefore = host.cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QThread::msleep(idleMs);
        const auto cpuAfter = host.cpuSeconds();
        const double share = cpuBefore && cpuAfter
            ? 100.0 * (*cpuAfter - *cpuBefore) / (double(wall.nsecsElapsed()) / 1e9)
            : -1;
        std::printf(
            "%s: resident %.1f MB (peak %.1f MB) %d s after the rows; idle processor %.2f %% of a core "
            "over %d s\n",
            run.name, rss.value_or(-1), peak.value_or(-1), kSettleMs / 1000, share, idleMs / 1000);
        std::fflush(stdout);
    }

    relay.stop();
    return 0;
}
