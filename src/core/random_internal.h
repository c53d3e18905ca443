// The random source as the process may have it replaced (random.cpp). Only random.cpp and its test
// seam include this.
#pragma once

#include "core/random.h"

namespace rnd::internal {

// Drawn from in place of the system source while set.
Source& overrideSource();

} // namespace rnd::internal
