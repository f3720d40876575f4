// Image-quality benchmark of the grid suppression methods against a
// grid-free truth. Methods:
//   harmonic  the harmonic method (host/grid_method.h), finding the grid itself;
//   notch     the harmonic-notch peer: Gaussian notches (sigma 6 bins) at the
//             fundamental and harmonics 2..4 with their point-symmetric twins
//             in the unpadded spectrum, told the true grid frequency;
//   library   the library's sequence, one level, code 10 (notch, method 1).
// Images: the demo phantom (2048 x 2048, 2.5 px vertical grid, its own noise
// and defect-free), and the real chest radiograph of tests/data with
// synthetic multiplicative strip grids (8 % absorption, integrated over the
// pixel aperture): 2.2 .. 6 px vertical and horizontal, tilted 0.3 and 1
// degree, and 1.25, 1.7 and 1.85 px grids that alias. Slanted edges are set
// into the truth before the grid is laid on, for the MTF and the overshoot.
//
// Measures (each against the truth):
//   found     the harmonic method's period and orientation (apparent period
//             for aliasing grids);
//   fund, harm  residual of (result - truth) at the fundamental and the
//             worst of harmonics 2..8 and their aliases (+-3 bins summed),
//             dB re the truth's mean;
//   PSNR      peak = the truth's maximum;
//   MTF       from two slanted edges (5 degrees): across and along the grid
//             lines, the result's over the truth's at 0.25, 0.5, 0.75 Nyquist;
//   over      edge overshoot or undershoot, % of the step;
//   noise     power of the result over the input's, dB, in the bins from
//             0.05 cycles/px up that lie more than 12 bins from every line.
// Targets (harmonic, every case): found right; fund <= -60 dB, harm <= -55 dB;
// MTF across at 0.5 Nyquist >= 0.98; overshoot <= 2 %; |noise| <= 0.5 dB;
// PSNR >= the notch peer's. Then the realism section (realism.cpp; --section
// ideal | realism | all). The tables go to stdout and, as Markdown, to the
// file named by --out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fftw3.h>

#include "host/demo/measure.h"
#include "host/demo/phantom.h"
#include "host/demo/synthetic_grid.h"
#include "host/grid_method.h"
#include "host/imageio/dicom_io.h"
#include "host/imageio/image_io.h"
#include "host/sequence.h"
#include "quality_tools.h"

using namespace quellmark_host;

