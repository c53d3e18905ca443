// A message taken in from the relay, as it goes through the one receiving tail (Messenger::takeIn):
// a peer's message of a 1:1 chat or a group, or a copy of what my other device sent.
#pragma once

#include "core/json.h"
#include "models/message.h"
#include "state/vocabulary/notification_body.h"

#include <QString>

#include <optional>

struct ReceivedMessage {
    // The sender; for a copy of my own, whoever it names (logged only).
    QString from;
    QString conversationId;
    Message message;
    // A copy of what my other device sent: neither unread nor acknowledged nor notified.
    bool own = false;
    // The log line: its category, action and data.
    QString logCategory;
    QString logAction;
    Json log = Json::object();
    // What the notification says (neither text nor word: notified without a preview).
    NotificationBody notice;
};
