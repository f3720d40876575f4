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
//
// Threads: the rows of a box are independent, so bands of them are built and
// multiplied in on the pass's worker threads, every cell as on one thread.
// The pass multiplies each value in as it is formed; only the public form
// also stores the values in the caller's window.
#include "spectral/spectral.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "spectral/row_bands.h"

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

// The box of one notch: its centre and its inclusive limits, cut off at the
// edges of the array (first > last when empty).
struct NotchBox {
    int64_t cc;
    int64_t rc;
    int c0;
    int c1;
    int r0;
    int r1;
};

NotchBox BoxFor(float x, float y, int sigma, int columns, int rows) {
    NotchBox box;
    // The column scale is the number of stored columns, Wp / 2 + 1, so x = 1
    // lands one beyond the last column; the box is cut off there.
    box.cc = TruncToInt64(static_cast<double>(columns) * x);
    box.rc = TruncToInt64(static_cast<double>(rows / 2) * y);
    const int64_t reach = 2 * static_cast<int64_t>(sigma);
    // An empty box (negative sigma, or a centre far outside) has first > last.
    box.c0 = ClampIndex(box.cc - reach, 0, columns);
    box.c1 = ClampIndex(box.cc + reach, -1, columns - 1);
    box.r0 = ClampIndex(box.rc - reach, 0, rows);
    box.r1 = ClampIndex(box.rc + reach, -1, rows - 1);
    return box;
}

// The notch values of the box rows r0 .. r1 (inclusive), multiplied into
// their bins; also stored into `window` when one is given. The value is a
// float either way, so a bin gets the same product whether or not it is
// stored first.
void NotchRows(const NotchBox& box, int sigma, int columns, float* spectrum, float* window, int r0,
               int r1) {
    const float sigma2 = static_cast<float>(static_cast<int64_t>(sigma) * sigma);
    for (int r = r0; r <= r1; ++r) {
        const int64_t dr = r - box.rc;
        const size_t base = static_cast<size_t>(r) * static_cast<size_t>(columns);
        float* row = spectrum + 2 * base;
        for (int c = box.c0; c <= box.c1; ++c) {
            const int64_t dc = c - box.cc;
            const float t = static_cast<float>(dc * dc + dr * dr);
            const float rho = std::sqrt(t);
            const float e = (-0.5f * (rho * rho)) / sigma2;
            const float g = 1.0f - std::exp(e);
            if (window != nullptr) window[base + static_cast<size_t>(c)] = g;
            row[2 * c] *= g;
            row[2 * c + 1] *= g;
        }
    }
}

// Both notches over bands of box rows on the team; the second starts only
// after the first is wholly multiplied in.
void NotchOnTeam(StageTeam& team, float* spectrum, int columns, int rows, float x, float y,
                 float widthFactor, float* window) {
    const float product = static_cast<float>(columns) * widthFactor;
    // sigma 0 would make the centre bin 0 / 0 and spread NaN over the image
    // through the inverse transform; a negative sigma has an empty box. Both
    // mean "no notch". Tested on the float: method 3's factor grows with the
    // unchecked level, so the product can lie below the int range too.
    if (!(product >= 1.0f)) return;
    const int sigma = product >= 2147483647.0f ? 2147483647 : static_cast<int>(product);

    auto notchAt = [&](float px, float py) {
        const NotchBox box = BoxFor(px, py, sigma, columns, rows);
        if (box.r0 > box.r1 || box.c0 > box.c1) return;
        team.ForEachRowBand(box.r1 - box.r0 + 1, [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
            NotchRows(box, sigma, columns, spectrum, window, box.r0 + static_cast<int>(b0),
                      box.r0 + static_cast<int>(b1) - 1);
        });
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

}  // namespace

void ApplyGridNotch(float* spectrum, int columns, int rows, float x, float y, float widthFactor,
                    float* window, int threads) {
    if (window == nullptr) return;
    StageTeam team(threads);
    NotchOnTeam(team, spectrum, columns, rows, x, y, widthFactor, window);
}

void ApplyGridNotch(StageTeam& team, float* spectrum, int columns, int rows, float x, float y,
                    float widthFactor) {
    NotchOnTeam(team, spectrum, columns, rows, x, y, widthFactor, nullptr);
}

}  // namespace quellmark
