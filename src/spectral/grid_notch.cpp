// The grid notch: a Gaussian hole, 1 - exp(-rho^2 / (2 sigma^2)), multiplied
// into a square box of side 4 sigma + 1 around the grid peak of the half
// spectrum; the spectrum outside the box is left alone.
//
// The stored half holds the points with x <= 1. A peak with x > 1 is notched
// at its twin (2 - x, 2 - y). A peak within the width factor of the
// zero-frequency column (1 - f < x < 1 + f) has both itself and its twin in
// reach of the stored half, and both are notched, one after the other.
//
// Precision: sigma = trunc(columns * f) in float; the box centre products are
// exact (double) and truncated; the exponent is formed in float from the
// float distance, -0.5 * rho^2 first, then divided by sigma^2.
#include "spectral/spectral.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quellmark {
namespace {

int64_t TruncToInt64(double v) {
    if (!(v > -9.0e18)) return INT64_C(-9000000000000000000);
    if (v > 9.0e18) return INT64_C(9000000000000000000);
    return static_cast<int64_t>(v);
}

int ClampIndex(int64_t v, int lo, int hi) {
    return static_cast<int>(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace

bool BuildGaussianNotch(float x, float y, int sigma, int* firstColumn,
                        int* lastColumn, int* firstRow, int* lastRow,
                        int columns, int rows, float* window) {
    if (window == nullptr) return false;
    // The column scale is the number of stored columns, Wp / 2 + 1, so x = 1
    // lands one beyond the last column; the box is cut off there.
    const int64_t cc = TruncToInt64(static_cast<double>(columns) * x);
    const int64_t rc = TruncToInt64(static_cast<double>(rows / 2) * y);
    const int64_t reach = 2 * static_cast<int64_t>(sigma);
    // An empty box (negative sigma, or a centre far outside) has first > last.
    const int c0 = ClampIndex(cc - reach, 0, columns);
    const int c1 = ClampIndex(cc + reach, -1, columns - 1);
    const int r0 = ClampIndex(rc - reach, 0, rows);
    const int r1 = ClampIndex(rc + reach, -1, rows - 1);
    const float sigma2 = static_cast<float>(static_cast<int64_t>(sigma) * sigma);
    for (int r = r0; r <= r1; ++r) {
        const int64_t dr = r - rc;
        float* row = window + static_cast<size_t>(r) * static_cast<size_t>(columns);
        for (int c = c0; c <= c1; ++c) {
            const int64_t dc = c - cc;
            const float t = static_cast<float>(dc * dc + dr * dr);
            const float rho = std::sqrt(t);
            const float e = (-0.5f * (rho * rho)) / sigma2;
            row[c] = 1.0f - std::exp(e);
        }
    }
    *firstColumn = c0;
    *lastColumn = c1;
    *firstRow = r0;
    *lastRow = r1;
    return true;
}

void ApplyGridNotch(float* spectrum, int columns, int rows, float x, float y,
                    float widthFactor, float* window) {
    const float product = static_cast<float>(columns) * widthFactor;
    const int sigma = product >= 2147483647.0f ? 2147483647
                                               : static_cast<int>(product);
    // sigma 0 would make the centre bin 0 / 0 and spread NaN over the image
    // through the inverse transform; a negative sigma has an empty box. Both
    // mean "no notch".
    if (sigma <= 0) return;

    auto notchAt = [&](float px, float py) {
        int c0, c1, r0, r1;
        if (!BuildGaussianNotch(px, py, sigma, &c0, &c1, &r0, &r1, columns, rows,
                                window)) {
            return;
        }
        for (int r = r0; r <= r1; ++r) {
            const size_t base = static_cast<size_t>(r) * static_cast<size_t>(columns);
            for (int c = c0; c <= c1; ++c) {
                const float g = window[base + static_cast<size_t>(c)];
                float* bin = spectrum + 2 * (base + static_cast<size_t>(c));
                bin[0] *= g;
                bin[1] *= g;
            }
        }
    };

    // 1 - f and 1 + f exactly (double) against the float x; strict both ways.
    // x exactly at 1 - f or 1 + f meets neither case and is not notched.
    const double low = 1.0 - static_cast<double>(widthFactor);
    const double high = 1.0 + static_cast<double>(widthFactor);
    const double px = x;
    if (px < low || px > high) {
        if (px > high) {
            x = 2.0f - x;
            y = 2.0f - y;
        }
        notchAt(x, y);
    } else if (px > low && px < high) {
        notchAt(x, y);
        notchAt(2.0f - x, 2.0f - y);
    }
}

}  // namespace quellmark
