// libFuzzer target for quellmark_grid_remove and quellmark_grid_detect:
// random formats (invalid ones included), sizes around the smallest accepted
// side, row paddings, line-list texts and pixels, raw or a synthetic grid so
// that the found path is reached as often as the refusals.
//
// Input: format, width, height, padding, pixel mode, period, list length,
// then the list text, then the pixels' bytes (repeated to fill the image).
// Properties beyond the sanitizers': the status is documented; padding
// bytes are never written; the pixels change only on status 1, which needs
// a grid found or a line repaired; floating-point results stay finite; the
// detection agrees with the removal about refusals and about the grid when
// no line is listed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quellmark_grid.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "grid_remove_fuzz: %s\n", what);
        std::abort();
    }
}

std::size_t SampleSize(int format) {
    switch (format) {
        case QUELLMARK_GRID_U8: return 1;
        case QUELLMARK_GRID_U16:
        case QUELLMARK_GRID_S16: return 2;
        case QUELLMARK_GRID_F64: return 8;
        default: return 4;  // S32, F32, and the invalid formats' buffer
    }
}

int Side(std::uint8_t b) {
    if (b == 255) return QUELLMARK_GRID_MAX_SIDE + 1;
    if (b == 254) return 0;
    if (b == 253) return -5;
    return 24 + b % 80;  // 24 .. 103: below and above the smallest side
}

// One sample of the synthetic mode in the format's terms.
void Put(unsigned char* at, int format, double v) {
    switch (format) {
        case QUELLMARK_GRID_U8: {
            const auto x = static_cast<std::uint8_t>(std::lround(v / 8.0));
            std::memcpy(at, &x, 1);
            break;
        }
        case QUELLMARK_GRID_U16: {
            const auto x = static_cast<std::uint16_t>(std::lround(v));
            std::memcpy(at, &x, 2);
            break;
        }
        case QUELLMARK_GRID_S16: {
            const auto x = static_cast<std::int16_t>(std::lround(v - 1500.0));
            std::memcpy(at, &x, 2);
            break;
        }
        case QUELLMARK_GRID_F32: {
            const auto x = static_cast<float>(v / 1000.0);
            std::memcpy(at, &x, 4);
            break;
        }
        case QUELLMARK_GRID_F64: {
            const double x = v * 1e-3;
            std::memcpy(at, &x, 8);
            break;
        }
        default: {
            const auto x = static_cast<std::int32_t>(std::lround(v));
            std::memcpy(at, &x, 4);
            break;
        }
    }
}

bool Finite(const unsigned char* at, int format) {
    if (format == QUELLMARK_GRID_F32) {
        float x;
        std::memcpy(&x, at, 4);
        return std::isfinite(x);
    }
    if (format == QUELLMARK_GRID_F64) {
        double x;
        std::memcpy(&x, at, 8);
        return std::isfinite(x);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const int format = data[0] % 8;  // 0 and 7 are no format
    const int width = Side(data[1]), height = Side(data[2]);
    const std::size_t padding = data[3] % 8;
    const bool synthetic = data[4] % 2 == 1;
    const double period = 2.0 + (data[5] % 64) / 8.0;
    std::size_t listLength = data[6] % 64;
    std::size_t at = 7;
    listLength = std::min(listLength, size - at);
    std::string list(reinterpret_cast<const char*>(data + at), listLength);
    at += listLength;
    const char* lines = listLength == 0 ? nullptr : list.c_str();  // NUL inside: a shorter text

    // The buffer holds the accepted sizes only; a refused size is given the
    // smallest buffer, which the call must not read.
    const std::size_t sample = SampleSize(format);
    const bool sized = width > 0 && height > 0 && width <= 103 && height <= 103;
    const std::size_t w = sized ? static_cast<std::size_t>(width) : 1,
                      h = sized ? static_cast<std::size_t>(height) : 1;
    const std::size_t rowBytes = w * sample + padding;
    std::vector<unsigned char> pixels(rowBytes * h);
    const std::uint8_t* bytes = data + at;
    const std::size_t count = size - at;
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = count ? bytes[i % count] : 0;
    if (synthetic) {
        for (std::size_t r = 0; r < h; ++r)
            for (std::size_t c = 0; c < w; ++c) {
                const double noise = count ? bytes[(r * w + c) % count] : 0;
                Put(&pixels[r * rowBytes + c * sample], format,
                    2000.0 + 400.0 * std::cos(6.283185307179586 * static_cast<double>(c) / period) +
                        noise);
            }
    }
    const std::vector<unsigned char> before = pixels;

    quellmark_grid* grid = quellmark_grid_new();
    Check(grid != nullptr, "no context");
    quellmark_grid_set_threads(grid, 1);
    quellmark_grid_result result;
    const int status = quellmark_grid_remove(grid, pixels.data(), format, width, height,
                                             static_cast<ptrdiff_t>(rowBytes), lines, &result);
    Check(status >= QUELLMARK_GRID_BUSY && status <= QUELLMARK_GRID_REMOVED &&
              status != QUELLMARK_GRID_BUSY && status != QUELLMARK_GRID_NO_MEMORY,
          "undocumented status");
    Check(std::strcmp(quellmark_grid_status_text(status), "unknown status") != 0,
          "status without a text");
    if (status != QUELLMARK_GRID_REMOVED) {
        Check(pixels == before, "pixels changed without status 1");
        Check(result.found == 0 && result.lines_repaired == 0, "a refusal reports a result");
    } else {
        Check(result.found == 1 || result.lines_repaired > 0, "status 1 with nothing done");
        Check(result.harmonics >= 0 && result.lines_repaired <= 400, "result out of range");
        for (std::size_t r = 0; r < h; ++r) {
            for (std::size_t k = w * sample; k < rowBytes; ++k)
                Check(pixels[r * rowBytes + k] == before[r * rowBytes + k], "row padding written");
            for (std::size_t c = 0; c < w; ++c)
                Check(Finite(&pixels[r * rowBytes + c * sample], format), "a result is not finite");
        }
    }

    quellmark_grid_result found;
    const int detected = quellmark_grid_detect(grid, before.data(), format, width, height,
                                               static_cast<ptrdiff_t>(rowBytes), &found);
    if (status < 0 && status != QUELLMARK_GRID_LINES_REFUSED)
        Check(detected == status, "detection refuses otherwise");
    if (status >= 0) {
        Check(detected == (result.found ? QUELLMARK_GRID_REMOVED : QUELLMARK_GRID_NOTHING_TO_DO) ||
                  lines != nullptr,
              "detection disagrees about the grid");
    }
    quellmark_grid_free(grid);
    return 0;
}
