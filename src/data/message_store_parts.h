// What the message store's source files share: the batch of writes, the worker-thread state, the
// jobs that reach it and the helpers of its rows. Private to those files.
#pragma once

#include "core/json.h"
#include "data/message_rows.h"
#include "data/message_store.h"
#include "data/message_store_schema.h"
#include "data/sql_database.h"

#include <QCoroTask>
#include <QDateTime>

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace storeparts {

// Message rows, status changes and session saves queued one after another are written by one job, in
// one transaction: one commit, with its page encryption, for a batch of writes rather than one for
// each. A write joins the last job queued while that job is such a batch that has not closed, so that
// nothing queued after it runs before it; the job takes the writes that join while it runs as well,
// and closes when it finds none left. Each write is stored or refused on its own: one refused leaves
// the others of its batch written (see runBatch).
struct WriteBatch {
    // Answers why the write was refused, none when it was done.
    using Write = std::function<std::optional<QString>(SqlDatabase& db, std::atomic<quint64>& failedRows)>;
    struct Op {
        Write write;
        bool row = false; // a message row: counted as refused when its batch is not stored
        // The answer when the database was closed before the write ran.
        std::optional<QString> whenClosed;
    };
    // A bound on what waits for one commit (and on the time the first of them waits).
    static constexpr size_t kMaxWrites = 256;
    std::mutex mutex;
    bool closed = false; // under the mutex: nothing joins any more
    size_t joined = 0; // under the mutex
    std::vector<Op> ops; // under the mutex: joined, not yet taken by the job
    // The caller's thread, once the job is done: one answer for each write, in the order they joined.
    std::vector<std::optional<QString>> errors;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiting;

    // On the database's thread: the writes that joined since the last call; closes the batch when
    // there are none (or, with `close`, in any case).
    std::vector<Op> take(bool close = false)
    {
        const std::lock_guard lock(mutex);
        std::vector<Op> taken = std::exchange(ops, {});
        closed = closed || close || taken.empty();
        return taken;
    }
};

struct BatchDone {
    std::shared_ptr<WriteBatch> batch;
    bool await_ready() const noexcept { return batch->done; }
    void await_suspend(std::coroutine_handle<> waiter) { batch->waiting.push_back(waiter); }
    void await_resume() const noexcept { }
};

std::vector<std::optional<QString>> runBatch(
    WriteBatch& batch, SqlDatabase& db, std::atomic<quint64>& failedRows);

// Joins the open batch or queues a new one (at the call); answers why the write was refused, none
// when it was done. A closed database writes nothing; each write answers its `whenClosed`. The
// writes of a batch hear back in the order they joined, as separate jobs would.
template <typename CoreT>
QCoro::Task<std::optional<QString>> batchedWrite(
    SerialExecutor& executor, std::shared_ptr<CoreT> core, WriteBatch::Op op)
{
    std::shared_ptr<WriteBatch> batch = core->tail;
    size_t index = 0;
    bool joined = false;
    if (batch) {
        const std::lock_guard lock(batch->mutex);
        if (!batch->closed && batch->joined < WriteBatch::kMaxWrites) {
            index = batch->joined++;
            batch->ops.push_back(std::move(op));
            joined = true;
        }
    }
    if (!joined) {
        batch = std::make_shared<WriteBatch>();
        batch->ops.push_back(std::move(op));
        batch->joined = 1;
        core->tail = batch;
        auto job = [core, batch]() -> std::vector<std::optional<QString>> {
            if (!core->db) {
                std::vector<std::optional<QString>> answers;
                for (WriteBatch::Op& closedOp : batch->take(true))
                    answers.push_back(std::move(closedOp.whenClosed));
                return answers;
            }
            core->leaveSearchCache();
            return runBatch(*batch, *core->db, core->failedMessageWrites);
        };
        auto finish = [core, batch](std::vector<std::optional<QString>> errors) {
            batch->errors = std::move(errors);
            batch->done = true;
            if (core->tail == batch)
                core->tail.reset();
            for (const std::coroutine_handle<> waiter : std::exchange(batch->waiting, {}))
                waiter.resume();
        };
        executor.post(std::move(job), std::move(finish));
    }
    BatchDone done{batch}; // a local: a temporary with a destructor inside co_await is not safe
    co_await done;
    co_return batch->errors.at(index);
}

QCoro::Task<void> throwIfRefused(QCoro::Task<std::optional<QString>> write);

// A write of `fn`'s statements for a batch: refused as a whole when one of them fails.
template <typename F> WriteBatch::Op statementsWrite(F fn)
{
    WriteBatch::Op op;
    op.write = [fn = std::move(fn)](SqlDatabase& db, std::atomic<quint64>&) -> std::optional<QString> {
        try {
            fn(db);
            return std::nullopt;
        } catch (const DbError& e) {
            return e.text();
        }
    };
    return op;
}

// The extended result codes of a key conflict (SQLITE_CONSTRAINT_PRIMARYKEY, _UNIQUE).
constexpr int kPrimaryKeyConflict = 1555;
constexpr int kUniqueConflict = 2067;

inline const QByteArray kMessageValues
    = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline const QByteArray kInsertMessageIgnore
    = QByteArray("INSERT OR IGNORE INTO messages (") + schema::kMessageColumns + ") VALUES " + kMessageValues;
// The same row written inside a bulk transaction, replacing a row with its key only when there is one.
inline const QByteArray kInsertMessagePlain
    = QByteArray("INSERT INTO messages (") + schema::kMessageColumns + ") VALUES " + kMessageValues;
constexpr auto kDeleteMessage = "DELETE FROM messages WHERE contact_id = ? AND id = ?";
constexpr auto kInsertContact = "INSERT OR REPLACE INTO contacts (id, nickname, handle, online, "
                                "account_id, unread, sort_ts) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr auto kInsertContactIgnore = "INSERT OR IGNORE INTO contacts (id, nickname, handle, online, "
                                      "account_id, unread, sort_ts) VALUES (?, ?, ?, ?, ?, ?, ?)";

// A message row put in: a plain insert (no statement journal, as a REPLACE keeps one inside a
// transaction; see seedAll). When a row has its key already, that row is the same message written
// again (same side, same wire id, and for a row without one the same time) and is replaced; any other
// row is kept, and this message goes in under a new id, which is answered.
std::optional<QString> putMessageRow(SqlDatabase& db, const QString& contactId, const Message& message);
QVariant optionalValue(const std::optional<QString>& value);
QVariant flag(bool value);
qint64 millis(const QDateTime& time);
QString requiredString(const DbRow& row, const char* column);
QString jsonText(const Json& value);
QList<DbRow> toList(std::vector<DbRow>&& rows);

using storerows::bindMessage;
using storerows::eachRow;
using storerows::messageSql;
using storerows::readMessages;

} // namespace storeparts

// Worker-thread state. Only jobs on the executor touch it (but for the batch of writes at the tail).
struct MessageStore::Core {
    std::unique_ptr<SqlDatabase> db;
    // "SELECT <every message column> FROM messages" for this file; a column it lacks reads as NULL.
    QByteArray selectMessages;
    // Searches read every index entry of a conversation. Between one search and the next (a query
    // typed letter by letter) those pages stay in a large cache; any other job brings the cache back
    // to its everyday size first.
    bool searchCache = false;
    // Message rows refused so far (written here, read by the caller's thread to fence session saves).
    std::atomic<quint64> failedMessageWrites = 0;
    // The caller's thread only: the last job queued, while it is a batch of writes (see WriteBatch).
    std::shared_ptr<storeparts::WriteBatch> tail;

    void enterSearchCache()
    {
        if (!searchCache)
            setCacheKib(SqlBulkCache::kBulkKib);
        searchCache = true;
    }
    void leaveSearchCache()
    {
        if (searchCache)
            setCacheKib(SqlBulkCache::kEverydayKib);
        searchCache = false;
    }

private:
    void setCacheKib(int kib)
    {
        // Only the speed of reads depends on it: a refusal leaves the cache as it was.
        try {
            db->exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kib).toUtf8().constData());
        } catch (const DbError&) {
        }
    }
};

// Neither of these is a coroutine: the job is queued at the call, in call order, and no lambda ever
// lives inside a coroutine frame. `fn` takes the connection, or the whole worker state.
template <typename R, typename F> QCoro::Task<R> MessageStore::onDb(R closedResult, F fn)
{
    if (!m_open)
        return readyTask(std::move(closedResult));
    m_core->tail.reset();
    return m_executor.run([core = m_core, closedResult = std::move(closedResult), fn = std::move(fn)]() -> R {
        if (!core->db)
            return closedResult;
        core->leaveSearchCache();
        if constexpr (std::is_invocable_v<F&, Core&>)
            return fn(*core);
        else
            return fn(*core->db);
    });
}

template <typename F> QCoro::Task<void> MessageStore::onDbVoid(F fn)
{
    if (!m_open)
        return readyTask();
    m_core->tail.reset();
    return m_executor.run([core = m_core, fn = std::move(fn)]() {
        if (!core->db)
            return;
        core->leaveSearchCache();
        if constexpr (std::is_invocable_v<F&, Core&>)
            fn(*core);
        else
            fn(*core->db);
    });
}
