// A team of worker threads: started when it is made, woken for each stage,
// joined when it is destroyed.
#include <exception>

#include "threads/threads.h"

namespace quellmark {

StageTeam::StageTeam(int threads, int stageThreads) : stageThreads_(stageThreads) {
    if (threads <= 1) return;
    try {
        workers_.reserve(static_cast<size_t>(threads - 1));
        for (int index = 1; index < threads; ++index) {
            workers_.emplace_back([this, index] { WorkerLoop(index); });
        }
    } catch (const std::exception&) {
        // No more threads (std::system_error), or no memory for one
        // (std::bad_alloc): the team works with those it has, at worst with
        // the caller alone.
    }
}

StageTeam::~StageTeam() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void StageTeam::Start(JobFunction function, void* job, int helpers) {
    const int workers = static_cast<int>(workers_.size());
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
