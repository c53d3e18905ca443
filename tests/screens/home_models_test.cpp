// The rules of the home shell and the chat list as tables: the breakpoint, sections and search,
// avatar colours, row subtitles, time labels and badges, swipe actions, sheet tiles, own initials,
// and the group info rules.
#include "l10n/l10n.h"
#include "screens/chats/add_contact_sheet.h"
#include "screens/chats/create_group_screen.h"
#include "screens/chats/home_models.h"
#include "screens/stories/story_strip.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Builds a one-to-one chat with no messages. Pass std::nullopt as the account to get a contact
// without an account id, which the lookups of lookupWith() report as neither blocked nor archived.
Conversation person(const QString& id, const QString& nick, std::optional<QString> account)
{
    Contact contact;
    contact.id = id;
    contact.nickname = nick;
    contact.accountId = std::move(account);
    return Conversation(contact, {});
}

// Builds a group chat with no messages. The contact carries the group's name and the id
// convIdFor() makes of the gid, so "g1" is found in the lists as "g:g1". No account id is set, so
// lookupWith() can put a group in neither the blocked nor the archived set.
Conversation groupChat(const QString& gid, const QString& name)
{
    Contact contact;
    contact.id = Group::convIdFor(gid);
    contact.nickname = name;
    Conversation conversation(contact, {});
    Group group;
    group.gid = gid;
    group.name = name;
    conversation.group = group;
    return conversation;
}

// Stands in for the app's state when the chat list asks about a contact. Both sets hold account
// ids, not contact ids, which is why the tests give people a lower-case id and an upper-case
// account.
chatlist::Lookup lookupWith(QSet<QString> blocked, QSet<QString> archived)
{
    chatlist::Lookup lookup;
    // This label is the text a search runs over, so the prefixes matter: a group "Annex" becomes
    // "::Annex" and a person "Ann" becomes ":Ann".
    lookup.display = [](const Contact& c) {
        return (c.isGroup() ? QStringLiteral("::") : QStringLiteral(":")) + c.nickname;
    };
    // The sets are captured by value so that the lookup stays usable after this function returns.
    // A contact without an account id fails the first test and is never looked up.
    lookup.blocked = [blocked](const std::optional<QString>& a) { return a && blocked.contains(*a); };
    lookup.archived = [archived](const std::optional<QString>& a) { return a && archived.contains(*a); };
    return lookup;
}

// Turns a section's rows, which are indexes into the full list, into contact ids. They come out in
// row order, so comparing the result checks the order of a section as well as its contents.
QStringList ids(const QList<Conversation>& all, const QList<int>& rows)
{
    QStringList out;
    for (int row : rows)
        out.append(all[row].contact.id);
    return out;
}

// Every text the chat list's and a group's rules hand the screens, in English and in another language:
// none is left in English.
QStringList homeRuleTexts(const L10n& l10n)
{
    // The texts go in by the same fixed sequence for any language, because the caller compares two
    // languages index by index. The caller also pins the first and the last entry, so a text added
    // before the first or after the last needs those checks changed too.
    QStringList texts;
    for (const chatlist::EmptyKind kind :
        {chatlist::EmptyKind::noMatches, chatlist::EmptyKind::noConversations}) {
        const chatlist::EmptyTexts empty = chatlist::emptyTexts(kind, l10n);
        texts << empty.title << empty.body;
    }
    for (const chatrow::SwipeAction action : {chatrow::SwipeAction::archive, chatrow::SwipeAction::unarchive,
             chatrow::SwipeAction::unblock, chatrow::SwipeAction::askDelete})
        texts << chatrow::swipeLabel(action, l10n);
    // One flag drives the archived and the muted argument together, so the two passes collect both
    // wordings of each: "Archive" with "Mute notifications", then "Unarchive" with "Unmute
    // notifications". The blocked flag has its own call, since it changes the set of tiles.
    for (const bool flag : {false, true}) {
        for (const chatrow::Tile& tile : chatrow::chatActionTiles(flag, false, flag, l10n))
            texts << tile.label;
        for (const chatrow::Tile& tile : chatrow::chatActionTiles(false, true, flag, l10n))
            texts << tile.label;
        for (const groupinfo::MemberAction& action : groupinfo::memberActions(flag, l10n))
            texts << action.label;
    }
    texts << chatrow::deleteBody(QStringLiteral(":ava"), l10n);
    // "me" is both a member and an admin here, so the view below takes the admin's wording, such
    // as the prompt to add a description.
    Group group;
    group.name = QStringLiteral("Trip");
    group.members = {QStringLiteral("me"), QStringLiteral("bo")};
    group.admins = {QStringLiteral("me")};
    for (const groupinfo::Tile& tile : groupinfo::groupActionTiles(&group, QStringLiteral("me"), false, l10n))
        texts << tile.label;
    const groupinfo::InfoView view = groupinfo::infoView(group, QStringLiteral("me"), l10n);
    texts << view.membersLine << view.description;
    // Ending the group changes the footer to the read-only note. The empty Group() after it has no
    // members, so "me" is an outsider there and the other footer note is collected as well.
    group.ended = true;
    texts << groupinfo::infoView(group, QStringLiteral("me"), l10n).footerNote
          << groupinfo::infoView(Group(), QStringLiteral("me"), l10n).footerNote;
    // The counts 1 and 3 bring in the singular and the plural text.
    texts << groupinfo::addedMembersText(1, l10n) << groupinfo::addedMembersText(3, l10n)
          << groupinfo::leaveTitle(&group, l10n) << groupinfo::leftText(&group, l10n)
          << groupinfo::leaveTitle(nullptr, l10n);
    return texts;
}

