// The padded, modulated frame: the image extended to the frame lengths by
// repeating its last column to the right and its last row downward, every
// cell multiplied by the checkerboard sign (-1)^(r + c) counted from the
// top-left pixel, so that zero frequency lands in the middle of the spectrum.
//
// The sign is applied after the int -> float conversion. Negating a float is
// exact, so this equals converting the signed int wherever that int exists,
// and it also works for a pixel of INT_MIN, whose negation has no int.
//
// A row below the image repeats the row above under the opposite sign, which
// is its own sign; by induction it is the last image row, extended, under its
// own sign. Each row is therefore formed from the image alone, so any set of
// rows can be filled independently of the others (the pass fills bands of
// rows on several threads) with the same bits.
#include "spectral/spectral.h"

#include <cassert>
#include <cstddef>

namespace quellmark {

void ExtendModulatedRows(const int* image, int width, int height, float* frame, int wp, int hp,
                         std::ptrdiff_t rowBegin, std::ptrdiff_t rowEnd) {
    assert(wp >= width && width >= 1 && hp >= height && height >= 1);
    assert(0 <= rowBegin && rowBegin <= rowEnd && rowEnd <= hp);
    (void)hp;
    const size_t w = static_cast<size_t>(width);
    const size_t stride = static_cast<size_t>(wp);
    const size_t lastRow = static_cast<size_t>(height) - 1;
    for (size_t r = static_cast<size_t>(rowBegin); r < static_cast<size_t>(rowEnd); ++r) {
        const int* src = image + (r < lastRow ? r : lastRow) * w;
        float* dst = frame + r * stride;
        // Image area (or the last image row) and right extension, each cell
        // under its own sign: + on even r + c, - on odd.
        const size_t odd = r & 1;
        for (size_t c = 0; c < w; ++c) {
            const float v = static_cast<float>(src[c]);
            dst[c] = ((c & 1) != odd) ? -v : v;
        }
        const float last = static_cast<float>(src[w - 1]);
        for (size_t c = w; c < stride; ++c) {
            dst[c] = ((c & 1) != odd) ? -last : last;
        }
    }
}

}  // namespace quellmark
