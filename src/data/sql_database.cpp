/*
 * Opens and keys an encrypted SQLite database, runs cached statements on it and reports failures
 * as DbError. Both ways of opening meet in openKeyed, which prepares the file, opens it through a
 * pass-through file-system layer, sets the key, proves it with a read and then applies the
 * connection's settings. The layer notes errno and the file name in a per-thread record, which
 * describe puts into the next error text and clears. Statements, transactions and the bulk cache
 * hold a plain reference to the database, so they must end before it does.
 */
#include "data/sql_database.h"

#include "data/file_errors.h"
#include "data/page_cipher.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The cipher's salt: the first bytes of the file.
constexpr qint64 kSaltBytes = 16;

// How long a statement waits for a lock held by another connection before it reports busy.
constexpr int kBusyTimeoutMs = 5000;

// ---- the reason of a failed file operation
//
// The library reports a failed open, read or write by a result code alone ("disk I/O error"); the
// reason the system gave is lost by the time the call returns. A thin file-system layer in front of
// the library's own notes it, with the file, for the error text.

struct OsFailure {
    int error = 0;
    std::string path;
};

// Kept per thread because errno is too: the library calls the file layer on the thread that runs
// the statement, and the same thread then builds the error text. Connections on other threads
// cannot mix their reasons in.
thread_local OsFailure t_osFailure;

void noteFailure(const char* path)
{
    // Taken before anything else, since the string assignment below may allocate and change errno.
    // A value of 0 leaves an earlier note as it is.
    const int error = errno;
    if (error == 0)
        return;
    t_osFailure.error = error;
    t_osFailure.path = path != nullptr ? path : "";
}

void clearFailure()
{
    // Only the error number is reset. The old path may stay, because describe looks at the path
    // only when the number is not 0.
    t_osFailure.error = 0;
}

sqlite3_vfs* realVfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// The library's file object follows ours in the same allocation.
struct NotingFile {
    sqlite3_file base;
    const char* path; // valid until xClose, as the library promises
    // Steps over this struct to the bytes right behind it, where the inner file object lives. This
    // holds only because notingVfsName asks the library for the sum of both sizes in szOsFile.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

NotingFile* noting(sqlite3_file* file)
{
    // Valid because base is the first member, so a pointer to it is also a pointer to the whole
    // NotingFile.
    return reinterpret_cast<NotingFile*>(file);
}

int fileClose(sqlite3_file* file)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xClose(f->real());
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    NotingFile* f = noting(file);
    const int rc = f->real()->pMethods->xRead(f->real(), buffer, amount, offset);
    // A short read is an ordinary answer, for example when reading past the end of a new file, and
    // errno says nothing about it. It goes back to the library without a note.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        noteFailure(f->path);
    return rc;
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    NotingFile* f = noting(file);
    const int rc = f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
    if (rc != SQLITE_OK)
        noteFailure(f->path);
    return rc;
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    NotingFile* f = noting(file);
    const int rc = f->real()->pMethods->xTruncate(f->real(), size);
    if (rc != SQLITE_OK)
        noteFailure(f->path);
    return rc;
}

int fileSync(sqlite3_file* file, int flags)
{
    NotingFile* f = noting(file);
    const int rc = f->real()->pMethods->xSync(f->real(), flags);
    if (rc != SQLITE_OK)
        noteFailure(f->path);
    return rc;
}

int fileSize(sqlite3_file* file, sqlite3_int64* size)
{
    NotingFile* f = noting(file);
    const int rc = f->real()->pMethods->xFileSize(f->real(), size);
    if (rc != SQLITE_OK)
        noteFailure(f->path);
    return rc;
}

int fileLock(sqlite3_file* file, int level)
{
    // Lock results pass through without a note: a busy lock is an ordinary answer, which the
    // connection's busy timeout deals with by trying again.
    NotingFile* f = noting(file);
    return f->real()->pMethods->xLock(f->real(), level);
}

int fileUnlock(sqlite3_file* file, int level)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xUnlock(f->real(), level);
}