// Builds the same list of texts in each language and compares entry by entry. An entry fails when
// it is blank or equal to the English one, so a text that is rightly the same in two languages,
// such as a bare name, cannot go into homeRuleTexts().
TEST(HomeRules, NoTextStaysEnglishInAnotherLanguage)
{
    const QStringList english = homeRuleTexts(L10n(QStringLiteral("en")));
    // Pins both ends of the English list, which shows that the baseline really is English before
    // the others are measured against it.
    EXPECT_EQ(english.first(), u"No matches");
    EXPECT_EQ(english.last(), u"Leave ::this group?");
    for (const QString& code :
        {QStringLiteral("ar"), QStringLiteral("hi"), QStringLiteral("fr"), QStringLiteral("es")}) {
        const QStringList other = homeRuleTexts(L10n(code));
        // Has to stop the test on a mismatch, because the loop below indexes the English list by
        // positions of the other one.
        ASSERT_EQ(other.size(), english.size());
        for (int i = 0; i < other.size(); ++i) {
            EXPECT_FALSE(other[i].trimmed().isEmpty()) << code.toStdString() << " " << i;
            EXPECT_NE(other[i], english[i])
                << code.toStdString() << " shows English: " << english[i].toStdString();
        }
    }
}

} // namespace

// The breakpoint itself counts as wide: 879.9 is narrow and 880 is not. NaN being wide settles how
// the comparison can be written: "width >= 880" is false for NaN, while "not below 880" is true
// for it.
TEST(HomeLayout, TheBreakpointIs880AndNonNumbersAreWide)
{
    EXPECT_FALSE(home::isWide(879.9));
    EXPECT_TRUE(home::isWide(880));
    EXPECT_FALSE(home::isWide(0));
    EXPECT_TRUE(home::isWide(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(home::isWide(std::nan("")));
}

// The result is an index into the list, or -1. Having no selection and having one whose
// conversation is no longer listed give the same -1, so a caller cannot tell them apart by it.
TEST(HomeLayout, TheSelectedConversationIsFoundByContactIdOrIsNone)
{
    const QList<Conversation> all{person("a", "Ann", "A"), person("b", "Bo", "B")};
    EXPECT_EQ(home::selectedConversation(all, QStringLiteral("b")), 1);
    EXPECT_EQ(home::selectedConversation(all, std::nullopt), -1);
    EXPECT_EQ(home::selectedConversation(all, QStringLiteral("gone")), -1);
}

TEST(ChatSections, SplitsBlockedArchivedAndActiveInStoredOrder)
{
    // The contacts are interleaved on purpose: each section has to keep the order of this list, so
    // "c" comes before "d" among the blocked and the group stays between "a" and "e" among the
    // active.
    const QList<Conversation> all{person("a", "Ann", "A"), groupChat("g1", "Team"), person("b", "Bo", "B"),
        person("c", "Cy", "C"), person("d", "Di", "D"), person("e", "Eve", std::nullopt)};
    // C is archived and blocked: it is listed only as blocked. E has no account id: always active.
    const auto sections = chatlist::buildSections(all, {}, lookupWith({"C", "D"}, {"B", "C"}));
    EXPECT_EQ(ids(all, sections.active), (QStringList{"a", "g:g1", "e"}));
    EXPECT_EQ(ids(all, sections.archived), (QStringList{"b"}));
    EXPECT_EQ(ids(all, sections.blocked), (QStringList{"c", "d"}));
}

// Search narrows the sections without moving anyone between them: Bo stays archived and is found
// there. "  ANN " becomes "ann", which is inside ":ann" and inside "::annex", so it finds a person
// and a group. "::" finds groups alone because a person's label has a single colon.
TEST(ChatSections, SearchIsTrimmedLowerCasedAndMatchesTheWholeLabel)
{
    const QList<Conversation> all{
        person("a", "Ann", "A"), groupChat("g1", "Annex"), person("b", "Bo", "B"), groupChat("g2", "Crew")};
    const auto lookup = lookupWith({}, {"B"});
    struct Case {
        const char* query;
        QStringList active;
        QStringList archived;
    };
    const Case cases[] = {
        {"", {"a", "g:g1", "g:g2"}, {"b"}},
        {"  ANN ", {"a", "g:g1"}, {}},
        {"::", {"g:g1", "g:g2"}, {}}, // the group query
        {":ann", {"a", "g:g1"}, {}}, // "::annex" holds ":ann" too
        {"::ann", {"g:g1"}, {}},
        {"bo", {}, {"b"}}, // only an archived match: the archived section alone
        {"zz", {}, {}},
    };
    for (const Case& c : cases) {
        const auto sections = chatlist::buildSections(all, QString::fromLatin1(c.query), lookup);
        EXPECT_EQ(ids(all, sections.active), c.active) << c.query;
        EXPECT_EQ(ids(all, sections.archived), c.archived) << c.query;
    }
    // allEmpty() looks at more than the active section: "bo" leaves the active one empty, yet its
    // archived match keeps the whole from counting as empty.
    EXPECT_TRUE(chatlist::buildSections(all, QStringLiteral("zz"), lookup).allEmpty());
    EXPECT_FALSE(chatlist::buildSections(all, QStringLiteral("bo"), lookup).allEmpty());
}

// The colour depends on the contact's id and not on the section, apart from the blocked one, so a
// chat keeps its colour when it is archived.
TEST(ChatSections, AvatarColoursFollowTheContactAndBlockedRowsAreMuted)
{
    const QColor muted(0x80, 0x80, 0x80);
    const QList<QColor> five{QColor(0xFF00E5A0u), QColor(0xFF1976F3u), QColor(0xFFB62BFFu),
        QColor(0xFF00D9E8u), QColor(0xFF5D3CFFu)};
    // One contact, one colour, in whatever section; the palette's five all come up.
    QSet<QRgb> seen;
    // Forty ids, c1000 to c1039, are enough for all five colours to turn up. The count after the
    // loop depends on how these ids spread over the palette, so a change to the way a colour is
    // picked may need other ids here.
    for (int i = 0; i < 40; ++i) {
        const QString id = QStringLiteral("c%1").arg(1000 + i);
        const QColor colour = chatlist::avatarColor(chatlist::Section::active, id, muted);
        EXPECT_TRUE(five.contains(colour)) << i;
        EXPECT_EQ(chatlist::avatarColor(chatlist::Section::archived, id, muted), colour);
        seen.insert(colour.rgba());
    }
    EXPECT_EQ(seen.size(), 5);
    // c1000 was also the first id of the loop, where it got a palette colour. In the blocked
    // section the muted colour passed in replaces it.
    EXPECT_EQ(chatlist::avatarColor(chatlist::Section::blocked, QStringLiteral("c1000"), muted), muted);
}

// The handle is used if it has text, then the shown id, then the letter "Q". An empty handle
// counts as a missing one, so "f3a9" gives "F3" in the third case. At most two characters are
// taken, and they are upper-cased.
TEST(ChatSections, MyInitials)
{
    struct Case {
        std::optional<QString> handle;
        std::optional<QString> shown;
        const char* expected;
    };
    const Case cases[] = {
        {QStringLiteral("nova"), QStringLiteral("abc"), "NO"},
        {QStringLiteral("x"), std::nullopt, "X"},
        {QString(), QStringLiteral("f3a9"), "F3"},
        {std::nullopt, QStringLiteral("z"), "Z"},
        {std::nullopt, QString(), "Q"},
        {std::nullopt, std::nullopt, "Q"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chatlist::myInitials(c.handle, c.shown), QString::fromLatin1(c.expected));
}

TEST(ChatRow, AvatarLettersFollowTheShownNameSoAKnownHandleGivesItsOwn)
{
    // Added by account id: the nickname is the id's first characters until a handle is learnt.
    const Conversation byId = person("c1", "0b7c6e", QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"));
    // A name of two words, to set apart the two ways letters are made: "Ava Rose" gives the first
    // letter of each word, AR, while a single word like "ava_r" gives its first two characters,
    // AV.
    const Conversation renamed
        = person("c2", "Ava Rose", QStringLiteral("1b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"));
    const Conversation group = groupChat("trip", "Trip");
    struct Case {
        const Conversation* conversation;
        const char* label;
        const char* initials;
    };
    // The label's leading colons are not letters. When nothing is left after them, as with "" and
    // ":", the letters come from the contact itself, here 0B.
    const Case cases[] = {
        {&byId, ":ava_r", "AV"},
        {&byId, ":0b7c6e", "0B"}, // no handle known yet
        {&byId, "", "0B"},
        {&byId, ":", "0B"},
        {&renamed, ":Ava Rose", "AR"},
        {&group, "::Trip", "TR"},
    };
    // Each case is checked twice, through avatarInitials() and through the finished row, so the
    // row cannot drift from the rule.
    for (const Case& c : cases) {
        EXPECT_EQ(chatrow::avatarInitials(c.conversation->contact, QString::fromUtf8(c.label)),
            QString::fromUtf8(c.initials))
            << c.label;
        chatrow::RowInputs in;
        in.conversation = c.conversation;
        in.label = QString::fromUtf8(c.label);
        EXPECT_EQ(chatrow::rowView(in).initials, QString::fromUtf8(c.initials)) << c.label;
    }
}

TEST(ChatRow, PreviewTimeAndBadge)
{
    // The time label goes by calendar day and not by hours passed. The message at 22:00 on the 9th
    // is only 17 hours old at this moment but reads "Yesterday", while the one from 9:05 today
    // shows its clock time.
    const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(15, 0));
    Conversation empty = person("a", "Ann", "A");
    Conversation mine = person("b", "Bo", "B");
    mine.messages.append(
        Message("m1", QStringLiteral("see you"), true, QDateTime(QDate(2026, 3, 10), QTime(9, 5))));
    Conversation theirs = person("c", "Cy", "C");
    theirs.messages.append(
        Message("m2", QStringLiteral("hi"), false, QDateTime(QDate(2026, 3, 9), QTime(22, 0))));
    theirs.unread = 3;
    // A copy that differs only in its unread count, so any difference between the two rows, the
    // badge and the highlighted time, comes from that count alone.
    Conversation readTheirs = theirs;
    readTheirs.unread = 0;
    struct Case {
        const Conversation* conversation;
        QString preview;
        QString time;
        bool highlighted;
        QString badge;
    };
    // U+2068 and U+2069 isolate the message text from the "You: " before it, so a message in a
    // right-to-left script cannot reorder the prefix. A message from the other side has no prefix
    // and no isolates. A chat without messages shows the greeting and leaves the time empty.
    const Case cases[] = {
        {&empty, QStringLiteral("Say hello \U0001F44B"), {}, false, {}},
        {&mine, QStringLiteral("You: \u2068see you\u2069"), QStringLiteral("9:05 AM"), false, {}},
        {&theirs, QStringLiteral("hi"), QStringLiteral("Yesterday"), true, QStringLiteral("3")},
        {&readTheirs, QStringLiteral("hi"), QStringLiteral("Yesterday"), false, {}},
    };
    for (const Case& c : cases) {
        chatrow::RowInputs in;
        in.conversation = c.conversation;
        in.label = QStringLiteral(":x");
        in.now = now;
        const auto view = chatrow::rowView(in);
        EXPECT_EQ(view.preview, c.preview);
        EXPECT_EQ(view.time, c.time);
        EXPECT_EQ(view.timeHighlighted, c.highlighted);
        EXPECT_EQ(view.badge, c.badge);
    }
}

// keyRow() takes one flag per list entry, true for a chat row, and returns the index to move to.
// It does not wrap: Down on the last row and Up on the first stay put. A current index that is not
// a chat row is treated like -1, so Down from the header at 3 goes to row 1 and not to the nearer
// row 4.
TEST(ChatSections, ArrowKeysMoveOverChatRowsOnly)
{
    // header, row, row, header, row, card
    const QList<bool> items{false, true, true, false, true, false};
    struct Case {
        int current;
        int key;
        int expected;
    };
    const Case cases[] = {
        {-1, Qt::Key_Down, 1}, // the first row, past the header
        {-1, Qt::Key_Up, 4}, // from the end: the last row
        {1, Qt::Key_Down, 2}, {2, Qt::Key_Down, 4}, // over the second header
        {4, Qt::Key_Down, 4}, // stays at the end
        {4, Qt::Key_Up, 2}, {1, Qt::Key_Up, 1}, // stays at the top
        {2, Qt::Key_Home, 1}, {1, Qt::Key_End, 4}, {3, Qt::Key_Down, 1}, // not on a row: as from nowhere
        {2, Qt::Key_Left, 2}, // other keys leave it
    };
    for (const Case& c : cases)
        EXPECT_EQ(chatlist::keyRow(items, c.current, c.key), c.expected) << c.current << " " << c.key;
    // With no chat row to land on, be it only headers or an empty list, the answer is -1, so the
    // result must be checked before it is used as an index.
    EXPECT_EQ(chatlist::keyRow({false, false}, -1, Qt::Key_Down), -1);
    EXPECT_EQ(chatlist::keyRow({}, -1, Qt::Key_End), -1);
}

TEST(ChatRow, EachActionShowsTheGlyphOfWhatItDoes)
{
    using chatrow::ChatTile;
    struct Case {
        ChatTile id;
        bool archived, blocked, muted;
        ChatGlyph expected;
    };
    // The glyph shows what a tap will do and not the present state: a muted chat offers the plain
    // bell, an archived one the unarchive glyph, and a blocked one the shield.
    const Case cases[] = {
        {ChatTile::rename, false, false, false, ChatGlyph::edit},
        {ChatTile::mute, false, false, false, ChatGlyph::bellOff},
        {ChatTile::mute, false, false, true, ChatGlyph::bell},
        {ChatTile::archive, false, false, false, ChatGlyph::archive},
        {ChatTile::archive, true, false, false, ChatGlyph::unarchive},
        {ChatTile::exportChat, false, false, false, ChatGlyph::share},
        {ChatTile::block, false, false, false, ChatGlyph::block},
        {ChatTile::block, false, true, false, ChatGlyph::shield},
        {ChatTile::remove, false, false, false, ChatGlyph::deleteBin},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chatrow::tileGlyph(c.id, c.archived, c.blocked, c.muted), c.expected) << int(c.id);
    // No two actions of one sheet look alike.
    for (const bool archived : {false, true}) {
        for (const bool muted : {false, true}) {
            // The set drops repeats, so its size equals the number of tiles only if each glyph is
            // different. For a chat that is not blocked, six tiles must give six glyphs in all
            // four combinations of archived and muted.
            QSet<int> seen;
            const auto tiles = chatrow::chatActionTiles(archived, false, muted);
            for (const chatrow::Tile& tile : tiles)
                seen.insert(int(chatrow::tileGlyph(tile.id, archived, false, muted)));
            EXPECT_EQ(seen.size(), tiles.size());
        }
    }
    // The second argument is the muted state.
    EXPECT_EQ(groupinfo::tileGlyph(groupinfo::GroupTile::info, false), ChatGlyph::info);
    EXPECT_EQ(groupinfo::tileGlyph(groupinfo::GroupTile::mute, false), ChatGlyph::bellOff);
    EXPECT_EQ(groupinfo::tileGlyph(groupinfo::GroupTile::mute, true), ChatGlyph::bell);
    EXPECT_EQ(groupinfo::tileGlyph(groupinfo::GroupTile::leave, false), ChatGlyph::leave);
    EXPECT_EQ(groupinfo::tileGlyph(groupinfo::GroupTile::remove, false), ChatGlyph::deleteBin);
    EXPECT_EQ(groupinfo::memberGlyph(groupinfo::MemberTile::promote), ChatGlyph::star);
    EXPECT_EQ(groupinfo::memberGlyph(groupinfo::MemberTile::demote), ChatGlyph::starOutline);
    EXPECT_EQ(groupinfo::memberGlyph(groupinfo::MemberTile::removeMember), ChatGlyph::personRemove);
    // Every glyph of these actions has a shape.
    for (const ChatGlyph glyph : {ChatGlyph::search, ChatGlyph::attach, ChatGlyph::bell, ChatGlyph::bellOff,
             ChatGlyph::archive, ChatGlyph::unarchive, ChatGlyph::share, ChatGlyph::leave, ChatGlyph::star,
             ChatGlyph::starOutline})
        EXPECT_FALSE(chatGlyphPath(glyph).isEmpty()) << int(glyph);
}

// A run of white space that holds a line break or a tab becomes one space, and such runs at either
// end are dropped. Plain double spaces inside a line are kept, which is why QString::simplified()
// would not do here: it would fold them as well. The two spaces, three break characters and two
// spaces in the third case come out as a single space.
TEST(ChatRow, APreviewIsOneLine)
{
    struct Case {
        const char16_t* text;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"one line", u"one line"},
        {u"first\nsecond", u"first second"},
        {u"first  \r\n\n  second\n", u"first second"},
        {u"\nlead and trail\n", u"lead and trail"},
        {u"a\tb\t\tc", u"a b c"},
        {u"para\u2029graph and line\u2028break", u"para graph and line break"},
        {u"keeps  inner  spaces", u"keeps  inner  spaces"},
        {u"\u0645\u0631\u062D\u0628\u0627\n\u0647\u0644\u0627",
            u"\u0645\u0631\u062D\u0628\u0627 \u0647\u0644\u0627"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chatrow::oneLine(QString::fromUtf16(c.text)), QString::fromUtf16(c.expected));
    // The row's preview of a multi-line message, mine or theirs.
    Conversation mine = person("b", "Bo", "B");
    mine.messages.append(
        Message("m1", QStringLiteral("see\nyou"), true, QDateTime(QDate(2026, 3, 10), QTime(9, 5))));
    // The text is folded to one line and still ends up between the isolates that follow the "You:
    // " prefix.
    EXPECT_EQ(chatrow::previewText(mine), QStringLiteral("You: \u2068see you\u2069"));
}

TEST(ChatRow, OnlineFollowsPresenceFirstAndSelectionFollowsTheScope)
{
    Conversation c = person("a", "Ann", "A");
    // The contact's own flag is set to true so that the false from the presence below can only
    // come from the presence taking priority. Without a presence the flag decides.
    c.contact.online = true;
    chatrow::RowInputs in;
    in.conversation = &c;
    EXPECT_TRUE(chatrow::rowView(in).online);
    in.presence = PresenceInfo{false, std::nullopt};
    EXPECT_FALSE(chatrow::rowView(in).online);
    // With no selected id, no row is selected. Otherwise the id is compared with the contact's id,
    // "a", and not with the account id, "A".
    EXPECT_FALSE(chatrow::rowView(in).selected);
    in.selectedId = QStringLiteral("a");
    EXPECT_TRUE(chatrow::rowView(in).selected);
    in.selectedId = QStringLiteral("b");
    EXPECT_FALSE(chatrow::rowView(in).selected);
}

TEST(ChatRow, SwipeActions)
{
    using chatrow::SwipeAction;
    using chatrow::SwipeDirection;
    struct Case {
        SwipeDirection direction;
        bool hasAccount, archived, blocked;
        SwipeAction expected;
    };
    // A swipe from the start is decided by the state: no account gives no action, since archiving
    // goes by account id, and a blocked chat is offered unblocking and not archiving. A swipe from
    // the end asks to delete whatever the three flags say.
    const Case cases[] = {
        {SwipeDirection::startToEnd, true, false, false, SwipeAction::archive},
        {SwipeDirection::startToEnd, true, true, false, SwipeAction::unarchive},
        {SwipeDirection::startToEnd, true, false, true, SwipeAction::unblock},
        {SwipeDirection::startToEnd, false, false, false, SwipeAction::none}, // a group
        {SwipeDirection::endToStart, false, false, false, SwipeAction::askDelete},
        {SwipeDirection::endToStart, true, true, true, SwipeAction::askDelete},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chatrow::swipeAction(c.direction, c.hasAccount, c.archived, c.blocked), c.expected);
}

TEST(ChatRow, ActionTilesOfABlockedRowHaveNoArchiveOrExport)
{
    // Lists the labels in tile order, so the expectations below fix the order on the sheet too.
    const auto labels = [](const QList<chatrow::Tile>& tiles) {
        QStringList out;
        for (const auto& t : tiles)
            out.append(t.label);
        return out;
    };
    EXPECT_EQ(labels(chatrow::chatActionTiles(false, false, false)),
        (QStringList{"Edit name", "Mute notifications", "Archive", "Export chat", "Block", "Delete chat"}));
    EXPECT_EQ(labels(chatrow::chatActionTiles(true, false, true)),
        (QStringList{
            "Edit name", "Unmute notifications", "Unarchive", "Export chat", "Block", "Delete chat"}));
    // The arguments are archived, blocked, muted. Blocking removes two tiles and rewords the block
    // tile, which then stands for the options of a blocked contact, so four are left of the six.
    EXPECT_EQ(labels(chatrow::chatActionTiles(false, true, false)),
        (QStringList{
            "Edit name", "Mute notifications", QString::fromUtf8("Blocked \u00B7 options"), "Delete chat"}));
}

TEST(GroupInfo, AdminMemberAndEndedViews)
{
    // The group has no description. That is what separates the two views below: an admin is shown
    // the prompt to add one, while for a plain member the description is hidden altogether.
    Group group;
    group.name = QStringLiteral("Crew");
    group.members = {"me", "p1", "p2"};
    group.admins = {"me"};
    const auto admin = groupinfo::infoView(group, QStringLiteral("me"));
    EXPECT_TRUE(admin.admin);
    EXPECT_EQ(admin.membersLine, QString::fromUtf8("3 members \u00B7 end-to-end encrypted"));
    EXPECT_TRUE(admin.showDescription);
    EXPECT_EQ(admin.description, QStringLiteral("Add a group description"));
    EXPECT_TRUE(admin.showEndGroup);
    EXPECT_TRUE(admin.footerNote.isEmpty());

    const auto member = groupinfo::infoView(group, QStringLiteral("p1"));
    EXPECT_FALSE(member.admin);
    EXPECT_FALSE(member.showDescription);
    EXPECT_FALSE(member.showEndGroup);

    // Someone who is not in the member list gets the note about no longer belonging. Not knowing
    // one's own id, the case after it, also counts as not being a member.
    const auto outsider = groupinfo::infoView(group, QStringLiteral("zz"));
    EXPECT_EQ(outsider.footerNote, QStringLiteral("You are no longer a member of this group."));
    const auto nobody = groupinfo::infoView(group, std::nullopt);
    EXPECT_FALSE(nobody.member);

    // "me" is still a member and an admin at this point, so this shows that an ended group
    // overrides the admin's right to end it and puts its own note in the footer.
    group.ended = true;
    const auto ended = groupinfo::infoView(group, QStringLiteral("me"));
    EXPECT_FALSE(ended.showEndGroup);
    EXPECT_EQ(ended.footerNote, QString::fromUtf8("This group has ended \u2014 read-only history."));
}

TEST(GroupInfo, ActionsLettersAndCounts)
{
    Group group;
    group.name = QStringLiteral("Crew");
    group.members = {"me", "p1"};
    const auto labels = [](const QList<groupinfo::Tile>& tiles) {
        QStringList out;
        for (const auto& t : tiles)
            out.append(t.label);
        return out;
    };
    // The last argument is the muted state. "Leave group" appears because "me" is in the member
    // list. With no id of one's own, as in the next check, the tile is left out and the other
    // three stay.
    EXPECT_EQ(labels(groupinfo::groupActionTiles(&group, QStringLiteral("me"), false)),
        (QStringList{"Group info", "Mute notifications", "Leave group", "Delete chat"}));
    EXPECT_EQ(labels(groupinfo::groupActionTiles(&group, std::nullopt, true)),
        (QStringList{"Group info", "Unmute notifications", "Delete chat"}));

    // The letter is the first one after colons and spaces are skipped, in upper case. A name with
    // nothing else in it, like " : ", gives "?".
    EXPECT_EQ(groupinfo::memberLetter(QStringLiteral("You")), QStringLiteral("Y"));
    EXPECT_EQ(groupinfo::memberLetter(QStringLiteral(":nova")), QStringLiteral("N"));
    EXPECT_EQ(groupinfo::memberLetter(QStringLiteral(" : ")), QStringLiteral("?"));
    EXPECT_EQ(groupinfo::addedMembersText(1), QStringLiteral("Added 1 member"));
    EXPECT_EQ(groupinfo::addedMembersText(3), QStringLiteral("Added 3 members"));
    // Without a group the title falls back to the words "this group".
    EXPECT_EQ(groupinfo::leaveTitle(nullptr), QStringLiteral("Leave ::this group?"));
    EXPECT_EQ(groupinfo::leftText(&group), QStringLiteral("You left ::\u2068Crew\u2069"));
}

TEST(StoryStrip, BubblesNamesRingsAndInitials)
{
    // The table below refers to these by index for the expected letters: all[0] is Bob and all[2]
    // is Carol. The authors of stories are matched to them by account id.
    const QList<Conversation> all
        = {person(QStringLiteral("c1"), QStringLiteral("Bob"), QStringLiteral("bbbbbbbbbb")),
            groupChat(QStringLiteral("trip"), QStringLiteral("Trip")),
            person(QStringLiteral("c2"), QStringLiteral("Carol"), QStringLiteral("cccccccccc")),
            person(QStringLiteral("c3"), QString(), QStringLiteral("dddddddddd"))};
    // A contact without a name is shown by its handle.
    const auto display = [named = lookupWith({}, {}).display](const Contact& c) {
        return c.nickname.isEmpty() ? QStringLiteral(":dana_k") : named(c);
    };
    const struct {
        const char* name;
        QStringList authors;
        QSet<QString> unviewed;
        bool own;
        std::optional<QString> handle;
        QStringList labels;
        QList<storystrip::Ring> rings;
        QStringList initials;
    } cases[] = {
        {"nothing anywhere", {}, {}, false, std::nullopt, {QStringLiteral("My status")},
            {storystrip::Ring::none}, {QStringLiteral("Q")}},
        {"own stories ring the own bubble", {}, {}, true, QStringLiteral("zed"),
            {QStringLiteral("My status")}, {storystrip::Ring::unseen}, {QStringLiteral("Z")}},
        {"an empty handle falls back to Q", {}, {}, false, QString(), {QStringLiteral("My status")},
            {storystrip::Ring::none}, {QStringLiteral("Q")}},
        {"unseen first as given, then seen; a stranger is named by six characters",
            {QStringLiteral("cccccccccc"), QStringLiteral("0123456789abcdef"), QStringLiteral("bbbbbbbbbb")},
            {QStringLiteral("cccccccccc"), QStringLiteral("0123456789abcdef")}, false, QStringLiteral("me"),
            {QStringLiteral("My status"), QStringLiteral(":Carol"), QStringLiteral("quorvel:012345"),
                QStringLiteral(":Bob")},
            {storystrip::Ring::none, storystrip::Ring::unseen, storystrip::Ring::unseen,
                storystrip::Ring::seen},
            {QStringLiteral("M"), all[2].contact.initials(), QStringLiteral("?"), all[0].contact.initials()}},
        {"the letters the chat list shows: those of the shown handle", {QStringLiteral("dddddddddd")}, {},
            false, std::nullopt, {QStringLiteral("My status"), QStringLiteral(":dana_k")},
            {storystrip::Ring::none, storystrip::Ring::seen}, {QStringLiteral("Q"), QStringLiteral("DA")}},
        {"an id shorter than six is named whole", {QStringLiteral("abc")}, {}, false, std::nullopt,
            {QStringLiteral("My status"), QStringLiteral("quorvel:abc")},
            {storystrip::Ring::none, storystrip::Ring::seen}, {QStringLiteral("Q"), QStringLiteral("?")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storystrip::Inputs in;
        in.conversations = &all;
        in.display = display;
        in.authors = c.authors;
        // Captures the case by reference, so these inputs are good only within this pass of the
        // loop.
        in.hasUnviewed = [&](const QString& author) { return c.unviewed.contains(author); };
        in.hasOwnStories = c.own;
        in.handle = c.handle;
        in.peerPhoto = [](const QString& author) {
            return author == u"bbbbbbbbbb" ? std::optional<QString>(QStringLiteral("/p/bob.jpg"))
                                           : std::nullopt;
        };
        const QList<storystrip::Bubble> bubbles = storystrip::bubbles(in);
        QStringList labels, initials;
        QList<storystrip::Ring> rings;
        for (const auto& b : bubbles) {
            labels.append(b.label);
            initials.append(b.initials);
            rings.append(b.ring);
            // Bob is the only author peerPhoto answers for, so a photo on any other bubble, the
            // own one included, would have been taken from the wrong author.
            EXPECT_EQ(b.photo.has_value(), b.author == u"bbbbbbbbbb") << b.author.toStdString();
        }
        EXPECT_TRUE(bubbles.first().own());
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(rings, c.rings);
        EXPECT_EQ(initials, c.initials);
    }
    // The argument says whether there are own stories: with none, a tap starts a new one,
    // otherwise it shows them.
    EXPECT_EQ(storystrip::ownTap(false), storystrip::OwnTap::openComposer);
    EXPECT_EQ(storystrip::ownTap(true), storystrip::OwnTap::openViewer);
}

TEST(NewGroup, PicksLimitsAndTexts)
{
    // Full at 31 picks; then only picked rows take taps.
    const struct {
        int picks;
        bool full;
    } limits[] = {{0, false}, {30, false}, {31, true}, {32, true}};
    for (const auto& c : limits) {
        EXPECT_EQ(newgroup::full(c.picks), c.full) << c.picks;
        // A picked row stays enabled even when the group is full. Otherwise nobody could be taken
        // out again to make room for someone else.
        EXPECT_TRUE(newgroup::rowEnabled(c.full, true));
        EXPECT_EQ(newgroup::rowEnabled(c.full, false), !c.full);
    }
    // Both conditions are needed: a name that is not blank after trimming and at least one pick. "
    // Trip " fails for its zero picks and not for its spaces.
    const struct {
        const char* name;
        int picks;
        bool can;
    } create[] = {{"Trip", 1, true}, {"   ", 3, false}, {"", 1, false}, {" Trip ", 0, false}};
    for (const auto& c : create)
        EXPECT_EQ(newgroup::canCreate(QString::fromUtf8(c.name), c.picks), c.can) << c.name << c.picks;

    // Picks keep the order they were made in. The list grows to a, b, c, the fourth call takes "a"
    // out, leaving b, c, and the fifth puts it back at the end.
    QStringList picks;
    for (const char* id : {"a", "b", "c", "a", "a"})
        newgroup::toggle(picks, QString::fromUtf8(id));
    EXPECT_EQ(picks, (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a")}));

    // The second argument says whether there are any contacts to choose from. Without them the
    // line asks for contacts in place of a count.
    EXPECT_EQ(newgroup::countLine(3, true), u"3 selected · up to 31 members");
    EXPECT_EQ(newgroup::countLine(0, false), u"Add contacts first — a group needs at least one member.");
    // A missing and an empty reason both give the general text. A reason with words in it is shown
    // as it stands.
    EXPECT_EQ(newgroup::createError(std::nullopt), u"Could not create group.");
    EXPECT_EQ(newgroup::createError(QString()), u"Could not create group.");
    EXPECT_EQ(newgroup::createError(QStringLiteral("Give the group a name.")), u"Give the group a name.");
}

// Online, the field must hold an invite, as either form of link or a bare account id, or it is
// refused. Offline, the text is kept as a local contact without being parsed. The label is trimmed
// in each case, a refusal included.
TEST(AddContact, WhatTheAddButtonDoesWithTheFields)
{
    const QString id = QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01");
    const QString appLink = QuorvelInvite(id, QStringLiteral("ava")).toUri();
    const QString webLink = QuorvelInvite(id, QStringLiteral("ava")).toWebUri();
    using Kind = addcontact::AddPlan::Kind;
    const struct {
        const char* name;
        bool connected;
        QString field;
        Kind kind;
        std::optional<QString> handle;
    } cases[] = {
        {"app link", true, QStringLiteral("  ") + appLink + QStringLiteral(" "), Kind::fromInvite,
            QStringLiteral("ava")},
        {"web link", true, webLink, Kind::fromInvite, QStringLiteral("ava")},
        {"bare account id", true, id, Kind::fromInvite, std::nullopt},
        {"anything else", true, QStringLiteral("ava"), Kind::refuse, std::nullopt},
        {"empty", true, QString(), Kind::refuse, std::nullopt},
        {"offline takes any handle", false, QStringLiteral(" quorvel:ava "), Kind::local, std::nullopt},
        {"offline takes nothing too", false, QString(), Kind::local, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const addcontact::AddPlan plan
            = addcontact::planAdd(c.connected, c.field, QStringLiteral("  My Ava "));
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.label, u"My Ava");
        if (c.kind == Kind::fromInvite) {
            // Stops this test before the optional is read if the plan came without an invite.
            ASSERT_TRUE(plan.invite);
            EXPECT_EQ(plan.invite->accountId(), id);
            EXPECT_EQ(plan.invite->handle(), c.handle);
        }
        if (c.kind == Kind::local) {
            // The handle is the trimmed field and nothing more, so " quorvel:ava " keeps its
            // prefix here and an empty field gives an empty handle.
            EXPECT_EQ(plan.handle, c.field.trimmed());
        }
    }

    // The shared text carries the web link; the image's code, the app link, inside a white margin.
    EXPECT_EQ(addcontact::shareLink(appLink), webLink);
    EXPECT_EQ(addcontact::shareLink(QStringLiteral("not a link")), u"not a link");
    EXPECT_TRUE(addcontact::shareText(webLink).endsWith(QStringLiteral(":\n") + webLink));
    const QImage image = addcontact::inviteImage(appLink);
    EXPECT_EQ(image.size(), QSize(768, 768));
    bool marginWhite = true;
    bool darkInside = false;
    for (int y = 0; y < 768; ++y) {
        for (int x = 0; x < 768; ++x) {
            // The margin is 64 pixels on each side: 768 less twice 64 leaves a square of 640, from
            // pixel 64 up to and including 703.
            const bool inside = x >= 64 && x < 704 && y >= 64 && y < 704;
            // pixel() returns the alpha as well and qRgb() is fully opaque, so a transparent
            // margin would not pass as white.
            const bool white = image.pixel(x, y) == qRgb(255, 255, 255);
            if (!inside && !white)
                marginWhite = false;
            // One pixel of exactly this dark colour is enough. It shows that something was drawn
            // in the square, not that the code can be read.
            if (inside && image.pixel(x, y) == qRgb(0x0A, 0x0B, 0x11))
                darkInside = true;
        }
    }
    EXPECT_TRUE(marginWhite);
    EXPECT_TRUE(darkInside);
}
