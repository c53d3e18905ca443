// The root view over the real application state, read through its adapter: the first screen and the
// full-window layers that each condition of a stored account brings at start (fresh, terms accepted,
// onboarded, locked), the ones later changes bring (finishing onboarding, locking, a relay that
// demands an update), and a link opened before onboarding that waits in the state.
#include <QPushButton>
#include <QTest>

#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/quorvel_app.h"
#include "crypto/quorvel_identity.h"
#include "crypto/quorvel_invite.h"
#include "data/secure_store.h"
#include "platform/deep_link_service.h"
#include "screens/root_screens.h"
#include "state/account/account.h"
#include "state/state_fixture.h"

namespace {

using namespace statetest;
using Layer = QuorvelApp::Layer;

constexpr Layer kLayers[]
    = {Layer::callUnderLock, Layer::lock, Layer::callOverLock, Layer::update, Layer::tour};

class AppStateRootTest : public RelayStateTest {
protected:
    void TearDown() override { stop(); }

    // Ends the root view, then the state under it.
    void stop()
    {
        delete window;
        window = nullptr;
        root = nullptr;
        source.reset();
        alice.reset();
    }

    // A client whose secure store holds these settings from an earlier run.
    void makeClient(const std::vector<std::pair<const char*, QString>>& stored = {})
    {
        alice = client();
        for (const auto& [key, value] : stored)
            alice->items->insert(QString::fromLatin1(key), value);
    }

    // The root view over the client's state; it starts loading the settings itself.
    void start()
    {
        source = std::make_unique<AppStateRootSource>(*alice->state);
        window = new QWidget;
        window->resize(720, 800);
        RootScreens screens = defaultRootScreens();
        screens.launchOverlay = nullptr; // it has tests of its own and would only cover the rest here
        root = new QuorvelApp(*source, std::move(screens), window, &links);
        AppScope::attach(root, alice->state.get());
        root->setGeometry(window->rect());
        window->show();
    }

    void waitBooted()
    {
        ASSERT_TRUE(
            spinUntil([this] { return alice->state->booted() && alice->state->dataReady(); }, kNetworkWaitMs))
            << alice->logText();
        QApplication::processEvents();
    }

    QString first() const { return root->firstScreen() ? root->firstScreen()->objectName() : QString(); }

    // The screens of the layers present, bottom to top.
    QStringList layers() const
    {
        QStringList names;
        for (Layer layer : kLayers) {
            if (QWidget* screen = root->layerScreen(layer))
                names.append(screen->objectName());
        }
        return names;
    }

