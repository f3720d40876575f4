// Private to src/harmonic: what the finding (grid_finding.cpp) shares with
// the frequency refinement (line_refinement.cpp) and the local fit of each
// line's amplitude field (local_fit.cpp).
#ifndef QUELLMARK_HARMONIC_LOCAL_FIT_H
#define QUELLMARK_HARMONIC_LOCAL_FIT_H

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {

// To [-0.5, 0.5).
inline double Fold(double f) { return f - std::floor(f + 0.5); }

// The periodic Hann window's weight of sample i of n.
inline double Hann(std::size_t i, std::size_t n) {
    const double s =
        std::sin(3.14159265358979323846 * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    return s * s;
}

// The log image: for detector data (far fewer codes than pixels) one
// logarithm per code in a table, looked up row by row as a pass reads it;
// otherwise the whole image in single precision.
struct LogImage {
    const int* pixels = nullptr;
    std::size_t width = 0, height = 0;
    double base = 0.0;
    int low = 0, high = 0;            // the image's extremes
    double floor = 0.0;               // values up to base + floor are held at log(floor)
    bool saturated = false;           // more than 1 in 1000 pixels at the maximum
    std::vector<float> table;         // log(low + i - base)
    std::unique_ptr<float[]> values;  // when there is no table
    // Row r of the log image, valid in columns c0 .. c1 - 1 (all by default);
    // scratch holds width floats.
    const float* Row(std::size_t r, float* scratch, std::size_t c0 = 0,
                     std::size_t c1 = ~std::size_t{0}) const {
        if (values) return &values[r * width];
        const int* row = pixels + r * width;
        for (std::size_t c = c0; c < std::min(c1, width); ++c)
            scratch[c] = table[static_cast<std::size_t>(static_cast<long long>(row[c]) - low)];
        return scratch;
    }
};

LogImage MakeLogImage(const int* pixels, std::size_t w, std::size_t h, BandTeam& team);

// The phase frac(fx c + fy r) as a 32-bit fraction: exact at the start of a
// row, then stepped by fx rounded to 2^-32, which drifts by less than 1e-6
// of a cycle over 8192 pixels.
struct PhaseSteps {
    std::uint32_t step;
    double fy;
    PhaseSteps(double fx, double fyIn)
        : step(static_cast<std::uint32_t>(static_cast<std::uint64_t>(
              std::llround((fx - std::floor(fx + 0.5)) * 4294967296.0)))),
          fy(fyIn) {}
    std::uint32_t RowStart(std::size_t r) const {
        double start = fy * static_cast<double>(r);
        start -= std::floor(start);
        return static_cast<std::uint32_t>(std::min(start * 4294967296.0, 4294967295.0));
    }
};

// Refines the frequency (u, v) of a line to the phase step between
// neighbouring tiles of the whole image, by at most (maxStepX, maxStepY).
void RefineLine(const LogImage& L, BandTeam& team, double maxStepX, double maxStepY, double* u,
                double* v);

// Weighted sums per phase bin (kPhaseBins of them): of w, w l and w phase.
struct PhaseBins {
    std::vector<double> weight, value, phase;
    double weightSquares = 0.0;  // over the whole image
    explicit PhaseBins(std::size_t n) : weight(n), value(n), phase(n) {}
};

// Phase bins of the fold.
constexpr std::size_t kPhaseBins = 2048;
// Largest relative modulation of one line.
constexpr double kMaxAmplitude = 0.5;

// The log gain over one period (kTableSize entries) from the lines.
std::vector<double> LogGainTable(const std::vector<GridLine>& lines);

// The correction table exp(-g) over one period, scaled so that the mean
// gain over the image's own phases (bins, their phase scaled by
// phaseScale) is kept, and the modulation, into e.
void FillCorrection(const std::vector<double>& logGain, const PhaseBins& bins, int phaseScale,
                    GridEstimate* e);

// Moves the departures the local fit found the same all over the image
// (wholes, by order) into e's lines and table and out of its fields.
void RebaseOnWholes(const std::vector<std::pair<int, std::complex<double>>>& wholes,
                    const PhaseBins& bins, int phaseScale, GridEstimate* e);

// What the local fit needs of the global one.
struct GlobalFit {
    double fx = 0.0, fy = 0.0;
    bool vertical = true;
    const std::vector<GridLine>* lines = nullptr;  // orders re (fx, fy)
    const std::vector<double>* logGain = nullptr;  // kTableSize entries over one period
    const std::vector<float>* keep = nullptr;      // 0: a defective line, left out
    // Values v above the base are weighted by v^2 / (v^2 + level^2) (0: all
    // alike), where rounding spoils the grid's pattern in the log.
    double level = 0.0;
    double ceiling = HUGE_VAL;  // values from here up are left out
    // The anatomy's spectral density of the log image around a line, as a
    // per-pixel variance.
    std::function<double(double, double)> density;
};

// Each line's deviation from the global fit as a slowly varying complex
// field (empty when no line varies measurably over the image); in wholes,
// by order, the part of it that is the same all over the image (the block
// fit's correction of the fold), included in the fields.
std::vector<LineField> FitLocalFields(const LogImage& L, const GlobalFit& fit, BandTeam& team,
                                      std::vector<std::pair<int, std::complex<double>>>* wholes);

// The pattern's level response (level_response.cpp): fitted to the
// complete model of e, into e->levelResponse (left empty where the pattern
// is the same at every level); keep as the fold's (0: a defective line).
void FitLevelResponse(const LogImage& L, const std::vector<float>& keep, BandTeam& team,
                      GridEstimate* e);
// Pixels each side of one, across the lines, in its local level.
std::size_t LevelReach(double period);
// The weighted mean of the values across the lines around each pixel of
// row r (within reach), less base, into levels (width of them).
void LocalLevels(const int* pixels, std::size_t width, std::size_t height, std::size_t r,
                 std::size_t reach, double period, bool vertical, double base, double* levels);
// The power of the factor at a local level (1 without a response).
double ResponseAt(const GridEstimate& e, double level);

// Sine tables of 2^(32 - kSineTableShift) entries a cycle, indexed by the
// phase's top bits. LookUpSines: a line's cosine and sine along n columns
// from phase q on, by steps of step (2^32 a cycle), from such tables.
constexpr int kSineTableShift = 32 - 12;
void LookUpSines(const float* cosine, const float* sine, std::uint32_t q, std::uint32_t step,
                 float* co, float* si, std::size_t n);

}  // namespace quellmark_harmonic

#endif  // QUELLMARK_HARMONIC_LOCAL_FIT_H
