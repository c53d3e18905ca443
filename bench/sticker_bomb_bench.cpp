// A chat of twelve hostile stickers (offscreen): each a WebP of a few kilobytes whose canvas is
// 5,700 × 5,700 (130 MB once decoded), as a peer can send them. Opens the conversation screen tall
// enough to show all twelve and waits until every sticker has been decoded or refused. Prints the
// peak resident memory of the process from the screen's opening on (target: under 150 MiB), the
// resident size before and after, the time until every sticker was settled, and the machine's load.
//   QT_QPA_PLATFORM=offscreen build/bench/sticker_bomb_bench
#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "crypto/media_crypto.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "push/recording_notification_backend.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/message_list.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"

#include "process_memory.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <memory>

namespace {

using benchmem::resetPeak;
using benchmem::statusMb;

constexpr int kStickers = 12;
// At four bytes a pixel one canvas is 5,700 × 5,700 × 4 = 129,960,000 bytes, about 124 MiB, so
// twelve held at full size would need about 1,487 MiB. A single full decode already comes near the
// 150 MiB target once the idle size is added.
constexpr int kCanvas = 5700;

// Both coroutines finish as soon as they are called, so nothing that awaits the player is held up
// and no sound device is needed.
class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

// The bomb: one flat colour over the whole canvas compresses to almost nothing.
QByteArray bombSticker()
{
    QImage canvas(kCanvas, kCanvas, QImage::Format_RGB32);
    canvas.fill(QColor(250, 200, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The WebP writer is an image plugin that a Qt installation can lack; save then returns false
    // and the run ends here instead of measuring empty stickers.
    if (!canvas.save(&buffer, "WEBP", 100))
        qFatal("this Qt cannot write WebP");
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    // This must come before QApplication, whose constructor picks the platform plugin. A platform
    // the caller has set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);

    QTemporaryDir dir;
    const QString dataDir = dir.path() + QStringLiteral("/data");
    const QString media = dataDir + QStringLiteral("/quorvel/media");
    // QFile::open creates no parent folders, so the folder has to exist before the stickers are
    // written.
    QDir().mkpath(media);
    const QString phrase = QuorvelIdentity::generate().mnemonic();
    const QByteArray bomb = bombSticker();
    {
        // The block ends this store's life before AppState opens the same folder: seeded, closed
        // and idle first. Its key derives from the phrase that later goes into the secure store,
        // so the two must stay the same.
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        Conversation c(Contact{QStringLiteral("c1000"), QStringLiteral("Ava"), QStringLiteral("ava"), false,
                           QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"), false},
            {});
        for (int i = 0; i < kStickers; ++i) {
            // Each sticker keeps the key returned by its own seal call; blob and key belong
            // together and cannot be swapped between messages.
            const SealedMedia sealed = MediaCrypto::seal(bomb);
            const QString path = media + QStringLiteral("/sticker%1.enc").arg(i);
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(sealed.blob) != sealed.blob.size())
                qFatal("cannot write the stickers");
            Message m(QStringLiteral("m%1").arg(2000 + i), QString(), false,
                QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000));
            m.wireId = QStringLiteral("w%1").arg(i);
            m.status = MessageStatus::read;
            m.mediaKind = MediaKind::sticker;
            m.mediaPath = path;
            m.mediaKey = sealed.keyB64;
            m.contentType = QStringLiteral("image/webp");
            // The size of the WebP itself, not of the sealed blob on disk.
            m.mediaSize = bomb.size();
            c.messages.append(m);
        }
        QCoro::waitFor(store.seedAll({c}));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }

    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = dir.path() + QStringLiteral("/tmp");
    // The factory captures the shared items, so every backend it makes sees the phrase and the
    // accepted terms entered above.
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
    // Running out of the 60 seconds is not an error in itself; the check for an empty conversation
    // list below decides.
    while (!state.dataReady() && boot.elapsed() < 60'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (state.conversations().all().isEmpty()) {
        std::fprintf(stderr, "the conversation did not load\n");
        return 1;
    }

    // Declared after the state, so it is destroyed first, and its screens never outlive the state
    // they refer to.
    QWidget window;
    // 4,000 pixels over twelve stickers leaves about 333 for each.
    window.resize(480, 4000); // every sticker in view at once
    auto* navigator = new Navigator(&window);
    navigator->setGeometry(window.rect());
    navigator->setAnimationsEnabled(false);
    AppScope::attach(&window, &state);
    window.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const double idleMb = statusMb("VmRSS:");
    // Encoding the sticker held a whole canvas in this same process. Without a fresh start here,
    // the peak printed at the end could be that one and not the chat's.
    resetPeak();

    QElapsedTimer timer;
    timer.start();
    auto* screen = new ChatDetailScreen(state, QStringLiteral("c1000"));
    navigator->push(screen);
    MessageListView* list = screen->list();
    const QList<Message>& messages
        = state.conversations().conversationById(QStringLiteral("c1000"))->messages;
    // Settled: every sticker asked for and none still decoding.
    const auto settled = [&] {
        int asked = 0;
        for (const Message& m : messages)
            asked += list->pictureRequested(m.id) ? 1 : 0;
        // Both halves are needed: before the first request nothing is pending either, so the
        // second alone would be true at once. With twelve asked for and three still decoding, the
        // wait goes on.
        return asked == kStickers && list->picturesPending() == 0;
    };
    // Each turn paints at once and then lets finished work come in through the event loop. After
    // two minutes the loop gives up, and the report says "NOT settled".
    while (!settled() && timer.elapsed() < 120'000) {
        list->viewport()->repaint();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Taken before the extra passes below, so they do not count; building the screen does.
    const double settleMs = double(timer.nsecsElapsed()) / 1e6;
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    int shown = 0;
    // A refused sticker is settled but has no picture, so this count can be below twelve in a
    // completed run.
    for (const Message& m : messages)
        shown += list->pictureFor(m).isNull() ? 0 : 1;

    QFile loadavg(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadavg.open(QIODevice::ReadOnly) ? loadavg.readAll().trimmed() : QByteArray("?");
    std::printf("twelve stickers of %d x %d in %lld bytes each: %s after %.0f ms, %d shown\n", kCanvas,
        kCanvas, qlonglong(bomb.size()), settled() ? "settled" : "NOT settled", settleMs, shown);
    std::printf("resident memory: idle %.1f MiB, with the chat open %.1f MiB, peak %.1f MiB (target < 150)\n",
        idleMb, statusMb("VmRSS:"), statusMb("VmHWM:"));
    std::printf("load average: %s\n", load.constData());
    // The memory figures are read above, while the chat is still open. The list belongs to the
    // screen and must not be used from here on.
    navigator->pop();
    QCoro::waitFor(state.shutdown());
    return 0;
}
