// Synthetic strip grid. Along a sub-line of a pixel the strips' coordinate
// u = x cos(t) + y sin(t) (vertical strips; x and y swapped for horizontal
// ones) runs over an interval of length cos(t), whose covered share
// StripCoverage gives exactly; eight sub-lines across the pixel integrate
// the other direction (exact without tilt, where all eight agree).
#include "host/demo/synthetic_grid.h"

#include <algorithm>
#include <cmath>

#include "host/demo/phantom.h"

namespace quellmark_host {

std::vector<double> StripGridGain(std::size_t width, std::size_t height, const StripGrid& grid) {
    constexpr int kSubLines = 8;
    const double angle = grid.tiltDegrees * 3.14159265358979323846 / 180.0;
    const double cosine = std::cos(angle), sine = std::sin(angle);
    const double strip = grid.stripFraction * grid.period;
    const double mean = 1.0 - grid.absorption * grid.stripFraction;
    const std::size_t across = grid.verticalLines ? width : height,
                      along = grid.verticalLines ? height : width;
    std::vector<double> gain(width * height);
    const bool straight = grid.tiltDegrees == 0.0;
    std::vector<double> profile;
    for (std::size_t a = 0; a < along; ++a) {
        if (!straight || a == 0) {
            profile.assign(across, 0.0);
            const int lines = straight ? 1 : kSubLines;
            for (int j = 0; j < lines; ++j) {
                const double t = static_cast<double>(a) + (j + 0.5) / lines;
                for (std::size_t i = 0; i < across; ++i) {
                    const double u0 = static_cast<double>(i) * cosine + t * sine;
                    const double covered =
                        StripCoverage(u0, u0 + cosine, grid.period, grid.phase, strip) / cosine;
                    profile[i] += (1.0 - grid.absorption * covered) / mean / lines;
                }
            }
        }
        for (std::size_t i = 0; i < across; ++i)
            gain[grid.verticalLines ? a * width + i : i * width + a] = profile[i];
    }
    return gain;
}

std::vector<int> LayGrid(const std::vector<int>& pixels, std::size_t width, std::size_t height,
                         const StripGrid& grid, int low, int high) {
    const std::vector<double> gain = StripGridGain(width, height, grid);
    std::vector<int> out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        out[i] = static_cast<int>(std::lround(
            std::clamp(pixels[i] * gain[i], static_cast<double>(low), static_cast<double>(high))));
    return out;
}

}  // namespace quellmark_host
