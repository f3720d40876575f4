// What the address-space limit tests share: the process's size to set a
// limit above, a checksum of pixels, and a grid image for the grid
// interface. Each test is its own program; these are its helpers only.
#ifndef QUELLMARK_TESTS_ADDRESS_LIMIT_SUPPORT_H
#define QUELLMARK_TESTS_ADDRESS_LIMIT_SUPPORT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace address_limit_support {

// The process's address space (VmSize), bytes; -1 when unknown.
inline long long ProcessBytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmSize: %lld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

template <typename Sample>
uint64_t Checksum(const std::vector<Sample>& pixels) {
    uint64_t h = 1469598103934665603ull;
    for (Sample v : pixels) h = (h ^ static_cast<uint32_t>(v)) * 1099511628211ull;
    return h;
}

// Smooth anatomy under a 2.5 px vertical grid, with noise, side x side.
inline std::vector<uint16_t> GridImage(int side) {
    std::vector<uint16_t> image(static_cast<size_t>(side) * side);
    uint32_t seed = 11u;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double anatomy = 9000.0 + 2500.0 * std::sin(0.004 * r) * std::cos(0.003 * c);
            const double grid = 1.0 + 0.05 * std::cos(6.283185307179586 * c / 2.5);
            image[static_cast<size_t>(r) * side + c] =
                static_cast<uint16_t>(anatomy * grid + static_cast<double>(seed >> 27));
        }
    }
    return image;
}

}  // namespace address_limit_support

#endif  // QUELLMARK_TESTS_ADDRESS_LIMIT_SUPPORT_H