int fileCheckReservedLock(sqlite3_file* file, int* out)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xCheckReservedLock(f->real(), out);
}

int fileControl(sqlite3_file* file, int op, void* arg)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xFileControl(f->real(), op, arg);
}

int fileSectorSize(sqlite3_file* file)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xSectorSize(f->real());
}

int fileDeviceCharacteristics(sqlite3_file* file)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xDeviceCharacteristics(f->real());
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    NotingFile* f = noting(file);
    const int rc = f->real()->pMethods->xShmMap(f->real(), region, size, extend, out);
    // SQLITE_READONLY is left out as well, as it can tell the library that the shared memory is
    // mapped read-only rather than that a system call failed.
    if (rc != SQLITE_OK && rc != SQLITE_READONLY)
        noteFailure(f->path);
    return rc;
}

int fileShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xShmLock(f->real(), offset, n, flags);
}

void fileShmBarrier(sqlite3_file* file)
{
    NotingFile* f = noting(file);
    f->real()->pMethods->xShmBarrier(f->real());
}

int fileShmUnmap(sqlite3_file* file, int deleteFlag)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xShmUnmap(f->real(), deleteFlag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xFetch(f->real(), offset, amount, out);
}

int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    NotingFile* f = noting(file);
    return f->real()->pMethods->xUnfetch(f->real(), offset, page);
}

// The methods of each version the library's file object may have; ours never claim more.
const sqlite3_io_methods kFileMethods[3] = {
    {1, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
        fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr},
    {2, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
        fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics, fileShmMap,
        fileShmLock, fileShmBarrier, fileShmUnmap, nullptr, nullptr},
    {3, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
        fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics, fileShmMap,
        fileShmLock, fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch},
};

// Opens the inner file in the space behind ours and, on success, gives our object a method table
// of the matching version. The name may be null, as the library passes null for temporary files;
// noteFailure then stores an empty path.
int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    NotingFile* f = noting(file);
    // The library calls xClose only on an object whose methods are set, so they stay null until
    // the inner open has succeeded.
    f->base.pMethods = nullptr;
    f->path = name;
    sqlite3_vfs* real = realVfs(vfs);
    const int rc = real->xOpen(real, name, f->real(), flags, outFlags);
    if (rc != SQLITE_OK) {
        // Noted before the inner close, whose system calls could overwrite errno.
        noteFailure(name);
        // Our object reports no methods, so the library will not close it: close the inner one.
        if (f->real()->pMethods != nullptr)
            f->real()->pMethods->xClose(f->real());
        return rc;
    }
    // Tells the library no more than the inner file can do, as the shared-memory calls need
    // version 2 and the fetch calls version 3. An inner version 2 picks kFileMethods[1]; a version
    // 4 is cut to 3 and picks kFileMethods[2].
    const int version = std::clamp(f->real()->pMethods->iVersion, 1, 3);
    f->base.pMethods = &kFileMethods[version - 1];
    return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir)
{
    sqlite3_vfs* real = realVfs(vfs);
    const int rc = real->xDelete(real, name, syncDir);
    // Deleting a file that is already gone is an expected result for the library, so it leaves no
    // note that a later error text could pick up.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_DELETE_NOENT)
        noteFailure(name);
    return rc;
}

int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xAccess(real, name, flags, out);
}

int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    // Resolving the name looks the file up (a folder on its way may be missing or a file).
    sqlite3_vfs* real = realVfs(vfs);
    const int rc = real->xFullPathname(real, name, size, out);
    if (rc != SQLITE_OK)
        noteFailure(name);
    return rc;
}

int vfsRandomness(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xRandomness(real, size, out);
}

int vfsSleep(sqlite3_vfs* vfs, int microseconds)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xSleep(real, microseconds);
}

int vfsCurrentTime(sqlite3_vfs* vfs, double* out)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xCurrentTime(real, out);
}

int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xGetLastError(real, size, out);
}

int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xCurrentTimeInt64(real, out);
}

int vfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xSetSystemCall(real, name, call);
}

sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* vfs, const char* name)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xGetSystemCall(real, name);
}

