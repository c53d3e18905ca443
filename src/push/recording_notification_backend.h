// A notification service that shows nothing and records every request, for running without a desktop
// notification service and for the tests of PushService's callers. Failures can be scripted.
#pragma once

#include "push/notification_backend.h"

#include <QList>
#include <QMap>

class RecordingNotificationBackend final : public NotificationBackend {
public:
    QCoro::Task<void> initialize(NotificationResponseHandler onResponse) override;
    QCoro::Task<void> show(LocalNotification notification) override;
    QCoro::Task<void> cancel(int id) override;
    QCoro::Task<std::optional<bool>> requestPermission() override;

    // Delivers a tap or action as the service would.
    void respond(const NotificationResponse& response) const;

    // What was asked, in order (the newest `historyLimit` of each); shown() holds what is on screen
    // now, by id.
    QList<LocalNotification> shows;
    QList<int> cancels;
    qsizetype historyLimit = 1000;
    int initializations = 0;
    int permissionRequests = 0;
    QMap<int, LocalNotification> shown;

    // Scripted failures: initialisation, the next `failShows` show attempts, cancels, permission.
    bool failInitialize = false;
    int failShows = 0;
    bool failCancel = false;
    bool failPermission = false;
    std::optional<bool> permissionAnswer = true;

private:
    NotificationResponseHandler m_onResponse;
};
