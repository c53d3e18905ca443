/*
 * Works out what the settings and diagnostics screens say: texts, tones and small result structs,
 * computed from plain values without touching a widget. Optionals carry meaning throughout, an
 * empty one standing for a value that is not set or a restore that failed. The language functions
 * build on each other: currentLanguageName asks selectedLanguage, which compares the result of
 * canonicalLanguage with the rows of languages(). The JSON texts come from two functions that call
 * each other for nested values. VersionTaps alone keeps changing state between calls, so the taps
 * of one row must go to one object.
 */
#include "screens/settings/settings_models.h"

#include "state/account/backup_format.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace settingsview {

// The build functions in settings_preferences.cpp pass some of these same literals to section(),
// for example "CALLS" and "ABOUT", so a reworded caption has to change in both places to stay
// equal.
QStringList sectionCaptions()
{
    return {QStringLiteral("CONNECTION"), QStringLiteral("PRIVACY & SECURITY"), QStringLiteral("SAFETY"),
        QStringLiteral("BACKUP & RESTORE"), QStringLiteral("CALLS"), QStringLiteral("APP LOCK"),
        QStringLiteral("LANGUAGE"), QStringLiteral("APPEARANCE"), QStringLiteral("CHAT"),
        QStringLiteral("NOTIFICATIONS"), QStringLiteral("ABOUT"), QStringLiteral("DANGER ZONE")};
}

QString selfInitials(const Text& handle)
{
    const QString trimmed = handle ? handle->trimmed() : QString();
    // A missing handle and a blank one both end here, which also guarantees that at(0) below has a
    // character to read.
    if (trimmed.isEmpty())
        return QStringLiteral("Q");
    // One character as the user sees it: a surrogate pair stays whole.
    const qsizetype length = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
    return trimmed.left(length).toUpper();
}

QString headerTitle(const Text& handle, const L10n& l10n)
{
    return handle ? QStringLiteral(":") + *handle : l10n.t("your_anon_identity");
}

QString headerSubtitle(const Text& shownId)
{
    return shownId ? *shownId : QStringLiteral("quorvel:\u2014");
}

QString profilePictureSubtitle(bool hasPicture, const L10n& l10n)
{
    return hasPicture ? l10n.t("picture_sub_set") : l10n.t("picture_sub_none");
}

QString handleSubtitle(const Text& handle, const L10n& l10n)
{
    return handle ? QStringLiteral(":") + *handle : l10n.t("handle_sub_none");
}

QString linkedDevicesSubtitle(int deviceCount, int cap, const L10n& l10n)
{
    if (deviceCount <= 0)
        return l10n.t("devices_sub_none");
    // Each arg() fills the lowest-numbered placeholder still left, so the device count goes in
    // first and the cap second; 2 devices of 5 reach the text in that order.
    return l10n.t("devices_sub_used").arg(deviceCount).arg(cap);
}

QString screenshotSubtitle(const QList<Conversation>& conversations,
    const std::function<bool(const Text& account)>& protectedByMe, bool protectDefault, const L10n& l10n)
{
    // n counts the chats that qualify and k those among them that protectedByMe confirms, so k is
    // at most n.
    int n = 0;
    int k = 0;
    for (const Conversation& conversation : conversations) {
        const Contact& contact = conversation.contact;
        if (contact.id.startsWith(QLatin1String("g:")) || !contact.accountId || contact.accountId->isEmpty())
            continue;
        ++n;
        if (protectedByMe(contact.accountId))
            ++k;
    }
    // Has to come before the comparison of k and n: with no chats both are 0, and a set default
    // would otherwise read as everything being protected.
    if (n == 0)
        return protectDefault ? l10n.t("protect_new_default") : l10n.t("protect_none");
    // "All" also needs the default for new chats. With 3 of 3 chats protected but the default off,
    // the text is the partial one, filled with 3 and 3.
    if (k == n && protectDefault)
        return l10n.t("protect_all");
    if (k > 0)
        return l10n.t("protect_some").arg(k).arg(n);
    return l10n.t("protect_off");
}

StatusLine relayStatusLine(RelayStatus status, bool connectedMode, const L10n& l10n)
{
    switch (status) {
    case RelayStatus::registering:
        return {l10n.t("relay_registering"), StatusTone::blue};
    case RelayStatus::registered:
        return {l10n.t("relay_registered"), StatusTone::mint};
    case RelayStatus::error:
        return {l10n.t("relay_error"), StatusTone::danger};
    case RelayStatus::offline:
        // Offline leaves the switch for the shared return below, the one place where connectedMode
        // matters: it tells a relay that is wanted but not registered from one that is switched
        // off.
        break;
    }
    return {connectedMode ? l10n.t("relay_not_registered") : l10n.t("relay_off"), StatusTone::muted};
}

