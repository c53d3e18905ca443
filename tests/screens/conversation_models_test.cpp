// The conversation screen's rules as tables: last-seen and status texts, the composer's send rules,
// the list's scroll thresholds, what a bubble shows, the labels of sizes and reactions, the typing
// dots, the entry curve and the picture viewer's zoom matrix.
#include "models/conversation.h"
#include "models/presence_info.h"
#include "screens/conversation/conversation_models.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace conversation;

namespace {

// Checks the functions behind the conversation screen as plain values in and out, without building
// a widget. Most tests pair inputs with the expected text, flag or enum in a table, and the loop
// over it streams something of the entry into the failure message. Times count from this fixed
// noon, so no result depends on the day of the run. Texts are expected in English unless an L10n
// for another language is passed. Lists of actions are joined with spaces before they are
// compared, which checks their order as well as their content. ZoomMatrix is the exception with a
// state of its own, where the order of calls matters.
const QDateTime kNow(QDate(2026, 3, 10), QTime(12, 0));

// The label gets coarser with age: "just now" at 59 seconds, then whole minutes, the time of day
// for earlier today, whole days, and a date at 7 days. Minutes are cut and not rounded: 59 * 60 +
// 59 = 3,599 seconds read as 59m.
TEST(ConversationHeaderRules, LastSeenTexts)
{
    struct Case {
        QDateTime seen;
        const char* text;
    } cases[] = {
        {kNow.addSecs(-59), "last seen just now"},
        {kNow.addSecs(-5 * 60), "last seen 5m ago"},
        {kNow.addSecs(-59 * 60 - 59), "last seen 59m ago"},
        {QDateTime(QDate(2026, 3, 10), QTime(9, 5)), "last seen 09:05"},
        // The previous calendar day, under 24 hours ago: whole days count 0.
        {QDateTime(QDate(2026, 3, 9), QTime(23, 0)), "last seen 0d ago"},
        {kNow.addDays(-3), "last seen 3d ago"},
        {kNow.addDays(-7), "last seen 2026-03-03"},
        {QDateTime(QDate(2026, 1, 7), QTime(9, 5)), "last seen 2026-01-07"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lastSeenLabel(c.seen, kNow), QString::fromUtf8(c.text)) << c.text;
}

TEST(ConversationHeaderRules, PeerAndGroupStatusLines)
{
    using Look = StatusLine::Look;
    const PresenceInfo online{true, std::nullopt};
    const PresenceInfo away{false, kNow.addSecs(-300)};
    // Offline with no known time leaves nothing to put after "last seen", so the line falls back
    // to the string passed as third argument.
    const PresenceInfo noTime{false, std::nullopt};
    // The two lengths sit on either side of the limit: 22 characters are shown whole, while 23 are
    // cut to the first 20 and an ellipsis.
    const QString h22 = QString(22, QLatin1Char('a'));
    const QString h23 = QString(23, QLatin1Char('b'));
    EXPECT_EQ(peerStatus(online, false, h22, kNow), (StatusLine{QStringLiteral("online"), Look::online}));
    // A record wins over the contact's own flag, both ways.
    EXPECT_EQ(
        peerStatus(away, true, h22, kNow), (StatusLine{QStringLiteral("last seen 5m ago"), Look::muted}));
    EXPECT_EQ(peerStatus(noTime, true, h22, kNow), (StatusLine{h22, Look::muted}));
    // Without a record the contact's own flag decides: true reads as online, false shows the
    // shortened string.
    EXPECT_EQ(peerStatus(std::nullopt, true, h22, kNow).look, Look::online);
    EXPECT_EQ(peerStatus(std::nullopt, false, h23, kNow).text,
        QString(20, QLatin1Char('b')) + QStringLiteral("\u2026"));

    const QStringList three{QStringLiteral(":ann"), QStringLiteral(":bo"), QStringLiteral(":cy")};
    // Names are isolated: each keeps its own direction inside a line of the other.
    const auto iso = [](const char* name) { return L10n::isolate(QString::fromUtf8(name)); };
    EXPECT_EQ(groupStatus(three.mid(0, 1), false, 5),
        (StatusLine{iso(":ann") + QStringLiteral(" is typing\u2026"), Look::typing}));
    EXPECT_EQ(groupStatus(three.mid(0, 2), false, 5).text,
        iso(":ann") + QStringLiteral(", ") + iso(":bo") + QStringLiteral(" are typing\u2026"));
    // A third name is dropped without a trace, so the line stays as long as it is for two.
    EXPECT_EQ(groupStatus(three, false, 5).text,
        iso(":ann") + QStringLiteral(", ") + iso(":bo") + QStringLiteral(" are typing\u2026"));
    // The end of the group wins over the count: the 5 members are not mentioned.
    EXPECT_EQ(groupStatus({}, true, 5), (StatusLine{QStringLiteral("Group ended"), Look::muted}));
    EXPECT_EQ(groupStatus({}, false, 0).text, QStringLiteral("0 members"));
    // Only 1 takes the singular; 0 is a plural like the larger counts.
    EXPECT_EQ(groupStatus({}, false, 1).text, QStringLiteral("1 member"));
    // Counts and names sit where each language puts them, not glued to English words.
    const L10n arabic(QStringLiteral("ar"));
    EXPECT_EQ(groupStatus({}, false, 2, arabic).text, QStringLiteral("الأعضاء: 2"));
    EXPECT_EQ(groupStatus(three.mid(0, 1), false, 2, arabic).text, iso(":ann") + QStringLiteral(" يكتب…"));
    EXPECT_EQ(groupStatus({}, false, 3, L10n(QStringLiteral("fr"))).text, QStringLiteral("3 membres"));
}

TEST(FileRules, TheSaveDialogStartsInDownloadsElseHome)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString downloads = dir.path();
    // The home folder is returned as given, without a look at the disk, so it need not exist here.
    const QString home = QStringLiteral("/home/someone");
    struct Case {
        QString downloads;
        QString expected;
    };
    const Case cases[] = {
        {downloads, downloads}, {QString(), home}, // no downloads folder known
        {dir.path() + QStringLiteral("/missing"), home}, // named but not there
        {QStringLiteral("Downloads"), home}, // relative: would be the working directory
    };
    for (const Case& c : cases)
        EXPECT_EQ(saveFolder(c.downloads, home), c.expected) << c.downloads.toStdString();
}

TEST(ComposerRules, WhatSendsAndWhatGoesWithIt)
{
    EXPECT_FALSE(hasContent(QString()));
    // A no-break space counts as blank like the other white space, so a text made only of these
    // has nothing to send.
    EXPECT_FALSE(hasContent(QStringLiteral(" \n\t \u00a0")));
    EXPECT_TRUE(hasContent(QStringLiteral("  a ")));

    // Return and Enter send unless Shift is held. Other modifiers make no difference, which
    // matters for the keypad's Enter: Qt reports it with KeypadModifier, so a test for "no
    // modifiers" would miss it.
    struct Key {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool sends;
    } keys[] = {
        {Qt::Key_Return, Qt::NoModifier, true},
        {Qt::Key_Enter, Qt::KeypadModifier, true},
        {Qt::Key_Return, Qt::ShiftModifier, false},
        {Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, false},
        {Qt::Key_Return, Qt::ControlModifier, true},
        {Qt::Key_A, Qt::NoModifier, false},
    };
    for (const Key& k : keys)
        EXPECT_EQ(sendsOnKey(k.key, k.modifiers), k.sends) << k.key << " " << int(k.modifiers);

    Message text(QStringLiteral("m1"), QStringLiteral("see you"), false, kNow);
    // The copy still holds "see you" in its text, so the checks below show that a deleted
    // message's words do not come back in a quote.
    Message deleted = text;
    deleted.deleted = true;
    Message photo(QStringLiteral("m2"), QString(), false, kNow);
    photo.mediaKind = MediaKind::image;
    // This is the text that goes out with an answer: none without a quoted message, the message's
    // own text if it has one, and otherwise the fixed word "message". That word is left
    // untranslated here, so that quoteShown can recognise it and put the reader's word in its
    // place.
    EXPECT_EQ(replyTextFor(nullptr), std::nullopt);
    EXPECT_EQ(replyTextFor(&text), QStringLiteral("see you"));
    EXPECT_EQ(replyTextFor(&deleted), QStringLiteral("message"));
    EXPECT_EQ(replyTextFor(&photo), QStringLiteral("message"));
    // What the reply strip and the bubble show: the media's kind and the reader's word for "message";
    // the text sent stays as it is.
    const L10n arabic(QStringLiteral("ar"));
    Message voice = photo;
    voice.mediaKind = MediaKind::voice;
    EXPECT_EQ(quotedText(text, arabic), QStringLiteral("see you"));
    EXPECT_EQ(quotedText(photo), QStringLiteral("[photo]"));
    EXPECT_EQ(quotedText(voice, arabic), arabic.t("search_hit_voice"));
    EXPECT_EQ(quotedText(deleted, arabic), arabic.t("reply_quote_message"));
    // Guards the comparisons around it: if the Arabic entry were the English word, they would pass
    // without any translation.
    EXPECT_NE(arabic.t("reply_quote_message"), QStringLiteral("message"));
    // Only the fixed word is replaced; another quoted text passes through unchanged in whatever
    // language the reader uses.
    EXPECT_EQ(quoteShown(QStringLiteral("message"), arabic), arabic.t("reply_quote_message"));
    EXPECT_EQ(quoteShown(QStringLiteral("see you"), arabic), QStringLiteral("see you"));

    EXPECT_EQ(ttlForSend(10), 10);
    // 0, the value of the "Off" option, goes out as -1, while a set time is passed on as it is.
    EXPECT_EQ(ttlForSend(0), -1);
}

TEST(MessageListRules, JumpButtonAndPaging)
{
    // The limit itself does not count: the button appears from 301 on.
    EXPECT_FALSE(wantsJumpButton(0));
    EXPECT_FALSE(wantsJumpButton(300));
    EXPECT_TRUE(wantsJumpButton(301));

    // A first argument of true holds the request back even at the very end of the list.
    EXPECT_FALSE(wantsOlderPage(true, 5000, 5000));
    // The margin is 600: with a maximum of 5000 the next page is asked for from 5000 - 600 = 4400
    // on, and 4399 is one short.
    EXPECT_FALSE(wantsOlderPage(false, 4399, 5000));
    EXPECT_TRUE(wantsOlderPage(false, 4400, 5000));
    // A list shorter than the margin asks at once (the first page did not fill the view).
    EXPECT_TRUE(wantsOlderPage(false, 0, 0));
}

TEST(BubbleRules, ContentByPrecedence)
{
    // Each entry starts from the same received text and changes only the fields named, so it is
    // plain which conditions compete.
    const auto make = [](auto change) {
        Message m(QStringLiteral("m"), QStringLiteral("t"), false, kNow);
        change(m);
        return m;
    };
    // The first entries set two conditions at once to show which one wins: a system notice over
    // deleted, deleted over the blur, the blur over view-once, and view-once over the kind of
    // media. Reordering the checks in contentFor would break one of them.
    struct Case {
        Message message;
        bool blur;
        Content content;
    } cases[] = {
        {make([](Message& m) {
             m.system = true;
             m.deleted = true;
         }),
            false, Content::systemNotice},
        {make([](Message& m) {
             m.deleted = true;
             m.mediaKind = MediaKind::image;
         }),
            true, Content::deleted},
        {make([](Message& m) { m.viewOnce = true; }), true, Content::abusive},
        {make([](Message& m) {
             m.viewOnce = true;
             m.mediaKind = MediaKind::image;
         }),
            false, Content::viewOnceToOpen},
        {make([](Message& m) {
             // View-once hides only what was received: my own message keeps its normal content.
             m.viewOnce = true;
             m.mine = true;
         }),
            false, Content::text},
        {make([](Message& m) {
             // Once viewed, the message stays closed and is shown as opened, not as its text.
             m.viewOnce = true;
             m.viewed = true;
         }),
            false, Content::viewOnceOpened},
        {make([](Message& m) { m.mediaKind = MediaKind::voice; }), false, Content::voice},
        {make([](Message& m) { m.mediaKind = MediaKind::sticker; }), false, Content::sticker},
        {make([](Message& m) { m.mediaKind = MediaKind::video; }), false, Content::video},
        {make([](Message& m) { m.mediaKind = MediaKind::poll; }), false, Content::poll},
        {make([](Message& m) { m.mediaKind = MediaKind::pay; }), false, Content::payment},
        {make([](Message& m) { m.mediaKind = MediaKind::location; }), false, Content::location},
        {make([](Message& m) { m.mediaKind = MediaKind::file; }), false, Content::file},
        {make([](Message&) {}), false, Content::text},
    };
    int row = 0;
    for (const Case& c : cases)
        EXPECT_EQ(contentFor(c.message, c.blur), c.content) << "row " << row++;
}

TEST(BubbleRules, SizesReactionsAndTimeLine)
{
    // Units are decimal. Kilobytes are rounded to whole numbers, so 1,536 bytes become 2 KB, and
    // 999,999 still lies below a million and reads 1000 KB. Megabytes keep one decimal: 2,345,678
    // gives 2.3 MB. An unknown size gives an empty text, unlike a size of 0.
    struct Size {
        std::optional<qint64> bytes;
        const char* text;
    } sizes[] = {
        {std::nullopt, ""},
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1 KB"},
        {1536, "2 KB"},
        {999999, "1000 KB"},
        {1000000, "1.0 MB"},
        {2345678, "2.3 MB"},
        {5500000, "5.5 MB"},
    };
    for (const Size& s : sizes)
        EXPECT_EQ(fmtBytes(s.bytes), QString::fromLatin1(s.text)) << s.text;

    Message m(QStringLiteral("m"), QStringLiteral("t"), true, kNow);
    EXPECT_FALSE(hasReactions(m));
    m.reaction = QStringLiteral("\u2764\ufe0f");
    EXPECT_EQ(reactionLabel(m), QStringLiteral("\u2764\ufe0f"));
    // In a group the members' map wins; emoji keep the order in which they were first met.
    const QString up = QStringLiteral("\U0001F44D");
    const QString heart = QStringLiteral("\u2764\ufe0f");
    // The single reaction set above is still there, yet it adds nothing to the counts: with the
    // map filled, only the map is read.
    m.reactionsBy = {{QStringLiteral("a"), up}, {QStringLiteral("b"), up}, {QStringLiteral("c"), heart}};
    // A count follows an emoji only from two on, so the heart stands alone and the thumb carries
    // its 2.
    EXPECT_EQ(reactionLabel(m), up + QStringLiteral("2 ") + heart);
    // The pill's entries, each a tap target of its own.
    EXPECT_EQ(reactionChips(m), (QList<ReactionChip>{{up, 2}, {heart, 1}}));
    // Both places have to be emptied, as the single reaction would count again once the map is
    // gone.
    m.reactionsBy.clear();
    m.reaction.reset();
    EXPECT_TRUE(reactionChips(m).isEmpty());

    // The word for an edited message and the time come in ready-made; the function decides only
    // whether to join them with a dot.
    EXPECT_EQ(timeLine(m, QStringLiteral("edited"), QStringLiteral("9:05 AM")), QStringLiteral("9:05 AM"));
    m.edited = true;
    EXPECT_EQ(timeLine(m, QStringLiteral("edited"), QStringLiteral("9:05 AM")),
        QStringLiteral("edited \u00b7 9:05 AM"));
}

// The warning is remembered under the account if there is one, and an empty account counts as
// none. Without an account the form of the id decides: "g:abc" is recorded as a group's id, while
// "c2" gives no key.
TEST(BubbleRules, AbusiveWarningIsMutedPerChat)
{
    const QString peer = QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01");
    struct Case {
        Contact contact;
        std::optional<QString> key;
    } cases[] = {
        {Contact{QStringLiteral("c1"), QStringLiteral("Ava"), QStringLiteral("ava"), false, peer, false},
            peer},
        // A group's contact has no account: the group's own id is recorded.
        {Contact{QStringLiteral("g:abc"), QStringLiteral("Team"), QString(), false, std::nullopt, false},
            QStringLiteral("g:abc")},
        // A sample contact without an account has nothing to record.
        {Contact{QStringLiteral("c2"), QStringLiteral("Sam"), QString(), false, std::nullopt, false},
            std::nullopt},
        {Contact{QStringLiteral("c3"), QStringLiteral("Sam"), QString(), false, QString(), false},
            std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safetyKey(c.contact), c.key) << c.contact.id.toStdString();
}

TEST(ConversationAnimations, TypingDotsAndEntry)
{
    for (double t = 0; t < 1; t += 0.05) {
        // The three dots share one movement and differ only in their offset, 0, 0.2 and 0.4 of a
        // cycle.
        const DotPose a = typingDot(t, 0), b = typingDot(t, 0.2), c = typingDot(t, 0.4);
        // At no sampled moment may all three stand at the same height, or the dots would look like
        // one block.
        EXPECT_FALSE(a.lift == b.lift && b.lift == c.lift) << t;
        // The opacity follows the lift: 0.4 at rest, 0.7 at a lift of 2 and 1 at the full lift of
        // 4.
        EXPECT_NEAR(a.opacity, 0.4 + 0.6 * a.lift / 4, 1e-9);
        // A full cycle later every dot is where it was.
        EXPECT_NEAR(typingDot(t + 1, 0.2).lift, b.lift, 1e-9);
    }
    // The left dot tops out at m = 0.5, i.e. t = 0.5; the middle one 0.2 of a cycle earlier.
    EXPECT_NEAR(typingDot(0.5, 0).lift, 4, 1e-9);
    // Here t and the offset add up to 0.3 + 0.2 = 0.5, the same top as on the line before.
    EXPECT_NEAR(typingDot(0.3, 0.2).lift, 4, 1e-9);
    EXPECT_NEAR(typingDot(0, 0).lift, 0, 1e-9);

    EXPECT_DOUBLE_EQ(entryPose(0).opacity, 0);
    // A new bubble starts transparent and shifted by 0.14, and must end at exactly 0 or it would
    // stay out of place.
    EXPECT_DOUBLE_EQ(entryPose(0).shift, 0.14);
    EXPECT_DOUBLE_EQ(entryPose(1).opacity, 1);
    EXPECT_DOUBLE_EQ(entryPose(1).shift, 0);
    EXPECT_GT(entryPose(0.5).opacity, 0.5); // ease-out: more than half way at half time
}

TEST(PictureZoom, DoubleTapBoundsAndWheel)
{
    ZoomMatrix zoom;
    // At scale 1: 2.5× around the tapped point, which stays where it was.
    zoom.doubleTapDown(QPointF(100, 40));
    // The call before only recorded the point; this one zooms around it, so their order matters.
    // For (100, 40) to stay put at 2.5, the picture has to move by 100 - 250 = -150 and 40 - 100 =
    // -60.
    zoom.doubleTap();
    EXPECT_DOUBLE_EQ(zoom.scale(), 2.5);
    EXPECT_EQ(zoom.matrix().map(QPointF(100, 40)), QPointF(100, 40));
    // Above 1.01 it returns to the identity.
    zoom.doubleTap();
    // The whole matrix is checked and not just the scale, since a leftover shift would leave the
    // picture off its place.
    EXPECT_TRUE(zoom.matrix().isIdentity());

    // The limit itself still counts as not zoomed: at 1.005 and 1.01 a double tap goes to 2.5,
    // while 1.2 and 6 go back to 1. A pinch too slight to notice therefore does not turn the tap
    // into a reset.
    struct Case {
        double pinched;
        double after;
    } cases[] = {{1.005, 2.5}, {1.01, 2.5}, {1.2, 1}, {6, 1}};
    for (const Case& c : cases) {
        ZoomMatrix z;
        // Sets the scale directly, as a pinch would leave it. Each case has a matrix of its own,
        // so no earlier tap or position plays a part.
        z.setMatrix(QTransform::fromScale(c.pinched, c.pinched));
        z.doubleTap(); // no recorded position: the plain scale
        EXPECT_DOUBLE_EQ(z.scale(), c.after) << c.pinched;
    }

    ZoomMatrix bounded;
    // The scale is held between 1 and 6 however large the factor: 100 stops at 6, and 6 * 0.001 =
    // 0.006 is raised to 1.
    bounded.zoomBy(100, QPointF(10, 10));
    EXPECT_DOUBLE_EQ(bounded.scale(), 6);
    bounded.zoomBy(0.001, QPointF(10, 10));
    EXPECT_DOUBLE_EQ(bounded.scale(), 1);

    ZoomMatrix wheel;
    // 120 is one notch of a usual mouse wheel in Qt's units, and it enlarges by 1.2 around the
    // pointer.
    wheel.wheel(120, QPointF(50, 50));
    EXPECT_NEAR(wheel.scale(), 1.2, 1e-9);
    EXPECT_EQ(wheel.matrix().map(QPointF(50, 50)), QPointF(50, 50));
    // Two notches back after one forward must end at exactly 1: the wheel cannot make the picture
    // smaller than its normal size.
    wheel.wheel(-240, QPointF(50, 50));
    EXPECT_DOUBLE_EQ(wheel.scale(), 1);
}

TEST(ConversationTexts, DisappearingLabels)
{
    // A larger unit is used only if it divides the time evenly, so 90 stays "90 seconds" while 120
    // becomes "2 minutes". 604,800 is 7 * 86,400 and reads "7 days", as the day is the largest
    // unit. Zero and negative times mean off.
    struct Case {
        qint64 seconds;
        const char* text;
    } cases[]
        = {{0, "Off"}, {-5, "Off"}, {1, "1 second"}, {45, "45 seconds"}, {60, "1 minute"}, {120, "2 minutes"},
            {3600, "1 hour"}, {7200, "2 hours"}, {86400, "1 day"}, {604800, "7 days"}, {90, "90 seconds"}};
    for (const Case& c : cases)
        EXPECT_EQ(ConversationBook::disappearLabel(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

} // namespace

namespace {

// The text stays "hello" for every kind, so a picture made here is one that also carries text. By
// default the message has a wire id; a message that has not been on the wire needs an explicit
// nullopt.
Message actionFixture(bool mine, MediaKind kind = MediaKind::none, bool viewOnce = false,
    std::optional<QString> wireId = QStringLiteral("w1"))
{
    Message m(QStringLiteral("m1"), QStringLiteral("hello"), mine, kNow);
    m.mediaKind = kind;
    m.viewOnce = viewOnce;
    m.wireId = std::move(wireId);
    return m;
}

} // namespace

TEST(MessageActionRules, MenuAndSheetEntriesByMessage)
{
    Message deleted = actionFixture(true);
    deleted.deleted = true;
    Message notice = actionFixture(false);
    notice.system = true;
    // Menu and sheet hold different lists in a different order: for my own text "edit" comes after
    // "forward" in the menu and before it in the sheet. Received messages get no "edit", "delthem"
    // or "unsend", and view-once takes away "copy" and "forward" even from my own. Both lists are
    // empty for a deleted message or a notice, so nothing can be done with either.
    struct Case {
        const char* name;
        Message message;
        const char* menu;
        const char* sheet;
    } cases[] = {
        {"received text", actionFixture(false), "reply copy forward delme", "reply copy forward delme"},
        {"own text", actionFixture(true), "reply copy forward edit delme delthem unsend",
            "reply copy edit forward delme delthem unsend"},
        // Not yet on the wire: it cannot be taken back from the peer, only unsent.
        {"own text unsent", actionFixture(true, MediaKind::none, false, std::nullopt),
            "reply copy forward edit delme unsend", "reply copy edit forward delme unsend"},
        {"received view-once", actionFixture(false, MediaKind::none, true), "reply delme", "reply delme"},
        {"own view-once picture", actionFixture(true, MediaKind::image, true), "reply delme delthem unsend",
            "reply delme delthem unsend"},
        {"received picture", actionFixture(false, MediaKind::image), "reply forward delme",
            "reply copy forward delme"},
        {"received voice", actionFixture(false, MediaKind::voice), "reply forward delme",
            "reply copy forward delme"},
        {"received location", actionFixture(false, MediaKind::location), "reply delme", "reply copy delme"},
        // A payment request copies its body from the sheet only.
        {"own payment", actionFixture(true, MediaKind::pay), "reply delme delthem unsend",
            "reply copy delme delthem unsend"},
        {"deleted", deleted, "", ""},
        {"system notice", notice, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(menuActions(c.message).join(' '), QString::fromLatin1(c.menu)) << c.name;
        // A null group stands for a 1:1 chat, which is why no entry here expects "pin" or "info".
        EXPECT_EQ(
            sheetActions(c.message, nullptr, QStringLiteral("me")).join(' '), QString::fromLatin1(c.sheet))
            << c.name;
    }
}

TEST(MessageActionRules, GroupPinAndInfo)
{
    Group group;
    group.gid = QStringLiteral("g1");
    group.members = {QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    group.admins = {QStringLiteral("me")};
    // Pins are kept by wire id: the message below keeps the id "m1" and is found as pinned only
    // through its wire id.
    group.pins = {QStringLiteral("pinned")};
    Message pinned = actionFixture(false);
    pinned.wireId = QStringLiteral("pinned");
    // Pinning needs an admin and a message with a wire id, and an empty account is not taken for
    // an admin. "info" turns up only in the entry with my own message.
    struct Case {
        const char* name;
        Message message;
        QString me;
        const char* sheet;
    } cases[] = {
        {"admin, received", actionFixture(false), QStringLiteral("me"), "reply copy forward pin delme"},
        {"admin, already pinned", pinned, QStringLiteral("me"), "reply copy forward unpin delme"},
        {"admin, no wire id", actionFixture(false, MediaKind::none, false, std::nullopt),
            QStringLiteral("me"), "reply copy forward delme"},
        {"member", actionFixture(false), QStringLiteral("a"), "reply copy forward delme"},
        {"no account", actionFixture(false), QString(), "reply copy forward delme"},
        {"admin, own", actionFixture(true), QStringLiteral("me"),
            "reply copy edit forward pin info delme delthem unsend"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sheetActions(c.message, &group, c.me).join(' '), QString::fromLatin1(c.sheet)) << c.name;

    // The menu never offers pins or info; a 1:1 chat never offers either.
    EXPECT_EQ(menuActions(actionFixture(true)).filter(QStringLiteral("pin")).size(), 0);
    EXPECT_FALSE(
        sheetActions(actionFixture(true), nullptr, QStringLiteral("me")).contains(QStringLiteral("info")));

    // Two of the three others have read my message.
    Message mine = actionFixture(true);
    mine.readBy = {QStringLiteral("a"), QStringLiteral("c")};
    // The member list has four entries with me among them; passing my account takes me out, which
    // leaves the total of 3.
    EXPECT_EQ(
        readByLine(mine, group.members, QStringLiteral("me")), QStringLiteral("Read by 2 of 3 members"));
}

TEST(MessageActionRules, QuickIconsKeepTheirOrder)
{
    const QStringList onlyForward{QStringLiteral("forward")};
    // An icon needs both: a place in the list passed in and an action the message allows. The
    // picture can be forwarded and the location cannot, so the same list gives nothing there.
    EXPECT_EQ(quickIcons(actionFixture(false, MediaKind::image), onlyForward), onlyForward);
    EXPECT_TRUE(quickIcons(actionFixture(false, MediaKind::location), onlyForward).isEmpty());
    const QStringList all{QStringLiteral("forward"), QStringLiteral("reply"), QStringLiteral("react")};
    // The icons have a fixed order of their own, so the order of the list passed in does not
    // matter.
    EXPECT_EQ(quickIcons(actionFixture(false), all).join(' '), QStringLiteral("react reply forward"));
    EXPECT_TRUE(quickIcons(actionFixture(false), {}).isEmpty());
    EXPECT_EQ(quickReactions().size(), 6);
    // The heart must keep its variation selector, the second code point, because a comparison of
    // strings takes a heart without it for another emoji.
    EXPECT_EQ(quickReactions().at(1), QStringLiteral("\u2764\uFE0F"));
}

TEST(BubbleRules, SenderAvatarInitial)
{
    // Leading colons and spaces are skipped in whatever order they come, and the first character
    // left is put in upper case. If none is left, the avatar shows "?". The last entry's letter
    // takes two UTF-16 units in a QString, and taking just one would leave half a character.
    const std::pair<const char*, const char*> cases[] = {
        {":ann", "A"}, {"::", "?"}, {"", "?"}, {" : bo", "B"}, {"Ava", "A"},
        {"\xF0\x9D\x90\x80x", "\xF0\x9D\x90\x80"}, // a letter outside the basic plane stays whole
    };
    for (const auto& [label, initial] : cases)
        EXPECT_EQ(handleInitial(QString::fromUtf8(label)), QString::fromUtf8(initial)) << label;
}

TEST(ConversationHeaderRules, GroupCallBandAndPins)
{
    EXPECT_EQ(groupCallLine(true, 3), QStringLiteral("Video call \u00b7 3 in the call"));
    EXPECT_EQ(groupCallLine(false, 1), QStringLiteral("Voice call \u00b7 1 in the call"));
    EXPECT_EQ(groupCallButton(true), QStringLiteral("Return"));
    EXPECT_EQ(groupCallButton(false), QStringLiteral("Join"));
    // The cap named in the text depends on the flag: 8 when it is false and 4 when it is true.
    EXPECT_EQ(
        callFullNotice(false), QStringLiteral("This call is full \u2014 mesh calls cap at 8 for quality"));
    EXPECT_EQ(
        callFullNotice(true), QStringLiteral("This call is full \u2014 mesh calls cap at 4 for quality"));
    EXPECT_EQ(morePinsLabel(0), QString());
    // The label counts the pins beyond the first: one pin needs no label, and three give "+2".
    EXPECT_EQ(morePinsLabel(1), QString());
    EXPECT_EQ(morePinsLabel(3), QStringLiteral("+2"));
    // Sorting gives the same line whatever order the names arrive in, so they do not change places
    // while people type.
    EXPECT_EQ(typingOrder({QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a")}),
        QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
}

TEST(ComposerRules, TimerSheetsAndAttachments)
{
    // The two sheets differ in their longest time: the list for false ends at a day, the one for
    // true has one entry more, a week.
    const QList<TimerOption> next = timerOptions(false);
    ASSERT_EQ(next.size(), 7);
    EXPECT_EQ(next.first(), (TimerOption{QStringLiteral("Off"), 0}));
    EXPECT_EQ(next.last(), (TimerOption{QStringLiteral("1 day"), 86400}));
    const QList<TimerOption> chat = timerOptions(true);
    ASSERT_EQ(chat.size(), 8);
    EXPECT_EQ(chat.last(), (TimerOption{QStringLiteral("1 week"), 604800}));

    const QString refusal = QStringLiteral("Only an admin can change disappearing messages.");
    EXPECT_EQ(disappearingSnack(0, QStringLiteral("Off"), std::nullopt),
        QStringLiteral("Disappearing messages turned off"));
    // The label is used as passed in, so the same 604,800 seconds can read "7 days" here and "1
    // week" in the sheet.
    EXPECT_EQ(disappearingSnack(604800, QStringLiteral("7 days"), std::nullopt),
        QStringLiteral("Disappearing messages set to 7 days"));
    // A refusal replaces the message about the new setting, but an empty one counts as none, like
    // nullopt, so no blank notice is shown.
    EXPECT_EQ(disappearingSnack(60, QStringLiteral("1 minute"), refusal), refusal);
    EXPECT_EQ(disappearingSnack(60, QStringLiteral("1 minute"), QString()),
        QStringLiteral("Disappearing messages set to 1 minute"));

    // The kind follows from the ending after the last dot, in upper or lower case. A name that is
    // just "png" has no ending and is a file, and so is "archive.tar.gz", whose last part is "gz".
    const std::pair<const char*, MediaKind> kinds[]
        = {{"beach.PNG", MediaKind::image}, {"a.jpeg", MediaKind::image}, {"clip.mp4", MediaKind::video},
            {"notes.txt", MediaKind::file}, {"png", MediaKind::file}, {"archive.tar.gz", MediaKind::file}};
    for (const auto& [name, kind] : kinds)
        EXPECT_EQ(attachmentKind(QString::fromLatin1(name)), kind) << name;
}

TEST(ConversationMenuRules, ItemsAndLabels)
{
    // The timer is listed here although the second argument is false: that argument counts only
    // for groups, as the two checks below show.
    EXPECT_EQ(chatMenuItems(true, false).join(' '),
        QStringLiteral("rename search verify block report protect disappear ringtone clear delete"));
    // A group: the timer only where I may set it.
    EXPECT_EQ(chatMenuItems(false, false).join(' '), QStringLiteral("rename search clear delete"));
    EXPECT_EQ(chatMenuItems(false, true).join(' '), QStringLiteral("rename search disappear clear delete"));
    // The labels name what a click will do and not the present state, so a blocked contact offers
    // "Unblock".
    EXPECT_EQ(blockItemLabel(true), QStringLiteral("Unblock"));
    EXPECT_EQ(blockItemLabel(false), QStringLiteral("Block"));
    // The same holds here: with the protection on, the entry offers to allow screenshots again.
    EXPECT_EQ(protectItemLabel(true), QStringLiteral("Enable Screen Shot"));
    EXPECT_EQ(protectItemLabel(false), QStringLiteral("Disable Screen Shot"));
    EXPECT_EQ(disappearItemLabel(86400, QStringLiteral("1 day")), QStringLiteral("Disappearing: 1 day"));
    // With the timer off, the "Off" passed in is left out and the entry shows its plain name.
    EXPECT_EQ(disappearItemLabel(0, QStringLiteral("Off")), QStringLiteral("Disappearing messages"));
    EXPECT_EQ(protectSnack(false), QStringLiteral("Screenshot protection off for this chat."));
}
