/*
 * Stores and reads what surrounds the messages: contacts, groups, sessions, decrypt failure
 * counts, the call log and stories. Most methods are a single statement run through onDb or
 * onDbVoid. Session saves take another way: they join the write batch of the message rows and may
 * carry a fence, a value of failedMessageWrites taken earlier. If that count has changed by the
 * time the save runs, a message row was refused and the session is not written. The incoming side
 * compares the same count with m_incomingFence.
 */
#include "data/message_store.h"

#include "core/json.h"
#include "data/message_rows.h"
#include "data/message_store_parts.h"
#include "data/sql_database.h"

#include <array>
#include <stdexcept>

using namespace storeparts;

// --- contacts, groups, sessions ---

namespace {

// Expects the bare group id, without the "g:" that a group's contact id starts with.
void removeGroup(SqlDatabase& db, const QString& gid)
{
    db.run("DELETE FROM groups WHERE gid = ?", {gid});
    db.run("DELETE FROM group_members WHERE gid = ?", {gid});
}

} // namespace

QCoro::Task<void> MessageStore::upsertContact(Contact contact, qint64 sortTs)
{
    if (!m_open) {
        _reportSkip(QStringLiteral("upsertContact"));
        return readyTask();
    }
    // A refusal by the database is returned as text, with an empty optional for success, so that
    // reportingWriteError can report it under the operation's name. The 0 is the unread value
    // handed to kInsertContact.
    auto task = onDb(std::optional<QString>(), [row = _contactRow(contact, 0, sortTs)](SqlDatabase& db) {
        try {
            db.run(kInsertContact, row);
            return std::optional<QString>();
        } catch (const DbError& e) {
            return std::optional<QString>(e.text());
        }
    });
    return reportingWriteError(QStringLiteral("upsertContact"), std::move(task));
}

QCoro::Task<void> MessageStore::renameContact(QString contactId, QString nickname)
{
    return onDbVoid([contactId, nickname](SqlDatabase& db) {
        db.run("UPDATE contacts SET nickname = ? WHERE id = ?", {nickname, contactId});
    });
}

// Sets the count outright instead of adding to it; an id with no contact row changes nothing.
QCoro::Task<void> MessageStore::setUnread(QString contactId, int count)
{
    return onDbVoid([contactId, count](SqlDatabase& db) {
        db.run("UPDATE contacts SET unread = ? WHERE id = ?", {count, contactId});
    });
}

// Removes the conversation with its messages. A group is also a contact, with the id "g:" plus its
// gid: for g:abc the group abc and its member rows go as well. Sessions are not touched.
QCoro::Task<void> MessageStore::deleteContact(QString contactId)
{
    return onDbVoid([contactId](SqlDatabase& db) {
        db.run("DELETE FROM messages WHERE contact_id = ?", {contactId});
        db.run("DELETE FROM contacts WHERE id = ?", {contactId});
        if (contactId.startsWith(QLatin1String("g:")))
            removeGroup(db, contactId.mid(2));
    });
}

QCoro::Task<QMap<QString, Group>> MessageStore::loadGroups()
{
    return onDb(QMap<QString, Group>(), [](SqlDatabase& db) { return storerows::readGroups(db); });
}

// Stores the group as a whole: whatever the given value lacks is gone afterwards, so callers must
// pass the full member and admin lists, not only the changes.
QCoro::Task<void> MessageStore::upsertGroup(Group group)
{
    return onDbVoid([group](SqlDatabase& db) {
        // Stays a null value when there are no pins, so the column holds either NULL or a JSON
        // array of texts, not an empty array.
        QVariant pins;
        if (!group.pins.isEmpty()) {
            Json array = Json::array();
            for (const QString& pin : group.pins)
                array.push_back(pin.toStdString());
            pins = jsonText(array);
        }
        // Covers the group row and its members together, so a failure between the DELETE and the
        // last insert cannot leave a group with half its members.
        SqlTransaction transaction(db);
        db.run("INSERT OR REPLACE INTO groups (gid, name, epoch, created_by, description, avatar_path, "
               "ended, pins) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {group.gid, group.name, group.epoch, group.createdBy, group.description,
                optionalValue(group.avatarPath), flag(group.ended), pins});
        // The inserts below only add or replace; without this, members who left would stay in the
        // table.
        db.run("DELETE FROM group_members WHERE gid = ?", {group.gid});
        SqlStatement member(db,
            "INSERT OR REPLACE INTO group_members (gid, account_id, is_admin) "
            "VALUES (?, ?, ?)");
        // Rows are made from members only, and admins just sets the flag on them. An admin who is
        // not also in members is not stored.
        for (const QString& account : group.members) {
            // A statement that has run must be reset before SQLite accepts new values for it.
            member.reset();
            member.bindAll({group.gid, account, flag(group.admins.contains(account))});
            member.run();
        }
        transaction.commit();
    });
}

