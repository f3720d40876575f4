// The record of what the last calls decided, which the host layer reports
// from: it must say what the calls did also on the paths where nothing was
// found, nothing was asked for, or the call was refused. The rescaled and
// found paths are replayed against real grids in the host layer's tests.
#include <gtest/gtest.h>

#include <vector>

#include "interface/interface.h"
#include "quellmark.h"

namespace quellmark {
namespace {

class Decisions : public ::testing::Test {
protected:
    void SetUp() override { ResetSequenceState(); }
    void TearDown() override { ResetSequenceState(); }
    std::vector<int> image_ = std::vector<int>(64 * 64, 1000);
};

TEST_F(Decisions, QuellmarkRecordsEachPath) {
    const struct {
        const char* name;
        bool open;
        int width, level, code, status;
        NotchDecision notch;
        int method;
        bool notchOn, attenuation;
    } steps[] = {
        // One sequence after the other, in this order.
        {"before any FilterBegin", false, 64, 0, 10, QUELLMARK_NO_SEQUENCE,
         NotchDecision::kNotReached, kNoDetectionMethod, false, false},
        {"nothing asked", true, 64, 0, 0, QUELLMARK_NOTHING_TO_DO, NotchDecision::kNotAsked,
         kNoDetectionMethod, false, false},
        {"attenuation only", true, 64, 0, 1, QUELLMARK_FILTERED, NotchDecision::kNotAsked,
         kNoDetectionMethod, false, true},
        {"first notch request, level 1 tens 2", true, 64, 1, 21, QUELLMARK_FILTERED,
         NotchDecision::kGridNotFound, kCentralWindow, false, true},
        {"later request after a failed search", true, 64, 2, 20, QUELLMARK_NOTHING_TO_DO,
         NotchDecision::kDropped, kCentralWindow, false, false},
        {"refused size", true, 3, 0, 10, QUELLMARK_BAD_IMAGE, NotchDecision::kNotReached,
         kNoDetectionMethod, false, false},
    };
    bool opened = false;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.open && !opened) {
            ASSERT_EQ(FilterBegin(image_.data(), 64, 64, nullptr, 0, nullptr), 0);
            opened = true;
        }
        const int status = Quellmark(s.level, image_.data(), s.width, 64, s.code, nullptr);
        ASSERT_EQ(status, s.status);
        const QuellmarkDecision& d = LastDecisions().quellmark;
        EXPECT_EQ(d.status, status);
        EXPECT_EQ(d.level, s.level);
        EXPECT_EQ(d.code, s.code);
        EXPECT_EQ(static_cast<int>(d.notch), static_cast<int>(s.notch));
        EXPECT_EQ(d.method, s.method);
        EXPECT_EQ(d.notchOn, s.notchOn);
        EXPECT_EQ(d.attenuation, s.attenuation);
        if (s.notch == NotchDecision::kDropped) {
            EXPECT_EQ(d.storedBefore.x, 0.0f) << "the failed search left no peak to rescale";
            EXPECT_EQ(d.storedBefore.y, 0.0f);
        }
        if (s.notch == NotchDecision::kGridNotFound || s.notch == NotchDecision::kDropped) {
            EXPECT_EQ(d.peak.x, gridPeak.x);
            EXPECT_EQ(d.peak.y, gridPeak.y);
        }
    }
    FilterEnd(image_.data(), 64, 64, nullptr, 0, nullptr);
    EXPECT_EQ(LastDecisions().endStatus, 0);
}

TEST_F(Decisions, FilterBeginRecordsWhetherItVoted) {
    const char lines[] = "1\n10,10,0,64\n";
    // No list: nothing looked at.
    EXPECT_EQ(FilterBegin(image_.data(), 64, 64, lines, 0, nullptr), 0);
    EXPECT_FALSE(LastDecisions().begin.voted);
    // A list and an unusable image.
    EXPECT_EQ(FilterBegin(nullptr, 64, 64, lines, 12, nullptr), QUELLMARK_LINES_BAD_IMAGE);
    EXPECT_FALSE(LastDecisions().begin.voted);
    EXPECT_EQ(LastDecisions().begin.status, QUELLMARK_LINES_BAD_IMAGE);
    // A list and an image too small for the voting: it ran and found nothing.
    EXPECT_EQ(FilterBegin(image_.data(), 64, 64, lines, 12, nullptr), 0);
    EXPECT_TRUE(LastDecisions().begin.voted);
    EXPECT_FALSE(LastDecisions().begin.found);
    EXPECT_FALSE(LastDecisions().begin.fineGrid.fine);
}

TEST(FineGrid, PeriodBoundsAndDirections) {
    // Peaks on the axes of a 64-block spectrum (x = column / 32).
    const struct {
        float x, y;
        bool fine;
        int orientation;
    } cases[] = {
        {0.2f, 1.0f, true, kVerticalLines},         // period 2.5, along the row of zero frequency
        {1.0f, 0.25f, true, kHorizontalLines},      // period 2.67, along the column
        {0.0f, 1.0f, false, kNeitherLines},         // period exactly 2
        {1.0f / 3.0f, 1.0f, false, kNeitherLines},  // period 3 (float rounding: not below 3)
        {0.3f, 0.3f, true, kNeitherLines},          // diagonal: fine but neither axis
        {0.5f, 1.0f, false, kNeitherLines},         // period 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        const FineGridTest t = TestFineGrid({c.x, c.y});
        EXPECT_EQ(t.fine, c.fine) << "period " << t.period;
        EXPECT_EQ(t.orientation, c.orientation);
    }
}

}  // namespace
}  // namespace quellmark
