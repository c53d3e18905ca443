#include "core/build_info_test_seam.h"
#include "core/build_info_internal.h"

namespace build_info {

void TestSeam::setDefaultRelayUrl(const char* url)
{
    internal::g_relayUrlOverride = url;
}

} // namespace build_info
