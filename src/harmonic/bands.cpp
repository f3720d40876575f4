// The worker team of one harmonic call: started once, woken for each
// whole-image pass and joined at the end, so a small image does not pay a
// thread start per pass. A pass is cut into chunks of rows that the workers
// (the caller's thread among them) take from one counter as they come free:
// on a busy machine a worker that is not scheduled in time costs its share
// of nothing, where fixed bands would wait for it. The cut depends on the
// rows alone, so that what a pass sums per chunk is the same whoever took
// the chunks and however many workers there are.
//
// The counter holds the pass's generation in its high 32 bits and the next
// chunk in its low 32, so a worker that wakes late for a pass already done
// can never take a chunk of the next one with the old work.
#include <algorithm>
#include <exception>

#include "harmonic/harmonic.h"
#include "threads/threads.h"

namespace quellmark_harmonic {
namespace {

// Below this many pixels a worker costs more to wake than it saves.
constexpr std::size_t kPixelsPerWorker = 1 << 16;
// Chunks of fewer rows are not worth taking. At most kMaxChunks: four a
// worker for the largest team (16), and few enough partial sums per pass.
constexpr std::size_t kRowsPerChunk = 16;
constexpr std::size_t kMaxChunks = 64;

std::size_t ChunkRows(std::size_t rows) {
    return std::max(kRowsPerChunk, (rows + kMaxChunks - 1) / kMaxChunks);
}

}  // namespace

int DefaultThreads() { return quellmark::ProcessorsUpTo(16); }

BandTeam::BandTeam(int threads, std::size_t pixels) {
    const std::size_t wanted =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                              std::max<std::size_t>(1, pixels / kPixelsPerWorker));
    try {
        for (std::size_t i = 1; i < wanted; ++i) workers_.emplace_back(&BandTeam::Serve, this);
    } catch (...) {
        // A thread that cannot start: the ones started are stopped and joined
        // (a joinable thread destroyed would end the process), and the
        // caller learns of it.
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
        throw;
    }
}

BandTeam::~BandTeam() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

std::size_t BandTeam::Chunks(std::size_t rows) {
    return (rows + ChunkRows(rows) - 1) / ChunkRows(rows);
}

void BandTeam::Run(std::size_t rows,
                   const std::function<void(std::size_t, std::size_t, std::size_t)>& work) {
    if (rows == 0) return;
    const std::size_t chunkRows = ChunkRows(rows), chunks = Chunks(rows);
    if (workers_.empty() || chunks == 1) {
        // The same chunks in order: the sums must not depend on the team.
        for (std::size_t k = 0; k < chunks; ++k)
            work(k * chunkRows, std::min(rows, (k + 1) * chunkRows), k);
        return;
    }
    // A chunk that throws (a failed allocation) must neither end a worker
    // thread, which would end the process, nor unwind the caller while other
    // workers still use its data: the first exception is kept, the chunks
    // left are skipped, and it is raised here once every chunk is accounted.
    std::exception_ptr failure;
    std::mutex failureLock;
    std::atomic<bool> failed{false};
    const std::function<void(std::size_t, std::size_t, std::size_t)> guarded =
        [&work, &failure, &failureLock, &failed](std::size_t begin, std::size_t end,
                                                 std::size_t chunk) {
            if (failed.load(std::memory_order_relaxed)) return;
            try {
                work(begin, end, chunk);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        };
    Pass pass;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pass = {&guarded, rows, chunkRows, chunks, pass_.generation + 1};
        pass_ = pass;
        done_ = 0;
        next_.store(pass.generation << 32);
    }
    wake_.notify_all();
    Drain(pass);
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [&] { return done_ == pass.chunks; });
    pass_.work = nullptr;
    hold.unlock();
    if (failure) std::rethrow_exception(failure);
}

void BandTeam::Drain(const Pass& pass) {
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
        const std::size_t chunk = static_cast<std::size_t>(ticket & 0xffffffffull);
        const std::size_t begin = chunk * pass.chunkRows;
        (*pass.work)(begin, std::min(pass.rows, begin + pass.chunkRows), chunk);
        ++finished;
    }
    if (finished == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    done_ += finished;
    if (done_ == pass.chunks) finished_.notify_one();
}

void BandTeam::Serve() {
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
        if (pass.work) Drain(pass);
    }
}

}  // namespace quellmark_harmonic
