// The local fit: how each line of the series departs, place by place, from
// the one periodic profile of the global fit. Real grids are not one
// profile: the pitch drifts across the field and the lamellae wander (the
// line's local phase moves), scatter, the heel effect, banding and a
// detector's LUT scale the modulation (its local amplitude moves). Each
// line's complex amplitude is therefore allowed to vary slowly over the
// image, estimated against what the global fit leaves.
//
// 1. One pass over the log image less the global profile: per block of
//    kAcrossStep x kAlongStep pixels (across x along the lines) the sums of a
//    local least-squares fit of a mean and the line's cosine and sine at the
//    refined frequency (the line's complex demodulation, brought back at low
//    resolution), for every line at once. Pixels at the image's extremes
//    (collimated or zero background, saturation), below the dark floor or on
//    a defective line take no part; blocks crossed by a sharp edge (the
//    gradient across the lines far above the image's typical one) are
//    down-weighted, since an edge puts its own content at every frequency.
// 2. The block sums smoothed with Gaussians over the nodes (normalised
//    convolution: a locally weighted fit), at 3 x 3 scales across and along
//    the lines. The scale is chosen per line from the data: the coarsest
//    scale that agrees with every finer one within the finer one's noise
//    (the anatomy's own spectral density at the line, per pixel), so that a
//    drifting or jittered line gets short windows and a steady one long
//    ones.
// 3. Only what stands above the anatomy is kept: a line whose departure is
//    not clearly above its noise keeps the global fit alone (where the grid
//    is exactly periodic that is the better estimate), and each node's
//    departure is shrunk by its own signal-to-noise ratio (Wiener).
// 4. Amplitudes are bounded, and lines at Nyquist (where the pixels carry
//    no sine part) get a real departure only.
// 5. The safety net: at every node the line's amplitude in the input is
//    measured; where removing the model would leave more of the line than
//    was there (significantly, against the noise), the removal there is
//    scaled back to what lowers it, down to none.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "harmonic/local_fit.h"
#include "threads/threads.h"

