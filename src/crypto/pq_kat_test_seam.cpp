#include "crypto/pq_kat_test_seam.h"
#include "crypto/pq_kat_internal.h"

using pq_kat_internal::Cache;
using pq_kat_internal::cache;

void PqKatTestSeam::use(std::shared_ptr<const MlKemNativeKem> kem, const QString& assetPath)
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.result.reset();
    c.kem = std::move(kem);
    c.assetPath = assetPath;
}

void PqKatTestSeam::setResult(const PqKatResult& result)
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.result = result;
}

void PqKatTestSeam::reset()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.result.reset();
    c.kem.reset();
    c.assetPath.clear();
}
