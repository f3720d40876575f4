// Transparent huge pages for the core's large buffers (the pass's and the
// grid method's), and their pages handed back to the kernel between
// sequences. Linux runs them in
// "madvise" mode on the machines this library targets, so a buffer gets them
// only when asked. With 2 MiB pages a 64 MiB frame costs 32 page faults
// instead of 16384; the advice covers the whole small pages inside the buffer.
#include "threads/threads.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quellmark {

namespace {

#if defined(__linux__)
// The whole small pages inside [data, data + bytes), as [*begin, *end).
bool WholePages(void* data, size_t bytes, uintptr_t* begin, uintptr_t* end) {
    const long pageSize = sysconf(_SC_PAGESIZE);
    const size_t smallPage = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    *begin = (reinterpret_cast<uintptr_t>(data) + smallPage - 1) &
             ~static_cast<uintptr_t>(smallPage - 1);
    *end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~static_cast<uintptr_t>(smallPage - 1);
    return data != nullptr && *end > *begin;
}
#endif

}  // namespace

void AdviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kWorthIt = size_t{4} << 20;  // below two huge pages: no gain
    uintptr_t begin = 0;
    uintptr_t end = 0;
    if (bytes < kWorthIt || !WholePages(data, bytes, &begin, &end)) return;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
#else
    (void)data;
    (void)bytes;
#endif
}

// Only whole pages inside the buffer: a page it shares with the allocator's
// bookkeeping or a neighbour's data must keep its contents. And only whole
// 2 MiB blocks: the kernel hands a huge page back in one step, but small
// pages one by one, and the small pages at a buffer's unaligned ends (up to
// 4 MiB of it) are kept instead. At 4000 x 4000 on 4 threads, obtaining and
// parking the pass's arrays took 0.33-0.53 ms of each call with them and
// the small count arrays, 0.17 ms without.
void GiveBackPages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_FREE)
    constexpr uintptr_t kBlock = uintptr_t{2} << 20;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    if (!WholePages(data, bytes, &begin, &end)) return;
    begin = (begin + kBlock - 1) & ~(kBlock - 1);
    end &= ~(kBlock - 1);
    if (end <= begin) return;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_FREE);  // advice only
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quellmark
