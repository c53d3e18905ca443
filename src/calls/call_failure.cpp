#include "calls/call_failure.h"

QString callMediaFailureText(bool video, const QString& error)
{
    const QString lower = error.toLower();
    QString device;
    if (lower.contains(QLatin1String("camera")))
        device = QStringLiteral("camera");
    else if (lower.contains(QLatin1String("microphone")))
        device = QStringLiteral("microphone");
    else
        device = video ? QStringLiteral("camera or microphone") : QStringLiteral("microphone");
    if (lower.startsWith(QLatin1String("no ")))
        return QStringLiteral("Call ended: no ") + device + QStringLiteral(" found");
    return QStringLiteral("Call ended: the ") + device + QStringLiteral(" could not be opened");
}
