// How the grid's pattern combines with the image, decided from the data. A
// grid multiplies the beam, so in the log of the stored values its pattern
// has one amplitude at every level, unless a LUT after the grid (a
// sigmoid's toe and shoulder) bends the stored values: there the pattern's
// log amplitude is that of the grid times the LUT's local slope in log
// terms, a function of the level. The fitted model is therefore scaled per
// level: on a share of the rows each pixel's log value less the log of
// its local level (a weighted mean across the lines, where the grid
// averages out) is fitted, per level bin, by a multiple of the model's log
// gain there. Where those multiples stay near one the image's log domain is
// the grid's own and nothing is kept; otherwise the removal raises each
// pixel's factor to the multiple at its local level (and the finding drops
// the fields, which followed the same thing smoothed over place).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "harmonic/local_fit.h"

namespace quellmark_harmonic {
namespace {

// Every kRowStride-th row at most, enough of them for some 2^19 pixels.
constexpr std::size_t kRowStride = 64;
constexpr std::size_t kSampledPixels = std::size_t{1} << 19;
// Level bins over the log of the trusted values.
constexpr std::size_t kLevelBins = 64;
// A bin takes part with at least this many pixels.
constexpr double kBinPixels = 1000.0;
// The response is kept when its weighted mean squared departure from one
// stands above this (an rms of 0.1; plain grids, drifting, jittered or
// ramped, stay under 0.07).
constexpr double kResponseDeparture = 0.01;

// Built for AVX-512, for AVX2 and for any x86-64, the processor picking the
// widest it has at load time; floating-point contraction is off, so every
// build gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
// sums[c] = the taps' weighted sum of row around c, for c in [c0, c1) (at
// least reach from either end), added tap by tap from the leftmost.
void AddTaps(const int* __restrict row, const double* __restrict weight, std::size_t reach,
             std::size_t c0, std::size_t c1, double* __restrict sums) {
    for (std::size_t c = c0; c < c1; ++c) sums[c] = 0.0;
    for (std::size_t d = 0; d <= 2 * reach; ++d) {
        const double k = weight[d > reach ? d - reach : reach - d];
        const int* shifted = row + d - reach;
        for (std::size_t c = c0; c < c1; ++c) sums[c] += k * static_cast<double>(shifted[c]);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
// out[i] = ln x[i] for positive normal x[i] (anything else gives a value
// of no meaning), within a few units in the last place, branch-free so that
// the loop vectorises (a call of the library's logarithm per pixel cost
// more than the rest of the level response): x = 2^k m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) for s = (m - 1) / (m + 1), by its
// series to s^19 (|s| < 0.172: the rest below 1e-17).
void LogsOfPositive(const double* __restrict x, double* __restrict out, std::size_t n) {
    constexpr std::uint64_t kSqrtHalf = 0x3fe6a09e667f3bcdull;
    constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    constexpr double kLn2 = 0.69314718055994530942;
    constexpr double kTwo52 = 4503599627370496.0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        const std::uint64_t shifted = bits - kSqrtHalf;
        // The top 12 bits hold k (two's complement); k + 1023 as a double,
        // from 2^52 + it.
        const std::uint64_t exponentBits =
            (((shifted >> 52) + 1023) & 0xfff) | 0x4330000000000000ull;
        double exponent;
        std::memcpy(&exponent, &exponentBits, sizeof exponent);
        const double k = exponent - kTwo52 - 1023.0;
        const std::uint64_t mantissaBits = (shifted & kMantissa) + kSqrtHalf;
        double m;
        std::memcpy(&m, &mantissaBits, sizeof m);
        const double s = (m - 1.0) / (m + 1.0), z = s * s;
        double p = 1.0 / 19.0;
        p = p * z + 1.0 / 17.0;
        p = p * z + 1.0 / 15.0;
        p = p * z + 1.0 / 13.0;
        p = p * z + 1.0 / 11.0;
        p = p * z + 1.0 / 9.0;
        p = p * z + 1.0 / 7.0;
        p = p * z + 1.0 / 5.0;
        p = p * z + 1.0 / 3.0;
        p = p * z + 1.0;
        out[i] = k * kLn2 + 2.0 * s * p;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
// Each pixel's level bin (kOut where it takes no part: at the image's
// extremes, without a finite factor, by a defective line (usable 0; one
// entry a column, or usable[0] for the whole row), or at a level outside
// (floor, ceiling)) and log gain. Branch-free, so that it vectorises; the
// gain is left as it comes where the bin is kOut.
void ClassifyRow(const int* __restrict row, const double* __restrict logFactors,
                 const double* __restrict levels, const double* __restrict logLevels,
                 const char* __restrict usable, bool perColumn, int low, int high, double floor,
                 double ceiling, double lowest, double step, std::uint8_t out, std::size_t n,
                 std::uint8_t* __restrict bins, double* __restrict gain) {
    const double top = static_cast<double>(out - 1);
    for (std::size_t c = 0; c < n; ++c) {
        const int p = row[c];
        const double g = -logFactors[c], level = levels[c];
        const bool ok = (p > low) & (p < high) & (std::fabs(g) < HUGE_VAL) &
                        (usable[perColumn ? c : 0] != 0) & (level > floor) & (level < ceiling);
        const double logLevel = logLevels[c];
        const double at = ((ok ? logLevel : lowest) - lowest) / step;
        const int bin = static_cast<int>(std::min(std::max(at, 0.0), top));
        bins[c] = ok ? static_cast<std::uint8_t>(bin) : out;
        gain[c] = g;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
// Each pixel's log residual, its log value less that of its local level.
void Residuals(const float* __restrict logRow, const double* __restrict logLevels,
               std::size_t n, double* __restrict residual) {
    for (std::size_t c = 0; c < n; ++c) residual[c] = static_cast<double>(logRow[c]) - logLevels[c];
}

}  // namespace

std::size_t LevelReach(double period) {
    return static_cast<std::size_t>(std::clamp(std::ceil(2.0 * period), 1.0, 20.0));
}

// A triangle of half-width two periods across the lines: the grid's pattern
// (every harmonic of the period) averages out of it. The weights are worked
// out once for the row; across rows the sums run over whole rows at once.
void LocalLevels(const int* pixels, std::size_t width, std::size_t height, std::size_t r,
                 std::size_t reach, double period, bool vertical, double base, double* levels) {
    std::vector<double> weight(reach + 1);
    for (std::size_t d = 0; d <= reach; ++d)
        weight[d] = std::max(0.0, 1.0 - static_cast<double>(d) / (2.0 * period));
    if (vertical) {
        const int* row = pixels + r * width;
        // Near the ends the triangle is cut by the border, column by column.
        auto edge = [&](std::size_t c) {
            const std::size_t lo = c >= reach ? c - reach : 0, hi = std::min(width - 1, c + reach);
            double sum = 0.0, weights = 0.0;
            for (std::size_t x = lo; x <= hi; ++x) {
                const double k = weight[x > c ? x - c : c - x];
                sum += k * static_cast<double>(row[x]);
                weights += k;
            }
            levels[c] = sum / weights - base;
        };
        if (width <= 2 * reach) {
            for (std::size_t c = 0; c < width; ++c) edge(c);
            return;
        }
        for (std::size_t c = 0; c < reach; ++c) edge(c);
        for (std::size_t c = width - reach; c < width; ++c) edge(c);
        // Inside, tap by tap over the whole row (a loop that vectorises),
        // each column's sum taken in the same order as column by column.
        const std::size_t c0 = reach, c1 = width - reach;
        double weights = 0.0;
        for (std::size_t d = 0; d <= 2 * reach; ++d)
            weights += weight[d > reach ? d - reach : reach - d];
        AddTaps(row, weight.data(), reach, c0, c1, levels);
        for (std::size_t c = c0; c < c1; ++c) levels[c] = levels[c] / weights - base;
        return;
    }
    const std::size_t lo = r >= reach ? r - reach : 0, hi = std::min(height - 1, r + reach);
    double weights = 0.0;
    for (std::size_t x = lo; x <= hi; ++x) weights += weight[x > r ? x - r : r - x];
    for (std::size_t c = 0; c < width; ++c) levels[c] = 0.0;
    for (std::size_t x = lo; x <= hi; ++x) {
        const double k = weight[x > r ? x - r : r - x];
        const int* row = pixels + x * width;
        for (std::size_t c = 0; c < width; ++c) levels[c] += k * static_cast<double>(row[c]);
    }
    for (std::size_t c = 0; c < width; ++c) levels[c] = levels[c] / weights - base;
}

void FitLevelResponse(const LogImage& L, const std::vector<float>& keep, BandTeam& team,
                      GridEstimate* e) {
    e->levelResponse.clear();
    const GridFactors factors(*e, L.width, true);
    if (!factors.Usable()) return;
    const std::size_t w = L.width, h = L.height;
    const double lowest = std::log(std::max(L.floor, 1e-300));
    const double highest = std::log(std::max(static_cast<double>(L.high) - L.base, L.floor));
    if (!(highest > lowest + 1e-6)) return;
    const double step = (highest - lowest) / static_cast<double>(kLevelBins);
    const std::size_t reach = LevelReach(e->period);
    const std::size_t stride = std::clamp<std::size_t>(w * h / kSampledPixels, 1, kRowStride);
    const std::size_t samples = (h + stride - 1) / stride;
    // A pixel takes part when no defective line (left out of the fold) is
    // within its local level, and, where the image saturates, when that
    // level is clear of the values the clip reaches: both bend the level
    // away from what the grid multiplies.
    const bool vertical = e->verticalLines;
    const std::size_t across = vertical ? w : h;
    std::vector<char> usable(across, 1);
    for (std::size_t i = 0; i < across && i < keep.size(); ++i)
        if (keep[i] == 0.0f)
            for (std::size_t j = i >= reach ? i - reach : 0; j <= std::min(across - 1, i + reach);
                 ++j)
                usable[j] = 0;
    const double ceiling =
        L.saturated ? (static_cast<double>(L.high) - L.base) * (1.0 - 3.0 * e->modulation)
                    : HUGE_VAL;
    // Each sampled pixel's level bin (kLevelBins: left out), log gain and
    // log residual, a row at a time; then the bins' sums (n, sum g, sum r,
    // sum g g, sum g r) per chunk of sampled rows, in pixel order (the same
    // sums whoever took the rows).
    constexpr std::uint8_t kOut = static_cast<std::uint8_t>(kLevelBins);
    static_assert(kLevelBins < 256, "a bin fits a byte");
    struct RowScratch {
        GridFactors::Scratch factors;
        std::vector<double> logFactors, levels, logLevels;
        std::vector<float> log;
        explicit RowScratch(std::size_t w) : logFactors(w), levels(w), logLevels(w), log(w) {}
    };
    // Without residual, the residuals are left to the caller (the sampled
    // row is returned).
    auto sampleRow = [&](std::size_t s, RowScratch& scratch, std::uint8_t* bins, double* gain,
                         double* residual) {
        // A scattered row of each stride: rows at a fixed step would fall
        // at one phase of a horizontal grid whose period divides it.
        std::uint32_t mix = static_cast<std::uint32_t>(s) * 2654435761u;
        mix ^= mix >> 15;
        const std::size_t r = std::min(h - 1, s * stride + mix % stride);
        double* logFactors = scratch.logFactors.data();
        const double* levels = scratch.levels.data();
        const double* logLevels = scratch.logLevels.data();
        factors.LogRow(r, &scratch.factors, logFactors);
        const int* row = L.pixels + r * w;
        LocalLevels(L.pixels, w, h, r, reach, e->period, vertical, L.base, scratch.levels.data());
        LogsOfPositive(levels, scratch.logLevels.data(), w);
        ClassifyRow(row, logFactors, levels, logLevels, &usable[vertical ? 0 : r], vertical, L.low,
                    L.high, L.floor, ceiling, lowest, step, kOut, w, bins, gain);
        if (residual) Residuals(L.Row(r, scratch.log.data()), logLevels, w, residual);
        return r;
    };
    // Neighbouring pixels mostly share a level bin: its sums are kept in
    // registers while they do (each bin's additions in the same order), not
    // stored and loaded again pixel by pixel. residualAt(c) gives pixel c's
    // log residual.
    auto addRow = [w](const std::uint8_t* bins, const double* gain, const auto& residualAt,
                      double* part) {
        std::size_t current = kOut;
        double n = 0.0, sg = 0.0, sr = 0.0, sgg = 0.0, sgr = 0.0;
        auto flush = [&] {
            if (current == kOut) return;
            double* bin = part + current * 5;
            bin[0] = n;
            bin[1] = sg;
            bin[2] = sr;
            bin[3] = sgg;
            bin[4] = sgr;
        };
        for (std::size_t c = 0; c < w; ++c) {
            if (bins[c] == kOut) continue;
            if (bins[c] != current) {
                flush();
                current = bins[c];
                const double* bin = part + current * 5;
                n = bin[0];
                sg = bin[1];
                sr = bin[2];
                sgg = bin[3];
                sgr = bin[4];
            }
            const double g = gain[c], res = residualAt(c);
            n += 1.0;
            sg += g;
            sr += res;
            sgg += g * g;
            sgr += g * res;
        }
        flush();
    };
    const std::size_t chunks = BandTeam::Chunks(samples);
    std::vector<double> parts(chunks * kLevelBins * 5, 0.0);
    if (chunks >= 2 * team.Workers()) {
        // Chunks enough to keep the team busy: each works out its own rows
        // and adds them up as it goes, with nothing of the image's size
        // written (fresh pages, faulted in by every thread at once, cost
        // more than the arithmetic). The residuals are taken as the sums
        // go, the log values looked up there (only where a pixel takes
        // part, the loads overlapping the sums' additions).
        team.Run(samples, [&](std::size_t s0, std::size_t s1, std::size_t chunk) {
            RowScratch scratch(w);
            std::vector<std::uint8_t> bins(w);
            std::vector<double> gain(w);
            const double* logLevels = scratch.logLevels.data();
            for (std::size_t s = s0; s < s1; ++s) {
                const std::size_t r = sampleRow(s, scratch, bins.data(), gain.data(), nullptr);
                double* part = &parts[chunk * kLevelBins * 5];
                if (L.values) {
                    const float* logs = &L.values[r * w];
                    addRow(
                        bins.data(), gain.data(),
                        [&](std::size_t c) { return static_cast<double>(logs[c]) - logLevels[c]; },
                        part);
                } else {
                    const int* row = L.pixels + r * w;
                    const float* table = L.table.data();
                    const long long low = L.low;
                    addRow(
                        bins.data(), gain.data(),
                        [&](std::size_t c) {
                            const std::size_t i =
                                static_cast<std::size_t>(static_cast<long long>(row[c]) - low);
                            return static_cast<double>(table[i]) - logLevels[c];
                        },
                        part);
                }
            }
        });
    } else {
        // Too few: the rows are worked out a row per work item, spread
        // evenly over the team, each work chunk's rows into a block of its
        // own (on its thread's heap, where the last call's were, rather than
        // one fresh block that every thread faults in at once), and added up
        // in a second pass.
        struct Block {
            std::unique_ptr<std::uint8_t[]> bins;
            std::unique_ptr<double[]> gain, residual;
        };
        constexpr std::size_t kSpread = 16;  // BandTeam rows per item: a chunk holds about one
        std::vector<Block> blocks(BandTeam::Chunks(samples * kSpread));
        std::vector<std::pair<const Block*, std::size_t>> rowAt(samples);  // block, its row
        team.Run(samples * kSpread, [&](std::size_t v0, std::size_t v1, std::size_t chunk) {
            const std::size_t s0 = (v0 + kSpread - 1) / kSpread, s1 = (v1 + kSpread - 1) / kSpread;
            if (s1 <= s0) return;
            Block& block = blocks[chunk];
            block.bins.reset(new std::uint8_t[(s1 - s0) * w]);
            block.gain.reset(new double[(s1 - s0) * w]);
            block.residual.reset(new double[(s1 - s0) * w]);
            RowScratch scratch(w);
            for (std::size_t s = s0; s < s1; ++s) {
                const std::size_t at = (s - s0) * w;
                sampleRow(s, scratch, &block.bins[at], &block.gain[at], &block.residual[at]);
                rowAt[s] = {&block, at};
            }
        });
        team.Run(samples, [&](std::size_t s0, std::size_t s1, std::size_t chunk) {
            for (std::size_t s = s0; s < s1; ++s) {
                const Block& block = *rowAt[s].first;
                const std::size_t at = rowAt[s].second;
                const double* residual = &block.residual[at];
                addRow(
                    &block.bins[at], &block.gain[at],
                    [residual](std::size_t c) { return residual[c]; },
                    &parts[chunk * kLevelBins * 5]);
            }
        });
    }
    std::vector<double> total(kLevelBins * 5, 0.0);
    for (std::size_t k = 0; k < chunks; ++k)
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += parts[k * total.size() + i];
    std::vector<double> response(kLevelBins, 0.0);
    std::vector<bool> filled(kLevelBins, false);
    double departure = 0.0, counted = 0.0;
    for (std::size_t b = 0; b < kLevelBins; ++b) {
        const double* bin = &total[b * 5];
        const double n = bin[0];
        if (n < kBinPixels) continue;
        const double gg = bin[3] - bin[1] * bin[1] / n, gr = bin[4] - bin[1] * bin[2] / n;
        if (!(gg > 0.0)) continue;
        response[b] = std::clamp(gr / gg, 0.0, 4.0);
        filled[b] = true;
        departure += n * (response[b] - 1.0) * (response[b] - 1.0);
        counted += n;
    }
    if (!(counted > 0.0) || departure / counted < kResponseDeparture) return;
    // Bins without enough pixels take their nearest filled neighbour's.
    for (std::size_t b = 0; b < kLevelBins; ++b) {
        if (filled[b]) continue;
        std::size_t best = kLevelBins;
        for (std::size_t d = 1; d < kLevelBins && best == kLevelBins; ++d) {
            if (b >= d && filled[b - d])
                best = b - d;
            else if (b + d < kLevelBins && filled[b + d])
                best = b + d;
        }
        response[b] = best < kLevelBins ? response[best] : 1.0;
    }
    e->levelResponse.assign(response.begin(), response.end());
    e->levelLow = lowest;
    e->levelStep = step;
}

double ResponseAt(const GridEstimate& e, double level) {
    const std::size_t n = e.levelResponse.size();
    if (n == 0) return 1.0;
    if (!(level > 0.0)) return e.levelResponse[0];
    const double at = (std::log(level) - e.levelLow) / e.levelStep - 0.5;
    if (!(at > 0.0)) return e.levelResponse[0];
    if (at >= static_cast<double>(n - 1)) return e.levelResponse[n - 1];
    const std::size_t i = static_cast<std::size_t>(at);
    const double t = at - static_cast<double>(i);
    return e.levelResponse[i] + t * (e.levelResponse[i + 1] - e.levelResponse[i]);
}

}  // namespace quellmark_harmonic