const char* vfsNextSystemCall(sqlite3_vfs* vfs, const char* name)
{
    sqlite3_vfs* real = realVfs(vfs);
    return real->xNextSystemCall(real, name);
}

// The noting layer over the library's default file system, registered once (not as the default).
const char* notingVfsName()
{
    // The initialiser of a local static runs once, even when several threads open their first
    // database together. If it yields null, sqlite3_open_v2 takes the default file system:
    // databases still open, but error texts lack the system's reason.
    static const char* const name = []() -> const char* {
        // Static because the library keeps the pointer after registration and does not copy the
        // structure.
        static sqlite3_vfs vfs{};
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr)
            return nullptr;
        // The version tells the library which members it may use. It is capped at the 3 known here
        // and is no higher than the inner layer's, so that no forwarder calls a member the inner
        // one does not have.
        vfs.iVersion = std::min(real->iVersion, 3);
        vfs.szOsFile = int(sizeof(NotingFile)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = "quorvel-noting";
        vfs.pAppData = real;
        vfs.xOpen = vfsOpen;
        vfs.xDelete = vfsDelete;
        vfs.xAccess = vfsAccess;
        vfs.xFullPathname = vfsFullPathname;
        vfs.xRandomness = vfsRandomness;
        vfs.xSleep = vfsSleep;
        vfs.xCurrentTime = vfsCurrentTime;
        vfs.xGetLastError = vfsGetLastError;
        if (vfs.iVersion >= 2)
            vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        if (vfs.iVersion >= 3) {
            vfs.xSetSystemCall = vfsSetSystemCall;
            vfs.xGetSystemCall = vfsGetSystemCall;
            vfs.xNextSystemCall = vfsNextSystemCall;
        }
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            return nullptr;
        return vfs.zName;
    }();
    return name;
}

// ---- error texts

// Codes whose cause is a file operation the system refused.
bool fromFileSystem(int rc)
{
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff gives 10, SQLITE_IOERR.
    switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

QString libraryText(sqlite3* db, int rc)
{
    // The connection's message belongs to its latest failed call, so it is used only when that
    // call's code is the one being reported. Otherwise, or without a connection, the general text
    // for the code is used.
    if (db != nullptr && sqlite3_extended_errcode(db) == rc)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(rc));
}

// The library's text, then the file and, where the system refused a file operation, its reason:
// "disk I/O error (Quorvel/quorvel_messages.db-wal: No space left on device)".
QString describe(const QString& message, int rc, const QString& databasePath)
{
    QString text;
    // A note counts only for codes that stem from file operations; a constraint error, say, names
    // the database file even if a note exists. The three-argument arg fills its places in one
    // pass, so a "%2" inside a message or file name stays as it is.
    if (fromFileSystem(rc) && t_osFailure.error != 0) {
        text = QStringLiteral("%1 (%2: %3)")
                   .arg(message, fileLabel(QFile::decodeName(t_osFailure.path.c_str())),
                       systemReason(t_osFailure.error));
    } else {
        text = QStringLiteral("%1 (%2)").arg(message, fileLabel(databasePath));
    }
    // The note is used up with this text, so it cannot turn up as the reason of a later failure.
    clearFailure();
    return text;
}

