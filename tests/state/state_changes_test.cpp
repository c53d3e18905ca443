// Typed change notices: gathered over one pass of the event loop and delivered as one batch, merged
// per conversation; notices for the user are typed and name their conversation; a subscriber hears
// only the kinds, or the conversation and flags, it asked for; subscriptions end with their handle,
// also from inside a delivery.
#include "state/state_changes.h"

#include <QCoreApplication>

#include <functional>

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
    changes.appended(QStringLiteral("c1"), QStringLiteral("m2"));
    changes.appended(QStringLiteral("c1"), QStringLiteral("m2"));
    changes.conversation(QStringLiteral("c1"), ConversationChange::unread);
    changes.updated(QStringLiteral("c2"), QStringLiteral("m7"));
    changes.post(ChangeKind::connection);
    EXPECT_TRUE(seen.isEmpty()); // nothing before the pass ends
    pass();

    ASSERT_EQ(seen.size(), 1);
    const StateChangeBatch& batch = seen.front();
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

TEST(StateChangesTest, NoticesAreTypedAndNameTheirConversation)
{
    StateChanges changes;
    QList<StateChangeBatch> seen;
    auto subscription = changes.subscribe([&](const StateChangeBatch& batch) { seen.append(batch); });

    changes.notice(QStringLiteral("c1"), QStringLiteral("too long"));
    changes.notice(QString(), QStringLiteral("too big"));
    changes.notice(QStringLiteral("c1"), QStringLiteral("not saved"));
    pass();
    ASSERT_EQ(seen.size(), 1);
    const StateChangeBatch& batch = seen[0];
    EXPECT_EQ(batch.kinds(), ChangeKinds(ChangeKind::notices) | ChangeKind::conversations);
    ASSERT_EQ(batch.notices().size(), 3);
    EXPECT_EQ(batch.notices()[1].conversationId, QString());
    EXPECT_EQ(batch.notices()[1].text, QStringLiteral("too big"));
    // Only the conversation it concerns is named, with nothing but the notice changed.
    ASSERT_EQ(batch.conversations().size(), 1);
    const ConversationChange& c1 = batch.conversations()[0];
    EXPECT_EQ(c1.id, QStringLiteral("c1"));
    EXPECT_EQ(c1.flags, ConversationChange::Flags(ConversationChange::notice));
    ASSERT_EQ(c1.notices.size(), 2);
    EXPECT_EQ(c1.notices[0].text, QStringLiteral("too long"));
    EXPECT_EQ(c1.notices[1].text, QStringLiteral("not saved"));
    EXPECT_FALSE(batch.has(kAccountWide & ~ChangeKinds(ChangeKind::conversations)));
}

// Who hears a pass: subscribers to one conversation hear only its changes in the flags they asked
// for, once per pass with the merged change; filtered subscribers only the kinds (or the conversation
// flags, for any conversation) they asked for.
TEST(StateChangesTest, SubscribersHearOnlyWhatTheyAskedFor)
{
    using Change = ConversationChange;
    const QString c1 = QStringLiteral("c1");
    const QString c2 = QStringLiteral("c2");
    struct Case {
        const char* name;
        std::function<void(StateChanges&)> post;
        // c1's messages, c1's notices, c2's anything, the account kinds, any conversation renamed
        int messages, notices, other, account, names;
    };
    const Case cases[] = {
        {"appended to c1", [&](StateChanges& s) { s.appended(c1, QStringLiteral("m1")); }, 1, 0, 0, 0, 0},
        {"two appends in a pass",
            [&](StateChanges& s) {
                s.appended(c1, QStringLiteral("m1"));
                s.updated(c1, QStringLiteral("m0"));
            },
            1, 0, 0, 0, 0},
        {"notice for c1", [&](StateChanges& s) { s.notice(c1, QStringLiteral("too long")); }, 0, 1, 0, 0, 0},
        {"notice for none", [](StateChanges& s) { s.notice({}, QStringLiteral("too big")); }, 0, 0, 0, 0, 0},
        {"c1 typing", [&](StateChanges& s) { s.conversation(c1, Change::typing); }, 0, 0, 0, 0, 0},
        {"c2 appended", [&](StateChanges& s) { s.appended(c2, QStringLiteral("m2")); }, 0, 0, 1, 0, 0},
        {"c2 renamed", [&](StateChanges& s) { s.conversation(c2, Change::details); }, 0, 0, 1, 0, 1},
        {"account", [](StateChanges& s) { s.post(ChangeKind::account); }, 0, 0, 0, 1, 0},
        {"settings", [](StateChanges& s) { s.post(ChangeKind::settings); }, 0, 0, 0, 0, 0},
        {"everything loaded",
            [&](StateChanges& s) {
                s.post(kAccountWide);
                s.conversation(c1, Change::messages | Change::details);
            },
            1, 0, 0, 1, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StateChanges changes;
        int messages = 0, notices = 0, other = 0, account = 0, names = 0;
        QStringList noticeTexts;
        auto a = changes.conversation(
            c1, Change::appended | Change::updated | Change::messages, [&](const ConversationChange& change) {
                EXPECT_EQ(change.id, c1);
                ++messages;
            });
        auto b = changes.conversation(c1, Change::notice, [&](const ConversationChange& change) {
            for (const StateNotice& notice : change.notices)
                noticeTexts << notice.text;
            ++notices;
        });
        auto c = changes.conversation(c2, ~Change::Flags(), [&](const ConversationChange&) { ++other; });
        auto d = changes.subscribe(
            ChangeFilter{ChangeKind::account, {}}, [&](const StateChangeBatch&) { ++account; });
        auto e
            = changes.subscribe(ChangeFilter{{}, Change::details}, [&](const StateChangeBatch&) { ++names; });
        row.post(changes);
        pass();
        EXPECT_EQ(messages, row.messages);
        EXPECT_EQ(notices, row.notices);
        EXPECT_EQ(other, row.other);
        EXPECT_EQ(account, row.account);
        EXPECT_EQ(names, row.names);
        EXPECT_EQ(noticeTexts, row.notices ? QStringList{QStringLiteral("too long")} : QStringList());
    }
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

    // Per-conversation and filtered handles end the same way: none is left behind.
    const int before = changes.subscriptionCount();
    {
        auto one = changes.conversation(
            QStringLiteral("c1"), ConversationChange::appended, [&](const ConversationChange&) { ++first; });
        auto two = changes.subscribe(
            ChangeFilter{ChangeKind::account, {}}, [&](const StateChangeBatch&) { ++first; });
        EXPECT_EQ(changes.subscriptionCount(), before + 2);
    }
    EXPECT_EQ(changes.subscriptionCount(), before);
    changes.appended(QStringLiteral("c1"), QStringLiteral("m1"));
    changes.post(ChangeKind::account);
    changes.deliverNow();
    EXPECT_EQ(first, 2);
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
