// The build's facts as the process may have them replaced (build_info.cpp). Only build_info.cpp and
// its test seam include this.
#pragma once

namespace build_info::internal {

// Answered by defaultRelayUrl() in place of the built-in URL when set.
extern const char* g_relayUrlOverride;

} // namespace build_info::internal
