#include "app/root_view_model.h"

#include "l10n/l10n.h"

FirstScreen firstScreenFor(const RootFlags& flags)
{
    if (!flags.booted)
        return FirstScreen::splash;
    if (flags.onboarded)
        return FirstScreen::home;
    return flags.eulaAccepted ? FirstScreen::welcome : FirstScreen::eula;
}

RootLayers rootLayersFor(const RootFlags& flags, bool platformReducesMotion)
{
    RootLayers layers;
    layers.firstScreen = firstScreenFor(flags);
    layers.calm = flags.calmMode || platformReducesMotion;
    const bool callOverLock = flags.answerCallsWithoutUnlock && flags.callActive;
    const bool lockShown = flags.booted && flags.onboarded && flags.appLockEnabled && flags.locked;
    layers.callUnderLock = flags.callActive && !callOverLock;
    layers.lock = lockShown;
    layers.callOverLock = callOverLock;
    layers.update = flags.updateRequired;
    layers.removed = flags.booted && flags.deviceRemoved && !flags.updateRequired;
    layers.tour = flags.booted && flags.onboarded && !flags.tourSeen && !flags.updateRequired && !flags.deviceRemoved;
    layers.themeMode = flags.themeMode;
    layers.languageCode = languageFor(flags.locale);
    return layers;
}

QString languageFor(const std::optional<QString>& locale)
{
    if (locale && L10n::isSupported(*locale))
        return *locale;
    return QStringLiteral("en");
}

AppLifecycle lifecycleFor(bool windowShown, bool minimized, bool applicationActive)
{
    if (!windowShown || minimized)
        return AppLifecycle::paused;
    return applicationActive ? AppLifecycle::resumed : AppLifecycle::inactive;
}
