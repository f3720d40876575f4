// The harmonic method on small synthetic radiographs: a smooth anatomy with
// sharp-edged discs and quantum-like noise, multiplied by a strip grid whose
// pixels integrate the strips over their aperture (4 x 4 sub-samples), so
// the pattern has its harmonics and a grid finer than two pixels aliases.
// Each case checks what was found (period, orientation, tilt) against the
// grid laid on, and what removing it leaves at the grid's lines, measured
// against the grid-free image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <fftw3.h>

#include "harmonic/harmonic.h"
#include "harmonic/local_fit.h"

namespace {

namespace qh = quellmark_harmonic;
constexpr double kPi = 3.14159265358979323846;

struct Grid {
    double period = 2.5;
    bool vertical = true;
    double tiltDegrees = 0.0;
    double stripFraction = 0.35;
    double absorption = 0.08;
};

// Grid-free anatomy, values about 2000 .. 9000, with noise of a few counts.
std::vector<int> Anatomy(std::size_t w, std::size_t h, std::uint32_t seed = 7) {
    std::vector<int> image(w * h);
    std::uint32_t state = seed;
    auto uniform = [&] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            const double x = (c + 0.5) / w - 0.5, y = (r + 0.5) / h - 0.45;
            double v = 2500.0 + 6000.0 * std::exp(-(x * x + y * y) / 0.08) +
                       800.0 * std::sin(7.0 * x + 3.0 * y);
            if ((x - 0.15) * (x - 0.15) + (y - 0.1) * (y - 0.1) < 0.01)
                v *= 0.7;  // a disc, sharp rim
            // A bar at 45 degrees: straight edges along either axis would put
            // anatomy right on the grid's lines, which no method can tell apart.
            if (std::fabs(x + y + 0.2) < 0.04) v *= 1.2;
            v += 30.0 * (uniform() + uniform() + uniform() - 1.5);
            image[r * w + c] = static_cast<int>(std::lround(v));
        }
    return image;
}

// Gain of the strip grid at every pixel, mean 1 over a period.
std::vector<double> GridGain(std::size_t w, std::size_t h, const Grid& g) {
    const double t = g.tiltDegrees * kPi / 180.0, ct = std::cos(t), st = std::sin(t);
    std::vector<double> gain(w * h);
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            int covered = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double x = c + (sx + 0.5) / 4, y = r + (sy + 0.5) / 4;
                    const double u = g.vertical ? x * ct + y * st : y * ct + x * st;
                    const double phase = u / g.period - std::floor(u / g.period);
                    covered += phase < g.stripFraction;
                }
            gain[r * w + c] =
                (1.0 - g.absorption * covered / 16.0) / (1.0 - g.absorption * g.stripFraction);
        }
    return gain;
}

std::vector<int> Multiply(const std::vector<int>& image, const std::vector<double>& gain) {
    std::vector<int> out(image.size());
    for (std::size_t i = 0; i < image.size(); ++i)
        out[i] = static_cast<int>(std::lround(image[i] * gain[i]));
    return out;
}

// Level of (a - b) at frequency (fx, fy) in dB re the mean of b: a cosine
// of relative amplitude m gives 20 log10(m / 2).
double LevelDb(const std::vector<int>& a, const std::vector<int>& b, std::size_t w, std::size_t h,
               double fx, double fy) {
    double re = 0.0, im = 0.0, sum = 0.0;
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            const double d = static_cast<double>(a[r * w + c]) - b[r * w + c];
            const double angle = 2.0 * kPi * (fx * c + fy * r);
            re += d * std::cos(angle);
            im -= d * std::sin(angle);
            sum += b[r * w + c];
        }
    return 20.0 * std::log10(std::max(std::hypot(re, im), 1e-9) / std::fabs(sum));
}

double Fold(double f) { return f - std::floor(f + 0.5); }

struct FindingCase {
    const char* name;
    Grid grid;
    double apparentPeriod;  // what the lattice shows
};

void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

class HarmonicFinding : public ::testing::TestWithParam<FindingCase> {};

