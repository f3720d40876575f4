// Reads the defective-line list: a count line, then one "x1,x2,y1,y2" entry
// per line, and keeps the entries valid for the orientation and image size.
//
// The text is read the way the C formatted-input conversions "%d\n" and
// "%d,%d,%d,%d\n" read it (white space and a sign before each number, a comma
// directly after its number, fields that do not match stay -1, anything after
// the last matched field ignored). A small scanner of our own does this
// instead of sscanf, so that an overlong number has a defined value and the
// white-space set does not depend on the host's locale. Bounds are compared
// in 64 bits, so no width or height can overflow them.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "lines/lines.h"

namespace quellmark {
namespace {

// The C locale's white space, which the conversion skips before a number.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One "%d" conversion starting at *cursor: skips white space, takes one
// optional sign and at least one decimal digit. On success stores the value,
// moves *cursor past the last digit and returns true; otherwise leaves both
// alone. A number beyond the int range has no defined value in the C
// conversion (glibc on 64-bit systems keeps the low 32 bits, so
// "4294967306" would read as 10); here it saturates to INT_MIN or INT_MAX,
// so an overlong number can never wrap into a valid line index.
bool ScanInt(const char** cursor, int* value) {
    const char* s = *cursor;
    while (IsBlank(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    if (!IsDigit(*s)) return false;
    // The magnitude stops growing one above INT_MAX, which keeps INT_MIN
    // exact and every longer number saturated.
    constexpr int64_t kCap = static_cast<int64_t>(INT_MAX) + 1;
    int64_t magnitude = 0;
    while (IsDigit(*s)) {
        if (magnitude < kCap) {
            magnitude = magnitude * 10 + (*s - '0');
            if (magnitude > kCap) magnitude = kCap;
        }
        ++s;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    *value = static_cast<int>(std::clamp<int64_t>(signedValue, INT_MIN, INT_MAX));
    *cursor = s;
    return true;
}

// "%d,%d,%d,%d": fills the fields from the left until the first number or
// comma that does not match. The trailing "\n" of the format skips white
// space only after the fourth number and decides nothing, so it is left out.
LineSegment ReadEntry(const char* s) {
    LineSegment entry = {-1, -1, -1, -1};
    int* fields[4] = {&entry.x1, &entry.x2, &entry.y1, &entry.y2};
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*s != ',') break;
            ++s;
        }
        if (!ScanInt(&s, fields[i])) break;
    }
    return entry;
}

bool InRange(int value, int64_t low, int64_t high) { return value >= low && value <= high; }

// A defective line must keep two lines clear of the image edge across it;
// along it, a span may run from 0 to the full length. Bounds inclusive.
bool AcceptEntry(const LineSegment& e, int orientation, int width, int height) {
    const int64_t w = width;
    const int64_t h = height;
    if (orientation == kVerticalLines) {
        return InRange(e.x1, 2, w - 3) && InRange(e.x2, 2, w - 3) && InRange(e.y1, 0, h) &&
               InRange(e.y2, 0, h) && e.x1 == e.x2;
    }
    return InRange(e.x1, 0, w) && InRange(e.x2, 0, w) && InRange(e.y1, 2, h - 3) &&
           InRange(e.y2, 2, h - 3) && e.y1 == e.y2;
}

}  // namespace

int ParseLineList(const char* text, LineSegment* segments, int* segmentCount, int orientation,
                  int width, int height) {
    // "%d\n" from the start; no number reads as a count of 0. Its trailing
    // "\n" would only skip white space, and the entries are found by line
    // feeds counted from the start of the text, so it changes nothing.
    int count = 0;
    const char* cursor = text;
    ScanInt(&cursor, &count);
    if (count < 1 || count > kMaxLineSegments) return -1;

    // Entry k is read after the (k+1)-th line feed, which must stand below
    // the bound; the first line feed at or past it ends the reading. Entries
    // never reached would hold -1 in every field and be refused, so they
    // need no table of their own.
    const size_t bound = LineListByteBound(count);
    size_t p = 0;
    int accepted = 0;
    for (int k = 0; k < count; ++k) {
        while (p < bound && text[p] != '\0' && text[p] != '\n') ++p;
        if (p >= bound || text[p] != '\n') break;
        const LineSegment entry = ReadEntry(text + p + 1);
        if (AcceptEntry(entry, orientation, width, height)) {
            segments[static_cast<size_t>(accepted)] = entry;
            ++accepted;
        }
        ++p;
    }
    *segmentCount = accepted;
    return accepted > 0 ? 1 : -2;
}

}  // namespace quellmark