namespace quality {

// Returns |F|^2 of the real transform, unnormalised, for the w / 2 + 1 stored columns of each of
// the h rows. The zero bin's amplitude is therefore the plain sum of the values, which is the
// scale LineDb relies on when it divides by the truth's sum.
Spectrum PowerSpectrum(const std::vector<double>& values, std::size_t w, std::size_t h) {
    Spectrum s{w, h, w / 2 + 1, {}};
    float* in = fftwf_alloc_real(w * h);
    fftwf_complex* out = fftwf_alloc_complex(s.columns * h);
    // FFTW takes the slowest-varying dimension first, so the height precedes the width for these
    // row-major images.
    fftwf_plan plan =
        fftwf_plan_dft_r2c_2d(static_cast<int>(h), static_cast<int>(w), in, out, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < w * h; ++i) in[i] = static_cast<float>(values[i]);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    s.power.resize(s.columns * h);
    for (std::size_t i = 0; i < s.power.size(); ++i)
        s.power[i] =
            static_cast<double>(out[i][0]) * out[i][0] + static_cast<double>(out[i][1]) * out[i][1];
    fftwf_free(out);
    fftwf_free(in);
    return s;
}

// The harmonic-notch peer, told the grid's frequency (fx, fy).
std::vector<int> NotchPeer(const std::vector<int>& image, std::size_t w, std::size_t h, double fx,
                           double fy, int low, int high) {
    const std::size_t cols = w / 2 + 1;
    float* in = fftwf_alloc_real(w * h);
    fftwf_complex* spectrum = fftwf_alloc_complex(cols * h);
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(static_cast<int>(h), static_cast<int>(w), in,
                                               spectrum, FFTW_ESTIMATE);
    // The inverse writes back into the input buffer and may destroy the spectrum, which is not
    // needed after it.
    fftwf_plan inverse = fftwf_plan_dft_c2r_2d(static_cast<int>(h), static_cast<int>(w), spectrum,
                                               in, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < w * h; ++i) in[i] = static_cast<float>(image[i]);
    fftwf_execute(forward);
    constexpr double kSigma = 6.0;
    // Harmonics beyond Nyquist are folded back to where they appear. For fx = 0.4, k = 2 lies at
    // 0.8 and shows at 0.2 in magnitude, and k = 4 at 1.6 comes back to 0.4, onto the fundamental.
    // Coinciding centres stay in the list, so their notches multiply.
    std::vector<std::pair<double, double>> centres;  // in bins
    for (int k = 1; k <= 4; ++k)
        for (int sign = -1; sign <= 1; sign += 2)
            centres.emplace_back(sign * Fold(k * fx) * static_cast<double>(w),
                                 sign * Fold(k * fy) * static_cast<double>(h));
    for (std::size_t r = 0; r < h; ++r) {
        // Rows past h / 2 hold the negative vertical frequencies. The columns need no such step,
        // because the real transform stores only the non-negative horizontal ones.
        const double ky = r > h / 2 ? static_cast<double>(r) - h : static_cast<double>(r);
        for (std::size_t c = 0; c < cols; ++c) {
            double gain = 1.0;
            for (const auto& centre : centres) {
                // Periodic distance in bins.
                double dx = static_cast<double>(c) - centre.first, dy = ky - centre.second;
                // Takes the nearest periodic copy of the centre, so a notch close to Nyquist
                // continues on the other side. With w = 2048, column 1020 is 2020 bins from a
                // centre at -1000, and subtracting one width leaves -28.
                dx -= std::round(dx / w) * w;
                dy -= std::round(dy / h) * h;
                // Each factor is 0 at its centre, about 0.39 at 6 bins and about 0.99 at 18 bins.
                // The product keeps a bin suppressed if it is close to any one centre.
                gain *= 1.0 - std::exp(-(dx * dx + dy * dy) / (2.0 * kSigma * kSigma));
            }
            spectrum[r * cols + c][0] *= static_cast<float>(gain);
            spectrum[r * cols + c][1] *= static_cast<float>(gain);
        }
    }
    fftwf_execute(inverse);
    std::vector<int> out(w * h);
    // FFTW's forward and inverse together scale by w * h, hence the division. Clamping comes
    // before rounding, so the output stays inside the stored range.
    const double n = static_cast<double>(w * h);
    for (std::size_t i = 0; i < w * h; ++i)
        out[i] = static_cast<int>(std::lround(
            std::clamp(in[i] / n, static_cast<double>(low), static_cast<double>(high))));
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(spectrum);
    fftwf_free(in);
    return out;
}

// A slanted edge set into an image: a square patch, low on one side of a
// line through its centre and high on the other, each pixel integrated over
// 8 x 8 sub-samples. normalAngle: the edge normal's angle from x.
void PaintEdge(std::vector<int>& image, std::size_t w, const Edge& e) {
    // The patch must lie wholly inside the image, as nothing here checks it; main chooses the
    // positions and the side accordingly. Coordinates are taken from the patch's centre, through
    // which the edge passes.
    const double nx = std::cos(e.normalAngle), ny = std::sin(e.normalAngle), half = e.side / 2.0;
    for (std::size_t r = 0; r < e.side; ++r)
        for (std::size_t c = 0; c < e.side; ++c) {
            // Counts the sub-samples on the high side, 0 to 64, and blends by that share. With low
            // 600 and high 1200, a pixel with 16 of 64 above gets 750. This gives the edge the
            // softness of a square pixel aperture instead of a staircase.
            int above = 0;
            for (int sy = 0; sy < 8; ++sy)
                for (int sx = 0; sx < 8; ++sx) {
                    const double x = c + (sx + 0.5) / 8 - half, y = r + (sy + 0.5) / 8 - half;
                    above += x * nx + y * ny > 0.0;
                }
            image[(e.y0 + r) * w + e.x0 + c] =
                static_cast<int>(std::lround(e.low + (e.high - e.low) * above / 64.0));
        }
}

// Edge spread at 4 x oversampling along the normal over the patch's middle,
// and from it the MTF at the given frequencies and the overshoot.
EdgeMeasure MeasureEdge(const std::vector<int>& image, std::size_t w, const Edge& e) {
    const double nx = std::cos(e.normalAngle), ny = std::sin(e.normalAngle), half = e.side / 2.0;
    constexpr int kOver = 4;
    // For a side of 192 this is 48 pixels, hence 384 quarter-pixel bins. The outer eighth of the
    // patch is left out of the loops below, so its borders with the surrounding image do not enter
    // the profile.
    const int reach = static_cast<int>(e.side / 4);  // pixels either side of the edge
    const int bins = 2 * reach * kOver;
    std::vector<double> sum(bins, 0.0), count(bins, 0.0);
    for (std::size_t r = e.side / 8; r < e.side - e.side / 8; ++r)
        for (std::size_t c = e.side / 8; c < e.side - e.side / 8; ++c) {
            // Signed distance of the pixel's centre from the edge along the normal. Because the
            // edge is slanted, neighbouring rows meet it at different sub-pixel offsets, and that
            // is what fills bins finer than one pixel.
            const double d = (c + 0.5 - half) * nx + (r + 0.5 - half) * ny;
            // Distance 0 falls on the start of bin reach * kOver, the middle of the profile.
            // Distances beyond the reach, which occur towards the patch's corners, are skipped.
            const int b = static_cast<int>(std::floor((d + reach) * kOver));
            if (b < 0 || b >= bins) continue;
            sum[b] += image[(e.y0 + r) * w + e.x0 + c];
            count[b] += 1.0;
        }
    std::vector<double> esf(bins);
    // An empty bin repeats its predecessor, and an empty first bin takes the low level, so a gap
    // adds no false step to the derivative.
    for (int b = 0; b < bins; ++b)
        esf[b] = count[b] > 0 ? sum[b] / count[b] : (b ? esf[b - 1] : e.low);
    EdgeMeasure m;
    const double step = e.high - e.low;
    double lowest = HUGE_VAL, highest = -HUGE_VAL;
    for (double v : esf) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // The larger of the excess above the high level and the dip below the low one, as a fraction
    // of the step and never below 0. It is read from bin averages, which damps single-pixel noise.
    // It needs high above low.
    m.overshoot = std::max({0.0, (highest - e.high) / step, (e.low - lowest) / step});
    std::vector<double> lsf(bins - 1);
    // The derivative of the edge profile under a Hamming window. With 384 bins the weight is 1 at
    // b = 191, the difference across the edge itself, and falls to about 0.08 at both ends, where
    // mostly noise and shading remain.
    for (int b = 0; b + 1 < bins; ++b)
        lsf[b] = (esf[b + 1] - esf[b]) * (0.54 - 0.46 * std::cos(2 * kPi * (b + 0.5) / (bins - 1)));
    double dc = 0.0;
    for (double v : lsf) dc += v;
    // In cycles per pixel: a quarter, a half and three quarters of the Nyquist frequency 0.5.
    const double freqs[3] = {0.125, 0.25, 0.375};
    for (int i = 0; i < 3; ++i) {
        double re = 0.0, im = 0.0;
        for (int b = 0; b + 1 < bins; ++b) {
            // Converts bins to pixels so that it matches the frequencies. The origin is arbitrary,
            // since a shift changes only the phase and hypot discards it.
            const double x = (b + 0.5) / kOver;
            re += lsf[b] * std::cos(2 * kPi * freqs[i] * x);
            im += lsf[b] * std::sin(2 * kPi * freqs[i] * x);
        }
        // Dividing by the sum of the line spread makes the MTF 1 at zero frequency. The floor
        // avoids a division by zero when the patch is flat.
        m.mtf[i] = std::hypot(re, im) / std::max(std::fabs(dc), 1e-30);
    }
    return m;
}

// One row group of the ideal-grid table. With phantom set, the grid member is not used: the
// phantom's options define its grid instead.
struct Case {
    std::string name;
    bool phantom = false;
    StripGrid grid;
};

// The scores of one method on one case. The fundamental, harmonic, PSNR and noise values are in
// dB, the MTF values are ratios to the truth's, and the overshoot is a fraction of the step that
// is turned into percent only when printed. Only the harmonic method fills in seconds.
struct Result {
    std::string method;
    bool found = false;
    double period = 0.0;
    std::string orientation;
    double fundamental = 0.0, harmonic = 0.0, psnr = 0.0;
    double mtfAcross[3] = {0, 0, 0}, mtfAlong[3] = {0, 0, 0};
    double overshoot = 0.0, noise = 0.0;
    double seconds = 0.0;
};

// Lists the distinct places where the first eight harmonics appear after folding. For a frequency
// of 0.4 only two remain, 0.4 and 0.2 in magnitude: k = 5 falls on zero and the others repeat
// these. Measure takes entry 0 as the fundamental, which holds as long as the fundamental itself
// does not fold to near zero.
Lines GridLines(double fx, double fy, std::size_t w, std::size_t h) {
    Lines lines;
    for (int k = 1; k <= 8; ++k) {
        const double u = Fold(k * fx), v = Fold(k * fy);
        // A harmonic this close to zero frequency cannot be told from the image's mean and slow
        // shading, so it is not scored.
        if (std::fabs(u) * w < 4 && std::fabs(v) * h < 4) continue;
        // A real image's spectrum is point-symmetric, so a line and its negative are one; both
        // signs are compared. LineDb sums 7 x 7 bins, and lines closer than 7 bins on both axes
        // would share some of them and be counted twice.
        bool repeat = false;
        for (const auto& p : lines.positions)
            for (int s = -1; s <= 1; s += 2)
                if (std::fabs(Fold(u - s * p.first)) * w < 7 &&
                    std::fabs(Fold(v - s * p.second)) * h < 7)
                    repeat = true;
        if (!repeat) lines.positions.emplace_back(u, v);
    }
    return lines;
}

// Sums the power of the bins around a line, so that energy spread between bins by a non-integer
// position is still caught, and compares its root with the truth's zero-bin amplitude. A sine of
// amplitude A puts half of A into each twin, so one of 0.2 % of the mean reads as about -60 dB.
double LineDb(const Spectrum& s, double u, double v, double truthSum) {
    const long long cx = std::llround(u * s.width), cy = std::llround(v * s.height);
    double e = 0.0;
    // The indices can be negative or beyond the stored columns here, and are left to At to
    // resolve.
    for (long long dy = -3; dy <= 3; ++dy)
        for (long long dx = -3; dx <= 3; ++dx) e += s.At(cx + dx, cy + dy);
    return 20.0 * std::log10(std::max(std::sqrt(e), 1e-30) / truthSum);
}

// Sums the power away from the grid. Only the ratio of two such sums means anything, and both must
// use the same lines and image size so that the same bins are counted; main and Measure build the
// lines from the same arguments.
double AwayPower(const Spectrum& s, const Lines& lines) {
    double total = 0.0;
    const long long H = static_cast<long long>(s.height);
    for (long long ky = 0; ky < H; ++ky) {
        const double v = static_cast<double>(ky > H / 2 ? ky - H : ky) / s.height;
        for (long long kx = 0; kx < static_cast<long long>(s.columns); ++kx) {
            const double u = static_cast<double>(kx) / s.width;
            // Low frequencies carry most of the anatomy's power and would drown a change in the
            // noise.
            if (std::hypot(u, v) < 0.05) continue;
            bool near = false;
            // Once a line or its twin is found within 12 bins on both axes, the inner loop's
            // condition keeps the flag set for the remaining lines.
            for (const auto& p : lines.positions)
                for (int sg = -1; sg <= 1 && !near; sg += 2)
                    near = std::fabs(Fold(u - sg * p.first)) * s.width <= 12 &&
                           std::fabs(Fold(v - sg * p.second)) * s.height <= 12;
            if (!near) total += s.At(kx, ky);
        }
    }
    return total;
}

std::vector<double> ToDouble(const std::vector<int>& v) {
    return std::vector<double>(v.begin(), v.end());
}

// Fills in the scores of r from one method's output; its name, finding and time are the caller's
// to set. The input image is not read: its share of the comparison arrives as inputAway, computed
// once per case.
void Measure(Result& r, const std::vector<int>& out, const std::vector<int>& input,
             const std::vector<int>& truth, std::size_t w, std::size_t h, double fx, double fy,
             const Edge& across, const Edge& along, double inputAway) {
    double truthSum = 0.0;
    std::vector<double> diff(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
        truthSum += truth[i];
        // With the truth subtracted the anatomy cancels, so what stands at a line's position is
        // leftover grid or damage done by the filter.
        diff[i] = static_cast<double>(out[i]) - truth[i];
    }
    const Spectrum ds = PowerSpectrum(diff, w, h);
    const Lines lines = GridLines(fx, fy, w, h);
    r.fundamental = LineDb(ds, lines.positions[0].first, lines.positions[0].second, truthSum);
    // If no further line survives GridLines, this stays at minus infinity and the harmonics target
    // counts as met.
    r.harmonic = -HUGE_VAL;
    for (std::size_t i = 1; i < lines.positions.size(); ++i) {
        const double db = LineDb(ds, lines.positions[i].first, lines.positions[i].second, truthSum);
        if (std::getenv("QUALITY_VERBOSE"))
            std::fprintf(stderr, "  line (%+.4f, %+.4f): %.1f dB\n", lines.positions[i].first,
                         lines.positions[i].second, db);
        r.harmonic = std::max(r.harmonic, db);
    }
    r.psnr = PsnrDb({out.data(), w, h}, {truth.data(), w, h});
    // The truth's own edges are measured in the same way, so the pixel aperture, the binning and
    // the window, which lower every MTF alike, cancel in the ratios below. A ratio of 1 means the
    // filter left the edge's sharpness alone.
    const EdgeMeasure ta = MeasureEdge(truth, w, across), tl = MeasureEdge(truth, w, along);
    const EdgeMeasure ma = MeasureEdge(out, w, across), ml = MeasureEdge(out, w, along);
    for (int i = 0; i < 3; ++i) {
        r.mtfAcross[i] = ma.mtf[i] / ta.mtf[i];
        r.mtfAlong[i] = ml.mtf[i] / tl.mtf[i];
    }
    r.overshoot = std::max(ma.overshoot, ml.overshoot);
    // A power ratio in dB: 0 means the noise is unchanged, and half the power reads as about -3.
    r.noise = 10.0 * std::log10(AwayPower(PowerSpectrum(ToDouble(out), w, h), lines) / inputAway);
    (void)input;
}

// Before and after crops at 2x: the input, the library's pass, the notch
// peer and the harmonic method in the top row, each minus the truth below
// (windowed at +-1 % of the crop's mean, so a residual grid shows).
void WriteCrops(const std::string& path, std::size_t w, std::size_t h,
                const std::vector<int>& truth, const std::vector<int>& input,
                const std::vector<int>& library, const std::vector<int>& peer,
                const std::vector<int>& harmonic, const Edge& edge) {
    constexpr std::size_t kSide = 128, kGap = 6;
    constexpr int kZoom = 2;
    // The lower end of the slanted edge, with the anatomy below it.
    const std::size_t x0 = std::min(w - kSide, edge.x0 + edge.side / 2 - kSide / 2);
    // Clamped so that the crop ends inside the image, which must be at least 128 pixels on both
    // sides for the unsigned subtraction to hold.
    const std::size_t y0 = std::min(h - kSide, edge.y0 + edge.side - kSide / 2);
    const Crop crop{x0, y0, kSide, kSide, kZoom};
    std::vector<double> truthCrop;
    double mean = 0.0;
    for (std::size_t r = 0; r < kSide; ++r)
        for (std::size_t c = 0; c < kSide; ++c) {
            truthCrop.push_back(truth[(y0 + r) * w + x0 + c]);
            mean += truth[(y0 + r) * w + x0 + c];
        }
    mean /= kSide * kSide;
    // All images share the window taken from the truth, so differences in grey between the panels
    // are differences in the pixels and not in the scaling.
    const Window window = QuantileWindow(truthCrop, 0.01, 0.99), error{-0.01 * mean, 0.01 * mean};
    const std::vector<const std::vector<int>*> images = {&input, &library, &peer, &harmonic};
    // Panels of 256 pixels with gaps of 6 give a sheet of 1042 x 518. It starts white, and the
    // gaps keep that colour.
    const std::size_t panel = kSide * kZoom, width = 4 * panel + 3 * kGap,
                      height = 2 * panel + kGap;
    std::vector<unsigned char> sheet(width * height, 255);
    for (std::size_t k = 0; k < images.size(); ++k) {
        std::vector<double> values(images[k]->begin(), images[k]->end()), difference(w * h);
        for (std::size_t i = 0; i < w * h; ++i) difference[i] = values[i] - truth[i];
        const std::vector<unsigned char> top = RenderGray(values, w, window, crop);
        const std::vector<unsigned char> bottom = RenderGray(difference, w, error, crop);
        for (std::size_t r = 0; r < panel; ++r)
            for (std::size_t c = 0; c < panel; ++c) {
                // Each panel starts 262 columns after the previous one, so the third begins at
                // column 524; the lower row is offset by the same 262 lines.
                sheet[r * width + k * (panel + kGap) + c] = top[r * panel + c];
                sheet[(panel + kGap + r) * width + k * (panel + kGap) + c] = bottom[r * panel + c];
            }
    }
    WritePreviewPng(sheet, width, height, path, true);
}

}  // namespace quality

