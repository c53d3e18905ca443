// The call screens over real application states on the in-memory call stack, through the local
// relay. Each client has the real root view, which stacks the in-call overlay while its engine is not
// idle. A voice call rings on B, is accepted from B's overlay, counts its time on both sides (also
// when the wall clock steps back), is muted from the overlay and ended by A: both layers go and both
// Calls tabs list it. A declined call, a call hung up while ringing (missed, with the callee hiding
// callers' identity), and a video call whose remote frames the overlay paints. A group call of three
// started from the conversation: its page is pushed, tiles appear as members connect, back is refused,
// End (twice) leaves and the page pops once; "Return" brings the page back. The Calls tab's tap:
// a video call back, a blocked contact's row and a machine without devices, each saying why not. A
// group video call: its tiles show video, the local preview shows, and Flip is absent with one camera.
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "state/account/preferences.h"
#include "state/call_glue.h"
#include "state/calls_fixture.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"

#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/navigator.h"
#include "app/quorvel_app.h"
#include "calls/fake_rtc_backend.h"
#include "calls/video_renderer.h"
#include "models/group.h"
#include "screen_window.h"
#include "screens/calls/call_screen.h"
#include "screens/calls/call_video.h"
#include "screens/calls/calls_screen.h"
#include "screens/calls/group_call_screen.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/root_screens.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include <QRegularExpression>
#include <QTest>

using namespace statetest;
using callui::Control;

namespace {

// The root view over a state that has already booted, so it does not load the settings again.
class BootedRootSource : public AppStateRootSource {
public:
    using AppStateRootSource::AppStateRootSource;
    void loadSettings() override { }
};

struct Root {
    explicit Root(AppState& state)
    {
        source = std::make_unique<BootedRootSource>(state);
        window = new QWidget;
        window->resize(480, 820);
        RootScreens screens = defaultRootScreens();
        screens.launchOverlay = nullptr;
        app = new QuorvelApp(*source, std::move(screens), window);
        AppScope::attach(app, &state);
        app->setGeometry(window->rect());
        window->show();
    }
    ~Root() { delete window; }
    CallOverlay* overlay() const
    {
        return qobject_cast<CallOverlay*>(app->layerScreen(QuorvelApp::Layer::callUnderLock));
    }

    std::unique_ptr<BootedRootSource> source;
    QWidget* window;
    QuorvelApp* app;
};

void tap(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

QColor centrePixel(QWidget* widget)
{
    return widget->grab().toImage().pixelColor(widget->width() / 2, widget->height() / 2);
}

} // namespace

class CallScreensTest : public CallsTest {
protected:
    CallScreensTest() { waitForDeviceList = true; }
    void SetUp() override
    {
        CallsTest::SetUp();
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
        // This machine may have any number of cameras; the tests choose.
        GroupCallScreen::setCameraCounter([] { return 1; });
    }
    void TearDown() override { GroupCallScreen::setCameraCounter({}); }

