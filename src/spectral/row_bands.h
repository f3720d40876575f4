// Runs row-range kernels over bands of rows on short-lived worker threads,
// and the storage helpers of the pass. Private to the spectral subsystem.
//
// Every thread is joined before the call returns, so no thread of the library
// outlives a pass. Bands are contiguous and each row is processed by exactly
// one thread with the same arithmetic as on one thread, so results do not
// depend on the thread count. A thread that cannot be started leaves its band
// to the calling thread: slower, never different.
#ifndef QUELLMARK_ROW_BANDS_H
#define QUELLMARK_ROW_BANDS_H

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace quellmark {

// Number of bands ForEachRowBand uses for `rows` rows and `threads` threads;
// the size of any per-band partial result.
inline int RowBandCount(std::ptrdiff_t rows, int threads) {
    if (threads <= 1 || rows < 2 * static_cast<std::ptrdiff_t>(threads)) return 1;
    const std::ptrdiff_t step = (rows + threads - 1) / threads;
    return static_cast<int>((rows + step - 1) / step);
}

// kernel(band, begin, end) for each band [begin, end) of rows 0 .. rows - 1;
// band 0 runs on the calling thread.
template <typename Kernel>
void ForEachIndexedRowBand(std::ptrdiff_t rows, int threads, Kernel&& kernel) {
    const int bands = RowBandCount(rows, threads);
    if (bands <= 1) {
        kernel(0, std::ptrdiff_t{0}, rows);
        return;
    }
    const std::ptrdiff_t step = (rows + bands - 1) / bands;
    auto range = [&](int band, std::ptrdiff_t* begin, std::ptrdiff_t* end) {
        *begin = band * step;
        *end = *begin + step < rows ? *begin + step : rows;
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(bands - 1));
    int started = 1;
    try {
        for (; started < bands; ++started) {
            std::ptrdiff_t b, e;
            range(started, &b, &e);
            const int band = started;
            workers.emplace_back([&kernel, band, b, e] { kernel(band, b, e); });
        }
    } catch (const std::system_error&) {
        // No more threads: the calling thread takes the remaining bands.
    }
    std::ptrdiff_t b, e;
    range(0, &b, &e);
    kernel(0, b, e);
    for (int band = started; band < bands; ++band) {
        range(band, &b, &e);
        kernel(band, b, e);
    }
    for (auto& w : workers) w.join();
}

// kernel(begin, end) for each band of rows.
template <typename Kernel>
void ForEachRowBand(std::ptrdiff_t rows, int threads, Kernel&& kernel) {
    ForEachIndexedRowBand(rows, threads,
                          [&kernel](int, std::ptrdiff_t b, std::ptrdiff_t e) { kernel(b, e); });
}

// side() on the calling thread while kernel(begin, end) runs over bands of
// rows on threads - 1 other threads; with one thread, kernel then side.
template <typename Kernel, typename Side>
void ForEachRowBandBeside(std::ptrdiff_t rows, int threads, Kernel&& kernel, Side&& side) {
    if (threads <= 1) {
        kernel(std::ptrdiff_t{0}, rows);
        side();
        return;
    }
    std::thread helper;
    try {
        helper = std::thread([&kernel, rows, threads] { ForEachRowBand(rows, threads - 1, kernel); });
    } catch (const std::system_error&) {
        kernel(std::ptrdiff_t{0}, rows);
    }
    side();
    if (helper.joinable()) helper.join();
}

// Asks the kernel for transparent huge pages on a large buffer, to cut the
// cost of its first-touch page faults. Advice only: nothing changes if the
// system has no such pages.
void AdviseHugePages(void* data, size_t bytes);

}  // namespace quellmark

#endif
