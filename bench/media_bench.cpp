// Media at the limit: sealing and opening a 20 MB video (Google Benchmark, bytes per second; target
// 500 MB/s or faster each), in memory and streamed from file to file as a transfer does, then one
// whole transfer of such a video from one application state to another through the relay program,
// with the peak resident memory each side added (target: under three times the file size each).
//
// Both states live in this process, so the two sides are measured one after the other: the sender
// sends while the receiver is shut down (the relay keeps the message), then the receiver starts again
// on its folders and fetches. Before each side, freed memory is handed back to the system and the
// peak is reset, so each figure is that side's own peak above the resident size it started from.
// A last run with both sides online at once gives their combined peak.
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "crypto/media_crypto.h"
#include "data/memory_secure_store_backend.h"
#include "models/conversation.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/relay_link.h"

#include "process_memory.h"
#include "relay_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <malloc.h>

namespace {

using benchmem::resetPeak;
using benchmem::statusMb;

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

// The streamed forms a transfer uses: sealing the video file into its sealed copy, and opening the
// sealed copy into a plaintext file, both in chunks.
class FileFixture {
public:
    FileFixture()
    {
        plainPath = dir.path() + QStringLiteral("/video.mp4");
        QFile plain(plainPath);
        if (plain.open(QIODevice::WriteOnly))
            plain.write(videoBytes());
        sealedPath = dir.path() + QStringLiteral("/video.enc");
        QFile in(plainPath);
        if (in.open(QIODevice::ReadOnly))
            keyB64 = MediaCrypto::sealToFile(in, sealedPath, -1);
    }
    QTemporaryDir dir;
    QString plainPath;
    QString sealedPath;
    QString keyB64;
};

void BM_SealVideoFileToFile(benchmark::State& state)
{
    FileFixture files;
    const QString out = files.dir.path() + QStringLiteral("/again.enc");
    for (auto _ : state) {
        QFile in(files.plainPath);
        in.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(MediaCrypto::sealToFile(in, out, -1));
    }
    state.SetBytesProcessed(state.iterations() * kVideoBytes);
}
BENCHMARK(BM_SealVideoFileToFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenVideoFileToFile(benchmark::State& state)
{
    FileFixture files;
    const QString outPath = files.dir.path() + QStringLiteral("/opened.mp4");
    for (auto _ : state) {
        QFile in(files.sealedPath);
        QFile out(outPath);
        in.open(QIODevice::ReadOnly);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        benchmark::DoNotOptimize(MediaCrypto::openStream(in, &out, files.keyB64));
    }
    state.SetBytesProcessed(state.iterations() * kVideoBytes);
}
BENCHMARK(BM_OpenVideoFileToFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// --- the transfer ---

[[noreturn]] void fail(const QString& why)
{
    std::fprintf(stderr, "media_bench: %s\n", qPrintable(why));
    std::exit(1);
}

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

using Keychain = std::shared_ptr<MemorySecureStoreBackend::Items>;

std::unique_ptr<AppState> makeState(const QString& dir, const QString& relayUrl, Keychain items)
{
    AppEnvironment env;
    env.dataDir = dir + QStringLiteral("/data");
    env.tempDir = dir + QStringLiteral("/tmp");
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

// The resident size now, after handing freed heap back to the system, and a fresh peak from here.
double freshBaseline()
{
    ::malloc_trim(0);
    resetPeak();
    return statusMb("VmRSS:");
}

void measureTransfer()
{
    PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
    QTemporaryDir dir;
    bench::RelayProcess relay;
    bench::RelayProcess::Options relayOptions;
    relayOptions.forwardErrors = true;
    relayOptions.timeoutMs = kWaitMs;
    const QString url = relay.start({}, relayOptions);
    if (url.isEmpty())
        fail(QStringLiteral("timed out: relay start"));

    const QString aliceDir = dir.path() + QStringLiteral("/a");
    const QString bobDir = dir.path() + QStringLiteral("/b");
    const Keychain aliceKeys = std::make_shared<MemorySecureStoreBackend::Items>();
    const Keychain bobKeys = std::make_shared<MemorySecureStoreBackend::Items>();
    auto alice = makeState(aliceDir, url, aliceKeys);
    auto bob = makeState(bobDir, url, bobKeys);
    const auto boot = [](AppState* s) {
        run(s->loadSettings(), "boot");
        spinUntil([&] { return s->dataReady(); }, "data ready");
    };
    for (AppState* s : {alice.get(), bob.get()}) {
        boot(s);
        run(s->generateIdentity(), "identity");
        spinUntil([&] { return s->relay().joined(); }, "join");
    }
    run([](AppState* a, QString b) -> QCoro::Task<void> { co_await a->conversations().addContactById(b); }(
                                       alice.get(), *bob->account().accountId()),
        "contact");
    const QString conversation = alice->conversations().all().first().contact.id;

    const QString videoPath = dir.path() + QStringLiteral("/video.mp4");
    {
        QFile file(videoPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(videoBytes()) != kVideoBytes)
            fail(QStringLiteral("cannot write the video"));
    }
    const double fileMb = double(kVideoBytes) / (1024.0 * 1024.0);
    const auto receivedCount = [&]() {
        int n = 0;
        for (const Conversation& c : bob->conversations().all()) {
            for (const Message& m : c.messages)
                n += m.mediaKind == MediaKind::video && m.mediaPath ? 1 : 0;
        }
        return n;
    };

    std::printf("\nvideo transfer of %.1f MB through the relay program (peak resident memory added; "
                "target under 3x the file each):\n",
        fileMb);

    // The sender alone: the receiver is shut down until the send is over.
    run(bob->shutdown(), "shutdown");
    bob.reset();
    QElapsedTimer timer;
    double baseline = freshBaseline();
    timer.start();
    run(alice->media().sendVideo(conversation, videoPath), "send");
    const double sendMs = double(timer.elapsed());
    const double sendPeak = statusMb("VmHWM:") - baseline;
    std::printf("  sender (seal into the sealed copy, upload from it, announce): %.0f ms, %.1f MB = %.2fx\n",
        sendMs, sendPeak, sendPeak / fileMb);

    // The receiver alone: started again on its folders, it takes the message and fetches the video.
    bob = makeState(bobDir, url, bobKeys);
    boot(bob.get());
    spinUntil([&] { return bob->relay().joined(); }, "join");
    baseline = freshBaseline();
    timer.restart();
    spinUntil([&] { return receivedCount() == 1; }, "receive");
    const double receiveMs = double(timer.elapsed());
    const double receivePeak = statusMb("VmHWM:") - baseline;
    std::printf("  receiver (download into its sealed copy, check it): %.0f ms, %.1f MB = %.2fx\n", receiveMs,
        receivePeak, receivePeak / fileMb);

    // Both online at once.
    baseline = freshBaseline();
    timer.restart();
    run(alice->media().sendVideo(conversation, videoPath), "send");
    spinUntil([&] { return receivedCount() == 2; }, "receive");
    const double bothMs = double(timer.elapsed());
    const double bothPeak = statusMb("VmHWM:") - baseline;
    std::printf("  both at once, until the receiver holds its sealed copy: %.0f ms, %.1f MB = %.2fx\n",
        bothMs, bothPeak, bothPeak / fileMb);

    run(alice->shutdown(), "shutdown");
    run(bob->shutdown(), "shutdown");
    relay.stop();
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
