// A file name that came from outside (the name a sender gave an attachment), made fit to keep, to show
// and to offer in a save dialog: never a path, never text that reorders or hides what is around it.
#pragma once

#include <QString>

#include <optional>

namespace filename {

// The longest name kept, in bytes of UTF-8; a longer one loses the end of its stem, not its extension.
inline constexpr qsizetype kMaxBytes = 200;
// An extension longer than this is part of the stem when a name is cut.
inline constexpr qsizetype kMaxExtensionBytes = 16;

// The sender's name as this device keeps it: its last path component only ('/' and '\' both separate),
// without control characters, bidi controls or line separators, trimmed, and cut to kMaxBytes. None
// when nothing that names a file is left (empty, "." or "..").
std::optional<QString> received(const QString& sent);

} // namespace filename
