// Pre-fill and repair of defective rows or columns, in place on the caller's
// image, and CorrectLines, which parses the list and picks the worker.
//
// Pre-fill (before filtering): each pixel of the defective line, within its
// span, becomes the 1/4-1/8-1/8 weighted mean of the lines two away on each
// side. Repair (after filtering): the two neighbours of the defective line
// keep their own detail (pixel minus five-pixel mean) on a blend of
// three-pixel smoothings, clamped to the pixel range (0..65535 unless the
// caller names another); then the defective line
// becomes the weighted mean of its repaired neighbours.
//
// Precision: weighted sums in double, exact for any int operands because the
// weights are powers of two; every step truncates toward zero (casts and
// integer division). The weights of each sum add up to 1, so every truncated
// result lies between the int operands and fits an int. Five-pixel sums and
// the detail are 64-bit. The two outermost positions at each end of a line
// are never touched, and the list admits no line closer than two to the
// image edge, so every access stays inside the image.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lines/lines.h"

namespace quellmark {
namespace {

int Trunc(double v) { return static_cast<int>(v); }

int ClampTo(int64_t v, int low, int high) {
    if (v <= low) return low;
    if (v >= high) return high;
    return static_cast<int>(v);
}

// The positions along a line that a segment may change: [first, last).
// Empty when first >= last.
struct Span {
    ptrdiff_t first;
    ptrdiff_t last;
};

Span SpanOf(int start, int end, int length) {
    return {std::max<ptrdiff_t>(start, 2),
            std::min<ptrdiff_t>(end, static_cast<ptrdiff_t>(length) - 2)};
}

// Views one line of the image as a strided sequence: along a row the step is
// 1, along a column it is the width. across is the distance to the
// neighbouring line.
struct LineView {
    int* image;
    ptrdiff_t along;
    ptrdiff_t across;