namespace quellmark_harmonic {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// Node spacing, pixels, across and along the lines.
constexpr std::size_t kAcrossStep = 8;
constexpr std::size_t kAlongStep = 32;
// Smoothing widths (nodes) tried across and along the lines.
constexpr std::size_t kScales[3] = {1, 2, 3};  // box radii, sigma about 1.4, 2.4, 3.5
constexpr std::size_t kScaleCount = 3;
// Finer scales a scale's agreement compares it with in one pass.
constexpr std::size_t kPairsAtOnce = 3;
// The scale the safety net measures the input's line at.
constexpr std::size_t kSafetyScale = 1;
// A coarser scale is taken while it departs from a finer one by less than
// this many times the finer one's noise power.
constexpr double kAgreement = 1.5;
// A line's departure is kept when its power stands this far above its noise.
constexpr double kFieldSignificance = 3.0;
// The whole image's departure is kept when its power stands this far above
// its noise.
constexpr double kWholeSignificance = 9.0;
// Null partners whose powers differ by more than this: the louder one
// measures something else.
constexpr double kPartnersApart = 100.0;
// Lines folding below this (cycles per pixel across them, periods above
// 10 px) get no field, only the whole image's departure: there the anatomy's own texture varies
// from place to place far more than the null partners, further up, can tell.
constexpr double kFieldLowest = 0.1;
// A line's local amplitude is held to this many times its amplitude over
// the whole image.
constexpr double kLocalGrowth = 4.0;
// A line within this of Nyquist (cycles per pixel) is fitted as real.
constexpr double kNyquistBand = 0.02;
// Lines of less than this share of the strongest one's amplitude get no field.
constexpr double kLocalShare = 0.03;
// A null partner keeps this far (cycles per pixel) from zero and from every
// line of at least kNullBlocking of its own line's amplitude.
constexpr double kNullClearance = 0.02;
constexpr double kNullBlocking = 0.25;
// A block whose mean squared gradient across the lines stands this many times
// above the blocks' median holds a sharp edge.
constexpr double kEdgeRatio = 9.0;
// Work items per node row or line handed to the team, so that a pass over
// few of them still spreads over its workers.
constexpr std::size_t kSpread = 16;
// The block pass cuts rows into segments of at least this many pixel
// columns, at most kMaxSegments of them.
constexpr std::size_t kSegmentColumns = 256;
constexpr std::size_t kMaxSegments = 8;

// The row loops below are built twice, for AVX2 and for any x86-64, and the
// processor picks at load time; floating-point contraction is off, so both
// give the same bits. They must not allocate: GCC compiles their callers as
// if they could not throw.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUELLMARK_LOCAL_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define QUELLMARK_LOCAL_KERNEL
#endif

// Transparent huge pages for a large scratch array (Linux grants them
// where asked): a 2 MiB page faults in once where 512 small ones would,
// and the whole small pages inside the array are covered.
void AdviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kWorthIt = std::size_t{4} << 20;  // below two huge pages: no gain
    constexpr std::uintptr_t kPage = 4096;
    if (data == nullptr || bytes < kWorthIt) return;
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// An array of values left uninitialised (std::complex's constructor would
// zero it), on huge pages where it is large; kept from call to call, so
// that a repeated fit writes into pages already mapped instead of faulting
// fresh ones in (zeroed by the kernel, many threads at once).
template <typename T>
class Scratch {
public:
    // Room for n values; what it held is left undefined. A larger array
    // replaces the old one, freed first.
    void Reset(std::size_t n) {
        if (n <= capacity_ && storage_) return;
        storage_.reset();
        capacity_ = 0;
        storage_.reset(new Raw[n]);
        capacity_ = n;
        AdviseHugePages(storage_.get(), n * sizeof(Raw));
    }
    void Release() {
        storage_.reset();
        capacity_ = 0;
    }
    std::size_t Bytes() const { return capacity_ * sizeof(Raw); }
    // Its pages handed back to the kernel only should it need them (it
    // keeps them otherwise, and the next call finds them mapped).
    void Park() {
#if defined(__linux__) && defined(MADV_FREE)
        constexpr std::uintptr_t kPage = 4096;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(storage_.get());
        const std::uintptr_t begin = (at + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t end = (at + Bytes()) & ~(kPage - 1);
        if (storage_ && end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_FREE);  // advice only
#endif
    }
    T& operator[](std::size_t i) { return *reinterpret_cast<T*>(&storage_[i]); }
    const T& operator[](std::size_t i) const { return *reinterpret_cast<const T*>(&storage_[i]); }

private:
    struct Raw {
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    std::unique_ptr<Raw[]> storage_;
    std::size_t capacity_ = 0;
};

// Independent items [0, items) handed to the team one by one (Run takes
// rows in chunks of several).
void EachItem(BandTeam& team, std::size_t items, const std::function<void(std::size_t)>& work) {
    team.Run(items * kSpread, [&](std::size_t v0, std::size_t v1, std::size_t) {
        for (std::size_t i = (v0 + kSpread - 1) / kSpread; i < (v1 + kSpread - 1) / kSpread; ++i)
            work(i);
    });
}

// Independent items [0, items) handed to the team in runs of consecutive
// ones, so that a run may share its scratch.
void EachChunk(BandTeam& team, std::size_t items,
               const std::function<void(std::size_t, std::size_t)>& work) {
    team.Run(items * kSpread, [&](std::size_t v0, std::size_t v1, std::size_t) {
        const std::size_t i0 = (v0 + kSpread - 1) / kSpread, i1 = (v1 + kSpread - 1) / kSpread;
        if (i0 < i1) work(i0, i1);
    });
}

// Sums of one line's local fit, per block or node.
enum Sum : std::size_t { kW, kL, kC, kS, kCC, kSS, kCS, kLC, kLS, kW2, kSums };

struct Lattice {
    std::size_t columns = 0, rows = 0, stepX = 0, stepY = 0;
    std::size_t Nodes() const { return columns * rows; }
};

// The sums a smoothing carries (and SolveNode reads).
constexpr std::size_t kLive[] = {kW, kCC, kSS, kCS, kLC, kLS, kW2};

// Rows whose running sums along x are formed side by side.
constexpr std::size_t kInterleave = 4;

// The smoothing of one plane of a line's sums along one lattice axis, over
// a rectangle of nc x nr nodes that spans the lattice along that axis (a
// band of whole rows for alongX, of whole columns otherwise). Each width is
// three box sums of 2 r + 1 nodes in turn, a kernel close to a Gaussian of
// sigma sqrt(2 r (r + 1)), with the plane taken as zero outside the lattice
// (normalised convolution). The three boxes are one third difference, at
// the box's length apart, of the plane's third running sum: that sum is
// formed once (SmoothPrefix) and serves every width (SmoothWidth), so a
// width costs one pass, whatever its size. Every node comes out as from the
// whole plane at once, so bands may go to different workers. The kW2 plane
// (squares true) must stay the sum of the squared pixel weights: it is
// smoothed the same way and scaled by sum(k^2) / sum(k) of the kernel k,
// exact where the weights are even.
//
// The running sums are held with kLead zeros before the first node and
// kTrail entries past the last, so that every width reads within them.
constexpr std::size_t kLead = 3 * kScales[kScaleCount - 1];
constexpr std::size_t kTrail = 3 * kScales[kScaleCount - 1] + 3;
// Entries of one band's running sums.
std::size_t SmoothPrefixSize(std::size_t nc, std::size_t nr, bool alongX) {
    return alongX ? nr * (nc + kLead + kTrail) : (nr + kLead + kTrail) * nc + 3 * nc;
}
// Lattice rows ahead that a pass down a band fetches.
constexpr std::size_t kRowsAhead = 16;
// The third running sum T of src (strides srcStride) along the band into t:
// T[k] = sum over j < k of the second running sum, where the first is
// sum over j < k of the plane. Along x row by row (each row's entries
// consecutive), along y the band's rows in turn, its columns side by side.
QUELLMARK_LOCAL_KERNEL void SmoothPrefix(const double* __restrict src, std::size_t srcStride,
                                         std::size_t nc, std::size_t nr, bool alongX,
                                         double* __restrict t) {
    if (alongX) {
        const std::size_t len = nc + kLead + kTrail;
        // kInterleave rows at a time: their chains of dependent additions
        // overlap.
        std::size_t j = 0;
        for (; j + kInterleave <= nr; j += kInterleave) {
            double s1[kInterleave] = {}, s2[kInterleave] = {}, s3[kInterleave] = {};
            for (std::size_t q = 0; q < kInterleave; ++q)
                for (std::size_t i = 0; i < kLead; ++i) t[(j + q) * len + i] = 0.0;
            for (std::size_t i = 0; i < nc; ++i)
                for (std::size_t q = 0; q < kInterleave; ++q) {
                    t[(j + q) * len + kLead + i] = s3[q];
                    s3[q] += s2[q];
                    s2[q] += s1[q];
                    s1[q] += src[(j + q) * srcStride + i];
                }
            for (std::size_t i = nc; i < nc + kTrail; ++i)
                for (std::size_t q = 0; q < kInterleave; ++q) {
                    t[(j + q) * len + kLead + i] = s3[q];
                    s3[q] += s2[q];
                    s2[q] += s1[q];
                }
        }
        for (; j < nr; ++j) {
            double s1 = 0.0, s2 = 0.0, s3 = 0.0;
            double* out = t + j * len;
            for (std::size_t i = 0; i < kLead; ++i) out[i] = 0.0;
            for (std::size_t i = 0; i < nc + kTrail; ++i) {
                out[kLead + i] = s3;
                s3 += s2;
                s2 += s1;
                s1 += i < nc ? src[j * srcStride + i] : 0.0;
            }
        }
        return;
    }
    double* __restrict s1 = t + (nr + kLead + kTrail) * nc;
    double* __restrict s2 = s1 + nc;
    double* __restrict s3 = s2 + nc;
    for (std::size_t i = 0; i < nc; ++i) s1[i] = s2[i] = s3[i] = 0.0;
    for (std::size_t j = 0; j < kLead * nc; ++j) t[j] = 0.0;
    for (std::size_t j = 0; j < nr + kTrail; ++j) {
        double* __restrict out = t + (kLead + j) * nc;
        const double* __restrict in = src + j * srcStride;
        // The rows a band reads down the lattice lie a lattice row apart,
        // mostly a page or more: each one's lines fetched well ahead, as the
        // hardware will not across pages.
        if (j + kRowsAhead < nr)
            for (std::size_t i = 0; i < nc; i += 8)
                __builtin_prefetch(in + kRowsAhead * srcStride + i);
        if (j < nr) {
            for (std::size_t i = 0; i < nc; ++i) {
                out[i] = s3[i];
                s3[i] += s2[i];
                s2[i] += s1[i];
                s1[i] += in[i];
            }
        } else {
            for (std::size_t i = 0; i < nc; ++i) {
                out[i] = s3[i];
                s3[i] += s2[i];
                s2[i] += s1[i];
            }
        }
    }
}

// Short lines (fewer than kRunningFrom nodes, where the ends are most of
// them) are smoothed width by width instead, three box sums in turn, each
// over the line alone (src and dst apart, strides srcStride and dstStride).
// kInterleave rows side by side along x; along y the running sums go row by
// row over the band's rows. prefix: SmoothBoxesPrefix(nc, nr, alongX)
// entries.
constexpr std::size_t kRunningFrom = 64;
std::size_t SmoothBoxesPrefix(std::size_t nc, std::size_t nr, bool alongX) {
    return alongX ? (nc + 1) * kInterleave : (nr + 1) * nc;
}
QUELLMARK_LOCAL_KERNEL void SmoothBoxes(const double* src, std::size_t srcStride, double* dst,
                                        std::size_t dstStride, std::size_t nc, std::size_t nr,
                                        std::size_t r, bool alongX, double scale, double* prefix) {
    // The first of the three box sums reads src, the others dst in place.
    if (alongX) {
        // kInterleave rows at a time, their running sums interleaved: each
        // row's additions stay in its own order, but the rows' chains of
        // dependent additions overlap.
        std::size_t j = 0;
        for (; j + kInterleave <= nr; j += kInterleave) {
            double* line[kInterleave];
            for (std::size_t t = 0; t < kInterleave; ++t) line[t] = dst + (j + t) * dstStride;
            for (int pass = 0; pass < 3; ++pass) {
                const double* in[kInterleave];
                for (std::size_t t = 0; t < kInterleave; ++t)
                    in[t] = pass == 0 ? src + (j + t) * srcStride : line[t];
                for (std::size_t t = 0; t < kInterleave; ++t) prefix[t] = 0.0;
                for (std::size_t i = 0; i < nc; ++i)
                    for (std::size_t t = 0; t < kInterleave; ++t)
                        prefix[(i + 1) * kInterleave + t] = prefix[i * kInterleave + t] + in[t][i];
                for (std::size_t i = 0; i < nc; ++i) {
                    const std::size_t hi = std::min(nc, i + r + 1) * kInterleave,
                                      lo = (i > r ? i - r : 0) * kInterleave;
                    for (std::size_t t = 0; t < kInterleave; ++t)
                        line[t][i] = prefix[hi + t] - prefix[lo + t];
                }
            }
        }
        for (; j < nr; ++j) {
            double* line = dst + j * dstStride;
            for (int pass = 0; pass < 3; ++pass) {
                const double* in = pass == 0 ? src + j * srcStride : line;
                prefix[0] = 0.0;
                for (std::size_t i = 0; i < nc; ++i) prefix[i + 1] = prefix[i] + in[i];
                for (std::size_t i = 0; i < nc; ++i)
                    line[i] = prefix[std::min(nc, i + r + 1)] - prefix[i > r ? i - r : 0];
            }
        }
    } else {
        for (int pass = 0; pass < 3; ++pass) {
            std::fill(prefix, prefix + nc, 0.0);
            for (std::size_t j = 0; j < nr; ++j) {
                const double* above = &prefix[j * nc];
                double* next = &prefix[(j + 1) * nc];
                const double* line = pass == 0 ? src + j * srcStride : dst + j * dstStride;
                for (std::size_t i = 0; i < nc; ++i) next[i] = above[i] + line[i];
            }
            for (std::size_t j = 0; j < nr; ++j) {
                const double* hi = &prefix[std::min(nr, j + r + 1) * nc];
                const double* lo = &prefix[(j > r ? j - r : 0) * nc];
                double* line = dst + j * dstStride;
                for (std::size_t i = 0; i < nc; ++i) line[i] = hi[i] - lo[i];
            }
        }
    }
    if (scale != 1.0)
        for (std::size_t j = 0; j < nr; ++j)
            for (std::size_t i = 0; i < nc; ++i) dst[j * dstStride + i] *= scale;
}

// sum(k^2) / sum(k) of the three boxes of radius r.
double SquaresScale(std::size_t r) {
    double kernel[1 + 6 * kScales[kScaleCount - 1]] = {1.0};
    std::size_t size = 1;
    for (int pass = 0; pass < 3; ++pass) {
        double wider[1 + 6 * kScales[kScaleCount - 1]] = {};
        for (std::size_t i = 0; i < size; ++i)
            for (std::size_t d = 0; d <= 2 * r; ++d) wider[i + d] += kernel[i];
        size += 2 * r;
        std::copy(wider, wider + size, kernel);
    }
    double sum = 0.0, sumSquares = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        sum += kernel[i];
        sumSquares += kernel[i] * kernel[i];
    }
    return sumSquares / sum;
}

// Within 2 r nodes of either end the box sums are taken over the line
// alone at every step, as in the three passes done one by one (a box's
// sums outside the lattice are zero, not the box's own spill): the
// outputs [o0, o1) (at most 2 r of them) of lines of n nodes, node i of
// line l at x[i * step + l] (y[i * ystep + l] out), count lines side by
// side, at radius r.
constexpr std::size_t kEndSpan = 6 * kScales[kScaleCount - 1] + 2;
constexpr std::size_t kEndLines = 16;
// m lines at a time (Lines: m as a constant the loops can be built for, or
// 0 for any m up to kEndLines).
template <std::size_t Lines>
void TruncatedBoxesOf(const double* x, std::size_t step, std::size_t mAny, std::size_t n,
                      std::size_t r, double scale, std::size_t o0, std::size_t o1, double* y,
                      std::size_t ystep) {
    const std::size_t m = Lines ? Lines : mAny;
    constexpr std::size_t kRun = kEndSpan + 4 * kScales[kScaleCount - 1] + 1;
    double run[kRun][kEndLines], first[kEndSpan][kEndLines], second[kEndSpan][kEndLines];
    const std::size_t a0 = o0 > 2 * r ? o0 - 2 * r : 0, a1 = std::min(n, o1 + 2 * r);
    const std::size_t b0 = o0 > r ? o0 - r : 0, b1 = std::min(n, o1 + r);
    const std::size_t p0 = a0 > r ? a0 - r : 0, p1 = std::min(n, a1 + r);
    auto lo = [&](std::size_t j) { return j > r ? j - r : 0; };
    auto hi = [&](std::size_t j) { return std::min(n, j + r + 1); };
    // run[i - p0]: the sums over [p0, i), line by line.
    for (std::size_t l = 0; l < m; ++l) run[0][l] = 0.0;
    for (std::size_t i = p0; i < p1; ++i)
        for (std::size_t l = 0; l < m; ++l) run[i - p0 + 1][l] = run[i - p0][l] + x[i * step + l];
    for (std::size_t j = a0; j < a1; ++j)
        for (std::size_t l = 0; l < m; ++l)
            first[j - a0][l] = run[hi(j) - p0][l] - run[lo(j) - p0][l];
    for (std::size_t i = a0; i < a1; ++i)
        for (std::size_t l = 0; l < m; ++l) run[i - a0 + 1][l] = run[i - a0][l] + first[i - a0][l];
    for (std::size_t j = b0; j < b1; ++j)
        for (std::size_t l = 0; l < m; ++l)
            second[j - b0][l] = run[hi(j) - a0][l] - run[lo(j) - a0][l];
    for (std::size_t i = b0; i < b1; ++i)
        for (std::size_t l = 0; l < m; ++l) run[i - b0 + 1][l] = run[i - b0][l] + second[i - b0][l];
    for (std::size_t j = o0; j < o1; ++j)
        for (std::size_t l = 0; l < m; ++l)
            y[j * ystep + l] = scale * (run[hi(j) - b0][l] - run[lo(j) - b0][l]);
}

inline void TruncatedBoxes(const double* x, std::size_t step, std::size_t count, std::size_t n,
                           std::size_t r, double scale, std::size_t o0, std::size_t o1, double* y,
                           std::size_t ystep) {
    std::size_t l0 = 0;
    for (; l0 + kEndLines <= count; l0 += kEndLines)
        TruncatedBoxesOf<kEndLines>(x + l0, step, kEndLines, n, r, scale, o0, o1, y + l0, ystep);
    if (l0 < count)
        TruncatedBoxesOf<0>(x + l0, step, count - l0, n, r, scale, o0, o1, y + l0, ystep);
}

// The same for one line (nodes consecutive) by running sums.
void TruncatedBoxesAlong(const double* x, std::size_t n, std::size_t r, double scale,
                         std::size_t o0, std::size_t o1, double* y) {
    double run[kEndSpan + 4 * kScales[kScaleCount - 1] + 1], first[kEndSpan], second[kEndSpan];
    const std::size_t a0 = o0 > 2 * r ? o0 - 2 * r : 0, a1 = std::min(n, o1 + 2 * r);
    const std::size_t b0 = o0 > r ? o0 - r : 0, b1 = std::min(n, o1 + r);
    // run[i - p0]: the sum of x over [p0, i).
    const std::size_t p0 = a0 > r ? a0 - r : 0, p1 = std::min(n, a1 + r);
    run[0] = 0.0;
    for (std::size_t i = p0; i < p1; ++i) run[i - p0 + 1] = run[i - p0] + x[i];
    for (std::size_t j = a0; j < a1; ++j)
        first[j - a0] = run[std::min(n, j + r + 1) - p0] - run[(j > r ? j - r : 0) - p0];
    run[0] = 0.0;
    for (std::size_t i = a0; i < a1; ++i) run[i - a0 + 1] = run[i - a0] + first[i - a0];
    for (std::size_t j = b0; j < b1; ++j)
        second[j - b0] = run[std::min(n, j + r + 1) - a0] - run[(j > r ? j - r : 0) - a0];
    run[0] = 0.0;
    for (std::size_t i = b0; i < b1; ++i) run[i - b0 + 1] = run[i - b0] + second[i - b0];
    for (std::size_t j = o0; j < o1; ++j)
        y[j] = scale * (run[std::min(n, j + r + 1) - b0] - run[(j > r ? j - r : 0) - b0]);
}

// The band smoothed at radius r from its running sums t (of src, stride
// srcStride) into dst (stride dstStride), times scale (1, or SquaresScale
// for the kW2 plane).
QUELLMARK_LOCAL_KERNEL void SmoothWidth(const double* __restrict t, const double* __restrict src,
                                        std::size_t srcStride, std::size_t nc, std::size_t nr,
                                        bool alongX, std::size_t r, double scale,
                                        double* __restrict dst, std::size_t dstStride) {
    const std::size_t n = alongX ? nc : nr, lines = alongX ? nr : nc;
    const std::size_t e0 = std::min(n, 2 * r), e1 = std::max(e0, n > 2 * r ? n - 2 * r : 0);
    auto ends = [&]() {
        if (!alongX) {
            TruncatedBoxes(src, srcStride, lines, n, r, scale, 0, e0, dst, dstStride);
            TruncatedBoxes(src, srcStride, lines, n, r, scale, e1, n, dst, dstStride);
            return;
        }
        for (std::size_t l = 0; l < lines; ++l) {
            TruncatedBoxesAlong(src + l * srcStride, n, r, scale, 0, e0, dst + l * dstStride);
            TruncatedBoxesAlong(src + l * srcStride, n, r, scale, e1, n, dst + l * dstStride);
        }
    };
    // y_i = T[i + 3 r + 3] - 3 T[i + r + 2] + 3 T[i - r + 1] - T[i - 3 r].
    const std::size_t a = kLead + 3 * r + 3, b = kLead + r + 2, c = kLead + 1 - r,
                      d = kLead - 3 * r;
    if (alongX) {
        const std::size_t len = nc + kLead + kTrail;
        for (std::size_t j = 0; j < nr; ++j) {
            const double* __restrict row = t + j * len;
            double* __restrict out = dst + j * dstStride;
            for (std::size_t i = e0; i < e1; ++i)
                out[i] = scale * ((row[i + a] - row[i + d]) - 3.0 * (row[i + b] - row[i + c]));
        }
        ends();
        return;
    }
    for (std::size_t j = e0; j < e1; ++j) {
        const double* __restrict ra = t + (j + a) * nc;
        const double* __restrict rb = t + (j + b) * nc;
        const double* __restrict rc = t + (j + c) * nc;
        const double* __restrict rd = t + (j + d) * nc;
        double* __restrict out = dst + j * dstStride;
        for (std::size_t i = 0; i < nc; ++i)
            out[i] = scale * ((ra[i] - rd[i]) - 3.0 * (rb[i] - rc[i]));
    }
    ends();
}

// Each block's own mean taken out of its sums (the anatomy's level and
// slow gradients stay out of the line's fit): the block's cosine and sine
// sums become those of a fit with a mean of its own.
void Demean(double* s) {
    const double w = s[kW];
    if (!(w > 0.0)) return;
    const double c = s[kC], sn = s[kS], l = s[kL];
    s[kCC] -= c * c / w;
    s[kSS] -= sn * sn / w;
    s[kCS] -= c * sn / w;
    s[kLC] -= c * l / w;
    s[kLS] -= sn * l / w;
    s[kC] = s[kS] = s[kL] = 0.0;
}

// The local fit at one node from demeaned sums: the departure and its
// noise power.
void SolveNode(const double* s, bool real, double density, double wFloor,
               std::complex<double>* departure, double* noise) {
    *departure = 0.0;
    *noise = HUGE_VAL;
    const double w = s[kW];
    if (!(w > wFloor)) return;
    // The pixels' mean squared weight over their mean weight.
    const double spread = s[kW2] / w;
    const double cc = s[kCC] + 1e-6 * w, ss = s[kSS] + 1e-6 * w, cs = s[kCS];
    if (real) {
        if (!(cc > 1e-3 * w)) return;
        *departure = s[kLC] / cc;
        *noise = density * spread / cc;
        return;
    }
    const double det = cc * ss - cs * cs;
    if (!(det > 1e-6 * w * w)) return;
    const double a = (ss * s[kLC] - cs * s[kLS]) / det;
    const double b = (cc * s[kLS] - cs * s[kLC]) / det;
    // a cos + b sin = Re((a - i b) e^(i theta)).
    *departure = std::complex<double>(a, -b);
    *noise = density * spread * (ss + cc) / det;
}

// SolveNode over a run of nodes whose sums lie in planes (plane[q][i]), with
// their pixels' mean squared weight over their mean weight in spreads (the
// same for a line and its partners: the same pixels),
// computed in full for every node and then chosen, so that the loop
// vectorises: the departures into re and im, the noise powers into noise,
// the same values as SolveNode's, node by node.
QUELLMARK_LOCAL_KERNEL void SolveNodes(const double* const* plane, const double* __restrict spreads,
                                       std::size_t count, bool real, double density, double wFloor,
                                       double* __restrict re, double* __restrict im,
                                       double* __restrict noise) {
    const double* __restrict pw = plane[kW];
    const double* __restrict pcc = plane[kCC];
    const double* __restrict pss = plane[kSS];
    const double* __restrict pcs = plane[kCS];
    const double* __restrict plc = plane[kLC];
    const double* __restrict pls = plane[kLS];
    if (real) {
        for (std::size_t i = 0; i < count; ++i) {
            const double w = pw[i];
            const double spread = spreads[i];
            const double cc = pcc[i] + 1e-6 * w;
            const bool ok = w > wFloor && cc > 1e-3 * w;
            re[i] = ok ? plc[i] / cc : 0.0;
            im[i] = 0.0;
            noise[i] = ok ? density * spread / cc : HUGE_VAL;
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double w = pw[i];
        const double spread = spreads[i];
        const double cc = pcc[i] + 1e-6 * w, ss = pss[i] + 1e-6 * w, cs = pcs[i];
        const double det = cc * ss - cs * cs;
        const bool ok = w > wFloor && det > 1e-6 * w * w;
        const double a = (ss * plc[i] - cs * pls[i]) / det;
        const double b = (cc * pls[i] - cs * plc[i]) / det;
        re[i] = ok ? a : 0.0;
        im[i] = ok ? -b : 0.0;
        noise[i] = ok ? density * spread * (ss + cc) / det : HUGE_VAL;
    }
}

// Box sums of kNearby nodes each side, for the mean power of a field
// around each node: along x over rows [j0, j1) of a plane of squared
// magnitudes, in place, divided by the count at the border.
constexpr std::size_t kNearby = 2;
void NearbyAlongX(double* power, const Lattice& g, std::size_t j0, std::size_t j1,
                  std::vector<double>& prefix) {
    const std::size_t cols = g.columns;
    if (prefix.size() < (cols + 1) * kInterleave) prefix.resize((cols + 1) * kInterleave);
    // kInterleave rows side by side, as in SmoothRect.
    std::size_t j = j0;
    for (; j + kInterleave <= j1; j += kInterleave) {
        double* row[kInterleave];
        for (std::size_t t = 0; t < kInterleave; ++t) row[t] = power + (j + t) * cols;
        for (std::size_t t = 0; t < kInterleave; ++t) prefix[t] = 0.0;
        for (std::size_t i = 0; i < cols; ++i)
            for (std::size_t t = 0; t < kInterleave; ++t)
                prefix[(i + 1) * kInterleave + t] = prefix[i * kInterleave + t] + row[t][i];
        for (std::size_t i = 0; i < cols; ++i) {
            const std::size_t lo = i > kNearby ? i - kNearby : 0,
                              hi = std::min(cols, i + kNearby + 1);
            const double count = static_cast<double>(hi - lo);
            for (std::size_t t = 0; t < kInterleave; ++t)
                row[t][i] = (prefix[hi * kInterleave + t] - prefix[lo * kInterleave + t]) / count;
        }
    }
    for (; j < j1; ++j) {
        double* row = power + j * cols;
        prefix[0] = 0.0;
        for (std::size_t i = 0; i < cols; ++i) prefix[i + 1] = prefix[i] + row[i];
        for (std::size_t i = 0; i < cols; ++i) {
            const std::size_t lo = i > kNearby ? i - kNearby : 0,
                              hi = std::min(cols, i + kNearby + 1);
            row[i] = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
        }
    }
}

// The same along y over columns [i0, i1) (row by row over the band's whole
// rows), into out (width i1 - i0, rows of the lattice).
void NearbyAlongY(const double* power, const Lattice& g, std::size_t i0, std::size_t i1,
                  double* out, std::vector<double>& prefix) {
    const std::size_t cols = g.columns, nc = i1 - i0;
    if (prefix.size() < (g.rows + 1) * nc) prefix.resize((g.rows + 1) * nc);
    std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(nc), 0.0);
    for (std::size_t j = 0; j < g.rows; ++j)
        for (std::size_t i = 0; i < nc; ++i)
            prefix[(j + 1) * nc + i] = prefix[j * nc + i] + power[j * cols + i0 + i];
    for (std::size_t j = 0; j < g.rows; ++j) {
        const std::size_t lo = j > kNearby ? j - kNearby : 0,
                          hi = std::min(g.rows, j + kNearby + 1);
        const double count = static_cast<double>(hi - lo);
        for (std::size_t i = 0; i < nc; ++i)
            out[j * nc + i] = (prefix[hi * nc + i] - prefix[lo * nc + i]) / count;
    }
}

// Work buffers (a T) a worker takes for one item and gives back, so that
// items reuse a few allocations instead of faulting in fresh pages each,
// many threads at once. Taken without a lock (a worker descheduled while
// holding one would stall every other): the first free slot, claimed by its
// flag.
template <typename T>
class SlotPool {
public:
    class Lease {
    public:
        explicit Lease(SlotPool& pool) : pool_(pool) {
            for (std::size_t i = 0; i < kSlots; ++i) {
                bool free = false;
                if (pool.busy_[i].compare_exchange_strong(free, true, std::memory_order_acquire)) {
                    slot_ = i;
                    return;
                }
            }
        }
        ~Lease() {
            if (slot_ < kSlots) pool_.busy_[slot_].store(false, std::memory_order_release);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // More workers than slots: the extra one has buffers of its own.
        T& operator*() { return slot_ < kSlots ? pool_.slots_[slot_] : own_; }
        T* operator->() { return &**this; }

    private:
        SlotPool& pool_;
        std::size_t slot_ = kSlots;
        T own_;
    };

private:
    static constexpr std::size_t kSlots = 64;
    std::atomic<bool> busy_[kSlots] = {};
    T slots_[kSlots];
};

struct PlaneBuffers {
    std::vector<double> planes, prefix, low, high;
};
using BufferPool = SlotPool<PlaneBuffers>;

// A chunk's rows and column sums in the block pass, from chunk to chunk the
// same allocations: per column of the segment, summed down the node row's
// pixel rows, the weights, their squares, the weighted values, then each
// row group's own sums.
struct RowBuffers {
    std::vector<float> scratch, residual, valid, weighted;
    std::vector<double> shared, own, squares, counts;
};

// What the steps of the local fit share.
struct LocalFit {
    const LogImage& L;
    const GlobalFit& fit;
    BandTeam& team;
    std::vector<GridLine> lines;  // those that get a field, if they vary
    Lattice g;
    std::vector<bool> real;  // at Nyquist: a real departure only
    // The null partners' phase shifts below and above each line (0: no
    // clear place); nullShift 1 where the line may get a field at all.
    std::vector<std::uint32_t> lowShift, highShift, nullShift;
    // Per line, then per partner below and above: kSums planes of a value per
    // node. Every entry is written
    // by the block pass: left uninitialised, so that its pages are first
    // touched by the workers that fill them, not cleared by one thread.
    Scratch<double>& sums;
    SlotPool<RowBuffers>* rowPool;
    std::vector<double>& gradient;  // per node: the block pass's squared gradients and counts
    std::vector<double>& counted;
    double wFloor = 0.0;  // nodes with less weight are empty
};

// Where each line's null partners go, and which lines may get a field.
void PlaceNulls(LocalFit& ctx) {
    const LogImage& L = ctx.L;
    const GlobalFit& fit = ctx.fit;
    BandTeam& team = ctx.team;
    const std::size_t w = L.width, h = L.height;
    const std::vector<GridLine>& lines = ctx.lines;
    const std::size_t n = lines.size();
    const Lattice& g = ctx.g;
    const std::size_t nodes = g.Nodes();
    std::vector<std::uint32_t>& lowShift = ctx.lowShift;
    std::vector<std::uint32_t>& highShift = ctx.highShift;
    std::vector<std::uint32_t>& nullShift = ctx.nullShift;
    lowShift.assign(n, 0);
    highShift.assign(n, 0);
    nullShift.assign(n, 0);
    (void)L;
    (void)team;
    (void)w;
    (void)h;
    (void)nodes;
    // Shifts below and above (0: no clear place, no field), kNullClearance
    // off zero and off every line of kNullBlocking of this one's amplitude
    // or more (a weaker one adds little to what the partner measures).
    for (std::size_t k = 0; k < n; ++k) {
        const double u = fit.vertical ? lines[k].fx : lines[k].fy;
        auto clear = [&](double f) {
            f -= std::floor(f + 0.5);
            if (std::fabs(f) < kNullClearance) return false;
            for (std::size_t j = 0; j < n; ++j) {
                if (j != k && lines[j].amplitude < kNullBlocking * lines[k].amplitude) continue;
                const double o = fit.vertical ? lines[j].fx : lines[j].fy;
                for (double sign : {-1.0, 1.0}) {
                    double d = f - sign * o;
                    d -= std::floor(d + 0.5);
                    if (std::fabs(d) < kNullClearance) return false;
                }
            }
            return true;
        };
        for (int m = 3; m >= 1; --m) {
            const double offset = m / static_cast<double>(kAcrossStep);
            const std::uint32_t shift = static_cast<std::uint32_t>(4294967296.0 * offset);
            if (clear(u - offset)) lowShift[k] = shift;
            if (clear(u + offset)) highShift[k] = shift;
        }
        // A weaker line within reach of a stronger one's band (or its
        // mirror's) has no field of its own: the stronger one's field,
        // fitted against what the global profile leaves, follows both.
        bool shadowed = false;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == k || lines[j].amplitude <= lines[k].amplitude) continue;
            const double o = fit.vertical ? lines[j].fx : lines[j].fy;
            for (double sign : {-1.0, 1.0}) {
                double d = u - sign * o;
                d -= std::floor(d + 0.5);
                shadowed = shadowed || std::fabs(d) < 0.03;
            }
        }
        if (lowShift[k] && highShift[k] && !shadowed) nullShift[k] = 1;
    }
}

// The phase of a line at pixel (c, r) is the sum of a part that depends on
// the column alone and one that depends on the row alone, so its phasor
// factors: a block's sum of w l e^(i theta) is the sum over its columns of
// e^(i alpha(c)) times the column's sum of w l e^(i beta(r)). The squares
// (cos^2, sin^2, cos sin) are the weights' demodulation at twice the phase.
// Per column, down the node row's pixel rows, of one row phase group: the
// weights and the weighted values times e^(i beta), the weights times
// e^(2 i beta).
enum Column : std::size_t { kColWc, kColWs, kColQc, kColQs, kColLc, kColLs, kColumnSums };

// One row's share of a row phase group's column sums: weights vw and
// weighted values lw times the row's phasor (cb, sb) and the weights times
// its square (c2, s2). Its restrict parameters are what lets it vectorise.
QUELLMARK_LOCAL_KERNEL void AddPhasorSums(const float* __restrict vw, const float* __restrict lw,
                                          double cb, double sb, double c2, double s2,
                                          double* __restrict wc, double* __restrict ws,
                                          double* __restrict qc, double* __restrict qs,
                                          double* __restrict lc, double* __restrict ls,
                                          std::size_t w) {
    for (std::size_t i = 0; i < w; ++i) {
        const double a = vw[i], l = lw[i];
        wc[i] += a * cb;
        ws[i] += a * sb;
        qc[i] += a * c2;
        qs[i] += a * s2;
        lc[i] += l * cb;
        ls[i] += l * sb;
    }
}

// The same into the kColumnSums planes (stride apart) at out.
void AddRowPhasor(const float* vw, const float* lw, double cb, double sb, double c2, double s2,
                  double* out, std::size_t w, std::size_t stride) {
    AddPhasorSums(vw, lw, cb, sb, c2, s2, out + kColWc * stride, out + kColWs * stride,
                  out + kColQc * stride, out + kColQs * stride, out + kColLc * stride,
                  out + kColLs * stride, w);
}

// A phase (2^32 a cycle) as its phasor and the phasor's square.
struct Phasor {
    double c, s, c2, s2;
};
Phasor PhasorOf(std::uint32_t q) {
    const double angle = kTwoPi * static_cast<double>(q) / 4294967296.0;
    const double c = std::cos(angle), s = std::sin(angle);
    return {c, s, 2.0 * c * c - 1.0, 2.0 * s * c};
}

// What every line shares, from one row's weights vw and values v: the
// weighted values into lw, and the weights, their squares and the weighted
// values added into sw, sw2 and sl; with the first row group's
// AddPhasorSums, in one pass over the row.
QUELLMARK_LOCAL_KERNEL void AddSharedPhasorSums(
    const float* __restrict vw, const float* __restrict v, float* __restrict lw,
    double* __restrict sw, double* __restrict sw2, double* __restrict sl, double cb, double sb,
    double c2, double s2, double* __restrict wc, double* __restrict ws, double* __restrict qc,
    double* __restrict qs, double* __restrict lc, double* __restrict ls, std::size_t w) {
    for (std::size_t i = 0; i < w; ++i) {
        const float af = vw[i], lf = af * v[i];
        lw[i] = lf;
        sw[i] += af;
        sw2[i] += static_cast<double>(af) * af;
        sl[i] += lf;
        const double a = af, l = lf;
        wc[i] += a * cb;
        ws[i] += a * sb;
        qc[i] += a * c2;
        qs[i] += a * s2;
        lc[i] += l * cb;
        ls[i] += l * sb;
    }
}

// A row of detector data less the global profile (its phase q, stepped by
// step a column) and its pixels' weights, in columns [x0, x1): each code's
// logarithm and weight from tables (from the image's lowest code on), the
// weight times the row's keep and the column's (keepColumns, or 1 where
// null). A weight of 0 stays 0 (the keeps are finite and not negative).
void ResidualCodesPlain(const int* __restrict pixels, int low, const float* __restrict logs,
                        const float* __restrict trusts, const float* __restrict gain,
                        std::uint32_t q, std::uint32_t step, const float* __restrict keepColumns,
                        float rowKeep, std::size_t x0, std::size_t x1, float* __restrict out,
                        float* __restrict ok) {
    if (keepColumns) {
        for (std::size_t c = x0; c < x1; ++c) {
            const int code = pixels[c] - low;
            const std::uint32_t at = q + static_cast<std::uint32_t>(c - x0) * step;
            out[c] = logs[code] - gain[at >> (32 - 13)];
            ok[c] = trusts[code] * rowKeep * keepColumns[c];
        }
    } else {
        for (std::size_t c = x0; c < x1; ++c) {
            const int code = pixels[c] - low;
            const std::uint32_t at = q + static_cast<std::uint32_t>(c - x0) * step;
            out[c] = logs[code] - gain[at >> (32 - 13)];
            ok[c] = trusts[code] * rowKeep;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same eight columns at a time by the processor's gathers (the
// compiler builds the loop above of single loads and inserts): the same
// single-precision difference and products, in the same order.
__attribute__((target("avx2"))) void ResidualCodesAvx2(
    const int* pixels, int low, const float* logs, const float* trusts, int trustFrom, int trustTo,
    const float* gain, std::uint32_t q, std::uint32_t step, const float* keepColumns, float rowKeep,
    std::size_t x0, std::size_t x1, float* out, float* ok) {
    const __m256i lowest = _mm256_set1_epi32(low);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(step * 8u));
    __m256i at =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(q)),
                         _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int>(step))));
    const __m256 keepRow = _mm256_set1_ps(rowKeep);
    const __m256i from = _mm256_set1_epi32(trustFrom), to = _mm256_set1_epi32(trustTo);
    std::size_t c = x0;
    for (; c + 8 <= x1; c += 8) {
        const __m256i code = _mm256_sub_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + c)), lowest);
        const __m256 logValue = _mm256_i32gather_ps(logs, code, 4);
        const __m256 profile = _mm256_i32gather_ps(gain, _mm256_srli_epi32(at, 32 - 13), 4);
        __m256 weight;
        if (trustFrom <= trustTo) {
            // Codes inside weigh 1 (1 times the keeps is the keeps), the others 0.
            const __m256i inside = _mm256_andnot_si256(
                _mm256_or_si256(_mm256_cmpgt_epi32(from, code), _mm256_cmpgt_epi32(code, to)),
                _mm256_set1_epi32(-1));
            weight = _mm256_and_ps(_mm256_castsi256_ps(inside), keepRow);
        } else {
            weight = _mm256_mul_ps(_mm256_i32gather_ps(trusts, code, 4), keepRow);
        }
        if (keepColumns) weight = _mm256_mul_ps(weight, _mm256_loadu_ps(keepColumns + c));
        _mm256_storeu_ps(out + c, _mm256_sub_ps(logValue, profile));
        _mm256_storeu_ps(ok + c, weight);
        at = _mm256_add_epi32(at, stride);
    }
    ResidualCodesPlain(pixels, low, logs, trusts, gain,
                       q + static_cast<std::uint32_t>(c - x0) * step, step, keepColumns, rowKeep, c,
                       x1, out, ok);
}
#endif

