/*
 * Counts the steps started without being awaited, so that waitIdle() can tell when the last has
 * ended. It also holds the stop source for long computations and the gate where steps wait for the
 * store. Closing marks the state, moves both generations on and requests a stop.
 */
#include "state/state_core.h"

#include "data/page_cipher.h"
#include "diag/event_log.h"

StateCore::StateCore(Clock* clock, rnd::Source random, EventLog& eventLog)
    : m_clock(clock)
    , m_random(std::move(random))
    , m_eventLog(eventLog)
{
    m_idle.open();
}

QByteArray StateCore::randomBytes(qsizetype size) const
{
    QByteArray out(size, '\0');
    m_random(reinterpret_cast<unsigned char*>(out.data()), size_t(size));
    return out;
}

void StateCore::log(const QString& category, const QString& action, std::optional<Json> data)
{
    m_eventLog.log(category, action, std::move(data));
}

page_cipher::Status StateCore::pageRoutines() const
{
    return page_cipher::status();
}

void StateCore::spawn(QCoro::Task<void>&& task)
{
    // The task is held on the heap: a coroutine parameter made from a temporary is what GCC 12
    // mishandles.
    auto* held = new QCoro::Task<void>(std::move(task));
    auto running = runSpawned(held);
}

QCoro::Task<void> StateCore::runSpawned(QCoro::Task<void>* task)
{
    // Only the first step closes the gate and only the last reopens it: with two overlapping, the
    // count goes 1, 2, 1, 0.
    if (m_running++ == 0)
        m_idle.close();
    try {
        co_await std::move(*task);
    } catch (const std::exception& error) {
        // Exceptions end here as a log entry, so the count below still goes down.
        log(QStringLiteral("error"), QStringLiteral("state_task_fail"), Json{{"err", error.what()}});
    } catch (...) {
        log(QStringLiteral("error"), QStringLiteral("state_task_fail"));
    }
    delete task;
    if (--m_running == 0)
        m_idle.open();
}

QCoro::Task<void> StateCore::waitIdle()
{
    co_await m_idle.wait();
}

void StateCore::beginClosing()
{
    m_closing = true;
    advanceLinkGeneration();
    advanceStoreGeneration();
    m_stop.request_stop();
}

void StateCore::cancelComputations()
{
    m_stop.request_stop();
    // A stop source cannot be reset, so later tokens need a new one.
    m_stop = std::stop_source();
}

void StateCore::setStoreReady(bool ready)
{
    m_storeReady = ready;
    if (ready)
        m_storeReadyGate.open();
    else
        m_storeReadyGate.close();
}

QCoro::Task<bool> StateCore::awaitStoreReady()
{
    // A pulse wakes waiters without the store being ready, hence the loop.
    while (!m_storeReady) {
        if (m_closing)
            co_return false;
        co_await m_storeReadyGate.wait();
    }
    co_return !m_closing;
}
