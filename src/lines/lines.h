// Defective-line correction: the line-list text and the pre-fill and repair
// of defective rows or columns. Depends on no other subsystem.
#ifndef QUELLMARK_LINES_H
#define QUELLMARK_LINES_H

#include <cstddef>

#include "records.h"

namespace quellmark {

constexpr int kMaxLineSegments = 200;

// Entry k of a list of `count` entries is read only when the line feed before
// it stands below this many bytes from the start of the text.
constexpr std::size_t LineListByteBound(int count) {
    return 18 * static_cast<std::size_t>(count) + 2;
}

// kNeitherLines: the grid runs along neither axis; CorrectLines refuses it.
enum LineOrientation { kNeitherLines = -1, kHorizontalLines = 0, kVerticalLines = 1 };
enum LinePhase { kRepairPhase = 0, kPrefillPhase = 1 };

// Reads the list text and keeps the entries valid for the orientation and
// image size, in text order, duplicates included. segments needs room for
// kMaxLineSegments records. Orientation 1 (columns) wants x1 == x2 in
// 2..width-3 and y1, y2 in 0..height; any other value (rows) wants y1 == y2 in
// 2..height-3 and x1, x2 in 0..width. Numbers beyond the int range saturate.
// Returns 1 (some accepted), -2 (none accepted; segmentCount = 0), or -1
// (count missing or outside 1..200; outputs untouched).
int ParseLineList(const char* text, LineSegment* segments, int* segmentCount, int orientation,
                  int width, int height);

// Parses the list and runs the worker of the phase. Returns the number of
// accepted segments, -1 (orientation not 0 or 1), -2 (null text) or -3 (list
// refused); the image is untouched on every negative result.
int CorrectLines(int* image, int width, int height, const char* text, int orientation, int phase);

// The workers: each segment in list order, in place, each seeing what the
// ones before it left. A span runs from its first value up to its second,
// never onto the two outermost positions at either end of the line. The
// segments must have passed ParseLineList for this image. Each returns 1.
// The repair clamps the lines beside a defective one to [low, high]: the
// detector's 16 bits unless a caller's pixels have another range.
int PrefillRows(int* image, int width, int height, const LineSegment* segments, int segmentCount);
int PrefillColumns(int* image, int width, int height, const LineSegment* segments,
                   int segmentCount);
int RepairRows(int* image, int width, int height, const LineSegment* segments, int segmentCount,
               int low = 0, int high = 65535);
int RepairColumns(int* image, int width, int height, const LineSegment* segments, int segmentCount,
                  int low = 0, int high = 65535);

}  // namespace quellmark

#endif
