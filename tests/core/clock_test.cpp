#include "core/async.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/random_test_seam.h"
#include "core/secret.h"

#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

TEST(FakeClock, RunsTimersInDueOrderWithTheirOwnTime)
{
    FakeClock clock;
    std::vector<std::pair<int, qint64>> fired;
    Timer a(&clock), b(&clock), c(&clock);
    a.start(300, [&] { fired.push_back({1, clock.monotonicMs()}); });
    b.start(100, [&] { fired.push_back({2, clock.monotonicMs()}); });
    c.start(100, [&] { fired.push_back({3, clock.monotonicMs()}); });
    clock.advance(250);
    EXPECT_EQ(fired, (std::vector<std::pair<int, qint64>>{{2, 100}, {3, 100}}));
    EXPECT_TRUE(a.isActive());
    EXPECT_FALSE(b.isActive());
    clock.advance(50);
    EXPECT_EQ(fired.back(), (std::pair<int, qint64>{1, 300}));
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(Timer, RestartStopRepeatAndSelfDestruction)
{
    FakeClock clock;
    int count = 0;
    Timer t(&clock);
    t.start(100, [&] { ++count; });
    clock.advance(90);
    t.start(100, [&] { ++count; }); // restarting replaces the pending run
    clock.advance(90);
    EXPECT_EQ(count, 0);
    clock.advance(10);
    EXPECT_EQ(count, 1);

    t.startRepeating(30, [&] { ++count; });
    clock.advance(95);
    EXPECT_EQ(count, 4);
    t.stop();
    clock.advance(1000);
    EXPECT_EQ(count, 4);

    auto* owned = new Timer(&clock);
    owned->startRepeating(10, [&] {
        ++count;
        delete owned; // a callback may destroy its own timer
    });
    clock.advance(100);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(Timer, SystemClockFiresOnTheEventLoop)
{
    bool fired = false;
    Timer t;
    t.start(5, [&] { fired = true; });
    QElapsedTimer waited;
    waited.start();
    while (!fired && waited.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(fired);
}

TEST(Async, RunInBackgroundReturnsValuesAndRethrows)
{
    const auto mainThread = QThread::currentThread();
    EXPECT_EQ(
        awaitTask(runInBackground([mainThread] { return QThread::currentThread() != mainThread; })), true);
    EXPECT_THROW(
        awaitTask(runInBackground([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
    auto sleeper = []() -> QCoro::Task<int> {
        co_await sleepFor(1);
        co_return 7;
    };
    EXPECT_EQ(awaitTask(sleeper()), 7);
}

TEST(Secret, WipesAndComparesByContent)
{
    QByteArray source("secret-key-bytes");
    const QByteArray shared = source; // a shared copy must survive the wipe of the source
    SecretBytes secret = SecretBytes::takeFrom(source);
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(shared, QByteArray("secret-key-bytes"));
    EXPECT_EQ(secret.view(), QByteArrayView(shared));
    SecretBytes copy = secret;
    EXPECT_TRUE(copy == secret);
    SecretBytes moved = std::move(copy);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
}

TEST(Random, SourceCanBeReplacedForTests)
{
    EXPECT_NE(rnd::bytes(32), rnd::bytes(32));
    rnd::TestSeam::setSource([](unsigned char* out, size_t size) { std::memset(out, 0x42, size); });
    EXPECT_EQ(rnd::bytes(3), QByteArray("BBB"));
    EXPECT_LT(rnd::uniform(10), 10u);
    rnd::TestSeam::setSource({});
    EXPECT_NE(rnd::bytes(8), QByteArray(8, 'B'));
}
