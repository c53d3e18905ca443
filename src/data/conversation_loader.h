// Loading every conversation's newest page, past damaged pages of the file: a damaged page costs only
// the rows on it, and the conversations it touched are named. Start-up reads each conversation's
// newest message first (what the chat list shows) and the pages after.
#pragma once

#include "data/message_store.h"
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

// The same with only each conversation's newest message; a conversation that has more is marked not
// complete, and its page comes from loadPagesFrom.
LoadedConversations loadSummariesFrom(SqlDatabase& db, const QByteArray& selectMessages);

struct LoadedPages {
    QList<ConversationPage> pages; // one per id asked for, in that order
    QStringList damaged;
    QStringList reports;
};

// The newest page of each conversation named.
LoadedPages loadPagesFrom(SqlDatabase& db, const QByteArray& selectMessages, const QStringList& contactIds);
