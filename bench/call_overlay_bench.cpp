// The in-call overlay's video: what one remote frame costs the interface thread.
//
// 1. BM_OverlayRemoteFrame (Google Benchmark): the overlay of a connected 1:1 video call over a real
//    application state, its remote view fed 640×480 frames through an in-memory track; each iteration
//    hands over one frame and repaints what it dirtied (the whole overlay, since everything lies over
//    the video). Target: under 4 ms per frame. Window sizes 420×860 and 1280×800.
// 2. A live call after the benchmarks: two call engines in this process on the real WebRTC stack with
//    test sources (video capped at 480 lines), the callee's remote view painting every frame in a
//    window, for QUORVEL_CALL_BENCH_SECONDS (default 10). Printed: frames, the paint time per frame,
//    the interface thread's processor time per received frame (both engines' signalling, the frame
//    hand-over and the paint; target under 2 ms) and the process's processor share (all threads:
//    capture, two encoders and decoders).
//
//   QT_QPA_PLATFORM=offscreen build/bench/call_overlay_bench
#include "calls/call_engine.h"
#include "calls/fake_rtc_backend.h"
#include "calls/gst_rtc_backend.h"
#include "calls/ring_player.h"
#include "calls/video_renderer.h"
#include "core/clock.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "screens/calls/call_screen.h"
#include "screens/calls/call_video.h"
#include "state/app_state.h"
#include "state/call_glue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include <sys/resource.h>

