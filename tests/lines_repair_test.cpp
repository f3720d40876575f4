// Pre-fill and repair of defective rows and columns through CorrectLines:
// hand-computed small images, the limits of the span, clamping, truncation
// toward zero, list order, and the result codes.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "lines/lines.h"

namespace {

using quellmark::CorrectLines;

// With rows an entry reads x1,x2,y,y, with columns x,x,y1,y2, and the end of the span is
// exclusive. This pair and the phases below are plain ints 0 and 1, so swapping the last two
// arguments of Correct still compiles and picks another worker.
constexpr int kRows = 0;
constexpr int kColumns = 1;
// The repair rewrites the two neighbours of the line and then the line; the pre-fill writes the
// line alone.
constexpr int kRepair = 0;
constexpr int kPrefill = 1;

// Row-major pixels with no padding; pixels must hold width x height values. The tests build it
// with braces in field order, so reordering the fields would break them.
struct Image {
    int width;
    int height;
    std::vector<int> pixels;

    // No bounds check: a negative index turns into a huge size_t, and a column past the width
    // lands in the next row.
    int& At(int r, int c) {
        return pixels[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)];
    }
    int At(int r, int c) const {
        return pixels[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)];
    }
};

Image FromRows(const std::vector<std::vector<int>>& rows) {
    // The width comes from the first row, so there must be at least one row and the others must
    // have the same length, or At would address the wrong cells.
    Image im{static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), {}};
    for (const auto& row : rows) im.pixels.insert(im.pixels.end(), row.begin(), row.end());
    return im;
}

// The seed makes a run repeatable, but the standard does not fix how the distribution maps the
// generator's numbers, so pixels may differ between libraries. Tests on such images therefore
// compare images with each other and pin no pixel values.
Image Random(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 4000);
    Image im{width, height, std::vector<int>(static_cast<size_t>(width) * height)};
    for (int& p : im.pixels) p = value(rng);
    return im;
}

// Changes the image in place and returns the number of entries accepted, or a negative code. The
// std::string parameter cannot carry a null text; the refusal test calls CorrectLines directly for
// that.
int Correct(Image* im, const std::string& text, int orientation, int phase) {
    return CorrectLines(im->pixels.data(), im->width, im->height, text.c_str(), orientation, phase);
}

// Every pixel outside [r0, r1) x [c0, c1) equals the original.
void ExpectUnchangedOutside(const Image& before, const Image& after, int r0, int r1, int c0,
                            int c1) {
    for (int r = 0; r < before.height; ++r) {
        for (int c = 0; c < before.width; ++c) {
            // Cells inside the rectangle are skipped, not checked: a caller needs its own
            // expectations there, or a call that does nothing would pass.
            if (r >= r0 && r < r1 && c >= c0 && c < c1) continue;
            EXPECT_EQ(after.At(r, c), before.At(r, c)) << "r " << r << " c " << c;
        }
    }
}

// Counterpart of ExpectUnchangedOutside over the same half-open rectangle: a count above 0 proves
// that the worker ran.
int CountChangedInside(const Image& before, const Image& after, int r0, int r1, int c0, int c1) {
    int changed = 0;
    for (int r = r0; r < r1; ++r) {
        for (int c = c0; c < c1; ++c) changed += after.At(r, c) != before.At(r, c);
    }
    return changed;
}

