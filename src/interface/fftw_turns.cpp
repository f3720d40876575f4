// Turns on the library's FFTW: any number of grid searches at once, or one
// filtering pass alone (see interface.h). A plain mutex and condition
// variable, so that the pass's precedence over new searches is ours to set.
//
// The last search to leave empties FFTW's planner and stops the threads FFTW
// started for the searches, so that none is idle in the process between
// calls (a fork would copy a pool without its threads). Cleaning FFTW up
// invalidates every plan, so the pass's kept plans go first.
#include <fftw3.h>

#include <condition_variable>
#include <mutex>

#include "interface/interface.h"
#include "spectral/spectral.h"

namespace quellmark {
namespace {

std::mutex turnLock;
std::condition_variable turnChanged;
int searches = 0;          // grid searches holding FFTW, under turnLock
int passesWaiting = 0;     // passes waiting for their turn, under turnLock
bool passRunning = false;  // under turnLock

}  // namespace

void BeginFftwSearch() {
    std::unique_lock<std::mutex> hold(turnLock);
    turnChanged.wait(hold, [] { return !passRunning && passesWaiting == 0; });
    ++searches;
}

void EndFftwSearch() {
    {
        std::lock_guard<std::mutex> hold(turnLock);
        // Under the lock, nobody else can be planning or running a plan.
        if (--searches == 0) {
            ReleasePassPlans();
            fftwf_cleanup_threads();  // fftwf_cleanup's work included
        }
    }
    turnChanged.notify_all();
}

void BeginFftwPass() {
    std::unique_lock<std::mutex> hold(turnLock);
    ++passesWaiting;
    turnChanged.wait(hold, [] { return !passRunning && searches == 0; });
    --passesWaiting;
    passRunning = true;
}

void EndFftwPass() {
    {
        std::lock_guard<std::mutex> hold(turnLock);
        passRunning = false;
    }
    turnChanged.notify_all();
}

}  // namespace quellmark
