// Application states for tests: each client has its own folders, in-memory keychain, virtual clock,
// notification recorder and in-memory call stack, so that two or three live in one process; the
// local relay runs in-process, and a test's new accounts join through it. Real network waits use
// generous deadlines (tests run under load); every timer of the state runs on the client's virtual
// clock.
#pragma once

#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "data/memory_secure_store_backend.h"
#include "diag/event_log.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "relay_server.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/relay_link.h"
#include "support/event_wait.h"
#include "support/qcoro_wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace statetest {

using testing_support::spinFor;
using testing_support::spinUntil;

// Deadline for anything that waits on the real network or the database worker.
constexpr int kNetworkWaitMs = 30'000;
// The virtual clock starts here: 2026-02-01T00:00Z, a month after the wire counter's origin.
constexpr qint64 kStartWallMs = 1'769'904'000'000;

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

struct TestClient {
    explicit TestClient(QString relayUrl, bool processHooks = false)
        : defaultRelayUrl(std::move(relayUrl))
        , hooks(processHooks)
    {
        if (!hooks) {
            // States without the process hooks still call the process-wide notification service.
            static const bool quiet = [] {
                PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
                return true;
            }();
            Q_UNUSED(quiet);
        }
        make();
    }
    ~TestClient()
    {
        if (state)
            awaitTask(state->shutdown());
    }

    AppEnvironment environment()
    {
        AppEnvironment env;
        env.dataDir = dir.path() + QStringLiteral("/data");
        env.tempDir = dir.path() + QStringLiteral("/tmp");
        env.secureStoreBackend
            = [items = items] { return std::make_unique<MemorySecureStoreBackend>(items); };
        env.defaultRelayUrl = defaultRelayUrl;
        env.clock = &clock;
        env.notifications = notifications;
        env.rtcBackend = rtcBackend ? rtcBackend : std::make_shared<FakeRtcBackend>(&clock);
        env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
        env.fallbackIceServers = Json::array();
        env.installProcessHooks = hooks;
        env.channelTimings = channelTimings;
        env.texts = texts;
        return env;
    }

    void make() { state = std::make_unique<AppState>(environment()); }

    // Loads the settings and waits until the database start has finished.
    void boot()
    {
        awaitTask(state->loadSettings());
        ASSERT_TRUE(
            spinUntil([this] { return state->dataReady() && !state->loadingPages(); }, kNetworkWaitMs));
    }

    // Shuts the state down and starts a new one on the same folders and keychain.
    void restart()
    {
        awaitTask(state->shutdown());
        state.reset();
        make();
        boot();
    }

    bool waitJoined(int timeoutMs = kNetworkWaitMs)
    {
        return spinUntil([this] { return state->relay().joined(); }, timeoutMs);
    }

    // Moves virtual time on by a long stretch (a day or more) with the channel switched off, then joins
    // again. Connected, every deadline of the channel would fall due again and again inside the one
    // advance, each reconnect a real connection to the relay that cannot progress meanwhile: thousands
    // of them, which the relay is still working through when the test goes on.
    bool advanceOffline(qint64 ms)
    {
        awaitTask(state->relay().setConnectedMode(false));
        clock.advance(ms);
        awaitTask(state->relay().setConnectedMode(true));
        return waitJoined();
    }

    // Moves virtual time on in steps while the event loop runs, until cond() holds.
    bool advanceUntil(const std::function<bool()>& cond, qint64 stepMs = 1000, int timeoutMs = kNetworkWaitMs)
    {
        return spinUntil(
            [&] {
                if (cond())
                    return true;
                clock.advance(stepMs);
                spinFor(20);
                return cond();
            },
            timeoutMs);
    }

