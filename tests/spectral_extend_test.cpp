// The padded, modulated frame: every cell is the edge-extended image under
// the checkerboard sign of its own position.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "spectral/spectral.h"

namespace quellmark {
namespace {

// The defining formula, cell by cell.
void ExpectFrameMatches(const std::vector<int>& image, int width, int height,
                        const std::vector<float>& frame, int wp, int hp) {
    for (int r = 0; r < hp; ++r) {
        for (int c = 0; c < wp; ++c) {
            const int rr = r < height ? r : height - 1;
            const int cc = c < width ? c : width - 1;
            const float v = static_cast<float>(image[rr * width + cc]);
            const float expected = ((r + c) % 2) ? -v : v;
            ASSERT_EQ(frame[static_cast<size_t>(r) * wp + c], expected)
                << "row " << r << " column " << c;
        }
    }
}

TEST(ExtendModulated, SmallImageFillsWholeFrame) {
    const int w = 4, h = 4;
    std::vector<int> image(w * h);
    for (int i = 0; i < w * h; ++i) image[i] = 10 * i + 1;
    const int wp = PaddedSizeTable[w], hp = PaddedSizeTable[h];
    ASSERT_EQ(wp, 128);
    std::vector<float> frame(static_cast<size_t>(wp) * hp, 12345.0f);
    ExtendModulatedRows(image.data(), w, h, frame.data(), wp, hp, 0, hp);
    ExpectFrameMatches(image, w, h, frame, wp, hp);
    EXPECT_EQ(frame[0], 1.0f);
    EXPECT_EQ(frame[1], -11.0f);
    EXPECT_EQ(frame[wp], -41.0f);
    // Bottom-right corner repeats the last pixel under its own sign (even).
    EXPECT_EQ(frame.back(), 151.0f);
}

TEST(ExtendModulated, OddPaddedWidthKeepsAlternatingSigns) {
    const int w = 270, h = 3;  // 270 pads to itself; use 271 for odd 273
    for (int width : {w, 271}) {
        SCOPED_TRACE(width);
        std::vector<int> image(static_cast<size_t>(width) * h, 7);
        const int wp = PaddedSizeTable[width], hp = PaddedSizeTable[h];
        std::vector<float> frame(static_cast<size_t>(wp) * hp);
        ExtendModulatedRows(image.data(), width, h, frame.data(), wp, hp, 0, hp);
        ExpectFrameMatches(image, width, h, frame, wp, hp);
    }
    EXPECT_EQ(PaddedSizeTable[271], 273);
}

TEST(ExtendModulated, SizesThatPadToThemselvesHaveNoExtension) {
    const int w = 2048, h = 2;
    ASSERT_EQ(PaddedSizeTable[w], w);
    std::vector<int> image(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<int>(i % 977);
    std::vector<float> frame(static_cast<size_t>(w) * 128);
    ExtendModulatedRows(image.data(), w, h, frame.data(), w, 128, 0, 128);
    for (int c = 0; c < w; ++c) {
        ASSERT_EQ(frame[c], (c % 2 ? -1.0f : 1.0f) * image[c]);
    }
}

TEST(ExtendModulated, ExtremePixelValuesKeepTheirSign) {
    // The negation of INT_MIN has no int; the frame must still hold +2^31.
    const int w = 4, h = 4;
    std::vector<int> image(w * h, INT_MIN);
    image[0] = INT_MAX;
    std::vector<float> frame(128 * 128);
    ExtendModulatedRows(image.data(), w, h, frame.data(), 128, 128, 0, 128);
    EXPECT_EQ(frame[0], 2147483648.0f);  // float(INT_MAX) rounds up to 2^31
    EXPECT_EQ(frame[1], 2147483648.0f);  // -INT_MIN
    EXPECT_EQ(frame[2], -2147483648.0f);
}

}  // namespace
}  // namespace quellmark
