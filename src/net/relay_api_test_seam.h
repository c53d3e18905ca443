// What tests reach of the relay's REST client: its time-outs. For tests only: under src/, only
// relay_api.cpp includes it (the build's tests check).
#pragma once

#include <optional>

struct RelayApiTestSeam {
    // Replaces every time-out of the REST calls; nullopt restores them.
    static void setTimeout(std::optional<int> timeoutMs);
};
