// Weak-bin attenuation: the clipped 5 x 5 smoothing, the histogram
// thresholds and the gain ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "reference/reference.h"
#include "spectral/spectral.h"

namespace quellmark {
namespace {

// The reference thresholds, which the attenuation's own must equal.
void BothThresholds(const float* plane, int columns, int rows, float max, float min, float fraction,
                    int64_t* lower, int64_t* upper) {
    FindMagnitudeThresholds(plane, columns, rows, max, min, fraction, lower, upper);
    int64_t fastLower = -3, fastUpper = -3;
    FindWeakBinThresholds(plane, columns, rows, max, min, fraction, &fastLower, &fastUpper);
    EXPECT_EQ(fastLower, *lower);
    EXPECT_EQ(fastUpper, *upper);
}

TEST(BoxSmooth5, SpikeInsideSpreadsOverFiveByFive) {
    std::vector<float> plane(100, 0.0f);
    plane[5 * 10 + 5] = 25.0f;
    BoxSmooth5(plane.data(), 10, 10);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 10; ++c) {
            const bool inside = r >= 3 && r <= 7 && c >= 3 && c <= 7;
            EXPECT_FLOAT_EQ(plane[r * 10 + c], inside ? 1.0f : 0.0f) << r << "," << c;
        }
    }
}

TEST(BoxSmooth5, CornerSpikeUsesClippedWindows) {
    std::vector<float> plane(64, 0.0f);
    plane[0] = 36.0f;
    BoxSmooth5(plane.data(), 8, 8);
    const float expected[3][3] = {{4, 3, 2.4f}, {3, 2.25f, 1.8f}, {2.4f, 1.8f, 1.44f}};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const float e = (r < 3 && c < 3) ? expected[r][c] : 0.0f;
            EXPECT_FLOAT_EQ(plane[r * 8 + c], e) << r << "," << c;
        }
    }
}

TEST(BoxSmooth5, ConstantPlaneStaysConstant) {
    std::vector<float> plane(7 * 5, 3.7f);
    BoxSmooth5(plane.data(), 7, 5);
    for (float v : plane) EXPECT_EQ(v, 3.7f);
}

TEST(FindMagnitudeThresholds, MedianAndUpperShare) {
    const struct {
        float first;
        float fraction;
        int64_t lower, upper;
    } cases[] = {
        {0.0f, 0.05f, 150, 280},
        {0.0f, 0.45f, 150, 160},
        {5.0f, 0.05f, 155, 285},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SCOPED_TRACE(c.fraction);
        std::vector<float> plane(30);
        for (int i = 0; i < 30; ++i) plane[i] = c.first + 10.0f * i;
        int64_t lower = -1, upper = -1;
        BothThresholds(plane.data(), 6, 5, plane.back(), plane.front(), c.fraction, &lower, &upper);
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(upper, c.upper);
    }
}

TEST(FindMagnitudeThresholds, SingleBinFallsBackToItsEdges) {
    std::vector<float> plane(16, 12.5f);
    int64_t lower = -1, upper = -1;
    BothThresholds(plane.data(), 4, 4, 12.5f, 12.5f, 0.05f, &lower, &upper);
    EXPECT_EQ(lower, 12);
    EXPECT_EQ(upper, 22);
}

TEST(FindMagnitudeThresholds, MagnitudesBeyondIntRangeLandInLastBin) {
    // A bright image's zero-frequency bin carries ~1e11; it saturates to the
    // int range and is gathered in the capped last bin.
    std::vector<float> plane(100, 0.0f);
    for (int i = 0; i < 10; ++i) plane[i] = 1e11f;
    int64_t lower = -1, upper = -1;
    BothThresholds(plane.data(), 10, 10, 1e11f, 0.0f, 0.05f, &lower, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 4194304 * 10);  // the last bin holds 10 % > 5 %
}

std::vector<float> Spectrum(int columns, int rows, float re, float im) {
    std::vector<float> s(2 * static_cast<size_t>(columns) * rows);
    for (size_t k = 0; k < s.size(); k += 2) {
        s[k] = re;
        s[k + 1] = im;
    }
    return s;
}

TEST(AttenuateWeakBins, UniformSpectrumSitsHalfwayUpTheRamp) {
    // Smoothed magnitude 12.5 lies 0.5 into the ramp 12 .. 22: gain 0.24.
    for (float fraction : {0.05f, 0.45f}) {
        std::vector<float> s = Spectrum(65, 128, 12.5f, 0.0f);
        AttenuateWeakBins(s.data(), 65, 128, fraction, 0.2f);
        for (size_t k = 0; k < s.size(); k += 2) {
            ASSERT_NEAR(s[k], 3.0f, 1e-5f);
            ASSERT_EQ(s[k + 1], 0.0f);
        }
    }
}

TEST(AttenuateWeakBins, GainByLocalMagnitude) {
    // A uniform spectrum has a single histogram bin (lower = trunc(m),
    // upper = lower + 10), so the gain follows from the floor alone.
    const struct {
        float magnitude;
        float floorGain;
        float gain;
    } cases[] = {
        {12.5f, 0.2f, 0.24f},
        {12.5f, 0.6f, 0.62f},  // floor 0.6: 0.6 + 0.5 * 0.4 / 10
        {0.0f, 0.2f, 1.0f},    // zero bins stay (and stay zero)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magnitude);
        SCOPED_TRACE(c.floorGain);
        // Split the magnitude over both parts: the gain is the same for both.
        const float re = c.magnitude * 0.6f, im = c.magnitude * 0.8f;
        std::vector<float> s = Spectrum(65, 128, re, im);
        AttenuateWeakBins(s.data(), 65, 128, 0.05f, c.floorGain);
        for (size_t k = 0; k < s.size(); k += 2) {
            ASSERT_NEAR(s[k], re * c.gain, 1e-4f);
            ASSERT_NEAR(s[k + 1], im * c.gain, 1e-4f);
        }
    }
}

TEST(AttenuateWeakBins, WeakBinsFloorStrongBinsKept) {
    // Noise-level bins (magnitude 5) with one strong 9 x 9 patch. The median
    // bin is the noise level (lower = 5); the patch's 169 smoothed cells are
    // under 5 % of all, so the upper scan falls back to bin 1 (upper = 15).
    // The patch keeps its value and the noise gets the floor.
    const int columns = 65, rows = 128;
    std::vector<float> s = Spectrum(columns, rows, 5.0f, 0.0f);
    for (int r = 60; r < 69; ++r) {
        for (int c = 30; c < 39; ++c) s[2 * (static_cast<size_t>(r) * columns + c)] = 1000.0f;
    }
    AttenuateWeakBins(s.data(), columns, rows, 0.05f, 0.2f);
    EXPECT_EQ(s[2 * (64 * columns + 34)], 1000.0f);
    EXPECT_NEAR(s[0], 1.0f, 1e-6f);  // 5 * floor
    EXPECT_NEAR(s[2 * (100 * columns + 10)], 1.0f, 1e-6f);
}

TEST(AttenuateWeakBins, HugeZeroFrequencyBinStaysFinite) {
    const int columns = 65, rows = 128;
    std::vector<float> s = Spectrum(columns, rows, 3.0f, 4.0f);
    s[2 * (64 * columns + 64)] = 1e11f;
    AttenuateWeakBins(s.data(), columns, rows, 0.05f, 0.2f);
    EXPECT_EQ(s[2 * (64 * columns + 64)], 1e11f);
    for (float v : s) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace quellmark