// trustFrom .. trustTo: where every code's weight is 1 inside and 0
// outside, the codes (from the lowest) inside (empty otherwise), so that the
// weights need no table.
void ResidualCodes(const int* pixels, int low, const float* logs, const float* trusts,
                   int trustFrom, int trustTo, const float* gain, std::uint32_t q,
                   std::uint32_t step, const float* keepColumns, float rowKeep, std::size_t x0,
                   std::size_t x1, float* out, float* ok) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        ResidualCodesAvx2(pixels, low, logs, trusts, trustFrom, trustTo, gain, q, step, keepColumns,
                          rowKeep, x0, x1, out, ok);
        return;
    }
#endif
    ResidualCodesPlain(pixels, low, logs, trusts, gain, q, step, keepColumns, rowKeep, x0, x1, out,
                       ok);
}

// The squared central difference across the lines at columns [c0, c1) of
// a row, 0.5 (after[c + shift] - before[c - shift]), where the pixel and
// both neighbours are valid (counts 1), and 0 elsewhere (counts 0), added
// into squares and counts. For
// vertical lines the neighbours are in the row itself (shift 1), for
// horizontal ones in the rows above and below (shift 0, mid's validity in
// midOk).
void GradientSquaresPlain(const float* before, const float* beforeOk, const float* after,
                          const float* afterOk, const float* midOk, std::size_t c0, std::size_t c1,
                          std::size_t shift, double* squares, double* counts) {
    for (std::size_t c = c0; c < c1; ++c) {
        const bool both =
            midOk[c] != 0.0f && beforeOk[c - shift] > 0.0f && afterOk[c + shift] > 0.0f;
        const double d = 0.5 * (after[c + shift] - before[c - shift]);
        squares[c] += both ? d * d : 0.0;
        counts[c] += both ? 1.0 : 0.0;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same four columns at a time (the compiler keeps the loop above
// scalar: its comparisons may trap, so it will not compute them all and
// choose): the same single-precision difference, widened, halved and
// squared, and the same comparisons (!= true and > false for a NaN).
__attribute__((target("avx2"))) void GradientSquaresAvx2(const float* before, const float* beforeOk,
                                                         const float* after, const float* afterOk,
                                                         const float* midOk, std::size_t c0,
                                                         std::size_t c1, std::size_t shift,
                                                         double* squares, double* counts) {
    const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
    std::size_t c = c0;
    for (; c + 4 <= c1; c += 4) {
        const __m256d m = _mm256_cvtps_pd(_mm_loadu_ps(midOk + c));
        const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(beforeOk + c - shift));
        const __m256d hi = _mm256_cvtps_pd(_mm_loadu_ps(afterOk + c + shift));
        const __m256d both = _mm256_and_pd(_mm256_cmp_pd(m, zero, _CMP_NEQ_UQ),
                                           _mm256_and_pd(_mm256_cmp_pd(lo, zero, _CMP_GT_OQ),
                                                         _mm256_cmp_pd(hi, zero, _CMP_GT_OQ)));
        const __m256d d =
            _mm256_mul_pd(half, _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(after + c + shift),
                                                           _mm_loadu_ps(before + c - shift))));
        _mm256_storeu_pd(squares + c, _mm256_add_pd(_mm256_loadu_pd(squares + c),
                                                    _mm256_and_pd(both, _mm256_mul_pd(d, d))));
        _mm256_storeu_pd(counts + c,
                         _mm256_add_pd(_mm256_loadu_pd(counts + c), _mm256_and_pd(both, one)));
    }
    GradientSquaresPlain(before, beforeOk, after, afterOk, midOk, c, c1, shift, squares, counts);
}
#endif

