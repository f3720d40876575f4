// Passes of the shared library under an address-space limit (RLIMIT_AS) a
// given margin above the process's size, one child process per margin: too
// little room for the work arrays, room for them but not for every thread's
// stack, and plenty. Each child must return a status: QUELLMARK_FILTERED
// with the pixels of an unlimited pass, or QUELLMARK_NO_MEMORY with the
// pixels and the sequence as they were (the same call then succeeds once the
// limit is lifted). A crash fails the case; so does a hang, which the
// child's alarm turns into a signal.
//
// The grid interface is held to the same under a sweep of margins: it
// returns QUELLMARK_GRID_REMOVED with the unlimited pixels or
// QUELLMARK_GRID_NO_MEMORY with the pixels untouched, never a crash (FFTW's
// planner aborts when its own allocations fail).
//
// Not built with the sanitizers, whose runtime reserves terabytes of address
// space up front.
#include "quellmark.h"
#include "quellmark_grid.h"

#include "address_limit_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using address_limit_support::Checksum;
using address_limit_support::GridImage;
using address_limit_support::ProcessBytes;

constexpr int kSide = 3999;
constexpr int kCode = 411;
constexpr unsigned kHangSeconds = 120;  // far beyond any pass: only a hang reaches it

std::vector<int> Image() {
    std::vector<int> image(static_cast<size_t>(kSide) * kSide);
    uint32_t seed = 7u;
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            seed = seed * 1664525u + 1013904223u;
            image[static_cast<size_t>(r) * kSide + c] =
                9000 + static_cast<int>(1200.0 * std::cos(6.283185307179586 * c / 3.5)) +
                static_cast<int>(seed >> 26);
        }
    }
    return image;
}

struct Report {
    int result;
    int retried;    // the same call after lifting the limit, when refused
    int unchanged;  // 1: pixels and sequence untouched by a refusal
    uint64_t checksum;
};

// Limits the address space to marginMiB above the process's size (no limit
// for a negative margin); returns the limit before.
struct rlimit LimitAddressSpace(long long marginMiB) {
    const long long base = ProcessBytes();
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    if (marginMiB >= 0 && base > 0) {
        struct rlimit limit = old;
        limit.rlim_cur = static_cast<rlim_t>(base + (marginMiB << 20));
        setrlimit(RLIMIT_AS, &limit);
    }
    return old;
}

[[noreturn]] void SendReport(int fd, const Report& r) {
    const ssize_t written = write(fd, &r, sizeof r);
    _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 3);
}

// A case is right when the call worked as it does without a limit, or was
// refused for memory with nothing changed and worked once the limit was lifted.
bool Right(bool ran, const Report& r, const Report& unlimited, int worked, int noMemory) {
    if (!ran) return false;
    if (r.result == worked) return r.checksum == unlimited.checksum;
    return r.result == noMemory && r.unchanged == 1 && r.retried == worked &&
           r.checksum == unlimited.checksum;
}

// In the child: the limit, one sequence, the report through the pipe.
[[noreturn]] void Child(int fd, long long marginMiB, const std::vector<int>& image) {
    alarm(kHangSeconds);
    std::vector<int> pixels = image;
    FilterBegin(pixels.data(), kSide, kSide, nullptr, 0, nullptr);
    const struct rlimit old = LimitAddressSpace(marginMiB);
    Report r{};
    r.result = Quellmark(0, pixels.data(), kSide, kSide, kCode, nullptr);
    r.retried = r.result;
    if (r.result == QUELLMARK_NO_MEMORY) {
        r.unchanged = pixels == image;
        setrlimit(RLIMIT_AS, &old);
        // Still in state 1: the grid is sought again, as if for the first time.
        r.retried = Quellmark(0, pixels.data(), kSide, kSide, kCode, nullptr);
    }
    r.checksum = Checksum(pixels);
    FilterEnd(pixels.data(), kSide, kSide, nullptr, 0, nullptr);
    SendReport(fd, r);
}

constexpr int kGridSide = 1024;

