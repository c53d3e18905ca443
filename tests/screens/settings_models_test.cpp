// The rules of the settings and diagnostics screens as tables: the section order, the header, every
// subtitle that depends on the state (the four screenshot cases among them), the relay status and the
// relay URL rule, the language picker, the quick actions, the backup snacks and the import cap, the
// seven taps on the version, and the diagnostics row texts.
#include "models/conversation.h"
#include "net/relay_event.h"
#include "screens/settings/settings_models.h"
#include "state/account/settings_codec.h"
#include "state/app_state.h"
#include "state/relay_link.h"

#include <QDateTime>
#include <QSet>

#include <gtest/gtest.h>

using namespace settingsview;

namespace {

// Builds a chat from the two fields these tests vary. nullopt stands for a chat without an
// account, and an id beginning with g: makes it a group for the subtitle rules.
Conversation chat(const QString& id, std::optional<QString> account)
{
    Contact contact;
    contact.id = id;
    contact.accountId = std::move(account);
    return Conversation(contact, {});
}

} // namespace

TEST(SettingsModels, SectionsStandInTheirOrder)
{
    // Both the wording and the order are compared, so adding, renaming or moving a section means
    // changing this list.
    EXPECT_EQ(sectionCaptions(),
        (QStringList{"CONNECTION", "PRIVACY & SECURITY", "SAFETY", "BACKUP & RESTORE", "CALLS", "APP LOCK",
            "LANGUAGE", "APPEARANCE", "CHAT", "NOTIFICATIONS", "ABOUT", "DANGER ZONE"}));
}

TEST(SettingsModels, HeaderAndProfileRows)
{
    const std::optional<QString> none;
    const std::optional<QString> blanks(QStringLiteral("   "));
    const std::optional<QString> asha(QStringLiteral("asha"));
    EXPECT_EQ(selfInitials(none), "Q");
    EXPECT_EQ(selfInitials(blanks), "Q"); // blanks count as none for the initials only
    EXPECT_EQ(headerTitle(blanks), ":   ");
    EXPECT_EQ(selfInitials(asha), "A");
    // U+1D4D0 takes two UTF-16 code units, so cutting after one QChar would leave half a
    // character. The leading blank has to be dropped first.
    EXPECT_EQ(
        selfInitials(QStringLiteral(" \U0001D4D0bc")), QStringLiteral("\U0001D4D0")); // a whole character
    EXPECT_EQ(headerTitle(none), "Your anonymous identity");
    EXPECT_EQ(headerTitle(asha), ":asha");
    EXPECT_EQ(headerSubtitle(none), "quorvel:\u2014");
    EXPECT_EQ(headerSubtitle(QStringLiteral("quorvel:ab12")), "quorvel:ab12");

    EXPECT_EQ(profilePictureSubtitle(false), "Optional \u2014 add a photo others see");
    EXPECT_EQ(profilePictureSubtitle(true), "Shared end-to-end encrypted with your contacts");
    EXPECT_EQ(handleSubtitle(none), "Set a display name others see");
    EXPECT_EQ(handleSubtitle(asha), ":asha");
    EXPECT_EQ(linkedDevicesSubtitle(0, 5), "Use your identity on a second device"); // even with a cap known
    EXPECT_EQ(linkedDevicesSubtitle(2, 2), "2 of 2 device slots used");
}

