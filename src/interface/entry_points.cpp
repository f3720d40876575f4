// The three exported calls. Each checks its arguments in a fixed order, each
// failed check with its own code, before it touches the sequence state.
#include <cmath>
#include <cstdint>

#include "quellmark.h"
#include "detection/detection.h"
#include "interface/interface.h"
#include "lines/lines.h"
#include "spectral/spectral.h"

namespace {

using namespace quellmark;

constexpr int kMinSide = 4;
constexpr int kMaxSide = 4000;

// A fine grid has a period strictly between 2 and 3 pixels.
constexpr float kMinDistance = 0.00001f;
constexpr float kFinePeriodLow = 2.0f;
constexpr float kFinePeriodHigh = 3.0f;
// Orientation measure |1 - y| / d: below 0.383 the peak lies near the row of
// zero frequency (vertical lines), between 0.924 and 1.001 near the column
// (horizontal lines). All bounds exclusive.
constexpr float kVerticalBelow = 0.383f;
constexpr float kHorizontalAbove = 0.924f;
constexpr float kHorizontalBelow = 1.001f;

bool UsableImage(const int* image, int width, int height) {
    return image != nullptr && width >= kMinSide && height >= kMinSide;
}

// Seeks the grid with the method chosen for this first notch request.
bool SeekGrid(int method, int level, int width, int height, const int* image) {
    switch (method) {
        case 2: return DetectCentralPeak(level, width, height, image, &gridPeak.x, &gridPeak.y);
        case 3: return VoteMidBandPeaks(width, height, image, &gridPeak.x, &gridPeak.y);
        default: return VoteHighBandPeaks(width, height, image, &gridPeak.x, &gridPeak.y);
    }
}

}  // namespace

extern "C" QUELLMARK_API int FilterBegin(int* image, int width, int height,
                                         const char* lines, int linesLength,
                                         int* /*reserved*/) {
    linesPrefilled = -1;
    int result = 0;
    if (linesLength > 0) {
        if (!UsableImage(image, width, height)) {
            result = QUELLMARK_LINES_BAD_IMAGE;
        } else {
            lineOrientation = -1;
            float x = 1.0f;
            float y = 1.0f;
            if (VoteDetailPeaks(width, height, image, &x, &y)) {
                float d = std::sqrt((1.0f - x) * (1.0f - x) + (1.0f - y) * (1.0f - y));
                if (d < kMinDistance) d = kMinDistance;
                const float period = 2.0f / d;
                if (period > kFinePeriodLow && period < kFinePeriodHigh) {
                    const float m = std::fabs(1.0f - y) / d;
                    if (m < kVerticalBelow) {
                        lineOrientation = kVerticalLines;
                    } else if (m > kHorizontalAbove && m < kHorizontalBelow) {
                        lineOrientation = kHorizontalLines;
                    }
                    // Also with orientation -1: the correction then refuses
                    // with -1 and changes nothing.
                    result = CorrectLines(image, width, height, lines,
                                          lineOrientation, kPrefillPhase);
                    if (result > 0) linesPrefilled = 1;
                }
            }
        }
    }
    if (sequenceState <= 0) sequenceState = 1;
    return result;
}

extern "C" QUELLMARK_API int Quellmark(int level, int* image, int width,
                                       int height, int code, int* /*reserved*/) {
    if (!UsableImage(image, width, height)) return QUELLMARK_BAD_IMAGE;
    if (width > kMaxSide || height > kMaxSide) return QUELLMARK_TOO_LARGE;
    if (sequenceState <= 0) return QUELLMARK_NO_SEQUENCE;
    if (width >= kPaddedSizeCount || height >= kPaddedSizeCount) {
        return QUELLMARK_NO_PADDED_SIZE;
    }
    const int wp = PaddedSizeTable[static_cast<size_t>(width)];
    const int hp = PaddedSizeTable[static_cast<size_t>(height)];
    if (wp < width || hp < height) return QUELLMARK_NO_PADDED_SIZE;

    const FilterCode digits = DecodeFilterCode(code);
    bool notch = digits.tens > 0;
    float widthFactor = 0.15f;
    float x = 0.0f;
    float y = 0.0f;
    if (notch) {
        if (sequenceState == 1) {
            sequenceState = 2;
            if (level == 1 && digits.tens == 2) {
                detectionMethod = 2;
            } else if (level == 0 && digits.tens == 3) {
                detectionMethod = 3;
            } else {
                detectionMethod = 1;
            }
            if (!SeekGrid(detectionMethod, level, width, height, image)) {
                notch = false;
                gridPeak = {0.0f, 0.0f};
            }
        } else if (!RescalePeak(&gridPeak)) {
            notch = false;
        }
        x = gridPeak.x;
        y = gridPeak.y;
        widthFactor = NotchWidthFactor(detectionMethod, level);
    }
    if (!notch && digits.units <= 0) return QUELLMARK_NOTHING_TO_DO;

    RunFilteringPass(image, width, height, wp, hp, notch, x, y, widthFactor,
                     digits.units, digits.hundreds);
    return QUELLMARK_FILTERED;
}

extern "C" QUELLMARK_API int FilterEnd(int* image, int width, int height,
                                       const char* lines, int /*linesLength*/,
                                       int* /*reserved*/) {
    int result = 0;
    if (linesPrefilled > 0) {
        // The repair would read and write the image: refuse a missing or too
        // small one and keep the repair pending for a corrected call.
        if (!UsableImage(image, width, height)) return QUELLMARK_LINES_BAD_IMAGE;
        result = CorrectLines(image, width, height, lines, lineOrientation,
                              kRepairPhase);
        linesPrefilled = -1;
    }
    if (sequenceState > 0) sequenceState = -1;
    return result;
}
