// The recent emoji of the emoji sheet: newest first, each once, at most 28, and the stored form read
// back (anything unusable skipped).
#include "state/account/emoji_recents.h"

#include <gtest/gtest.h>

namespace {

TEST(EmojiRecents, NewestFirstEachOnceAndCapped)
{
    EmojiRecents recents;
    EXPECT_TRUE(recents.add(QStringLiteral("a")));
    recents.add(QStringLiteral("b"));
    recents.add(QStringLiteral("a")); // moves to the front
    EXPECT_EQ(recents.list(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_FALSE(recents.add(QString()));
    EXPECT_FALSE(recents.add(QString(EmojiRecents::kMaxUnits + 1, QLatin1Char('x'))));
    for (int i = 0; i < 40; ++i)
        recents.add(QString::number(i));
    ASSERT_EQ(recents.list().size(), EmojiRecents::kMax);
    EXPECT_EQ(recents.list().first(), QStringLiteral("39"));
    EXPECT_EQ(recents.list().last(), QStringLiteral("12"));
}

TEST(EmojiRecents, StoredFormReadsBack)
{
    EmojiRecents recents;
    recents.add(QStringLiteral("\U0001F44D"));
    recents.add(QStringLiteral("\u2764\uFE0F"));
    EXPECT_EQ(EmojiRecents::fromText(recents.toText()).list(), recents.list());

    struct Case {
        std::optional<QString> stored;
        QStringList expected;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {QStringLiteral("not json"), {}},
        {QStringLiteral("{\"a\":1}"), {}},
        // Not texts, empty, repeated or over-long items are skipped.
        {QStringLiteral("[1, \"\", \"x\", \"x\", \"") + QString(40, QLatin1Char('y'))
                + QStringLiteral("\", \"z\"]"),
            {QStringLiteral("x"), QStringLiteral("z")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmojiRecents::fromText(c.stored).list(), c.expected)
            << c.stored.value_or("-").toStdString();
    // A stored list longer than the cap keeps its newest 28.
    QString many = QStringLiteral("[");
    for (int i = 0; i < 30; ++i)
        many += QStringLiteral("\"%1\",").arg(i);
    many.chop(1);
    many += QLatin1Char(']');
    EXPECT_EQ(EmojiRecents::fromText(many).list().size(), EmojiRecents::kMax);
}

} // namespace
