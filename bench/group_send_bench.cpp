// A text to a group of 32 (the sender and 31 members, each with one device and an established session),
// through the relay program on real clocks: the time from the send until the text is sealed for every
// member and handed to the channel (its status leaves "sending"). Target: under 20 ms.
//   build/bench/group_send_bench
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "data/file_secure_store_backend.h"
#include "diag/event_log.h"
#include "models/conversation.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "relay_process.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

// The sender is counted apart from these, so the finished group holds 31 + 1 = 32 members, which
// the setup checks.
constexpr int kOtherMembers = 31;
constexpr int kWaitMs = 120'000;

// Every operation completes at once without a sound, so a caller awaiting play or stop is never
// held up.
class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

// Tests the condition before running any events, so one that already holds costs no pass of the
// event loop. The work waited for advances on this thread only inside the loop; false means the
// time ran out.
bool spinUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Without WaitForMoreEvents this returns when nothing is pending, so the loop polls
        // instead of sleeping and adds little to a timed send.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

template <typename T> T wait(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

AppEnvironment environment(const QString& dataDir, const QString& relayUrl)
{
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = dataDir + QStringLiteral("/exports");
    const QString storePath = dataDir + QStringLiteral("/secure-store.json");
    // The path is captured by value because the factory is called after this function has
    // returned.
    env.secureStoreBackend = [storePath] { return std::make_unique<FileSecureStoreBackend>(storePath); };
    env.defaultRelayUrl = relayUrl;
    env.notifications = std::make_shared<RecordingNotificationBackend>();
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    return env;
}

// The relay program, the sender and its group with 31 registered members, made once.
class Setup {
public:
    // Built on the first call and shared by all repetitions; a failed setup is kept with its error
    // and not tried again.
    static Setup& instance()
    {
        static Setup setup;
        return setup;
    }
    const std::string& error() const { return m_error; }

    // One text; true once it left the sending state.
    bool sendOne(int i)
    {
        m_sender->messenger().sendMessage(m_group, QStringLiteral("text %1").arg(i));
        const Conversation* group = m_sender->conversations().conversationById(m_group);
        // Read before any further events run, so the last message is the one just added.
        const QString id = group->messages.last().id;
        return spinUntil(
            [&] {
                // Looked up by id on each pass, since a pointer held while events run could go
                // stale. A message not found counts as still waiting.
                const Message* message = m_sender->conversations().messageById(m_group, id);
                return message && message->status != MessageStatus::sending;
            },
            kWaitMs);
    }

private:
    Setup()
    {
        m_base = m_relay.start({QStringLiteral("--state"), m_dir.filePath(QStringLiteral("relay.json"))});
        if (m_base.isEmpty()) {
            m_error = "the relay did not start";
            return;
        }
        PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
        QStringList members;
        // Members run one at a time and are shut down once registered: the group needs their
        // account ids, and none of them takes processor time here during the timed sends.
        for (int i = 0; i < kOtherMembers; ++i) {
            auto member = start(m_dir.filePath(QStringLiteral("member%1").arg(i)));
            if (!member)
                return;
            members << member->account().accountId().value_or(QString());
            wait(member->shutdown());
        }
        m_sender = start(m_dir.filePath(QStringLiteral("sender")));
        if (!m_sender)
            return;
        const std::optional<Conversation> made = m_sender->groups().create(QStringLiteral("Bench"), members);
        if (!made || made->group->members.size() != kOtherMembers + 1) {
            m_error = "the group was not made";
            return;
        }
        m_group = made->contact.id;
        // The metadata and one text first: every session exists before anything is timed.
        if (!spinUntil([&] { return metaSent(); }, kWaitMs) || !sendOne(-1)) {
            m_error = "the warm-up never went out";
            return;
        }
    }

    // The log is the sign that the group's metadata went out; the warm-up text is sent only after
    // it.
    bool metaSent() const
    {
        for (const DiagEvent& event : m_sender->eventLog().events()) {
            if (event.cat == QStringLiteral("group") && event.action == QStringLiteral("meta_sent"))
                return true;
        }
        return false;
    }

    // Brings up one account in a fixed order: settings, stored data, a new identity, then the
    // relay joined and the device registered. On a timeout it records the error and returns null,
    // and the constructor stops there.
    std::unique_ptr<AppState> start(const QString& dataDir)
    {
        auto state = std::make_unique<AppState>(environment(dataDir, m_base));
        wait(state->loadSettings());
        if (!spinUntil([&] { return state->dataReady(); }, 60'000)) {
            m_error = "the data was never ready";
            return nullptr;
        }
        wait(state->generateIdentity());
        if (!spinUntil(
                [&] { return state->relay().joined() && state->devices().deviceRegistered(); }, 60'000)) {
            m_error = "never joined";
            return nullptr;
        }
        return state;
    }

    // Destroyed in reverse order: the sender goes before the relay it talks to, and the folder
    // holding their files goes last.
    QTemporaryDir m_dir;
    bench::RelayProcess m_relay;
    QString m_base;
    QString m_group;
    std::unique_ptr<AppState> m_sender;
    std::string m_error;
};

void BM_GroupText32(benchmark::State& state)
{
    // The first call does the whole setup here, ahead of the timed loop.
    Setup& setup = Setup::instance();
    if (!setup.error().empty()) {
        state.SkipWithError(setup.error().c_str());
        return;
    }
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!setup.sendOne(i++)) {
            state.SkipWithError("the text was never sent");
            return;
        }
        // Manual time is in seconds: 15,000,000 ns becomes 0.015 and is reported as 15 ms.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
// Three repetitions of 20 texts go to the same group, so its conversation grows to 61 texts with
// the warm-up.
BENCHMARK(BM_GroupText32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, because the setup they trigger needs its event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
