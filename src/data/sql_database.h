// A small layer over the encrypted SQLite library: one connection, RAII statements and transactions,
// values bound as parameters and rows read back by column, or as column -> value maps.
#pragma once

#include "core/secret.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A failure of the database library, with its result code. Its text names the file (its last path
// segments) and, for a failed file operation, the reason the system gave.
class DbError : public std::runtime_error {
public:
    // Result codes raised by this layer itself (the library's values).
    static constexpr int kCannotOpen = 14; // SQLITE_CANTOPEN
    static constexpr int kMismatch = 20; // SQLITE_MISMATCH

    DbError(int code, const QString& message);
    int code() const { return m_code; }
    // The primary result code (the low byte of an extended code).
    int primaryCode() const { return m_code & 0xff; }
    // The file cannot be a database under the key given: wrong key, foreign file or damage.
    bool meansNotADatabase() const;
    // A page of the file could not be read back as written (damage), or a row held a value of the
    // wrong kind.
    bool meansDamage() const;
    // The fault lies around the file rather than in it: busy, locked, read-only, no memory, a full
    // disk, an I/O error or a file that cannot be opened. Trying again later may succeed.
    bool meansEnvironment() const;
    QString text() const { return QString::fromUtf8(what()); }

private:
    int m_code;
};

class SqlDatabase;

// One prepared statement. Parameters are bound by position (1-based), never spliced into SQL text;
// columns are read by position (0-based).
class SqlStatement {
public:
    SqlStatement(SqlDatabase& db, const char* sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    // Null QVariant binds NULL; bool and integers bind INTEGER; QString binds TEXT; QByteArray a BLOB.
    SqlStatement& bind(int index, const QVariant& value);
    SqlStatement& bindAll(const std::vector<QVariant>& values);
    SqlStatement& bindNull(int index);
    SqlStatement& bindInt(int index, qint64 value);
    SqlStatement& bindText(int index, const QString& value);
    SqlStatement& bindText(int index, const std::optional<QString>& value); // none binds NULL

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs the statement to its end, ignoring any rows.
    void run();
    // Ends the current run and clears the bindings.
    void reset();

    int columnCount() const;
    QVariant value(int column) const;
    QVariantMap row() const;

    // Typed reads of the current row. The kind of a column is one of these:
    enum Kind { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };
    Kind kind(int column) const;
    bool isNull(int column) const;
    bool isInteger(int column) const;
    bool isText(int column) const;
    qint64 integer(int column) const; // the library's conversion for other kinds
    QString text(int column) const; // the library's conversion for other kinds; NULL gives ""

private:
    SqlDatabase& m_db;
    sqlite3_stmt* m_stmt = nullptr;
    // UTF-8 of bound texts, kept until they are bound again so the library need not copy them.
    std::vector<QByteArray> m_texts;
};

class SqlDatabase {
public:
    // Opens (creating when missing, readable by this user only) the database at `path`, keys it with
    // `passphrase` and proves that the encrypting library is the one in use and that the key opens
    // the file. Throws DbError.
    static std::unique_ptr<SqlDatabase> open(const QString& path, const SecretBytes& passphrase);
    // Opens an existing database with its derived cipher key (kRawKeyBytes) instead of the passphrase:
    // the file's own salt stays, and the thousands of key-derivation rounds of a passphrase open are
    // skipped. Never for a file that does not exist yet (it would get a salt of its own that the
    // passphrase does not open). A key that is not the file's throws a DbError meaning "not a
    // database", as a wrong passphrase does.
    static std::unique_ptr<SqlDatabase> openWithRawKey(const QString& path, const SecretBytes& rawKey);
    static constexpr qsizetype kRawKeyBytes = 32;
    // The cipher key `passphrase` derives for this connection's file (its salt and round count), the
    // key openWithRawKey takes; empty when it cannot be worked out. Runs every derivation round.
    SecretBytes deriveRawKey(const SecretBytes& passphrase);
    ~SqlDatabase();
    SqlDatabase(const SqlDatabase&) = delete;
    SqlDatabase& operator=(const SqlDatabase&) = delete;

    // Runs SQL text that takes no parameters (schema statements, pragmas).
    void exec(const char* sql);
    // Runs a statement with bound values; returns the number of rows changed.
    int run(const char* sql, const std::vector<QVariant>& values = {});
    // All rows of a query.
    std::vector<QVariantMap> query(const char* sql, const std::vector<QVariant>& values = {});
    // The statement of `sql`, prepared once per connection and reused, reset and ready to bind.
    // Callers step it themselves and reset it when done; the next call for the same text resets it.
    SqlStatement& prepared(const char* sql);

    int userVersion();
    void setUserVersion(int version);
    qint64 lastInsertRowId() const;
    int changes() const;
    // Gives the page cache's unused pages back to the heap (they are read again when needed), and
    // the bytes the cache holds.
    void releaseCache();
    qint64 cacheUsedBytes() const;

    const QString& path() const { return m_path; }
    sqlite3* handle() const { return m_db; }
    [[noreturn]] void fail(int rc) const;

private:
    static std::unique_ptr<SqlDatabase> openKeyed(const QString& path, const SecretBytes& key);
    SqlDatabase(sqlite3* db, QString path)
        : m_db(db)
        , m_path(std::move(path))
    {
    }

    // Looked up by the caller's text as it is: a write prepares several statements, and a key built
    // for each lookup would cost an allocation each time.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };

    sqlite3* m_db;
    QString m_path;
    std::unordered_map<std::string, std::unique_ptr<SqlStatement>, TextHash, std::equal_to<>> m_statements;
};

// The page cache is small for everyday work, so the memory a long stream of single writes uses
// does not grow with it; a bulk write (a restore, seeding) holds this for its duration to get the
// large cache that keeps spilled pages from being encrypted again and again.
class SqlBulkCache {
public:
    static constexpr int kEverydayKib = 4096;
    static constexpr int kBulkKib = 32768;
    explicit SqlBulkCache(SqlDatabase& db);
    ~SqlBulkCache();
    SqlBulkCache(const SqlBulkCache&) = delete;
    SqlBulkCache& operator=(const SqlBulkCache&) = delete;

private:
    SqlDatabase& m_db;
};

// BEGIN on construction; ROLLBACK on destruction unless committed.
class SqlTransaction {
public:
    explicit SqlTransaction(SqlDatabase& db);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    void commit();

private:
    SqlDatabase& m_db;
    bool m_done = false;
};
