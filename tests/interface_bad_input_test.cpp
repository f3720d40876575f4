// Bad and boundary inputs to the three exported calls, one table row each:
// the sequence state before the call, the call and its arguments, the status
// it must return and the complete sequence state after it. Pixels must stay
// untouched unless the row says otherwise; where a pass runs, the row names
// the property its output must have. Built also with the sanitizers (make
// check), where any undefined behaviour, leak or stray access fails the row.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"

namespace {

using quellmark::GridPeak;

using State = quellmark::SequenceSnapshot;

// Field by field, so that a failure names what changed.
void ExpectState(const State& want, const State& got) {
    EXPECT_EQ(want.sequenceState, got.sequenceState) << "sequenceState";
    EXPECT_EQ(want.gridPeak.x, got.gridPeak.x) << "gridPeak.x";
    EXPECT_EQ(want.gridPeak.y, got.gridPeak.y) << "gridPeak.y";
    EXPECT_EQ(want.detectionMethod, got.detectionMethod) << "detectionMethod";
    EXPECT_EQ(want.linesPrefilled, got.linesPrefilled) << "linesPrefilled";
    EXPECT_EQ(want.lineOrientation, got.lineOrientation) << "lineOrientation";
}

// Sequence states the rows start from or end in.
constexpr State kFresh{0, {0.0f, 0.0f}, 1, -1, 0};
constexpr State kOpen{1, {0.0f, 0.0f}, 1, -1, 0};
constexpr State kClosed{-1, {0.0f, 0.0f}, 1, -1, 0};
constexpr State kSoughtNothing{2, {0.0f, 0.0f}, 1, -1, 0};
// A stored peak of offset 0.125 from zero frequency: the rescale doubles it to
// (0.75, 1.0), still inside the spectrum.
constexpr State SoughtWithPeak(int method) { return {2, {0.875f, 1.0f}, method, -1, 0}; }
constexpr State RescaledPeak(int method) { return {2, {0.75f, 1.0f}, method, -1, 0}; }
// Columns pre-filled by FilterBegin, waiting for FilterEnd's repair.
constexpr State kPending{2, {0.875f, 1.0f}, 1, 1, 1};

State With(State s, int sequenceState, int linesPrefilled, int lineOrientation) {
    s.sequenceState = sequenceState;
    s.linesPrefilled = linesPrefilled;
    s.lineOrientation = lineOrientation;
    return s;
}

enum class Call { kBegin, kQuellmark, kEnd };
// kFineColumns: vertical grid lines of period 2.5 pixels, which FilterBegin's
// voting finds on an image of at least 768 x 768.
enum class Content { kRandom, kZero, kConstant, kIntMin, kIntMax, kFineColumns };
// What the pixels must look like after the call.
enum class Pixels {
    kUntouched,  // bit for bit as before
    kNearInput,  // within 1 (plus float rounding of the value) of the input
    kAllZero,    // every pixel 0
    kAny,        // the pass ran; the sanitizers judge it
};

constexpr char kColumnList[] = "1\n10,10,0,64\n";

struct Row {
    const char* name;
    State before;
    Call call;
    bool nullImage;
    int width;
    int height;
    Content content;
    int level;         // Quellmark
    int code;          // Quellmark
    const char* text;  // FilterBegin, FilterEnd
    int linesLength;   // FilterBegin, FilterEnd
    int expected;
    State after;
    Pixels pixels;
};

// gtest prints a row by its name instead of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Row Q(const char* name, State before, int w, int h, int level, int code, int expected, State after,
      Pixels pixels = Pixels::kUntouched, Content content = Content::kRandom,
      bool nullImage = false) {
    return {name,  before, Call::kQuellmark, nullImage, w,        h,     content,
            level, code,   nullptr,          0,         expected, after, pixels};
}
Row QNull(const char* name, State before, int w, int h, int expected) {
    return Q(name, before, w, h, 0, 11, expected, before, Pixels::kUntouched, Content::kRandom,
             true);
}
Row B(const char* name, State before, bool nullImage, int w, int h, const char* text, int length,
      int expected, State after) {
    // A flat image: no grid for the voting to find, whatever the detection.
    return {name, before, Call::kBegin, nullImage, w,        h,     Content::kConstant,
            0,    0,      text,         length,    expected, after, Pixels::kUntouched};
}
Row E(const char* name, State before, bool nullImage, int w, int h, const char* text, int expected,
      State after, Pixels pixels = Pixels::kUntouched) {
    return {name,
            before,
            Call::kEnd,
            nullImage,
            w,
            h,
            Content::kRandom,
            0,
            0,
            text,
            text ? static_cast<int>(std::strlen(text)) : 0,
            expected,
            after,
            pixels};
}
// FilterBegin on a 768 x 768 image with a fine vertical grid.
Row G(const char* name, const char* text, int length, int expected, State after,
      Pixels pixels = Pixels::kUntouched) {
    return {name, kFresh, Call::kBegin, false,  768,      768,   Content::kFineColumns,
            0,    0,      text,         length, expected, after, pixels};
}

