// The conversation's system lines and the state's refusals in every language: the lines the state
// keeps (in English) are read back through keys when shown, names set apart in their own direction,
// and a text no pattern knows shown as it was kept. End to end, the lines two real application
// states write as a group is made and changed are each recognised; the chat row's preview says
// "You:" and the media kinds in the reader's language.
#include "models/conversation.h"
#include "state/groups_fixture.h"
#include "state/messaging/conversation_book.h"

#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/chats/create_group_screen.h"
#include "screens/chats/home_models.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/system_lines.h"
#include "app/state_texts.h"
#include "state/account/backups.h"
#include "state/groups/group_book.h"

using namespace statetest;

namespace {

// Language codes the checks loop over besides English. The list is a function-local static, built
// on the first call, so the returned reference stays valid for the whole run.
const QStringList& otherLanguages()
{
    static const QStringList codes{
        QStringLiteral("fr"), QStringLiteral("ar"), QStringLiteral("es"), QStringLiteral("hi")};
    return codes;
}

// Takes the text by value, so the removals touch a copy and not the caller's string. It drops the
// first strong isolate (U+2068) and its closing mark (U+2069); other direction marks, such as
// U+202E, stay in.
QString withoutIsolates(QString text)
{
    text.remove(QChar(0x2068));
    text.remove(QChar(0x2069));
    return text;
}

// A stored line is known when English shows it as kept (isolates aside; the reader named "you"
// mid-line) and no other language shows it in English.
void expectRecognised(const QString& stored)
{
    // Names the stored line in a failure from any check below, since the two callers pass many
    // lines through this one helper.
    SCOPED_TRACE(stored.toStdString());
    // compare gives 0 for equal texts. Case is ignored so that a stored ":ava added You" may be
    // shown as ":ava added you". This check alone does not prove a line is known, because an
    // unknown line is shown as kept and passes too; the loop below tells them apart.
    EXPECT_EQ(withoutIsolates(systemline::shown(L10n(QStringLiteral("en")), stored))
                  .compare(stored, Qt::CaseInsensitive),
        0);
    for (const QString& code : otherLanguages()) {
        const QString shown = systemline::shown(L10n(code), stored);
        // Isolates are taken out before comparing. Otherwise an English line that had merely
        // gained marks round a name would differ from the stored one and count as translated.
        EXPECT_NE(withoutIsolates(shown), stored) << code.toStdString();
    }
}

// Passes each line through expectRecognised, which shows that the line changes in the other
// languages but not that the translation is the right one. Exact wording is pinned for a selection
// of lines in the next test.
TEST(SystemLines, EveryLineTheStateWritesReadsInTheReadersLanguage)
{
    // A new kind of line needs a row here for this test to cover it. Lines come with the reader as
    // doer ("You added :bo"), as target (":ava added You") and absent (":ava added :bo"), and some
    // are close relatives: ":ava removed :bo as admin" begins just as ":ava removed :bo" does.
    const char* const lines[] = {
        "A message was not sent: it is too long.",
        "A message was not sent: the relay refused it.",
        "A message was not sent: this device was removed from your account.",
        "This group has ended.",
        "You are no longer a member of this group.",
        "You set disappearing messages to 1 day",
        "You set disappearing messages to 8 hours",
        ":ava set disappearing messages to 30 seconds",
        "Ava Lee turned off disappearing messages",
        "You turned off disappearing messages",
        "Ava Lee's safety number has changed",
        "You created \u201cTrip\u201d \u00b7 3 members. End-to-end encrypted.",
        ":ava added you to \u201cBook club\u201d \u00b7 2 members. End-to-end encrypted.",
        "You were added to \u201cTrip\u201d \u00b7 12 members. End-to-end encrypted.",
        "You renamed the group to \u201cBeach\u201d",
        ":ava renamed the group to \u201cBeach\u201d",
        "You added :bo",
        ":ava added :bo",
        "You removed :bo",
        ":ava removed :bo",
        ":ava removed :bo as admin",
        "You removed :bo as admin",
        "You made :bo an admin",
        ":ava made :bo an admin",
        ":ava made You an admin",
        ":ava removed You as admin",
        ":ava added You",
        ":ava removed You",
        "You are now an admin",
        ":bo is now an admin",
        ":ava left",
        "You left the group",
        "You removed the group description",
        ":ava updated the group description",
        "You ended the group",
        ":ava ended the group",
        "You changed the group photo",
        ":ava changed the group photo",
        "You pinned a message",
        ":ava unpinned a message",
        "Group updated",
        ":ava started a call",
        ":ava started a video call",
        "You started a call",
        "You started a video call",
        "You left",
    };
    for (const char* line : lines)
        expectRecognised(QString::fromUtf8(line));
}

// Compares whole strings, isolates included, so a name left without its marks fails here although
// expectRecognised would let it pass.
TEST(SystemLines, NamesAreSetApartAndCountsAndLengthsTakeTheirForms)
{
    // A row gives the reader's language, the line as stored and the exact text expected on screen.
    struct Case {
        const char* code;
        const char* stored;
        const char* shown;
    };
    // Names and timer lengths are expected inside isolates, while a member count stands bare:
    // "Trip" and "1 jour" are wrapped, "3 membres" is not. In the "%2 added %1" row, filling a "%1
    // … %2" template one placeholder at a time would replace text that came from a name and end
    // with "%1" twice. In the U+202E row the closing isolate also ends the override, so the words
    // after the name keep their order.
    const Case cases[] = {
        {"fr", ":ava made :bo an admin", "\u2068:ava\u2069 a nommé \u2068:bo\u2069 administrateur"},
        {"fr", "You set disappearing messages to 1 day",
            "Vous avez réglé les messages éphémères sur \u20681 jour\u2069"},
        {"es", "You set disappearing messages to 8 hours",
            "Configuraste los mensajes temporales en \u20688 horas\u2069"},
        {"fr", "You created \u201cTrip\u201d \u00b7 3 members. End-to-end encrypted.",
            "Vous avez créé « \u2068Trip\u2069 » · 3 membres. Chiffré de bout en bout."},
        // A right-to-left name in an English line keeps its own direction, the full stop its place.
        {"en", "\u0633\u0627\u0631\u0629 left", "\u2068\u0633\u0627\u0631\u0629\u2069 left"},
        // A name holding a placeholder stays a name.
        {"es", "%2 added %1", "\u2068%2\u2069 añadió a \u2068%1\u2069"},
        // A call or a departure from the user's own other device names the reader, not "You".
        {"fr", "You started a call", "Vous avez lancé un appel"},
        {"ar", "You started a video call", "بدأتَ مكالمة فيديو"},
        {"hi", "You left", "आपने समूह छोड़ दिया"},
        {"es", ":ava started a call", "\u2068:ava\u2069 inició una llamada"},
        {"fr", "\u202eava's safety number has changed",
            "Le numéro de sécurité de \u2068\u202eava\u2069 a changé"},
        // Not a line the state writes: shown as kept.
        {"fr", "Something else happened", "Something else happened"},
        {"fr", "", ""},
    };
    // The last two rows are the fallbacks: a line no pattern takes comes back unchanged even in
    // French, and an empty line stays empty.
    for (const Case& c : cases) {
        EXPECT_EQ(systemline::shown(L10n(QString::fromLatin1(c.code)), QString::fromUtf8(c.stored)),
            QString::fromUtf8(c.shown))
            << c.code << " " << c.stored;
    }
    // timerLength takes the stored English length by itself. Arabic has its own form for one, so
    // "1 minute" becomes words without a digit. "Off" is no length and comes back untouched, even
    // for a French reader.
    EXPECT_EQ(systemline::timerLength(L10n(QStringLiteral("ar")), QStringLiteral("1 minute")),
        QStringLiteral("دقيقة واحدة"));
    EXPECT_EQ(systemline::timerLength(L10n(QStringLiteral("fr")), QStringLiteral("Off")), u"Off");
}

// One conversation is changed step by step, and each expectation relies on what the steps before
// it left behind, so the order of the statements matters.
TEST(SystemLines, TheChatRowPreviewReadsInTheReadersLanguage)
{
    Conversation c;
    c.contact.id = QStringLiteral("a");
    const L10n french(QStringLiteral("fr"));
    // With no messages yet, the preview is an invitation to say hello.
    EXPECT_EQ(chatrow::previewText(c, french), u"Dites bonjour 👋");
    // The line break in the text is expected as a space, which keeps the preview on one line. The
    // message is the reader's own, so "Vous : " goes in front and the text is isolated from it.
    c.messages.append(Message(QStringLiteral("m1"), QStringLiteral("à\nbientôt"), true, QDateTime()));
    EXPECT_EQ(chatrow::previewText(c, french), QStringLiteral("Vous : \u2068à bientôt\u2069"));
    // The message still holds its text, yet the preview names the media kind in its place.
    c.messages.last().mediaKind = MediaKind::voice;
    EXPECT_EQ(chatrow::previewText(c, french), QStringLiteral("Vous : \u2068🎤 Message vocal\u2069"));
    // Once the message is no longer the reader's own, both the prefix and the isolates go and the
    // media label stands alone.
    c.messages.last().mine = false;
    c.messages.last().mediaKind = MediaKind::image;
    EXPECT_EQ(chatrow::previewText(c, L10n(QStringLiteral("es"))), u"📷 Foto");
    // The media kind is still image here, so this also shows that deletion takes precedence over
    // the media label.
    c.messages.last().deleted = true;
    EXPECT_EQ(chatrow::previewText(c, french), french.t("msg_deleted"));
    // The system line becomes the last message, so it is previewed instead of the deleted one. It
    // is translated as a system line and gets no sender prefix.
    Message line(QStringLiteral("s1"), QStringLiteral("You left the group"), false, QDateTime());
    line.system = true;
    c.messages.append(line);
    EXPECT_EQ(chatrow::previewText(c, french), u"Vous avez quitté le groupe");
}

TEST(StateTexts, TheStatesRefusalsReadInTheReadersLanguage)
{
    // The refusals are taken from the state's own constants, so a reworded constant that the
    // translations do not follow fails below. A newly added constant is not covered until it is
    // listed here.
    const char* const texts[] = {Backups::kNoPhraseReason, Backups::kNoFolderReason,
        Backups::kRestoreBusyText, Backups::kNoPhraseText, Backups::kNotConnectedText,
        Backups::kRelayUnreachableText, Backups::kAnswerTooLargeText, Backups::kRelayRefusedText,
        Backups::kRelayNotBackupText, Backups::kTooLargeText, Backups::kNotBackupText,
        Backups::kWrongPhraseText, Backups::kDamagedText, Backups::kUnreadableFileText,
        GroupBook::kNoAccountText, GroupBook::kNameText, GroupBook::kPickText, GroupBook::kTooBigText,
        GroupBook::kRenameAdminText, GroupBook::kDescAdminText, GroupBook::kPhotoAdminText,
        GroupBook::kConnectText, GroupBook::kPhotoFailText, GroupBook::kAddAdminText,
        GroupBook::kAlreadyMembersText, GroupBook::kRemoveAdminText, GroupBook::kRemoveSelfText,
        GroupBook::kPromoteAdminText, GroupBook::kDemoteAdminText, GroupBook::kLastAdminText,
        GroupBook::kPinAdminText, GroupBook::kEndAdminText, GroupBook::kTimerAdminText, GroupBook::kEndedText,
        GroupBook::kNotMemberText};
    for (const char* text : texts) {
        const QString english = QString::fromUtf8(text);
        // English must give back the very same text, while each other language must give something
        // different.
        EXPECT_EQ(statetexts::shown(L10n(QStringLiteral("en")), english), english);
        for (const QString& code : otherLanguages())
            EXPECT_NE(statetexts::shown(L10n(code), english), english) << code.toStdString() << " " << text;
    }
    // A reason the system gave in its own words comes through as it is.
    EXPECT_EQ(statetexts::shown(L10n(QStringLiteral("fr")), QStringLiteral("No space left on device")),
        u"No space left on device");
    // No refusal stays no refusal and does not turn into an empty text, so a caller can still test
    // whether there is anything to show.
    EXPECT_EQ(statetexts::shown(L10n(QStringLiteral("fr")), std::optional<QString>()), std::nullopt);
    // Creating a group: the state's refusal, or the screen's own words when it gave none.
    EXPECT_EQ(newgroup::createError(std::nullopt, L10n(QStringLiteral("es"))), u"No se pudo crear el grupo.");
    // A refusal from the state wins over the screen's general words and is translated on the way.
    EXPECT_EQ(newgroup::createError(QString::fromUtf8(GroupBook::kNameText), L10n(QStringLiteral("fr"))),
        u"Donnez un nom au groupe.");
}

// Called without a language, both functions answer in English. The first argument of groupCallLine
// picks video over voice, and that of groupCallButton picks "Revenir" over the words for joining.
TEST(GroupCallBand, ReadsInTheReadersLanguage)
{
    EXPECT_EQ(conversation::groupCallLine(false, 1), u"Voice call · 1 in the call");
    EXPECT_EQ(conversation::groupCallLine(true, 3), u"Video call · 3 in the call");
    EXPECT_EQ(conversation::groupCallButton(false), u"Join");
    const L10n french(QStringLiteral("fr"));
    EXPECT_EQ(conversation::groupCallLine(true, 3, french), u"Appel vidéo · 3 dans l’appel");
    EXPECT_EQ(conversation::groupCallButton(true, french), u"Revenir");
    // The English answer is the yardstick, so a language that still shows the English words fails
    // for the line or for the button.
    for (const QString& code : otherLanguages()) {
        const L10n other(code);
        EXPECT_NE(conversation::groupCallLine(false, 2, other), conversation::groupCallLine(false, 2));
        EXPECT_NE(conversation::groupCallButton(false, other), conversation::groupCallButton(false));
    }
}

// Adds nothing to GroupsTest; TEST_F uses the class name as the suite name, so this test is
// reported under its own suite.
class SystemLinesFlowTest : public GroupsTest { };

TEST_F(SystemLinesFlowTest, TheLinesAGroupsChangesWriteAreEachRecognised)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString b = accountOf(*bob);
    const std::optional<Conversation> made = alice->state->groups().create(QStringLiteral("Trip"), {b});
    // Must stay an ASSERT: the next lines dereference the optional, which is undefined when
    // creation was refused.
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    const QString id = made->contact.id;
    // Bob has to hold the group before Alice goes on, since his notices for it are read later. The
    // gid finds the group in both clients, while id is the conversation in Alice's state that her
    // changes are made through.
    ASSERT_TRUE(spinUntil([&] { return groupOf(*bob, gid) != nullptr; }, kNetworkWaitMs)) << bob->logText();
    ASSERT_TRUE(awaitTask(alice->state->groups().rename(id, QStringLiteral("Beach"))));
    ASSERT_TRUE(awaitTask(alice->state->groups().setDescription(id, QStringLiteral("Sun"))));
    // Bob is made an admin before Alice leaves, so the group is not left without one.
    ASSERT_TRUE(awaitTask(alice->state->groups().promote(id, b)));
    alice->state->conversations().setTimer(id, 3600);
    ASSERT_TRUE(awaitTask(alice->state->groups().leave(id)));
    // The lines reach Bob over the relay, so the test waits for at least five; on a timeout the
    // failure prints those that did arrive.
    ASSERT_TRUE(spinUntil([&] { return notices(*bob, gid).size() >= 5; }, kNetworkWaitMs))
        << notices(*bob, gid).join(QLatin1Char('\n')).toStdString();
    // Both sides are read because one change is worded differently for its doer and for the
    // others, as in "You renamed the group to…" and ":ava renamed the group to…".
    const QStringList lines = notices(*alice, gid) + notices(*bob, gid);
    // Guards the loop below, which would pass without checking anything if the lists were empty.
    EXPECT_GE(lines.size(), 10);
    for (const QString& line : lines)
        expectRecognised(line);
}

} // namespace
