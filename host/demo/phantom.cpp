// Phantom radiograph. The anatomy is a transmission image I0 * exp(-mu) with
// mu summed from soft-edged ellipses (body, lungs), sharp-edged bone (spine,
// ribs), a lead bar pattern and low-contrast discs; bars and discs are
// integrated over the pixel area so their edges carry no aliasing of our own.
// The grid multiplies it column by column (or row by row): each pixel sees the
// share of its aperture under the absorbing strips, which gives the pattern
// its harmonics, normalised to a mean gain of 1 so the truth needs no scale.
// Quantum noise is Gaussian with variance proportional to the value, drawn by
// Box-Muller from std::mt19937 (whose output the standard fixes).
#include "host/demo/phantom.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quellmark_host {
namespace {

constexpr double kPi = 3.14159265358979323846;

double SmoothStep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Thickness-like profile of an ellipse: sqrt(1 - r^2) inside, with its rim
// softened over `soft` (in normalised radius).
double EllipseProfile(double u, double v, double cu, double cv, double au, double av, double soft) {
    const double du = (u - cu) / au, dv = (v - cv) / av;
    const double r2 = du * du + dv * dv;
    if (r2 >= (1.0 + soft) * (1.0 + soft)) return 0.0;
    const double inside = std::sqrt(std::max(0.0, 1.0 - std::min(r2, 1.0)));
    return std::max(inside, 0.0) * 0.85 +
           0.15 * (1.0 - SmoothStep(1.0 - soft, 1.0 + soft, std::sqrt(r2)));
}

struct Gaussian {
    std::mt19937 engine;
    bool haveSpare = false;
    double spare = 0.0;
    explicit Gaussian(std::uint32_t seed) : engine(seed) {}
    double Uniform() {  // (0, 1), 53 bits from two draws
        const std::uint64_t hi = engine() >> 5, lo = engine() >> 6;
        return (static_cast<double>(hi * 67108864ull + lo) + 0.5) / 9007199254740992.0;
    }
    double Next() {
        if (haveSpare) {
            haveSpare = false;
            return spare;
        }
        const double r = std::sqrt(-2.0 * std::log(Uniform()));
        const double t = 2.0 * kPi * Uniform();
        spare = r * std::sin(t);
        haveSpare = true;
        return r * std::cos(t);
    }
};

}  // namespace

double StripCoverage(double a, double b, double period, double phase, double width) {
    double covered = 0.0;
    const long long k0 = static_cast<long long>(std::floor((a - phase - width) / period));
    for (long long k = k0;; ++k) {
        const double s = static_cast<double>(k) * period + phase;
        if (s >= b) break;
        covered += std::max(0.0, std::min(b, s + width) - std::max(a, s));
    }
    return covered;
}

