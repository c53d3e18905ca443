// The rows of the message database as records: messages by column position (or from row maps) and
// groups, and the statement helpers every read of them uses.
#pragma once

#include "data/sql_database.h"
#include "models/db_row.h"
#include "models/group.h"
#include "models/message.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <vector>

namespace storerows {

// A stored row whose required column is NULL or of the wrong kind.
[[noreturn]] void badRow(const char* column);

// Steps a statement to its end, calling `onRow` for each row, and always leaves it reset: a read must
// not stay open after the statement is done or has failed.
template <typename F> void eachRow(SqlStatement& statement, F onRow)
{
    try {
        while (statement.step())
            onRow();
    } catch (...) {
        statement.reset();
        throw;
    }
    statement.reset();
}

// "SELECT <schema::kMessageColumns> FROM messages" for this file; a column it lacks reads as NULL.
QByteArray selectMessagesFor(SqlDatabase& db);
// `select`, a space and the rest of the statement.
QByteArray messageSql(const QByteArray& select, const char* rest);

// A message's columns in the order of schema::kMessageColumnNames, bound to a statement's parameters
// 1 to 26.
void bindMessage(SqlStatement& statement, const QString& contactId, const Message& message);

// The message in the current row of a statement over selectMessagesFor, or in a row map. Throws
// DbError for a required column that is NULL or of the wrong kind.
Message readMessage(const SqlStatement& statement);
Message readMessage(const DbRow& row);
// Every row of the statement as messages; `expected` rows are made room for at once.
QList<Message> readMessages(SqlStatement& statement, qsizetype expected = 0);

// Every group with its members and admins in row order.
QMap<QString, Group> readGroups(SqlDatabase& db);

// Lenient JSON columns: anything that does not decode reads as nothing; values read as text.
std::optional<Json> decodeJsonText(const std::optional<QString>& text);
QString jsonValueText(const Json& value);

} // namespace storerows
