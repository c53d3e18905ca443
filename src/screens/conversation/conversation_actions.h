// What a user can do to one message from its bubble: the dropdown menu under the chevron, the action
// sheet of a long press (or a right click), and what follows a choice (the forward picker, the edit
// dialog, the message-info sheet). Every choice ends in one application-state operation, the
// clipboard, or the composer's reply target; nothing here keeps data of its own.
#pragma once

#include "app/navigator.h"
#include "models/message.h"
#include "widgets/chat_glyphs.h"

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QColor>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class SheetRoute;
struct SheetOptions;

// A small menu card at a point of the window over a clear barrier; a tap outside closes it without a
// result. Its result is the value of the chosen entry.
class PopupMenuRoute : public Route {
    Q_OBJECT
public:
    // `anchor` in the navigator's coordinates.
    PopupMenuRoute(QWidget* card, QPoint anchor, QString name);

protected:
    QRect pageGeometry(const QRect& area, double t) const override;

private:
    QPoint _anchor;
};

// One entry of a popup menu: the value it closes with, its label and glyph, and an optional colour
// for both (else a gradient glyph and the theme's text colour).
struct PopupMenuEntry {
    QString value;
    QString label;
    ChatGlyph glyph;
    std::optional<QColor> color;
};
// A popup menu of 48-px entries at a global position on the navigator that holds `context`.
PopupMenuRoute* showPopupMenu(
    QWidget* context, QPoint globalPosition, const QList<PopupMenuEntry>& entries, const QString& name);

class MessageActions {
public:
    // `reply` puts a message in the composer's reply target.
    MessageActions(
        QWidget* screen, AppState& app, QString conversationId, std::function<void(const Message&)> reply);

    // The dropdown menu at a global position; null for a deleted message or a system notice.
    // With `allActions`, it holds the long-press sheet's actions (a right click's menu).
    PopupMenuRoute* showDropdown(const Message& message, QPoint globalPosition, bool allActions = false);
    // The long-press sheet; null for a deleted message or a system notice.
    SheetRoute* showSheet(const Message& message);
    // Runs one menu or sheet value ("react:👍", "react:more", "reply", "copy", "forward", "edit",
    // "pin", "unpin", "info", "delme", "delthem", "unsend") on a message.
    void run(const QString& value, const Message& message);

    // The quick icon's reaction sheet: the six quick reactions and the plus for any other emoji.
    SheetRoute* reactionSheet(const Message& message);
    SheetRoute* forwardPicker(const Message& message);
    void editDialog(const Message& message);
    SheetRoute* messageInfo(const Message& message);
    // The emoji sheet: the emoji picked there reacts to the message.
    void fullPicker(const Message& message);

private:
    // Shows a sheet of `content` whose result value runs on the message; `route` is set to it.
    SheetRoute* showRunning(QWidget* content, const SheetOptions& options,
        const std::shared_ptr<QPointer<SheetRoute>>& route, const Message& message);

    QPointer<QWidget> _screen;
    AppState& _app;
    QString _id;
    std::function<void(const Message&)> _reply;
};
