// Drives the shared library's three exported calls through bad arguments,
// wrong call orders, extreme pixels and complete sequences on small images,
// so that a memory checker (make check runs it under valgrind's memcheck)
// sees every path once: the argument checks, the filtering pass with notch
// and attenuation, the three detection methods and the line correction; and
// the grid interface in each format, with and without a grid and lines.
//
// Uses only the public header. Each call's result must be a status the
// header names, and a call that reports an error or has nothing to do must leave
// the pixels as they were; the program exits with 1 on the first violation.
// The results themselves are printed, not judged: the unit tests do that.
#include "quellmark.h"
#include "quellmark_grid.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Sends calls through wrappers that copy the pixels, make the call, count it here and stop the
// program when the result is unknown or a refusal altered the image. main runs the argument group
// first because it expects a library with no sequence open yet. The filter groups then call Begin,
// Filter and End in that order on synthetic pictures with fixed seeds, so runs repeat the same
// input. The grid group works on raw bytes through a context of its own and checks and counts
// inline.
int calls = 0;

[[noreturn]] void Fail(const char* what, const char* call, int result) {
    std::fprintf(stderr, "memcheck_driver: %s: %s (result %d)\n", call, what, result);
    std::exit(1);
}

// Row-major pixels, zeroed by the constructor. The width is widened to size_t before the product,
// so the cell count is not computed in int.
struct Image {
    int width;
    int height;
    std::vector<int> pixels;
    Image(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {}
    int* data() { return pixels.data(); }
};

// Accepts a count from 0 to 200 or one of the named line codes; Begin and End share it.
bool IsLineResult(int r) {
    return (r >= 0 && r <= 200) || r == QUELLMARK_LINES_NO_AXIS || r == QUELLMARK_LINES_NULL_TEXT ||
           r == QUELLMARK_LINES_REFUSED || r == QUELLMARK_LINES_BAD_IMAGE;
}

bool IsQuellmarkResult(int r) {
    return r == QUELLMARK_FILTERED || r == QUELLMARK_BAD_IMAGE || r == QUELLMARK_TOO_LARGE ||
           r == QUELLMARK_NO_SEQUENCE || r == QUELLMARK_NO_PADDED_SIZE ||
           r == QUELLMARK_NOTHING_TO_DO;
}

// Each wrapper checks the result's kind and that a refusal changed nothing.
int Begin(Image* img, int w, int h, const char* text, int length) {
    const std::vector<int> before = img ? img->pixels : std::vector<int>{};
    // w and h go through as given and are not taken from img, so a caller can pair a real buffer
    // with sizes that do not fit it.
    const int r = FilterBegin(img ? img->data() : nullptr, w, h, text, length, nullptr);
    ++calls;
    if (!IsLineResult(r)) Fail("undocumented status", "FilterBegin", r);
    // Only a positive count may come with changed pixels; zero and negative results must leave the
    // buffer identical.
    if (r <= 0 && img && img->pixels != before) Fail("pixels changed", "FilterBegin", r);
    return r;
}

int End(Image* img, int w, int h, const char* text) {
    const std::vector<int> before = img ? img->pixels : std::vector<int>{};
    const int length = text ? static_cast<int>(std::strlen(text)) : 0;
    const int r = FilterEnd(img ? img->data() : nullptr, w, h, text, length, nullptr);
    ++calls;
    if (!IsLineResult(r)) Fail("undocumented status", "FilterEnd", r);
    if (r <= 0 && img && img->pixels != before) Fail("pixels changed", "FilterEnd", r);
    return r;
}

int Filter(int level, Image* img, int w, int h, int code) {
    const std::vector<int> before = img ? img->pixels : std::vector<int>{};
    const int r = Quellmark(level, img ? img->data() : nullptr, w, h, code, nullptr);
    ++calls;
    if (!IsQuellmarkResult(r)) Fail("undocumented status", "Quellmark", r);
    if (r != QUELLMARK_FILTERED && img && img->pixels != before) {
        Fail("pixels changed", "Quellmark", r);
    }
    return r;
}

// Reads the sizes from img, so img must not be null here; null images go through the overload with
// explicit sizes.
int Filter(int level, Image* img, int code) {
    return Filter(level, img, img->width, img->height, code);
}

void Expect(int want, int got, const char* what) {
    if (want != got) {
        std::fprintf(stderr, "memcheck_driver: %s: expected %d, got %d\n", what, want, got);
        std::exit(1);
    }
}

// Linear congruential step modulo 2^32 by unsigned wrap-around. The low 8 bits are dropped because
// they repeat with short periods. Seed 1 becomes 1015568748 and returns 3967065.
uint32_t Next(uint32_t* s) {
    *s = *s * 1664525u + 1013904223u;
    return *s >> 8;
}

// range is a divisor and must not be 0. Pixels run from 0 to range - 1: seed 1 with range 65536
// starts with 3967065 % 65536 = 34905.
Image Random(int w, int h, uint32_t seed, uint32_t range) {
    Image img(w, h);
    for (int& v : img.pixels) v = static_cast<int>(Next(&seed) % range);
    return img;
}

Image Filled(int w, int h, int value) {
    Image img(w, h);
    for (int& v : img.pixels) v = value;
    return img;
}

// Grid lines of the given period along the columns (vertical lines) or rows,
// around a mean of base.
Image Grid(int w, int h, double period, bool vertical, uint32_t seed, double base = 8000.0) {
    Image img(w, h);
    constexpr double kTwoPi = 6.283185307179586;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // Vertical lines vary with the column only, horizontal ones with the row only. A
            // period of 2.5 puts two full cycles in five pixels.
            const double phase = kTwoPi * (vertical ? c : r) / period;
            // The wave is truncated to int before noise of 0 to 31 is added, so the default base
            // keeps pixels between 6500 and 9531.
            img.pixels[static_cast<size_t>(r) * w + c] =
                static_cast<int>(base + 1500.0 * std::cos(phase)) +
                static_cast<int>(Next(&seed) % 32u);
        }
    }
    return img;
}