QString connectionFootnote(bool testingTools, const L10n& l10n)
{
    const QString base = l10n.t("relay_footnote");
    if (!testingTools)
        return base;
    // The two texts are joined with nothing in between, so any space between them has to be part
    // of the translations.
    return base + l10n.t("relay_footnote_advanced");
}

Snack relayTestSnack(bool reachable, const QString& relayUrl, const L10n& l10n)
{
    if (reachable)
        return {l10n.t("relay_test_ok"), SnackKind::success};
    return {l10n.t("relay_test_failed").arg(relayUrl), SnackKind::error};
}

const QList<Language>& languages()
{
    // A row's position is its identity: selectedLanguage returns it and the picker compares its
    // loop index with it. The names are in their own language and do not go through L10n, so
    // readers find theirs whatever language is active.
    static const QList<Language> table{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("hi"), QStringLiteral("\u0939\u093F\u0928\u094D\u0926\u0940")},
        {QStringLiteral("es"), QStringLiteral("Espa\u00F1ol")},
        {QStringLiteral("ar"), QStringLiteral("\u0627\u0644\u0639\u0631\u0628\u064A\u0629")},
        {QStringLiteral("fr"), QStringLiteral("Fran\u00E7ais")},
    };
    return table;
}

QString canonicalLanguage(const QString& locale)
{
    QString code = locale.trimmed().toLower();
    // Cuts at the first separator of either locale style: "en_US.UTF-8" becomes "en_us.utf-8" and
    // then "en", and "iw-IL" becomes "iw", which the lines below turn into "he". This must precede
    // those comparisons, as they match the whole code.
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[-_.@]")));
    if (cut >= 0)
        code.truncate(cut);
    if (code == QLatin1String("iw"))
        return QStringLiteral("he");
    if (code == QLatin1String("in"))
        return QStringLiteral("id");
    if (code == QLatin1String("ji"))
        return QStringLiteral("yi");
    return code;
}

int selectedLanguage(const Text& locale)
{
    if (!locale)
        return -1;
    const QString code = canonicalLanguage(*locale);
    for (int i = 0; i < languages().size(); ++i) {
        if (languages()[i].code == code)
            return i;
    }
    // Set, but not offered in the table, which callers must keep apart from -1 (no locale chosen
    // at all).
    return -2;
}

QString currentLanguageName(const Text& locale, const L10n& l10n)
{
    const int selected = selectedLanguage(locale);
    if (selected == -1)
        return l10n.t("system_default");
    if (selected >= 0)
        return languages()[selected].name;
    // Only -2 gets this far, so the locale has a value and may be dereferenced; a stored "pt_BR"
    // shows as "pt".
    return canonicalLanguage(*locale);
}

const QList<QuickAction>& quickActions()
{
    // buildChat in settings_preferences.cpp picks each row's icon by its position in this table,
    // so an action added or moved here needs the same done to the icon array there.
    static const QList<QuickAction> table{
        {QStringLiteral("react"), QStringLiteral("React"), "quick_react"},
        {QStringLiteral("reply"), QStringLiteral("Reply"), "reply"},
        {QStringLiteral("forward"), QStringLiteral("Forward"), "quick_forward"},
    };
    return table;
}

QStringList toggledQuickActions(QStringList current, const QString& id, bool on)
{
    // Removing first keeps the id from appearing twice when it is switched on again; it moves to
    // the end instead: [react, reply] with react switched on gives [reply, react].
    current.removeAll(id);
    if (on)
        current.append(id);
    return current;
}

qint64 maxImportBytes()
{
    // The sealed backup and the longest magic in front of it.
    return backup::kMaxSealedBytes + 64;
}

Text importRefusal(qint64 size, const L10n& l10n)
{
    // The limit itself is still accepted. The figure in the message is in whole MiB, rounded down
    // by the integer division.
    if (size <= maxImportBytes())
        return std::nullopt;
    return l10n.t("import_too_large").arg(maxImportBytes() / (1024 * 1024));
}

Snack fileRestoreSnack(std::optional<int> restored, const Text& why, const L10n& l10n)
{
    // The reason is used only when the restore failed; with a count present, `why` is ignored.
    // Zero restored is not a failure but gets its own neutral text.
    if (!restored && why)
        return {*why, SnackKind::error};
    if (!restored)
        return {l10n.t("restore_file_failed"), SnackKind::error};
    if (*restored == 0)
        return {l10n.t("restored_nothing_new"), SnackKind::info};
    return {l10n.count("restored_from_backup", *restored), SnackKind::success};
}

