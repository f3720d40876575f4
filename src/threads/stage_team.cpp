// A team of worker threads: started when it is made, woken for each stage,
// joined when it is destroyed.
#include <exception>

#include "threads/threads.h"

namespace quellmark {

// The workers start one another in a binary tree, worker k (the caller
// being 0) starting 2k + 1 and 2k + 2: the caller starts two and goes on
// with the first stage while the rest come up, instead of waiting for every
// thread in turn (about 50 us each, 1.4 ms for 14 on a busy machine).
StageTeam::StageTeam(int threads, int stageThreads)
    : stageThreads_(stageThreads), planned_(threads > 1 ? threads - 1 : 0) {
    if (planned_ == 0) return;
    try {
        workers_.resize(static_cast<size_t>(planned_));
    } catch (const std::exception&) {
        planned_ = 0;  // no memory for the slots: the caller alone
        return;
    }
    StartChildren(0);
}

StageTeam::~StageTeam() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    AwaitStarted();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
}

void StageTeam::AwaitStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    settledCv_.wait(lock, [this] { return settled_ == planned_; });
}

void StageTeam::StartChildren(int index) {
    for (int child = 2 * index + 1; child <= 2 * index + 2 && child <= planned_; ++child) {
        int settled = 1;
        try {
            workers_[static_cast<size_t>(child - 1)] =
                std::thread([this, child] { WorkerLoop(child); });
        } catch (const std::exception&) {
            // No more threads (std::system_error), or no memory for one
            // (std::bad_alloc): the team works with those it has, at worst
            // with the caller alone; the child's own subtree never starts.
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

void StageTeam::Start(JobFunction function, void* job, int helpers) {
    const int workers = planned_;
    if (helpers > workers) helpers = workers;
    if (helpers < 0) helpers = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        function_ = function;
        job_ = job;
        helpers_ = helpers;
        open_ = helpers > 0;
        ++generation_;
    }
    if (helpers > 0) wake_.notify_all();
}

void StageTeam::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    finished_.wait(lock, [this] { return active_ == 0; });
}

void StageTeam::WorkerLoop(int index) {
    StartChildren(index);
    uint64_t seen = 0;
    for (;;) {
        JobFunction function;
        void* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Only a job still on offer, and only the workers it asked for;
            // the others sleep on.
            wake_.wait(lock, [this, seen, index] {
                return stopping_ || (open_ && generation_ != seen && index <= helpers_);
            });
            if (stopping_) return;
            seen = generation_;
            function = function_;
            job = job_;
            ++active_;
        }
        function(job, index);
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --active_ == 0 && !open_;
        }
        if (last) finished_.notify_one();
    }
}

}  // namespace quellmark
