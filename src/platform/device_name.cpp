#include "platform/device_name.h"

#include <QSysInfo>

namespace devicename {

QString label(const QString& kernelType, const QString& hostName)
{
    const QString kernel = kernelType.trimmed().toLower();
    QString system;
    if (kernel == QLatin1String("linux"))
        system = QStringLiteral("Linux");
    else if (kernel == QLatin1String("darwin"))
        system = QStringLiteral("macOS");
    else if (kernel == QLatin1String("winnt"))
        system = QStringLiteral("Windows");
    else if (kernel.isEmpty())
        system = QStringLiteral("Desktop");
    else
        system = kernel.left(1).toUpper() + kernel.mid(1);
    const QString host = hostName.trimmed();
    if (host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return system;
    // The registry keeps a short label; a very long host name is cut.
    return system + QStringLiteral(" \u00B7 ") + host.left(40);
}

QString thisDevice()
{
    return label(QSysInfo::kernelType(), QSysInfo::machineHostName());
}

} // namespace devicename
