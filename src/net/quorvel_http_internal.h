// The HTTP set-up kept for the process (quorvel_http.cpp). Only quorvel_http.cpp and its test seam
// include this.
#pragma once

#include "net/quorvel_http.h"

#include <QSslConfiguration>

#include <memory>
#include <optional>

namespace quorvel_http_internal {

QuorvelHttp::PinTable defaultPins();

struct Config {
    QuorvelHttp::PinTable builtin = defaultPins();
    // Replaced as a whole, never edited in place: a connection under way keeps its copy.
    std::shared_ptr<const QuorvelHttp::PinTable> dynamic = std::make_shared<QuorvelHttp::PinTable>();
    std::shared_ptr<HostResolver> resolver;
    std::optional<QSslConfiguration> ssl;
};

Config& config();

} // namespace quorvel_http_internal