namespace {

// A session save behind a message row that was refused: the session may have moved past a message
// that is not stored, so it is not written either (the caller rolls it back).
void checkFence(const std::atomic<quint64>& failed, std::optional<quint64> fence)
{
    // Any difference counts. With a fence of 3, one refused row raises the count to 4 and the save
    // is refused; without a fence the check is skipped.
    if (fence && failed.load() != *fence)
        throw std::runtime_error("session not saved: a message write failed before it");
}

// A session write for a batch: nothing once the account's fence has fallen (the session was
// forgotten meanwhile); otherwise `fn`'s answer, or why the database refused it.
template <typename F> WriteBatch::Op sessionWrite(std::optional<quint64> fence, F fn)
{
    WriteBatch::Op op;
    // The fence is compared when the batch runs this operation, not when it is queued, so rows
    // that fail in the meantime are noticed.
    op.write = [fence, fn = std::move(fn)](
                   SqlDatabase& db, std::atomic<quint64>& failedRows) -> std::optional<QString> {
        // Both kinds of exception become the operation's answer, so a refused session reaches its
        // own caller as text and is not thrown into the code that runs the batch.
        try {
            checkFence(failedRows, fence);
            return fn(db);
        } catch (const DbError& e) {
            return e.text();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    };
    return op;
}

} // namespace

// Changes only state and local and leaves previous and prekey_eks as stored; saveSessionRow writes
// all of them. On a store that is not open, nothing is saved and the task is simply finished.
QCoro::Task<void> MessageStore::saveSession(
    QString key, QString state, std::optional<QString> local, std::optional<quint64> fence)
{
    if (!m_open)
        return readyTask();
    // In the batch of the rows queued before it, when they are still waiting.
    WriteBatch::Op op = sessionWrite(
        fence, [key = std::move(key), state = std::move(state), local = std::move(local)](SqlDatabase& db) {
            // The current state replaces the stored one, the rest of the row stays. Neither statement
            // can stop half-way (a value the row cannot take leaves it as it was, which the count of
            // changed rows tells), so inside the batch's transaction the library keeps no statement
            // journal for them, whose every page the cipher would encrypt.
            if (db.run("UPDATE OR IGNORE sessions SET state = ?, local = ? WHERE account_id = ?",
                    {state, optionalValue(local), key})
                    == 0
                && db.run("INSERT OR IGNORE INTO sessions (account_id, state, local) VALUES (?, ?, ?)",
                       {key, state, optionalValue(local)})
                    == 0)
                return std::optional<QString>(QStringLiteral("session not saved: the row refused its state"));
            // One of the two statements changed a row. If the UPDATE did, the INSERT is not tried.
            // If it changed none, the INSERT succeeds for a new key, and changes none either when
            // the row exists but refused the values, which gives the error above.
            return std::optional<QString>();
        });
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return throwIfRefused(std::move(task));
}

// Replaces the complete row: an empty optional in row clears what was stored in that column. Use
// it with a full row, such as one from loadSessionRow.
QCoro::Task<void> MessageStore::saveSessionRow(QString key, SessionRow row, std::optional<quint64> fence)
{
    if (!m_open)
        return readyTask();
    WriteBatch::Op op = sessionWrite(fence, [key, row = std::move(row)](SqlDatabase& db) {
        db.run("INSERT OR REPLACE INTO sessions (account_id, state, local, previous, prekey_eks) VALUES "
               "(?, ?, ?, ?, ?)",
            {key, row.state, optionalValue(row.local), optionalValue(row.previous),
                optionalValue(row.prekeyEks)});
        return std::optional<QString>();
    });
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return throwIfRefused(std::move(task));
}

// Take this before the work whose session is to be saved and pass it as the fence; the save is
// then refused if a message write failed in between.
quint64 MessageStore::failedMessageWrites() const
{
    return m_core->failedMessageWrites.load();
}

// True from the first failed message write after the last accepted count. With both at 2 nothing
// is held; a failure makes the count 3, and rows are held until acceptIncomingRowsAgain.
bool MessageStore::incomingRowsHeld() const
{
    return m_core->failedMessageWrites.load() != m_incomingFence;
}

// Takes the present count as the new base. Failures up to now no longer hold rows back, while the
// next one does so again.
void MessageStore::acceptIncomingRowsAgain()
{
    m_incomingFence = m_core->failedMessageWrites.load();
}

// An empty answer means there is no row. A row must have a text as its state, while the other
// three columns may be missing.
QCoro::Task<std::optional<MessageStore::SessionRow>> MessageStore::loadSessionRow(QString key)
{
    return onDb(std::optional<SessionRow>(), [key](SqlDatabase& db) {
        const auto rows
            = db.query("SELECT state, local, previous, prekey_eks FROM sessions WHERE account_id = ?", {key});
        if (rows.empty())
            return std::optional<SessionRow>();
        const auto text = [&](const char* column) -> std::optional<QString> {
            const QVariant value = rows.front().value(QString::fromLatin1(column));
            // Looks at the type because toString() would turn NULL into an empty text, and a later
            // saveSessionRow would then store that instead of NULL.
            if (value.typeId() != QMetaType::QString)
                return std::nullopt;
            return value.toString();
        };
        return std::optional<SessionRow>(SessionRow{
            requiredString(rows.front(), "state"), text("local"), text("previous"), text("prekey_eks")});
    });
}

QCoro::Task<void> MessageStore::syncToDisk()
{
    // The hook runs on the caller's side before the checkpoint is handed over, so writes it queues
    // come ahead of it.
    if (beforeSync)
        beforeSync();
    const bool synced = co_await onDb(false, [](SqlDatabase& db) {
        // Copies the write-ahead log into the database file, waiting for writers, so the committed
        // data no longer depends on the log alone.
        db.exec("PRAGMA wal_checkpoint(FULL)");
        return true;
    });
    // The false can only be the fallback of onDb, as the lambda returns true or throws; it means
    // there was no open database.
    if (!synced)
        throw std::runtime_error(kNotOpenText);
}

QCoro::Task<std::optional<QString>> MessageStore::loadSession(QString key)
{
    return onDb(std::optional<QString>(), [key](SqlDatabase& db) {
        const auto rows = db.query("SELECT state FROM sessions WHERE account_id = ?", {key});
        if (rows.empty())
            return std::optional<QString>();
        return std::optional<QString>(requiredString(rows.front(), "state"));
    });
}

QCoro::Task<void> MessageStore::deleteSession(QString key)
{
    return onDbVoid([key](SqlDatabase& db) { db.run("DELETE FROM sessions WHERE account_id = ?", {key}); });
}

QCoro::Task<void> MessageStore::deleteSessionsStartingWith(QString prefix)
{
    return onDbVoid([prefix](SqlDatabase& db) {
        // Compares with substr and not LIKE, so % and _ in the prefix are ordinary characters and
        // case matters: ab: removes ab:1 but not AB:1.
        db.run("DELETE FROM sessions WHERE substr(account_id, 1, ?) = ?", {qint64(prefix.size()), prefix});
    });
}

// Returns how often this id has failed, the present time included. The fallback of 1 makes a store
// that is not open look like a first failure.
QCoro::Task<int> MessageStore::addDecryptFailure(QString relayId)
{
    return onDb(1, [relayId](SqlDatabase& db) {
        SqlTransaction transaction(db);
        const auto rows = db.query("SELECT count FROM decrypt_failures WHERE relay_id = ?", {relayId});
        const int count
            = rows.empty() ? 1 : int(rows.front().value(QStringLiteral("count")).toLongLong()) + 1;
        // Replacing deletes the old row and inserts a new one with a higher rowid, so rowid order
        // is the order of the latest failure. The trimming below depends on this: with room for 2
        // and rows a, b, another failure of a moves it behind b, and a new c then pushes out b.
        db.run("INSERT OR REPLACE INTO decrypt_failures (relay_id, count) VALUES (?, ?)",
            {relayId, qint64(count)});
        db.run("DELETE FROM decrypt_failures WHERE rowid NOT IN "
               "(SELECT rowid FROM decrypt_failures ORDER BY rowid DESC LIMIT ?)",
            {qint64(kMaxDecryptFailures)});
        transaction.commit();
        return count;
    });
}

QCoro::Task<void> MessageStore::forgetDecryptFailure(QString relayId)
{
    return onDbVoid(
        [relayId](SqlDatabase& db) { db.run("DELETE FROM decrypt_failures WHERE relay_id = ?", {relayId}); });
}

// --- call log and stories ---

QCoro::Task<qint64> MessageStore::insertCallLog(QString peer, bool video, bool incoming, QString reason,
    bool connected, qint64 ts, qint64 duration, std::optional<QString> failure)
{
    return onDb(qint64(-1), [=](SqlDatabase& db) {
        db.run("INSERT INTO call_log (peer, video, incoming, reason, connected, ts, duration, failure) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {peer, flag(video), flag(incoming), reason, flag(connected), ts, duration,
                failure ? QVariant(*failure) : QVariant()});
        // Read in the same job as the INSERT, so no other job's insert can come between them. A
        // result of -1 means the entry was not stored.
        return db.lastInsertRowId();
    });
}