// 5 x 5, middle line defective: one position of the span.
Image WorkedRows() {
    // Row repair at column 2. Row 3 has five-point mean 304, so its detail is 303 - 304 = -1; the
    // 1-2-1 smoothings are 303 for row 3 and 220 for row 1, blended (3 x 303 + 220) / 4 = 282,
    // giving 281. Row 1 comes second and sees that 281: row 3 now smooths to 292, and (3 x 220 +
    // 292) / 4 = 238 with detail 0. The line is the mean of both new smoothings, 229 and 292.5,
    // cut to 260.
    return FromRows({{100, 104, 108, 112, 116},
                     {200, 210, 220, 230, 240},
                     {0, 0, 0, 0, 0},
                     {300, 301, 303, 307, 309},
                     {400, 400, 400, 400, 400}});
}
// The transpose of WorkedRows. Here the smooth levels are those of columns 0 and 4, 108 and 400.
// Column 3 becomes (3 x 400 + 108) / 4 = 327 plus its detail -1, so 326; column 1 becomes (3 x 108
// + 400) / 4 = 181 with detail 0. The line then averages the smoothings 200.5 and 315 of the new
// neighbours: 257.
Image WorkedColumns() {
    return FromRows({{100, 200, 0, 300, 400},
                     {104, 210, 0, 301, 400},
                     {108, 220, 0, 303, 400},
                     {112, 230, 0, 307, 400},
                     {116, 240, 0, 309, 400}});
}

// The 5 x 5 images above, each phase on rows and on columns: the values the
// changed cells take and the rectangle [r0, r1) x [c0, c1) outside which
// nothing moves. The same data as columns repairs differently from rows: the
// smooth parts come from the columns two away.
TEST(LinesWorkedExample, PrefillAndRepairOfRowsAndColumns) {
    struct Cell {
        int r, c, value;
    };
    // The pre-fill is the mean of the two lines two away, (108 + 400) / 2 = 254 in both
    // directions. A repaired neighbour is a blend of two smooth levels, three parts from its own
    // side and one from the other, plus its detail: its old value minus its five-point mean along
    // the line. Expected cells stand in the order the repair writes them.
    const struct {
        const char* name;
        int orientation, phase;
        const char* text;
        std::vector<Cell> expected;
        int r0, r1, c0, c1;
    } cases[] = {
        {"prefill row", kRows, kPrefill, "1\n0,5,2,2\n", {{2, 2, 254}}, 2, 3, 2, 3},
        {"prefill column", kColumns, kPrefill, "1\n2,2,0,5\n", {{2, 2, 254}}, 2, 3, 2, 3},
        {"repair row",
         kRows,
         kRepair,
         "1\n0,5,2,2\n",
         {{3, 2, 281}, {1, 2, 238}, {2, 2, 260}},
         1,
         4,
         2,
         3},
        {"repair column",
         kColumns,
         kRepair,
         "1\n2,2,0,5\n",
         {{2, 3, 326}, {2, 1, 181}, {2, 2, 257}},
         2,
         3,
         1,
         4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Image before = k.orientation == kRows ? WorkedRows() : WorkedColumns();
        Image im = before;
        ASSERT_EQ(Correct(&im, k.text, k.orientation, k.phase), 1);
        for (const Cell& cell : k.expected)
            EXPECT_EQ(im.At(cell.r, cell.c), cell.value) << "r " << cell.r << " c " << cell.c;
        ExpectUnchangedOutside(before, im, k.r0, k.r1, k.c0, k.c1);
    }
}

// Four span positions: each pass sees its own new values at the two
// positions before, so a copy-then-write repair gives other numbers (row 3
// would read 434, 60, 963, 563, 17, 1043, ...).
TEST(LinesRepairInPlace, RowPassesReadTheirOwnNewValues) {
    // Row 3, column 3 shows the dependence: with the new 963 at column 2 the five-point mean is
    // 539 and the smoothing 561, so the result is 522 + 40 = 562; the old 846 would give 500 + 63
    // = 563.
    const Image before = FromRows({{331, 970, 154, 404, 666, 49, 74, 840},
                                   {548, 96, 374, 596, 59, 931, 519, 219},
                                   {0, 0, 0, 0, 0, 0, 0, 0},
                                   {434, 60, 846, 579, 126, 970, 228, 645},
                                   {642, 596, 970, 63, 590, 599, 406, 50}});
    Image im = before;
    ASSERT_EQ(Correct(&im, "1\n0,8,2,2\n", kRows, kRepair), 1);
    // Rows 1 to 3 of the result. The zeros at column 4 in rows 1 and 3 come from the clamp: row 3
    // gets a blend of 437 and a detail of 126 - 569 = -443, so -6 becomes 0. The outer zeros of
    // the middle row are the untouched defect.
    const std::vector<std::vector<int>> expected = {{548, 96, 469, 618, 0, 1065, 519, 219},
                                                    {0, 0, 525, 474, 411, 621, 0, 0},
                                                    {434, 60, 963, 562, 0, 1048, 228, 645}};
    for (int r = 1; r <= 3; ++r) {
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(im.At(r, c), expected[static_cast<size_t>(r - 1)][static_cast<size_t>(c)])
                << "r " << r << " c " << c;
        }
    }
    ExpectUnchangedOutside(before, im, 1, 4, 0, 8);
}

