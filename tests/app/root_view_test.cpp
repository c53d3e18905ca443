// The root view over a state in memory, with the real screens of the shell and the stand-ins of the
// later ones: the first screen and layers it shows as the state moves, theme and language, the
// lifecycle, focus, and an opened link going through the real confirmation dialog.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/dialog_host.h"
#include "app/link_handler.h"
#include "app/navigator.h"
#include "app/quorvel_app.h"
#include "diag/event_log.h"
#include "l10n/l10n.h"
#include "platform/deep_link_service.h"
#include "screens/onboarding/launch_screen.h"
#include "screens/root_screens.h"
#include "widgets/ambient_background.h"
#include "widgets/widget_testing.h"

namespace {

class RootViewTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        state.setBootDelayMs(300);
    }

    void TearDown() override
    {
        delete window;
        KitTest::TearDown();
    }

    // The shell's screens, with the launch overlay logging to the test's own event log (the
    // process's log would keep a timer on this test's clock).
    RootScreens screens()
    {
        RootScreens screens = defaultRootScreens();
        screens.launchOverlay
            = [this](RootStateSource& s) -> QWidget* { return new LaunchOverlay(s, nullptr, &log); };
        return screens;
    }

    void start()
    {
        window = new QWidget;
        window->resize(720, 800);
        root = new QuorvelApp(state, screens(), window, &links);
        root->setGeometry(window->rect());
        window->show();
        QApplication::processEvents();
    }

    void settle(int ms = 10)
    {
        clock.advance(ms);
        QApplication::processEvents();
    }

    QString first() const { return root->firstScreen() ? root->firstScreen()->objectName() : QString(); }
    QString screenOf(QuorvelApp::Layer layer) const
    {
        QWidget* screen = root->layerScreen(layer);
        return screen ? screen->objectName() : QString();
    }
    // Position in the root's stacking order (higher is nearer the user); -1 when absent.
    int stackIndex(QuorvelApp::Layer layer) const
    {
        QWidget* widget = root->layer(layer);
        return widget ? int(root->children().indexOf(widget)) : -1;
    }
    void click(const QString& button)
    {
        QList<QPushButton*> found = root->findChildren<QPushButton*>(button);
        ASSERT_FALSE(found.isEmpty()) << button.toStdString();
        QTest::mouseClick(found.last(), Qt::LeftButton);
        QApplication::processEvents();
    }

    MemoryRootState state;
    DeepLinkService links;
    EventLog log{&clock};
    QWidget* window = nullptr;
    QuorvelApp* root = nullptr;
};

TEST_F(RootViewTest, AFreshStartWalksFromTheSplashThroughTheTermsToHome)
{
    start();
    EXPECT_EQ(state.loadSettingsCount, 1);
    EXPECT_EQ(first(), u"SplashScreen");
    auto* launch = qobject_cast<LaunchOverlay*>(root->layer(QuorvelApp::Layer::launch));
    ASSERT_NE(launch, nullptr);
    EXPECT_TRUE(launch->isVisible());

    settle(300); // booted: the terms, still under the launch animation
    EXPECT_EQ(first(), u"EulaScreen");
    EXPECT_TRUE(launch->isVisible());
    settle(4500); // not onboarded: it leaves at 4 s, then fades
    EXPECT_FALSE(launch->isVisible());

    click(QStringLiteral("standin_accept_terms"));
    EXPECT_EQ(first(), u"WelcomeScreen");
    click(QStringLiteral("standin_finish_setup"));
    EXPECT_EQ(first(), u"HomeScreen");
    // A first-run tour over home, until it is marked seen.
    EXPECT_EQ(screenOf(QuorvelApp::Layer::tour), u"TourOverlay");
    click(QStringLiteral("standin_done"));
    EXPECT_EQ(root->layer(QuorvelApp::Layer::tour), nullptr);
    EXPECT_EQ(root->navigator()->depth(), 1);
}

TEST_F(RootViewTest, TheLayersForEachStateStackInOrder)
{
    state.update([](RootFlags& f) { f.booted = f.dataReady = f.eulaAccepted = f.onboarded = true; });
    start();
    EXPECT_EQ(first(), u"HomeScreen");
    EXPECT_EQ(root->layer(QuorvelApp::Layer::lock), nullptr);

    state.update([](RootFlags& f) { f.appLockEnabled = f.locked = true; });
    EXPECT_EQ(screenOf(QuorvelApp::Layer::lock), u"LockScreen");
    EXPECT_TRUE(root->layer(QuorvelApp::Layer::lock)->isVisible());

    // A ringing call lies under the lock screen, or over it when answering without unlock is on.
    state.update([](RootFlags& f) { f.callActive = true; });
    EXPECT_EQ(screenOf(QuorvelApp::Layer::callUnderLock), u"CallOverlay");
    EXPECT_LT(stackIndex(QuorvelApp::Layer::callUnderLock), stackIndex(QuorvelApp::Layer::lock));
    state.update([](RootFlags& f) { f.answerCallsWithoutUnlock = true; });
    EXPECT_EQ(root->layer(QuorvelApp::Layer::callUnderLock), nullptr);
    EXPECT_GT(stackIndex(QuorvelApp::Layer::callOverLock), stackIndex(QuorvelApp::Layer::lock));

    // The update screen covers lock and call; only the launch animation stays above it.
    state.update([](RootFlags& f) { f.updateRequired = true; });
    EXPECT_EQ(screenOf(QuorvelApp::Layer::update), u"UpdateScreen");
    EXPECT_GT(stackIndex(QuorvelApp::Layer::update), stackIndex(QuorvelApp::Layer::callOverLock));
    EXPECT_GT(stackIndex(QuorvelApp::Layer::launch), stackIndex(QuorvelApp::Layer::update));

    // Unlocking from the lock screen removes it.
    state.update([](RootFlags& f) { f.updateRequired = false; });
    click(QStringLiteral("standin_unlock"));
    EXPECT_EQ(root->layer(QuorvelApp::Layer::lock), nullptr);
}