std::vector<Row> Rows() {
    const State openedFromPending = With(kPending, 2, -1, 0);
    return {
        // Quellmark: the image check comes first, even before the state test.
        QNull("quellmark_null_image", kOpen, 64, 64, QUELLMARK_BAD_IMAGE),
        QNull("quellmark_null_image_fresh", kFresh, 64, 64, QUELLMARK_BAD_IMAGE),
        QNull("quellmark_null_image_too_large", kOpen, 5000, 5000, QUELLMARK_BAD_IMAGE),
        Q("quellmark_width_3", kOpen, 3, 64, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_height_3", kOpen, 64, 3, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_width_0", kOpen, 0, 64, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_width_negative", kOpen, -1, 64, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_width_int_min", kOpen, INT_MIN, 64, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_height_int_min", kOpen, 64, INT_MIN, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_both_int_min", kOpen, INT_MIN, INT_MIN, 0, 11, QUELLMARK_BAD_IMAGE, kOpen),
        Q("quellmark_width_3_fresh", kFresh, 3, 64, 0, 11, QUELLMARK_BAD_IMAGE, kFresh),
        // Then the upper bound, also before the state test.
        Q("quellmark_width_4001", kOpen, 4001, 4, 0, 11, QUELLMARK_TOO_LARGE, kOpen),
        Q("quellmark_height_4001", kOpen, 4, 4001, 0, 11, QUELLMARK_TOO_LARGE, kOpen),
        Q("quellmark_width_int_max", kOpen, INT_MAX, 4, 0, 11, QUELLMARK_TOO_LARGE, kOpen),
        Q("quellmark_height_int_max", kOpen, 4, INT_MAX, 0, 11, QUELLMARK_TOO_LARGE, kOpen),
        Q("quellmark_4001_fresh", kFresh, 4001, 4001, 0, 11, QUELLMARK_TOO_LARGE, kFresh),
        // The state: no sequence before FilterBegin or after FilterEnd.
        Q("quellmark_before_begin", kFresh, 64, 64, 0, 11, QUELLMARK_NO_SEQUENCE, kFresh),
        Q("quellmark_after_end", kClosed, 64, 64, 0, 11, QUELLMARK_NO_SEQUENCE, kClosed),
        Q("quellmark_after_end_4000", kClosed, 4000, 4, 0, 11, QUELLMARK_NO_SEQUENCE, kClosed),
        // A side of 4000 passes the bound but has no frame length.
        Q("quellmark_width_4000", kOpen, 4000, 4, 0, 11, QUELLMARK_NO_PADDED_SIZE, kOpen),
        Q("quellmark_height_4000", kOpen, 4, 4000, 0, 11, QUELLMARK_NO_PADDED_SIZE, kOpen),
        Q("quellmark_4000x4000", kOpen, 4000, 4000, 0, 11, QUELLMARK_NO_PADDED_SIZE, kOpen),
        // The smallest and largest sides that are filtered.
        Q("quellmark_4x4", kOpen, 4, 4, 0, 1, QUELLMARK_FILTERED, kOpen, Pixels::kAny),
        Q("quellmark_3999x4", kOpen, 3999, 4, 0, 1, QUELLMARK_FILTERED, kOpen, Pixels::kAny),
        Q("quellmark_5x3999", kOpen, 5, 3999, 0, 1, QUELLMARK_FILTERED, kOpen, Pixels::kAny),
        // Codes that ask for nothing leave everything as it was...
        Q("code_0", kOpen, 64, 64, 0, 0, QUELLMARK_NOTHING_TO_DO, kOpen),
        Q("code_minus_1", kOpen, 64, 64, 0, -1, QUELLMARK_NOTHING_TO_DO, kOpen),
        Q("code_minus_5", kOpen, 64, 64, 0, -5, QUELLMARK_NOTHING_TO_DO, kOpen),
        Q("code_int_min", kOpen, 64, 64, 0, INT_MIN, QUELLMARK_NOTHING_TO_DO, kOpen),
        Q("code_int_min_sought", SoughtWithPeak(1), 64, 64, 0, INT_MIN, QUELLMARK_NOTHING_TO_DO,
          SoughtWithPeak(1)),
        // ...a notch request alone seeks the grid (none on a small image) and
        // still has nothing to do...
        Q("code_10_no_grid", kOpen, 64, 64, 0, 10, QUELLMARK_NOTHING_TO_DO, kSoughtNothing),
        Q("code_10_after_failed_search", kSoughtNothing, 64, 64, 0, 10, QUELLMARK_NOTHING_TO_DO,
          kSoughtNothing),
        // ...and codes whose digits ask for everything filter.
        Q("code_9999", kOpen, 64, 64, 0, 9999, QUELLMARK_FILTERED, kSoughtNothing, Pixels::kAny),
        Q("code_int_max", kOpen, 64, 64, 0, INT_MAX, QUELLMARK_FILTERED, kSoughtNothing,
          Pixels::kAny),
        Q("code_9999_with_peak", SoughtWithPeak(1), 64, 64, 0, 9999, QUELLMARK_FILTERED,
          RescaledPeak(1), Pixels::kAny),
        Q("code_int_max_with_peak", SoughtWithPeak(1), 64, 64, 0, INT_MAX, QUELLMARK_FILTERED,
          RescaledPeak(1), Pixels::kAny),
        // Levels: only level 1 with tens 2 and level 0 with tens 3 pick
        // methods 2 and 3; every other level seeks with method 1.
        Q("level_minus_1_first_request_30", kOpen, 64, 64, -1, 30, QUELLMARK_NOTHING_TO_DO,
          kSoughtNothing),
        Q("level_11_first_request_20", kOpen, 64, 64, 11, 20, QUELLMARK_NOTHING_TO_DO,
          kSoughtNothing),
        Q("level_1_first_request_20", kOpen, 64, 64, 1, 20, QUELLMARK_NOTHING_TO_DO,
          {2, {0.0f, 0.0f}, 2, -1, 0}),
        Q("level_0_first_request_30", kOpen, 64, 64, 0, 30, QUELLMARK_NOTHING_TO_DO,
          {2, {0.0f, 0.0f}, 3, -1, 0}),
        Q("level_int_min_first_request_21", kOpen, 64, 64, INT_MIN, 21, QUELLMARK_FILTERED,
          kSoughtNothing, Pixels::kAny),
        Q("level_int_max_first_request_21", kOpen, 64, 64, INT_MAX, 21, QUELLMARK_FILTERED,
          kSoughtNothing, Pixels::kAny),
        // Method 3 widens the notch with the level: at level -1 its width is
        // 0, below that negative; either way no notch is cut and the image
        // comes back as it was.
        Q("level_minus_1_method_3", SoughtWithPeak(3), 64, 64, -1, 30, QUELLMARK_FILTERED,
          RescaledPeak(3), Pixels::kNearInput),
        Q("level_minus_2_method_3", SoughtWithPeak(3), 64, 64, -2, 30, QUELLMARK_FILTERED,
          RescaledPeak(3), Pixels::kNearInput),
        Q("level_int_min_method_3", SoughtWithPeak(3), 64, 64, INT_MIN, 30, QUELLMARK_FILTERED,
          RescaledPeak(3), Pixels::kNearInput),
        // A notch far wider than the spectrum is 0 everywhere.
        Q("level_int_max_method_3", SoughtWithPeak(3), 64, 64, INT_MAX, 30, QUELLMARK_FILTERED,
          RescaledPeak(3), Pixels::kAllZero),
        // Method 2's width does not depend on the level.
        Q("level_11_method_2", SoughtWithPeak(2), 64, 64, 11, 20, QUELLMARK_FILTERED,
          RescaledPeak(2), Pixels::kAny),
        Q("level_int_min_method_2", SoughtWithPeak(2), 64, 64, INT_MIN, 21, QUELLMARK_FILTERED,
          RescaledPeak(2), Pixels::kAny),
        // Pixel content at the ends of the int range: the write-back saturates
        // instead of wrapping, and flat images come back flat.
        Q("pixels_all_zero", kOpen, 64, 64, 0, 411, QUELLMARK_FILTERED, kSoughtNothing,
          Pixels::kAllZero, Content::kZero),
        Q("pixels_all_equal", kOpen, 64, 64, 0, 1, QUELLMARK_FILTERED, kOpen, Pixels::kNearInput,
          Content::kConstant),
        Q("pixels_int_max", kOpen, 64, 64, 0, 1, QUELLMARK_FILTERED, kOpen, Pixels::kNearInput,
          Content::kIntMax),
        Q("pixels_int_min", kOpen, 64, 64, 0, 1, QUELLMARK_FILTERED, kOpen, Pixels::kNearInput,
          Content::kIntMin),
        Q("pixels_int_max_floor_above_1", kOpen, 33, 17, 0, 9999, QUELLMARK_FILTERED,
          kSoughtNothing, Pixels::kAny, Content::kIntMax),
        Q("pixels_int_min_notched", SoughtWithPeak(1), 64, 64, 0, 411, QUELLMARK_FILTERED,
          RescaledPeak(1), Pixels::kAny, Content::kIntMin),

        // FilterBegin: with no list it looks at nothing, null image included.
        B("begin_null_image_no_list", kFresh, true, 64, 64, nullptr, 0, QUELLMARK_NO_LINES, kOpen),
        B("begin_null_image_length_minus_1", kFresh, true, 64, 64, kColumnList, -1,
          QUELLMARK_NO_LINES, kOpen),
        B("begin_null_image_length_int_min", kFresh, true, 3, 3, kColumnList, INT_MIN,
          QUELLMARK_NO_LINES, kOpen),
        // With a list, an unusable image is refused; the sequence still opens
        // and the direction is not touched.
        B("begin_null_image", kFresh, true, 64, 64, kColumnList, 13, QUELLMARK_LINES_BAD_IMAGE,
          kOpen),
        B("begin_width_3", kFresh, false, 3, 64, kColumnList, 13, QUELLMARK_LINES_BAD_IMAGE, kOpen),
        B("begin_height_3", kFresh, false, 64, 3, kColumnList, 13, QUELLMARK_LINES_BAD_IMAGE,
          kOpen),
        B("begin_width_0", kClosed, false, 0, 64, kColumnList, 13, QUELLMARK_LINES_BAD_IMAGE,
          kOpen),
        B("begin_width_int_min", kFresh, false, INT_MIN, 64, kColumnList, 13,
          QUELLMARK_LINES_BAD_IMAGE, kOpen),
        B("begin_length_int_max_null_image", kFresh, true, 64, 64, kColumnList, INT_MAX,
          QUELLMARK_LINES_BAD_IMAGE, kOpen),
        // A usable image with a list: no grid on a small image, so nothing is
        // corrected, also with a null text; the direction becomes "neither".
        B("begin_small_image", kFresh, false, 64, 64, kColumnList, 13, QUELLMARK_NO_LINES,
          With(kOpen, 1, -1, -1)),
        B("begin_null_text", kFresh, false, 64, 64, nullptr, 13, QUELLMARK_NO_LINES,
          With(kOpen, 1, -1, -1)),
        B("begin_4001x768", kFresh, false, 4001, 768, kColumnList, 13, QUELLMARK_NO_LINES,
          With(kOpen, 1, -1, -1)),
        // A fine vertical grid is found: the list decides, and only a
        // positive count leaves a repair pending.
        G("begin_grid_null_text", nullptr, 13, QUELLMARK_LINES_NULL_TEXT, With(kOpen, 1, -1, 1)),
        G("begin_grid_count_0", "0\n100,100,0,768\n", 17, QUELLMARK_LINES_REFUSED,
          With(kOpen, 1, -1, 1)),
        G("begin_grid_count_201", "201\n100,100,0,768\n", 19, QUELLMARK_LINES_REFUSED,
          With(kOpen, 1, -1, 1)),
        G("begin_grid_only_rows_listed", "1\n0,768,300,300\n", 17, QUELLMARK_LINES_REFUSED,
          With(kOpen, 1, -1, 1)),
        G("begin_grid_column_at_edge", "1\n1,1,0,768\n", 13, QUELLMARK_LINES_REFUSED,
          With(kOpen, 1, -1, 1)),
        G("begin_grid_empty_text", "", 1, QUELLMARK_LINES_REFUSED, With(kOpen, 1, -1, 1)),
        G("begin_grid_valid_column", "1\n100,100,0,768\n", 17, 1, With(kOpen, 1, 1, 1),
          Pixels::kAny),
        // Twice without FilterEnd: the open state and the stored peak stay;
        // a pending repair is dropped.
        B("begin_twice_open", kOpen, false, 64, 64, nullptr, 0, QUELLMARK_NO_LINES, kOpen),
        B("begin_twice_sought", SoughtWithPeak(3), false, 64, 64, nullptr, 0, QUELLMARK_NO_LINES,
          SoughtWithPeak(3)),
        B("begin_twice_pending", kPending, false, 64, 64, nullptr, 0, QUELLMARK_NO_LINES,
          With(kPending, 2, -1, 1)),
        B("begin_after_end", kClosed, true, 0, 0, nullptr, 0, QUELLMARK_NO_LINES, kOpen),

        // FilterEnd: nothing pending means nothing to check and nothing done.
        E("end_before_begin", kFresh, true, 64, 64, nullptr, QUELLMARK_NO_LINES, kFresh),
        E("end_open", kOpen, false, 64, 64, kColumnList, QUELLMARK_NO_LINES, kClosed),
        E("end_twice", kClosed, false, 64, 64, kColumnList, QUELLMARK_NO_LINES, kClosed),
        E("end_null_image", kOpen, true, 64, 64, kColumnList, QUELLMARK_NO_LINES, kClosed),
        E("end_null_everything", kOpen, true, INT_MIN, INT_MIN, nullptr, QUELLMARK_NO_LINES,
          kClosed),
        E("end_sought", SoughtWithPeak(2), false, 64, 64, nullptr, QUELLMARK_NO_LINES,
          With(SoughtWithPeak(2), -1, -1, 0)),
        // A pending repair needs the image: refused, and kept for a corrected
        // call with the sequence still open.
        E("end_pending_null_image", kPending, true, 64, 64, kColumnList, QUELLMARK_LINES_BAD_IMAGE,
          kPending),
        E("end_pending_width_3", kPending, false, 3, 64, kColumnList, QUELLMARK_LINES_BAD_IMAGE,
          kPending),
        E("end_pending_height_int_min", kPending, false, 64, INT_MIN, kColumnList,
          QUELLMARK_LINES_BAD_IMAGE, kPending),
        // A pending repair needs the list text too: refused the same way.
        E("end_pending_null_text", kPending, false, 64, 64, nullptr, QUELLMARK_LINES_NULL_TEXT,
          kPending),
        // With the image and a text given, the list decides, and the repair
        // is over whatever it says.
        E("end_pending_count_0", kPending, false, 64, 64, "0\n", QUELLMARK_LINES_REFUSED,
          With(kPending, -1, -1, 1)),
        E("end_pending_only_rows_listed", kPending, false, 64, 64, "1\n0,64,10,10\n",
          QUELLMARK_LINES_REFUSED, With(kPending, -1, -1, 1)),
        E("end_pending_repairs", kPending, false, 64, 64, kColumnList, 1, With(kPending, -1, -1, 1),
          Pixels::kAny),
        E("end_begin_dropped_pending", openedFromPending, false, 64, 64, kColumnList,
          QUELLMARK_NO_LINES, With(openedFromPending, -1, -1, 0)),
    };
}

