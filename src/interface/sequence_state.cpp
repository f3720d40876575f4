// The process-wide sequence state and the small rules that read it: the
// filtering code's digits, the notch width per detection method, and the
// rescale of the stored peak from one pyramid level to the next.
#include <cstdint>

#include "interface/interface.h"

namespace quellmark {

int sequenceState = 0;
GridPeak gridPeak = {0.0f, 0.0f};
int detectionMethod = 1;
int linesPrefilled = -1;
int lineOrientation = 0;

void ResetSequenceState() {
    sequenceState = 0;
    gridPeak = {0.0f, 0.0f};
    detectionMethod = 1;
    linesPrefilled = -1;
    lineOrientation = 0;
}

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

float NotchWidthFactor(int method, int level) {
    switch (method) {
        case 2: return 0.05f;
        // level + 1 in 64 bits: the level is not checked and may be INT_MAX.
        case 3: return 0.025f * static_cast<float>(static_cast<int64_t>(level) + 1);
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

}  // namespace quellmark
