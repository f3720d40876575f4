// The exported calls' argument checks, status codes and sequence state, and
// the filtering code's decoding. Images here are too small or too flat for
// any detection to find a grid, so every notch search fails.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"

namespace quellmark {
namespace {

// The calls keep their state in globals such as sequenceState and gridPeak, which these tests also
// read and write directly. Resetting before and after each test keeps a state forced by one test
// from reaching the next.
class Sequence : public ::testing::Test {
protected:
    void SetUp() override { ResetSequenceState(); }
    void TearDown() override { ResetSequenceState(); }

    // With one value in every pixel the image has no periodic part, so a grid search comes back
    // empty.
    static std::vector<int> Flat(int width, int height, int value = 1000) {
        return std::vector<int>(static_cast<size_t>(width) * height, value);
    }
};

// Rows that break two rules at once pin the order of the checks. A null image with no open
// sequence reports the image, and width 4001 with no open sequence reports the size. Width 4000
// passes the size limit and is stopped only by the lack of a padded size.
TEST_F(Sequence, QuellmarkArgumentChecksInOrder) {
    const struct {
        const char* name;
        int openState;  // sequenceState before the call
        bool nullImage;
        int width, height, code, expected;
    } cases[] = {
        {"null image, even with no sequence", 0, true, 64, 64, 1, QUELLMARK_BAD_IMAGE},
        {"width 3", 1, false, 3, 64, 1, QUELLMARK_BAD_IMAGE},
        {"height 3", 1, false, 64, 3, 1, QUELLMARK_BAD_IMAGE},
        {"negative width", 1, false, -5, 64, 1, QUELLMARK_BAD_IMAGE},
        {"width 4001 before the sequence check", 0, false, 4001, 4, 1, QUELLMARK_TOO_LARGE},
        {"height 4001", 1, false, 4, 4001, 1, QUELLMARK_TOO_LARGE},
        {"never opened", 0, false, 64, 64, 1, QUELLMARK_NO_SEQUENCE},
        {"closed", -1, false, 64, 64, 1, QUELLMARK_NO_SEQUENCE},
        {"width 4000 has no frame length", 1, false, 4000, 4, 1, QUELLMARK_NO_PADDED_SIZE},
        {"height 4000", 2, false, 4, 4000, 1, QUELLMARK_NO_PADDED_SIZE},
        {"nothing asked", 1, false, 64, 64, 0, QUELLMARK_NOTHING_TO_DO},
        {"negative code asks for nothing", 1, false, 64, 64, -5, QUELLMARK_NOTHING_TO_DO},
        {"INT_MIN asks for nothing", 1, false, 64, 64, INT_MIN, QUELLMARK_NOTHING_TO_DO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSequenceState();
        sequenceState = c.openState;
        // Width -5 cast to size_t would become an enormous count, so an unusable size falls back
        // to a single cell. The call must then refuse the size before it reads any pixel.
        const size_t cells =
            c.width > 0 && c.height > 0 ? static_cast<size_t>(c.width) * c.height : 1;
        std::vector<int> image(cells, 1234);
        const std::vector<int> before = image;
        // Taken after sequenceState is forced, so the comparison below shows that each of these
        // calls leaves the state as it was, for example -1 stays -1 and 2 stays 2.
        const SequenceSnapshot state = TakeSequenceSnapshot();
        EXPECT_EQ(
            Quellmark(0, c.nullImage ? nullptr : image.data(), c.width, c.height, c.code, nullptr),
            c.expected);
        EXPECT_EQ(image, before);
        EXPECT_TRUE(TakeSequenceSnapshot() == state);
    }
}

// State 0 means never opened, 1 open with no notch search yet, 2 open with the search already
// made, and -1 closed. Beginning again in state 2 keeps it, so an earlier search still counts;
// ending in state 0 does not mark the sequence closed.
TEST_F(Sequence, StateTransitions) {
    enum Call { kBegin, kEnd, kNotch, kAttenuate };
    const struct {
        const char* name;
        int from;
        Call call;
        int result, to;
    } cases[] = {
        {"begin opens", 0, kBegin, 0, 1},
        {"begin reopens", -1, kBegin, 0, 1},
        {"begin keeps 1", 1, kBegin, 0, 1},
        {"begin keeps 2", 2, kBegin, 0, 2},
        {"end before begin", 0, kEnd, 0, 0},
        {"end closes 1", 1, kEnd, 0, -1},
        {"end closes 2", 2, kEnd, 0, -1},
        {"end twice", -1, kEnd, 0, -1},
        {"failed search still moves to 2", 1, kNotch, QUELLMARK_NOTHING_TO_DO, 2},
        {"attenuation alone keeps 1", 1, kAttenuate, QUELLMARK_FILTERED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSequenceState();
        sequenceState = c.from;
        std::vector<int> image = Flat(64, 64);
        int result = 0;
        // Code 10 has tens digit 1 and units digit 0, which asks for the notch alone. Code 1 has
        // it the other way round and asks for attenuation alone, so no search runs and state 1
        // remains.
        switch (c.call) {
            case kBegin: result = FilterBegin(image.data(), 64, 64, nullptr, 0, nullptr); break;
            case kEnd: result = FilterEnd(image.data(), 64, 64, nullptr, 0, nullptr); break;
            case kNotch: result = Quellmark(0, image.data(), 64, 64, 10, nullptr); break;
            case kAttenuate: result = Quellmark(0, image.data(), 64, 64, 1, nullptr); break;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sequenceState, c.to);
    }
}

TEST_F(Sequence, FailedSearchDropsEveryLaterNotch) {
    std::vector<int> image = Flat(64, 64);
    ASSERT_EQ(FilterBegin(image.data(), 64, 64, nullptr, 0, nullptr), 0);
    // A non-zero peak is planted first, so the zeros checked below show that the failed search
    // overwrote it.
    gridPeak = {0.3f, 0.7f};
    EXPECT_EQ(Quellmark(0, image.data(), 64, 64, 10, nullptr), QUELLMARK_NOTHING_TO_DO);
    EXPECT_EQ(sequenceState, 2);
    EXPECT_EQ(gridPeak.x, 0.0f);
    EXPECT_EQ(gridPeak.y, 0.0f);
    // (0, 0) fails the rescale, so the next level's request is dropped too.
    EXPECT_EQ(Quellmark(1, image.data(), 64, 64, 10, nullptr), QUELLMARK_NOTHING_TO_DO);
    // With attenuation the pass still runs.
    EXPECT_EQ(Quellmark(1, image.data(), 64, 64, 11, nullptr), QUELLMARK_FILTERED);
}

// Tens digit 2 gives method 2 at level 1 and method 1 at levels 0 and 2. Tens digit 3 gives method
// 3 at level 0 and method 1 at levels 1 and -1. Code 1234 counts as tens digit 3, whatever its
// other digits.
TEST_F(Sequence, DetectionMethodByCodeAndLevel) {
    const struct {
        int level, code, method;
    } cases[] = {
        {0, 10, 1}, {0, 20, 1}, {1, 20, 2},  {0, 30, 3},
        {1, 30, 1}, {2, 20, 1}, {-1, 30, 1}, {0, 1234, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.level);
        ResetSequenceState();
        std::vector<int> image = Flat(64, 64);
        FilterBegin(image.data(), 64, 64, nullptr, 0, nullptr);
        Quellmark(c.level, image.data(), 64, 64, c.code, nullptr);
        EXPECT_EQ(detectionMethod, c.method);
        EXPECT_EQ(sequenceState, 2);
    }
}

// Each coordinate v becomes 2v - 1, which doubles its distance from zero frequency at 1, and must
// land within 0 to 2. So 0.75 gives 0.5 and 1.5 gives 2, while 0.4 gives -0.2 and 1.6 gives 2.2.
// One coordinate out of range drops both, as the last two rows show.
TEST_F(Sequence, StoredPeakIsRescaledOnLaterCalls) {
    const struct {
        float x, y;
        bool kept;
        float newX, newY;
    } cases[] = {
        {0.75f, 1.0f, true, 0.5f, 1.0f},
        {1.5f, 1.5f, true, 2.0f, 2.0f},  // bounds included
        {0.4f, 1.0f, false, 0.0f, 0.0f},
        {1.0f, 1.6f, false, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        ResetSequenceState();
        std::vector<int> image = Flat(64, 64);
        FilterBegin(image.data(), 64, 64, nullptr, 0, nullptr);
        // State 2 makes the call rescale the peak set here. In state 1 it would search this flat
        // image, fail and zero the peak.
        sequenceState = 2;
        gridPeak = {c.x, c.y};
        const int result = Quellmark(1, image.data(), 64, 64, 10, nullptr);
        // Code 10 asks for no attenuation, so the status alone tells whether the notch survived
        // the rescale.
        EXPECT_EQ(result, c.kept ? QUELLMARK_FILTERED : QUELLMARK_NOTHING_TO_DO);
        EXPECT_EQ(gridPeak.x, c.newX);
        EXPECT_EQ(gridPeak.y, c.newY);
    }
}

TEST_F(Sequence, FilterBeginWithoutListLooksAtNothing) {
    // Without a list the null image and zero size are not held against the call, and the sequence
    // still opens.
    EXPECT_EQ(FilterBegin(nullptr, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(sequenceState, 1);
    EXPECT_EQ(linesPrefilled, -1);
    EXPECT_EQ(lineOrientation, 0);  // untouched without a list
}

TEST_F(Sequence, FilterBeginRefusesUnusableImageWithList) {
    const char* list = "1\n10,10,0,64\n";
    std::vector<int> image = Flat(64, 64);
    const struct {
        int* image;
        int width, height;
    } cases[] = {{nullptr, 64, 64}, {image.data(), 3, 64}, {image.data(), 64, 3}};
    for (const auto& c : cases) {
        ResetSequenceState();
        // Length 13 covers the whole list including its last newline, but not the terminating
        // null.
        EXPECT_EQ(FilterBegin(c.image, c.width, c.height, list, 13, nullptr),
                  QUELLMARK_LINES_BAD_IMAGE);
        EXPECT_EQ(sequenceState, 1);  // opened on every path
    }
}

// The hundreds field is everything above the tens, not one digit, so 1234 gives 12. A zero there
// is replaced by 4, as for 20, while 101 keeps its 1. Division truncates toward zero, so negative
// codes give negative digits: -5 has units -5, and its zero hundreds also become 4.
TEST(FilterCode, Decoding) {
    const struct {
        int code, units, tens, hundreds;
    } cases[] = {
        {411, 1, 1, 4},   {1234, 4, 3, 12}, {20, 0, 2, 4},
        {30, 0, 3, 4},    {0, 0, 0, 4},     {-5, -5, 0, 4},
        {9999, 9, 9, 99}, {101, 1, 0, 1},   {INT_MIN, -8, -4, -21474836},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const FilterCode d = DecodeFilterCode(c.code);
        EXPECT_EQ(d.units, c.units);
        EXPECT_EQ(d.tens, c.tens);
        EXPECT_EQ(d.hundreds, c.hundreds);
    }
}

// One width per method; only method 3's grows with the level (level + 1
// times its step), so level -1 gives it none.
TEST(FilterCode, NotchWidthFactors) {
    // The third width is written as a product, with level 2 giving the factor 3, because the
    // comparison is exact and a rounded literal could differ in the last bit.
    const struct {
        int method, level;
        float expected;
    } cases[] = {{kHighBandVoting, 5, 0.15f},
                 {kCentralWindow, 1, 0.05f},
                 {kMidBandVoting, 2, 0.025f * 3.0f},
                 {kMidBandVoting, -1, 0.0f}};
    for (const auto& c : cases) {
        // Method and level share one number in the trace: method 3 at level 2 shows as 302, and at
        // level -1 as 299.
        SCOPED_TRACE(c.method * 100 + c.level);
        EXPECT_EQ(NotchWidthFactor(c.method, c.level), c.expected);
    }
    EXPECT_GT(NotchWidthFactor(kMidBandVoting, INT_MAX), 0.0f);  // level + 1 must not overflow
}

}  // namespace
}  // namespace quellmark
