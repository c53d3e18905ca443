/*
 * Writes to the messages table along two paths. Inserts, status changes, relay ids and receipt
 * marks are packed as a WriteBatch::Op and queued through batchedWrite, while edits, reactions,
 * media changes and deletions go through onDbVoid. The insert jobs turn a database error into text
 * for the caller and count it in failedRows, which insertIncoming compares with m_incomingFence so
 * that a message is not stored past one that failed. An id that putMessageRow answers with travels
 * back through a shared slot and reaches onIdTaken once the write has ended.
 */
#include "data/message_store.h"

#include "core/json.h"
#include "data/message_store_parts.h"
#include "data/sql_database.h"

using namespace storeparts;

// --- messages, writing ---

QCoro::Task<void> MessageStore::insertMessage(QString contactId, Message message)
{
    if (!m_open) {
        _reportSkip(QStringLiteral("insertMessage"));
        return readyTask();
    }
    return reportingWriteError(QStringLiteral("insertMessage"),
        _insertMessageJob(std::move(contactId), std::move(message), std::nullopt));
}

// Differs from insertMessage in that the caller gets the outcome: nullopt when stored, otherwise
// the error text.
QCoro::Task<std::optional<QString>> MessageStore::tryInsertMessage(QString contactId, Message message)
{
    const QString notOpen = QString::fromUtf8(kNotOpenText);
    if (!m_open) {
        _reportSkip(QStringLiteral("insertMessage"));
        co_return notOpen;
    }
    // The not-open text goes in as the closed result, so that a store found closed only after
    // queueing gives the same answer as the check above.
    QCoro::Task<std::optional<QString>> task
        = _insertMessageJob(std::move(contactId), std::move(message), notOpen);
    const std::optional<QString> error = co_await std::move(task);
    // A closed store is an answer for the caller but not a write error, so it is left out of the
    // report.
    if (error && *error != notOpen)
        reportWriteError(QStringLiteral("insertMessage"), *error);
    co_return error;
}

QCoro::Task<std::optional<QString>> MessageStore::_insertMessageJob(
    QString contactId, Message message, std::optional<QString> closedResult)
{
    // In the batch of the writes queued before it, when they are still waiting; the row and the
    // conversation's sort time go in together or not at all.
    WriteBatch::Op op;
    op.row = true;
    op.whenClosed = std::move(closedResult);
    // Shared between the write, which fills it when it runs, and _answeringMoved, which reads it
    // afterwards; neither can rely on this function's locals still being there.
    auto movedTo = std::make_shared<std::optional<QString>>();
    // Copied before the message is moved into the write below, because onIdTaken needs it as well.
    Message written = message;
    op.write = [contactId, message = std::move(message), movedTo](
                   SqlDatabase& db, std::atomic<quint64>& failedRows) -> std::optional<QString> {
        try {
            *movedTo = putMessageRow(db, contactId, message);
            // The sort time becomes this message's time whatever it was before. With no such
            // contact the statement changes no row and is not an error.
            db.run(
                "UPDATE OR REPLACE contacts SET sort_ts = ? WHERE id = ?", {millis(message.time), contactId});
            return std::nullopt;
        } catch (const DbError& e) {
            // Counted so that incoming messages queued with an older fence see that a row was lost
            // before them.
            ++failedRows;
            return e.text();
        }
    };
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return _answeringMoved(std::move(task), std::move(contactId), std::move(written), std::move(movedTo));
}

QCoro::Task<std::optional<QString>> MessageStore::_answeringMoved(QCoro::Task<std::optional<QString>> write,
    QString contactId, Message message, std::shared_ptr<std::optional<QString>> movedTo)
{
    // The slot may be read only after this wait: until the write has run it is empty, and a moved
    // id would go unnoticed.
    std::optional<QString> error = co_await std::move(write);
    if (*movedTo && onIdTaken)
        onIdTaken(contactId, message, **movedTo);
    co_return error;
}

QCoro::Task<std::optional<QString>> MessageStore::insertIncoming(
    QString contactId, Message message, int unread)
{
    if (!m_open) {
        _reportSkip(QStringLiteral("insertIncoming"));
        // Answers with an error text, not nullopt, so that the caller does not take the message
        // for stored.
        return readyTask(std::optional<QString>(QString::fromUtf8(kNotOpenText)));
    }
    // In its batch's transaction, under a savepoint of its own: all of it is stored or none of it.
    WriteBatch::Op op;
    op.row = true;
    auto movedTo = std::make_shared<std::optional<QString>>();
    Message written = message;
    // The fence is copied when the message is queued, not when it runs, so a failure in between
    // shows as a difference.
    op.write = [contactId, message = std::move(message), unread, movedTo, fence = m_incomingFence](
                   SqlDatabase& db, std::atomic<quint64>& failedRows) -> std::optional<QString> {
        // Suppose two messages are queued with fence 4. The first fails and the count becomes 5;
        // the second finds 5 instead of 4, is refused and makes it 6. A message then passes only
        // if it was queued with fence 6.
        if (failedRows.load() != fence) {
            ++failedRows;
            return QStringLiteral("held back: a message before it was not stored");
        }
        try {
            *movedTo = putMessageRow(db, contactId, message);
            // The unread count is stored as the total handed in, not added to the old one.
            db.run("UPDATE OR REPLACE contacts SET sort_ts = ?, unread = ? WHERE id = ?",
                {millis(message.time), unread, contactId});
            return std::nullopt;
        } catch (const DbError& e) {
            ++failedRows;
            return e.text();
        }
    };
    // Bound to a local first: a task built as a temporary argument of a coroutine is not safe with
    // every compiler.
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    task = _answeringMoved(std::move(task), std::move(contactId), std::move(written), std::move(movedTo));
    return reportedRefusal(QStringLiteral("insertIncoming"), std::move(task));
}

