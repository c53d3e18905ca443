// What every part of the application state leans on: the clock, the random source, the event log,
// the steps started without being awaited (so that shutdown can wait for them), the generations that
// tell a step begun before a reset to stop, and the gate that opens once the database is loaded.
// Built first and destroyed last by AppState; used on the event-loop thread only.
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/random.h"
#include "state/async_gate.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <stop_token>

class EventLog;
namespace page_cipher {
struct Status;
}

class StateCore {
public:
    StateCore(Clock* clock, rnd::Source random, EventLog& eventLog);
    StateCore(const StateCore&) = delete;
    StateCore& operator=(const StateCore&) = delete;

    // --- clock, randomness and the log ---
    Clock& clock() const { return m_clock ? *m_clock : Clock::instance(); }
    qint64 nowMs() const { return clock().nowMs(); }
    const rnd::Source& random() const { return m_random; }
    QByteArray randomBytes(qsizetype size) const;
    EventLog& eventLog() const { return m_eventLog; }
    void log(const QString& category, const QString& action, std::optional<Json> data = std::nullopt);
    // Whether the database's page routines are in place (for the whole process), for the diagnostics.
    page_cipher::Status pageRoutines() const;

    // --- steps started without waiting for them ---
    // Starts an asynchronous step; waitIdle() completes once no such step runs.
    void spawn(QCoro::Task<void>&& task);
    QCoro::Task<void> waitIdle();
    int running() const { return m_running; }

    // --- closing ---
    // Set once shutdown begins: loops stop, and waiters of the store gate give up when woken.
    bool closing() const { return m_closing; }
    void beginClosing();
    // Cancels long computations (proof of work); renewed after each cancellation.
    std::stop_token stopToken() const { return m_stop.get_token(); }
    void cancelComputations();

    // --- generations ---
    // Moved on when the identity is deleted or replaced (both) or the connection is switched off
    // (link only). A step that finds its generation moved stops.
    quint64 linkGeneration() const { return m_linkGeneration; }
    quint64 storeGeneration() const { return m_storeGeneration; }
    void advanceLinkGeneration() { ++m_linkGeneration; }
    void advanceStoreGeneration() { ++m_storeGeneration; }

    // --- the store-ready gate ---
    bool storeReady() const { return m_storeReady; }
    void setStoreReady(bool ready);
    // Completes when the database is open and loaded (false when the state closes first).
    QCoro::Task<bool> awaitStoreReady();
    // Resumes whoever waits at the gate now without opening it: a waiter then looks at why it woke.
    void wakeStoreWaiters() { m_storeReadyGate.pulse(); }
    AsyncGate::Awaiter storeSignal() { return m_storeReadyGate.wait(); }

private:
    QCoro::Task<void> runSpawned(QCoro::Task<void>* task);

    Clock* m_clock = nullptr;
    rnd::Source m_random;
    EventLog& m_eventLog;

    int m_running = 0;
    AsyncGate m_idle; // open while nothing spawned runs
    bool m_closing = false;
    std::stop_source m_stop;

    quint64 m_linkGeneration = 1;
    quint64 m_storeGeneration = 1;

    bool m_storeReady = false;
    AsyncGate m_storeReadyGate;
};
