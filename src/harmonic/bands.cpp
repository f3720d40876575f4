// Worker threads for the harmonic passes: one contiguous band of rows per
// thread, started for the pass and joined at its end. The passes are long
// (whole-image sweeps), so a thread's start costs nothing that matters.
#include <algorithm>
#include <thread>
#include <vector>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {

int DefaultThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n, 1u, 16u));
}

int BandCount(std::size_t rows, int threads) {
    // At least 16 rows a band: thinner bands cost more to start than they save.
    const std::size_t most = std::max<std::size_t>(1, rows / 16);
    return static_cast<int>(std::min<std::size_t>(std::max(threads, 1), most));
}

void ForEachBand(std::size_t rows, int threads,
                 const std::function<void(std::size_t, std::size_t, int)>& work) {
    const int bands = BandCount(rows, threads);
    auto bounds = [&](int b) { return rows * static_cast<std::size_t>(b) / static_cast<std::size_t>(bands); };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(bands - 1));
    for (int b = 1; b < bands; ++b) pool.emplace_back(work, bounds(b), bounds(b + 1), b);
    work(bounds(0), bounds(1), 0);
    for (std::thread& t : pool) t.join();
}

}  // namespace quellmark_harmonic
