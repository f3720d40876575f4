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
// Threads: every stage works on whole rows, so bands of rows run on the
// pass's worker threads with each cell's arithmetic unchanged (a band forms
// the horizontal means of the two rows beyond each of its edges itself, from
// the same magnitudes, with the same bits). The maximum and
// minimum are merged from per-band values in band order with the same strict
// comparisons, which keeps the first of equal values as one scan would; the
// histogram's counts are integers, so the order of counting cannot matter.
//
// Magnitudes can exceed the int range (the zero-frequency bin of a bright
// image carries the sum of all frame samples). The histogram saturates them
// to the int range, so they land in its capped last bin, which is where its
// design gathers every large magnitude; thresholds are kept in 64 bits.
#include "spectral/spectral.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "spectral/row_bands.h"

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

// All ones for true, zero for false.
inline uint32_t MaskOf(bool condition) { return 0u - static_cast<uint32_t>(condition); }

// `a` where mask is all ones, `b` where it is zero, bit for bit. A select on
// the bits, unlike one on float values, is branch-free for the compiler even
// where a float comparison could trap, so that the loop around it vectorises.
inline float Select(uint32_t mask, float a, float b) {
    uint32_t ab;
    uint32_t bb;
    std::memcpy(&ab, &a, sizeof ab);
    std::memcpy(&bb, &b, sizeof bb);
    const uint32_t r = (ab & mask) | (bb & ~mask);
    float v;
    std::memcpy(&v, &r, sizeof v);
    return v;
}

// The row kernels are also built for AVX2 and for AVX-512 (x86-64-v4), the
// widest the processor has chosen at load time: two and four times the
// doubles per division. Contraction into fused multiply-adds is off
// throughout, so every build rounds every operation alike and gives the
// same bits.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define QUELLMARK_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QUELLMARK_ROW_KERNEL
#endif

// Clipped window of up to 5 cells around j in 0 .. n-1; averages src[j*step].
inline float WindowMean(const float* src, ptrdiff_t j, ptrdiff_t n, ptrdiff_t step) {
    const ptrdiff_t lo = j - 2 < 0 ? 0 : j - 2;
    const ptrdiff_t hi = j + 2 > n - 1 ? n - 1 : j + 2;
    double sum = 0.0;
    for (ptrdiff_t k = lo; k <= hi; ++k) sum += src[k * step];
    return static_cast<float>(sum / static_cast<double>(hi - lo + 1));
}

// Horizontal means of one row of n >= 4 cells, src into dst. The interior
// is WindowMean written out, so that the compiler can vectorise it: the same
// additions in the same order, the same division.
QUELLMARK_ROW_KERNEL void SmoothRowAcross(const float* src, float* dst, ptrdiff_t n) {
    dst[0] = WindowMean(src, 0, n, 1);
    dst[1] = WindowMean(src, 1, n, 1);
    for (ptrdiff_t j = 2; j < n - 2; ++j) {
        double sum = 0.0;
        sum += src[j - 2];
        sum += src[j - 1];
        sum += src[j];
        sum += src[j + 1];
        sum += src[j + 2];
        dst[j] = static_cast<float>(sum / 5.0);
    }
    dst[n - 2] = WindowMean(src, n - 2, n, 1);
    dst[n - 1] = WindowMean(src, n - 1, n, 1);
}

// Vertical means for one row from the rows of its clipped window, given
// lowest first (3, 4 or 5 of them): summed in that order, as WindowMean sums
// a column, but with the columns innermost.
QUELLMARK_ROW_KERNEL void SmoothRowDown(const float* const* window, ptrdiff_t count, float* dst,
                                        ptrdiff_t nc) {
    if (count == 5) {
        const float* a = window[0];
        const float* b = window[1];
        const float* m = window[2];
        const float* d = window[3];
        const float* e = window[4];
        for (ptrdiff_t c = 0; c < nc; ++c) {
            double sum = 0.0;
            sum += a[c];
            sum += b[c];
            sum += m[c];
            sum += d[c];
            sum += e[c];
            dst[c] = static_cast<float>(sum / 5.0);
        }
        return;
    }
    const double cellCount = static_cast<double>(count);
    for (ptrdiff_t c = 0; c < nc; ++c) {
        double sum = 0.0;
        for (ptrdiff_t k = 0; k < count; ++k) sum += window[k][c];
        dst[c] = static_cast<float>(sum / cellCount);
    }
}

