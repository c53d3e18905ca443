#include "data/file_errors.h"

#include <QDir>
#include <QStringList>

#include <system_error>

QString fileLabel(const QString& path)
{
    const QStringList parts = QDir::fromNativeSeparators(path).split(u'/', Qt::SkipEmptyParts);
    return parts.mid(std::max<qsizetype>(0, parts.size() - 2)).join(u'/');
}

QString systemReason(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}
