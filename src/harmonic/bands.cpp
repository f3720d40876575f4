// The worker team of one harmonic call: started once, woken for each
// whole-image pass and joined at the end, so a small image does not pay a
// thread start per pass. A pass is cut into chunks of rows that the workers
// (the caller's thread among them) take from one counter as they come free:
// on a busy machine a worker that is not scheduled in time costs its share
// of nothing, where fixed bands would wait for it. The cut depends on the
// rows alone, so that what a pass sums per chunk is the same whoever took
// the chunks and however many workers there are.
//
// The workers start one another, each the next two of a binary tree, so
// that the caller pays for two thread starts rather than one a worker (a
// thread start costs tens of microseconds, a whole small image's pass); the
// passes meanwhile go to whoever is up. A worker that cannot start (no
// threads or memory left) takes its subtree with it: the team works with
// those it has, at worst the caller alone, and the sums are the same.
//
// The counter holds the pass's generation in its high 32 bits and the next
// chunk in its low 32, so a worker that wakes late for a pass already done
// can never take a chunk of the next one with the old work.
//
// Waking a sleeping thread costs far more than a small image's pass (some
// 100-300 us on a loaded machine, for a pass of a few hundred): between
// passes a worker first spins a little on the pass's sequence number and
// only then sleeps, and the caller spins on the count of finished chunks
// before it sleeps. A call's passes follow one another within that time,
// so they reach running workers; an idle team sleeps.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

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

// How long a worker spins for the next pass, and the caller for its pass's
// end, before sleeping.
constexpr std::chrono::microseconds kWorkerSpin{300};
constexpr std::chrono::microseconds kCallerSpin{2000};

std::size_t ChunkRows(std::size_t rows) {
    return std::max(kRowsPerChunk, (rows + kMaxChunks - 1) / kMaxChunks);
}

}  // namespace

int DefaultThreads() { return quellmark::ProcessorsUpTo(16); }

BandTeam::BandTeam(int threads, std::size_t pixels) {
    const std::size_t wanted =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                              std::max<std::size_t>(1, pixels / kPixelsPerWorker));
    if (wanted <= 1) return;
    workers_.resize(wanted - 1);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        workers_[i].team = this;
        workers_[i].node = i + 1;
    }
    StartChildren(0);
}

// Node 0 is the caller, node k >= 1 worker k - 1; node k starts nodes
// 2k + 1 and 2k + 2.
void BandTeam::StartChildren(std::size_t node) {
    const std::size_t nodes = workers_.size();
    for (std::size_t child = 2 * node + 1; child <= 2 * node + 2 && child <= nodes; ++child) {
        Worker& w = workers_[child - 1];
        w.started = quellmark::StartTeamThread(&BandTeam::Start, &w, &w.thread) == 0;
        // A child started accounts for its own subtree; one that did not,
        // for all of it at once.
        std::size_t settled = 1;
        if (!w.started)
            for (std::size_t lo = 2 * child + 1, hi = 2 * child + 2; lo <= nodes;
                 lo = 2 * lo + 1, hi = 2 * hi + 2)
                settled += std::min(hi, nodes) - lo + 1;
        {
            std::lock_guard<std::mutex> hold(lock_);
            settled_ += settled;
        }
        settledCv_.notify_all();
    }
}

void* BandTeam::Start(void* slot) {
    Worker* w = static_cast<Worker*>(slot);
    w->team->StartChildren(w->node);
    w->team->Serve();
    return nullptr;
}

BandTeam::~BandTeam() {
    stopping_.store(true);
    std::unique_lock<std::mutex> hold(lock_);
    // Between a sleeper's check and its wait the flag cannot be missed.
    wake_.notify_all();
    // Every start settled, so that no thread is being started as the
    // others are joined.
    settledCv_.wait(hold, [&] { return settled_ == workers_.size(); });
    hold.unlock();
    for (const Worker& w : workers_)
        if (w.started) pthread_join(w.thread, nullptr);
}

std::size_t BandTeam::Chunks(std::size_t rows) {
    return (rows + ChunkRows(rows) - 1) / ChunkRows(rows);
}

bool BandTeam::ReadPass(unsigned long long seen, Pass* pass) const {
    const unsigned long long before = seq_.load(std::memory_order_acquire);
    if ((before & 1) || before == seen) return false;
    pass->work = work_.load(std::memory_order_relaxed);
    pass->rows = rows_.load(std::memory_order_relaxed);
    pass->chunkRows = chunkRows_.load(std::memory_order_relaxed);
    pass->chunks = chunks_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) != before) return false;
    pass->generation = before / 2;
    return true;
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
    // Published under an odd sequence number, so that a worker reading it
    // meanwhile retries. The previous pass is over: no worker takes a chunk
    // of it or counts one into done_ any more.
    const unsigned long long seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const unsigned long long generation = (seq + 2) / 2;
    work_.store(&guarded, std::memory_order_relaxed);
    rows_.store(rows, std::memory_order_relaxed);
    chunkRows_.store(chunkRows, std::memory_order_relaxed);
    chunks_.store(chunks, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    next_.store(generation << 32, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (sleepers_ > 0) wake_.notify_all();
    }
    Drain({&guarded, rows, chunkRows, chunks, generation});
    auto over = [&] { return done_.load(std::memory_order_acquire) == chunks; };
    if (!quellmark::PollFor(kCallerSpin, over)) {
        std::unique_lock<std::mutex> hold(lock_);
        callerWaits_ = true;
        finished_.wait(hold, over);
        callerWaits_ = false;
    }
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
    if (done_.fetch_add(finished, std::memory_order_acq_rel) + finished != pass.chunks) return;
    // The last chunk: the caller may have gone to sleep.
    std::lock_guard<std::mutex> hold(lock_);
    if (callerWaits_) finished_.notify_one();
}

void BandTeam::Serve() {
    unsigned long long seen = 0;  // the sequence number of the last pass taken
    for (;;) {
        Pass pass;
        auto ready = [&] {
            return stopping_.load(std::memory_order_relaxed) || ReadPass(seen, &pass);
        };
        if (!quellmark::PollFor(kWorkerSpin, ready)) {
            std::unique_lock<std::mutex> hold(lock_);
            ++sleepers_;
            wake_.wait(hold, [&] {
                return stopping_.load(std::memory_order_relaxed) ||
                       seq_.load(std::memory_order_acquire) != seen;
            });
            --sleepers_;
            continue;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        seen = pass.generation * 2;
        Drain(pass);
    }
}

}  // namespace quellmark_harmonic
