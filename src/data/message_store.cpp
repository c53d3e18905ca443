#include "data/message_store.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/json.h"
#include "core/private_folder.h"
#include "data/conversation_loader.h"
#include "data/file_errors.h"
#include "data/message_rows.h"
#include "data/message_store_schema.h"
#include "data/sql_database.h"
#include "data/stored_time.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <coroutine>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace {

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

QCoro::Task<void> throwIfRefused(QCoro::Task<std::optional<QString>> write)
{
    const std::optional<QString> error = co_await std::move(write);
    if (error)
        throw std::runtime_error(error->toStdString());
}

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

} // namespace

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
    std::shared_ptr<WriteBatch> tail;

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

using storerows::bindMessage;
using storerows::eachRow;
using storerows::messageSql;
using storerows::readMessages;

namespace {

constexpr std::array<const char*, 4> kSuffixes = {"", "-wal", "-shm", "-journal"};
constexpr auto kAsideMark = ".aside.";

// The extended result codes of a key conflict (SQLITE_CONSTRAINT_PRIMARYKEY, _UNIQUE).
constexpr int kPrimaryKeyConflict = 1555;
constexpr int kUniqueConflict = 2067;

const QByteArray kMessageValues
    = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const QByteArray kInsertMessageIgnore
    = QByteArray("INSERT OR IGNORE INTO messages (") + schema::kMessageColumns + ") VALUES " + kMessageValues;
// The same row written inside a bulk transaction, replacing a row with its key only when there is one.
const QByteArray kInsertMessagePlain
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

SecretBytes takeKey(QString& key)
{
    QByteArray utf8 = key.toUtf8();
    // Overwrite the caller's copy of the text as well; QString shares, so detach first.
    key.detach();
    std::fill(key.begin(), key.end(), QChar(u'0'));
    key.clear();
    return SecretBytes::takeFrom(utf8);
}

// A copy of a secret text for a job, the caller's copy overwritten as takeKey does.
QString takeText(QString& text)
{
    QString copy(text.constData(), text.size());
    text.detach();
    std::fill(text.begin(), text.end(), QChar(u'0'));
    text.clear();
    return copy;
}

// --- path and set-aside ---

// Moves the database and every companion that exists to their ".aside.<ms>" names, all or none.
// Returns an error text when the move could not be completed (what was moved is moved back).
std::optional<QString> setAside(const QString& path, qint64 stampMs)
{
    const QString stamp = QString::number(stampMs);
    QList<QPair<QString, QString>> moved;
    for (const char* suffix : kSuffixes) {
        const QString from = path + QString::fromLatin1(suffix);
        if (!QFileInfo::exists(from))
            continue;
        const QString to = from + QLatin1String(kAsideMark) + stamp;
        QFile file(from);
        if (!file.rename(to)) {
            for (auto it = moved.crbegin(); it != moved.crend(); ++it)
                QFile::rename(it->second, it->first);
            return QStringLiteral("could not move %1 aside: %2").arg(fileLabel(from), file.errorString());
        }
        moved.append({from, to});
    }
    return std::nullopt;
}

// The stamps of the files set aside from `path`, newest first.
QList<qint64> asideStamps(const QString& path)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QLatin1String(kAsideMark);
    QList<qint64> stamps;
    const QStringList names = info.dir().entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 stamp = name.mid(prefix.size()).toLongLong(&ok);
        if (ok)
            stamps.append(stamp);
    }
    std::sort(stamps.begin(), stamps.end(), std::greater<>());
    return stamps;
}

// A move of the database with its companions is a series of renames, the database first. A crash in
// between leaves companions without their database, and the library would take a log it finds at
// the database's old name for that of the next database opened there, and drop it: the newest
// messages of the moved file would be lost. So before anything is opened, such companions follow
// their database.
void finishInterruptedMoves(const QString& path, const QString& legacyPath)
{
    // Set aside: the database went to "<path>.aside.<ms>", a companion stayed at "<path><suffix>".
    if (!QFileInfo::exists(path)) {
        const QList<qint64> stamps = asideStamps(path);
        for (const char* suffix : kSuffixes) {
            const QString companion = path + QString::fromLatin1(suffix);
            if (*suffix == 0 || !QFileInfo::exists(companion))
                continue;
            for (const qint64 stamp : stamps) {
                const QString target = companion + QLatin1String(kAsideMark) + QString::number(stamp);
                if (QFileInfo::exists(target))
                    continue;
                QFile::rename(companion, target);
                break;
            }
        }
    }
    // Moved in from the earlier folder: the database arrived, a companion stayed behind.
    if (legacyPath != path && QFileInfo::exists(path) && !QFileInfo::exists(legacyPath)) {
        for (const char* suffix : kSuffixes) {
            const QString from = legacyPath + QString::fromLatin1(suffix);
            const QString to = path + QString::fromLatin1(suffix);
            if (*suffix != 0 && QFileInfo::exists(from) && !QFileInfo::exists(to))
                QFile::rename(from, to);
        }
    }
}

// The version handshake: create or upgrade, then stamp the current version, in one transaction.
void prepareSchema(SqlDatabase& db)
{
    SqlTransaction transaction(db);
    const int version = db.userVersion();
    if (version == 0)
        MessageStore::_onCreate(db);
    else if (version < MessageStore::kSchemaVersion)
        MessageStore::_onUpgrade(db, version);
    if (version != MessageStore::kSchemaVersion)
        db.setUserVersion(MessageStore::kSchemaVersion);
    transaction.commit();
}

// The tables and columns that came without a version step (see kLateTables): added when missing.
void addLateSchema(SqlDatabase& db)
{
    for (const char* statement : schema::kLateTables)
        db.exec(statement);
    for (const auto& [table, definition] : schema::kLateColumns) {
        const QByteArray pragma = QByteArray("PRAGMA table_info(") + table + ")";
        const QString name = QString::fromLatin1(definition).section(QLatin1Char(' '), 0, 0);
        bool present = false;
        for (const DbRow& column : db.query(pragma.constData()))
            present = present || column.value(QStringLiteral("name")).toString() == name;
        if (!present)
            db.exec((QByteArray("ALTER TABLE ") + table + " ADD COLUMN " + definition).constData());
    }
}

