// The filtering pass on several threads gives the same bits as on one.
//
// The linear stages (extension, notch, magnitudes, smoothing, maximum and
// minimum, histogram, gain, write-back) run over bands of rows on short-lived
// threads; each row keeps its arithmetic, and the per-band partial results
// (extremes, histogram counts) are merged so that nothing depends on the band
// count. These tests compare whole passes and the attenuation with 1 and with
// many stage threads, and the attenuation against a plain one-thread
// composition of its steps. FFTW's thread count stays fixed within
// each comparison: FFTW does not promise identical results across counts.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reference/reference.h"
#include "spectral/spectral.h"

namespace quellmark {
namespace {

constexpr int kFftwThreads = 2;
const int kStageThreads[] = {2, 3, 7, 16};

// A radiograph-like image: smooth field, vertical grid of period 2.5 pixels,
// noise, and a few extreme pixels for the saturating write-back.
std::vector<int> TestImage(int width, int height, uint32_t seed) {
    std::vector<int> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t state = seed * 2654435761u + 1u;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            state = state * 1664525u + 1013904223u;
            const double v = 20000.0 + 6000.0 * std::sin(0.01 * c) * std::cos(0.013 * r) +
                             400.0 * std::cos(2.0 * 3.14159265358979 * 0.4 * c) +
                             static_cast<double>(state >> 24);
            image[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)] =
                static_cast<int>(v);
        }
    }
    image[0] = INT_MAX;
    image[image.size() / 2] = INT_MIN;
    image[image.size() - 1] = -70000;
    return image;
}

struct PassCase {
    int width;
    int height;
    int code;  // units digit: attenuation; tens digit > 0: notch
    float x;   // notch peak
    float y;
    float widthFactor;
};

std::string Describe(const PassCase& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " (frame " +
           std::to_string(PaddedSizeTable[static_cast<size_t>(c.width)]) + "x" +
           std::to_string(PaddedSizeTable[static_cast<size_t>(c.height)]) + ") code " +
           std::to_string(c.code) + " peak (" + std::to_string(c.x) + ", " + std::to_string(c.y) +
           ")";
}

std::vector<int> RunPass(const PassCase& c, int stageThreads) {
    std::vector<int> image = TestImage(c.width, c.height, static_cast<uint32_t>(c.code));
    const int hundreds = c.code / 100 == 0 ? 4 : c.code / 100;
    RunFilteringPassThreads(
        image.data(), c.width, c.height, PaddedSizeTable[static_cast<size_t>(c.width)],
        PaddedSizeTable[static_cast<size_t>(c.height)], c.code / 10 % 10 > 0, c.x, c.y,
        c.widthFactor, c.code % 10, hundreds, kFftwThreads, stageThreads);
    return image;
}

TEST(SpectralThreads, PassGivesTheSamePixelsOnAnyNumberOfStageThreads) {
    const PassCase cases[] = {
        // Frame widths 270 (even) and 273 (odd: 271 and 273 pad to it).
        {270, 300, 10, 0.2f, 1.0f, 0.15f},
        {270, 300, 1, 0.2f, 1.0f, 0.15f},
        {270, 300, 411, 0.2f, 1.0f, 0.15f},
        {271, 129, 10, 0.2f, 1.0f, 0.15f},
        {271, 129, 1, 0.2f, 1.0f, 0.15f},
        {273, 257, 411, 0.2f, 1.0f, 0.15f},
        // Two overlapping notches near the zero-frequency column, one cut off
        // at the top edge; odd frame width.
        {273, 260, 411, 1.0f, 0.02f, 0.05f},
        {273, 260, 10, 1.01f, 0.4f, 0.05f},
        // Larger frames, more rows per band; another floor gain and fraction.
        {1000, 777, 10, 1.8f, 1.0f, 0.15f},
        {1000, 777, 1, 0.2f, 1.0f, 0.15f},
        {1000, 777, 411, 0.2f, 1.0f, 0.15f},
        {999, 1001, 829, 0.5f, 1.3f, 0.075f},
        // Fewer rows than twice the thread count use one band.
        {4, 4, 411, 0.2f, 1.0f, 0.15f},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(Describe(c));
        const std::vector<int> one = RunPass(c, 1);
        for (int threads : kStageThreads) {
            SCOPED_TRACE("stage threads " + std::to_string(threads));
            const std::vector<int> many = RunPass(c, threads);
            ASSERT_EQ(one.size(), many.size());
            size_t differing = 0;
            for (size_t i = 0; i < one.size(); ++i) differing += one[i] != many[i];
            EXPECT_EQ(differing, 0u);
        }
    }
}

// Half spectra with chosen magnitude spreads: `spread` sets how far the
// magnitudes range above `base`, which decides whether the thresholds fall
// among the first histogram bins, far up, or in a capped histogram.
std::vector<float> TestSpectrum(int columns, int rows, double base, double spread, uint32_t seed,
                                bool outliers) {
    std::vector<float> bins(2 * static_cast<size_t>(columns) * static_cast<size_t>(rows));
    uint32_t state = seed;
    for (size_t k = 0; k < bins.size(); k += 2) {
        state = state * 1664525u + 1013904223u;
        const double u = static_cast<double>(state >> 8) / 16777216.0;
        state = state * 1664525u + 1013904223u;
        const double phase = static_cast<double>(state >> 8) / 16777216.0 * 6.283185307;
        double magnitude = base + spread * u * u * u;  // heavy upper tail
        // Rare huge bins make a capped histogram whose thresholds still lie
        // among its first bins.
        if (outliers && (k / 2) % 997 == 3) magnitude = 1e9;
        bins[k] = static_cast<float>(magnitude * std::cos(phase));
        bins[k + 1] = static_cast<float>(magnitude * std::sin(phase));
    }
    // A zero row: magnitudes of 0 keep their bins and pull the minimum down.
    if (rows > 8) {
        std::fill(bins.begin() + 2 * 5 * columns, bins.begin() + 2 * 6 * columns, 0.0f);
    }
    return bins;
}

