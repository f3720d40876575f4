// Weak-bin attenuation of the half spectrum. Each bin is judged by its local
// magnitude, the mean magnitude over its 5 x 5 neighbourhood (clipped at the
// edges, nothing wraps). Bins below the median local magnitude (to a
// resolution of 10 units) are scaled by the floor gain; bins at or above an
// upper threshold, placed so that just over `fraction` of all bins lie at or
// above it, keep their value; between the two the gain ramps linearly from
// the floor to 1. Real and imaginary parts get the same gain, so phases stay.
//
// Precision: magnitudes in float, each square rounded to float before the
// sum; smoothing means summed in double from the lowest index of the window
// and rounded to float when stored; the gain in float.
//
// Magnitudes can exceed the int range (the zero-frequency bin of a bright
// image carries the sum of all frame samples). The histogram saturates them
// to the int range, so they land in its capped last bin, which is where its
// design gathers every large magnitude; thresholds are kept in 64 bits.
#include "spectral/spectral.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quellmark {
namespace {

constexpr int64_t kHistogramCap = 4194304;  // last bin index when capped
constexpr int kMagnitudesPerBin = 10;
constexpr float kMaxStart = 0.0f;
constexpr float kMinStart = 1e9f;

// Truncation toward zero, saturated to the int range.
int64_t SaturatedMagnitude(float m) {
    if (m >= 2147483647.0f) return INT32_MAX;
    if (m <= -2147483648.0f) return INT32_MIN;
    if (std::isnan(m)) return 0;
    return static_cast<int64_t>(static_cast<int>(m));
}

// Clipped window of up to 5 cells around j in 0 .. n-1; averages src[j*step].
inline float WindowMean(const float* src, ptrdiff_t j, ptrdiff_t n,
                        ptrdiff_t step) {
    const ptrdiff_t lo = j - 2 < 0 ? 0 : j - 2;
    const ptrdiff_t hi = j + 2 > n - 1 ? n - 1 : j + 2;
    double sum = 0.0;
    for (ptrdiff_t k = lo; k <= hi; ++k) sum += src[k * step];
    return static_cast<float>(sum / static_cast<double>(hi - lo + 1));
}

}  // namespace

void BoxSmooth5(float* plane, int columns, int rows) {
    assert(columns >= 4 && rows >= 4);
    const ptrdiff_t nc = columns;
    const ptrdiff_t nr = rows;
    std::unique_ptr<float[]> work(new float[static_cast<size_t>(nc * nr)]);
    for (ptrdiff_t r = 0; r < nr; ++r) {
        const float* src = plane + r * nc;
        float* dst = work.get() + r * nc;
        for (ptrdiff_t c = 0; c < nc; ++c) dst[c] = WindowMean(src, c, nc, 1);
    }
    for (ptrdiff_t r = 0; r < nr; ++r) {
        for (ptrdiff_t c = 0; c < nc; ++c) {
            plane[r * nc + c] = WindowMean(work.get() + c, r, nr, nc);
        }
    }
}

void FindMagnitudeThresholds(const float* plane, int columns, int rows,
                             float max, float min, float fraction,
                             int64_t* lower, int64_t* upper) {
    const int64_t minI = SaturatedMagnitude(min);
    const int64_t maxI = SaturatedMagnitude(max);
    int64_t binCount = maxI / kMagnitudesPerBin - minI / kMagnitudesPerBin + 1;
    const bool capped = binCount > kHistogramCap;
    if (capped) binCount = kHistogramCap + 1;
    if (binCount < 1) binCount = 1;  // only when min > max, i.e. no cells
    std::vector<int> histogram(static_cast<size_t>(binCount), 0);

    const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    for (size_t k = 0; k < cells; ++k) {
        int64_t bin = (SaturatedMagnitude(plane[k]) - minI) / kMagnitudesPerBin;
        if (capped && bin > kHistogramCap) bin = kHistogramCap;
        // Every cell lies between min and max, so the bin is in range.
        assert(bin >= 0 && bin < binCount);
        if (bin < 0) bin = 0;
        if (bin >= binCount) bin = binCount - 1;
        ++histogram[static_cast<size_t>(bin)];
    }

    const double total = static_cast<double>(cells);
    int64_t lowerBin = 0;
    int64_t running = 0;
    for (int64_t k = 0; k < binCount; ++k) {
        running += histogram[static_cast<size_t>(k)];
        if (static_cast<double>(running) / total > 0.5) {
            lowerBin = k;
            break;
        }
    }
    int64_t upperBin = 1;
    running = 0;
    for (int64_t k = binCount - 1; k >= 1; --k) {  // bin 0 is never examined
        running += histogram[static_cast<size_t>(k)];
        if (static_cast<double>(running) / total > static_cast<double>(fraction)) {
            upperBin = k;
            break;
        }
    }
    *lower = lowerBin * kMagnitudesPerBin + minI;
    *upper = upperBin * kMagnitudesPerBin + minI;
}

void AttenuateWeakBins(float* spectrum, int columns, int rows, float fraction,
                       float floorGain) {
    const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    std::unique_ptr<float[]> plane(new float[cells]);
    for (size_t k = 0; k < cells; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        const float re2 = re * re;
        const float im2 = im * im;
        plane[k] = std::sqrt(re2 + im2);
    }
    BoxSmooth5(plane.get(), columns, rows);

    float max = kMaxStart;
    float min = kMinStart;
    for (size_t k = 0; k < cells; ++k) {
        if (plane[k] > max) max = plane[k];
        if (plane[k] < min) min = plane[k];
    }
    int64_t lower = 0;
    int64_t upper = 0;
    FindMagnitudeThresholds(plane.get(), columns, rows, max, min, fraction,
                            &lower, &upper);

    // The ramp is empty when upper == lower; the slope is then never used.
    const float lowerF = static_cast<float>(lower);
    const float upperF = static_cast<float>(upper);
    const float slope = upper > lower
        ? static_cast<float>((1.0f - floorGain) / static_cast<float>(upper - lower))
        : 0.0f;
    for (size_t k = 0; k < cells; ++k) {
        const float m = plane[k];
        if (m <= 0.0f || m >= upperF) continue;
        const float gain = m < lowerF ? floorGain : (m - lowerF) * slope + floorGain;
        spectrum[2 * k] *= gain;
        spectrum[2 * k + 1] *= gain;
    }
}

}  // namespace quellmark
