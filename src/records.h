// Records that cross subsystem boundaries. Includes nothing of ours, so any
// subsystem may use it without depending on another.
#ifndef QUELLMARK_RECORDS_H
#define QUELLMARK_RECORDS_H

#include <cmath>

namespace quellmark {

// A peak in a centred spectrum of side N: x = column / (N/2), y = row / (N/2).
// (1, 1) is zero frequency; (0, 0) is the "nothing stored" value of the
// sequence state.
struct GridPeak {
    float x;
    float y;
};

// Distance of a peak from zero frequency, in units of the Nyquist frequency,
// in single precision; the grid period is 2 / d pixels. Every subsystem forms
// it with this one expression, so that the same peak gives the same bits.
inline float PeakDistance(float x, float y) {
    return std::sqrt((1.0f - x) * (1.0f - x) + (1.0f - y) * (1.0f - y));
}

// Floors for d before it divides: the detections' and FilterBegin's.
constexpr float kDetectionDistanceFloor = 0.0001f;
constexpr float kFineGridDistanceFloor = 0.00001f;

// Orientation measure m = |1 - y| / d: about sin 22.5 degrees and sin 67.5
// degrees. A small m puts the peak near the row of zero frequency, the
// spectrum of vertical lines; an m near 1 belongs to horizontal lines. Each
// user says whether its comparison is strict or inclusive. FilterBegin also
// bounds the horizontal case from above, strictly, by kMeasureCeiling.
constexpr float kNearRowMeasure = 0.383f;
constexpr float kNearColumnMeasure = 0.924f;
constexpr float kMeasureCeiling = 1.001f;

// Period bands as distances d. High band (block voting methods 1 and the
// detail voting): d above 0.4999, a period below about 4 pixels. Mid band
// (method 3 strictly inside, method 2 with both ends included): 0.25 to 0.5,
// periods 4 to 8 pixels. Fine grid (line correction): a period strictly
// between 2 and 3 pixels.
constexpr float kHighBandDistanceAbove = 0.4999f;
constexpr float kMidBandDistanceLow = 0.25f;
constexpr float kMidBandDistanceHigh = 0.5f;
constexpr float kFinePeriodLow = 2.0f;
constexpr float kFinePeriodHigh = 3.0f;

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
