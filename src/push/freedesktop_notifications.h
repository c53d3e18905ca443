// Local notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). The service has its own ids; ours are mapped onto them so that showing an id again
// replaces the notification on screen, and taps and actions come back under our id and payload.
#pragma once

#include "push/notification_backend.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <coroutine>
#include <deque>
#include <optional>

class QDBusServiceWatcher;

class FreedesktopNotifications final : public QObject, public NotificationBackend {
    Q_OBJECT

public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kAppName = "Quorvel";
    // The icon the package installs (its desktop entry names the same), shown beside each notification.
    static constexpr const char* kAppIcon = "quorvel";
    // The action key a body click reports, and the key of a server-side typed reply.
    static constexpr const char* kDefaultAction = "default";
    static constexpr const char* kInlineReplyAction = "inline-reply";
    static constexpr int kCallTimeoutMs = 10000;

    explicit FreedesktopNotifications(
        QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~FreedesktopNotifications() override;

    QCoro::Task<void> initialize(NotificationResponseHandler onResponse) override;
    QCoro::Task<void> show(LocalNotification notification) override;
    QCoro::Task<void> cancel(int id) override;
    // Granted when a notification service is running on, or can be started by, the session bus.
    QCoro::Task<std::optional<bool>> requestPermission() override;

    // The service's id for one of ours, 0 when it is not shown.
    uint serverId(int id) const;

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& actionKey);
    void onNotificationClosed(uint serverId, uint reason);
    void onNotificationReplied(uint serverId, const QString& text);
    void onServiceOwnerChanged();

private:
    struct Shown {
        uint serverId = 0;
        std::optional<QString> payload;
        std::optional<QString> replyAction; // our action id behind the server's typed reply
    };

    // Shows and cancels run one at a time: an id's server id is known only once its show has
    // answered, so a second show or a cancel of the same id must wait for it.
    class Serial {
    public:
        struct Turn {
            Serial* serial;
            bool await_ready() noexcept { return serial->tryEnter(); }
            void await_suspend(std::coroutine_handle<> handle) { serial->m_waiting.push_back(handle); }
            void await_resume() const noexcept { }
        };
        // Leaves the turn on destruction.
        struct Held {
            explicit Held(Serial* s)
                : serial(s)
            {
            }
            Serial* serial;
            Held(const Held&) = delete;
            Held& operator=(const Held&) = delete;
            ~Held() { serial->leave(); }
        };
        Turn enter() { return Turn{this}; }

    private:
        bool tryEnter()
        {
            if (m_busy)
                return false;
            m_busy = true;
            return true;
        }
        void leave();

        bool m_busy = false;
        std::deque<std::coroutine_handle<>> m_waiting;
    };

    QCoro::Task<void> showInTurn(LocalNotification notification);
    QCoro::Task<void> cancelInTurn(int id);
    QCoro::Task<QStringList> capabilities();
    void forget(int id);
    void respond(int id, std::optional<QString> actionId, std::optional<QString> input);

    QDBusConnection m_bus;
    Serial m_serial;
    bool m_signalsConnected = false;
    QDBusServiceWatcher* m_watcher = nullptr;
    NotificationResponseHandler m_onResponse;
    std::optional<QStringList> m_capabilities;
    QHash<int, Shown> m_shown;
    QHash<uint, int> m_idByServerId;
};
