// Laplacian pyramid in integers: separable 5-tap binomial reduce and the
// matching expand (even outputs (1 6 1) / 8, odd outputs (1 1) / 2 per axis).
// Sums are 64-bit; results rounded half away from zero and saturated to int.
//
// Speed without changing a bit: every output row is formed from a handful of
// horizontally filtered source rows (five for the reduce, up to three for the
// expand), which each thread keeps in a small ring of row buffers reused from
// row to row, instead of a whole 64-bit intermediate plane per level. The
// mirrored border is read from index tables made once per axis, so the
// interior loops have no branch per tap. Bands of output rows run on as many
// threads as the process may use (at most 16); each output value is the same sum
// of the same integers whichever thread forms it, so the result does not
// depend on the thread count. The expand is fused with the subtraction
// (building) or the addition (rebuilding), in place: band k takes over the
// pixels of G_k, and the rebuilt image those of band 0.
#include "host/pyramid.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "threads/threads.h"

namespace quellmark_host {
namespace {

constexpr int kMaxThreads = 16;
constexpr std::ptrdiff_t kMinRowsPerBand = 32;

// Mirror index into 0 .. n-1 without repeating the edge: -1 -> 1, n -> n-2.
std::ptrdiff_t Mirror(std::ptrdiff_t i, std::ptrdiff_t n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
    }
    return i;
}

// Mirror(v, n) for every v in [first, last], made once per axis.
class MirrorTable {
public:
    MirrorTable(std::ptrdiff_t first, std::ptrdiff_t last, std::ptrdiff_t n) : first_(first) {
        index_.resize(static_cast<std::size_t>(last - first + 1));
        for (std::ptrdiff_t v = first; v <= last; ++v)
            index_[static_cast<std::size_t>(v - first)] = Mirror(v, n);
    }
    std::ptrdiff_t operator()(std::ptrdiff_t v) const {
        return index_[static_cast<std::size_t>(v - first_)];
    }

private:
    std::ptrdiff_t first_;
    std::vector<std::ptrdiff_t> index_;
};

// value / divisor rounded half away from zero, saturated to int.
int RoundedDivide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t half = divisor / 2;
    const std::int64_t q = value >= 0 ? (value + half) / divisor : -((-value + half) / divisor);
    if (q > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (q < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(q);
}

int SaturatedSum(int a, int b) {
    const std::int64_t v = static_cast<std::int64_t>(a) + b;
    return v > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
           : v < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                 : static_cast<int>(v);
}

// kernel(begin, end) over bands of the rows 0 .. rows - 1 on the core's
// row-band team, one band per thread, as many threads as the process may use
// (its affinity mask and CPU quota), at most 16, and no band under 32 rows.
template <typename Kernel>
void ForEachRowBand(std::ptrdiff_t rows, const Kernel& kernel) {
    const std::ptrdiff_t threads =
        std::min<std::ptrdiff_t>(quellmark::ProcessorsUpTo(kMaxThreads), rows / kMinRowsPerBand);
    if (threads <= 1) {
        kernel(std::ptrdiff_t{0}, rows);
        return;
    }
    quellmark::StageTeam team(static_cast<int>(threads));
    team.ForEachRowBand(rows, kernel);
}

// A ring of `slots` row buffers of 64-bit sums, each tagged with the source
// row it holds. The rows one output row needs are `slots` consecutive
// mirrored positions, which lie within `slots` consecutive rows, so distinct
// rows never share a slot.
class RowRing {
public:
    RowRing(std::size_t slots, std::size_t width)
        : width_(width), sums_(slots * width), tags_(slots, -1) {}

    // The sums of source row `row`, formed by fill(row, buffer) when absent.
    template <typename Fill>
    const std::int64_t* Row(std::ptrdiff_t row, const Fill& fill) {
        const std::size_t slot = static_cast<std::size_t>(row) % tags_.size();
        std::int64_t* buffer = sums_.data() + slot * width_;
        if (tags_[slot] != row) {
            fill(row, buffer);
            tags_[slot] = row;
        }
        return buffer;
    }

private:
    std::size_t width_;
    std::vector<std::int64_t> sums_;
    std::vector<std::ptrdiff_t> tags_;
};

constexpr std::int64_t kTaps[5] = {1, 4, 6, 4, 1};

// The horizontal half of the reduce: [1 4 6 4 1] at the kept columns
// (scale 16), of one source row of w samples into ow sums.
void ReduceRowAcross(const int* src, std::ptrdiff_t w, std::ptrdiff_t ow, const MirrorTable& mirror,
                     std::int64_t* dst) {
    // Columns whose taps 2c - 2 .. 2c + 2 all lie inside the row.
    const std::ptrdiff_t interiorBegin = std::min<std::ptrdiff_t>(1, ow);
    const std::ptrdiff_t interiorEnd = std::max(interiorBegin, std::min(ow, (w - 3) / 2 + 1));
    auto edge = [&](std::ptrdiff_t c) {
        std::int64_t sum = 0;
        for (int t = 0; t < 5; ++t) sum += kTaps[t] * src[mirror(2 * c + t - 2)];
        dst[c] = sum;
    };
    for (std::ptrdiff_t c = 0; c < interiorBegin; ++c) edge(c);
    for (std::ptrdiff_t c = interiorBegin; c < interiorEnd; ++c) {
        const int* s = src + 2 * c - 2;
        dst[c] = static_cast<std::int64_t>(s[0]) + 4 * static_cast<std::int64_t>(s[1]) +
                 6 * static_cast<std::int64_t>(s[2]) + 4 * static_cast<std::int64_t>(s[3]) +
                 static_cast<std::int64_t>(s[4]);
    }
    for (std::ptrdiff_t c = interiorEnd; c < ow; ++c) edge(c);
}

// The horizontal half of the expand, of one source row of sw samples into w
// sums (scale 8): even columns (1 6 1) around column c / 2, odd ones (4 4)
// on columns c / 2 and c / 2 + 1.
void ExpandRowAcross(const int* src, std::ptrdiff_t sw, std::ptrdiff_t w, const MirrorTable& mirror,
                     std::int64_t* dst) {
    // Columns whose source samples all lie inside the row: c / 2 - 1 >= 0
    // and c / 2 + 1 <= sw - 1.
    const std::ptrdiff_t interiorBegin = std::min<std::ptrdiff_t>(2, w);
    const std::ptrdiff_t interiorEnd = std::max(interiorBegin, std::min(w, 2 * (sw - 1)));
    auto edge = [&](std::ptrdiff_t c) {
        const std::ptrdiff_t i = c / 2;
        if (c % 2 == 0) {
            dst[c] = static_cast<std::int64_t>(src[mirror(i - 1)]) +
                     6 * static_cast<std::int64_t>(src[mirror(i)]) +
                     static_cast<std::int64_t>(src[mirror(i + 1)]);
        } else {
            dst[c] = 4 * static_cast<std::int64_t>(src[mirror(i)]) +
                     4 * static_cast<std::int64_t>(src[mirror(i + 1)]);
        }
    };
    for (std::ptrdiff_t c = 0; c < interiorBegin; ++c) edge(c);
    for (std::ptrdiff_t c = interiorBegin; c < interiorEnd; ++c) {
        const std::ptrdiff_t i = c / 2;
        if (c % 2 == 0) {
            dst[c] = static_cast<std::int64_t>(src[i - 1]) + 6 * static_cast<std::int64_t>(src[i]) +
                     static_cast<std::int64_t>(src[i + 1]);
        } else {
            dst[c] =
                4 * static_cast<std::int64_t>(src[i]) + 4 * static_cast<std::int64_t>(src[i + 1]);
        }
    }
    for (std::ptrdiff_t c = interiorEnd; c < w; ++c) edge(c);
}

// Calls store(r, c, value) with every value of Expand(source) on the rows of
// a width x height plane, over bands of rows.
template <typename Store>
void ExpandInto(const Plane& source, std::ptrdiff_t w, std::ptrdiff_t h, const Store& store) {
    const std::ptrdiff_t sw = static_cast<std::ptrdiff_t>(source.width);
    const std::ptrdiff_t sh = static_cast<std::ptrdiff_t>(source.height);
    const MirrorTable columns(-1, w / 2 + 1, sw);
    const MirrorTable rows(-1, h / 2 + 1, sh);
    const int* pixels = source.pixels.data();
    ForEachRowBand(h, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        RowRing ring(3, static_cast<std::size_t>(w));
        auto fill = [&](std::ptrdiff_t row, std::int64_t* buffer) {
            ExpandRowAcross(pixels + row * sw, sw, w, columns, buffer);
        };
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
            const std::ptrdiff_t i = r / 2;
            if (r % 2 == 0) {
                const std::int64_t* a = ring.Row(rows(i - 1), fill);
                const std::int64_t* b = ring.Row(rows(i), fill);
                const std::int64_t* d = ring.Row(rows(i + 1), fill);
                for (std::ptrdiff_t c = 0; c < w; ++c)
                    store(r, c, RoundedDivide(a[c] + 6 * b[c] + d[c], 64));
            } else {
                const std::int64_t* a = ring.Row(rows(i), fill);
                const std::int64_t* b = ring.Row(rows(i + 1), fill);
                for (std::ptrdiff_t c = 0; c < w; ++c)
                    store(r, c, RoundedDivide(4 * a[c] + 4 * b[c], 64));
            }
        }
    });
}

}  // namespace

