#include "core/random.h"
#include "core/random_internal.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <pthread.h>

namespace rnd {

Source& internal::overrideSource()
{
    static Source source;
    return source;
}

namespace {

using internal::overrideSource;

void ensureSodium()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium failed to initialise");
}

// Moves on in a forked child, so that pools drawn before the fork are drawn again.
std::atomic<unsigned> g_forkGeneration{1};

void afterFork()
{
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

unsigned forkGeneration()
{
    static const bool watching = pthread_atfork(nullptr, nullptr, afterFork) == 0;
    (void)watching;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

} // namespace

void fill(unsigned char* out, size_t size)
{
    if (size == 0)
        return;
    if (const Source& source = overrideSource()) {
        source(out, size);
        return;
    }
    ensureSodium();
    randombytes_buf(out, size);
}

QByteArray bytes(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    fill(reinterpret_cast<unsigned char*>(out.data()), size_t(size));
    return out;
}

quint32 uniform(quint32 upperBound)
{
    if (upperBound < 2)
        return 0;
    if (!overrideSource()) {
        ensureSodium();
        return randombytes_uniform(upperBound);
    }
    // Rejection sampling keeps the result unbiased with any source.
    const quint32 limit = quint32(0x100000000ULL - (0x100000000ULL % upperBound));
    for (;;) {
        quint32 value = 0;
        fill(reinterpret_cast<unsigned char*>(&value), sizeof value);
        if (limit == 0 || value < limit)
            return value % upperBound;
    }
}

Pool::Pool(size_t size)
    : m_bytes(size)
    , m_used(size)
{
}

Pool::~Pool()
{
    sodium_memzero(m_bytes.data(), m_bytes.size());
}

void Pool::take(unsigned char* out, size_t size)
{
    if (size == 0)
        return;
    if (size > m_bytes.size() / 16) {
        fill(out, size);
        return;
    }
    const unsigned generation = forkGeneration();
    if (m_generation != generation || m_bytes.size() - m_used < size) {
        fill(m_bytes.data(), m_bytes.size());
        m_used = 0;
        m_generation = generation;
    }
    unsigned char* drawn = m_bytes.data() + m_used;
    std::memcpy(out, drawn, size);
    sodium_memzero(drawn, size);
    m_used += size;
}

} // namespace rnd