// Opens and prepares the file. When it fails, `unusable` says whether the file itself is at fault
// (it cannot be read under this key, or its schema cannot be brought up to date), so that a new
// file in its place is the way forward; otherwise the fault lies around the file and the file stays.
// A raw key that does not open the file (the file was set aside and made anew since, or the item is
// damaged) is passed over for the passphrase; `usedRawKey` says which opened it.
std::unique_ptr<SqlDatabase> openPrepared(const QString& path, const SecretBytes& key,
    const SecretBytes& rawKey, QStringList& healed, bool& unusable, bool& usedRawKey)
{
    unusable = false;
    usedRawKey = false;
    std::unique_ptr<SqlDatabase> db;
    if (!rawKey.isEmpty() && QFileInfo(path).size() > 0) {
        try {
            db = SqlDatabase::openWithRawKey(path, rawKey);
            usedRawKey = true;
        } catch (const DbError& error) {
            if (error.meansEnvironment())
                throw;
        }
    }
    try {
        if (!db)
            db = SqlDatabase::open(path, key);
    } catch (const DbError& error) {
        unusable = error.meansNotADatabase();
        throw;
    }
    try {
        prepareSchema(*db);
        addLateSchema(*db);
        healed = MessageStore::_healSchema(*db);
    } catch (const DbError& error) {
        unusable = !error.meansEnvironment();
        throw;
    }
    return db;
}

void removeGroup(SqlDatabase& db, const QString& gid)
{
    db.run("DELETE FROM groups WHERE gid = ?", {gid});
    db.run("DELETE FROM group_members WHERE gid = ?", {gid});
}

} // namespace

// --- file and schema ---

std::pair<QString, bool> MessageStore::_resolveDesktopPath(const QString& dataDir, const QString& legacyDir)
{
    private_folder::make(dataDir, false); // an error shows up later, at the open
    const QString path = QDir(dataDir).filePath(QString::fromLatin1(kFileName));
    if (QFileInfo::exists(path))
        return {path, false};
    const QString oldPath = QDir(legacyDir).filePath(QString::fromLatin1(kFileName));
    if (!QFileInfo::exists(oldPath))
        return {path, false};
    // The file moves with its companions or not at all: a log left behind would be lost to it.
    QList<QPair<QString, QString>> moved;
    for (const char* suffix : kSuffixes) {
        const QString from = oldPath + QString::fromLatin1(suffix);
        const QString to = path + QString::fromLatin1(suffix);
        if (!QFileInfo::exists(from))
            continue;
        if (!QFile::rename(from, to)) {
            for (auto it = moved.crbegin(); it != moved.crend(); ++it)
                QFile::rename(it->second, it->first);
            if (!QFileInfo::exists(path) && QFileInfo::exists(oldPath))
                return {oldPath, false}; // opened where it is
            return {path, false};
        }
        moved.append({from, to});
    }
    return {path, true};
}

void MessageStore::_onCreate(SqlDatabase& db)
{
    for (const char* statement : schema::kCreate)
        db.exec(statement);
}

void MessageStore::_onUpgrade(SqlDatabase& db, int oldVersion)
{
    for (const auto& step : schema::kUpgrades) {
        if (step.version <= oldVersion)
            continue;
        for (const char* statement : step.statements)
            db.exec(statement);
    }
}

QStringList MessageStore::_healSchema(SqlDatabase& db)
{
    // Outside any transaction, one statement at a time; a failure means the column is there.
    QStringList added;
    for (const auto& column : schema::kHealColumns) {
        const QByteArray sql = QByteArray("ALTER TABLE ") + column.table + " ADD COLUMN " + column.definition;
        try {
            db.exec(sql.constData());
            added.append(QStringLiteral("added missing %1.%2")
                             .arg(QString::fromLatin1(column.table), QString::fromLatin1(column.definition)));
        } catch (const DbError&) {
        }
    }
    // An index only speeds reads up: a file that cannot take one stays usable without it.
    for (const char* index : schema::kHealIndexes) {
        try {
            db.exec(index);
        } catch (const DbError&) {
        }
    }
    return added;
}

// --- the raw key item ---

namespace {

// The item: the raw key and a check of it against the passphrase, in hex, "<key>.<check>".
constexpr qsizetype kRawKeyCheckBytes = 16;

QByteArray rawKeyCheck(const SecretBytes& rawKey, const SecretBytes& passphrase)
{
    QByteArray check(kRawKeyCheckBytes, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(check.data()), size_t(check.size()),
        passphrase.data(), size_t(passphrase.size()), rawKey.data(), size_t(rawKey.size()));
    return check;
}

} // namespace

QString MessageStore::_rawKeyItem(const SecretBytes& rawKey, const SecretBytes& passphrase)
{
    return codec::hex(rawKey.view()) + QLatin1Char('.') + codec::hex(rawKeyCheck(rawKey, passphrase));
}

SecretBytes MessageStore::_rawKeyOfItem(const QString& item, const SecretBytes& passphrase)
{
    const qsizetype dot = item.indexOf(QLatin1Char('.'));
    if (dot != 2 * SqlDatabase::kRawKeyBytes || item.size() != dot + 1 + 2 * kRawKeyCheckBytes
        || passphrase.isEmpty())
        return {};
    QByteArray keyHex = item.left(dot).toLatin1();
    QByteArray keyBytes = QByteArray::fromHex(keyHex);
    std::fill(keyHex.begin(), keyHex.end(), '0');
    const SecretBytes rawKey = SecretBytes::takeFrom(keyBytes);
    const QByteArray check = QByteArray::fromHex(item.mid(dot + 1).toLatin1());
    if (rawKey.size() != SqlDatabase::kRawKeyBytes || check.size() != kRawKeyCheckBytes
        || sodium_memcmp(check.constData(), rawKeyCheck(rawKey, passphrase).constData(), size_t(check.size()))
            != 0)
        return {};
    return rawKey;
}

// --- lifecycle ---

MessageStore::MessageStore(QString dataDir, QString legacyDir)
    : m_dataDir(std::move(dataDir))
    , m_legacyDir(std::move(legacyDir))
    , m_core(std::make_shared<Core>())
{
    if (m_dataDir.isEmpty())
        m_dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (m_legacyDir.isEmpty())
        m_legacyDir = QDir(m_dataDir).filePath(QStringLiteral("databases"));
}

MessageStore::~MessageStore()
{
    m_executor.waitForIdle();
    m_core->db.reset();
}