// The magnitudes of one row of nc bins, each square rounded to float
// before the sum.
QUELLMARK_ROW_KERNEL void MagnitudeRow(const float* bins, float* magnitude, ptrdiff_t nc) {
    for (ptrdiff_t c = 0; c < nc; ++c) {
        const float re = bins[2 * c];
        const float im = bins[2 * c + 1];
        const float re2 = re * re;
        const float im2 = im * im;
        magnitude[c] = std::sqrt(re2 + im2);
    }
}

// The running maximum and minimum taken over one row of local magnitudes,
// with the scan's strict comparisons, in eight lanes so that it vectorises.
// The lanes find the same values as one scan: a NaN fails every comparison
// in either, and the only equal values with different bits, +0 and -0,
// cannot both occur (a local magnitude is a mean of square roots, never -0).
QUELLMARK_ROW_KERNEL void MaxMinRow(const float* row, ptrdiff_t nc, float* max, float* min) {
    constexpr ptrdiff_t kLanes = 8;
    float hi[kLanes];
    float lo[kLanes];
    for (ptrdiff_t l = 0; l < kLanes; ++l) {
        hi[l] = *max;
        lo[l] = *min;
    }
    ptrdiff_t c = 0;
    for (; c + kLanes <= nc; c += kLanes) {
        for (ptrdiff_t l = 0; l < kLanes; ++l) {
            const float v = row[c + l];
            hi[l] = Select(MaskOf(v > hi[l]), v, hi[l]);
            lo[l] = Select(MaskOf(v < lo[l]), v, lo[l]);
        }
    }
    float mx = *max;
    float mn = *min;
    for (ptrdiff_t l = 0; l < kLanes; ++l) {
        if (hi[l] > mx) mx = hi[l];
        if (lo[l] < mn) mn = lo[l];
    }
    for (; c < nc; ++c) {
        if (row[c] > mx) mx = row[c];
        if (row[c] < mn) mn = row[c];
    }
    *max = mx;
    *min = mn;
}

// The clipped window of rows around r in 0 .. n - 1.
inline ptrdiff_t WindowLow(ptrdiff_t r) { return r - 2 < 0 ? 0 : r - 2; }
inline ptrdiff_t WindowHigh(ptrdiff_t r, ptrdiff_t n) { return r + 2 > n - 1 ? n - 1 : r + 2; }

// The gains of n cells with local magnitudes m, multiplied into their bins.
// Without branches, so that it vectorises: every gain and product is formed,
// and bit masks pick the result. Kept bins get their own bits back; the
// others the same products as with branches.
QUELLMARK_ROW_KERNEL void ApplyGains(const float* m, float* bins, size_t n, float lowerF,
                                     float upperF, float slope, float floorGain) {
    for (size_t k = 0; k < n; ++k) {
        const uint32_t keep = MaskOf((m[k] <= 0.0f) | (m[k] >= upperF));
        const uint32_t low = MaskOf(m[k] < lowerF);
        const float ramp = (m[k] - lowerF) * slope + floorGain;
        const float gain = Select(low, floorGain, ramp);
        const float re = bins[2 * k];
        const float im = bins[2 * k + 1];
        bins[2 * k] = Select(keep, re, re * gain);
        bins[2 * k + 1] = Select(keep, im, im * gain);
    }
}

// The histogram's shape for a plane whose cells lie in [min, max].
struct HistogramShape {
    int64_t minI;
    int64_t binCount;
    bool capped;
};

HistogramShape ShapeOf(float min, float max) {
    HistogramShape shape;
    shape.minI = SaturatedMagnitude(min);
    const int64_t maxI = SaturatedMagnitude(max);
    shape.binCount = maxI / kMagnitudesPerBin - shape.minI / kMagnitudesPerBin + 1;
    shape.capped = shape.binCount > kHistogramCap;
    if (shape.capped) shape.binCount = kHistogramCap + 1;
    if (shape.binCount < 1) shape.binCount = 1;  // only when min > max, i.e. no cells
    return shape;
}

