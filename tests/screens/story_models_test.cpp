// The story viewer's rules: the timeline on a virtual clock (5 s per item, the thirds, holding,
// the last item closing, picks cleared, deletions), which page a kind gets, the age and footer
// texts; and the composer's limits (280 characters, pictures scaled to 1600 px wide).
#include "screens/stories/story_models.h"

#include <gtest/gtest.h>

namespace {

using namespace storyview;

StoryItem story(const QString& id, const QString& kind = QStringLiteral("text"), bool mine = false)
{
    StoryItem s;
    s.id = id;
    s.kind = kind;
    s.mine = mine;
    s.author = mine ? QString() : QStringLiteral("peer");
    s.body = QStringLiteral("body ") + id;
    return s;
}

struct Harness {
    FakeClock clock;
    QList<StoryItem> stories;
    QStringList marked;
    int closed = 0;
    int changes = 0;
    std::unique_ptr<Timeline> timeline;

    explicit Harness(QList<StoryItem> items)
        : stories(std::move(items))
    {
        Timeline::Hooks hooks;
        hooks.stories = [this] { return stories; };
        hooks.markViewed = [this](const StoryItem& s) { marked.append(s.id); };
        hooks.changed = [this] { ++changes; };
        hooks.close = [this] { ++closed; };
        timeline = std::make_unique<Timeline>(std::move(hooks), &clock);
        timeline->shown();
    }
};

TEST(StoryTimeline, ThreeTextStoriesPlayOldestFirstFiveSecondsEachThenClose)
{
    Harness h({story("a"), story("b"), story("c")});
    EXPECT_EQ(h.timeline->index(), 0);
    h.clock.advance(kItemMs - 1);
    EXPECT_EQ(h.timeline->index(), 0);
    h.clock.advance(1);
    EXPECT_EQ(h.timeline->index(), 1);
    h.clock.advance(kItemMs);
    EXPECT_EQ(h.timeline->index(), 2);
    EXPECT_EQ(h.closed, 0);
    h.clock.advance(kItemMs);
    EXPECT_EQ(h.closed, 1);
    EXPECT_EQ(h.marked, (QStringList{"a", "b", "c"}));
    // Closed: nothing more runs.
    h.clock.advance(10 * kItemMs);
    EXPECT_EQ(h.closed, 1);
    EXPECT_FALSE(h.timeline->timerRunning());
}

TEST(StoryTimeline, TapsOnTheThirdsGoBackAndForward)
{
    Harness h({story("a"), story("b"), story("c")});
    // At the first story a tap on the left third does nothing.
    h.timeline->tap(0.30 * 300, 300);
    EXPECT_EQ(h.timeline->index(), 0);
    h.timeline->tap(0.34 * 300, 300);
    EXPECT_EQ(h.timeline->index(), 1);
    h.timeline->tap(0.30 * 300, 300);
    EXPECT_EQ(h.timeline->index(), 0);
    // Each move starts a fresh 5 s.
    h.clock.advance(kItemMs - 100);
    h.timeline->tap(290, 300);
    EXPECT_EQ(h.timeline->index(), 1);
    h.clock.advance(kItemMs - 1);
    EXPECT_EQ(h.timeline->index(), 1);
    h.clock.advance(1);
    EXPECT_EQ(h.timeline->index(), 2);
    // Forward from the last story closes.
    h.timeline->tap(200, 300);
    EXPECT_EQ(h.closed, 1);

    struct Case {
        double x;
        Tap tap;
    } cases[] = {{0, Tap::back}, {99.9, Tap::back}, {100, Tap::forward}, {299, Tap::forward}};
    for (const Case& c : cases)
        EXPECT_EQ(tapAt(c.x, 300), c.tap) << c.x;
}

TEST(StoryTimeline, HoldingKeepsTheStoryAndReleasingGivesItFiveSecondsMore)
{
    Harness h({story("a"), story("b")});
    h.clock.advance(3000);
    h.timeline->hold();
    h.clock.advance(20'000);
    EXPECT_EQ(h.timeline->index(), 0);
    h.timeline->release();
    h.clock.advance(kItemMs - 1);
    EXPECT_EQ(h.timeline->index(), 0);
    h.clock.advance(1);
    EXPECT_EQ(h.timeline->index(), 1);
}

TEST(StoryTimeline, PicksClearOnMoveAndClipsWaitForTheirEnd)
{
    Harness h({story("a"), story("v", QStringLiteral("video")), story("s", QStringLiteral("audio")),
        story("x", QStringLiteral("poll"))});
    h.timeline->pick(QStringLiteral("\U0001F44D"));
    EXPECT_EQ(h.timeline->picked(), QStringLiteral("\U0001F44D"));
    // A pick leaves the timer running.
    EXPECT_TRUE(h.timeline->timerRunning());
    h.clock.advance(kItemMs);
    EXPECT_EQ(h.timeline->index(), 1);
    EXPECT_FALSE(h.timeline->picked());
    // A video has no timer: it stays until its page says playback ended (or the user taps).
    EXPECT_FALSE(h.timeline->timerRunning());
    h.clock.advance(60'000);
    EXPECT_EQ(h.timeline->index(), 1);
    h.timeline->next();
    EXPECT_EQ(h.timeline->index(), 2);
    EXPECT_FALSE(h.timeline->timerRunning());
    h.timeline->next();
    // Another kind plays as a text story, on the timer.
    EXPECT_TRUE(h.timeline->timerRunning());
}

TEST(StoryTimeline, OwnStoriesAreNeverMarkedAndDeletionsKeepOrCloseTheIndex)
{
    Harness h({story("a", "text", true), story("b", "text", true), story("c", "text", true)});
    h.clock.advance(kItemMs);
    EXPECT_TRUE(h.marked.isEmpty());

    // Deleting the first of three shows the former second; the last of three shows the new last;
    // the only one closes.
    struct Case {
        int index;
        int remaining;
        std::optional<int> shown;
    } cases[] = {{0, 2, 0}, {2, 2, 1}, {1, 2, 1}, {0, 0, std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(indexAfterDelete(c.index, c.remaining), c.shown) << c.index << "/" << c.remaining;

    h.timeline->next(); // index 2
    h.stories.removeLast();
    h.timeline->deleted();
    EXPECT_EQ(h.timeline->index(), 1);
    h.stories.clear();
    h.timeline->deleted();
    EXPECT_EQ(h.closed, 1);
}

TEST(StoryRules, PagesAgesFootersAndPlaybackEnd)
{
    EXPECT_EQ(pageFor("image"), Page::image);
    EXPECT_EQ(pageFor("video"), Page::video);
    EXPECT_EQ(pageFor("audio"), Page::audio);
    EXPECT_EQ(pageFor("text"), Page::text);
    EXPECT_EQ(pageFor("sticker"), Page::text);
    EXPECT_EQ(reactionEmoji().size(), 8);
    EXPECT_EQ(reactionEmoji().first(), QStringLiteral("\u2764\ufe0f"));
    EXPECT_EQ(reactionEmoji().last(), QStringLiteral("\U0001F44F"));

    struct Age {
        qint64 ms;
        const char* text;
    } ages[] = {{0, "Just now"}, {59'999, "Just now"}, {60'000, "1m ago"}, {12 * 60'000 + 5, "12m ago"},
        {59 * 60'000, "59m ago"}, {60 * 60'000, "1h ago"}, {3 * 3'600'000 + 59 * 60'000, "3h ago"},
        {-5000, "Just now"}};
    for (const Age& a : ages)
        EXPECT_EQ(ago(1'000'000, 1'000'000 + a.ms), QString::fromLatin1(a.text)) << a.ms;

    StoryItem mine = story("m", "text", true);
    EXPECT_EQ(footerText(mine), u"No views yet");
    mine.viewers = {QStringLiteral("Ava"), QStringLiteral("Bo")};
    // Each name is isolated: it keeps its own direction in a line of the other.
    EXPECT_EQ(footerText(mine), QStringLiteral("Seen by 2 \u00b7 \u2068Ava\u2069, \u2068Bo\u2069"));
    mine.reactions.insert(QStringLiteral("Ava"), QStringLiteral("\U0001F525"));
    mine.reactions.insert(QStringLiteral("Bo"), QStringLiteral("\U0001F44D"));
    EXPECT_EQ(footerText(mine),
        QStringLiteral("Seen by 2 \u00b7 \u2068Ava\u2069, \u2068Bo\u2069\n\U0001F525 \u2068Ava\u2069  "
                       "\U0001F44D \u2068Bo\u2069"));

    EXPECT_TRUE(playbackEnded(true, false, 4000, 4000));
    EXPECT_FALSE(playbackEnded(true, true, 4000, 4000));
    EXPECT_FALSE(playbackEnded(true, false, 3999, 4000));
    EXPECT_FALSE(playbackEnded(true, false, 0, 0));
    EXPECT_FALSE(playbackEnded(false, false, 4000, 4000));
    EXPECT_DOUBLE_EQ(videoAspect(0), 0.5625);
    EXPECT_DOUBLE_EQ(videoAspect(-1), 0.5625);
    EXPECT_DOUBLE_EQ(videoAspect(1.5), 1.5);
}

TEST(StoryComposerRules, TextLimitBlankPostsAndPictureScaling)
{
    const QString long281 = QString(281, QLatin1Char('x'));
    EXPECT_EQ(storycomposer::clampText(long281).size(), 280);
    EXPECT_EQ(storycomposer::clampText(QString(280, QLatin1Char('y'))).size(), 280);
    // An emoji counts as one character and is never cut in half.
    QString emoji;
    for (int i = 0; i < 281; ++i)
        emoji += QStringLiteral("\U0001F525");
    EXPECT_EQ(storycomposer::clampText(emoji), emoji.left(560));

    EXPECT_FALSE(storycomposer::postable(QStringLiteral("   \n ")));
    EXPECT_EQ(storycomposer::postable(QStringLiteral("  hi \n")), u"hi");

    struct Scale {
        QSize in;
        QSize out;
    } scales[] = {
        {{4000, 3000}, {1600, 1200}},
        {{1601, 100}, {1600, 100}},
        {{1600, 5000}, {1600, 5000}},
        {{800, 600}, {800, 600}},
        {{3200, 1}, {1600, 1}},
        {{10000, 1}, {1600, 1}},
    };
    for (const Scale& s : scales)
        EXPECT_EQ(storycomposer::scaledSize(s.in), s.out) << s.in.width() << "x" << s.in.height();
    QImage wide(4000, 1000, QImage::Format_RGB32);
    wide.fill(Qt::red);
    EXPECT_EQ(storycomposer::scaledPicture(wide).size(), QSize(1600, 400));
}

} // namespace
