// Version and build identity reported to the relay, in diagnostics and in the about card.
#pragma once

#include <QString>

namespace build_info {
inline constexpr char kVersion[] = "1.0.0";
inline constexpr int kBuildNumber = 153;
inline constexpr char kVersionLabel[] = "1.0.0 (build 153)";

// The relay a fresh install talks to. Set at build time (CMake QUORVEL_DEFAULT_RELAY_URL) so that a
// development build can point at the local relay; the user can still change it in the settings.
const char* defaultRelayUrl();
// The host of the default relay URL: where invite web links point and whose addresses are pinned.
QString defaultRelayHost();
} // namespace build_info
