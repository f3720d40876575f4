// Placeholder until the detection subsystem lands: every detection reports
// "no peak" and leaves its outputs alone.
#include "detection/detection.h"

namespace quellmark {

bool VoteDetailPeaks(int, int, const int*, float*, float*) { return false; }
bool VoteHighBandPeaks(int, int, const int*, float*, float*) { return false; }
bool VoteMidBandPeaks(int, int, const int*, float*, float*) { return false; }
bool DetectCentralPeak(int, int, int, const int*, float*, float*) { return false; }

}  // namespace quellmark
