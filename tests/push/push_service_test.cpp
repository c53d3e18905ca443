// PushService over the recording backend: what each show asks for, the fallback order and error
// tags, quiet cancels, permission, tap routing and the background forwarding.
#include "diag/event_log.h"
#include "push/named_ports.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "support/qcoro_wait.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

namespace {

// One entry per hook run, so a test can tell which hook ran and how often. The wake and call hooks
// carry no payload or input, and their entries leave those fields empty.
struct HookCall {
    QString hook;
    QString action;
    QString payload;
    std::optional<QString> input;
};

// Backend and hooks are static members of PushService, shared by the whole process. The fixture
// therefore installs its own set before each test and takes it out afterwards.
class PushServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new backend for each test, so recorded lists and failure switches set by one test do
        // not reach the next.
        backend = std::make_shared<RecordingNotificationBackend>();
        PushService::setBackend(backend);
        PushService::onMessageAction
            = [this](const QString& action, const QString& payload, const std::optional<QString>& input) {
                  calls.append({QStringLiteral("message"), action, payload, input});
              };
        PushService::onWakeTap = [this]() { calls.append({QStringLiteral("wake"), {}, {}, {}}); };
        PushService::onCallAction = [this](const QString& action) {
            calls.append({QStringLiteral("call"), action, {}, {}});
        };
        // Context tag and error text go to two lists in step: entry i of both belongs to the same
        // report.
        PushService::onError = [this](const QString& context, const QString& error) {
            errors.append(context);
            errorTexts.append(error);
        };
    }

    // The hooks capture this fixture object, which gtest destroys after the test. Left installed,
    // a later call would write into lists that no longer exist.
    void TearDown() override
    {
        PushService::onMessageAction = nullptr;
        PushService::onWakeTap = nullptr;
        PushService::onCallAction = nullptr;
        PushService::onError = nullptr;
        PushService::setBackend(nullptr);
    }

    std::shared_ptr<RecordingNotificationBackend> backend;
    QList<HookCall> calls;
    QStringList errors;
    QStringList errorTexts;
};

