// Records that cross subsystem boundaries. Includes nothing of ours, so any
// subsystem may use it without depending on another.
#ifndef QUELLMARK_RECORDS_H
#define QUELLMARK_RECORDS_H

namespace quellmark {

// A peak in a centred spectrum of side N: x = column / (N/2), y = row / (N/2).
// (1, 1) is zero frequency; (0, 0) is the "nothing stored" value of the
// sequence state.
struct GridPeak {
    float x;
    float y;
};

// One entry of the defective-line list. A vertical line (defective column)
// has x1 == x2 and spans rows y1 .. y2-1; a horizontal line (defective row)
// has y1 == y2 and spans columns x1 .. x2-1.
struct LineSegment {
    int x1;
    int x2;
    int y1;
    int y2;
};

}  // namespace quellmark

#endif
