/*
 * Shows the emoji picker in a bottom sheet and funnels each way of closing it into one result
 * handler. The picker's signals merely close the route, with the emoji's text for a pick and with
 * no value for a close request. The handler then updates the recent emoji and calls the callback,
 * treating empty text as no choice.
 */
#include "screens/conversation/emoji_sheet.h"

#include "app/sheet_host.h"
#include "state/account/preferences.h"
#include "widgets/emoji_picker.h"

#include <QPointer>

namespace emojisheet {

SheetRoute* showFullEmojiPicker(
    QWidget* context, Preferences& preferences, std::function<void(std::optional<QString>)> done)
{
    auto* picker = new emoji::EmojiPicker(preferences.recentEmoji());
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.height = emoji::EmojiPicker::kHeight + emoji::EmojiPicker::kTopInset;
    options.name = QStringLiteral("emojiSheet");
    SheetRoute* route = showSheet(context, picker, options);
    if (!route)
        return nullptr;
    // The grid takes the keys from the start: arrows, Enter, Tab on to search and close.
    picker->grid()->setFocus(Qt::OtherFocusReason);
    QPointer<SheetRoute> sheet(route);
    QObject::connect(picker, &emoji::EmojiPicker::picked, picker, [sheet](const QString& text) {
        if (sheet)
            sheet->close(text);
    });
    QObject::connect(picker, &emoji::EmojiPicker::closeRequested, picker, [sheet] {
        if (sheet)
            sheet->close();
    });
    QPointer<QWidget> caller(context);
    Preferences* recents = &preferences;
    // The preferences are held as a plain pointer and have to outlive the sheet.
    route->onResult([caller, recents, done = std::move(done)](const QVariant& value) {
        const QString text = value.toString();
        // Comes before the caller check, so a pick is remembered even when the calling widget has
        // gone.
        if (!text.isEmpty())
            recents->addRecentEmoji(text);
        if (!caller || !done)
            return;
        done(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
    });
    return route;
}

} // namespace emojisheet
