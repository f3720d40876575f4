// The process-wide sequence state and the small rules that read it: the
// filtering code's digits, the choice of the detection method, the notch
// width per method, the rescale of the stored peak from one pyramid level to
// the next and FilterBegin's fine-grid test; and the record of what the last
// calls decided.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "interface/interface.h"

namespace quellmark {

namespace {
constexpr SequenceSnapshot kLoadTimeState{};
}  // namespace

int sequenceState = kLoadTimeState.sequenceState;
GridPeak gridPeak = kLoadTimeState.gridPeak;
int detectionMethod = kLoadTimeState.detectionMethod;
int linesPrefilled = kLoadTimeState.linesPrefilled;
int lineOrientation = kLoadTimeState.lineOrientation;

SequenceDecisions lastDecisions;

bool operator==(const SequenceSnapshot& a, const SequenceSnapshot& b) {
    return a.sequenceState == b.sequenceState &&
           std::memcmp(&a.gridPeak.x, &b.gridPeak.x, sizeof(float)) == 0 &&
           std::memcmp(&a.gridPeak.y, &b.gridPeak.y, sizeof(float)) == 0 &&
           a.detectionMethod == b.detectionMethod && a.linesPrefilled == b.linesPrefilled &&
           a.lineOrientation == b.lineOrientation;
}

SequenceSnapshot TakeSequenceSnapshot() {
    return {sequenceState, gridPeak, detectionMethod, linesPrefilled, lineOrientation};
}

void RestoreSequenceSnapshot(const SequenceSnapshot& snapshot) {
    sequenceState = snapshot.sequenceState;
    gridPeak = snapshot.gridPeak;
    detectionMethod = snapshot.detectionMethod;
    linesPrefilled = snapshot.linesPrefilled;
    lineOrientation = snapshot.lineOrientation;
}

void ResetSequenceState() {
    RestoreSequenceSnapshot(kLoadTimeState);
    lastDecisions = SequenceDecisions();
    ReleaseSequenceStorage();
}

const SequenceDecisions& LastDecisions() { return lastDecisions; }

// Integer division truncates toward zero and the remainder takes the sign of
// the code, so a negative code has no positive digit and asks for nothing.
FilterCode DecodeFilterCode(int code) {
    FilterCode d;
    d.units = code % 10;
    d.tens = code / 10 - (code / 100) * 10;
    d.hundreds = code / 100;
    if (d.hundreds == 0) d.hundreds = 4;
    return d;
}

// Method 2 only for level 1 with tens digit 2, method 3 only for level 0 with
// tens digit 3; every other pair (also level 0 with 2, or any level from 2 up)
// gets method 1.
DetectionMethod ChooseDetectionMethod(int level, int tensDigit) {
    if (level == 1 && tensDigit == 2) return kCentralWindow;
    if (level == 0 && tensDigit == 3) return kMidBandVoting;
    return kHighBandVoting;
}

float NotchWidthFactor(int method, int level) {
    switch (method) {
        case kCentralWindow: return 0.05f;
        // level + 1 in 64 bits: the level is not checked and may be INT_MAX.
        case kMidBandVoting: return 0.025f * static_cast<float>(static_cast<int64_t>(level) + 1);
        default: return 0.15f;
    }
}

// Dividing by 0.5 doubles the coordinate; after subtracting 1 the new value is
// 1 + 2 (old - 1). Bounds [1, 3] inclusive keep offsets of at most 0.5.
bool RescalePeak(GridPeak* peak) {
    const float x = peak->x / 0.5f;
    const float y = peak->y / 0.5f;
    if (x >= 1.0f && x <= 3.0f && y >= 1.0f && y <= 3.0f) {
        peak->x = x - 1.0f;
        peak->y = y - 1.0f;
        return true;
    }
    *peak = {0.0f, 0.0f};
    return false;
}

// Every bound strict: a measure of exactly 0.383 or 0.924 is neither.
int PeakLineOrientation(GridPeak peak) {
    float d = PeakDistance(peak.x, peak.y);
    if (d < kFineGridDistanceFloor) d = kFineGridDistanceFloor;
    const float m = std::fabs(1.0f - peak.y) / d;
    if (m < kNearRowMeasure) return kVerticalLines;
    if (m > kNearColumnMeasure && m < kMeasureCeiling) return kHorizontalLines;
    return kNeitherLines;
}

// A period of exactly 2 or 3 pixels is not fine.
FineGridTest TestFineGrid(GridPeak peak) {
    FineGridTest test;
    float d = PeakDistance(peak.x, peak.y);
    if (d < kFineGridDistanceFloor) d = kFineGridDistanceFloor;
    test.period = 2.0f / d;
    test.fine = test.period > kFinePeriodLow && test.period < kFinePeriodHigh;
    test.orientation = test.fine ? PeakLineOrientation(peak) : kNeitherLines;
    return test;
}

}  // namespace quellmark
