// What tests reach of the build's facts: the default relay URL. For tests only: defined in
// build_info_test_seam.cpp, which is not part of the shipped library; under src/, nothing else includes it
// (the build's tests check).
#pragma once

namespace build_info {

struct TestSeam {
    // Replaces the default relay URL; nullptr restores the built-in one.
    static void setDefaultRelayUrl(const char* url);
};

} // namespace build_info
