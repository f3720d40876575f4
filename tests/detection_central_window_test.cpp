// Central-window detection: the window side and size rule, the mean and the
// clipping, the acceptance of the window's peak, the measurement of the
// bright region around the maximum (with its second look) and the marking.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <vector>

#include "detection/detection.h"
#include "detection_test_support.h"

namespace {

using namespace quellmark;
using quellmark_test::PatternImage;
using quellmark_test::SquareWave;

constexpr float kUntouched = -7.0f;

TEST(CentralWindow, SideHalvesPerLevel) {
    struct Case {
        int level, side;
    } cases[] = {{INT_MIN, 1024}, {-1, 1024}, {0, 1024}, {1, 512}, {2, 256},
                 {3, 128},        {9, 2},     {10, 1},   {11, 0},  {INT_MAX, 0}};
    for (const Case& k : cases) EXPECT_EQ(CentralWindowSide(k.level), k.side) << k.level;
}

TEST(CentralWindow, RefusesImagesNotLargerThanTheWindow) {
    struct Case {
        int level, width, height;
    } cases[] = {
        {1, 512, 600},
        {1, 600, 512},
        {1, 512, 512},
        {0, 1024, 2000},
        {-5, 2000, 1024},
        {2, 256, 300},
        // No usable window: refused before any work, whatever the image.
        {10, 4000, 4000},
        {11, 4000, 4000},
        {INT_MAX, 4000, 4000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level " << k.level << " " << k.width << "x" << k.height);
        float x = kUntouched;
        float y = kUntouched;
        // The refusal comes before any pixel is read: no image is needed.
        EXPECT_FALSE(DetectCentralPeak(k.level, k.width, k.height, nullptr, &x, &y));
        EXPECT_EQ(x, kUntouched);
        EXPECT_EQ(y, kUntouched);
    }
    // One more row and column passes the size check: the position is written.
    const std::vector<int> zero(513 * 513, 0);
    float x = kUntouched;
    float y = kUntouched;
    EXPECT_FALSE(DetectCentralPeak(1, 513, 513, zero.data(), &x, &y));
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 1.0f);
}

TEST(CentralWindow, MeanMagnitudeOverMiddleTwoThirds) {
    // 12 x 12: rows and columns 2 .. 9 are summed; the divisor is 576 / 9 = 64.
    std::vector<int> image = PatternImage(
        12, 12, [](int r, int c) { return (r < 2 || r > 9 || c < 2 || c > 9) ? 100000 : 0; });
    image[2 * 12 + 2] = 9;
    image[9 * 12 + 9] = -9;
    EXPECT_EQ(CentralMeanMagnitude(12, 12, image.data()), 18.0f / 64.0f);
    image[5 * 12 + 5] = INT_MIN;
    EXPECT_EQ(CentralMeanMagnitude(12, 12, image.data()), (2147483648.0f + 18.0f) / 64.0f);

    // 684 x 684 samples of magnitude 100 over the truncated 1024 * 1024 * 4 / 9.
    const std::vector<int> square =
        PatternImage(1024, 1024, [](int, int c) { return SquareWave(c, 8, 100); });
    EXPECT_EQ(CentralMeanMagnitude(1024, 1024, square.data()), 46785600.0f / 466033.0f);
}

TEST(CentralWindow, ClipsBeyondHalfTheMean) {
    const int values[16] = {0,   3,    4,    -4,    50,      -50,     51, -51,
                            100, -100, 1000, -1000, INT_MAX, INT_MIN, 7,  -7};
    struct Case {
        const char* name;
        float mean;
        int expected[16];
    } cases[] = {
        {"mean 6: no clipping",
         6.0f,
         {0, 3, 4, -4, 50, -50, 51, -51, 100, -100, 1000, -1000, INT_MAX, INT_MIN, 7, -7}},
        {"mean 7: beyond 3.5", 7.0f, {0, 3, 3, -3, 3, -3, 3, -3, 3, -3, 3, -3, 3, -3, 3, -3}},
        {"mean 100: 50 itself stays",
         100.0f,
         {0, 3, 4, -4, 50, -50, 50, -50, 50, -50, 50, -50, 50, -50, 7, -7}},
        {"mean 101: beyond 50.5 to 50",
         101.0f,
         {0, 3, 4, -4, 50, -50, 50, -50, 50, -50, 50, -50, 50, -50, 7, -7}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int window[16];
        // A 4 x 4 window of a 4 x 4 image is the image itself.
        CopyCentralWindow(values, 4, 4, 4, k.mean, window);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(window[i], k.expected[i]) << values[i];
    }
    // The test is made on the float of |v|, strictly: 2^24 + 1 becomes 2^24,
    // equal to mean / 2, and so stays unclipped.
    const int large[4] = {16777217, -16777217, 16777219, 0};
    int clipped[4];
    CopyCentralWindow(large, 2, 2, 2, 33554432.0f, clipped);
    EXPECT_EQ(clipped[0], 16777217);
    EXPECT_EQ(clipped[1], -16777217);
    EXPECT_EQ(clipped[2], 16777216);
    EXPECT_EQ(clipped[3], 0);

    // The window is cut from the middle: rows and columns 2 .. 5 of 8 x 8.
    const std::vector<int> image = PatternImage(8, 8, [](int r, int c) { return r * 8 + c; });
    int window[16];
    CopyCentralWindow(image.data(), 8, 8, 4, 0.0f, window);
    EXPECT_EQ(window[0], 2 * 8 + 2);
    EXPECT_EQ(window[15], 5 * 8 + 5);
}

TEST(CentralWindow, AcceptsAxialPeaksInTheMiddleBandOnly) {
    struct Case {
        const char* name;
        int period;
        int (*axis)(int r, int c);
        float x, y;
        bool found;
    } cases[] = {
        {"period 8 columns: d = 0.25 included", 8, [](int, int c) { return c; }, 0.75f, 1.0f, true},
        {"period 4 columns: d = 0.5 included", 4, [](int, int c) { return c; }, 0.5f, 1.0f, true},
        {"period 8 rows", 8, [](int r, int) { return r; }, 1.0f, 0.75f, true},
        {"period 8 diagonal", 8, [](int r, int c) { return r + c; }, 0.75f, 0.75f, false},
        {"period 16 columns: d = 0.125 too low", 16, [](int, int c) { return c; }, 0.875f, 1.0f,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<int> image = PatternImage(
            1024, 1024, [&](int r, int c) { return SquareWave(k.axis(r, c), k.period, 100); });
        float x = kUntouched;
        float y = kUntouched;
        EXPECT_EQ(DetectCentralPeak(1, 1024, 1024, image.data(), &x, &y), k.found);
        EXPECT_EQ(x, k.x);
        EXPECT_EQ(y, k.y);
    }
}

TEST(CentralWindow, WindowSideFollowsTheLevel) {
    struct Case {
        int level, size;
    } cases[] = {{0, 1025}, {-3, 1025}, {2, 300}, {3, 200}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "level " << k.level);
        // Period 8 lies a quarter of the way from zero frequency to Nyquist
        // whatever the window: x = 0.75 only if the position is scaled by
        // the window's own half side.
        const std::vector<int> image =
            PatternImage(k.size, k.size, [](int, int c) { return SquareWave(c, 8, 100); });
        float x = kUntouched;
        float y = kUntouched;
        EXPECT_TRUE(DetectCentralPeak(k.level, k.size, k.size, image.data(), &x, &y));
        EXPECT_EQ(x, 0.75f);
        EXPECT_EQ(y, 1.0f);
    }
}

class PeakRegion : public testing::Test {
protected:
    void Make(int columns, int rows) {
        columns_ = columns;
        rows_ = rows;
        plane_.assign(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0.0f);
    }
    void Set(int row, int column, float v) {
        plane_[static_cast<size_t>(row * columns_ + column)] = v;
    }
    float At(int row, int column) const {
        return plane_[static_cast<size_t>(row * columns_ + column)];
    }
    int Measure() { return MeasurePeakRegion(plane_.data(), columns_, rows_, &x_, &y_); }
    // A rows x columns rectangle of value v with its top-left cell at (row, column).
    void Block(int row, int column, int rows, int columns, float v) {
        for (int r = row; r < row + rows; ++r) {
            for (int c = column; c < column + columns; ++c) Set(r, c, v);
        }
    }

    int columns_ = 0;
    int rows_ = 0;
    std::vector<float> plane_;
    float x_ = kUntouched;
    float y_ = kUntouched;
};

TEST_F(PeakRegion, ZeroPlaneGivesCentreAndNothing) {
    Make(64, 64);
    EXPECT_EQ(Measure(), 0);
    EXPECT_EQ(x_, 1.0f);
    EXPECT_EQ(y_, 1.0f);
}

TEST_F(PeakRegion, RegionIsTheConnectedBrightCellsAroundTheMaximum) {
    Make(64, 48);
    Set(20, 30, 10.0f);
    Set(21, 31, 6.0f);  // diagonal neighbour: connected
    Set(22, 31, 5.5f);
    Set(20, 33, 9.0f);  // not touching (a 0 in between)
    Set(30, 10, 5.0f);  // exactly half the maximum: not bright
    EXPECT_EQ(Measure(), 3);
    EXPECT_EQ(x_, 30.0f / 32.0f);
    EXPECT_EQ(y_, 20.0f / 24.0f);
}

TEST_F(PeakRegion, MaximumInTheFrameGivesNoRegion) {
    Make(64, 64);
    Set(0, 20, 10.0f);
    Block(30, 30, 1, 3, 6.0f);
    EXPECT_EQ(Measure(), 0);
    EXPECT_EQ(x_, 20.0f / 32.0f);
    EXPECT_EQ(y_, 0.0f);
}

TEST_F(PeakRegion, FirstOfEqualMaximaWins) {
    struct Case {
        const char* name;
        int r1, c1, r2, c2;  // the second one comes first in row-major order
    } cases[] = {{"lower row", 20, 30, 10, 40}, {"same row, lower column", 10, 40, 10, 35}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Make(64, 64);
        Set(k.r1, k.c1, 5.0f);
        Set(k.r2, k.c2, 5.0f);
        EXPECT_EQ(Measure(), 1);
        EXPECT_EQ(x_, static_cast<float>(k.c2) / 32.0f);
        EXPECT_EQ(y_, static_cast<float>(k.r2) / 32.0f);
    }
}

// 512 x 512: the bright-cell limit is 1000, frame cells included.
TEST_F(PeakRegion, ThousandBrightCellsGiveTheBrightCount) {
    for (int extra : {0, -1}) {
        SCOPED_TRACE(1000 + extra);
        Make(512, 512);
        Set(200, 300, 2.0f);
        Block(0, 0, 1, 512, 1.5f);             // 512 cells of the frame
        Block(100, 10, 1, 487 + extra, 1.5f);  // one long region
        const int result = Measure();
        EXPECT_EQ(result, extra == 0 ? 1000 : 1);  // else the isolated maximum alone
        EXPECT_EQ(x_, 300.0f / 256.0f);
        EXPECT_EQ(y_, 200.0f / 256.0f);
    }
}

TEST_F(PeakRegion, SecondLookClearsALargeRegionAndItsMirror) {
    Make(512, 512);
    Block(10, 10, 3, 4, 10.0f);  // 12 connected cells: no sharp peak
    Set(502, 502, 9.0f);         // mirror of (10, 10)
    Set(100, 200, 8.0f);
    EXPECT_EQ(Measure(), 1);
    EXPECT_EQ(x_, 200.0f / 256.0f);
    EXPECT_EQ(y_, 100.0f / 256.0f);
    EXPECT_EQ(At(11, 12), 0.0f);
    EXPECT_EQ(At(502, 502), 0.0f);
    EXPECT_EQ(At(100, 200), 8.0f);
}

TEST_F(PeakRegion, SecondLookIsTheLast) {
    Make(512, 512);
    Block(10, 10, 3, 4, 10.0f);
    Block(200, 100, 3, 5, 8.0f);  // 15 cells: reported however large
    EXPECT_EQ(Measure(), 15);
    EXPECT_EQ(x_, 100.0f / 256.0f);
    EXPECT_EQ(y_, 200.0f / 256.0f);
}

TEST_F(PeakRegion, SecondLookOnAnEmptyPlaneKeepsThePosition) {
    Make(512, 512);
    Block(10, 10, 3, 4, 10.0f);
    EXPECT_EQ(Measure(), 0);
    EXPECT_EQ(x_, 10.0f / 256.0f);
    EXPECT_EQ(y_, 10.0f / 256.0f);
}

TEST_F(PeakRegion, RegionOfElevenCellsIsNotSharp) {
    // Up to 10 cells the region is the result; 11 triggers the second look.
    for (int cells : {10, 11}) {
        SCOPED_TRACE(cells);
        Make(128, 128);
        Block(40, 40, 1, cells, 10.0f);
        Set(90, 20, 7.0f);
        EXPECT_EQ(Measure(), cells == 10 ? 10 : 1);
        EXPECT_EQ(x_, cells == 10 ? 40.0f / 64.0f : 20.0f / 64.0f);
    }
}

class Mask {
public:
    Mask(int columns, int rows)
        : columns_(columns), cells_(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0) {
        for (int c = 0; c < columns; ++c) {
            at(0, c) = -1;
            at(rows - 1, c) = -1;
        }
        for (int r = 0; r < rows; ++r) {
            at(r, 0) = -1;
            at(r, columns - 1) = -1;
        }
    }
    int& at(int r, int c) {
        return cells_[static_cast<size_t>(r) * static_cast<size_t>(columns_) +
                      static_cast<size_t>(c)];
    }
    int* data() { return cells_.data(); }
    size_t Count(int v) const {
        size_t n = 0;
        for (int cell : cells_) n += cell == v;
        return n;
    }

private:
    int columns_;
    std::vector<int> cells_;
};

TEST(MarkConnected, MarksTheEightConnectedSetOnly) {
    Mask mask(8, 8);
    mask.at(2, 2) = 1;
    mask.at(3, 3) = 1;  // corner contact
    mask.at(4, 3) = 1;  // side contact
    mask.at(2, 5) = 1;  // separated by a 0
    mask.at(5, 4) = 2;  // already marked: bounds the set
    mask.at(6, 5) = 1;  // reachable only through the marked cell
    mask.at(1, 1) = 1;
    MarkConnected(mask.data(), 2, 2, 8);
    EXPECT_EQ(mask.at(2, 2), 2);
    EXPECT_EQ(mask.at(3, 3), 2);
    EXPECT_EQ(mask.at(4, 3), 2);
    EXPECT_EQ(mask.at(1, 1), 2);
    EXPECT_EQ(mask.at(2, 5), 1);
    EXPECT_EQ(mask.at(6, 5), 1);
    EXPECT_EQ(mask.Count(2), 5u);

    MarkConnected(mask.data(), 4, 4, 8);  // a 0 cell: nothing happens
    MarkConnected(mask.data(), 0, 3, 8);  // the frame: nothing happens
    EXPECT_EQ(mask.Count(2), 5u);
    EXPECT_EQ(mask.Count(1), 2u);
}

TEST(MarkConnected, HugeRegionNeedsNoDeepRecursion) {
    // Four million connected cells: far more than any call stack could nest.
    const int side = 2000;
    Mask mask(side, side);
    for (int r = 1; r < side - 1; ++r) {
        for (int c = 1; c < side - 1; ++c) mask.at(r, c) = 1;
    }
    MarkConnected(mask.data(), side / 2, side / 2, side);
    EXPECT_EQ(mask.Count(2), static_cast<size_t>(side - 2) * static_cast<size_t>(side - 2));
    EXPECT_EQ(mask.Count(1), 0u);
}

}  // namespace