// The histogram bins of n cells, for the shape's last bin `lastBin`: the
// magnitude truncated and saturated to the int range, its distance from
// minI divided by the bin width, cut to the last bin (which, when capped, is
// the cap). Every cell lies between min and max, so only a NaN (truncated to
// 0, which may lie below minI) would be out of range; it lands in bin 0.
//
// In 32-bit lanes without branches, so that it vectorises: the distance is
// at most 2^32 - 1, exact in unsigned 32 bits, and an int of at least 2^31
// has no float below it (the largest float under 2^31 is 2147483520), so a
// float clamped to [-2^31, 2147483520] truncates as the saturation does
// except at 2^31 and above, which the mask sets to INT32_MAX.
QUELLMARK_ROW_KERNEL void BinsOf(const float* m, size_t n, int32_t minI, uint32_t lastBin,
                                 uint32_t* bins) {
    for (size_t k = 0; k < n; ++k) {
        const float v = m[k];
        float c = v < -2147483648.0f ? -2147483648.0f : v;
        c = c > 2147483520.0f ? 2147483520.0f : c;
        c = c == c ? c : 0.0f;
        int32_t t = static_cast<int32_t>(c);
        t = v >= 2147483648.0f ? INT32_MAX : t;
        uint32_t distance = static_cast<uint32_t>(t) - static_cast<uint32_t>(minI);
        distance = t < minI ? 0u : distance;
        const uint32_t bin = distance / static_cast<uint32_t>(kMagnitudesPerBin);
        bins[k] = bin < lastBin ? bin : lastBin;
    }
}

// The scan for the threshold bins, fed with the histogram's counts in bin
// order, possibly in several consecutive pieces.
//
// Lower bin: the first bin at which the running count from bin 0, over the
// total, exceeds 0.5 (else 0). Upper bin: scanning down from the last bin to
// bin 1, the first at which the running count exceeds the fraction (else 1).
// The count at or above a bin only falls as the bin rises, so the upper bin
// is the last of the bins 1, 2, ... where it still exceeds the fraction; one
// upward scan finds both and stops there, instead of reading the whole
// (possibly capped, 4194305-bin) histogram from its top. The histogram holds
// every one of the `cells` cells, so the count at or above bin k is cells
// minus the count below k, exactly.
struct ThresholdScan {
    int64_t cells;
    double total;
    double share;
    int64_t next;   // bin of the next count fed
    int64_t below;  // cells in the bins before it
    int64_t lowerBin;
    int64_t upperBin;
    bool lowerFound;
    bool upperFound;
};

ThresholdScan StartThresholdScan(int64_t cells, float fraction) {
    return {cells, static_cast<double>(cells), static_cast<double>(fraction), 0, 0, 0, 1, false,
            false};
}

// Feeds the counts of the next n bins; true once both bins are found.
bool FeedThresholdScan(ThresholdScan* scan, const int* counts, int64_t n) {
    for (int64_t i = 0; i < n && !(scan->lowerFound && scan->upperFound); ++i) {
        const int64_t k = scan->next++;
        if (k >= 1 && !scan->upperFound) {
            if (static_cast<double>(scan->cells - scan->below) / scan->total > scan->share) {
                scan->upperBin = k;
            } else {
                scan->upperFound = true;
            }
        }
        scan->below += counts[i];
        if (!scan->lowerFound && static_cast<double>(scan->below) / scan->total > 0.5) {
            scan->lowerBin = k;
            scan->lowerFound = true;
        }
    }
    return scan->lowerFound && scan->upperFound;
}