void GradientSquares(const float* before, const float* beforeOk, const float* after,
                     const float* afterOk, const float* midOk, std::size_t c0, std::size_t c1,
                     std::size_t shift, double* squares, double* counts) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        GradientSquaresAvx2(before, beforeOk, after, afterOk, midOk, c0, c1, shift, squares,
                            counts);
        return;
    }
#endif
    GradientSquaresPlain(before, beforeOk, after, afterOk, midOk, c0, c1, shift, squares, counts);
}

// 1. The block sums of every line and partner, weighted by the blocks' edge
// weights and demeaned; false when no block holds a valid pixel.
bool BlockSums(LocalFit& ctx) {
    const LogImage& L = ctx.L;
    const GlobalFit& fit = ctx.fit;
    BandTeam& team = ctx.team;
    const std::size_t w = L.width, h = L.height;
    const std::vector<GridLine>& lines = ctx.lines;
    const std::size_t n = lines.size();
    const Lattice& g = ctx.g;
    const std::size_t nodes = g.Nodes();
    const std::size_t fitted = 3 * n;
    Scratch<double>& sums = ctx.sums;
    const std::vector<std::uint32_t>& lowShift = ctx.lowShift;
    const std::vector<std::uint32_t>& highShift = ctx.highShift;
    const PhaseSteps steps(fit.fx, fit.fy);
    // Fitted line k's phase at (c, r) is rowPhase(k, r) + c stepOf(k) (the
    // same 32-bit values as stepping along the row). Across vertical lines
    // the partners differ in their column part alone, so a line and its
    // partners share one row group; across horizontal ones each has its own.
    auto stepOf = [&](std::size_t k) {
        const std::uint32_t order = static_cast<std::uint32_t>(lines[k % n].order);
        std::uint32_t stepK = steps.step * order;
        if (k >= n && fit.vertical) stepK += k < 2 * n ? 0u - lowShift[k % n] : highShift[k % n];
        return stepK;
    };
    auto rowPhase = [&](std::size_t k, std::size_t r) {
        const std::uint32_t order = static_cast<std::uint32_t>(lines[k % n].order);
        std::uint32_t q = steps.RowStart(r) * order;
        if (k >= n && !fit.vertical)
            q += (k < 2 * n ? 0u - lowShift[k % n] : highShift[k % n]) *
                 static_cast<std::uint32_t>(r);
        return q;
    };
    const std::size_t groups = fit.vertical ? n : fitted;
    // Each group's row phasors, and each fitted line's column phasors.
    std::vector<Phasor> rowPhasors(groups * h), columnPhasors(fitted * w);
    EachItem(team, groups + fitted, [&](std::size_t item) {
        if (item < groups) {
            for (std::size_t r = 0; r < h; ++r)
                rowPhasors[item * h + r] = PhasorOf(rowPhase(item, r));
            return;
        }
        const std::size_t k = item - groups;
        const std::uint32_t stepK = stepOf(k);
        for (std::size_t c = 0; c < w; ++c)
            columnPhasors[k * w + c] = PhasorOf(static_cast<std::uint32_t>(c) * stepK);
    });
    const std::vector<double>& logGain = *fit.logGain;
    const std::vector<float>& keep = *fit.keep;
    std::vector<double>& gradient = ctx.gradient;
    std::vector<double>& counted = ctx.counted;
    gradient.resize(nodes);  // each node's written by its block
    counted.resize(nodes);
    // A pixel's weight depends on its value alone: for detector data one
    // per code (0 outside the trusted range).
    auto trustOf = [&](int p) {
        const double v = static_cast<double>(p) - L.base;
        const bool inside = p > L.low && p < L.high && v > L.floor;
        const double trust = fit.level > 0.0 ? v * v / (v * v + fit.level * fit.level) : 1.0;
        return inside ? static_cast<float>(trust) : 0.0f;
    };
    // For detector data each code's weight beside its logarithm.
    std::vector<float> trusts(L.values ? 0 : L.table.size());
    for (std::size_t i = 0; i < trusts.size(); ++i)
        trusts[i] = trustOf(L.low + static_cast<int>(i));
    // Weights of 1 on one run of codes and 0 elsewhere (no level
    // weighting): that run, so that a row's weights are two comparisons.
    int trustFrom = 1, trustTo = 0;
    {
        std::size_t first = 0, last = trusts.size();
        while (first < trusts.size() && trusts[first] == 0.0f) ++first;
        while (last > first && trusts[last - 1] == 0.0f) --last;
        bool step = first < last;
        for (std::size_t i = first; i < last && step; ++i) step = trusts[i] == 1.0f;
        if (step) {
            trustFrom = static_cast<int>(first);
            trustTo = static_cast<int>(last - 1);
        }
    }
    // The global profile in single precision, as it is subtracted.
    std::vector<float> gain(logGain.size());
    for (std::size_t i = 0; i < gain.size(); ++i) gain[i] = static_cast<float>(logGain[i]);
    // The lattice cut into node rows and, across them, into segments of
    // whole node columns, so that a small image still gives every worker
    // its share and a segment's column sums stay in cache. Items run
    // segment by segment, node row by node row, so that consecutive items of
    // a chunk continue one another's rows. Each item writes only its own
    // nodes, and every sum is over the same pixels in the same order as
    // over whole rows.
    const std::size_t segments =
        std::clamp<std::size_t>(w / kSegmentColumns, 1, std::min(kMaxSegments, g.columns));
    std::size_t widest = 0;
    for (std::size_t s = 0; s < segments; ++s) {
        const std::size_t i0 = s * g.columns / segments, i1 = (s + 1) * g.columns / segments;
        widest = std::max(widest, std::min(w, i1 * g.stepX) - i0 * g.stepX);
    }
    SlotPool<RowBuffers>& pool = *ctx.rowPool;
    EachChunk(team, segments * g.rows, [&](std::size_t item0, std::size_t item1) {
        SlotPool<RowBuffers>::Lease lease(pool);
        RowBuffers& buffers = *lease;
        for (std::vector<float>* v : {&buffers.scratch, &buffers.weighted}) v->resize(w);
        buffers.residual.resize(3 * w);
        buffers.valid.resize(3 * w);
        buffers.squares.resize(w);
        buffers.counts.resize(w);
        buffers.shared.resize(3 * widest);
        buffers.own.resize(groups * kColumnSums * widest);
        std::vector<float>& scratch = buffers.scratch;
        std::vector<float>& residual = buffers.residual;
        std::vector<float>& valid = buffers.valid;
        std::vector<float>& weighted = buffers.weighted;
        std::vector<double>& shared = buffers.shared;
        std::vector<double>& own = buffers.own;
        std::vector<double>& squares = buffers.squares;
        std::vector<double>& counts = buffers.counts;
        // Row r of the log image less the global profile, and its validity,
        // in columns x0 .. x1 - 1 (indexed by column).
        auto residualRow = [&](std::size_t r, std::size_t x0, std::size_t x1, float* out,
                               float* ok) {
            // The next row's pixels on their way while this one is worked:
            // a segment is too short a run for the hardware to foresee.
            if (r + 1 < h) {
                const int* next = L.pixels + (r + 1) * w;
                for (std::size_t c = x0; c < x1; c += 16) __builtin_prefetch(next + c);
                if (L.values)
                    for (std::size_t c = x0; c < x1; c += 16)
                        __builtin_prefetch(&L.values[(r + 1) * w + c]);
            }
            const int* pixels = L.pixels + r * w;
            std::uint32_t q = steps.RowStart(r) + static_cast<std::uint32_t>(x0) * steps.step;
            const float lineKeep = fit.vertical ? 1.0f : keep[r];
            if (!trusts.empty()) {
                ResidualCodes(pixels, L.low, L.table.data(), trusts.data(), trustFrom, trustTo,
                              gain.data(), q, steps.step, fit.vertical ? keep.data() : nullptr,
                              lineKeep, x0, x1, out, ok);
                return;
            }
            const float* row = L.Row(r, scratch.data(), x0, x1);
            for (std::size_t c = x0; c < x1; ++c, q += steps.step) {
                out[c] = row[c] - gain[q >> (32 - 13)];
                const float trust = trustOf(pixels[c]);
                ok[c] = trust != 0.0f ? trust * lineKeep * (fit.vertical ? keep[c] : 1.0f) : 0.0f;
            }
        };
        // For horizontal lines rows r - 1, r, r + 1 (clamped) in turn in the
        // three slots: the gradient across them needs the neighbours.
        std::size_t ready = ~std::size_t{0};  // the last row computed
        std::size_t readySegment = ~std::size_t{0};
        auto slot = [&](std::size_t r) { return r % 3; };
        for (std::size_t item = item0; item < item1; ++item) {
            const std::size_t seg = item / g.rows, j = item % g.rows;
            if (seg != readySegment) ready = ~std::size_t{0};
            readySegment = seg;
            const std::size_t i0 = seg * g.columns / segments,
                              i1 = (seg + 1) * g.columns / segments;
            const std::size_t c0 = i0 * g.stepX, c1 = std::min(w, i1 * g.stepX);
            const std::size_t span = c1 - c0;
            // The residual also one column beyond each side: the gradient
            // across vertical lines reads the neighbours.
            const std::size_t x0 = c0 > 0 ? c0 - 1 : 0, x1 = std::min(w, c1 + 1);
            const std::size_t r0 = j * g.stepY, r1 = std::min(h, r0 + g.stepY);
            std::fill(shared.begin(), shared.end(), 0.0);
            std::fill(own.begin(), own.end(), 0.0);
            std::fill(squares.begin() + static_cast<std::ptrdiff_t>(c0),
                      squares.begin() + static_cast<std::ptrdiff_t>(c1), 0.0);
            std::fill(counts.begin() + static_cast<std::ptrdiff_t>(c0),
                      counts.begin() + static_cast<std::ptrdiff_t>(c1), 0.0);
            for (std::size_t r = r0; r < r1; ++r) {
                if (fit.vertical) {
                    residualRow(r, x0, x1, &residual[0], &valid[0]);
                } else {
                    const std::size_t first = r > 0 ? r - 1 : 0, last = std::min(h - 1, r + 1);
                    for (std::size_t t = first; t <= last; ++t)
                        if (ready == ~std::size_t{0} || t > ready) {
                            residualRow(t, c0, c1, &residual[slot(t) * w], &valid[slot(t) * w]);
                            ready = t;
                        }
                }
                const std::size_t at = fit.vertical ? 0 : slot(r);
                const float* mid = &residual[at * w];
                const float* midOk = &valid[at * w];
                const float *up = mid, *down = mid, *upOk = midOk, *downOk = midOk;
                if (!fit.vertical) {
                    if (r > 0) {
                        up = &residual[slot(r - 1) * w];
                        upOk = &valid[slot(r - 1) * w];
                    }
                    if (r + 1 < h) {
                        down = &residual[slot(r + 1) * w];
                        downOk = &valid[slot(r + 1) * w];
                    }
                }
                // The squared gradient across the lines at each pixel, and
                // whether it counts (a pixel without both neighbours gives
                // zeros, which leaves the sums exactly as skipping it), added
                // up per column; summed per block once the node row is done.
                std::size_t g0 = c0, g1 = c1;
                if (fit.vertical) {
                    g0 = std::max<std::size_t>(c0, 1);
                    g1 = std::min(c1, w - 1);
                    GradientSquares(mid, midOk, mid, midOk, midOk, g0, g1, 1, squares.data(),
                                    counts.data());
                } else if (up != mid && down != mid) {
                    GradientSquares(up, upOk, down, downOk, midOk, g0, g1, 0, squares.data(),
                                    counts.data());
                } else {
                    g1 = g0;
                }
                // What every line's fit shares, with the first row group's
                // own column sums, by the row's phasor; then the other groups'.
                {
                    const Phasor p = rowPhasors[r];
                    double* o = own.data();
                    AddSharedPhasorSums(midOk + c0, mid + c0, weighted.data() + c0, shared.data(),
                                        shared.data() + widest, shared.data() + 2 * widest, p.c,
                                        p.s, p.c2, p.s2, o + kColWc * widest, o + kColWs * widest,
                                        o + kColQc * widest, o + kColQs * widest,
                                        o + kColLc * widest, o + kColLs * widest, span);
                }
                for (std::size_t k = 1; k < groups; ++k) {
                    const Phasor p = rowPhasors[k * h + r];
                    AddRowPhasor(midOk + c0, weighted.data() + c0, p.c, p.s, p.c2, p.s2,
                                 &own[k * kColumnSums * widest], span, widest);
                }
            }
            // The node row's blocks from its columns.
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t b0 = i * g.stepX - c0, b1 = std::min(w, (i + 1) * g.stepX) - c0;
                double grad = 0.0, count = 0.0;
                for (std::size_t c = c0 + b0; c < c0 + b1; ++c) {
                    grad += squares[c];
                    count += counts[c];
                }
                gradient[j * g.columns + i] = grad;
                counted[j * g.columns + i] = count;
                double b[3] = {};
                for (std::size_t c = b0; c < b1; ++c)
                    for (std::size_t q = 0; q < 3; ++q) b[q] += shared[q * widest + c];
                for (std::size_t k = 0; k < fitted; ++k) {
                    // Each column's sums by its own phasor: sum w e^(i theta),
                    // sum w e^(2 i theta), sum w l e^(i theta).
                    const double* o = &own[(fit.vertical ? k % n : k) * kColumnSums * widest];
                    const Phasor* a = &columnPhasors[k * w + c0];
                    double zr = 0.0, zi = 0.0, qr = 0.0, qi = 0.0, lr = 0.0, li = 0.0;
                    for (std::size_t c = b0; c < b1; ++c) {
                        const double ac = a[c].c, as = a[c].s, a2c = a[c].c2, a2s = a[c].s2;
                        const double wc = o[kColWc * widest + c], ws = o[kColWs * widest + c];
                        const double vc = o[kColQc * widest + c], vs = o[kColQs * widest + c];
                        const double xc = o[kColLc * widest + c], xs = o[kColLs * widest + c];
                        zr += ac * wc - as * ws;
                        zi += ac * ws + as * wc;
                        qr += a2c * vc - a2s * vs;
                        qi += a2c * vs + a2s * vc;
                        lr += ac * xc - as * xs;
                        li += ac * xs + as * xc;
                    }
                    double* sum = &sums[k * kSums * nodes + j * g.columns + i];
                    sum[kW * nodes] = b[0];
                    sum[kW2 * nodes] = b[1];
                    sum[kL * nodes] = b[2];
                    sum[kC * nodes] = zr;
                    sum[kS * nodes] = zi;
                    sum[kCC * nodes] = 0.5 * (b[0] + qr);
                    sum[kSS * nodes] = 0.5 * (b[0] - qr);
                    sum[kCS * nodes] = 0.5 * qi;
                    sum[kLC * nodes] = lr;
                    sum[kLS * nodes] = li;
                }
            }
        }
    });
    // Edge weights: 1 / (1 + (e / (kEdgeRatio median e))^2) per block.
    std::vector<double> levels;
    std::vector<double> mean(nodes, 0.0);
    for (std::size_t i = 0; i < nodes; ++i)
        if (counted[i] > 0.0) {
            mean[i] = gradient[i] / counted[i];
            levels.push_back(mean[i]);
        }
    if (levels.empty()) return false;
    std::nth_element(levels.begin(),
                     levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    const double typical = std::max(levels[levels.size() / 2], 1e-30) * kEdgeRatio;
    // Weighted and demeaned node row by node row on the team; the largest
    // weight per node row (a maximum does not depend on the order).
    std::vector<double> rowMax(fitted * g.rows, 0.0);
    team.Run(fitted * g.rows, [&](std::size_t v0, std::size_t v1, std::size_t) {
        for (std::size_t v = v0; v < v1; ++v) {
            const std::size_t k = v / g.rows, j = v % g.rows;
            for (std::size_t i = j * g.columns; i < (j + 1) * g.columns; ++i) {
                const double ratio = mean[i] / typical, weight = 1.0 / (1.0 + ratio * ratio);
                double* at = &sums[k * kSums * nodes + i];
                double s[kSums];
                for (std::size_t q = 0; q < kSums; ++q) s[q] = at[q * nodes];
                for (std::size_t q = 0; q < kW2; ++q) s[q] *= weight;
                s[kW2] *= weight * weight;
                rowMax[v] = std::max(rowMax[v], s[kW]);
                Demean(s);
                for (std::size_t q = 0; q < kSums; ++q) at[q * nodes] = s[q];
            }
        }
    });
    const double maxW = *std::max_element(rowMax.begin(), rowMax.end());
    ctx.wFloor = 1e-3 * maxW;

    return true;
}

