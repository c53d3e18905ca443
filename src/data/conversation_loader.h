// Loading every conversation's newest page, as start-up does, past damaged pages of the file: a
// damaged page costs only the rows on it, and the conversations it touched are named.
#pragma once

#include "data/sql_database.h"
#include "models/conversation.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

struct LoadedConversations {
    QList<Conversation> conversations; // by sort time, newest first
    QStringList damaged; // ids of conversations with rows that could not be read
    QStringList reports; // one text per damaged conversation or list, ids shortened
};

// `selectMessages` is storerows::selectMessagesFor of the connection. Throws DbError for any failure
// other than damage.
LoadedConversations loadConversationsFrom(SqlDatabase& db, const QByteArray& selectMessages);