// Found with the right period, orientation and tilt; afterwards the
// fundamental and harmonics 2 .. 4 (folded) are far below where they were.
TEST_P(HarmonicFinding, FindsAndRemovesTheWholeSeries) {
    const FindingCase& c = GetParam();
    const std::size_t w = 256, h = 224;
    const std::vector<int> truth = Anatomy(w, h);
    const std::vector<int> input = Multiply(truth, GridGain(w, h, c.grid));
    qh::GridEstimate e;
    ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
    ASSERT_TRUE(e.found);
    EXPECT_NEAR(e.period, c.apparentPeriod, 2e-3 * c.apparentPeriod);
    EXPECT_EQ(e.verticalLines, c.grid.vertical);
    ASSERT_FALSE(e.lines.empty());
    EXPECT_EQ(e.lines[0].order, 1);
    EXPECT_GT(e.modulation, 0.005);
    std::vector<int> output = input;
    qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
    const double t = c.grid.tiltDegrees * kPi / 180.0, f = 1.0 / c.grid.period;
    const double fx = c.grid.vertical ? f * std::cos(t) : f * std::sin(t);
    const double fy = c.grid.vertical ? f * std::sin(t) : f * std::cos(t);
    if (c.apparentPeriod == c.grid.period) {
        // The tilt of the lines themselves (an aliased grid tilts otherwise).
        EXPECT_NEAR(std::fabs(e.tiltDegrees), std::fabs(c.grid.tiltDegrees), 0.02);
        if (c.grid.tiltDegrees != 0.0) {
            EXPECT_NE(e.tiltDegrees, 0.0);
        }
    }
    for (int k = 1; k <= 4; ++k) {
        const double u = Fold(k * fx), v = Fold(k * fy);
        if (std::hypot(u, v) < 0.03) continue;  // folded onto the anatomy
        const double before = LevelDb(input, truth, w, h, u, v),
                     after = LevelDb(output, truth, w, h, u, v);
        SCOPED_TRACE("harmonic " + std::to_string(k));
        // Every line below the anatomy's level, the fundamental far below.
        EXPECT_LT(after, -55.0) << "before " << before;
        if (k == 1) {
            EXPECT_LT(after, std::min(before - 25.0, -65.0)) << "before " << before;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, HarmonicFinding,
    ::testing::Values(FindingCase{"vertical_2_2", {2.2, true}, 2.2},
                      FindingCase{"horizontal_3_0", {3.0, false}, 3.0},
                      FindingCase{"vertical_4_5", {4.5, true}, 4.5},
                      FindingCase{"horizontal_6", {6.0, false}, 6.0},
                      FindingCase{"vertical_9_5", {9.5, true}, 9.5},
                      FindingCase{"tilted_vertical_2_5", {2.5, true, 1.5}, 2.5},
                      FindingCase{"tilted_horizontal_3_2", {3.2, false, -2.0}, 3.2},
                      // Above Nyquist: 80 lines/cm on 100 um pixels shows as 5 px.
                      FindingCase{"aliasing_1_25", {1.25, true}, 5.0},
                      FindingCase{"aliasing_1_7", {1.7, true}, 1.0 / (1.0 - 1.0 / 1.7)}),
    [](const ::testing::TestParamInfo<FindingCase>& info) { return std::string(info.param.name); });

// The fundamental comes from the whole series: a 6 px grid whose 3 px
// harmonic is the stronger line is still 6 px, and a 3 px grid (no line at
// 6 px) is never halved.
TEST(HarmonicSeries, FundamentalIsTheSeriesNotTheStrongestLine) {
    const std::size_t w = 240, h = 200;
    const std::vector<int> truth = Anatomy(w, h, 11);
    struct Row {
        double first, second;  // cosine amplitudes at 1/6 and 1/3 cycles per pixel
        double period;
    } rows[] = {{0.010, 0.030, 6.0}, {0.030, 0.010, 6.0}, {0.0, 0.030, 3.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE("amplitudes " + std::to_string(row.first) + ", " + std::to_string(row.second));
        std::vector<double> gain(w * h);
        for (std::size_t r = 0; r < h; ++r)
            for (std::size_t c = 0; c < w; ++c)
                gain[r * w + c] = 1.0 + row.first * std::cos(2 * kPi * (c + 0.3) / 6.0) +
                                  row.second * std::cos(2 * kPi * (c + 0.3) / 3.0 + 0.7);
        const std::vector<int> input = Multiply(truth, gain);
        qh::GridEstimate e;
        ASSERT_EQ(qh::FindGrid(input.data(), w, h, 1, &e), qh::HarmonicStatus::kOk);
        ASSERT_TRUE(e.found);
        EXPECT_NEAR(e.period, row.period, 1e-2);
        std::vector<int> output = input;
        qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 1);
        for (double f : {1.0 / 6.0, 1.0 / 3.0})
            EXPECT_LT(LevelDb(output, truth, w, h, f, 0.0), -65.0) << f;
    }
}

// Without a grid nothing is found, and an estimate that found nothing
// leaves the pixels as they are.
TEST(HarmonicNoGrid, NothingFoundNothingChanged) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const std::size_t w = 256, h = 256;
        const std::vector<int> image = Anatomy(w, h, seed);
        qh::GridEstimate e;
        ASSERT_EQ(qh::FindGrid(image.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
        EXPECT_FALSE(e.found) << "period " << e.period << " seed " << seed;
        std::vector<int> output = image;
        qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
        EXPECT_EQ(output, image);
    }
    // A flat image and one too small to measure.
    const std::vector<int> flat(64 * 64, 1000);
    qh::GridEstimate e;
    EXPECT_EQ(qh::FindGrid(flat.data(), 64, 64, 1, &e), qh::HarmonicStatus::kOk);
    EXPECT_FALSE(e.found);
    EXPECT_EQ(qh::FindGrid(flat.data(), 16, 64, 1, &e), qh::HarmonicStatus::kOk);
    EXPECT_FALSE(e.found);
}

// An exact 2 px even / odd pattern along the columns or the rows is a
// detector's gain pattern, not a grid: reported as such, pixels untouched.
// A grid just off 2 px (2.2 px) is still one (the cases above).
TEST(HarmonicNoGrid, EvenOddPatternIsLeftAlone) {
    const std::size_t w = 256, h = 224;
    const std::vector<int> truth = Anatomy(w, h);
    for (bool vertical : {true, false}) {
        std::vector<int> image(truth.size());
        for (std::size_t r = 0; r < h; ++r)
            for (std::size_t c = 0; c < w; ++c)
                image[r * w + c] = static_cast<int>(
                    std::lround(truth[r * w + c] * ((vertical ? c : r) % 2 ? 1.01 : 0.99)));
        qh::GridEstimate e;
        ASSERT_EQ(qh::FindGrid(image.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
        EXPECT_FALSE(e.found) << vertical;
        EXPECT_TRUE(e.evenOddPattern) << vertical;
        std::vector<int> output = image;
        qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
        EXPECT_EQ(output, image);
    }
}

// A grid whose pitch drifts across the field (+-2 %) or whose modulation
// ramps along its lines (4 -> 12 %): one profile for the whole image leaves
// much of it, the local fields take the fundamental far below the input's.
TEST(HarmonicLocal, DriftAndRampFollowed) {
    const std::size_t w = 512, h = 384;
    const std::vector<int> truth = Anatomy(w, h, 5);
    struct Row {
        const char* name;
        double drift, absorptionStart, absorptionEnd;
    };
    for (const Row& row : {Row{"drift", 0.02, 0.08, 0.08}, Row{"ramp", 0.0, 0.04, 0.12}}) {
        SCOPED_TRACE(row.name);
        std::vector<int> input(w * h);
        for (std::size_t c = 0; c < w; ++c) {
            // Phase of a pitch 2.5 (1 + drift (2 x / w - 1)), integrated over 16 sub-samples.
            double covered[16];
            for (int s = 0; s < 16; ++s) {
                const double x = c + (s + 0.5) / 16.0, n = static_cast<double>(w);
                const double a = row.drift;
                const double phase =
                    a == 0.0 ? x / 2.5
                             : n / (2.0 * a * 2.5) *
                                   std::log((1.0 + a * (2.0 * x / n - 1.0)) / (1.0 - a));
                covered[s] = phase - std::floor(phase) < 0.35 ? 1.0 : 0.0;
            }
            for (std::size_t r = 0; r < h; ++r) {
                const double absorption =
                    row.absorptionStart + (row.absorptionEnd - row.absorptionStart) * r / (h - 1.0);
                double gain = 0.0;
                for (double v : covered) gain += (1.0 - absorption * v) / 16.0;
                gain /= 1.0 - absorption * 0.35;
                input[r * w + c] = static_cast<int>(std::lround(truth[r * w + c] * gain));
            }
        }
        qh::GridEstimate e;
        ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
        ASSERT_TRUE(e.found);
        EXPECT_FALSE(e.fields.empty());
        std::vector<int> output = input;
        qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
        // The line's energy over +-8 bins of the fundamental (the drift spreads it).
        auto band = [&](const std::vector<int>& image) {
            double energy = 0.0;
            for (int k = -8; k <= 8; ++k)
                energy +=
                    std::pow(10.0, LevelDb(image, truth, w, h, 0.4 + k / double(w), 0.0) / 10.0);
            return 10.0 * std::log10(energy);
        };
        const double before = band(input), after = band(output);
        EXPECT_LT(after, before - 20.0) << "before " << before << " after " << after;
    }
}

// How the pattern combines with the image is decided from the data: a
// grid in the stored values' own log domain (drift or not) keeps one
// amplitude at every level; after a sigmoid LUT the amplitude follows the
// level, and the removal must follow it too.
TEST(HarmonicDomain, LevelResponseOnlyWhereTheAmplitudeFollowsTheLevel) {
    const std::size_t w = 512, h = 384;
    const std::vector<int> anatomy = Anatomy(w, h, 3);
    const std::vector<double> gain = GridGain(w, h, {2.5, true});
    auto sigmoid = [](double v) {
        auto s = [](double t) { return 1.0 / (1.0 + std::exp(-(t - 0.5) / 0.12)); };
        const double x = std::clamp((v - 1500.0) / 8500.0, 0.0, 1.0);
        return static_cast<int>(std::lround(4095.0 * (s(x) - s(0.0)) / (s(1.0) - s(0.0))));
    };
    for (const bool lut : {false, true}) {
        SCOPED_TRACE(lut ? "sigmoid LUT" : "plain");
        std::vector<int> truth(w * h), input(w * h);
        for (std::size_t i = 0; i < w * h; ++i) {
            truth[i] = lut ? sigmoid(anatomy[i]) : anatomy[i];
            const double formed = anatomy[i] * gain[i];
            input[i] = lut ? sigmoid(formed) : static_cast<int>(std::lround(formed));
        }
        qh::GridEstimate e;
        ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
        ASSERT_TRUE(e.found);
        EXPECT_EQ(e.levelResponse.empty(), !lut);
        std::vector<int> output = input;
        qh::RemoveGrid(output.data(), w, h, 0, lut ? 4095 : 65535, e, 2);
        const double before = LevelDb(input, truth, w, h, 0.4, 0.0);
        const double after = LevelDb(output, truth, w, h, 0.4, 0.0);
        EXPECT_LT(after, before - 25.0) << "before " << before << " after " << after;
    }
}

// Where the detector clipped, the grid's bright phases stopped at the
// clipping level: the plain division would lay the grid's dark phases
// into the bright field. Those pixels come back between their bound and
// the clipping level, near the grid-free value their unclipped neighbours
// across the lines show.
TEST(HarmonicClipping, ClippedPixelsTakeTheirNeighboursLevel) {
    const std::size_t w = 512, h = 384;
    std::vector<int> truth = Anatomy(w, h, 4);
    const int clip = 9000;
    // A bright field just below the clipping level over a quarter.
    for (std::size_t r = 0; r < h / 2; ++r)
        for (std::size_t c = 0; c < w / 2; ++c) truth[r * w + c] = 8900 + static_cast<int>(c % 7);
    std::vector<int> input = Multiply(truth, GridGain(w, h, {2.5, true}));
    for (int& v : input) v = std::min(v, clip);
    qh::GridEstimate e;
    ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
    ASSERT_TRUE(e.found);
    EXPECT_EQ(e.clipped, clip);
    std::vector<int> output = input, divided = input;
    qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
    qh::GridEstimate plain = e;
    plain.clipped = HUGE_VAL;
    qh::RemoveGrid(divided.data(), w, h, 0, 65535, plain, 2);
    // Inside the bright field (the anatomy elsewhere may lie above the clip).
    double error = 0.0, plainError = 0.0, count = 0.0;
    for (std::size_t r = 8; r < h / 2 - 8; ++r)
        for (std::size_t c = 8; c < w / 2 - 8; ++c) {
            const std::size_t i = r * w + c;
            if (input[i] != clip) continue;
            EXPECT_LE(output[i], clip);
            EXPECT_GE(output[i], divided[i]);
            error += std::fabs(output[i] - truth[i]);
            plainError += std::fabs(divided[i] - truth[i]);
            count += 1.0;
        }
    ASSERT_GT(count, 1000.0);
    EXPECT_LT(error, 0.3 * plainError)
        << "per pixel " << error / count << " against " << plainError / count;
}

// Where the detector saturates, the fold leaves out what lies near the
// clipping level. Leaving out only the pixels at or near it, by their own
// values, takes the bright anatomy out at the grid's bright phases alone
// (the dark ones keep it below the level), which pulls every phase bin's
// mean and so every line of the profile; leaving out whatever lies within
// a period of them is the same at every phase. Measured against the truth
// clipped the same way: 2.8 px, clipped at the top of the anatomy's bump.
TEST(HarmonicClipping, SaturationLeftOutAtEveryPhase) {
    const std::size_t w = 512, h = 384;
    const int clip = 8000;
    std::vector<int> truth = Anatomy(w, h, 4);
    std::vector<int> input = Multiply(truth, GridGain(w, h, {2.8, true}));
    for (int& v : input) v = std::min(v, clip);
    for (int& v : truth) v = std::min(v, clip);
    qh::GridEstimate e;
    ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
    ASSERT_TRUE(e.found);
    ASSERT_EQ(e.clipped, clip);
    std::vector<int> output = input;
    qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
    for (int k = 1; k <= 3; ++k) {
        // Before, the third harmonic was left at -62 dB.
        EXPECT_LT(LevelDb(output, truth, w, h, Fold(k / 2.8), 0.0), -75.0) << "harmonic " << k;
    }
}

// A grid over the left half only (a second, grid-free exposure stitched
// on): the one profile would lay half the grid over the right half; the
// local fit and its safety net leave the right half as it came and take
// the left half's lines down.
TEST(HarmonicLocal, GridOverHalfTheImageOnly) {
    const std::size_t w = 512, h = 384, half = w / 2;
    const std::vector<int> truth = Anatomy(w, h, 9);
    const std::vector<double> gain = GridGain(w, h, {2.5, true});
    std::vector<int> input = truth;
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < half; ++c)
            input[r * w + c] = static_cast<int>(std::lround(truth[r * w + c] * gain[r * w + c]));
    qh::GridEstimate e;
    ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
    ASSERT_TRUE(e.found);
    std::vector<int> output = input;
    qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
    auto part = [&](const std::vector<int>& image, std::size_t c0) {
        std::vector<int> out(half * h);
        for (std::size_t r = 0; r < h; ++r)
            for (std::size_t c = 0; c < half; ++c) out[r * half + c] = image[r * w + c0 + c];
        return out;
    };
    const std::vector<int> leftTruth = part(truth, 0), rightTruth = part(truth, half);
    const double leftBefore = LevelDb(part(input, 0), leftTruth, half, h, 0.4, 0.0);
    const double leftAfter = LevelDb(part(output, 0), leftTruth, half, h, 0.4, 0.0);
    const double rightAfter = LevelDb(part(output, half), rightTruth, half, h, 0.4, 0.0);
    EXPECT_LT(leftAfter, leftBefore - 20.0) << "before " << leftBefore;
    // The one profile alone leaves about -41 dB here.
    EXPECT_LT(rightAfter, -55.0);
}

// A 3.1 px grid (31 / 10) has fifteen lines, too many for a weak one to
// find a quiet place beside it for the null partners that judge its
// departures (order 7 here). Its value from the fold over the whole image
// can be pulled up (the anatomy at its frequency against a collimated or
// clipped border), and the block-wise fit, each block's own mean taken out,
// then sees less: the local fit lowers such a line to what the blocks see,
// and never raises one that way. The fold's pull is laid on by hand, and the
// anatomy's density is set low, so that the rule decides, not the noise.
TEST(HarmonicLocal, LineWithoutNullPartnersOnlyLowered) {
    const std::size_t w = 512, h = 384;
    const std::vector<int> truth = Anatomy(w, h, 11);
    const std::vector<int> input = Multiply(truth, GridGain(w, h, Grid{3.1, true}));
    qh::GridEstimate e;
    ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
    ASSERT_TRUE(e.found);
    qh::BandTeam team(2, w * h);
    const qh::LogImage L = qh::MakeLogImage(input.data(), w, h, team);
    for (const double pull : {5.0, 0.2}) {
        SCOPED_TRACE("fold at " + std::to_string(pull) + " x the line");
        std::vector<qh::GridLine> lines = e.lines;
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [](const qh::GridLine& l) { return l.order == 7; });
        ASSERT_NE(line, lines.end());
        const double found = line->amplitude;
        line->amplitude *= pull;
        const std::vector<double> logGain = qh::LogGainTable(lines);
        const std::vector<float> keep(w, 1.0f);
        qh::GlobalFit fit;
        fit.fx = e.fx;
        fit.fy = e.fy;
        fit.vertical = true;
        fit.lines = &lines;
        fit.logGain = &logGain;
        fit.keep = &keep;
        fit.density = [](double, double) { return 1e-6; };
        std::vector<std::pair<int, std::complex<double>>> wholes;
        qh::FitLocalFields(L, fit, team, &wholes);
        std::complex<double> model = std::polar(line->amplitude, -line->phase);
        for (const auto& whole : wholes)
            if (whole.first == 7) model += whole.second;
        if (pull > 1.0) {
            EXPECT_NEAR(std::abs(model), found, 0.3 * found);
        } else {
            EXPECT_NEAR(std::abs(model), line->amplitude, 1e-6 * line->amplitude);
        }
    }
}

// Offset-corrected signed data (the dark parts just below zero) and 8-bit
// data: found, removed, and the results stay within the range given.
TEST(HarmonicRanges, SignedAndEightBitImages) {
    const std::size_t w = 200, h = 160;
    const std::vector<double> gain = GridGain(w, h, Grid{2.8, false});
    const std::vector<int> anatomy = Anatomy(w, h, 5);
    struct Row {
        const char* name;
        double scale, offset;
        int low, high;
    } rows[] = {{"signed 16-bit", 3.0, -6000.0, -32768, 32767}, {"8-bit", 0.025, 0.0, 0, 255}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> truth(w * h), input(w * h);
        for (std::size_t i = 0; i < w * h; ++i) {
            const double intensity = anatomy[i] * row.scale + row.offset;
            truth[i] = static_cast<int>(std::lround(intensity));
            input[i] = static_cast<int>(std::clamp(std::lround(intensity * gain[i]),
                                                   static_cast<long>(row.low),
                                                   static_cast<long>(row.high)));
        }
        ASSERT_LT(*std::min_element(input.begin(), input.end()), row.offset < 0 ? 0 : 256);
        qh::GridEstimate e;
        ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
        ASSERT_TRUE(e.found);
        EXPECT_NEAR(e.period, 2.8, 0.01);
        EXPECT_FALSE(e.verticalLines);
        std::vector<int> output = input;
        qh::RemoveGrid(output.data(), w, h, row.low, row.high, e, 2);
        const auto range = std::minmax_element(output.begin(), output.end());
        EXPECT_GE(*range.first, row.low);
        EXPECT_LE(*range.second, row.high);
        const double before = LevelDb(input, truth, w, h, 0.0, 1.0 / 2.8);
        EXPECT_LT(LevelDb(output, truth, w, h, 0.0, 1.0 / 2.8), before - 20.0)
            << "before " << before;
    }
}

// A defective detector column along the grid (a third of the gain) falls
// into one phase bin of a 2.5 px grid; it must not become part of the grid.
// Measured against the truth with the same defect, so only the grid counts.
TEST(HarmonicDefects, DefectiveColumnIsNotTakenForGrid) {
    const std::size_t w = 512, h = 384;
    std::vector<int> truth = Anatomy(w, h, 9);
    for (std::size_t r = 0; r < h; ++r) truth[r * w + 201] /= 3;
    const std::vector<int> input = Multiply(truth, GridGain(w, h, Grid{2.5, true}));
    qh::GridEstimate e;
    ASSERT_EQ(qh::FindGrid(input.data(), w, h, 2, &e), qh::HarmonicStatus::kOk);
    ASSERT_TRUE(e.found);
    EXPECT_NEAR(e.period, 2.5, 1e-3);
    std::vector<int> output = input;
    qh::RemoveGrid(output.data(), w, h, 0, 65535, e, 2);
    for (double f : {0.4, -0.2}) EXPECT_LT(LevelDb(output, truth, w, h, f, 0.0), -60.0) << f;
}

TEST(HarmonicInput, RefusesWhatItCannotTake) {
    const std::vector<int> image(64 * 64, 100);
    qh::GridEstimate e;
    EXPECT_EQ(qh::FindGrid(nullptr, 64, 64, 1, &e), qh::HarmonicStatus::kNullImage);
    EXPECT_EQ(qh::FindGrid(image.data(), 64, 64, 1, nullptr), qh::HarmonicStatus::kNullImage);
    EXPECT_EQ(qh::FindGrid(image.data(), 0, 64, 1, &e), qh::HarmonicStatus::kBadSize);
    EXPECT_EQ(qh::FindGrid(image.data(), 64, qh::kMaxSide + 1, 1, &e),
              qh::HarmonicStatus::kBadSize);
}

// Every number of the estimate, bit for bit, and the correction table.
void ExpectSameEstimate(const qh::GridEstimate& a, const qh::GridEstimate& b) {
    EXPECT_EQ(a.found, b.found);
    EXPECT_EQ(a.fx, b.fx);
    EXPECT_EQ(a.fy, b.fy);
    EXPECT_EQ(a.period, b.period);
    EXPECT_EQ(a.verticalLines, b.verticalLines);
    EXPECT_EQ(a.tiltDegrees, b.tiltDegrees);
    EXPECT_EQ(a.modulation, b.modulation);
    EXPECT_EQ(a.prominenceDb, b.prominenceDb);
    EXPECT_EQ(a.base, b.base);
    ASSERT_EQ(a.lines.size(), b.lines.size());
    for (std::size_t i = 0; i < a.lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(a.lines[i].order, b.lines[i].order);
        EXPECT_EQ(a.lines[i].fx, b.lines[i].fx);
        EXPECT_EQ(a.lines[i].fy, b.lines[i].fy);
        EXPECT_EQ(a.lines[i].amplitude, b.lines[i].amplitude);
        EXPECT_EQ(a.lines[i].phase, b.lines[i].phase);
        EXPECT_EQ(a.lines[i].significance, b.lines[i].significance);
    }
    EXPECT_TRUE(a.correction == b.correction);
    EXPECT_TRUE(a.levelResponse == b.levelResponse);
}

// The same image gives the same estimate and the same pixels, bit for bit,
// on every run and with any number of threads: the workers take rows as
// they come free, so no sum may depend on which worker took which rows.
// Large enough for a team of several workers; one case runs the second fold
// (a defective column), one folds along the rows with a tilt.
TEST(HarmonicThreads, SameEstimateAndPixelsOnAnyThreadCount) {
    const std::size_t w = 512, h = 528;
    struct Row {
        const char* name;
        Grid grid;
        bool defect;
    } rows[] = {{"vertical with a defective column", {2.5, true}, true},
                {"tilted horizontal", {3.2, false, -2.0}, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> truth = Anatomy(w, h, 9);
        if (row.defect)
            for (std::size_t r = 0; r < h; ++r) truth[r * w + 201] /= 3;
        const std::vector<int> input = Multiply(truth, GridGain(w, h, row.grid));
        qh::GridEstimate first;
        std::vector<int> firstOutput;
        for (int threads : {1, 5, 2, 3, 5, 4, 5}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            qh::GridEstimate e;
            ASSERT_EQ(qh::FindGrid(input.data(), w, h, threads, &e), qh::HarmonicStatus::kOk);
            ASSERT_TRUE(e.found);
            std::vector<int> output = input;
            qh::RemoveGrid(output.data(), w, h, 0, 65535, e, threads);
            if (firstOutput.empty()) {
                first = e;
                firstOutput = output;
                continue;
            }
            ExpectSameEstimate(e, first);
            EXPECT_TRUE(output == firstOutput);
        }
    }
}

// The finding's largest window (1024 x 1024) is transformed on FFTW's
// threads; the report stays the same on any thread count only while FFTW's
// threaded plan gives the same bits as its one-thread plan.
TEST(HarmonicThreads, ThreadedWindowTransformGivesTheSameBits) {
    const int n = 1024;
    const std::size_t values = static_cast<std::size_t>(n) * n,
                      bins = static_cast<std::size_t>(n / 2 + 1) * n;
    float* in = fftwf_alloc_real(values);
    fftwf_complex* out = fftwf_alloc_complex(bins);
    std::uint32_t state = 3;
    std::vector<float> source(values);
    for (float& v : source) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>((state >> 8) / 16777216.0 - 0.5);
    }
    fftwf_init_threads();
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        fftwf_plan_with_nthreads(threads);
        fftwf_plan plan = fftwf_plan_dft_r2c_2d(n, n, in, out, FFTW_ESTIMATE);
        std::copy(source.begin(), source.end(), in);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        const float* spectrum = reinterpret_cast<const float*>(out);
        std::vector<float> result(spectrum, spectrum + 2 * bins);
        if (first.empty()) first = result;
        EXPECT_TRUE(result == first) << threads << " threads";
    }
    fftwf_plan_with_nthreads(1);
    fftwf_free(out);
    fftwf_free(in);
}

// The removal's factors with a varying line: the table times
// e^(-Re(field e^(i 2 pi phase))), against the same sum taken with the
// library's exp (a flat table, a constant field: no interpolation at play),
// and to a few units in the last place against the library's exp of the
// same row's logarithms (the same single-precision log gain), for fields
// small and large; a field that is not finite or far beyond any fit's
// reach makes the estimate unusable instead of reaching the pixels.
TEST(HarmonicRemoval, FactorsFollowTheFieldAndRefuseACorruptOne) {
    const std::size_t w = 64;
    qh::GridEstimate e;
    e.found = true;
    e.fx = 0.4;
    e.correction.assign(qh::kTableSize + 1, 1.25f);
    qh::LineField f;
    f.columns = 4;
    f.rows = 2;
    f.stepX = 16;
    f.stepY = 16;
    const struct {
        std::complex<float> value;
        bool usable;
    } cases[] = {{{0.03f, -0.02f}, true},        {{0.3f, -0.2f}, true},      {{-2.0f, 1.5f}, true},
                 {{std::nanf(""), 0.0f}, false}, {{0.0f, HUGE_VALF}, false}, {{1e6f, 0.0f}, false}};
    for (const auto& c : cases) {
        f.values.assign(f.columns * f.rows, c.value);
        e.fields.assign(1, f);
        const qh::GridFactors factors(e, w, true);
        ASSERT_EQ(factors.Usable(), c.usable) << c.value;
        if (!c.usable) continue;
        qh::GridFactors::Scratch scratch;
        std::vector<double> row(w), logs(w);
        for (std::size_t r : {0u, 5u}) {
            factors.Row(r, &scratch, row.data());
            factors.LogRow(r, &scratch, logs.data());
            for (std::size_t x = 0; x < w; ++x) {
                EXPECT_NEAR(row[x], std::exp(logs[x]), 1e-15 * 4.0 * row[x])
                    << c.value << " column " << x;
                const double phase = 2.0 * kPi * std::fmod(0.4 * static_cast<double>(x), 1.0);
                const double g =
                    c.value.real() * std::cos(phase) - c.value.imag() * std::sin(phase);
                // The sine table's 2^-12 cycle steps allow 2e-3 of the field.
                EXPECT_NEAR(row[x], 1.25 * std::exp(-g), 1.25 * std::exp(-g) * 2e-3 * 4.0)
                    << c.value << " column " << x;
            }
        }
    }
}

}  // namespace