    std::unique_ptr<TestClient> alice;
    std::unique_ptr<AppStateRootSource> source;
    DeepLinkService links;
    QWidget* window = nullptr;
    QuorvelApp* root = nullptr;
};

TEST_F(AppStateRootTest, EachStoredConditionStartsOnItsScreenAndLayers)
{
    const QString phrase = QuorvelIdentity::generate().mnemonic();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QString>> stored;
        QString first;
        QStringList layers;
    };
    const Case cases[] = {
        {"fresh", {}, QStringLiteral("EulaScreen"), {}},
        {"terms accepted", {{secure_keys::eulaAccepted, QStringLiteral("1")}},
            QStringLiteral("WelcomeScreen"), {}},
        // The app lock is only for accounts that exist.
        {"app lock before onboarding",
            {{secure_keys::eulaAccepted, QStringLiteral("1")}, {secure_keys::appLock, QStringLiteral("1")}},
            QStringLiteral("WelcomeScreen"), {}},
        // An identity means onboarded, whatever the terms flag says.
        {"onboarded", {{secure_keys::mnemonic, phrase}}, QStringLiteral("HomeScreen"), {}},
        {"onboarded, tour not seen",
            {{secure_keys::mnemonic, phrase}, {secure_keys::tourSeen, QStringLiteral("0")}},
            QStringLiteral("HomeScreen"), {QStringLiteral("TourOverlay")}},
        // With the app lock on, the application always starts locked.
        {"locked",
            {{secure_keys::mnemonic, phrase}, {secure_keys::appLock, QStringLiteral("1")},
                {secure_keys::locked, QStringLiteral("0")}},
            QStringLiteral("HomeScreen"), {QStringLiteral("LockScreen")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeClient(c.stored);
        start();
        EXPECT_EQ(first(), u"SplashScreen");
        EXPECT_EQ(layers(), QStringList());
        waitBooted();
        EXPECT_EQ(first(), c.first);
        EXPECT_EQ(layers(), c.layers);
        stop();
    }
}

TEST_F(AppStateRootTest, TheScreensFollowTheStateFromTheTermsToALockedHome)
{
    makeClient();
    start();
    waitBooted();
    // The screens' own flows are driven through their widgets in the screens' tests; here the state
    // moves and the root follows it.
    EXPECT_EQ(first(), u"EulaScreen");
    alice->state->account().acceptEula();
    QApplication::processEvents();
    EXPECT_EQ(first(), u"WelcomeScreen");

    // A first run shows the tour once onboarding is complete.
    awaitTask(alice->state->generateIdentity());
    alice->state->account().completeOnboarding();
    ASSERT_TRUE(spinUntil([this] { return alice->state->account().onboarded(); }, kNetworkWaitMs))
        << alice->logText();
    QApplication::processEvents();
    EXPECT_TRUE(alice->state->account().localIdentity());
    EXPECT_EQ(first(), u"HomeScreen");
    EXPECT_EQ(layers(), QStringList{QStringLiteral("TourOverlay")});
    alice->state->account().markTourSeen();
    QApplication::processEvents();
    EXPECT_EQ(layers(), QStringList());

    awaitTask(alice->state->account().setAppLockEnabled(true));
    alice->state->account().lockNow();
    QApplication::processEvents();
    EXPECT_EQ(layers(), QStringList{QStringLiteral("LockScreen")});
    alice->state->account().unlock();
    QApplication::processEvents();
    EXPECT_FALSE(alice->state->account().locked());
    EXPECT_EQ(layers(), QStringList());
}

TEST_F(AppStateRootTest, ARelayDemandingAnUpdateCoversHomeAndLockAndHidesTheTour)
{
    server->switches().join = relay::RelaySwitches::JoinMode::UpgradeRequired;
    makeClient({{secure_keys::eulaAccepted, QStringLiteral("1")}});
    start();
    waitBooted();
    awaitTask(alice->state->generateIdentity());
    alice->state->account().completeOnboarding();
    awaitTask(alice->state->account().setAppLockEnabled(true));
    alice->state->account().lockNow();
    ASSERT_TRUE(spinUntil([this] { return alice->state->updateRequired(); }, kNetworkWaitMs))
        << alice->logText();
    QApplication::processEvents();
    EXPECT_FALSE(alice->state->account().tourSeen());
    EXPECT_EQ(first(), u"HomeScreen");
    EXPECT_EQ(layers(), (QStringList{QStringLiteral("LockScreen"), QStringLiteral("UpdateScreen")}));
}

TEST_F(AppStateRootTest, ALinkConfirmedBeforeOnboardingWaitsInTheState)
{
    const QuorvelInvite invite(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), QStringLiteral("bob"));
    links.open(invite.toUri());
    makeClient();
    start();
    waitBooted();
    Route* top = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        top = root->navigator()->top();
        return qobject_cast<DialogRoute*>(top) != nullptr;
    }));
    QTest::mouseClick(
        static_cast<DialogRoute*>(top)->panel()->findChild<QPushButton*>(QStringLiteral("confirmButton")),
        Qt::LeftButton);
    ASSERT_TRUE(spinUntil([this] { return alice->state->account().pendingInvite().has_value(); }));
    EXPECT_EQ(*alice->state->account().pendingInvite(), invite);
    EXPECT_EQ(first(), u"EulaScreen");
}

} // namespace