// Averages 2 x 2 blocks. An odd last row or column is dropped: 5 x 7 becomes 2 x 3.
Image Halved(const Image& src) {
    Image out(src.width / 2, src.height / 2);
    for (int r = 0; r < out.height; ++r) {
        for (int c = 0; c < out.width; ++c) {
            // Widened to 64 bits so that the sum of four int pixels cannot overflow.
            const auto at = [&](int rr, int cc) {
                return static_cast<int64_t>(src.pixels[static_cast<size_t>(rr) * src.width + cc]);
            };
            out.pixels[static_cast<size_t>(r) * out.width + c] =
                static_cast<int>((at(2 * r, 2 * c) + at(2 * r, 2 * c + 1) + at(2 * r + 1, 2 * c) +
                                  at(2 * r + 1, 2 * c + 1)) /
                                 4);
        }
    }
    return out;
}

void BadArguments() {
    Image small = Random(16, 16, 1, 65536);
    // No sequence is open yet, still the bad image is what must be reported, so this pins down the
    // order of the two checks.
    Expect(QUELLMARK_BAD_IMAGE, Filter(0, nullptr, 64, 64, 411), "null image first");
    Expect(QUELLMARK_NO_SEQUENCE, Filter(0, &small, 411), "before FilterBegin");
    Expect(QUELLMARK_NO_LINES, End(nullptr, 16, 16, nullptr), "FilterEnd before FilterBegin");
    // The length 11 is counted by hand: 2 characters for the count line and 9 for the entry,
    // newlines included.
    Expect(QUELLMARK_LINES_BAD_IMAGE, Begin(nullptr, 16, 16, "1\n5,5,0,16\n", 11),
           "FilterBegin null image with list");
    Expect(QUELLMARK_NO_LINES, Begin(nullptr, 0, 0, nullptr, 0), "FilterBegin no list");
    Image three(3, 64);
    Expect(QUELLMARK_BAD_IMAGE, Filter(0, &three, 11), "width 3");
    Expect(QUELLMARK_LINES_BAD_IMAGE, Begin(&three, 3, 64, "1\n5,5,0,16\n", 11), "begin width 3");
    // 4001 is beyond the size limit, while 4000 passes that limit and is refused for want of a
    // padded size.
    Image wide(4001, 4);
    Expect(QUELLMARK_TOO_LARGE, Filter(0, &wide, 11), "width 4001");
    Image edge(4000, 4);
    Expect(QUELLMARK_NO_PADDED_SIZE, Filter(0, &edge, 11), "width 4000");
    // small holds 256 pixels, far fewer than these sizes claim, so the call must refuse before it
    // reads beyond them.
    Expect(QUELLMARK_TOO_LARGE, Filter(0, &small, INT_MAX, 4, 11), "width INT_MAX");
    Expect(QUELLMARK_BAD_IMAGE, Filter(0, &small, INT_MIN, INT_MIN, 11), "width INT_MIN");
    for (int code : {0, -1, -5, INT_MIN}) {
        Expect(QUELLMARK_NOTHING_TO_DO, Filter(0, &small, code), "code asking for nothing");
    }
    for (int level : {INT_MIN, -1, 11, INT_MAX}) {
        for (int code : {9999, INT_MAX, 20, 30, 21, 31}) Filter(level, &small, code);
    }
    // Three Begins without an End between them: a well-formed list, a null text with a non-zero
    // length, and a count of 201, one more than IsLineResult admits.
    Begin(&small, 16, 16, "1\n5,5,0,16\n", 11);
    Begin(&small, 16, 16, nullptr, 11);
    Begin(&small, 16, 16, "201\n", 4);
    // The second End meets the state the first one left; after both, Filter must find no sequence.
    End(&small, 16, 16, nullptr);
    End(&small, 16, 16, nullptr);
    Expect(QUELLMARK_NO_SEQUENCE, Filter(0, &small, 411), "after FilterEnd");
}

