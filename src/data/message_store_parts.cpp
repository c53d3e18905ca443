#include "data/message_store_parts.h"

#include "core/json.h"
#include "data/message_rows.h"
#include "data/sql_database.h"
#include "data/stored_time.h"

#include <QDateTime>

#include <sodium.h>

#include <array>
#include <iterator>
#include <stdexcept>

namespace storeparts {

// On the database's thread. The writes run first without savepoints: with one open, the library
// copies every page a write changes before it changes it, and the cipher encrypts each copy, which
// costs more than the whole commit. Should a write be refused, what the batch wrote is rolled back
// and the batch runs again from its start, each write under a savepoint of its own, so that the
// refused one leaves the others written. A statement that could stop half-way keeps such a copy
// too (a statement journal) inside a transaction; so the batched writes use none: an UPDATE whose
// columns all have defaults and are never given NULL is written "UPDATE OR REPLACE", which cannot
// stop half-way and changes nothing else (no unique index holds those columns).
std::vector<std::optional<QString>> runBatch(
    WriteBatch& batch, SqlDatabase& db, std::atomic<quint64>& failedRows)
{
    std::vector<WriteBatch::Op> ops; // taken so far, in the order they joined
    std::vector<std::optional<QString>> errors;
    try {
        std::optional<SqlTransaction> transaction(std::in_place, db);
        bool oneByOne = false;
        size_t next = 0;
        for (;;) {
            if (next == ops.size()) {
                std::vector<WriteBatch::Op> more = batch.take();
                if (more.empty())
                    break;
                std::move(more.begin(), more.end(), std::back_inserter(ops));
                errors.resize(ops.size());
            }
            WriteBatch::Op& op = ops[next];
            if (!oneByOne) {
                // A refusal here counts nothing: the write runs again below and counts there.
                std::atomic<quint64> unchanged(failedRows.load());
                if (op.write(db, unchanged)) {
                    oneByOne = true;
                    transaction.reset();
                    transaction.emplace(db);
                    next = 0;
                } else {
                    ++next;
                }
                continue;
            }
            db.run("SAVEPOINT batch_write");
            errors[next] = op.write(db, failedRows);
            if (errors[next])
                db.run("ROLLBACK TO batch_write");
            db.run("RELEASE batch_write");
            ++next;
        }
        transaction->commit();
    } catch (...) {
        // Nothing of the batch is stored: what was not refused already is refused now, and so is
        // what joined and was not run.
        for (WriteBatch::Op& op : batch.take(true))
            ops.push_back(std::move(op));
        errors.resize(ops.size());
        QString text = QStringLiteral("write failed");
        try {
            throw;
        } catch (const DbError& e) {
            text = e.text();
        } catch (const std::exception& e) {
            text = QString::fromUtf8(e.what());
        } catch (...) {
        }
        for (size_t i = 0; i < errors.size(); ++i) {
            if (errors[i])
                continue;
            errors[i] = text;
            if (ops[i].row)
                ++failedRows;
        }
    }
    return errors;
}

QCoro::Task<void> throwIfRefused(QCoro::Task<std::optional<QString>> write)
{
    const std::optional<QString> error = co_await std::move(write);
    if (error)
        throw std::runtime_error(error->toStdString());
}

std::optional<QString> putMessageRow(SqlDatabase& db, const QString& contactId, const Message& message)
{
    SqlStatement& insert = db.prepared(kInsertMessagePlain.constData());
    bindMessage(insert, contactId, message);
    try {
        eachRow(insert, [] {});
        return std::nullopt;
    } catch (const DbError& error) {
        if (error.code() != kPrimaryKeyConflict && error.code() != kUniqueConflict)
            throw;
    }
    const bool same = !db.query("SELECT 1 FROM messages WHERE contact_id = ? AND id = ? AND mine = ? AND "
                                "wire_id IS ? AND (wire_id IS NOT NULL OR ts = ?)",
                             {contactId, message.id, qint64(message.mine ? 1 : 0),
                                 message.wireId ? QVariant(*message.wireId) : QVariant(),
                                 storedtime::toMillis(message.time)})
                           .empty();
    if (same) {
        db.run(kDeleteMessage, {contactId, message.id});
        SqlStatement& again = db.prepared(kInsertMessagePlain.constData());
        bindMessage(again, contactId, message);
        eachRow(again, [] {});
        return std::nullopt;
    }
    for (;;) {
        std::array<unsigned char, 4> tag{};
        randombytes_buf(tag.data(), tag.size());
        Message moved = message;
        moved.id = message.id + QLatin1Char('-')
            + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(tag.data()), tag.size()).toHex());
        SqlStatement& again = db.prepared(kInsertMessagePlain.constData());
        bindMessage(again, contactId, moved);
        try {
            eachRow(again, [] {});
            return moved.id;
        } catch (const DbError& error) {
            if (error.code() != kPrimaryKeyConflict && error.code() != kUniqueConflict)
                throw;
        }
    }
}

QVariant optionalValue(const std::optional<QString>& value)
{
    return value ? QVariant(*value) : QVariant();
}

QVariant flag(bool value)
{
    return QVariant(qint64(value ? 1 : 0));
}

qint64 millis(const QDateTime& time)
{
    return storedtime::toMillis(time);
}

QString requiredString(const DbRow& row, const char* column)
{
    const QVariant value = row.value(QString::fromLatin1(column));
    if (value.typeId() != QMetaType::QString)
        storerows::badRow(column);
    return value.toString();
}

QString jsonText(const Json& value)
{
    return QString::fromUtf8(json::dump(value));
}

QList<DbRow> toList(std::vector<DbRow>&& rows)
{
    QList<DbRow> out;
    out.reserve(qsizetype(rows.size()));
    for (auto& row : rows)
        out.append(std::move(row));
    return out;
}

} // namespace storeparts