// Creates a missing database file readable and writable by this user only; the library gives its
// journal, log and shared-memory files the database file's permissions. Files an earlier release
// left open to others are closed to them.
void makePrivate(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call succeed only if it created the file, which thus has its narrow mode
    // from the start. The library takes the resulting empty file as a new database. For an
    // existing file the call fails and the loop below checks the permissions instead.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    // The empty suffix stands for the database file itself. With mode 0644, 0644 & 077 is 044, so
    // the mode becomes 0644 & 0700 = 0600. Failures are not reported here; the open that follows
    // raises its own error if the file cannot be used.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QByteArray file = native + suffix;
        struct stat info { };
        if (::stat(file.constData(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::chmod(file.constData(), info.st_mode & 0700);
    }
}

} // namespace

DbError::DbError(int code, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_code(code)
{
}

bool DbError::meansNotADatabase() const
{
    return primaryCode() == SQLITE_NOTADB || primaryCode() == SQLITE_CORRUPT;
}

bool DbError::meansDamage() const
{
    // The codes accepted here and in meansEnvironment do not overlap. A code such as
    // SQLITE_CONSTRAINT or SQLITE_MISUSE is in neither group, so a caller needs a branch for
    // errors that are neither damage nor environment.
    return meansNotADatabase() || primaryCode() == SQLITE_MISMATCH;
}

bool DbError::meansEnvironment() const
{
    switch (primaryCode()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
        return true;
    default:
        return false;
    }
}

// --- SqlStatement ---

SqlStatement::SqlStatement(SqlDatabase& db, const char* sql)
    : m_db(db)
{
    // A failed prepare leaves m_stmt null, so nothing leaks when fail throws and the destructor
    // does not run.
    const int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
    // Parameters count from 1, so one slot more than the highest index is needed: a statement with
    // two parameters gets three slots and slot 0 stays unused.
    m_texts.resize(std::size_t(sqlite3_bind_parameter_count(m_stmt)) + 1);
}

SqlStatement::~SqlStatement()
{
    sqlite3_finalize(m_stmt);
}

// Picks the SQL type from the variant's own type. The library takes bindings only before the first
// step or after a reset; on a running statement it answers SQLITE_MISUSE, which is thrown.
SqlStatement& SqlStatement::bind(int index, const QVariant& value)
{
    if (value.isNull())
        return bindNull(index);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return bindInt(index, value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return bindInt(index, value.toLongLong());
    case QMetaType::Double: {
        const int rc = sqlite3_bind_double(m_stmt, index, value.toDouble());
        if (rc != SQLITE_OK)
            m_db.fail(rc);
        return *this;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // SQLITE_TRANSIENT makes the library copy the bytes before it returns, which is needed
        // because the local array ends with this block.
        const int rc = sqlite3_bind_blob64(
            m_stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            m_db.fail(rc);
        return *this;
    }
    case QMetaType::QString:
        return bindText(index, *static_cast<const QString*>(value.constData()));
    default:
        // Other types, such as QDateTime or Float, are stored as their toString text. A type
        // without a text form therefore binds an empty text, not NULL.
        return bindText(index, value.toString());
    }
}

SqlStatement& SqlStatement::bindAll(const std::vector<QVariant>& values)
{
    // values[0] goes to parameter 1. Parameters beyond the end of the list keep what they had,
    // which is NULL after reset; more values than parameters makes bind throw.
    for (std::size_t i = 0; i < values.size(); ++i)
        bind(int(i) + 1, values[i]);
    return *this;
}

SqlStatement& SqlStatement::bindNull(int index)
{
    const int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK)
        m_db.fail(rc);
    return *this;
}

SqlStatement& SqlStatement::bindInt(int index, qint64 value)
{
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK)
        m_db.fail(rc);
    return *this;
}

// Binds first and stores after. The library must hold the new pointer before the old text in the
// slot is freed, and an index out of range throws before it can reach m_texts. Moving the array
// keeps its heap buffer, so the bound address stays valid.
SqlStatement& SqlStatement::bindText(int index, const QString& value)
{
    QByteArray utf8 = value.toUtf8();
    const int rc = sqlite3_bind_text64(
        m_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        m_db.fail(rc);
    // Bound without a copy: the bytes stay here until this parameter is bound again.
    m_texts[std::size_t(index)] = std::move(utf8);
    return *this;
}

SqlStatement& SqlStatement::bindText(int index, const std::optional<QString>& value)
{
    return value ? bindText(index, *value) : bindNull(index);
}

// Does not reset on failure or at the end. fail does not return, so no value is needed after it.
bool SqlStatement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_db.fail(rc);
}

void SqlStatement::run()
{
    while (step()) { }
}

void SqlStatement::reset()
{
    // Drops notes from earlier work, so that an error in the coming run shows only a reason noted
    // since this reset.
    clearFailure();
    // The result is ignored because sqlite3_reset repeats the error of the last step, which step
    // has already thrown.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int SqlStatement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

QVariant SqlStatement::value(int column) const
{
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(m_stmt, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(m_stmt, column));
    case SQLITE_TEXT:
        return QVariant(text(column));
    case SQLITE_BLOB: {
        // The pointer is fetched before the size, the order the library asks for. A zero-length
        // blob gives a null pointer and size 0, which becomes an empty QByteArray.
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
        return QVariant(QByteArray(blob, sqlite3_column_bytes(m_stmt, column)));
    }
    default:
        return QVariant();
    }
}

QVariantMap SqlStatement::row() const
{
    QVariantMap out;
    const int n = columnCount();
    // The map is sorted by name and keeps one entry per name: if two columns are both called "id",
    // the later one wins. Queries that join tables need distinct aliases.
    for (int i = 0; i < n; ++i)
        out.insert(QString::fromUtf8(sqlite3_column_name(m_stmt, i)), value(i));
    return out;
}

SqlStatement::Kind SqlStatement::kind(int column) const
{
    // The header repeats the library's numbers so that its users need not include sqlite3.h; this
    // stops the build if they ever differ.
    static_assert(kInteger == SQLITE_INTEGER && kFloat == SQLITE_FLOAT && kText == SQLITE_TEXT
        && kBlob == SQLITE_BLOB && kNull == SQLITE_NULL);
    return Kind(sqlite3_column_type(m_stmt, column));
}

bool SqlStatement::isNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

bool SqlStatement::isInteger(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_INTEGER;
}

bool SqlStatement::isText(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_TEXT;
}

qint64 SqlStatement::integer(int column) const
{
    // NULL reads as 0 and the text "12ab" as 12, so callers that care must check the kind first.
    // That check belongs before a converting read, since the library leaves the column's type
    // undefined afterwards.
    return sqlite3_column_int64(m_stmt, column);
}

QString SqlStatement::text(int column) const
{
    // The text call may convert the value and so change its length, hence the byte count is asked
    // for second: the integer 42 becomes "42" with 2 bytes.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, column));
}

// --- SqlDatabase ---

std::unique_ptr<SqlDatabase> SqlDatabase::open(const QString& path, const SecretBytes& passphrase)
{
    return openKeyed(path, passphrase);
}

std::unique_ptr<SqlDatabase> SqlDatabase::openWithRawKey(const QString& path, const SecretBytes& rawKey)
{
    if (rawKey.size() != kRawKeyBytes)
        throw DbError(SQLITE_MISUSE, QStringLiteral("a raw database key has %1 bytes").arg(kRawKeyBytes));
    // A missing file has size 0 here and is refused too, so openKeyed cannot create one on this
    // path.
    if (QFileInfo(path).size() < kSaltBytes)
        throw DbError(SQLITE_CANTOPEN, QStringLiteral("a raw key opens only an existing database"));
    // The library's raw key form: x'<64 hex digits>', which takes the salt from the file.
    static constexpr char kDigits[] = "0123456789abcdef";
    // For 32 key bytes this is 2 + 64 + 1 = 67 characters: the x and the opening quote, the
    // digits, the closing quote. A key byte 0x3f is written as "3" (0x3f >> 4) and "f" (0x3f &
    // 0xf).
    SecretBytes form(2 + 2 * kRawKeyBytes + 1);
    unsigned char* out = form.data();
    *out++ = 'x';
    *out++ = '\'';
    for (qsizetype i = 0; i < kRawKeyBytes; ++i) {
        *out++ = kDigits[rawKey.data()[i] >> 4];
        *out++ = kDigits[rawKey.data()[i] & 0xf];
    }
    *out = '\'';
    return openKeyed(path, form);
}

// Every failure ends in an empty result, not an exception. The key is not tried against the file
// here; openWithRawKey finds out when it reads the first page.
SecretBytes SqlDatabase::deriveRawKey(const SecretBytes& passphrase)
{
    // The salt is the file's first bytes; the rounds and the hash are the connection's settings.
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray salt = file.read(kSaltBytes);
    if (salt.size() != kSaltBytes)
        return {};
    int rounds = 0;
    const EVP_MD* hash = EVP_sha1(); // the only one before the library named it
    try {
        const auto iterations = query("PRAGMA kdf_iter");
        if (!iterations.empty())
            rounds = iterations.front().first().toInt();
        const auto algorithm = query("PRAGMA cipher_kdf_algorithm");
        const QString name = algorithm.empty() ? QString() : algorithm.front().first().toString();
        if (name.contains(QLatin1String("SHA512")))
            hash = EVP_sha512();
        else if (name.contains(QLatin1String("SHA256")))
            hash = EVP_sha256();
        else if (!name.isEmpty() && !name.contains(QLatin1String("SHA1")))
            return {};
    } catch (const DbError&) {
        return {};
    }
    if (rounds <= 0)
        return {};
    SecretBytes key(kRawKeyBytes);
    if (PKCS5_PBKDF2_HMAC(passphrase.constData(), int(passphrase.size()),
            reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), rounds, hash,
            int(kRawKeyBytes), key.data())
        != 1)
        return {};
    return key;
}

