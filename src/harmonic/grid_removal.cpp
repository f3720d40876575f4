// Removing a found grid: each pixel's distance from the estimate's base is
// multiplied by the correction at the pixel's grid phase (linear
// interpolation in a table of kTableSize steps over one period, far finer
// than any harmonic the fit keeps), rounded to nearest and saturated. The
// phase is a 32-bit fraction, exact at each row's start and stepped along
// the row, as the finding computes it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, int threads) {
    if (!pixels || !estimate.found) return;
    BandTeam team(threads, width * height);
    RemoveGrid(pixels, width, height, low, high, estimate, team);
}

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, BandTeam& team) {
    if (!pixels || !estimate.found || estimate.correction.size() != kTableSize + 1) return;
    constexpr int kShift = 32 - 13;  // 2^13 = kTableSize
    static_assert(kTableSize == 8192, "kShift gives the table entry");
    constexpr float kFraction = 1.0f / (1u << kShift);
    const float* table = estimate.correction.data();
    double fx = estimate.fx - std::floor(estimate.fx + 0.5);
    const std::uint32_t step = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(fx * 4294967296.0)));
    const double fy = estimate.fy, base = estimate.base;
    const double lowest = low, highest = high;
    team.Run(height, [&, step, base, low, lowest, highest](std::size_t r0, std::size_t r1, std::size_t) {
        // Captured by value: the pixel writes could otherwise alias them.
        for (std::size_t r = r0; r < r1; ++r) {
            double start = fy * static_cast<double>(r);
            start -= std::floor(start);
            std::uint32_t q = static_cast<std::uint32_t>(std::min(start * 4294967296.0, 4294967295.0));
            int* row = pixels + r * width;
            for (std::size_t c = 0; c < width; ++c, q += step) {
                const std::uint32_t i = q >> kShift;
                const float t = static_cast<float>(q & ((1u << kShift) - 1)) * kFraction;
                const double f = table[i] + t * (table[i + 1] - table[i]);
                const double value = base + (static_cast<double>(row[c]) - base) * f;
                // Rounded to nearest above the range's floor, where truncation
                // is floor; in 64 bits, as the whole int range spans 2^32.
                row[c] = static_cast<int>(
                    low + static_cast<std::int64_t>(std::clamp(value, lowest, highest) - lowest + 0.5));
            }
        }
    });
}

}  // namespace quellmark_harmonic
