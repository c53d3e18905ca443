#include "core/random_test_seam.h"
#include "core/random_internal.h"

namespace rnd {

void TestSeam::setSource(Source source)
{
    internal::overrideSource() = std::move(source);
}

} // namespace rnd