namespace {

struct OpenOutcome {
    QString path;
    bool alreadyOpen = false;
    bool existed = false;
    bool migrated = false;
    bool wasReset = false;
    std::optional<QString> openError;
    QStringList healed;
    std::exception_ptr failure;
    std::optional<QString> rawKeyItem; // to keep for the next open
};

// After a passphrase open: the raw key it derived, proven on a second connection before it is
// offered for keeping.
std::optional<QString> rawKeyItemFor(SqlDatabase& db, const SecretBytes& passphrase)
{
    const SecretBytes rawKey = db.deriveRawKey(passphrase);
    if (rawKey.isEmpty())
        return std::nullopt;
    try {
        SqlDatabase::openWithRawKey(db.path(), rawKey);
    } catch (const DbError&) {
        return std::nullopt;
    }
    return MessageStore::_rawKeyItem(rawKey, passphrase);
}

// Runs on the database thread: resolve the path, open, and set an unusable file aside once.
OpenOutcome openOnWorker(std::unique_ptr<SqlDatabase>& slot, QByteArray& selectMessages,
    const SecretBytes& passphrase, const QString& rawKeyItem, const QString& dataDir,
    const QString& legacyDir, qint64 stamp)
{
    const SecretBytes rawKey = MessageStore::_rawKeyOfItem(rawKeyItem, passphrase);
    bool usedRawKey = false;
    OpenOutcome out;
    // Only for a file that was there before: making a new one (a new account, a linked device) does
    // not wait for the derivation as well; the next start derives it.
    const auto keepRawKey = [&] {
        if (slot && !usedRawKey && out.existed && !out.wasReset)
            out.rawKeyItem = rawKeyItemFor(*slot, passphrase);
    };
    if (slot) {
        out.alreadyOpen = true;
        return out;
    }
    const QString fileName = QString::fromLatin1(MessageStore::kFileName);
    finishInterruptedMoves(QDir(dataDir).filePath(fileName), QDir(legacyDir).filePath(fileName));
    const auto [path, migrated] = MessageStore::_resolveDesktopPath(dataDir, legacyDir);
    out.path = path;
    out.migrated = migrated;
    out.existed = QFileInfo::exists(out.path);
    bool unusable = false;
    try {
        slot = openPrepared(out.path, passphrase, rawKey, out.healed, unusable, usedRawKey);
        selectMessages = storerows::selectMessagesFor(*slot);
        keepRawKey();
        return out;
    } catch (const DbError& error) {
        // A busy or locked file, a full disk or an I/O error is reported and the open can be tried
        // again later; only a file at fault itself is set aside.
        if (!unusable) {
            slot.reset();
            out.failure = std::current_exception();
            return out;
        }
        out.wasReset = true;
        out.openError = error.text();
    }
    if (const auto moveError = setAside(out.path, stamp)) {
        // Never delete a database that could not be moved out of the way: it stays for a later try.
        out.failure = std::make_exception_ptr(DbError(DbError::kCannotOpen, *moveError));
        return out;
    }
    try {
        // A new file: only the passphrase opens it.
        slot = openPrepared(out.path, passphrase, SecretBytes(), out.healed, unusable, usedRawKey);
        selectMessages = storerows::selectMessagesFor(*slot);
        keepRawKey();
    } catch (...) {
        slot.reset();
        out.failure = std::current_exception();
    }
    return out;
}

// An SQL expression: the number in `column` when it is `prefix` and digits (with `dashTail`, digits
// then "-" and anything), at most 16 digits and at most 2^53 - 1; NULL otherwise.
QByteArray counterArm(const char* column, const char* prefix, bool dashTail = false)
{
    const QByteArray c(column);
    const QByteArray start = QByteArray::number(qstrlen(prefix) + 1);
    const QByteArray digits = dashTail ? "(CASE WHEN instr(" + c + ", '-') > 0 THEN substr(" + c + ", "
            + start + ", instr(" + c + ", '-') - " + start + ") ELSE substr(" + c + ", " + start + ") END)"
                                       : "substr(" + c + ", " + start + ")";
    return "WHEN " + c + " GLOB '" + prefix + "[0-9]*' AND " + digits + " NOT GLOB '*[^0-9]*' AND length("
        + digits + ") <= 16 AND CAST(" + digits + " AS INTEGER) <= 9007199254740991 THEN CAST(" + digits
        + " AS INTEGER)";
}

// The first `columns` values of the statement's one row (-1 for NULL, or all -1 when it cannot be read:
// a damaged page leaves the counters to what the loaded messages hold, as before).
std::array<qint64, 2> largestOf(SqlDatabase& db, const QByteArray& sql, int columns = 1)
{
    std::array<qint64, 2> tops{-1, -1};
    try {
        SqlStatement& statement = db.prepared(sql.constData());
        if (statement.step()) {
            for (int i = 0; i < columns; ++i)
                tops[size_t(i)] = statement.isNull(i) ? -1 : statement.integer(i);
        }
        statement.reset();
        return tops;
    } catch (const DbError&) {
        return {-1, -1};
    }
}

// On the database thread: the largest counter numbers of every stored id, one pass over each index.
MessageStore::CounterTops readCounterTops(SqlDatabase& db)
{
    static const QByteArray ids = "SELECT MAX(CASE " + counterArm("id", "m") + " " + counterArm("id", "sys")
        + " END), MAX(CASE " + counterArm("id", "in") + " " + counterArm("id", "ss") + " END) FROM messages";
    static const QByteArray contacts = "SELECT MAX(CASE " + counterArm("id", "c") + " END) FROM contacts";
    static const QByteArray wires = "SELECT MAX(CASE " + counterArm("wire_id", "w", true)
        + " END) FROM messages WHERE wire_id GLOB 'w[0-9]*'";
    const std::array<qint64, 2> fromIds = largestOf(db, ids, 2);
    MessageStore::CounterTops tops;
    tops.local = std::max(fromIds[0], largestOf(db, contacts)[0]);
    tops.wire = std::max(fromIds[1], largestOf(db, wires)[0]);
    return tops;
}

// On the database thread: whether the database holds no conversation at all (a fresh account).
bool hasNoContacts(SqlDatabase& db)
{
    const auto rows = db.query("SELECT COUNT(*) AS n FROM contacts");
    return rows.empty() || rows.front().value(QStringLiteral("n")).toLongLong() == 0;
}

} // namespace

