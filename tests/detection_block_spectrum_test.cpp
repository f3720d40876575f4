// Block spectrum analysis: the centred, weighted half-plane magnitude
// spectrum, its peak and ratio, and the halving and doubling of the detail
// layer.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

#include "detection/detection.h"
#include "detection_test_support.h"

namespace {

using namespace quellmark;
using quellmark_test::CosinePeriod4;
using quellmark_test::PatternImage;

// Peak and mean each have 1 added before the division, so a block with no content gives (0 + 1) /
// (0 + 1) = 1 rather than 0 / 0. Positions are bins divided by half the side, which puts the
// centre, zero frequency, at 1.0 on both axes.
TEST(BlockSpectrum, AllZeroBlockGivesZeroPlaneCentreAndRatioOne) {
    const int n = 64;
    std::vector<int> block(n * n, 0);
    std::vector<float> plane(n * n, 123.0f);
    float x = 0.0f;
    float y = 0.0f;
    for (auto analyze : {AnalyzeBlockSpectrum, AnalyzeDetailSpectrum}) {
        const float ratio = analyze(block.data(), n, plane.data(), &x, &y);
        EXPECT_EQ(ratio, 1.0f);
        EXPECT_EQ(x, 1.0f);
        EXPECT_EQ(y, 1.0f);
        for (float v : plane) ASSERT_EQ(v, 0.0f);
    }
}

// Period 4 on a side of 64 means 64 / 4 = 16 cycles, so the peak lies 16 bins before the centre
// bin 32: 16 / 32 = 0.5 on the axis of the pattern, while the other axis stays at 32 / 32 = 1.0.
TEST(BlockSpectrum, Period4CosinePeaksAtHalfNyquistAlongEachAxis) {
    const int n = 64;
    struct Case {
        const char* name;
        bool alongRows;  // the pattern repeats every 4 rows
        float x, y;
    } cases[] = {{"columns", false, 0.5f, 1.0f}, {"rows", true, 1.0f, 0.5f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<int> block =
            PatternImage(n, n, [&](int r, int c) { return CosinePeriod4(k.alongRows ? r : c); });
        std::vector<float> plane(n * n);
        float x = 0.0f;
        float y = 0.0f;
        const float ratio = AnalyzeBlockSpectrum(block.data(), n, plane.data(), &x, &y);
        EXPECT_EQ(x, k.x);
        EXPECT_EQ(y, k.y);
        // The mirror peak and the constant part lie in the zeroed half: the
        // peak (500 / 2 * 4096) is the plane's only content.
        const float peak = 500.0f / 2.0f * 4096.0f;
        // A cosine splits its amplitude of 500 between two mirrored bins, and the weight at d =
        // 0.5 is 1 - exp(-16), practically 1. The peak is thus 1024000, its mean over 4096 bins
        // 250, and the ratio 1024001 / 251, about 4080.
        EXPECT_NEAR(ratio, (peak + 1.0f) / (peak / 4096.0f + 1.0f), 0.5f);
        EXPECT_NEAR(ratio, 4.08e3f, 5.0f);
        const size_t mirror = k.alongRows ? 48 * n + 32 : 32 * n + 48;
        EXPECT_EQ(plane[mirror], 0.0f);
        EXPECT_EQ(plane[32 * n + 32], 0.0f);
    }
}

// Direct double-precision DFT of the modulated block, weighted by
// 1 - exp(-64 d^2) at the truncated bin distance d, is what the plane holds
// in the kept half; the other half is zero.
TEST(BlockSpectrum, PlaneIsWeightedCentredMagnitudeOnKeptHalf) {
    std::mt19937 random(7);
    for (int n : {16, 64}) {
        SCOPED_TRACE(n);
        std::vector<int> block(static_cast<size_t>(n * n));
        for (int& v : block) v = static_cast<int>(random() % 4001) - 2000;
        std::vector<float> plane(static_cast<size_t>(n * n));
        float x = 0.0f;
        float y = 0.0f;
        const float ratio = AnalyzeBlockSpectrum(block.data(), n, plane.data(), &x, &y);
        const double twoPi = 6.283185307179586;
        const int half = n / 2;
        double maxExpected = 0.0;
        double sumExpected = 0.0;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                const float got = plane[static_cast<size_t>(r * n + c)];
                if (r + c >= n) {
                    ASSERT_EQ(got, 0.0f) << r << "," << c;
                    continue;
                }
                std::complex<double> sum = 0.0;
                for (int i = 0; i < n; ++i) {
                    for (int j = 0; j < n; ++j) {
                        // Alternating signs shift the spectrum by half a side on both axes, which
                        // brings zero frequency to bin (half, half) without moving quadrants
                        // afterwards.
                        const double s = ((i + j) % 2) ? -1.0 : 1.0;
                        sum += s * block[static_cast<size_t>(i * n + j)] *
                               std::polar(1.0, -twoPi *
                                                   (static_cast<double>(r) * i +
                                                    static_cast<double>(c) * j) /
                                                   n);
                    }
                }
                // The distance is truncated to a whole bin because the weight table is indexed by
                // it, and capped at its last entry, n / 2. For n = 64 the corner (0, 0) is 45.25
                // bins from the centre, so it takes entry 32.
                const int j = std::min(half, static_cast<int>(std::sqrt((r - half) * (r - half) +
                                                                        (c - half) * (c - half))));
                const double d = static_cast<double>(j) / half;
                const double expected = std::abs(sum) * (1.0 - std::exp(-64.0 * d * d));
                ASSERT_NEAR(got, expected, 1e-4 * expected + 0.05) << r << "," << c;
                maxExpected = std::max(maxExpected, expected);
                sumExpected += expected;
            }
        }
        // The sum holds kept bins only, yet it is divided by all n * n cells: the zeroed half
        // counts in the mean.
        EXPECT_NEAR(ratio, (maxExpected + 1.0) / (sumExpected / (n * n) + 1.0), 1e-3 * ratio);
        const size_t at = static_cast<size_t>(std::lround(y * half)) * static_cast<size_t>(n) +
                          static_cast<size_t>(std::lround(x * half));
        EXPECT_NEAR(plane[at], maxExpected, 1e-4 * maxExpected);
    }
}

