// The three exported calls. Each checks its arguments in a fixed order, each
// failed check with its own code, before it touches the sequence state.
//
// Around every call: a flag that refuses a call beginning while another is
// running (QUELLMARK_BUSY, nothing changed), and a catch of failed
// allocations, which must not cross the C boundary. Quellmark obtains its
// pass's storage before it seeks the grid or changes the sequence state;
// whatever fails later (the small arrays of the detection, an FFTW plan)
// puts the sequence state back as it was. The pixels are only written at the
// pass's end, after its last allocation, so they are untouched on failure.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>

#include "detection/detection.h"
#include "interface/interface.h"
#include "lines/lines.h"
#include "quellmark.h"
#include "spectral/spectral.h"
#include "threads/threads.h"

namespace {

using namespace quellmark;

constexpr int kMinSide = 4;
constexpr int kMaxSide = 4000;

// Set while one of the three calls runs.
std::atomic_flag callRunning = ATOMIC_FLAG_INIT;

// Held by each of the three calls, and by a grid call while it frees the
// parked arrays: a call that starts meanwhile waits that moment out instead
// of being refused as busy.
std::mutex storageLock;

// The work arrays of the sequence's first pass, kept for its later, smaller
// levels and parked when the sequence ends (FilterEnd closing it, or the
// next FilterBegin): the next sequence reuses them.
PassStorage& sequenceStorage = KeptPassStorage();

// The sequence state as it was before a call, to put back when the call
// cannot complete for want of memory.
using SavedState = SequenceSnapshot;

// Runs body() as one call of the library: QUELLMARK_BUSY if another call is
// running; QUELLMARK_NO_MEMORY, with the state put back and the refusal
// recorded, if an allocation fails. The only exceptions the library's code
// can raise are failed allocations (std::bad_alloc and the standard
// containers' kin of it).
//
// Parked arrays stay mapped. Under an address-space limit a call frees them
// before anything else (AddressSpaceLimited); otherwise a call refused for
// memory while arrays were parked (a commit limit) is made once more
// without them, as it would have run before they were kept.
template <typename Body, typename Record>
int GuardedCall(Body body, Record recordNoMemory) {
    if (callRunning.test_and_set(std::memory_order_acquire)) return QUELLMARK_BUSY;
    std::unique_lock<std::mutex> storage(storageLock);
    const SavedState saved = TakeSequenceSnapshot();
    if (sequenceStorage.parked && sequenceStorage.frame && AddressSpaceLimited()) {
        ReleaseSequenceStorage();
    }
    int result = QUELLMARK_NO_MEMORY;
    for (bool parked = sequenceStorage.parked && sequenceStorage.frame;;) {
        try {
            // The library's FFTW to this call alone: its searches and its
            // pass plan on it (interface.h).
            const FftwPassTurn turn;
            result = body();
        } catch (...) {
            result = QUELLMARK_NO_MEMORY;
        }
        if (result != QUELLMARK_NO_MEMORY || !parked) break;
        RestoreSequenceSnapshot(saved);
        ReleaseSequenceStorage();
        parked = false;
    }
    if (result == QUELLMARK_NO_MEMORY) {
        RestoreSequenceSnapshot(saved);
        recordNoMemory();
    }
    callRunning.clear(std::memory_order_release);
    return result;
}

bool UsableImage(const int* image, int width, int height) {
    return image != nullptr && width >= kMinSide && height >= kMinSide;
}

// Seeks the grid with the method chosen for this first notch request.
bool SeekGrid(int method, int level, int width, int height, const int* image) {
    switch (method) {
        case kCentralWindow:
            return DetectCentralPeak(level, width, height, image, &gridPeak.x, &gridPeak.y);
        case kMidBandVoting:
            return VoteMidBandPeaks(width, height, image, &gridPeak.x, &gridPeak.y);
        default: return VoteHighBandPeaks(width, height, image, &gridPeak.x, &gridPeak.y);
    }
}

// The detail-layer voting and, for a fine grid, the pre-fill of the listed
// lines of its direction. The image is usable and a list was given.
int PrefillFineGridLines(int* image, int width, int height, const char* lines,
                         BeginDecision* decision) {
    lineOrientation = kNeitherLines;
    decision->voted = true;
    float x = 1.0f;
    float y = 1.0f;
    decision->found = VoteDetailPeaks(width, height, image, &x, &y);
    decision->peak = {x, y};
    if (!decision->found) return 0;
    decision->fineGrid = TestFineGrid(decision->peak);
    if (!decision->fineGrid.fine) return 0;
    lineOrientation = decision->fineGrid.orientation;
    // Also with orientation -1: the correction then refuses with -1 and
    // changes nothing.
    const int result = CorrectLines(image, width, height, lines, lineOrientation, kPrefillPhase);
    if (result > 0) linesPrefilled = 1;
    return result;
}

// Steps of Quellmark after the checks: the notch's part of the decision.
// First notch request of the sequence: choose the method, seek the grid and
// store its peak as found; later requests rescale the stored peak.
void DecideNotch(int level, int width, int height, const int* image, QuellmarkDecision* decision) {
    if (sequenceState == kSequenceOpen) {
        sequenceState = kSequenceGridSought;
        detectionMethod = ChooseDetectionMethod(level, decision->digits.tens);
        if (SeekGrid(detectionMethod, level, width, height, image)) {
            decision->notch = NotchDecision::kGridFound;
        } else {
            decision->notch = NotchDecision::kGridNotFound;
            decision->notchOn = false;
            gridPeak = {0.0f, 0.0f};
        }
    } else {
        decision->storedBefore = gridPeak;
        if (RescalePeak(&gridPeak)) {
            decision->notch = NotchDecision::kRescaled;
        } else {
            decision->notch = NotchDecision::kDropped;
            decision->notchOn = false;
        }
    }
    decision->method = detectionMethod;
    decision->peak = gridPeak;
    decision->widthFactor = NotchWidthFactor(detectionMethod, level);
}

int BeginSequence(int* image, int width, int height, const char* lines, int linesLength) {
    ParkPassStorage(&sequenceStorage);
    linesPrefilled = -1;
    BeginDecision decision;
    int result = 0;
    if (linesLength > 0) {
        if (!UsableImage(image, width, height)) {
            result = QUELLMARK_LINES_BAD_IMAGE;
        } else {
            result = PrefillFineGridLines(image, width, height, lines, &decision);
        }
    }
    if (sequenceState <= kSequenceNeverOpened) sequenceState = kSequenceOpen;
    decision.status = result;
    lastDecisions.begin = decision;
    return result;
}

int FilterLevel(int level, int* image, int width, int height, int code) {
    QuellmarkDecision& decision = lastDecisions.quellmark;
    decision = QuellmarkDecision();
    decision.level = level;
    decision.code = code;
    int status = QUELLMARK_FILTERED;
    if (!UsableImage(image, width, height)) {
        status = QUELLMARK_BAD_IMAGE;
    } else if (width > kMaxSide || height > kMaxSide) {
        status = QUELLMARK_TOO_LARGE;
    } else if (sequenceState <= kSequenceNeverOpened) {
        status = QUELLMARK_NO_SEQUENCE;
    } else if (width >= kPaddedSizeCount || height >= kPaddedSizeCount ||
               PaddedSizeTable[static_cast<size_t>(width)] < width ||
               PaddedSizeTable[static_cast<size_t>(height)] < height) {
        status = QUELLMARK_NO_PADDED_SIZE;
    }
    if (status != QUELLMARK_FILTERED) {
        decision.status = status;
        return status;
    }
    const int wp = PaddedSizeTable[static_cast<size_t>(width)];
    const int hp = PaddedSizeTable[static_cast<size_t>(height)];

    decision.digits = DecodeFilterCode(code);
    // The pass's storage first, whenever a pass may follow: short of memory,
    // the call changes nothing.
    PassStorage& storage = sequenceStorage;
    if (decision.digits.tens > 0 || decision.digits.units > 0) {
        const int fftwThreads = PassFftwThreads();
        if (!ObtainPassStorage(wp, hp, decision.digits.units > 0, fftwThreads,
                               PassStageThreads(wp, hp, fftwThreads), &storage)) {
            return QUELLMARK_NO_MEMORY;
        }
    }
    decision.attenuation = decision.digits.units > 0;
    decision.notchOn = decision.digits.tens > 0;
    decision.notch = NotchDecision::kNotAsked;
    if (decision.notchOn) DecideNotch(level, width, height, image, &decision);
    if (!decision.notchOn && !decision.attenuation) {
        storage.reserve.Release();  // the arrays stay for the next level
        decision.status = QUELLMARK_NOTHING_TO_DO;
        return QUELLMARK_NOTHING_TO_DO;
    }

    // Without the notch the pass ignores the peak and width factor.
    const float x = decision.notchOn ? decision.peak.x : 0.0f;
    const float y = decision.notchOn ? decision.peak.y : 0.0f;
    const float widthFactor = decision.notchOn ? decision.widthFactor : 0.15f;
    if (!RunFilteringPass(storage, image, width, height, decision.notchOn, x, y, widthFactor,
                          decision.digits.units, decision.digits.hundreds)) {
        return QUELLMARK_NO_MEMORY;
    }
    decision.status = QUELLMARK_FILTERED;
    return QUELLMARK_FILTERED;
}

int EndSequence(int* image, int width, int height, const char* lines) {
    int result = 0;
    if (linesPrefilled > 0) {
        // The repair would read and write the image and the list: refuse a
        // missing or too small image, or a missing list, and keep the repair
        // pending for a corrected call.
        if (!UsableImage(image, width, height)) {
            lastDecisions.endStatus = QUELLMARK_LINES_BAD_IMAGE;
            return QUELLMARK_LINES_BAD_IMAGE;
        }
        if (lines == nullptr) {
            lastDecisions.endStatus = QUELLMARK_LINES_NULL_TEXT;
            return QUELLMARK_LINES_NULL_TEXT;
        }
        result = CorrectLines(image, width, height, lines, lineOrientation, kRepairPhase);
        linesPrefilled = -1;
    }
    if (sequenceState > kSequenceNeverOpened) sequenceState = kSequenceClosed;
    ParkPassStorage(&sequenceStorage);
    lastDecisions.endStatus = result;
    return result;
}

}  // namespace