    int* At(ptrdiff_t line, ptrdiff_t position) const {
        return image + line * across + position * along;
    }
};

// 1/4 at the position, 1/8 at each side, on the lines `a` and `b`.
int SixPixelMean(const LineView& v, ptrdiff_t a, ptrdiff_t b, ptrdiff_t i) {
    return Trunc(0.25 * *v.At(a, i) + 0.125 * *v.At(a, i - 1) + 0.125 * *v.At(a, i + 1) +
                 0.25 * *v.At(b, i) + 0.125 * *v.At(b, i - 1) + 0.125 * *v.At(b, i + 1));
}

// 1/2 at the position, 1/4 at each side.
int ThreePixelSmooth(const LineView& v, ptrdiff_t line, ptrdiff_t i) {
    return Trunc(0.5 * *v.At(line, i) + 0.25 * *v.At(line, i - 1) + 0.25 * *v.At(line, i + 1));
}

// Pixel minus the truncated mean of the five pixels around it on its line.
int64_t Detail(const LineView& v, ptrdiff_t line, ptrdiff_t i) {
    const int64_t sum = static_cast<int64_t>(*v.At(line, i - 2)) + *v.At(line, i - 1) +
                        *v.At(line, i) + *v.At(line, i + 1) + *v.At(line, i + 2);
    return *v.At(line, i) - sum / 5;
}

void Prefill(const LineView& v, ptrdiff_t line, Span span) {
    for (ptrdiff_t i = span.first; i < span.last; ++i) {
        *v.At(line, i) = SixPixelMean(v, line - 2, line + 2, i);
    }
}

// One repair pass over `line`, in place and in ascending order, so the
// pixels before i already carry this pass's values. The smooth part is
// 3/4 of the smoothing of `major` and 1/4 of that of `minor`.
void RepairNeighbour(const LineView& v, ptrdiff_t line, ptrdiff_t major, ptrdiff_t minor, Span span,
                     int low, int high) {
    for (ptrdiff_t i = span.first; i < span.last; ++i) {
        const int64_t d = Detail(v, line, i);
        const int sMajor = ThreePixelSmooth(v, major, i);
        const int sMinor = ThreePixelSmooth(v, minor, i);
        const int g = Trunc(0.75 * sMajor + 0.25 * sMinor);
        *v.At(line, i) = ClampTo(g + d, low, high);
    }
}

void RebuildLine(const LineView& v, ptrdiff_t line, Span span) {
    for (ptrdiff_t i = span.first; i < span.last; ++i) {
        *v.At(line, i) = SixPixelMean(v, line - 1, line + 1, i);
    }
}

LineView RowView(int* image, int width) { return {image, 1, width}; }
LineView ColumnView(int* image, int width) { return {image, width, 1}; }

}  // namespace

int PrefillRows(int* image, int width, int height, const LineSegment* segments, int segmentCount) {
    (void)height;
    const LineView v = RowView(image, width);
    for (size_t s = 0; s < static_cast<size_t>(std::max(segmentCount, 0)); ++s) {
        const LineSegment& e = segments[s];
        Prefill(v, e.y1, SpanOf(e.x1, e.x2, width));
    }
    return 1;
}

int PrefillColumns(int* image, int width, int height, const LineSegment* segments,
                   int segmentCount) {
    const LineView v = ColumnView(image, width);
    for (size_t s = 0; s < static_cast<size_t>(std::max(segmentCount, 0)); ++s) {
        const LineSegment& e = segments[s];
        Prefill(v, e.x1, SpanOf(e.y1, e.y2, height));
    }
    return 1;
}

// Row y+1 first, its smooth part mostly its own; then row y-1, blended with
// the repaired row y+1; then row y from both.
int RepairRows(int* image, int width, int height, const LineSegment* segments, int segmentCount,
               int low, int high) {
    (void)height;
    const LineView v = RowView(image, width);
    for (size_t s = 0; s < static_cast<size_t>(std::max(segmentCount, 0)); ++s) {
        const LineSegment& e = segments[s];
        const ptrdiff_t y = e.y1;
        const Span span = SpanOf(e.x1, e.x2, width);
        RepairNeighbour(v, y + 1, y + 1, y - 1, span, low, high);
        RepairNeighbour(v, y - 1, y - 1, y + 1, span, low, high);
        RebuildLine(v, y, span);
    }
    return 1;
}

// Column x+1 first, then x-1, then x. The smooth parts come from columns
// x+2 and x-2, which no pass writes: 3/4 from the side of the column being
// repaired.
int RepairColumns(int* image, int width, int height, const LineSegment* segments, int segmentCount,
                  int low, int high) {
    const LineView v = ColumnView(image, width);
    for (size_t s = 0; s < static_cast<size_t>(std::max(segmentCount, 0)); ++s) {
        const LineSegment& e = segments[s];
        const ptrdiff_t x = e.x1;
        const Span span = SpanOf(e.y1, e.y2, height);
        RepairNeighbour(v, x + 1, x + 2, x - 2, span, low, high);
        RepairNeighbour(v, x - 1, x - 2, x + 2, span, low, high);
        RebuildLine(v, x, span);
    }
    return 1;
}

int CorrectLines(int* image, int width, int height, const char* text, int orientation, int phase) {
    if (orientation != kHorizontalLines && orientation != kVerticalLines) {
        return -1;
    }
    if (text == nullptr) return -2;
    LineSegment segments[kMaxLineSegments];
    int segmentCount = 0;
    if (ParseLineList(text, segments, &segmentCount, orientation, width, height) < 0) {
        return -3;
    }
    const bool rows = (orientation == kHorizontalLines);
    if (phase == kPrefillPhase) {
        if (rows) {
            PrefillRows(image, width, height, segments, segmentCount);
        } else {
            PrefillColumns(image, width, height, segments, segmentCount);
        }
    } else if (phase == kRepairPhase) {
        if (rows) {
            RepairRows(image, width, height, segments, segmentCount);
        } else {
            RepairColumns(image, width, height, segments, segmentCount);
        }
    }
    return segmentCount;
}

}  // namespace quellmark
