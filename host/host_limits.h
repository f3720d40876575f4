// The sizes the front ends check and state, each taken from the name the
// library or the grid method gives it, so that a limit is written once: the
// tool's messages, the Python package's checks and the plugin's refusals all
// read them from here.
#ifndef QUELLMARK_HOST_LIMITS_H
#define QUELLMARK_HOST_LIMITS_H

#include <cstddef>

#include "harmonic/harmonic.h"
#include "lines/lines.h"

namespace quellmark_host {

// The library's three calls take 4 .. 3999 pixels in each direction (4000 is
// accepted by the size check but has no transform length).
constexpr std::size_t kMinFilterSide = 4;
constexpr std::size_t kMaxFilterSide = 3999;

// The grid method takes up to this many pixels in each direction.
constexpr std::size_t kMaxGridSide = quellmark_harmonic::kMaxSide;

// Readers refuse larger images before allocating pixels, so a corrupt or
// hostile header cannot make a front end reserve gigabytes. No method takes
// more, and it is above the library's 3999, so detect still takes large images.
constexpr std::size_t kMaxReadSide = kMaxGridSide;

// A defective-line list holds 1 .. kMaxLineEntries entries; entry k is read
// only when its line feed stands below LineListByteBound(count) bytes.
constexpr int kMaxLineEntries = quellmark::kMaxLineSegments;
constexpr std::size_t LineListByteBound(int count) { return quellmark::LineListByteBound(count); }

}  // namespace quellmark_host

#endif
