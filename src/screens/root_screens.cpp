#include "screens/root_screens.h"

#include "screens/calls/call_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/devices/device_removed_screen.h"
#include "screens/devices/link_device_screen.h"
#include "screens/not_yet_screen.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/launch_screen.h"
#include "screens/onboarding/lock_screen.h"
#include "screens/onboarding/tour_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/update_screen.h"

#include "app/app_state_root_source.h"
#include "state/account/account.h"
#include "state/app_state.h"

#include <QPointer>

#include <memory>

namespace {

AppState* appStateOf(RootStateSource& source)
{
    auto* adapter = qobject_cast<AppStateRootSource*>(&source);
    return adapter ? &adapter->state() : nullptr;
}

} // namespace

QWidget* makeHomeScreen(AppState& state)
{
    // The detail pane (wide) and the pushed page (narrow) are the conversation screen.
    return new HomeScreen(state, [&state](const QString& contactId, QWidget* parent) -> QWidget* {
        return new ChatDetailScreen(state, contactId, nullptr, parent);
    });
}

QWidget* makeLinkDeviceScreen(AppState& state)
{
    return new LinkDeviceScreen(state);
}

RootScreens defaultRootScreens()
{
    RootScreens screens;
    // Like the entries below, this makes a new widget on every call and passes it no parent, so
    // the caller has to take ownership.
    screens.eula = [](RootStateSource& state) -> QWidget* {
        if (AppState* app = appStateOf(state))
            return new EulaScreen(app->account());
        return new NotYetScreen(QStringLiteral("EulaScreen"), "standin_terms",
            {{"standin_accept_terms", [&state] { state.acceptEula(); }}});
    };
    screens.welcome = [](RootStateSource& state) -> QWidget* {
        if (AppState* app = appStateOf(state))
            return new WelcomeScreen(*app);
        return new NotYetScreen(QStringLiteral("WelcomeScreen"), "standin_welcome",
            {{"standin_finish_setup", [&state] { state.completeOnboarding(); }}});
    };
    screens.home = [](RootStateSource& state) -> QWidget* {
        if (AppState* app = appStateOf(state))
            return makeHomeScreen(*app);
        return new NotYetScreen(QStringLiteral("HomeScreen"), "standin_home");
    };
    screens.lock = [](RootStateSource& state) -> QWidget* {
        if (AppState* app = appStateOf(state))
            return new LockScreen(*app);
        return new NotYetScreen(QStringLiteral("LockScreen"), "standin_locked",
            {{"standin_unlock", [&state] { state.unlock(); }}}, true);
    };
    screens.update = [](RootStateSource&) -> QWidget* { return new UpdateScreen; };
    screens.removed = [](RootStateSource& state) -> QWidget* {
        if (AppState* app = appStateOf(state))
            return new DeviceRemovedScreen(*app);
        return new NotYetScreen(QStringLiteral("DeviceRemovedScreen"), "standin_removed");
    };
    screens.tour = [](RootStateSource& state) -> QWidget* {
        // The tour, like the terms, is given only the account and not the whole application state.
        if (AppState* app = appStateOf(state))
            return new TourOverlay(app->account());
        return new NotYetScreen(QStringLiteral("TourOverlay"), "standin_tour",
            {{"standin_done", [&state] { state.markTourSeen(); }}}, true);
    };
    screens.callOverlay = [](RootStateSource& state) -> QWidget* {
        if (AppState* app = appStateOf(state))
            return new CallOverlay(*app);
        return new NotYetScreen(QStringLiteral("CallOverlay"), "standin_call", {}, true);
    };
    // Works on the source itself, so the real overlay is used with either kind of state.
    screens.launchOverlay = [](RootStateSource& state) -> QWidget* { return new LaunchOverlay(state); };
    return screens;
}
