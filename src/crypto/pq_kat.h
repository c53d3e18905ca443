// The ML-KEM-768 self-test: structural checks of the engine and the known-answer vectors shipped
// in "assets/pq/mlkem768_kat.json". Every post-quantum feature asks `PqKat::run()` first and stays
// classical unless it passes. The result is computed once per process.
#pragma once

#include "crypto/mlkem.h"

#include <QCoroTask>
#include <QString>

#include <memory>

struct PqKatResult {
    bool ok = false;
    QString code; // "kat_ok", "kat_novectors" or "kat_fail"
    QString detail; // what passed, or the first failure

    bool operator==(const PqKatResult&) const = default;
};

class PqKat {
public:
    static constexpr const char* kAssetPath = ":/assets/pq/mlkem768_kat.json";

    // The process-wide result: the first completed run is kept and returned from then on.
    // Synchronous (a handful of key generations plus the vectors, a few milliseconds).
    static PqKatResult run();
    // The same on a worker thread, for callers on the event loop.
    static QCoro::Task<PqKatResult> runAsync();

    // One uncached run over the given engine and vector file.
    static PqKatResult runWith(const MlKemNativeKem& kem, const QString& assetPath);
};