// Moves the scan over a block of `width` bins holding `count` cells without
// their single counts, where feeding them would give the same: when neither
// threshold can be crossed inside the block. Otherwise false, the scan
// unchanged, and the block's bins must be fed one by one.
//
// Within the block the count below a bin lies between `below` and
// below + count, and both conditions are monotone in it: the lower one
// cannot hold anywhere if it fails at below + count; the upper one holds at
// every bin if it holds at below + count, and fails at the first bin (and so
// is found there) if it fails at `below`.
bool SkipThresholdBlock(ThresholdScan* scan, int64_t count, int64_t width) {
    if (scan->lowerFound && scan->upperFound) return true;
    if (!scan->lowerFound && static_cast<double>(scan->below + count) / scan->total > 0.5) {
        return false;
    }
    bool upperFound = scan->upperFound;
    int64_t upperBin = scan->upperBin;
    if (!upperFound) {
        if (scan->next < 1) return false;  // bin 0 never takes part
        if (!(static_cast<double>(scan->cells - scan->below) / scan->total > scan->share)) {
            upperFound = true;
        } else if (static_cast<double>(scan->cells - scan->below - count) / scan->total >
                   scan->share) {
            upperBin = scan->next + width - 1;
        } else {
            return false;
        }
    }
    scan->upperFound = upperFound;
    scan->upperBin = upperBin;
    scan->below += count;
    scan->next += width;
    return true;
}

// Histogram bins each band counts in its own dense array; a block of bins
// is what the spilled bin numbers are counted in before bin by bin.
//
// The dense range does not shrink with the band count: cut to cells / 8b
// bins, a 1024 x 1024 frame on 15 bands counted only magnitudes below
// 43770 densely, and both thresholds then lay among the spilled cells,
// which cost a second pass (the histogram took twice its one-thread time).
// At most 64 Ki bins (256 KiB) a band, so that a band's counts stay in its
// processor's cache.
constexpr int64_t kMinDense = 4096;
constexpr int64_t kMaxDense = 65536;
constexpr int64_t kBlock = 1024;

int64_t DenseBinCount(size_t cells) {
    const int64_t dense = static_cast<int64_t>(cells / 8);
    return dense < kMinDense ? kMinDense : (dense > kMaxDense ? kMaxDense : dense);
}

// The bands' counts of the first `dense` bins of the histogram, added up,
// and where each band kept the bin numbers of its other cells; all in the
// attenuation's storage.
struct DenseCounts {
    int64_t dense;
    int bands;
    int* local;  // bands x dense counts; the sums in band 0's
    size_t* spillBegin;
    size_t* spilled;
    int64_t blocks;  // blocks of kBlock bins beyond the dense ones
    int* perBlock;   // bands x blocks counts of the spilled bins
};

// Each band counts the first `dense` bins in a small array of its own and
// keeps the bin number of every other cell in its own rows' part of `spill`
// (one slot per cell, so it cannot run out), counting it in its block of
// kBlock bins as it goes; then the bands' dense counts are added into band
// 0's array. One pass over the plane gives both.
DenseCounts CountDenseBins(StageTeam& team, const float* plane, ptrdiff_t nc, ptrdiff_t nr,
                           const HistogramShape& shape, float* spill,
                           const WeakBinStorage& storage) {
    const size_t cells = static_cast<size_t>(nc) * static_cast<size_t>(nr);
    DenseCounts counts;
    counts.bands = team.BandCount(nr);
    assert(counts.bands <= storage.bands);
    counts.dense = DenseBinCount(cells);
    if (counts.dense > shape.binCount) counts.dense = shape.binCount;
    const size_t denseBins = static_cast<size_t>(counts.dense);
    const int bands = counts.bands;
    assert(denseBins * static_cast<size_t>(bands) <= storage.denseCells);
    counts.local = storage.dense.get();
    counts.spillBegin = storage.spillBegin.get();
    counts.spilled = storage.spilled.get();
    counts.blocks = (shape.binCount - counts.dense + kBlock - 1) / kBlock;
    counts.perBlock = storage.blocks.get();
    const size_t blockCount = static_cast<size_t>(counts.blocks);
    assert(blockCount * static_cast<size_t>(bands) <= storage.blockCells);
    std::fill(counts.spillBegin, counts.spillBegin + bands, size_t{0});
    std::fill(counts.spilled, counts.spilled + bands, size_t{0});

    team.ForEachIndexedRowBand(nr, [&](int band, ptrdiff_t r0, ptrdiff_t r1) {
        const HistogramShape bandShape = shape;  // locals: no reloads after each count
        const int64_t denseLimit = counts.dense;
        int* bandCounts = counts.local + static_cast<size_t>(band) * denseBins;
        std::memset(bandCounts, 0, denseBins * sizeof(int));
        int* blockCounts = counts.perBlock + static_cast<size_t>(band) * blockCount;
        std::memset(blockCounts, 0, blockCount * sizeof(int));
        const size_t k0 = static_cast<size_t>(r0 * nc);
        const size_t k1 = static_cast<size_t>(r1 * nc);
        size_t kept = 0;
        // The bins of a chunk of cells first (vectorised), then counted.
        constexpr size_t kChunk = 512;
        uint32_t chunk[kChunk];
        const int32_t minI = static_cast<int32_t>(bandShape.minI);
        const uint32_t lastBin = static_cast<uint32_t>(bandShape.binCount - 1);
        for (size_t k = k0; k < k1; k += kChunk) {
            const size_t n = k1 - k < kChunk ? k1 - k : kChunk;
            BinsOf(plane + k, n, minI, lastBin, chunk);
            for (size_t i = 0; i < n; ++i) {
                const int64_t bin = chunk[i];
                if (bin < denseLimit) {
                    ++bandCounts[static_cast<size_t>(bin)];
                } else {
                    const int32_t b = static_cast<int32_t>(bin);  // at most the cap
                    std::memcpy(spill + k0 + kept, &b, sizeof b);
                    ++kept;
                    ++blockCounts[static_cast<size_t>(bin - denseLimit) /
                                  static_cast<size_t>(kBlock)];
                }
            }
        }
        counts.spillBegin[static_cast<size_t>(band)] = k0;
        counts.spilled[static_cast<size_t>(band)] = kept;
    });

    int* histogram = counts.local;
    const int* local = counts.local;
    team.ForEachRowBand(counts.dense, [&](ptrdiff_t b0, ptrdiff_t b1) {
        for (size_t b = static_cast<size_t>(b0); b < static_cast<size_t>(b1); ++b) {
            int sum = histogram[b];
            for (int band = 1; band < bands; ++band) {
                sum += local[static_cast<size_t>(band) * denseBins + b];
            }
            histogram[b] = sum;
        }
    });
    return counts;
}