std::unique_ptr<SqlDatabase> SqlDatabase::openKeyed(const QString& path, const SecretBytes& passphrase)
{
    clearFailure();
    makePrivate(path);
    page_cipher::install();
    sqlite3* raw = nullptr;
    // One thread at a time uses a connection (the store's worker), so it needs no lock of its own
    // around every call.
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, notingVfsName());
    // The handle is owned from here on, even when the open failed.
    std::unique_ptr<SqlDatabase> db(new SqlDatabase(raw, path));
    if (rc != SQLITE_OK)
        db->fail(rc);
    // Makes later calls return extended codes, so that errors keep their detail;
    // DbError::primaryCode strips it again.
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    const int keyRc = sqlite3_key(raw, passphrase.constData(), int(passphrase.size()));
    if (keyRc != SQLITE_OK)
        db->fail(keyRc);

    // A plain SQLite library linked in by some other component would accept sqlite3_key as a no-op
    // and write the file in clear. Only the encrypting library answers this pragma.
    const auto version = db->query("PRAGMA cipher_version");
    if (version.empty() || version.front().value(version.front().firstKey()).toString().isEmpty())
        throw DbError(SQLITE_MISUSE, QStringLiteral("database encryption is not available"));

    // The first read of a page proves the key; a wrong one reports "not a database".
    db->query("SELECT count(*) FROM sqlite_master");
    // Write-ahead logging lets readers go on while one connection writes. With synchronous NORMAL
    // a power loss may undo the last commits but does not damage the database. A negative
    // cache_size counts KiB, so -4096 allows about 4 MiB.
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec(QStringLiteral("PRAGMA cache_size = -%1").arg(SqlBulkCache::kEverydayKib).toUtf8().constData());
    return db;
}

