// Fuzzes ParseLineList. Input: one byte choosing the orientation and the size
// scale, two little-endian int16 for width and height, then the list text
// (a NUL in the input ends the text, as it would for a C string).
//
// Checks, besides memory safety: the result codes and which outputs each may
// touch; every accepted segment obeys the range rules of its orientation;
// and, for texts whose numbers all fit an int (no run of ten or more digits),
// the exact result and segments of a reading with sscanf and the same
// line-feed rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lines/lines.h"

namespace {

using quellmark::kMaxLineSegments;
using quellmark::LineSegment;

constexpr int kUntouched = 0x5a5a5a5a;

void Fail(const char* what) {
    std::fprintf(stderr, "line_list_fuzz: %s\n", what);
    std::abort();
}

bool Valid(const LineSegment& e, int orientation, int64_t w, int64_t h) {
    auto in = [](int v, int64_t low, int64_t high) { return v >= low && v <= high; };
    if (orientation == 1) {
        return in(e.x1, 2, w - 3) && in(e.x2, 2, w - 3) && in(e.y1, 0, h) && in(e.y2, 0, h) &&
               e.x1 == e.x2;
    }
    return in(e.x1, 0, w) && in(e.x2, 0, w) && in(e.y1, 2, h - 3) && in(e.y2, 2, h - 3) &&
           e.y1 == e.y2;
}

bool AllNumbersFitInt(const std::string& text) {
    size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 10) return false;
    }
    return true;
}

// The list read with the C library's own conversions.
int ReferenceParse(const char* text, LineSegment* segments, int* segmentCount, int orientation,
                   int width, int height) {
    int count = 0;
    if (std::sscanf(text, "%d\n", &count) < 1) count = 0;
    if (count < 1 || count > kMaxLineSegments) return -1;
    const size_t bound = 18 * static_cast<size_t>(count) + 2;
    size_t p = 0;
    int accepted = 0;
    for (int k = 0; k < count; ++k) {
        while (p < bound && text[p] != '\0' && text[p] != '\n') ++p;
        if (p >= bound || text[p] != '\n') break;
        LineSegment e = {-1, -1, -1, -1};
        std::sscanf(text + p + 1, "%d,%d,%d,%d\n", &e.x1, &e.x2, &e.y1, &e.y2);
        if (Valid(e, orientation, width, height)) segments[accepted++] = e;
        ++p;
    }
    *segmentCount = accepted;
    return accepted > 0 ? 1 : -2;
}

bool Same(const LineSegment& a, const LineSegment& b) {
    return a.x1 == b.x1 && a.x2 == b.x2 && a.y1 == b.y1 && a.y2 == b.y2;
}

int SizeFrom(const uint8_t* bytes, bool wide) {
    const auto value = static_cast<int16_t>(bytes[0] | (bytes[1] << 8));
    // Wide: the int16 in the upper half, reaching the ends of the int range.
    return wide ? static_cast<int>(static_cast<uint32_t>(value) << 16) : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int orientation = (data[0] & 3) - 1;  // -1, 0, 1, 2
    const int width = SizeFrom(data + 1, (data[0] & 0x10) != 0);
    const int height = SizeFrom(data + 3, (data[0] & 0x20) != 0);
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

    LineSegment segments[kMaxLineSegments + 1];
    for (LineSegment& s : segments) s = {kUntouched, kUntouched, kUntouched, kUntouched};
    const LineSegment untouched = segments[0];
    int count = kUntouched;
    const int result =
        quellmark::ParseLineList(text.c_str(), segments, &count, orientation, width, height);

    size_t written = 0;
    if (result == -1) {
        if (count != kUntouched) Fail("-1 wrote the count");
    } else if (result == -2) {
        if (count != 0) Fail("-2 without a count of 0");
    } else if (result == 1) {
        if (count < 1 || count > kMaxLineSegments) Fail("1 with a count outside 1..200");
        written = static_cast<size_t>(count);
        for (size_t i = 0; i < written; ++i) {
            if (!Valid(segments[i], orientation, width, height)) Fail("invalid segment accepted");
        }
    } else {
        Fail("unknown result");
    }
    for (size_t i = written; i <= kMaxLineSegments; ++i) {
        if (!Same(segments[i], untouched)) Fail("wrote past the accepted segments");
    }

    if (AllNumbersFitInt(text)) {
        LineSegment expected[kMaxLineSegments];
        int expectedCount = kUntouched;
        const int expectedResult =
            ReferenceParse(text.c_str(), expected, &expectedCount, orientation, width, height);
        if (result != expectedResult) Fail("result differs from sscanf");
        if (count != expectedCount) Fail("count differs from sscanf");
        for (size_t i = 0; i < written; ++i) {
            if (!Same(segments[i], expected[i])) Fail("segment differs from sscanf");
        }
    }
    return 0;
}
