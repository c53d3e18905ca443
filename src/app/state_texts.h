// The state's answers in the reader's language. The state hands screens its refusals and failure
// reasons as fixed English texts (they are logged and tested as such); the screens and the app's own
// messages (an opened invite link) show each through its key, and a text they do not know (a system's
// own error message) as it came.
#pragma once

#include <QString>

#include <optional>

class L10n;
struct StateNotice;

namespace statetexts {

QString shown(const L10n& l10n, const QString& english);
std::optional<QString> shown(const L10n& l10n, const std::optional<QString>& english);
// A notice of the state (a send refused) in the reader's language; one of a kind it does not word, as
// it came.
QString shown(const L10n& l10n, const StateNotice& notice);

} // namespace statetexts
