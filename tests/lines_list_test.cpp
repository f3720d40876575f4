// The defective-line list parser: a table of texts with the exact segments
// each must yield, plus the output contract of each result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/lines.h"

namespace {

using quellmark::kMaxLineSegments;
using quellmark::LineSegment;
using quellmark::ParseLineList;

struct ListCase {
    const char* name;
    std::string text;
    int orientation;
    int width;
    int height;
    int result;
    std::vector<LineSegment> segments;
};

constexpr int kSentinel = 0x5a5a5a5a;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A two-entry list of columns and one of rows, and the rules around them:
// the count line, the entry bound, signs, blanks and saturation.
std::vector<ListCase> ListCases() {
    const std::string columns = "2\n512,512,0,900\n150,150,100,800\n";
    const std::vector<LineSegment> bothColumns = {{512, 512, 0, 900}, {150, 150, 100, 800}};
    return {
        // The two examples.
        {"columns_example", columns, 1, 900, 900, 1, bothColumns},
        {"columns_example_no_final_feed", "2\n512,512,0,900\n150,150,100,800", 1, 900, 900, 1,
         bothColumns},
        {"row_example", "1\n0,900,300,300\n", 0, 900, 600, 1, {{0, 900, 300, 300}}},
        {"columns_example_read_for_rows", columns, 0, 900, 900, -2, {}},

        // The count.
        {"count_0", "0\n512,512,0,900\n", 1, 900, 900, -1, {}},
        {"count_201", "201\n512,512,0,900\n", 1, 900, 900, -1, {}},
        {"count_negative", "-2\n512,512,0,900\n", 1, 900, 900, -1, {}},
        {"count_not_a_number", "two\n512,512,0,900\n", 1, 900, 900, -1, {}},
        {"count_sign_only", "+\n512,512,0,900\n", 1, 900, 900, -1, {}},
        {"empty_text", "", 1, 900, 900, -1, {}},
        {"count_200", "200\n512,512,0,900\n", 1, 900, 900, 1, {{512, 512, 0, 900}}},
        {"count_with_blanks_and_sign",
         " \t+1\n512,512,0,900\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},
        {"count_with_leading_zeros",
         "0000000000000000001\n512,512,0,900\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},
        {"count_line_trailing_text",
         "2 columns\n512,512,0,900\n"
         "150,150,100,800\n",
         1, 900, 900, 1, bothColumns},

        // Fewer or more entry lines than the count.
        {"count_above_lines", "3\n512,512,0,900\n150,150,100,800\n", 1, 900, 900, 1, bothColumns},
        {"lines_beyond_count",
         "1\n512,512,0,900\n150,150,100,800\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},
        {"ends_after_count_line", "1\n", 1, 900, 900, -2, {}},
        {"no_line_feed", "1", 1, 900, 900, -2, {}},

        // What follows the fourth number is ignored.
        {"entry_trailing_text", "2\n512,512,0,900 dead\n150,150,100,800,7x\n", 1, 900, 900, 1,
         bothColumns},

        // Line ends.
        {"crlf", "2\r\n512,512,0,900\r\n150,150,100,800\r\n", 1, 900, 900, 1, bothColumns},

        // Blank lines: a blank line's entry is read from the next line, which
        // is read again for its own place.
        {"blank_after_count_line",
         "2\n\n512,512,0,900\n150,150,100,800\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}, {512, 512, 0, 900}}},
        {"blank_before_count_line",
         "\n2\n512,512,0,900\n150,150,100,800\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},
        {"blank_between_entries",
         "3\n512,512,0,900\n\n150,150,100,800\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}, {150, 150, 100, 800}, {150, 150, 100, 800}}},

        // White space and signs before numbers; a comma straight after.
        {"blanks_after_commas", "1\n512, 512,\t0,  900\n", 1, 900, 900, 1, {{512, 512, 0, 900}}},
        {"other_white_space",
         "1\n\v\f\r 512,512,\v0,\f900\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},
        {"blank_before_comma", "1\n512 ,512,0,900\n", 1, 900, 900, -2, {}},
        {"blank_before_last_comma", "1\n512,512,0 ,900\n", 1, 900, 900, -2, {}},
        {"signs", "1\n+512,+512,-0,+900\n", 1, 900, 900, 1, {{512, 512, 0, 900}}},
        {"blank_after_sign", "1\n512,512,- 0,900\n", 1, 900, 900, -2, {}},
        {"two_signs", "1\n512,512,+-0,900\n", 1, 900, 900, -2, {}},
        {"three_fields", "1\n512,512,0\n", 1, 900, 900, -2, {}},
        {"hex_is_not_read", "1\n0x20,0x20,0,900\n", 1, 900, 900, -2, {}},
        // A line feed after a comma is white space too: the entry continues
        // on the next line, and the next entry starts inside it.
        {"line_feed_after_comma",
         "2\n512,\n512,0,900\n150,150,100,800\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},

        // The line feed before an entry must stand below 18 x count + 2.
        {"count_line_25_chars", "1" + Repeat(' ', 23) + "\n512,512,0,900\n", 1, 900, 900, -2, {}},
        {"feed_at_19_of_bound_20",
         "1" + Repeat(' ', 18) + "\n512,512,0,900\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},
        {"crlf_pushes_feed_to_20",
         "1" + Repeat(' ', 18) + "\r\n512,512,0,900\n",
         1,
         900,
         900,
         -2,
         {}},
        {"second_feed_at_37_of_bound_38",
         "2\n512,512,0,900" + Repeat(' ', 22) + "\n150,150,100,800\n", 1, 900, 900, 1, bothColumns},
        {"second_feed_at_bound_38",
         "2\n512,512,0,900" + Repeat(' ', 23) + "\n150,150,100,800\n",
         1,
         900,
         900,
         1,
         {{512, 512, 0, 900}}},

        // Inclusive bounds, width 100 and height 80, columns.
        {"column_97", "1\n97,97,0,80\n", 1, 100, 80, 1, {{97, 97, 0, 80}}},
        {"column_98", "1\n98,98,0,80\n", 1, 100, 80, -2, {}},
        {"column_2", "1\n2,2,0,80\n", 1, 100, 80, 1, {{2, 2, 0, 80}}},
        {"column_1", "1\n1,1,0,80\n", 1, 100, 80, -2, {}},
        {"column_rows_to_81", "1\n50,50,0,81\n", 1, 100, 80, -2, {}},
        {"column_rows_from_minus_1", "1\n50,50,-1,80\n", 1, 100, 80, -2, {}},
        {"column_rows_80_to_80", "1\n50,50,80,80\n", 1, 100, 80, 1, {{50, 50, 80, 80}}},
        {"column_reversed_span", "1\n50,50,60,20\n", 1, 100, 80, 1, {{50, 50, 60, 20}}},
        {"column_x1_not_x2", "1\n50,51,0,80\n", 1, 100, 80, -2, {}},

        // The same for rows.
        {"row_77", "1\n0,100,77,77\n", 0, 100, 80, 1, {{0, 100, 77, 77}}},
        {"row_78", "1\n0,100,78,78\n", 0, 100, 80, -2, {}},
        {"row_2", "1\n0,100,2,2\n", 0, 100, 80, 1, {{0, 100, 2, 2}}},
        {"row_1", "1\n0,100,1,1\n", 0, 100, 80, -2, {}},
        {"row_columns_to_101", "1\n0,101,40,40\n", 0, 100, 80, -2, {}},
        {"row_columns_from_minus_1", "1\n-1,100,40,40\n", 0, 100, 80, -2, {}},
        {"row_y1_not_y2", "1\n0,100,40,41\n", 0, 100, 80, -2, {}},

        // One text, both directions: each reading keeps its own entries.
        {"mixed_read_as_columns",
         "2\n50,50,10,20\n10,20,40,40\n",
         1,
         100,
         80,
         1,
         {{50, 50, 10, 20}}},
        {"mixed_read_as_rows", "2\n50,50,10,20\n10,20,40,40\n", 0, 100, 80, 1, {{10, 20, 40, 40}}},
        {"other_orientation_reads_rows",
         "2\n50,50,10,20\n10,20,40,40\n",
         7,
         100,
         80,
         1,
         {{10, 20, 40, 40}}},
        {"negative_orientation_reads_rows",
         "2\n50,50,10,20\n10,20,40,40\n",
         -1,
         100,
         80,
         1,
         {{10, 20, 40, 40}}},
        {"duplicate_kept",
         "2\n50,50,0,80\n50,50,0,80\n",
         1,
         100,
         80,
         1,
         {{50, 50, 0, 80}, {50, 50, 0, 80}}},

        // Numbers beyond the int range saturate: they can never wrap into a
        // small count or a valid index (4294967298 would wrap to 2,
        // 4294967346 and -4294967246 to 50).
        {"count_wraps_to_2_if_not_saturated",
         "4294967298\n50,50,0,80\n50,50,0,80\n",
         1,
         100,
         80,
         -1,
         {}},
        {"index_wraps_to_50_if_not_saturated",
         "1\n4294967346,4294967346,0,80\n",
         1,
         100,
         80,
         -2,
         {}},
        {"negative_index_wraps_to_50_if_not_saturated",
         "1\n-4294967246,-4294967246,0,80\n",
         1,
         100,
         80,
         -2,
         {}},
        {"overlong_field_refused_next_read",
         "2\n50,50,0,99999999999999999999999\n50,50,0,80\n",
         1,
         100,
         80,
         1,
         {{50, 50, 0, 80}}},
        {"overlong_saturates_to_int_max",
         "1\n0,99999999999,40,40\n",
         0,
         2147483647,
         80,
         1,
         {{0, 2147483647, 40, 40}}},
        // Bounds such as width - 3 must not wrap for extreme sizes.
        {"column_in_int_min_width", "1\n50,50,0,80\n", 1, -2147483647 - 1, 80, -2, {}},
        {"row_in_int_min_height", "1\n0,100,40,40\n", 0, 100, -2147483647 - 1, -2, {}},
    };
}

class LinesListTable : public ::testing::TestWithParam<ListCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

TEST_P(LinesListTable, YieldsExactSegments) {
    const ListCase& c = GetParam();
    LineSegment segments[kMaxLineSegments + 1];
    for (LineSegment& s : segments) s = {kSentinel, kSentinel, kSentinel, kSentinel};
    int count = kSentinel;
    const int result =
        ParseLineList(c.text.c_str(), segments, &count, c.orientation, c.width, c.height);
    ASSERT_EQ(result, c.result);
    if (result == -1) {
        EXPECT_EQ(count, kSentinel) << "count written on -1";
    } else {
        ASSERT_EQ(count, static_cast<int>(c.segments.size()));
    }
    for (size_t i = 0; i < c.segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].x1, c.segments[i].x1);
        EXPECT_EQ(segments[i].x2, c.segments[i].x2);
        EXPECT_EQ(segments[i].y1, c.segments[i].y1);
        EXPECT_EQ(segments[i].y2, c.segments[i].y2);
    }
    // Nothing written past the accepted entries.
    for (size_t i = c.segments.size(); i < kMaxLineSegments + 1; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].x1, kSentinel);
        EXPECT_EQ(segments[i].y2, kSentinel);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, LinesListTable, ::testing::ValuesIn(ListCases()),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                             return std::string(info.param.name);
                         });

// 200 valid entries fill the output exactly; the bound 18 x 200 + 2 = 3602
// leaves room for lines of up to 18 characters.
TEST(LinesListCapacity, TwoHundredEntriesAllKept) {
    std::string text = "200\n";
    for (int i = 0; i < 200; ++i) {
        text +=
            std::to_string(2 + i) + "," + std::to_string(2 + i) + ",0," + std::to_string(i) + "\n";
    }
    LineSegment segments[kMaxLineSegments];
    int count = 0;
    ASSERT_EQ(ParseLineList(text.c_str(), segments, &count, 1, 300, 300), 1);
    ASSERT_EQ(count, 200);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].x1, 2 + i);
        EXPECT_EQ(segments[i].y2, i);
    }
}

// Lines long enough to pass the bound with a count of 200 stop the reading
// where their line feed reaches 3602, and no later entry is read.
TEST(LinesListCapacity, LongLinesStopAtBound) {
    std::string text = "200\n";  // first line feed at index 3
    const std::string entry = "50,50,0,80" + std::string(30, ' ') + "\n";  // 41
    int lines = 0;
    while (text.size() < 4000) {
        text += entry;
        ++lines;
    }
    // Line feeds at 3 + 41 j; the last one below 3602 is j = 87, which
    // precedes entry 88, so entries 0..87 are read.
    LineSegment segments[kMaxLineSegments];
    int count = 0;
    ASSERT_EQ(ParseLineList(text.c_str(), segments, &count, 1, 100, 80), 1);
    EXPECT_EQ(count, 88);
    EXPECT_GT(lines, 88);
}

}  // namespace
