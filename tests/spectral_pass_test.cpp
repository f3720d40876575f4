// The filtering pass end to end over the caller's pixels: transforms that
// leave the spectrum alone return the image, the write-back is unclamped in
// the int range and saturates beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "spectral/spectral.h"

namespace quellmark {
namespace {

std::vector<int> NoisyImage(int width, int height, uint32_t seed) {
    std::vector<int> image(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < image.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        image[i] = 1000 + static_cast<int>((seed >> 8) % 30000);
    }
    return image;
}

void Pass(std::vector<int>& image, int width, int height, bool notch, float x, float y, float f,
          int units, int hundreds) {
    RunFilteringPass(image.data(), width, height, PaddedSizeTable[width], PaddedSizeTable[height],
                     notch, x, y, f, units, hundreds);
}

TEST(FilteringPass, UntouchedSpectrumReturnsTheImage) {
    // Only the two transforms' rounding remains; truncation may lose a count.
    const struct { int width, height; } sizes[] = {{4, 4}, {271, 5}, {300, 257}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.width);
        const std::vector<int> original = NoisyImage(s.width, s.height, 7);
        std::vector<int> image = original;
        Pass(image, s.width, s.height, false, 0, 0, 0.15f, 0, 4);
        for (size_t i = 0; i < image.size(); ++i) {
            ASSERT_LE(std::abs(image[i] - original[i]), 1) << "pixel " << i;
        }
    }
}

TEST(FilteringPass, ResultsAreNotClampedToDetectorRange) {
    // A hard edge from 0 to 65535 rings once a band of its spectrum is notched.
    const int w = 256, h = 64;
    std::vector<int> image(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) image[r * w + c] = c < w / 2 ? 0 : 65535;
    }
    Pass(image, w, h, true, 0.5f, 1.0f, 0.15f, 0, 4);
    const auto [lo, hi] = std::minmax_element(image.begin(), image.end());
    EXPECT_LT(*lo, 0);
    EXPECT_GT(*hi, 65535);
}

TEST(FilteringPass, ValuesBeyondIntRangeSaturate) {
    // float(INT_MAX) is 2^31, one past the int range; converting it unchecked
    // wraps to INT_MIN on x86.
    const struct { int value; } cases[] = {{INT_MAX}, {INT_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<int> image(16 * 16, c.value);
        Pass(image, 16, 16, false, 0, 0, 0.15f, 1, 4);
        for (int v : image) ASSERT_EQ(v, c.value);
    }
}

}  // namespace
}  // namespace quellmark
