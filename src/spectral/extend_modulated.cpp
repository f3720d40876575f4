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
#include <cstdint>
#include <cstring>

namespace quellmark {
namespace {

constexpr uint32_t kSignBit = 0x80000000u;

// v with its sign bit flipped where `mask` has it: the same bits as -v or v.
inline float Signed(float v, uint32_t mask) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= mask;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// One frame row: src's w pixels, then `last` up to the stride, the even
// columns under evenMask and the odd ones under the other sign. Written in
// pairs of columns with the sign as a bit mask, without a branch per cell,
// so that the conversion and the sign vectorise (the row loop was scalar);
// also built for AVX2 and AVX-512, chosen at load time.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void ExtendRow(const int* src, float* dst, size_t w, size_t stride, uint32_t evenMask) {
    const uint32_t oddMask = evenMask ^ kSignBit;
    size_t c = 0;
    for (; c + 1 < w; c += 2) {
        dst[c] = Signed(static_cast<float>(src[c]), evenMask);
        dst[c + 1] = Signed(static_cast<float>(src[c + 1]), oddMask);
    }
    if (c < w) {
        dst[c] = Signed(static_cast<float>(src[c]), evenMask);
        ++c;
    }
    const float last = static_cast<float>(src[w - 1]);
    const float lastEven = Signed(last, evenMask);
    const float lastOdd = Signed(last, oddMask);
    if (c < stride && (c & 1) != 0) {
        dst[c] = lastOdd;
        ++c;
    }
    for (; c + 1 < stride; c += 2) {
        dst[c] = lastEven;
        dst[c + 1] = lastOdd;
    }
    if (c < stride) dst[c] = lastEven;
}

}  // namespace

void ExtendModulatedRows(const int* image, int width, int height, float* frame, int wp, int hp,
                         std::ptrdiff_t rowBegin, std::ptrdiff_t rowEnd) {
    assert(wp >= width && width >= 1 && hp >= height && height >= 1);
    assert(0 <= rowBegin && rowBegin <= rowEnd && rowEnd <= hp);
    (void)hp;
    const size_t w = static_cast<size_t>(width);
    const size_t stride = static_cast<size_t>(wp);
    const size_t lastRow = static_cast<size_t>(height) - 1;
    for (size_t r = static_cast<size_t>(rowBegin); r < static_cast<size_t>(rowEnd); ++r) {
        // Image area (or the last image row) and right extension, each cell
        // under its own sign: + on even r + c, - on odd.
        const uint32_t evenMask = (r & 1) != 0 ? kSignBit : 0u;
        ExtendRow(image + (r < lastRow ? r : lastRow) * w, frame + r * stride, w, stride, evenMask);
    }
}

}  // namespace quellmark
