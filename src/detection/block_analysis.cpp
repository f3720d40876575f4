// Spectral analysis of one square block: the centred magnitude spectrum of
// an n x n complex transform, damped at low frequencies by a radial weight,
// cut to the half r + c <= n - 1 of the point-symmetric plane, and the
// strongest remaining bin with its peak ratio. The detail variant analyses
// the block minus its halved-and-doubled copy.
//
// Precision: the transform, magnitudes, weights, the running sum and the
// ratio are single precision. Pixel sums of the halving, the doubling and the
// detail subtraction are 64-bit, so extreme int pixels cannot overflow; the
// detail layer stays 64-bit up to its conversion to float.
#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "detection/detection.h"

namespace quellmark {
namespace {

constexpr unsigned kPlanFlags = FFTW_ESTIMATE;

// Transform of the modulated samples into plane (n x n magnitudes). The plan
// is made before the input is filled; the estimate flag leaves the arrays
// alone while planning.
struct FftwFree {
    void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
using FftwArray = std::unique_ptr<fftwf_complex, FftwFree>;

// An FFTW array of `cells` complex values; std::bad_alloc (caught at the
// library's entry points) when there is no memory for it.
FftwArray ObtainComplex(size_t cells) {
    FftwArray a(static_cast<fftwf_complex*>(fftwf_malloc(cells * sizeof(fftwf_complex))));
    if (!a) throw std::bad_alloc();
    return a;
}

template <typename Sample>
void CentredMagnitudes(const Sample* samples, int n, float* plane) {
    const size_t side = static_cast<size_t>(n);
    const size_t cells = side * side;
    const FftwArray inArray = ObtainComplex(cells);
    const FftwArray outArray = ObtainComplex(cells);
    fftwf_complex* in = inArray.get();
    fftwf_complex* out = outArray.get();
    fftwf_plan plan = fftwf_plan_dft_2d(n, n, in, out, FFTW_FORWARD, kPlanFlags);
    if (plan == nullptr) throw std::bad_alloc();
    // (-1)^(r + c) moves zero frequency to (n/2, n/2). Negating after the
    // conversion is exact and needs no int negation (INT_MIN).
    for (size_t r = 0; r < side; ++r) {
        for (size_t c = 0; c < side; ++c) {
            const size_t k = r * side + c;
            const float v = static_cast<float>(samples[k]);
            in[k][0] = ((r + c) & 1) ? -v : v;
            in[k][1] = 0.0f;
        }
    }
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    for (size_t k = 0; k < cells; ++k) {
        const float re = out[k][0];
        const float im = out[k][1];
        plane[k] = std::sqrt(re * re + im * im);
    }
}

template <typename Sample>
float AnalyzeSamples(const Sample* samples, int n, float* plane, float* x, float* y) {
    CentredMagnitudes(samples, n, plane);
    std::vector<float> weights(static_cast<size_t>(n / 2) + 1);
    BuildRadialWeights(n, weights.data());
    WeightAndCutHalfPlane(plane, n, weights.data());
    weights = std::vector<float>();
    return FindPeakAndRatio(plane, n, x, y);
}

}  // namespace

void BuildRadialWeights(int n, float* weights) {
    // The variance n^2 / 512 in floating point: exact for the powers of two
    // used here, and not truncated to 0 for small n.
    const double variance = static_cast<double>(n) * static_cast<double>(n) / 512.0;
    const int half = n / 2;
    for (int j = 0; j <= half; ++j) {
        const double jj = static_cast<double>(j) * static_cast<double>(j);
        weights[j] = static_cast<float>(1.0 - std::exp(-0.5 * jj / variance));
    }
}

void WeightAndCutHalfPlane(float* plane, int n, const float* weights) {
    const ptrdiff_t side = n;
    const ptrdiff_t half = n / 2;
    for (ptrdiff_t r = 0; r < side; ++r) {
        float* row = plane + r * side;
        const ptrdiff_t kept = side - r;  // cells c = 0 .. n - r - 1
        const ptrdiff_t dr = r - half;
        for (ptrdiff_t c = 0; c < kept; ++c) {
            const ptrdiff_t dc = c - half;
            ptrdiff_t j = static_cast<ptrdiff_t>(std::sqrt(static_cast<double>(dr * dr + dc * dc)));
            if (j > half) j = half;
            row[c] = row[c] * weights[j];
        }
        for (ptrdiff_t c = kept; c < side; ++c) row[c] = 0.0f;
    }
}

float FindPeakAndRatio(const float* plane, int n, float* x, float* y) {
    const size_t side = static_cast<size_t>(n);
    const size_t cells = side * side;
    float max = 0.0f;
    size_t peak = (side / 2) * side + side / 2;
    float sum = 0.0f;
    for (size_t k = 0; k < cells; ++k) {
        if (plane[k] > max) {  // strictly: the first of equal maxima stays
            max = plane[k];
            peak = k;
        }
        sum += plane[k];
    }
    const float mean = sum / static_cast<float>(cells);
    const float halfSide = static_cast<float>(n / 2);
    *x = static_cast<float>(peak % side) / halfSide;
    *y = static_cast<float>(peak / side) / halfSide;
    return (max + 1.0f) / (mean + 1.0f);
}

float AnalyzeBlockSpectrum(const int* block, int n, float* plane, float* x, float* y) {
    return AnalyzeSamples(block, n, plane, x, y);
}

float AnalyzeDetailSpectrum(const int* block, int n, float* plane, float* x, float* y) {
    const size_t side = static_cast<size_t>(n);
    const size_t cells = side * side;
    const size_t halfSide = side / 2;
    std::vector<int64_t> detail(cells);
    {
        std::vector<int> halved(halfSide * halfSide);
        std::vector<int> doubled(cells);
        Halve2x2(block, halved.data(), n, n);
        Double2x(halved.data(), doubled.data(), n / 2, n / 2, n, n);
        for (size_t k = 0; k < cells; ++k) {
            detail[k] = static_cast<int64_t>(block[k]) - static_cast<int64_t>(doubled[k]);
        }
    }
    return AnalyzeSamples(detail.data(), n, plane, x, y);
}

int Halve2x2(const int* source, int* destination, int sourceWidth, int sourceHeight) {
    const ptrdiff_t w = sourceWidth;
    const ptrdiff_t h = sourceHeight;
    int* out = destination;
    for (ptrdiff_t i = 0; i < h; i += 2) {
        const int* top = source + i * w;
        const int* bottom = (i + 1 < h) ? top + w : top;  // odd height: last row with itself
        ptrdiff_t j = 0;
        for (; j + 1 < w; j += 2) {
            const int64_t sum =
                static_cast<int64_t>(top[j]) + top[j + 1] + bottom[j] + bottom[j + 1];
            *out++ = static_cast<int>(sum / 4);
        }
        if (j < w) {  // odd width: the last column alone
            const int64_t sum = static_cast<int64_t>(top[j]) + bottom[j];
            *out++ = static_cast<int>(sum / 2);
        }
    }
    return 1;
}

namespace {

// The neighbour on the far side of a destination sample's own source sample:
// 0 for the first, own + 1 for odd, own - 1 for even; the edge sample itself
// past the end of the source.
ptrdiff_t NeighbourIndex(ptrdiff_t i, ptrdiff_t sourceLength) {
    const ptrdiff_t own = i / 2;
    ptrdiff_t neighbour;
    if (i == 0) {
        neighbour = 0;
    } else if (i % 2 == 1) {
        neighbour = own + 1;
    } else {
        neighbour = own - 1;
    }
    return neighbour >= sourceLength ? own : neighbour;
}

}  // namespace

int Double2x(const int* source, int* destination, int sourceWidth, int sourceHeight,
             int destinationWidth, int destinationHeight) {
    const ptrdiff_t sw = sourceWidth;
    const ptrdiff_t sh = sourceHeight;
    const ptrdiff_t dw = destinationWidth;
    const ptrdiff_t dh = destinationHeight;
    for (ptrdiff_t i = 0; i < dh; ++i) {
        const int* own = source + (i / 2) * sw;
        const int* next = source + NeighbourIndex(i, sh) * sw;
        int* out = destination + i * dw;
        for (ptrdiff_t j = 0; j < dw; ++j) {
            const ptrdiff_t cj = j / 2;
            const ptrdiff_t cn = NeighbourIndex(j, sw);
            const int64_t sum = 9 * static_cast<int64_t>(own[cj]) +
                                3 * static_cast<int64_t>(own[cn]) +
                                3 * static_cast<int64_t>(next[cj]) + static_cast<int64_t>(next[cn]);
            out[j] = static_cast<int>(sum / 16);
        }
    }
    return 1;
}

}  // namespace quellmark