void ExtremePixels() {
    const int values[] = {0, 1000, INT_MIN, INT_MAX};
    for (int v : values) {
        Image img = Filled(17, 9, v);
        Begin(&img, 17, 9, nullptr, 0);
        Filter(0, &img, 411);
        Filter(0, &img, 9999);
        Filter(1, &img, INT_MAX);
        End(&img, 17, 9, nullptr);
    }
    Image checker(12, 10);
    for (size_t i = 0; i < checker.pixels.size(); ++i) {
        // Row plus column parity, where 12 is the width given to checker above. Neighbours differ
        // by the whole int range, so subtracting them in int would overflow.
        checker.pixels[i] = ((i / 12 + i % 12) & 1) ? INT_MIN : INT_MAX;
    }
    Begin(&checker, 12, 10, nullptr, 0);
    Filter(0, &checker, 1);
    Filter(0, &checker, 419);
    End(&checker, 12, 10, nullptr);
}

void SmallSequences() {
    const int sizes[][2] = {{4, 4}, {5, 7}, {64, 64}, {129, 63}, {257, 6}};
    for (const auto& s : sizes) {
        Image full = Random(s[0], s[1], static_cast<uint32_t>(s[0] * 31 + s[1]), 65536);
        // Column 2, rows 0 to 4, lies within even the 4 x 4 image, as the end row may equal the
        // height.
        Begin(&full, full.width, full.height, "1\n2,2,0,4\n", 10);
        Filter(0, &full, 411);
        Image half = Halved(full);
        // 129 x 63 halves to 64 x 31 and is filtered; 257 x 6 halves to 128 x 3, which has a side
        // below 4 and is skipped.
        if (half.width >= 4 && half.height >= 4) Filter(1, &half, 411);
        Filter(2, &full, 1);
        End(&full, full.width, full.height, "1\n2,2,0,4\n");
    }
}

// Images large enough for the detection: fine grids with defective-line
// lists (pre-fill and repair), and the grids each detection method seeks.
void DetectionSequences() {
    // Columns 300 and 301 adjoin but cover different rows, so the defect is two pixels wide in
    // some rows and one in others.
    const char* columns = "3\n100,100,0,768\n300,300,50,700\n301,301,0,768\n";
    const char* rows = "2\n0,768,200,200\n10,700,500,500\n";
    for (bool vertical : {true, false}) {
        Image full = Grid(768, 768, 2.5, vertical, vertical ? 7u : 8u);
        const char* list = vertical ? columns : rows;
        const int len = static_cast<int>(std::strlen(list));
        const int begun = Begin(&full, 768, 768, list, len);
        Filter(0, &full, 411);
        Image half = Halved(full);
        Filter(1, &half, 411);
        const int ended = End(&full, 768, 768, list);
        std::printf("fine grid (%s lines): FilterBegin %d, FilterEnd %d\n",
                    vertical ? "vertical" : "horizontal", begun, ended);
    }
    Image mid = Grid(768, 768, 6.0, true, 9u);
    Begin(&mid, 768, 768, nullptr, 0);
    std::printf("period 6, method 3: Quellmark %d\n", Filter(0, &mid, 30));
    End(&mid, 768, 768, nullptr);

    Image coarse = Grid(768, 768, 3.5, false, 10u);
    Begin(&coarse, 768, 768, nullptr, 0);
    std::printf("period 3.5, method 1: Quellmark %d\n", Filter(0, &coarse, 10));
    Image coarseHalf = Halved(coarse);
    Filter(1, &coarseHalf, 11);
    End(&coarse, 768, 768, nullptr);

    // The central window clips samples beyond half the mean: a grid around 0.
    Image level1 = Grid(520, 520, 5.0, true, 11u, 0.0);
    // Level 1 is called straight after Begin here, with no level 0 call before it.
    Begin(&level1, 520, 520, nullptr, 0);
    std::printf("period 5, method 2: Quellmark %d\n", Filter(1, &level1, 20));
    End(&level1, 520, 520, nullptr);
}

