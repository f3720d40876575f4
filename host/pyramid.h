// Laplacian pyramid for the multi-resolution host: the 5-tap binomial kernel
// [1 4 6 4 1] / 16 (Burt and Adelson), borders mirrored without repeating the
// edge sample. Everything is in integers with rounding, so that the bands plus
// the residual rebuild the input exactly when nothing touches them.
#ifndef QUELLMARK_HOST_PYRAMID_H
#define QUELLMARK_HOST_PYRAMID_H

#include <cstddef>
#include <vector>

namespace quellmark_host {

struct Plane {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<int> pixels;
};

// Low-pass filter and keep every second sample: ((w + 1) / 2, (h + 1) / 2).
Plane Reduce(const Plane& source);
// Upsample source to width x height by the kernel's interpolation.
Plane Expand(const Plane& source, std::size_t width, std::size_t height);

struct Pyramid {
    std::vector<Plane> bands;  // detail bands, level 0 (finest) first
    Plane residual;            // the coarsest low-pass image
};

// One step of the pyramid: returns G_k+1 = Reduce(G_k) and turns `image`
// (G_k) into band k = G_k - Expand(G_k+1), in place. A host that filters
// each band as soon as it exists holds only that band and G_k+1 beside the
// bands before it.
Plane SplitLevel(Plane& image);

// levels >= 1 detail bands; band k = G_k - Expand(G_k+1), residual G_levels.
// Band 0 takes over the image's pixels: pass an rvalue to spare a copy.
Pyramid BuildPyramid(Plane image, int levels);
// Inverse of BuildPyramid: G_k = band k + Expand(G_k+1). The result takes
// over band 0's pixels: pass an rvalue to spare a copy.
Plane Reconstruct(Pyramid pyramid);

}  // namespace quellmark_host

#endif
