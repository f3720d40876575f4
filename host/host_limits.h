// The sizes the front ends check and state, named once for all of them: the
// tool's messages, the Python package's checks, the plugin's refusals and
// the readers take them from here. Each is the core's own limit, bound to the
// core's name by host_limits.cpp (so that no host header includes a core
// header, and a change in the core fails the build instead of drifting).
#ifndef QUELLMARK_HOST_LIMITS_H
#define QUELLMARK_HOST_LIMITS_H

#include <cstddef>

namespace quellmark_host {

// The library's three calls take 4 .. 3999 pixels in each direction (4000
// passes the size check but has no transform length).
constexpr std::size_t kMinFilterSide = 4;
constexpr std::size_t kMaxFilterSide = 3999;

// The grid method takes up to this many pixels in each direction.
constexpr std::size_t kMaxGridMethodSide = 8192;

// Readers refuse larger images before allocating pixels, so a corrupt or
// hostile header cannot make a front end reserve gigabytes. No method takes
// more, and it is above the library's 3999, so detect still takes large images.
constexpr std::size_t kMaxReadSide = kMaxGridMethodSide;

// A defective-line list holds 1 .. kMaxLineEntries entries; the library reads
// entry k only when the line feed before it stands below
// LineListByteBound(count) bytes from the start of the text.
constexpr int kMaxLineEntries = 200;
constexpr std::size_t LineListByteBound(int count) {
    return 18 * static_cast<std::size_t>(count) + 2;
}

}  // namespace quellmark_host

#endif
