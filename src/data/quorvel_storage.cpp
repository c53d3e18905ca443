/*
 * Keeps sealed files in a private folder tree and hands out their plaintext, from a bounded
 * in-memory cache where it can. init() has to succeed first: until it sets m_root, dirFor()
 * answers none and the writing methods return nothing. Disk and crypto work goes through
 * offThread() and is awaited, while the cache and m_root are touched only outside those jobs. New
 * files are written whole under a temporary name, then renamed or linked into place, and a failed
 * write surfaces as StorageError.
 */
#include "data/quorvel_storage.h"

#include "core/private_folder.h"
#include "core/secret.h"
#include "crypto/media_crypto.h"
#include "data/file_errors.h"
#include "data/serial_executor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Reads and opens a sealed file; none on any failure.
std::optional<QByteArray> openSealedFile(const QString& path, const QString& keyB64)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray blob = file.readAll();
        // readAll() returns whatever it got even when reading broke off, so only error() tells a
        // partial file from a whole one.
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return MediaCrypto::open(blob, keyB64);
    } catch (...) {
        return std::nullopt;
    }
}

[[noreturn]] void writeFailed(const QString& path, int error)
{
    throw StorageError(("cannot write " + fileLabel(path) + ": " + systemReason(error)).toStdString(), error);
}

// Writes the bytes into a new file beside `path` that only this user may read, flushed to disk, and
// answers its name. A failure removes it and names `path` and the system's reason.
QByteArray writeBeside(const QString& path, const QByteArray& bytes)
{
    // The temporary shares the target's folder because rename() and link() cannot cross file
    // systems. mkostemp() fills in the six X in this buffer, which then holds the real name.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        writeFailed(path, errno);
    // The error comes in as a value, so errno is read before close() and unlink() can overwrite
    // it.
    const auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.constData());
        writeFailed(path, error);
    };
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            abandon(errno);
        }
        // write() may take fewer bytes than offered: if 4096 of 10000 go out, the next turn offers
        // the remaining 5904.
        done += written;
    }
    // The contents must be on disk before a caller gives the file its final name, or a crash could
    // leave that name on an incomplete file.
    if (::fsync(fd) != 0)
        abandon(errno);
    // abandon() does not fit here: a failed close() may already have released the descriptor, and
    // closing that number again could hit a file another thread just opened.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        writeFailed(path, error);
    }
    return temporary;
}

// Writes the file whole, then renames it over the old one, so that a failure leaves the old file (or
// none) and no partial one. A failure names the file and the system's reason.
void writeWhole(const QString& path, const QByteArray& bytes)
{
    const QByteArray temporary = writeBeside(path, bytes);
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        writeFailed(path, error);
    }
}

// `name` with "-n" before its extension ("a-2.txt"); `name` itself for n = 1.
QString numbered(const QString& name, int n)
{
    if (n <= 1)
        return name;
    // Only the last dot counts, and a leading one starts no extension: for n = 2, "a.tar.gz"
    // becomes "a.tar-2.gz" and ".profile" becomes ".profile-2".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = QLatin1Char('-') + QString::number(n);
    return dot <= 0 ? name + suffix : name.left(dot) + suffix + name.mid(dot);
}

// Writes the file whole under the first free name of `name`, `name` "-2", …, never over an existing
// file: the finished file is linked under its name, which fails rather than replaces.
QString writeUnder(const QString& dir, const QString& name, const QByteArray& bytes)
{
    constexpr int kMaxNumber = 1000;
    const QString first = dir + QLatin1Char('/') + name;
    const QByteArray temporary = writeBeside(first, bytes);
    for (int n = 1; n <= kMaxNumber; ++n) {
        const QString path = dir + QLatin1Char('/') + numbered(name, n);
        // After link() both names lead to the same finished file, so dropping the temporary one
        // loses nothing.
        if (::link(temporary.constData(), QFile::encodeName(path).constData()) == 0) {
            ::unlink(temporary.constData());
            return path;
        }
        // Only a taken name is worth another number; other errors end the search at once.
        if (errno != EEXIST) {
            const int error = errno;
            ::unlink(temporary.constData());
            writeFailed(path, error);
        }
    }
    ::unlink(temporary.constData());
    writeFailed(first, EEXIST);
}

} // namespace

QuorvelStorage& QuorvelStorage::instance()
{
    static QuorvelStorage store;
    return store;
}

QuorvelStorage::QuorvelStorage(QString baseDir)
    : m_baseDir(std::move(baseDir))
{
}