// Sets the status unconditionally, so it can also lower it; upgradeStatusByWire is the one that
// only raises.
QCoro::Task<void> MessageStore::updateMessageStatus(QString contactId, QString id, MessageStatus status)
{
    if (!m_open)
        return readyTask();
    WriteBatch::Op op = statementsWrite([contactId, id, status](SqlDatabase& db) {
        db.run("UPDATE OR REPLACE messages SET status = ? WHERE contact_id = ? AND id = ?",
            {qint64(status), contactId, id});
    });
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return throwIfRefused(std::move(task));
}

QCoro::Task<void> MessageStore::upgradeStatusByWire(QString contactId, QString wireId, MessageStatus status)
{
    if (!m_open)
        return readyTask();
    WriteBatch::Op op = statementsWrite([contactId, wireId, status](SqlDatabase& db) {
        // One still sending stays in the outbox until every device of the peer has it.
        db.run("UPDATE OR REPLACE messages SET status = ? WHERE contact_id = ? AND mine = 1 AND wire_id = ? "
               "AND status < ? AND status <> ?",
            {qint64(status), contactId, wireId, qint64(status), qint64(MessageStatus::sending)});
    });
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return throwIfRefused(std::move(task));
}

// Fills server_id on a received message so that wireOfRelayId can later find its wire id. The
// sender is matched by sender_id or through the account of the conversation's contact. A relay id
// already noted is kept, since only a NULL is filled.
QCoro::Task<void> MessageStore::noteRelayId(QString from, QString wireId, QString relayId)
{
    if (!m_open)
        co_return;
    WriteBatch::Op op;
    op.write = [from, wireId, relayId](SqlDatabase& db, std::atomic<quint64>&) -> std::optional<QString> {
        try {
            db.run("UPDATE messages SET server_id = ? WHERE wire_id = ? AND mine = 0 AND server_id IS NULL "
                   "AND (sender_id = ? OR contact_id IN (SELECT id FROM contacts WHERE account_id = ?))",
                {relayId, wireId, from, from});
        } catch (const DbError&) {
            // Only a receipt sent again at a redelivery depends on it.
        }
        return std::nullopt;
    };
    const std::optional<QString> refused = co_await batchedWrite(m_executor, m_core, std::move(op));
    Q_UNUSED(refused);
}

// Finds the wire id of a received message from the relay id that noteRelayId stored, or nullopt
// when there is none.
QCoro::Task<std::optional<QString>> MessageStore::wireOfRelayId(QString from, QString relayId)
{
    return onDb(std::optional<QString>(), [from, relayId](SqlDatabase& db) -> std::optional<QString> {
        // A redelivery follows its first delivery closely: the newest rows are looked at only.
        std::vector<QVariantMap> rows;
        try {
            // The limit counts back from the highest rowid: with a highest of 1000 and a lookback
            // of 50, rows 951 to 1000 are searched. The left join keeps messages without a contact
            // row, which can still match by sender_id.
            rows = db.query("SELECT m.wire_id AS w FROM messages m LEFT JOIN contacts c ON c.id = "
                            "m.contact_id WHERE m.rowid > (SELECT IFNULL(MAX(rowid), 0) FROM messages) - ? "
                            "AND m.server_id = ? AND m.mine = 0 AND m.wire_id IS NOT NULL "
                            "AND (m.sender_id = ? OR c.account_id = ?) LIMIT 1",
                {qint64(kRelayIdLookback), relayId, from, from});
        } catch (const DbError&) {
            return std::nullopt; // the receipt is not sent again; nothing else depends on it
        }
        if (rows.empty())
            return std::nullopt;
        return rows.front().value(QStringLiteral("w")).toString();
    });
}

QCoro::Task<void> MessageStore::updateMessageText(QString contactId, QString id, QString text)
{
    return onDbVoid([contactId, id, text](SqlDatabase& db) {
        db.run("UPDATE messages SET body = ?, edited = 1 WHERE contact_id = ? AND id = ?",
            {text, contactId, id});
    });
}

