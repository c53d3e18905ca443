// The four built-in sample conversations the settings screen can load for a demonstration. They are
// never stored: their contacts are demo contacts without an account id.
#pragma once

#include "models/conversation.h"

#include <QList>

// Built from `nowMs`: every message is dated that many minutes before it.
QList<Conversation> seedConversations(qint64 nowMs);
