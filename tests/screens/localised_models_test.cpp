// The texts the screens' rules build, in every language: the short times and last-seen lines, the
// previews of each kind of message (what is stored stays English), the group's member count with its
// number in the keyed text, the call overlay's phases and controls, the group call's line, the full-call
// notice and the call history's results; the timer choices and the chat menu's labels, the state's send
// notices, the attachment, story, device, files and diagnostics lines and the emoji categories. In another
// language none of them is its English form. The terms, the tour's slides and button, and the lock
// screen's button and errors read in the reader's language too, an error in the language it is shown in.
#include "app/state_texts.h"
#include "calls/call_failure.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "models/message.h"
#include "screens/calls/call_models.h"
#include "screens/chats/files_models.h"
#include "screens/chats/home_models.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/chat_search.h"
#include "screens/conversation/conversation_models.h"
#include "screens/devices/link_models.h"
#include "screens/onboarding/onboarding_models.h"
#include "screens/settings/settings_models.h"
#include "screens/stories/story_models.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "widgets/common.h"
#include "widgets/emoji_catalog.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

namespace {

// The languages that expectTranslated compares with English, built once on first use and handed
// out by reference. A code added here is at once demanded of each text checked through that
// helper, and of the timer choices and the full-call notice, which loop over the same list.
// expectTranslatedFar keeps its own shorter list and does not follow.
const QStringList& otherLanguages()
{
    static const QStringList codes{
        QStringLiteral("fr"), QStringLiteral("ar"), QStringLiteral("es"), QStringLiteral("hi")};
    return codes;
}

// `build` gives each text in English and in every other language, where it must read otherwise.
void expectTranslated(const char* what, const std::function<QString(const L10n&)>& build)
{
    // English is the yardstick, so it is built first. The check for an empty text matters on its
    // own: an empty English line would differ from any translation and let the loop below pass.
    const QString english = build(L10n(QStringLiteral("en")));
    EXPECT_FALSE(english.isEmpty()) << what;
    // The builder runs anew for each language, so it must not change what it captures. Passing
    // proves only that a text differs from English, not that it is well translated; exact wordings
    // are pinned separately where they matter.
    for (const QString& code : otherLanguages())
        EXPECT_NE(build(L10n(code)), english) << what << " in " << code.toStdString();
}

TEST(LocalisedModels, TimesAndStatusLinesReadInTheReadersLanguage)
{
    // A fixed Wednesday evening, passed in as the present, so that the results do not depend on
    // the day the tests run.
    const QDateTime now(QDate(2026, 5, 6), QTime(18, 0));
    // The rows take three paths by age: the same day gives a clock time, the day before gives a
    // word, and 25 March gives day and month. The yesterday rows lie almost 33 hours back (9:05 to
    // 18:00 the next day), so a plain 24-hour window would not satisfy them.
    struct Case {
        const char* code;
        QDateTime time;
        const char* shown;
    } cases[] = {
        {"en", QDateTime(QDate(2026, 5, 6), QTime(9, 5)), "9:05 AM"},
        {"fr", QDateTime(QDate(2026, 5, 6), QTime(14, 5)), "2 h 05 de l’après-midi"},
        {"es", QDateTime(QDate(2026, 5, 6), QTime(9, 5)), "9:05 a. m."},
        {"ar", QDateTime(QDate(2026, 5, 6), QTime(21, 30)), "9:30 م"},
        {"hi", QDateTime(QDate(2026, 5, 5), QTime(9, 5)), "कल"},
        {"es", QDateTime(QDate(2026, 5, 5), QTime(9, 5)), "Ayer"},
        // Numbers only: the same in every language.
        {"ar", QDateTime(QDate(2026, 3, 25), QTime(9, 5)), "25/3"},
    };
    // The expected texts hold Arabic, Hindi and a typographic apostrophe, so they are read as
    // UTF-8; the language codes are plain ASCII.
    for (const Case& c : cases) {
        EXPECT_EQ(formatTime(c.time, now, L10n(QString::fromLatin1(c.code))), QString::fromUtf8(c.shown))
            << c.code << " " << c.shown;
    }
    // A weekday within the week is the language's own short name.
    const QDateTime monday(QDate(2026, 5, 4), QTime(9, 5));
    // Monday is two days before the fixed present, past yesterday but within the week. Called
    // without a language, the function has to answer in English.
    EXPECT_EQ(formatTime(monday, now), u"Mon");
    expectTranslated("weekday", [&](const L10n& l10n) { return formatTime(monday, now, l10n); });

    using conversation::lastSeenLabel;
    // 300 seconds come out as 5 minutes, in the middle of a French phrase rather than at its end.
    EXPECT_EQ(lastSeenLabel(now.addSecs(-300), now, L10n(QStringLiteral("fr"))), u"vu il y a 5 min");
    // Ages from ten seconds to thirty days, so that seconds, minutes, hours, days and a month are
    // all tried. The LL suffix stands on each element because a braced list in a loop needs a
    // single type.
    for (const qint64 ago : {10LL, 300LL, 3 * 3600LL, 3 * 86400LL, 30 * 86400LL}) {
        expectTranslated(
            "last seen", [&](const L10n& l10n) { return lastSeenLabel(now.addSecs(-ago), now, l10n); });
    }
    expectTranslated("online", [&](const L10n& l10n) {
        return conversation::peerStatus(std::nullopt, true, QStringLiteral("ava"), now, l10n).text;
    });
}

// The same in Arabic and Hindi only: some short words (a minute, a photo) are written alike in English,
// French and Spanish.
void expectTranslatedFar(const char* what, const std::function<QString(const L10n&)>& build)
{
    // French and Spanish are not looked at here, so a text left in English in either of them
    // passes this check. Use it only for words that may rightly be the same there, and
    // expectTranslated for whole sentences.
    const QString english = build(L10n(QStringLiteral("en")));
    EXPECT_FALSE(english.isEmpty()) << what;
    for (const QString& code : {QStringLiteral("ar"), QStringLiteral("hi")})
        EXPECT_NE(build(L10n(code)), english) << what << " in " << code.toStdString();
}

TEST(LocalisedModels, TimersMenuLabelsAndSendNoticesReadInTheReadersLanguage)
{
    using namespace conversation;
    // The English choices stay as they were; every language offers the same seconds.
    QStringList english;
    // The labels are gathered in list order and compared as a whole, so a reordered, added or
    // dropped choice fails as surely as a reworded one.
    for (const TimerOption& option : timerOptions(true))
        english << option.label;
    EXPECT_EQ(english,
        (QStringList{
            "Off", "10 seconds", "20 seconds", "30 seconds", "1 minute", "1 hour", "1 day", "1 week"}));
    for (const QString& code : otherLanguages()) {
        const QList<TimerOption> options = timerOptions(true, L10n(code));
        // This stops the test rather than only noting a failure, because the next lines index into
        // the list.
        ASSERT_EQ(options.size(), 8);
        // Index 4 is the fifth choice: Off, 10, 20 and 30 seconds, then 1 minute, which is 60
        // seconds. A language whose list were ordered differently would show up here.
        EXPECT_EQ(options[4].seconds, 60);
        // The number must be in Western digits in Arabic and Hindi too; a label written with the
        // language's own numerals would not contain "10".
        EXPECT_TRUE(options[1].label.contains(QStringLiteral("10"))) << code.toStdString();
    }
    // 0 is the timer switched off; the last value is a week, 7 × 86400 = 604800 seconds.
    for (const qint64 seconds : {0LL, 10LL, 60LL, 3600LL, 86400LL, 604800LL}) {
        expectTranslatedFar("timer", [&](const L10n& l10n) { return timerLabel(seconds, l10n); });
        // The duration is worded first and handed to the sentence ready made, so both calls must
        // get the same language or the notice would mix two.
        expectTranslated("timer snack", [&](const L10n& l10n) {
            return disappearingSnack(seconds, timerLabel(seconds, l10n), std::nullopt, l10n);
        });
        expectTranslated("timer item",
            [&](const L10n& l10n) { return disappearItemLabel(seconds, timerLabel(seconds, l10n), l10n); });
    }
    // A week has two English wordings: the list of choices says "1 week", while timerLabel says "7
    // days". The two functions are therefore not interchangeable.
    EXPECT_EQ(timerLabel(604800), u"7 days");
    // Each label is tried in both states, since the item offers the opposite action once the
    // setting is on.
    for (const bool on : {false, true}) {
        expectTranslated("block", [&](const L10n& l10n) { return blockItemLabel(on, l10n); });
        expectTranslated("protect item", [&](const L10n& l10n) { return protectItemLabel(on, l10n); });
        expectTranslated("protect snack", [&](const L10n& l10n) { return protectSnack(on, l10n); });
    }

    // The state's notices carry their kind: each is said in the reader's language, its number in it.
    const StateNotice tooLong(QStringLiteral("c"), QString::fromUtf8(Messenger::kTextTooLongNotice),
        StateNotice::Kind::textTooLong);
    const StateNotice notSaved(
        QStringLiteral("c"), QString::fromUtf8(Messenger::kNotSavedNotice), StateNotice::Kind::notSaved);
    // Notices of different origin are collected in one list, so that the loop below holds them to
    // the same two rules. The forward refusals are added without a kind and have to be recognised
    // by their text alone.
    QList<StateNotice> notices{tooLong, notSaved};
    // Why a forward did not happen.
    for (const char* refusal : {MediaVault::kForwardNotMedia, MediaVault::kForwardTargetRefused,
             MediaVault::kForwardUnreadable, MediaVault::kForwardNotSaved})
        notices << StateNotice(QStringLiteral("c"), QString::fromLatin1(refusal));
    // Only the file subject brings a name of its own; the others are named by their kind. It comes
    // last in the list, and the French checks further down rely on that.
    for (const MediaSubject& subject : {MediaSubject(MediaSubject::photo),
             MediaSubject(MediaSubject::voiceNote), MediaSubject(MediaSubject::video),
             MediaSubject(MediaSubject::audio), MediaSubject(MediaSubject::file, QStringLiteral("plan.zip"))})
        notices << MediaVault::tooBigNotice(20'905'985, subject, QStringLiteral("c"));
    for (const StateNotice& notice : notices) {
        // In English a notice reads as the state worded it (a file's name set apart in its direction).
        QString english = statetexts::shown(L10n(), notice);
        // U+2068 and U+2069 are the invisible marks that isolate a run of text in its own
        // direction. The state's text has none, so they are taken out before the two are compared.
        english.remove(QChar(0x2068)).remove(QChar(0x2069));
        EXPECT_EQ(english, notice.text);
        expectTranslated("notice", [&](const L10n& l10n) { return statetexts::shown(l10n, notice); });
    }
    // last() is the notice about plan.zip only as long as nothing is appended after it. Its number
    // is 20,905,985 / 1,048,576 = 19.94, cut to one decimal and written with the French comma:
    // 19,9.
    const QString french = statetexts::shown(L10n(QStringLiteral("fr")), notices.last());
    EXPECT_TRUE(french.contains(QStringLiteral("19,9"))) << french.toStdString();
    // The file name keeps its isolating marks in the translated sentence, so its letters and dot
    // stay in order whatever the direction of the text around it.
    EXPECT_TRUE(french.contains(L10n::isolate(QStringLiteral("plan.zip")))) << french.toStdString();
    // A notice of no known kind shows as it came.
    EXPECT_EQ(
        statetexts::shown(L10n(QStringLiteral("ar")), StateNotice(QString(), QStringLiteral("disk says no"))),
        u"disk says no");
}

TEST(LocalisedModels, AttachmentStoryDeviceFileAndDiagnosticsLinesReadInTheReadersLanguage)
{
    expectTranslated(
        "picker limit", [](const L10n& l10n) { return conversation::pickerLimitText(20'500'000, l10n); });
    // Here a megabyte is a million bytes: 20,500,000 gives 20.5, where the division by 1,048,576
    // used in the notices above would give 19.6.
    EXPECT_EQ(conversation::pickerLimitText(20'500'000),
        QStringLiteral("Files up to 20 MB can be sent \u2014 this one is 20.5 MB."));
    // Times are in milliseconds. Ten hours is later than the largest age tried, three hours, so
    // the story's time never falls below zero.
    const qint64 now = 10 * 3600'000;
    for (const qint64 ago : {0LL, 5 * 60'000LL, 3 * 3600'000LL})
        expectTranslated("story age", [&](const L10n& l10n) { return storyview::ago(now - ago, now, l10n); });
    // The same item serves both footers. It has to be checked before viewers are set, as an empty
    // list is what gives the line for no views.
    StoryItem story;
    expectTranslated("no views", [&](const L10n& l10n) { return storyview::footerText(story, l10n); });
    story.viewers = {QStringLiteral("Ava"), QStringLiteral("Bo")};
    expectTranslated("seen by", [&](const L10n& l10n) { return storyview::footerText(story, l10n); });
    // Each name is isolated by itself, not the list as a whole, so that a right-to-left name
    // cannot pull its neighbour or the comma out of place.
    EXPECT_EQ(
        storyview::footerText(story), QStringLiteral("Seen by 2 \u00b7 \u2068Ava\u2069, \u2068Bo\u2069"));

    expectTranslated("slots", [](const L10n& l10n) { return linking::slotsLine(1, 3, l10n); });
    expectTranslated("slots full", [](const L10n& l10n) { return linking::slotsFullText(3, l10n); });
    expectTranslated(
        "revoke", [](const L10n& l10n) { return linking::revokeBody(QStringLiteral("Mac"), l10n); });
    // The record has an id and the primary flag but no name, which leaves the label and the line
    // below it to the keyed texts. A device's own name would read the same in each language.
    const Json record{{"device_id", "d1"}, {"is_primary", true}};
    expectTranslated(
        "device", [&](const L10n& l10n) { return linking::deviceRow(record, std::nullopt, l10n).label; });
    expectTranslated("device line",
        [&](const L10n& l10n) { return linking::deviceRow(record, std::nullopt, l10n).subtitle; });

    // A message with neither text nor media, so the title can only be the general word for a
    // shared item.
    Message shared(QStringLiteral("s"), QString(), false, QDateTime());
    expectTranslated("shared item", [&](const L10n& l10n) { return filestab::title(shared, l10n); });
    // 1 and 12 take the singular and a plural form, each of which needs its own translation.
    for (const int n : {1, 12})
        expectTranslated("events", [&](const L10n& l10n) { return settingsview::eventCountText(n, l10n); });
    // One event is one, not "1 events"; so are a restored message and a restored count.
    EXPECT_EQ(settingsview::eventCountText(1), u"1 event");
    expectTranslated("system default",
        [](const L10n& l10n) { return settingsview::currentLanguageName(std::nullopt, l10n); });
    EXPECT_EQ(settingsview::fileRestoreSnack(1).text, u"Restored 1 message from backup.");
    using settingsview::Snack;
    // Builders rather than finished snacks, because each has to be worded again per language. They
    // walk the outcomes: success and failure of the relay test and the backup, and both restores
    // without a count and with 4; the relay restore has a further case for 0.
    const std::function<Snack(const L10n&)> snacks[] = {
        [](const L10n& l10n) { return settingsview::relayTestSnack(true, QStringLiteral("wss://r"), l10n); },
        [](const L10n& l10n) { return settingsview::relayTestSnack(false, QStringLiteral("wss://r"), l10n); },
        [](const L10n& l10n) { return settingsview::fileRestoreSnack(std::nullopt, std::nullopt, l10n); },
        [](const L10n& l10n) { return settingsview::fileRestoreSnack(4, std::nullopt, l10n); },
        [](const L10n& l10n) { return settingsview::relayBackupSnack(true, l10n); },
        [](const L10n& l10n) { return settingsview::relayBackupSnack(false, l10n); },
        [](const L10n& l10n) { return settingsview::relayRestoreSnack(std::nullopt, std::nullopt, l10n); },
        [](const L10n& l10n) { return settingsview::relayRestoreSnack(0, std::nullopt, l10n); },
        [](const L10n& l10n) { return settingsview::relayRestoreSnack(4, std::nullopt, l10n); },
    };
    for (const auto& snack : snacks)
        expectTranslated("settings snack", [&](const L10n& l10n) { return snack(l10n).text; });
    expectTranslated("import refusal", [](const L10n& l10n) {
        // One byte over the limit is the smallest size that must be refused. The refusal is
        // optional and is dereferenced here, so a size within the limit would not do.
        return *settingsview::importRefusal(settingsview::maxImportBytes() + 1, l10n);
    });
    // Categories are reached by casting a number, which relies on their values running from 0
    // without gaps. A new category is covered once the count includes it.
    for (int c = 0; c < emoji::kCategoryCount; ++c)
        expectTranslated("emoji category",
            [&](const L10n& l10n) { return emoji::categoryLabel(emoji::Category(c), l10n); });
}

// What the state hands a screen to show as it came: each is worded in the reader's language, and in
// English it reads as the state wrote it. A text that ends in a reason of the system's own keeps that
// reason.
TEST(LocalisedModels, TheStatesRefusalsAndLinkStatusReadInTheReadersLanguage)
{
    // These texts reach the screens as plain English strings without a key, so shown() can only
    // recognise them by their exact wording. The three written out here must match it to the
    // letter, dashes included; a reworded one would no longer be translated and would fail below.
    const char* texts[] = {Account::kHandleEmptyText, Account::kHandleInvalidText, Account::kBadPhraseText,
        OwnDevices::kLinkMismatchText, OwnDevices::kNotLinkCodeText, OwnDevices::kNoIdentityToLinkText,
        OwnDevices::kConnectFirstText, OwnDevices::kLinkSendFailedText, OwnDevices::kLinkOtherRelayText,
        OwnDevices::kDeviceCapText, "network unreachable \u2014 retrying",
        "Nothing received yet \u2014 scan this code or paste the copied one on your other device.",
        "received \u2014 restoring your identity", ConversationBook::kBadIdText, ConversationBook::kOwnIdText,
        ConversationBook::kDuplicateContactText, RelayLink::kRelayUrlText, RelayLink::kDeviceRemovedText,
        AppState::kRemovedNoticeText};
    for (const char* text : texts) {
        const QString english = QString::fromUtf8(text);
        // The English catalogue has to give back exactly what the state wrote; the two wordings
        // are kept apart and could drift.
        EXPECT_EQ(statetexts::shown(L10n(), english), english);
        expectTranslated(text, [&](const L10n& l10n) { return statetexts::shown(l10n, english); });
    }
    // Two texts joined from a fixed beginning and a reason. "disk full" stands for a reason from
    // the system, which has no translation; the other reason is itself one of the state's known
    // texts.
    const QString local = QString::fromUtf8(AppState::kRestoreLocalFailedText) + QStringLiteral("disk full");
    const QString login = QString::fromUtf8(AppState::kRestoreLoginFailedText)
        + QString::fromUtf8(OwnDevices::kConnectFirstText);
    for (const QString& text : {local, login}) {
        EXPECT_EQ(statetexts::shown(L10n(), text), text);
        // For the first text the reason stays English, so the difference comes from the translated
        // beginning alone.
        expectTranslated("prefixed", [&](const L10n& l10n) { return statetexts::shown(l10n, text); });
    }
    const L10n arabic(QStringLiteral("ar"));
    // The expected line is built by putting the reason into the keyed text's placeholder. This
    // lets a translation place the reason where its grammar wants it, which simply joining two
    // strings could not.
    EXPECT_EQ(statetexts::shown(arabic, local),
        arabic.t("st_restore_local_failed").arg(QStringLiteral("disk full")));
    // A reason the state knows is worded too.
    EXPECT_EQ(statetexts::shown(arabic, login),
        arabic.t("st_restore_login_failed").arg(arabic.t("st_not_connected")));
}

// The linking flow's lines and outcomes, and the block sheet's rows and summaries.
TEST(LocalisedModels, LinkingLinesOutcomesAndBlocksReadInTheReadersLanguage)
{
    using namespace linking;
    // The first argument is an error, the second tells whether the code has gone stale. The three
    // checks cover a fresh code, a stale one and a failed link.
    expectTranslated("waiting", [](const L10n& l10n) { return waitingLine(std::nullopt, false, l10n).text; });
    expectTranslated("stale", [](const L10n& l10n) { return waitingLine(std::nullopt, true, l10n).text; });
    expectTranslated("link error", [](const L10n& l10n) {
        return waitingLine(QString::fromUtf8(OwnDevices::kDeviceCapText), true, l10n).text;
    });
    // The values a scanner can close with. QVariant() holds nothing, as when the scanner is left
    // without a scan, whereas QVariant(QString()) is a valid variant holding an empty string; the
    // two must not be confused, and both need a line to show.
    const QVariant results[] = {sentResult(), QVariant(), mismatchResult(), QVariant(QString()),
        QVariant(QString::fromUtf8(OwnDevices::kLinkOtherRelayText))};
    for (const QVariant& result : results)
        expectTranslated("outcome", [&](const L10n& l10n) { return linkOutcome(result, l10n).text; });
    // Four rows: the full block first, then its three parts.
    for (int row = 0; row < 4; ++row)
        expectTranslated(
            "block row", [&](const L10n& l10n) { return blocksheet::rows(false, 0, l10n)[row].title; });
    // The mask has one bit for each of the three parts, so 1 to 7 are the combinations with at
    // least one set; 5, for example, is 4 + 1. 0 is left out because the summary is optional and
    // is dereferenced here.
    for (int mask = 1; mask < 8; ++mask)
        expectTranslated(
            "block summary", [&](const L10n& l10n) { return *blocksheet::summary(false, mask, l10n); });
}

TEST(LocalisedModels, TheMemberCountIsAKeyedTextWithItsNumber)
{
    // With nobody named in the first argument, the line falls back to the number of members.
    const conversation::StatusLine arabic
        = conversation::groupStatus({}, false, 2, L10n(QStringLiteral("ar")));
    EXPECT_EQ(arabic.text, L10n(QStringLiteral("ar")).count("members", 2));
    // Arabic has a dual form that can say "two members" with no number at all, so the digit is
    // asked for expressly.
    EXPECT_TRUE(arabic.text.contains(u'2'));
    // The word is both the key and the English text; finding it would mean that the lookup fell
    // through.
    EXPECT_FALSE(arabic.text.contains(QStringLiteral("members")));
    // In Arabic 1, 2 and 12 take three different plural forms, so one translated form is not
    // enough to pass.
    for (const int n : {1, 2, 12})
        expectTranslated("member count",
            [&](const L10n& l10n) { return conversation::groupStatus({}, false, n, l10n).text; });
}

TEST(LocalisedModels, EveryKindOfMessagePreviewsInTheReadersLanguage)
{
    struct Kind {
        MediaKind kind;
        const char* contentType;
        bool deleted;
    } kinds[] = {
        {MediaKind::poll, nullptr, false},
        {MediaKind::sticker, nullptr, false},
        {MediaKind::pay, nullptr, false},
        {MediaKind::video, nullptr, false},
        {MediaKind::location, nullptr, false},
        {MediaKind::voice, nullptr, false},
        {MediaKind::image, nullptr, false},
        {MediaKind::file, nullptr, false},
        {MediaKind::none, nullptr, true},
    };
    // One message is built for each row. A nameless file belongs here, while a named one shows its
    // name and is checked apart below.
    for (const Kind& k : kinds) {
        Message m(QStringLiteral("m"), QStringLiteral("stored"), false, QDateTime());
        m.mediaKind = k.kind;
        m.deleted = k.deleted;
        // Taken before anything is translated, so that the comparison after the loop's renderings
        // can show the message itself is unchanged.
        const QString stored = m.preview();
        // A key means that the preview is a fixed, translatable text; null means that the
        // message's own content is shown. Without a key the comparisons that follow would have
        // nothing to translate.
        ASSERT_NE(chatrow::previewKey(m), nullptr) << int(k.kind);
        EXPECT_EQ(chatrow::previewOf(m, L10n()), stored) << int(k.kind);
        expectTranslated("preview", [&](const L10n& l10n) { return chatrow::previewOf(m, l10n); });
        // The models keep their English line: it is what older callers and stored data know.
        EXPECT_EQ(m.preview(), stored);
        // A found message's label; a file without a name is "attachment" in the reader's words.
        if (k.kind != MediaKind::none)
            expectTranslatedFar(
                "search hit", [&](const L10n& l10n) { return chatsearch::hitLabel(m, l10n); });
    }
    // hitTime is given no present time, so the message is dated at the moment of the run instead
    // of on a fixed day. The true marks it as the reader's own.
    Message mine(QStringLiteral("y"), QStringLiteral("x"), true, QDateTime::currentDateTime());
    expectTranslated("own search hit", [&](const L10n& l10n) { return chatsearch::hitTime(mine, l10n); });
    // A text is its own preview; a named file shows its name; a GIF is called so everywhere.
    Message text(QStringLiteral("t"), QStringLiteral("Lunch on Friday?"), false, QDateTime());
    EXPECT_EQ(chatrow::previewKey(text), nullptr);
    EXPECT_EQ(chatrow::previewOf(text, L10n(QStringLiteral("ar"))), u"Lunch on Friday?");
    Message file(QStringLiteral("f"), QString(), false, QDateTime());
    // The same kind as in the table above, where it had a key. The name set next is what takes the
    // key away.
    file.mediaKind = MediaKind::file;
    file.mediaName = QStringLiteral("report.pdf");
    EXPECT_EQ(chatrow::previewKey(file), nullptr);
    // A paperclip and the isolated name, with no word to translate, so the Arabic preview is the
    // same as the English.
    EXPECT_EQ(chatrow::previewOf(file, L10n(QStringLiteral("ar"))),
        QStringLiteral("\U0001F4CE \u2068report.pdf\u2069"));
    Message gif(QStringLiteral("g"), QString(), false, QDateTime());
    gif.mediaKind = MediaKind::image;
    // A GIF shares its kind with a photo and is told apart by this content type alone. Without it
    // the Hindi preview would be the translated word for a photo.
    gif.contentType = QStringLiteral("image/gif");
    EXPECT_EQ(chatrow::previewOf(gif, L10n(QStringLiteral("hi"))), gif.preview());
}

TEST(LocalisedModels, TheCallScreensTextsReadInTheReadersLanguage)
{
    using callui::Control;
    // The phases before a call is connected. The active and ended phases are checked separately,
    // the latter because it also needs a reason.
    for (const CallPhase phase : {CallPhase::outgoing, CallPhase::incoming, CallPhase::connecting}) {
        for (const bool video : {false, true}) {
            expectTranslated("phase", [&](const L10n& l10n) {
                return callui::phaseStatus(phase, video, std::nullopt, std::nullopt, std::nullopt, l10n).text;
            });
        }
    }
    expectTranslated("connected", [&](const L10n& l10n) {
        return callui::phaseStatus(CallPhase::active, false, std::nullopt, std::nullopt, std::nullopt, l10n)
            .text;
    });
    for (const CallEndReason reason : {CallEndReason::hangup, CallEndReason::declined, CallEndReason::busy,
             CallEndReason::noAnswer, CallEndReason::failed, CallEndReason::unreachable}) {
        // Each reason is tried with and without a failure text. The optional type is spelled out
        // for both elements because a braced list needs one type.
        for (const std::optional<QString>& failure :
            {std::optional<QString>(), std::optional<QString>(QStringLiteral("no camera"))}) {
            expectTranslated("ended", [&](const L10n& l10n) {
                return callui::phaseStatus(CallPhase::ended, true, reason, std::nullopt, failure, l10n).text;
            });
        }
    }
    expectTranslated(
        "anonymous", [&](const L10n& l10n) { return callui::callerName(false, std::nullopt, l10n); });
    // A group call the microphone or camera kept from starting, and video that did not start on
    // either side: in English exactly as the calls layer words them, in every other language keyed.
    for (const bool video : {false, true}) {
        // The errors are crossed with both kinds of call, so a camera error also meets a voice
        // call and must still give a translated line.
        for (const QString& error : {QStringLiteral("no microphone"), QStringLiteral("camera busy")}) {
            expectTranslated("group call not started",
                [&](const L10n& l10n) { return callui::groupCallNotStarted(video, error, l10n); });
            // The expected English is put together from the calls layer's own function, so a
            // change of wording there has to be matched by the keyed English text.
            EXPECT_EQ(callui::groupCallNotStarted(video, error),
                QStringLiteral("Call not started: ") + callMediaFailureReason(video, error));
        }
    }
    // The notices come from the calls layer as finished English sentences with the reason inside;
    // videoNotice has to find its translation from that text.
    for (const QString& notice : {videoUpgradeFailureText(QStringLiteral("no camera")),
             peerVideoUpgradeFailureText(QStringLiteral("camera unavailable"))}) {
        expectTranslated("video notice", [&](const L10n& l10n) { return callui::videoNotice(notice, l10n); });
        EXPECT_EQ(callui::videoNotice(notice), notice);
    }
    for (const Control control : {Control::mute, Control::video, Control::camera, Control::end, Control::flip,
             Control::speaker, Control::decline, Control::accept}) {
        // One value fills both flags, so this loop sees them only both off or both on. The flip
        // check below has them differ.
        for (const bool on : {false, true}) {
            expectTranslated("control",
                [&](const L10n& l10n) { return callui::overlayControlLabel(control, on, on, l10n); });
        }
    }
    // Exact English for two controls: the camera's label tells its state, while flip is named by
    // its action.
    EXPECT_EQ(callui::overlayControlLabel(Control::camera, false, false), u"Cam off");
    EXPECT_EQ(callui::overlayControlLabel(Control::flip, false, true), u"Flip");
    using G = groupcallui::Control;
    for (const G control : {G::microphone, G::speaker, G::camera, G::flip, G::end}) {
        expectTranslated("group control",
            [&](const L10n& l10n) { return groupcallui::controlLabel(control, true, false, l10n); });
    }
    // With 0 the reader is alone in the call, with 2 there is company; each has its own wording.
    for (const int others : {0, 2})
        expectTranslated(
            "group line", [&](const L10n& l10n) { return groupcallui::stateLine(others, l10n); });
    // A refused join names the cap of the call's kind in every language.
    for (const bool video : {false, true}) {
        expectTranslated(
            "call full", [&](const L10n& l10n) { return conversation::callFullNotice(video, l10n); });
        for (const QString& code : otherLanguages()) {
            // The cap is 4 for video and 8 for voice, in Western digits in each language. A
            // changed cap has to be changed here too.
            EXPECT_TRUE(conversation::callFullNotice(video, L10n(code)).contains(video ? u'4' : u'8'))
                << code.toStdString();
        }
    }

    const QDateTime now(QDate(2026, 5, 6), QTime(18, 0));
    // A history entry is worded from its direction, whether it connected, its reason as a stored
    // string and a possible failure. Reasons recur in both directions because a call the reader
    // missed is not worded like one nobody answered.
    struct Entry {
        bool incoming;
        bool connected;
        const char* reason;
        std::optional<QString> failure;
    } entries[] = {
        {true, true, "hangup", std::nullopt},
        {true, false, "declined", std::nullopt},
        {true, false, "noAnswer", std::nullopt},
        {true, false, "failed", std::nullopt},
        {true, false, "failed", QStringLiteral("no microphone")},
        {false, true, "hangup", std::nullopt},
        {false, false, "hangup", std::nullopt},
        {false, false, "declined", std::nullopt},
        {false, false, "busy", std::nullopt},
        {false, false, "noAnswer", std::nullopt},
        {false, false, "failed", std::nullopt},
        {false, false, "unreachable", std::nullopt},
    };
    for (const Entry& e : entries) {
        expectTranslated("history", [&](const L10n& l10n) {
            return callhistory::result(
                e.incoming, e.connected, QString::fromLatin1(e.reason), false, e.failure, l10n)
                .label;
        });
    }
    expectTranslated(
        "yesterday", [&](const L10n& l10n) { return callhistory::when(now.addDays(-1), now, l10n); });
    // Unlike formatTime, which gives only the word for yesterday, the call history adds the clock
    // time: one day before 18:00 is still 6:00 PM.
    EXPECT_EQ(callhistory::when(now.addDays(-1), now), u"Yesterday 6:00 PM");
}

TEST(LocalisedModels, TermsTourAndLockTextsReadInTheReadersLanguage)
{
    // The count is pinned, so a term added or removed has to be acknowledged here. Terms are then
    // compared by position, which needs the same order in each language.
    const int terms = int(termRecords().size());
    ASSERT_EQ(terms, 6);
    for (int i = 0; i < terms; ++i) {
        expectTranslated("term title", [&](const L10n& l10n) { return termRecords(l10n).at(i).title; });
        expectTranslated("term body", [&](const L10n& l10n) { return termRecords(l10n).at(i).body; });
    }
    const int slides = int(tourSlides().size());
    ASSERT_EQ(slides, 4);
    // The model keeps only its position; the language is given with each call, so one tour can be
    // read in several languages without starting over.
    TourModel tour;
    for (int i = 0; i < slides; ++i) {
        expectTranslated("slide title", [&](const L10n& l10n) { return tour.slide(l10n).title; });
        expectTranslated("slide body", [&](const L10n& l10n) { return tour.slide(l10n).body; });
        // The model's slide must be the one at the same place in the list, which also shows that
        // next() moves exactly one step.
        EXPECT_EQ(
            tour.slide(L10n(QStringLiteral("hi"))).title, tourSlides(L10n(QStringLiteral("hi"))).at(i).title);
        // "Next", then "Start messaging" on the last slide.
        expectTranslated("tour button", [&](const L10n& l10n) { return tour.buttonLabel(l10n); });
        // This runs once more after the fourth slide. The button checked after the loop still
        // reads as on the last slide, so a further step must not leave it or wrap round.
        tour.next();
    }
    EXPECT_EQ(tour.buttonLabel(), u"Start messaging");

    // The steps below are one session in order, each relying on the state left by the one before:
    // unlocking offered, verifying, failed, then the recovery phrase.
    LockModel lock;
    lock.setBiometricAvailable(true);
    expectTranslated("unlock", [&](const L10n& l10n) { return lock.biometricLabel(l10n); });
    // Verifying must really begin, or the next check would read the idle label a second time and
    // pass for the wrong reason.
    ASSERT_TRUE(lock.beginVerify());
    expectTranslated("verifying", [&](const L10n& l10n) { return lock.biometricLabel(l10n); });
    // An error set while one language showed reads in the one the screen shows now.
    lock.endVerify(false);
    EXPECT_EQ(lock.error(), QString::fromUtf8(LockModel::kBiometricFailedText));
    // A missing error becomes an empty string, which the helper's check for empty English then
    // reports.
    expectTranslated(
        "biometric error", [&](const L10n& l10n) { return lock.error(l10n).value_or(QString()); });
    // Switching to the phrase drops the fingerprint or face error, so the reader does not meet a
    // failure that belongs to the other way of unlocking.
    lock.enterPhraseMode();
    EXPECT_EQ(lock.error(L10n(QStringLiteral("ar"))), std::nullopt);
    lock.phraseResult(false);
    // A wrong phrase sets an error of its own, again kept so that it can be worded in whichever
    // language is asked for.
    EXPECT_EQ(lock.error(), QString::fromUtf8(LockModel::kPhraseMismatchText));
    expectTranslated("phrase error", [&](const L10n& l10n) { return lock.error(l10n).value_or(QString()); });
}

} // namespace
