// Hostile pictures against the paths a received picture takes: the bubble (decoded at the bubble's
// size), full screen (whole), a profile picture, and the GIF player. Each file and path runs in a
// process of its own, three times, capped at 20 s of CPU; printed are that process's peak resident
// memory, its CPU time and the interface thread's CPU time, beside a 64 × 64 control and two real
// pictures (a 12-megapixel photo, a GIF of 100 frames at 480 × 480). Targets: 150 MiB, 1 s.
//   QT_QPA_PLATFORM=offscreen build/bench/picture_bomb_bench [runs]
#include "core/clock.h"
#include "screens/conversation/gif_player.h"
#include "widgets/avatar.h"
#include "widgets/picture_decoder.h"

#include "../tests/support/gif_bytes.h"
#include "../tests/support/picture_bombs.h"
#include "process_memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kCpuCapSeconds = 20;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Waits (on the event loop) until `done`, for at most 10 s of wall time, sleeping between looks so
// that the wait itself costs no CPU.
template <typename Done> void spin(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// One file through one path, in this process; prints one line of figures.
int measure(const QString& file, const QString& path)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray bytes = in.readAll();
    QImage shown;
    QString note;
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    benchmem::resetPeak();
    const double startRss = benchmem::statusMb("VmRSS:");
    const double startCpu = processCpuMs();
    const double startUi = threadCpuMs();
    if (path == QLatin1String("bubble")) {
        shown = picture::decode(bytes, picture::Kind::photo, QSize(440, 440));
    } else if (path == QLatin1String("full")) {
        shown = picture::decode(bytes, picture::Kind::photo);
    } else if (path == QLatin1String("avatar")) {
        AvatarPhoto photo(file, ImageFit::cover, {});
        spin([&] { return photo.state() != AvatarPhoto::State::pending; });
        shown = photo.picture();
    } else if (path == QLatin1String("gif")) {
        FakeClock clock;
        GifPlayer player(bytes, &clock);
        int frames = 0;
        QObject::connect(&player, &GifPlayer::frameChanged, [&] { ++frames; });
        player.setRunning(true);
        // Up to a hundred frames, each waited for after its delay.
        for (int step = 0; step < 100; ++step) {
            const int before = frames;
            clock.advance(1000);
            spin([&] { return frames > before; });
            if (frames == before)
                break;
        }
        shown = player.currentFrame();
        note = QStringLiteral(" %1 frames").arg(frames);
    }
    const double cpu = processCpuMs() - startCpu;
    const double ui = threadCpuMs() - startUi;
    std::printf("    peak %7.1f MiB (from %5.1f)  cpu %8.0f ms  interface thread %8.0f ms  %s%s\n",
        benchmem::statusMb("VmHWM:"), startRss, cpu, ui,
        shown.isNull() ? "refused" : qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())),
        qPrintable(note));
    std::fflush(stdout);
    return 0;
}

// Runs `measure` in a child process capped at kCpuCapSeconds of CPU.
void runChild(const char* self, const QString& file, const QString& path)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGXCPU at the cap, SIGKILL a few seconds later if that is caught.
        const rlimit cap{kCpuCapSeconds, kCpuCapSeconds + 5};
        setrlimit(RLIMIT_CPU, &cap);
        const QByteArray f = file.toLocal8Bit();
        const QByteArray p = path.toLocal8Bit();
        execl(self, self, "--measure", f.constData(), p.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        std::printf("    killed by signal %d (%s)\n", WTERMSIG(status),
            WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL ? "over the CPU cap" : "crashed");
    else if (WEXITSTATUS(status) != 0)
        std::printf("    exited with %d\n", WEXITSTATUS(status));
}

struct Sample {
    const char* name;
    QByteArray bytes;
    QStringList paths;
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && qstrcmp(argv[1], "--measure") == 0) {
        QApplication app(argc, argv);
        return measure(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QStringList stills{QStringLiteral("bubble"), QStringLiteral("full"), QStringLiteral("avatar")};
    const QStringList moving{QStringLiteral("bubble"), QStringLiteral("gif")};
    QList<QColor> colours;
    for (int i = 0; i < 100; ++i)
        colours << QColor::fromHsv(i * 3, 200, 200);
    std::vector<Sample> samples;
    samples.push_back({"control: PNG 64 x 64", bombs::encoded(QSize(64, 64), "PNG"), stills});
    samples.push_back({"PNG 16 x 16 with 100 zTXt chunks", bombs::pngTextBomb(100), stills});
    samples.push_back(
        {"progressive JPEG 4096 x 4096, 20,000 scans", bombs::progressiveJpegBomb(4096, 20'000), stills});
    samples.push_back(
        {"progressive JPEG 8000 x 8000, 20,000 scans", bombs::progressiveJpegBomb(8000, 20'000), stills});
    samples.push_back({"GIF with a 5700 x 5700 screen", bombs::gifCanvasBomb(5700), moving});
    samples.push_back({"lossless WebP 8000 x 8000", bombs::encoded(QSize(8000, 8000), "WEBP", 100, false), stills});
    samples.push_back({"camera JPEG 4000 x 3000", bombs::encoded(QSize(4000, 3000), "JPEG", 90), stills});
    samples.push_back({"GIF 480 x 480, 100 frames", testgif::animated(480, 480, colours, 4), moving});
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        const QString file = dir.filePath(QStringLiteral("sample%1").arg(i));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(sample.bytes) != sample.bytes.size())
            qFatal("cannot write the samples");
        out.close();
        std::printf("%s (%lld bytes)\n", sample.name, qlonglong(sample.bytes.size()));
        for (const QString& path : sample.paths) {
            std::printf("  %s\n", qPrintable(path));
            for (int run = 0; run < runs; ++run)
                runChild(argv[0], file, path);
        }
    }
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadavg.open(QIODevice::ReadOnly) ? loadavg.readAll().trimmed() : QByteArray("?");
    std::printf("load average: %s\n", load.constData());
    return 0;
}
