// Removing a found grid: each pixel's distance from the estimate's base is
// multiplied by the correction at the pixel's grid phase (linear
// interpolation in a table of kTableSize steps over one period, far finer
// than any harmonic the fit keeps) and by each varying line's local
// departure from it. The phase is a 32-bit fraction, exact at each row's
// start and stepped along the row, as the finding computes it. GridFactors
// computes the factors a row at a time, so that integer images (rounded and
// saturated here) and the interface's floating-point ones (kept in floating
// point there) share one removal.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "harmonic/harmonic.h"
#include "harmonic/local_fit.h"

namespace quellmark_harmonic {
namespace {

constexpr std::size_t kSineTable = 4096;  // 2^12 entries over one cycle
constexpr int kShift = 32 - 13;           // 2^13 = kTableSize
static_assert(kTableSize == 8192, "kShift gives the table entry");
constexpr float kFraction = 1.0f / (1u << kShift);
// The largest log gain the fields may reach (ExpSmall's range, with room):
// a fit's departures are bounded far below it, so only a corrupt estimate
// is refused.
constexpr double kMaxLogGain = 600.0;
// Log gains within this bound (a field's departures are mostly a few
// hundredths) take e^x from its Taylor series alone: to x^10 the rest stays
// below 2e-21, far under a double's last place, so it agrees with ExpSmall
// to rounding at half the cost.
constexpr double kSmallLogGain = 1.0 / 16.0;

struct SineTables {
    std::vector<float> cosine, sine;
};

const SineTables& Sines() {
    static const SineTables tables = [] {
        SineTables t;
        t.cosine.resize(kSineTable);
        t.sine.resize(kSineTable);
        for (std::size_t i = 0; i < kSineTable; ++i) {
            const double angle = 2.0 * 3.14159265358979323846 * static_cast<double>(i) / kSineTable;
            t.cosine[i] = static_cast<float>(std::cos(angle));
            t.sine[i] = static_cast<float>(std::sin(angle));
        }
        return t;
    }();
    return tables;
}

// The row loops below are built for AVX-512, for AVX2 and for any x86-64,
// and the processor picks the widest it has at load time; floating-point
// contraction is off, so every build gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUELLMARK_REMOVAL_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QUELLMARK_REMOVAL_KERNEL
#endif

// A field's share of the log gain over columns where it lies between the
// same nodes a and b: out += Re((a + t (b - a)) (co + i si)).
QUELLMARK_REMOVAL_KERNEL void AddField(std::complex<float> a, std::complex<float> b,
                                       const float* __restrict toRight, const float* __restrict co,
                                       const float* __restrict si, float* __restrict out,
                                       std::size_t n) {
    const float ar = a.real(), ai = a.imag(), dr = b.real() - ar, di = b.imag() - ai;
    for (std::size_t c = 0; c < n; ++c) {
        const float re = ar + toRight[c] * dr;
        const float im = ai + toRight[c] * di;
        out[c] += re * co[c] - im * si[c];
    }
}

// e^x for the small exponents of a log gain (|x| <= kMaxLogGain, where the
// scaling below stays a normal number), within an ulp of the library's exp (and the same bits on
// every x86-64 machine), without a call per pixel: x = n ln 2 + t with |t| <= ln 2 / 2 (n rounded
// by the 1.5 2^52 shift, ln 2 split in two so that n ln 2 is exact), e^t by
// its Taylor series to t^13 (the rest below 2e-16 of it), 2^n put into the
// exponent field. Branch-free, so that the loop over a row vectorises (about
// twice the library's speed).
inline double ExpSmall(double x) {
    constexpr double kLog2e = 1.4426950408889634074;
    constexpr double kLn2High = 6.93147180369123816490e-01;  // 32 bits of ln 2
    constexpr double kLn2Low = 1.90821492927058770002e-10;   // the rest
    constexpr double kShifter = 6755399441055744.0;          // 1.5 2^52
    const double shifted = x * kLog2e + kShifter;
    const double n = shifted - kShifter;
    const double t = (x - n * kLn2High) - n * kLn2Low;
    double p = 1.0 / 6227020800.0;  // 1 / 13!
    p = p * t + 1.0 / 479001600.0;
    p = p * t + 1.0 / 39916800.0;
    p = p * t + 1.0 / 3628800.0;
    p = p * t + 1.0 / 362880.0;
    p = p * t + 1.0 / 40320.0;
    p = p * t + 1.0 / 5040.0;
    p = p * t + 1.0 / 720.0;
    p = p * t + 1.0 / 120.0;
    p = p * t + 1.0 / 24.0;
    p = p * t + 1.0 / 6.0;
    p = p * t + 0.5;
    p = p * t + 1.0;
    p = p * t + 1.0;
    // The shifter's low bits hold n (two's complement): 2^n from them.
    std::uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const std::uint64_t scaleBits = (bits + 1023u) << 52;
    double scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return p * scale;
}

// e^x for |x| <= kSmallLogGain: its Taylor series to x^10, branch-free.
inline double ExpTiny(double x) {
    double p = 1.0 / 3628800.0;  // 1 / 10!
    p = p * x + 1.0 / 362880.0;
    p = p * x + 1.0 / 40320.0;
    p = p * x + 1.0 / 5040.0;
    p = p * x + 1.0 / 720.0;
    p = p * x + 1.0 / 120.0;
    p = p * x + 1.0 / 24.0;
    p = p * x + 1.0 / 6.0;
    p = p * x + 0.5;
    p = p * x + 1.0;
    p = p * x + 1.0;
    return p;
}

// factors = e^-logGain (every |logGain| <= kSmallLogGain when small), then
// times the table at each column's phase (from q0 on, by steps of step).
QUELLMARK_REMOVAL_KERNEL void ExpTimesTable(const float* __restrict logGain,
                                            const float* __restrict table, std::uint32_t q0,
                                            std::uint32_t step, bool small,
                                            double* __restrict factors, std::size_t n) {
    if (small)
        for (std::size_t c = 0; c < n; ++c) factors[c] = ExpTiny(-static_cast<double>(logGain[c]));
    else
        for (std::size_t c = 0; c < n; ++c) factors[c] = ExpSmall(-static_cast<double>(logGain[c]));
    std::uint32_t q = q0;
    for (std::size_t c = 0; c < n; ++c, q += step) {
        const std::uint32_t i = q >> kShift;
        const float t = static_cast<float>(q & ((1u << kShift) - 1)) * kFraction;
        factors[c] = (table[i] + t * (table[i + 1] - table[i])) * factors[c];
    }
}

// row[c] = the value base + (row[c] - base) factors[c], clamped to
// [low, high] and rounded to nearest, for a range of fewer than 2^31 - 1
// steps (every stored sample type's): the offset from low then fits an int
// and the conversion vectorises, with the same result as in 64 bits.
QUELLMARK_REMOVAL_KERNEL void WriteRow(int* __restrict row, const double* __restrict factors,
                                       std::size_t n, double base, int low, double lowest,
                                       double highest) {
    for (std::size_t c = 0; c < n; ++c) {
        const double value = base + (static_cast<double>(row[c]) - base) * factors[c];
        row[c] = low + static_cast<int>(std::clamp(value, lowest, highest) - lowest + 0.5);
    }
}

std::uint32_t RowStart(double fy, std::size_t r) {
    double start = fy * static_cast<double>(r);
    start -= std::floor(start);
    return static_cast<std::uint32_t>(std::min(start * 4294967296.0, 4294967295.0));
}

// A clipped pixel's corrected value is only a lower bound: the detector
// stopped at the clipping level wherever the grid's bright phases would have
// lifted the value beyond it. Its grid-free value is taken from its
// nearest unclipped neighbours across the lines, within a period (the
// grid's dark phases, which the clip did not reach, corrected exactly),
// interpolated between the two sides and kept between
// that bound and the clipping level; with none (a region saturated at every
// phase) it stays at the larger of the two. Only clipped pixels are written
// and only unclipped ones read, so the rows can go in any order.
void FillClipped(int* pixels, std::size_t width, std::size_t height, double clip,
                 const std::vector<unsigned char>& clippedAt, const GridEstimate& estimate,
                 BandTeam& team) {
    const std::ptrdiff_t reach =
        static_cast<std::ptrdiff_t>(std::clamp(std::ceil(estimate.period), 2.0, 10.0));
    const bool acrossX = estimate.verticalLines;
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width),
                         h = static_cast<std::ptrdiff_t>(height);
    team.Run(height, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t c = 0; c < width; ++c) {
                const std::size_t at = r * width + c;
                if (!clippedAt[at]) continue;
                // The nearest unclipped pixel on either side, interpolated
                // linearly between them (a level's slope kept).
                double side[2] = {0.0, 0.0}, distance[2] = {0.0, 0.0};
                for (int k = 0; k < 2; ++k)
                    for (std::ptrdiff_t d = 1; d <= reach; ++d) {
                        const std::ptrdiff_t step = k == 0 ? -d : d;
                        const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(c) +
                                                 (acrossX ? step : 0),
                                             y = static_cast<std::ptrdiff_t>(r) +
                                                 (acrossX ? 0 : step);
                        if (x < 0 || x >= w || y < 0 || y >= h) break;
                        const std::size_t n =
                            static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
                        if (clippedAt[n]) continue;
                        side[k] = pixels[n];
                        distance[k] = static_cast<double>(d);
                        break;
                    }
                double sum = 0.0, count = 0.0;
                if (distance[0] > 0.0 && distance[1] > 0.0) {
                    sum = (side[0] * distance[1] + side[1] * distance[0]) /
                          (distance[0] + distance[1]);
                    count = 1.0;
                } else if (distance[0] > 0.0 || distance[1] > 0.0) {
                    sum = distance[0] > 0.0 ? side[0] : side[1];
                    count = 1.0;
                }
                const double bound = pixels[at], top = std::max(bound, clip);
                const double value = count > 0.0 ? std::clamp(sum / count, bound, top) : top;
                // Between two values of the image's range: no saturation needed.
                pixels[at] = static_cast<int>(std::lround(value));
            }
    });
}

}  // namespace

