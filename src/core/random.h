// The secure random source. Tests may replace it to make randomised code deterministic.
#pragma once

#include <QByteArray>

#include <functional>
#include <vector>

namespace rnd {

// Fills `out` with `size` random bytes.
using Source = std::function<void(unsigned char* out, size_t size)>;

QByteArray bytes(qsizetype size);
void fill(unsigned char* out, size_t size);
// A uniformly random number in [0, upperBound).
quint32 uniform(quint32 upperBound);

// Random bytes drawn from the source many at a time and handed out in order, for callers that need a
// few at a time and often (IVs, masking keys): one call to the source per pool instead of one per
// draw. Each byte handed out is wiped from the pool, and after a fork the pool is drawn again before
// its next use, so parent and child never hand out the same bytes. One thread at a time uses a pool.
class Pool {
public:
    explicit Pool(size_t size);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A draw larger than a sixteenth of the pool comes from the source directly.
    void take(unsigned char* out, size_t size);

private:
    std::vector<unsigned char> m_bytes;
    size_t m_used;
    unsigned m_generation = 0;
};

} // namespace rnd
