#include "platform/reduced_motion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

} // namespace

ReducedMotionSetting::ReducedMotionSetting(QObject* parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QVariant> reply = *watcher;
        if (!reply.isError())
            apply(reply.value());
    });
}

std::optional<bool> ReducedMotionSetting::reducesFrom(const QVariant& value)
{
    QVariant inner = value;
    // The portal wraps the value in one or two variants.
    for (int depth = 0; depth < 3 && inner.canConvert<QDBusVariant>()
         && inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        inner = inner.value<QDBusVariant>().variant();
    if (inner.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return !inner.toBool();
}

void ReducedMotionSetting::onSettingChanged(
    const QString& nameSpace, const QString& key, const QDBusVariant& value)
{
    if (nameSpace == QLatin1String(kNamespace) && key == QLatin1String(kKey))
        apply(value.variant());
}

void ReducedMotionSetting::apply(const QVariant& value)
{
    const std::optional<bool> reduces = reducesFrom(value);
    if (!reduces || *reduces == _reduces)
        return;
    _reduces = *reduces;
    Q_EMIT changed(_reduces);
}
