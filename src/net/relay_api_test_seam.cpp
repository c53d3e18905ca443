#include "net/relay_api_test_seam.h"
#include "net/relay_api_internal.h"

void RelayApiTestSeam::setTimeout(std::optional<int> timeoutMs)
{
    relay_api_internal::g_timeoutOverrideMs = timeoutMs;
}
