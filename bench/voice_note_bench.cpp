// A 60 s voice note: what recording costs of one core, and how long a received note takes to start
// playing. Prints both figures.
//   QT_QPA_PLATFORM=offscreen build/bench/voice_note_bench
//
// Recording: this machine has no microphone, so the recorder's encoding chain with the recorder's
// settings (AAC-LC in MPEG-4, 128 kbit/s, 44.1 kHz, two channels) is run over 60 s of generated
// sound as fast as it goes; the processor time it takes, over the 60 s the recording lasts, is the
// share of one core that recording that note costs. Playback: the conversation's shared player is
// asked to play a sealed received note (the private plain copy made, the player loaded and started),
// timed until the player reports that it plays.
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "push/recording_notification_backend.h"
#include "screens/conversation/voice_playback.h"
#include "state/app_state.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaPlayer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QCoroTask>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr int kRecordRuns = 3;
constexpr int kPlayRuns = 11;

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

double childCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Encodes `seconds` of tone as the recorder would; false when GStreamer is missing or fails.
bool encode(const QString& path, int seconds)
{
    QProcess gst;
    gst.start(QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")),
        {QStringLiteral("-q"), QStringLiteral("audiotestsrc"),
            QStringLiteral("num-buffers=%1").arg(seconds * 10), QStringLiteral("samplesperbuffer=4410"),
            QStringLiteral("!"), QStringLiteral("audio/x-raw,rate=44100,channels=2"), QStringLiteral("!"),
            QStringLiteral("voaacenc"), QStringLiteral("bitrate=128000"), QStringLiteral("!"),
            QStringLiteral("mp4mux"), QStringLiteral("!"), QStringLiteral("filesink"),
            QStringLiteral("location=") + path});
    return gst.waitForFinished(120'000) && gst.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("note.m4a"));

    std::vector<double> shares;
    for (int run = 0; run < kRecordRuns; ++run) {
        const double before = childCpuSeconds();
        if (!encode(clip, kSeconds)) {
            std::fprintf(stderr, "gst-launch-1.0 with voaacenc and mp4mux is needed\n");
            return 1;
        }
        shares.push_back(100 * (childCpuSeconds() - before) / kSeconds);
    }

    const QString dataDir = dir.path() + QStringLiteral("/data");
    const QString phrase = QuorvelIdentity::generate().mnemonic();
    {
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QCoro::waitFor(store.seedAll(
            {Conversation(Contact{QStringLiteral("c1000"), QStringLiteral("Ava"), QStringLiteral("ava"),
                              false, QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"), false},
                {})}));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:1");
    env.notifications = std::make_shared<RecordingNotificationBackend>();
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    AppState state(env);
    auto loading = state.loadSettings();
    QElapsedTimer boot;
    boot.start();
    while (!state.dataReady() && boot.elapsed() < 60'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    QFile file(clip);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const std::optional<SealedFile> sealed
        = QCoro::waitFor(state.storage().sealAndWrite(QStringLiteral("note.m4a"), file.readAll()));
    if (!sealed) {
        std::fprintf(stderr, "the note could not be sealed\n");
        return 1;
    }
    Message note(QStringLiteral("v1"), QString(), false, QDateTime::currentDateTimeUtc());
    note.mediaKind = MediaKind::voice;
    note.mediaPath = sealed->path;
    note.mediaKey = sealed->keyB64;

    std::vector<double> startMs;
    for (int run = 0; run < kPlayRuns; ++run) {
        VoicePlayback playback(state);
        // As the card does: shown first (its duration read, the player made), then tapped.
        QElapsedTimer shown;
        shown.start();
        while (playback.shown(note).durationMs == 0 && shown.elapsed() < 10'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QElapsedTimer timer;
        timer.start();
        playback.toggle(note);
        while (timer.elapsed() < 10'000
            && !(playback.player() && playback.player()->playbackState() == QMediaPlayer::PlayingState
                && playback.player()->mediaStatus() == QMediaPlayer::BufferedMedia))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        startMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        playback.toggle(note); // pause
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    std::printf("recording a %d s note: %.2f %% of one core (median of %d; runs:", kSeconds, median(shares),
        kRecordRuns);
    for (double share : shares)
        std::printf(" %.2f", share);
    std::printf(")\n");
    std::printf(
        "starting playback of a received %d s note: median %.1f ms, first (cold) %.1f ms, max %.1f ms "
        "over %d starts\n",
        kSeconds, median(startMs), startMs.front(), *std::max_element(startMs.begin(), startMs.end()),
        kPlayRuns);
    QCoro::waitFor(state.shutdown());
    return 0;
}
