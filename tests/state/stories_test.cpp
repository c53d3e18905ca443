// Stories: what a receiver takes (id form, expiry bounds, duplicates, field types), the readers'
// order, the author's view and reaction records, reply texts, and end to end through the local relay:
// a story posted, viewed, reacted to and expired on the virtual clock, and a media story fetched.
#include "media_fixture.h"
#include "state/media/story_feed.h"

#include <QFileInfo>

using namespace statetest;

namespace {

// The longest life of a story: its expiry is held to this span in the tests below.
constexpr qint64 kDayMs = 86'400'000;
const QString kSender = QStringLiteral("8f14e45f-ceea-467f-a0a6-1f3a7c0e9b21");

class StoriesTest : public PairTest {
protected:
    // Starts the state without creating an identity. Tests that use it hand stories and controls
    // straight to the feed, so they need no second client and no waiting on the relay.
    std::unique_ptr<TestClient> booted()
    {
        auto c = client();
        c->boot();
        return c;
    }
    // Returns a pointer to the list's own element, not a copy, or nullptr for an unknown id. Look
    // the story up again after any step that may change the list.
    static const StoryItem* storyById(const TestClient& c, const QString& id)
    {
        for (const StoryItem& story : c.state->stories().items()) {
            if (story.id == id)
                return &story;
        }
        return nullptr;
    }
};

// The rows run in order against one feed, so each needs an id of its own; only the "duplicate" row
// repeats one, that of "plain", which must come first. An accepted id is 16 lower-case hex digits:
// "0123456789abcde" has 15 and is refused.
TEST_F(StoriesTest, ReceivedStoriesAreCheckedBeforeTheyAreKept)
{
    auto c = booted();
    // Nothing in this test moves the virtual clock, so the expected expiries can be exact to the
    // millisecond.
    const qint64 now = c->clock.nowMs();
    struct Case {
        const char* what;
        Json story;
        bool kept;
        qint64 expires = 0; // expected expiry when kept
    };
    // A story counts from its ts, or from now if ts is missing or in the future, and ends at exp
    // or one day after that start, whichever is earlier. With ts at now - 1000 and exp a year
    // ahead it ends at now - 1000 + kDayMs. The "old ts" row started two days ago, so its limit
    // passed a day ago and it is refused although its exp is still ahead. A null field counts as
    // missing, while a field of the wrong type refuses the whole story.
    const std::vector<Case> cases = {
        {"plain",
            Json{{"kind", "text"}, {"text", "hi"}, {"id", "0123456789abcdef"}, {"ts", now},
                {"exp", now + kDayMs}},
            true, now + kDayMs},
        {"no exp lives a day from arrival", Json{{"kind", "text"}, {"text", "x"}, {"id", "00000000000000a1"}},
            true, now + kDayMs},
        {"exp far ahead is cut to a day after ts",
            Json{{"kind", "text"}, {"text", "x"}, {"id", "00000000000000a2"}, {"ts", now - 1000},
                {"exp", now + 365 * kDayMs}},
            true, now - 1000 + kDayMs},
        {"ts in the future counts from now",
            Json{{"kind", "text"}, {"text", "x"}, {"id", "00000000000000a3"}, {"ts", now + 30 * kDayMs},
                {"exp", now + 31 * kDayMs}},
            true, now + kDayMs},
        {"expired", Json{{"kind", "text"}, {"id", "00000000000000a4"}, {"exp", now - 1}}, false},
        {"old ts",
            Json{{"kind", "text"}, {"id", "00000000000000a5"}, {"ts", now - 2 * kDayMs},
                {"exp", now + kDayMs}},
            false},
        {"path in id", Json{{"kind", "video"}, {"id", "../../../x/abcdef"}}, false},
        {"slash", Json{{"kind", "video"}, {"id", "0123456/89abcdef"}}, false},
        {"upper case", Json{{"kind", "text"}, {"id", "0123456789ABCDEF"}}, false},
        {"short", Json{{"kind", "text"}, {"id", "0123456789abcde"}}, false},
        {"no kind", Json{{"id", "00000000000000b1"}}, false},
        {"exp not integer", Json{{"kind", "text"}, {"id", "00000000000000b2"}, {"exp", "soon"}}, false},
        {"blobId not text", Json{{"kind", "image"}, {"id", "00000000000000b3"}, {"blobId", 7}}, false},
        {"ts a fraction", Json{{"kind", "text"}, {"id", "00000000000000b4"}, {"ts", double(now) + 0.5}},
            false},
        {"null fields are none",
            Json{{"kind", "text"}, {"id", "00000000000000b5"}, {"text", nullptr}, {"exp", nullptr}}, true,
            now + kDayMs},
        {"duplicate", Json{{"kind", "text"}, {"text", "again"}, {"id", "0123456789abcdef"}}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const qsizetype before = c->state->stories().items().size();
        awaitTask(c->state->stories().handleIncoming(kSender, test.story));
        EXPECT_EQ(c->state->stories().items().size(), before + (test.kept ? 1 : 0));
        if (test.kept) {
            // A kept story is appended, so the last item is the one from this row.
            EXPECT_EQ(c->state->stories().items().last().expires, test.expires);
            EXPECT_EQ(c->state->stories().items().last().author, kSender);
        }
    }
    // The duplicate must not overwrite either: the body is still the first one, not "again".
    EXPECT_EQ(storyById(*c, QStringLiteral("0123456789abcdef"))->body, QStringLiteral("hi"));
    // A hostile blob id is not kept, so it can never be requested.
    awaitTask(c->state->stories().handleIncoming(kSender,
        Json{{"kind", "image"}, {"id", "00000000000000c1"}, {"blobId", "../provision/x"}, {"key", "k"}}));
    // The story itself is kept and only its blob id is dropped, whereas the blob id of the wrong
    // type in the table refused the whole story.
    EXPECT_FALSE(storyById(*c, QStringLiteral("00000000000000c1"))->blobId);
}

TEST_F(StoriesTest, ReadersAndReplyTexts)
{
    auto c = booted();
    const QString other = QStringLiteral("1b2c3d4e-0000-4000-8000-000000000002");
    // Two authors and three stories: kSender has both the first and the newest, and must still be
    // listed once.
    for (const auto& [author, id] : std::vector<std::pair<QString, const char*>>{
             {kSender, "00000000000000d1"}, {other, "00000000000000d2"}, {kSender, "00000000000000d3"}})
        awaitTask(
            c->state->stories().handleIncoming(author, Json{{"kind", "text"}, {"text", "t"}, {"id", id}}));
    EXPECT_EQ(c->state->stories().authors(), (QStringList{kSender, other}));
    // Marks one of the two stories of kSender and the only one of the other author, which leaves
    // "d3" as the single unviewed story.
    awaitTask(c->state->stories().markViewed(*storyById(*c, QStringLiteral("00000000000000d1"))));
    awaitTask(c->state->stories().markViewed(*storyById(*c, QStringLiteral("00000000000000d2"))));
    // One viewed and one not: still among the unviewed authors, ahead of the fully viewed one.
    EXPECT_EQ(c->state->stories().authors(), (QStringList{kSender, other}));
    EXPECT_TRUE(c->state->stories().hasUnviewedFrom(kSender));
    EXPECT_FALSE(c->state->stories().hasUnviewedFrom(other));
    EXPECT_EQ(c->state->stories().storiesOf(kSender).size(), 2);
    EXPECT_TRUE(c->state->stories().mine().isEmpty());
    // Deleting another user's story as one's own does nothing.
    awaitTask(c->state->stories().deleteMine(*storyById(*c, QStringLiteral("00000000000000d1"))));
    EXPECT_EQ(c->state->stories().items().size(), 3);
    // The stories came without ts and exp, so they end one day after arrival. One millisecond past
    // that, the list of authors is empty without any clean-up call from the test.
    c->clock.advance(kDayMs + 1);
    EXPECT_TRUE(c->state->stories().authors().isEmpty());

    StoryItem image;
    image.kind = QStringLiteral("image");
    // A story without a body is named by its kind; a text story without one, below, falls back to
    // plain "status".
    EXPECT_EQ(StoryFeed::replyText(image), QStringLiteral("Status \u00b7 image status"));
    StoryItem text;
    text.kind = QStringLiteral("text");
    // Ten characters over the limit: the reply keeps the first 60 and adds an ellipsis.
    text.body = QString(70, QLatin1Char('a'));
    EXPECT_EQ(StoryFeed::replyText(text),
        QStringLiteral("Status \u00b7 ") + QString(60, QLatin1Char('a')) + QStringLiteral("\u2026"));
    text.body.reset();
    EXPECT_EQ(StoryFeed::replyText(text), QStringLiteral("Status \u00b7 status"));
    // Ids that are made anew each time could break the form only now and then, so one id would
    // prove little.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(StoryFeed::isStoryId(c->state->stories().newId()));
}

TEST_F(StoriesTest, ControlsTouchOnlyMyOwnStoriesAndAnnounceAStoryChange)
{
    auto c = booted();
    StoryFeed& feed = c->state->stories();
    awaitTask(feed.postText(QStringLiteral("mine")));
    ASSERT_EQ(feed.mine().size(), 1);
    const std::string mineId = feed.mine().first().id.toStdString();
    awaitTask(
        feed.handleIncoming(kSender, Json{{"kind", "text"}, {"text", "theirs"}, {"id", "00000000000000e1"}}));
    // Delivers what posting and receiving have left pending before the subscription exists;
    // otherwise the first row could be charged with those changes.
    c->state->changes().deliverNow();
    QList<StateChangeBatch> batches;
    const auto subscription
        = c->state->changes().subscribe([&](const StateChangeBatch& batch) { batches.append(batch); });

    // Without a contact the viewer is shown by the first characters of the account.
    const QString viewer = kSender.left(6);
    struct Case {
        const char* what;
        Json control;
        QStringList viewers; // of my story afterwards
        QString reaction;
    };
    // The rows build on each other, as all act on the same story. The refused controls come first,
    // while it has no viewer; then a view adds one, a second view leaves the list as it is, and
    // the reaction keeps the viewer and adds the emoji under the same name.
    const std::vector<Case> cases = {
        {"unknown story", Json{{"op", "story_view"}, {"target", "ffffffffffffffff"}}, {}, {}},
        {"a story I received", Json{{"op", "story_view"}, {"target", "00000000000000e1"}}, {}, {}},
        {"no target", Json{{"op", "story_view"}}, {}, {}},
        {"unknown op", Json{{"op", "story_poke"}, {"target", mineId}}, {}, {}},
        {"empty emoji", Json{{"op", "story_react"}, {"target", mineId}, {"emoji", ""}}, {}, {}},
        {"emoji too long", Json{{"op", "story_react"}, {"target", mineId}, {"emoji", "xxxxxxxxx"}}, {}, {}},
        {"view", Json{{"op", "story_view"}, {"target", mineId}}, {viewer}, {}},
        {"view again", Json{{"op", "story_view"}, {"target", mineId}}, {viewer}, {}},
        {"reaction", Json{{"op", "story_react"}, {"target", mineId}, {"emoji", "\U0001F525"}}, {viewer},
            QStringLiteral("\U0001F525")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Taken as a copy, since the control may change the element in the feed's list.
        const StoryItem before = feed.mine().first();
        batches.clear();
        feed.applyControl(kSender, test.control);
        // Pushes pending changes to the subscriber at once, so the batches can be counted without
        // running the event loop.
        c->state->changes().deliverNow();
        const StoryItem after = feed.mine().first();
        EXPECT_EQ(after.viewers, test.viewers);
        EXPECT_EQ(after.reactions.value(viewer), test.reaction);
        // Holds in every row, also in the one whose control names this received story.
        EXPECT_TRUE(storyById(*c, QStringLiteral("00000000000000e1"))->viewers.isEmpty());
        // The expectation comes from the data and not from the table: "view again" is a valid
        // control, but it changes nothing and so must stay silent.
        const bool changed = after.viewers != before.viewers || after.reactions != before.reactions;
        // A change is announced as a story change alone; an ignored control announces nothing.
        ASSERT_EQ(batches.size(), changed ? 1 : 0);
        if (changed) {
            EXPECT_EQ(batches[0].kinds(), ChangeKinds(ChangeKind::stories));
        }
    }
}

TEST_F(StoriesTest, PostedViewedReactedAndExpired)
{
    makePair();
    const QString a = accountOf(*alice);
    awaitTask(alice->state->stories().postText(QStringLiteral("   ")));
    // A text of blanks alone posts nothing. The next one is trimmed, which the receiver's copy
    // confirms below.
    EXPECT_TRUE(alice->state->stories().items().isEmpty());
    awaitTask(alice->state->stories().postText(QStringLiteral("  sunny day  ")));
    ASSERT_EQ(alice->state->stories().mine().size(), 1);
    const StoryItem mine = alice->state->stories().mine().first();
    EXPECT_TRUE(StoryFeed::isStoryId(mine.id));
    EXPECT_EQ(mine.expires, mine.ts + kDayMs);

    ASSERT_TRUE(spinUntil([&] { return bob->state->stories().hasUnviewedFrom(a); }, kNetworkWaitMs))
        << bob->logText();
    const StoryItem received = bob->state->stories().storiesOf(a).first();
    EXPECT_EQ(received.body, QStringLiteral("sunny day"));
    // Both sides hold the story under the same id, which is what lets a view or a reaction from
    // one find it on the other.
    EXPECT_EQ(received.id, mine.id);

    awaitTask(bob->state->stories().markViewed(received));
    awaitTask(bob->state->stories().markViewed(received)); // one receipt only
    awaitTask(bob->state->stories().react(received, QStringLiteral("\U0001F525")));
    awaitTask(bob->state->stories().react(received, QString(9, QLatin1Char('x')))); // too long: ignored there
    // Alice has Bob as a contact, so her record shows his nickname and not the first characters of
    // his account.
    const QString bobName = conversationWith(*alice, accountOf(*bob))->contact.nickname;
    ASSERT_TRUE(spinUntil(
        [&] {
            const StoryItem* story = storyById(*alice, mine.id);
            return story && story->viewers == QStringList{bobName} && story->reactions.size() == 1;
        },
        kNetworkWaitMs))
        << alice->logText();
    // An unwanted second receipt cannot be waited for. This pause gives it, and the reaction that
    // is too long, time to arrive before the counts are checked.
    spinFor(300);
    EXPECT_EQ(alice->loggedCount("story", "view_receipt"), 1);
    EXPECT_EQ(storyById(*alice, mine.id)->reactions.value(bobName), QStringLiteral("\U0001F525"));

    // Stored on the author's side, and gone for everyone after a day.
    alice->restart();
    // The restart built a new state, so viewers and reactions can only have come from what was
    // stored.
    ASSERT_TRUE(storyById(*alice, mine.id));
    EXPECT_EQ(storyById(*alice, mine.id)->viewers, QStringList{bobName});
    // Each client has its own clock, so both must be moved on for the story to end on both sides.
    bob->clock.advance(kDayMs + 1000);
    alice->clock.advance(kDayMs + 1000);
    EXPECT_FALSE(bob->state->stories().hasUnviewedFrom(a));
    EXPECT_TRUE(bob->state->stories().storiesOf(a).isEmpty());
    EXPECT_TRUE(alice->state->stories().mine().isEmpty());
    alice->restart();
    // This looks through all items and not just the list of my current stories: after a restart
    // the expired story is not even loaded. The clock belongs to the test client and keeps its
    // later time across the restart.
    EXPECT_FALSE(storyById(*alice, mine.id));
}

TEST_F(StoriesTest, MediaStoriesTravelSealedAndOpenForTheViewer)
{
    makePair();
    const QString a = accountOf(*alice);
    const QString picture = alice->dir.path() + QStringLiteral("/pic.jpg");
    const QString clip = alice->dir.path() + QStringLiteral("/clip.m4a");
    // The two files differ in length and content, so a mix-up between them would show. Neither is
    // a real picture or recording, so the feed has to carry the bytes as they are.
    const QByteArray pictureBytes(5000, 'p');
    const QByteArray clipBytes(7000, 'c');
    // Each QFile closes at the end of its pass, which writes out its buffer before the paths are
    // posted.
    for (const auto& [path, bytes] : {std::pair{picture, pictureBytes}, std::pair{clip, clipBytes}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    awaitTask(alice->state->stories().postImage(picture));
    awaitTask(alice->state->stories().postAudio(clip));
    ASSERT_TRUE(spinUntil([&] { return bob->state->stories().storiesOf(a).size() == 2; }, kNetworkWaitMs))
        << bob->logText();
    // The checks below take the picture at index 0 and the clip at index 1, the order in which
    // Alice posted them.
    const QList<StoryItem> stories = bob->state->stories().storiesOf(a);
    EXPECT_EQ(awaitTask(bob->state->stories().fetchImage(stories[0])), pictureBytes);
    // The fetched picture stays in the memory cache; the clip, in contrast, is written to a file.
    EXPECT_EQ(bob->state->stories().imageCache().size(), 1);
    const auto tmp = awaitTask(bob->state->stories().fetchMediaTmp(stories[1]));
    ASSERT_TRUE(tmp);
    // The story id becomes part of the file name, so the id check must keep out path characters
    // such as "/" and "..". The extension is that of the posted clip.
    EXPECT_TRUE(tmp->endsWith(QStringLiteral("/tmp/story_") + stories[1].id + QStringLiteral(".m4a")));
    QFile file(*tmp);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), clipBytes);

    // Deleting my own story removes it here and in the database.
    awaitTask(alice->state->stories().deleteMine(alice->state->stories().mine().first()));
    // One of the two posted stories is left.
    EXPECT_EQ(alice->state->stories().mine().size(), 1);
}

} // namespace
