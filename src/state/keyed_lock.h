// One holder at a time per text key, for coroutines on the event-loop thread. A ratchet session has no
// lock of its own: every sealing or opening of one session key, with its persisting, holds that key's
// lock, while work on other keys interleaves freely. Waiters are served in arrival order.
#pragma once

#include <QHash>
#include <QString>

#include <coroutine>
#include <deque>
#include <utility>

class KeyedLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(KeyedLock* lock, QString key)
            : m_lock(lock)
            , m_key(std::move(key))
        {
        }
        Guard(Guard&& other) noexcept
            : m_lock(std::exchange(other.m_lock, nullptr))
            , m_key(std::move(other.m_key))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                release();
                m_lock = std::exchange(other.m_lock, nullptr);
                m_key = std::move(other.m_key);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release()
        {
            if (KeyedLock* lock = std::exchange(m_lock, nullptr))
                lock->unlock(m_key);
        }

    private:
        KeyedLock* m_lock = nullptr;
        QString m_key;
    };

    struct Awaiter {
        KeyedLock* lock;
        QString key;
        bool await_ready()
        {
            auto it = lock->m_slots.find(key);
            if (it == lock->m_slots.end()) {
                lock->m_slots.insert(key, Slot{});
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> handle) { lock->m_slots[key].waiters.push_back(handle); }
        Guard await_resume() { return Guard(lock, key); }
    };

    // co_await lock(key) yields a Guard; the key is free again when the guard goes.
    Awaiter operator()(const QString& key) { return Awaiter{this, key}; }
    bool held(const QString& key) const { return m_slots.contains(key); }

private:
    struct Slot {
        std::deque<std::coroutine_handle<>> waiters;
    };
    void unlock(const QString& key)
    {
        auto it = m_slots.find(key);
        if (it == m_slots.end())
            return;
        if (it->waiters.empty()) {
            m_slots.erase(it);
            return;
        }
        // Ownership passes straight to the next waiter, so nobody can slip in between.
        std::coroutine_handle<> next = it->waiters.front();
        it->waiters.pop_front();
        next.resume();
    }

    QHash<QString, Slot> m_slots;
};
