// A notification service for tests: implements org.freedesktop.Notifications on its own connection
// to the (private) session bus, records every call and emits the service's signals on demand.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class TestNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notify {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint returnedId = 0;
    };

    explicit TestNotificationServer(QStringList capabilities);
    ~TestNotificationServer() override;

    // Registers the object and takes the service name; false when the bus refuses.
    bool start();

    QList<Notify> notifies;
    QList<uint> closeRequests;
    QStringList capabilities;

    // Signals as a real service would emit them.
    void invokeAction(uint id, const QString& actionKey);
    void reply(uint id, const QString& text);
    void closedByUser(uint id);

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
        const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    void emitSignal(const QString& name, const QVariantList& arguments);

    QDBusConnection m_bus;
    uint m_nextId = 1;
    QList<uint> m_open;
};