    void befriend(TestClient& x, TestClient& y)
    {
        contact(x, y);
        contact(y, x);
    }
    // The first history row's name and line as the Calls tab shows them.
    static std::pair<QString, QString> firstRow(TestClient& c)
    {
        CallsScreen tab(*c.state);
        const QList<CallRow*> rows = tab.rows();
        if (rows.isEmpty())
            return {};
        return {rows.first()->nameText(), rows.first()->lineText()};
    }
};

TEST_F(CallScreensTest, OverlayCarriesAVoiceCallFromRingToHistory)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    befriend(*alice, *bob);
    Root ra(*alice->state);
    Root rb(*bob->state);
    EXPECT_EQ(ra.overlay(), nullptr);
    const auto both = {alice.get(), bob.get()};

    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), false));
    ASSERT_TRUE(pumpUntil(both, [&] {
        return rb.overlay() && rb.overlay()->statusText() == "Incoming call";
    })) << bob->logText();
    CallOverlay* a = ra.overlay();
    CallOverlay* b = rb.overlay();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->statusText(), QStringLiteral("Ringing"));
    EXPECT_TRUE(a->animated());
    EXPECT_EQ(a->nameText(),
        alice->state->conversations().contactDisplay(conversationWith(*alice, accountOf(*bob))->contact));
    EXPECT_FALSE(a->anonymousAvatar());
    EXPECT_EQ(a->controls(), (QList<Control>{Control::mute, Control::end}));
    EXPECT_EQ(b->nameText(),
        bob->state->conversations().contactDisplay(conversationWith(*bob, accountOf(*alice))->contact));
    EXPECT_FALSE(b->identityHiddenShown());
    EXPECT_EQ(b->controls(), (QList<Control>{Control::decline, Control::accept}));
    // The rings move with the animation on the state's clock.
    const double v = b->animationValue();
    bob->clock.advance(300);
    EXPECT_NE(b->animationValue(), v);

    tap(b->control(Control::accept));
    // Each overlay takes a phase with the state's next batch of changes, a turn of the loop later.
    ASSERT_TRUE(pumpUntil(both,
        [&] {
            return phaseOf(*alice) == CallPhase::active && phaseOf(*bob) == CallPhase::active
                && !a->animated();
        }))
        << alice->logText() << bob->logText();
    EXPECT_EQ(a->controls(), (QList<Control>{Control::mute, Control::video, Control::end}));
    // Five seconds on, both show the time: the per-second refresh runs on its own (its last tick
    // may lie up to a second back).
    alice->clock.advance(5'000);
    bob->clock.advance(5'000);
    spinFor(50);
    const QRegularExpression about5(QStringLiteral("^00:0[456]$"));
    EXPECT_TRUE(about5.match(a->statusText()).hasMatch()) << a->statusText().toStdString();
    EXPECT_TRUE(about5.match(b->statusText()).hasMatch()) << b->statusText().toStdString();
    // The user sets B's wall clock back an hour: the time keeps counting from the connection.
    bob->clock.setWallMs(bob->clock.nowMs() - 3'600'000);
    bob->clock.advance(1'000);
    spinFor(50);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^00:0[567]$")).match(b->statusText()).hasMatch())
        << b->statusText().toStdString();

    tap(b->control(Control::mute));
    ASSERT_TRUE(spinUntil([&] { return bob->state->calls().engine().session->muted; }, 5'000));
    // The overlay takes the mute with the state's next batch of changes.
    ASSERT_TRUE(spinUntil([&] { return b->control(Control::mute)->look().label == "Unmute"; }, 5'000));
    EXPECT_FALSE(b->control(Control::mute)->look().plain);
    EXPECT_FALSE(alice->state->calls().engine().session->muted);

    tap(a->control(Control::end));
    // A's own hang-up idles at once; B shows the end until its engine idles.
    ASSERT_TRUE(pumpUntil(both, [&] { return ra.overlay() == nullptr; }));
    ASSERT_TRUE(pumpUntil(both, [&] { return rb.overlay() == nullptr; })) << bob->logText();
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 1) && logSettled(*bob, 1); }, kNetworkWaitMs));
    const auto [aName, aLine] = firstRow(*alice);
    EXPECT_EQ(aName,
        alice->state->conversations().contactDisplay(conversationWith(*alice, accountOf(*bob))->contact));
    EXPECT_TRUE(aLine.startsWith(QStringLiteral("Outgoing \u00b7 "))) << aLine.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(" \u00b7 \\d+s$")).match(aLine).hasMatch())
        << aLine.toStdString();
    EXPECT_TRUE(firstRow(*bob).second.startsWith(QStringLiteral("Incoming \u00b7 ")));
}

TEST_F(CallScreensTest, DeclinedAndMissedCalls)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    befriend(*alice, *bob);
    Root ra(*alice->state);
    Root rb(*bob->state);
    const auto both = {alice.get(), bob.get()};

    // B declines from the overlay: B's layer goes at once, A reads why until its engine idles.
    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), false));
    ASSERT_TRUE(
        pumpUntil(both, [&] { return rb.overlay() && rb.overlay()->statusText() == "Incoming call"; }));
    tap(rb.overlay()->control(Control::decline));
    ASSERT_TRUE(spinUntil([&] { return rb.overlay() == nullptr; }, 5'000));
    ASSERT_TRUE(
        pumpUntil(both, [&] { return ra.overlay() && ra.overlay()->statusText() == "Call declined"; }));
    EXPECT_TRUE(ra.overlay()->controls().isEmpty());
    ASSERT_TRUE(pumpUntil(both, [&] { return ra.overlay() == nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 1) && logSettled(*bob, 1); }, kNetworkWaitMs));
    EXPECT_TRUE(firstRow(*alice).second.startsWith(QStringLiteral("Declined \u00b7 ")));
    EXPECT_TRUE(firstRow(*bob).second.startsWith(QStringLiteral("Declined \u00b7 ")));

    // B hides callers; A hangs up while it rings: B missed it.
    awaitTask(bob->state->calls().setHidePeerIdentity(true));
    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), true));
    ASSERT_TRUE(pumpUntil(both, [&] { return rb.overlay() && rb.overlay()->showsCall(); }));
    CallOverlay* b = rb.overlay();
    EXPECT_EQ(b->statusText(), QStringLiteral("Incoming video call"));
    EXPECT_EQ(b->nameText(), QStringLiteral("Quorvel call"));
    EXPECT_TRUE(b->anonymousAvatar());
    EXPECT_TRUE(b->identityHiddenShown());
    // A still sees whom it calls.
    EXPECT_FALSE(ra.overlay()->anonymousAvatar());
    tap(ra.overlay()->control(Control::end));
    ASSERT_TRUE(pumpUntil(both, [&] { return rb.overlay() == nullptr && ra.overlay() == nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 2) && logSettled(*bob, 2); }, kNetworkWaitMs));
    CallsScreen tab(*bob->state);
    ASSERT_EQ(tab.rows().size(), 2);
    EXPECT_TRUE(tab.rows().first()->lineText().startsWith(QStringLiteral("Missed \u00b7 ")));
    EXPECT_TRUE(tab.rows().first()->nameRed());
    EXPECT_TRUE(firstRow(*alice).second.startsWith(QStringLiteral("Cancelled \u00b7 ")));
}