Plane Reduce(const Plane& source) {
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(source.width);
    const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(source.height);
    const std::ptrdiff_t ow = (w + 1) / 2, oh = (h + 1) / 2;
    Plane out;
    out.width = static_cast<std::size_t>(ow);
    out.height = static_cast<std::size_t>(oh);
    out.pixels.resize(out.width * out.height);
    const MirrorTable columns(-2, 2 * ow + 2, w);
    const MirrorTable rows(-2, 2 * oh + 2, h);
    const int* pixels = source.pixels.data();
    int* result = out.pixels.data();
    ForEachRowBand(oh, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        RowRing ring(5, static_cast<std::size_t>(ow));
        auto fill = [&](std::ptrdiff_t row, std::int64_t* buffer) {
            ReduceRowAcross(pixels + row * w, w, ow, columns, buffer);
        };
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
            const std::int64_t* t[5];
            for (int k = 0; k < 5; ++k) t[k] = ring.Row(rows(2 * r + k - 2), fill);
            int* dst = result + r * ow;
            for (std::ptrdiff_t c = 0; c < ow; ++c) {
                const std::int64_t sum =
                    t[0][c] + 4 * t[1][c] + 6 * t[2][c] + 4 * t[3][c] + t[4][c];
                dst[c] = RoundedDivide(sum, 256);
            }
        }
    });
    return out;
}

