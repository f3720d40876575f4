// Entry points and the process-wide sequence state. The exported calls are
// declared in include/quellmark.h; this header exposes the state to tests and
// to the host layer, which links the core statically. Nothing declared here is
// exported by the shared library.
#ifndef QUELLMARK_INTERFACE_H
#define QUELLMARK_INTERFACE_H

#include "lines/lines.h"
#include "records.h"

namespace quellmark {

// Values of sequenceState.
enum SequenceState {
    kSequenceClosed = -1,      // closed by FilterEnd
    kSequenceNeverOpened = 0,  // no FilterBegin since the library was loaded
    kSequenceOpen = 1,         // open, the grid not sought yet
    kSequenceGridSought = 2,   // open, the grid sought (result in gridPeak)
};

// Values of detectionMethod; each also sets the notch width.
enum DetectionMethod {
    kNoDetectionMethod = 0,  // only in reports: no method chosen at this call
    kHighBandVoting = 1,     // VoteHighBandPeaks
    kCentralWindow = 2,      // DetectCentralPeak
    kMidBandVoting = 3,      // VoteMidBandPeaks
};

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

// The five variables as one value, their load-time values by default. The
// entry points take one before a call and put it back when the call runs
// short of memory; tests and the fuzzer compare one taken before a call with
// the state after. Equal means every field the same, the peak's floats bit
// for bit (so a NaN equals itself and -0 differs from 0).
struct SequenceSnapshot {
    int sequenceState = kSequenceNeverOpened;
    GridPeak gridPeak = {0.0f, 0.0f};
    int detectionMethod = kHighBandVoting;
    int linesPrefilled = -1;
    int lineOrientation = kHorizontalLines;
};
bool operator==(const SequenceSnapshot& a, const SequenceSnapshot& b);
inline bool operator!=(const SequenceSnapshot& a, const SequenceSnapshot& b) { return !(a == b); }

SequenceSnapshot TakeSequenceSnapshot();
// Sets the five variables; the decision record is left as it is.
void RestoreSequenceSnapshot(const SequenceSnapshot& snapshot);

// Puts the five variables (and the decision record below) back to their
// load-time values, and releases the sequence's kept work arrays. For tests
// only; the shared library does not export it.
void ResetSequenceState();

// Frees the work arrays the sequences keep (parked between them).
void ReleaseSequenceStorage();
// Frees them only if they are parked and none of the three calls runs (one
// that starts meanwhile waits for it, never refused as busy), and
// with onlyUnderLimit only under an address-space limit (a grid call makes
// room with it: first under a limit, again after a refusal for memory);
// true when it did.
bool ReleaseParkedSequenceStorage(bool onlyUnderLimit);

// The filtering code's three parts.
struct FilterCode {
    int units;
    int tens;
    int hundreds;  // 0 replaced by 4
};
FilterCode DecodeFilterCode(int code);

// The method the first notch request of a sequence seeks the grid with.
DetectionMethod ChooseDetectionMethod(int level, int tensDigit);

// Notch width factor of a detection method at a level.
float NotchWidthFactor(int method, int level);

// Doubles the stored peak's offset from zero frequency for an image of half
// the resolution. False (and the peak cleared) when it leaves the spectrum.
bool RescalePeak(GridPeak* peak);

// FilterBegin's test of the detail-layer voting's peak: its period (2 / d,
// with d floored) and, for a fine grid (period strictly between 2 and 3
// pixels), the direction of its lines: kVerticalLines below the near-row
// measure, kHorizontalLines strictly between the near-column measure and the
// ceiling, kNeitherLines otherwise. Not fine: orientation kNeitherLines.
struct FineGridTest {
    float period;
    bool fine;
    int orientation;  // a LineOrientation value
};
FineGridTest TestFineGrid(GridPeak peak);

// The direction of a peak's lines by the same measure and bounds, whatever
// its period: kVerticalLines, kHorizontalLines or kNeitherLines.
int PeakLineOrientation(GridPeak peak);

// What the last calls decided, recorded by the entry points as they decide,
// so that a host's report is the library's own account and never a copy of
// its rules. Written by every call; read between calls.
struct BeginDecision {
    int status = 0;                                        // FilterBegin's result
    bool voted = false;                                    // the detail-layer voting ran
    bool found = false;                                    // ... and returned a peak
    GridPeak peak = {1.0f, 1.0f};                          // its peak ((1, 1) without one)
    FineGridTest fineGrid = {0.0f, false, kNeitherLines};  // when found
};

// What one Quellmark call did about the grid.
enum class NotchDecision {
    kNotReached,    // refused before the code was read (-1, -2, -3, -5)
    kNotAsked,      // tens digit 0 or below
    kGridFound,     // first notch request: the method found a peak
    kGridNotFound,  // first notch request: no peak, no notch
    kRescaled,      // later request: the stored peak rescaled
    kDropped,       // later request: the stored peak left the spectrum (or was none)
};

struct QuellmarkDecision {
    int status = 0;
    int level = 0;
    int code = 0;
    FilterCode digits = {0, 0, 4};
    NotchDecision notch = NotchDecision::kNotReached;
    int method = kNoDetectionMethod;       // detectionMethod in force, when asked
    GridPeak storedBefore = {0.0f, 0.0f};  // gridPeak before a rescale
    GridPeak peak = {0.0f, 0.0f};          // the peak the notch uses
    float widthFactor = 0.0f;              // with the notch on
    bool notchOn = false;
    bool attenuation = false;  // units digit above 0
};

struct SequenceDecisions {
    BeginDecision begin;          // the last FilterBegin
    QuellmarkDecision quellmark;  // the last Quellmark
    int endStatus = 0;            // the last FilterEnd's result
};

// Written only by the entry points; hosts read it through LastDecisions.
extern SequenceDecisions lastDecisions;
const SequenceDecisions& LastDecisions();

// Turns on the library's FFTW, whose planner is not thread-safe. The
// exclusive turn (the "pass" turn) is held by each of the three calls, whose
// detections plan FFTW and whose filtering pass sets FFTW's thread callback
// and planner thread count around its transforms and keeps its plans, and by
// a host running the detections itself. The shared turn is held by the grid searches of the grid
// interface, which plan from any number of threads at once under a planner lock of their own. An
// exclusive turn waits for the searches in flight and new searches wait for
// an exclusive turn that waits, so neither side can starve the other. The
// last search to leave stops FFTW's threads, which invalidates every plan:
// the pass's kept plans are destroyed first and made again when next needed.
void BeginFftwSearch();
void EndFftwSearch();
void BeginFftwPass();
void EndFftwPass();

// A turn held for a scope.
class FftwSearchTurn {
public:
    FftwSearchTurn() { BeginFftwSearch(); }
    ~FftwSearchTurn() { EndFftwSearch(); }
    FftwSearchTurn(const FftwSearchTurn&) = delete;
    FftwSearchTurn& operator=(const FftwSearchTurn&) = delete;
};
class FftwPassTurn {
public:
    FftwPassTurn() { BeginFftwPass(); }
    ~FftwPassTurn() { EndFftwPass(); }
    FftwPassTurn(const FftwPassTurn&) = delete;
    FftwPassTurn& operator=(const FftwPassTurn&) = delete;
};

}  // namespace quellmark

#endif
