// Deterministic phantom radiograph for the demo and the tool's tests: a
// smooth anatomy-like transmission image with sharp edges, a bar pattern and
// small discs, multiplied by an anti-scatter grid pattern, with quantum noise
// and defective detector lines. Same options, same pixels, on any machine.
#ifndef QUELLMARK_HOST_PHANTOM_H
#define QUELLMARK_HOST_PHANTOM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quellmark_host {

struct PhantomOptions {
    std::size_t width = 2048;
    std::size_t height = 2048;
    double period = 2.5;            // grid period in pixels
    bool verticalLines = true;      // lines run down the image (vary by column)
    double phase = 0.3;             // grid offset in pixels
    double stripFraction = 0.4;     // share of each period covered by a strip
    double stripAbsorption = 0.12;  // share of the beam a strip absorbs
    double photonsPerCount = 1.0;   // quantum noise: variance = value / this
    bool defects = true;            // two defective lines along the grid
    std::uint32_t seed = 20240611;
};

struct DefectiveLine {
    std::size_t index;  // column (vertical lines) or row (horizontal lines)
    std::size_t first;  // span along the line, first .. end - 1
    std::size_t end;
    const char* kind;  // "low gain" or "hot"
};

struct Phantom {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<int> truth;  // grid-free, noise-free, defect-free image
    // The image as a perfect grid removal would leave it: the detector's
    // noise, divided by the grid's gain with the rest, but no grid and no
    // defective lines. Scored against it, attenuating noise gains nothing.
    std::vector<int> noisyTruth;
    std::vector<int> image;  // what the detector delivers
    std::vector<DefectiveLine> defects;
    std::string lineList;  // the defective-line list text for the library
    // A square holding the discs and the bar pattern, for 1:1 detail views.
    std::size_t detailLeft = 0;
    std::size_t detailTop = 0;
    std::size_t detailSide = 0;
};

Phantom MakePhantom(const PhantomOptions& options);

// Length of [a, b) covered by strips [k * period + phase, ... + width), any k.
double StripCoverage(double a, double b, double period, double phase, double width);

}  // namespace quellmark_host

#endif
