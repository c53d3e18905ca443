// Notifications through the real D-Bus path: PushService and the desktop backend against a test
// notification service on the private session bus the test runs in.
#include "push/freedesktop_notifications.h"
#include "push/push_service.h"
#include "support/qcoro_wait.h"
#include "test_notification_server.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QStringList kPlainCaps{QStringLiteral("body"), QStringLiteral("actions")};

class FreedesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Never the desktop's own bus: the tests take the notification service's name.
        if (!qEnvironmentVariableIsSet("QUORVEL_PRIVATE_SESSION_BUS")
            || !QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a private session bus (run through ctest, which starts one)";
        backend = std::make_shared<FreedesktopNotifications>();
        PushService::setBackend(backend);
        PushService::onMessageAction
            = [this](const QString& action, const QString& payload, const std::optional<QString>& input) {
                  routed.append(QStringList{
                      QStringLiteral("message"), action, payload, input.value_or(QStringLiteral("<none>"))});
              };
        PushService::onCallAction = [this](const QString& action) {
            routed.append(QStringList{QStringLiteral("call"), action});
        };
        PushService::onWakeTap = [this]() { routed.append(QStringList{QStringLiteral("wake")}); };
        PushService::onError = [this](const QString& context, const QString& error) {
            errors.append(context + QStringLiteral(": ") + error);
        };
    }

    void TearDown() override
    {
        PushService::onMessageAction = nullptr;
        PushService::onCallAction = nullptr;
        PushService::onWakeTap = nullptr;
        PushService::onError = nullptr;
        PushService::word = nullptr;
        PushService::setBackend(nullptr);
        server.reset();
        backend.reset();
    }

    void startServer(QStringList caps)
    {
        server = std::make_unique<TestNotificationServer>(std::move(caps));
        ASSERT_TRUE(server->start());
    }

    bool waitForRouted(int count)
    {
        return QTest::qWaitFor([&] { return routed.size() >= count; }, 5000);
    }

    std::shared_ptr<FreedesktopNotifications> backend;
    std::unique_ptr<TestNotificationServer> server;
    QList<QStringList> routed;
    QStringList errors;
};

