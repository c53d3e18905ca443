#include "screens/root_screens.h"

#include "screens/launch_screen.h"
#include "screens/not_yet_screen.h"

RootScreens defaultRootScreens()
{
    RootScreens screens;
    screens.eula = [](RootStateSource& state) -> QWidget* {
        return new NotYetScreen(QStringLiteral("EulaScreen"), QStringLiteral("Terms of use"),
            {{QStringLiteral("Accept the terms"), [&state] { state.acceptEula(); }}});
    };
    screens.welcome = [](RootStateSource& state) -> QWidget* {
        return new NotYetScreen(QStringLiteral("WelcomeScreen"), QStringLiteral("Welcome"),
            {{QStringLiteral("Finish setting up"), [&state] { state.completeOnboarding(); }}});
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
