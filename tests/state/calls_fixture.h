// Helpers of the call tests: joined clients whose virtual clocks run along with real time (the in-memory
// call stack and the engines' timers live on them), call log and notification readers, and a lock
// screen stand-in on the keyguard channel.
#pragma once

#include "diag/event_log.h"
#include "messaging_fixture.h"
#include "state/call_glue.h"

#include "platform/keyguard.h"
#include "platform/platform_channel.h"

#include <QCoreApplication>

#include <initializer_list>

namespace statetest {

// The device's lock screen: answers "isLocked" and "dismissKeyguard" as told and records every call.
class LockScreenStandIn {
public:
    LockScreenStandIn()
    {
        PlatformChannel::registerNativeSide(QString::fromLatin1(Keyguard::kChannel),
            [this](QString method, Json arguments) -> QCoro::Task<Json> {
                calls.append(method);
                if (method == QStringLiteral("isLocked"))
                    co_return Json(locked);
                if (method == QStringLiteral("dismissKeyguard")) {
                    if (dismissUnlocks)
                        locked = false;
                    co_return Json(dismissUnlocks);
                }
                if (method == QStringLiteral("showWhenLocked"))
                    showWhenLocked = arguments.value("on", false);
                co_return Json(nullptr);
            });
    }
    ~LockScreenStandIn() { PlatformChannel::unregisterNativeSide(QString::fromLatin1(Keyguard::kChannel)); }
    LockScreenStandIn(const LockScreenStandIn&) = delete;
    LockScreenStandIn& operator=(const LockScreenStandIn&) = delete;

    bool locked = false;
    bool dismissUnlocks = true;
    bool showWhenLocked = false;
    QStringList calls;
};

class CallsTest : public MessagingTest {
protected:
    // Runs the clients' virtual clocks about as fast as real time until `cond` holds.
    static bool pumpUntil(std::initializer_list<TestClient*> clients, const std::function<bool()>& cond,
        int timeoutMs = kNetworkWaitMs)
    {
        const std::vector<TestClient*> running(clients);
        const bool met = spinUntil(
            [&] {
                if (cond())
                    return true;
                for (TestClient* c : running)
                    c->clock.advance(10);
                spinFor(10);
                return cond();
            },
            timeoutMs);
        // Screens take a change with the state's next batch, a queued call: deliver what is already
        // posted, so that what the caller reads next on a screen matches the state it waited for.
        if (met)
            QCoreApplication::sendPostedEvents();
        return met;
    }
    // A joined client whose channel does not mind virtual minutes passing (the ring time-out).
    std::unique_ptr<TestClient> patientClient()
    {
        auto c = client();
        RelayChannelTimings timings;
        timings.heartbeatMs = 24LL * 3600 * 1000;
        c->channelTimings = timings;
        c->make();
        return registerAndJoin(std::move(c));
    }
    static CallPhase phaseOf(const TestClient& c) { return c.state->calls().engine().phase; }
    static int shownWithId(const TestClient& c, int id)
    {
        int n = 0;
        for (const LocalNotification& shown : c.notifications->shows)
            n += shown.id == id ? 1 : 0;
        return n;
    }
    static std::optional<LocalNotification> lastShown(const TestClient& c, int id)
    {
        for (auto it = c.notifications->shows.crbegin(); it != c.notifications->shows.crend(); ++it) {
            if (it->id == id)
                return *it;
        }
        return std::nullopt;
    }
    static std::optional<Json> lastData(const TestClient& c, const QString& category, const QString& action)
    {
        const auto events = c.state->eventLog().events();
        for (auto it = events.crbegin(); it != events.crend(); ++it) {
            if (it->cat == category && it->action == action)
                return it->data.value_or(Json(nullptr));
        }
        return std::nullopt;
    }
    // Every call log row has its id once the database has written it.
    static bool logSettled(const TestClient& c, int size)
    {
        if (c.state->calls().callLog().size() != size)
            return false;
        for (const CallLogEntry& entry : c.state->calls().callLog()) {
            if (!entry.id)
                return false;
        }
        return true;
    }
};

} // namespace statetest
