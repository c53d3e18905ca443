// The conversation's system lines in the reader's language. The state keeps each line as it was
// written (in English, in the database), so a line is read back through these patterns when it is
// shown; a line no pattern knows is shown as it was kept.
#pragma once

#include <QString>

class L10n;

namespace systemline {

// `stored` as the reader's language says it, names and group names each set apart in their own
// direction.
QString shown(const L10n& l10n, const QString& stored);

// A timer's length as the state words it ("1 day", "8 hours", "30 seconds", "Off") in the reader's
// language; a text it does not know is returned unchanged.
QString timerLength(const L10n& l10n, const QString& english);

} // namespace systemline
