// Turns on the library's FFTW: any number of grid searches at once, or one
// filtering pass alone (see interface.h). A plain mutex and condition
// variable, so that the pass's precedence over new searches is ours to set.
#include <condition_variable>
#include <mutex>

#include "interface/interface.h"

namespace quellmark {
namespace {

std::mutex turnLock;
std::condition_variable turnChanged;
int searches = 0;         // grid searches holding FFTW, under turnLock
int passesWaiting = 0;    // passes waiting for their turn, under turnLock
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
        --searches;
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
