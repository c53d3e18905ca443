// The appearance setting: follow the system, or force light or dark. Kept by the application state
// and applied by the theme.
#pragma once

enum class ThemeMode { system, light, dark };