Plane Expand(const Plane& source, std::size_t width, std::size_t height) {
    Plane out;
    out.width = width;
    out.height = height;
    out.pixels.resize(width * height);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width);
    int* result = out.pixels.data();
    ExpandInto(source, w, static_cast<std::ptrdiff_t>(height),
               [result, w](std::ptrdiff_t r, std::ptrdiff_t c, int v) { result[r * w + c] = v; });
    return out;
}

Plane SplitLevel(Plane& image) {
    Plane low = Reduce(image);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(image.width);
    int* pixels = image.pixels.data();
    // The band in place of G_k; the int conversion wraps as it always has.
    ExpandInto(low, w, static_cast<std::ptrdiff_t>(image.height),
               [pixels, w](std::ptrdiff_t r, std::ptrdiff_t c, int up) {
                   int& v = pixels[r * w + c];
                   v = static_cast<int>(static_cast<std::int64_t>(v) - up);
               });
    return low;
}

Pyramid BuildPyramid(Plane image, int levels) {
    Pyramid pyramid;
    Plane current = std::move(image);
    for (int k = 0; k < levels; ++k) {
        Plane low = SplitLevel(current);
        pyramid.bands.push_back(std::move(current));
        current = std::move(low);
    }
    pyramid.residual = std::move(current);
    return pyramid;
}

Plane Reconstruct(Pyramid pyramid) {
    Plane current = std::move(pyramid.residual);
    for (std::size_t k = pyramid.bands.size(); k-- > 0;) {
        Plane& band = pyramid.bands[k];
        const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(band.width);
        int* pixels = band.pixels.data();
        ExpandInto(current, w, static_cast<std::ptrdiff_t>(band.height),
                   [pixels, w](std::ptrdiff_t r, std::ptrdiff_t c, int up) {
                       int& v = pixels[r * w + c];
                       v = SaturatedSum(up, v);
                   });
        current = std::move(band);
    }
    return current;
}

}  // namespace quellmark_host
