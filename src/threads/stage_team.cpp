// A team of worker threads: started when it is made, offered each stage,
// joined when it is destroyed.
//
// Handing out a job: the caller publishes the job and then the offer (its
// number, marked open); a worker that sees it counts itself in (active_)
// and then checks that the offer is still open before it touches the job.
// Finish marks the offer closed and then waits for active_ to fall to 0.
// Both sides write first and read second, in one total order (sequentially
// consistent atomics), so either the worker's count is seen by Finish, or
// the worker sees the offer closed and leaves the job, which lives on the
// caller's stack, alone.
//
// Sleeping: a worker that has polled for a while counts itself among the
// sleepers and re-checks the offer under mutex_ before it waits; the caller
// opens the offer first and reads the sleeper count second, and wakes the
// asked-for workers that sleep under mutex_, so no wake-up is lost. The
// caller's own wait in Finish works the same way with waiting_.
#include <chrono>
#include <exception>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <climits>
#define QUELLMARK_POSIX_THREADS 1
#else
#define QUELLMARK_POSIX_THREADS 0
#endif

#include "threads/threads.h"

namespace quellmark {
namespace {

// How long a worker polls for the next stage before it sleeps, and the
// caller for its workers to finish. Long enough to span the serial steps
// between a pass's stages; short enough that a team left idle (planning,
// the caller's own work) gives its processors back soon.
constexpr std::chrono::microseconds kWorkerPoll{100};
constexpr std::chrono::microseconds kCallerPoll{200};

}  // namespace

// Workers run on POSIX threads with a stack of 2 MiB instead of the default
// 8 MiB: the C library keeps the stacks of ended threads for reuse up to
// about 40 MiB, which 14 small stacks fit and 14 large ones do not, so each
// team mapped and unmapped most of its stacks afresh (starting and joining
// 14 threads: 0.77 ms against 0.4 ms). The stages, FFTW's loops and the
// pyramid's rows keep their large arrays on the heap; FFTW puts at most
// 64 KiB of buffers on the stack.
struct StageTeam::Worker {
    std::condition_variable wake;
    bool sleeping = false;
#if QUELLMARK_POSIX_THREADS
    pthread_t thread{};
    bool started = false;
    StageTeam* team = nullptr;
    int index = 0;
#else
    std::thread thread;
#endif
};

StageTeam::Worker& StageTeam::WorkerAt(int index) {
    return workers_[static_cast<size_t>(index - 1)];
}

// The workers start one another in a binary tree, worker k (the caller
// being 0) starting 2k + 1 and 2k + 2: the caller starts two and goes on
// with the first stage while the rest come up, instead of waiting for every
// thread in turn (about 50 us each, 1.4 ms for 14 on a busy machine).
StageTeam::StageTeam(int threads, int stageThreads)
    : stageThreads_(stageThreads), planned_(threads > 1 ? threads - 1 : 0) {
    if (planned_ == 0) return;
    try {
        workers_.reset(new Worker[static_cast<size_t>(planned_)]);
    } catch (const std::exception&) {
        planned_ = 0;  // no memory for the slots: the caller alone
        return;
    }
    StartChildren(0);
}

StageTeam::~StageTeam() {
    stopping_.store(true);
    if (planned_ > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int k = 1; k <= planned_; ++k) WorkerAt(k).wake.notify_one();
    }
    AwaitStarted();
    for (int k = 1; k <= planned_; ++k) {
        Worker& w = WorkerAt(k);
#if QUELLMARK_POSIX_THREADS
        if (w.started) pthread_join(w.thread, nullptr);
#else
        if (w.thread.joinable()) w.thread.join();
#endif
    }
}

void StageTeam::AwaitStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    settledCv_.wait(lock, [this] { return settled_ == planned_; });
}

