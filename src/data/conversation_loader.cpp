#include "data/conversation_loader.h"

#include "data/message_rows.h"
#include "data/message_store.h"
#include "data/stored_time.h"

#include <algorithm>
#include <optional>
#include <vector>

using storerows::eachRow;

namespace {

// What the load met that it could not read, reported once per conversation.
struct Damage {
    QStringList conversations;
    QStringList reports;

    void note(const QString& contactId, const DbError& error)
    {
        if (conversations.contains(contactId))
            return;
        conversations.append(contactId);
        // Conversation ids may be account ids: only their start goes into a report.
        reports.append(QStringLiteral("damaged conversation %1: %2").arg(contactId.left(6), error.text()));
    }
    void noteList(const char* what, const DbError& error)
    {
        reports.append(QStringLiteral("damaged %1: %2").arg(QLatin1String(what), error.text()));
    }
};

struct RowRef {
    qint64 rowid;
    qint64 ts;
};

// The rows of a conversation from its index alone, newest first; as many as can be read.
std::vector<RowRef> rowsOf(SqlDatabase& db, const QString& contactId, Damage& damage)
{
    std::vector<RowRef> rows;
    try {
        SqlStatement& index = db.prepared("SELECT rowid, ts FROM messages WHERE contact_id = ?");
        index.bindText(1, contactId);
        eachRow(index, [&] { rows.push_back({index.integer(0), index.integer(1)}); });
    } catch (const DbError& error) {
        if (!error.meansDamage())
            throw;
        damage.note(contactId, error);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const RowRef& a, const RowRef& b) { return a.ts > b.ts; });
    return rows;
}

bool newerThan(const Message& a, const Message& b)
{
    const qint64 ta = storedtime::toMillis(a.time);
    const qint64 tb = storedtime::toMillis(b.time);
    return ta != tb ? ta > tb : a.id > b.id;
}

// The newest `limit` messages that can be read, one row at a time, newest first.
QList<Message> newestReadable(
    SqlDatabase& db, const QByteArray& select, const std::vector<RowRef>& rows, int limit)
{
    QList<Message> found;
    SqlStatement& one = db.prepared(storerows::messageSql(select, "WHERE rowid = ?").constData());
    for (const RowRef& row : rows) {
        // Rows come newest first; past the limit only a tie with the last kept time can still count.
        if (found.size() >= limit && row.ts < storedtime::toMillis(found[limit - 1].time))
            break;
        try {
            one.bindInt(1, row.rowid);
            eachRow(one, [&] { found.append(storerows::readMessage(one)); });
        } catch (const DbError& error) {
            if (!error.meansDamage())
                throw;
        }
    }
    std::stable_sort(found.begin(), found.end(), newerThan);
    if (found.size() > limit)
        found.resize(limit);
    return found;
}

// The newest `pageSize` messages of one conversation, with one row more to tell whether there are
// more. The wire ids of the messages left in the database are not read: a duplicate check asks the
// database's index.
void loadPage(SqlDatabase& db, const QByteArray& select, Conversation& conversation, Damage& damage,
    int pageSize = MessageStore::kPageSize)
{
    const QString& id = conversation.contact.id;
    const int rowsWanted = pageSize + 1;
    QList<Message> newestFirst;
    std::optional<std::vector<RowRef>> rows; // set once the conversation is read row by row
    bool more = false;
    try {
        SqlStatement& page = db.prepared(
            storerows::messageSql(select, "WHERE contact_id = ? ORDER BY ts DESC, id DESC LIMIT ?")
                .constData());
        page.bindText(1, id).bindInt(2, rowsWanted);
        newestFirst = storerows::readMessages(page, rowsWanted);
        more = newestFirst.size() > pageSize;
    } catch (const DbError& error) {
        if (!error.meansDamage())
            throw;
        damage.note(id, error);
        rows = rowsOf(db, id, damage);
        newestFirst = newestReadable(db, select, *rows, rowsWanted);
        more = rows->size() > std::size_t(pageSize);
    }
    if (newestFirst.size() > pageSize)
        newestFirst.resize(pageSize);
    std::reverse(newestFirst.begin(), newestFirst.end());
    conversation.messages = std::move(newestFirst);
    conversation.historyComplete = !more;
}

