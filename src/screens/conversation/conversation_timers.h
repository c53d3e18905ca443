// The composer's timer sheets (the menu of disappearing and view-once options, the next message's
// timer, the whole chat's timer) and its attach button's file picker. Each choice ends in the
// conversation state or one application-state operation.
#pragma once

#include <QString>

#include <functional>

class AppState;
class ConversationState;
class QWidget;
class SheetRoute;

namespace conversationsheets {

// "Disappearing & view-once": opens one of the two timer sheets, or flips view once (staying open).
SheetRoute* showTimerMenu(QWidget* screen, ConversationState& state);
// "Disappear this message": the next message's time-to-live.
SheetRoute* showNextMessageTimer(QWidget* screen, ConversationState& state);
// "Disappearing messages": the chat-wide timer, also reached from the conversation menu.
SheetRoute* showDisappearingSheet(QWidget* screen, AppState& app, const QString& conversationId);

// Sends a picked file as a picture, a video or a file by its name, with the composer's view-once
// flag and next-message timer for pictures and videos (which are then reset).
void sendAttachment(QWidget* screen, ConversationState& state, const QString& path);

} // namespace conversationsheets
