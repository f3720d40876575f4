// The grid interface (quellmark_grid.h): its refusals, its formats and row
// strides, its contexts on several threads, and its calls beside a running
// sequence of the three calls.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"
#include "quellmark_grid.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A smooth anatomy with detector noise, times a vertical grid of the given
// period (none for period 0), as doubles.
std::vector<double> Radiograph(int width, int height, double period, double level, unsigned seed) {
    std::vector<double> v(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::uint32_t state = seed;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            state = state * 1103515245u + 12345u;
            const double noise =
                0.03 * level * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
            const double anatomy =
                level * (1.0 + 0.3 * std::sin(2 * kPi * r / 170.0) * std::cos(2 * kPi * c / 230.0));
            const double grid =
                period > 0 ? 1.0 + 0.08 * std::cos(2 * kPi * c / period + 0.7) : 1.0;
            v[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(c)] = (anatomy + noise) * grid;
        }
    }
    return v;
}

std::size_t SampleSize(int format) {
    switch (format) {
        case QUELLMARK_GRID_U8: return 1;
        case QUELLMARK_GRID_U16:
        case QUELLMARK_GRID_S16: return 2;
        case QUELLMARK_GRID_S32:
        case QUELLMARK_GRID_F32: return 4;
        default: return 8;
    }
}

// An image in one format, rows row_bytes apart, the padding filled with a
// pattern the interface must leave alone.
struct Buffer {
    int format, width, height;
    std::size_t rowBytes;
    std::vector<unsigned char> bytes;

    Buffer(int f, int w, int h, std::size_t padding)
        : format(f),
          width(w),
          height(h),
          rowBytes(static_cast<std::size_t>(w) * SampleSize(f) + padding),
          bytes(rowBytes * static_cast<std::size_t>(h), 0xA5) {}
    unsigned char* At(int r, int c) {
        return bytes.data() + static_cast<std::size_t>(r) * rowBytes +
               static_cast<std::size_t>(c) * SampleSize(format);
    }
    void Set(int r, int c, double v) {
        unsigned char* p = At(r, c);
        switch (format) {
            case QUELLMARK_GRID_U8: {
                const auto x = static_cast<std::uint8_t>(std::lround(v));
                std::memcpy(p, &x, 1);
                break;
            }
            case QUELLMARK_GRID_U16: {
                const auto x = static_cast<std::uint16_t>(std::lround(v));
                std::memcpy(p, &x, 2);
                break;
            }
            case QUELLMARK_GRID_S16: {
                const auto x = static_cast<std::int16_t>(std::lround(v));
                std::memcpy(p, &x, 2);
                break;
            }
            case QUELLMARK_GRID_S32: {
                const auto x = static_cast<std::int32_t>(std::lround(v));
                std::memcpy(p, &x, 4);
                break;
            }
            case QUELLMARK_GRID_F32: {
                const auto x = static_cast<float>(v);
                std::memcpy(p, &x, 4);
                break;
            }
            default: std::memcpy(p, &v, 8); break;
        }
    }
    double Get(int r, int c) {
        unsigned char* p = At(r, c);
        switch (format) {
            case QUELLMARK_GRID_U8: return *p;
            case QUELLMARK_GRID_U16: {
                std::uint16_t x;
                std::memcpy(&x, p, 2);
                return x;
            }
            case QUELLMARK_GRID_S16: {
                std::int16_t x;
                std::memcpy(&x, p, 2);
                return x;
            }
            case QUELLMARK_GRID_S32: {
                std::int32_t x;
                std::memcpy(&x, p, 4);
                return x;
            }
            case QUELLMARK_GRID_F32: {
                float x;
                std::memcpy(&x, p, 4);
                return x;
            }
            default: {
                double x;
                std::memcpy(&x, p, 8);
                return x;
            }
        }
    }
    void Fill(const std::vector<double>& v, double offset) {
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                Set(r, c, v[static_cast<std::size_t>(r * width + c)] + offset);
    }
    int Remove(quellmark_grid* grid, const char* lines, quellmark_grid_result* result) {
        return quellmark_grid_remove(grid, bytes.data(), format, width, height,
                                     static_cast<ptrdiff_t>(rowBytes), lines, result);
    }
};