// Only the newest 300 entries are returned; older ones stay in the table.
QCoro::Task<QList<DbRow>> MessageStore::loadCallLog()
{
    return onDb(QList<DbRow>(), [](SqlDatabase& db) {
        return toList(db.query("SELECT * FROM call_log ORDER BY ts DESC LIMIT 300"));
    });
}

QCoro::Task<void> MessageStore::deleteCallLogEntry(qint64 id)
{
    return onDbVoid([id](SqlDatabase& db) { db.run("DELETE FROM call_log WHERE id = ?", {id}); });
}

QCoro::Task<void> MessageStore::clearCallLog()
{
    return onDbVoid([](SqlDatabase& db) { db.run("DELETE FROM call_log"); });
}

QCoro::Task<void> MessageStore::insertStory(DbRow row)
{
    // Column names come only from this fixed list; the map supplies values. A key the map lacks
    // leaves its column to the default.
    static constexpr std::array<const char*, 10> kColumns
        = {"id", "author", "mine", "kind", "body", "blob_id", "blob_key", "content_type", "ts", "expires"};
    QByteArray columns;
    QByteArray marks;
    std::vector<QVariant> values;
    // Builds the column list, the marks and the values side by side, so position n means the same
    // in all three. A map with id, author and ts gives (id, author, ts) and (?, ?, ?). At least
    // one listed key must be present, since SQLite takes no empty column list.
    for (const char* column : kColumns) {
        const auto it = row.constFind(QString::fromLatin1(column));
        if (it == row.cend())
            continue;
        if (!values.empty()) {
            columns += ", ";
            marks += ", ";
        }
        columns += column;
        marks += '?';
        values.push_back(*it);
    }
    // OR IGNORE leaves a stored row alone when the new one clashes with it, so receiving a story
    // again does not wipe its viewed mark, viewers or reactions.
    const QByteArray sql = "INSERT OR IGNORE INTO stories (" + columns + ") VALUES (" + marks + ")";
    return onDbVoid([sql, values](SqlDatabase& db) { db.run(sql.constData(), values); });
}