TEST_F(CallScreensTest, VideoCallPaintsTheRemoteFramesAndTheMirroredLocalTile)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    befriend(*alice, *bob);
    Root rb(*bob->state);
    const auto both = {alice.get(), bob.get()};

    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), true));
    ASSERT_TRUE(pumpUntil(both, [&] { return rb.overlay() && rb.overlay()->showsCall(); }));
    awaitTask(bob->state->calls().acceptIncoming());
    ASSERT_TRUE(pumpUntil(both, [&] {
        return phaseOf(*bob) == CallPhase::active && bob->state->calls().engine().remoteRenderer
            && bob->state->calls().engine().remoteRenderer->source();
    })) << bob->logText();
    CallOverlay* b = rb.overlay();
    EXPECT_FALSE(b->stageShown());
    EXPECT_EQ(b->controls(), (QList<Control>{Control::mute, Control::camera, Control::end, Control::flip}));
    ASSERT_FALSE(b->remoteSurface()->isHidden());
    ASSERT_FALSE(b->localSurface()->isHidden());
    EXPECT_TRUE(b->localSurface()->mirrored());

    // A frame from the peer fills the overlay (cover), under the shade that leaves the middle clear.
    const auto tracks = bob->state->calls().engine().remoteRenderer->source()->videoTracks();
    ASSERT_FALSE(tracks.empty());
    auto* remote = dynamic_cast<FakeMediaTrack*>(tracks.front().get());
    ASSERT_NE(remote, nullptr);
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(QColor(200, 30, 30));
    remote->pushFrame(frame);
    ASSERT_EQ(b->remoteSurface()->renderer()->frameCount(), 1);
    const QColor middle = centrePixel(b->remoteSurface());
    EXPECT_GT(middle.red(), 180);
    EXPECT_LT(middle.green(), 50);
    EXPECT_GT(b->remoteSurface()->framesPainted(), 0);

    // The camera off: the local tile goes and the button says so.
    tap(b->control(Control::camera));
    ASSERT_TRUE(spinUntil([&] { return !bob->state->calls().engine().session->videoOn; }, 5'000));
    // The overlay follows with the state's next batch of changes.
    ASSERT_TRUE(spinUntil([&] { return b->localSurface()->isHidden(); }, 5'000));
    EXPECT_EQ(b->control(Control::camera)->look().label, QStringLiteral("Cam off"));
    tap(b->control(Control::end));
    ASSERT_TRUE(
        pumpUntil(both, [&] { return rb.overlay() == nullptr && phaseOf(*alice) == CallPhase::idle; }));
}

TEST_F(CallScreensTest, GroupCallPageFromTheConversation)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const std::optional<Conversation> made
        = alice->state->groups().create(QStringLiteral("Trip"), {accountOf(*bob), accountOf(*carol)});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    const QString convId = Group::convIdFor(gid);
    const auto all = {alice.get(), bob.get(), carol.get()};
    const auto hasGroup = [&](const TestClient& c) {
        for (const Conversation& conversation : c.state->conversations().all()) {
            if (conversation.contact.id == convId)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(spinUntil([&] { return hasGroup(*bob) && hasGroup(*carol); }, kNetworkWaitMs));

    // A starts a voice call from the header: the page comes, alone so far.
    ScreenWindow wa(*alice->state, QSize(480, 820), false);
    auto* chat = new ChatDetailScreen(*alice->state, convId, &alice->clock);
    wa.navigator->push(chat);
    spinFor(50);
    tap(chat->findChild<QWidget*>(QStringLiteral("voiceCall")));
    ASSERT_TRUE(pumpUntil(all, [&] { return qobject_cast<GroupCallScreen*>(wa.top()) != nullptr; }))
        << alice->logText();
    auto* page = qobject_cast<GroupCallScreen*>(wa.top());
    EXPECT_EQ(page->titleText(), QStringLiteral("::Trip"));
    EXPECT_EQ(page->stateText(), QStringLiteral("Waiting for others to join\u2026"));
    EXPECT_TRUE(page->hintShown());
    EXPECT_EQ(page->columns(), 1);
    using G = groupcallui::Control;
    EXPECT_EQ(page->controls(), (QList<G>{G::microphone, G::end}));
    // Each control is labelled, as under the one-to-one call.
    EXPECT_EQ(page->control(G::microphone)->text(), QStringLiteral("Mute"));
    // No speaker toggle: a computer has no earpiece to switch from.
    EXPECT_EQ(page->control(G::speaker), nullptr);
    EXPECT_EQ(page->control(G::end)->text(), QStringLiteral("End"));
    tap(page->control(G::microphone));
    EXPECT_EQ(page->control(G::microphone)->text(), QStringLiteral("Unmute"));
    tap(page->control(G::microphone));
    // Back does nothing here.
    EXPECT_FALSE(wa.navigator->maybePop());
    EXPECT_EQ(wa.top(), page);

    // B joins from the band; C joins by the engine and later comes back through "Return".
    ASSERT_TRUE(pumpUntil(all, [&] {
        return bob->state->calls().groupEngine().infoFor(gid)
            && carol->state->calls().groupEngine().infoFor(gid);
    }));
    ScreenWindow wb(*bob->state, QSize(480, 820), false);
    auto* bobChat = new ChatDetailScreen(*bob->state, convId, &bob->clock);
    wb.navigator->push(bobChat);
    spinFor(50);
    EXPECT_EQ(bobChat->groupCallButtonText(), QStringLiteral("Join"));
    tap(bobChat->findChild<QWidget*>(QStringLiteral("groupCallJoin")));
    ASSERT_TRUE(pumpUntil(all, [&] { return qobject_cast<GroupCallScreen*>(wb.top()) != nullptr; }))
        << bob->logText();
    ASSERT_TRUE(pumpUntil(all, [&] { return page->tilesConnected() == QList<bool>{true}; }))
        << alice->logText();
    EXPECT_EQ(page->stateText(), QStringLiteral("2 in the call \u00b7 end-to-end encrypted"));
    EXPECT_EQ(page->tileLabels(), QStringList{alice->state->groups().senderLabel(accountOf(*bob))});
    EXPECT_FALSE(page->hintShown());

    ASSERT_TRUE(awaitTask(carol->state->calls().groupEngine().join(gid))) << carol->logText();
    ASSERT_TRUE(pumpUntil(all,
        [&] {
            return page->tilesConnected() == QList<bool>{true, true};
        }))
        << alice->logText() << carol->logText();
    EXPECT_EQ(page->columns(), 2);
    EXPECT_EQ(page->stateText(), QStringLiteral("3 in the call \u00b7 end-to-end encrypted"));
    ScreenWindow wc(*carol->state, QSize(480, 820), false);
    auto* carolChat = new ChatDetailScreen(*carol->state, convId, &carol->clock);
    wc.navigator->push(carolChat);
    spinFor(50);
    EXPECT_EQ(carolChat->groupCallButtonText(), QStringLiteral("Return"));
    const int joins = carol->loggedCount(QStringLiteral("gcall"), QStringLiteral("join"));
    tap(carolChat->findChild<QWidget*>(QStringLiteral("groupCallJoin")));
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<GroupCallScreen*>(wc.top()) != nullptr; }, 5'000));
    EXPECT_EQ(carol->loggedCount(QStringLiteral("gcall"), QStringLiteral("join")), joins);

    // A taps End twice before anything settles: A leaves, and the page closes once.
    QAbstractButton* end = page->control(G::end);
    tap(end);
    tap(end);
    QPointer<GroupCallScreen> gone(page);
    ASSERT_TRUE(pumpUntil(all, [&] { return wa.top() == chat; }));
    EXPECT_EQ(alice->state->calls().groupEngine().phase, GroupCallPhase::idle);
    EXPECT_EQ(wa.navigator->depth(), 2);
    ASSERT_TRUE(pumpUntil(all, [&] {
        return bob->state->calls().groupEngine().legs.size() == 1
            && carol->state->calls().groupEngine().legs.size() == 1;
    }));

    // The call ends under C's page some other way: the page closes itself.
    awaitTask(carol->state->calls().groupEngine().shutdown());
    ASSERT_TRUE(spinUntil([&] { return wc.top() == carolChat; }, 5'000));
    awaitTask(bob->state->calls().groupEngine().leave());
    ASSERT_TRUE(spinUntil([&] { return wb.top() == bobChat; }, 5'000));
}

TEST_F(CallScreensTest, HistoryTapCallsBackOrSaysWhyNot)
{
    // Alice's in-memory call stack is kept, to take her devices away later.
    auto alice = std::make_unique<TestClient>(base);
    auto devices = std::make_shared<FakeRtcBackend>(&alice->clock);
    alice->rtcBackend = devices;
    alice->make();
    alice->boot();
    awaitTask(alice->state->generateIdentity());
    ASSERT_TRUE(alice->waitJoined());
    ASSERT_TRUE(
        spinUntil([&] { return alice->logged(QStringLiteral("device"), QStringLiteral("devices_reg")); },
            kNetworkWaitMs));
    auto bob = joinedClient();
    befriend(*alice, *bob);
    const auto both = {alice.get(), bob.get()};
    // One video call A placed and B declined.
    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), true));
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; }));
    bob->state->calls().engine().reject();
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*alice) == CallPhase::idle; }));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 1); }, kNetworkWaitMs));

    ScreenWindow w(*alice->state, QSize(480, 820), false);
    auto* tab = new CallsScreen(*alice->state);
    w.navigator->push(tab);
    spinFor(50);
    ASSERT_EQ(tab->rows().size(), 1);
    CallRow* row = tab->rows().first();
    EXPECT_TRUE(row->hasContact());

    // Blocked: no call, and a word why.
    alice->state->trust().setBlocked(accountOf(*bob), true);
    tap(row);
    spinFor(50);
    EXPECT_EQ(phaseOf(*alice), CallPhase::idle);
    ASSERT_NE(w.snacks->current(), nullptr);
    EXPECT_EQ(w.snacks->current()->text(), QString::fromUtf8(callhistory::kBlockedNotice));

    // Unblocked: the same kind of call to the same contact.
    alice->state->trust().setBlocked(accountOf(*bob), false);
    row = tab->rows().first();
    tap(row);
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << alice->logText();
    EXPECT_TRUE(alice->state->calls().engine().session->video);
    alice->state->calls().engine().hangUp();
    ASSERT_TRUE(pumpUntil(
        both, [&] { return phaseOf(*bob) == CallPhase::idle && phaseOf(*alice) == CallPhase::idle; }));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 2); }, kNetworkWaitMs));
    spinFor(50);

    // No camera or microphone: the call ends at once and the row says why.
    devices->failUserMedia = true;
    w.snacks->hideCurrent();
    tap(tab->rows().first());
    ASSERT_TRUE(spinUntil([&] { return w.snacks->current() != nullptr; }, 5'000)) << alice->logText();
    EXPECT_EQ(w.snacks->current()->text(), QStringLiteral("Call ended: no camera or microphone found"));
}

TEST_F(CallScreensTest, StrangersCallAndAnAnswerWithoutAMicrophoneSayWhatHappened)
{
    auto alice = joinedClient();
    auto bob = std::make_unique<TestClient>(base);
    auto bobDevices = std::make_shared<FakeRtcBackend>(&bob->clock);
    bob->rtcBackend = bobDevices;
    bob->make();
    bob->boot();
    awaitTask(bob->state->generateIdentity());
    ASSERT_TRUE(bob->waitJoined());
    ASSERT_TRUE(
        spinUntil([&] { return bob->logged(QStringLiteral("device"), QStringLiteral("devices_reg")); },
            kNetworkWaitMs));
    const auto both = {alice.get(), bob.get()};
    Root ra(*alice->state);
    Root rb(*bob->state);

    // Bob has not written to or added Alice: her call ends with why, and his history has it as missed.
    contact(*alice, *bob);
    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), false));
    ASSERT_TRUE(pumpUntil(both, [&] { return ra.overlay() && phaseOf(*alice) == CallPhase::ended; }))
        << alice->logText();
    EXPECT_TRUE(pumpUntil(both, [&] {
        return ra.overlay()
            && ra.overlay()->statusText() == "They can't be reached until they write to you or add you";
    })) << (ra.overlay() ? ra.overlay()->statusText().toStdString() : std::string("no overlay"));
    EXPECT_EQ(rb.overlay(), nullptr);
    ASSERT_TRUE(pumpUntil(both, [&] { return logSettled(*alice, 1) && logSettled(*bob, 1); }));
    EXPECT_TRUE(firstRow(*alice).second.startsWith(QStringLiteral("Not reachable yet \u00b7 ")));
    EXPECT_TRUE(firstRow(*bob).second.startsWith(QStringLiteral("Missed \u00b7 ")));
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*alice) == CallPhase::idle; }));

    // Once Bob adds Alice, her call rings; he answers without a microphone.
    contact(*bob, *alice);
    bobDevices->noMicrophone = true;
    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), false));
    ASSERT_TRUE(pumpUntil(both, [&] {
        return rb.overlay() && rb.overlay()->statusText() == "Incoming call";
    })) << bob->logText();
    tap(rb.overlay()->control(Control::accept));
    // The overlay takes the end with the state's next batch of changes.
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::ended; })) << bob->logText();
    EXPECT_TRUE(pumpUntil(both, [&] {
        return rb.overlay() && rb.overlay()->statusText() == "Couldn't connect: no microphone found";
    })) << (rb.overlay() ? rb.overlay()->statusText().toStdString() : std::string("no overlay"));
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*alice) == CallPhase::ended; })) << alice->logText();
    EXPECT_TRUE(pumpUntil(both, [&] {
        return ra.overlay() && ra.overlay()->statusText() == "Couldn't connect";
    })) << (ra.overlay() ? ra.overlay()->statusText().toStdString() : std::string("no overlay"));
    ASSERT_TRUE(pumpUntil(both, [&] { return logSettled(*alice, 2) && logSettled(*bob, 2); }));
    EXPECT_TRUE(firstRow(*bob).second.startsWith(QStringLiteral("Failed: no microphone found \u00b7 ")))
        << firstRow(*bob).second.toStdString();
    EXPECT_TRUE(firstRow(*alice).second.startsWith(QStringLiteral("Didn't connect \u00b7 ")))
        << firstRow(*alice).second.toStdString();
}