// The grid's amplitude at frequency f along the rows, each row's mean out.
double LineAmplitude(Buffer& b, double f, int skipColumn) {
    double re = 0, im = 0;
    for (int r = 0; r < b.height; ++r) {
        double mean = 0;
        for (int c = 0; c < b.width; ++c) mean += b.Get(r, c);
        mean /= b.width;
        for (int c = 0; c < b.width; ++c) {
            if (std::abs(c - skipColumn) <= 1) continue;
            re += (b.Get(r, c) - mean) * std::cos(2 * kPi * f * c);
            im -= (b.Get(r, c) - mean) * std::sin(2 * kPi * f * c);
        }
    }
    return 2 * std::hypot(re, im) / (static_cast<double>(b.width) * b.height);
}

void ExpectSameResult(const quellmark_grid_result& a, const quellmark_grid_result& b) {
    EXPECT_EQ(a.found, b.found);
    EXPECT_EQ(a.period, b.period);
    EXPECT_EQ(a.vertical_lines, b.vertical_lines);
    EXPECT_EQ(a.tilt_degrees, b.tilt_degrees);
    EXPECT_EQ(a.modulation, b.modulation);
    EXPECT_EQ(a.harmonics, b.harmonics);
    EXPECT_EQ(a.lines_repaired, b.lines_repaired);
    EXPECT_EQ(a.fx, b.fx);
    EXPECT_EQ(a.fy, b.fy);
    EXPECT_EQ(a.prominence_db, b.prominence_db);
    for (int i = 0; i < QUELLMARK_GRID_MAX_LINES; ++i) {
        EXPECT_EQ(a.line[i].order, b.line[i].order);
        EXPECT_EQ(a.line[i].amplitude, b.line[i].amplitude);
    }
}

struct Context {
    quellmark_grid* grid = quellmark_grid_new();
    explicit Context(int threads = 0) { quellmark_grid_set_threads(grid, threads); }
    ~Context() { quellmark_grid_free(grid); }
};