QString QuorvelStorage::baseDir() const
{
    if (!m_baseDir.isEmpty())
        return m_baseDir;
    // This can be empty too when the platform has no such location, which init() checks for.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool QuorvelStorage::makeFolders(const QString& root)
{
    // Only this user may enter any of them (plaintext copies live in tmp); the folder above is the
    // data folder, which may be one the user chose.
    bool all = private_folder::make(QFileInfo(root).absolutePath(), false) && private_folder::make(root);
    // One failure does not stop the loop: the other folders are still made, and the answer is
    // false.
    for (const QString& sub : kFolders) {
        if (!private_folder::make(root + QLatin1Char('/') + sub))
            all = false;
    }
    return all;
}

QCoro::Task<void> QuorvelStorage::init()
{
    // A failed attempt leaves m_root empty, so init() can be called again; after a success it does
    // nothing.
    if (m_root)
        co_return;
    const QString base = baseDir();
    if (base.isEmpty())
        co_return;
    const QString root = base + QStringLiteral("/quorvel");
    auto making = offThread([root] {
        try {
            return makeFolders(root);
        } catch (...) {
            return false;
        }
    });
    const bool ready = co_await std::move(making);
    // m_root is tested again because another init() may have finished during the wait. A second
    // sweep could then delete temporary files written since.
    if (!ready || m_root)
        co_return;
    // Set before the sweep, which finds its folder through dirFor().
    m_root = root;
    co_await _sweepTmp();
}

std::optional<QString> QuorvelStorage::dirFor(const QString& sub) const
{
    if (!m_root)
        return std::nullopt;
    return *m_root + QLatin1Char('/') + sub;
}

QCoro::Task<void> QuorvelStorage::_sweepTmp()
{
    const auto tmp = dirFor(QStringLiteral("tmp"));
    if (!tmp)
        co_return;
    auto sweeping = offThread([folder = *tmp] {
        QDir dir(folder);
        // Hidden adds the dot names, System the broken links and special files that a plain
        // listing leaves out.
        const auto entries
            = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            // A link to a folder is removed as a link; going through it would empty a folder
            // outside tmp.
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.absoluteFilePath()).removeRecursively();
            else
                QFile::remove(entry.absoluteFilePath());
        }
    });
    co_await std::move(sweeping);
}

QCoro::Task<std::optional<QString>> QuorvelStorage::writeSealedBlob(
    QString sub, QString name, QByteArray blob)
{
    const auto dir = dirFor(sub);
    if (!dir)
        co_return std::nullopt;
    const QString path = *dir + QLatin1Char('/') + _safeName(name);
    // Whatever was cached for this path is the old file's plaintext.
    evict(path);
    auto writing = offThread([path, blob] { writeWhole(path, blob); });
    co_await std::move(writing);
    // A readSealed() running during the wait may have cached the old contents again.
    evict(path);
    co_return path;
}

QCoro::Task<std::optional<SealedFile>> QuorvelStorage::sealAndWrite(QString name, QByteArray plain)
{
    if (!m_root)
        co_return std::nullopt;
    auto sealing = offThread([plain] { return MediaCrypto::seal(plain); });
    const SealedMedia sealed = co_await std::move(sealing);
    auto writing = writeSealedBlob(QStringLiteral("profile"), name, sealed.blob);
    const auto path = co_await std::move(writing);
    if (!path)
        co_return std::nullopt;
    // The key is not kept here: the caller must store it, since readSealed() cannot open the file
    // without it.
    co_return SealedFile{sealed.keyB64, *path};
}

QCoro::Task<std::optional<QString>> QuorvelStorage::writeExport(QString name, QByteArray bytes)
{
    const auto dir = dirFor(QStringLiteral("tmp"));
    if (!dir)
        co_return std::nullopt;
    // Exporting "report.pdf" twice leaves "report.pdf" and "report-2.pdf", until the next start's
    // sweep clears them.
    auto writing
        = offThread([folder = *dir, file = _safeName(name), bytes] { return writeUnder(folder, file, bytes); });
    co_return co_await std::move(writing);
}

QCoro::Task<std::optional<QByteArray>> QuorvelStorage::readSealed(QString path, std::optional<QString> keyB64)
{
    if (!keyB64)
        co_return std::nullopt;
    if (const auto it = m_cacheIndex.constFind(path); it != m_cacheIndex.cend()) {
        // A hit counts only under the same key: a different key must not read another's plaintext.
        if (constantTimeEquals((*it)->keyB64.toUtf8(), keyB64->toUtf8())) {
            // The back of the list is the most recently used end. Splicing keeps list iterators
            // valid, so the index needs no update.
            m_cache.splice(m_cache.end(), m_cache, *it);
            co_return QByteArray(m_cache.back().plain); // a copy: QCoro moves a returned lvalue
        }
    }
    const QString key = *keyB64;
    auto opening = offThread([path, key] { return openSealedFile(path, key); });
    const std::optional<QByteArray> plain = co_await std::move(opening);
    if (!plain)
        co_return std::nullopt;
    _cachePut(path, key, *plain);
    co_return plain;
}

