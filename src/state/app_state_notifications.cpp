// Message notifications and their actions (reply, mark read) from the notification service.
#include "state/app_state.h"

void AppState::_handleMessageAction(const QString& action, const Text& payload, const Text& input)
{
    // Replying and marking read from a notification need sending and receiving; they come with them.
    Q_UNUSED(action);
    Q_UNUSED(payload);
    Q_UNUSED(input);
}

void AppState::_clearAllMsgNotifs()
{
    // No message notification is shown before receiving is built.
}
