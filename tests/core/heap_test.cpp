#include "core/heap.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The process's resident anonymous memory, in kilobytes.
[[maybe_unused]] long long residentAnonKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

TEST(Heap, FreedPagesInsideTheHeapGoBackToTheSystem)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#else
    // 48 MB in blocks small enough to come from the heap itself, with one block kept after them: the
    // freed run sits below a live block, so freeing alone hands nothing back.
    constexpr int kBlocks = 1536;
    constexpr std::size_t kBlockBytes = 32 * 1024;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        void* block = std::malloc(kBlockBytes);
        std::memset(block, 0x5a, kBlockBytes);
        blocks.push_back(block);
    }
    void* kept = std::malloc(64);
    std::memset(kept, 1, 64);
    for (void* block : blocks)
        std::free(block);
    const long long before = residentAnonKb();
    ASSERT_GT(before, 0);
    heap::releaseFreePages();
    const long long after = residentAnonKb();
    std::free(kept);
    EXPECT_LT(after, before - 32 * 1024) << "before " << before << " kB, after " << after << " kB";
#endif
}
