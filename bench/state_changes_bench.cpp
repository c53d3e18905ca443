// What a change of the application state costs the interface: a text received into a conversation of
// 100,000 stored messages, the peer's typing notice and the peer's presence. Each runs with three sets
// of screens:
//   0  none (the state's own work),
//   1  the chat list,
//   2  the chat list with the conversation open above it,
// in a window as the program holds its screens: its style, over its backdrop (still, as in calm
// mode, so that no frame of the animation falls into a pass).
// Two figures for each:
//   BM_*Delivery  the delivery of the change to the screens and their models' updates alone: the time
//                 from the first subscriber to the last over every batch the change caused (manual
//                 time; "deliver_cpu_us" is the main thread's CPU time over the same spans);
//   BM_*Pass      the whole pass: the change taken in, delivered and painted (four passes of the
//                 event loop, with the wake-ups of the store's thread that come back in them). Its
//                 CPU figure is the main thread's, so that the interface's share is the figure of 2
//                 less that of 0; "batches" and "repaints" (update requests of the window) per change
//                 show that the delivery and the painting fell inside the pass, and "deliver_us" and
//                 "deliver_cpu_us" are the delivery's share of it, timed as BM_*Delivery times it.
// Targets: under 1 ms of main-thread work for the received text, under 0.2 ms for the typing notice.
//   QT_QPA_PLATFORM=offscreen build/bench/state_changes_bench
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
#include "screens/chats/chat_list_screen.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/message_list.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/chats/messenger_test_seam.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/conversation_book_test_seam.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

constexpr int kMessages = 100'000;
constexpr const char* kPeer = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kConversation = "c1000";

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

qint64 wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Times the deliveries of batches: one subscriber before the screens', one after them.
struct DeliveryProbe {
    StateChanges::Subscription first;
    StateChanges::Subscription last;
    qint64 startWall = 0;
    qint64 startCpu = 0;
    qint64 wall = 0;
    qint64 cpu = 0;
    int batches = 0;

    void clear()
    {
        wall = 0;
        cpu = 0;
        batches = 0;
    }
};

// Counts the window's update requests: each one paints what was marked changed since the last.
class RepaintCounter final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

