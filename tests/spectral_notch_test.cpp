// Grid notch: box placement for the peak and its twin, window values, and
// the widths that mean "no notch".
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reference/reference.h"
#include "spectral/spectral.h"

namespace quellmark {
namespace {

constexpr int kColumns = 1025;  // Wp = 2048
constexpr int kRows = 2048;

struct Box {
    int c0, c1, r0, r1;
};

// Applies the notch to a spectrum of ones and returns the boxes of changed
// cells, found by scanning rows (the tests place boxes in separate rows).
std::vector<float> NotchedOnes(float x, float y, float f) {
    std::vector<float> spectrum(2 * static_cast<size_t>(kColumns) * kRows, 1.0f);
    std::vector<float> window(static_cast<size_t>(kColumns) * kRows, -7.0f);
    ApplyGridNotch(spectrum.data(), kColumns, kRows, x, y, f, window.data());
    return spectrum;
}

std::vector<Box> ChangedBoxes(const std::vector<float>& s) {
    std::vector<Box> boxes;
    bool inBox = false;
    for (int r = 0; r < kRows; ++r) {
        int c0 = -1, c1 = -1;
        for (int c = 0; c < kColumns; ++c) {
            const size_t k = 2 * (static_cast<size_t>(r) * kColumns + c);
            EXPECT_EQ(s[k], s[k + 1]) << "real and imaginary part differ";
            if (s[k] != 1.0f) {
                if (c0 < 0) c0 = c;
                c1 = c;
            }
        }
        if (c0 >= 0 && !inBox) boxes.push_back({c0, c1, r, r});
        if (c0 >= 0) {
            EXPECT_EQ(boxes.back().c0, c0);
            EXPECT_EQ(boxes.back().c1, c1);
            boxes.back().r1 = r;
        }
        inBox = c0 >= 0;
    }
    return boxes;
}

TEST(GridNotch, BoxesForPeaksAndTwins) {
    const struct {
        const char* name;
        float x, y, f;
        std::vector<Box> boxes;
    } cases[] = {
        {"method 1, peak left of centre", 0.2f, 1.0f, 0.15f, {{0, 511, 718, 1330}}},
        {"method 1, peak right: twin notched", 1.8f, 1.0f, 0.15f, {{0, 511, 718, 1330}}},
        {"method 2, near the zero column: peak and twin",
         1.0f,
         0.4f,
         0.05f,
         {{923, 1024, 307, 511}, {923, 1024, 1536, 1740}}},
        {"box cut at row 0", 0.5f, 0.01f, 0.05f, {{410, 614, 0, 112}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Box> boxes = ChangedBoxes(NotchedOnes(c.x, c.y, c.f));
        ASSERT_EQ(boxes.size(), c.boxes.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].c0, c.boxes[i].c0);
            EXPECT_EQ(boxes[i].c1, c.boxes[i].c1);
            EXPECT_EQ(boxes[i].r0, c.boxes[i].r0);
            EXPECT_EQ(boxes[i].r1, c.boxes[i].r1);
        }
    }
}

TEST(GridNotch, GaussianWindowValues) {
    std::vector<float> window(static_cast<size_t>(kColumns) * kRows, -7.0f);
    int c0, c1, r0, r1;
    // sigma 51 around column 500, row 1024.
    const float x = 500.0f / kColumns;
    ASSERT_TRUE(
        BuildGaussianNotch(x, 1.0f, 51, &c0, &c1, &r0, &r1, kColumns, kRows, window.data()));
    const int cc = static_cast<int>(kColumns * static_cast<double>(x));
    ASSERT_EQ(cc, 500);
    EXPECT_EQ(c0, cc - 102);
    EXPECT_EQ(c1, cc + 102);
    EXPECT_EQ(r0, 1024 - 102);
    EXPECT_EQ(r1, 1024 + 102);
    auto at = [&](int r, int c) { return window[static_cast<size_t>(r) * kColumns + c]; };
    EXPECT_EQ(at(1024, cc), 0.0f);
    EXPECT_NEAR(at(1024, cc + 1), 0.000192f, 0.000001f);
    EXPECT_NEAR(at(1024 + 51, cc), 0.393f, 0.0005f);
    EXPECT_NEAR(at(1024, cc - 102), 0.865f, 0.0005f);
    EXPECT_NEAR(at(1024 + 102, cc + 102), 0.982f, 0.0005f);
    // Nothing outside the box is written.
    EXPECT_EQ(at(1024, cc + 103), -7.0f);
    EXPECT_EQ(at(1024 - 103, cc), -7.0f);
    EXPECT_FALSE(BuildGaussianNotch(x, 1.0f, 51, &c0, &c1, &r0, &r1, kColumns, kRows, nullptr));
    // The notch multiplies exactly these values into a spectrum of ones, and
    // nothing outside the box (a width factor whose product truncates to 51).
    const std::vector<float> notched = NotchedOnes(x, 1.0f, 51.5f / kColumns);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            const size_t k = static_cast<size_t>(r) * kColumns + c;
            const bool inBox = r >= r0 && r <= r1 && c >= c0 && c <= c1;
            ASSERT_EQ(notched[2 * k], inBox ? window[k] : 1.0f) << "row " << r << " column " << c;
        }
    }
}

TEST(GridNotch, ZeroOrNegativeWidthLeavesSpectrumAlone) {
    // Width factor 0 is what detection method 3 gives at level -1; the Gaussian
    // would divide 0 by 0 at its centre.
    for (float f : {0.0f, -0.025f, 0.0005f}) {
        SCOPED_TRACE(f);
        const std::vector<float> s = NotchedOnes(0.3f, 1.0f, f);
        for (float v : s) ASSERT_EQ(v, 1.0f);
    }
}

}  // namespace
}  // namespace quellmark
