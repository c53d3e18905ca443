// The REST client's time-outs as the process may have them replaced (relay_api.cpp). Only
// relay_api.cpp and its test seam include this.
#pragma once

#include <optional>

namespace relay_api_internal {

// Every REST call's time-out while set.
extern std::optional<int> g_timeoutOverrideMs;

} // namespace relay_api_internal