Contact contactFrom(const SqlStatement& row)
{
    Contact contact;
    for (int column : {0, 1, 2}) {
        if (!row.isText(column))
            storerows::badRow(column == 0 ? "id" : column == 1 ? "nickname" : "handle");
    }
    contact.id = row.text(0);
    contact.nickname = row.text(1);
    contact.handle = row.text(2);
    contact.online = !row.isNull(3) && row.value(3).toLongLong() == 1;
    contact.accountId = row.isNull(4) ? std::nullopt : std::optional<QString>(row.value(4).toString());
    contact.demo = false;
    return contact;
}

struct ContactRow {
    Conversation conversation;
    qint64 sortTs = 0;
};

// Every contact row, by sort time newest first; past damage, the rows before it.
std::vector<ContactRow> readContacts(SqlDatabase& db, Damage& damage)
{
    constexpr auto kColumns
        = "SELECT id, nickname, handle, online, account_id, unread, sort_ts FROM contacts";
    std::vector<ContactRow> out;
    auto add = [&out](const SqlStatement& row) {
        ContactRow entry;
        entry.conversation.contact = contactFrom(row);
        bool ok = false;
        const qint64 unread = row.isNull(5) ? 0 : row.value(5).toLongLong(&ok);
        entry.conversation.unread = ok ? int(unread) : 0;
        entry.sortTs = row.isNull(6) ? 0 : row.value(6).toLongLong();
        out.push_back(std::move(entry));
    };
    try {
        SqlStatement& ordered = db.prepared((QByteArray(kColumns) + " ORDER BY sort_ts DESC").constData());
        eachRow(ordered, [&] { add(ordered); });
        return out;
    } catch (const DbError& error) {
        if (!error.meansDamage())
            throw;
        damage.noteList("conversation list", error);
    }
    // The sort reads every row before it gives one; a plain scan gives those before the damage.
    out.clear();
    try {
        SqlStatement& scan = db.prepared(kColumns);
        eachRow(scan, [&] { add(scan); });
    } catch (const DbError& error) {
        if (!error.meansDamage())
            throw;
    }
    std::stable_sort(
        out.begin(), out.end(), [](const ContactRow& a, const ContactRow& b) { return a.sortTs > b.sortTs; });
    return out;
}

} // namespace

namespace {

LoadedConversations loadWithPages(SqlDatabase& db, const QByteArray& select, int pageSize)
{
    Damage damage;
    std::vector<ContactRow> contacts = readContacts(db, damage);
    QMap<QString, Group> groups;
    try {
        groups = storerows::readGroups(db);
    } catch (const DbError& error) {
        if (!error.meansDamage())
            throw;
        damage.noteList("groups", error);
    }
    LoadedConversations out;
    out.conversations.reserve(qsizetype(contacts.size()));
    for (ContactRow& entry : contacts) {
        Conversation& conversation = entry.conversation;
        loadPage(db, select, conversation, damage, pageSize);
        if (conversation.contact.isGroup()) {
            const auto it = groups.constFind(conversation.contact.id.mid(2));
            if (it != groups.cend())
                conversation.group = *it;
        }
        out.conversations.append(std::move(conversation));
    }
    out.damaged = damage.conversations;
    out.reports = damage.reports;
    return out;
}

} // namespace

LoadedConversations loadConversationsFrom(SqlDatabase& db, const QByteArray& select)
{
    return loadWithPages(db, select, MessageStore::kPageSize);
}

LoadedConversations loadSummariesFrom(SqlDatabase& db, const QByteArray& select)
{
    return loadWithPages(db, select, 1);
}

LoadedPages loadPagesFrom(SqlDatabase& db, const QByteArray& select, const QStringList& contactIds)
{
    Damage damage;
    LoadedPages out;
    out.pages.reserve(contactIds.size());
    for (const QString& id : contactIds) {
        Conversation conversation;
        conversation.contact.id = id;
        loadPage(db, select, conversation, damage);
        out.pages.append(
            ConversationPage{id, std::move(conversation.messages), conversation.historyComplete});
    }
    out.damaged = damage.conversations;
    out.reports = damage.reports;
    return out;
}
