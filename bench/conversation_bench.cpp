// The conversation screen on a conversation of 100,000 messages (offscreen): the time from opening
// the screen to its first painted frame, the time to paint one scroll frame, and the resident memory
// the open conversation adds to the booted application. Prints the medians and the memory figures.
//   QT_QPA_PLATFORM=offscreen build/bench/conversation_bench
#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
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

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kMessages = 100'000;
constexpr int kOpenRuns = 15;
constexpr int kScrollFrames = 300;

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Counts paint events of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);

    QTemporaryDir dir;
    const QString dataDir = dir.path() + QStringLiteral("/data");
    const QString phrase = QuorvelIdentity::generate().mnemonic();
    {
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        Conversation c(Contact{QStringLiteral("c1000"), QStringLiteral("Ava"), QStringLiteral("ava"), false,
                           QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"), false},
            {});
        c.messages.reserve(kMessages);
        for (int i = 0; i < kMessages; ++i) {
            Message m(QStringLiteral("m%1").arg(2000 + i),
                i % 7 == 0
                    ? QStringLiteral("a longer message %1 that wraps over a few lines in the bubble, about "
                                     "lunch plans, the weather and a film worth seeing this week")
                          .arg(i)
                    : QStringLiteral("message %1").arg(i),
                i % 2 == 0, QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000));
            m.wireId = QStringLiteral("w%1").arg(i);
            m.status = MessageStatus::read;
            m.readReceiptSent = true;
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
    if (state.conversations().all().isEmpty()) {
        std::fprintf(stderr, "the conversation did not load\n");
        return 1;
    }

    QWidget window;
    window.resize(480, 900);
    auto* navigator = new Navigator(&window);
    navigator->setGeometry(window.rect());
    navigator->setAnimationsEnabled(false);
    AppScope::attach(&window, &state);
    window.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const qint64 idleKb = residentKb();

    std::vector<double> openMs;
    std::vector<double> frameMs;
    qint64 openKb = 0;
    for (int run = 0; run < kOpenRuns; ++run) {
        PaintCounter counter;
        QElapsedTimer timer;
        timer.start();
        auto* screen = new ChatDetailScreen(state, QStringLiteral("c1000"));
        screen->list()->viewport()->installEventFilter(&counter);
        navigator->push(screen);
        while (counter.paints == 0 && timer.elapsed() < 10'000)
            QCoreApplication::processEvents();
        openMs.push_back(double(timer.nsecsElapsed()) / 1e6);

        if (run == kOpenRuns - 1) {
            // Scroll frames: move 90 px at a time through the loaded pages and back, painting each.
            MessageListView* list = screen->list();
            double offset = 0;
            double step = 90;
            for (int frame = 0; frame < kScrollFrames; ++frame) {
                if (offset + step > list->maxExtent() || offset + step < 0)
                    step = -step;
                offset += step;
                QElapsedTimer paint;
                paint.start();
                list->jumpToOffset(offset);
                list->viewport()->repaint();
                frameMs.push_back(double(paint.nsecsElapsed()) / 1e6);
                QCoreApplication::processEvents();
            }
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            openKb = residentKb();
        }
        screen->removeEventFilter(&counter);
        navigator->pop();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    std::printf(
        "conversation of %d messages (%lld loaded at open)\n", kMessages, qlonglong(MessageStore::kPageSize));
    std::printf("open to first painted frame: median %.2f ms, first (cold) %.2f ms, over %d opens\n",
        median(openMs), openMs.front(), kOpenRuns);
    std::printf("one scroll frame: median %.3f ms, max %.3f ms, over %d frames\n", median(frameMs),
        *std::max_element(frameMs.begin(), frameMs.end()), kScrollFrames);
    std::printf("resident memory: idle app %.1f MB, with the conversation open %.1f MB, delta %.1f MB\n",
        idleKb / 1024.0, openKb / 1024.0, (openKb - idleKb) / 1024.0);
    QCoro::waitFor(state.shutdown());
    return 0;
}
