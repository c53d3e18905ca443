/*
 * Turns a capture error into short phrases for the user and the peer. callMediaFailureReason does
 * the matching, and the user-facing texts only put a lead-in before its result. The wire reason is
 * chosen separately, from two fixed strings, so error text does not reach it.
 */
#include "calls/call_failure.h"

QString callMediaFailureReason(bool video, const QString& error)
{
    const QString lower = error.toLower();
    // Camera is tested first, so an error naming both devices reads as camera. "no capture device"
    // names neither: with video it becomes "no camera or microphone found".
    QString device;
    if (lower.contains(QLatin1String("camera")))
        device = QStringLiteral("camera");
    else if (lower.contains(QLatin1String("microphone")))
        device = QStringLiteral("microphone");
    else
        device = video ? QStringLiteral("camera or microphone") : QStringLiteral("microphone");
    if (lower.startsWith(QLatin1String("no ")))
        return QStringLiteral("no ") + device + QStringLiteral(" found");
    return QStringLiteral("the ") + device + QStringLiteral(" could not be opened");
}

QString callMediaFailureText(bool video, const QString& error)
{
    return QStringLiteral("Call ended: ") + callMediaFailureReason(video, error);
}

QString videoFailureWireReason(const QString& error)
{
    return error.toLower().startsWith(QLatin1String("no ")) ? QStringLiteral("no camera")
                                                            : QStringLiteral("camera unavailable");
}

QString videoUpgradeFailureText(const QString& error)
{
    return QStringLiteral("Video didn't start: ") + callMediaFailureReason(true, error);
}

QString peerVideoUpgradeFailureText(const QString& error)
{
    return QStringLiteral("Video didn't start on their side: ") + callMediaFailureReason(true, error);
}