GridFactors::GridFactors(const GridEstimate& estimate, std::size_t width, bool withLogs)
    : estimate_(estimate), width_(width) {
    if (!estimate.found || estimate.correction.size() != kTableSize + 1) return;
    // The log gain at a pixel is at most the sum over the fields of their
    // largest |re| + |im| (an interpolation stays within its nodes).
    double reach = 0.0;
    for (const LineField& f : estimate.fields) {
        if (f.columns == 0 || f.rows == 0 || f.stepX == 0 || f.stepY == 0 ||
            f.values.size() != f.columns * f.rows)
            return;
        double most = 0.0;
        for (const std::complex<float>& v : f.values) {
            const double size =
                std::fabs(static_cast<double>(v.real())) + std::fabs(static_cast<double>(v.imag()));
            if (!(size <= kMaxLogGain)) return;  // NaN too
            most = std::max(most, size);
        }
        reach += most;
    }
    if (!(reach <= kMaxLogGain)) return;
    // The fields' sum is rounded in single precision: a little room.
    smallGain_ = reach <= kSmallLogGain * (1.0 - 1e-5);
    const double fx = estimate.fx - std::floor(estimate.fx + 0.5);
    step_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(fx * 4294967296.0)));
    const std::size_t lines = estimate.fields.size();
    left_.assign(lines, std::vector<std::uint32_t>(width));
    toRight_.assign(lines, std::vector<float>(width));
    for (std::size_t k = 0; k < lines; ++k) {
        const LineField& f = estimate.fields[k];
        for (std::size_t c = 0; c < width; ++c) {
            const double x = (static_cast<double>(c) + 0.5) / static_cast<double>(f.stepX) - 0.5;
            const double at = std::clamp(x, 0.0, static_cast<double>(f.columns - 1));
            const std::size_t i = std::min(static_cast<std::size_t>(at), f.columns - 1);
            left_[k][c] = static_cast<std::uint32_t>(i);
            toRight_[k][c] = static_cast<float>(at - static_cast<double>(i));
        }
    }
    if (withLogs) {
        logTable_.resize(kTableSize + 1);
        for (std::size_t i = 0; i <= kTableSize; ++i)
            logTable_[i] = std::log(static_cast<double>(estimate.correction[i]));
    }
    usable_ = true;
}