namespace {

constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* kPeer = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";

bool spinUntil(const std::function<bool()>& cond, int ms = 60'000)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop as the application does, for `ms`.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QImage frameOf(QColor colour)
{
    QImage frame(640, 480, QImage::Format_RGB32);
    QPainter p(&frame);
    QLinearGradient g(0, 0, 640, 480);
    g.setColorAt(0, colour);
    g.setColorAt(1, colour.darker(300));
    p.fillRect(frame.rect(), g);
    return frame;
}

struct BenchState {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

BenchState* benchState()
{
    static BenchState* held = [] {
        auto* seeded = new BenchState;
        auto items = std::make_shared<MemorySecureStoreBackend::Items>();
        items->insert(QString::fromLatin1(secure_keys::mnemonic), QString::fromLatin1(kPhrase));
        items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
        items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
        items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
        AppEnvironment env;
        env.dataDir = seeded->dir.path() + QStringLiteral("/data");
        env.tempDir = seeded->dir.path() + QStringLiteral("/tmp");
        env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
        env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
        env.rtcBackend = std::make_shared<FakeRtcBackend>();
        env.fallbackIceServers = Json::array();
        env.installProcessHooks = false;
        seeded->state = std::make_unique<AppState>(std::move(env));
        QCoro::waitFor(seeded->state->loadSettings());
        spinUntil([&] { return seeded->state->booted() && seeded->state->dataReady(); });
        return seeded;
    }();
    return held;
}

void BM_OverlayRemoteFrame(benchmark::State& run)
{
    AppState& state = *benchState()->state;
    CallEngine& engine = state.calls().engine();
    auto remoteStream = std::make_shared<RtcMediaStream>(QStringLiteral("remote"));
    auto remoteTrack = std::make_shared<FakeMediaTrack>(QStringLiteral("video"), QStringLiteral("rv"));
    remoteStream->addTrack(remoteTrack);
    auto localStream = std::make_shared<RtcMediaStream>(QStringLiteral("local"));
    auto localTrack = std::make_shared<FakeMediaTrack>(QStringLiteral("video"), QStringLiteral("lv"));
    localStream->addTrack(localTrack);
    engine.remoteRenderer = std::make_shared<VideoRenderer>();
    engine.remoteRenderer->setSource(remoteStream);
    engine.localRenderer = std::make_shared<VideoRenderer>();
    engine.localRenderer->setSource(localStream);
    CallSession session;
    session.peer = QString::fromLatin1(kPeer);
    session.video = true;
    session.videoOn = true;
    session.connectedAt = Clock::instance().nowMs();
    engine.session = session;
    engine.phase = CallPhase::active;
    localTrack->pushFrame(frameOf(QColor(120, 90, 60)));

    QWidget window;
    window.resize(int(run.range(0)), int(run.range(1)));
    auto* overlay = new CallOverlay(state, nullptr, &window);
    overlay->setGeometry(window.rect());
    window.show();
    QApplication::processEvents();
    const QImage frames[] = {frameOf(QColor(40, 80, 160)), frameOf(QColor(160, 60, 40))};
    VideoSurface* remote = overlay->remoteSurface();
    int i = 0;
    for (auto _ : run) {
        remoteTrack->pushFrame(frames[i++ & 1]);
        remote->repaint();
    }
    run.counters["painted"] = remote->framesPainted();
    delete overlay;
    engine.phase = CallPhase::idle;
    engine.session.reset();
    engine.remoteRenderer.reset();
    engine.localRenderer.reset();
}
BENCHMARK(BM_OverlayRemoteFrame)->Args({420, 860})->Args({1280, 800})->Unit(benchmark::kMillisecond);

// ---- the live call

class NoRing final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

struct Side {
    QString account;
    std::shared_ptr<GstRtcBackend> backend;
    std::unique_ptr<CallEngine> engine;
    Side* peer = nullptr;
};

void makeSide(Side& side, const QString& account)
{
    GstRtcOptions options;
    options.audioSource = QStringLiteral("audiotestsrc is-live=true wave=sine freq=440");
    options.videoSource = QStringLiteral("videotestsrc is-live=true");
    options.audioSink = QStringLiteral("fakesink sync=false async=false");
    options.localAddresses = {QStringLiteral("127.0.0.1")};
    options.maxVideoHeight = 480;
    side.account = account;
    side.backend = std::make_shared<GstRtcBackend>(options);
    CallEngine::Callbacks callbacks;
    callbacks.sendCtl = [&side](const QString&, const Json& control) {
        const QByteArray bytes = json::dump(control);
        Side* to = side.peer;
        const QString from = side.account;
        QTimer::singleShot(0, [to, from, bytes] {
            if (to->engine)
                auto task = to->engine->handleCtl(from, json::parse(bytes));
        });
    };
    callbacks.iceServers = []() -> QCoro::Task<Json> { co_return Json::array(); };
    CallEngine::Options engineOptions;
    engineOptions.ringPlayer = std::make_unique<NoRing>();
    engineOptions.fallbackIceServers = Json::array();
    side.engine = std::make_unique<CallEngine>(side.backend, std::move(callbacks), std::move(engineOptions));
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The remote view, timing its own paints.
class TimedSurface : public VideoSurface {
public:
    double paintSeconds = 0;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QElapsedTimer timer;
        timer.start();
        VideoSurface::paintEvent(event);
        paintSeconds += double(timer.nsecsElapsed()) / 1e9;
        ++paints;
    }
};

int liveCall()
{
    QString missing;
    if (!GstRtcBackend::available(&missing)) {
        std::printf("live call skipped: GStreamer element missing: %s\n", qPrintable(missing));
        return 0;
    }
    const double seconds = qEnvironmentVariableIsSet("QUORVEL_CALL_BENCH_SECONDS")
        ? qEnvironmentVariable("QUORVEL_CALL_BENCH_SECONDS").toDouble()
        : 10.0;
    Side a;
    Side b;
    makeSide(a, QStringLiteral("aaaa"));
    makeSide(b, QStringLiteral("bbbb"));
    a.peer = &b;
    b.peer = &a;
    auto start = a.engine->startCall(QStringLiteral("bbbb"), true);
    if (!spinUntil([&] { return b.engine->phase == CallPhase::incoming; })) {
        std::printf("live call: the callee never rang\n");
        return 1;
    }
    auto accept = b.engine->accept();
    if (!spinUntil([&] {
            return b.engine->phase == CallPhase::active && b.engine->remoteRenderer
                && b.engine->remoteRenderer->frameCount() > 10;
        })) {
        std::printf("live call: no frames arrived\n");
        return 1;
    }
    QWidget window;
    window.resize(420, 860);
    auto* surface = new TimedSurface;
    surface->setParent(&window);
    surface->setGeometry(window.rect());
    surface->setShade(true);
    surface->setRenderer(b.engine->remoteRenderer);
    window.show();
    QApplication::processEvents();

    const int framesStart = b.engine->remoteRenderer->frameCount();
    const double threadStart = threadCpuSeconds();
    const double processStart = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(int(seconds * 1000));
    const double elapsed = double(wall.elapsed()) / 1000;
    const double thread = threadCpuSeconds() - threadStart;
    const double process = processCpuSeconds() - processStart;
    const int frames = b.engine->remoteRenderer->frameCount() - framesStart;
    const QSize size = b.engine->remoteRenderer->currentFrame().size();
    std::printf("live call: %d×%d, %d frames in %.1f s (%.1f fps), %d paints\n", size.width(), size.height(),
        frames, elapsed, frames / elapsed, surface->paints);
    std::printf("  paint per frame: %.3f ms\n",
        surface->paints ? surface->paintSeconds * 1000 / surface->paints : 0.0);
    std::printf("  interface thread per received frame: %.3f ms (%.1f %% of one core)\n",
        frames ? thread * 1000 / frames : 0.0, thread * 100 / elapsed);
    std::printf("  process (all threads, both sides): %.1f %% of one core\n", process * 100 / elapsed);
    a.engine->hangUp();
    spinUntil([&] { return b.engine->phase != CallPhase::active; }, 10'000);
    runFor(200);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const int live = liveCall();
    if (BenchState* held = benchState())
        QCoro::waitFor(held->state->shutdown());
    return live;
}
