// Central-window detection: one large window from the middle of the image
// (side 1024 / 2^level), clipped to half the mean magnitude of the image's
// middle, is analysed as one block; its strongest bin is the grid peak if it
// is a sharp peak (at most 10 connected bright cells), lies in the middle band
// (period 4 to 8 pixels, ends included) and points along a spectral axis.
//
// Precision: the mean magnitude, the clip level, the plane and the peak
// position are single precision; the distance floor and orientation bounds
// are single-precision constants. The bright region is marked with an
// explicit stack, so no recursion depth depends on the data.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "detection/detection.h"
#include "records.h"

namespace quellmark {
namespace {

constexpr int kFullWindow = 1024;
constexpr int kMaxLevel = 10;           // window side 1 at level 10, 0 above
constexpr int kMinWindow = 2;           // the analysis needs an even side >= 2
constexpr float kClipMeanAbove = 6.0f;  // no clipping for a mean of 6 or less
constexpr int kMaxRegion = 10;          // a sharp peak has at most 10 cells
constexpr int kMaxBrightLimit = 1000;   // bright-cell limit: min(cells/100, 1000)
constexpr int kBrightLimitDivisor = 100;

constexpr int kBright = 1;
constexpr int kFrame = -1;
constexpr int kMarked = 2;

// Running maximum from 0, strictly greater replaces: the first of equal
// maxima wins and the start position stays when nothing is positive.
size_t FindMaximum(const float* plane, size_t cells, size_t start, float* max) {
    float best = 0.0f;
    size_t at = start;
    for (size_t k = 0; k < cells; ++k) {
        if (plane[k] > best) {
            best = plane[k];
            at = k;
        }
    }
    *max = best;
    return at;
}

struct Look {
    size_t peak;     // index of the maximum
    int bright;      // number of cells above half the maximum
    int region;      // marked cells around the maximum (0 when not marked)
    bool tooBright;  // bright >= limit: no region was marked
};

// One measurement of the plane: maximum, bright mask with its frame, and the
// region around the maximum unless too many cells are bright.
Look MeasureOnce(const float* plane, int columns, int rows, size_t start, std::vector<int>& mask) {
    const size_t cols = static_cast<size_t>(columns);
    const size_t rws = static_cast<size_t>(rows);
    const size_t cells = cols * rws;
    Look look{};
    float max = 0.0f;
    look.peak = FindMaximum(plane, cells, start, &max);
    const float half = max / 2.0f;
    for (size_t k = 0; k < cells; ++k) {
        mask[k] = plane[k] > half ? kBright : 0;
        look.bright += mask[k];
    }
    // The frame comes after the counting: bright frame cells still count.
    for (size_t c = 0; c < cols; ++c) {
        mask[c] = kFrame;
        mask[(rws - 1) * cols + c] = kFrame;
    }
    for (size_t r = 0; r < rws; ++r) {
        mask[r * cols] = kFrame;
        mask[r * cols + cols - 1] = kFrame;
    }
    const size_t hundredth = cells / kBrightLimitDivisor;
    const int limit = hundredth < static_cast<size_t>(kMaxBrightLimit) ? static_cast<int>(hundredth)
                                                                       : kMaxBrightLimit;
    if (look.bright >= limit) {
        look.tooBright = true;
        return look;
    }
    MarkConnected(mask.data(), static_cast<int>(look.peak % cols),
                  static_cast<int>(look.peak / cols), columns);
    for (size_t k = 0; k < cells; ++k) look.region += (mask[k] == kMarked);
    return look;
}

int SignOf(int value) {
    if (value > 0) return 1;
    if (value < 0) return -1;
    return 0;
}

}  // namespace

int CentralWindowSide(int level) {
    if (level <= 0) return kFullWindow;
    if (level > kMaxLevel) return 0;
    float power = 1.0f;
    for (int i = 0; i < level; ++i) power *= 2.0f;
    return static_cast<int>(static_cast<float>(kFullWindow) / power);
}

float CentralMeanMagnitude(int width, int height, const int* image) {
    const ptrdiff_t w = width;
    const ptrdiff_t h = height;
    float sum = 0.0f;
    for (ptrdiff_t r = h / 6; r < h - h / 6; ++r) {
        const int* row = image + r * w;
        for (ptrdiff_t c = w / 6; c < w - w / 6; ++c) {
            // |v| in 64 bits: INT_MIN has no int magnitude.
            const int64_t v = row[c];
            sum += static_cast<float>(v < 0 ? -v : v);
        }
    }
    const int64_t divisor = static_cast<int64_t>(width) * height * 4 / 9;
    return sum / static_cast<float>(divisor);
}

void CopyCentralWindow(const int* image, int width, int height, int n, float mean, int* window) {
    const ptrdiff_t side = n;
    const ptrdiff_t top = height / 2 - n / 2;
    const ptrdiff_t left = width / 2 - n / 2;
    const bool clip = mean > kClipMeanAbove;
    const float half = mean / 2.0f;
    for (ptrdiff_t i = 0; i < side; ++i) {
        const int* src = image + (top + i) * static_cast<ptrdiff_t>(width) + left;
        int* dst = window + i * side;
        for (ptrdiff_t j = 0; j < side; ++j) {
            const int v = src[j];
            const int64_t magnitude = v < 0 ? -static_cast<int64_t>(v) : v;
            if (clip && static_cast<float>(magnitude) > half) {
                // |trunc(+-mean / 2)| <= |v|, so it fits an int.
                dst[j] = static_cast<int>(static_cast<float>(SignOf(v)) * half);
            } else {
                dst[j] = v;
            }
        }
    }
}

bool DetectCentralPeak(int level, int width, int height, const int* image, float* x, float* y) {
    const int n = CentralWindowSide(level);
    if (n < kMinWindow) return false;
    if (width < n + 1 || height < n + 1) return false;

    const float mean = CentralMeanMagnitude(width, height, image);
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(n);
    int region;
    {
        std::vector<int> window(cells);
        std::vector<float> plane(cells, 0.0f);
        CopyCentralWindow(image, width, height, n, mean, window.data());
        float ignoredX = 1.0f;
        float ignoredY = 1.0f;
        AnalyzeBlockSpectrum(window.data(), n, plane.data(), &ignoredX, &ignoredY);
        region = MeasurePeakRegion(plane.data(), n, n, x, y);
    }

    float d = PeakDistance(*x, *y);
    if (d < kDetectionDistanceFloor) d = kDetectionDistanceFloor;
    const float m = std::fabs(1.0f - *y) / d;
    if (region > kMaxRegion) return false;
    // The mid band and the axis test, every bound included.
    if (d < kMidBandDistanceLow || d > kMidBandDistanceHigh) return false;
    return m <= kNearRowMeasure || m >= kNearColumnMeasure;
}

int MeasurePeakRegion(float* plane, int columns, int rows, float* x, float* y) {
    const size_t cols = static_cast<size_t>(columns);
    const size_t rws = static_cast<size_t>(rows);
    const size_t cells = cols * rws;
    std::vector<int> mask(cells);

    Look look = MeasureOnce(plane, columns, rows, (rws / 2) * cols + cols / 2, mask);
    int result = look.tooBright ? look.bright : look.region;
    if (!look.tooBright && look.region > kMaxRegion) {
        // No sharp peak: clear the region and its point mirror, then measure
        // the next maximum once more, starting from the position found.
        for (size_t k = 0; k < cells; ++k) {
            if (mask[k] != kMarked) continue;
            const size_t r = k / cols;
            const size_t c = k % cols;
            plane[k] = 0.0f;
            plane[(rws - r) * cols + (cols - c)] = 0.0f;
        }
        look = MeasureOnce(plane, columns, rows, look.peak, mask);
        result = look.tooBright ? look.bright : look.region;
    }

    *x = static_cast<float>(look.peak % cols) / static_cast<float>(columns / 2);
    *y = static_cast<float>(look.peak / cols) / static_cast<float>(rows / 2);
    return result;
}

void MarkConnected(int* mask, int column, int row, int columns) {
    const ptrdiff_t stride = columns;
    const ptrdiff_t start = static_cast<ptrdiff_t>(row) * stride + column;
    if (mask[start] != kBright) return;
    const ptrdiff_t neighbours[8] = {-stride - 1, -stride,    -stride + 1, -1,
                                     1,           stride - 1, stride,      stride + 1};
    std::vector<ptrdiff_t> stack;
    mask[start] = kMarked;
    stack.push_back(start);
    while (!stack.empty()) {
        const ptrdiff_t k = stack.back();
        stack.pop_back();
        for (ptrdiff_t offset : neighbours) {
            const ptrdiff_t next = k + offset;
            if (mask[next] == kBright) {
                mask[next] = kMarked;
                stack.push_back(next);
            }
        }
    }
}

}  // namespace quellmark
