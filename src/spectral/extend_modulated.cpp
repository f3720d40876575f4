// The padded, modulated frame: the image extended to the frame lengths by
// repeating its last column to the right and its last row downward, every
// cell multiplied by the checkerboard sign (-1)^(r + c) counted from the
// top-left pixel, so that zero frequency lands in the middle of the spectrum.
//
// The sign is applied after the int -> float conversion. Negating a float is
// exact, so this equals converting the signed int wherever that int exists,
// and it also works for a pixel of INT_MIN, whose negation has no int.
#include "spectral/spectral.h"

#include <cassert>
#include <cstddef>

namespace quellmark {

void ExtendModulated(const int* image, int width, int height, float* frame,
                     int wp, int hp) {
    assert(wp >= width && width >= 1 && hp >= height && height >= 1);
    const size_t w = static_cast<size_t>(width);
    const size_t stride = static_cast<size_t>(wp);
    for (size_t r = 0; r < static_cast<size_t>(height); ++r) {
        const int* src = image + r * w;
        float* dst = frame + r * stride;
        // Image area and right extension, each cell under its own sign.
        for (size_t c = 0; c < w; ++c) {
            const float v = static_cast<float>(src[c]);
            dst[c] = ((r + c) & 1) ? -v : v;
        }
        const float last = static_cast<float>(src[w - 1]);
        for (size_t c = w; c < stride; ++c) {
            dst[c] = ((r + c) & 1) ? -last : last;
        }
    }
    // Bottom extension: each row repeats the one above under the opposite
    // sign, which is its own sign; rows are final before they are read.
    for (size_t r = static_cast<size_t>(height); r < static_cast<size_t>(hp); ++r) {
        const float* above = frame + (r - 1) * stride;
        float* dst = frame + r * stride;
        for (size_t c = 0; c < stride; ++c) dst[c] = -above[c];
    }
}

}  // namespace quellmark