// Calls visit(band, kept, count) with each band's spilled bin numbers.
template <typename Visit>
void ForEachBandSpill(StageTeam& team, ptrdiff_t nr, const DenseCounts& counts, const float* spill,
                      Visit&& visit) {
    team.ForEachIndexedRowBand(nr, [&](int band, ptrdiff_t, ptrdiff_t) {
        visit(band, spill + counts.spillBegin[static_cast<size_t>(band)],
              counts.spilled[static_cast<size_t>(band)]);
    });
}

inline int32_t SpilledBin(const float* kept, size_t i) {
    int32_t b;
    std::memcpy(&b, kept + i, sizeof b);
    return b;
}

// The scan over the bins beyond the dense ones, from the spilled bin
// numbers: counted per block of bins first (as they were spilled), and bin
// by bin only in the blocks where a threshold may be crossed, so the rest of
// a large (up to 16 MiB) histogram is never built. Those blocks are
// foreseen from the block counts and counted bin by bin in one pass over the
// spilled numbers. The forecast is exact: a block the scan cannot skip is
// one in which the count below its end first exceeds half (the lower bin is
// found in it) or the count at or above its end first falls to the fraction
// (the upper bin is found in it or at the next block's first bin, which the
// scan then skips); fed bin by bin, a block leaves the count below the next
// one as a skip does. So there are at most two, one for each threshold.
constexpr int kForeseenBlocks = 2;

