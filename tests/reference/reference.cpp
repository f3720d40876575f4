// The reference stages of reference.h. Plain loops over whole planes.
#include "reference/reference.h"

#include <fftw3.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "spectral/spectral.h"

namespace quellmark {
namespace {

// Truncation toward zero, saturated to the int range (NaN gives 0).
int64_t SaturatedMagnitude(float m) {
    // As a float 2147483647.0f rounds to 2^31, so what passes both comparisons fits int, except
    // NaN. NaN fails both and is caught next, since casting it would be undefined.
    if (m >= 2147483647.0f) return INT32_MAX;
    if (m <= -2147483648.0f) return INT32_MIN;
    if (std::isnan(m)) return 0;
    return static_cast<int64_t>(static_cast<int>(m));
}

// Mean of src[k * step] over the clipped window of up to 5 cells around j.
float WindowMean(const float* src, ptrdiff_t j, ptrdiff_t n, ptrdiff_t step) {
    // The divisor follows the clipped window: at j = 0 with n = 10, cells 0 to 2 are averaged over
    // 3.
    const ptrdiff_t lo = j - 2 < 0 ? 0 : j - 2;
    const ptrdiff_t hi = j + 2 > n - 1 ? n - 1 : j + 2;
    double sum = 0.0;
    for (ptrdiff_t k = lo; k <= hi; ++k) sum += src[k * step];
    return static_cast<float>(sum / static_cast<double>(hi - lo + 1));
}

// Limits at 9e18 leave room to add the notch's reach without 64-bit overflow. The negated test
// also sends NaN to the lower limit.
int64_t Trunc64(double v) {
    if (!(v > -9.0e18)) return INT64_C(-9000000000000000000);
    if (v > 9.0e18) return INT64_C(9000000000000000000);
    return static_cast<int64_t>(v);
}

}  // namespace

// Pads the image to wp x hp by repeating its last column and row, with the sign flipped wherever
// row plus column is odd. For even wp and hp this moves the transform's zero frequency to the
// middle. frame must hold wp * hp floats.
void ExtendModulated(const int* image, int width, int height, float* frame, int wp, int hp) {
    const size_t stride = static_cast<size_t>(wp);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < wp; ++c) {
            const int cc = c < width ? c : width - 1;
            const float v =
                static_cast<float>(image[static_cast<size_t>(r) * static_cast<size_t>(width) +
                                         static_cast<size_t>(cc)]);
            frame[static_cast<size_t>(r) * stride + static_cast<size_t>(c)] =
                ((r + c) & 1) ? -v : v;
        }
    }
    // Negating the row above repeats the last image row and continues the sign pattern at once:
    // the first added row is its negative, the second its copy.
    for (int r = height; r < hp; ++r) {
        for (size_t c = 0; c < stride; ++c) {
            frame[static_cast<size_t>(r) * stride + c] =
                -frame[static_cast<size_t>(r - 1) * stride + c];
        }
    }
}

// Averages along rows into a copy, then down columns back into plane, so no cell is read after it
// was overwritten.
void BoxSmooth5(float* plane, int columns, int rows) {
    const ptrdiff_t nc = columns;
    const ptrdiff_t nr = rows;
    std::vector<float> across(static_cast<size_t>(nc * nr));
    for (ptrdiff_t r = 0; r < nr; ++r) {
        for (ptrdiff_t c = 0; c < nc; ++c)
            across[static_cast<size_t>(r * nc + c)] = WindowMean(plane + r * nc, c, nc, 1);
    }
    for (ptrdiff_t r = 0; r < nr; ++r) {
        for (ptrdiff_t c = 0; c < nc; ++c)
            plane[r * nc + c] = WindowMean(across.data() + c, r, nr, nc);
    }
}

