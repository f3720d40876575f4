// Peak resident memory that a piece of work adds, measured in a forked child
// so that the parent's allocator state and earlier runs do not hide it.
#ifndef QUELLMARK_BENCH_PEAK_MEMORY_H
#define QUELLMARK_BENCH_PEAK_MEMORY_H

#include <functional>

namespace quellmark_bench {

// In a child process: runs prepare(), resets the kernel's resident high-water
// mark, runs work() and returns the high-water mark minus the resident size
// before work() began, in bytes. -1 where the system cannot measure it.
// Call it with no other thread of the process alive (fork copies only the
// calling thread).
long long MeasurePeakBytes(const std::function<void()>& prepare, const std::function<void()>& work);

}  // namespace quellmark_bench

#endif