TEST_F(FreedesktopTest, ShowsMapOurIdsOntoServerIdsAndReplace)
{
    startServer(kPlainCaps);
    awaitTask(PushService::showNewMessage(
        QStringLiteral("first"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha")));
    awaitTask(PushService::showNewMessage(
        QStringLiteral("other chat"), 4002, QStringLiteral("msg:c2"), QStringLiteral("Ravi")));
    awaitTask(PushService::showNewMessage(
        QStringLiteral("second"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha")));
    ASSERT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
    ASSERT_EQ(server->notifies.size(), 3);

    const auto& first = server->notifies[0];
    EXPECT_EQ(first.appName, QStringLiteral("Quorvel"));
    // The installed icon's name, as the desktop entry gives it.
    EXPECT_EQ(first.appIcon, QStringLiteral("quorvel"));
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.summary, QStringLiteral("Asha"));
    EXPECT_EQ(first.body, QStringLiteral("first"));
    EXPECT_EQ(first.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    EXPECT_FALSE(first.hints.contains(QStringLiteral("suppress-sound")));
    EXPECT_EQ(first.hints.value(QStringLiteral("urgency")).value<uchar>(), 1); // normal

    EXPECT_EQ(server->notifies[1].replacesId, 0u);
    EXPECT_NE(server->notifies[1].returnedId, first.returnedId);
    // The same conversation replaces its notification instead of stacking a new one.
    EXPECT_EQ(server->notifies[2].replacesId, first.returnedId);
    EXPECT_EQ(server->notifies[2].returnedId, first.returnedId);
    EXPECT_EQ(backend->serverId(4001), first.returnedId);
}

TEST_F(FreedesktopTest, CallsAreSilentCriticalAndCancelClosesTheServerNotification)
{
    startServer(kPlainCaps);
    awaitTask(PushService::showIncomingCall(QStringLiteral("Asha"), true));
    ASSERT_EQ(server->notifies.size(), 1);
    EXPECT_EQ(server->notifies[0].hints.value(QStringLiteral("suppress-sound")).toBool(), true);
    // Critical, so that the service does not expire it while the call still rings; a byte, as the
    // service expects.
    const QVariant urgency = server->notifies[0].hints.value(QStringLiteral("urgency"));
    EXPECT_EQ(urgency.metaType(), QMetaType::fromType<uchar>());
    EXPECT_EQ(urgency.value<uchar>(), 2);
    const uint callId = server->notifies[0].returnedId;

    awaitTask(PushService::cancelIncomingCall());
    EXPECT_EQ(server->closeRequests, QList<uint>{callId});
    EXPECT_EQ(backend->serverId(2001), 0u);

    // Cancelling what is not shown asks the service nothing.
    awaitTask(PushService::cancelById(4999));
    awaitTask(PushService::cancelIncomingCall());
    EXPECT_EQ(server->closeRequests.size(), 1);

    // A new call after the cancel is a new notification, not a replacement.
    awaitTask(PushService::showIncomingCall(QStringLiteral("Asha"), false));
    EXPECT_EQ(server->notifies.last().replacesId, 0u);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(FreedesktopTest, OverlappingShowsAndCancelsOfOneIdStayInOrder)
{
    startServer(kPlainCaps);
    // Two messages of one chat arrive together, then the call rings and is answered at once: none
    // of these waits for the one before.
    auto first = PushService::showNewMessage(
        QStringLiteral("one"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha"));
    auto second = PushService::showNewMessage(
        QStringLiteral("two"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha"));
    auto ring = PushService::showIncomingCall(QStringLiteral("Asha"), false);
    auto answered = PushService::cancelIncomingCall();
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    awaitTask(std::move(ring));
    awaitTask(std::move(answered));

    ASSERT_EQ(server->notifies.size(), 3);
    EXPECT_EQ(server->notifies[1].replacesId, server->notifies[0].returnedId);
    EXPECT_EQ(server->notifies[1].body, QStringLiteral("two"));
    // The ringing notification does not outlive the answer.
    EXPECT_EQ(server->closeRequests, QList<uint>{server->notifies[2].returnedId});
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(FreedesktopTest, BodiesAreEscapedOnlyForServersThatReadMarkup)
{
    const QString body = QStringLiteral("<b>hi</b> & \"you\" <a href='x'>link</a>");
    startServer(kPlainCaps);
    awaitTask(
        PushService::showNewMessage(body, 4001, QStringLiteral("msg:c1"), QStringLiteral("<i>Asha</i>")));
    ASSERT_EQ(server->notifies.size(), 1);
    EXPECT_EQ(server->notifies[0].body, body);
    server.reset();
    // The service going away drops what the backend knew of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->serverId(4001) == 0; }, 5000));

    // The new service is asked for its capabilities again.
    startServer({QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")});
    awaitTask(
        PushService::showNewMessage(body, 4001, QStringLiteral("msg:c1"), QStringLiteral("<i>Asha</i>")));
    ASSERT_EQ(server->notifies.size(), 1);
    EXPECT_EQ(server->notifies[0].body,
        QStringLiteral("&lt;b&gt;hi&lt;/b&gt; &amp; &quot;you&quot; &lt;a "
                       "href='x'&gt;link&lt;/a&gt;"));
    EXPECT_EQ(server->notifies[0].summary, QStringLiteral("<i>Asha</i>")); // summaries are plain
    EXPECT_EQ(server->notifies[0].replacesId, 0u);
    // The capabilities are remembered, not used up: a later notification is escaped too.
    awaitTask(PushService::showNewMessage(body, 4002, QStringLiteral("msg:c2"), QStringLiteral("Ravi")));
    ASSERT_EQ(server->notifies.size(), 2);
    EXPECT_EQ(server->notifies[1].body, server->notifies[0].body);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(FreedesktopTest, ActionsAreRoutedBackUnderOurIdAndPayload)
{
    startServer(kPlainCaps);
    awaitTask(PushService::showNewMessage(
        QStringLiteral("hi"), 4005, QStringLiteral("msg:c5"), QStringLiteral("Asha")));
    awaitTask(PushService::showIncomingCall(QStringLiteral("Ravi"), false));
    awaitTask(PushService::showGenericNotification());
    awaitTask(PushService::showMissedCall(QStringLiteral("Ravi"), false));
    const uint message = backend->serverId(4005);
    const uint call = backend->serverId(2001);
    const uint wake = backend->serverId(1001);
    const uint missed = backend->serverId(3001);

    server->invokeAction(message, QStringLiteral("default"));
    server->invokeAction(call, QStringLiteral("default"));
    server->invokeAction(call, QStringLiteral("decline"));
    server->invokeAction(wake, QStringLiteral("default"));
    server->invokeAction(missed, QStringLiteral("default")); // a plain tap on a missed call: nothing
    server->invokeAction(9999, QStringLiteral("default")); // another application's notification
    ASSERT_TRUE(waitForRouted(4));
    QTest::qWait(50);
    ASSERT_EQ(routed.size(), 4);
    EXPECT_EQ(routed[0],
        (QStringList{QStringLiteral("message"), QStringLiteral("open"), QStringLiteral("msg:c5"),
            QStringLiteral("<none>")}));
    EXPECT_EQ(routed[1], (QStringList{QStringLiteral("call"), QStringLiteral("open")}));
    EXPECT_EQ(routed[2], (QStringList{QStringLiteral("call"), QStringLiteral("decline")}));
    EXPECT_EQ(routed[3], QStringList{QStringLiteral("wake")});

    // Once the user dismisses it, the id is free again.
    server->closedByUser(message);
    EXPECT_TRUE(QTest::qWaitFor([&] { return backend->serverId(4005) == 0; }, 5000));
}

TEST_F(FreedesktopTest, ButtonsAndInlineRepliesWhereTheServerOffersThem)
{
    startServer({QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("inline-reply")});
    std::optional<NotificationResponse> last;
    int responses = 0;
    awaitTask(backend->initialize([&](const NotificationResponse& r) {
        last = r;
        ++responses;
    }));
    LocalNotification n;
    n.id = 4009;
    n.title = QStringLiteral("Asha");
    n.body = QStringLiteral("lunch?");
    n.payload = QStringLiteral("msg:c9");
    n.actions = {{QStringLiteral("reply"), QStringLiteral("Reply"), true},
        {QStringLiteral("mark_read"), QStringLiteral("Mark read"), false}};
    awaitTask(backend->show(n));
    ASSERT_EQ(server->notifies.size(), 1);
    EXPECT_EQ(server->notifies[0].actions,
        (QStringList{QStringLiteral("default"), QStringLiteral("Open"), QStringLiteral("inline-reply"),
            QStringLiteral("Reply"), QStringLiteral("mark_read"), QStringLiteral("Mark read")}));
    const uint id = server->notifies[0].returnedId;

    server->reply(id, QStringLiteral("yes, 1pm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return responses == 1; }, 5000));
    EXPECT_EQ(last->id, 4009);
    EXPECT_EQ(last->actionId, QStringLiteral("reply"));
    EXPECT_EQ(last->input, QStringLiteral("yes, 1pm"));
    EXPECT_EQ(last->payload, QStringLiteral("msg:c9"));

    server->invokeAction(id, QStringLiteral("mark_read"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return responses == 2; }, 5000));
    EXPECT_EQ(last->actionId, QStringLiteral("mark_read"));
    EXPECT_FALSE(last->input.has_value());
}

// The wake notice and the body click's button speak the program's language; a key it has no words
// for keeps the English ones.
TEST_F(FreedesktopTest, TheWakeTextAndTheOpenButtonTakeTheProgramsWords)
{
    startServer(kPlainCaps);
    QStringList asked;
    PushService::word = [&](const char* key, const char* english) {
        asked << QString::fromLatin1(key);
        if (qstrcmp(key, "notif_open") == 0)
            return QStringLiteral("Ouvrir");
        if (qstrcmp(key, "notif_wake") == 0)
            return QStringLiteral("Du nouveau vous attend");
        return QString::fromUtf8(english);
    };
    awaitTask(PushService::showGenericNotification());
    awaitTask(PushService::showNewMessage(
        QStringLiteral("hi"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha")));
    PushService::word = [](const char*, const char*) { return QString(); };
    awaitTask(PushService::showMissedCall(QStringLiteral("Ravi"), false));
    ASSERT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
    ASSERT_EQ(server->notifies.size(), 3);
    EXPECT_EQ(server->notifies[0].body, QStringLiteral("Du nouveau vous attend"));
    EXPECT_EQ(
        server->notifies[0].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Ouvrir")}));
    EXPECT_EQ(
        server->notifies[1].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Ouvrir")}));
    EXPECT_EQ(server->notifies[2].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    EXPECT_TRUE(asked.contains(QStringLiteral("notif_wake")));
}

TEST_F(FreedesktopTest, ServersWithoutInlineRepliesGetAPlainButton)
{
    startServer(kPlainCaps);
    awaitTask(backend->initialize([](const NotificationResponse&) {}));
    LocalNotification n;
    n.id = 4010;
    n.actions = {{QStringLiteral("reply"), QStringLiteral("Reply"), true}};
    awaitTask(backend->show(n));
    ASSERT_EQ(server->notifies.size(), 1);
    EXPECT_EQ(server->notifies[0].actions,
        (QStringList{QStringLiteral("default"), QStringLiteral("Open"), QStringLiteral("reply"),
            QStringLiteral("Reply")}));
}

TEST_F(FreedesktopTest, PermissionIsGrantedWhenTheServiceExists)
{
    std::optional<bool> answer = awaitTask(backend->requestPermission());
    EXPECT_EQ(answer, false);

    startServer(kPlainCaps);
    answer = awaitTask(backend->requestPermission());
    EXPECT_EQ(answer, true);
    EXPECT_NO_THROW(awaitTask(PushService::ensureMacPermissions()));
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(FreedesktopTest, WithoutAServiceShowsReportBothFailures)
{
    awaitTask(PushService::showNewMessage(
        QStringLiteral("hi"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha")));
    ASSERT_EQ(errors.size(), 2);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("message/brand_icon: GetCapabilities failed")));
    EXPECT_TRUE(errors[1].startsWith(QStringLiteral("message/fallback: ")));
}

} // namespace

namespace {

TEST(FreedesktopWithoutBus, InitialisationFailsAndOnlyInitIsReported)
{
    const QString name = QStringLiteral("quorvel-test-no-bus");
    auto backend = std::make_shared<FreedesktopNotifications>(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/quorvel-bus"), name));
    PushService::setBackend(backend);
    QStringList errors;
    PushService::onError = [&](const QString& context, const QString&) { errors.append(context); };

    awaitTask(PushService::showIncomingCall(QStringLiteral("Asha"), false));
    awaitTask(PushService::cancelIncomingCall());
    awaitTask(PushService::ensureMacPermissions());
    EXPECT_EQ(errors, (QStringList{QStringLiteral("incoming_call/init"), QStringLiteral("mac_perm")}));

    PushService::onError = nullptr;
    PushService::setBackend(nullptr);
    backend.reset();
    QDBusConnection::disconnectFromBus(name);
}

} // namespace
