#include "push/recording_notification_backend.h"

QCoro::Task<void> RecordingNotificationBackend::initialize(NotificationResponseHandler onResponse)
{
    ++initializations;
    if (failInitialize)
        throw NotificationError("notification service unavailable");
    m_onResponse = std::move(onResponse);
    co_return;
}

QCoro::Task<void> RecordingNotificationBackend::show(LocalNotification notification)
{
    shows.append(notification);
    while (shows.size() > historyLimit)
        shows.removeFirst();
    if (failShows > 0) {
        --failShows;
        throw NotificationError("show refused");
    }
    shown.insert(notification.id, notification);
    co_return;
}

QCoro::Task<void> RecordingNotificationBackend::cancel(int id)
{
    cancels.append(id);
    while (cancels.size() > historyLimit)
        cancels.removeFirst();
    if (failCancel)
        throw NotificationError("cancel refused");
    shown.remove(id);
    co_return;
}

QCoro::Task<std::optional<bool>> RecordingNotificationBackend::requestPermission()
{
    ++permissionRequests;
    if (failPermission)
        throw NotificationError("permission request failed");
    co_return std::optional<bool>(permissionAnswer);
}

void RecordingNotificationBackend::respond(const NotificationResponse& response) const
{
    if (m_onResponse)
        m_onResponse(response);
}
