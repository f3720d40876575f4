// Transparent huge pages for the pass's large buffers. Linux runs them in
// "madvise" mode on the machines this library targets, so a buffer gets them
// only when asked. With 2 MiB pages a 64 MiB frame costs 32 page faults
// instead of 16384; the advice covers the whole small pages inside the buffer.
#include "spectral/row_bands.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quellmark {

void AdviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const long pageSize = sysconf(_SC_PAGESIZE);
    const size_t smallPage = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    constexpr size_t kWorthIt = size_t{4} << 20;  // below two huge pages: no gain
    if (data == nullptr || bytes < kWorthIt) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + smallPage - 1) &
                            ~static_cast<uintptr_t>(smallPage - 1);
    const uintptr_t end =
        (reinterpret_cast<uintptr_t>(data) + bytes) & ~static_cast<uintptr_t>(smallPage - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quellmark
