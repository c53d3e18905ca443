// The self-test's result kept for the process, and the engine and vectors it runs with (pq_kat.cpp).
// Only pq_kat.cpp and its test seam include this.
#pragma once

#include "crypto/pq_kat.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class MlKemNativeKem;

namespace pq_kat_internal {

struct Cache {
    std::mutex mutex;
    std::optional<PqKatResult> result;
    // None: the built-in engine; empty: the built-in vector file.
    std::shared_ptr<const MlKemNativeKem> kem;
    QString assetPath;
};

Cache& cache();

} // namespace pq_kat_internal
