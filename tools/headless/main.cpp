// quorvel-headless: one application state without a window, driven by JSON lines on standard input.
// See headless_client.h for the protocol.
#include "headless_client.h"

#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "core/clock.h"
#include "data/data_folder_lock.h"
#include "data/file_secure_store_backend.h"
#include "data/secure_store_backend.h"
#include "push/recording_notification_backend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Calls in a headless client ring silently.
class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

void writeLine(const Json& line)
{
    const QByteArray text = json::dump(line);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usageError(const QString& message)
{
    std::fprintf(stderr, "quorvel-headless: %s\n", qPrintable(message));
    std::exit(2);
}

// Ends a run that cannot start on its data folder: the reason as an event line for whoever drives
// the client and on standard error, exit status 3.
[[noreturn]] void refuse(const QString& code, const QString& message)
{
    writeLine(Json{{"event", "refused"}, {"code", code}, {"error", message}});
    std::fprintf(stderr, "quorvel-headless: %s\n", qPrintable(message));
    std::fflush(stderr);
    std::_Exit(3);
}

// The system's clock with its wall time moved by a fixed amount: a machine whose clock was set back
// or forward. Timers and the monotonic clock are the system's.
class ShiftedClock final : public Clock {
public:
    explicit ShiftedClock(qint64 shiftMs)
        : m_shiftUs(shiftMs * 1000)
    {
    }
    qint64 nowUs() const override { return m_system.nowUs() + m_shiftUs; }
    qint64 monotonicMs() const override { return m_system.monotonicMs(); }
    quint64 scheduleCallback(qint64 delayMs, std::function<void()> callback) override
    {
        return m_system.scheduleCallback(delayMs, std::move(callback));
    }
    void cancelCallback(quint64 id) override { m_system.cancelCallback(id); }

private:
    SystemClock m_system;
    qint64 m_shiftUs;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-headless"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs one Quorvel application state from a data folder. Commands arrive as JSON lines on standard "
        "input ({\"id\":1,\"cmd\":\"generateIdentity\"}); answers and events leave as JSON lines on standard "
        "output. The secure store is a file in the data folder, readable by its owner only."));
    parser.addHelpOption();
    const QCommandLineOption dataOption(
        QStringLiteral("data"), QStringLiteral("The data folder."), QStringLiteral("folder"));
    const QCommandLineOption relayOption(QStringLiteral("relay"),
        QStringLiteral("The relay's base URL (the default relay of this client)."), QStringLiteral("url"));
    const QCommandLineOption clockShiftOption(QStringLiteral("clock-shift-ms"),
        QStringLiteral("Moves this run's wall clock by the milliseconds given (negative: back)."),
        QStringLiteral("ms"));
    parser.addOption(dataOption);
    parser.addOption(relayOption);
    parser.addOption(clockShiftOption);
    parser.process(app);
    if (!parser.isSet(dataOption) || !parser.isSet(relayOption))
        usageError(QStringLiteral("--data and --relay are required (see --help)"));
    std::unique_ptr<ShiftedClock> shiftedClock;
    if (parser.isSet(clockShiftOption)) {
        bool ok = false;
        const qint64 shiftMs = parser.value(clockShiftOption).toLongLong(&ok);
        if (!ok)
            usageError(QStringLiteral("--clock-shift-ms takes a whole number of milliseconds"));
        shiftedClock = std::make_unique<ShiftedClock>(shiftMs);
        Clock::setInstance(shiftedClock.get());
    }

    const QString data = QDir(parser.value(dataOption)).absolutePath();
    if (!QDir().mkpath(data))
        usageError(QStringLiteral("cannot create %1").arg(data));
    // One copy per data folder: a second one (or the desktop program on it) would advance the same
    // sessions. Claimed before anything in the folder is read or changed.
    DataFolderLock folderLock;
    switch (folderLock.take(data)) {
    case DataFolderLock::Outcome::held:
        break;
    case DataFolderLock::Outcome::inUse:
        refuse(QStringLiteral("data_folder_in_use"),
            QStringLiteral("Quorvel is already running with the data folder %1. Close the other copy, then "
                           "start again.")
                .arg(data));
    case DataFolderLock::Outcome::notWritable:
        refuse(QStringLiteral("data_folder_not_writable"),
            QStringLiteral("Quorvel cannot write to its data folder %1 (%2). Nothing in it was changed. Make "
                           "the folder writable (free some disk space, fix its permissions or mount it "
                           "read-write), or give --data a folder it can write, then start again.")
                .arg(data, folderLock.reason()));
    }
    QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString exports = data + QStringLiteral("/exports");
    QDir().mkpath(exports);

    AppEnvironment env;
    env.dataDir = data;
    env.tempDir = exports;
    const QString storePath = data + QStringLiteral("/secure-store.json");
    env.secureStoreBackend = [storePath] { return std::make_unique<FileSecureStoreBackend>(storePath); };
    env.defaultRelayUrl = parser.value(relayOption);
    env.notifications = std::make_shared<RecordingNotificationBackend>();
    env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
    // Calls run on the in-memory call stack: no camera, microphone or network media.
    env.rtcBackend = std::make_shared<FakeRtcBackend>();

    HeadlessClient client(std::move(env), writeLine);
    QObject::connect(&client, &HeadlessClient::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    client.start();

    // Standard input is read on its own thread; each line is handled on the event loop. The end of the
    // input quits like the "quit" command.
    std::thread reader([&client] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QByteArray bytes = QByteArray::fromStdString(line);
            QMetaObject::invokeMethod(
                &client, [&client, bytes] { client.handleLine(bytes); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            &client, [&client] { client.handleLine(QByteArrayLiteral("{\"id\":null,\"cmd\":\"quit\"}")); },
            Qt::QueuedConnection);
    });
    reader.detach();
    const int status = app.exec();
    // The loop ends only once the state is shut down (the "quit" answer goes out after that), so its
    // data is on disk. The process ends here, without the teardown that runs at exit: the thread
    // pools' last threads may still be running their own clean-up while the libraries' finalisers run,
    // which corrupts the heap now and then, and the reader thread is still blocked on the input with a
    // reference to the client.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
