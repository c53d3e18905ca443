#include "data/data_folder_lock.h"

#include "data/file_errors.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

DataFolderLock::~DataFolderLock()
{
    // The lock goes with the descriptor; the file stays for the next copy to lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

DataFolderLock::Outcome DataFolderLock::take(const QString& folder)
{
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(kFileName)));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_reason = systemReason(errno);
        return Outcome::notWritable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Outcome::inUse;
        m_reason = systemReason(error);
        return Outcome::notWritable;
    }
    // The lock file may be left over from a run when the folder could still be written: a new file
    // shows whether the database and the files beside it can be.
    QByteArray probe = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".write-check.XXXXXX")));
    const int probeFd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (probeFd < 0) {
        m_reason = systemReason(errno);
        ::close(fd);
        return Outcome::notWritable;
    }
    ::close(probeFd);
    ::unlink(probe.constData());
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    return Outcome::held;
}
