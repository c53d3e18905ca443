#include "net/quorvel_http_test_seam.h"
#include "net/quorvel_http_internal.h"

using quorvel_http_internal::Config;
using quorvel_http_internal::config;

void QuorvelHttpTestSeam::setBuiltinPins(const QuorvelHttp::PinTable& table)
{
    config().builtin = table;
}

void QuorvelHttpTestSeam::reset()
{
    config() = Config{};
    QuorvelHttp::sharedHttpClient().closeIdleConnections();
}