// A booted state over a stored conversation of kMessages messages, and a window to show screens in.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    RepaintCounter repaints; // before the window, which it watches
    std::unique_ptr<QWidget> window;
    Navigator* navigator = nullptr;
    DeliveryProbe probe;
    int received = 0;

    bool boot()
    {
        const QString dataDir = dir.path() + QStringLiteral("/data");
        const QString phrase = QuorvelIdentity::generate().mnemonic();
        {
            MessageStore store(dataDir);
            QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
            Conversation c(Contact{QString::fromLatin1(kConversation), QStringLiteral("Ava"),
                               QStringLiteral("ava"), false, QString::fromLatin1(kPeer), false},
                {});
            c.messages.reserve(kMessages);
            for (int i = 0; i < kMessages; ++i) {
                Message m(QStringLiteral("m%1").arg(2000 + i), QStringLiteral("message %1").arg(i),
                    i % 2 == 0, QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000));
                m.wireId = QStringLiteral("w%1").arg(i);
                m.status = MessageStatus::read;
                m.readReceiptSent = true;
                c.messages.append(m);
            }
            QList<Conversation> all{c};
            // A few more chats, so that the chat list has rows to keep.
            for (int i = 0; i < 30; ++i) {
                const QString account
                    = QStringLiteral("1c2d3e4f-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
                Conversation other(
                    Contact{QStringLiteral("c%1").arg(2000 + i), QStringLiteral("Friend %1").arg(i),
                        QStringLiteral("friend%1").arg(i), false, account, false},
                    {});
                Message m(QStringLiteral("o%1").arg(i), QStringLiteral("hello %1").arg(i), false,
                    QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 1000));
                m.wireId = QStringLiteral("ow%1").arg(i);
                other.messages.append(m);
                all.append(other);
            }
            QCoro::waitFor(store.seedAll(all));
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
        state = std::make_unique<AppState>(env);
        auto loading = state->loadSettings();
        QElapsedTimer boot;
        boot.start();
        while (!state->dataReady() && boot.elapsed() < 60'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (state->conversations().all().isEmpty())
            return false;
        // Subscribed before any screen, so that it runs first in every delivery.
        probe.first = state->changes().subscribe([this](const StateChangeBatch&) {
            probe.startWall = wallNs();
            probe.startCpu = threadCpuNs();
        });
        QuorvelThemeController::instance().applyToApplication(); // the program's style, its scroll bars
        navigator = new Navigator;
        navigator->setAnimationsEnabled(false);
        window = std::make_unique<AmbientBackground>(navigator, true);
        window->resize(480, 900);
        AppScope::attach(window.get(), state.get());
        window->installEventFilter(&repaints);
        window->show();
        settle();
        return true;
    }

    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    // Shows the screens of a set (see the head of the file).
    void showScreens(int set)
    {
        while (Route* route = navigator->top())
            navigator->removeRoute(route);
        settle();
        // The pages of the set before go now, not at some later pass: hidden, they would still hear
        // of every change.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (set >= 1)
            navigator->push(new ChatsScreen(*state));
        if (set >= 2)
            navigator->push(new ChatDetailScreen(*state, QString::fromLatin1(kConversation)));
        for (int i = 0; i < 20; ++i)
            settle();
        // After the screens' subscriptions, so that it runs last.
        probe.last = state->changes().subscribe([this](const StateChangeBatch&) {
            probe.wall += wallNs() - probe.startWall;
            probe.cpu += threadCpuNs() - probe.startCpu;
            ++probe.batches;
        });
        probe.clear();
    }

    void receiveOne()
    {
        const int n = received++;
        auto task = MessengerTestSeam::takeInText(state->messenger(), QString::fromLatin1(kPeer),
            QStringLiteral("bench-%1").arg(n), QStringLiteral("received %1").arg(n));
        QCoro::waitFor(std::move(task));
        settle();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The changes timed: each takes one in and lets the loop pass until it has been delivered and painted.
void receiveText(Fixture& f)
{
    f.receiveOne();
}

void typingNotice(Fixture& f)
{
    static bool on = true;
    MessengerTestSeam::takeInTyping(f.state->messenger(), QString::fromLatin1(kPeer), on);
    on = !on;
    Fixture::settle();
}

void presenceReport(Fixture& f)
{
    static bool online = true;
    ConversationBookTestSeam::takeInPresence(f.state->conversations(), QString::fromLatin1(kPeer), online,
        QDateTime::currentDateTime().addSecs(-300));
    online = !online;
    Fixture::settle();
}

// The whole pass of each change: taken in, delivered, painted.
void runPass(benchmark::State& bench, void (*change)(Fixture&))
{
    Fixture& f = fixture();
    f.showScreens(int(bench.range(0)));
    const int repaintsBefore = f.repaints.count;
    for (auto _ : bench)
        change(f);
    bench.counters["batches"]
        = benchmark::Counter(double(f.probe.batches), benchmark::Counter::kAvgIterations);
    bench.counters["deliver_us"]
        = benchmark::Counter(double(f.probe.wall) / 1e3, benchmark::Counter::kAvgIterations);
    bench.counters["deliver_cpu_us"]
        = benchmark::Counter(double(f.probe.cpu) / 1e3, benchmark::Counter::kAvgIterations);
    bench.counters["repaints"]
        = benchmark::Counter(double(f.repaints.count - repaintsBefore), benchmark::Counter::kAvgIterations);
    bench.counters["loaded"] = double(f.state->conversations().all().front().messages.size());
}

// Only the delivery to the subscribers and the updates they make, summed over the batches a change
// caused; the state's own work before it and the painting after it are left out.
void runDelivery(benchmark::State& bench, void (*change)(Fixture&))
{
    Fixture& f = fixture();
    f.showScreens(int(bench.range(0)));
    qint64 cpu = 0;
    qint64 batches = 0;
    for (auto _ : bench) {
        f.probe.clear();
        change(f);
        bench.SetIterationTime(double(f.probe.wall) / 1e9);
        cpu += f.probe.cpu;
        batches += f.probe.batches;
    }
    bench.counters["deliver_cpu_us"]
        = benchmark::Counter(double(cpu) / 1e3, benchmark::Counter::kAvgIterations);
    bench.counters["batches"] = benchmark::Counter(double(batches), benchmark::Counter::kAvgIterations);
}

// The delivery is a small share of each pass it is timed in (a hundredth of it, or less), so its
// minimum counts in manual time would hold a run for many minutes: a fifth of a second of delivery is
// a few thousand changes.
constexpr double kDeliveryMinTime = 0.2;

void BM_ReceiveIntoOpenConversationPass(benchmark::State& bench)
{
    runPass(bench, receiveText);
}
BENCHMARK(BM_ReceiveIntoOpenConversationPass)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_ReceiveIntoOpenConversationDelivery(benchmark::State& bench)
{
    runDelivery(bench, receiveText);
}
BENCHMARK(BM_ReceiveIntoOpenConversationDelivery)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(kDeliveryMinTime);

void BM_TypingNoticePass(benchmark::State& bench)
{
    runPass(bench, typingNotice);
}
BENCHMARK(BM_TypingNoticePass)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_TypingNoticeDelivery(benchmark::State& bench)
{
    runDelivery(bench, typingNotice);
}
BENCHMARK(BM_TypingNoticeDelivery)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(kDeliveryMinTime);

void BM_PresenceReportPass(benchmark::State& bench)
{
    runPass(bench, presenceReport);
}
BENCHMARK(BM_PresenceReportPass)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_PresenceReportDelivery(benchmark::State& bench)
{
    runDelivery(bench, presenceReport);
}
BENCHMARK(BM_PresenceReportDelivery)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(kDeliveryMinTime);

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    if (!fixture().boot()) {
        std::fprintf(stderr, "the conversation did not load\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MessengerTestSeam::takeInTyping(fixture().state->messenger(), QString::fromLatin1(kPeer), false);
    fixture().showScreens(0);
    fixture().probe = {};
    QCoro::waitFor(fixture().state->shutdown());
    fixture().window.reset();
    fixture().state.reset();
    return 0;
}
