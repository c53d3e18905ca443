/*
 * Converts between stored rows and the Message and Group records. Writing goes through one
 * column-ordered template that feeds a sink; reading goes through one filling template that takes
 * its cells either from a live statement by position or from a row map by name. Both directions
 * depend on the column order in the schema header, so a new message column has to be added there,
 * in the writer and in the reader together. Required columns throw on a bad value, while optional
 * and JSON columns fall back to a default, so damage in those does not lose the whole message.
 */
#include "data/message_rows.h"

#include "data/message_store_schema.h"
#include "data/stored_time.h"

#include <QSet>

#include <algorithm>
#include <array>

namespace storerows {

namespace {

// The type check is strict: a missing column, a NULL and a number all throw, because none of them
// is held as a QString. Nothing is converted on the way.
QString requiredString(const DbRow& row, const char* column)
{
    const QVariant value = row.value(QString::fromLatin1(column));
    if (value.typeId() != QMetaType::QString)
        badRow(column);
    return value.toString();
}

QString jsonText(const Json& value)
{
    return QString::fromUtf8(json::dump(value));
}

// The stored forms of the two JSON columns: NULL when empty.
std::optional<QString> readByText(const Message& m)
{
    if (m.readBy.isEmpty())
        return std::nullopt;
    Json array = Json::array();
    for (const QString& id : m.readBy)
        array.push_back(id.toStdString());
    return jsonText(array);
}

// Keys and values are both written as JSON strings, so an entry a to b becomes {"a":"b"}.
// fillMessage accepts only an object here and an array for the read-by column, so the two shapes
// must not be swapped.
std::optional<QString> reactionsByText(const Message& m)
{
    if (m.reactionsBy.isEmpty())
        return std::nullopt;
    Json object = Json::object();
    for (auto it = m.reactionsBy.cbegin(); it != m.reactionsBy.cend(); ++it)
        object[it.key().toStdString()] = it.value().toStdString();
    return jsonText(object);
}

// Writes a message's columns in the order of schema::kMessageColumnNames into a sink: values for a
// row map, or bindings of a statement.
template <typename Sink> void writeMessage(Sink& sink, const QString& contactId, const Message& m)
{
    // Each call fills the next column, so the calls may not be reordered, skipped or made
    // conditional without an else branch. A dropped call would shift every later value into the
    // wrong column.
    sink.text(m.id);
    sink.text(contactId);
    sink.text(m.text);
    sink.integer(m.mine ? 1 : 0);
    sink.integer(storedtime::toMillis(m.time));
    sink.integer(m.viewOnce ? 1 : 0);
    sink.integer(m.viewed ? 1 : 0);
    sink.integer(qint64(m.status));
    sink.text(m.wireId);
    sink.text(m.senderId);
    sink.integer(m.readReceiptSent ? 1 : 0);
    sink.text(m.replyToText);
    sink.integer(m.deleted ? 1 : 0);
    sink.integer(m.edited ? 1 : 0);
    sink.text(m.reaction);
    sink.integer(qint64(m.mediaKind));
    sink.text(m.blobId);
    sink.text(m.contentType);
    sink.text(m.mediaName);
    // An unset size is written through the optional text overload, which keeps it distinct from a
    // known size of 0. The else branch also uses up the column's position.
    if (m.mediaSize)
        sink.integer(*m.mediaSize);
    else
        sink.text(std::nullopt);
    sink.text(m.mediaPath);
    sink.text(m.mediaKey);
    sink.integer(m.expiresAt);
    sink.integer(m.system ? 1 : 0);
    sink.text(readByText(m));
    sink.text(reactionsByText(m));
}

// Turns the writer's sequence of calls into numbered parameters. SQLite counts parameters from 1,
// hence the starting index, and each call advances it by one, also when the value is absent.
struct BindingSink {
    SqlStatement& statement;
    int index = 1;
    void text(const QString& value) { statement.bindText(index++, value); }
    void text(const std::optional<QString>& value) { statement.bindText(index++, value); }
    void integer(qint64 value) { statement.bindInt(index++, value); }
};

// The cells of one message row by column position: from the current row of a statement that
// selected schema::kMessageColumns, or from a row map by column name. Both read a value as the row
// map does, so the two give the same message.
struct StatementCells {
    const SqlStatement& statement;
    std::array<SqlStatement::Kind, schema::column::kCount> kinds;

