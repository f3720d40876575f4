// Defective lines through a whole filtering sequence: a synthetic image with
// a 2.5-pixel grid and two dead lines (one over part of the image only) goes
// through FilterBegin, Quellmark and FilterEnd; afterwards the dead lines
// must match the grid-free, noise-free scene.
//
// Dead columns come out within the noise level. Dead rows keep a bias of
// about a fifth of the grid's value on the row: the pre-fill copies the grid
// from two rows away, where its phase is 0.8 periods off, so the filled row
// falls short of the grid by 0.69 of its value; the notch spreads part of
// that shortfall onto rows y-1 and y+1 as ringing, and the row repair takes
// those rows' smooth level from themselves (the column repair takes it from
// columns x-2 and x+2, where the ringing is small and of the other sign).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"

namespace {

constexpr int kSide = 1024;
constexpr double kBackground = 2000.0;
constexpr double kGridAmplitude = 150.0;
constexpr double kNoiseSigma = 20.0;
constexpr double kPi = 3.14159265358979323846;

// The scene without grid or noise: a slow, smooth relief.
double Scene(int r, int c) {
    return kBackground + 400.0 * std::sin(2.0 * kPi * r / 700.0) * std::cos(2.0 * kPi * c / 900.0) +
           0.2 * c;
}

// The grid at a row (horizontal lines) or column (vertical lines).
double GridAt(int across) { return kGridAmplitude * std::cos(2.0 * kPi * across / 2.5); }

struct Dead {
    int line;   // row or column index
    int first;  // span along the line: [first, last)
    int last;
};

struct Sequence {
    std::vector<int> image;     // as the detector delivered it
    std::vector<double> truth;  // the scene, no grid, no noise
};

// Grid lines run down the image (varying along columns) when vertical,
// along it (varying along rows) otherwise. Dead pixels read 0.
Sequence MakeImage(bool vertical, const std::vector<Dead>& dead) {
    Sequence s;
    s.image.resize(static_cast<size_t>(kSide) * kSide);
    s.truth.resize(s.image.size());
    std::mt19937 rng(2024);
    std::normal_distribution<double> noise(0.0, kNoiseSigma);
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            const size_t i = static_cast<size_t>(r) * kSide + c;
            const int across = vertical ? c : r;
            s.truth[i] = Scene(r, c);
            s.image[i] = static_cast<int>(std::lround(s.truth[i] + GridAt(across) + noise(rng)));
        }
    }
    for (const Dead& d : dead) {
        for (int k = d.first; k < d.last; ++k) {
            const size_t i = vertical ? static_cast<size_t>(k) * kSide + d.line
                                      : static_cast<size_t>(d.line) * kSide + k;
            s.image[i] = 0;
        }
    }
    return s;
}

struct Error {
    double mean;
    double rms;
};

Error LineError(const std::vector<int>& image, const std::vector<double>& truth, bool vertical,
                const Dead& d) {
    double sum = 0.0;
    double squares = 0.0;
    int n = 0;
    for (int k = d.first; k < d.last; ++k) {
        const size_t i = vertical ? static_cast<size_t>(k) * kSide + d.line
                                  : static_cast<size_t>(d.line) * kSide + k;
        const double e = image[i] - truth[i];
        sum += e;
        squares += e * e;
        ++n;
    }
    return {sum / n, std::sqrt(squares / n)};
}

class LinesEndToEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { quellmark::ResetSequenceState(); }
    void TearDown() override { quellmark::ResetSequenceState(); }
};

TEST_P(LinesEndToEnd, DeadLinesRepaired) {
    const bool vertical = GetParam();
    // One line over the whole image, one over rows (or columns) 200..699.
    const std::vector<Dead> dead = {{300, 0, kSide}, {601, 200, 700}};
    const std::string list =
        vertical ? "2\n300,300,0,1024\n601,601,200,700\n" : "2\n0,1024,300,300\n200,700,601,601\n";
    const int length = static_cast<int>(list.size());
    Sequence s = MakeImage(vertical, dead);
    int* image = s.image.data();

    ASSERT_EQ(FilterBegin(image, kSide, kSide, list.c_str(), length, nullptr), 2);
    EXPECT_EQ(quellmark::lineOrientation, vertical ? 1 : 0);
    EXPECT_EQ(quellmark::linesPrefilled, 1);
    for (const Dead& d : dead) {
        // Pre-filled from the lines two away: no longer near 0.
        EXPECT_LT(std::fabs(LineError(s.image, s.truth, vertical,
                                      {d.line, std::max(d.first, 2), std::min(d.last, kSide - 2)})
                                .mean),
                  kGridAmplitude);
    }

    ASSERT_EQ(Quellmark(0, image, kSide, kSide, 10, nullptr), QUELLMARK_FILTERED);
    const std::vector<int> filtered = s.image;

    // A bad image leaves the repair pending; the corrected call does it.
    EXPECT_EQ(FilterEnd(nullptr, kSide, kSide, list.c_str(), length, nullptr),
              QUELLMARK_LINES_BAD_IMAGE);
    EXPECT_EQ(quellmark::linesPrefilled, 1);
    ASSERT_EQ(FilterEnd(image, kSide, kSide, list.c_str(), length, nullptr), 2);
    EXPECT_EQ(quellmark::linesPrefilled, -1);

    for (const Dead& d : dead) {
        SCOPED_TRACE(d.line);
        // The span keeps two positions clear at each end of the line.
        const Dead span = {d.line, std::max(d.first, 2), std::min(d.last, kSide - 2)};
        const Error before = LineError(filtered, s.truth, vertical, span);
        const Error e = LineError(s.image, s.truth, vertical, span);
        EXPECT_LT(e.rms, before.rms / 2) << "mean " << e.mean;
        if (vertical) {
            EXPECT_LT(e.rms, kNoiseSigma) << "mean " << e.mean;
            EXPECT_LT(std::fabs(e.mean), kNoiseSigma / 2) << "rms " << e.rms;
        } else {
            // See the top of the file for the bias left on rows.
            EXPECT_LT(e.rms, 2 * kNoiseSigma) << "mean " << e.mean;
            EXPECT_LT(std::fabs(e.mean), 0.25 * std::fabs(GridAt(d.line))) << "rms " << e.rms;
        }
        // Beyond the span nothing of the line changed after filtering.
        for (int k = 0; k < kSide; ++k) {
            if (k >= span.first && k < span.last) continue;
            const size_t i = vertical ? static_cast<size_t>(k) * kSide + d.line
                                      : static_cast<size_t>(d.line) * kSide + k;
            ASSERT_EQ(s.image[i], filtered[i]) << "k " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Grid, LinesEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "VerticalColumns" : "HorizontalRows");
                         });

}  // namespace