// Where the estimate holds fields, the log gain at each pixel is the
// table's plus, for each varying line, Re(field e^(i 2 pi order phase)),
// the field interpolated bilinearly between its nodes (first down the
// columns for the row, then along it).
const float* GridFactors::FieldGain(std::size_t r, Scratch* scratch) const {
    const std::vector<LineField>& fields = estimate_.fields;
    if (fields.empty()) return nullptr;
    const std::size_t width = width_;
    const std::uint32_t q0 = RowStart(estimate_.fy, r), step = step_;
    const SineTables& sines = Sines();
    const float* cosine = sines.cosine.data();
    const float* sine = sines.sine.data();
    const std::size_t lines = fields.size();
    scratch->nodes.resize(lines);
    scratch->logGain.assign(width, 0.0f);
    scratch->cosine.resize(width);
    scratch->sine.resize(width);
    float* logGain = scratch->logGain.data();
    for (std::size_t k = 0; k < lines; ++k) {
        const LineField& f = fields[k];
        const double y =
            std::clamp((static_cast<double>(r) + 0.5) / static_cast<double>(f.stepY) - 0.5, 0.0,
                       static_cast<double>(f.rows - 1));
        const std::size_t j = std::min(static_cast<std::size_t>(y), f.rows - 1),
                          j1 = std::min(j + 1, f.rows - 1);
        const float t = static_cast<float>(y - static_cast<double>(j));
        std::vector<std::complex<float>>& row = scratch->nodes[k];
        row.resize(f.columns + 1);
        for (std::size_t i = 0; i < f.columns; ++i)
            row[i] = f.values[j * f.columns + i] +
                     t * (f.values[j1 * f.columns + i] - f.values[j * f.columns + i]);
        row[f.columns] = row[f.columns - 1];
        const std::uint32_t order = static_cast<std::uint32_t>(f.order);
        const std::uint32_t stepK = step * order;
        std::uint32_t q = q0 * order;
        const std::complex<float>* nodes = row.data();
        const std::uint32_t* l = left_[k].data();
        const float* tr = toRight_[k].data();
        // The line's cosine and sine first (table look-ups), then the field
        // over each run of columns between the same two nodes, where the
        // arithmetic vectorises.
        float* co = scratch->cosine.data();
        float* si = scratch->sine.data();
        LookUpSines(cosine, sine, q, stepK, co, si, width);
        for (std::size_t c0 = 0; c0 < width;) {
            std::size_t c1 = c0 + 1;
            while (c1 < width && l[c1] == l[c0]) ++c1;
            AddField(nodes[l[c0]], nodes[l[c0] + 1], tr + c0, co + c0, si + c0, logGain + c0,
                     c1 - c0);
            c0 = c1;
        }
    }
    return logGain;
}