    explicit StatementCells(const SqlStatement& row)
        : statement(row)
    {
        // Kinds are looked up for each row, since SQLite types values and not columns, and before
        // any value is fetched, since a fetch that converts a value can make a later type query
        // unreliable.
        for (int column = 0; column < schema::column::kCount; ++column)
            kinds[std::size_t(column)] = row.kind(column);
    }
    bool none(int column) const { return kinds[std::size_t(column)] == SqlStatement::kNull; }
    bool isInteger(int column) const { return kinds[std::size_t(column)] == SqlStatement::kInteger; }
    bool isText(int column) const { return kinds[std::size_t(column)] == SqlStatement::kText; }
    qint64 integer(int column) const { return statement.integer(column); }
    QString text(int column) const { return statement.text(column); }
    QVariant value(int column) const { return statement.value(column); }
};

// Looks the name up again on each access and holds only a reference, so the row must outlive it. A
// column absent from the map yields an invalid QVariant and so counts as NULL.
struct MapCells {
    const DbRow& row;
    QVariant value(int column) const
    {
        return row.value(QLatin1String(schema::kMessageColumnNames[std::size_t(column)]));
    }
    bool none(int column) const
    {
        const QVariant v = value(column);
        return !v.isValid() || v.isNull();
    }
    // Only a 64-bit integer variant counts. A row map built with plain int values would make
    // requiredInt throw, though integerOr would still convert them.
    bool isInteger(int column) const { return value(column).typeId() == QMetaType::LongLong; }
    bool isText(int column) const { return value(column).typeId() == QMetaType::QString; }
    qint64 integer(int column) const { return value(column).toLongLong(); }
    QString text(int column) const { return value(column).toString(); }
};

template <typename Cells> qint64 requiredInt(const Cells& cells, int column)
{
    if (!cells.isInteger(column))
        badRow(schema::kMessageColumnNames[std::size_t(column)]);
    return cells.integer(column);
}

template <typename Cells> QString requiredText(const Cells& cells, int column)
{
    if (!cells.isText(column))
        badRow(schema::kMessageColumnNames[std::size_t(column)]);
    return cells.text(column);
}

// NULL gives the fallback and a stored integer is returned as it is. Other kinds are converted if
// possible: the text "42" gives 42, while "abc" fails the conversion and gives the fallback.
template <typename Cells> qint64 integerOr(const Cells& cells, int column, qint64 fallback)
{
    if (cells.none(column))
        return fallback;
    if (cells.isInteger(column))
        return cells.integer(column);
    bool ok = false;
    const qint64 value = cells.value(column).toLongLong(&ok);
    return ok ? value : fallback;
}

// Only 1 is true: NULL, 0, 2 and unreadable text all give false, without an exception.
template <typename Cells> bool isOne(const Cells& cells, int column)
{
    return integerOr(cells, column, 0) == 1;
}

// Keeps NULL apart from an empty text. A value of another kind is converted, so a stored integer 5
// reads as "5".
template <typename Cells> std::optional<QString> optionalText(const Cells& cells, int column)
{
    if (cells.none(column))
        return std::nullopt;
    if (cells.isText(column))
        return cells.text(column);
    return cells.value(column).toString();
}

// Fills a default message from a row (in place, so that a list can build its elements where they
// stay).
template <typename Cells> void fillMessage(Message& m, const Cells& cells)
{
    namespace c = schema::column;
    // The required columns come first and throw on NULL or a wrong kind, leaving the message
    // partly filled. The callers here then let the exception pass and drop the message.
    m.id = requiredText(cells, c::kId);
    m.text = requiredText(cells, c::kBody);
    m.time = storedtime::fromMillis(requiredInt(cells, c::kTs));
    m.mine = requiredInt(cells, c::kMine) == 1;
    m.viewOnce = requiredInt(cells, c::kViewOnce) == 1;
    // Clamping keeps an out-of-range number from becoming an enum value outside 0 to 3: a stored 7
    // reads as 3 and -1 as 0.
    m.status = MessageStatus(std::clamp<qint64>(requiredInt(cells, c::kStatus), 0, 3));
    m.readReceiptSent = requiredInt(cells, c::kReadReceiptSent) == 1;
    m.viewed = isOne(cells, c::kViewed);
    m.deleted = isOne(cells, c::kDeleted);
    m.edited = isOne(cells, c::kEdited);
    m.system = isOne(cells, c::kSystem);
    // Unlike the status, a NULL is accepted here and reads as 0. A stored 12 is clamped to 8.
    m.mediaKind = MediaKind(std::clamp<qint64>(integerOr(cells, c::kMediaKind, 0), 0, 8));
    m.wireId = optionalText(cells, c::kWireId);
    m.senderId = optionalText(cells, c::kSenderId);
    m.replyToText = optionalText(cells, c::kReplyText);
    m.reaction = optionalText(cells, c::kReaction);
    m.blobId = optionalText(cells, c::kBlobId);
    m.contentType = optionalText(cells, c::kContentType);
    m.mediaName = optionalText(cells, c::kMediaName);
    // The size stays unset only for NULL. A value that is present but not convertible to a number
    // reads as 0.
    if (!cells.none(c::kMediaSize))
        m.mediaSize = integerOr(cells, c::kMediaSize, 0);
    m.mediaPath = optionalText(cells, c::kMediaPath);
    m.mediaKey = optionalText(cells, c::kMediaKey);
    m.expiresAt = integerOr(cells, c::kExpiresAt, 0);
    // Text that does not parse, or parses to something other than an array, leaves the set empty
    // and the message still loads.
    if (const auto readBy = decodeJsonText(optionalText(cells, c::kReadBy)); readBy && readBy->is_array()) {
        for (const auto& id : *readBy)
            m.readBy.insert(jsonValueText(id));
    }
    if (const auto reactions = decodeJsonText(optionalText(cells, c::kReactionsBy));
        reactions && reactions->is_object()) {
        for (auto it = reactions->begin(); it != reactions->end(); ++it)
            m.reactionsBy.insert(QString::fromStdString(it.key()), jsonValueText(it.value()));
    }
}

// Steps a statement to its end, calling `onRow` for each row, and always leaves it reset: a read must

} // namespace

void badRow(const char* column)
{
    throw DbError(
        DbError::kMismatch, QStringLiteral("bad value in column %1").arg(QString::fromLatin1(column)));
}

std::optional<Json> decodeJsonText(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    try {
        return json::parse(text->toUtf8());
    } catch (...) {
        return std::nullopt;
    }
}

// A JSON string comes back without its quotes, and other values as their JSON text, so 5 gives
// "5". This lets ids stored as numbers still be read.
QString jsonValueText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromUtf8(json::dump(value));
}

