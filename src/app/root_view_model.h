// The root view's rules as plain functions: which first screen shows, which full-window layers
// stand above the routes, the theme and language, and which lifecycle step the window is in.
#pragma once

#include "app/root_state.h"

#include <QString>

#include <optional>

enum class FirstScreen { splash, eula, welcome, home };

// The layers above the navigator, bottom to top; the ambient background with the navigator is
// always there underneath and the launch overlay always on top.
struct RootLayers {
    FirstScreen firstScreen = FirstScreen::splash;
    bool calm = false; // the ambient background and transitions hold still
    bool callUnderLock = false;
    bool lock = false;
    bool callOverLock = false;
    bool update = false;
    bool removed = false; // the account removed this device
    bool tour = false;
    ThemeMode themeMode = ThemeMode::system;
    QString languageCode = QStringLiteral("en");

    bool operator==(const RootLayers&) const = default;
};

FirstScreen firstScreenFor(const RootFlags& flags);
// `platformReducesMotion`: the desktop's setting that turns animations off.
RootLayers rootLayersFor(const RootFlags& flags, bool platformReducesMotion = false);
// The interface language: the chosen one when supported, else English.
QString languageFor(const std::optional<QString>& locale);

enum class AppLifecycle { resumed, inactive, paused };

// Where the application is, seen from its window: in front and active, shown but not active, or
// hidden or minimised.
AppLifecycle lifecycleFor(bool windowShown, bool minimized, bool applicationActive);
