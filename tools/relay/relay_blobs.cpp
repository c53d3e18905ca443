#include "relay_blobs.h"
#include "relay_store.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay {

namespace {

constexpr char kPartSuffix[] = ".part";

bool isBlobName(const QString& name)
{
    if (name.size() != 32)
        return false;
    for (const QChar c : name) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

} // namespace

BlobFiles::BlobFiles(QString folder)
    : folder_(std::move(folder))
{
}

bool BlobFiles::open(QString* error)
{
    auto failWith = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (folder_.isEmpty()) {
        temporary_ = std::make_unique<QTemporaryDir>(
            QDir::tempPath() + QStringLiteral("/quorvel-relay-blobs-XXXXXX"));
        if (!temporary_->isValid())
            return failWith(QStringLiteral("cannot make a folder for blobs: ") + temporary_->errorString());
        folder_ = temporary_->path();
    }
    const QByteArray path = QFile::encodeName(folder_);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return failWith(
            QStringLiteral("cannot make the blob folder: ") + QString::fromUtf8(std::strerror(errno)));
    struct stat info { };
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return failWith(QStringLiteral("the blob folder is not a folder: ") + folder_);
    ::chmod(path.constData(), 0700); // a folder made by an earlier relay may be open to others
    // A write cut short by a crash was never confirmed.
    const QDir dir(folder_);
    for (const QString& name : dir.entryList({QStringLiteral("*") + QLatin1String(kPartSuffix)}, QDir::Files))
        QFile::remove(dir.filePath(name));
    return true;
}

QByteArray BlobFiles::pathOf(const std::string& id) const
{
    return QFile::encodeName(folder_) + '/' + QByteArray::fromStdString(id);
}

bool BlobFiles::write(const std::string& id, const QByteArray& bytes, bool durable) const
{
    const QByteArray path = pathOf(id);
    const QByteArray part = path + kPartSuffix;
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    if (ok && durable)
        ok = ::fsync(fd) == 0;
    ::close(fd);
    if (ok)
        ok = ::rename(part.constData(), path.constData()) == 0;
    if (!ok) {
        ::unlink(part.constData());
        return false;
    }
    if (durable) {
        // The new name is only durable once the folder's entry is.
        const int dirFd = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ok = ::fsync(dirFd) == 0;
            ::close(dirFd);
        }
    }
    return ok;
}

std::optional<QByteArray> BlobFiles::read(const std::string& id) const
{
    QFile file(QFile::decodeName(pathOf(id)));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

void BlobFiles::remove(const std::string& id) const
{
    ::unlink(pathOf(id).constData());
}

std::set<std::string> BlobFiles::ids() const
{
    std::set<std::string> out;
    for (const QString& name : QDir(folder_).entryList(QDir::Files)) {
        if (isBlobName(name))
            out.insert(name.toStdString());
    }
    return out;
}

} // namespace relay