void SqlDatabase::releaseCache()
{
    sqlite3_db_release_memory(m_db);
}

qint64 SqlDatabase::cacheUsedBytes() const
{
    // Stays 0 if the status call fails, so 0 can also mean that the size is unknown.
    int current = 0;
    int highest = 0;
    sqlite3_db_status(m_db, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
}

SqlDatabase::~SqlDatabase()
{
    m_statements.clear(); // finalised before the connection goes
    // Accepts null, as after an open that ran out of memory. With statements still alive it would
    // only put off the real close, hence the clearing above.
    sqlite3_close_v2(m_db);
}

void SqlDatabase::fail(int rc) const
{
    throw DbError(rc, describe(libraryText(m_db, rc), rc, m_path));
}

void SqlDatabase::exec(const char* sql)
{
    clearFailure();
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied into a QString before the library's buffer is freed in the next line.
        const QString text = message != nullptr ? QString::fromUtf8(message) : libraryText(m_db, rc);
        sqlite3_free(message);
        // sqlite3_exec answers the primary code; the connection knows the extended one.
        const int code = sqlite3_extended_errcode(m_db);
        // With primary code 10 and extended code 778, 778 & 0xff equals 10 and 778 is reported. If
        // rc is already 778 the comparison fails and rc itself is used, so the detail is kept both
        // ways.
        throw DbError((code & 0xff) == rc ? code : rc, describe(text, rc, m_path));
    }
}