QCoro::Task<void> MessageStore::setReaction(QString contactId, QString id, std::optional<QString> reaction)
{
    return onDbVoid([contactId, id, reaction](SqlDatabase& db) {
        db.run("UPDATE messages SET reaction = ? WHERE contact_id = ? AND id = ?",
            {optionalValue(reaction), contactId, id});
    });
}

// Replaces the whole stored map, so the caller passes all the reactions and not just the changed
// one.
QCoro::Task<void> MessageStore::setReactionsBy(
    QString contactId, QString id, QMap<QString, QString> reactions)
{
    // Stays an unset QVariant for an empty map, instead of the text of an empty object.
    QVariant value;
    if (!reactions.isEmpty()) {
        Json object = Json::object();
        for (auto it = reactions.cbegin(); it != reactions.cend(); ++it)
            object[it.key().toStdString()] = it.value().toStdString();
        value = jsonText(object);
    }
    return onDbVoid([contactId, id, value](SqlDatabase& db) {
        db.run(
            "UPDATE messages SET reactions_by = ? WHERE contact_id = ? AND id = ?", {value, contactId, id});
    });
}

QCoro::Task<void> MessageStore::setReadBy(QString contactId, QString id, QSet<QString> readBy)
{
    QVariant value;
    if (!readBy.isEmpty()) {
        Json array = Json::array();
        // A QSet has no fixed order, so equal sets can give different texts; compare the parsed
        // members, not the column.
        for (const QString& member : readBy)
            array.push_back(member.toStdString());
        value = jsonText(array);
    }
    return onDbVoid([contactId, id, value](SqlDatabase& db) {
        db.run("UPDATE messages SET read_by = ? WHERE contact_id = ? AND id = ?", {value, contactId, id});
    });
}

QCoro::Task<void> MessageStore::markReadReceiptSent(QString contactId, QString id)
{
    if (!m_open)
        return readyTask();
    WriteBatch::Op op = statementsWrite([contactId, id](SqlDatabase& db) {
        db.run("UPDATE OR REPLACE messages SET read_receipt_sent = 1 WHERE contact_id = ? AND id = ?",
            {contactId, id});
    });
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return throwIfRefused(std::move(task));
}

// Changes only the columns given a value; nullopt means leave as it is, so this cannot clear a
// column.
QCoro::Task<void> MessageStore::updateMediaPath(QString contactId, QString id, std::optional<QString> path,
    std::optional<QString> blobId, std::optional<QString> mediaKey)
{
    // Without this the statement would have an empty SET list, which is a syntax error.
    if (!path && !blobId && !mediaKey)
        return readyTask();
    return onDbVoid([contactId, id, path, blobId, mediaKey](SqlDatabase& db) {
        // Only fixed column names are chosen here, never outside text.
        QByteArray sql = "UPDATE messages SET ";
        std::vector<QVariant> values;
        // Appends the column and its value together, which keeps placeholders and values in step.
        // Path and key alone give "SET media_path = ?, media_key = ?" with two values.
        auto add = [&](const char* column, const std::optional<QString>& value) {
            if (!value)
                return;
            if (!values.empty())
                sql += ", ";
            sql += column;
            sql += " = ?";
            values.push_back(*value);
        };
        add("media_path", path);
        add("blob_id", blobId);
        add("media_key", mediaKey);
        sql += " WHERE contact_id = ? AND id = ?";
        // The key values come last because their placeholders follow the SET list.
        values.push_back(contactId);
        values.push_back(id);
        db.run(sql.constData(), values);
    });
}

// Empties the message but keeps its row, marked as viewed. The body becomes an empty text because
// its column is NOT NULL, while the media columns accept NULL.
QCoro::Task<void> MessageStore::burnMessage(QString contactId, QString id)
{
    return onDbVoid([contactId, id](SqlDatabase& db) {
        db.run("UPDATE messages SET viewed = 1, body = '', media_path = NULL, media_key = NULL "
               "WHERE contact_id = ? AND id = ?",
            {contactId, id});
    });
}

QCoro::Task<void> MessageStore::deleteMessage(QString contactId, QString id)
{
    return onDbVoid([contactId, id](SqlDatabase& db) {
        db.run("DELETE FROM messages WHERE contact_id = ? AND id = ?", {contactId, id});
    });
}

// Removes the conversation's messages only; the contact row keeps its unread count and sort time.
QCoro::Task<void> MessageStore::clearMessages(QString contactId)
{
    return onDbVoid(
        [contactId](SqlDatabase& db) { db.run("DELETE FROM messages WHERE contact_id = ?", {contactId}); });
}

QCoro::Task<void> MessageStore::purgeExpiredMessages(qint64 now)
{
    return onDbVoid([now](SqlDatabase& db) {
        // An expires_at of 0, the column's default, means no expiry. The first condition spares
        // those rows and also lets SQLite use the partial index kIndexExpires, which has the same
        // condition. The limit is inclusive: at 1000, a message expiring at 1000 goes and one at
        // 1001 stays.
        db.run("DELETE FROM messages WHERE expires_at > 0 AND expires_at <= ?", {now});
    });
}
