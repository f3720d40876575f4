// Entry points and the process-wide sequence state. The exported calls are
// declared in include/quellmark.h; this header exposes the state to tests.
#ifndef QUELLMARK_INTERFACE_H
#define QUELLMARK_INTERFACE_H

#include "records.h"

namespace quellmark {

// 0 never opened, 1 open (grid not sought), 2 open (grid sought), -1 closed.
extern int sequenceState;
// Peak of the current call's image; (0, 0) after a failed search or rescale.
extern GridPeak gridPeak;
// Detection method chosen when the grid was sought (1, 2 or 3).
extern int detectionMethod;
// 1 while pre-filled lines wait for FilterEnd's repair; -1 otherwise.
extern int linesPrefilled;
// Direction of the fine grid found by FilterBegin: 0 rows, 1 columns, -1 neither.
extern int lineOrientation;

// Puts the five variables back to their load-time values. For tests only;
// the shared library does not export it.
void ResetSequenceState();

// The filtering code's three parts.
struct FilterCode {
    int units;
    int tens;
    int hundreds;  // 0 replaced by 4
};
FilterCode DecodeFilterCode(int code);

// Notch width factor of a detection method at a level.
float NotchWidthFactor(int method, int level);

// Doubles the stored peak's offset from zero frequency for an image of half
// the resolution. False (and the peak cleared) when it leaves the spectrum.
bool RescalePeak(GridPeak* peak);

}  // namespace quellmark

#endif
