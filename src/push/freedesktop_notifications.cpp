#include "push/freedesktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

#include <QCoroDBus>

namespace {

// The "urgency" hint: critical ones are not expired by the service.
constexpr uchar kNormalUrgency = 1;
constexpr uchar kCriticalUrgency = 2;

QString service()
{
    return QString::fromLatin1(FreedesktopNotifications::kService);
}

QDBusMessage methodCall(const char* method)
{
    return QDBusMessage::createMethodCall(service(), QString::fromLatin1(FreedesktopNotifications::kPath),
        QString::fromLatin1(FreedesktopNotifications::kInterface), QString::fromLatin1(method));
}

// Throws with the bus's error text when the reply is an error.
void check(const QDBusMessage& reply, const char* what)
{
    if (reply.type() == QDBusMessage::ErrorMessage) {
        throw NotificationError(std::string(what) + " failed: " + reply.errorName().toStdString() + ": "
            + reply.errorMessage().toStdString());
    }
}

} // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

FreedesktopNotifications::~FreedesktopNotifications() = default;

uint FreedesktopNotifications::serverId(int id) const
{
    return m_shown.value(id).serverId;
}

QCoro::Task<void> FreedesktopNotifications::initialize(NotificationResponseHandler onResponse)
{
    m_onResponse = std::move(onResponse);
    if (!m_bus.isConnected())
        throw NotificationError("no session bus: " + m_bus.lastError().message().toStdString());
    if (!m_signalsConnected) {
        const QString path = QString::fromLatin1(kPath);
        const QString iface = QString::fromLatin1(kInterface);
        const bool ok = m_bus.connect(service(), path, iface, QStringLiteral("ActionInvoked"), this,
                            SLOT(onActionInvoked(uint, QString)))
            && m_bus.connect(service(), path, iface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint, uint)))
            && m_bus.connect(service(), path, iface, QStringLiteral("NotificationReplied"), this,
                SLOT(onNotificationReplied(uint, QString)));
        if (!ok)
            throw NotificationError("cannot subscribe to the notification service's signals");
        // A restarted service knows nothing of our ids or its old capabilities.
        m_watcher = new QDBusServiceWatcher(service(), m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &FreedesktopNotifications::onServiceOwnerChanged);
        m_signalsConnected = true;
    }
    co_return;
}

QCoro::Task<QStringList> FreedesktopNotifications::capabilities()
{
    if (!m_capabilities) {
        const QDBusMessage reply = co_await m_bus.asyncCall(methodCall("GetCapabilities"), kCallTimeoutMs);
        check(reply, "GetCapabilities");
        m_capabilities = reply.arguments().value(0).toStringList();
    }
    co_return QStringList(*m_capabilities); // a copy: QCoro moves a returned lvalue
}

void FreedesktopNotifications::Serial::leave()
{
    if (m_waiting.empty()) {
        m_busy = false;
        return;
    }
    // The turn passes straight to the next waiter.
    const std::coroutine_handle<> next = m_waiting.front();
    m_waiting.pop_front();
    next.resume();
}

QCoro::Task<void> FreedesktopNotifications::show(LocalNotification notification)
{
    co_await m_serial.enter();
    const Serial::Held held(&m_serial);
    co_await showInTurn(std::move(notification));
}

QCoro::Task<void> FreedesktopNotifications::cancel(int id)
{
    co_await m_serial.enter();
    const Serial::Held held(&m_serial);
    co_await cancelInTurn(id);
}

