// Demo measurements. Spectra come from one FFTW single-precision r2c
// transform of the whole image (planned with FFTW_ESTIMATE and destroyed at
// once, on the caller's thread, between library calls); every sum is double.
#include "host/demo/measure.h"

#include <algorithm>
#include <cmath>

#include <fftw3.h>

namespace quellmark_host {
namespace {

// Half spectrum of the values: height rows of width / 2 + 1 complex bins.
struct HalfSpectrum {
    std::size_t width, height, columns;
    std::vector<float> re, im;
    // Magnitude squared of bin (ky, kx), any signs, by conjugate symmetry.
    double Energy(long long ky, long long kx) const {
        const long long W = static_cast<long long>(width), H = static_cast<long long>(height);
        // The double modulo folds negative frequencies into 0 .. W - 1, since % keeps the sign of
        // its left operand: with W = 8, kx = -3 becomes 5.
        kx = ((kx % W) + W) % W;
        ky = ((ky % H) + H) % H;
        // Columns beyond the stored half are read from the partner bin (-ky, -kx), the complex
        // conjugate for real input and so equal in magnitude. With W = H = 8, bin (1, 5) is read
        // from (7, 3). The outer modulo keeps ky = 0 at row 0; without it the index would land on
        // row H, past the end.
        if (kx >= static_cast<long long>(columns)) {
            kx = (W - kx) % W;
            ky = (H - ky) % H;
        }
        const std::size_t i = static_cast<std::size_t>(ky) * columns + static_cast<std::size_t>(kx);
        return static_cast<double>(re[i]) * re[i] + static_cast<double>(im[i]) * im[i];
    }
};

// The forward transform is unnormalised, so bin (0, 0) equals the plain sum of the values;
// GridResidualDb relies on that scale. Values are row-major and must not exceed width * height,
// the size of the input buffer.
HalfSpectrum Transform(const std::vector<float>& values, std::size_t width, std::size_t height) {
    HalfSpectrum s{width, height, width / 2 + 1, {}, {}};
    float* in = static_cast<float*>(fftwf_malloc(sizeof(float) * width * height));
    fftwf_complex* out =
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * s.columns * height));
    // FFTW takes the slowest-varying dimension first, hence height before width for row-major
    // data.
    fftwf_plan plan = fftwf_plan_dft_r2c_2d(static_cast<int>(height), static_cast<int>(width), in,
                                            out, FFTW_ESTIMATE);
    // The input is filled after planning, an order that stays correct under planner flags other
    // than FFTW_ESTIMATE, which may overwrite the arrays.
    std::copy(values.begin(), values.end(), in);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    s.re.resize(s.columns * height);
    s.im.resize(s.columns * height);
    for (std::size_t i = 0; i < s.columns * height; ++i) {
        s.re[i] = out[i][0];
        s.im[i] = out[i][1];
    }
    fftwf_free(out);
    fftwf_free(in);
    return s;
}

}  // namespace

// Both images must have the same size. The difference is taken before the transform, so anatomy
// common to both cancels and only what the grid or its removal left behind counts.
double GridResidualDb(ImageView image, ImageView truth, double fx, double fy) {
    const std::size_t n = image.width * image.height;
    std::vector<float> difference(n);
    double truthSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        difference[i] = static_cast<float>(static_cast<double>(image.pixels[i]) - truth.pixels[i]);
        truthSum += truth.pixels[i];
    }
    const HalfSpectrum s = Transform(difference, image.width, image.height);
    // Cycles per pixel times the size gives the bin: fx = 0.4 over 2048 columns is 819.2, rounded
    // to 819.
    const long long cx = std::llround(fx * static_cast<double>(image.width));
    const long long cy = std::llround(fy * static_cast<double>(image.height));
    double energy = 0.0;
    // The 7 x 7 neighbourhood catches energy that leaks when the frequency falls between bins.
    // Indices beyond the spectrum need no check here, as Energy wraps them.
    for (long long dy = -3; dy <= 3; ++dy)
        for (long long dx = -3; dx <= 3; ++dx) energy += s.Energy(cy + dy, cx + dx);
    const double magnitude = std::sqrt(energy);
    // The floors keep the logarithm finite when the images are identical or the truth sums to
    // zero. A magnitude of 1000 against a sum of 1e9 gives -120 dB.
    return 20.0 * std::log10(std::max(magnitude, 1e-30) / std::max(truthSum, 1e-30));
}