TEST(GridInterface, RefusesEachBadArgumentAndLeavesThePixelsAlone) {
    Context context(1);
    const int w = 64, h = 64;
    Buffer image(QUELLMARK_GRID_U16, w, h, 0);
    image.Fill(Radiograph(w, h, 2.5, 8000, 1), 0);
    Buffer floats(QUELLMARK_GRID_F64, w, h, 0);
    floats.Fill(Radiograph(w, h, 2.5, 8000, 1), 0);
    floats.Set(7, 9, std::numeric_limits<double>::quiet_NaN());
    Buffer singles(QUELLMARK_GRID_F32, w, h, 0);
    singles.Fill(Radiograph(w, h, 2.5, 8000, 1), 0);
    singles.Set(3, 3, std::numeric_limits<double>::infinity());
    const ptrdiff_t rb = w * 2;
    struct Case {
        const char* name;
        quellmark_grid* grid;
        Buffer* buffer;
        bool nullPixels;
        int format, width, height;
        ptrdiff_t rowBytes;
        const char* lines;
        int status;
    };
    const ptrdiff_t huge = std::numeric_limits<ptrdiff_t>::max() / 4;
    const Case cases[] = {
        {"null context", nullptr, &image, false, QUELLMARK_GRID_U16, w, h, rb, nullptr,
         QUELLMARK_GRID_BAD_ARGUMENT},
        {"null pixels", context.grid, &image, true, QUELLMARK_GRID_U16, w, h, rb, nullptr,
         QUELLMARK_GRID_BAD_ARGUMENT},
        {"format 0", context.grid, &image, false, 0, w, h, rb, nullptr,
         QUELLMARK_GRID_UNKNOWN_FORMAT},
        {"format 7", context.grid, &image, false, QUELLMARK_GRID_F64 + 1, w, h, rb, nullptr,
         QUELLMARK_GRID_UNKNOWN_FORMAT},
        {"width 0", context.grid, &image, false, QUELLMARK_GRID_U16, 0, h, rb, nullptr,
         QUELLMARK_GRID_BAD_ARGUMENT},
        {"height -1", context.grid, &image, false, QUELLMARK_GRID_U16, w, -1, rb, nullptr,
         QUELLMARK_GRID_BAD_ARGUMENT},
        {"width 31", context.grid, &image, false, QUELLMARK_GRID_U16, 31, h, rb, nullptr,
         QUELLMARK_GRID_TOO_SMALL},
        {"height 8193", context.grid, &image, false, QUELLMARK_GRID_U16, w, 8193, rb, nullptr,
         QUELLMARK_GRID_TOO_LARGE},
        {"rows overlap", context.grid, &image, false, QUELLMARK_GRID_U16, w, h, rb - 1, nullptr,
         QUELLMARK_GRID_BAD_ARGUMENT},
        {"negative stride", context.grid, &image, false, QUELLMARK_GRID_U16, w, h, -rb, nullptr,
         QUELLMARK_GRID_BAD_ARGUMENT},
        {"stride beyond the address range", context.grid, &image, false, QUELLMARK_GRID_U16, w, h,
         huge, nullptr, QUELLMARK_GRID_BAD_ARGUMENT},
        {"count 0", context.grid, &image, false, QUELLMARK_GRID_U16, w, h, rb, "0\n",
         QUELLMARK_GRID_LINES_REFUSED},
        {"count 201", context.grid, &image, false, QUELLMARK_GRID_U16, w, h, rb,
         "201\n20,20,0,64\n", QUELLMARK_GRID_LINES_REFUSED},
        {"no count", context.grid, &image, false, QUELLMARK_GRID_U16, w, h, rb, "x\n",
         QUELLMARK_GRID_LINES_REFUSED},
        {"no usable entry", context.grid, &image, false, QUELLMARK_GRID_U16, w, h, rb,
         "2\n1,1,0,64\n3,9,0,64\n", QUELLMARK_GRID_LINES_REFUSED},
        {"NaN", context.grid, &floats, false, QUELLMARK_GRID_F64, w, h, w * 8, nullptr,
         QUELLMARK_GRID_NOT_FINITE},
        {"infinity", context.grid, &singles, false, QUELLMARK_GRID_F32, w, h, w * 4, nullptr,
         QUELLMARK_GRID_NOT_FINITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> before = c.buffer->bytes;
        quellmark_grid_result result;
        std::memset(&result, 0x5A, sizeof result);
        void* pixels = c.nullPixels ? nullptr : c.buffer->bytes.data();
        EXPECT_EQ(quellmark_grid_remove(c.grid, pixels, c.format, c.width, c.height, c.rowBytes,
                                        c.lines, &result),
                  c.status);
        EXPECT_EQ(c.buffer->bytes, before);
        EXPECT_EQ(result.found, 0);
        EXPECT_EQ(result.lines_repaired, 0);
        if (c.lines == nullptr) {
            EXPECT_EQ(quellmark_grid_detect(c.grid, pixels, c.format, c.width, c.height, c.rowBytes,
                                            &result),
                      c.status);
        }
        EXPECT_STRNE(quellmark_grid_status_text(c.status), quellmark_grid_status_text(12345));
    }
    // The context itself still works, and status texts exist for any code.
    EXPECT_EQ(image.Remove(context.grid, nullptr, nullptr), QUELLMARK_GRID_REMOVED);
    EXPECT_NE(quellmark_grid_status_text(std::numeric_limits<int>::min()), nullptr);
    EXPECT_EQ(quellmark_grid_set_threads(context.grid, -1), QUELLMARK_GRID_BAD_ARGUMENT);
    EXPECT_EQ(quellmark_grid_set_threads(nullptr, 1), QUELLMARK_GRID_BAD_ARGUMENT);
    EXPECT_STREQ(quellmark_version(), QUELLMARK_TEST_PROJECT_VERSION);
}

// After a detector's sigmoid LUT the pattern's amplitude follows the level,
// and the brightest samples sit at the clipping level: the floating-point
// formats follow the level and the filled clipped samples as the integer
// one does, to within its rounding.
TEST(GridInterface, FloatsFollowTheLevelAsIntegersDo) {
    const int w = 512, h = 384;
    std::vector<double> values(static_cast<std::size_t>(w) * h);
    std::uint32_t state = 5;
    auto s = [](double t) { return 1.0 / (1.0 + std::exp(-(t - 0.5) / 0.12)); };
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            state = state * 1103515245u + 12345u;
            const double anatomy =
                0.55 + 0.45 * std::sin(2 * kPi * r / 300.0) * std::cos(2 * kPi * c / 410.0) +
                0.01 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
            const double formed = anatomy * (1.0 + 0.08 * std::cos(2 * kPi * c / 2.5));
            const double x = std::clamp(formed, 0.0, 1.0);
            values[static_cast<std::size_t>(r) * w + c] =
                std::round(std::min(3900.0, 4095.0 * (s(x) - s(0.0)) / (s(1.0) - s(0.0))));
        }
    std::vector<Buffer> results;
    for (int format : {QUELLMARK_GRID_U16, QUELLMARK_GRID_F64}) {
        SCOPED_TRACE(format);
        Context context(2);
        Buffer b(format, w, h, 0);
        b.Fill(values, 0);
        quellmark_grid_result result;
        ASSERT_EQ(b.Remove(context.grid, nullptr, &result), QUELLMARK_GRID_REMOVED);
        EXPECT_NEAR(result.period, 2.5, 1e-3);
        results.push_back(b);
    }
    double worst = 0.0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            worst = std::max(worst, std::fabs(results[1].Get(r, c) - results[0].Get(r, c)));
    // Half a count of rounding, and what the search on the rescaled copy
    // leaves where the LUT makes the level response steep.
    EXPECT_LT(worst, 1.0);
}

