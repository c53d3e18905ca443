// What tests reach of the HTTP set-up: the built-in pin table, and the whole set-up put back. For tests only:
// defined in quorvel_http_test_seam.cpp, which is not part of the shipped library; under src/, nothing else
// includes it (the build's tests check).
#pragma once

#include "net/quorvel_http.h"

struct QuorvelHttpTestSeam {
    // Replaces the built-in table.
    static void setBuiltinPins(const QuorvelHttp::PinTable& table);
    // The built-in table, no run-time pins, the system's resolver, the default TLS set-up.
    static void reset();
};
