// Start-up of the application state on a long-used account: 100,000 messages over 200 conversations.
// BM_BootToDataReady times construction and loadSettings until the data is ready (median of the
// repetitions; "then_pages_ms" is how much longer the pages took), BM_BootToDataReadyOneMessage the same on a
// database of one message (the state's own share); BM_ResidentMemoryAfterBoot starts this program again as a
// fresh process that boots the large account once and reports its resident memory.
//   build/bench/state_boot_bench
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "push/recording_notification_backend.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/conversation_pages.h"
#include "state/state_core.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <time.h>

namespace {

constexpr int kConversations = 200;
constexpr int kMessages = 100'000;
constexpr int kPerConversation = kMessages / kConversations;
constexpr int kDataReadyLimitMs = 60'000;

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

QList<Conversation> corpus()
{
    QList<Conversation> conversations;
    for (int c = 0; c < kConversations; ++c) {
        Conversation conversation(
            Contact{QStringLiteral("c%1").arg(1000 + c), QStringLiteral("Person %1").arg(c),
                QStringLiteral("p%1").arg(c), false, QStringLiteral("acc%1").arg(c), false},
            {});
        for (int i = 0; i < kPerConversation; ++i) {
            const bool mine = i % 2 == 0;
            Message m(mine ? QStringLiteral("m%1").arg(2000 + c * kPerConversation + i)
                           : QStringLiteral("in%1").arg(3000 + c * kPerConversation + i),
                QStringLiteral("message %1 of conversation %2 about lunch plans and the weather")
                    .arg(i)
                    .arg(c),
                mine, QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000 + c));
            m.wireId = QStringLiteral("w%1-dev%2").arg(1000 + i).arg(c);
            m.status = MessageStatus::read;
            conversation.messages.append(m);
        }
        conversations.append(std::move(conversation));
    }
    return conversations;
}

AppEnvironment environment(const QString& dataDir, const QString& phrase)
{
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = dataDir + QStringLiteral("/exports");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:1");
    env.notifications = std::make_shared<RecordingNotificationBackend>();
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    return env;
}

// Boots one state on the folder; answers the milliseconds until the data was ready.
double bootOnce(const QString& dataDir, const QString& phrase, std::unique_ptr<AppState>* keep = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    auto state = std::make_unique<AppState>(environment(dataDir, phrase));
    auto loading = state->loadSettings();
    while (!state->dataReady() && timer.elapsed() < kDataReadyLimitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!state->dataReady() || state->conversations().all().isEmpty())
        std::fprintf(stderr, "the data was not ready or incomplete after %.0f ms\n", ms);
    if (keep)
        *keep = std::move(state);
    return ms;
}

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

