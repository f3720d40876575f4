// FilterEnd's handling of pre-filled lines through the exported call: the
// repair runs once, and a pending repair survives a call with an unusable
// image.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "interface/interface.h"
#include "lines/lines.h"
#include "quellmark.h"

namespace {

namespace q = quellmark;

constexpr int kWidth = 12;
constexpr int kHeight = 10;
const char kColumnList[] = "2\n4,4,0,10\n7,7,3,8\n";

std::vector<int> RandomImage(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 4000);
    std::vector<int> im(kWidth * kHeight);
    for (int& p : im) p = value(rng);
    return im;
}

class LinesFilterEnd : public ::testing::Test {
protected:
    void SetUp() override { q::ResetSequenceState(); }
    void TearDown() override { q::ResetSequenceState(); }

    // What a FilterBegin that pre-filled columns leaves behind.
    static void PendingColumns() {
        q::sequenceState = 1;
        q::lineOrientation = q::kVerticalLines;
        q::linesPrefilled = 1;
    }
};

TEST_F(LinesFilterEnd, UnusableImageKeepsRepairPending) {
    const std::vector<int> before = RandomImage(11);
    std::vector<int> expected = before;
    ASSERT_EQ(q::CorrectLines(expected.data(), kWidth, kHeight, kColumnList, q::kVerticalLines,
                              q::kRepairPhase),
              2);
    PendingColumns();

    std::vector<int> image = before;
    struct Bad {
        int* image;
        int width;
        int height;
    };
    const Bad bad[] = {{nullptr, kWidth, kHeight},
                       {image.data(), 3, kHeight},
                       {image.data(), kWidth, 3},
                       {image.data(), -kWidth, kHeight}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.width * 100 + b.height);
        EXPECT_EQ(FilterEnd(b.image, b.width, b.height, kColumnList,
                            static_cast<int>(std::strlen(kColumnList)), nullptr),
                  QUELLMARK_LINES_BAD_IMAGE);
        EXPECT_EQ(image, before);
        EXPECT_EQ(q::linesPrefilled, 1);
        EXPECT_EQ(q::sequenceState, 1);
        EXPECT_EQ(q::lineOrientation, q::kVerticalLines);
    }

    // The corrected call repairs exactly as the correction itself would,
    // and closes the sequence.
    EXPECT_EQ(FilterEnd(image.data(), kWidth, kHeight, kColumnList, 0, nullptr), 2);
    EXPECT_EQ(image, expected);
    EXPECT_EQ(q::linesPrefilled, -1);
    EXPECT_EQ(q::sequenceState, -1);

    // Only once per pre-fill.
    EXPECT_EQ(FilterEnd(image.data(), kWidth, kHeight, kColumnList, 0, nullptr), 0);
    EXPECT_EQ(image, expected);
}

TEST_F(LinesFilterEnd, NothingPendingChecksNoImage) {
    q::sequenceState = 2;
    EXPECT_EQ(FilterEnd(nullptr, 0, 0, nullptr, 0, nullptr), QUELLMARK_NO_LINES);
    EXPECT_EQ(q::sequenceState, -1);
}

// The list is parsed anew against FilterEnd's own arguments; its refusal is
// passed on, and the repair counts as done. (A missing text is refused
// before that: see NullTextKeepsTheRepairForACorrectedCall.)
TEST_F(LinesFilterEnd, RefusedListEndsThePending) {
    const std::vector<int> before = RandomImage(12);
    struct Case {
        const char* text;
        int result;
    };
    const Case cases[] = {{"0\n4,4,0,10\n", QUELLMARK_LINES_REFUSED},
                          {"1\n0,12,4,4\n", QUELLMARK_LINES_REFUSED}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.result);
        PendingColumns();
        std::vector<int> image = before;
        EXPECT_EQ(FilterEnd(image.data(), kWidth, kHeight, k.text, 1, nullptr), k.result);
        EXPECT_EQ(image, before);
        EXPECT_EQ(q::linesPrefilled, -1);
        EXPECT_EQ(q::sequenceState, -1);
    }
}

// FilterEnd without its list text while lines wait for the repair: the
// NULL-text code, nothing changed, and a corrected call still repairs.
TEST_F(LinesFilterEnd, NullTextKeepsTheRepairForACorrectedCall) {
    const std::vector<int> before = RandomImage(12);
    PendingColumns();
    std::vector<int> image = before;
    EXPECT_EQ(FilterEnd(image.data(), kWidth, kHeight, nullptr, 1, nullptr),
              QUELLMARK_LINES_NULL_TEXT);
    EXPECT_EQ(image, before);
    EXPECT_EQ(q::linesPrefilled, 1);
    EXPECT_GT(q::sequenceState, 0);
    EXPECT_GT(FilterEnd(image.data(), kWidth, kHeight, kColumnList, 1, nullptr), 0);
    EXPECT_NE(image, before);
    EXPECT_EQ(q::linesPrefilled, -1);
    EXPECT_EQ(q::sequenceState, -1);
}

}  // namespace
