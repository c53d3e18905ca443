// Waiting in tests for something that happens on the event loop: run the loop until a condition
// holds or a deadline passes (real time; keep deadlines generous, tests run under load).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace testing_support {

// Runs the event loop until cond() holds or the time is up; answers whether it held.
inline bool spinUntil(const std::function<bool()>& cond, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline void spinFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace testing_support
