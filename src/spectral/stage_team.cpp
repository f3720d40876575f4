// The pass's team of worker threads: started once per pass, woken for each
// stage, joined at the end of the pass.
#include <system_error>

#include "spectral/row_bands.h"

namespace quellmark {

StageTeam::StageTeam(int threads) {
    if (threads <= 1) return;
    workers_.reserve(static_cast<size_t>(threads - 1));
    try {
        for (int index = 1; index < threads; ++index) {
            workers_.emplace_back([this, index] { WorkerLoop(index); });
        }
    } catch (const std::system_error&) {
        // No more threads: the team works with those it has.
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

void StageTeam::Start(JobFunction function, void* job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        function_ = function;
        job_ = job;
        pending_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
}

void StageTeam::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return pending_ == 0; });
}

void StageTeam::WorkerLoop(int index) {
    uint64_t seen = 0;
    for (;;) {
        JobFunction function;
        void* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this, seen] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            function = function_;
            job = job_;
        }
        function(job, index);
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --pending_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

}  // namespace quellmark
