// The screens the root view shows: the launch overlay, and stand-ins for the terms, welcome, home,
// lock, update, tour and call screens until each of them is built (replace its line here).
#pragma once

#include "app/quorvel_app.h"

RootScreens defaultRootScreens();