namespace quellmark {

void ReleaseSequenceStorage() { ReleaseKeptPassStorage(); }

bool ReleaseParkedSequenceStorage(bool onlyUnderLimit) {
    if (onlyUnderLimit && !AddressSpaceLimited()) return false;
    // A call running uses the arrays (or will park them): leave them.
    const std::unique_lock<std::mutex> storage(storageLock, std::try_to_lock);
    if (!storage.owns_lock()) return false;
    const bool parked = sequenceStorage.parked && sequenceStorage.frame;
    if (parked) ReleaseSequenceStorage();
    return parked;
}

}  // namespace quellmark

extern "C" QUELLMARK_API int FilterBegin(int* image, int width, int height, const char* lines,
                                         int linesLength, int* /*reserved*/) {
    return GuardedCall([&] { return BeginSequence(image, width, height, lines, linesLength); },
                       [] {
                           lastDecisions.begin = BeginDecision();
                           lastDecisions.begin.status = QUELLMARK_NO_MEMORY;
                       });
}

extern "C" QUELLMARK_API int Quellmark(int level, int* image, int width, int height, int code,
                                       int* /*reserved*/) {
    return GuardedCall([&] { return FilterLevel(level, image, width, height, code); },
                       [&] {
                           lastDecisions.quellmark = QuellmarkDecision();
                           lastDecisions.quellmark.level = level;
                           lastDecisions.quellmark.code = code;
                           lastDecisions.quellmark.status = QUELLMARK_NO_MEMORY;
                       });
}

extern "C" QUELLMARK_API int FilterEnd(int* image, int width, int height, const char* lines,
                                       int /*linesLength*/, int* /*reserved*/) {
    return GuardedCall([&] { return EndSequence(image, width, height, lines); },
                       [] { lastDecisions.endStatus = QUELLMARK_NO_MEMORY; });
}
