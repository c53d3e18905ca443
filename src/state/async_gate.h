// A gate coroutines wait at until it opens. Opening resumes every waiter in arrival order, on the
// caller's stack; closing makes later arrivals wait again. Used on the event-loop thread only.
#pragma once

#include <coroutine>
#include <utility>
#include <vector>

class AsyncGate {
public:
    AsyncGate() = default;
    AsyncGate(const AsyncGate&) = delete;
    AsyncGate& operator=(const AsyncGate&) = delete;

    bool isOpen() const { return m_open; }

    void open()
    {
        m_open = true;
        resumeAll();
    }
    void close() { m_open = false; }
    // Resumes the present waiters once without opening the gate for later ones.
    void pulse() { resumeAll(); }

    struct Awaiter {
        AsyncGate* gate;
        bool await_ready() const noexcept { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->m_waiters.push_back(handle); }
        void await_resume() const noexcept { }
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    void resumeAll()
    {
        std::vector<std::coroutine_handle<>> waiters;
        std::swap(waiters, m_waiters);
        for (auto handle : waiters)
            handle.resume();
    }

    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};
