// Call after call, the three calls give the pixels of a plain pass: one that
// allocates its arrays, plans both transforms with the estimate flag on the
// pass's thread count, executes each once and destroys it. Whatever the
// library keeps from one call to the next (plans, thread setup, storage)
// must not change a bit. Sizes come and go in an order that leaves another
// size's plans and storage in place between two calls of one size, and a
// pyramid's levels follow each other in one sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"
#include "reference/reference.h"
#include "spectral/spectral.h"

namespace quellmark {
namespace {

// A smooth field, vertical grid lines of the given period, noise.
std::vector<int> GridImage(int width, int height, uint32_t seed, double period = 3.5) {
    std::vector<int> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t state = seed;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            state = state * 1664525u + 1013904223u;
            const double v = 12000.0 + 3000.0 * std::sin(0.011 * c) * std::cos(0.007 * r) +
                             900.0 * std::cos(6.283185307179586 * c / period) +
                             static_cast<double>(state >> 22);
            image[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)] =
                static_cast<int>(v);
        }
    }
    return image;
}

// The pass of the last Quellmark call, redone the plain way from the
// decision it recorded, on a copy of the image it was given.
std::vector<int> PlainPass(const std::vector<int>& original, int width, int height) {
    const QuellmarkDecision& d = LastDecisions().quellmark;
    std::vector<int> image = original;
    const int wp = PaddedSizeTable[static_cast<size_t>(width)];
    const int hp = PaddedSizeTable[static_cast<size_t>(height)];
    FilteringPassOnce(image.data(), width, height, wp, hp, d.notchOn, d.peak.x, d.peak.y,
                      d.widthFactor, d.digits.units, d.digits.hundreds, PassFftwThreads());
    return image;
}

size_t Differing(const std::vector<int>& a, const std::vector<int>& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

TEST(RepeatedCalls, GiveThePixelsOfAPlainPass) {
    struct Case {
        int width;
        int height;
        int code;
        int status;  // expected: the grid is only sought from 768 x 768 up
        bool notchOn;
    };
    const Case cases[] = {
        {64, 48, 10, QUELLMARK_NOTHING_TO_DO, false},   {64, 48, 411, QUELLMARK_FILTERED, false},
        {300, 200, 10, QUELLMARK_NOTHING_TO_DO, false}, {300, 200, 411, QUELLMARK_FILTERED, false},
        {768, 768, 10, QUELLMARK_FILTERED, true},       {768, 768, 411, QUELLMARK_FILTERED, true},
        {1024, 777, 10, QUELLMARK_FILTERED, true},      {1024, 777, 411, QUELLMARK_FILTERED, true},
    };
    // Up the sizes and down again, each case twice.
    std::vector<const Case*> order;
    for (const Case& c : cases) order.push_back(&c);
    for (size_t i = sizeof cases / sizeof cases[0]; i-- > 0;) order.push_back(&cases[i]);
    for (const Case* c : order) {
        SCOPED_TRACE(std::to_string(c->width) + "x" + std::to_string(c->height) + " code " +
                     std::to_string(c->code));
        const std::vector<int> original =
            GridImage(c->width, c->height, static_cast<uint32_t>(c->width + c->code));
        std::vector<int> image = original;
        ASSERT_EQ(FilterBegin(image.data(), c->width, c->height, nullptr, 0, nullptr), 0);
        const int status = Quellmark(0, image.data(), c->width, c->height, c->code, nullptr);
        ASSERT_EQ(status, c->status);
        EXPECT_EQ(LastDecisions().quellmark.notchOn, c->notchOn);
        if (status == QUELLMARK_FILTERED) {
            EXPECT_EQ(Differing(image, PlainPass(original, c->width, c->height)), 0u);
        } else {
            EXPECT_EQ(image, original);
        }
        ASSERT_EQ(FilterEnd(image.data(), c->width, c->height, nullptr, 0, nullptr), 0);
    }
}

TEST(RepeatedCalls, PyramidLevelsOfOneSequenceGiveThePixelsOfPlainPasses) {
    // The peak's offset from zero frequency doubles at each level; once it
    // leaves the spectrum the level is attenuated only. Period 6 (mid band,
    // code 431 at level 0) keeps the notch for two levels, period 3.5 (high
    // band, code 411) for one.
    struct Case {
        int code;
        double period;
        bool notchOn[3];
    };
    const Case cases[] = {{431, 6.0, {true, true, false}}, {411, 3.5, {true, false, false}}};
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            SCOPED_TRACE("code " + std::to_string(c.code) + " sequence " + std::to_string(repeat));
            int width = 1024;
            int height = 777;
            std::vector<int> full = GridImage(width, height, 5u, c.period);
            ASSERT_EQ(FilterBegin(full.data(), width, height, nullptr, 0, nullptr), 0);
            for (int level = 0; level < 3; ++level) {
                SCOPED_TRACE("level " + std::to_string(level));
                const std::vector<int> original = GridImage(
                    width, height, static_cast<uint32_t>(level + 11), c.period / (1 << level));
                std::vector<int> image = original;
                ASSERT_EQ(Quellmark(level, image.data(), width, height, c.code, nullptr),
                          QUELLMARK_FILTERED);
                EXPECT_EQ(LastDecisions().quellmark.notchOn, c.notchOn[level]);
                EXPECT_EQ(Differing(image, PlainPass(original, width, height)), 0u);
                width /= 2;
                height /= 2;
            }
            ASSERT_EQ(FilterEnd(full.data(), 1024, 777, nullptr, 0, nullptr), 0);
        }
    }
}

}  // namespace
}  // namespace quellmark
