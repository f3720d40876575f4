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
// The pass keeps no window: each value is multiplied in as it is read from
// the table; only the public form also stores the values in the caller's
// window.
#include "spectral/spectral.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The notch value at squared distance dc^2 + dr^2 from the box centre.
inline float NotchValue(int64_t dc, int64_t dr, float sigma2) {
    const float t = static_cast<float>(dc * dc + dr * dr);
    const float rho = std::sqrt(t);
    const float e = (-0.5f * (rho * rho)) / sigma2;
    return 1.0f - std::exp(e);
}

// The distances |i - centre| of the indices first .. last: lowest and
// highest.
struct DistanceRange {
    int64_t low;
    int64_t high;
};

DistanceRange DistancesOf(int64_t first, int64_t last, int64_t centre) {
    const int64_t a = first - centre < 0 ? centre - first : first - centre;
    const int64_t b = last - centre < 0 ? centre - last : last - centre;
    if (first <= centre && centre <= last) return {0, a > b ? a : b};
    return {a < b ? a : b, a > b ? a : b};
}

// A notch value depends only on the cell's column and row distances from
// the centre, so the box's values are formed once per pair of distances, in
// a table of at most a quarter of an unclipped box (at most the box itself
// when it is clipped), and read from it for each cell: the same float for
// the same pair, so the same products as one value per cell, for a quarter
// of the exponentials (at 4000 x 4000, 1.4 million cells, 2 ms on 15
// threads, nearly all in expf).
struct NotchTable {
    DistanceRange across;  // column distances
    DistanceRange down;    // row distances
    size_t width;          // across.high - across.low + 1
    size_t cells;
};

NotchTable TableFor(const NotchBox& box) {
    NotchTable t;
    t.across = DistancesOf(box.c0, box.c1, box.cc);
    t.down = DistancesOf(box.r0, box.r1, box.rc);
    t.width = static_cast<size_t>(t.across.high - t.across.low + 1);
    t.cells = t.width * static_cast<size_t>(t.down.high - t.down.low + 1);
    return t;
}

// The cells c0 .. c1 of one spectrum row times the notch values of their
// column distances from the centre column cc, values[d - low] being the
// value at distance d: the cells left of the centre read the values
// backwards, the others forwards, so that neither loop branches per cell
// and both vectorise (the row loop, with its distance test per cell, was
// scalar). The products are those of one cell at a time: a float product is
// the same whatever the width. Also built for AVX2 and AVX-512, chosen at
// load time.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void NotchRow(float* bins, const float* values, int64_t c0, int64_t c1, int64_t cc, int64_t low) {
    const int64_t leftEnd = c1 < cc - 1 ? c1 : cc - 1;
    const int64_t leftIndex = cc - low;  // of column 0: distance cc - c at leftIndex - c
    for (int64_t c = c0; c <= leftEnd; ++c) {
        const float g = values[leftIndex - c];
        bins[2 * c] *= g;
        bins[2 * c + 1] *= g;
    }
    const int64_t rightBegin = c0 > cc ? c0 : cc;
    const int64_t rightIndex = cc + low;  // distance c - cc at c - rightIndex
    for (int64_t c = rightBegin; c <= c1; ++c) {
        const float g = values[c - rightIndex];
        bins[2 * c] *= g;
        bins[2 * c + 1] *= g;
    }
}

// One notch over bands of rows on the team: the table, then the box's
// rows, each value multiplied in (and stored into `window` when given).
// `table` holds at least TableFor(box).cells floats.
void NotchBoxOnTeam(StageTeam& team, const NotchBox& box, int sigma, int columns, float* spectrum,
                    float* window, float* table) {
    const float sigma2 = static_cast<float>(static_cast<int64_t>(sigma) * sigma);
    const NotchTable t = TableFor(box);
    const std::ptrdiff_t tableRows = t.down.high - t.down.low + 1;
    team.ForEachRowBand(tableRows, [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
        for (std::ptrdiff_t k = b0; k < b1; ++k) {
            const int64_t dr = t.down.low + k;
            float* values = table + static_cast<size_t>(k) * t.width;
            for (size_t j = 0; j < t.width; ++j) {
                values[j] = NotchValue(t.across.low + static_cast<int64_t>(j), dr, sigma2);
            }
        }
    });
    team.ForEachRowBand(box.r1 - box.r0 + 1, [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
        for (int r = box.r0 + static_cast<int>(b0); r < box.r0 + static_cast<int>(b1); ++r) {
            const int64_t dr = r < box.rc ? box.rc - r : r - box.rc;
            const float* values = table + static_cast<size_t>(dr - t.down.low) * t.width;
            const size_t base = static_cast<size_t>(r) * static_cast<size_t>(columns);
            if (window != nullptr) {
                for (int c = box.c0; c <= box.c1; ++c) {
                    const int64_t dc = c < box.cc ? box.cc - c : c - box.cc;
                    window[base + static_cast<size_t>(c)] =
                        values[static_cast<size_t>(dc - t.across.low)];
                }
            }
            NotchRow(spectrum + 2 * base, values, box.c0, box.c1, box.cc, t.across.low);
        }
    });
}

// Both notches on the team; the second starts only after the first is
// wholly multiplied in. scratch: room for columns x rows floats (no table
// is larger than its box), or null to allocate the tables here.
void NotchOnTeam(StageTeam& team, float* spectrum, int columns, int rows, float x, float y,
                 float widthFactor, float* window, float* scratch) {
    const float product = static_cast<float>(columns) * widthFactor;
    // sigma 0 would make the centre bin 0 / 0 and spread NaN over the image
    // through the inverse transform; a negative sigma has an empty box. Both
    // mean "no notch". Tested on the float: method 3's factor grows with the
    // unchecked level, so the product can lie below the int range too.
    if (!(product >= 1.0f)) return;
    const int sigma = product >= 2147483647.0f ? 2147483647 : static_cast<int>(product);

    std::vector<float> ownTable;
    auto notchAt = [&](float px, float py) {
        const NotchBox box = BoxFor(px, py, sigma, columns, rows);
        if (box.r0 > box.r1 || box.c0 > box.c1) return;
        float* table = scratch;
        if (table == nullptr) {
            ownTable.resize(TableFor(box).cells);
            table = ownTable.data();
        }
        NotchBoxOnTeam(team, box, sigma, columns, spectrum, window, table);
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
    NotchOnTeam(team, spectrum, columns, rows, x, y, widthFactor, window, nullptr);
}

void ApplyGridNotch(StageTeam& team, float* spectrum, int columns, int rows, float x, float y,
                    float widthFactor, float* scratch) {
    NotchOnTeam(team, spectrum, columns, rows, x, y, widthFactor, nullptr, scratch);
}

}  // namespace quellmark
