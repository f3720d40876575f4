// How many threads a front end's own work runs on: the processors this
// process may use (its affinity mask and CPU quota), counted as the library
// counts them for its own teams, so that a pinned or quota-limited process
// never starts more threads than it has processors.
#ifndef QUELLMARK_HOST_THREADS_H
#define QUELLMARK_HOST_THREADS_H

#include <algorithm>
#include <atomic>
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

// Rows a copy thread claims at a time: some 256 K pixels, so that a band is
// large beside the claim and small beside the copy.
constexpr std::size_t kPixelsPerCopyChunk = std::size_t{1} << 18;

// Runs band(first, last) over rows 0 .. rows - 1 of a copy or conversion
// (disjoint ranges of rows that together cover them once) on up to one
// thread per megapixel, up to the usable processors and kMaxCopyThreads, the
// caller's among them. The threads claim chunks of rows as they come free,
// so a thread the system schedules late, on a loaded machine, holds nothing
// up: the others take its share.
template <typename Band>
void ForRowBands(std::size_t rows, std::size_t columns, const Band& band) {
    const std::size_t wanted = std::max<std::size_t>(1, rows * columns / kPixelsPerCopyThread);
    const std::size_t threads = std::min<std::size_t>(
        {wanted, static_cast<std::size_t>(UsableProcessors(kMaxCopyThreads)), rows});
    if (threads <= 1) {
        band(std::size_t{0}, rows);
        return;
    }
    const std::size_t chunk =
        std::max<std::size_t>(1, kPixelsPerCopyChunk / std::max<std::size_t>(1, columns));
    std::atomic<std::size_t> next{0};
    const auto work = [&band, &next, rows, chunk] {
        for (;;) {
            const std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= rows) return;
            band(first, std::min(rows, first + chunk));
        }
    };
    std::vector<std::thread> team;
    team.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t) team.emplace_back(work);
    } catch (const std::system_error&) {
        // Threads not obtained: the others, and the caller, take their rows.
    }
    work();
    for (std::thread& thread : team) thread.join();
}

}  // namespace quellmark_host

#endif