TEST_F(CallScreensTest, GroupCallWithoutAMicrophoneSaysWhy)
{
    auto alice = std::make_unique<TestClient>(base);
    auto devices = std::make_shared<FakeRtcBackend>(&alice->clock);
    devices->noMicrophone = true;
    alice->rtcBackend = devices;
    alice->make();
    alice->boot();
    awaitTask(alice->state->generateIdentity());
    ASSERT_TRUE(alice->waitJoined());
    auto bob = joinedClient();
    const std::optional<Conversation> made
        = alice->state->groups().create(QStringLiteral("Trip"), {accountOf(*bob)});
    ASSERT_TRUE(made);
    const QString convId = Group::convIdFor(made->group->gid);

    ScreenWindow w(*alice->state, QSize(480, 820), false);
    auto* chat = new ChatDetailScreen(*alice->state, convId, &alice->clock);
    w.navigator->push(chat);
    spinFor(50);
    tap(chat->findChild<QWidget*>(QStringLiteral("voiceCall")));
    ASSERT_TRUE(spinUntil([&] { return w.snacks->current() != nullptr; }, 5'000)) << alice->logText();
    EXPECT_EQ(w.snacks->current()->text(), QStringLiteral("Call not started: no microphone found"));
    EXPECT_EQ(w.top(), chat);
    EXPECT_EQ(alice->state->calls().groupEngine().phase, GroupCallPhase::idle);
    EXPECT_EQ(devices->liveTracks(), 0);
}

TEST_F(CallScreensTest, VoiceCallTurnsToVideoFromTheOverlays)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    befriend(*alice, *bob);
    Root ra(*alice->state);
    Root rb(*bob->state);
    const auto both = {alice.get(), bob.get()};

    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), false));
    ASSERT_TRUE(pumpUntil(both, [&] { return rb.overlay() && rb.overlay()->showsCall(); }));
    // With calm mode the dots stand still while the rings go on.
    EXPECT_FALSE(rb.overlay()->dotsStill());
    bob->state->preferences().setCalmMode(true);
    bob->clock.advance(100);
    EXPECT_TRUE(rb.overlay()->dotsStill());
    const double v = rb.overlay()->animationValue();
    bob->clock.advance(300);
    EXPECT_NE(rb.overlay()->animationValue(), v);

    awaitTask(bob->state->calls().acceptIncoming());
    ASSERT_TRUE(pumpUntil(
        both, [&] { return phaseOf(*alice) == CallPhase::active && phaseOf(*bob) == CallPhase::active; }));
    CallOverlay* a = ra.overlay();
    CallOverlay* b = rb.overlay();
    EXPECT_FALSE(a->requestSentShown());
    EXPECT_FALSE(b->videoRequestCardShown());
    tap(a->control(Control::video));
    ASSERT_TRUE(pumpUntil(both, [&] { return b->videoRequestCardShown(); })) << bob->logText();
    EXPECT_TRUE(a->requestSentShown());
    tap(b->videoRequestButton(true));
    ASSERT_TRUE(pumpUntil(both,
        [&] {
            return alice->state->calls().engine().session->video
                && bob->state->calls().engine().session->video && !a->requestSentShown()
                && !b->videoRequestCardShown();
        }))
        << alice->logText() << bob->logText();
    const QList<Control> videoControls{Control::mute, Control::camera, Control::end, Control::flip};
    EXPECT_TRUE(pumpUntil(both, [&] { return b->controls() == videoControls; })) << bob->logText();
    EXPECT_FALSE(a->stageShown());
    tap(b->control(Control::end));
    ASSERT_TRUE(pumpUntil(both, [&] { return ra.overlay() == nullptr && rb.overlay() == nullptr; }));
}