// The planes a line's fit smooths: every live one of the line's own sums,
// and of each partner's those that differ from the line's (the weights and
// their squares are the same pixels' for every line and partner: smoothed
// once). Entry: part (0 the line, 1 and 2 its partners) and sum.
struct PlaneJob {
    std::size_t part, q;
};

std::vector<PlaneJob> PlaneJobs() {
    std::vector<PlaneJob> jobs;
    for (std::size_t part = 0; part < 3; ++part)
        for (std::size_t q : kLive)
            if (part == 0 || (q != kW && q != kW2)) jobs.push_back({part, q});
    return jobs;
}

// Item i of a pass of `total` whose first `extra` items are long ones,
// placed instead `total / extra` apart, so that the team's chunks (runs of
// consecutive items) each get at most one of them: the item's place in the
// original order.
std::size_t Spread(std::size_t i, std::size_t total, std::size_t extra) {
    if (extra == 0) return i;
    const std::size_t spacing = std::max<std::size_t>(1, total / extra);
    if (i % spacing == 0 && i / spacing < extra) return i / spacing;
    return extra + i - std::min(extra, i / spacing + 1);
}

// Bands of the lattice for a pass that smooths along one axis: whole lines
// along it, cut across it, so that the pass spreads over the team. A band of
// columns keeps some 16 of them, so that its running sums down the rows have
// enough columns side by side.
struct Band {
    std::size_t i0, i1, j0, j1;  // columns and rows
    std::size_t Columns() const { return i1 - i0; }
    std::size_t Rows() const { return j1 - j0; }
    std::size_t Nodes() const { return Columns() * Rows(); }
};
constexpr std::size_t kMaxBands = 64;
std::size_t BandsFor(const Lattice& g, bool alongX) {
    return std::clamp<std::size_t>(alongX ? g.rows / 4 : g.columns / 16, 1, kMaxBands);
}
Band BandOf(const Lattice& g, bool alongX, std::size_t band, std::size_t bands) {
    if (alongX) return {0, g.columns, band * g.rows / bands, (band + 1) * g.rows / bands};
    return {band * g.columns / bands, (band + 1) * g.columns / bands, 0, g.rows};
}

