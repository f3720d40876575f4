// The filtering host: runs one complete library sequence on an image
// (FilterBegin, Quellmark per pyramid level, FilterEnd), times every call and
// describes in words what each call found, decided and returned, as the
// library's own record of its decisions says.
#ifndef QUELLMARK_HOST_SEQUENCE_H
#define QUELLMARK_HOST_SEQUENCE_H

#include <cstddef>
#include <string>
#include <vector>

namespace quellmark_host {

// printf into a std::string, of whatever length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A grid peak as the detections report it, with what follows from it.
struct PeakSummary {
    bool found = false;
    float x = 1.0f;  // GridPeak coordinates: (1, 1) is zero frequency
    float y = 1.0f;
    double period = 0.0;      // pixels, 2 / distance; 0 without a peak
    std::string orientation;  // "vertical", "horizontal", "oblique" or ""
    // What FilterBegin makes of this peak from the detail-layer voting:
    // "columns" or "rows" for a fine grid (2 < period < 3 px along an axis)
    // whose defective lines it corrects, "" otherwise.
    std::string correctedLines;
};
PeakSummary SummarisePeak(bool found, float x, float y);
// "peak (0.200, 1.000), period 2.50 px, vertical lines" or "no peak".
std::string DescribePeak(const PeakSummary& peak);

// Words for a detection method (1, 2 or 3) as the library numbers them.
const char* DetectionMethodName(int method);

// Status words for each call.
std::string DescribeBeginStatus(int status);
std::string DescribeQuellmarkStatus(int status);
std::string DescribeEndStatus(int status);
// The status's constant name without its prefix, as front ends show it:
// "FILTERED", "NOTHING_TO_DO", "BAD_IMAGE", ...; for FilterBegin and
// FilterEnd a positive count is "PREFILLED" and "REPAIRED", the others
// "NO_LINES", "LINES_REFUSED", ... "UNKNOWN" for a status the library does not
// return.
const char* QuellmarkStatusName(int status);
const char* BeginStatusName(int status);
const char* EndStatusName(int status);
// True for Quellmark results that mean the call was wrong (not -6 or 1).
bool IsQuellmarkError(int status);

// What one Quellmark call did about the grid, as the library decided it.
enum class NotchOutcome {
    kNone,           // not asked for, or the call refused
    kDetected,       // the first notch request found a peak
    kNoPeak,         // the first notch request found none: no notch
    kRescaled,       // a later request rescaled the stored peak
    kDroppedLeaves,  // ... dropped it: it leaves the halved spectrum
    kDroppedNoPeak,  // ... dropped it: there was none
};
// "detected", "no peak found", "rescaled", "dropped (the peak leaves the
// halved spectrum)", "dropped (no peak)", "none": the words of every report.
const char* NotchWords(NotchOutcome notch);

// Whether a method's grid search found a grid.
enum class GridFinding {
    kNotSought,  // no call asked for it (a code without a notch digit)
    kFound,
    kNotFound,
};

struct LevelRun {
    int level = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    int code = 0;
    int status = 0;
    double seconds = 0.0;
    NotchOutcome notch = NotchOutcome::kNone;
    int method = 0;             // detection method, when the grid was sought here
    PeakSummary peak;           // the peak the notch uses at this call (its own scale)
    bool notchApplied = false;  // the pass ran with the notch at peak
    bool attenuated = false;    // the pass attenuated weak bins
    float widthFactor = 0.0f;   // its width factor, when applied
};

struct SequenceRun {
    bool linesGiven = false;
    PeakSummary finePeak;  // FilterBegin's detail-layer voting, when lines given
    int beginStatus = 0;
    double beginSeconds = 0.0;
    double pyramidSeconds = 0.0;      // building the bands (levels > 1)
    double reconstructSeconds = 0.0;  // rebuilding the image (levels > 1)
    std::vector<LevelRun> levels;
    int endStatus = 0;
    double endSeconds = 0.0;
    bool filtered = false;  // at least one Quellmark call returned 1
    bool failed = false;    // a Quellmark call was refused as wrong
    // The grid search of the sequence: the first call that asked for the
    // notch found a peak, found none, or no call asked.
    GridFinding grid = GridFinding::kNotSought;
};

// Runs the sequence in place on image (width x height, the full image).
// levels == 1 filters the image itself; levels > 1 filters the bands of a
// Laplacian pyramid of the pre-filled image, each made just before its call,
// and rebuilds it. codes holds one code per level, or one for all. lines may
// be empty (no list).
SequenceRun RunSequence(std::vector<int>& image, std::size_t width, std::size_t height,
                        const std::string& lines, int levels, const std::vector<int>& codes);
// The same on pixels the caller owns (a front end's own buffer, filled
// without a zero fill first); a pyramid then works on a copy.
SequenceRun RunSequence(int* image, std::size_t width, std::size_t height, const std::string& lines,
                        int levels, const std::vector<int>& codes);

// Multi-line human-readable account of a run, each line indented by indent.
std::string DescribeRun(const SequenceRun& run, const std::string& indent);

}  // namespace quellmark_host

#endif