void FindMagnitudeThresholds(const float* plane, int columns, int rows, float max, float min,
                             float fraction, int64_t* lower, int64_t* upper) {
    constexpr int64_t kCap = 4194304;
    const int64_t minI = SaturatedMagnitude(min);
    const int64_t maxI = SaturatedMagnitude(max);
    int64_t count = maxI / 10 - minI / 10 + 1;
    // Beyond the cap the last bin, kCap, gathers all larger magnitudes, which bounds the memory
    // whatever the range.
    const bool capped = count > kCap;
    if (capped) count = kCap + 1;
    std::vector<int64_t> histogram(static_cast<size_t>(count), 0);
    const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    for (size_t k = 0; k < cells; ++k) {
        // Values must lie between min and max, or the index leaves the histogram. With min 7, a 95
        // falls in bin (95 - 7) / 10 = 8.
        int64_t bin = (SaturatedMagnitude(plane[k]) - minI) / 10;
        if (capped && bin > kCap) bin = kCap;
        ++histogram[static_cast<size_t>(bin)];
    }
    const double total = static_cast<double>(cells);
    int64_t lowerBin = 0;
    int64_t running = 0;
    for (int64_t k = 0; k < count; ++k) {
        running += histogram[static_cast<size_t>(k)];
        if (static_cast<double>(running) / total > 0.5) {
            lowerBin = k;
            break;
        }
    }
    int64_t upperBin = 1;
    running = 0;
    // Counts down from the top and stops before bin 0, so upperBin stays 1 when the share is not
    // exceeded. The test is strict: 100 cells with a fraction of 0.05 need six.
    for (int64_t k = count - 1; k >= 1; --k) {
        running += histogram[static_cast<size_t>(k)];
        if (static_cast<double>(running) / total > static_cast<double>(fraction)) {
            upperBin = k;
            break;
        }
    }
    *lower = lowerBin * 10 + minI;
    *upper = upperBin * 10 + minI;
}

bool BuildGaussianNotch(float x, float y, int sigma, int* firstColumn, int* lastColumn,
                        int* firstRow, int* lastRow, int columns, int rows, float* window) {
    if (window == nullptr) return false;
    // x is a fraction of all columns, but y is a fraction of half the rows, so y = 1 means the
    // middle row.
    const int64_t cc = Trunc64(static_cast<double>(columns) * x);
    const int64_t rc = Trunc64(static_cast<double>(rows / 2) * y);
    const int64_t reach = 2 * static_cast<int64_t>(sigma);
    // The uneven limits turn a window wholly off the plane into an empty range: centre 200, reach
    // 10 and 100 columns give first 100 and last 99.
    auto clamp = [](int64_t v, int lo, int hi) {
        return static_cast<int>(v < lo ? lo : (v > hi ? hi : v));
    };
    *firstColumn = clamp(cc - reach, 0, columns);
    *lastColumn = clamp(cc + reach, -1, columns - 1);
    *firstRow = clamp(rc - reach, 0, rows);
    *lastRow = clamp(rc + reach, -1, rows - 1);
    const float sigma2 = static_cast<float>(static_cast<int64_t>(sigma) * sigma);
    for (int r = *firstRow; r <= *lastRow; ++r) {
        for (int c = *firstColumn; c <= *lastColumn; ++c) {
            const int64_t dc = c - cc;
            const int64_t dr = r - rc;
            const float rho = std::sqrt(static_cast<float>(dc * dc + dr * dr));
            const float e = (-0.5f * (rho * rho)) / sigma2;
            // Gives 0 at the centre and about 0.865 at two sigma along an axis. Cells outside the
            // rectangle are left unwritten, so only those within the returned bounds hold values
            // from here.
            window[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)] =
                1.0f - std::exp(e);
        }
    }
    return true;
}

}  // namespace quellmark