TEST(LinesRepairInPlace, ColumnPassesReadTheirOwnNewValues) {
    const Image before = FromRows({{999, 226, 0, 570, 879},
                                   {136, 296, 0, 147, 553},
                                   {120, 584, 0, 573, 835},
                                   {698, 185, 0, 595, 584},
                                   {654, 192, 0, 99, 560},
                                   {729, 64, 0, 61, 633},
                                   {210, 508, 0, 544, 437},
                                   {795, 321, 0, 599, 945}});
    Image im = before;
    ASSERT_EQ(Correct(&im, "1\n2,2,0,8\n", kColumns, kRepair), 1);
    // In the column repair the smooth levels come from columns 0 and 4, which it does not write,
    // so new values feed back just through the five-point mean. Column 3, row 3: the mean over
    // 147, 769, 595, 99, 61 is 334, the detail 261, the blend 615, giving 876; with the old 573 in
    // place of 769 it would be 915.
    const int column1[] = {226, 296, 664, 471, 471, 273, 508, 321};
    const int column2[] = {0, 0, 582, 604, 400, 329, 0, 0};
    const int column3[] = {570, 147, 769, 876, 238, 166, 544, 599};
    for (int r = 0; r < 8; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(im.At(r, 1), column1[r]);
        EXPECT_EQ(im.At(r, 2), column2[r]);
        EXPECT_EQ(im.At(r, 3), column3[r]);
    }
    ExpectUnchangedOutside(before, im, 0, 8, 1, 4);
}

// Negative sums truncate toward zero (a floor would differ at each marked
// step); the pre-fill is not clamped.
TEST(LinesTruncation, TowardZeroForNegativeValues) {
    {
        SCOPED_TRACE("rows");
        const Image before = FromRows({{-10, -10, -10, -10, -10},
                                       {0, 1000, 1001, 1002, 0},
                                       {0, 0, 0, 0, 0},
                                       {-1, -1, -3, -2, -1},
                                       {-11, -11, -11, -11, -11}});
        Image im = before;
        ASSERT_EQ(Correct(&im, "1\n0,5,2,2\n", kRows, kPrefill), 1);
        EXPECT_EQ(im.At(2, 2), -10);  // -10.5
        // Start again from the original, so that the repair is checked without a pre-fill before
        // it.
        im = before;
        ASSERT_EQ(Correct(&im, "1\n0,5,2,2\n", kRows, kRepair), 1);
        // Row 3: mean of -8 / 5 is -1, own smoothing -2.25 is -2.
        EXPECT_EQ(im.At(3, 2), 246);
        // Row 3 is already 246 here and smooths to 122. The blend (3 x 1001 + 122) / 4 is cut to
        // 781, and the detail is 1001 - 600 = 401.
        EXPECT_EQ(im.At(1, 2), 1182);
        EXPECT_EQ(im.At(2, 2), 606);
    }
    {
        SCOPED_TRACE("columns");
        const Image before = FromRows({{-10, 0, 0, 0, -11},
                                       {-10, 1000, 0, 0, -11},
                                       {-10, 1001, 0, 100, -12},
                                       {-10, 1002, 0, 0, -11},
                                       {-10, 0, 0, 0, -11}});
        Image im = before;
        ASSERT_EQ(Correct(&im, "1\n2,2,0,5\n", kColumns, kRepair), 1);
        // Smoothing -11.5 is -11, blends -10.75 and -10.25 are -10.
        EXPECT_EQ(im.At(2, 3), 70);
        // The five-point mean of column 1 is 600.6, cut to 600, so the detail 401 is added to the
        // blend of -10.
        EXPECT_EQ(im.At(2, 1), 391);
        // The new neighbours smooth to 696 and 35, whose mean 365.5 is cut.
        EXPECT_EQ(im.At(2, 2), 365);
    }
}

