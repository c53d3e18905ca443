/*
 * Works on SQLCipher files through the C API and on their raw bytes, so that tests can prepare,
 * inspect and damage databases. Each helper that takes a key opens its own connection through
 * openKeyed and closes it when its work is done, so the helpers share nothing but the file on
 * disk. Helpers that change or copy files throw when a step they check fails, while those that
 * read a database or file attributes report failure as an empty or negative result.
 */
#include "db_test_support.h"

#include <QFile>

// Must come before the include, because the header declares sqlite3_key only when this is defined.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <stdexcept>

#include <sys/stat.h>

namespace dbtest {

namespace {

// The caller owns the returned handle. The key has to be set before the first statement touches
// the file; a wrong key shows up only when such a statement reads a page.
sqlite3* openKeyed(const QString& path, const QString& key)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open test database");
    const QByteArray k = key.toUtf8();
    sqlite3_key(db, k.constData(), int(k.size()));
    return db;
}

} // namespace

QString fixtureSql(const QString& name)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/data/db_fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + name.toStdString());
    return QString::fromUtf8(file.readAll());
}

void execRaw(const QString& path, const QString& key, const QString& sql)
{
    sqlite3* db = openKeyed(path, key);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, and the connection is closed before
    // the throw below.
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("fixture SQL failed: " + text);
}

void buildDatabase(const QString& path, const QString& key, const QString& sql)
{
    execRaw(path, key, sql);
}

// The column index starts at 0. An SQL NULL becomes a null QString, and SQL that cannot be
// prepared gives an empty list.
QStringList queryColumn(const QString& path, const QString& key, const QString& sql, int column)
{
    sqlite3* db = openKeyed(path, key);
    sqlite3_stmt* stmt = nullptr;
    QStringList out;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            out.append(text != nullptr ? QString::fromUtf8(text) : QString());
        }
    }
    // A statement still open would make sqlite3_close refuse with SQLITE_BUSY.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

int userVersion(const QString& path, const QString& key)
{
    // A new database reports 0, so -1 stands apart as no row read.
    const QStringList rows = queryColumn(path, key, QStringLiteral("PRAGMA user_version"));
    return rows.isEmpty() ? -1 : rows.first().toInt();
}

// Column 1 of table_info holds the column name.
QStringList columnsOf(const QString& path, const QString& key, const QString& table)
{
    // Table names here are the test's own constants.
    const QStringList rows = queryColumn(path, key, QStringLiteral("PRAGMA table_info(%1)").arg(table), 1);
    return rows;
}

QByteArray fileHead(const QString& path, int bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(bytes);
}

void copyWithUnfoldedLog(const QString& scratch, const QString& key, const QString& sql,
    const QString& database, const QString& log)
{
    sqlite3* db = openKeyed(scratch, key);
    const auto run = [db](const QString& text) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db, text.toUtf8().constData(), nullptr, nullptr, &error);
        const std::string message = error != nullptr ? error : "";
        sqlite3_free(error);
        if (rc != SQLITE_OK)
            throw std::runtime_error("logged SQL failed: " + message);
    };
    // Set before the SQL runs, so that its commits stay in the -wal file instead of being folded
    // into the database.
    run(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"));
    run(sql);
    // Copied while the connection is open, since closing the last one checkpoints the log and
    // deletes it. QFile::copy does not overwrite, so neither target may exist yet.
    const bool copied = QFile::copy(scratch, database) && QFile::copy(scratch + "-wal", log);
    sqlite3_close(db);
    if (!copied)
        throw std::runtime_error("cannot copy the logged database");
}

void damagePage(const QString& path, qint64 page, int pageSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot open the file to damage");
    // Pages count from 1: page 3 of 4096 bytes gives 2 * 4096 + 2048 = 10240, the middle of that
    // page.
    const qint64 offset = (page - 1) * pageSize + pageSize / 2;
    file.seek(offset);
    QByteArray bytes = file.read(16);
    for (char& c : bytes)
        c = char(c ^ 0x5a);
    // Reading moved the position, so seek back to overwrite the same bytes.
    file.seek(offset);
    file.write(bytes);
}

int modeOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Keeps only the permission bits, dropping the file type.
    return int(info.st_mode & 0777);
}

} // namespace dbtest
