// A small file system of a test's own that fills up and frees again: a tmpfs of a given size mounted
// on a fresh folder (tests run as root), and a filler file that takes what space is left.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace statetest {

class SmallDisk {
public:
    explicit SmallDisk(qint64 bytes)
        : m_root(m_dir.path() + QStringLiteral("/disk"))
    {
        QDir().mkpath(m_root);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_root).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                        options.constData())
            == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_root).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // False where mounting is refused (not root, no tmpfs): the test is skipped then.
    bool mounted() const { return m_mounted; }
    QString path(const char* name) const { return m_root + QLatin1Char('/') + QLatin1String(name); }

    // Takes all the space there is, then gives `leaveBytes` of it back; false when it could not.
    bool fill(qint64 leaveBytes = 0)
    {
        const QByteArray filler = QFile::encodeName(path("filler"));
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(64 * 1024, 'x');
        qint64 written = 0;
        for (;;) {
            const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        // Small writes fill the last pages.
        while (::write(fd, "x", 1) == 1)
            ++written;
        const off_t size = ::lseek(fd, 0, SEEK_END);
        const bool ok = size >= 0 && ::ftruncate(fd, std::max<off_t>(0, size - off_t(leaveBytes))) == 0;
        ::close(fd);
        return ok && written > 0;
    }
    // The space comes back.
    void free() { QFile::remove(path("filler")); }
    qint64 available() const
    {
        struct statvfs info { };
        if (::statvfs(QFile::encodeName(m_root).constData(), &info) != 0)
            return -1;
        return qint64(info.f_bavail) * qint64(info.f_frsize);
    }

private:
    QTemporaryDir m_dir;
    QString m_root;
    bool m_mounted = false;
};

} // namespace statetest
