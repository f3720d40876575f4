// Threads for the library's row-band work and the processor count they are
// sized by: the one CPU-count policy and the one row-band team of the core,
// shared by the filtering pass, the harmonic method and the host's pyramid.
//
// CPU count: the processors of the process's affinity mask (taskset, a
// container's cpuset), lowered to its cgroup CPU quota when one is set, so
// that a container is never oversubscribed.
//
// Team: the calling thread and up to n - 1 workers, started when the team
// is made (by one another, so that the caller need not wait for them) and
// joined when it is destroyed. Between stages a worker polls for the next
// one for a short while (a pass's stages follow one another within
// microseconds, and a sleeping thread takes tens of them to wake), then
// sleeps on a condition variable of its own; a stage wakes only the
// workers it asks for. Bands are contiguous and each row is processed by
// exactly one thread with the same arithmetic as on one thread, so results
// do not depend on the thread count. The threads claim bands as they come
// free, the caller's among them, and the caller waits only for workers that
// took part: on a busy machine a worker not yet scheduled holds no stage
// up. A thread that cannot be started only makes the team smaller: slower,
// never different.
//
// The team can also run FFTW's parallel loops (ForEachJob), so that FFTW
// starts no thread of its own: a thread that cannot be started cannot leave
// FFTW waiting for it, and the jobs then run on the threads that did start,
// at worst all on the caller's. The row-band stages may use fewer of the
// team's threads than FFTW does: on a small frame a stage is over before
// many threads would have woken up.
#ifndef QUELLMARK_THREADS_H
#define QUELLMARK_THREADS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace quellmark {

#if defined(__unix__) || defined(__APPLE__)
// Starts run(argument) on a thread of its own with a 2 MiB stack (at least
// the system's minimum, the default where that is refused): ample for the
// teams' work, whose arrays are on the heap, and small enough that the C
// library keeps a whole team's stacks for the next call's team instead of
// mapping eight times as much afresh. pthread_create's result.
int StartTeamThread(void* (*run)(void*), void* argument, pthread_t* thread);
#endif

// The processors this process may run on (at least 1): the affinity mask's
// count, lowered to the cgroup CPU quota when one is set.
int CountProcessors();
// CountProcessors(), at most `cap` (and at least 1).
int ProcessorsUpTo(int cap);
// Whether the process runs under an address-space limit (RLIMIT_AS; on
// other systems, taken to be so). Arrays kept from call to call hold
// address space, and a call under such a limit frees them before it
// allocates anything: room it would otherwise have given its threads'
// stacks could be what it lacks later, and a second try after a refusal
// would find part of it taken by the stacks the C library keeps from the
// first.
bool AddressSpaceLimited();
// A cgroup v2 cpu.max text ("max 100000", "150000 100000"): the quota in
// whole processors, rounded up; 0 when there is none.
int CpuLimitFromCpuMax(const char* text);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (-1: none).
int CpuLimitFromCfs(long long quota, long long period);
// The tightest CPU quota along the cgroup paths of a /proc/self/cgroup text,
// with the cgroup file systems mounted under root; 0 when there is none.
int CgroupCpuLimit(const std::string& procSelfCgroup, const std::string& root);

// Number of bands for `rows` rows on `threads` threads; the size of any
// per-band partial result. One band when there are fewer than two rows per
// thread.
inline int RowBandCount(std::ptrdiff_t rows, int threads) {
    if (threads <= 1 || rows < 2 * static_cast<std::ptrdiff_t>(threads)) return 1;
    const std::ptrdiff_t step = (rows + threads - 1) / threads;
    return static_cast<int>((rows + step - 1) / step);
}

class StageTeam {
public:
    // The calling thread and up to threads - 1 workers, as many as can be
    // started; the row-band stages use at most stageThreads of them (0: all).
    explicit StageTeam(int threads, int stageThreads = 0);
    ~StageTeam();
    StageTeam(const StageTeam&) = delete;
    StageTeam& operator=(const StageTeam&) = delete;

    // Threads the team was made for. Workers come up while the first stage
    // runs, and one that cannot be started never takes part; neither
    // changes the bands, only how many threads share them.
    int Size() const { return planned_ + 1; }

    // Waits until every worker has been started or has failed to start:
    // before memory that the threads' stacks must not take is handed out.
    void AwaitStarted();
    // Threads of the team the row-band stages use.
    int StageSize() const {
        return stageThreads_ > 0 && stageThreads_ < Size() ? stageThreads_ : Size();
    }

    // Bands the team cuts `rows` rows into.
    int BandCount(std::ptrdiff_t rows) const { return RowBandCount(rows, StageSize()); }

    // kernel(band, begin, end) for each band [begin, end) of rows
    // 0 .. rows - 1, on whichever thread of the team claims the band first
    // (the caller's among them).
    template <typename Kernel>
    void ForEachIndexedRowBand(std::ptrdiff_t rows, Kernel&& kernel) {
        const int bands = BandCount(rows);
        if (bands <= 1) {
            kernel(0, std::ptrdiff_t{0}, rows);
            return;
        }
        const std::ptrdiff_t step = (rows + bands - 1) / bands;
        std::atomic<int> next{0};
        auto claim = [&kernel, &next, bands, step, rows](int) {
            for (int band = next.fetch_add(1); band < bands; band = next.fetch_add(1)) {
                const std::ptrdiff_t begin = band * step;
                const std::ptrdiff_t end = begin + step < rows ? begin + step : rows;
                kernel(band, begin, end);
            }
        };
        Start(&Trampoline<decltype(claim)>, &claim, bands - 1);
        claim(0);
        Finish();
    }