Phantom MakePhantom(const PhantomOptions& options) {
    const std::size_t W = options.width, H = options.height;
    const double w = static_cast<double>(W), h = static_cast<double>(H);
    std::vector<double> mu(W * H, 0.0);

    // Soft anatomy: body, lungs, with a slow gradient across the field.
    for (std::size_t r = 0; r < H; ++r) {
        const double v = (static_cast<double>(r) + 0.5) / h * 2.0 - 1.0;
        for (std::size_t c = 0; c < W; ++c) {
            const double u = (static_cast<double>(c) + 0.5) / w * 2.0 - 1.0;
            double m = 1.9 * EllipseProfile(u, v, 0.0, 0.08, 0.80, 0.95, 0.03);
            m -= 0.75 * EllipseProfile(u, v, -0.36, -0.12, 0.23, 0.48, 0.08);
            m -= 0.75 * EllipseProfile(u, v, 0.36, -0.12, 0.23, 0.48, 0.08);
            m += 0.25 * EllipseProfile(u, v, 0.10, 0.22, 0.22, 0.20, 0.35);  // heart
            m += 0.10 * u + 0.05 * v;
            // Spine: a sharp-edged band, edges over about one pixel.
            const double half = 0.065, edge = 1.5 / w;
            m += 0.55 * SmoothStep(-half - edge, -half + edge, u) *
                 (1.0 - SmoothStep(half - edge, half + edge, u)) * SmoothStep(-0.85, -0.80, v);
            // Ribs: thin curved arcs over each lung.
            for (int side = -1; side <= 1; side += 2)
                for (int k = 0; k < 6; ++k) {
                    const double centre =
                        -0.55 + 0.15 * k + 0.5 * (u - side * 0.36) * (u - side * 0.36);
                    const double inLung = SmoothStep(0.0, 0.05, 0.30 - std::fabs(u - side * 0.36));
                    const double d = std::fabs(v - centre);
                    m += 0.22 * inLung * (1.0 - SmoothStep(0.016 - 1.5 / h, 0.016 + 1.5 / h, d));
                }
            mu[r * W + c] = std::max(m, 0.0);
        }
    }

    // Fine detail in one square: two rows of low-contrast discs of radius
    // 1.5 .. 10 px (integrated over 4 x 4 subsamples), then lead bar groups
    // of bar widths 2, 3, 4, 6 and 8 px, vertical bars above horizontal ones.
    const std::size_t detailLeft = static_cast<std::size_t>(0.58 * w);
    const std::size_t detailTop = static_cast<std::size_t>(0.72 * h);
    const double discRadii[] = {1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0};
    for (int row = 0; row < 2; ++row) {
        double cx = static_cast<double>(detailLeft) + 6.0;
        const double contrast = row == 0 ? 0.12 : 0.05;
        const double cy = static_cast<double>(detailTop) + 16.0 + row * 26.0;
        for (double radius : discRadii) {
            cx += radius + 8.0;
            const long long x0 = static_cast<long long>(cx - radius - 1),
                            x1 = static_cast<long long>(cx + radius + 1);
            const long long y0 = static_cast<long long>(cy - radius - 1),
                            y1 = static_cast<long long>(cy + radius + 1);
            for (long long y = std::max(0LL, y0); y <= y1 && y < static_cast<long long>(H); ++y)
                for (long long x = std::max(0LL, x0); x <= x1 && x < static_cast<long long>(W);
                     ++x) {
                    int inside = 0;
                    for (int sy = 0; sy < 4; ++sy)
                        for (int sx = 0; sx < 4; ++sx) {
                            const double px = static_cast<double>(x) + (sx + 0.5) / 4 - cx;
                            const double py = static_cast<double>(y) + (sy + 0.5) / 4 - cy;
                            inside += px * px + py * py <= radius * radius;
                        }
                    mu[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] +=
                        contrast * inside / 16.0;
                }
            cx += radius;
        }
    }
    const std::size_t barsTop = detailTop + 64, barLength = 60;
    std::size_t offset = 6;
    for (double bw : {2.0, 3.0, 4.0, 6.0, 8.0}) {                     // vertical bars
        const std::size_t extent = static_cast<std::size_t>(9 * bw);  // five bars, four gaps
        for (std::size_t i = 0; i < extent; ++i) {
            const double inside = StripCoverage(static_cast<double>(i),
                                                static_cast<double>(i) + 1.0, 2 * bw, 0.0, bw);
            for (std::size_t j = 0; j < barLength; ++j) {
                const std::size_t r = barsTop + j, c = detailLeft + offset + i;
                if (r < H && c < W) mu[r * W + c] += 0.45 * inside;
            }
        }
        offset += extent + 14;
    }
    offset = 6;
    for (double bw : {2.0, 3.0, 4.0}) {  // horizontal bars
        const std::size_t extent = static_cast<std::size_t>(9 * bw);
        for (std::size_t i = 0; i < extent; ++i) {
            const double inside = StripCoverage(static_cast<double>(i),
                                                static_cast<double>(i) + 1.0, 2 * bw, 0.0, bw);
            for (std::size_t j = 0; j < barLength; ++j) {
                const std::size_t r = barsTop + barLength + 16 + i, c = detailLeft + offset + j;
                if (r < H && c < W) mu[r * W + c] += 0.45 * inside;
            }
        }
        offset += barLength + 14;
    }

    // Grid gain per column (vertical lines) or row, mean 1.
    const std::size_t across = options.verticalLines ? W : H;
    const double stripWidth = options.stripFraction * options.period;
    const double meanGain = 1.0 - options.stripAbsorption * options.stripFraction;
    std::vector<double> gain(across);
    for (std::size_t i = 0; i < across; ++i)
        gain[i] = (1.0 - options.stripAbsorption *
                             StripCoverage(static_cast<double>(i), static_cast<double>(i) + 1.0,
                                           options.period, options.phase, stripWidth)) /
                  meanGain;

    Phantom phantom;
    phantom.width = W;
    phantom.height = H;
    phantom.truth.resize(W * H);
    phantom.image.resize(W * H);
    phantom.noisyTruth.resize(W * H);
    phantom.detailLeft = detailLeft;
    phantom.detailTop = detailTop;
    phantom.detailSide =
        std::min<std::size_t>({320, W - std::min(W, detailLeft), H - std::min(H, detailTop)});
    constexpr double kOpenBeam = 24000.0;
    Gaussian noise(options.seed);
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c) {
            const double clean =
                kOpenBeam * std::exp(-mu[r * W + c]) + 300.0;  // 300: detector offset
            const double g = gain[options.verticalLines ? c : r];
            const double withGrid = clean * g;
            const double noisy =
                withGrid + std::sqrt(withGrid / options.photonsPerCount) * noise.Next();
            phantom.truth[r * W + c] = static_cast<int>(std::lround(clean));
            phantom.image[r * W + c] = static_cast<int>(std::clamp(std::lround(noisy), 0L, 65535L));
            phantom.noisyTruth[r * W + c] =
                static_cast<int>(std::clamp(std::lround(noisy / g), 0L, 65535L));
        }

    if (options.defects && across >= 16) {
        const std::size_t along = options.verticalLines ? H : W;
        const double acrossSize = static_cast<double>(across);
        phantom.defects.push_back(
            {static_cast<std::size_t>(0.37 * acrossSize), 0, along, "low gain"});
        phantom.defects.push_back(
            {static_cast<std::size_t>(0.61 * acrossSize), along / 4, 3 * along / 4, "hot"});
        for (const DefectiveLine& d : phantom.defects)
            for (std::size_t t = d.first; t < d.end; ++t) {
                const std::size_t i = options.verticalLines ? t * W + d.index : d.index * W + t;
                int& p = phantom.image[i];
                p = d.kind[0] == 'l' ? static_cast<int>(0.35 * p + 150) : std::min(p + 6000, 65535);
            }
        phantom.lineList = std::to_string(phantom.defects.size()) + "\n";
        for (const DefectiveLine& d : phantom.defects) {
            const std::string i = std::to_string(d.index), a = std::to_string(d.first),
                              b = std::to_string(d.end);
            phantom.lineList += options.verticalLines ? i + "," + i + "," + a + "," + b + "\n"
                                                      : a + "," + b + "," + i + "," + i + "\n";
        }
    }
    return phantom;
}

}  // namespace quellmark_host
