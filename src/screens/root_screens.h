// The screens the root view shows: the launch overlay, the terms, welcome, home, lock, update and
// tour screens and the in-call overlay (a screen not yet built has a stand-in: replace its line
// here). Over a state held in memory (tests of the shell alone) every screen that needs the
// application state is a stand-in.
#pragma once

#include "app/quorvel_app.h"

class AppState;

RootScreens defaultRootScreens();

// Screens that onboarding opens but other parts of the interface build.
QWidget* makeHomeScreen(AppState& state);
QWidget* makeLinkDeviceScreen(AppState& state);