TEST(SettingsModels, ScreenshotSubtitleInItsFourCases)
{
    // Groups and chats without an account never count towards n or k.
    const QList<Conversation> none{
        chat("g:1", std::nullopt), chat("c1", std::nullopt), chat("c2", QString())};
    QList<Conversation> five = none;
    for (int i = 0; i < 5; ++i)
        five.append(chat(QStringLiteral("ca%1").arg(i), QStringLiteral("acc%1").arg(i)));
    // A group whose id names a protected account still does not count.
    five.append(chat("g:acc0", QStringLiteral("acc0")));
    // Returns a predicate that holds its own copy of the set, since the parameter is gone by the
    // time the predicate is called. A missing account gives false before it could be dereferenced.
    const auto protectedSet = [](QSet<QString> set) {
        return [set](const std::optional<QString>& account) { return account && set.contains(*account); };
    };
    const QSet<QString> all{"acc0", "acc1", "acc2", "acc3", "acc4"};
    struct Case {
        QList<Conversation> chats;
        QSet<QString> protectedAccounts;
        bool protectDefault;
        QString expected;
    };
    // In "On for k of n chats", n counts the chats with an account that are not groups and k the
    // protected ones among them, so acc1 and acc3 give 2 of 5. With n at 0 the default alone picks
    // the text. With k equal to n the default decides between "all chats" and "5 of 5", and with k
    // at 0 it makes no difference.
    const Case cases[] = {
        {none, {}, true, "New chats will be protected"},
        {none, {}, false, "Protect chats from the chat menu, or all at once here"},
        {five, all, true, "On for all chats, new ones too \u2014 their devices are asked not to capture"},
        {five, all, false, "On for 5 of 5 chats"},
        {five, {"acc1", "acc3"}, true, "On for 2 of 5 chats"},
        {five, {}, true, "Off \u2014 protect individual chats from the chat menu"},
        {five, {}, false, "Off \u2014 protect individual chats from the chat menu"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            screenshotSubtitle(c.chats, protectedSet(c.protectedAccounts), c.protectDefault), c.expected)
            << c.expected.toStdString();
}

// The two offline rows differ only in the connected flag, which turns "Not registered" into "Off"
// while the tone stays muted. The other statuses are tried while connected.
TEST(SettingsModels, ConnectionCardTexts)
{
    struct Case {
        RelayStatus status;
        bool connected;
        QString label;
        StatusTone tone;
    };
    const Case cases[] = {
        {RelayStatus::offline, true, "Not registered", StatusTone::muted},
        {RelayStatus::offline, false, "Off", StatusTone::muted},
        {RelayStatus::registering, true, "Registering\u2026", StatusTone::blue},
        {RelayStatus::registered, true, "Registered", StatusTone::mint},
        {RelayStatus::error, true, "Error", StatusTone::danger},
    };
    for (const Case& c : cases) {
        const StatusLine line = relayStatusLine(c.status, c.connected);
        EXPECT_EQ(line.label, c.label);
        EXPECT_EQ(line.tone, c.tone) << c.label.toStdString();
    }
    EXPECT_EQ(connectionFootnote(false), "Connected to the Quorvel relay by default \u2014 no setup needed.");
    EXPECT_EQ(connectionFootnote(true),
        "Connected to the Quorvel relay by default \u2014 no setup needed. Advanced: enter a custom relay "
        "URL "
        "(e.g. a local server) for development.");
    EXPECT_EQ(relayTestSnack(true, "https://r.example"),
        (Snack{"Relay server reachable \u2713 (independent of your connection)", SnackKind::success}));
    EXPECT_EQ(relayTestSnack(false, "https://r.example"),
        (Snack{"Couldn\u2019t reach the relay server at https://r.example", SnackKind::error}));
}

// The relay token goes wherever the URL points: only https, or http to this machine.
TEST(SettingsModels, RelayUrlRule)
{
    struct Case {
        const char* url;
        bool taken;
    };
    const Case cases[] = {
        {"https://relay.example.org", true},
        {"  https://Relay.Example.org:8443/base  ", true},
        {"HTTPS://relay.example.org", true},
        {"http://127.0.0.1:47474", true},
        {"http://127.8.9.10", true},
        {"http://localhost:4000", true},
        {"http://[::1]:4000", true},
        {"http://relay.example.org", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://10.0.2.2:4000", false},
        {"http://192.168.1.4", false},
        {"ws://relay.example.org", false},
        {"ftp://relay.example.org", false},
        {"relay.example.org", false},
        {"https://", false},
        {"https://user:pw@relay.example.org", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const std::optional<QString> refusal = RelayLink::relayUrlError(QString::fromLatin1(c.url));
        EXPECT_EQ(!refusal.has_value(), c.taken) << c.url;
        // For an accepted URL value_or() makes this compare the text with itself, so the line only
        // tests refusals: each must carry the one shared text.
        EXPECT_EQ(refusal.value_or(QString::fromLatin1(RelayLink::kRelayUrlText)),
            QString::fromLatin1(RelayLink::kRelayUrlText));
    }
    // A stored URL that breaks the rule falls back to the built-in one at start.
    const QString fallback = QStringLiteral("https://relay.default.example");
    EXPECT_EQ(RelayLink::effectiveRelayUrl(QStringLiteral("http://relay.example.org"), fallback), fallback);
    EXPECT_EQ(RelayLink::effectiveRelayUrl(QStringLiteral("https://relay.example.org"), fallback),
        "https://relay.example.org");
}

TEST(SettingsModels, LanguagePickerAndSubtitle)
{
    ASSERT_EQ(languages().size(), 5);
    QStringList codes;
    for (const Language& language : languages())
        codes.append(language.code);
    // The order matters beyond display: selected in the cases below is an index into this list, so
    // ar is 3 and fr is 4.
    EXPECT_EQ(codes, (QStringList{"en", "hi", "es", "ar", "fr"}));
    struct Case {
        std::optional<QString> locale;
        int selected;
        QString subtitle;
    };
    // A locale is matched by its language part, in any case and with either separator, so ar_EG
    // finds ar and ES-mx finds es. Two negative values are kept apart: -1 means that no locale is
    // set, and -2 that one is set which the list lacks, in which case its code serves as the name.
    const Case cases[] = {
        {std::nullopt, -1, "System default"}, {QStringLiteral("fr"), 4, "Fran\u00E7ais"},
        {QStringLiteral("ar_EG"), 3, "\u0627\u0644\u0639\u0631\u0628\u064A\u0629"},
        {QStringLiteral("ES-mx"), 2, "Espa\u00F1ol"},
        {QStringLiteral("de"), -2, "de"}, // outside the five: its code, and no row checked
        {QStringLiteral("iw"), -2, "he"}, // old codes read as their current ones
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectedLanguage(c.locale), c.selected) << c.subtitle.toStdString();
        EXPECT_EQ(currentLanguageName(c.locale), c.subtitle);
    }
}

// toggledQuickActions() returns the changed list, so each result is assigned back and the steps
// build on one another. The stored text joins the names with commas, and an empty list is written
// as the word none.
TEST(SettingsModels, QuickActionsKeepTheOrderSwitchedOnAndStoreNoneWhenEmpty)
{
    QStringList list;
    list = toggledQuickActions(list, "react", true);
    list = toggledQuickActions(list, "reply", true);
    EXPECT_EQ(settings::quickActionsText(list), "react,reply");
    list = toggledQuickActions(list, "react", false);
    EXPECT_EQ(settings::quickActionsText(list), "reply");
    list = toggledQuickActions(list, "forward", true);
    list = toggledQuickActions(list, "reply", true); // on again: moves to the end, never twice
    EXPECT_EQ(list, (QStringList{"forward", "reply"}));
    list = toggledQuickActions(list, "reply", false);
    list = toggledQuickActions(list, "forward", false);
    EXPECT_EQ(settings::quickActionsText(list), "none");
}

TEST(SettingsModels, BackupSnacksAndImportCap)
{
    // For both restore snacks nullopt means the restore failed, 0 that it worked but added
    // nothing, and a positive number is the count of messages restored. A caller that turned a
    // failure into 0 would tell the user that nothing was missing.
    EXPECT_EQ(fileRestoreSnack(std::nullopt),
        (Snack{"Restore failed \u2014 this backup only opens with the SAME recovery phrase.",
            SnackKind::error}));
    EXPECT_EQ(fileRestoreSnack(12), (Snack{"Restored 12 messages from backup.", SnackKind::success}));
    // A backup whose every message is already here restored nothing, and says so.
    EXPECT_EQ(fileRestoreSnack(0),
        (Snack{"Nothing new in that backup: every message in it is already here.", SnackKind::info}));
    EXPECT_EQ(relayBackupSnack(true), (Snack{"Backed up to relay \u2713", SnackKind::info}));
    EXPECT_EQ(
        relayBackupSnack(false), (Snack{"Backup failed \u2014 check your connection.", SnackKind::error}));
    EXPECT_EQ(relayRestoreSnack(std::nullopt),
        (Snack{"Restore failed \u2014 check your connection.", SnackKind::error}));
    EXPECT_EQ(relayRestoreSnack(0),
        (Snack{"Nothing to restore: the relay holds no backup with messages this device lacks.",
            SnackKind::info}));
    EXPECT_EQ(relayRestoreSnack(3), (Snack{"Restored 3 messages from relay \u2713", SnackKind::info}));
    // A refusal that knows what was wrong says it.
    EXPECT_EQ(relayRestoreSnack(std::nullopt, QStringLiteral("The relay's answer was too large.")),
        (Snack{"The relay's answer was too large.", SnackKind::error}));
    EXPECT_EQ(fileRestoreSnack(std::nullopt, QStringLiteral("That is not a Quorvel backup.")),
        (Snack{"That is not a Quorvel backup.", SnackKind::error}));

    // No value means the import may go ahead. An empty file passes, a file of exactly the cap
    // passes too, and one byte more is refused.
    EXPECT_FALSE(importRefusal(0));
    EXPECT_FALSE(importRefusal(maxImportBytes()));
    ASSERT_TRUE(importRefusal(maxImportBytes() + 1));
    EXPECT_TRUE(importRefusal(maxImportBytes() + 1)->contains("too large"));
    // 600 MiB is 629,145,600 bytes and has to lie above the cap, so raising the cap that far
    // breaks this test.
    EXPECT_TRUE(importRefusal(600LL * 1024 * 1024));
}

// Taps form one run while each comes no more than 2 s after the one before. From the fourth tap
// the result carries 7 minus the count, so 3, 2, 1, and the seventh unlocks. With testing mode
// already on, even the seventh tap reports none.
TEST(SettingsModels, SevenQuickTapsUnlockTestingMode)
{
    using Outcome = VersionTaps::Outcome;
    struct Step {
        qint64 atMs;
        bool testingOn;
        Outcome outcome;
        int remaining;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The gap is measured from the previous tap, not from the first: the run with taps 2 s apart
    // lasts 12 s and still unlocks. In the paused run the last gap is 3500 - 500 = 3000 ms, so
    // that tap is the first of a new run and not the seventh.
    const Case cases[] = {
        {"seven quick taps",
            {{0, false, Outcome::none, 0}, {500, false, Outcome::none, 0}, {1000, false, Outcome::none, 0},
                {1500, false, Outcome::remaining, 3}, {2000, false, Outcome::remaining, 2},
                {2500, false, Outcome::remaining, 1}, {3000, false, Outcome::unlock, 0}}},
        {"exactly 2 s apart still counts",
            {{0, false, Outcome::none, 0}, {2000, false, Outcome::none, 0}, {4000, false, Outcome::none, 0},
                {6000, false, Outcome::remaining, 3}, {8000, false, Outcome::remaining, 2},
                {10000, false, Outcome::remaining, 1}, {12000, false, Outcome::unlock, 0}}},
        {"six taps, a pause, one tap",
            {{0, false, Outcome::none, 0}, {100, false, Outcome::none, 0}, {200, false, Outcome::none, 0},
                {300, false, Outcome::remaining, 3}, {400, false, Outcome::remaining, 2},
                {500, false, Outcome::remaining, 1}, {3500, false, Outcome::none, 0}}},
        {"a slow tap starts again", {{0, false, Outcome::none, 0}, {2001, false, Outcome::none, 0}}},
        {"mode already on",
            {{0, true, Outcome::none, 0}, {100, true, Outcome::none, 0}, {200, true, Outcome::none, 0},
                {300, true, Outcome::none, 0}, {400, true, Outcome::none, 0}, {500, true, Outcome::none, 0},
                {600, true, Outcome::none, 0}}},
    };
    for (const Case& c : cases) {
        VersionTaps taps;
        for (const Step& step : c.steps) {
            // The table is in milliseconds, while tap() takes microseconds: 2000 becomes
            // 2,000,000, the longest gap that still counts.
            const VersionTaps::Result result = taps.tap(step.atMs * 1000, step.testingOn);
            EXPECT_EQ(result.outcome, step.outcome) << c.name << " at " << step.atMs;
            EXPECT_EQ(result.remaining, step.remaining) << c.name << " at " << step.atMs;
        }
    }
    // After the unlock the count starts from nothing: seven more taps are needed again.
    VersionTaps taps;
    // Seven taps 100 ms apart, given in microseconds from 0 to 600,000. The last one unlocks and
    // thereby resets the count.
    for (int i = 0; i < 7; ++i)
        taps.tap(i * 100'000, false);
    EXPECT_EQ(taps.count(), 0);
    EXPECT_EQ(remainingTapsText(2), "2 more to unlock developer options");
    // With one tap left the Arabic text has a singular wording without a digit, so filling 1 into
    // the plural text would not match.
    EXPECT_EQ(remainingTapsText(1, L10n(QStringLiteral("ar"))),
        QStringLiteral("بقيت نقرة واحدة لفتح خيارات المطوّر"));
}

TEST(SettingsModels, DiagnosticsRowTexts)
{
    // Gives a moment in microseconds since the epoch. It is built from local time, so hhmmss() has
    // to format in local time as well. The extra 123 microseconds must not show in the result.
    const auto at = [](int h, int m, int s) {
        return QDateTime(QDate(2026, 3, 1), QTime(h, m, s)).toMSecsSinceEpoch() * 1000 + 123;
    };
    EXPECT_EQ(hhmmss(at(0, 5, 9)), "00:05:09");
    EXPECT_EQ(hhmmss(at(13, 0, 0)), "13:00:00");
    EXPECT_EQ(hhmmss(at(23, 59, 59)), "23:59:59");
    // Each part is zero-padded and the order runs from year to second, so 9:15:02 becomes 091502
    // and the names sort by time.
    EXPECT_EQ(exportName(QDateTime(QDate(2026, 12, 18), QTime(9, 15, 2))),
        "quorvel-diagnostics-20261218-091502.txt");

    EXPECT_EQ(dataText(Json::object()), "{}");
    // Strings appear without quotes, inside the nested array too, and the keys keep the order they
    // were given in: sorting would put ids before n.
    EXPECT_EQ(dataText(Json{{"from", "ab12cd"}, {"n", 3}, {"ok", true}, {"ids", Json::array({"a", 2})}}),
        "{from: ab12cd, n: 3, ok: true, ids: [a, 2]}");
    EXPECT_EQ(eventCountText(0), "0 events");
    EXPECT_EQ(eventCountText(12), "12 events");
    EXPECT_EQ(categoryTone("relay"), CategoryTone::relay);
    EXPECT_EQ(categoryTone("msg"), CategoryTone::msg);
    EXPECT_EQ(categoryTone("media"), CategoryTone::media);
    EXPECT_EQ(categoryTone("contact"), CategoryTone::contact);
    EXPECT_EQ(categoryTone("error"), CategoryTone::error);
    EXPECT_EQ(categoryTone("ui"), CategoryTone::other);

    // The page routines' line: nothing while they are in place, else why, isolated in a
    // right-to-left text.
    EXPECT_EQ(pageRoutinesText({true, "", 3}), "");
    EXPECT_EQ(pageRoutinesText({false, "version 4.5.0", 0}),
        QStringLiteral("Page encryption runs on the database library’s own routines (")
            + L10n::isolate(QStringLiteral("version 4.5.0")) + QStringLiteral("): opening chats is slower."));
    // Isolation matters here because a Latin reason inside Arabic text could otherwise be
    // reordered with its surroundings. The checks leave the Arabic wording open and only require
    // that the isolated reason is there and the placeholder is gone.
    const QString arabic = pageRoutinesText({false, "layout", 0}, L10n(QStringLiteral("ar")));
    EXPECT_TRUE(arabic.contains(L10n::isolate(QStringLiteral("layout")))) << arabic.toStdString();
    EXPECT_FALSE(arabic.contains(QStringLiteral("%1")));
}
