// The reference stages of reference.h. Plain loops over whole planes.
#include "reference/reference.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace quellmark {
namespace {

// Truncation toward zero, saturated to the int range (NaN gives 0).
int64_t SaturatedMagnitude(float m) {
    if (m >= 2147483647.0f) return INT32_MAX;
    if (m <= -2147483648.0f) return INT32_MIN;
    if (std::isnan(m)) return 0;
    return static_cast<int64_t>(static_cast<int>(m));
}

// Mean of src[k * step] over the clipped window of up to 5 cells around j.
float WindowMean(const float* src, ptrdiff_t j, ptrdiff_t n, ptrdiff_t step) {
    const ptrdiff_t lo = j - 2 < 0 ? 0 : j - 2;
    const ptrdiff_t hi = j + 2 > n - 1 ? n - 1 : j + 2;
    double sum = 0.0;
    for (ptrdiff_t k = lo; k <= hi; ++k) sum += src[k * step];
    return static_cast<float>(sum / static_cast<double>(hi - lo + 1));
}

int64_t Trunc64(double v) {
    if (!(v > -9.0e18)) return INT64_C(-9000000000000000000);
    if (v > 9.0e18) return INT64_C(9000000000000000000);
    return static_cast<int64_t>(v);
}

}  // namespace

void ExtendModulated(const int* image, int width, int height, float* frame,
                     int wp, int hp) {
    const size_t stride = static_cast<size_t>(wp);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < wp; ++c) {
            const int cc = c < width ? c : width - 1;
            const float v = static_cast<float>(image[static_cast<size_t>(r) * static_cast<size_t>(width) +
                                                     static_cast<size_t>(cc)]);
            frame[static_cast<size_t>(r) * stride + static_cast<size_t>(c)] = ((r + c) & 1) ? -v : v;
        }
    }
    for (int r = height; r < hp; ++r) {
        for (size_t c = 0; c < stride; ++c) {
            frame[static_cast<size_t>(r) * stride + c] = -frame[static_cast<size_t>(r - 1) * stride + c];
        }
    }
}

void BoxSmooth5(float* plane, int columns, int rows) {
    const ptrdiff_t nc = columns;
    const ptrdiff_t nr = rows;
    std::vector<float> across(static_cast<size_t>(nc * nr));
    for (ptrdiff_t r = 0; r < nr; ++r) {
        for (ptrdiff_t c = 0; c < nc; ++c) across[static_cast<size_t>(r * nc + c)] = WindowMean(plane + r * nc, c, nc, 1);
    }
    for (ptrdiff_t r = 0; r < nr; ++r) {
        for (ptrdiff_t c = 0; c < nc; ++c) plane[r * nc + c] = WindowMean(across.data() + c, r, nr, nc);
    }
}

void FindMagnitudeThresholds(const float* plane, int columns, int rows,
                             float max, float min, float fraction,
                             int64_t* lower, int64_t* upper) {
    constexpr int64_t kCap = 4194304;
    const int64_t minI = SaturatedMagnitude(min);
    const int64_t maxI = SaturatedMagnitude(max);
    int64_t count = maxI / 10 - minI / 10 + 1;
    const bool capped = count > kCap;
    if (capped) count = kCap + 1;
    std::vector<int64_t> histogram(static_cast<size_t>(count), 0);
    const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    for (size_t k = 0; k < cells; ++k) {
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

bool BuildGaussianNotch(float x, float y, int sigma, int* firstColumn,
                        int* lastColumn, int* firstRow, int* lastRow,
                        int columns, int rows, float* window) {
    if (window == nullptr) return false;
    const int64_t cc = Trunc64(static_cast<double>(columns) * x);
    const int64_t rc = Trunc64(static_cast<double>(rows / 2) * y);
    const int64_t reach = 2 * static_cast<int64_t>(sigma);
    auto clamp = [](int64_t v, int lo, int hi) { return static_cast<int>(v < lo ? lo : (v > hi ? hi : v)); };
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
            window[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)] =
                1.0f - std::exp(e);
        }
    }
    return true;
}

}  // namespace quellmark
