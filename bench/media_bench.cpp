// Media at the limit: sealing and opening a 20 MB video (Google Benchmark, bytes per second; target
// 500 MB/s or faster each), then one whole transfer of such a video from one application state to
// another through the relay program, with the peak resident memory it added (target: under three
// times the file size). Both states live in this process, so the transfer figure counts the sender
// and the receiver together; the sender's own share is printed too.
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "crypto/media_crypto.h"
#include "data/memory_secure_store_backend.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "state/app_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <signal.h>
#include <sys/prctl.h>

namespace {

constexpr qsizetype kVideoBytes = 20 * 1000 * 1000;
constexpr int kWaitMs = 120'000;

QByteArray videoBytes()
{
    QByteArray out(kVideoBytes, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

void BM_SealVideo(benchmark::State& state)
{
    const QByteArray video = videoBytes();
    for (auto _ : state) {
        SealedMedia sealed = MediaCrypto::seal(video);
        benchmark::DoNotOptimize(sealed.blob.data());
    }
    state.SetBytesProcessed(state.iterations() * video.size());
}
BENCHMARK(BM_SealVideo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenVideo(benchmark::State& state)
{
    const SealedMedia sealed = MediaCrypto::seal(videoBytes());
    for (auto _ : state) {
        QByteArray plain = MediaCrypto::open(sealed.blob, sealed.keyB64);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * (sealed.blob.size() - MediaCrypto::kOverhead));
}
BENCHMARK(BM_OpenVideo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// --- the transfer ---

[[noreturn]] void fail(const QString& why)
{
    std::fprintf(stderr, "media_bench: %s\n", qPrintable(why));
    std::exit(1);
}

double statusMb(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// Makes VmHWM start again from the present resident size.
void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

std::unique_ptr<AppState> makeState(const QString& dir, const QString& relayUrl)
{
    AppEnvironment env;
    env.dataDir = dir + QStringLiteral("/data");
    env.tempDir = dir + QStringLiteral("/tmp");
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = relayUrl;
    env.notifications = std::make_shared<RecordingNotificationBackend>();
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    return std::make_unique<AppState>(env);
}

QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, bool* done)
{
    co_await std::move(task);
    *done = true;
}

void spinUntil(const std::function<bool()>& cond, const char* what)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > kWaitMs)
            fail(QStringLiteral("timed out: %1").arg(QString::fromLatin1(what)));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

void run(QCoro::Task<void> task, const char* what)
{
    bool done = false;
    auto flagged = flagWhenDone(std::move(task), &done);
    spinUntil([&] { return done; }, what);
}

void measureTransfer()
{
    PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
    QTemporaryDir dir;
    QProcess relay;
    const QString portFile = dir.path() + QStringLiteral("/relay.port");
    relay.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    relay.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    relay.start(QStringLiteral(QUORVEL_RELAY_EXE),
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"), portFile});
    QByteArray port;
    spinUntil(
        [&] {
            QFile file(portFile);
            if (file.open(QIODevice::ReadOnly))
                port = file.readAll().trimmed();
            return !port.isEmpty();
        },
        "relay start");
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(port));

    auto alice = makeState(dir.path() + QStringLiteral("/a"), url);
    auto bob = makeState(dir.path() + QStringLiteral("/b"), url);
    for (AppState* s : {alice.get(), bob.get()}) {
        run(s->loadSettings(), "boot");
        spinUntil([&] { return s->dataReady(); }, "data ready");
        run(s->generateIdentity(), "identity");
        spinUntil([&] { return s->channelJoined(); }, "join");
    }
    run([](AppState* a, QString b) -> QCoro::Task<void> { co_await a->addContactById(b); }(
                                       alice.get(), *bob->accountId()),
        "contact");
    const QString conversation = alice->conversations().first().contact.id;

    const QString videoPath = dir.path() + QStringLiteral("/video.mp4");
    {
        QFile file(videoPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(videoBytes()) != kVideoBytes)
            fail(QStringLiteral("cannot write the video"));
    }
    const double fileMb = double(kVideoBytes) / (1024.0 * 1024.0);
    const auto received = [&]() -> const Message* {
        for (const Conversation& c : bob->conversations()) {
            for (const Message& m : c.messages) {
                if (m.mediaKind == MediaKind::video && m.mediaPath)
                    return &m;
            }
        }
        return nullptr;
    };

    QElapsedTimer timer;
    const double baseline = statusMb("VmRSS:");
    resetPeak();
    timer.start();
    run(alice->sendVideo(conversation, videoPath), "send");
    const double sendMs = double(timer.elapsed());
    const double sendPeak = statusMb("VmHWM:") - baseline;
    spinUntil([&] { return received() != nullptr; }, "receive");
    const double totalMs = double(timer.elapsed());
    const double peak = statusMb("VmHWM:") - baseline;

    std::printf("\nvideo transfer of %.1f MB through the relay program:\n", fileMb);
    std::printf("  sender (read, seal, local copy, upload, announce): %.0f ms, peak resident memory added "
                "%.1f MB = %.2fx the file\n",
        sendMs, sendPeak, sendPeak / fileMb);
    std::printf("  until the receiver holds its sealed copy: %.0f ms, peak resident memory added (both "
                "states) %.1f MB = %.2fx the file; target under 3x\n",
        totalMs, peak, peak / fileMb);

    run(alice->shutdown(), "shutdown");
    run(bob->shutdown(), "shutdown");
    relay.terminate();
    relay.waitForFinished(5000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    measureTransfer();
    return 0;
}
