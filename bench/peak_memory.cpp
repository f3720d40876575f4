// Peak memory of a call: fork, prepare the inputs in the child (so that its
// own writes do not count), return free heap pages to the system, reset
// VmHWM through /proc/self/clear_refs, run
// the call and report VmHWM - VmRSS(before) through a pipe. Linux only.
#include "peak_memory.h"

#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quellmark_bench {
namespace {

#if defined(__linux__)
// A "VmXXX:   1234 kB" line of /proc/self/status, in bytes; -1 if absent.
long long StatusBytes(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            std::sscanf(line + n + 1, "%lld", &kb);
            break;
        }
    }
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

bool ResetHighWaterMark() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}
#endif

}  // namespace

long long MeasurePeakBytes(const std::function<void()>& prepare,
                           const std::function<void()>& work) {
#if defined(__linux__)
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        prepare();
#if defined(__GLIBC__)
        // Free heap pages inherited from the parent would be reused without
        // a page fault and hide part of the call's memory.
        malloc_trim(0);
#endif
        long long result = -1;
        const long long before = StatusBytes("VmRSS");
        if (before >= 0 && ResetHighWaterMark()) {
            work();
            const long long peak = StatusBytes("VmHWM");
            if (peak >= 0) result = peak - before;
        }
        const ssize_t written = write(fds[1], &result, sizeof result);
        _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    long long result = -1;
    if (read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
        result = -1;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
#else
    (void)prepare;
    (void)work;
    return -1;
#endif
}

}  // namespace quellmark_bench