void QuorvelStorage::_cachePut(const QString& path, const QString& keyB64, const QByteArray& plain)
{
    // An entry above the whole byte limit would push out all the others and then itself.
    if (plain.size() > kCacheBytes)
        return;
    // Two overlapping reads of one path can both arrive here. Without this, the first entry would
    // stay in the list and the byte count with no index entry leading to it.
    evict(path);
    m_cache.push_back(CacheEntry{path, keyB64, plain});
    m_cacheIndex.insert(path, std::prev(m_cache.end()));
    m_cacheBytes += plain.size();
    // Drops the least recently used entries until both limits hold. Size and path are read from
    // the front entry before pop_front() destroys it.
    while (qsizetype(m_cache.size()) > kCacheEntries || m_cacheBytes > kCacheBytes) {
        m_cacheBytes -= m_cache.front().plain.size();
        m_cacheIndex.remove(m_cache.front().path);
        m_cache.pop_front();
    }
}

void QuorvelStorage::evict(const QString& path)
{
    const auto it = m_cacheIndex.find(path);
    if (it == m_cacheIndex.end())
        return;
    // List, index and byte count must change together; the size is taken while the entry still
    // exists.
    m_cacheBytes -= (*it)->plain.size();
    m_cache.erase(*it);
    m_cacheIndex.erase(it);
}

QStringList QuorvelStorage::cachedPaths() const
{
    // Runs from the least to the most recently used, the order in which entries would be dropped.
    QStringList out;
    for (const auto& entry : m_cache)
        out.append(entry.path);
    return out;
}

std::optional<QString> QuorvelStorage::avatarKeyFor(const QString& path) const
{
    // Keys are filed under the bare file name, so "/x/profile/a.bin" looks up "a.bin" whatever the
    // folder.
    const QString name = path.section(QLatin1Char('/'), -1);
    const auto it = avatarKeys.constFind(name);
    if (it == avatarKeys.cend())
        return std::nullopt;
    return *it;
}

QCoro::Task<void> QuorvelStorage::deleteSealed(std::optional<QString> path)
{
    if (!path)
        co_return;
    evict(*path);
    auto removing = offThread([file = *path] { QFile::remove(file); });
    co_await std::move(removing);
}

QCoro::Task<std::optional<QString>> QuorvelStorage::tmpPlainCopy(
    QString path, std::optional<QString> keyB64, QString name)
{
    const auto tmp = dirFor(QStringLiteral("tmp"));
    if (!tmp)
        co_return std::nullopt;
    auto reading = readSealed(path, keyB64);
    const auto plain = co_await std::move(reading);
    if (!plain)
        co_return std::nullopt;
    // The milliseconds in front keep copies of one name made at different times apart, and the
    // extension stays at the end.
    const QString target = *tmp + QLatin1Char('/') + QString::number(QDateTime::currentMSecsSinceEpoch())
        + QLatin1Char('_') + _safeName(name);
    // This puts plaintext on disk: it stays until disposeTmp() gets the returned path or the next
    // start sweeps the folder.
    auto writing = offThread([target, bytes = *plain] { writeWhole(target, bytes); });
    co_await std::move(writing);
    co_return target;
}

QCoro::Task<void> QuorvelStorage::disposeTmp(std::optional<QString> path)
{
    if (!path)
        co_return;
    // Only the plain copy goes; the sealed file and its cached plaintext stay.
    auto removing = offThread([file = *path] { QFile::remove(file); });
    co_await std::move(removing);
}

QCoro::Task<void> QuorvelStorage::wipeAll()
{
    // The plaintext of every file about to go must not outlive it in memory.
    m_cache.clear();
    m_cacheIndex.clear();
    m_cacheBytes = 0;
    // The job gets copies of both paths, so it never reads the object's members from another
    // thread.
    auto wiping = offThread([root = m_root, base = baseDir()] {
        if (root && QFileInfo::exists(*root))
            QDir(*root).removeRecursively();
        // These folders lie beside the root and are removed even if init() never set one.
        if (!base.isEmpty()) {
            for (const char* earlier : {"/quorvel_media", "/quorvel_diag"}) {
                QDir dir(base + QString::fromLatin1(earlier));
                if (dir.exists())
                    dir.removeRecursively();
            }
        }
        // m_root stays set after the wipe, so the folders must exist again for later writes.
        if (root)
            makeFolders(*root);
    });
    co_await std::move(wiping);
}

QString QuorvelStorage::_safeName(const QString& name)
{
    QString out = name;
    // Works per UTF-16 unit and keeps the length: "My é.jpg" becomes "My__.jpg", and a character
    // outside the basic plane becomes two underscores. A slash is replaced too, so the result is a
    // single path component.
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
            || u == u'_' || u == u'.' || u == u'-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return out;
}