void GridFactors::Row(std::size_t r, Scratch* scratch, double* factors) const {
    const float* table = estimate_.correction.data();
    const std::size_t width = width_;
    const std::uint32_t q0 = RowStart(estimate_.fy, r), step = step_;
    const float* logGain = FieldGain(r, scratch);
    if (logGain == nullptr) {
        std::uint32_t q = q0;
        for (std::size_t c = 0; c < width; ++c, q += step) {
            const std::uint32_t i = q >> kShift;
            const float t = static_cast<float>(q & ((1u << kShift) - 1)) * kFraction;
            factors[c] = table[i] + t * (table[i + 1] - table[i]);
        }
        return;
    }
    // The exponentials first, in a loop of their own that vectorises.
    ExpTimesTable(logGain, table, q0, step, smallGain_, factors, width);
}

void GridFactors::LogRow(std::size_t r, Scratch* scratch, double* logs) const {
    const double* table = logTable_.data();
    const std::size_t width = width_;
    const std::uint32_t q0 = RowStart(estimate_.fy, r), step = step_;
    const float* logGain = FieldGain(r, scratch);
    std::uint32_t q = q0;
    for (std::size_t c = 0; c < width; ++c, q += step) {
        const std::uint32_t i = q >> kShift;
        const double t = static_cast<double>(q & ((1u << kShift) - 1)) * kFraction;
        logs[c] = table[i] + t * (table[i + 1] - table[i]);
    }
    if (logGain != nullptr)
        for (std::size_t c = 0; c < width; ++c) logs[c] -= static_cast<double>(logGain[c]);
}

