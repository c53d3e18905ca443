// The conversation's search sheet as rules: hit labels and times, the 250 ms debounce, the note, "No
// matches" and the hits, and an answer that arrives after a newer search has started.
#include "screens/conversation/chat_search.h"

#include "core/clock.h"

#include <QApplication>

#include <gtest/gtest.h>

using namespace chatsearch;

namespace {

constexpr qint64 kStart = 1'767'225'600'000; // 2026-01-01T00:00:00Z

// With no name given, mediaName stays nullopt, which is how the table gets a file row that falls
// back to "attachment".
Message withKind(MediaKind kind, const QString& text = {}, std::optional<QString> name = std::nullopt)
{
    Message m(QStringLiteral("m1"), text, false, QDateTime::fromMSecsSinceEpoch(kStart));
    m.mediaKind = kind;
    m.mediaName = std::move(name);
    return m;
}

TEST(ChatSearch, HitLabelsByKindAndTimes)
{
    struct Case {
        Message message;
        const char* label;
        bool copyable;
    };
    // Only the plain text row is copyable. The location row also carries text, yet its label wraps
    // the coordinates in U+2068 and U+2069, as the file name is, and it can't be copied.
    const Case cases[] = {
        {withKind(MediaKind::none, QStringLiteral("see you at 9")), "see you at 9", true},
        {withKind(MediaKind::image), "[photo]", false},
        // A file's name keeps its own direction.
        {withKind(MediaKind::file, {}, QStringLiteral("plan.pdf")), "[file \u00B7 \u2068plan.pdf\u2069]",
            false},
        {withKind(MediaKind::file), "[file \u00B7 attachment]", false},
        {withKind(MediaKind::voice), "[voice note]", false},
        {withKind(MediaKind::location, QStringLiteral("12.5,77.6")), "[location] \u206812.5,77.6\u2069",
            false},
        {withKind(MediaKind::video), "[video]", false},
        {withKind(MediaKind::pay), "[payment request]", false},
        {withKind(MediaKind::sticker), "[sticker]", false},
        {withKind(MediaKind::poll), "[poll]", false},
    };
    for (const Case& c : cases) {
        // The labels are narrow literals with non-ASCII characters, so they are decoded as UTF-8
        // before comparing.
        EXPECT_EQ(hitLabel(c.message), QString::fromUtf8(c.label));
        EXPECT_EQ(copyable(c.message), c.copyable) << c.label;
    }
    // Built in local time so the expected string holds in whatever time zone the test runs. The
    // hour 9 is padded to 09 and the 42 seconds are dropped.
    Message mine(QStringLiteral("m2"), QStringLiteral("x"), true,
        QDateTime(QDate(2026, 1, 7), QTime(9, 5, 42), Qt::LocalTime));
    EXPECT_EQ(hitTime(mine), QStringLiteral("You \u00B7 2026-01-07 09:05"));
    mine.mine = false;
    EXPECT_EQ(hitTime(mine), QStringLiteral("2026-01-07 09:05"));
}

class ChatSearchTest : public ::testing::Test {
protected:
    // One search request, kept with its callback so a test can choose when, and in which order,
    // each search is answered.
    struct Asked {
        QString query;
        std::function<void(QList<Message>)> answer;
    };
    ChatSearchTest()
        : search(
            [this](const QString& query, std::function<void(QList<Message>)> answer) {
                asked.append({query, std::move(answer)});
            },
            &clock)
    {
    }
    static QList<Message> hitsNamed(const QStringList& ids)
    {
        QList<Message> out;
        for (const QString& id : ids)
            out << Message(id, id, false, QDateTime::fromMSecsSinceEpoch(kStart));
        return out;
    }
    static QStringList ids(const QList<Message>& messages)
    {
        QStringList out;
        for (const Message& m : messages)
            out << m.id;
        return out;
    }
    // Moves the fake clock first, then runs the Qt event loop once so that work which has come due
    // is delivered before the test checks anything.
    void wait(qint64 ms)
    {
        clock.advance(ms);
        QApplication::processEvents();
    }
    // Declaration order matters: search is given the clock's address and a lambda that appends to
    // asked, so both must be built before it and outlive it.
    FakeClock clock{kStart};
    QList<Asked> asked;
    ChatSearch search;
};

TEST_F(ChatSearchTest, TypingQuicklyRunsOneSearchAfterTheLastChange)
{
    EXPECT_EQ(search.shows(), ChatSearch::Shows::note);
    search.setText(QStringLiteral("h"));
    wait(100);
    search.setText(QStringLiteral("he"));
    wait(100);
    search.setText(QStringLiteral("hey"));
    // Each change restarts the delay: 449 ms have passed since "h" but only 249 since "hey", so
    // nothing has been asked yet.
    wait(249);
    EXPECT_TRUE(asked.isEmpty());
    wait(1);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].query, QStringLiteral("hey"));
    EXPECT_EQ(search.started(), 1);

    asked[0].answer({});
    EXPECT_EQ(search.shows(), ChatSearch::Shows::noMatches);
    search.setText(QStringLiteral("he"));
    wait(250);
    // The ids are deliberately out of alphabetical order, which shows that hits keep the order of
    // the answer.
    asked[1].answer(hitsNamed({QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(search.shows(), ChatSearch::Shows::hits);
    EXPECT_EQ(ids(search.hits()), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));

    // Clearing the field brings the note back.
    search.setText(QStringLiteral("  "));
    // Blank text still goes through the delay and issues a third request; its empty answer gives
    // the note, not noMatches.
    wait(250);
    asked[2].answer({});
    EXPECT_EQ(search.shows(), ChatSearch::Shows::note);
}

TEST_F(ChatSearchTest, AnAnswerToAnOlderQueryIsDropped)
{
    search.setText(QStringLiteral("old"));
    wait(250);
    search.setText(QStringLiteral("new"));
    wait(250);
    // An ASSERT, since the lines below index asked[1] and would run past the end if a search were
    // missing.
    ASSERT_EQ(asked.size(), 2);
    asked[1].answer(hitsNamed({QStringLiteral("newer")}));
    // The older search answers last: its hits must not replace the newer ones.
    asked[0].answer(hitsNamed({QStringLiteral("older")}));
    EXPECT_EQ(ids(search.hits()), QStringList{QStringLiteral("newer")});

    // Once the sheet closes, nothing pending runs and late answers change nothing.
    search.setText(QStringLiteral("gone"));
    search.cancel();
    // 300 ms is beyond the 250 ms delay, so a search that survived cancel() would have shown up as
    // a third entry.
    wait(300);
    EXPECT_EQ(asked.size(), 2);
    search.setText(QStringLiteral("again"));
    wait(250);
    // Here the request is already out, so cancel() has to make its answer stale; the earlier hits
    // stay in place rather than being cleared.
    search.cancel();
    asked[2].answer(hitsNamed({QStringLiteral("late")}));
    EXPECT_EQ(ids(search.hits()), QStringList{QStringLiteral("newer")});
}

} // namespace