// Every format, each with rows padded by an odd number of bytes (so no row
// but the first is aligned), a dead column listed: the grid is divided out,
// the column repaired, the padding untouched; the integer formats agree to
// the bit on the same values and the floating-point ones agree with them to
// their rounding.
TEST(GridInterface, EveryFormatAndAWideStride) {
    const int w = 256, h = 192, dead = 100;
    const char* lines = "1\n100,100,0,192\n";
    // Whole values, so that every format starts from the same samples.
    std::vector<double> grid = Radiograph(w, h, 2.5, 1000, 7);
    for (double& v : grid) v = std::round(v);
    const int formats[] = {QUELLMARK_GRID_U8,  QUELLMARK_GRID_U16, QUELLMARK_GRID_S16,
                           QUELLMARK_GRID_S32, QUELLMARK_GRID_F32, QUELLMARK_GRID_F64};
    // U8 holds the image at a tenth, the others as it is; S16 and S32 are
    // also run on the same values shifted below zero.
    std::vector<Buffer> results;
    for (int format : formats) {
        SCOPED_TRACE(format);
        Context context(1);
        Buffer b(format, w, h, 3);
        std::vector<double> values = grid;
        if (format == QUELLMARK_GRID_U8)
            for (double& v : values) v /= 10.0;
        b.Fill(values, 0);
        for (int r = 0; r < h; ++r) b.Set(r, dead, 0);
        const double before = LineAmplitude(b, 0.4, dead);
        quellmark_grid_result result;
        ASSERT_EQ(b.Remove(context.grid, lines, &result), QUELLMARK_GRID_REMOVED);
        EXPECT_EQ(result.found, 1);
        EXPECT_NEAR(result.period, 2.5, 1e-3);
        EXPECT_EQ(result.vertical_lines, 1);
        EXPECT_NEAR(result.modulation, 0.08, 0.01);
        EXPECT_EQ(result.lines_repaired, 1);
        EXPECT_GE(result.harmonics, 1);
        EXPECT_EQ(result.line[0].order, 1);
        EXPECT_GT(20 * std::log10(before / LineAmplitude(b, 0.4, dead)), 30.0);
        const double scale = format == QUELLMARK_GRID_U8 ? 0.1 : 1.0;
        for (int r = 2; r < h - 2; ++r) {
            const double between = 0.5 * (b.Get(r, dead - 1) + b.Get(r, dead + 1));
            ASSERT_NEAR(b.Get(r, dead), between, 80 * scale) << "row " << r;
        }
        for (int r = 0; r < h; ++r)
            for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(b.At(r, w)[k], 0xA5) << "row " << r;
        results.push_back(b);
    }
    // U16, S16 and S32 on the same values: the same pixels.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            ASSERT_EQ(results[1].Get(r, c), results[3].Get(r, c));
            ASSERT_EQ(results[2].Get(r, c), results[3].Get(r, c));
        }
    // The floating-point results: the integer one to within its rounding
    // (half a count, and what the search on a rescaled copy leaves), not
    // rounded themselves.
    std::size_t fractional = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The repaired lines truncate at each step, on another scale.
            const double tolerance = std::abs(c - dead) <= 1 ? 4.0 : 0.6;
            ASSERT_NEAR(results[4].Get(r, c), results[3].Get(r, c), tolerance) << r << "," << c;
            ASSERT_NEAR(results[5].Get(r, c), results[3].Get(r, c), tolerance) << r << "," << c;
            if (std::abs(c - dead) > 1 && results[5].Get(r, c) != std::round(results[5].Get(r, c)))
                ++fractional;
        }
    EXPECT_GT(fractional, static_cast<std::size_t>(w * h / 2));

    // Below zero, signed: S16 and S32 agree there too.
    Buffer s16(QUELLMARK_GRID_S16, w, h, 3), s32(QUELLMARK_GRID_S32, w, h, 0);
    s16.Fill(grid, -1500);
    s32.Fill(grid, -1500);
    Context context(1);
    quellmark_grid_result a, b;
    ASSERT_EQ(s16.Remove(context.grid, nullptr, &a), QUELLMARK_GRID_REMOVED);
    ASSERT_EQ(s32.Remove(context.grid, nullptr, &b), QUELLMARK_GRID_REMOVED);
    EXPECT_EQ(a.period, b.period);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ASSERT_EQ(s16.Get(r, c), s32.Get(r, c));
}

