// What tests reach of the build's facts: the default relay URL. For tests only: under src/, only
// build_info.cpp includes it (the build's tests check).
#pragma once

namespace build_info {

struct TestSeam {
    // Replaces the default relay URL; nullptr restores the built-in one.
    static void setDefaultRelayUrl(const char* url);
};

} // namespace build_info
