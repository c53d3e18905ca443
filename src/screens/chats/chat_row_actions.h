// What a chat row does beyond painting: its actions sheet (rename, mute, archive, export, block,
// delete), the swipe actions, the delete question, the avatar viewer, and the chat list's compose
// menu and identity wipe. Every step after an awaited sheet, dialog or operation first checks that
// the view that started it still exists, and otherwise ends quietly.
#pragma once

#include "screens/chats/home_models.h"
#include "widgets/icons.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class AppState;
class DialogRoute;
class SheetRoute;

namespace chatrowactions {

// The actions of a conversation: the group sheets for a group, the chat actions sheet for a 1:1
// conversation with an account id, nothing otherwise.
void showActions(QWidget* context, AppState& state, const QString& contactId, bool archived, bool blocked);
void runSwipe(QWidget* context, AppState& state, const QString& contactId, chatrow::SwipeAction action);
// Asks "Delete chat" and deletes the conversation when confirmed.
void deleteWithQuestion(QWidget* context, AppState& state, const QString& contactId);
void showRenameDialog(QWidget* context, AppState& state, const QString& contactId);
void showExport(QWidget* context, AppState& state, const QString& contactId);
void showAvatar(QWidget* context, AppState& state, const QString& contactId, const QColor& color);
void showAddContact(QWidget* context);
void showComposeMenu(QWidget* context);
void confirmWipe(QWidget* context, AppState& state);

// The parts the sheets are built of (shared with the group sheets).
// A glass card with a grab bar, a title and the tiles; each tile closes the sheet and then runs.
struct SheetTile {
    QString label;
    bool danger = false;
    std::function<void()> run;
    std::optional<ChatGlyph> glyph = std::nullopt; // what the action does
    std::optional<Icon> icon = std::nullopt; // the same from the kit's shapes, where no glyph is given
    QString subtitle = {}; // a second, smaller line under the label
    QString name = {}; // the tile's object name when the label is a translated text
};
SheetRoute* showTileSheet(
    QWidget* context, const QString& title, const QList<SheetTile>& tiles, const QString& name);
// A dialog with one text field; the route's result is the text, or invalid when cancelled.
struct TextQuestion {
    QString title;
    QString text;
    QString hint;
    int maxLength = 0; // 0: no limit
    bool multiLine = false;
    bool capitalizeWords = false;
    QString name;
};
DialogRoute* showTextDialog(QWidget* context, const TextQuestion& question);

} // namespace chatrowactions
