// Synthetic radiograph: a bright, smoothly falling exposure field with a few
// soft "anatomical" structures, vertical grid lines of period 2.5 pixels
// (cosine, amplitude 300) and uniform noise from a fixed-seed xorshift
// generator. Values are rounded and clamped to 0 .. 65535.
#include "synthetic_radiograph.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quellmark_bench {

std::vector<int> MakeRadiograph(int width, int height) {
    std::vector<int> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    const double pi = 3.14159265358979323846;
    const double cx = 0.5 * width;
    const double cy = 0.45 * height;
    const double spread = 0.35 * (width < height ? width : height);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (ptrdiff_t r = 0; r < height; ++r) {
        for (ptrdiff_t c = 0; c < width; ++c) {
            const double dx = static_cast<double>(c) - cx;
            const double dy = static_cast<double>(r) - cy;
            double v = 12000.0 + 24000.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * spread * spread));
            v += 2500.0 * std::sin(2.0 * pi * c / (width / 3.0)) *
                 std::cos(2.0 * pi * r / (height / 4.0));
            v += 300.0 * std::cos(2.0 * pi * 0.4 * static_cast<double>(c));
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v += static_cast<double>(state % 201) - 100.0;
            const double rounded = std::floor(v + 0.5);
            image[static_cast<size_t>(r * width + c)] =
                static_cast<int>(rounded < 0.0 ? 0.0 : (rounded > 65535.0 ? 65535.0 : rounded));
        }
    }
    return image;
}

}  // namespace quellmark_bench