QCoro::Task<void> FreedesktopNotifications::showInTurn(LocalNotification notification)
{
    const QStringList caps = co_await capabilities();

    QString body = notification.body;
    // A server that reads markup would otherwise render (or choke on) "<", ">" and "&" in a message.
    if (caps.contains(QStringLiteral("body-markup")))
        body = body.toHtmlEscaped();

    QStringList actions{QString::fromLatin1(kDefaultAction),
        notification.openLabel.isEmpty() ? QStringLiteral("Open") : notification.openLabel};
    std::optional<QString> replyAction;
    const bool inlineReplies = caps.contains(QStringLiteral("inline-reply"));
    if (caps.contains(QStringLiteral("actions"))) {
        for (const NotificationAction& action : notification.actions) {
            if (action.textInput && inlineReplies && !replyAction) {
                replyAction = action.id;
                actions << QString::fromLatin1(kInlineReplyAction) << action.label;
            } else {
                actions << action.id << action.label;
            }
        }
    }

    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
        QVariant::fromValue<uchar>(notification.presentation.urgent ? kCriticalUrgency : kNormalUrgency));
    if (!notification.presentation.sound)
        hints.insert(QStringLiteral("suppress-sound"), true);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quorvel"));

    const uint replaces = serverId(notification.id);
    QDBusMessage call = methodCall("Notify");
    call << QString::fromLatin1(kAppName) << replaces << QString::fromLatin1(kAppIcon) << notification.title
         << body << actions << hints << qint32(-1);
    const QDBusMessage reply = co_await m_bus.asyncCall(call, kCallTimeoutMs);
    check(reply, "Notify");
    const uint newServerId = reply.arguments().value(0).toUInt();
    if (newServerId == 0)
        throw NotificationError("Notify failed: the service returned no id");

    // The service may hand out a new id instead of replacing (the old one had already gone).
    if (replaces != 0 && replaces != newServerId)
        m_idByServerId.remove(replaces);
    const auto previous = m_idByServerId.constFind(newServerId);
    if (previous != m_idByServerId.constEnd() && *previous != notification.id)
        m_shown.remove(*previous);
    m_shown.insert(notification.id, Shown{newServerId, notification.payload, replyAction});
    m_idByServerId.insert(newServerId, notification.id);
}

QCoro::Task<void> FreedesktopNotifications::cancelInTurn(int id)
{
    const uint server = serverId(id);
    if (server == 0)
        co_return;
    forget(id);
    QDBusMessage call = methodCall("CloseNotification");
    call << server;
    const QDBusMessage reply = co_await m_bus.asyncCall(call, kCallTimeoutMs);
    check(reply, "CloseNotification");
}

QCoro::Task<std::optional<bool>> FreedesktopNotifications::requestPermission()
{
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("NameHasOwner"));
    hasOwner << service();
    const QDBusMessage owned = co_await m_bus.asyncCall(hasOwner, kCallTimeoutMs);
    check(owned, "NameHasOwner");
    if (owned.arguments().value(0).toBool())
        co_return true;

    const QDBusMessage listActivatable = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    const QDBusMessage activatable = co_await m_bus.asyncCall(listActivatable, kCallTimeoutMs);
    check(activatable, "ListActivatableNames");
    co_return activatable.arguments().value(0).toStringList().contains(service());
}

void FreedesktopNotifications::forget(int id)
{
    const auto it = m_shown.constFind(id);
    if (it == m_shown.constEnd())
        return;
    m_idByServerId.remove(it->serverId);
    m_shown.erase(it);
}

void FreedesktopNotifications::respond(int id, std::optional<QString> actionId, std::optional<QString> input)
{
    NotificationResponse response;
    response.id = id;
    response.actionId = std::move(actionId);
    response.input = std::move(input);
    response.payload = m_shown.value(id).payload;
    if (m_onResponse)
        m_onResponse(response);
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString& actionKey)
{
    // The signal goes to every client of the service: act only on our own notifications.
    const auto it = m_idByServerId.constFind(serverId);
    if (it == m_idByServerId.constEnd())
        return;
    // The server reports a typed reply through NotificationReplied, not here.
    if (actionKey == QLatin1String(kInlineReplyAction))
        return;
    std::optional<QString> actionId;
    if (actionKey != QLatin1String(kDefaultAction))
        actionId = actionKey;
    respond(*it, std::move(actionId), std::nullopt);
}

void FreedesktopNotifications::onNotificationReplied(uint serverId, const QString& text)
{
    const auto it = m_idByServerId.constFind(serverId);
    if (it == m_idByServerId.constEnd())
        return;
    const int id = *it;
    respond(id, m_shown.value(id).replyAction.value_or(QStringLiteral("reply")), text);
}

void FreedesktopNotifications::onNotificationClosed(uint serverId, uint)
{
    const auto it = m_idByServerId.constFind(serverId);
    if (it == m_idByServerId.constEnd())
        return;
    // Kept until here so that an action that comes with the close still finds its payload.
    forget(*it);
}

void FreedesktopNotifications::onServiceOwnerChanged()
{
    m_capabilities.reset();
    m_shown.clear();
    m_idByServerId.clear();
}
