// 1:1 messaging through the relay program, on real clocks and real sessions.
// BM_SendThousand: Alice sends 1,000 texts of 1 KB in a row; the time until the relay confirmed every
// one (status sent), and the CPU time her process (this one; the relay and Bob run apart) spent on it.
// BM_ReceiveBacklog/N: Bob was offline while N texts of 1 KB were queued for him (5,000, 10,000, 20,000 and
// 40,000, one after the other on the same account); a fresh process boots his account and the time runs from
// its channel join until every message is stored and acknowledged after a sync to the disk; it reports its
// resident memory at the join, its peak and at the end, sampled every 50 ms (the end once the program settled
// for a second after it), and the CPU time the receiving process spent meanwhile. The relay's queue for Bob
// must be empty afterwards.
//   build/bench/messaging_bench
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "data/file_secure_store_backend.h"
#include "models/conversation.h"
#include "push/notification_backend.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "relay_process.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/inbox.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

namespace {

// QUORVEL_MESSAGING_BENCH_SENDS sends that many texts once instead of 1,000 five times (e.g. 5,000
// for the sender's CPU per text).
const int kSendCount = qEnvironmentVariableIsSet("QUORVEL_MESSAGING_BENCH_SENDS")
    ? qEnvironmentVariableIntValue("QUORVEL_MESSAGING_BENCH_SENDS")
    : 1000;
// QUORVEL_MESSAGING_BENCH_BACKLOG runs one backlog of that size only (for profiling).
const int kBacklog = qEnvironmentVariableIsSet("QUORVEL_MESSAGING_BENCH_BACKLOG")
    ? qEnvironmentVariableIntValue("QUORVEL_MESSAGING_BENCH_BACKLOG")
    : 0;
constexpr int kTextBytes = 1024;
constexpr int kWaitMs = 600'000;
constexpr int kSettleMs = 1'000; // after the last acknowledgement, before the end figures

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

// The receiver's notifications go nowhere, as they would to the desktop's service: the recording
// backend of the tests keeps every one it is asked to show.
class DroppingNotificationBackend final : public NotificationBackend {
public:
    QCoro::Task<void> initialize(NotificationResponseHandler) override { co_return; }
    QCoro::Task<void> show(LocalNotification) override { co_return; }
    QCoro::Task<void> cancel(int) override { co_return; }
    QCoro::Task<std::optional<bool>> requestPermission() override { co_return true; }
};

// Waits for events rather than polling, so that the CPU time of a process is its own work; the tick
// wakes the wait to look at the condition again.
bool spinUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(5);
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

template <typename T> T wait(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

qint64 procKb(const QString& file, const char* field)
{
    QFile status(file);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 statusKb(const char* field)
{
    return procKb(QStringLiteral("/proc/self/status"), field);
}

// Where the resident memory at the end of a backlog is: the heap the program still uses, the heap
// malloc holds free, how many arenas hold it, the anonymous and file-backed resident pages, and the
// resident size once every arena's free pages went back to the system.
struct HeapFigures {
    qint64 liveKb = 0;
    qint64 freeKb = 0;
    int arenas = 0;
    qint64 anonKb = 0;
    qint64 fileKb = 0;
    qint64 rssTrimmedKb = 0;
};

HeapFigures heapFigures()
{
    HeapFigures figures;
    const struct mallinfo2 info = ::mallinfo2();
    figures.liveKb = qint64((info.uordblks + info.hblkhd) / 1024);
    figures.freeKb = qint64(info.fordblks / 1024);
    char* text = nullptr;
    size_t size = 0;
    if (FILE* stream = ::open_memstream(&text, &size)) {
        ::malloc_info(0, stream);
        std::fclose(stream);
        figures.arenas = int(QByteArray(text, qsizetype(size)).count("<heap nr="));
        std::free(text);
    }
    const QString rollup = QStringLiteral("/proc/self/smaps_rollup");
    figures.anonKb = procKb(rollup, "Anonymous:");
    figures.fileKb = procKb(rollup, "Rss:") - figures.anonKb;
    ::malloc_trim(0);
    figures.rssTrimmedKb = statusKb("VmRSS:");
    return figures;
}

// CPU time of every thread of this process so far.
double processCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU time of the calling thread so far.
double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

AppEnvironment environment(const QString& dataDir, const QString& relayUrl)
{
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = dataDir + QStringLiteral("/exports");
    const QString storePath = dataDir + QStringLiteral("/secure-store.json");
    env.secureStoreBackend = [storePath] { return std::make_unique<FileSecureStoreBackend>(storePath); };
    env.defaultRelayUrl = relayUrl;
    env.notifications = std::make_shared<RecordingNotificationBackend>();
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    return env;
}

QString kilobyteText(int i)
{
    QString text = QStringLiteral("message %1 ").arg(i);
    text += QString(kTextBytes - text.size(), QLatin1Char('x'));
    return text;
}

// The receiving process: boots the account in `dataDir` and prints one line of figures. `before`: the
// texts earlier receivers stored, still unread.
int runReceiver(const QString& dataDir, const QString& relayUrl, int expected, int before)
{
    PushService::setBackend(std::make_shared<DroppingNotificationBackend>());
    AppEnvironment env = environment(dataDir, relayUrl);
    env.notifications = std::make_shared<DroppingNotificationBackend>();
    auto state = std::make_unique<AppState>(std::move(env));
    QElapsedTimer sinceStart;
    sinceStart.start();
    wait(state->loadSettings());
    const auto unread = [&] {
        int n = 0;
        for (const Conversation& conversation : state->conversations().all())
            n += conversation.unread;
        return n;
    };
    // Bob never reads: the backlogs before this one are still counted as unread. Their number comes
    // from the caller: counted here once the data is ready, it may already include messages of this
    // backlog (the channel can join, and messages be stored, before the wait below sees the data
    // ready), and the receiver would then wait for texts that never come.
    if (!spinUntil([&] { return state->dataReady(); }, kWaitMs)) {
        std::printf("error: the data was never ready\n");
        return 1;
    }
    if (!spinUntil([&] { return state->relay().joined(); }, kWaitMs)) {
        std::printf("error: never joined\n");
        return 1;
    }
    const qint64 rssAtJoin = statusKb("VmRSS:");
    const qint64 peakAtJoin = statusKb("VmHWM:");
    const qint64 anonAtJoin = procKb(QStringLiteral("/proc/self/smaps_rollup"), "Anonymous:");
    const struct mallinfo2 heapAtJoin = ::mallinfo2();
    const qint64 liveAtJoin = qint64((heapAtJoin.uordblks + heapAtJoin.hblkhd) / 1024);
    qint64 rssMax = rssAtJoin;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { rssMax = std::max(rssMax, statusKb("VmRSS:")); });
    sampler.start(50);
    QElapsedTimer timer;
    timer.start();
    const double cpuAtJoin = processCpuSeconds();
    const double mainCpuAtJoin = threadCpuSeconds();
    const auto stored = [&] { return unread() - before; };
    // Diagnostics: a wait that makes no progress for half a minute shows where it stands.
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    std::pair<int, int> progress{stored(), state->inbox().pendingAckCount()};
    const bool done = spinUntil(
        [&] {
            const std::pair<int, int> now{stored(), state->inbox().pendingAckCount()};
            if (now.first >= expected && now.second == 0)
                return true;
            if (now != progress) {
                progress = now;
                sinceProgress.restart();
            } else if (sinceProgress.elapsed() > 30'000) {
                std::fprintf(stderr,
                    "receiver: no progress for 30 s: %d of %d stored, pending %s, joined %d\n", now.first,
                    expected, state->inbox().pendingAckParts().dump().c_str(), int(state->relay().joined()));
                sinceProgress.restart();
            }
            return false;
        },
        kWaitMs);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpuSeconds = processCpuSeconds() - cpuAtJoin;
    const double mainCpuSeconds = threadCpuSeconds() - mainCpuAtJoin;
    // The end figures once the program has settled: what a backlog's end hands back (the database's
    // cache, freed pages) comes in the pass after its last acknowledgement.
    if (done) {
        QElapsedTimer settling;
        settling.start();
        spinUntil([&] { return settling.elapsed() >= kSettleMs; }, kSettleMs * 2);
    }
    sampler.stop();
    const qint64 rssEnd = statusKb("VmRSS:");
    const qint64 peakEnd = statusKb("VmHWM:");
    const HeapFigures heap = heapFigures();
    std::printf("%s %d %.3f %lld %lld %lld %lld %lld %.3f %.3f %lld %lld %d %lld %lld %lld %lld %lld\n",
        done ? "ok" : "incomplete", stored(), seconds, rssAtJoin, rssMax, rssEnd, peakAtJoin, peakEnd,
        cpuSeconds, mainCpuSeconds, heap.liveKb, heap.freeKb, heap.arenas, heap.anonKb, heap.fileKb,
        heap.rssTrimmedKb, anonAtJoin, liveAtJoin);
    std::fflush(stdout);
    // The last acknowledgements were only handed to the socket: it stays open a moment (untimed) so
    // that they reach the relay before the process goes.
    spinUntil([] { return false; }, 3000);
    wait(state->shutdown());
    return done ? 0 : 1;
}

// The relay program, Alice (in this process) and Bob's folder, made once.
class Setup {
public:
    static Setup& instance()
    {
        static Setup setup;
        s_made = true;
        return setup;
    }
    // Alice goes while the application object is still there: left to the end of the program, her
    // state (with a burst's sends still under way) went after it, and the program crashed on its way out.
    static void shutdown()
    {
        if (!s_made)
            return;
        Setup& setup = instance();
        if (setup.m_alice) {
            wait(setup.m_alice->shutdown());
            setup.m_alice.reset();
        }
    }
    const std::string& error() const { return m_error; }
    AppState& alice() { return *m_alice; }
    const QString& toBob() const { return m_toBob; }
    const QString& bobDir() const { return m_bobDir; }
    const QString& relayUrl() const { return m_base; }
    int sent = 0; // texts Alice has sent to Bob so far
    int drained = 0; // of those, the texts a receiver process has stored

    // Messages the relay holds for Bob (every device's queue).
    int queuedForBob()
    {
        QNetworkRequest request(QUrl(m_base + QStringLiteral("/admin/state?account_id=") + m_bobAccount));
        std::unique_ptr<QNetworkReply> reply(m_nam.get(request));
        if (!spinUntil([&] { return reply->isFinished(); }, 10'000))
            return -1;
        const std::optional<Json> body = json::tryParse(reply->readAll());
        if (!body || !body->contains("queues"))
            return -1;
        int n = 0;
        for (const auto& [device, size] : (*body)["queues"].items())
            n += size.get<int>();
        return n;
    }
    // Sends `count` texts without waiting; answers when all are sealed and handed to the channel.
    bool sendTexts(int count)
    {
        const int first = sent;
        for (int i = 0; i < count; ++i)
            m_alice->messenger().sendMessage(m_toBob, kilobyteText(first + i));
        sent += count;
        return spinUntil([&] { return !anySending(); }, kWaitMs);
    }

private:
    Setup()
    {
        m_base = m_relay.start({QStringLiteral("--admin"), QStringLiteral("--state"),
            m_dir.filePath(QStringLiteral("relay.json"))});
        if (m_base.isEmpty()) {
            m_error = "the relay did not start";
            return;
        }
        PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
        m_bobDir = m_dir.filePath(QStringLiteral("bob"));
        m_alice = start(m_dir.filePath(QStringLiteral("alice")));
        auto bob = start(m_bobDir);
        if (!m_alice || !bob)
            return;
        m_bobAccount = bob->account().accountId().value_or(QString());
        if (const auto refusal = wait(m_alice->conversations().addContactById(m_bobAccount))) {
            m_error = refusal->toStdString();
            return;
        }
        for (const Conversation& conversation : m_alice->conversations().all())
            m_toBob = conversation.contact.id;
        // One text both ways: the sessions exist before anything is timed.
        m_alice->messenger().sendMessage(m_toBob, QStringLiteral("warm-up"));
        if (!spinUntil(
                [&] {
                    return !bob->conversations().all().isEmpty() && bob->conversations().all()[0].unread == 1;
                },
                60'000)) {
            m_error = "the warm-up text never arrived";
            return;
        }
        bob->messenger().markRead(bob->conversations().all()[0].contact.id);
        spinUntil([&] { return bob->inbox().pendingAckCount() == 0; }, 10'000);
        // The acknowledgements are only handed to the socket: they must reach the relay before Bob
        // goes, or it delivers those envelopes again to the receiver, which drops them as repeats.
        spinUntil([&] { return queuedForBob() == 0; }, 10'000);
        wait(bob->shutdown());
    }

    std::unique_ptr<AppState> start(const QString& dataDir)
    {
        auto state = std::make_unique<AppState>(environment(dataDir, m_base));
        wait(state->loadSettings());
        if (!spinUntil([&] { return state->dataReady(); }, 60'000)) {
            m_error = "the data was never ready";
            return nullptr;
        }
        wait(state->generateIdentity());
        if (!spinUntil(
                [&] { return state->relay().joined() && state->devices().deviceRegistered(); }, 60'000)) {
            m_error = "never joined";
            return nullptr;
        }
        return state;
    }

    // Sent texts go back to the store as more are written, so they are not counted; one still
    // waiting in the outbox stays loaded, with everything written after it.
    bool anySending() const
    {
        for (const Conversation& conversation : m_alice->conversations().all()) {
            for (const Message& message : conversation.messages) {
                if (message.mine && message.status == MessageStatus::sending)
                    return true;
            }
        }
        return false;
    }

    static inline bool s_made = false;
    QTemporaryDir m_dir;
    bench::RelayProcess m_relay;
    QString m_base;
    QString m_bobDir;
    QString m_bobAccount;
    QString m_toBob;
    std::unique_ptr<AppState> m_alice;
    QNetworkAccessManager m_nam;
    std::string m_error;
};

void BM_SendThousand(benchmark::State& state)
{
    Setup& setup = Setup::instance();
    if (!setup.error().empty()) {
        state.SkipWithError(setup.error().c_str());
        return;
    }
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = processCpuSeconds();
        const double mainCpuBefore = threadCpuSeconds();
        if (!setup.sendTexts(kSendCount)) {
            state.SkipWithError("not every text was sent");
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const double cpuSeconds = processCpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds);
        state.counters["messages_per_s"] = kSendCount / seconds;
        state.counters["sender_cpu_s"] = cpuSeconds;
        state.counters["sender_cpu_ms_per_msg"] = 1000 * cpuSeconds / kSendCount;
        // Of that, its event-loop thread's (the rest is mostly the database's thread).
        state.counters["sender_main_cpu_ms_per_msg"]
            = 1000 * (threadCpuSeconds() - mainCpuBefore) / kSendCount;
    }
}
BENCHMARK(BM_SendThousand)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(qEnvironmentVariableIsSet("QUORVEL_MESSAGING_BENCH_SENDS") ? 1 : 5);

void BM_ReceiveBacklog(benchmark::State& state)
{
    Setup& setup = Setup::instance();
    if (!setup.error().empty()) {
        state.SkipWithError(setup.error().c_str());
        return;
    }
    const int backlog = int(state.range(0));
    for (auto _ : state) {
        // The queue is filled up to the backlog (the sending benchmark left some in it).
        // Counted in texts not yet stored by a receiver: anything else the relay still holds for Bob
        // (an envelope he took but whose acknowledgement was lost) comes again and is dropped.
        const int missing = backlog - (setup.sent - setup.drained);
        if (missing > 0 && !setup.sendTexts(missing)) {
            state.SkipWithError("the backlog could not be queued");
            return;
        }
        if (!spinUntil([&] { return setup.queuedForBob() >= backlog; }, kWaitMs)) {
            state.SkipWithError("the relay never held the whole backlog");
            return;
        }
        QProcess receiver;
        receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // QUORVEL_MESSAGING_BENCH_WRAP runs the receiver under a tool (e.g. "strace -f -c -o FILE").
        QStringList command
            = qEnvironmentVariable("QUORVEL_MESSAGING_BENCH_WRAP").split(u' ', Qt::SkipEmptyParts);
        command << QCoreApplication::applicationFilePath() << QStringLiteral("--receiver") << setup.bobDir()
                << setup.relayUrl() << QString::number(setup.sent - setup.drained)
                << QString::number(setup.drained);
        receiver.start(command.takeFirst(), command);
        if (!spinUntil([&] { return receiver.state() == QProcess::NotRunning; }, kWaitMs)) {
            receiver.kill();
            state.SkipWithError("the receiver did not finish");
            return;
        }
        const QList<QByteArray> f = receiver.readAllStandardOutput().trimmed().split(' ');
        setup.drained += f.value(1).toInt();
        if (f.value(0) != "ok" || f.size() < 18) {
            state.SkipWithError("the receiver did not store everything");
            return;
        }
        const double seconds = f[2].toDouble();
        state.SetIterationTime(seconds);
        state.counters["messages_per_s"] = f[1].toDouble() / seconds;
        state.counters["rss_join_mb"] = f[3].toDouble() / 1024;
        state.counters["rss_max_mb"] = f[4].toDouble() / 1024;
        state.counters["rss_end_mb"] = f[5].toDouble() / 1024;
        state.counters["rss_growth_mb"] = (f[5].toDouble() - f[3].toDouble()) / 1024;
        state.counters["peak_join_mb"] = f[6].toDouble() / 1024;
        state.counters["peak_end_mb"] = f[7].toDouble() / 1024;
        // The receiver's own CPU time (every thread), beside the wall time above.
        state.counters["receiver_cpu_s"] = f[8].toDouble();
        state.counters["receiver_cpu_ms_per_msg"] = 1000 * f[8].toDouble() / std::max(1.0, f[1].toDouble());
        // Of that, its event-loop thread's (the rest is mostly the database's thread).
        state.counters["receiver_main_cpu_s"] = f[9].toDouble();
        // At the end: the heap in use and held free by malloc, its arenas, the anonymous and
        // file-backed resident pages, and the resident size once malloc gave back every free page.
        state.counters["heap_live_mb"] = f[10].toDouble() / 1024;
        state.counters["heap_free_mb"] = f[11].toDouble() / 1024;
        state.counters["arenas"] = f[12].toDouble();
        state.counters["rss_anon_mb"] = f[13].toDouble() / 1024;
        state.counters["rss_file_mb"] = f[14].toDouble() / 1024;
        state.counters["rss_trimmed_mb"] = f[15].toDouble() / 1024;
        state.counters["rss_anon_join_mb"] = f[16].toDouble() / 1024;
        state.counters["heap_live_join_mb"] = f[17].toDouble() / 1024;
        // Every message was acknowledged: the relay holds nothing more for Bob.
        const bool drained = spinUntil([&] { return setup.queuedForBob() == 0; }, 30'000);
        state.counters["left_on_relay"] = setup.queuedForBob();
        if (!drained)
            state.SkipWithError("messages were left unacknowledged on the relay");
    }
}
void backlogSizes(benchmark::internal::Benchmark* b)
{
    if (kBacklog > 0) {
        b->Arg(kBacklog);
        return;
    }
    for (const int n : {5'000, 10'000, 20'000, 40'000})
        b->Arg(n);
}
BENCHMARK(BM_ReceiveBacklog)
    ->Apply(backlogSizes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 6 && QByteArray(argv[1]) == "--receiver")
        return runReceiver(
            QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), atoi(argv[4]), atoi(argv[5]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Setup::shutdown();
    return 0;
}
