// Binds host/host_limits.h to the library's own names (its internal headers
// and the grid interface's public one): nothing to run, only checks that fail
// the build when the library or the grid method changes a limit that the
// host states.
#include "host/host_limits.h"

#include "lines/lines.h"
#include "quellmark_grid.h"
#include "spectral/spectral.h"

namespace quellmark_host {

static_assert(kMaxFilterSide + 1 == static_cast<std::size_t>(quellmark::kPaddedSizeCount),
              "the last side with a transform length");
static_assert(kMaxGridMethodSide == QUELLMARK_GRID_MAX_SIDE, "the grid method's largest side");
static_assert(kMaxLineEntries == quellmark::kMaxLineSegments, "the line list's largest count");
static_assert(LineListByteBound(1) == quellmark::LineListByteBound(1) &&
                  LineListByteBound(kMaxLineEntries) ==
                      quellmark::LineListByteBound(kMaxLineEntries),
              "the line list's byte bound");

}  // namespace quellmark_host