    bool logged(const QString& category, const QString& action) const
    {
        for (const DiagEvent& event : state->eventLog().events()) {
            if (event.cat == category && event.action == action)
                return true;
        }
        return false;
    }
    int loggedCount(const QString& category, const QString& action) const
    {
        int n = 0;
        for (const DiagEvent& event : state->eventLog().events()) {
            if (event.cat == category && event.action == action)
                ++n;
        }
        return n;
    }
    // The state's diagnostic log, for failure messages.
    std::string logText() const
    {
        std::string out;
        for (const DiagEvent& event : state->eventLog().events())
            out += event.line().toStdString() + "\n";
        // Process-wide services (connection layer, channel) log to the process log.
        out += "-- process log --\n";
        for (const DiagEvent& event : EventLog::instance().events())
            out += event.line().toStdString() + "\n";
        return out;
    }
    std::optional<QString> stored(const char* key) const
    {
        const auto it = items->constFind(QString::fromLatin1(key));
        return it == items->cend() ? std::nullopt : std::optional<QString>(*it);
    }

    QTemporaryDir dir;
    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    FakeClock clock{kStartWallMs};
    std::shared_ptr<RecordingNotificationBackend> notifications
        = std::make_shared<RecordingNotificationBackend>();
    QString defaultRelayUrl;
    bool hooks;
    // Set before `make()` (the constructor's state keeps the channel's own durations).
    std::optional<RelayChannelTimings> channelTimings;
    // The interface's texts of the next make(); none: the state's English words.
    std::function<QString(const QString& languageCode, const QString& key)> texts;
    // The call stack of the next make(); the in-memory one when none.
    std::shared_ptr<RtcBackend> rtcBackend;
    std::unique_ptr<AppState> state;
};

// A test with the local relay running in-process.
class RelayStateTest : public ::testing::Test {
protected:
    void SetUp() override { startRelay(); }

    void startRelay(quint16 port = 0)
    {
        relay::RelayConfig config;
        config.admin = true;
        config.port = port;
        config.statePath = relayStatePath();
        config.recordBytes = 4 * 1024 * 1024; // the lifecycle tests count the requests the relay saw
        server = std::make_unique<relay::RelayServer>(std::move(config));
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
        base = server->baseUrl();
    }
    void stopRelay() { server.reset(); }
    QString relayStatePath() const { return relayDir.path() + QStringLiteral("/relay-state.json"); }

    std::unique_ptr<TestClient> client(bool hooks = false)
    {
        return std::make_unique<TestClient>(base, hooks);
    }

    // A new account registered through the local relay, its channel joined. `hooks`: this client owns
    // the process-wide notification service and its action hook (make it after the clients without,
    // whose first creation installs a shared service).
    std::unique_ptr<TestClient> joinedClient(bool hooks = false) { return registerAndJoin(client(hooks)); }
    // The same for a client the test has set up itself (its call stack, its channel's durations).
    // `beforeJoin` runs once the identity exists, before the wait for the channel.
    std::unique_ptr<TestClient> registerAndJoin(
        std::unique_ptr<TestClient> c, const std::function<void(TestClient&)>& beforeJoin = {})
    {
        c->boot();
        awaitTask(c->state->generateIdentity());
        if (beforeJoin)
            beforeJoin(*c);
        EXPECT_TRUE(c->waitJoined()) << c->logText();
        // The device list is read once registered; waiting for it keeps its first announcement from
        // crossing the test's own first messages.
        if (waitForDeviceList) {
            EXPECT_TRUE(
                spinUntil([&] { return c->logged(QStringLiteral("device"), QStringLiteral("devices_reg")); },
                    kNetworkWaitMs));
        }
        return c;
    }
    static QString accountOf(const TestClient& c)
    {
        return c.state->account().accountId().value_or(QString());
    }

    relay::Account* account(const std::optional<QString>& id)
    {
        return id ? server->state().account(id->toStdString()) : nullptr;
    }

    QTemporaryDir relayDir;
    std::unique_ptr<relay::RelayServer> server;
    QString base;
    // Set in a fixture's constructor: `joinedClient` also waits for the first device list.
    bool waitForDeviceList = false;
};

} // namespace statetest