namespace quellmark {

// Scales each complex bin by a gain taken from the smoothed magnitudes: floorGain below the lower
// threshold, a linear rise between the two, no change from the upper one on. spectrum holds real
// and imaginary parts in turn.
void AttenuateBySteps(float* spectrum, int columns, int rows, float fraction, float floorGain) {
    const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    std::vector<float> plane(cells);
    for (size_t k = 0; k < cells; ++k) {
        const float re2 = spectrum[2 * k] * spectrum[2 * k];
        const float im2 = spectrum[2 * k + 1] * spectrum[2 * k + 1];
        plane[k] = std::sqrt(re2 + im2);
    }
    BoxSmooth5(plane.data(), columns, rows);
    float max = 0.0f;
    float min = 1e9f;
    for (float m : plane) {
        if (m > max) max = m;
        if (m < min) min = m;
    }
    int64_t lower = 0;
    int64_t upper = 0;
    FindMagnitudeThresholds(plane.data(), columns, rows, max, min, fraction, &lower, &upper);
    // A zero slope avoids the division by zero when the thresholds meet.
    const float slope =
        upper > lower ? static_cast<float>((1.0f - floorGain) / static_cast<float>(upper - lower))
                      : 0.0f;
    for (size_t k = 0; k < cells; ++k) {
        const float m = plane[k];
        if (m <= 0.0f || m >= static_cast<float>(upper)) continue;
        // With lower 100, upper 300 and floorGain 0.2 the slope is 0.004, so a magnitude of 200
        // gets 100 * 0.004 + 0.2 = 0.6.
        const float gain = m < static_cast<float>(lower)
                               ? floorGain
                               : (m - static_cast<float>(lower)) * slope + floorGain;
        spectrum[2 * k] *= gain;
        spectrum[2 * k + 1] *= gain;
    }
}

void FilteringPassOnce(int* image, int width, int height, int wp, int hp, bool notchOn, float x,
                       float y, float widthFactor, int unitsDigit, int hundredsPart,
                       int fftwThreads) {
    const int wh = wp / 2 + 1;
    const size_t frameCells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    const size_t spectrumCells = static_cast<size_t>(wh) * static_cast<size_t>(hp);
    std::vector<float> frame(frameCells);
    fftwf_complex* spectrum = fftwf_alloc_complex(spectrumCells);
    ExtendModulated(image, width, height, frame.data(), wp, hp);
    // The planner's thread count is global to FFTW, so it is saved here and put back once both
    // plans exist.
    const int plannerThreads = fftwf_planner_nthreads();
    if (fftwThreads > 1) {
        fftwf_init_threads();
        fftwf_plan_with_nthreads(fftwThreads);
    } else {
        fftwf_plan_with_nthreads(1);
    }
    // FFTW_ESTIMATE plans without touching the arrays, which is why frame can be filled
    // beforehand.
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(hp, wp, frame.data(), spectrum, FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_2d(hp, wp, spectrum, frame.data(), FFTW_ESTIMATE);
    fftwf_plan_with_nthreads(plannerThreads);
    fftwf_execute(forward);
    fftwf_destroy_plan(forward);
    float* bins = reinterpret_cast<float*>(spectrum);
    if (notchOn) {
        std::vector<float> window(spectrumCells);
        ApplyGridNotch(bins, wh, hp, x, y, widthFactor, window.data(), 1);
    }
    if (unitsDigit > 0) {
        AttenuateBySteps(bins, wh, hp, 0.05f * static_cast<float>(unitsDigit),
                         0.05f * static_cast<float>(hundredsPart));
    }
    fftwf_execute(inverse);
    fftwf_destroy_plan(inverse);
    fftwf_free(spectrum);
    // FFTW does not normalise, so a forward and inverse pair returns values wp * hp times too
    // large.
    const double scale = static_cast<double>(static_cast<float>(frameCells));
    for (size_t r = 0; r < static_cast<size_t>(height); ++r) {
        for (size_t c = 0; c < static_cast<size_t>(width); ++c) {
            double v = static_cast<double>(frame[r * static_cast<size_t>(wp) + c]) / scale;
            if ((r + c) & 1) v = -v;
            int out;
            // The cutoffs lie one past the int limits because the cast truncates: 2147483647.9
            // still becomes INT_MAX.
            if (v >= 2147483648.0)
                out = INT_MAX;
            else if (v <= -2147483649.0)
                out = INT_MIN;
            else if (std::isnan(v))
                out = 0;
            else
                out = static_cast<int>(v);
            image[r * static_cast<size_t>(width) + c] = out;
        }
    }
}

}  // namespace quellmark
