// Removing a found grid: each pixel's distance from the estimate's base is
// multiplied by the correction at the pixel's grid phase (linear
// interpolation in a table of kTableSize steps over one period, far finer
// than any harmonic the fit keeps), rounded to nearest and saturated. The
// phase is computed in double from the pixel index, as the finding does.
#include <algorithm>
#include <cmath>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, int threads) {
    if (!pixels || !estimate.found || estimate.correction.size() != kTableSize + 1) return;
    const float* table = estimate.correction.data();
    const double fx = estimate.fx, fy = estimate.fy, base = estimate.base;
    const double lowest = low, highest = high;
    ForEachBand(height, std::max(threads, 1), [&](std::size_t r0, std::size_t r1, int) {
        for (std::size_t r = r0; r < r1; ++r) {
            double start = fy * static_cast<double>(r);
            start -= std::floor(start + 0.5);
            int* row = pixels + r * width;
            for (std::size_t c = 0; c < width; ++c) {
                double phase = start + fx * static_cast<double>(c);
                phase -= std::floor(phase);
                const double t = phase * static_cast<double>(kTableSize);
                const std::size_t i = std::min(static_cast<std::size_t>(t), kTableSize - 1);
                const double f = table[i] + (t - static_cast<double>(i)) * (table[i + 1] - table[i]);
                const double value = base + (static_cast<double>(row[c]) - base) * f;
                row[c] = static_cast<int>(std::floor(std::clamp(value, lowest, highest) + 0.5));
            }
        }
    });
}

}  // namespace quellmark_harmonic