// Without a grid: nothing listed, nothing changed (status 0); a listed line
// is still repaired, and only around it do pixels change.
TEST(GridInterface, WithoutAGridOnlyTheListedLinesChange) {
    const int w = 128, h = 96;
    Context context(1);
    Buffer b(QUELLMARK_GRID_U16, w, h, 6);
    b.Fill(Radiograph(w, h, 0, 9000, 3), 0);
    const std::vector<unsigned char> plain = b.bytes;
    quellmark_grid_result result;
    EXPECT_EQ(b.Remove(context.grid, "", &result), QUELLMARK_GRID_NOTHING_TO_DO);
    EXPECT_EQ(result.found, 0);
    EXPECT_EQ(b.bytes, plain);
    EXPECT_EQ(quellmark_grid_detect(context.grid, b.bytes.data(), b.format, w, h,
                                    static_cast<ptrdiff_t>(b.rowBytes), &result),
              QUELLMARK_GRID_NOTHING_TO_DO);

    for (int c = 0; c < w; ++c) b.Set(40, c, 65535);  // a hot row
    Buffer original = b;
    EXPECT_EQ(b.Remove(context.grid, "1\n0,128,40,40\n", &result), QUELLMARK_GRID_REMOVED);
    EXPECT_EQ(result.found, 0);
    EXPECT_EQ(result.lines_repaired, 1);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (std::abs(r - 40) > 1) {
                ASSERT_EQ(b.Get(r, c), original.Get(r, c)) << r << "," << c;
            }
    EXPECT_NEAR(b.Get(40, 64), 0.5 * (b.Get(39, 64) + b.Get(41, 64)), 300);
}