// The grid interface: each format on a small image with a 2.5 px grid and a
// listed dead column, a grid-free one, and a refusal; a result other than
// status 1 must leave the pixels as they were.
void GridInterface() {
    const int w = 96, h = 64;
    quellmark_grid* grid = quellmark_grid_new();
    if (!grid) Fail("no context", "quellmark_grid_new", 0);
    quellmark_grid_set_threads(grid, 2);
    const int formats[] = {QUELLMARK_GRID_U8,  QUELLMARK_GRID_U16, QUELLMARK_GRID_S16,
                           QUELLMARK_GRID_S32, QUELLMARK_GRID_F32, QUELLMARK_GRID_F64};
    // Bytes per pixel in the same order as formats; the loop over k relies on this pairing.
    const std::size_t sizes[] = {1, 2, 2, 4, 4, 8};
    for (int k = 0; k < 6; ++k) {
        for (int withGrid = 0; withGrid < 2; ++withGrid) {
            // Five bytes of padding put rows off alignment: two-byte pixels give 96 * 2 + 5 = 197
            // bytes a row. That is why pixels are stored with memcpy and not through a typed
            // pointer.
            const std::size_t rowBytes = static_cast<std::size_t>(w) * sizes[k] + 5;
            std::vector<unsigned char> image(rowBytes * h);
            unsigned state = 7;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    state = state * 1103515245u + 12345u;
                    double v = 120.0 + static_cast<double>((state >> 16) % 7);
                    // The base of 120 to 126 swings by a tenth to either side, at most to 138.6,
                    // so values still fit an 8-bit pixel.
                    if (withGrid) v *= 1.0 + 0.1 * std::cos(2.0 * 3.14159265358979 * c / 2.5);
                    // Column 20 is dead in both variants, but only the one with a grid lists it
                    // for repair.
                    if (c == 20) v = 0;
                    unsigned char* at = image.data() + static_cast<std::size_t>(r) * rowBytes +
                                        static_cast<std::size_t>(c) * sizes[k];
                    const int i = static_cast<int>(v);
                    const int16_t s16 = static_cast<int16_t>(i);
                    const uint16_t u16 = static_cast<uint16_t>(i);
                    const float f = static_cast<float>(v);
                    switch (formats[k]) {
                        case QUELLMARK_GRID_U8: *at = static_cast<unsigned char>(i); break;
                        case QUELLMARK_GRID_U16: std::memcpy(at, &u16, 2); break;
                        case QUELLMARK_GRID_S16: std::memcpy(at, &s16, 2); break;
                        case QUELLMARK_GRID_S32: std::memcpy(at, &i, 4); break;
                        case QUELLMARK_GRID_F32: std::memcpy(at, &f, 4); break;
                        default: std::memcpy(at, &v, 8); break;
                    }
                }
            // Includes the row padding, so the comparison below also notices a write between rows.
            const std::vector<unsigned char> before = image;
            quellmark_grid_result result;
            const char* lines = withGrid ? "1\n20,20,0,64\n" : nullptr;
            const int status =
                quellmark_grid_remove(grid, image.data(), formats[k], w, h,
                                      static_cast<ptrdiff_t>(rowBytes), lines, &result);
            ++calls;
            if (status != QUELLMARK_GRID_REMOVED && status != QUELLMARK_GRID_NOTHING_TO_DO)
                Fail("undocumented status", "quellmark_grid_remove", status);
            if (status != QUELLMARK_GRID_REMOVED && image != before)
                Fail("pixels changed", "quellmark_grid_remove", status);
            std::printf("grid format %d, %s: remove %d (found %d, %d lines)", formats[k],
                        withGrid ? "grid" : "no grid", status, result.found, result.lines_repaired);
            // Detection reads the copy, since image may already have had its grid removed.
            const int found = quellmark_grid_detect(grid, before.data(), formats[k], w, h,
                                                    static_cast<ptrdiff_t>(rowBytes), &result);
            ++calls;
            std::printf(", detect %d\n", found);
            const int refused =
                quellmark_grid_remove(grid, image.data(), formats[k], w, h,
                                      static_cast<ptrdiff_t>(rowBytes), "0\n", &result);
            ++calls;
            if (refused != QUELLMARK_GRID_LINES_REFUSED)
                Fail("list not refused", "quellmark_grid_remove", refused);
        }
    }
    quellmark_grid_free(grid);
    quellmark_grid_free(nullptr);
}

}  // namespace

int main() {
    BadArguments();
    ExtremePixels();
    SmallSequences();
    DetectionSequences();
    GridInterface();
    // Reached only when no check failed, since a violation exits with 1 on the spot.
    std::printf("memcheck_driver: %d calls, every result documented\n", calls);
    return 0;
}
