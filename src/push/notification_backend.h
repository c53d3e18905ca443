// The platform's local-notification service as PushService sees it: show by our own integer id,
// cancel, permission, and one callback for taps and actions. Operations report failure by throwing.
#pragma once

#include <QList>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

class NotificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NotificationPresentation {
    bool alert = true;
    bool sound = true;
    bool badge = true;
    bool banner = true;
    bool list = true;
    // Stays on screen until the user or the app removes it (an incoming call rings longer than
    // many services keep a normal notification).
    bool urgent = false;
};

// A button on a notification; `textInput` asks for a typed reply where the service offers one.
struct NotificationAction {
    QString id;
    QString label;
    bool textInput = false;
};

struct LocalNotification {
    int id = 0;
    QString title;
    QString body;
    std::optional<QString> payload;
    NotificationPresentation presentation;
    std::optional<QString> icon; // small status-bar icon name; desktop services ignore it
    QList<NotificationAction> actions;
    // The label of the body click's action, which some services show as a button of its own.
    QString openLabel = QStringLiteral("Open");
};

// A tap (no action id) or an action on a shown notification.
struct NotificationResponse {
    int id = 0;
    std::optional<QString> actionId;
    std::optional<QString> input;
    std::optional<QString> payload;
};

using NotificationResponseHandler = std::function<void(const NotificationResponse&)>;

class NotificationBackend {
public:
    virtual ~NotificationBackend() = default;

    // Connects to the service and installs the tap callback. Repeating it is harmless.
    virtual QCoro::Task<void> initialize(NotificationResponseHandler onResponse) = 0;
    // Shows the notification; one with the id of a shown notification replaces it.
    virtual QCoro::Task<void> show(LocalNotification notification) = 0;
    // Removes the notification; an id that is not shown is not an error.
    virtual QCoro::Task<void> cancel(int id) = 0;
    // Asks for permission to show alerts, badges and sounds; nullopt when the service gives no answer.
    virtual QCoro::Task<std::optional<bool>> requestPermission() = 0;
};