void ApplyLevelResponse(const GridEstimate& estimate, const int* input, std::size_t width,
                        std::size_t height, std::size_t r, double* factors) {
    if (estimate.levelResponse.empty()) return;
    std::vector<double> levels(width);
    LocalLevels(input, width, height, r, LevelReach(estimate.period), estimate.period,
                estimate.verticalLines, estimate.base, levels.data());
    for (std::size_t c = 0; c < width; ++c)
        if (factors[c] > 0.0)
            factors[c] = std::exp(ResponseAt(estimate, levels[c]) * std::log(factors[c]));
}

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, int threads) {
    if (!pixels || !estimate.found) return;
    BandTeam team(threads, width * height);
    RemoveGrid(pixels, width, height, low, high, estimate, team);
}

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, BandTeam& team, const int* input) {
    if (!pixels || !estimate.found) return;
    const GridFactors factors(estimate, width);
    if (!factors.Usable()) return;
    const double base = estimate.base;
    const double lowest = low, highest = high;
    const bool narrow = static_cast<std::int64_t>(high) - low < std::int64_t{0x7fffffff};
    // Pixels at the clipping level, marked in the first pass.
    const double clip = estimate.clipped;
    std::vector<unsigned char> clippedAt(clip < HUGE_VAL ? width * height : 0);
    std::atomic<bool> anyClipped{false};
    // The local levels come from the input: the caller's copy, or one made
    // here, as the rows are rewritten in place.
    const bool leveled = !estimate.levelResponse.empty();
    const std::vector<int> copy(leveled && !input ? pixels : nullptr,
                                leveled && !input ? pixels + width * height : nullptr);
    if (leveled && !input) input = copy.data();
    team.Run(height, [&, base, low, lowest, highest, clip, narrow](std::size_t r0, std::size_t r1,
                                                                   std::size_t) {
        // Captured by value: the pixel writes could otherwise alias them.
        GridFactors::Scratch scratch;
        std::vector<double> f(width);
        bool clippedHere = false;
        for (std::size_t r = r0; r < r1; ++r) {
            factors.Row(r, &scratch, f.data());
            int* row = pixels + r * width;
            if (clip < HUGE_VAL)
                for (std::size_t c = 0; c < width; ++c)
                    if (static_cast<double>(row[c]) >= clip) {
                        clippedAt[r * width + c] = 1;
                        clippedHere = true;
                    }
            if (leveled) ApplyLevelResponse(estimate, input, width, height, r, f.data());
            if (narrow) {
                WriteRow(row, f.data(), width, base, low, lowest, highest);
                continue;
            }
            for (std::size_t c = 0; c < width; ++c) {
                const double value = base + (static_cast<double>(row[c]) - base) * f[c];
                // Rounded to nearest above the range's floor, where truncation
                // is floor; in 64 bits, as the whole int range spans 2^32.
                row[c] =
                    static_cast<int>(low + static_cast<std::int64_t>(
                                               std::clamp(value, lowest, highest) - lowest + 0.5));
            }
        }
        if (clippedHere) anyClipped = true;
    });
    if (anyClipped) FillClipped(pixels, width, height, clip, clippedAt, estimate, team);
}

}  // namespace quellmark_harmonic
