// Removing a found grid: each pixel's distance from the estimate's base is
// multiplied by the correction at the pixel's grid phase (linear
// interpolation in a table of kTableSize steps over one period, far finer
// than any harmonic the fit keeps), rounded to nearest and saturated. The
// phase is a 32-bit fraction, exact at each row's start and stepped along
// the row, as the finding computes it.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <mutex>
#include <vector>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {
namespace {

constexpr std::size_t kSineTable = 4096;  // 2^12 entries over one cycle
constexpr int kSineShift = 32 - 12;

// Where the estimate holds fields: the log gain at each pixel is the
// table's plus, for each varying line, Re(field e^(i 2 pi order phase)),
// the field interpolated bilinearly between its nodes (first down the
// columns for the row, then along it).
void RemoveVaryingGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                       const GridEstimate& estimate, std::uint32_t step, BandTeam& team) {
    constexpr int kShift = 32 - 13;
    constexpr float kFraction = 1.0f / (1u << kShift);
    static std::vector<float> cosine, sine;
    static std::once_flag made;
    std::call_once(made, [] {
        cosine.resize(kSineTable);
        sine.resize(kSineTable);
        for (std::size_t i = 0; i < kSineTable; ++i) {
            const double angle = 2.0 * 3.14159265358979323846 * static_cast<double>(i) / kSineTable;
            cosine[i] = static_cast<float>(std::cos(angle));
            sine[i] = static_cast<float>(std::sin(angle));
        }
    });
    const float* table = estimate.correction.data();
    const std::vector<LineField>& fields = estimate.fields;
    for (const LineField& f : fields)
        if (f.columns == 0 || f.rows == 0 || f.stepX == 0 || f.stepY == 0 || f.values.size() != f.columns * f.rows)
            return;
    const std::size_t lines = fields.size();
    // Per column: each field's left node and the weight of the right one.
    std::vector<std::vector<std::uint32_t>> left(lines, std::vector<std::uint32_t>(width));
    std::vector<std::vector<float>> toRight(lines, std::vector<float>(width));
    for (std::size_t k = 0; k < lines; ++k)
        for (std::size_t c = 0; c < width; ++c) {
            const double x = (static_cast<double>(c) + 0.5) / static_cast<double>(fields[k].stepX) - 0.5;
            const double at = std::clamp(x, 0.0, static_cast<double>(fields[k].columns - 1));
            const std::size_t i = std::min(static_cast<std::size_t>(at), fields[k].columns - 1);
            left[k][c] = static_cast<std::uint32_t>(i);
            toRight[k][c] = static_cast<float>(at - static_cast<double>(i));
        }
    const double fy = estimate.fy, base = estimate.base;
    const double lowest = low, highest = high;
    team.Run(height, [&, step, base, low, lowest, highest](std::size_t r0, std::size_t r1, std::size_t) {
        std::vector<std::vector<std::complex<float>>> row(lines);
        std::vector<float> logGain(width);
        for (std::size_t r = r0; r < r1; ++r) {
            double start = fy * static_cast<double>(r);
            start -= std::floor(start);
            const std::uint32_t q0 = static_cast<std::uint32_t>(std::min(start * 4294967296.0, 4294967295.0));
            std::fill(logGain.begin(), logGain.end(), 0.0f);
            for (std::size_t k = 0; k < lines; ++k) {
                const LineField& f = fields[k];
                const double y = std::clamp((static_cast<double>(r) + 0.5) / static_cast<double>(f.stepY) - 0.5, 0.0,
                                            static_cast<double>(f.rows - 1));
                const std::size_t j = std::min(static_cast<std::size_t>(y), f.rows - 1), j1 = std::min(j + 1, f.rows - 1);
                const float t = static_cast<float>(y - static_cast<double>(j));
                row[k].resize(f.columns + 1);
                for (std::size_t i = 0; i < f.columns; ++i)
                    row[k][i] = f.values[j * f.columns + i] + t * (f.values[j1 * f.columns + i] - f.values[j * f.columns + i]);
                row[k][f.columns] = row[k][f.columns - 1];
                const std::uint32_t order = static_cast<std::uint32_t>(f.order);
                const std::uint32_t stepK = step * order;
                std::uint32_t q = q0 * order;
                const std::complex<float>* nodes = row[k].data();
                const std::uint32_t* l = left[k].data();
                const float* tr = toRight[k].data();
                for (std::size_t c = 0; c < width; ++c, q += stepK) {
                    const std::complex<float> a = nodes[l[c]], b = nodes[l[c] + 1];
                    const float re = a.real() + tr[c] * (b.real() - a.real());
                    const float im = a.imag() + tr[c] * (b.imag() - a.imag());
                    logGain[c] += re * cosine[q >> kSineShift] - im * sine[q >> kSineShift];
                }
            }
            int* pixelsRow = pixels + r * width;
            std::uint32_t q = q0;
            for (std::size_t c = 0; c < width; ++c, q += step) {
                const std::uint32_t i = q >> kShift;
                const float t = static_cast<float>(q & ((1u << kShift) - 1)) * kFraction;
                const double f = (table[i] + t * (table[i + 1] - table[i])) * std::exp(-static_cast<double>(logGain[c]));
                const double value = base + (static_cast<double>(pixelsRow[c]) - base) * f;
                pixelsRow[c] = static_cast<int>(
                    low + static_cast<std::int64_t>(std::clamp(value, lowest, highest) - lowest + 0.5));
            }
        }
    });
}

}  // namespace

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, int threads) {
    if (!pixels || !estimate.found) return;
    BandTeam team(threads, width * height);
    RemoveGrid(pixels, width, height, low, high, estimate, team);
}

void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, BandTeam& team) {
    if (!pixels || !estimate.found || estimate.correction.size() != kTableSize + 1) return;
    constexpr int kShift = 32 - 13;  // 2^13 = kTableSize
    static_assert(kTableSize == 8192, "kShift gives the table entry");
    constexpr float kFraction = 1.0f / (1u << kShift);
    const float* table = estimate.correction.data();
    double fx = estimate.fx - std::floor(estimate.fx + 0.5);
    const std::uint32_t step = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(fx * 4294967296.0)));
    const double fy = estimate.fy, base = estimate.base;
    const double lowest = low, highest = high;
    if (!estimate.fields.empty()) {
        RemoveVaryingGrid(pixels, width, height, low, high, estimate, step, team);
        return;
    }
    team.Run(height, [&, step, base, low, lowest, highest](std::size_t r0, std::size_t r1, std::size_t) {
        // Captured by value: the pixel writes could otherwise alias them.
        for (std::size_t r = r0; r < r1; ++r) {
            double start = fy * static_cast<double>(r);
            start -= std::floor(start);
            std::uint32_t q = static_cast<std::uint32_t>(std::min(start * 4294967296.0, 4294967295.0));
            int* row = pixels + r * width;
            for (std::size_t c = 0; c < width; ++c, q += step) {
                const std::uint32_t i = q >> kShift;
                const float t = static_cast<float>(q & ((1u << kShift) - 1)) * kFraction;
                const double f = table[i] + t * (table[i + 1] - table[i]);
                const double value = base + (static_cast<double>(row[c]) - base) * f;
                // Rounded to nearest above the range's floor, where truncation
                // is floor; in 64 bits, as the whole int range spans 2^32.
                row[c] = static_cast<int>(
                    low + static_cast<std::int64_t>(std::clamp(value, lowest, highest) - lowest + 0.5));
            }
        }
    });
}

}  // namespace quellmark_harmonic
