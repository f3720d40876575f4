// Grid detection through the exported calls, on synthetic radiographs: a
// smooth background between 1000 and 30000 with noise, attenuated by
// sinusoidal grid lines. FilterBegin must find the orientation of a fine
// grid; Quellmark's three detection methods must find the peak so that the
// notch removes the grid and leaves the background alone.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "detection_test_support.h"
#include "interface/interface.h"
#include "quellmark.h"

namespace {

using namespace quellmark_test;

class GridEndToEnd : public testing::Test {
protected:
    void SetUp() override { quellmark::ResetSequenceState(); }
    void TearDown() override { quellmark::ResetSequenceState(); }
};

TEST_F(GridEndToEnd, FilterBeginFindsTheFineGridOrientation) {
    struct Case {
        const char* name;
        GridDirection direction;
        int orientation;
        int prefilled;  // FilterBegin's result: lines of the grid's direction
    } cases[] = {
        {"vertical lines", GridDirection::kVertical, 1, 1},
        {"horizontal lines", GridDirection::kHorizontal, 0, 1},
        {"no grid", GridDirection::kNone, -1, 0},
    };
    // One defective column (500) and one defective row (300).
    const char lines[] = "2\n500,500,0,1024\n0,1024,300,300\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Radiograph p;
        p.direction = k.direction;
        p.period = 2.5;
        std::vector<int> image = MakeRadiograph(p);
        quellmark::lineOrientation = 7;
        EXPECT_EQ(FilterBegin(image.data(), p.width, p.height, lines,
                              static_cast<int>(sizeof lines - 1), nullptr),
                  k.prefilled);
        EXPECT_EQ(quellmark::lineOrientation, k.orientation);
        EXPECT_EQ(quellmark::sequenceState, 1);
        FilterEnd(image.data(), p.width, p.height, lines, static_cast<int>(sizeof lines - 1),
                  nullptr);
    }
}

// Half spectrum magnitudes (rows x (columns / 2 + 1)) of the image.
std::vector<float> HalfSpectrum(const std::vector<int>& image, int width, int height) {
    const size_t halfColumns = static_cast<size_t>(width / 2 + 1);
    std::vector<float> in(image.begin(), image.end());
    fftwf_complex* out = static_cast<fftwf_complex*>(
        fftwf_malloc(sizeof(fftwf_complex) * halfColumns * static_cast<size_t>(height)));
    fftwf_plan plan = fftwf_plan_dft_r2c_2d(height, width, in.data(), out, FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<float> magnitude(halfColumns * static_cast<size_t>(height));
    for (size_t k = 0; k < magnitude.size(); ++k) magnitude[k] = std::hypot(out[k][0], out[k][1]);
    fftwf_free(out);
    return magnitude;
}

struct NotchCase {
    const char* name;
    int level;
    int code;
    int method;
    Radiograph picture;
    // Half width, in cycles per image side, of the square around the grid
    // frequency that counts as "near" it; everything else is background.
    int guard;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NotchCase& c, std::ostream* os) { *os << c.name; }

class NotchEndToEnd : public GridEndToEnd, public testing::WithParamInterface<NotchCase> {};

TEST_P(NotchEndToEnd, DetectedPeakIsNotchedAndTheBackgroundKept) {
    const NotchCase& k = GetParam();
    const Radiograph& p = k.picture;
    std::vector<int> image = MakeRadiograph(p);
    const std::vector<int> before = image;

    FilterBegin(image.data(), p.width, p.height, nullptr, 0, nullptr);
    ASSERT_EQ(Quellmark(k.level, image.data(), p.width, p.height, k.code, nullptr),
              QUELLMARK_FILTERED);
    EXPECT_EQ(quellmark::detectionMethod, k.method);

    // The stored peak is the grid frequency to within a bin of the
    // detection's own spectrum (64 or 512 samples).
    const double expectedOffset = 2.0 / p.period;  // distance from zero frequency
    const double bin = k.method == 2 ? 1.0 / 256.0 : 1.0 / 32.0;
    const quellmark::GridPeak peak = quellmark::gridPeak;
    const bool vertical = p.direction == GridDirection::kVertical;
    EXPECT_NEAR(1.0 - (vertical ? peak.x : peak.y), expectedOffset, bin);
    EXPECT_EQ(vertical ? peak.y : peak.x, 1.0f);

    // Grid amplitude: the magnitude at the grid frequency, by direct DFT.
    const int side = vertical ? p.width : p.height;
    const int gridBin = static_cast<int>(std::lround(side / p.period));
    const int cb = vertical ? gridBin : 0;
    const int rb = vertical ? 0 : gridBin;
    const double gridBefore = DftMagnitude(before, p.width, p.height, cb, rb);
    const double gridAfter = DftMagnitude(image, p.width, p.height, cb, rb);
    const double dropDb = 20.0 * std::log10(gridBefore / gridAfter);
    EXPECT_GE(dropDb, 20.0) << "grid magnitude " << gridBefore << " -> " << gridAfter;

    // Background: every bin farther than `guard` from the grid frequency.
    const std::vector<float> a = HalfSpectrum(before, p.width, p.height);
    const std::vector<float> b = HalfSpectrum(image, p.width, p.height);
    const int halfColumns = p.width / 2 + 1;
    double change = 0.0;
    double energy = 0.0;
    for (int r = 0; r < p.height; ++r) {
        const int fr = r <= p.height / 2 ? r : r - p.height;  // signed row frequency
        for (int c = 0; c < halfColumns; ++c) {
            const bool near = std::abs(c - cb) <= k.guard && std::abs(std::abs(fr) - rb) <= k.guard;
            if (near) continue;
            const size_t i =
                static_cast<size_t>(r) * static_cast<size_t>(halfColumns) + static_cast<size_t>(c);
            const double d = static_cast<double>(b[i]) - a[i];
            change += d * d;
            energy += static_cast<double>(a[i]) * a[i];
        }
    }
    EXPECT_LT(std::sqrt(change / energy), 0.01);
}

Radiograph Picture(int side, GridDirection direction, double period, bool bowl = false) {
    Radiograph p;
    p.width = side;
    p.height = side;
    p.direction = direction;
    p.period = period;
    p.bowl = bowl;
    return p;
}

// Sides whose padded length is the side itself (1024 = 2^10, 1008 =
// 2^4 3^2 7), so the filtering pass works on this very spectrum, and on
// which the grid frequency falls on a bin.
INSTANTIATE_TEST_SUITE_P(
    Methods, NotchEndToEnd,
    testing::Values(
        NotchCase{"method1_period3_2", 0, 10, 1, Picture(1024, GridDirection::kVertical, 3.2), 170},
        NotchCase{"method3_period6", 0, 30, 3, Picture(1008, GridDirection::kVertical, 6.0), 30},
        // The central window clips at half the mean magnitude: a dark
        // object in the middle keeps the grid visible there.
        NotchCase{"method2_level1_period6_4", 1, 20, 2,
                  Picture(1024, GridDirection::kVertical, 6.4, true), 60}),
    [](const testing::TestParamInfo<NotchCase>& info) { return std::string(info.param.name); });

}  // namespace
