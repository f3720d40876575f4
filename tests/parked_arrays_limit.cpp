// The work arrays a sequence parks for the next one must never make a call
// fail that would run without them. Under an address-space limit (RLIMIT_AS)
// they hold room: each child below runs a 2048 x 2048 sequence, which parks
// its arrays (about 44 MiB), sets one limit and then makes one call, either
// with the arrays still parked or after freeing them itself. At every limit
// of a sweep the two children must give the same result and the same
// pixels; a call refused for memory in the first child while the second ran
// would be the arrays' doing.
//
// The call: a grid removal on one thread (the grid interface, which does
// not use the arrays and allocates its own).
//
// Not built with the sanitizers, whose runtime reserves terabytes of address
// space up front.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"
#include "quellmark_grid.h"

#include "address_limit_support.h"

namespace {

using address_limit_support::Checksum;
using address_limit_support::GridImage;
using address_limit_support::ProcessBytes;

constexpr int kParkedSide = 2048;
constexpr int kSide = 1024;
constexpr unsigned kHangSeconds = 120;

struct Report {
    int result;
    uint64_t checksum;
};

// In the child: the parking sequence, the limit (the same for both
// children: measured before the arrays may be freed), the call.
[[noreturn]] void Child(int fd, bool freeFirst, long long marginMiB) {
    alarm(kHangSeconds);
    std::vector<uint16_t> big = GridImage(kParkedSide);
    std::vector<int> level(big.begin(), big.end());
    FilterBegin(level.data(), kParkedSide, kParkedSide, nullptr, 0, nullptr);
    if (Quellmark(0, level.data(), kParkedSide, kParkedSide, 1, nullptr) != QUELLMARK_FILTERED) {
        _exit(4);
    }
    FilterEnd(level.data(), kParkedSide, kParkedSide, nullptr, 0, nullptr);
    std::vector<uint16_t> pixels = GridImage(kSide);
    // One thread: which of several threads' starts a tight limit refuses is
    // up to the scheduler, and so would the result be.
    quellmark_grid* grid = quellmark_grid_new();
    if (grid == nullptr || quellmark_grid_set_threads(grid, 1) != 0) _exit(4);
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(ProcessBytes() + (marginMiB << 20));
    if (freeFirst) quellmark::ReleaseSequenceStorage();
    setrlimit(RLIMIT_AS, &limit);
    Report r{};
    r.result =
        quellmark_grid_remove(grid, pixels.data(), QUELLMARK_GRID_U16, kSide, kSide,
                              kSide * static_cast<ptrdiff_t>(sizeof(uint16_t)), nullptr, nullptr);
    r.checksum = Checksum(pixels);
    const ssize_t written = write(fd, &r, sizeof r);
    _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 3);
}

bool RunChild(bool freeFirst, long long marginMiB, Report* report) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        Child(fds[1], freeFirst, marginMiB);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], report, sizeof *report);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof *report;
}

}  // namespace

int main() {
    int wrong = 0;
    int refused = 0;
    // MiB above the process's size with the arrays parked (below it when
    // negative): from less than the call needs with the arrays freed to
    // more than it needs with them kept.
    for (long long margin = -44; margin <= 20; margin += 8) {
        Report parked{};
        Report freed{};
        if (!RunChild(false, margin, &parked) || !RunChild(true, margin, &freed)) {
            std::printf("parked_arrays_limit: margin %lld MiB: a child failed\n", margin);
            ++wrong;
            continue;
        }
        refused += freed.result == QUELLMARK_GRID_NO_MEMORY;
        if (parked.result != freed.result || parked.checksum != freed.checksum) {
            std::printf("parked_arrays_limit: margin %lld MiB: parked %d, freed %d\n", margin,
                        parked.result, freed.result);
            ++wrong;
        }
    }
    std::printf("parked_arrays_limit: %d refused for memory with the arrays freed, %d wrong\n",
                refused, wrong);
    return wrong == 0 ? 0 : 1;
}
