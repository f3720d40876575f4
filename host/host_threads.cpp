// The host's thread count is the library's processor count, so that the
// front ends' copies and workers and the library's own teams agree.
#include "host/host_threads.h"

#include "threads/threads.h"

namespace quellmark_host {

int UsableProcessors(int cap) { return quellmark::ProcessorsUpTo(cap); }

}  // namespace quellmark_host