// The weight depends on the bin's fraction of the half side, not on the bin number: bin 4 of 32
// and bin 32 of 256 are both d = 1/8 and get 1 - exp(-1), about 0.632. Entry 0 is exactly zero,
// which removes the block's mean.
TEST(BlockSpectrum, WeightTableDampsLowFrequenciesWhateverTheSide) {
    for (int n : {16, 64, 512}) {
        SCOPED_TRACE(n);
        std::vector<float> w(static_cast<size_t>(n / 2 + 1));
        BuildRadialWeights(n, w.data());
        EXPECT_EQ(w[0], 0.0f);
        for (int j = 1; j <= n / 2; ++j) {
            const double d = static_cast<double>(j) / (n / 2);
            ASSERT_NEAR(w[static_cast<size_t>(j)], 1.0 - std::exp(-64.0 * d * d), 1e-6) << j;
        }
    }
    std::vector<float> w(33);
    BuildRadialWeights(64, w.data());
    EXPECT_NEAR(w[1], 0.0606f, 1e-4f);
    EXPECT_NEAR(w[4], 0.632f, 1e-3f);
    EXPECT_NEAR(w[8], 0.982f, 1e-3f);
}

// Among equal maxima the first in row order wins, whatever order the cells were written in. With
// (7, 1) and (3, 10) the flat indices are 113 and 58, so (3, 10) is reported; a scan by columns
// would report (7, 1).
TEST(BlockSpectrum, PeakKeepsFirstOfEqualMaxima) {
    const int n = 16;
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> cells;  // (row, column), all equal
        float x, y;
    } cases[] = {
        {"lower row wins", {{7, 1}, {3, 10}}, 10.0f / 8.0f, 3.0f / 8.0f},
        {"same row, lower column", {{3, 10}, {3, 5}}, 5.0f / 8.0f, 3.0f / 8.0f},
        {"nothing positive stays at centre", {}, 1.0f, 1.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<float> plane(n * n, 0.0f);
        plane[4 * n + 4] = 2.0f;  // a weaker cell before both
        if (k.cells.empty()) plane[4 * n + 4] = 0.0f;
        for (auto [r, c] : k.cells) plane[static_cast<size_t>(r * n + c)] = 5.0f;
        float x = 0.0f;
        float y = 0.0f;
        FindPeakAndRatio(plane.data(), n, &x, &y);
        EXPECT_EQ(x, k.x);
        EXPECT_EQ(y, k.y);
    }
}

TEST(BlockSpectrum, RatioUsesMeanOverWholePlane) {
    const int n = 16;
    std::vector<float> plane(n * n, 0.0f);
    plane[5] = 255.0f;
    plane[6] = 1.0f;  // sum 256, mean 1
    float x = 0.0f;
    float y = 0.0f;
    // (255 + 1) / (256 / 256 + 1) = 128. Averaging over the 136 kept cells alone would give a mean
    // near 1.88 and a ratio near 89.
    EXPECT_EQ(FindPeakAndRatio(plane.data(), n, &x, &y), 128.0f);
    EXPECT_EQ(x, 5.0f / 8.0f);
    EXPECT_EQ(y, 0.0f);
}

TEST(BlockSpectrum, HalfPlaneCutZeroesFromAntiDiagonalOn) {
    const int n = 8;
    std::vector<float> plane(n * n, 3.0f);
    std::vector<float> w(n / 2 + 1, 1.0f);
    // Weights of 1 leave the kept cells at 3, so only the cut shows. Row 0 keeps all eight
    // columns, row 7 only column 0.
    WeightAndCutHalfPlane(plane.data(), n, w.data());
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            EXPECT_EQ(plane[static_cast<size_t>(r * n + c)], r + c >= n ? 0.0f : 3.0f)
                << r << "," << c;
        }
    }
}