// Runs six shows and compares what reached the backend row by row, so the calls and the table
// below must stay in the same order.
TEST_F(PushServiceTest, EachShowAsksForItsIdTextsPayloadAndPresentation)
{
    awaitTask(PushService::showGenericNotification());
    awaitTask(PushService::showIncomingCall(QStringLiteral("Asha"), true));
    awaitTask(PushService::showIncomingCall(QStringLiteral("Asha"), false));
    awaitTask(PushService::showMissedCall(QStringLiteral("Ravi"), true));
    awaitTask(PushService::showMissedCall(QStringLiteral("Ravi"), false));
    awaitTask(PushService::showNewMessage(
        QStringLiteral("hello"), 4007, QStringLiteral("msg:c7"), QStringLiteral("Meera")));

    // urgent defaults to false, so only the two incoming call rows set it. They are also the ones
    // without sound.
    struct Expected {
        int id;
        QString title;
        QString body;
        std::optional<QString> payload;
        bool sound;
        bool urgent = false;
    };
    // The video and audio variants share an id, 2001 for incoming and 3001 for missed calls, and
    // differ only in the body. A message uses the id its caller passes, here 4007, and its payload
    // unchanged.
    const QList<Expected> expected{
        {1001, QStringLiteral("Quorvel"), QStringLiteral("Something new is waiting — open to view"),
            QStringLiteral("wake"), true},
        {2001, QStringLiteral("Asha"), QStringLiteral("Incoming Quorvel video call — tap to answer"),
            std::nullopt, false, true},
        {2001, QStringLiteral("Asha"), QStringLiteral("Incoming Quorvel call — tap to answer"), std::nullopt,
            false, true},
        {3001, QStringLiteral("Ravi"), QStringLiteral("Missed video call"), std::nullopt, true},
        {3001, QStringLiteral("Ravi"), QStringLiteral("Missed call"), std::nullopt, true},
        {4007, QStringLiteral("Meera"), QStringLiteral("hello"), QStringLiteral("msg:c7"), true},
    };
    // Must be an ASSERT: the loop indexes shows by the length of expected and would run past the
    // end if a show were absent.
    ASSERT_EQ(backend->shows.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const LocalNotification& n = backend->shows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(n.id, expected[i].id);
        EXPECT_EQ(n.title, expected[i].title);
        EXPECT_EQ(n.body, expected[i].body);
        EXPECT_EQ(n.payload, expected[i].payload);
        EXPECT_EQ(n.presentation.sound, expected[i].sound);
        EXPECT_EQ(n.presentation.urgent, expected[i].urgent);
        EXPECT_TRUE(n.presentation.alert);
        EXPECT_TRUE(n.presentation.banner);
        EXPECT_EQ(n.icon, QString::fromLatin1(PushService::kBrandIcon));
        EXPECT_TRUE(n.actions.isEmpty());
        // Without the program's words: English.
        EXPECT_EQ(n.openLabel, QStringLiteral("Open"));
    }
    // The em dash is U+2014.
    EXPECT_TRUE(backend->shows[0].body.contains(QChar(0x2014)));
    // Every operation initialises first.
    EXPECT_EQ(backend->initializations, expected.size());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(PushServiceTest, ShowFailuresFallBackWithoutIconAndReportTaggedErrors)
{
    // One refusal: the attempt with the icon fails, the second one without it succeeds. Only the
    // first attempt is reported, and the notification still ends up shown.
    backend->failShows = 1;
    awaitTask(PushService::showMissedCall(QStringLiteral("Ravi"), false));
    // The backend records refused attempts too, so shows holds both tries while shown holds just
    // what was accepted.
    ASSERT_EQ(backend->shows.size(), 2);
    EXPECT_TRUE(backend->shows[0].icon.has_value());
    EXPECT_FALSE(backend->shows[1].icon.has_value());
    EXPECT_EQ(errors, QStringList{QStringLiteral("missed_call/brand_icon")});
    EXPECT_EQ(errorTexts.value(0), QStringLiteral("show refused"));
    EXPECT_TRUE(backend->shown.contains(3001));

    // Only the lists read again below are emptied; errorTexts keeps its first entry.
    errors.clear();
    backend->shows.clear();
    // Two refusals use up both attempts. The tags share the prefix of the operation, and the
    // suffix says which attempt failed.
    backend->failShows = 2;
    awaitTask(PushService::showNewMessage(
        QStringLiteral("hi"), 4001, QStringLiteral("msg:c1"), QStringLiteral("Asha")));
    EXPECT_EQ(backend->shows.size(), 2); // nothing more is tried
    EXPECT_EQ(
        errors, (QStringList{QStringLiteral("message/brand_icon"), QStringLiteral("message/fallback")}));
}

TEST_F(PushServiceTest, InitialisationFailureReportsOnlyInitAndShowsNothing)
{
    backend->failInitialize = true;
    // Each tag is paired with a callable, not a task. A QCoro task starts running as soon as the
    // coroutine is called, so tasks built in the table would report their errors before the loop
    // clears the list.
    const QList<std::pair<QString, std::function<QCoro::Task<void>()>>> shows{
        {QStringLiteral("wake/init"), [] { return PushService::showGenericNotification(); }},
        {QStringLiteral("incoming_call/init"),
            [] { return PushService::showIncomingCall(QStringLiteral("A"), false); }},
        {QStringLiteral("missed_call/init"),
            [] { return PushService::showMissedCall(QStringLiteral("A"), false); }},
        {QStringLiteral("message/init"),
            [] {
                return PushService::showNewMessage(
                    QStringLiteral("b"), 4000, QStringLiteral("msg:x"), QStringLiteral("t"));
            }},
    };
    for (const auto& [tag, show] : shows) {
        errors.clear();
        awaitTask(show());
        // Comparing the whole list also proves that no brand_icon or fallback tag follows the init
        // tag.
        EXPECT_EQ(errors, QStringList{tag});
    }
    EXPECT_TRUE(backend->shows.isEmpty());
}

TEST_F(PushServiceTest, AThrowingErrorHookIsIgnored)
{
    // Replaces the recording hook from SetUp; TearDown removes this one as well.
    PushService::onError = [](const QString&, const QString&) { throw std::runtime_error("boom"); };
    // With two refusals both the first attempt and the fallback have a failure to report, so an
    // exception from either report would reach awaitTask.
    backend->failShows = 2;
    EXPECT_NO_THROW(awaitTask(PushService::showGenericNotification()));
}

TEST_F(PushServiceTest, CancelsAreQuiet)
{
    awaitTask(PushService::showIncomingCall(QStringLiteral("Asha"), false));
    awaitTask(PushService::cancelIncomingCall());
    // An id that was never shown is still passed on: the backend's list below holds 4321 next to
    // 2001.
    awaitTask(PushService::cancelById(4321)); // never shown
    EXPECT_EQ(backend->cancels, (QList<int>{2001, 4321}));
    EXPECT_FALSE(backend->shown.contains(2001));

    // The switches add up: the second cancelById and unregister run with both failCancel and
    // failInitialize set. Unlike a failed show, a failed cancel leaves errors empty.
    backend->failCancel = true;
    EXPECT_NO_THROW(awaitTask(PushService::cancelById(4000)));
    backend->failInitialize = true;
    EXPECT_NO_THROW(awaitTask(PushService::cancelById(4000)));
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_NO_THROW(awaitTask(PushService::unregister()));
}

TEST_F(PushServiceTest, PermissionAnswerIsLoggedAndFailureReportedAsMacPerm)
{
    // The event log is one instance for the process and may hold events of other tests, so only
    // the newest entry is examined.
    const auto lastEvent = [] { return EventLog::instance().events().last(); };
    // Granted, refused and no answer at all. The last must be logged as null, not as false, so
    // that the two can be told apart.
    for (const std::optional<bool> answer :
        {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        backend->permissionAnswer = answer;
        awaitTask(PushService::ensureMacPermissions());
        const DiagEvent event = lastEvent();
        EXPECT_EQ(event.cat, QStringLiteral("notif"));
        EXPECT_EQ(event.action, QStringLiteral("mac_perm"));
        ASSERT_TRUE(event.data.has_value());
        // Compares the written JSON text, which fixes the key and the value together.
        EXPECT_EQ(json::dump(*event.data),
            answer ? (*answer ? QByteArray(R"({"granted":true})") : QByteArray(R"({"granted":false})"))
                   : QByteArray(R"({"granted":null})"));
    }
    // One request for each round of the loop: an earlier answer is not reused, not even a granted
    // one.
    EXPECT_EQ(backend->permissionRequests, 3);
    EXPECT_TRUE(errors.isEmpty());

    // Here the tag is the bare mac_perm, without the suffix that the show errors carry.
    backend->failPermission = true;
    awaitTask(PushService::ensureMacPermissions());
    EXPECT_EQ(errors, QStringList{QStringLiteral("mac_perm")});
}

TEST_F(PushServiceTest, TapsAndActionsAreRoutedByPayloadAndId)
{
    awaitTask(PushService::showGenericNotification()); // installs the tap callback

    struct Case {
        const char* label;
        NotificationResponse response;
        QString hook; // empty: no hook runs
        QString action;
        std::optional<QString> input;
    };
    const QString msg = QStringLiteral("msg:c42");
    // A payload starting with msg: leads to the message hook, with or without an action. On the
    // wake notice a plain tap runs the wake hook but an action runs the call hook. Without a
    // payload the id decides: 2001 goes to the call hook, 3001 nowhere. A plain tap reaches the
    // message and call hooks as the action open. The prefix is case sensitive, so MSG:c1 runs
    // nothing.
    const QList<Case> cases{
        {"plain tap on a message", {4042, std::nullopt, std::nullopt, msg}, "message", "open", std::nullopt},
        {"reply with text on a message", {4042, QStringLiteral("reply"), QStringLiteral("on my way"), msg},
            "message", "reply", QStringLiteral("on my way")},
        {"tap on the wake notice", {1001, std::nullopt, std::nullopt, QStringLiteral("wake")}, "wake", {},
            std::nullopt},
        {"action on the wake notice", {1001, QStringLiteral("answer"), std::nullopt, QStringLiteral("wake")},
            "call", "answer", std::nullopt},
        {"plain tap on the incoming call", {2001, std::nullopt, std::nullopt, std::nullopt}, "call", "open",
            std::nullopt},
        {"decline on the incoming call", {2001, QStringLiteral("decline"), std::nullopt, std::nullopt},
            "call", "decline", std::nullopt},
        {"plain tap on the missed call", {3001, std::nullopt, std::nullopt, std::nullopt}, {}, {},
            std::nullopt},
        {"payload that only looks like a message",
            {4001, std::nullopt, std::nullopt, QStringLiteral("MSG:c1")}, {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Emptied for each case, so that the size check below counts the hooks run by this
        // response alone.
        calls.clear();
        backend->respond(c.response);
        if (c.hook.isEmpty()) {
            EXPECT_TRUE(calls.isEmpty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].hook, c.hook);
        EXPECT_EQ(calls[0].action, c.action);
        // Only the message hook receives payload and input; for the others the recorded fields are
        // empty by construction and prove nothing.
        if (c.hook == QLatin1String("message")) {
            EXPECT_EQ(calls[0].payload, msg);
            EXPECT_EQ(calls[0].input, c.input);
        }
    }

    // Without hooks nothing happens and nothing fails.
    PushService::onMessageAction = nullptr;
    // All three are cleared before the next responses, one for a message and one for a call, as
    // calling an empty std::function would throw.
    PushService::onCallAction = nullptr;
    PushService::onWakeTap = nullptr;
    EXPECT_NO_THROW(backend->respond({4042, std::nullopt, std::nullopt, msg}));
    EXPECT_NO_THROW(backend->respond({2001, std::nullopt, std::nullopt, std::nullopt}));
}

// Needs neither the fixture nor a backend: the background handler is a free function that reaches
// the rest of the program through the port registry alone.
TEST(PushBackgroundResponse, ForwardsActionsOverTheNamedPort)
{
    const QString name = QString::fromLatin1(PushService::kCallActionsPort);
    QObject receiver;
    QList<Json> received;
    // The registry is shared by the process; a port left under this name would make the
    // registration below fail.
    NamedPorts::remove(name);
    // Nothing registered yet: dropped quietly.
    quorvelNotificationBackgroundResponse({2001, QStringLiteral("answer"), std::nullopt, std::nullopt});

    ASSERT_TRUE(NamedPorts::registerPort(
        name, std::make_shared<MessagePort>(&receiver, [&](const Json& v) { received.append(v); })));
    // A taken name is refused and the first port stays in place, as the messages received below
    // show.
    EXPECT_FALSE(NamedPorts::registerPort(name, std::make_shared<MessagePort>(&receiver, nullptr)));

    // A plain tap has no action and is not forwarded, which is why five responses give four
    // messages.
    quorvelNotificationBackgroundResponse({2001, std::nullopt, std::nullopt, std::nullopt});
    quorvelNotificationBackgroundResponse({2001, QStringLiteral("decline"), std::nullopt, std::nullopt});
    quorvelNotificationBackgroundResponse({2001, QStringLiteral("answer"), std::nullopt, std::nullopt});
    quorvelNotificationBackgroundResponse(
        {4003, QStringLiteral("reply"), QStringLiteral("ok"), QStringLiteral("msg:c3")});
    quorvelNotificationBackgroundResponse({4003, QStringLiteral("open"), std::nullopt, std::nullopt});
    EXPECT_TRUE(received.isEmpty()); // delivered on the receiver's loop, never inline
    // Runs the queued deliveries. Without this call received would stay empty, since no event loop
    // is running here.
    QCoreApplication::processEvents();

    ASSERT_EQ(received.size(), 4);
    // Answer and decline on the call arrive as bare strings. The responses for 4003 arrive as
    // objects, in which an absent payload or input is written as null.
    EXPECT_EQ(received[0], Json("decline"));
    EXPECT_EQ(received[1], Json("answer"));
    EXPECT_EQ(json::dump(received[2]), QByteArray(R"({"action":"reply","payload":"msg:c3","input":"ok"})"));
    EXPECT_EQ(json::dump(received[3]), QByteArray(R"({"action":"open","payload":null,"input":null})"));
    // The port's handler refers to the local list and receiver, so it has to leave the registry
    // before they go out of scope.
    NamedPorts::remove(name);
    EXPECT_EQ(NamedPorts::lookup(name), nullptr);
}

} // namespace
