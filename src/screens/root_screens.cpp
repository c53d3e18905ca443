#include "screens/root_screens.h"

#include "screens/launch_screen.h"
#include "screens/not_yet_screen.h"

#include "app/app_scope.h"
#include "state/app_state.h"

#include <QPointer>

namespace {

// Until the onboarding screens exist, the welcome stand-in can make an identity when the window
// carries an application state; without one it just finishes onboarding.
QCoro::Task<void> createIdentityAndFinish(QPointer<QWidget> screen, RootStateSource* source)
{
    AppState* state = screen ? AppScope::maybeOf(screen) : nullptr;
    if (state != nullptr && !state->localIdentity())
        co_await state->generateIdentity();
    if (screen)
        source->completeOnboarding();
}

} // namespace

RootScreens defaultRootScreens()
{
    RootScreens screens;
    screens.eula = [](RootStateSource& state) -> QWidget* {
        return new NotYetScreen(QStringLiteral("EulaScreen"), QStringLiteral("Terms of use"),
            {{QStringLiteral("Accept the terms"), [&state] { state.acceptEula(); }}});
    };
    screens.welcome = [](RootStateSource& state) -> QWidget* {
        auto screen = std::make_shared<QPointer<QWidget>>();
        auto* widget = new NotYetScreen(QStringLiteral("WelcomeScreen"), QStringLiteral("Welcome"),
            {{QStringLiteral("Finish setting up"), [&state, screen] {
                  AppState* app = *screen ? AppScope::maybeOf(*screen) : nullptr;
                  if (app != nullptr)
                      app->_spawn(createIdentityAndFinish(*screen, &state));
                  else
                      state.completeOnboarding();
              }}});
        *screen = widget;
        return widget;
    };
    screens.home = [](RootStateSource&) -> QWidget* {
        return new NotYetScreen(QStringLiteral("HomeScreen"), QStringLiteral("Home"));
    };
    screens.lock = [](RootStateSource& state) -> QWidget* {
        return new NotYetScreen(QStringLiteral("LockScreen"), QStringLiteral("Locked"),
            {{QStringLiteral("Unlock"), [&state] { state.unlock(); }}}, true);
    };
    screens.update = [](RootStateSource&) -> QWidget* {
        return new NotYetScreen(QStringLiteral("UpdateScreen"), QStringLiteral("Update required"), {}, true);
    };
    screens.tour = [](RootStateSource& state) -> QWidget* {
        return new NotYetScreen(QStringLiteral("TourOverlay"), QStringLiteral("Tour"),
            {{QStringLiteral("Done"), [&state] { state.markTourSeen(); }}}, true);
    };
    screens.callOverlay = [](RootStateSource&) -> QWidget* {
        return new NotYetScreen(QStringLiteral("CallOverlay"), QStringLiteral("Call"), {}, true);
    };
    screens.launchOverlay = [](RootStateSource& state) -> QWidget* { return new LaunchOverlay(state); };
    return screens;
}
