#include "core/private_folder.h"

#include <QDir>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace private_folder {

bool make(const QString& path, bool closeExisting)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    if (absolute.isEmpty())
        return false;
    // Each missing folder on the way is made 0700; those that exist are passed as they are.
    qsizetype at = 0;
    while (at >= 0) {
        at = absolute.indexOf(QLatin1Char('/'), at + 1);
        const QString prefix = at < 0 ? absolute : absolute.left(at);
        if (prefix.isEmpty())
            continue;
        if (::mkdir(QFile::encodeName(prefix).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray native = QFile::encodeName(absolute);
    struct stat info { };
    if (::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (closeExisting && info.st_uid == ::getuid() && (info.st_mode & 077) != 0)
        ::chmod(native.constData(), info.st_mode & 0700);
    return true;
}

} // namespace private_folder