[[noreturn]] void GridChild(int fd, long long marginMiB, const std::vector<uint16_t>& image) {
    alarm(kHangSeconds);
    std::vector<uint16_t> pixels = image;
    quellmark_grid* grid = quellmark_grid_new();
    if (grid == nullptr) _exit(4);
    const struct rlimit old = LimitAddressSpace(marginMiB);
    const ptrdiff_t rowBytes = kGridSide * static_cast<ptrdiff_t>(sizeof(uint16_t));
    Report r{};
    r.result = quellmark_grid_remove(grid, pixels.data(), QUELLMARK_GRID_U16, kGridSide, kGridSide,
                                     rowBytes, nullptr, nullptr);
    r.retried = r.result;
    if (r.result == QUELLMARK_GRID_NO_MEMORY) {
        r.unchanged = pixels == image;
        setrlimit(RLIMIT_AS, &old);
        r.retried = quellmark_grid_remove(grid, pixels.data(), QUELLMARK_GRID_U16, kGridSide,
                                          kGridSide, rowBytes, nullptr, nullptr);
    }
    r.checksum = Checksum(pixels);
    quellmark_grid_free(grid);
    SendReport(fd, r);
}

// One child per case: the pass's when grid is null, else the grid interface's.
bool RunCase(long long marginMiB, const std::vector<int>& image, const std::vector<uint16_t>* grid,
             Report* report) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (grid != nullptr) GridChild(fds[1], marginMiB, *grid);
        Child(fds[1], marginMiB, image);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], report, sizeof *report);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "address_limit: %s margin %lld MiB: child ended by signal %d%s\n",
                     grid ? "grid" : "pass", marginMiB, WTERMSIG(status),
                     WTERMSIG(status) == SIGALRM ? " (hung)" : "");
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof *report;
}

}  // namespace

int main() {
    const std::vector<int> image = Image();
    Report unlimited{};
    if (!RunCase(-1, image, nullptr, &unlimited) || unlimited.result != QUELLMARK_FILTERED) {
        std::fprintf(stderr, "address_limit: the unlimited pass failed\n");
        return 1;
    }
    // MiB above the process's size; a 3999 x 3999 pass needs about 200 MiB
    // of arrays, and each of its threads a stack.
    const long long margins[] = {0,   16,  64,  128, 190, 194, 196, 198,
                                 200, 205, 210, 230, 260, 300, 400, 1000};
    int failures = 0;
    for (long long margin : margins) {
        Report r{};
        const bool ok = Right(RunCase(margin, image, nullptr, &r), r, unlimited, QUELLMARK_FILTERED,
                              QUELLMARK_NO_MEMORY);
        std::printf("address_limit: margin %5lld MiB: %s (status %d)\n", margin,
                    ok ? "ok" : "WRONG", r.result);
        if (!ok) ++failures;
    }

    // The grid interface at 1024 x 1024 needs some 100-200 MiB beside the
    // process (its threads' stacks included): every MiB up to 256.
    const std::vector<uint16_t> grid = GridImage(kGridSide);
    Report gridUnlimited{};
    if (!RunCase(-1, image, &grid, &gridUnlimited) ||
        gridUnlimited.result != QUELLMARK_GRID_REMOVED) {
        std::fprintf(stderr, "address_limit: the unlimited grid removal failed\n");
        return 1;
    }
    int refused = 0, wrong = 0;
    for (long long margin = 0; margin <= 256; ++margin) {
        Report r{};
        const bool ok = Right(RunCase(margin, image, &grid, &r), r, gridUnlimited,
                              QUELLMARK_GRID_REMOVED, QUELLMARK_GRID_NO_MEMORY);
        if (r.result == QUELLMARK_GRID_NO_MEMORY) ++refused;
        if (!ok) {
            std::printf("address_limit: grid margin %3lld MiB: WRONG (status %d)\n", margin,
                        r.result);
            ++wrong;
        }
    }
    std::printf("address_limit: grid margins 0-256 MiB: %d refused for memory, %d wrong\n", refused,
                wrong);
    return failures + wrong == 0 ? 0 : 1;
}
