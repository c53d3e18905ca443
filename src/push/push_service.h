// Local notifications for new messages, incoming and missed calls and the generic "something new"
// notice, and the routing of taps and actions back to the application through static hooks.
// Nothing here throws to its caller: show failures go to onError, cancel failures are dropped.
#pragma once

#include "push/notification_backend.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class PushService {
public:
    static constexpr int kGenericId = 1001;
    static constexpr int kIncomingCallId = 2001;
    static constexpr int kMissedCallId = 3001;
    static constexpr int kFirstMessageId = 4000; // message notifications: one id per conversation

    static constexpr const char* kWakePayload = "wake";
    static constexpr const char* kMessagePayloadPrefix = "msg:";
    static constexpr const char* kCallActionsPort = "quorvel_call_actions";
    // The small brand icon that platforms with a status-bar icon draw; desktop services ignore it.
    static constexpr const char* kBrandIcon = "ic_stat_quorvel";

    // Hooks, set once by the application state. (action, payload, typed input)
    static inline std::function<void(const QString&, const QString&, const std::optional<QString>&)>
        onMessageAction;
    static inline std::function<void()> onWakeTap;
    static inline std::function<void(const QString&)> onCallAction; // "open", "answer", "decline"
    static inline std::function<void(const QString&, const QString&)> onError; // (context, error)
    // The user's words for a key ("notif_wake", "notif_open"), from the program that knows the chosen
    // language; unset, or an empty answer, shows the English words.
    static inline std::function<QString(const char* key, const char* english)> word;

    static constexpr const char* kWakeText = "Something new is waiting \u2014 open to view";
    static constexpr const char* kOpenActionText = "Open";
    static QCoro::Task<void> showGenericNotification();
    static constexpr const char* kIncomingCallText = "Incoming Quorvel call \u2014 tap to answer";
    static constexpr const char* kIncomingVideoCallText = "Incoming Quorvel video call \u2014 tap to answer";
    static constexpr const char* kMissedCallText = "Missed call";
    static constexpr const char* kMissedVideoCallText = "Missed video call";

    // A call's notification; `body` in the user's language, or none for the English one.
    static QCoro::Task<void> showIncomingCall(QString title, bool video, std::optional<QString> body = {});
    static QCoro::Task<void> showMissedCall(QString title, bool video, std::optional<QString> body = {});
    static QCoro::Task<void> showNewMessage(QString body, int id, QString payload, QString title);
    static QCoro::Task<void> cancelIncomingCall();
    static QCoro::Task<void> cancelById(int id);
    // Nothing to undo on this build: there is no remote push registration.
    static QCoro::Task<void> unregister();
    // Asks for alert, badge and sound permission and logs the answer.
    static QCoro::Task<void> ensureMacPermissions();

    // The tap callback handed to the notification service.
    static void _onNotificationResponse(const NotificationResponse& response);

    // The notification service in use; the desktop's own unless replaced (null restores it).
    static void setBackend(std::shared_ptr<NotificationBackend> backend);
    static std::shared_ptr<NotificationBackend> backend();

private:
    static QCoro::Task<void> _showResilient(QString tag, QString body, int id, QString title,
        NotificationPresentation presentation, std::optional<QString> payload);
    static QCoro::Task<void> _initLocal(std::shared_ptr<NotificationBackend> backend);
    static void _reportError(const QString& context, const QString& error);
};

// Entry point for actions delivered while the interface is not running: forwards them over the port
// "quorvel_call_actions" (a text for "answer"/"decline", else {"action","payload","input"}). The
// desktop build never installs it with the notification service.
void quorvelNotificationBackgroundResponse(const NotificationResponse& response);

// Entry point for a background push message: shows only the generic notification. Unused on the
// desktop, which registers no push service.
QCoro::Task<void> quorvelBackgroundWake(QString message);