// Grid-free images, plain or with an exact 2 px even / odd gain along the
// columns or the rows (a detector's, not a grid): nothing to do, every byte
// as it was, the floating-point formats included; the even / odd pattern
// is said, by both calls, and only where it is.
TEST(GridInterface, GridFreeImagesUntouchedAnEvenOddPatternSaid) {
    const int w = 128, h = 96;
    Context context(1);
    const std::vector<double> plain = Radiograph(w, h, 0, 9000, 3);
    struct Case {
        const char* name;
        int evenOdd;  // 0: none, 1: along the rows (column gain), 2: down the columns
    };
    for (const Case& k : {Case{"plain", 0}, Case{"even/odd columns", 1}, Case{"even/odd rows", 2}})
        for (int format : {QUELLMARK_GRID_U16, QUELLMARK_GRID_F32, QUELLMARK_GRID_F64}) {
            SCOPED_TRACE(std::string(k.name) + " format " + std::to_string(format));
            std::vector<double> v = plain;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    const int at = k.evenOdd == 1 ? c : r;
                    if (k.evenOdd != 0)
                        v[static_cast<std::size_t>(r * w + c)] *= at % 2 ? 1.01 : 0.99;
                }
            Buffer b(format, w, h, 5);
            b.Fill(v, 0);
            if (format != QUELLMARK_GRID_U16)  // fractional values
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c) b.Set(r, c, b.Get(r, c) / 7.0);
            const std::vector<unsigned char> before = b.bytes;
            quellmark_grid_result removed, detected;
            EXPECT_EQ(b.Remove(context.grid, nullptr, &removed), QUELLMARK_GRID_NOTHING_TO_DO);
            EXPECT_EQ(b.bytes, before);
            EXPECT_EQ(quellmark_grid_detect(context.grid, b.bytes.data(), format, w, h,
                                            static_cast<ptrdiff_t>(b.rowBytes), &detected),
                      QUELLMARK_GRID_NOTHING_TO_DO);
            EXPECT_EQ(removed.found, 0);
            EXPECT_EQ(removed.even_odd_pattern, k.evenOdd != 0 ? 1 : 0);
            EXPECT_EQ(detected.even_odd_pattern, removed.even_odd_pattern);
        }
    // A grid found is no even / odd pattern.
    Buffer b(QUELLMARK_GRID_U16, w, h, 0);
    b.Fill(Radiograph(w, h, 2.5, 9000, 3), 0);
    quellmark_grid_result result;
    ASSERT_EQ(b.Remove(context.grid, nullptr, &result), QUELLMARK_GRID_REMOVED);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.even_odd_pattern, 0);
}

// A grid whose pitch drifts across the field or whose modulation ramps
// along its lines, in float and in its int32 twin (the same values): the
// floats are divided by the same local fields as the ints, so both come
// out with the same residual against the grid-free truth, far below the
// input's (one profile for the whole image leaves much of it).
TEST(GridInterface, FloatsFollowAVaryingGridAsIntegersDo) {
    const int w = 512, h = 512;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<double> truth = Radiograph(w, h, 0, 20000, 11);
    for (double& v : truth) v = std::round(v);
    struct Case {
        const char* name;
        double drift, modulationStart, modulationEnd;
    };
    for (const Case& k : {Case{"drift", 0.02, 0.08, 0.08}, Case{"ramp", 0.0, 0.04, 0.12}}) {
        SCOPED_TRACE(k.name);
        std::vector<double> input(n);
        for (int c = 0; c < w; ++c) {
            // The phase of a pitch 2.5 (1 + drift (2 x / w - 1)).
            const double x = c + 0.5, a = k.drift;
            const double phase =
                a == 0.0
                    ? x / 2.5
                    : w / (2.0 * a * 2.5) * std::log((1.0 + a * (2.0 * x / w - 1.0)) / (1.0 - a));
            for (int r = 0; r < h; ++r) {
                const double m =
                    k.modulationStart + (k.modulationEnd - k.modulationStart) * r / (h - 1.0);
                const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(w) +
                                      static_cast<std::size_t>(c);
                input[i] = std::round(truth[i] * (1.0 + m * std::cos(2 * kPi * phase)));
            }
        }
        auto residual = [&](Buffer& b) {
            double sum = 0.0;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    const double d = b.Get(r, c) - truth[static_cast<std::size_t>(r * w + c)];
                    sum += d * d;
                }
            return std::sqrt(sum / static_cast<double>(n));
        };
        Context context(2);
        Buffer ints(QUELLMARK_GRID_S32, w, h, 0), floats(QUELLMARK_GRID_F32, w, h, 4);
        ints.Fill(input, 0);
        floats.Fill(input, 0);
        const double before = residual(floats);
        quellmark_grid_result a, b;
        ASSERT_EQ(ints.Remove(context.grid, nullptr, &a), QUELLMARK_GRID_REMOVED);
        ASSERT_EQ(floats.Remove(context.grid, nullptr, &b), QUELLMARK_GRID_REMOVED);
        ASSERT_EQ(a.found, 1);
        ASSERT_EQ(b.found, 1);
        const double intResidual = residual(ints), floatResidual = residual(floats);
        EXPECT_LT(intResidual, 0.2 * before);
        // The ints' rounding (0.29 rms) apart, the same.
        EXPECT_NEAR(floatResidual, intResidual, 0.05 * intResidual + 0.3);
    }
}

