// What tests reach of the random source: a source of their own, to make randomised code deterministic. For
// tests only: defined in random_test_seam.cpp, which is not part of the shipped library; under src/, nothing
// else includes it (the build's tests check).
#pragma once

#include "core/random.h"

namespace rnd {

struct TestSeam {
    // Replaces the source for the whole process; an empty function restores the system source.
    static void setSource(Source source);
};

} // namespace rnd