double PsnrDb(ImageView image, ImageView truth) { return PsnrDb(image, truth, truth); }

double PsnrDb(ImageView image, ImageView truth, ImageView peakOf) {
    const std::size_t n = image.width * image.height;
    double squares = 0.0;
    // Starting at 1 keeps the logarithm finite for an all-zero peak image.
    int peak = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(image.pixels[i]) - truth.pixels[i];
        squares += d * d;
        peak = std::max(peak, peakOf.pixels[i]);
    }
    // Identical images get a finite figure from this floor: with a peak of 1000 it is 180 dB.
    const double mse = std::max(squares / static_cast<double>(n), 1e-12);
    // The cast makes the product a double; 65535 squared would overflow a 32-bit int.
    return 10.0 * std::log10(static_cast<double>(peak) * peak / mse);
}

double LineRmsError(ImageView image, ImageView truth, bool column, std::size_t index,
                    std::size_t first, std::size_t end) {
    double squares = 0.0;
    std::size_t count = 0;
    for (std::size_t t = first; t < end; ++t) {
        // Along a column t counts rows, so the index steps by a whole image width; along a row t
        // counts columns.
        const std::size_t i = column ? t * image.width + index : index * image.width + t;
        const double d = static_cast<double>(image.pixels[i]) - truth.pixels[i];
        squares += d * d;
        ++count;
    }
    // An empty span scores 0 instead of dividing by zero.
    return count ? std::sqrt(squares / static_cast<double>(count)) : 0.0;
}

// Needs at least one value, because size() - 1 wraps round on an empty vector.
Window QuantileWindow(const std::vector<double>& values, double low, double high) {
    std::vector<double> work(values);
    auto at = [&](double q) {
        // The rank is truncated, without interpolation: 101 values at q = 0.25 pick sorted
        // position 25.
        const std::size_t i = std::min(
            static_cast<std::size_t>(q * static_cast<double>(work.size() - 1)), work.size() - 1);
        // nth_element reorders its range, hence the working copy. The second quantile may start
        // from the order the first one left, as the set of values is unchanged.
        std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(i), work.end());
        return work[i];
    };
    Window w{at(low), at(high)};
    // Constant data would give a zero-width window, and the renderers divide by that width.
    if (w.high <= w.low) w.high = w.low + 1.0;
    return w;
}

// The width is the row stride of the source, not of the result, which measures crop.width * zoom
// by crop.height * zoom. The crop must lie inside the source.
std::vector<unsigned char> RenderGray(const std::vector<double>& values, std::size_t width,
                                      Window window, Crop crop) {
    const std::size_t ow = crop.width * static_cast<std::size_t>(crop.zoom);
    const std::size_t oh = crop.height * static_cast<std::size_t>(crop.zoom);
    std::vector<unsigned char> out(ow * oh);
    for (std::size_t r = 0; r < oh; ++r)
        for (std::size_t c = 0; c < ow; ++c) {
            const std::size_t zoom = static_cast<std::size_t>(crop.zoom);
            // Integer division repeats each source pixel: at zoom 3, output columns 0 to 2 all
            // read column x0.
            const double v = values[(crop.y0 + r / zoom) * width + crop.x0 + c / zoom];
            const double t = (v - window.low) / (window.high - window.low);
            out[r * ow + c] =
                static_cast<unsigned char>(std::lround(255.0 * std::clamp(t, 0.0, 1.0)));
        }
    return out;
}