TEST(Double2x, BilinearExampleWithEdgeFallback) {
    const int source[4] = {0, 16, 32, 48};
    int destination[16];
    // Each output takes 9/16 of its nearest source pixel, 3/16 of each side neighbour and 1/16 of
    // the diagonal one: output 5 is (0 + 48 + 96 + 48) / 16 = 12. Outside the image the edge line
    // repeats, so output 1 is (0 + 48 + 0 + 16) / 16 = 4.
    EXPECT_EQ(Double2x(source, destination, 2, 2, 4, 4), 1);
    const int expected[16] = {0, 4, 12, 16, 8, 12, 20, 24, 24, 28, 36, 40, 32, 36, 44, 48};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(destination[k], expected[k]) << k;
}

TEST(Halve2x2, OddSidesAverageTheLastLineWithItself) {
    const int source[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    int destination[4];
    // The output sides round up, 3 to 2. The last column counts twice in (3 + 3 + 6 + 6) / 4 =
    // 4.5, truncated to 4, and the corner is four times 9.
    EXPECT_EQ(Halve2x2(source, destination, 3, 3), 1);
    EXPECT_EQ(destination[0], 3);
    EXPECT_EQ(destination[1], 4);
    EXPECT_EQ(destination[2], 7);
    EXPECT_EQ(destination[3], 9);
}

// The sum -5 over 4 is -1.25 and must become -1; a right shift or a floor would give -2 and bias
// negative pixels downward.
TEST(HalveDouble, AveragesTruncateTowardZero) {
    const int four[4] = {-1, -1, -1, -2};
    int halved = 0;
    Halve2x2(four, &halved, 2, 2);
    EXPECT_EQ(halved, -1);

    const int column[2] = {-1, -2};  // odd width 1: pair of rows, (-3) / 2
    Halve2x2(column, &halved, 1, 2);
    EXPECT_EQ(halved, -1);

    const int source[4] = {-1, -2, -2, -2};
    int doubled[16];
    Double2x(source, doubled, 2, 2, 4, 4);
    EXPECT_EQ(doubled[1], -1);  // (-9 - 6 - 3 - 2) / 16 = -20 / 16
}

// Sums of four INT_MAX or of 16 weighted INT_MIN overflow 32 bits; the means
// themselves are int values again.
TEST(HalveDouble, ExtremePixelsDoNotOverflow) {
    for (int v : {INT_MAX, INT_MIN}) {
        SCOPED_TRACE(v);
        std::vector<int> source(16, v);
        std::vector<int> halved(4);
        std::vector<int> doubled(16);
        Halve2x2(source.data(), halved.data(), 4, 4);
        for (int h : halved) EXPECT_EQ(h, v);
        Double2x(halved.data(), doubled.data(), 2, 2, 4, 4);
        for (int d : doubled) EXPECT_EQ(d, v);
    }
    const int mixed[4] = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    int halved = 0;
    Halve2x2(mixed, &halved, 2, 2);
    EXPECT_EQ(halved, 0);  // (2 INT_MAX + 2 INT_MIN) / 4 = -2 / 4, truncated
}

TEST(DetailSpectrum, Period4CosineAndExtremeNyquistPattern) {
    const int n = 64;
    const std::vector<int> cosine = PatternImage(n, n, [](int, int c) { return CosinePeriod4(c); });
    std::vector<float> plane(n * n);
    float x = 0.0f;
    float y = 0.0f;
    AnalyzeDetailSpectrum(cosine.data(), n, plane.data(), &x, &y);
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(y, 1.0f);

    // Columns alternating INT_MAX and INT_MIN halve to 0, so the detail layer
    // is the block itself, 2^32 from peak to peak: its peak is at the column
    // Nyquist frequency (column 0), and the plane stays finite.
    const std::vector<int> extreme =
        PatternImage(n, n, [](int, int c) { return c % 2 ? INT_MIN : INT_MAX; });
    const float ratio = AnalyzeDetailSpectrum(extreme.data(), n, plane.data(), &x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 1.0f);
    EXPECT_TRUE(std::isfinite(ratio));
    // The columns are -0.5 plus or minus 2147483647.5. The Nyquist bin is its own mirror, so it
    // collects the full amplitude from all 4096 pixels rather than half, and its weight at d = 1
    // is practically 1.
    EXPECT_NEAR(plane[32 * n], 4096.0 * 2147483647.5, 1e-3 * 4096.0 * 2147483647.5);

    const std::vector<int> flat(n * n, INT_MAX);
    // Halving and doubling a flat block return it exactly, so the detail layer is all zero and
    // gives the same ratio and centre position as an empty block.
    EXPECT_EQ(AnalyzeDetailSpectrum(flat.data(), n, plane.data(), &x, &y), 1.0f);
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 1.0f);
}

}  // namespace