void ScanSpilledBins(StageTeam& team, ptrdiff_t nr, const DenseCounts& counts,
                     const HistogramShape& shape, const float* spill, const WeakBinStorage& storage,
                     ThresholdScan* scan) {
    const int64_t dense = counts.dense;
    const int bands = counts.bands;
    const int64_t blocks = counts.blocks;
    const size_t blockCount = static_cast<size_t>(blocks);
    int* perBlock = counts.perBlock;
    for (int band = 1; band < bands; ++band) {
        for (size_t i = 0; i < blockCount; ++i) {
            perBlock[i] += perBlock[static_cast<size_t>(band) * blockCount + i];
        }
    }
    auto widthOf = [&](int64_t block) {
        const int64_t first = dense + block * kBlock;
        return shape.binCount - first < kBlock ? shape.binCount - first : kBlock;
    };

    // The forecast: the scan over the block counts, each block it cannot
    // skip taken as fed bin by bin (which leaves the counts below the next
    // block as skipping does, and finds the threshold it crosses).
    int64_t foreseen[kForeseenBlocks];
    int foreseenCount = 0;
    ThresholdScan probe = *scan;
    for (int64_t block = 0; block < blocks && foreseenCount < kForeseenBlocks &&
                            !(probe.lowerFound && probe.upperFound);
         ++block) {
        const int64_t count = perBlock[static_cast<size_t>(block)];
        const int64_t width = widthOf(block);
        if (SkipThresholdBlock(&probe, count, width)) continue;
        foreseen[foreseenCount++] = block;
        if (static_cast<double>(probe.below + count) / probe.total > 0.5) probe.lowerFound = true;
        if (!(static_cast<double>(probe.cells - probe.below - count) / probe.total > probe.share)) {
            probe.upperFound = true;
        }
        probe.below += count;
        probe.next += width;
    }

    // Bins of the foreseen blocks, each band in its own rows of `fine`
    // (slots 0 and 1), then added into band 0's row of each slot.
    int* fine = storage.fine.get();
    const size_t slotCells = static_cast<size_t>(bands) * static_cast<size_t>(kBlock);
    if (foreseenCount > 0) {
        ForEachBandSpill(team, nr, counts, spill, [&](int band, const float* kept, size_t n) {
            int* rows[kForeseenBlocks];
            int64_t first[kForeseenBlocks];
            int64_t width[kForeseenBlocks];
            for (int slot = 0; slot < foreseenCount; ++slot) {
                rows[slot] = fine + static_cast<size_t>(slot) * slotCells +
                             static_cast<size_t>(band) * static_cast<size_t>(kBlock);
                std::memset(rows[slot], 0, static_cast<size_t>(kBlock) * sizeof(int));
                first[slot] = dense + foreseen[slot] * kBlock;
                width[slot] = widthOf(foreseen[slot]);
            }
            for (size_t i = 0; i < n; ++i) {
                const int64_t bin = SpilledBin(kept, i);
                for (int slot = 0; slot < foreseenCount; ++slot) {
                    const int64_t offset = bin - first[slot];
                    if (offset >= 0 && offset < width[slot])
                        ++rows[slot][static_cast<size_t>(offset)];
                }
            }
        });
        for (int slot = 0; slot < foreseenCount; ++slot) {
            int* sum = fine + static_cast<size_t>(slot) * slotCells;
            for (int band = 1; band < bands; ++band) {
                const int* part = sum + static_cast<size_t>(band) * static_cast<size_t>(kBlock);
                for (int64_t i = 0; i < kBlock; ++i) sum[i] += part[i];
            }
        }
    }

    for (int64_t block = 0; block < blocks && !(scan->lowerFound && scan->upperFound); ++block) {
        const int64_t width = widthOf(block);
        if (SkipThresholdBlock(scan, perBlock[static_cast<size_t>(block)], width)) continue;
        const int* binCounts = nullptr;
        for (int slot = 0; slot < foreseenCount; ++slot) {
            if (foreseen[slot] == block) binCounts = fine + static_cast<size_t>(slot) * slotCells;
        }
        // Every block the scan cannot skip was foreseen (see above).
        assert(binCounts != nullptr);
        FeedThresholdScan(scan, binCounts, width);
    }
}

// The threshold bins of the plane's cells: the dense bins counted over bands
// of rows and scanned; only if the thresholds lie beyond them are the
// spilled bin numbers looked at. Counts are integers, so any order of
// counting gives the same numbers.
void HistogramThresholdBins(StageTeam& team, const float* plane, ptrdiff_t nc, ptrdiff_t nr,
                            const HistogramShape& shape, float fraction, float* spill,
                            const WeakBinStorage& storage, int64_t* lowerBin, int64_t* upperBin) {
    const size_t cells = static_cast<size_t>(nc) * static_cast<size_t>(nr);
    const DenseCounts counts = CountDenseBins(team, plane, nc, nr, shape, spill, storage);
    ThresholdScan scan = StartThresholdScan(static_cast<int64_t>(cells), fraction);
    if (!FeedThresholdScan(&scan, counts.local, counts.dense) && counts.dense < shape.binCount) {
        ScanSpilledBins(team, nr, counts, shape, spill, storage, &scan);
    }
    *lowerBin = scan.lowerBin;
    *upperBin = scan.upperBin;
}