using namespace quality;

// Runs the selected sections, collects one Markdown table and returns 1 if an input cannot be read
// or a target is missed. An unknown option, or one that lacks its value at the end of the line, is
// ignored.
int main(int argc, char** argv) {
    std::string chestPath = "tests/data/radiographs/RG1_J2KI.dcm", outPath, only, cropDir;
    std::string extremityPath = "tests/data/radiographs/RG3_J2KR.dcm", section = "all";
    std::string cropCase = "chest 1.25 px vertical (aliases)";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--chest") && i + 1 < argc)
            chestPath = argv[++i];
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc)
            outPath = argv[++i];
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--crops") && i + 1 < argc)
            cropDir = argv[++i];
        else if (!std::strcmp(argv[i], "--crop-case") && i + 1 < argc)
            cropCase = argv[++i];
        else if (!std::strcmp(argv[i], "--extremity") && i + 1 < argc)
            extremityPath = argv[++i];
        else if (!std::strcmp(argv[i], "--section") && i + 1 < argc)
            section = argv[++i];
    }
    DicomImage chest;
    std::string error;
    if (!ReadDicom(chestPath, chest, error)) {
        std::fprintf(stderr, "quality: %s: %s\n", chestPath.c_str(), error.c_str());
        return 1;
    }
    // Both radiographs are read whatever the section, so either one failing to load ends the run
    // before any case.
    DicomImage extremity;
    if (!ReadDicom(extremityPath, extremity, error)) {
        std::fprintf(stderr, "quality: %s: %s\n", extremityPath.c_str(), error.c_str());
        return 1;
    }

    // Twenty cases: the phantom, seven periods in two directions, two tilts and three periods
    // below 2 pixels.
    std::vector<Case> cases;
    {
        Case c;
        c.name = "phantom 2.5 px vertical";
        c.phantom = true;
        cases.push_back(c);
    }
    for (double period : {2.2, 2.5, 2.8, 3.2, 3.6, 4.5, 6.0})
        for (bool vertical : {true, false}) {
            Case c;
            c.grid.period = period;
            c.grid.verticalLines = vertical;
            c.name = Format("chest %.1f px %s", period, vertical ? "vertical" : "horizontal");
            cases.push_back(c);
        }
    for (double tilt : {0.3, 1.0}) {
        Case c;
        c.grid.period = 2.5;
        c.grid.tiltDegrees = tilt;
        c.name = Format("chest 2.5 px vertical, tilt %.1f deg", tilt);
        cases.push_back(c);
    }
    // Below 2 pixels the fundamental lies beyond Nyquist and is seen folded. A period of 1.25 has
    // frequency 0.8, which appears at 0.2, a period of 5 pixels.
    for (double period : {1.25, 1.7, 1.85}) {
        Case c;
        c.grid.period = period;
        c.name = Format("chest %.2f px vertical (aliases)", period);
        cases.push_back(c);
    }

    std::string table =
        "| case | method | found | fund dB | harm dB | PSNR dB | MTF across .25/.5/.75 | MTF along "
        ".5 | overshoot % | "
        "noise dB |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n";
    int failures = 0;
    for (const Case& c : cases) {
        if (section == "realism") break;
        // The --only text matches any part of a case's name, whereas --crop-case must equal the
        // whole name.
        if (!only.empty() && c.name.find(only) == std::string::npos) continue;
        std::size_t w, h;
        std::vector<int> truth, input;
        int low = 0, high = 65535;
        double fx, fy;
        bool vertical;
        if (c.phantom) {
            PhantomOptions po;
            po.defects = false;
            const Phantom p = MakePhantom(po);
            w = p.width;
            h = p.height;
            truth = p.truth;
            input = p.image;
            fx = 1.0 / po.period;
            fy = 0.0;
            vertical = true;
        } else {
            w = chest.width;
            h = chest.height;
            truth = chest.pixels;
            low = chest.storedMin;
            high = chest.storedMax;
            vertical = c.grid.verticalLines;
            // The frequency vector stands perpendicular to the lines, so a tilt moves part of it
            // to the other axis. At 2.5 pixels and 1 degree, fx is about 0.39994 and fy about
            // 0.00698.
            const double t = c.grid.tiltDegrees * kPi / 180.0;
            const double f = 1.0 / c.grid.period;
            fx = vertical ? f * std::cos(t) : f * std::sin(t);
            fy = vertical ? f * std::sin(t) : f * std::cos(t);
        }
        // Two slanted edges in the lower middle, where the chest is tissue.
        std::vector<double> sorted(truth.begin(), truth.end());
        // Works on a copy, as nth_element reorders it. The median sets the patches' levels to suit
        // the image's brightness: 1000 gives an edge from 600 to 1200.
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double median = sorted[sorted.size() / 2];
        // At most a sixth of the shorter side, which keeps both patches inside the image and apart
        // from each other. For 2048 x 2048 the side is 192, and the patches cover columns 512 to
        // 703 and 1228 to 1419.
        const std::size_t side = std::min<std::size_t>(192, std::min(w, h) / 6);
        const double tilt5 = 5.0 * kPi / 180.0;
        // This edge's normal points across the grid lines, where a filter is most likely to blur;
        // the second patch's normal runs along them. The 5 degrees give MeasureEdge its sub-pixel
        // offsets.
        Edge across{w / 4,        h * 3 / 5,   side, vertical ? tilt5 : kPi / 2 + tilt5,
                    0.6 * median, 1.2 * median};
        Edge along{w * 3 / 5,    h * 3 / 5,   side, vertical ? kPi / 2 + tilt5 : tilt5,
                   0.6 * median, 1.2 * median};
        PaintEdge(truth, w, across);
        PaintEdge(truth, w, along);
        if (c.phantom) {
            // The phantom's own grid over the two patches, noise-free there.
            PhantomOptions po;
            // Takes over the phantom's period and phase so that the lines run on unbroken across
            // the patch borders. The grid is laid over the whole truth, but only the patches are
            // copied; the rest of the input keeps the phantom's own noise.
            StripGrid g;
            g.period = po.period;
            g.phase = po.phase;
            g.stripFraction = po.stripFraction;
            g.absorption = po.stripAbsorption;
            const std::vector<int> gridded = LayGrid(truth, w, h, g, low, high);
            for (const Edge& e : {across, along})
                for (std::size_t r = 0; r < e.side; ++r)
                    for (std::size_t col = 0; col < e.side; ++col) {
                        const std::size_t i = (e.y0 + r) * w + e.x0 + col;
                        input[i] = gridded[i];
                    }
        } else {
            input = LayGrid(truth, w, h, c.grid, low, high);
        }
        // The reference for the noise score, taken from the gridded input and shared by the three
        // methods.
        const double inputAway =
            AwayPower(PowerSpectrum(ToDouble(input), w, h), GridLines(fx, fy, w, h));

        // The order of the blocks below is relied on later: index 0 is the harmonic method, 1 the
        // notch peer and 2 the library.
        std::vector<Result> results;
        std::vector<std::vector<int>> outputs;
        {
            Result r;
            r.method = "harmonic";
            std::vector<int> out = input;
            const HarmonicReport report = RunHarmonic(out.data(), w, h, 16, false);
            r.found = report.found;
            r.period = report.period;
            r.orientation = report.orientation;
            r.seconds = report.seconds;
            if (std::getenv("QUALITY_VERBOSE"))
                std::fputs(DescribeHarmonic(report, "  ").c_str(), stderr);
            Measure(r, out, input, truth, w, h, fx, fy, across, along, inputAway);
            results.push_back(r);
            outputs.push_back(out);
        }
        {
            Result r;
            r.method = "notch peer";
            const std::vector<int> out = NotchPeer(input, w, h, fx, fy, low, high);
            r.found = true;
            // The period as it appears in the image, after folding, so that aliasing grids compare
            // with what the harmonic method reports.
            r.period = 1.0 / std::hypot(Fold(fx), Fold(fy));
            r.orientation = "(told)";
            Measure(r, out, input, truth, w, h, fx, fy, across, along, inputAway);
            results.push_back(r);
            outputs.push_back(out);
        }
        {
            Result r;
            r.method = "library 10";
            std::vector<int> out = input;
            const SequenceRun run = RunSequence(out, w, h, "", 1, {10});
            // Without a level whose notch detected something, found stays false and the table
            // shows "no".
            for (const LevelRun& lr : run.levels)
                if (lr.notch == quellmark_host::NotchOutcome::kDetected) {
                    r.found = lr.peak.found;
                    r.period = lr.peak.period;
                    r.orientation = lr.peak.orientation;
                }
            Measure(r, out, input, truth, w, h, fx, fy, across, along, inputAway);
            results.push_back(r);
            outputs.push_back(out);
        }
        if (!cropDir.empty() && c.name == cropCase)
            WriteCrops(cropDir + "/harmonic_crops.png", w, h, truth, input, outputs[2], outputs[1],
                       outputs[0], across);
        const Result& hm = results[0];
        const double truePeriod = 1.0 / std::hypot(Fold(fx), Fold(fy));
        std::vector<std::string> misses;
        // The period may be off by 0.2 %, which is 0.005 pixels at 2.5. The comparison uses the
        // apparent period, since that is all the image can show.
        if (!hm.found || std::fabs(hm.period - truePeriod) > 0.002 * truePeriod ||
            hm.orientation != (vertical ? "vertical" : "horizontal"))
            misses.push_back("finding");
        // Only the harmonic method is held to targets; the peer enters only as the PSNR to reach,
        // and the library's row is for information. Index 1 of the MTF is half the Nyquist
        // frequency.
        if (hm.fundamental > -60.0) misses.push_back("fundamental");
        if (hm.harmonic > -55.0) misses.push_back("harmonics");
        if (hm.mtfAcross[1] < 0.98) misses.push_back("MTF");
        if (hm.overshoot > 0.02) misses.push_back("overshoot");
        if (std::fabs(hm.noise) > 0.5) misses.push_back("noise");
        if (hm.psnr < results[1].psnr) misses.push_back("PSNR");
        // Adds 1 for a case with misses, however many there are.
        failures += !misses.empty();
        for (const Result& r : results) {
            const std::string found =
                r.found ? Format("%.3f px %s", r.period, r.orientation.c_str()) : "no";
            table += Format(
                "| %s | %s | %s | %.1f | %.1f | %.2f | %.3f/%.3f/%.3f | %.3f | %.2f | %+.2f |\n",
                r.method == "harmonic" ? c.name.c_str() : "", r.method.c_str(), found.c_str(),
                r.fundamental, r.harmonic, r.psnr, r.mtfAcross[0], r.mtfAcross[1], r.mtfAcross[2],
                r.mtfAlong[1], 100.0 * r.overshoot, r.noise);
        }
        // The joined list of misses is a temporary that lives until the end of this full
        // expression, so its c_str stays valid during the call.
        std::fprintf(stderr, "%-40s harmonic %s (%.2f s)\n", c.name.c_str(),
                     misses.empty() ? "meets every target"
                                    : ("misses: " +
                                       [&] {
                                           std::string s;
                                           for (const auto& m : misses) s += m + " ";
                                           return s;
                                       }())
                                          .c_str(),
                     hm.seconds);
    }
    if (section != "realism")
        std::fprintf(stderr, "ideal grids: %d of %zu cases miss a target\n", failures,
                     cases.size());
    if (section != "ideal") {
        const Radiograph rg1{chest.pixels, chest.width, chest.height, chest.storedMin,
                             chest.storedMax};
        const Radiograph rg3{extremity.pixels, extremity.width, extremity.height,
                             extremity.storedMin, extremity.storedMax};
        table += "\n";
        // The realism section appends to the same table and adds its misses to the same count, so
        // the exit status covers both sections.
        failures += RunRealism(rg1, rg3, only, cropDir, &table);
    }
    std::fputs(table.c_str(), stdout);
    if (!outPath.empty()) std::ofstream(outPath) << table;
    return failures ? 1 : 0;
}