QCoro::Task<QList<DbRow>> MessageStore::loadStories()
{
    return onDb(QList<DbRow>(),
        [](SqlDatabase& db) { return toList(db.query("SELECT * FROM stories ORDER BY ts ASC")); });
}

// The comparison is strict: with now at 1000, a story expiring at 999 goes and one at 1000 stays
// until a later call. Rows with a NULL expiry are never matched.
QCoro::Task<void> MessageStore::purgeExpiredStories(qint64 now)
{
    return onDbVoid([now](SqlDatabase& db) { db.run("DELETE FROM stories WHERE expires < ?", {now}); });
}

QCoro::Task<void> MessageStore::markStoryViewed(QString id)
{
    return onDbVoid([id](SqlDatabase& db) { db.run("UPDATE stories SET viewed = 1 WHERE id = ?", {id}); });
}

// Overwrites the whole stored text, so a caller adding one viewer must pass the earlier ones too.
// The same holds for setStoryReactions.
QCoro::Task<void> MessageStore::setStoryViewers(QString id, QString viewers)
{
    return onDbVoid([id, viewers](SqlDatabase& db) {
        db.run("UPDATE stories SET viewers = ? WHERE id = ?", {viewers, id});
    });
}

QCoro::Task<void> MessageStore::setStoryReactions(QString id, QString json)
{
    return onDbVoid([id, json](SqlDatabase& db) {
        db.run("UPDATE stories SET reactions = ? WHERE id = ?", {json, id});
    });
}

QCoro::Task<void> MessageStore::deleteStory(QString id)
{
    return onDbVoid([id](SqlDatabase& db) { db.run("DELETE FROM stories WHERE id = ?", {id}); });
}
