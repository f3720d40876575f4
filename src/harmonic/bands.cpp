// The worker team of one harmonic call: started once, woken for each
// whole-image pass and joined at the end, so a small image does not pay a
// thread start per pass. Each pass hands every worker one contiguous band of
// rows; the caller's thread takes the first.
#include <algorithm>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {
namespace {

// Below this many pixels a worker costs more to wake than it saves.
constexpr std::size_t kPixelsPerWorker = 1 << 16;
// Bands of fewer rows are not worth splitting.
constexpr std::size_t kRowsPerBand = 16;

}  // namespace

int DefaultThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n, 1u, 16u));
}

BandTeam::BandTeam(int threads, std::size_t pixels) {
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                                                     std::max<std::size_t>(1, pixels / kPixelsPerWorker));
    for (std::size_t i = 1; i < wanted; ++i) workers_.emplace_back(&BandTeam::Serve, this, static_cast<int>(i));
}

BandTeam::~BandTeam() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

int BandTeam::Bands(std::size_t rows) const {
    const std::size_t most = std::max<std::size_t>(1, rows / kRowsPerBand);
    return static_cast<int>(std::min<std::size_t>(workers_.size() + 1, most));
}

void BandTeam::Run(std::size_t rows, const std::function<void(std::size_t, std::size_t, int)>& work) {
    const int bands = Bands(rows);
    auto bound = [&](int b) { return rows * static_cast<std::size_t>(b) / static_cast<std::size_t>(bands); };
    if (bands > 1) {
        std::lock_guard<std::mutex> hold(lock_);
        work_ = &work;
        rows_ = rows;
        bands_ = bands;
        pending_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    if (bands > 1) wake_.notify_all();
    work(bound(0), bound(1), 0);
    if (bands > 1) {
        std::unique_lock<std::mutex> hold(lock_);
        finished_.wait(hold, [&] { return pending_ == 0; });
        work_ = nullptr;
    }
}

void BandTeam::Serve(int worker) {
    unsigned long long seen = 0;
    for (;;) {
        const std::function<void(std::size_t, std::size_t, int)>* work;
        std::size_t rows;
        int bands;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            work = work_;
            rows = rows_;
            bands = bands_;
        }
        if (worker < bands) {
            const std::size_t b = static_cast<std::size_t>(worker), n = static_cast<std::size_t>(bands);
            (*work)(rows * b / n, rows * (b + 1) / n, worker);
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (--pending_ == 0) finished_.notify_one();
        }
    }
}

}  // namespace quellmark_harmonic