// Four contexts on four threads, each on its own image, give the serial
// results to the bit.
TEST(GridInterface, FourContextsOnFourThreadsEqualTheSerialResult) {
    const int w = 384, h = 320;
    const double periods[4] = {2.5, 3.3, 4.6, 0};
    std::vector<Buffer> serial, parallel;
    for (int i = 0; i < 4; ++i) {
        Buffer b(QUELLMARK_GRID_U16, w, h, 0);
        b.Fill(Radiograph(w, h, periods[i], 6000 + 1000 * i, 11u + static_cast<unsigned>(i)), 0);
        serial.push_back(b);
        parallel.push_back(b);
    }
    const char* lines = "1\n50,50,0,320\n";
    quellmark_grid_result serialResult[4], parallelResult[4];
    int serialStatus[4], parallelStatus[4];
    {
        Context context(1);
        for (int i = 0; i < 4; ++i)
            serialStatus[i] =
                serial[static_cast<std::size_t>(i)].Remove(context.grid, lines, &serialResult[i]);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Context context(1);
            for (int k = 0; k < 3; ++k) {
                Buffer b = parallel[static_cast<std::size_t>(i)];
                parallelStatus[i] = b.Remove(context.grid, lines, &parallelResult[i]);
                if (k == 2) parallel[static_cast<std::size_t>(i)] = b;
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(serialStatus[i], QUELLMARK_GRID_REMOVED);
        EXPECT_EQ(parallelStatus[i], serialStatus[i]);
        EXPECT_EQ(parallelResult[i].found, periods[i] > 0 ? 1 : 0);
        ExpectSameResult(parallelResult[i], serialResult[i]);
        EXPECT_EQ(parallel[static_cast<std::size_t>(i)].bytes,
                  serial[static_cast<std::size_t>(i)].bytes);
    }
}

// The grid method's work arrays are kept from call to call: a call after
// larger ones, and ones of the other orientation, gives the bits it gave
// before them (nothing of theirs is read).
TEST(GridInterface, ACallAfterLargerOnesOfBothOrientationsGivesItsOwnResult) {
    // A drifting pitch, so that every call fits its local fields.
    auto drifting = [](int w, int h, bool horizontal) {
        const int across = horizontal ? h : w;
        const std::vector<double> anatomy = Radiograph(w, h, 0, 20000, 5);
        Buffer b(QUELLMARK_GRID_U16, w, h, 0);
        std::vector<double> v(anatomy.size());
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const double x = (horizontal ? r : c) + 0.5, a = 0.02;
                const double phase = across / (2.0 * a * 2.5) *
                                     std::log((1.0 + a * (2.0 * x / across - 1.0)) / (1.0 - a));
                const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(w) +
                                      static_cast<std::size_t>(c);
                v[i] = std::round(anatomy[i] * (1.0 + 0.08 * std::cos(2 * kPi * phase)));
            }
        b.Fill(v, 0);
        return b;
    };
    Context context(2);
    const Buffer small = drifting(384, 320, false);
    Buffer first = small, again = small;
    quellmark_grid_result firstResult, againResult, other;
    ASSERT_EQ(first.Remove(context.grid, nullptr, &firstResult), QUELLMARK_GRID_REMOVED);
    ASSERT_EQ(firstResult.found, 1);
    for (bool horizontal : {false, true}) {
        Buffer large = drifting(640, 576, horizontal);
        ASSERT_EQ(large.Remove(context.grid, nullptr, &other), QUELLMARK_GRID_REMOVED);
        EXPECT_EQ(other.vertical_lines, horizontal ? 0 : 1);
    }
    ASSERT_EQ(again.Remove(context.grid, nullptr, &againResult), QUELLMARK_GRID_REMOVED);
    ExpectSameResult(againResult, firstResult);
    EXPECT_EQ(again.bytes, first.bytes);
}