    // kernel(begin, end) for each band of rows.
    template <typename Kernel>
    void ForEachRowBand(std::ptrdiff_t rows, Kernel&& kernel) {
        ForEachIndexedRowBand(rows,
                              [&kernel](int, std::ptrdiff_t b, std::ptrdiff_t e) { kernel(b, e); });
    }

    // side() on the calling thread while kernel(begin, end) runs over bands
    // of rows on the workers; the caller then claims the bands no worker
    // has taken yet. Without workers, kernel then side.
    template <typename Kernel, typename Side>
    void ForEachRowBandBeside(std::ptrdiff_t rows, Kernel&& kernel, Side&& side) {
        const int workers = Size() - 1 < StageSize() ? Size() - 1 : StageSize();
        if (workers < 1) {
            kernel(std::ptrdiff_t{0}, rows);
            side();
            return;
        }
        const int bands = RowBandCount(rows, workers);
        const std::ptrdiff_t step = (rows + bands - 1) / bands;
        std::atomic<int> next{0};
        auto claim = [&kernel, &next, bands, step, rows](int) {
            for (int band = next.fetch_add(1); band < bands; band = next.fetch_add(1)) {
                const std::ptrdiff_t begin = band * step;
                const std::ptrdiff_t end = begin + step < rows ? begin + step : rows;
                kernel(begin, end);
            }
        };
        // Busy while side() runs: an FFTW loop it might start runs on the
        // caller alone instead of on workers that are filling the frame.
        busy_.store(true);
        Start(&Trampoline<decltype(claim)>, &claim, bands);
        side();
        claim(0);
        Finish();
        busy_.store(false);
    }

    // job(i) once for each i in 0 .. count - 1, spread over every thread of
    // the team (the caller's included), in no fixed order: for FFTW's
    // parallel loops, whose jobs are independent. Called while the team is
    // already at work (a nested loop, from inside a job), the jobs run one
    // after the other on the calling thread.
    template <typename Job>
    void ForEachJob(int count, Job&& job) {
        bool idle = false;
        if (count <= 1 || Size() <= 1 || !busy_.compare_exchange_strong(idle, true)) {
            for (int i = 0; i < count; ++i) job(i);
            return;
        }
        std::atomic<int> next{0};
        auto lane = [&job, &next, count](int) {
            for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
        };
        const int helpers = count - 1 < Size() - 1 ? count - 1 : Size() - 1;
        Start(&Trampoline<decltype(lane)>, &lane, helpers);
        lane(0);
        Finish();
        busy_.store(false);
    }

private:
    using JobFunction = void (*)(void*, int);

    template <typename Job>
    static void Trampoline(void* job, int index) {
        (*static_cast<Job*>(job))(index);
    }

    // Offers job(index) to the workers `index` = 1 .. helpers (at most
    // Size() - 1); the others are left alone. Returns at once. The job
    // claims its own work, so it is done once whichever threads take part.
    void Start(JobFunction function, void* job, int helpers);
    // Withdraws the offer and waits for the workers that took it up to
    // finish. A worker that had not woken yet leaves the job alone: the
    // caller, which has claimed whatever was left, never waits for a thread
    // the system has not scheduled.
    void Finish();
    void WorkerLoop(int index);
    // Starts worker `index`'s children in the tree of starts.
    void StartChildren(int index);
    // Starts worker `index`'s thread; false when it cannot be started.
    bool StartWorker(int index);

    // The value of offer_ for a job, and whether worker `index` is asked.
    bool Wanted(uint64_t offer, uint64_t seen, int index) const {
        return (offer & 1) != 0 && offer != seen &&
               index <= helpers_.load(std::memory_order_relaxed);
    }
    // Waits for a job on offer that worker `index` is asked for and has not
    // seen: polls, then sleeps. Returns its offer, or 0 when stopping.
    uint64_t AwaitOffer(int index, uint64_t seen);
    // A worker leaves the job (or the withdrawn offer it looked at).
    void Leave();

    // Per worker: its thread, its own condition variable and whether it
    // waits on it (under mutex_). Defined with the team's code.
    struct Worker;
    Worker& WorkerAt(int index);

    std::atomic<bool> busy_{false};
    int stageThreads_ = 0;
    int planned_ = 0;  // workers asked for
    int settled_ = 0;  // of them, started or failed (with their subtrees)
    // The job on offer: its number times two, plus one while it is open.
    // Written by the caller only (Start, Finish); function_, job_ and
    // helpers_ are set before an offer is opened.
    std::atomic<uint64_t> offer_{0};
    uint64_t generation_ = 0;
    std::atomic<JobFunction> function_{nullptr};
    std::atomic<void*> job_{nullptr};
    std::atomic<int> helpers_{0};
    std::atomic<int> active_{0};        // workers inside the job or checking it
    std::atomic<int> sleepers_{0};      // workers asleep or about to be
    std::atomic<bool> waiting_{false};  // the caller sleeps in Finish
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::condition_variable settledCv_;
    std::unique_ptr<Worker[]> workers_;  // workers 1 .. planned_ at 0 .. planned_ - 1
};

// Polls done() until it holds or about `limit` has passed; true when it
// held. A team's threads poll briefly before they sleep: between two passes
// waking a sleeper costs far more than the wait.
template <typename Done>
bool PollFor(std::chrono::microseconds limit, Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
        }
        if (std::chrono::steady_clock::now() > deadline) return done();
    }
}

}  // namespace quellmark

#endif
