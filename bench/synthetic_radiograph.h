// A deterministic synthetic radiograph with an anti-scatter grid, for the
// benchmarks: the same pixels on every machine and every run.
#ifndef QUELLMARK_BENCH_SYNTHETIC_RADIOGRAPH_H
#define QUELLMARK_BENCH_SYNTHETIC_RADIOGRAPH_H

#include <vector>

namespace quellmark_bench {

// Vertical grid lines of period 2.5 pixels (peak at GridPeak (0.2, 1.0)).
constexpr float kGridPeakX = 0.2f;
constexpr float kGridPeakY = 1.0f;

// width x height 16-bit detector values in ints, row-major.
std::vector<int> MakeRadiograph(int width, int height);

}  // namespace quellmark_bench

#endif