Snack relayBackupSnack(bool uploaded, const L10n& l10n)
{
    if (uploaded)
        return {l10n.t("relay_backup_done"), SnackKind::info};
    return {l10n.t("relay_backup_failed"), SnackKind::error};
}

Snack relayRestoreSnack(std::optional<int> restored, const Text& why, const L10n& l10n)
{
    if (!restored && why)
        return {*why, SnackKind::error};
    if (!restored)
        return {l10n.t("relay_restore_failed"), SnackKind::error};
    if (*restored == 0)
        return {l10n.t("relay_restore_none"), SnackKind::info};
    // Unlike a restore from a file, a successful one from the relay is shown as info, not success.
    return {l10n.count("restored_from_relay", *restored), SnackKind::info};
}

VersionTaps::Result VersionTaps::tap(qint64 nowUs, bool testingOn)
{
    // The comparison is strict, so a tap exactly 2,000,000 µs after the previous one still counts
    // on. The gap is measured from the last tap, not from the first of the series.
    if (!_last || nowUs - *_last > kWindowUs)
        _count = 0;
    _last = nowUs;
    ++_count;
    // Taps are still counted while the testing tools are on, but nothing is reported and the count
    // is not reset at seven.
    if (testingOn)
        return {};
    const int remaining = kTaps - _count;
    // Taps 1 to 3 leave 6, 5 and 4 and stay silent, taps 4 to 6 report 3, 2 and 1, and tap 7
    // leaves 0 and unlocks. The test is <= because the count can already be past seven from taps
    // made while testingOn was true.
    if (remaining <= 0) {
        _count = 0;
        return {Outcome::unlock, 0};
    }
    if (remaining <= 3)
        return {Outcome::remaining, remaining};
    return {};
}

QString remainingTapsText(int remaining, const L10n& l10n)
{
    return l10n.count("devtools_remaining", remaining);
}

QString hhmmss(qint64 epochUs)
{
    // The input is in microseconds and Qt takes milliseconds, hence the division; the resulting
    // QDateTime is in local time.
    return QDateTime::fromMSecsSinceEpoch(epochUs / 1000).toString(QStringLiteral("HH:mm:ss"));
}

QString exportName(const QDateTime& exportedAt)
{
    // Converted once, so that date and time belong to the same local moment: 23:30 UTC on 18
    // December at UTC+1 gives "20261219-003000".
    const QDateTime local = exportedAt.toLocalTime();
    return QStringLiteral("quorvel-diagnostics-%1%2.txt")
        .arg(local.date().year(), 4, 10, QLatin1Char('0'))
        .arg(local.toString(QStringLiteral("MMdd-HHmmss")));
}

namespace {

// Strings are taken out before dump() could quote them, and containers are walked here or in
// dataText so that strings inside them stay unquoted too. Scalars such as numbers, booleans and
// null are left to dump().
QString valueText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_array()) {
        QStringList items;
        for (const Json& item : value)
            items.append(valueText(item));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.is_object())
        return dataText(value);
    return QString::fromStdString(value.dump());
}

} // namespace

QString dataText(const Json& data)
{
    // Anything but an object goes to valueText, which calls back only for objects, so the two
    // cannot bounce one value between them. A nested {"n": [1, "a"]} comes out as "{n: [1, a]}".
    if (!data.is_object())
        return valueText(data);
    QStringList entries;
    for (const auto& [key, value] : data.items())
        entries.append(QString::fromStdString(key) + QStringLiteral(": ") + valueText(value));
    return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString eventCountText(int count, const L10n& l10n)
{
    return l10n.count("diag_events", count);
}

QString pageRoutinesText(const page_cipher::Status& status, const L10n& l10n)
{
    if (status.installed)
        return {};
    return l10n.t("diag_page_routines_off").arg(L10n::isolate(QString::fromStdString(status.refusal)));
}

CategoryTone categoryTone(const QString& category)
{
    // Matches are exact and case-sensitive. Any other category gets the neutral tone, such as the
    // "ui" that tapVersion logs under.
    if (category == QLatin1String("relay"))
        return CategoryTone::relay;
    if (category == QLatin1String("msg"))
        return CategoryTone::msg;
    if (category == QLatin1String("media"))
        return CategoryTone::media;
    if (category == QLatin1String("contact"))
        return CategoryTone::contact;
    if (category == QLatin1String("error"))
        return CategoryTone::error;
    return CategoryTone::other;
}

// ---- Changes

ChangeFilter shows()
{
    return {ChangeKind::account | ChangeKind::lock | ChangeKind::connection | ChangeKind::contacts
            | ChangeKind::calls | ChangeKind::devices | ChangeKind::settings,
        ConversationChange::added | ConversationChange::gone};
}

} // namespace settingsview
