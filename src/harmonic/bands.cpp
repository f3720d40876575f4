// The worker team of one harmonic call: started once, woken for each
// whole-image pass and joined at the end, so a small image does not pay a
// thread start per pass. A pass is cut into chunks of rows that the workers
// (the caller's thread among them) take from one counter as they come free:
// on a busy machine a worker that is not scheduled in time costs its share
// of nothing, where fixed bands would wait for it.
//
// The counter holds the pass's generation in its high 32 bits and the next
// chunk in its low 32, so a worker that wakes late for a pass already done
// can never take a chunk of the next one with the old work.
#include <algorithm>

#include "harmonic/harmonic.h"

namespace quellmark_harmonic {
namespace {

// Below this many pixels a worker costs more to wake than it saves.
constexpr std::size_t kPixelsPerWorker = 1 << 16;
// Chunks of fewer rows are not worth taking; about four chunks a worker.
constexpr std::size_t kRowsPerChunk = 16;
constexpr std::size_t kChunksPerWorker = 4;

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

int BandTeam::Bands(std::size_t) const { return static_cast<int>(workers_.size() + 1); }

void BandTeam::Run(std::size_t rows, const std::function<void(std::size_t, std::size_t, int)>& work) {
    if (rows == 0) return;
    const std::size_t team = workers_.size() + 1;
    const std::size_t chunkRows =
        std::max(kRowsPerChunk, (rows + team * kChunksPerWorker - 1) / (team * kChunksPerWorker));
    const std::size_t chunks = (rows + chunkRows - 1) / chunkRows;
    if (workers_.empty() || chunks == 1) {
        work(0, rows, 0);
        return;
    }
    Pass pass;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pass = {&work, rows, chunkRows, chunks, pass_.generation + 1};
        pass_ = pass;
        done_ = 0;
        next_.store(pass.generation << 32);
    }
    wake_.notify_all();
    Drain(pass, 0);
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [&] { return done_ == pass.chunks; });
    pass_.work = nullptr;
}

void BandTeam::Drain(const Pass& pass, int worker) {
    std::size_t finished = 0;
    for (;;) {
        unsigned long long ticket = next_.load();
        // Take the next chunk of this pass, if there is one.
        for (;;) {
            if ((ticket >> 32) != pass.generation || (ticket & 0xffffffffull) >= pass.chunks) {
                ticket = ~0ull;
                break;
            }
            if (next_.compare_exchange_weak(ticket, ticket + 1)) break;
        }
        if (ticket == ~0ull) break;
        const std::size_t begin = static_cast<std::size_t>(ticket & 0xffffffffull) * pass.chunkRows;
        (*pass.work)(begin, std::min(pass.rows, begin + pass.chunkRows), worker);
        ++finished;
    }
    if (finished == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    done_ += finished;
    if (done_ == pass.chunks) finished_.notify_one();
}

void BandTeam::Serve(int worker) {
    unsigned long long seen = 0;
    for (;;) {
        Pass pass;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [&] { return stopping_ || pass_.generation != seen; });
            if (stopping_) return;
            pass = pass_;
            seen = pass.generation;
        }
        if (pass.work) Drain(pass, worker);
    }
}

}  // namespace quellmark_harmonic
