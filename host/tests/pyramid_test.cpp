// The Laplacian pyramid: the bands of a fixed image equal, bit for bit, what
// the pyramid gave before it was made multi-threaded, the untouched bands
// rebuild every pixel, and touched bands rebuild through the same expand.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "host/pyramid.h"

namespace quellmark_host {
namespace {

// Pseudo-random pixels in -40000 .. 70000 with the int extremes at three
// places, so that the saturation and the wrapping subtraction are reached.
Plane MakePlane(std::size_t w, std::size_t h, std::uint32_t seed) {
    Plane p;
    p.width = w;
    p.height = h;
    p.pixels.resize(w * h);
    std::uint32_t s = seed;
    for (int& v : p.pixels) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<int>((s >> 8) % 110001u) - 40000;
    }
    p.pixels[0] = INT_MAX;
    p.pixels[w * h / 2] = INT_MIN;
    p.pixels[w * h - 1] = INT_MAX;
    return p;
}

// FNV-1a over each plane's width, height and pixels, little-endian bytes.
std::uint64_t Hash(std::uint64_t h, const Plane& p) {
    auto mix = [&h](std::uint32_t v) {
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xffu;
            h *= 1099511628211ull;
        }
    };
    mix(static_cast<std::uint32_t>(p.width));
    mix(static_cast<std::uint32_t>(p.height));
    for (int v : p.pixels) mix(static_cast<std::uint32_t>(v));
    return h;
}

constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

// The golden values were computed by this file's MakePlane and Hash linked
// against the single-threaded pyramid that preceded the row-band one (a
// branching mirror per tap, whole 64-bit intermediate planes per level).
// "bands" hashes every band then the residual; "touched" hashes the image
// rebuilt after adding 1000 to every band sample below INT_MAX - 1000.
TEST(Pyramid, BandsAndRebuildEqualThePreviousPyramid) {
    const struct {
        std::size_t width, height;
        int levels;
        std::uint32_t seed;
        std::uint64_t bands, touched;
    } cases[] = {
        {1001, 777, 4, 11u, 0xcb16d6c8a56a69f9ull, 0xee1b750e89efed06ull},
        {5, 3, 3, 7u, 0xf185d3c4037a7d9dull, 0xebd60afca2fa208aull},
        {64, 130, 2, 3u, 0x2690d8b017f47e49ull, 0x25da8690ec2b2bb6ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " levels " +
                     std::to_string(c.levels));
        const Plane image = MakePlane(c.width, c.height, c.seed);
        Pyramid pyramid = BuildPyramid(image, c.levels);
        ASSERT_EQ(pyramid.bands.size(), static_cast<std::size_t>(c.levels));
        std::uint64_t h = kFnvStart;
        for (const Plane& band : pyramid.bands) h = Hash(h, band);
        h = Hash(h, pyramid.residual);
        EXPECT_EQ(h, c.bands);
        EXPECT_TRUE(Reconstruct(pyramid).pixels == image.pixels)
            << "untouched bands must rebuild exactly";
        for (Plane& band : pyramid.bands)
            for (int& v : band.pixels) v = v > INT_MAX - 1000 ? v : v + 1000;
        EXPECT_EQ(Hash(kFnvStart, Reconstruct(std::move(pyramid))), c.touched);
    }
}

// Even, odd, tall, one-pixel and tall-thin planes, with enough rows for
// several row bands on a multi-core machine: every pixel comes back.
TEST(Pyramid, UntouchedBandsRebuildEveryPixel) {
    const struct {
        std::size_t width, height;
        int levels;
    } cases[] = {{512, 512, 3}, {301, 257, 3}, {97, 1300, 5}, {1, 1, 2}, {2, 700, 4}, {1333, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Plane image =
            MakePlane(c.width, c.height, static_cast<std::uint32_t>(c.width * 31 + c.height));
        // Detector-range values: no saturation, so the rebuild is exact.
        for (int& v : image.pixels) v = (v % 65536 + 65536) % 65536;
        const Pyramid pyramid = BuildPyramid(image, c.levels);
        std::size_t w = c.width, h = c.height;
        for (const Plane& band : pyramid.bands) {
            EXPECT_EQ(band.width, w);
            EXPECT_EQ(band.height, h);
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        EXPECT_TRUE(Reconstruct(pyramid).pixels == image.pixels);
    }
}

}  // namespace
}  // namespace quellmark_host