TEST_F(RootViewTest, ThemeLanguageAndCalmFollowTheState)
{
    start();
    state.update([](RootFlags& f) {
        f.themeMode = ThemeMode::light;
        f.locale = QStringLiteral("ar");
        f.calmMode = true;
    });
    clock.advance(QuorvelThemeController::kAnimationMs);
    EXPECT_EQ(QuorvelThemeController::instance().mode(), ThemeMode::light);
    EXPECT_EQ(QuorvelThemeController::instance().current().brightness, Brightness::light);
    EXPECT_EQ(L10n::of(root->firstScreen()).languageCode(), u"ar");
    EXPECT_EQ(root->firstScreen()->layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(root->ambient()->calm());
    EXPECT_FALSE(root->navigator()->animationsEnabled());

    state.update([](RootFlags& f) {
        f.locale.reset();
        f.calmMode = false;
    });
    EXPECT_EQ(L10n::of(root->firstScreen()).languageCode(), u"en");
    EXPECT_FALSE(root->ambient()->calm());
    root->setPlatformReducesMotion(true);
    EXPECT_TRUE(root->ambient()->calm());
    L10n::installStockTranslations(QStringLiteral("en"));
}

TEST_F(RootViewTest, HidingTheWindowPausesAndBringingItBackResumes)
{
    start();
    window->activateWindow();
    QApplication::processEvents();
    const int resumedBefore = state.resumedCount;
    window->hide();
    QApplication::processEvents();
    EXPECT_EQ(state.autoBackupCount, 1);
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    ASSERT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
    EXPECT_EQ(state.resumedCount, resumedBefore + 1);
    window->hide();
    QApplication::processEvents();
    EXPECT_EQ(state.autoBackupCount, 2);
}

TEST_F(RootViewTest, ATapOutsideATextFieldTakesItsFocusAndStillLandsBelow)
{
    state.update([](RootFlags& f) { f.booted = f.dataReady = f.onboarded = true; });
    start();
    auto* page = new QWidget;
    auto* field = new QLineEdit(page);
    field->setGeometry(10, 10, 200, 30);
    auto* spot = new QPushButton(QStringLiteral("spot"), page);
    spot->setFocusPolicy(Qt::NoFocus);
    spot->setGeometry(10, 400, 100, 40);
    int clicks = 0;
    QObject::connect(spot, &QPushButton::clicked, [&] { ++clicks; });
    root->navigator()->push(page);
    settle(1000);
    settle(7000); // the launch overlay has gone
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, spot->mapTo(window, QPoint(20, 20)));
    EXPECT_FALSE(field->hasFocus());
    EXPECT_EQ(clicks, 1);
    // A tap on the field itself keeps it.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, field->mapTo(window, QPoint(5, 5)));
    EXPECT_TRUE(field->hasFocus());
}

TEST_F(RootViewTest, AnOpenedLinkIsConfirmedInADialogNamingTheAccount)
{
    const QString id = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    state.update([](RootFlags& f) { f.eulaAccepted = f.onboarded = true; });
    links.open(QuorvelInvite(id, QStringLiteral("bob")).toUri());
    start();
    settle(300); // booted
    settle(10);
    Route* top = root->navigator()->top();
    auto* dialog = qobject_cast<DialogRoute*>(top);
    ASSERT_NE(dialog, nullptr);
    const QString body = dialog->panel()->findChild<QLabel*>(QStringLiteral("dialogBody"))->text();
    EXPECT_TRUE(body.contains(id));
    EXPECT_TRUE(body.contains(QStringLiteral(":bob")));
    EXPECT_TRUE(state.added.isEmpty());

    QTest::mouseClick(
        dialog->panel()->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    ASSERT_EQ(state.added.size(), 1);
    EXPECT_EQ(state.added[0].accountId(), id);
    ASSERT_NE(root->snackHost()->current(), nullptr);
    EXPECT_EQ(root->snackHost()->current()->text(), QStringLiteral("Added \u2068:bob\u2069 — say hello"));
    EXPECT_EQ(root->snackHost()->current()->kind(), SnackKind::success);
}

TEST_F(RootViewTest, ScreensOfTheFirstRouteChangeOnlyWhileThatRouteIsThere)
{
    start();
    settle(300);
    EXPECT_EQ(first(), u"EulaScreen");
    // Onboarding ends by replacing every route with home; later changes leave that stack alone.
    root->navigator()->replaceAll(new QLabel(QStringLiteral("pushed home")));
    settle(1000);
    state.update([](RootFlags& f) { f.eulaAccepted = f.onboarded = true; });
    EXPECT_EQ(root->firstScreen(), nullptr);
    EXPECT_EQ(root->navigator()->depth(), 1);
}

} // namespace
