// Failed allocations and thread starts, injected one at a time into the
// library's calls and the grid interface's removal, and a call held inside
// the library while others try to begin.
//
// This program replaces operator new, and interposes malloc (not in the
// sanitizer build, whose runtime owns malloc), fftwf_malloc and
// pthread_create. Armed, the shim counts each of them; told a number N, it
// fails the Nth (NULL, std::bad_alloc or EAGAIN). Each call below is first
// counted, then repeated with every N from 1 to its count. Every run must
// either complete exactly as the unfailed run did (same result, pixels and
// sequence state) or return QUELLMARK_NO_MEMORY with the pixels, the
// sequence state and FFTW's planner thread count as they were; no run may
// leave a thread behind. (FFTW's planner allocates through memalign, which
// is not interposed: FFTW ends the process when its own allocation fails,
// and the library keeps address space free for it instead.)
//
// Exits with 1 on the first violation.
#include <dlfcn.h>
#include <fftw3.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"
#include "quellmark_grid.h"

namespace shim {

std::atomic<bool> armed{false};
std::atomic<long> count{0};
std::atomic<long> failAt{0};  // 0: count only
thread_local bool pauseHere = false;
std::mutex pauseMutex;
std::condition_variable pauseChanged;
bool paused = false;
bool released = false;

// Holds the calling thread at its first counted allocation after PauseNext.
void PauseIfAsked() {
    if (!pauseHere) return;
    pauseHere = false;
    std::unique_lock<std::mutex> lock(pauseMutex);
    paused = true;
    pauseChanged.notify_all();
    pauseChanged.wait(lock, [] { return released; });
}

bool ShouldFail() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    PauseIfAsked();
    const long n = count.fetch_add(1) + 1;
    return n == failAt.load();
}

using FftwMalloc = void* (*)(size_t);
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
FftwMalloc realFftwMalloc = nullptr;
PthreadCreate realPthreadCreate = nullptr;

void Resolve() {
    realFftwMalloc = reinterpret_cast<FftwMalloc>(dlsym(RTLD_NEXT, "fftwf_malloc"));
    realPthreadCreate = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    if (realFftwMalloc == nullptr || realPthreadCreate == nullptr) {
        std::fprintf(stderr, "fault_injection: cannot find the real functions\n");
        std::exit(1);
    }
}

}  // namespace shim

#if defined(QUELLMARK_SANITIZE)
// The sanitizer runtime owns malloc: operator new counts for itself.
static void* Obtain(size_t n) {
    if (shim::ShouldFail()) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}
static void* RawMalloc(size_t n) { return std::malloc(n); }
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) {
    if (shim::ShouldFail()) return nullptr;
    return __libc_malloc(n);
}
static void* Obtain(size_t n) { return std::malloc(n == 0 ? 1 : n); }
static void* RawMalloc(size_t n) { return __libc_malloc(n); }
#endif

