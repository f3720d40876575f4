// A synthetic anti-scatter grid laid over an image: parallel absorbing
// strips, straight or tilted, each pixel attenuated by the share of its
// aperture the strips cover (so the pattern carries its harmonics, and a
// grid finer than two pixels aliases as a real one does). For benchmarks and
// tests that need a grid of known period on a real, grid-free radiograph.
#ifndef QUELLMARK_HOST_SYNTHETIC_GRID_H
#define QUELLMARK_HOST_SYNTHETIC_GRID_H

#include <cstddef>
#include <vector>

namespace quellmark_host {

struct StripGrid {
    double period = 2.5;          // pixels, along the grid's axis
    bool verticalLines = true;    // strips run down the image
    double tiltDegrees = 0.0;     // strips turned from their axis
    double phase = 0.3;           // strip offset, pixels
    double stripFraction = 0.35;  // share of each period a strip covers
    double absorption = 0.08;     // share of the beam a strip absorbs
};

// The gain of every pixel (width x height, row-major), normalised to a mean
// of 1 over a period so that the grid-free image is the truth as it is. The
// aperture is integrated exactly across the strips and over 8 sub-lines along
// them.
std::vector<double> StripGridGain(std::size_t width, std::size_t height, const StripGrid& grid);

// pixels * gain, rounded and saturated to [low, high].
std::vector<int> LayGrid(const std::vector<int>& pixels, std::size_t width, std::size_t height,
                         const StripGrid& grid, int low, int high);

}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_SYNTHETIC_GRID_H