// Only the repaired neighbours are clamped to 0..65535; the rebuilt line
// keeps whatever its mean gives.
TEST(LinesClamp, OnlyRepairedNeighbours) {
    struct Case {
        int value;
        int neighbour;
        int line;
    };
    // On a flat image the detail is 0, so the neighbours hit the limit directly. The line smooths
    // them with their unclamped surroundings: (70000 + 2 x 65535 + 70000) / 4 = 67767.5, cut to
    // 67767, and (-500 + 0 - 500) / 4 = -250. The first value exceeds 65535, which shows that the
    // line itself is not clamped.
    const Case cases[] = {{70000, 65535, 67767}, {-500, 0, -250}};
    for (const Case& k : cases) {
        for (int orientation : {kRows, kColumns}) {
            SCOPED_TRACE(std::to_string(k.value) + " orientation " + std::to_string(orientation));
            Image im{5, 5, std::vector<int>(25, k.value)};
            for (int i = 0; i < 5; ++i) {
                if (orientation == kRows)
                    im.At(2, i) = 0;
                else
                    im.At(i, 2) = 0;
            }
            const char* text = orientation == kRows ? "1\n0,5,2,2\n" : "1\n2,2,0,5\n";
            ASSERT_EQ(Correct(&im, text, orientation, kRepair), 1);
            if (orientation == kRows) {
                EXPECT_EQ(im.At(1, 2), k.neighbour);
                EXPECT_EQ(im.At(3, 2), k.neighbour);
            } else {
                EXPECT_EQ(im.At(2, 1), k.neighbour);
                EXPECT_EQ(im.At(2, 3), k.neighbour);
            }
            EXPECT_EQ(im.At(2, 2), k.line);
        }
    }
}

// A flat image stays flat under every worker, whatever the segments: next to
// each other, on the edge limits, partial, reversed.
TEST(LinesConstantImage, StaysConstant) {
    // For 16 x 12 pixels, rows 2 and 9 and columns 2 and 13 are the outermost the parser accepts.
    // The reversed last entry has an empty span but still counts, hence the result 5.
    const std::string rows = "5\n0,16,2,2\n0,16,3,3\n3,9,6,6\n0,16,9,9\n12,4,7,7\n";
    const std::string columns = "5\n2,2,0,12\n3,3,0,12\n6,6,3,9\n13,13,0,12\n7,7,10,2\n";
    for (int v : {0, 1, 4095, 65535}) {
        for (int orientation : {kRows, kColumns}) {
            for (int phase : {kPrefill, kRepair}) {
                SCOPED_TRACE(std::to_string(v) + " o " + std::to_string(orientation) + " p " +
                             std::to_string(phase));
                Image im{16, 12, std::vector<int>(16 * 12, v)};
                ASSERT_EQ(Correct(&im, orientation == kRows ? rows : columns, orientation, phase),
                          5);
                for (int p : im.pixels) ASSERT_EQ(p, v);
            }
        }
    }
}