// One thread runs sequences of the three calls (the line voting, the
// high-band search and the pass, each planning FFTW) while two others run
// the grid interface on contexts of their own until it is done: neither sees
// the other. The three calls give their serial results and are never refused
// as busy; the grid calls give theirs.
TEST(GridInterface, BesideARunningSequence) {
    const int side = 768;
    const char* sequenceLines = "1\n300,300,0,768\n";
    const int length = static_cast<int>(std::strlen(sequenceLines));
    std::vector<int> sequenceInput(static_cast<std::size_t>(side * side));
    {
        const std::vector<double> v = Radiograph(side, side, 2.6, 9000, 5);
        for (std::size_t i = 0; i < v.size(); ++i)
            sequenceInput[i] = static_cast<int>(std::lround(v[i]));
    }
    auto sequence = [&](std::vector<int>* out) {
        *out = sequenceInput;
        const int begin = FilterBegin(out->data(), side, side, sequenceLines, length, nullptr);
        const int pass = Quellmark(0, out->data(), side, side, 411, nullptr);
        const int end = FilterEnd(out->data(), side, side, sequenceLines, length, nullptr);
        return begin == 1 && pass == QUELLMARK_FILTERED && end == 1;
    };
    Buffer gridInput(QUELLMARK_GRID_S32, 512, 512, 0);
    gridInput.Fill(Radiograph(512, 512, 2.5, 7000, 9), 0);
    const char* lines = "2\n300,300,0,512\n0,512,200,200\n";

    quellmark::ResetSequenceState();
    std::vector<int> sequenceSerial;
    ASSERT_TRUE(sequence(&sequenceSerial));
    Buffer gridSerial = gridInput;
    {
        Context context(1);
        ASSERT_EQ(gridSerial.Remove(context.grid, lines, nullptr), QUELLMARK_GRID_REMOVED);
    }

    std::atomic<bool> done{false};
    bool sequencesRight = true;
    bool gridRight[2] = {true, true};
    int gridRuns[2] = {0, 0};
    std::thread sequences([&] {
        for (int k = 0; k < 6; ++k) {
            std::vector<int> out;
            sequencesRight = sequence(&out) && out == sequenceSerial && sequencesRight;
        }
        done = true;
    });
    std::vector<std::thread> grids;
    for (int i = 0; i < 2; ++i)
        grids.emplace_back([&, i] {
            Context context(1);
            while (!done.load() || gridRuns[i] < 2) {
                Buffer b = gridInput;
                gridRight[i] = b.Remove(context.grid, lines, nullptr) == QUELLMARK_GRID_REMOVED &&
                               b.bytes == gridSerial.bytes && gridRight[i];
                ++gridRuns[i];
            }
        });
    sequences.join();
    for (std::thread& t : grids) t.join();
    EXPECT_TRUE(sequencesRight);
    EXPECT_TRUE(gridRight[0]);
    EXPECT_TRUE(gridRight[1]);
}

// On one processor the pass keeps its plans without FFTW's threads. A grid
// search after it must leave FFTW's planner as it is: FFTW cleans the whole
// planner up when a thread count is set before its threads are started,
// and the search's end (or the next pass) would then destroy or run plans
// already freed.
TEST(GridInterface, AfterAPassOnOneProcessor) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int side = 768;
    const char* sequenceLines = "1\n300,300,0,768\n";
    const int length = static_cast<int>(std::strlen(sequenceLines));
    std::vector<int> input(static_cast<std::size_t>(side * side));
    {
        const std::vector<double> v = Radiograph(side, side, 2.6, 9000, 5);
        for (std::size_t i = 0; i < v.size(); ++i) input[i] = static_cast<int>(std::lround(v[i]));
    }
    auto sequence = [&](std::vector<int>* out) {
        *out = input;
        const int begin = FilterBegin(out->data(), side, side, sequenceLines, length, nullptr);
        const int pass = Quellmark(0, out->data(), side, side, 411, nullptr);
        const int end = FilterEnd(out->data(), side, side, sequenceLines, length, nullptr);
        return begin == 1 && pass == QUELLMARK_FILTERED && end == 1;
    };
    quellmark::ResetSequenceState();
    std::vector<int> first, second;
    const bool firstRight = sequence(&first);
    Buffer grid(QUELLMARK_GRID_S32, 512, 512, 0);
    grid.Fill(Radiograph(512, 512, 2.5, 7000, 9), 0);
    int removed = 0;
    {
        Context context(1);
        removed = grid.Remove(context.grid, nullptr, nullptr);
    }
    const bool secondRight = sequence(&second);
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_TRUE(firstRight);
    EXPECT_EQ(removed, QUELLMARK_GRID_REMOVED);
    EXPECT_TRUE(secondRight);
    EXPECT_EQ(first, second);
}

}  // namespace
