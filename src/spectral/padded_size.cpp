// Frame lengths for the filtering pass, computed at compile time into a
// constant table so the pass never searches for a transform length.
//
// Rule: lengths up to 128 pad to 128, up to 256 to 256; above that, the
// smallest length >= n whose prime factors are all among 2, 3, 5, 7, 11 and
// 13 (FFTW's fast codelets), except that 2475 = 3^2 5^2 11 is skipped in
// favour of 2496 = 2^6 3 13.
#include "spectral/spectral.h"

namespace quellmark {
namespace {

constexpr bool IsFastLength(int m) {
    if (m == 2475) return false;
    constexpr int primes[] = {2, 3, 5, 7, 11, 13};
    for (int p : primes) {
        while (m % p == 0) m /= p;
    }
    return m == 1;
}

constexpr std::array<int, kPaddedSizeCount> BuildPaddedSizes() {
    std::array<int, kPaddedSizeCount> table{};
    for (int n = 0; n < kPaddedSizeCount; ++n) {
        if (n <= 128) {
            table[static_cast<size_t>(n)] = 128;
        } else if (n <= 256) {
            table[static_cast<size_t>(n)] = 256;
        } else {
            int m = n;
            while (!IsFastLength(m)) ++m;
            table[static_cast<size_t>(n)] = m;
        }
    }
    return table;
}

}  // namespace

constexpr std::array<int, kPaddedSizeCount> PaddedSizeTable = BuildPaddedSizes();

static_assert(PaddedSizeTable[3999] == 4000, "last frame length");
static_assert(PaddedSizeTable[2464] == 2464 && PaddedSizeTable[2465] == 2496, "2475 is skipped");

}  // namespace quellmark
