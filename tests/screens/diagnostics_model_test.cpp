// The diagnostics list's model over a log of its own: newest first, a full log of 3,000 rows that
// drops its oldest from the bottom, a burst taken in as one insert, and a clear that empties it.
#include "diag/event_log.h"
#include "screens/settings/diagnostics_screen.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

TEST(DiagnosticsModel, FollowsTheLogNewestFirstAndKeepsTheLast3000)
{
    EventLog log;
    for (int i = 0; i < EventLog::kRingSize; ++i)
        log.log(QStringLiteral("msg"), QStringLiteral("line"), Json{{"i", i}});
    DiagnosticsModel model(log);
    ASSERT_EQ(model.rowCount(), EventLog::kRingSize);
    EXPECT_EQ(model.event(0).data->value("i", -1), EventLog::kRingSize - 1);
    EXPECT_EQ(model.event(EventLog::kRingSize - 1).data->value("i", -1), 0);

    // One more: at the top, and the oldest leaves the bottom.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    log.log(QStringLiteral("relay"), QStringLiteral("newest"));
    EXPECT_TRUE(model.pending()); // waits for the next beat
    model.sync();
    EXPECT_EQ(model.rowCount(), EventLog::kRingSize);
    EXPECT_EQ(model.event(0).action, u"newest");
    EXPECT_FALSE(model.event(0).data);
    EXPECT_EQ(model.event(EventLog::kRingSize - 1).data->value("i", -1), 1);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(removed.size(), 1);

    // A burst is one insert of all of it.
    for (int i = 0; i < 250; ++i)
        log.log(QStringLiteral("msg"), QStringLiteral("burst"), Json{{"n", i}});
    model.sync();
    EXPECT_EQ(inserted.size(), 2);
    EXPECT_EQ(model.event(0).data->value("n", -1), 249);
    EXPECT_EQ(model.event(250).action, u"newest");

    // A burst longer than the log replaces everything.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    for (int i = 0; i < EventLog::kRingSize + 10; ++i)
        log.log(QStringLiteral("msg"), QStringLiteral("flood"), Json{{"n", i}});
    model.sync();
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(model.rowCount(), EventLog::kRingSize);
    EXPECT_EQ(model.event(0).data->value("n", -1), EventLog::kRingSize + 9);

    // A clear shows at once.
    auto clearing = log.clear();
    Q_UNUSED(clearing);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(reset.size(), 2);
}
