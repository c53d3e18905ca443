#include "core/build_info.h"
#include "core/build_info_internal.h"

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

namespace internal {
const char* g_relayUrlOverride = nullptr;
} // namespace internal

const char* defaultRelayUrl()
{
    return internal::g_relayUrlOverride != nullptr ? internal::g_relayUrlOverride : QUORVEL_DEFAULT_RELAY_URL;
}

QString defaultRelayHost()
{
    return QUrl(QString::fromUtf8(defaultRelayUrl())).host();
}

} // namespace build_info
