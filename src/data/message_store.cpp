#include "data/message_store.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/private_folder.h"
#include "data/conversation_loader.h"
#include "data/file_errors.h"
#include "data/message_rows.h"
#include "data/message_store_parts.h"
#include "data/message_store_schema.h"
#include "data/sql_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>

using namespace storeparts;

namespace {

constexpr std::array<const char*, 4> kSuffixes = {"", "-wal", "-shm", "-journal"};
constexpr auto kAsideMark = ".aside.";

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

QCoro::Task<MessageStore::CounterTops> MessageStore::counterTops()
{
    return onDb(CounterTops(), [](SqlDatabase& db) { return readCounterTops(db); });
}

QCoro::Task<bool> MessageStore::isEmpty()
{
    return onDb(true, [](SqlDatabase& db) { return hasNoContacts(db); });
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