void* operator new(size_t n) {
    void* p = Obtain(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) {
    void* p = Obtain(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Obtain(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Obtain(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" void* fftwf_malloc(size_t n) {
    if (shim::ShouldFail()) return nullptr;
    return shim::realFftwMalloc(n);
}

namespace shim {

// Threads started through the shim whose start routine has not returned.
std::atomic<int> running{0};

struct Start {
    void* (*routine)(void*);
    void* arg;
};

void* RunCounted(void* p) {
    const Start start = *static_cast<Start*>(p);
    std::free(p);
    void* result = start.routine(start.arg);
    running.fetch_sub(1);
    return result;
}

}  // namespace shim

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    if (shim::ShouldFail()) return EAGAIN;
    // The shim's own bookkeeping, not counted as an allocation.
    auto* counted = static_cast<shim::Start*>(RawMalloc(sizeof(shim::Start)));
    if (counted == nullptr) return EAGAIN;
    *counted = {start, arg};
    shim::running.fetch_add(1);
    const int result = shim::realPthreadCreate(thread, attr, shim::RunCounted, counted);
    if (result != 0) {
        shim::running.fetch_sub(1);
        std::free(counted);
    }
    return result;
}

namespace {

namespace q = quellmark;

[[noreturn]] void Fail(const char* scenario, long n, const char* what) {
    std::fprintf(stderr, "fault_injection: %s, failing allocation %ld: %s\n", scenario, n, what);
    std::exit(1);
}

// Threads still running that were started through pthread_create. (A count
// of /proc/self/task would race with the kernel's reaping of joined threads.)
int ThreadCount() { return shim::running.load(); }

using State = q::SequenceSnapshot;

State Now() { return q::TakeSequenceSnapshot(); }

std::vector<int> Grid(int side, double period, int base) {
    std::vector<int> image(static_cast<size_t>(side) * side);
    uint32_t seed = 99u;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            seed = seed * 1664525u + 1013904223u;
            image[static_cast<size_t>(r) * side + c] =
                base + static_cast<int>(1500.0 * std::cos(6.283185307179586 * c / period)) +
                static_cast<int>(seed >> 27);
        }
    }
    return image;
}

const char kLines[] = "2\n300,300,0,700\n301,301,10,600\n";
const int kLinesLength = static_cast<int>(sizeof kLines - 1);

// One call of the library from a prepared state on a prepared image.
struct Scenario {
    const char* name;
    std::function<void()> prepare;  // sets the sequence state
    std::vector<int> image;
    int side;
    std::function<int(int*, int)> call;
};

struct Outcome {
    int result;
    std::vector<int> pixels;
    State state;
};

Outcome Run(const Scenario& s, long failAt, long* counted) {
    s.prepare();
    std::vector<int> pixels = s.image;
    shim::count = 0;
    shim::failAt = failAt;
    shim::armed = true;
    const int result = s.call(pixels.data(), s.side);
    shim::armed = false;
    if (counted != nullptr) *counted = shim::count.load();
    return {result, std::move(pixels), Now()};
}

void Exhaust(const Scenario& s) {
    long total = 0;
    const Outcome reference = Run(s, 0, &total);
    if (reference.result == QUELLMARK_NO_MEMORY || reference.result == QUELLMARK_BUSY) {
        Fail(s.name, 0, "the unfailed call did not complete");
    }
    const int threads = ThreadCount();
    const int fftwThreads = fftwf_planner_nthreads();
    int refused = 0;
    for (long n = 1; n <= total; ++n) {
        s.prepare();
        const State before = Now();
        const Outcome got = Run(s, n, nullptr);
        if (ThreadCount() != threads) Fail(s.name, n, "a thread was left behind");
        if (fftwf_planner_nthreads() != fftwThreads) Fail(s.name, n, "FFTW's thread count changed");
        if (got.result == QUELLMARK_NO_MEMORY) {
            ++refused;
            if (got.pixels != s.image) Fail(s.name, n, "refused, but the pixels changed");
            if (!(got.state == before)) Fail(s.name, n, "refused, but the state changed");
        } else if (got.result != reference.result || got.pixels != reference.pixels ||
                   !(got.state == reference.state)) {
            Fail(s.name, n, "completed, but not as without the failure");
        }
    }
    if (total > 0 && refused == 0) Fail(s.name, total, "no failure was ever reported");
    std::printf("fault_injection: %-28s %4ld allocations and thread starts, %d refused\n", s.name,
                total, refused);
}

// A call held at its first allocation while the three calls are tried from
// another thread: each is refused with QUELLMARK_BUSY and changes nothing;
// the held call then completes as it would have alone.
void OverlapIsRefused(const Scenario& s) {
    const Outcome alone = Run(s, 0, nullptr);
    s.prepare();
    const State before = Now();
    std::vector<int> pixels = s.image;
    int result = 0;
    shim::paused = false;
    shim::released = false;
    shim::count = 0;
    shim::failAt = 0;
    std::thread held([&] {
        shim::pauseHere = true;
        shim::armed = true;
        result = s.call(pixels.data(), s.side);
    });
    {
        std::unique_lock<std::mutex> lock(shim::pauseMutex);
        shim::pauseChanged.wait(lock, [] { return shim::paused; });
    }
    std::vector<int> other = s.image;
    const int begin = FilterBegin(other.data(), s.side, s.side, kLines, kLinesLength, nullptr);
    const int filter = Quellmark(0, other.data(), s.side, s.side, 411, nullptr);
    const int end = FilterEnd(other.data(), s.side, s.side, kLines, kLinesLength, nullptr);
    const bool unchanged = other == s.image && Now() == before;
    {
        std::lock_guard<std::mutex> lock(shim::pauseMutex);
        shim::released = true;
    }
    shim::pauseChanged.notify_all();
    held.join();
    shim::armed = false;
    if (begin != QUELLMARK_BUSY || filter != QUELLMARK_BUSY || end != QUELLMARK_BUSY) {
        Fail(s.name, 0, "a call overlapping another was not refused as busy");
    }
    if (!unchanged) Fail(s.name, 0, "a refused overlapping call changed something");
    if (result != alone.result || pixels != alone.pixels || !(Now() == alone.state)) {
        Fail(s.name, 0, "the held call did not complete as alone");
    }
    std::printf("fault_injection: %-28s overlapping calls refused as busy\n", s.name);
}

}  // namespace

int main() {
    shim::Resolve();
    const std::vector<int> fine = Grid(768, 2.5, 8000);
    const std::vector<int> coarse = Grid(768, 3.5, 8000);
    const std::vector<int> central = Grid(520, 5.0, 0);
    auto fresh = [] { q::ResetSequenceState(); };
    auto opened = [] {
        q::ResetSequenceState();
        q::sequenceState = 1;
    };
    auto sought = [] {
        q::ResetSequenceState();
        q::sequenceState = 2;
        q::gridPeak = {0.75f, 1.0f};
    };
    auto pending = [] {
        q::ResetSequenceState();
        q::sequenceState = 2;
        q::linesPrefilled = 1;
        q::lineOrientation = 1;
    };
    const std::vector<Scenario> scenarios = {
        {"FilterBegin, fine grid", fresh, fine, 768,
         [](int* image, int side) {
             return FilterBegin(image, side, side, kLines, kLinesLength, nullptr);
         }},
        {"Quellmark 411, high band", opened, coarse, 768,
         [](int* image, int side) { return Quellmark(0, image, side, side, 411, nullptr); }},
        {"Quellmark 20, central window", opened, central, 520,
         [](int* image, int side) { return Quellmark(1, image, side, side, 20, nullptr); }},
        {"Quellmark 11, rescaled peak", sought, coarse, 768,
         [](int* image, int side) { return Quellmark(1, image, side, side, 11, nullptr); }},
        {"FilterEnd, repair", pending, fine, 768,
         [](int* image, int side) {
             return FilterEnd(image, side, side, kLines, kLinesLength, nullptr);
         }},
    };
    // The grid interface on two threads of its own, a dead column listed; its
    // refusal counts as the three calls' QUELLMARK_NO_MEMORY, and the three
    // calls' state must not move.
    const std::vector<int> gridded = Grid(384, 2.5, 8000);
    const Scenario gridRemoval = {
        "quellmark_grid_remove", fresh, gridded, 384, [](int* image, int side) -> int {
            quellmark_grid* grid = quellmark_grid_new();
            if (grid == nullptr) return QUELLMARK_NO_MEMORY;
            quellmark_grid_set_threads(grid, 2);
            const int status = quellmark_grid_remove(grid, image, QUELLMARK_GRID_S32, side, side,
                                                     static_cast<ptrdiff_t>(side) * 4,
                                                     "1\n300,300,0,384\n", nullptr);
            quellmark_grid_free(grid);
            return status == QUELLMARK_GRID_NO_MEMORY ? QUELLMARK_NO_MEMORY : status;
        }};
    for (const Scenario& s : scenarios) Exhaust(s);
    Exhaust(gridRemoval);
    OverlapIsRefused(scenarios[1]);
    return 0;
}
