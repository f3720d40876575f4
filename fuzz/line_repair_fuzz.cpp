// Fuzzes CorrectLines on small images. Input: orientation byte, phase byte,
// width and height bytes (4..67), a pixel seed byte, then the list text.
//
// Checks, besides memory safety on an image allocated to its exact size: the
// result equals the number of segments the parser accepts; a pre-fill changes
// only the listed lines, a repair only the listed lines and their two
// neighbours; the first two and last two positions along every line never
// change.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lines/lines.h"

namespace {

using quellmark::LineSegment;

void Fail(const char* what) {
    std::fprintf(stderr, "line_repair_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int orientation = (data[0] % 3) - 1;  // -1, 0, 1
    const int phase = (data[1] % 4) - 1;        // -1, 0, 1, 2
    const int width = 4 + data[2] % 64;
    const int height = 4 + data[3] % 64;
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Exactly n ints, so ASan sees any access past the image.
    std::unique_ptr<int[]> image(new int[n]);
    uint32_t state = 0x9e3779b9u ^ data[4];
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        image[i] = (data[4] & 1) ? static_cast<int>(state) : static_cast<int>(state >> 16);
    }
    const std::vector<int> before(image.get(), image.get() + n);

    const int result =
        quellmark::CorrectLines(image.get(), width, height, text.c_str(), orientation, phase);

    LineSegment segments[quellmark::kMaxLineSegments];
    int count = 0;
    const int parsed =
        (orientation == 0 || orientation == 1)
            ? quellmark::ParseLineList(text.c_str(), segments, &count, orientation, width, height)
            : -1;
    if (orientation != 0 && orientation != 1) {
        if (result != -1) Fail("orientation not refused");
    } else if (parsed < 0) {
        if (result != -3) Fail("refused list not reported as -3");
    } else if (result != count) {
        Fail("result is not the accepted count");
    }

    // Which lines may change: the listed ones, and for a repair their
    // neighbours; never the two outer positions along a line.
    const bool rows = orientation == 0;
    const int lines = rows ? height : width;
    const int along = rows ? width : height;
    std::vector<char> mayChange(static_cast<size_t>(lines), 0);
    if (result > 0 && (phase == 0 || phase == 1)) {
        for (int s = 0; s < count; ++s) {
            const int line = rows ? segments[s].y1 : segments[s].x1;
            for (int k = (phase == 0 ? -1 : 0); k <= (phase == 0 ? 1 : 0); ++k) {
                mayChange[static_cast<size_t>(line + k)] = 1;
            }
        }
    }
    for (int line = 0; line < lines; ++line) {
        for (int pos = 0; pos < along; ++pos) {
            const size_t i = rows ? static_cast<size_t>(line) * width + pos
                                  : static_cast<size_t>(pos) * width + line;
            const bool edge = pos < 2 || pos >= along - 2;
            if ((edge || !mayChange[static_cast<size_t>(line)]) && image[i] != before[i]) {
                Fail("pixel changed outside the listed lines and spans");
            }
        }
    }
    return 0;
}
