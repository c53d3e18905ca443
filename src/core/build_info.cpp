#include "core/build_info.h"
#include "core/build_info_test_seam.h"

#ifndef QUORVEL_DEFAULT_RELAY_URL
#define QUORVEL_DEFAULT_RELAY_URL "https://relay.quorvel.app"
#endif

#include <QUrl>

#include <string_view>

namespace build_info {

#ifdef QUORVEL_PROJECT_VERSION
// The program shows one version everywhere: the one the build declares.
static_assert(std::string_view(kVersion) == QUORVEL_PROJECT_VERSION);
static_assert(std::string_view(kVersionLabel).starts_with(kVersion));
#endif

namespace {
const char* g_relayUrlForTesting = nullptr;
} // namespace

const char* defaultRelayUrl()
{
    return g_relayUrlForTesting != nullptr ? g_relayUrlForTesting : QUORVEL_DEFAULT_RELAY_URL;
}

QString defaultRelayHost()
{
    return QUrl(QString::fromUtf8(defaultRelayUrl())).host();
}

void TestSeam::setDefaultRelayUrl(const char* url)
{
    g_relayUrlForTesting = url;
}

} // namespace build_info