TEST(SpectralThreads, AttenuationMatchesItsStepsOnAnyNumberOfThreads) {
    struct Case {
        int columns;
        int rows;
        double base;
        double spread;
        float fraction;
        float floorGain;
        bool outliers;
    };
    const Case cases[] = {
        {65, 128, 100.0, 300.0, 0.05f, 0.2f, false},  // a few hundred bins
        {137, 273, 1e5, 2e5, 0.05f, 0.2f, false},     // some ten thousand bins
        {137, 273, 1e3, 1e7, 0.05f, 0.2f, false},     // thresholds far up the histogram
        {137, 273, 1e3, 1e7, 0.45f, 0.6f, false},
        {201, 300, 0.0, 3e9, 0.05f, 0.2f, false},  // capped histogram (2^22 + 1 bins)
        {201, 300, 2e4, 2e4, 0.05f, 0.2f, true},   // capped, thresholds low
        {501, 1000, 2e5, 4e6, 0.25f, 0.2f, false},
        {4, 4, 10.0, 50.0, 0.05f, 0.2f, false},  // the smallest plane
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + " spread " +
                     std::to_string(c.spread) + " fraction " + std::to_string(c.fraction));
        const std::vector<float> source = TestSpectrum(
            c.columns, c.rows, c.base, c.spread, static_cast<uint32_t>(c.columns), c.outliers);
        std::vector<float> expected = source;
        AttenuateBySteps(expected.data(), c.columns, c.rows, c.fraction, c.floorGain);
        ASSERT_NE(expected, source) << "the case must attenuate something";
        for (int threads : {1, 2, 3, 8, 16}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            std::vector<float> actual = source;
            AttenuateWeakBins(actual.data(), c.columns, c.rows, c.fraction, c.floorGain, threads);
            EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(float)),
                      0);
        }
    }
}

// The attenuation's thresholds against plain scans of a full
// histogram (the reference): the lower bin counted up from bin 0, the upper
// bin counted down from the last bin to bin 1.
TEST(SpectralThreads, ThresholdsMatchThePlainScans) {
    const double spreads[] = {0.0, 5.0, 95.0, 3e3, 4e5, 1e8};
    const float fractions[] = {0.0f, 0.05f, 0.2f, 0.45f, 0.49f, 0.5f, 0.9f, 1.0f};
    for (double spread : spreads) {
        for (int shape = 0; shape < 3; ++shape) {
            // Uniform, heavy-tailed, and two clusters far apart.
            std::vector<float> plane(997);
            uint32_t state = static_cast<uint32_t>(spread) + static_cast<uint32_t>(shape);
            for (float& m : plane) {
                state = state * 1664525u + 1013904223u;
                const double u = static_cast<double>(state >> 8) / 16777216.0;
                const double v =
                    shape == 0 ? u : (shape == 1 ? u * u * u * u : (u < 0.7 ? 0.1 * u : 1.0));
                m = static_cast<float>(12.5 + spread * v);
            }
            float max = 0.0f;
            float min = 1e9f;
            for (float m : plane) {
                if (m > max) max = m;
                if (m < min) min = m;
            }
            for (float fraction : fractions) {
                SCOPED_TRACE("spread " + std::to_string(spread) + " shape " +
                             std::to_string(shape) + " fraction " + std::to_string(fraction));
                int64_t expectedLower = -2;
                int64_t expectedUpper = -2;
                FindMagnitudeThresholds(plane.data(), 997, 1, max, min, fraction, &expectedLower,
                                        &expectedUpper);
                for (int threads : {1, 3}) {
                    int64_t lower = -1;
                    int64_t upper = -1;
                    FindWeakBinThresholds(plane.data(), 997, 1, max, min, fraction, &lower, &upper,
                                          threads);
                    EXPECT_EQ(lower, expectedLower);
                    EXPECT_EQ(upper, expectedUpper);
                }
            }
        }
    }
}

// Rows below the image are formed from the last image row directly; they
// must equal the row-by-row sweep, each row the negated row above.
TEST(SpectralThreads, ExtensionRowsEqualTheRowByRowSweep) {
    const int sizes[][4] = {{5, 3, 273, 8}, {270, 129, 270, 256}, {4, 4, 128, 128}};
    for (const auto& s : sizes) {
        const int width = s[0], height = s[1], wp = s[2], hp = s[3];
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " in " +
                     std::to_string(wp) + "x" + std::to_string(hp));
        std::vector<int> image = TestImage(width, height, 7);
        image[static_cast<size_t>(height - 1) * static_cast<size_t>(width)] = 0;  // a signed zero
        std::vector<float> expected(static_cast<size_t>(wp) * static_cast<size_t>(hp));
        ExtendModulated(image.data(), width, height, expected.data(), wp, hp);
        std::vector<float> frame(expected.size(), 7.0f);
        // Bands filled out of order, as threads may finish them.
        ExtendModulatedRows(image.data(), width, height, frame.data(), wp, hp, hp / 2, hp);
        ExtendModulatedRows(image.data(), width, height, frame.data(), wp, hp, 0, hp / 2);
        EXPECT_EQ(std::memcmp(frame.data(), expected.data(), frame.size() * sizeof(float)), 0);
    }
}

}  // namespace
}  // namespace quellmark
