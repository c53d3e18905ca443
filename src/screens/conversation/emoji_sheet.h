// The emoji sheet: every emoji with its categories, recent emoji, skin tones and search, in a bottom
// sheet. Message reactions, the composer and story reactions open it.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class Preferences;
class QWidget;
class SheetRoute;

namespace emojisheet {

// Opens the sheet on the navigator that holds `context`. A pick closes it, puts the emoji first
// among the recent emoji and hands it to `done`; dismissing or closing it hands none. `done`
// is not called once `context` has gone. Null (and `done` never called) without a navigator.
SheetRoute* showFullEmojiPicker(
    QWidget* context, Preferences& preferences, std::function<void(std::optional<QString>)> done);

} // namespace emojisheet
