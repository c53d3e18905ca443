/*
 * Answers desktop notification calls over D-Bus and lets a test act as the user. Incoming Notify
 * and CloseNotification calls are appended to public lists and update m_open, the ids still open;
 * invokeAction, reply and closedByUser send signals back over the same connection. Clients find
 * the object only after start() has succeeded.
 */
#include "test_notification_server.h"

#include <QDBusMessage>

namespace {

// A named connection is separate from the one sessionBus() returns, so a client in the same
// process is a different peer on the bus.
const QString kConnectionName = QStringLiteral("quorvel-test-notification-server");
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

TestNotificationServer::TestNotificationServer(QStringList caps)
    : capabilities(std::move(caps))
    , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName))
{
}

TestNotificationServer::~TestNotificationServer()
{
    m_bus.unregisterService(kService);
    m_bus.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(kConnectionName);
}

bool TestNotificationServer::start()
{
    // The object comes before the name, so a client that sees the name appear can call it at once.
    return m_bus.isConnected() && m_bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots)
        && m_bus.registerService(kService);
}

// Ids start at 1. Two new notifications get 1 and 2; replacing 1 returns 1 while it is open, but 3
// once it has been closed.
uint TestNotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
    const QString& summary, const QString& body, const QStringList& actions, const QVariantMap& hints, int)
{
    // Like real services: replace a notification that is still open, else hand out a new id.
    const uint id = (replacesId != 0 && m_open.contains(replacesId)) ? replacesId : m_nextId++;
    if (!m_open.contains(id))
        m_open.append(id);
    notifies.append({appName, replacesId, appIcon, summary, body, actions, hints, id});
    return id;
}

void TestNotificationServer::CloseNotification(uint id)
{
    closeRequests.append(id);
    // Reason 3 means closed by this call. An id that is not open gets no signal.
    if (m_open.removeAll(id) > 0)
        emitSignal(QStringLiteral("NotificationClosed"), {id, 3u});
}

QStringList TestNotificationServer::GetCapabilities()
{
    return capabilities;
}

QString TestNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("test-notifications");
}

void TestNotificationServer::invokeAction(uint id, const QString& actionKey)
{
    emitSignal(QStringLiteral("ActionInvoked"), {id, actionKey});
}

void TestNotificationServer::reply(uint id, const QString& text)
{
    emitSignal(QStringLiteral("NotificationReplied"), {id, text});
}

void TestNotificationServer::closedByUser(uint id)
{
    m_open.removeAll(id);
    // Reason 2 means dismissed by the user.
    emitSignal(QStringLiteral("NotificationClosed"), {id, 2u});
}

void TestNotificationServer::emitSignal(const QString& name, const QVariantList& arguments)
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, name);
    signal.setArguments(arguments);
    m_bus.send(signal);
}