TEST_F(CallScreensTest, HistoryRowsRemoveAndClearAfterAsking)
{
    auto alice = joinedClient();
    ScreenWindow w(*alice->state, QSize(480, 820), false);
    auto* tab = new CallsScreen(*alice->state);
    w.navigator->push(tab);
    spinFor(50);
    EXPECT_TRUE(tab->emptyStateShown());
    EXPECT_TRUE(tab->menuButton()->isHidden());

    // A stranger's missed call, then an answered call from another stranger.
    CallSession missed;
    missed.peer = QStringLiteral("abcdef0123456789");
    missed.incoming = true;
    alice->state->calls().recordCall(missed, CallEndReason::noAnswer, 0);
    alice->clock.advance(60'000);
    CallSession answered;
    answered.peer = QStringLiteral("fedcba9876543210");
    answered.connectedAt = alice->clock.nowMs() - 75'000;
    alice->state->calls().recordCall(answered, CallEndReason::hangup, 75);
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 2); }, kNetworkWaitMs));
    spinFor(50);
    EXPECT_FALSE(tab->emptyStateShown());
    EXPECT_FALSE(tab->menuButton()->isHidden());
    ASSERT_EQ(tab->rows().size(), 2);
    CallRow* newest = tab->rows()[0];
    CallRow* stranger = tab->rows()[1];
    EXPECT_EQ(newest->nameText(), QStringLiteral("quorvel:fedcba"));
    EXPECT_TRUE(newest->lineText().endsWith(QStringLiteral(" \u00b7 1m 15s")))
        << newest->lineText().toStdString();
    EXPECT_EQ(stranger->nameText(), QStringLiteral("quorvel:abcdef"));
    EXPECT_TRUE(stranger->nameRed());
    EXPECT_TRUE(stranger->lineText().startsWith(QStringLiteral("Missed \u00b7 ")));
    EXPECT_FALSE(stranger->lineText().endsWith(QLatin1Char('s')));
    // Without a contact a tap calls nobody.
    EXPECT_FALSE(stranger->hasContact());
    tap(stranger);
    spinFor(50);
    EXPECT_EQ(phaseOf(*alice), CallPhase::idle);

    // The arrow keys move along the list; Enter on a row without a contact calls nobody either.
    newest->setFocus(Qt::TabFocusReason);
    QTest::keyClick(newest, Qt::Key_Down);
    EXPECT_TRUE(stranger->hasFocus());
    QTest::keyClick(stranger, Qt::Key_Return);
    QTest::keyClick(stranger, Qt::Key_Up);
    EXPECT_TRUE(newest->hasFocus());
    EXPECT_EQ(phaseOf(*alice), CallPhase::idle);

    // A long press opens the row's sheet; its one entry removes the row.
    QTest::mousePress(stranger, Qt::LeftButton, {}, stranger->rect().center());
    alice->clock.advance(600);
    QTest::mouseRelease(stranger, Qt::LeftButton, {}, stranger->rect().center());
    ASSERT_EQ(w.navigator->top()->name(), QStringLiteral("callRowSheet"));
    EXPECT_EQ(phaseOf(*alice), CallPhase::idle); // the long press is not a tap
    QAbstractButton* remove = nullptr;
    for (QAbstractButton* button : w.top()->findChildren<QAbstractButton*>()) {
        if (button->text() == QString::fromLatin1(callhistory::kRemoveItem))
            remove = button;
    }
    tap(remove);
    ASSERT_TRUE(spinUntil(
        [&] { return alice->state->calls().callLog().size() == 1 && tab->rows().size() == 1; }, 5'000));
    EXPECT_EQ(tab->rows().first()->nameText(), QStringLiteral("quorvel:fedcba"));

    // Clearing asks first: "Cancel" keeps the entry, "Clear" removes it and the empty state returns.
    const auto choose = [&](const char* name) {
        QAbstractButton* button = w.top()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (button)
            tap(button);
        spinFor(50);
        return button != nullptr;
    };
    tap(tab->menuButton());
    spinFor(50);
    ASSERT_EQ(w.navigator->top()->name(), QStringLiteral("callsMenu"));
    ASSERT_TRUE(choose("clear"));
    ASSERT_EQ(w.navigator->top()->name(), QStringLiteral("clearCallHistory"));
    ASSERT_TRUE(choose("cancelButton"));
    EXPECT_EQ(alice->state->calls().callLog().size(), 1);
    tap(tab->menuButton());
    spinFor(50);
    ASSERT_TRUE(choose("clear"));
    ASSERT_TRUE(choose("confirmButton"));
    ASSERT_TRUE(spinUntil([&] { return tab->emptyStateShown(); }, 5'000));
    EXPECT_TRUE(alice->state->calls().callLog().isEmpty());
    EXPECT_TRUE(tab->menuButton()->isHidden());
}

TEST_F(CallScreensTest, GroupVideoCallShowsVideoTilesAndThePreviewWithoutFlipOnOneCamera)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const std::optional<Conversation> made
        = alice->state->groups().create(QStringLiteral("Duo"), {accountOf(*bob)});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    const auto both = {alice.get(), bob.get()};
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const Conversation& c : bob->state->conversations().all()) {
                if (c.contact.id == Group::convIdFor(gid))
                    return true;
            }
            return false;
        },
        kNetworkWaitMs));

    ScreenWindow wa(*alice->state, QSize(480, 820), false);
    auto* chat = new ChatDetailScreen(*alice->state, Group::convIdFor(gid), &alice->clock);
    wa.navigator->push(chat);
    spinFor(50);
    tap(chat->findChild<QWidget*>(QStringLiteral("videoCall")));
    ASSERT_TRUE(pumpUntil(both, [&] { return qobject_cast<GroupCallScreen*>(wa.top()) != nullptr; }))
        << alice->logText();
    auto* page = qobject_cast<GroupCallScreen*>(wa.top());
    using G = groupcallui::Control;
    EXPECT_EQ(page->controls(), (QList<G>{G::microphone, G::camera, G::end}));
    EXPECT_TRUE(page->localPreviewShown());

    ASSERT_TRUE(pumpUntil(both, [&] { return bool(bob->state->calls().groupEngine().infoFor(gid)); }));
    ASSERT_TRUE(awaitTask(bob->state->calls().groupEngine().join(gid))) << bob->logText();
    // The tile's video takes the avatar's place once the leg has a renderer.
    const auto videoTiles = [&] {
        int n = 0;
        for (VideoSurface* surface : page->findChildren<VideoSurface*>()) {
            if (surface->objectName() != QLatin1String("groupLocalVideo") && surface->renderer()
                && !surface->isHidden())
                ++n;
        }
        return n;
    };
    ASSERT_TRUE(pumpUntil(both, [&] {
        return page->tilesConnected() == QList<bool>{true} && videoTiles() == 1;
    })) << alice->logText();

    // The camera button turns the camera off.
    tap(page->control(G::camera));
    EXPECT_FALSE(alice->state->calls().groupEngine().cameraOn);
    tap(page->control(G::end));
    ASSERT_TRUE(pumpUntil(both, [&] { return wa.top() == chat; }));
    awaitTask(bob->state->calls().groupEngine().leave());
}
