// The grid notch at the width factors that method 3 gives for levels far
// outside the pyramid (the level is not checked): a width of 0 or below cuts
// no notch, and a width beyond the int range is saturated, not converted
// with undefined behaviour (the sanitizer build fails on that).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "interface/interface.h"
#include "spectral/spectral.h"

namespace {

constexpr int kColumns = 65;  // half spectrum of a 128 x 128 frame
constexpr int kRows = 128;

std::vector<float> RandomSpectrum() {
    std::vector<float> bins(2 * kColumns * kRows);
    uint32_t s = 99;
    for (float& v : bins) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 65536.0f - 128.0f;
    }
    return bins;
}

TEST(SpectralNotchExtremeWidth, NoNotchForWidthZeroOrBelow) {
    for (int level : {-1, -2, -1000, -1000000, INT_MIN + 1, INT_MIN}) {
        SCOPED_TRACE(level);
        std::vector<float> spectrum = RandomSpectrum();
        const std::vector<float> before = spectrum;
        std::vector<float> window(kColumns * kRows, -7.0f);
        quellmark::ApplyGridNotch(spectrum.data(), kColumns, kRows, 0.75f, 1.0f,
                                  quellmark::NotchWidthFactor(3, level), window.data());
        EXPECT_TRUE(spectrum == before);
        EXPECT_TRUE(window == std::vector<float>(kColumns * kRows, -7.0f));
    }
}

TEST(SpectralNotchExtremeWidth, WidthBeyondIntRangeRemovesEverything) {
    for (int level : {100000000, INT_MAX}) {
        SCOPED_TRACE(level);
        std::vector<float> spectrum = RandomSpectrum();
        std::vector<float> window(kColumns * kRows);
        quellmark::ApplyGridNotch(spectrum.data(), kColumns, kRows, 0.75f, 1.0f,
                                  quellmark::NotchWidthFactor(3, level), window.data());
        // So wide a Gaussian hole is 0 to single precision over the whole box,
        // which the clipping makes the whole half spectrum.
        for (float v : spectrum) ASSERT_EQ(0.0f, v);
    }
}

}  // namespace
