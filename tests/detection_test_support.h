// Images and spectral measurements shared by the detection tests.
#ifndef QUELLMARK_TESTS_DETECTION_TEST_SUPPORT_H
#define QUELLMARK_TESTS_DETECTION_TEST_SUPPORT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace quellmark_test {

// width x height image, pixel (r, c) = f(r, c).
inline std::vector<int> PatternImage(int width, int height, const std::function<int(int, int)>& f) {
    std::vector<int> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            image[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)] =
                f(r, c);
        }
    }
    return image;
}

// 1000 + 500 cos(2 pi t / 4): 1500, 1000, 500, 1000 repeated.
inline int CosinePeriod4(int t) {
    static const int values[4] = {1500, 1000, 500, 1000};
    return values[t % 4];
}

// +amplitude for t mod period < period / 2, -amplitude otherwise.
inline int SquareWave(int t, int period, int amplitude) {
    return (t % period) < period / 2 ? amplitude : -amplitude;
}

enum class GridDirection { kNone, kVertical, kHorizontal };

// A synthetic radiograph: a smooth background between 1000 and 30000, an
// anti-scatter grid that attenuates it sinusoidally (lines of the given
// direction and period, relative depth `depth`), and Gaussian noise.
// `bowl` puts the dark part in the middle (a dark object centred in the
// field) instead of a tilted, wavy illumination.
struct Radiograph {
    int width = 1024;
    int height = 1024;
    GridDirection direction = GridDirection::kVertical;
    double period = 3.2;
    double depth = 0.1;
    double noise = 20.0;
    bool bowl = false;
    unsigned seed = 1;
};

inline double Background(const Radiograph& p, int r, int c) {
    const double u = static_cast<double>(c) / p.width;
    const double v = static_cast<double>(r) / p.height;
    double s;
    if (p.bowl) {
        const double du = 2.0 * u - 1.0;
        const double dv = 2.0 * v - 1.0;
        s = (du * du + dv * dv) / 2.0;
    } else {
        s = 0.5 + 0.5 * std::sin(2.1 * u + 0.5) * std::cos(1.7 * v - 0.4);
    }
    return 1000.0 + 29000.0 * s;
}

inline std::vector<int> MakeRadiograph(const Radiograph& p, bool withGrid = true) {
    std::mt19937 random(p.seed);
    std::normal_distribution<double> gauss(0.0, p.noise);
    const double twoPi = 6.283185307179586;
    return PatternImage(p.width, p.height, [&](int r, int c) {
        double gain = 1.0;
        if (withGrid && p.direction != GridDirection::kNone) {
            const int t = p.direction == GridDirection::kVertical ? c : r;
            gain = 1.0 - p.depth * 0.5 * (1.0 + std::cos(twoPi * t / p.period));
        }
        return static_cast<int>(std::lround(Background(p, r, c) * gain + gauss(random)));
    });
}

// Magnitude of the image's DFT at `columnBin` cycles per width and `rowBin`
// cycles per height (double precision, direct sum).
inline double DftMagnitude(const std::vector<int>& image, int width, int height, int columnBin,
                           int rowBin) {
    const double twoPi = 6.283185307179586;
    std::vector<double> rowRe(static_cast<size_t>(height)), rowIm(static_cast<size_t>(height));
    std::vector<double> cosC(static_cast<size_t>(width)), sinC(static_cast<size_t>(width));
    for (int c = 0; c < width; ++c) {
        const double a = twoPi * static_cast<double>(columnBin) * c / width;
        cosC[static_cast<size_t>(c)] = std::cos(a);
        sinC[static_cast<size_t>(c)] = std::sin(a);
    }
    double re = 0.0;
    double im = 0.0;
    for (int r = 0; r < height; ++r) {
        double sr = 0.0;
        double si = 0.0;
        const int* row = image.data() + static_cast<size_t>(r) * static_cast<size_t>(width);
        for (int c = 0; c < width; ++c) {
            sr += row[c] * cosC[static_cast<size_t>(c)];
            si -= row[c] * sinC[static_cast<size_t>(c)];
        }
        const double b = twoPi * static_cast<double>(rowBin) * r / height;
        re += sr * std::cos(b) + si * std::sin(b);
        im += si * std::cos(b) - sr * std::sin(b);
    }
    return std::hypot(re, im);
}

}  // namespace quellmark_test

#endif
