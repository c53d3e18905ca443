#include "push/push_service.h"

#include "diag/event_log.h"
#include "push/freedesktop_notifications.h"
#include "push/named_ports.h"

#include <exception>

namespace {

const QString kAppTitle = QStringLiteral("Quorvel");

constexpr NotificationPresentation kAlertSoundBanner{
    .alert = true, .sound = true, .badge = false, .banner = true, .list = false};
constexpr NotificationPresentation kIncomingCall{
    .alert = true, .sound = false, .badge = false, .banner = true, .list = false, .urgent = true};

// Never destroyed: the backend holds bus objects that must not outlive the application object.
std::shared_ptr<NotificationBackend>& backendSlot()
{
    static auto* slot = new std::shared_ptr<NotificationBackend>();
    return *slot;
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The words of `key` in the user's language, else the English ones.
QString wordOf(const char* key, const char* english)
{
    QString text;
    try {
        if (PushService::word)
            text = PushService::word(key, english);
    } catch (...) {
    }
    return text.isEmpty() ? QString::fromUtf8(english) : text;
}

// {"granted": true, false or null}
Json grantedData(std::optional<bool> granted)
{
    Json data = Json::object();
    data["granted"] = granted ? Json(*granted) : Json(nullptr);
    return data;
}

} // namespace

void PushService::setBackend(std::shared_ptr<NotificationBackend> backend)
{
    backendSlot() = std::move(backend);
}

std::shared_ptr<NotificationBackend> PushService::backend()
{
    auto& slot = backendSlot();
    if (!slot)
        slot = std::make_shared<FreedesktopNotifications>();
    return slot;
}

void PushService::_reportError(const QString& context, const QString& error)
{
    try {
        if (onError)
            onError(context, error);
    } catch (...) {
    }
}

QCoro::Task<void> PushService::_initLocal(std::shared_ptr<NotificationBackend> backend)
{
    co_await backend->initialize(&PushService::_onNotificationResponse);
}

QCoro::Task<void> PushService::_showResilient(QString tag, QString body, int id, QString title,
    NotificationPresentation presentation, std::optional<QString> payload)
{
    // Held for the whole show, so that a backend swapped meanwhile stays alive.
    const auto service = backend();
    try {
        co_await _initLocal(service);
    } catch (...) {
        _reportError(tag + QStringLiteral("/init"), errorText(std::current_exception()));
        co_return;
    }

    LocalNotification notification;
    notification.id = id;
    notification.title = title;
    notification.body = body;
    notification.payload = payload;
    notification.presentation = presentation;
    notification.icon = QString::fromLatin1(kBrandIcon);
    notification.openLabel = wordOf("notif_open", kOpenActionText);

    std::exception_ptr failure;
    try {
        co_await service->show(notification);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    _reportError(tag + QStringLiteral("/brand_icon"), errorText(failure));

    notification.icon.reset();
    try {
        co_await service->show(notification);
    } catch (...) {
        _reportError(tag + QStringLiteral("/fallback"), errorText(std::current_exception()));
    }
}

QCoro::Task<void> PushService::showGenericNotification()
{
    co_await _showResilient(QStringLiteral("wake"), wordOf("notif_wake", kWakeText), kGenericId, kAppTitle,
        kAlertSoundBanner, QString::fromLatin1(kWakePayload));
}

QCoro::Task<void> PushService::showIncomingCall(QString title, bool video, std::optional<QString> body)
{
    const QString text = body.value_or(QString::fromUtf8(video ? kIncomingVideoCallText : kIncomingCallText));
    co_await _showResilient(
        QStringLiteral("incoming_call"), text, kIncomingCallId, title, kIncomingCall, std::nullopt);
}

QCoro::Task<void> PushService::showMissedCall(QString title, bool video, std::optional<QString> body)
{
    const QString text = body.value_or(QString::fromUtf8(video ? kMissedVideoCallText : kMissedCallText));
    co_await _showResilient(
        QStringLiteral("missed_call"), text, kMissedCallId, title, kAlertSoundBanner, std::nullopt);
}

QCoro::Task<void> PushService::showNewMessage(QString body, int id, QString payload, QString title)
{
    co_await _showResilient(QStringLiteral("message"), body, id, title, kAlertSoundBanner, payload);
}

QCoro::Task<void> PushService::cancelIncomingCall()
{
    co_await cancelById(kIncomingCallId);
}

QCoro::Task<void> PushService::cancelById(int id)
{
    const auto service = backend();
    try {
        co_await _initLocal(service);
        co_await service->cancel(id);
    } catch (...) {
    }
}

QCoro::Task<void> PushService::unregister()
{
    co_return;
}

QCoro::Task<void> PushService::ensureMacPermissions()
{
    const auto service = backend();
    try {
        co_await _initLocal(service);
        const std::optional<bool> granted = co_await service->requestPermission();
        EventLog::instance().log(QStringLiteral("notif"), QStringLiteral("mac_perm"), grantedData(granted));
    } catch (...) {
        _reportError(QStringLiteral("mac_perm"), errorText(std::current_exception()));
    }
}

void PushService::_onNotificationResponse(const NotificationResponse& response)
{
    const QString payload = response.payload.value_or(QString());
    if (payload.startsWith(QLatin1String(kMessagePayloadPrefix))) {
        if (onMessageAction)
            onMessageAction(response.actionId.value_or(QStringLiteral("open")), payload, response.input);
        return;
    }
    if (payload == QLatin1String(kWakePayload) && !response.actionId) {
        if (onWakeTap)
            onWakeTap();
        return;
    }
    std::optional<QString> action = response.actionId;
    if (!action && response.id == kIncomingCallId)
        action = QStringLiteral("open");
    if (action && onCallAction)
        onCallAction(*action);
}

void quorvelNotificationBackgroundResponse(const NotificationResponse& response)
{
    if (!response.actionId)
        return;
    const auto port = NamedPorts::lookup(QString::fromLatin1(PushService::kCallActionsPort));
    if (!port)
        return;
    const QString& action = *response.actionId;
    if (action == QLatin1String("decline") || action == QLatin1String("answer")) {
        port->send(Json(action));
        return;
    }
    port->send(
        Json{{"action", action}, {"payload", response.payload ? Json(*response.payload) : Json(nullptr)},
            {"input", response.input ? Json(*response.input) : Json(nullptr)}});
}

QCoro::Task<void> quorvelBackgroundWake(QString)
{
    co_await PushService::showGenericNotification();
}