QCoro::Task<void> MessageStore::open(QString key, QString rawKeyItem)
{
    auto job = [core = m_core, passphrase = takeKey(key), rawKeyItem = takeText(rawKeyItem),
                   dataDir = m_dataDir, legacyDir = m_legacyDir, stamp = Clock::instance().nowMs()]() {
        return openOnWorker(
            core->db, core->selectMessages, passphrase, rawKeyItem, dataDir, legacyDir, stamp);
    };
    const quint64 generation = m_closeCount;
    m_core->tail.reset();
    auto task = m_executor.run(std::move(job));
    const OpenOutcome outcome = co_await std::move(task);

    if (outcome.alreadyOpen)
        co_return;
    m_rawKeyItemToKeep = outcome.rawKeyItem; // what an earlier open offered is no longer current
    m_path = outcome.path;
    m_existed = outcome.existed;
    m_migrated = m_migrated || outcome.migrated;
    if (outcome.wasReset) {
        m_wasReset = true;
        m_openError = outcome.openError;
    }
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    // A close() called while this open was on its way has the last word: its job ran after ours.
    if (generation != m_closeCount)
        co_return;
    m_open = true;
    for (const QString& report : outcome.healed)
        reportWriteError(QStringLiteral("heal_schema"), report);
}

struct MessageStore::StartOpened {
    OpenOutcome open;
    std::exception_ptr readFailure;
    bool empty = true;
    LoadedConversations loaded;
    MessageStore::CounterTops tops;
    quint64 closeCount = 0;
};

QCoro::Task<std::shared_ptr<MessageStore::StartOpened>> MessageStore::startOpen(
    std::function<QString()> deriveKey, QString rawKeyItem)
{
    auto job = [core = m_core, deriveKey = std::move(deriveKey), rawKeyItem = takeText(rawKeyItem),
                   dataDir = m_dataDir, legacyDir = m_legacyDir, stamp = Clock::instance().nowMs(),
                   closeCount = m_closeCount]() {
        auto out = std::make_shared<StartOpened>();
        out->closeCount = closeCount;
        try {
            QString key = deriveKey();
            const SecretBytes passphrase = takeKey(key);
            out->open = openOnWorker(
                core->db, core->selectMessages, passphrase, rawKeyItem, dataDir, legacyDir, stamp);
        } catch (...) {
            out->open.failure = std::current_exception();
        }
        if (out->open.alreadyOpen || out->open.failure || !core->db)
            return out;
        try {
            core->leaveSearchCache();
            out->empty = hasNoContacts(*core->db);
            if (!out->empty) {
                out->loaded = loadSummariesFrom(*core->db, core->selectMessages);
                out->tops = readCounterTops(*core->db);
            }
        } catch (...) {
            out->readFailure = std::current_exception();
        }
        return out;
    };
    m_core->tail.reset();
    return m_executor.run(std::move(job));
}

QCoro::Task<MessageStore::StartRead> MessageStore::finishStartOpen(std::shared_ptr<StartOpened> opened)
{
    StartRead read;
    if (opened->open.alreadyOpen) {
        // Opened by an earlier call: read as the separate calls would.
        read.empty = co_await isEmpty();
        if (!read.empty) {
            read.summaries = co_await loadConversationSummaries();
            read.tops = co_await counterTops();
        }
        co_return read;
    }
    m_rawKeyItemToKeep = opened->open.rawKeyItem;
    m_path = opened->open.path;
    m_existed = opened->open.existed;
    m_migrated = m_migrated || opened->open.migrated;
    if (opened->open.wasReset) {
        m_wasReset = true;
        m_openError = opened->open.openError;
    }
    if (opened->open.failure)
        std::rethrow_exception(opened->open.failure);
    // A close() called after the job was queued has the last word, as for open(): its job ran after
    // ours, and what was read does not count.
    if (opened->closeCount != m_closeCount)
        co_return read;
    m_open = true;
    for (const QString& report : opened->open.healed)
        reportWriteError(QStringLiteral("heal_schema"), report);
    if (opened->readFailure)
        std::rethrow_exception(opened->readFailure);
    read.empty = opened->empty;
    if (!read.empty) {
        m_damaged = opened->loaded.damaged;
        for (const QString& report : opened->loaded.reports)
            reportWriteError(QStringLiteral("loadConversations"), report);
        read.summaries = std::move(opened->loaded.conversations);
        read.tops = opened->tops;
    }
    co_return read;
}

QCoro::Task<void> MessageStore::discardStartOpen(std::shared_ptr<StartOpened> opened)
{
    // Opened by the job and not closed since: nobody else could have used it.
    if (!opened->open.alreadyOpen && !opened->open.failure && opened->closeCount == m_closeCount && !m_open)
        co_await close();
}

QCoro::Task<void> MessageStore::close()
{
    m_open = false;
    ++m_closeCount;
    m_core->tail.reset();
    return m_executor.run([core = m_core] {
        core->db.reset();
        core->searchCache = false;
    });
}

QCoro::Task<void> MessageStore::releaseCache()
{
    m_core->tail.reset();
    return m_executor.run([core = m_core] {
        if (core->db)
            core->db->releaseCache();
    });
}

QCoro::Task<void> MessageStore::reportingWriteError(
    QString operation, QCoro::Task<std::optional<QString>> task)
{
    const std::optional<QString> error = co_await std::move(task);
    if (error)
        reportWriteError(operation, *error);
}

QCoro::Task<std::optional<QString>> MessageStore::reportedRefusal(
    QString operation, QCoro::Task<std::optional<QString>> task)
{
    std::optional<QString> error = co_await std::move(task);
    if (error)
        reportWriteError(operation, *error);
    co_return error;
}

void MessageStore::reportWriteError(const QString& operation, const QString& error)
{
    if (!onWriteError)
        return;
    try {
        onWriteError(operation, error);
    } catch (...) {
        // The hook is diagnostics only; its failure must not become the operation's.
    }
}

void MessageStore::_reportSkip(const QString& operation)
{
    if (m_skipReported)
        return;
    m_skipReported = true;
    reportWriteError(operation, QString::fromUtf8(kNotOpenText));
}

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

// --- row mappings ---

Message MessageStore::_messageFromRow(const DbRow& row)
{
    return storerows::readMessage(row);
}

std::vector<QVariant> MessageStore::_contactRow(const Contact& contact, int unread, qint64 sortTs)
{
    return {contact.id, contact.nickname, contact.handle, flag(contact.online),
        optionalValue(contact.accountId), qint64(unread), sortTs};
}

QString MessageStore::_searchPattern(const QString& query)
{
    QString escaped = query;
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    escaped.replace(u'%', QStringLiteral("\\%"));
    escaped.replace(u'_', QStringLiteral("\\_"));
    return QStringLiteral("%") + escaped + QStringLiteral("%");
}

// --- messages, reading ---