void bindMessage(SqlStatement& statement, const QString& contactId, const Message& message)
{
    // A new sink for each call restarts the numbering at 1. The statement is only bound here;
    // running it is left to the caller.
    BindingSink sink{statement};
    writeMessage(sink, contactId, message);
}

Message readMessage(const SqlStatement& statement)
{
    Message m;
    fillMessage(m, StatementCells{statement});
    return m;
}

Message readMessage(const DbRow& row)
{
    Message m;
    fillMessage(m, MapCells{row});
    return m;
}

QList<Message> readMessages(SqlStatement& statement, qsizetype expected)
{
    QList<Message> out;
    out.reserve(expected);
    // Elements are built directly in the list. If a row throws, eachRow resets the statement and
    // the whole list is discarded, so the caller gets either all rows or an exception.
    eachRow(statement, [&] { fillMessage(out.emplaceBack(), StatementCells{statement}); });
    return out;
}

QByteArray messageSql(const QByteArray& select, const char* rest)
{
    return select + ' ' + rest;
}

// "SELECT <the message columns> FROM messages" naming only the columns the file has.
QByteArray selectMessagesFor(SqlDatabase& db)
{
    QSet<QByteArray> present;
    SqlStatement& info = db.prepared("PRAGMA table_info(messages)");
    // Column 1 of each table_info row is the column's name.
    eachRow(info, [&] { present.insert(info.text(1).toUtf8()); });
    QByteArray sql = "SELECT ";
    for (std::size_t i = 0; i < schema::kMessageColumnNames.size(); ++i) {
        const QByteArray name = schema::kMessageColumnNames[i];
        if (i > 0)
            sql += ", ";
        // A missing column is selected as NULL under its own name, so later columns keep their
        // positions. If the third were missing, the fourth would still be read at index 3.
        // Optional fields then take their defaults, but a missing required column makes the read
        // throw.
        sql += present.contains(name) ? name : "NULL AS " + name;
    }
    return sql + " FROM messages";
}

namespace {

Group groupFromRow(const DbRow& row, const QMap<QString, QPair<QStringList, QStringList>>& people)
{
    Group group;
    group.gid = requiredString(row, "gid");
    group.name = dbrow::optionalText(row, "name").value_or(QStringLiteral("Group"));
    const auto it = people.constFind(group.gid);
    // A group without member rows keeps empty member and admin lists.
    if (it != people.cend()) {
        group.members = it->first;
        group.admins = it->second;
    }
    group.epoch = dbrow::integerOr(row, "epoch", 0);
    group.createdBy = dbrow::optionalText(row, "created_by").value_or(QString());
    group.description = dbrow::optionalText(row, "description").value_or(QString());
    group.avatarPath = dbrow::optionalText(row, "avatar_path");
    group.ended = dbrow::isOne(row, "ended");
    if (const auto pins = decodeJsonText(dbrow::optionalText(row, "pins")); pins && pins->is_array()) {
        for (const auto& pin : *pins)
            group.pins.append(jsonValueText(pin));
    }
    return group;
}

} // namespace

QMap<QString, Group> readGroups(SqlDatabase& db)
{
    const auto groupRows = db.query("SELECT * FROM groups");
    const auto memberRows = db.query("SELECT gid, account_id, is_admin FROM group_members");
    QMap<QString, QPair<QStringList, QStringList>> people;
    for (const auto& row : memberRows) {
        // The first access creates the entry for a gid. An admin goes into both lists, so the
        // admins are a subset of the members. A NULL gid or account id throws and ends the whole
        // read.
        auto& entry = people[requiredString(row, "gid")];
        const QString account = requiredString(row, "account_id");
        entry.first.append(account);
        if (dbrow::isOne(row, "is_admin"))
            entry.second.append(account);
    }
    QMap<QString, Group> groups;
    for (const auto& row : groupRows) {
        Group group = groupFromRow(row, people);
        // Inserting replaces, so of two rows with the same gid the later one stays. Member rows
        // whose gid has no group row are ignored.
        groups.insert(group.gid, std::move(group));
    }
    return groups;
}

} // namespace storerows
