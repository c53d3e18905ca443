// The code scanner on 1280 × 720 camera frames: decoding a frame that holds a device-link code and one
// that holds none (both off the event loop, on the worker), and the event loop's own share of a frame:
// handing it to the worker, taking the result back and painting the preview. Targets: under 30 ms to
// decode, under 5 ms of main-thread time per frame.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include "gui_bench_main.h"

#include "core/json.h"
#include "widgets/code_scanner.h"
#include "widgets/quorvel_qr.h"

namespace {


const QString& linkCode()
{
    static const QString code = QString::fromStdString(Json{{"t", "quorvel-link"}, {"v", 1},
        {"rid", "Zx81_abcdefghijklmnopqrstuvwxyz0123"}, {"k", "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U="},
        {"r", "https://relay.quorvel.app"}}.dump());
    return code;
}

// A camera frame: a dim room, and (when `withCode`) the other screen's code held up, 300 px across.
QImage frame(bool withCode)
{
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient shade(0, 0, 1280, 720);
    shade.setColorAt(0, QColor(66, 70, 80));
    shade.setColorAt(1, QColor(24, 26, 32));
    p.fillRect(image.rect(), shade);
    if (withCode) {
        p.fillRect(QRect(470, 200, 340, 340), Qt::white);
        p.translate(490, 220);
        paintQuorvelQr(p, 300, linkCode(), Qt::black);
    }
    return image;
}

void BM_DecodeFrameWithCode(benchmark::State& state)
{
    const QImage image = frame(true);
    if (qrscan::decode(image) != QStringList{linkCode()}) {
        state.SkipWithError("the code was not read");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qrscan::decode(image));
}
BENCHMARK(BM_DecodeFrameWithCode)->Unit(benchmark::kMillisecond);

void BM_DecodeFrameWithoutCode(benchmark::State& state)
{
    const QImage image = frame(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(qrscan::decode(image));
}
BENCHMARK(BM_DecodeFrameWithoutCode)->Unit(benchmark::kMillisecond);

class HeldSource final : public FrameSource {
public:
    using FrameSource::FrameSource;
    void start() override { }
    void stop() override { }
};

// The event loop's time per frame: the frame handed over, the worker's result taken back and the
// preview painted. The worker's own time is left out.
void BM_MainThreadPerFrame(benchmark::State& state)
{
    CodeScanner::setSourceFactory([](QObject* parent) -> FrameSource* { return new HeldSource(parent); });
    CodeScanner scanner({});
    scanner.resize(420, 700);
    scanner.show();
    const QImage image = frame(false);
    QImage target(scanner.size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer clock;
    for (auto _ : state) {
        const int before = scanner.decodedFrames();
        qint64 mainNs = 0;
        clock.start();
        scanner.feed(image);
        mainNs += clock.nsecsElapsed();
        // The worker's time is not the event loop's: wait for it with the timing paused.
        while (scanner.decoding())
            QThread::yieldCurrentThread();
        clock.start();
        while (scanner.decodedFrames() == before)
            QApplication::processEvents();
        scanner.render(&target);
        mainNs += clock.nsecsElapsed();
        state.SetIterationTime(double(mainNs) / 1e9);
    }
    CodeScanner::setSourceFactory(nullptr);
}
BENCHMARK(BM_MainThreadPerFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runGuiBenchmarks(argc, argv);
}