// Scratch of one line's fit at every scale, kept from line to line.
struct LineScratch {
    LineScratch() : jobs(PlaneJobs()) {}
    void Reset(std::size_t nodes) {
        departure.Reset(kScaleCount * kScaleCount * nodes);
        noise.Reset(kScaleCount * kScaleCount * nodes);
        nullNoise.Reset(kScaleCount * kScaleCount * nodes);
        lowPower.Reset(kScaleCount * kScaleCount * nodes);
        highPower.Reset(kScaleCount * kScaleCount * nodes);
        across.Reset(kScaleCount * jobs.size() * nodes);
    }
    // Written in full by SolveNode before they are read: left uninitialised
    // (zeroing them would cost as much as the fits).
    Scratch<std::complex<double>> departure;
    Scratch<double> noise;
    // Of every scale: the partner above's model noise, the partners' squared
    // departures below and above (the one below becomes the partners' mean
    // power nearby).
    Scratch<double> nullNoise, lowPower, highPower;
    std::vector<PlaneJob> jobs;
    // Each job's plane smoothed across at each width.
    Scratch<double> across;
    BufferPool pool;
};

// The local fit's large work arrays (at 4000 x 4000 some 52 MB and 15 MB
// more per line), kept from one call to the next of the same or a
// smaller lattice: a fresh call would fault every page in anew, zeroed by
// the kernel, many threads at once, at a cost near the fit's own. One area
// at a time is kept, at most kKeepBytes of it and none under an
// address-space limit (its room may be what the next call lacks); a call
// takes the kept area for itself while it runs (another one running
// meanwhile makes its own), and puts it back when done; a call refused
// for memory frees what was kept and tries once more.
struct WorkArea {
    Scratch<double> sums;
    SlotPool<RowBuffers> rowPool;
    std::vector<double> gradient, counted;
    LineScratch line;
    void Reset(std::size_t sumCount, std::size_t nodes) {
        sums.Reset(sumCount);
        line.Reset(nodes);
    }
    // f on each large array: the one list of them.
    template <typename F>
    void EachArray(F&& f) {
        EachArrayOf(*this, f);
    }
    template <typename F>
    void EachArray(F&& f) const {
        EachArrayOf(*this, f);
    }
    template <typename Area, typename F>
    static void EachArrayOf(Area& a, F& f) {
        f(a.sums);
        f(a.line.departure);
        f(a.line.noise);
        f(a.line.nullNoise);
        f(a.line.lowPower);
        f(a.line.highPower);
        f(a.line.across);
    }
    void Release() {
        EachArray([](auto& a) { a.Release(); });
    }
    std::size_t Bytes() const {
        std::size_t bytes = 0;
        EachArray([&bytes](const auto& a) { bytes += a.Bytes(); });
        return bytes;
    }
    void Park() {
        EachArray([](auto& a) { a.Park(); });
    }
};
constexpr std::size_t kKeepBytes = std::size_t{160} << 20;

