// One database page read through the page routines beside the library's own: the HMAC over the
// page and its number, then the AES-256-CBC decryption, with the same key page after page as a
// connection reads them. CPU time per page is the figure.
//
//     build/bench/page_cipher_bench
#include "data/page_cipher_test_seam.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kPageBytes = 4096;
// The library's reserve at the end of each page: the IV and the HMAC, padded to whole blocks.
constexpr int kReserveBytes = 48;
constexpr int kSealedBytes = kPageBytes - kReserveBytes;

void readPages(benchmark::State& state, bool ours)
{
    if (!page_cipher::install()) {
        state.SkipWithError("the page routines are not in place");
        return;
    }
    const auto routines = page_cipher::TestSeam::routines();
    const page_cipher::PageRoutines& form = ours ? routines.ours : routines.library;
    void* context = ours ? routines.ourContext : routines.libraryContext;
    std::vector<unsigned char> key(32, 0x07);
    std::vector<unsigned char> iv(16, 0x03);
    std::vector<unsigned char> page(kPageBytes, 0x09);
    std::vector<unsigned char> plain(kSealedBytes);
    std::vector<unsigned char> number = {0, 0, 0, 5};
    unsigned char mac[20];
    for (auto _ : state) {
        form.hmac(context, key.data(), int(key.size()), page.data(), kSealedBytes + int(iv.size()),
            number.data(), int(number.size()), mac);
        form.cipher(
            context, 0, key.data(), int(key.size()), iv.data(), page.data(), kSealedBytes, plain.data());
        benchmark::DoNotOptimize(plain.data());
        benchmark::DoNotOptimize(mac);
    }
}

void BM_PageRead_Library(benchmark::State& state)
{
    readPages(state, false);
}
BENCHMARK(BM_PageRead_Library)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_PageRead_Ours(benchmark::State& state)
{
    readPages(state, true);
}
BENCHMARK(BM_PageRead_Ours)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
