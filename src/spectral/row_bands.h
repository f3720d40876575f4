// Runs a row-range kernel over bands of rows on short-lived worker threads.
// Private to the spectral subsystem. Every thread is joined before the call
// returns, so no thread of the library outlives a pass. Bands are contiguous
// and each row is processed by exactly one thread with the same arithmetic as
// on one thread, so results do not depend on the thread count.
#ifndef QUELLMARK_ROW_BANDS_H
#define QUELLMARK_ROW_BANDS_H

#include <cstddef>
#include <thread>
#include <vector>

namespace quellmark {

template <typename Kernel>
void ForEachRowBand(std::ptrdiff_t rows, int threads, Kernel&& kernel) {
    if (threads <= 1 || rows < 2 * threads) {
        kernel(std::ptrdiff_t{0}, rows);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads - 1));
    const std::ptrdiff_t step = (rows + threads - 1) / threads;
    for (int t = 1; t < threads; ++t) {
        const std::ptrdiff_t begin = t * step;
        const std::ptrdiff_t end = begin + step < rows ? begin + step : rows;
        if (begin >= end) break;
        workers.emplace_back([&kernel, begin, end] { kernel(begin, end); });
    }
    kernel(std::ptrdiff_t{0}, step < rows ? step : rows);
    for (auto& w : workers) w.join();
}

}  // namespace quellmark

#endif