std::mutex keptLock;
std::unique_ptr<WorkArea>& KeptArea() {
    static std::unique_ptr<WorkArea> kept;  // freed at exit or unload
    return kept;
}

std::unique_ptr<WorkArea> TakeArea() {
    std::unique_ptr<WorkArea> area;
    {
        const std::lock_guard<std::mutex> lock(keptLock);
        area = std::move(KeptArea());
    }
    if (area && quellmark::AddressSpaceLimited()) area.reset();
    return area ? std::move(area) : std::make_unique<WorkArea>();
}

void DropKeptArea() {
    std::unique_ptr<WorkArea> area;
    const std::lock_guard<std::mutex> lock(keptLock);
    area = std::move(KeptArea());  // freed outside the lock
}

// Puts an area back; it is freed if one is kept already (by a call that ran
// beside this one), if it is too large, or under an address-space limit.
void ParkArea(std::unique_ptr<WorkArea> area) {
    if (!area || area->Bytes() > kKeepBytes || quellmark::AddressSpaceLimited()) return;
    area->Park();
    const std::lock_guard<std::mutex> lock(keptLock);
    if (!KeptArea()) KeptArea() = std::move(area);
}

// Returns the area to the kept slot when the fit ends, also by an exception.
class AreaLease {
public:
    AreaLease() : area_(TakeArea()) {}
    ~AreaLease() { ParkArea(std::move(area_)); }
    AreaLease(const AreaLease&) = delete;
    AreaLease& operator=(const AreaLease&) = delete;
    WorkArea& operator*() { return *area_; }
    WorkArea* operator->() { return area_.get(); }

private:
    std::unique_ptr<WorkArea> area_;
};

// 2. - 5. Line k's field; false when it departs nowhere.
bool FitLine(LocalFit& ctx, std::size_t k, LineScratch& scratch, LineField* out,
             std::complex<double>* wholeOut) {
    const GlobalFit& fit = ctx.fit;
    BandTeam& team = ctx.team;
    const std::vector<GridLine>& lines = ctx.lines;
    const std::size_t n = lines.size();
    const Lattice& g = ctx.g;
    const std::size_t nodes = g.Nodes(), cols = g.columns;
    const std::vector<bool>& real = ctx.real;
    const std::vector<std::uint32_t>& nullShift = ctx.nullShift;
    const Scratch<double>& sums = ctx.sums;
    const double wFloor = ctx.wFloor;
    const std::size_t scales = kScaleCount * kScaleCount;
    // Plane q of fitted line `at` (k, n + k, 2 n + k: the line and its partners).
    auto plane = [&](std::size_t at, std::size_t q) { return &sums[(at * kSums + q) * nodes]; };
    const double* weightOf = plane(k, kW);
    Scratch<std::complex<double>>& departure = scratch.departure;
    Scratch<double>& noise = scratch.noise;
    Scratch<double>& nullNoise = scratch.nullNoise;
    Scratch<double>& lowPower = scratch.lowPower;
    Scratch<double>& highPower = scratch.highPower;
    const GridLine& line = lines[k];
    const double density = fit.density(line.fx, line.fy);
    // 2. Every scale: across first (x for vertical lines), then along;
    // the null partners' the same way. Every plane across at every width, in
    // bands of whole lattice lines; then per width across and band along,
    // every plane along at every width, with the fits at each of the band's
    // nodes. The noise of the partner above is the one kept (both partners'
    // model noise are alike); the one below's goes nowhere.
    const std::vector<PlaneJob>& jobs = scratch.jobs;
    const std::size_t planeJobs = jobs.size();
    // Where job j's plane q of part `part` is (the shared ones in part 0's).
    std::size_t jobOf[3][kSums];
    for (std::size_t j = 0; j < planeJobs; ++j) jobOf[jobs[j].part][jobs[j].q] = j;
    for (std::size_t part = 1; part < 3; ++part) {
        jobOf[part][kW] = jobOf[0][kW];
        jobOf[part][kW2] = jobOf[0][kW2];
    }
    Scratch<double>& across = scratch.across;
    const bool acrossX = fit.vertical;
    const std::size_t bandsA = BandsFor(g, acrossX), bandsB = BandsFor(g, !acrossX);
    const double* partnerWeight = plane(n + k, kW);
    // The noise power at each node of scale a b: the model's (from the
    // anatomy's density), scaled to what the null partner shows over the
    // image, and no less than the partner's power nearby (the geometric mean
    // of both partners' mean power over the nodes around).
    auto scaleNoise = [&](std::size_t s) {
        double* low = &lowPower[s * nodes];
        double* high = &highPower[s * nodes];
        const double* model = &nullNoise[s * nodes];
        BufferPool::Lease buffers(scratch.pool);
        std::vector<double>& box = buffers->low;
        if (box.size() < nodes) box.resize(nodes);
        for (double* power : {low, high}) {
            NearbyAlongX(power, g, 0, g.rows, buffers->prefix);
            NearbyAlongY(power, g, 0, g.columns, box.data(), buffers->prefix);
            std::copy(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(nodes), power);
        }
        double measured = 0.0, modelled = 0.0;
        for (std::size_t i = 0; i < nodes; ++i) {
            low[i] = std::sqrt(low[i] * high[i]);
            if (std::isfinite(model[i])) {
                const double wi = partnerWeight[i];
                measured += wi * low[i];
                modelled += wi * model[i];
            }
        }
        const double ratio = modelled > 0.0 ? std::max(1.0, measured / modelled) : 1.0;
        for (std::size_t i = 0; i < nodes; ++i)
            if (std::isfinite(noise[s * nodes + i]))
                noise[s * nodes + i] = std::max(ratio * noise[s * nodes + i], low[i]);
    };
    // The whole image's sums of the line and its partners, node by node in
    // order, each part on a worker of its own beside the first smoothing.
    std::vector<double> total(3 * kSums, 0.0);
    // Every plane across, band by band, at every width (beside the whole
    // image's sums, on a worker each, first since they take longest).
    double squaresScale[kScaleCount];
    for (std::size_t a = 0; a < kScaleCount; ++a) squaresScale[a] = SquaresScale(kScales[a]);
    const std::size_t extra = 3, acrossItems = planeJobs * bandsA;
    EachItem(team, extra + acrossItems, [&](std::size_t place) {
        std::size_t item = Spread(place, extra + acrossItems, extra);
        if (item < extra) {
            const double* from[kSums];
            for (std::size_t q = 0; q < kSums; ++q) from[q] = plane(item * n + k, q);
            double* to = &total[item * kSums];
            for (std::size_t i = 0; i < nodes; ++i)
                for (std::size_t q = 0; q < kSums; ++q) to[q] += from[q][i];
            return;
        }
        item -= extra;
        const std::size_t band = item % bandsA, j = item / bandsA;
        const Band r = BandOf(g, acrossX, band, bandsA);
        const std::size_t offset = r.j0 * cols + r.i0;
        BufferPool::Lease buffers(scratch.pool);
        std::vector<double>& running = buffers->prefix;
        const bool direct = (acrossX ? r.Columns() : r.Rows()) < kRunningFrom;
        const std::size_t need = direct ? SmoothBoxesPrefix(r.Columns(), r.Rows(), acrossX)
                                        : SmoothPrefixSize(r.Columns(), r.Rows(), acrossX);
        if (running.size() < need) running.resize(need);
        const double* from = plane(jobs[j].part * n + k, jobs[j].q) + offset;
        if (!direct) SmoothPrefix(from, cols, r.Columns(), r.Rows(), acrossX, running.data());
        const bool squares = jobs[j].q == kW2;
        for (std::size_t a = 0; a < kScaleCount; ++a) {
            double* to = &across[(a * planeJobs + j) * nodes] + offset;
            const double scale = squares ? squaresScale[a] : 1.0;
            if (direct)
                SmoothBoxes(from, cols, to, cols, r.Columns(), r.Rows(), kScales[a], acrossX, scale,
                            running.data());
            else
                SmoothWidth(running.data(), from, cols, r.Columns(), r.Rows(), acrossX, kScales[a],
                            scale, to, cols);
        }
    });
    // Then per width across and band along: every plane's running sums
    // along, and from them each width along and the fits at the band's
    // nodes.
    EachItem(team, kScaleCount * bandsB, [&](std::size_t item) {
        const std::size_t band = item % bandsB, a = item / bandsB;
        const Band r = BandOf(g, !acrossX, band, bandsB);
        const std::size_t offset = r.j0 * cols + r.i0, size = r.Nodes(), nc = r.Columns();
        BufferPool::Lease buffers(scratch.pool);
        const bool direct = (acrossX ? r.Rows() : nc) < kRunningFrom;
        const std::size_t runSize = direct ? SmoothBoxesPrefix(nc, r.Rows(), !acrossX)
                                           : SmoothPrefixSize(nc, r.Rows(), !acrossX);
        std::vector<double>& running = buffers->planes;
        if (running.size() < planeJobs * runSize) running.resize(planeJobs * runSize);
        std::vector<double>& both = buffers->high;
        if (both.size() < planeJobs * size) both.resize(planeJobs * size);
        std::vector<double>& solved = buffers->low;
        if (solved.size() < 4 * size) solved.resize(4 * size);
        if (!direct)
            for (std::size_t j = 0; j < planeJobs; ++j)
                SmoothPrefix(&across[(a * planeJobs + j) * nodes] + offset, cols, nc, r.Rows(),
                             !acrossX, &running[j * runSize]);
        for (std::size_t b = 0; b < kScaleCount; ++b) {
            for (std::size_t j = 0; j < planeJobs; ++j) {
                const double* from = &across[(a * planeJobs + j) * nodes] + offset;
                const double scale = jobs[j].q == kW2 ? squaresScale[b] : 1.0;
                if (direct)
                    SmoothBoxes(from, cols, &both[j * size], nc, nc, r.Rows(), kScales[b], !acrossX,
                                scale, &running[0]);
                else
                    SmoothWidth(&running[j * runSize], from, cols, nc, r.Rows(), !acrossX,
                                kScales[b], scale, &both[j * size], nc);
            }
            const std::size_t s = a * kScaleCount + b;
            double *re = &solved[0], *im = &solved[size], *v = &solved[2 * size];
            double* spreads = &solved[3 * size];
            {
                const double* pw = &both[jobOf[0][kW] * size];
                const double* pw2 = &both[jobOf[0][kW2] * size];
                for (std::size_t t = 0; t < size; ++t) spreads[t] = pw2[t] / pw[t];
            }
            for (std::size_t part = 0; part < 3; ++part) {
                const double* at[kSums] = {};
                for (std::size_t q : kLive) at[q] = &both[jobOf[part][q] * size];
                SolveNodes(at, spreads, size, real[k], density, wFloor, re, im, v);
                // Into the lattice, band row by band row.
                for (std::size_t jj = 0; jj < r.Rows(); ++jj) {
                    const std::size_t t0 = jj * nc, i0 = s * nodes + offset + jj * cols;
                    const double *rr = re + t0, *ri = im + t0, *rv = v + t0;
                    if (part == 0) {
                        for (std::size_t ii = 0; ii < nc; ++ii) {
                            departure[i0 + ii] = std::complex<double>(rr[ii], ri[ii]);
                            noise[i0 + ii] = rv[ii];
                        }
                    } else if (part == 1) {
                        for (std::size_t ii = 0; ii < nc; ++ii)
                            lowPower[i0 + ii] = std::norm(std::complex<double>(rr[ii], ri[ii]));
                    } else {
                        for (std::size_t ii = 0; ii < nc; ++ii) {
                            highPower[i0 + ii] = std::norm(std::complex<double>(rr[ii], ri[ii]));
                            nullNoise[i0 + ii] = rv[ii];
                        }
                    }
                }
            }
        }
    });
    EachItem(team, scales, [&](std::size_t s) { scaleNoise(s); });
    // The nodes' own weight, for averages over the image.
    auto average = [&](auto value) {
        double sum = 0.0, weight = 0.0;
        for (std::size_t i = 0; i < nodes; ++i) {
            const double wi = weightOf[i];
            if (!(wi > 0.0) || !std::isfinite(noise[i])) continue;
            const double v = value(i);
            if (!std::isfinite(v)) continue;
            sum += wi * v;
            weight += wi;
        }
        return weight > 0.0 ? sum / weight : 0.0;
    };
    // Each scale's mean noise, and how far it departs from every finer one:
    // a scale agrees when it departs from all of them by less than
    // kAgreement times their noise. A worker takes a scale and up to
    // kPairsAtOnce of its finer ones (the first also the noise) in one pass
    // over the nodes; each mean sums its nodes in order, as alone.
    struct AgreementItem {
        std::size_t s = 0, count = 0;
        std::size_t finer[kPairsAtOnce] = {};
    };
    std::vector<AgreementItem> agreementItems;
    for (std::size_t s = 0; s < scales; ++s) {
        AgreementItem item;
        item.s = s;
        agreementItems.push_back(item);  // its noise, and the first finer ones
        for (std::size_t f = 0; f < scales; ++f) {
            if (f == s || f / kScaleCount > s / kScaleCount || f % kScaleCount > s % kScaleCount)
                continue;
            if (agreementItems.back().count == kPairsAtOnce) agreementItems.push_back(item);
            AgreementItem& last = agreementItems.back();
            last.finer[last.count++] = f;
        }
    }
    std::vector<double> meanNoise(scales), apart(scales * scales, 0.0);
    EachItem(team, agreementItems.size(), [&](std::size_t at) {
        const AgreementItem& item = agreementItems[at];
        const std::size_t s = item.s, count = item.count;
        const bool first = at == 0 || agreementItems[at - 1].s != s;
        // Entry 0 the noise, 1 + m the departure from finer[m].
        double sum[1 + kPairsAtOnce] = {}, weight[1 + kPairsAtOnce] = {};
        const std::complex<double>* own = &departure[s * nodes];
        const double* ownNoise = &noise[s * nodes];
        for (std::size_t i = 0; i < nodes; ++i) {
            const double wi = weightOf[i];
            if (!(wi > 0.0) || !std::isfinite(noise[i])) continue;
            const double v = ownNoise[i];
            if (first && std::isfinite(v)) {
                sum[0] += wi * v;
                weight[0] += wi;
            }
            for (std::size_t m = 0; m < count; ++m) {
                const double d = std::norm(own[i] - departure[item.finer[m] * nodes + i]);
                if (!std::isfinite(d)) continue;
                sum[1 + m] += wi * d;
                weight[1 + m] += wi;
            }
        }
        if (first) meanNoise[s] = weight[0] > 0.0 ? sum[0] / weight[0] : 0.0;
        for (std::size_t m = 0; m < count; ++m)
            apart[s * scales + item.finer[m]] =
                weight[1 + m] > 0.0 ? sum[1 + m] / weight[1 + m] : 0.0;
    });
    std::vector<char> agreeing(scales, 1);
    for (std::size_t s = 0; s < scales; ++s)
        for (std::size_t f = 0; f < scales; ++f) {
            const std::size_t a = s / kScaleCount, b = s % kScaleCount;
            const std::size_t fa = f / kScaleCount, fb = f % kScaleCount;
            if (f == s || fa > a || fb > b) continue;
            if (!(apart[s * scales + f] <= kAgreement * meanNoise[f])) agreeing[s] = 0;
        }
    std::size_t chosen = 0;
    double chosenNoise = HUGE_VAL;
    for (std::size_t s = 0; s < scales; ++s)
        if (agreeing[s] && meanNoise[s] < chosenNoise) {
            chosen = s;
            chosenNoise = meanNoise[s];
        }
    // The whole image's departure from the same demeaned sums: where the
    // profile's fold was pulled by background, edges or rounding, the
    // block-wise fit is the truer one everywhere. Kept when it stands
    // clear of its noise (the null partners' own whole-image values).
    const std::complex<double> global = std::polar(line.amplitude, -line.phase);
    std::complex<double> whole = 0.0;
    {
        std::complex<double> low = 0.0, high = 0.0;
        double modelled = 0.0, unused = 0.0;
        SolveNode(&total[0], real[k], density, 0.0, &whole, &modelled);
        SolveNode(&total[kSums], real[k], density, 0.0, &low, &unused);
        SolveNode(&total[2 * kSums], real[k], density, 0.0, &high, &unused);
        // Both partners alike, their geometric mean; one far above the other
        // (among the anatomy's strong low frequencies, or on a line's
        // leakage), the quieter one.
        const double quiet = std::min(std::norm(low), std::norm(high)),
                     loud = std::max(std::norm(low), std::norm(high));
        const double partners = loud > kPartnersApart * quiet ? quiet : std::sqrt(quiet * loud);
        const double noiseWhole = std::max(modelled, partners);
        // A line with no clear place for its partners (a grid with many
        // lines, such as 31 / 10 px) has only the model's noise to go by:
        // its block-wise value is then taken only where it lowers the line,
        // since what pulls a fold (the anatomy at a weak line's frequency,
        // seen against a collimated or clipped border) adds to it; otherwise
        // the fold's value stands, as before.
        if (nullShift[k] == 0) {
            if (!(std::norm(whole) > kWholeSignificance * modelled &&
                  std::norm(global + whole) < std::norm(global)))
                whole = 0.0;
        } else if (!(std::norm(whole) > kWholeSignificance * noiseWhole)) {
            whole = 0.0;
        }
    }
    *wholeOut = whole;
    // 3. Kept only when it stands above its noise.
    const double power =
        average([&](std::size_t i) { return std::norm(departure[chosen * nodes + i] - whole); });
    const bool low = std::fabs(fit.vertical ? line.fx : line.fy) < kFieldLowest;
    const bool varies =
        nullShift[k] != 0 && !low && power - chosenNoise > kFieldSignificance * chosenNoise;
    const double bound = std::min(
        kMaxAmplitude, kLocalGrowth * std::max(std::abs(global), std::abs(global + whole)));
    LineField field;
    field.order = line.order;
    field.columns = g.columns;
    field.rows = g.rows;
    field.stepX = g.stepX;
    field.stepY = g.stepY;
    field.values.assign(nodes, std::complex<float>(0.0f, 0.0f));
    // Node row by node row on the team (each node by itself).
    std::vector<char> rowAny(g.rows, 0);
    EachItem(team, g.rows, [&](std::size_t j) {
        for (std::size_t i = j * g.columns; i < (j + 1) * g.columns; ++i) {
            std::complex<double> d = 0.0;
            if (varies && std::isfinite(noise[chosen * nodes + i])) {
                d = departure[chosen * nodes + i] - whole;
                const double p = std::norm(d);
                d *= p > 0.0 ? std::max(0.0, 1.0 - noise[chosen * nodes + i] / p) : 0.0;
            }
            d += whole;
            // 4. Bounded, absolutely and against the line's own size over
            // the image: no scatter, ramp or LUT makes a line locally many
            // times what it is on average, but anatomy or an edge at a weak
            // line's frequency (a folded harmonic far down among the low
            // frequencies) would.
            std::complex<double> model = global + d;
            if (std::abs(model) > bound) model *= bound / std::abs(model);
            // 5. The safety net against the input's own line here.
            const std::size_t safe = kSafetyScale * kScaleCount + kSafetyScale;
            if (std::isfinite(noise[safe * nodes + i]) && std::norm(model) > 0.0) {
                const std::complex<double> input = global + departure[safe * nodes + i];
                const double along = (input * std::conj(model)).real(), size = std::abs(model);
                if (along < 0.5 * size * size - size * std::sqrt(noise[safe * nodes + i]))
                    model *= std::clamp(along / (size * size), 0.0, 1.0);
            }
            d = model - global;
            if (d != 0.0) rowAny[j] = 1;
            field.values[i] =
                std::complex<float>(static_cast<float>(d.real()), static_cast<float>(d.imag()));
        }
    });
    const bool any = std::find(rowAny.begin(), rowAny.end(), 1) != rowAny.end();
    if (!any) return false;
    *out = std::move(field);
    return true;
}

}  // namespace