SqlStatement& SqlDatabase::prepared(const char* sql)
{
    const std::string_view text(sql);
    auto it = m_statements.find(text);
    // The key is the exact text, and entries stay until the connection closes, so SQL with values
    // written into it would add an entry per value. The statement is compiled before it is
    // inserted; a failed compile leaves no entry. References stay valid as the map grows, since it
    // holds pointers.
    if (it == m_statements.end())
        it = m_statements.emplace(std::string(text), std::make_unique<SqlStatement>(*this, sql)).first;
    it->second->reset();
    return *it->second;
}

int SqlDatabase::run(const char* sql, const std::vector<QVariant>& values)
{
    SqlStatement& statement = prepared(sql);
    statement.bindAll(values);
    try {
        statement.run();
    } catch (...) {
        // Ends the failed run at once, so that the cached statement holds no lock until its next
        // use. The exception already carries its finished text, so clearing the note here loses
        // nothing.
        statement.reset();
        throw;
    }
    statement.reset();
    // The count is that of the latest INSERT, UPDATE or DELETE on the connection. After other
    // statements, such as BEGIN, it is still the earlier one's and means nothing.
    return changes();
}

std::vector<QVariantMap> SqlDatabase::query(const char* sql, const std::vector<QVariant>& values)
{
    SqlStatement& statement = prepared(sql);
    statement.bindAll(values);
    std::vector<QVariantMap> rows;
    try {
        while (statement.step())
            rows.push_back(statement.row());
    } catch (...) {
        statement.reset();
        throw;
    }
    // A finished statement must not keep its read open.
    statement.reset();
    return rows;
}

int SqlDatabase::userVersion()
{
    // Uses a statement of its own outside the cache; its destructor ends the read on return. A new
    // database answers 0.
    SqlStatement statement(*this, "PRAGMA user_version");
    return statement.step() ? int(statement.integer(0)) : 0;
}

void SqlDatabase::setUserVersion(int version)
{
    // A pragma takes no parameters; the value is an integer we own, never outside input.
    exec(QStringLiteral("PRAGMA user_version = %1").arg(version).toUtf8().constData());
}

qint64 SqlDatabase::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int SqlDatabase::changes() const
{
    return sqlite3_changes(m_db);
}

// --- SqlTransaction ---

SqlBulkCache::SqlBulkCache(SqlDatabase& db)
    : m_db(db)
{
    // -32768 allows about 32 MiB. If this throws, the destructor does not run and the cache keeps
    // its size.
    m_db.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kBulkKib).toUtf8().constData());
}

SqlBulkCache::~SqlBulkCache()
{
    // Shrinking the cache frees the pages above the new size at once.
    const QByteArray everyday = QStringLiteral("PRAGMA cache_size = -%1").arg(kEverydayKib).toUtf8();
    // Calls the library directly and drops the result, since exec could throw out of a destructor.
    // It sets the fixed everyday size, not the previous one, so with two nested objects the end of
    // the inner one already shrinks the cache for the outer.
    sqlite3_exec(m_db.handle(), everyday.constData(), nullptr, nullptr, nullptr);
}

SqlTransaction::SqlTransaction(SqlDatabase& db)
    : m_db(db)
{
    // Prepared once: small transactions are many (a batch of writes each), and compiling the
    // statement every time costs more than running it.
    m_db.run("BEGIN IMMEDIATE");
}

SqlTransaction::~SqlTransaction()
{
    // Also reached when COMMIT threw, as m_done is then still false. If the library has already
    // rolled back by itself, this ROLLBACK fails harmlessly and its result is ignored.
    if (!m_done)
        sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqlTransaction::commit()
{
    m_db.run("COMMIT");
    // Set only after COMMIT has succeeded. After a busy error the transaction is still open, so
    // the caller may commit again or let the destructor roll back.
    m_done = true;
}