namespace {

// Several statements over one view of the file, under one lock instead of one each.
class ReadTransaction {
public:
    explicit ReadTransaction(SqlDatabase& db)
        : m_db(db)
    {
        m_db.exec("BEGIN");
    }
    ~ReadTransaction()
    {
        try {
            m_db.exec("COMMIT");
        } catch (const DbError&) {
            // Ending a read cannot lose anything.
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    SqlDatabase& m_db;
};

constexpr auto kSearchHits = "SELECT rowid, ts FROM messages INDEXED BY idx_messages_search "
                             "WHERE contact_id = ? AND deleted = 0 AND view_once = 0 AND "
                             "(body LIKE ? ESCAPE '\\' OR media_name LIKE ? ESCAPE '\\') ORDER BY ts DESC";

// The hits of a search read from idx_messages_search alone, then their rows: the newest
// kSearchLimit by time, and by row order among messages of one time, as a walk over
// idx_messages_contact finds them. The search index orders messages of one time by their text, so
// every hit of the time the cut falls on is taken before they are put in order and cut. Nothing when
// the file has no search index.
std::optional<QList<Message>> searchByIndex(
    SqlDatabase& db, const QByteArray& selectMessages, const QString& contactId, const QString& pattern)
{
    SqlStatement* hits = nullptr;
    try {
        hits = &db.prepared(kSearchHits);
    } catch (const DbError&) {
        return std::nullopt;
    }
    struct Hit {
        qint64 ts;
        qint64 rowid;
    };
    std::vector<Hit> found;
    ReadTransaction read(db);
    hits->bindText(1, contactId).bindText(2, pattern).bindText(3, pattern);
    try {
        while (hits->step()) {
            const Hit hit{hits->integer(1), hits->integer(0)};
            if (qsizetype(found.size()) >= MessageStore::kSearchLimit && hit.ts != found.back().ts)
                break;
            found.push_back(hit);
        }
    } catch (...) {
        hits->reset();
        throw;
    }
    hits->reset();
    std::sort(found.begin(), found.end(),
        [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.rowid > b.rowid; });
    found.resize(std::min(found.size(), std::size_t(MessageStore::kSearchLimit)));

    SqlStatement& one = db.prepared(messageSql(selectMessages, "WHERE rowid = ?").constData());
    QList<Message> messages;
    messages.reserve(qsizetype(found.size()));
    for (const Hit& hit : found) {
        one.bindInt(1, hit.rowid);
        messages.append(readMessages(one));
    }
    return messages;
}

} // namespace

QCoro::Task<QList<Conversation>> MessageStore::loadConversations()
{
    auto task = onDb(LoadedConversations(),
        [](Core& core) { return loadConversationsFrom(*core.db, core.selectMessages); });
    LoadedConversations loaded = co_await std::move(task);
    m_damaged = loaded.damaged;
    for (const QString& report : loaded.reports)
        reportWriteError(QStringLiteral("loadConversations"), report);
    co_return std::move(loaded.conversations);
}

QCoro::Task<QList<Conversation>> MessageStore::loadConversationSummaries()
{
    auto task = onDb(
        LoadedConversations(), [](Core& core) { return loadSummariesFrom(*core.db, core.selectMessages); });
    LoadedConversations loaded = co_await std::move(task);
    m_damaged = loaded.damaged;
    for (const QString& report : loaded.reports)
        reportWriteError(QStringLiteral("loadConversations"), report);
    co_return std::move(loaded.conversations);
}

QCoro::Task<QList<ConversationPage>> MessageStore::loadPages(QStringList contactIds)
{
    auto task = onDb(LoadedPages(),
        [contactIds](Core& core) { return loadPagesFrom(*core.db, core.selectMessages, contactIds); });
    LoadedPages loaded = co_await std::move(task);
    co_return _takePages(std::move(loaded));
}

QList<ConversationPage> MessageStore::loadPagesNow(QStringList contactIds)
{
    if (!m_open)
        return {};
    m_core->tail.reset();
    LoadedPages loaded = m_executor.runAndWait([core = m_core, contactIds]() -> LoadedPages {
        if (!core->db)
            return LoadedPages();
        return loadPagesFrom(*core->db, core->selectMessages, contactIds);
    });
    return _takePages(std::move(loaded));
}

QList<ConversationPage> MessageStore::_takePages(LoadedPages loaded)
{
    // A conversation found damaged by the first read was reported then.
    for (qsizetype i = 0; i < loaded.damaged.size(); ++i) {
        if (m_damaged.contains(loaded.damaged[i]))
            continue;
        m_damaged.append(loaded.damaged[i]);
        reportWriteError(QStringLiteral("loadConversations"), loaded.reports.value(i));
    }
    return std::move(loaded.pages);
}

QCoro::Task<QList<Message>> MessageStore::loadOlderMessages(
    QString contactId, qint64 beforeTs, QString beforeId)
{
    return onDb(QList<Message>(), [contactId, beforeTs, beforeId](Core& core) {
        SqlStatement& page = core.db->prepared(messageSql(core.selectMessages,
            "WHERE contact_id = ? AND (ts < ? OR (ts = ? AND id < ?)) ORDER BY ts DESC, id DESC LIMIT 80")
                                                   .constData());
        page.bindText(1, contactId).bindInt(2, beforeTs).bindInt(3, beforeTs).bindText(4, beforeId);
        QList<Message> messages = readMessages(page, kPageSize);
        std::reverse(messages.begin(), messages.end());
        return messages;
    });
}

QCoro::Task<QList<Message>> MessageStore::loadAllMessages(QString contactId)
{
    return onDb(QList<Message>(), [contactId](Core& core) {
        SqlStatement& all = core.db->prepared(
            messageSql(core.selectMessages, "WHERE contact_id = ? ORDER BY ts ASC").constData());
        all.bindText(1, contactId);
        return readMessages(all);
    });
}

QCoro::Task<QList<QPair<qint64, Message>>> MessageStore::loadOwnSending(
    QString contactId, qint64 afterRow, int limit)
{
    return onDb(QList<QPair<qint64, Message>>(), [contactId, afterRow, limit](Core& core) {
        // Row numbers grow with each insert: their order is the order the messages were written in.
        SqlStatement& waiting = core.db->prepared(
            "SELECT rowid FROM messages WHERE contact_id = ? AND mine = 1 AND status = ? AND deleted = 0 "
            "AND wire_id IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?");
        waiting.bindText(1, contactId)
            .bindInt(2, int(MessageStatus::sending))
            .bindInt(3, afterRow)
            .bindInt(4, std::max(limit, 0));
        std::vector<qint64> rows;
        eachRow(waiting, [&] { rows.push_back(waiting.integer(0)); });
        SqlStatement& one = core.db->prepared(messageSql(core.selectMessages, "WHERE rowid = ?").constData());
        QList<QPair<qint64, Message>> out;
        out.reserve(qsizetype(rows.size()));
        for (const qint64 row : rows) {
            one.bindInt(1, row);
            for (Message& message : readMessages(one))
                out.append({row, std::move(message)});
        }
        return out;
    });
}

// Every picture, file and voice note with a path, not deleted and not view once, newest first, with
// its conversation's id; only the id, time, side and media fields of each are read.
QCoro::Task<QList<QPair<QString, Message>>> MessageStore::loadAllMediaMessages()
{
    return onDb(QList<QPair<QString, Message>>(), [](Core& core) {
        // With thousands of items, reading whole rows would cost several times as much.
        SqlStatement& media = core.db->prepared(
            "SELECT contact_id, id, ts, mine, media_kind, media_name, media_size, media_path, media_key "
            "FROM messages WHERE media_path IS NOT NULL AND media_path != '' AND deleted = 0 AND "
            "view_once = 0 AND media_kind IN (1, 2, 3) ORDER BY ts DESC");
        static_assert(int(MediaKind::image) == 1 && int(MediaKind::file) == 2 && int(MediaKind::voice) == 3);
        const auto optionalText = [&media](int column) {
            return media.isNull(column) ? std::optional<QString>()
                                        : std::optional<QString>(media.text(column));
        };
        QList<QPair<QString, Message>> out;
        eachRow(media, [&] {
            if (!media.isText(0) || !media.isText(1) || !media.isInteger(2))
                storerows::badRow(!media.isText(0) ? "contact_id" : !media.isText(1) ? "id" : "ts");
            auto& [contactId, m] = out.emplaceBack();
            contactId = media.text(0);
            m.id = media.text(1);
            m.time = storedtime::fromMillis(media.integer(2));
            m.mine = media.integer(3) == 1;
            m.mediaKind = MediaKind(media.integer(4));
            m.mediaName = optionalText(5);
            if (!media.isNull(6))
                m.mediaSize = media.integer(6);
            m.mediaPath = media.text(7);
            m.mediaKey = optionalText(8);
        });
        return out;
    });
}

QCoro::Task<QList<Message>> MessageStore::searchMessages(QString contactId, QString query)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return readyTask(QList<Message>());
    const QString pattern = _searchPattern(trimmed);
    if (!m_open)
        return readyTask(QList<Message>());
    // Not through onDb, which would bring the cache back to its everyday size.
    m_core->tail.reset();
    return m_executor.run([core = m_core, contactId, pattern]() -> QList<Message> {
        if (!core->db)
            return {};
        core->enterSearchCache();
        SqlDatabase& db = *core->db;
        if (auto found = searchByIndex(db, core->selectMessages, contactId, pattern))
            return std::move(*found);
        // A file without the search index (it could not be built) is searched row by row.
        SqlStatement& search = db.prepared(messageSql(core->selectMessages,
            "WHERE contact_id = ? AND deleted = 0 AND view_once = 0 AND (body LIKE ? ESCAPE '\\' OR "
            "media_name LIKE ? ESCAPE '\\') ORDER BY ts DESC LIMIT 200")
                                               .constData());
        search.bindText(1, contactId).bindText(2, pattern).bindText(3, pattern);
        return readMessages(search);
    });
}

QCoro::Task<void> MessageStore::warmSearch(QString contactId)
{
    if (!m_open)
        return readyTask();
    m_core->tail.reset();
    return m_executor.run([core = m_core, contactId]() {
        if (!core->db)
            return;
        core->enterSearchCache();
        try {
            SqlStatement& scan = core->db->prepared(
                "SELECT count(*) FROM messages INDEXED BY idx_messages_search WHERE contact_id = ? AND "
                "deleted = 0 AND view_once = 0 AND length(body) >= 0");
            scan.bindText(1, contactId);
            eachRow(scan, [] {});
        } catch (const DbError&) {
            // Only the speed of the next search depends on it.
        }
    });
}

QCoro::Task<std::optional<DbRow>> MessageStore::messageByWire(QString contactId, QString wireId)
{
    return onDb(std::optional<DbRow>(), [contactId, wireId](SqlDatabase& db) {
        const auto rows = db.query(
            "SELECT * FROM messages WHERE contact_id = ? AND wire_id = ? LIMIT 1", {contactId, wireId});
        return rows.empty() ? std::optional<DbRow>() : std::optional<DbRow>(rows.front());
    });
}

QCoro::Task<bool> MessageStore::hasWire(QString contactId, QString wireId, bool mine)
{
    return onDb(false, [contactId, wireId, mine](SqlDatabase& db) {
        try {
            SqlStatement& find = db.prepared(
                "SELECT 1 FROM messages WHERE wire_id = ? AND contact_id = ? AND mine = ? LIMIT 1");
            find.bindText(1, wireId).bindText(2, contactId).bindInt(3, mine ? 1 : 0);
            const bool found = find.step();
            find.reset();
            return found;
        } catch (const DbError&) {
            // Unreadable counts as not stored: a repeat shown twice is better than a message lost.
            return false;
        }
    });
}

QCoro::Task<std::pair<WireFingerprints, WireFingerprints>> MessageStore::wireFingerprints(QString contactId)
{
    using Sets = std::pair<WireFingerprints, WireFingerprints>;
    return onDb(Sets(), [contactId](SqlDatabase& db) {
        Sets sets;
        SqlStatement& ids
            = db.prepared("SELECT wire_id, mine FROM messages WHERE contact_id = ? AND wire_id IS NOT NULL");
        ids.bindText(1, contactId);
        eachRow(ids, [&] { (ids.integer(1) == 1 ? sets.second : sets.first).insert(ids.text(0)); });
        return sets;
    });
}

QCoro::Task<QStringList> MessageStore::mediaPathsFor(QString contactId)
{
    return onDb(QStringList(), [contactId](SqlDatabase& db) {
        QStringList paths;
        for (const auto& row : db.query("SELECT media_path FROM messages WHERE contact_id = ? AND "
                                        "media_path IS NOT NULL",
                 {contactId}))
            paths.append(row.value(QStringLiteral("media_path")).toString());
        return paths;
    });
}

QCoro::Task<qint64> MessageStore::mediaPathRefs(QString path)
{
    return onDb(qint64(0), [path](SqlDatabase& db) {
        const auto rows = db.query("SELECT COUNT(*) AS n FROM messages WHERE media_path = ?", {path});
        return rows.empty() ? qint64(0) : rows.front().value(QStringLiteral("n")).toLongLong();
    });
}

QCoro::Task<QList<DbRow>> MessageStore::loadExpiredMessages(qint64 now)
{
    return onDb(QList<DbRow>(), [now](SqlDatabase& db) {
        return toList(db.query("SELECT contact_id, id, media_path FROM messages WHERE expires_at > 0 AND "
                               "expires_at <= ?",
            {now}));
    });
}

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

QCoro::Task<std::optional<QString>> MessageStore::tryInsertMessage(QString contactId, Message message)
{
    const QString notOpen = QString::fromUtf8(kNotOpenText);
    if (!m_open) {
        _reportSkip(QStringLiteral("insertMessage"));
        co_return notOpen;
    }
    QCoro::Task<std::optional<QString>> task
        = _insertMessageJob(std::move(contactId), std::move(message), notOpen);
    const std::optional<QString> error = co_await std::move(task);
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
    auto movedTo = std::make_shared<std::optional<QString>>();
    Message written = message;
    op.write = [contactId, message = std::move(message), movedTo](
                   SqlDatabase& db, std::atomic<quint64>& failedRows) -> std::optional<QString> {
        try {
            *movedTo = putMessageRow(db, contactId, message);
            db.run(
                "UPDATE OR REPLACE contacts SET sort_ts = ? WHERE id = ?", {millis(message.time), contactId});
            return std::nullopt;
        } catch (const DbError& e) {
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
    std::optional<QString> error = co_await std::move(write);
    if (*movedTo && onIdTaken)
        onIdTaken(contactId, message, **movedTo);
    co_return error;
}

QCoro::Task<std::optional<QString>> MessageStore::insertIncoming(QString contactId, Message message, int unread)
{
    if (!m_open) {
        _reportSkip(QStringLiteral("insertIncoming"));
        return readyTask(std::optional<QString>(QString::fromUtf8(kNotOpenText)));
    }
    // In its batch's transaction, under a savepoint of its own: all of it is stored or none of it.
    WriteBatch::Op op;
    op.row = true;
    auto movedTo = std::make_shared<std::optional<QString>>();
    Message written = message;
    op.write = [contactId, message = std::move(message), unread, movedTo, fence = m_incomingFence](
                   SqlDatabase& db, std::atomic<quint64>& failedRows) -> std::optional<QString> {
        if (failedRows.load() != fence) {
            ++failedRows;
            return QStringLiteral("held back: a message before it was not stored");
        }
        try {
            *movedTo = putMessageRow(db, contactId, message);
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

QCoro::Task<std::optional<QString>> MessageStore::wireOfRelayId(QString from, QString relayId)
{
    return onDb(std::optional<QString>(), [from, relayId](SqlDatabase& db) -> std::optional<QString> {
        // A redelivery follows its first delivery closely: the newest rows are looked at only.
        std::vector<QVariantMap> rows;
        try {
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

QCoro::Task<void> MessageStore::setReactionsBy(
    QString contactId, QString id, QMap<QString, QString> reactions)
{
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

QCoro::Task<void> MessageStore::updateMediaPath(QString contactId, QString id, std::optional<QString> path,
    std::optional<QString> blobId, std::optional<QString> mediaKey)
{
    if (!path && !blobId && !mediaKey)
        return readyTask();
    return onDbVoid([contactId, id, path, blobId, mediaKey](SqlDatabase& db) {
        // Only fixed column names are chosen here, never outside text.
        QByteArray sql = "UPDATE messages SET ";
        std::vector<QVariant> values;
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
        values.push_back(contactId);
        values.push_back(id);
        db.run(sql.constData(), values);
    });
}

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

QCoro::Task<void> MessageStore::clearMessages(QString contactId)
{
    return onDbVoid(
        [contactId](SqlDatabase& db) { db.run("DELETE FROM messages WHERE contact_id = ?", {contactId}); });
}

QCoro::Task<void> MessageStore::purgeExpiredMessages(qint64 now)
{
    return onDbVoid([now](SqlDatabase& db) {
        db.run("DELETE FROM messages WHERE expires_at > 0 AND expires_at <= ?", {now});
    });
}

// --- contacts, groups, sessions ---

QCoro::Task<void> MessageStore::upsertContact(Contact contact, qint64 sortTs)
{
    if (!m_open) {
        _reportSkip(QStringLiteral("upsertContact"));
        return readyTask();
    }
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

QCoro::Task<void> MessageStore::setUnread(QString contactId, int count)
{
    return onDbVoid([contactId, count](SqlDatabase& db) {
        db.run("UPDATE contacts SET unread = ? WHERE id = ?", {count, contactId});
    });
}

QCoro::Task<void> MessageStore::deleteContact(QString contactId)
{
    return onDbVoid([contactId](SqlDatabase& db) {
        db.run("DELETE FROM messages WHERE contact_id = ?", {contactId});
        db.run("DELETE FROM contacts WHERE id = ?", {contactId});
        if (contactId.startsWith(QLatin1String("g:")))
            removeGroup(db, contactId.mid(2));
    });
}

QCoro::Task<MessageStore::CounterTops> MessageStore::counterTops()
{
    return onDb(CounterTops(), [](SqlDatabase& db) { return readCounterTops(db); });
}

QCoro::Task<bool> MessageStore::isEmpty()
{
    return onDb(true, [](SqlDatabase& db) { return hasNoContacts(db); });
}

QCoro::Task<QMap<QString, Group>> MessageStore::loadGroups()
{
    return onDb(QMap<QString, Group>(), [](SqlDatabase& db) { return storerows::readGroups(db); });
}

QCoro::Task<void> MessageStore::upsertGroup(Group group)
{
    return onDbVoid([group](SqlDatabase& db) {
        QVariant pins;
        if (!group.pins.isEmpty()) {
            Json array = Json::array();
            for (const QString& pin : group.pins)
                array.push_back(pin.toStdString());
            pins = jsonText(array);
        }
        SqlTransaction transaction(db);
        db.run("INSERT OR REPLACE INTO groups (gid, name, epoch, created_by, description, avatar_path, "
               "ended, pins) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {group.gid, group.name, group.epoch, group.createdBy, group.description,
                optionalValue(group.avatarPath), flag(group.ended), pins});
        db.run("DELETE FROM group_members WHERE gid = ?", {group.gid});
        SqlStatement member(db,
            "INSERT OR REPLACE INTO group_members (gid, account_id, is_admin) "
            "VALUES (?, ?, ?)");
        for (const QString& account : group.members) {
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
    if (fence && failed.load() != *fence)
        throw std::runtime_error("session not saved: a message write failed before it");
}

// A session write for a batch: nothing once the account's fence has fallen (the session was
// forgotten meanwhile); otherwise `fn`'s answer, or why the database refused it.
template <typename F> WriteBatch::Op sessionWrite(std::optional<quint64> fence, F fn)
{
    WriteBatch::Op op;
    op.write = [fence, fn = std::move(fn)](
                   SqlDatabase& db, std::atomic<quint64>& failedRows) -> std::optional<QString> {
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
            return std::optional<QString>();
        });
    QCoro::Task<std::optional<QString>> task = batchedWrite(m_executor, m_core, std::move(op));
    return throwIfRefused(std::move(task));
}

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

quint64 MessageStore::failedMessageWrites() const
{
    return m_core->failedMessageWrites.load();
}

bool MessageStore::incomingRowsHeld() const
{
    return m_core->failedMessageWrites.load() != m_incomingFence;
}

void MessageStore::acceptIncomingRowsAgain()
{
    m_incomingFence = m_core->failedMessageWrites.load();
}

QCoro::Task<std::optional<MessageStore::SessionRow>> MessageStore::loadSessionRow(QString key)
{
    return onDb(std::optional<SessionRow>(), [key](SqlDatabase& db) {
        const auto rows
            = db.query("SELECT state, local, previous, prekey_eks FROM sessions WHERE account_id = ?", {key});
        if (rows.empty())
            return std::optional<SessionRow>();
        const auto text = [&](const char* column) -> std::optional<QString> {
            const QVariant value = rows.front().value(QString::fromLatin1(column));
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
    if (beforeSync)
        beforeSync();
    const bool synced = co_await onDb(false, [](SqlDatabase& db) {
        db.exec("PRAGMA wal_checkpoint(FULL)");
        return true;
    });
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
        db.run("DELETE FROM sessions WHERE substr(account_id, 1, ?) = ?", {qint64(prefix.size()), prefix});
    });
}

QCoro::Task<int> MessageStore::addDecryptFailure(QString relayId)
{
    return onDb(1, [relayId](SqlDatabase& db) {
        SqlTransaction transaction(db);
        const auto rows = db.query("SELECT count FROM decrypt_failures WHERE relay_id = ?", {relayId});
        const int count
            = rows.empty() ? 1 : int(rows.front().value(QStringLiteral("count")).toLongLong()) + 1;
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
        return db.lastInsertRowId();
    });
}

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
    const QByteArray sql = "INSERT OR IGNORE INTO stories (" + columns + ") VALUES (" + marks + ")";
    return onDbVoid([sql, values](SqlDatabase& db) { db.run(sql.constData(), values); });
}

QCoro::Task<QList<DbRow>> MessageStore::loadStories()
{
    return onDb(QList<DbRow>(),
        [](SqlDatabase& db) { return toList(db.query("SELECT * FROM stories ORDER BY ts ASC")); });
}

QCoro::Task<void> MessageStore::purgeExpiredStories(qint64 now)
{
    return onDbVoid([now](SqlDatabase& db) { db.run("DELETE FROM stories WHERE expires < ?", {now}); });
}

QCoro::Task<void> MessageStore::markStoryViewed(QString id)
{
    return onDbVoid([id](SqlDatabase& db) { db.run("UPDATE stories SET viewed = 1 WHERE id = ?", {id}); });
}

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

// --- whole store ---

QCoro::Task<void> MessageStore::seedAll(QList<Conversation> conversations)
{
    return onDbVoid([conversations](SqlDatabase& db) {
        SqlBulkCache bulk(db);
        SqlTransaction transaction(db);
        SqlStatement contact(db, kInsertContact);
        // Each message goes in as a plain insert, and only when a row with its key is already there is
        // that row deleted and the insert repeated: the effect of INSERT OR REPLACE. Inside a
        // transaction a REPLACE keeps a statement journal so that it can undo itself alone, and the
        // cipher encrypts every page it puts there (several per row, most of the cost of a large
        // seed); a delete before every insert costs a lookup per row. A failed plain insert undoes
        // only itself, and the transaction still undoes everything on a failure.
        SqlStatement remove(db, kDeleteMessage);
        SqlStatement message(db, kInsertMessagePlain.constData());
        for (const Conversation& conversation : conversations) {
            const QString& contactId = conversation.contact.id;
            const qint64 sortTs
                = conversation.messages.isEmpty() ? 0 : millis(conversation.messages.last().time);
            contact.reset();
            contact.bindAll(_contactRow(conversation.contact, conversation.unread, sortTs));
            contact.run();
            for (const Message& m : conversation.messages) {
                message.reset();
                bindMessage(message, contactId, m);
                try {
                    message.run();
                    continue;
                } catch (const DbError& error) {
                    if (error.code() != kPrimaryKeyConflict && error.code() != kUniqueConflict)
                        throw;
                }
                remove.reset();
                remove.bindText(1, contactId).bindText(2, m.id);
                remove.run();
                message.reset();
                bindMessage(message, contactId, m);
                message.run();
            }
        }
        transaction.commit();
    });
}

QCoro::Task<void> MessageStore::restoreBackup(
    QList<Contact> contacts, QList<QPair<QString, QList<Message>>> messagesByContact)
{
    return onDbVoid([contacts, messagesByContact](SqlDatabase& db) {
        SqlBulkCache bulk(db);
        SqlTransaction transaction(db);
        SqlStatement contactInsert(db, kInsertContactIgnore);
        for (const Contact& contact : contacts) {
            qint64 sortTs = 0;
            bool any = false;
            for (const auto& entry : messagesByContact) {
                if (entry.first != contact.id)
                    continue;
                for (const Message& m : entry.second) {
                    sortTs = any ? std::max(sortTs, millis(m.time)) : millis(m.time);
                    any = true;
                }
            }
            contactInsert.reset();
            contactInsert.bindAll(_contactRow(contact, 0, sortTs));
            contactInsert.run();
        }
        SqlStatement messageInsert(db, kInsertMessageIgnore.constData());
        for (const auto& entry : messagesByContact) {
            for (const Message& m : entry.second) {
                messageInsert.reset();
                bindMessage(messageInsert, entry.first, m);
                messageInsert.run();
            }
        }
        transaction.commit();
    });
}

QCoro::Task<void> MessageStore::clearAll()
{
    return onDbVoid([](SqlDatabase& db) {
        db.run("DELETE FROM messages");
        db.run("DELETE FROM contacts");
        db.run("DELETE FROM sessions");
        db.run("DELETE FROM decrypt_failures");
        db.run("DELETE FROM groups");
        db.run("DELETE FROM group_members");
    });
}
