// The diagnostics screen: opening it on a full log (3,000 events, built, laid out and painted once at
// 460 × 900; target under 30 ms), then the processor time a stream of 1,000 new events a second
// costs the open screen beyond what logging them costs without it (target under 5 % of one core).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>

#include "diag/event_log.h"
#include "screens/settings/diagnostics_screen.h"
#include "theme/quorvel_theme.h"

namespace {

QApplication& app()
{
    static int argc = 1;
    static char name[] = "diagnostics_bench";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: its devices must not outlive it in the exit handlers.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

void logOne(EventLog& log, int i)
{
    if (i % 3 == 0)
        log.log(QStringLiteral("relay"), QStringLiteral("frame_in"));
    else
        log.log(QStringLiteral("msg"), QStringLiteral("stored"),
            Json{{"from", "ab12cd"}, {"n", i}, {"ok", true}});
}

EventLog& fullLog()
{
    static EventLog* log = [] {
        auto* l = new EventLog;
        for (int i = 0; i < EventLog::kRingSize; ++i)
            logOne(*l, i);
        return l;
    }();
    return *log;
}

void BM_DiagnosticsOpen(benchmark::State& state)
{
    app();
    EventLog& log = fullLog();
    QImage frame(460, 900, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        DiagnosticsScreen screen(log, nullptr);
        screen.resize(460, 900);
        screen.render(&frame);
        benchmark::DoNotOptimize(screen.model()->rowCount());
    }
}
BENCHMARK(BM_DiagnosticsOpen)->Unit(benchmark::kMillisecond);

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Logs 1,000 events a second for `seconds`, with the screen shown or not; the processor seconds used.
double streamCpu(bool withScreen, double seconds)
{
    EventLog log;
    for (int i = 0; i < EventLog::kRingSize; ++i)
        logOne(log, i);
    std::unique_ptr<DiagnosticsScreen> screen;
    if (withScreen) {
        screen = std::make_unique<DiagnosticsScreen>(log, nullptr);
        screen->resize(460, 900);
        screen->show();
        QApplication::processEvents();
    }
    QElapsedTimer wall;
    wall.start();
    qint64 logged = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Catches up with the wall clock: exactly 1,000 a second however the timer fires.
        const qint64 due = wall.elapsed();
        while (logged < due)
            logOne(log, int(logged++));
    });
    tick.start(10);
    const double start = cpuSeconds();
    QTimer::singleShot(int(seconds * 1000), qApp, &QApplication::quit);
    QApplication::exec();
    return cpuSeconds() - start;
}

} // namespace

int main(int argc, char** argv)
{
    app();
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    constexpr double kSeconds = 10;
    const double without = streamCpu(false, kSeconds);
    const double with = streamCpu(true, kSeconds);
    std::printf("1000 events/s for %.0f s: %.1f %% of one core without the screen, %.1f %% with it; "
                "the screen costs %.1f %%\n",
        kSeconds, 100 * without / kSeconds, 100 * with / kSeconds, 100 * (with - without) / kSeconds);
    std::fflush(stdout);
    return 0;
}