// Gathers from a table: one plain build serves the fit and the removal.
void LookUpSines(const float* __restrict cosine, const float* __restrict sine, std::uint32_t q,
                 std::uint32_t step, float* __restrict co, float* __restrict si, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c, q += step) {
        co[c] = cosine[q >> kSineTableShift];
        si[c] = sine[q >> kSineTableShift];
    }
}

std::vector<LineField> FitLocalFields(const LogImage& L, const GlobalFit& fit, BandTeam& team,
                                      std::vector<std::pair<int, std::complex<double>>>* wholes) {
    wholes->clear();
    AreaLease area;
    LocalFit ctx{L,
                 fit,
                 team,
                 {},
                 {},
                 {},
                 {},
                 {},
                 {},
                 area->sums,
                 &area->rowPool,
                 area->gradient,
                 area->counted};
    // Lines below kLocalShare of the strongest one's amplitude keep the
    // global fit alone: whatever they depart by is below what matters, and
    // each line costs a share of a pass over the image.
    double top = 0.0;
    for (const GridLine& line : *fit.lines) top = std::max(top, line.amplitude);
    for (const GridLine& line : *fit.lines)
        if (line.amplitude >= kLocalShare * top) ctx.lines.push_back(line);
    const std::size_t n = ctx.lines.size();
    if (n == 0) return {};
    Lattice& g = ctx.g;
    g.stepX = fit.vertical ? kAcrossStep : kAlongStep;
    g.stepY = fit.vertical ? kAlongStep : kAcrossStep;
    g.columns = (L.width + g.stepX - 1) / g.stepX;
    g.rows = (L.height + g.stepY - 1) / g.stepY;
    if (g.columns < 2 || g.rows < 2) return {};
    ctx.real.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double across = fit.vertical ? ctx.lines[k].fx : ctx.lines[k].fy;
        ctx.real[k] = 0.5 - std::fabs(across) < kNyquistBand;
    }
    PlaceNulls(ctx);
    // The large arrays sized before any pass; refused for memory, once
    // more without what another call kept.
    const std::size_t sumCount = 3 * n * g.Nodes() * kSums;
    try {
        area->Reset(sumCount, g.Nodes());
    } catch (const std::bad_alloc&) {
        area->Release();
        DropKeptArea();
        area->Reset(sumCount, g.Nodes());
    }
    if (!BlockSums(ctx)) return {};
    // The lines one by one, each one's steps over the lattice shared out
    // on the team.
    std::vector<LineField> fields;
    LineScratch& scratch = area->line;
    for (std::size_t k = 0; k < n; ++k) {
        LineField field;
        std::complex<double> whole = 0.0;
        if (FitLine(ctx, k, scratch, &field, &whole)) fields.push_back(std::move(field));
        if (whole != 0.0) wholes->emplace_back(ctx.lines[k].order, whole);
    }
    return fields;
}

}  // namespace quellmark_harmonic