// Buffers of exactly width x height pixels, so that the sanitizers see any
// access beyond them; sizes that cannot be allocated get a 16-pixel guard
// that a call must not read.
std::vector<int> MakePixels(int w, int h, Content content) {
    size_t count = 16;
    if (w >= 1 && h >= 1 && int64_t{w} * h <= int64_t{4001} * 4001) {
        count = static_cast<size_t>(w) * static_cast<size_t>(h);
    }
    std::vector<int> pixels(count);
    uint32_t seed = 12345;
    for (size_t i = 0; i < count; ++i) {
        switch (content) {
            case Content::kZero: pixels[i] = 0; break;
            case Content::kConstant: pixels[i] = 1000; break;
            case Content::kIntMin: pixels[i] = INT_MIN; break;
            case Content::kIntMax: pixels[i] = INT_MAX; break;
            case Content::kRandom:
                seed = seed * 1664525u + 1013904223u;
                pixels[i] = static_cast<int>(seed >> 16);
                break;
            case Content::kFineColumns: {
                const size_t c = i % static_cast<size_t>(w);
                const double phase = 6.283185307179586 * static_cast<double>(c) / 2.5;
                pixels[i] = static_cast<int>(8000.0 + 1500.0 * std::cos(phase));
                break;
            }
        }
    }
    return pixels;
}

