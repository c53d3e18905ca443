// The conversation header's menu: renaming the contact, blocking and reporting the peer, screen-capture
// protection, the chat-wide timer, clearing and deleting. Each choice ends in one application-state
// operation or another sheet.
#pragma once

#include <QPoint>
#include <QString>

class AppState;
class PopupMenuRoute;
class QWidget;

namespace conversationmenu {

// The menu under the header's button at a global position; its choice runs when it closes.
PopupMenuRoute* show(QWidget* screen, AppState& app, const QString& conversationId, QPoint globalPosition);
// Runs one menu value on the conversation.
void run(QWidget* screen, AppState& app, const QString& conversationId, const QString& value);

} // namespace conversationmenu
