// Runs jobs one at a time, in the order given, on one worker thread, and lets a coroutine await each.
// The message database and the keyring calls live on such a thread so that they never block the
// event loop and never overlap.
#pragma once

#include "core/async.h"

#include <QThreadPool>

#include <future>

class SerialExecutor {
public:
    SerialExecutor()
    {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
    }
    ~SerialExecutor() { m_pool.waitForDone(); }
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues `fn` behind every job queued before it; completes on the awaiting thread with its
    // result, or rethrows what it threw. The job is queued before this returns, so jobs run in the
    // order of the calls even when nobody awaits them.
    template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> run(Fn fn)
    {
        return runInBackground(std::move(fn), &m_pool);
    }

    // Queues `fn` like run() and, once it has run, calls `done` with its result on the thread that
    // queued it, through that thread's event loop. `fn` must not throw.
    template <typename Fn, typename Done> void post(Fn fn, Done done)
    {
        QObject* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
        m_pool.start([fn = std::move(fn), done = std::move(done), dispatcher]() mutable {
            QMetaObject::invokeMethod(
                dispatcher, [done = std::move(done), result = fn()]() mutable { done(std::move(result)); },
                Qt::QueuedConnection);
        });
    }

    // Queues `fn` like run() and blocks the calling thread (never the worker) until it has run.
    template <typename Fn> std::invoke_result_t<Fn> runAndWait(Fn fn)
    {
        std::packaged_task<std::invoke_result_t<Fn>()> job(std::move(fn));
        auto done = job.get_future();
        m_pool.start([&job] { job(); });
        return done.get();
    }

    // Blocks until every queued job has run (shutdown and tests).
    void waitForIdle() { m_pool.waitForDone(); }

private:
    QThreadPool m_pool;
};
