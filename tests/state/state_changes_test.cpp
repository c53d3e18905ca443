// Typed change notices: gathered over one pass of the event loop and delivered as one batch, merged
// per conversation; a notice with no typed change before it stands for everything; subscriptions end
// with their handle, also from inside a delivery.
#include "state/state_changes.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

void pass()
{
    QCoreApplication::processEvents();
}

TEST(StateChangesTest, OnePassGivesOneMergedBatch)
{
    StateChanges changes;
    QList<StateChangeBatch> seen;
    auto subscription = changes.subscribe([&](const StateChangeBatch& batch) { seen.append(batch); });

    changes.appended(QStringLiteral("c1"), QStringLiteral("m1"));
    changes.notice();
    changes.appended(QStringLiteral("c1"), QStringLiteral("m2"));
    changes.appended(QStringLiteral("c1"), QStringLiteral("m2"));
    changes.conversation(QStringLiteral("c1"), ConversationChange::unread);
    changes.notice();
    changes.updated(QStringLiteral("c2"), QStringLiteral("m7"));
    changes.post(ChangeKind::connection);
    changes.notice();
    EXPECT_TRUE(seen.isEmpty()); // nothing before the pass ends
    pass();

    ASSERT_EQ(seen.size(), 1);
    const StateChangeBatch& batch = seen.front();
    EXPECT_FALSE(batch.everything());
    EXPECT_EQ(batch.kinds(), ChangeKinds(ChangeKind::conversations) | ChangeKind::connection);
    EXPECT_TRUE(batch.has(ChangeKind::connection));
    EXPECT_FALSE(batch.has(ChangeKind::account | ChangeKind::lock));
    ASSERT_EQ(batch.conversations().size(), 2);
    const ConversationChange* c1 = batch.conversation(QStringLiteral("c1"));
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(
        c1->flags, ConversationChange::Flags(ConversationChange::appended) | ConversationChange::unread);
    EXPECT_EQ(c1->appendedIds, (QStringList{QStringLiteral("m1"), QStringLiteral("m2")}));
    EXPECT_TRUE(c1->updatedIds.isEmpty());
    EXPECT_EQ(batch.conversation(QStringLiteral("c2"))->updatedIds, QStringList{QStringLiteral("m7")});
    EXPECT_TRUE(batch.touches(QStringLiteral("c2"), ConversationChange::updated));
    EXPECT_FALSE(batch.touches(QStringLiteral("c2"), ConversationChange::typing));
    EXPECT_FALSE(batch.touches(QStringLiteral("c3"), ConversationChange::updated));

    // Nothing more was posted: no empty batch follows.
    pass();
    EXPECT_EQ(seen.size(), 1);
}

TEST(StateChangesTest, AnUntypedNoticeMeansEverything)
{
    StateChanges changes;
    QList<StateChangeBatch> seen;
    auto subscription = changes.subscribe([&](const StateChangeBatch& batch) { seen.append(batch); });

    // Typed, then an untyped one in the same pass: the batch is everything, typed parts kept.
    changes.conversation(QStringLiteral("c1"), ConversationChange::typing);
    changes.notice();
    changes.notice();
    pass();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_TRUE(seen[0].everything());
    EXPECT_TRUE(seen[0].has(ChangeKind::lock));
    EXPECT_TRUE(seen[0].touches(QStringLiteral("c9"), ConversationChange::details));

    // The typed mark does not outlive its pass: a lone notice in the next one is untyped.
    changes.post(ChangeKind::stories);
    pass();
    changes.notice();
    pass();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_FALSE(seen[1].everything());
    EXPECT_TRUE(seen[2].everything());
}

TEST(StateChangesTest, SubscriptionsEndWithTheirHandle)
{
    StateChanges changes;
    int first = 0;
    int second = 0;
    StateChanges::Subscription b;
    auto a = changes.subscribe([&](const StateChangeBatch&) {
        ++first;
        b.reset(); // ends the later subscriber before its turn
    });
    b = changes.subscribe([&](const StateChangeBatch&) { ++second; });
    EXPECT_TRUE(b.active());
    changes.post(ChangeKind::account);
    pass();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(b.active());

    // Moved handles keep the subscription; a reset one ends it.
    StateChanges::Subscription moved = std::move(a);
    changes.post(ChangeKind::account);
    pass();
    EXPECT_EQ(first, 2);
    moved.reset();
    changes.post(ChangeKind::account);
    changes.deliverNow();
    EXPECT_EQ(first, 2);

    // A handle that outlives the changes object is harmless.
    StateChanges::Subscription late;
    {
        StateChanges gone;
        late = gone.subscribe([](const StateChangeBatch&) {});
    }
    EXPECT_FALSE(late.active());
    late.reset();
}

// What a subscriber posts while a batch is delivered comes in the next pass, not lost nor nested.
TEST(StateChangesTest, PostsDuringDeliveryComeNextPass)
{
    StateChanges changes;
    QList<ChangeKinds> seen;
    auto subscription = changes.subscribe([&](const StateChangeBatch& batch) {
        seen.append(batch.kinds());
        if (batch.has(ChangeKind::account))
            changes.post(ChangeKind::settings);
    });
    changes.post(ChangeKind::account);
    pass();
    ASSERT_EQ(seen.size(), 1);
    pass();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1], ChangeKinds(ChangeKind::settings));
}

} // namespace
