// What tests reach of the ML-KEM self-test: another engine or vector file, a forced result, and the built-in
// set-up put back. For tests only: defined in pq_kat_test_seam.cpp, which is not part of the shipped library;
// under src/, nothing else includes it (the build's tests check).
#pragma once

#include "crypto/pq_kat.h"

#include <QString>

#include <memory>

class MlKemNativeKem;

struct PqKatTestSeam {
    // Later `run()` calls use this engine and vector file (the cached result is cleared).
    static void use(std::shared_ptr<const MlKemNativeKem> kem, const QString& assetPath);
    static void setResult(const PqKatResult& result);
    // The built-in engine and asset, with no result cached.
    static void reset();
};