SpectrumPicture ComputeSpectrumPicture(ImageView image, std::size_t side) {
    const std::size_t W = image.width, H = image.height;
    std::vector<float> values(W * H);
    for (std::size_t i = 0; i < W * H; ++i) values[i] = static_cast<float>(image.pixels[i]);
    const HalfSpectrum s = Transform(values, W, H);
    SpectrumPicture p;
    // Rounded up so the longer side fits: 2048 bins with side 600 give factor 4 and 512 cells. The
    // side must not be zero.
    p.factor = std::max<std::size_t>(1, (std::max(W, H) + side - 1) / side);
    p.width = (W + p.factor - 1) / p.factor;
    p.height = (H + p.factor - 1) / p.factor;
    p.cells.assign(p.width * p.height, 0.0);
    // Centred: display column c shows frequency bin c - W/2, row r bin r - H/2.
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c) {
            const long long ky = static_cast<long long>(r) - static_cast<long long>(H / 2);
            const long long kx = static_cast<long long>(c) - static_cast<long long>(W / 2);
            // Adding 1 maps an empty bin to 0, which is also the cells' starting value, so the
            // maximum below is never biased.
            const double v = std::log10(1.0 + std::sqrt(s.Energy(ky, kx)));
            double& cell = p.cells[(r / p.factor) * p.width + c / p.factor];
            cell = std::max(cell, v);
        }
    return p;
}

Window SpectrumWindow(const SpectrumPicture& picture) {
    std::vector<double> rest;
    rest.reserve(picture.cells.size());
    const std::size_t centre = (picture.height / 2) * picture.width + picture.width / 2;
    for (std::size_t i = 0; i < picture.cells.size(); ++i)
        if (i != centre) rest.push_back(picture.cells[i]);
    // For 262143 remaining cells the upper quantile is position 262115, so the 27 cells ranked
    // above it may saturate.
    return QuantileWindow(rest, 0.01, 0.9999);
}

// Takes the size of the transformed image besides the picture, because marks are placed in bins
// first and only then divided by the factor.
std::vector<unsigned char> RenderSpectrum(const SpectrumPicture& picture, std::size_t imageWidth,
                                          std::size_t imageHeight, Window window,
                                          const std::vector<Mark>& marks) {
    const std::size_t ow = picture.width, oh = picture.height;
    std::vector<unsigned char> rgb(ow * oh * 3);
    for (std::size_t i = 0; i < ow * oh; ++i) {
        const double t =
            std::clamp((picture.cells[i] - window.low) / (window.high - window.low), 0.0, 1.0);
        const unsigned char g = static_cast<unsigned char>(std::lround(255.0 * t));
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = g;
    }
    const double radius = std::max(6.0, 0.025 * static_cast<double>(std::max(ow, oh)));
    const double factor = static_cast<double>(picture.factor);
    for (const Mark& m : marks)
        for (int sign = -1; sign <= 1; sign += 2) {
            // With fx = 0.4, 2048 columns and factor 4 the circles centre on cell columns 460.8
            // and, for sign -1, 51.2.
            const double cx = (static_cast<double>(imageWidth / 2) +
                               sign * m.fx * static_cast<double>(imageWidth)) /
                              factor;
            const double cy = (static_cast<double>(imageHeight / 2) +
                               sign * m.fy * static_cast<double>(imageHeight)) /
                              factor;
            // Half-degree steps keep neighbouring points less than a cell apart up to a radius of
            // about 114 cells, and three radii 0.75 apart thicken the ring.
            for (int k = 0; k < 720; ++k) {
                const double a = k * 3.14159265358979323846 / 360.0;
                for (double rr = radius; rr <= radius + 1.5; rr += 0.75) {
                    const long long x = std::llround(cx + rr * std::cos(a)),
                                    y = std::llround(cy + rr * std::sin(a));
                    // Points outside the picture are dropped one by one, so a circle near the
                    // border is drawn in part.
                    if (x < 0 || y < 0 || x >= static_cast<long long>(ow) ||
                        y >= static_cast<long long>(oh))
                        continue;
                    const std::size_t i =
                        3 * (static_cast<std::size_t>(y) * ow + static_cast<std::size_t>(x));
                    rgb[i] = 255;
                    rgb[i + 1] = 40;
                    rgb[i + 2] = 40;
                }
            }
        }
    return rgb;
}

}  // namespace quellmark_host