// A line over the whole image changes only positions 2 .. length-3 of itself
// (pre-fill) or of itself and its neighbours (repair).
TEST(LinesSpan, OuterTwoPositionsNeverChange) {
    const Image before = Random(12, 10, 1);
    struct Case {
        const char* text;
        int orientation;
        int phase;
        int r0, r1, c0, c1;
    };
    // The rectangles are the exact reach of each worker: one line wide for the pre-fill, three for
    // the repair, with the span cut to 2..9 along the width 12 and 2..7 along the height 10.
    const Case cases[] = {
        {"1\n0,12,4,4\n", kRows, kPrefill, 4, 5, 2, 10},
        {"1\n0,12,4,4\n", kRows, kRepair, 3, 6, 2, 10},
        {"1\n5,5,0,10\n", kColumns, kPrefill, 2, 8, 5, 6},
        {"1\n5,5,0,10\n", kColumns, kRepair, 2, 8, 4, 7},
        // A partial span: exactly its own positions.
        {"1\n3,7,4,4\n", kRows, kRepair, 3, 6, 3, 7},
        {"1\n5,5,4,6\n", kColumns, kPrefill, 4, 6, 5, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.text) + " phase " + std::to_string(k.phase));
        Image im = before;
        ASSERT_EQ(Correct(&im, k.text, k.orientation, k.phase), 1);
        ExpectUnchangedOutside(before, im, k.r0, k.r1, k.c0, k.c1);
        EXPECT_GT(CountChangedInside(before, im, k.r0, k.r1, k.c0, k.c1), 0);
    }
}

// Spans empty after the limits are counted and change nothing.
TEST(LinesSpan, EmptySpanCountedUnchanged) {
    const Image before = Random(12, 10, 2);
    // The first span ends where the allowed range begins, the second starts where it ends (width -
    // 2 = 10), the third is reversed. The columns do the same for height 10.
    const char* rows = "3\n0,2,4,4\n10,12,5,5\n8,3,6,6\n";
    const char* columns = "3\n4,4,0,2\n5,5,8,10\n6,6,7,3\n";
    for (int phase : {kPrefill, kRepair}) {
        Image im = before;
        EXPECT_EQ(Correct(&im, rows, kRows, phase), 3);
        EXPECT_EQ(im.pixels, before.pixels);
        EXPECT_EQ(Correct(&im, columns, kColumns, phase), 3);
        EXPECT_EQ(im.pixels, before.pixels);
    }
}

TEST(LinesResults, RefusalsLeaveImageUntouched) {
    const Image before = Random(12, 10, 3);
    struct Case {
        const char* text;
        int orientation;
        int result;
    };
    // Each code has its own cause: -1 orientation, -2 null text, -3 no usable entry. Row 8 is
    // refused because the last accepted row for height 10 is 7.
    const Case cases[] = {
        {"1\n0,12,4,4\n", -1, -1},
        {"1\n0,12,4,4\n", 2, -1},
        {nullptr, -1, -1},  // the orientation is checked first
        {nullptr, kRows, -2},
        {nullptr, kColumns, -2},
        {"0\n0,12,4,4\n", kRows, -3},     // count refused
        {"1\n0,12,4,4\n", kColumns, -3},  // no entry of this direction
        {"1\n0,12,8,8\n", kRows, -3},     // row too close to the edge
        {"", kRows, -3},
    };
    for (const Case& k : cases) {
        for (int phase : {kPrefill, kRepair}) {
            // A std::string must not be built from a null pointer, hence the substitute text.
            SCOPED_TRACE(std::string(k.text ? k.text : "(null)") + " o " +
                         std::to_string(k.orientation));
            Image im = before;
            EXPECT_EQ(
                CorrectLines(im.pixels.data(), im.width, im.height, k.text, k.orientation, phase),
                k.result);
            EXPECT_EQ(im.pixels, before.pixels);
        }
    }
}

