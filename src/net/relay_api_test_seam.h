// What tests reach of the relay's REST client: its time-outs. For tests only: defined in
// relay_api_test_seam.cpp, which is not part of the shipped library; under src/, nothing else includes it
// (the build's tests check).
#pragma once

#include <optional>

struct RelayApiTestSeam {
    // Replaces every time-out of the REST calls; nullopt restores them.
    static void setTimeout(std::optional<int> timeoutMs);
};
