// The image-quality benchmark's shared tools: spectra, the harmonic-notch
// peer, slanted edges and the before / after sheet (quality.cpp), used by
// the ideal-grid section and the realism section (realism.cpp).
#ifndef QUELLMARK_BENCH_QUALITY_TOOLS_H
#define QUELLMARK_BENCH_QUALITY_TOOLS_H

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quality {

constexpr double kPi = 3.14159265358979323846;

inline double Fold(double f) { return f - std::floor(f + 0.5); }

struct Spectrum {
    std::size_t width = 0, height = 0, columns = 0;
    std::vector<double> power;
    double At(long long kx, long long ky) const {
        const long long W = static_cast<long long>(width), H = static_cast<long long>(height);
        kx = ((kx % W) + W) % W;
        ky = ((ky % H) + H) % H;
        if (kx >= static_cast<long long>(columns)) {
            kx = (W - kx) % W;
            ky = (H - ky) % H;
        }
        return power[static_cast<std::size_t>(ky) * columns + static_cast<std::size_t>(kx)];
    }
};

Spectrum PowerSpectrum(const std::vector<double>& values, std::size_t w, std::size_t h);

// The harmonic-notch peer, told the grid's frequency (fx, fy).
std::vector<int> NotchPeer(const std::vector<int>& image, std::size_t w, std::size_t h, double fx,
                           double fy, int low, int high);

// A slanted edge set into an image: a square patch, low on one side of a
// line through its centre and high on the other, each pixel integrated over
// 8 x 8 sub-samples. normalAngle: the edge normal's angle from x.
struct Edge {
    std::size_t x0, y0, side;
    double normalAngle;  // radians
    double low, high;
};
void PaintEdge(std::vector<int>& image, std::size_t w, const Edge& e);

// Edge spread at 4 x oversampling along the normal over the patch's middle,
// and from it the MTF at the given frequencies and the overshoot.
struct EdgeMeasure {
    double mtf[3] = {0, 0, 0};  // at 0.125, 0.25, 0.375 cycles/px
    double overshoot = 0.0;     // share of the step
};
EdgeMeasure MeasureEdge(const std::vector<int>& image, std::size_t w, const Edge& e);

// The fundamental and harmonics 2..8 folded, without repeats or zero frequency.
struct Lines {
    std::vector<std::pair<double, double>> positions;  // cycles/px, fundamental first
};
Lines GridLines(double fx, double fy, std::size_t w, std::size_t h);

// Before and after crops at 2x around the lower end of `edge`: the input,
// the library's pass, the notch peer and the harmonic method in the top
// row, each minus the truth below (windowed at +-1 % of the crop's mean).
void WriteCrops(const std::string& path, std::size_t w, std::size_t h,
                const std::vector<int>& truth, const std::vector<int>& input,
                const std::vector<int>& library, const std::vector<int>& peer,
                const std::vector<int>& harmonic, const Edge& edge);

// The realism section: appends its Markdown table to `table`; returns the
// number of cases that miss a target. chest and extremity: grid-free
// radiographs with their stored ranges; crops go to cropDir when not empty.
struct Radiograph {
    std::vector<int> pixels;
    std::size_t width = 0, height = 0;
    int low = 0, high = 65535;
};
int RunRealism(const Radiograph& chest, const Radiograph& extremity, const std::string& only,
               const std::string& cropDir, std::string* table);

}  // namespace quality

#endif  // QUELLMARK_BENCH_QUALITY_TOOLS_H
