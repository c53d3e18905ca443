// Stored times: epoch milliseconds to local date-times and back give Qt's own instants and wall-clock
// times, across daylight-saving changes of whole and half hours.
#include "data/stored_time.h"

#include <gtest/gtest.h>

#include <time.h>

namespace {

constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;

// Zones written as rules, so that no zone database is needed.
class StoredTimeTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m_saved = qgetenv("TZ");
        m_had = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", GetParam());
        tzset();
    }
    void TearDown() override
    {
        if (m_had)
            qputenv("TZ", m_saved);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_saved;
    bool m_had = false;
};

// Every 7 minutes for 4 hours either side of each change of 2026 (found by scanning), and a
// spread over the decades around.
QList<qint64> instants()
{
    QList<qint64> out;
    qint64 previous = QDateTime::fromMSecsSinceEpoch(1767225600000).offsetFromUtc();
    for (qint64 t = 1767225600000; t < 1798761600000; t += kHour) {
        const int offset = QDateTime::fromMSecsSinceEpoch(t).offsetFromUtc();
        if (offset != previous) {
            for (qint64 s = t - 4 * kHour; s < t + 4 * kHour; s += 7 * kMinute)
                out.append(s);
            previous = offset;
        }
    }
    for (qint64 t = -2'000'000'000'000; t < 4'000'000'000'000; t += 37'000'000'017)
        out.append(t);
    return out;
}

TEST_P(StoredTimeTest, SameInstantsAndWallClockAsQt)
{
    const QList<qint64> all = instants();
    ASSERT_GT(all.size(), 150);
    for (const qint64 ms : all) {
        const QDateTime qt = QDateTime::fromMSecsSinceEpoch(ms);
        const QDateTime ours = storedtime::fromMillis(ms);
        ASSERT_EQ(ours.toMSecsSinceEpoch(), ms) << ms;
        ASSERT_EQ(ours.date(), qt.date()) << ms;
        ASSERT_EQ(ours.time(), qt.time()) << ms;
        ASSERT_EQ(storedtime::toMillis(qt), ms) << ms; // the repeated hour included
        ASSERT_EQ(storedtime::toMillis(ours), ms) << ms;
    }
}

TEST_P(StoredTimeTest, LocalTimesFromFieldsGoWhereQtPutsThem)
{
    // Every quarter hour of the days of the changes, skipped and repeated times among them.
    for (const QDate day : {QDate(2026, 3, 29), QDate(2026, 10, 25), QDate(2026, 4, 5), QDate(2026, 10, 4)}) {
        for (int minute = 0; minute < 24 * 60; minute += 15) {
            const QDateTime local(day, QTime(minute / 60, minute % 60));
            ASSERT_EQ(storedtime::toMillis(local), local.toMSecsSinceEpoch())
                << local.toString().toStdString();
        }
    }
    EXPECT_EQ(storedtime::toMillis(QDateTime()), QDateTime().toMSecsSinceEpoch());
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC);
    EXPECT_EQ(storedtime::toMillis(utc), 1767225600123);
}

INSTANTIATE_TEST_SUITE_P(Zones, StoredTimeTest,
    ::testing::Values("CET-1CEST,M3.5.0,M10.5.0/3", // changes by an hour in March and October
        "LHST-10:30LHDT-11,M10.1.0,M4.1.0", // by half an hour, south of the equator
        "EST5EDT,M3.2.0,M11.1.0", "UTC0", "NPT-5:45"),
    [](const auto& info) { return std::to_string(info.index); });

} // namespace
