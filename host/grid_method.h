// The harmonic grid suppression for every front end: finds the anti-scatter
// grid by its whole harmonic series, with no filtering code to choose, and
// divides it out of the image, the listed defective lines pre-filled before
// and repaired after. It is the library's grid interface (quellmark_grid.h)
// in the host's terms; it takes images of 8 or 16 bits, signed or unsigned,
// 32 .. 8192 pixels in each direction.
//
// Thread use: each call runs on up to 16 threads of its own and returns with
// them finished. Calls may come from any thread, one at a time or several at
// once, also beside the three calls.
#ifndef QUELLMARK_HOST_GRID_METHOD_H
#define QUELLMARK_HOST_GRID_METHOD_H

#include <cstddef>
#include <string>
#include <vector>

#include "host/filter_file.h"
#include "host/imageio/image_io.h"
#include "host/report.h"

namespace quellmark_host {

// One line of the grid's harmonic series as it appears on the pixel lattice.
struct HarmonicLine {
    int order = 1;    // 1: the fundamental
    double fx = 0.0;  // folded frequency, cycles per pixel, in [-0.5, 0.5]
    double fy = 0.0;
    double amplitude = 0.0;  // relative modulation of the gain (0.01 = 1 %)
    double levelDb = 0.0;    // the line's level in dB re the image mean
};

struct HarmonicReport {
    bool ok = false;    // false: the input was refused (see error)
    std::string error;  // one line, when !ok
    std::size_t width = 0;
    std::size_t height = 0;
    bool found = false;  // a grid was found (else the pixels are untouched)
    // No grid: the strongest pattern was an exact 2 px even / odd gain (a
    // detector's readout pattern), left alone.
    bool evenOddPattern = false;
    bool filtered = false;  // the pixels were changed (RunHarmonic only)
    // The fundamental as it appears on the lattice: a grid above Nyquist is
    // reported at the frequency it aliases to.
    double fx = 0.0;  // cycles per pixel
    double fy = 0.0;
    double period = 0.0;                  // apparent period, pixels
    std::string orientation;              // "vertical", "horizontal" or "" (no grid)
    double tiltDegrees = 0.0;             // the lines' angle from the image axis
    double modulation = 0.0;              // (max - min) / (max + min) of the grid's gain
    double prominenceDb = 0.0;            // the strongest line above its neighbourhood
    std::vector<HarmonicLine> harmonics;  // every line found, fundamental first
    int linesRepaired = 0;  // defective lines of the list corrected (RunHarmonic only)
    double seconds = 0.0;
};

// Finds the grid and divides it out of pixels (width x height, row-major) in
// place. bitDepth 8 or 16; results are rounded and saturated to that range
// (signed or unsigned). defectiveLines: FilterBegin's list text, empty for
// none; its rows and columns are pre-filled before the search and repaired
// after it. Without a grid and without lines the pixels are left
// bit-identical (filtered false).
HarmonicReport RunHarmonic(int* pixels, std::size_t width, std::size_t height, int bitDepth,
                           bool isSigned, const std::string& defectiveLines = std::string());

// The same on samples in one of the grid interface's formats
// (QUELLMARK_GRID_U8 .. QUELLMARK_GRID_F64 of quellmark_grid.h), rows packed,
// filtered in place in their own type: floating-point samples are filtered
// without rounding. For front ends that hold such samples already.
HarmonicReport RunHarmonicSamples(void* samples, int format, std::size_t width, std::size_t height,
                                  const std::string& defectiveLines = std::string());

// The same finding without touching the pixels.
HarmonicReport DetectHarmonic(const int* pixels, std::size_t width, std::size_t height,
                              int bitDepth, bool isSigned);

// The same on an image as the readers deliver it: its bit depth, and signed
// when it is a signed DICOM image.
HarmonicReport RunHarmonic(Image& image, const std::string& defectiveLines = std::string());
HarmonicReport DetectHarmonic(const Image& image);

// The derivation a DICOM result records: "Anti-scatter grid suppressed by
// quellmark <version>, harmonic method (grid of period 2.500 px, vertical lines)".
std::string HarmonicDerivationText(const HarmonicReport& report);

// "no grid found", and why when a detector's even / odd pattern was left
// alone (the words every front end's account uses).
std::string HarmonicNoGridWords(const HarmonicReport& report);

// Multi-line human-readable account, each line indented by indent.
std::string DescribeHarmonic(const HarmonicReport& report, const std::string& indent = "");

// The report as JSON: {"ok", "error" (when refused), "width", "height",
// "found", "evenOddPattern", "filtered", "fx", "fy", "period", "orientation", "tiltDegrees",
// "modulation", "prominenceDb", "harmonics": [{"order", "fx", "fy",
// "amplitude", "levelDb"}], "linesRepaired", "seconds"}, the grid's members null when none
// was found. HarmonicJson is the same on one line (host/report.h's layout).
Json HarmonicReportJson(const HarmonicReport& report);
std::string HarmonicJson(const HarmonicReport& report);

// One file with the harmonic method, as FilterFile does it for the
// sequence: the same refusals (output is the input, output exists, unreadable
// input), the result written in the format the output's extension names,
// else the input's. kNothingToDo when no grid was found and no line listed
// (nothing written).
struct HarmonicOutcome {
    FilterVerdict verdict = FilterVerdict::kFiltered;
    std::string message;  // one line naming the input; empty for kFiltered
    bool ran = false;     // the method ran: `report` holds its account
    HarmonicReport report;
};
HarmonicOutcome HarmonicFilterFile(const std::string& input, const std::string& output,
                                   const FileOptions& options, Image* image,
                                   const std::string& defectiveLines = std::string());

}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_GRID_METHOD_H