struct Account {
    QTemporaryDir dir;
    QString dataDir;
    QString phrase;
    explicit Account(bool withMessages)
    {
        dataDir = dir.path() + QStringLiteral("/data");
        phrase = QuorvelIdentity::generate().mnemonic();
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QList<Conversation> conversations = withMessages ? corpus() : QList<Conversation>();
        if (!withMessages) {
            // One contact and one message, so that the start takes the path of a used database.
            Conversation one(Contact{QStringLiteral("c1000"), QStringLiteral("Person"), QStringLiteral("p"),
                                 false, QStringLiteral("acc"), false},
                {Message(
                    QStringLiteral("m1000"), QStringLiteral("hello"), true, QDateTime::currentDateTime())});
            conversations.append(one);
        }
        QCoro::waitFor(store.seedAll(conversations));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
};

Account& account()
{
    static Account instance(true);
    return instance;
}

// The state's own share of the start: the same with a database of one message.
Account& smallAccount()
{
    static Account instance(false);
    return instance;
}

void BM_BootToDataReady(benchmark::State& state)
{
    Account& a = account();
    for (auto _ : state) {
        std::unique_ptr<AppState> booted;
        state.SetIterationTime(bootOnce(a.dataDir, a.phrase, &booted) / 1000.0);
        // The pages load after the data is ready: how much longer until the store is ready.
        QElapsedTimer pages;
        pages.start();
        while (!booted->core().storeReady() && pages.elapsed() < kDataReadyLimitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        state.counters["then_pages_ms"] = double(pages.nsecsElapsed()) / 1e6;
        QCoro::waitFor(booted->shutdown());
    }
}
BENCHMARK(BM_BootToDataReady)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_BootToDataReadyOneMessage(benchmark::State& state)
{
    Account& a = smallAccount();
    for (auto _ : state) {
        std::unique_ptr<AppState> booted;
        state.SetIterationTime(bootOnce(a.dataDir, a.phrase, &booted) / 1000.0);
        QCoro::waitFor(booted->shutdown());
    }
}
BENCHMARK(BM_BootToDataReadyOneMessage)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Processor time of the whole process (the database thread included), in milliseconds.
double processCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Wall and processor milliseconds since the last call; the processor time counts on a loaded machine.
struct PhaseClock {
    QElapsedTimer wall;
    double cpu = processCpuMs();
    PhaseClock() { wall.start(); }
    void lap(std::map<std::string, std::vector<double>>& phases, const std::string& name)
    {
        phases[name + "_ms"].push_back(double(wall.nsecsElapsed()) / 1e6);
        const double now = processCpuMs();
        phases[name + "_cpu_ms"].push_back(now - cpu);
        cpu = now;
        wall.restart();
    }
};

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The steps the state's database start takes before the data is ready, one after the other on the
// large account: the key derivation, the open, each conversation's newest message, the call log and
// stories, and the sweep's query of expired messages; then the pages it loads after the data is ready.
void BM_BootPhases(benchmark::State& state)
{
    Account& a = account();
    constexpr int kRounds = 9;
    std::map<std::string, std::vector<double>> phases;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            PhaseClock clock;
            const QString key = QuorvelIdentity::deriveDbKey(a.phrase);
            clock.lap(phases, "key");
            MessageStore store(a.dataDir);
            QCoro::waitFor(store.open(key));
            clock.lap(phases, "open");
            const QList<Conversation> loaded = QCoro::waitFor(store.loadConversationSummaries());
            clock.lap(phases, "summaries");
            QCoro::waitFor(store.loadCallLog());
            QCoro::waitFor(store.loadStories());
            clock.lap(phases, "calls_stories");
            QCoro::waitFor(store.loadExpiredMessages(QDateTime::currentMSecsSinceEpoch()));
            clock.lap(phases, "sweep");
            // After the data is ready: every conversation's newest page, as the state reads them.
            QStringList later;
            for (const Conversation& conversation : loaded) {
                if (!conversation.historyComplete)
                    later.append(conversation.contact.id);
            }
            qsizetype paged = 0;
            for (qsizetype i = 0; i < later.size(); i += ConversationPages::kBatch) {
                for (const ConversationPage& page :
                    QCoro::waitFor(store.loadPages(later.mid(i, ConversationPages::kBatch))))
                    paged += page.messages.size();
            }
            clock.lap(phases, "pages_after_ready");
            if (loaded.size() != kConversations || paged != kConversations * MessageStore::kPageSize)
                state.SkipWithError("the conversations did not load");
            QCoro::waitFor(store.close());
            store.waitForIdle();
            // For comparison, at the same moment on a freshly opened store: the one-stage load the
            // start used to wait for (every conversation's page before the data was ready).
            MessageStore before(a.dataDir);
            QCoro::waitFor(before.open(key));
            PhaseClock beforeClock;
            QCoro::waitFor(before.loadConversations());
            beforeClock.lap(phases, "z_one_stage_load_before");
            QCoro::waitFor(before.close());
            before.waitForIdle();
        }
    }
    for (const auto& [name, values] : phases)
        state.counters[name] = medianOf(values);
}
BENCHMARK(BM_BootPhases)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ResidentMemoryAfterBoot(benchmark::State& state)
{
    Account& a = account();
    for (auto _ : state) {
        QProcess child;
        child.start(
            QCoreApplication::applicationFilePath(), {QStringLiteral("--rss-child"), a.dataDir, a.phrase});
        child.waitForFinished(kDataReadyLimitMs);
        const QList<QByteArray> answer = child.readAllStandardOutput().trimmed().split(' ');
        state.counters["boot_ms"] = answer.value(0).toDouble();
        state.counters["rss_mb"] = answer.value(1).toDouble() / 1024.0;
    }
}
BENCHMARK(BM_ResidentMemoryAfterBoot)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && QByteArray(argv[1]) == "--rss-child") {
        // A fresh process: boot once, then report "<ms> <resident KiB>".
        std::unique_ptr<AppState> booted;
        const double ms = bootOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), &booted);
        std::printf("%.1f %lld\n", ms, static_cast<long long>(residentKb()));
        QCoro::waitFor(booted->shutdown());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