// The attenuation's storage for a team, or std::bad_alloc (the forms below
// that make their own team are for tests and benchmarks).
WeakBinStorage StorageFor(const StageTeam& team, int columns, int rows) {
    WeakBinStorage storage;
    if (!ObtainWeakBinStorage(columns, rows, team.BandCount(rows), &storage)) {
        throw std::bad_alloc();
    }
    return storage;
}

}  // namespace

bool ObtainWeakBinStorage(int columns, int rows, int bands, WeakBinStorage* storage) {
    const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    const size_t perBand = static_cast<size_t>(bands < 1 ? 1 : bands);
    const int64_t maxBlocks = (kHistogramCap + 1 + kBlock - 1) / kBlock;
    // Room for the dense counts of any band count up to `bands`.
    const size_t denseCells = static_cast<size_t>(DenseBinCount(cells)) * perBand;
    const size_t blockCells = static_cast<size_t>(maxBlocks) * perBand;
    const size_t ringCells = 6 * static_cast<size_t>(columns) * perBand;
    // Arrays kept from an earlier pass of the sequence serve if each is
    // large enough.
    if (storage->spill && storage->spillCells >= cells && storage->ringCells >= ringCells &&
        storage->bands >= static_cast<int>(perBand) && storage->denseCells >= denseCells &&
        storage->blockCells >= blockCells) {
        return true;
    }
    *storage = WeakBinStorage();
    WeakBinStorage s;
    s.bands = static_cast<int>(perBand);
    s.denseCells = denseCells;
    s.blockCells = blockCells;
    s.spillCells = cells;
    s.ringCells = ringCells;
    s.spill.reset(new (std::nothrow) float[cells]);
    s.rings.reset(new (std::nothrow) float[ringCells]);
    s.dense.reset(new (std::nothrow) int[s.denseCells]);
    s.blocks.reset(new (std::nothrow) int[s.blockCells]);
    // Two rows of kBlock bins per band: the scan's two foreseen blocks.
    s.fine.reset(new (std::nothrow) int[2 * static_cast<size_t>(kBlock) * perBand]);
    s.bandMax.reset(new (std::nothrow) float[perBand]);
    s.bandMin.reset(new (std::nothrow) float[perBand]);
    s.spillBegin.reset(new (std::nothrow) size_t[perBand]);
    s.spilled.reset(new (std::nothrow) size_t[perBand]);
    if (!s.spill || !s.rings || !s.dense || !s.blocks || !s.fine || !s.bandMax || !s.bandMin ||
        !s.spillBegin || !s.spilled) {
        return false;
    }
    // Huge pages for the spill slots too: on a bright frame most cells can
    // spill, and small pages would then cost a fault per 4 KiB.
    AdviseHugePages(s.spill.get(), cells * sizeof(float));
    *storage = std::move(s);
    return true;
}

// The dense counts (64 Ki per band, at most 4 MiB) are kept: on small pages
// they cost more to give back than they would free.
void ParkWeakBinStorage(WeakBinStorage* storage) {
    GiveBackPages(storage->spill.get(), storage->spillCells * sizeof(float));
}

void FindWeakBinThresholds(const float* plane, int columns, int rows, float max, float min,
                           float fraction, int64_t* lower, int64_t* upper, int threads) {
    StageTeam team(threads);
    const WeakBinStorage storage = StorageFor(team, columns, rows);
    const HistogramShape shape = ShapeOf(min, max);
    int64_t lowerBin = 0;
    int64_t upperBin = 1;
    HistogramThresholdBins(team, plane, columns, rows, shape, fraction, storage.spill.get(),
                           storage, &lowerBin, &upperBin);
    *lower = lowerBin * kMagnitudesPerBin + shape.minI;
    *upper = upperBin * kMagnitudesPerBin + shape.minI;
}

