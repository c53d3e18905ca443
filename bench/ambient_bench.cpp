// Cost of the ambient background at 1280 × 800: a whole frame (after a resize
// or a theme change) and a running frame, which repaints only the areas the
// particles cover. At 20 frames a second the running frame's time × 20 is the
// share of one core the backdrop takes.
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include "gui_bench_main.h"

#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"

namespace {


void BM_AmbientWholeFrame(benchmark::State& state)
{
    const auto particles = AmbientBackground::makeParticles();
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    double v = 0;
    for (auto _ : state) {
        QPainter p(&image);
        AmbientBackground::paintBackdrop(p, QSizeF(1280, 800), v, particles, Qt::black, 0.92);
        v += 0.001;
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_AmbientWholeFrame)->Unit(benchmark::kMillisecond);

void BM_AmbientRunningFrame(benchmark::State& state)
{
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    AmbientBackground backdrop(nullptr, true);
    backdrop.resize(1280, 800);
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    backdrop.render(&image); // builds the cached glow layer
    const auto particles = AmbientBackground::makeParticles();
    double v = 0;
    const double step = 50.0 / AmbientBackground::kLoopMs;
    for (auto _ : state) {
        const QRegion dirty = AmbientBackground::particleRegion(backdrop.size(), v, particles)
            + AmbientBackground::particleRegion(backdrop.size(), v + step, particles);
        backdrop.render(&image, QPoint(), dirty);
        v += step;
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_AmbientRunningFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runGuiBenchmarks(argc, argv);
}
