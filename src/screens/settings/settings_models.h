// The rules of the settings and diagnostics screens, without widgets: the sections in their order,
// the header, every subtitle that depends on the state, the relay status line, the language picker,
// the quick actions, the backup snacks, the seven taps on the version and the diagnostics row texts.
#pragma once

#include "core/json.h"
#include "data/page_cipher.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "net/relay_event.h"
#include "state/state_changes.h"
#include "widgets/common.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace settingsview {

using Text = std::optional<QString>;

// The section captions, top to bottom.
QStringList sectionCaptions();

// ---- Header

// The first character of the trimmed handle, upper-cased; "Q" without a (non-blank) handle.
QString selfInitials(const Text& handle);
// ":" + handle, else "Your anonymous identity".
QString headerTitle(const Text& handle, const L10n& l10n = L10n());
// The shown account id, else "quorvel:—".
QString headerSubtitle(const Text& shownId);

// ---- Privacy rows

QString profilePictureSubtitle(bool hasPicture, const L10n& l10n = L10n());
QString handleSubtitle(const Text& handle, const L10n& l10n = L10n());
QString linkedDevicesSubtitle(int deviceCount, int cap, const L10n& l10n = L10n());
// Over the 1:1 chats with a known account (groups and chats without an account never count).
QString screenshotSubtitle(const QList<Conversation>& conversations,
    const std::function<bool(const Text& account)>& protectedByMe, bool protectDefault,
    const L10n& l10n = L10n());

// ---- Connection card

enum class StatusTone { muted, blue, mint, danger };
struct StatusLine {
    QString label;
    StatusTone tone;
};
StatusLine relayStatusLine(RelayStatus status, bool connectedMode, const L10n& l10n = L10n());
QString connectionFootnote(bool testingTools, const L10n& l10n = L10n());
// The snack after Test: its text and kind.
struct Snack {
    QString text;
    SnackKind kind;
    bool operator==(const Snack&) const = default;
};
Snack relayTestSnack(bool reachable, const QString& relayUrl, const L10n& l10n = L10n());

// ---- Language

struct Language {
    QString code;
    QString name;
};
// The interface languages, in the picker's order.
const QList<Language>& languages();
// The language code in its canonical form ("iw" reads "he", "in" reads "id", "ji" reads "yi"),
// lower-cased, without region.
QString canonicalLanguage(const QString& locale);
// The picker's check: -1 for "System default", the row of the language, or -2 when no row matches.
int selectedLanguage(const Text& locale);
// The Language row's subtitle: "System default" (in the reader's language), the language's name, or
// the code itself.
QString currentLanguageName(const Text& locale, const L10n& l10n = L10n());

// ---- Quick actions

struct QuickAction {
    QString id;
    QString label;
    const char* key; // the label's localisation key
};
const QList<QuickAction>& quickActions();
// The list after switching `id` on (appended at the end) or off (removed).
QStringList toggledQuickActions(QStringList current, const QString& id, bool on);

// ---- Backup and restore

// Larger files are refused before anything of them is read: no backup is larger.
qint64 maxImportBytes();
// Why a file of `size` bytes is not imported, or none.
Text importRefusal(qint64 size, const L10n& l10n = L10n());
// A failed restore shows `why` (what the restore found wrong) when it has one.
Snack fileRestoreSnack(
    std::optional<int> restored, const Text& why = std::nullopt, const L10n& l10n = L10n());
Snack relayBackupSnack(bool uploaded, const L10n& l10n = L10n());
Snack relayRestoreSnack(
    std::optional<int> restored, const Text& why = std::nullopt, const L10n& l10n = L10n());

// ---- About

// The seven taps on the version row. Each tap within 2 s of the previous one counts on; a slower
// tap (or the first) counts as the first again.
class VersionTaps {
public:
    static constexpr qint64 kWindowUs = 2'000'000;
    static constexpr int kTaps = 7;
    enum class Outcome { none, remaining, unlock };
    struct Result {
        Outcome outcome = Outcome::none;
        int remaining = 0; // for `remaining`: taps still to go (3, 2, 1)
    };
    Result tap(qint64 nowUs, bool testingOn);
    int count() const { return _count; }

private:
    int _count = 0;
    std::optional<qint64> _last;
};
QString remainingTapsText(int remaining, const L10n& l10n = L10n());

// ---- Diagnostics

// Local time of day as HH:MM:SS.
QString hhmmss(qint64 epochUs);
// The name a diagnostics export is offered under: the export's own local time, not the session's
// start ("quorvel-diagnostics-20261218-091502.txt").
QString exportName(const QDateTime& exportedAt);
// The data map as the row writes it: "{key: value, ...}", strings unquoted, lists "[a, b]".
QString dataText(const Json& data);
QString eventCountText(int count, const L10n& l10n = L10n());
// The line that says the database's page routines are off, with why; empty while they are in place.
QString pageRoutinesText(const page_cipher::Status& status, const L10n& l10n = L10n());
enum class CategoryTone { relay, msg, media, contact, error, other };
CategoryTone categoryTone(const QString& category);

// ---- Changes

// The state changes that may change what the settings tab shows: the account, the lock, the
// connection, protection and safety, call and device settings, the settings themselves, and a
// conversation coming or going (the screenshot row counts them). Messages, typing and presence never do.
ChangeFilter shows();

} // namespace settingsview