void AttenuateWeakBins(float* spectrum, int columns, int rows, float fraction, float floorGain,
                       int threads) {
    StageTeam team(threads);
    const WeakBinStorage storage = StorageFor(team, columns, rows);
    // Room for the plane of local magnitudes.
    std::unique_ptr<float[]> scratch(
        new float[static_cast<size_t>(columns) * static_cast<size_t>(rows)]);
    AttenuateWeakBins(team, spectrum, columns, rows, fraction, floorGain, scratch.get(), storage);
}

void AttenuateWeakBins(StageTeam& team, float* spectrum, int columns, int rows, float fraction,
                       float floorGain, float* scratch, const WeakBinStorage& storage) {
    assert(columns >= 4 && rows >= 4);
    const ptrdiff_t nc = columns;
    const ptrdiff_t nr = rows;
    float* plane = scratch;

    // Magnitudes and the 5 x 5 means in one sweep per band. BoxSmooth5's
    // second plane shrinks to a ring of the five horizontal-mean rows that
    // the current row's vertical mean needs; a band also forms the two rows
    // on either side of it, each from its own magnitudes as the band that
    // owns it does, so every row's values are the same whichever band forms
    // them. Each band finds the maximum and minimum of its rows in
    // row-major order.
    const int bands = team.BandCount(nr);
    assert(bands <= storage.bands);
    const size_t ringCells = 6 * static_cast<size_t>(nc);  // five mean rows, one magnitude row
    float* rings = storage.rings.get();
    float* bandMax = storage.bandMax.get();  // each band writes its own
    float* bandMin = storage.bandMin.get();
    team.ForEachIndexedRowBand(nr, [&](int band, ptrdiff_t r0, ptrdiff_t r1) {
        float* ring = rings + static_cast<size_t>(band) * ringCells;
        float* magnitude = ring + 5 * nc;
        ptrdiff_t next = WindowLow(r0);  // next row whose horizontal means are due
        float max = kMaxStart;
        float min = kMinStart;
        for (ptrdiff_t r = r0; r < r1; ++r) {
            const ptrdiff_t lo = WindowLow(r);
            const ptrdiff_t hi = WindowHigh(r, nr);
            for (; next <= hi; ++next) {
                MagnitudeRow(spectrum + 2 * next * nc, magnitude, nc);
                SmoothRowAcross(magnitude, ring + (next % 5) * nc, nc);
            }
            const float* window[5];
            for (ptrdiff_t k = lo; k <= hi; ++k) window[k - lo] = ring + (k % 5) * nc;
            float* row = plane + r * nc;
            SmoothRowDown(window, hi - lo + 1, row, nc);
            MaxMinRow(row, nc, &max, &min);
        }
        bandMax[static_cast<size_t>(band)] = max;
        bandMin[static_cast<size_t>(band)] = min;
    });
    float max = kMaxStart;
    float min = kMinStart;
    for (size_t band = 0; band < static_cast<size_t>(bands); ++band) {
        if (bandMax[band] > max) max = bandMax[band];
        if (bandMin[band] < min) min = bandMin[band];
    }

    // Thresholds from the histogram; the storage's spill slots hold the
    // bands' spilled bin numbers.
    const HistogramShape shape = ShapeOf(min, max);
    int64_t lowerBin = 0;
    int64_t upperBin = 1;
    HistogramThresholdBins(team, plane, nc, nr, shape, fraction, storage.spill.get(), storage,
                           &lowerBin, &upperBin);
    const int64_t lower = lowerBin * kMagnitudesPerBin + shape.minI;
    const int64_t upper = upperBin * kMagnitudesPerBin + shape.minI;

    // The ramp is empty when upper == lower; the slope is then never used.
    const float lowerF = static_cast<float>(lower);
    const float upperF = static_cast<float>(upper);
    const float slope =
        upper > lower ? static_cast<float>((1.0f - floorGain) / static_cast<float>(upper - lower))
                      : 0.0f;
    team.ForEachRowBand(nr, [&](ptrdiff_t r0, ptrdiff_t r1) {
        const size_t k0 = static_cast<size_t>(r0 * nc);
        const size_t k1 = static_cast<size_t>(r1 * nc);
        ApplyGains(plane + k0, spectrum + 2 * k0, k1 - k0, lowerF, upperF, slope, floorGain);
    });
}

}  // namespace quellmark
