// How many threads a front end's own work runs on: the processors this
// process may use (its affinity mask and CPU quota), counted as the library
// counts them for its own teams, so that a pinned or quota-limited process
// never starts more threads than it has processors.
#ifndef QUELLMARK_HOST_THREADS_H
#define QUELLMARK_HOST_THREADS_H

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace quellmark_host {

// The processors this process may use, at most cap (and at least 1).
int UsableProcessors(int cap);

// Below about a megapixel a copy thread costs more than it saves. A large
// copy is bound by memory bandwidth, which 8 threads left partly unused on a
// 15-core machine (3999 x 3999 float32 rounded into ints: 4.2-4.4 ms on 8,
// 3.3-3.7 ms on 12 to 15).
constexpr std::size_t kPixelsPerCopyThread = std::size_t{1} << 20;
constexpr int kMaxCopyThreads = 16;

// Runs band(first, last) over rows 0 .. rows - 1 of a copy or conversion in
// contiguous bands, one per thread (one per megapixel, up to the usable
// processors and kMaxCopyThreads), the first band on the caller's thread.
template <typename Band>
void ForRowBands(std::size_t rows, std::size_t columns, const Band& band) {
    const std::size_t wanted = std::max<std::size_t>(1, rows * columns / kPixelsPerCopyThread);
    const std::size_t threads = std::min<std::size_t>(
        {wanted, static_cast<std::size_t>(UsableProcessors(kMaxCopyThreads)), rows});
    if (threads <= 1) {
        band(std::size_t{0}, rows);
        return;
    }
    std::vector<std::thread> team;
    team.reserve(threads - 1);
    std::size_t started = 1;
    try {
        for (; started < threads; ++started) {
            const std::size_t t = started;
            team.emplace_back(
                [&band, rows, threads, t] { band(rows * t / threads, rows * (t + 1) / threads); });
        }
    } catch (const std::system_error&) {
        // Threads not obtained: their bands run here instead.
    }
    band(std::size_t{0}, rows / threads);
    for (std::size_t t = started; t < threads; ++t)
        band(rows * t / threads, rows * (t + 1) / threads);
    for (std::thread& thread : team) thread.join();
}

}  // namespace quellmark_host

#endif