TEST(LinesResults, OtherPhaseCountsAndChangesNothing) {
    const Image before = Random(12, 10, 4);
    for (int phase : {2, -1, 100}) {
        SCOPED_TRACE(phase);
        Image im = before;
        // The list holds one row and one column, so either orientation accepts one entry: the
        // count comes from parsing, whether or not a worker runs.
        EXPECT_EQ(Correct(&im, "2\n0,12,4,4\n5,5,0,10\n", kRows, phase), 1);
        EXPECT_EQ(Correct(&im, "2\n0,12,4,4\n5,5,0,10\n", kColumns, phase), 1);
        EXPECT_EQ(im.pixels, before.pixels);
    }
}

// Listed twice: the pre-fill gives the same as once (it reads only the lines
// two away), the repair runs twice on its own output.
TEST(LinesListOrder, DuplicateSegment) {
    const Image before = Random(12, 10, 5);
    struct Case {
        const char* once;
        const char* twice;
        int orientation;
    };
    const Case cases[] = {{"1\n0,12,4,4\n", "2\n0,12,4,4\n0,12,4,4\n", kRows},
                          {"1\n5,5,0,10\n", "2\n5,5,0,10\n5,5,0,10\n", kColumns}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.orientation);
        Image once = before;
        Image twice = before;
        ASSERT_EQ(Correct(&once, k.once, k.orientation, kPrefill), 1);
        ASSERT_EQ(Correct(&twice, k.twice, k.orientation, kPrefill), 2);
        EXPECT_EQ(twice.pixels, once.pixels);

        // The images hold pre-fill results by now; the repair comparison needs the original again.
        once = before;
        twice = before;
        ASSERT_EQ(Correct(&once, k.once, k.orientation, kRepair), 1);
        Image onceAgain = once;
        ASSERT_EQ(Correct(&onceAgain, k.once, k.orientation, kRepair), 1);
        ASSERT_EQ(Correct(&twice, k.twice, k.orientation, kRepair), 2);
        // Two entries in one call must equal two calls in a row, so the second pass works on the
        // neighbours the first one rewrote. The check after it makes sure that this second pass
        // has an effect.
        EXPECT_EQ(twice.pixels, onceAgain.pixels);
        EXPECT_NE(twice.pixels, once.pixels);
    }
}

// Lines y and y+2 read each other: the list order decides which one sees the
// other already filled.
TEST(LinesListOrder, TwoApartDependOnOrder) {
    const Image before = Random(12, 10, 6);
    struct Case {
        const char* first;
        const char* second;
        const char* forward;
        const char* backward;
        int orientation;
    };
    // Rows 3 and 5, then columns 4 and 6. In the row repair the link is the neighbour row 4, which
    // both entries rewrite; the column repair also reads the column two away.
    const Case cases[] = {
        {"1\n0,12,3,3\n", "1\n0,12,5,5\n", "2\n0,12,3,3\n0,12,5,5\n", "2\n0,12,5,5\n0,12,3,3\n",
         kRows},
        {"1\n4,4,0,10\n", "1\n6,6,0,10\n", "2\n4,4,0,10\n6,6,0,10\n", "2\n6,6,0,10\n4,4,0,10\n",
         kColumns},
    };
    for (const Case& k : cases) {
        for (int phase : {kPrefill, kRepair}) {
            SCOPED_TRACE(std::to_string(k.orientation) + " phase " + std::to_string(phase));
            Image forward = before;
            Image backward = before;
            Image oneByOne = before;
            ASSERT_EQ(Correct(&forward, k.forward, k.orientation, phase), 2);
            ASSERT_EQ(Correct(&backward, k.backward, k.orientation, phase), 2);
            ASSERT_EQ(Correct(&oneByOne, k.first, k.orientation, phase), 1);
            ASSERT_EQ(Correct(&oneByOne, k.second, k.orientation, phase), 1);
            // Separate calls in list order fix what the order means: an entry is finished, through
            // its neighbours and its line, before the next one starts.
            EXPECT_EQ(forward.pixels, oneByOne.pixels);
            EXPECT_NE(forward.pixels, backward.pixels);
        }
    }
}

}  // namespace
