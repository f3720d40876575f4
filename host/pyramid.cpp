// Laplacian pyramid in integers: separable 5-tap binomial reduce and the
// matching expand (even outputs (1 6 1) / 8, odd outputs (1 1) / 2 per axis).
// Sums are 64-bit; results rounded half away from zero and saturated to int.
#include "host/pyramid.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace quellmark_host {
namespace {

// Mirror index into 0 .. n-1 without repeating the edge: -1 -> 1, n -> n-2.
std::ptrdiff_t Mirror(std::ptrdiff_t i, std::ptrdiff_t n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
    }
    return i;
}

// value / divisor rounded half away from zero, saturated to int.
int RoundedDivide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t half = divisor / 2;
    const std::int64_t q = value >= 0 ? (value + half) / divisor : -((-value + half) / divisor);
    if (q > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (q < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(q);
}

constexpr std::int64_t kTaps[5] = {1, 4, 6, 4, 1};

}  // namespace

Plane Reduce(const Plane& source) {
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(source.width);
    const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(source.height);
    const std::ptrdiff_t ow = (w + 1) / 2, oh = (h + 1) / 2;
    // Horizontal pass at the kept columns, kept in 64 bits (scale 16).
    std::vector<std::int64_t> rows(static_cast<std::size_t>(ow * h));
    for (std::ptrdiff_t r = 0; r < h; ++r)
        for (std::ptrdiff_t c = 0; c < ow; ++c) {
            std::int64_t sum = 0;
            for (int t = 0; t < 5; ++t)
                sum += kTaps[t] * source.pixels[static_cast<std::size_t>(r * w + Mirror(2 * c + t - 2, w))];
            rows[static_cast<std::size_t>(r * ow + c)] = sum;
        }
    Plane out;
    out.width = static_cast<std::size_t>(ow);
    out.height = static_cast<std::size_t>(oh);
    out.pixels.resize(out.width * out.height);
    for (std::ptrdiff_t r = 0; r < oh; ++r)
        for (std::ptrdiff_t c = 0; c < ow; ++c) {
            std::int64_t sum = 0;
            for (int t = 0; t < 5; ++t) sum += kTaps[t] * rows[static_cast<std::size_t>(Mirror(2 * r + t - 2, h) * ow + c)];
            out.pixels[static_cast<std::size_t>(r * ow + c)] = RoundedDivide(sum, 256);
        }
    return out;
}

Plane Expand(const Plane& source, std::size_t width, std::size_t height) {
    const std::ptrdiff_t sw = static_cast<std::ptrdiff_t>(source.width);
    const std::ptrdiff_t sh = static_cast<std::ptrdiff_t>(source.height);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width);
    const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(height);
    // Weights of one axis at output x, over source samples i-1, i, i+1 (x = 2i)
    // or i, i+1 (x = 2i + 1), all over 8.
    auto weights = [](std::ptrdiff_t x, std::ptrdiff_t* first, std::int64_t* wts) {
        if (x % 2 == 0) {
            *first = x / 2 - 1;
            wts[0] = 1; wts[1] = 6; wts[2] = 1;
        } else {
            *first = x / 2;
            wts[0] = 4; wts[1] = 4; wts[2] = 0;
        }
    };
    std::vector<std::int64_t> rows(static_cast<std::size_t>(w * sh));
    for (std::ptrdiff_t r = 0; r < sh; ++r)
        for (std::ptrdiff_t c = 0; c < w; ++c) {
            std::ptrdiff_t first;
            std::int64_t wts[3];
            weights(c, &first, wts);
            std::int64_t sum = 0;
            for (int t = 0; t < 3; ++t)
                if (wts[t]) sum += wts[t] * source.pixels[static_cast<std::size_t>(r * sw + Mirror(first + t, sw))];
            rows[static_cast<std::size_t>(r * w + c)] = sum;
        }
    Plane out;
    out.width = width;
    out.height = height;
    out.pixels.resize(width * height);
    for (std::ptrdiff_t r = 0; r < h; ++r) {
        std::ptrdiff_t first;
        std::int64_t wts[3];
        weights(r, &first, wts);
        for (std::ptrdiff_t c = 0; c < w; ++c) {
            std::int64_t sum = 0;
            for (int t = 0; t < 3; ++t)
                if (wts[t]) sum += wts[t] * rows[static_cast<std::size_t>(Mirror(first + t, sh) * w + c)];
            out.pixels[static_cast<std::size_t>(r * w + c)] = RoundedDivide(sum, 64);
        }
    }
    return out;
}

Pyramid BuildPyramid(Plane image, int levels) {
    Pyramid pyramid;
    Plane current = std::move(image);
    for (int k = 0; k < levels; ++k) {
        Plane low = Reduce(current);
        const Plane up = Expand(low, current.width, current.height);
        for (std::size_t i = 0; i < current.pixels.size(); ++i)
            current.pixels[i] = static_cast<int>(static_cast<std::int64_t>(current.pixels[i]) - up.pixels[i]);
        pyramid.bands.push_back(std::move(current));
        current = std::move(low);
    }
    pyramid.residual = std::move(current);
    return pyramid;
}

Plane Reconstruct(Pyramid pyramid) {
    Plane current = pyramid.residual;
    for (std::size_t k = pyramid.bands.size(); k-- > 0;) {
        const Plane& band = pyramid.bands[k];
        Plane up = Expand(current, band.width, band.height);
        for (std::size_t i = 0; i < up.pixels.size(); ++i) {
            const std::int64_t v = static_cast<std::int64_t>(up.pixels[i]) + band.pixels[i];
            up.pixels[i] = v > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
                           : v < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                                 : static_cast<int>(v);
        }
        current = std::move(up);
    }
    return current;
}

}  // namespace quellmark_host