void StageTeam::StartChildren(int index) {
    for (int child = 2 * index + 1; child <= 2 * index + 2 && child <= planned_; ++child) {
        int settled = 1;
        if (!StartWorker(child)) {
            // No more threads, or no memory for one: the team works with
            // those it has, at worst with the caller alone; the child's own
            // subtree never starts.
            settled = 0;
            for (int lo = child, hi = child; lo <= planned_; lo = 2 * lo + 1, hi = 2 * hi + 2) {
                settled += (hi < planned_ ? hi : planned_) - lo + 1;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            settled_ += settled;
        }
        settledCv_.notify_all();
    }
}

#if QUELLMARK_POSIX_THREADS
int StartTeamThread(void* (*run)(void*), void* argument, pthread_t* thread) {
    constexpr size_t kStackBytes = size_t{2} << 20;
    pthread_attr_t attributes;
    const int failure = pthread_attr_init(&attributes);
    if (failure != 0) return failure;
    size_t stack = kStackBytes;
#if defined(PTHREAD_STACK_MIN)
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
        stack = static_cast<size_t>(PTHREAD_STACK_MIN);
#endif
    pthread_attr_setstacksize(&attributes, stack);  // the default stack if refused
    const int started = pthread_create(thread, &attributes, run, argument);
    pthread_attr_destroy(&attributes);
    return started;
}
#endif

bool StageTeam::StartWorker(int index) {
    Worker& w = WorkerAt(index);
#if QUELLMARK_POSIX_THREADS
    w.team = this;
    w.index = index;
    auto run = [](void* slot) -> void* {
        Worker* worker = static_cast<Worker*>(slot);
        worker->team->WorkerLoop(worker->index);
        return nullptr;
    };
    w.started = StartTeamThread(run, &w, &w.thread) == 0;
    return w.started;
#else
    try {
        w.thread = std::thread([this, index] { WorkerLoop(index); });
        return true;
    } catch (const std::exception&) {
        return false;  // std::system_error, or std::bad_alloc
    }
#endif
}

void StageTeam::Start(JobFunction function, void* job, int helpers) {
    const int workers = planned_;
    if (helpers > workers) helpers = workers;
    if (helpers < 0) helpers = 0;
    function_.store(function, std::memory_order_relaxed);
    job_.store(job, std::memory_order_relaxed);
    helpers_.store(helpers, std::memory_order_relaxed);
    ++generation_;
    offer_.store((generation_ << 1) | (helpers > 0 ? 1u : 0u));
    if (helpers > 0 && sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int k = 1; k <= helpers; ++k) {
            Worker& w = WorkerAt(k);
            if (w.sleeping) w.wake.notify_one();
        }
    }
}

void StageTeam::Finish() {
    offer_.store(generation_ << 1);
    if (PollFor(kCallerPoll, [this] { return active_.load() == 0; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.store(true);
    finished_.wait(lock, [this] { return active_.load() == 0; });
    waiting_.store(false);
}

void StageTeam::Leave() {
    if (active_.fetch_sub(1) == 1 && waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_one();
    }
}

uint64_t StageTeam::AwaitOffer(int index, uint64_t seen) {
    uint64_t offer = 0;
    const bool wanted = PollFor(kWorkerPoll, [&] {
        offer = offer_.load(std::memory_order_acquire);
        return stopping_.load(std::memory_order_relaxed) || Wanted(offer, seen, index);
    });
    if (!wanted) {
        Worker& w = WorkerAt(index);
        std::unique_lock<std::mutex> lock(mutex_);
        w.sleeping = true;
        sleepers_.fetch_add(1);
        w.wake.wait(lock, [&] {
            offer = offer_.load();
            return stopping_.load() || Wanted(offer, seen, index);
        });
        sleepers_.fetch_sub(1);
        w.sleeping = false;
    }
    return stopping_.load() ? 0 : offer;
}

void StageTeam::WorkerLoop(int index) {
    StartChildren(index);
    uint64_t seen = 0;
    for (;;) {
        const uint64_t offer = AwaitOffer(index, seen);
        if (offer == 0) return;
        seen = offer;
        active_.fetch_add(1);
        // Only a job still on offer: once withdrawn, its caller may have
        // returned.
        if (offer_.load() == offer) {
            function_.load(std::memory_order_relaxed)(job_.load(std::memory_order_relaxed), index);
        }
        Leave();
    }
}

}  // namespace quellmark
