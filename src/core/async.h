// Running blocking or CPU-heavy work (key derivation, proof of work, database calls) off the event
// loop: the work runs on a thread pool and the calling coroutine resumes on its own thread's event
// loop with the result.
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoroTask>
#include <QThread>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace async_detail {

template <typename R> struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template <> struct Outcome<void> {
    std::exception_ptr error;
};

// Suspends the coroutine, runs `work` on the pool, and resumes the coroutine on the thread that
// awaited, through that thread's event dispatcher.
template <typename R> struct BackgroundAwaiter {
    std::function<void(Outcome<R>&)> work;
    QThreadPool* pool;
    std::shared_ptr<Outcome<R>> outcome = std::make_shared<Outcome<R>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QObject* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
        pool->start([work = std::move(work), outcome = outcome, handle, dispatcher]() {
            try {
                work(*outcome);
            } catch (...) {
                outcome->error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                dispatcher, [handle]() { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    std::shared_ptr<Outcome<R>> await_resume() { return outcome; }
};

template <typename R> QCoro::Task<R> runJob(std::function<void(Outcome<R>&)>* job, QThreadPool* pool)
{
    // The job arrives as a raw pointer: class-type coroutine parameters built from temporaries are
    // mishandled by the compiler we ship with (GCC 12), so nothing of the caller's is copied here.
    BackgroundAwaiter<R> awaiter{std::move(*job), pool};
    delete job;
    const auto outcome = co_await awaiter;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome->value);
}

} // namespace async_detail

// Runs `fn` on `pool` (the global pool when null) and returns its result, or rethrows what it threw.
// The work must not touch objects that live on the event-loop thread.
//
// COMPILER PITFALL (GCC 12): inside a coroutine, never write a lambda that captures by copy as a
// temporary within a co_await expression - `co_await runInBackground([x]() {...})` destroys the
// captures twice. Bind it to a named local first:
//     auto work = [x]() { ... };
//     co_await runInBackground(std::move(work));
// The same holds for any closure or callable temporary passed into an awaited call.
template <typename Fn>
auto runInBackground(Fn&& fn, QThreadPool* pool = nullptr) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using R = std::invoke_result_t<Fn>;
    auto* job = new std::function<void(async_detail::Outcome<R>&)>(
        [fn = std::forward<Fn>(fn)](async_detail::Outcome<R>& outcome) mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                (void)outcome;
            } else {
                outcome.value.emplace(fn());
            }
        });
    return async_detail::runJob<R>(job, pool ? pool : QThreadPool::globalInstance());
}

namespace ready_detail {

template <typename R> QCoro::Task<R> readyFrom(R* value)
{
    // The value arrives through a pointer: no class-type parameter is copied into the frame.
    const std::unique_ptr<R> owned(value);
    co_return std::move(*owned);
}

} // namespace ready_detail

// A task that is already complete (for operations that have nothing to do).
template <typename R> QCoro::Task<R> readyTask(R value)
{
    return ready_detail::readyFrom(new R(std::move(value)));
}

inline QCoro::Task<void> readyTask()
{
    co_return;
}

// Runs `fn` on the global thread pool.
template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> offThread(Fn fn)
{
    return runInBackground(std::move(fn));
}