class InterfaceBadInput : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override { quellmark::ResetSequenceState(); }
};

TEST_P(InterfaceBadInput, ReturnsItsCodeAndChangesNothingElse) {
    const Row& row = GetParam();
    std::vector<int> pixels = MakePixels(row.width, row.height, row.content);
    const std::vector<int> original = pixels;
    int* image = row.nullImage ? nullptr : pixels.data();
    // Never read: any access is outside its allocation.
    std::vector<int> reservedBlock(1);
    int* reserved = reservedBlock.data() + 1;

    quellmark::RestoreSequenceSnapshot(row.before);
    int result = 0;
    switch (row.call) {
        case Call::kBegin:
            result = FilterBegin(image, row.width, row.height, row.text, row.linesLength, reserved);
            break;
        case Call::kQuellmark:
            result = Quellmark(row.level, image, row.width, row.height, row.code, reserved);
            break;
        case Call::kEnd:
            result = FilterEnd(image, row.width, row.height, row.text, row.linesLength, reserved);
            break;
    }
    EXPECT_EQ(row.expected, result);
    ExpectState(row.after, quellmark::TakeSequenceSnapshot());

    switch (row.pixels) {
        case Pixels::kUntouched: EXPECT_TRUE(pixels == original) << "pixels changed"; break;
        case Pixels::kNearInput: {
            size_t far = 0;
            for (size_t i = 0; i < pixels.size(); ++i) {
                const double in = original[i];
                // 1 for the truncation, 2^-22 of the value for the float frame.
                const double tolerance = 1.0 + std::abs(in) / 4194304.0;
                if (std::abs(static_cast<double>(pixels[i]) - in) > tolerance) ++far;
            }
            EXPECT_EQ(0u, far) << "pixels moved away from the input";
            break;
        }
        case Pixels::kAllZero: {
            size_t nonzero = 0;
            for (int v : pixels) nonzero += v != 0;
            EXPECT_EQ(0u, nonzero);
            break;
        }
        case Pixels::kAny: break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InterfaceBadInput, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// The rows that start from kFresh start where a loaded library does, and
// where ResetSequenceState puts it back.
TEST(InterfaceStates, FreshIsTheLoadTimeState) {
    ExpectState(kFresh, State{});
    quellmark::sequenceState = 2;
    quellmark::gridPeak = {0.5f, 0.5f};
    quellmark::linesPrefilled = 1;
    quellmark::ResetSequenceState();
    ExpectState(kFresh, quellmark::TakeSequenceSnapshot());
}

// Call orders a host can get wrong, played through the real calls from a
// freshly loaded state.
class InterfaceCallOrder : public ::testing::Test {
protected:
    void SetUp() override { quellmark::ResetSequenceState(); }
    void TearDown() override { quellmark::ResetSequenceState(); }
    std::vector<int> image_ = MakePixels(64, 64, Content::kRandom);
};

TEST_F(InterfaceCallOrder, SequenceIsRefusedAfterFilterEndUntilReopened) {
    int* im = image_.data();
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterBegin(im, 64, 64, nullptr, 0, nullptr));
    EXPECT_EQ(QUELLMARK_FILTERED, Quellmark(0, im, 64, 64, 1, nullptr));
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterEnd(im, 64, 64, nullptr, 0, nullptr));
    const std::vector<int> closed = image_;
    EXPECT_EQ(QUELLMARK_NO_SEQUENCE, Quellmark(0, im, 64, 64, 1, nullptr));
    EXPECT_EQ(QUELLMARK_NO_SEQUENCE, Quellmark(1, im, 64, 64, 411, nullptr));
    EXPECT_TRUE(image_ == closed);
    EXPECT_EQ(-1, quellmark::sequenceState);
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterEnd(im, 64, 64, nullptr, 0, nullptr));
    EXPECT_EQ(-1, quellmark::sequenceState);
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterBegin(nullptr, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(QUELLMARK_FILTERED, Quellmark(0, im, 64, 64, 1, nullptr));
}

TEST_F(InterfaceCallOrder, SecondFilterBeginKeepsTheSearchOfTheFirst) {
    int* im = image_.data();
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterBegin(im, 64, 64, nullptr, 0, nullptr));
    EXPECT_EQ(QUELLMARK_NOTHING_TO_DO, Quellmark(0, im, 64, 64, 10, nullptr));
    EXPECT_EQ(2, quellmark::sequenceState);
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterBegin(im, 64, 64, kColumnList, 13, nullptr));
    EXPECT_EQ(2, quellmark::sequenceState);
    // The failed search cleared the peak; no later call of the sequence
    // notches, so a notch-only code still has nothing to do.
    EXPECT_EQ(QUELLMARK_NOTHING_TO_DO, Quellmark(1, im, 32, 32, 10, nullptr));
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterEnd(im, 64, 64, kColumnList, 13, nullptr));
    EXPECT_EQ(QUELLMARK_NO_LINES, FilterEnd(im, 64, 64, kColumnList, 13, nullptr));
    EXPECT_EQ(-1, quellmark::sequenceState);
}

}  // namespace
