// The number of processors this process may use, for the library's
// threads: the processors of its affinity mask (taskset, a container's
// cpuset), lowered to its cgroup CPU quota when one is set. A quota of 1.5
// CPUs counts as 2: the pass's threads then share two processors' worth of
// time, and fewer threads would leave the half unused.
//
// The quota is read from cgroup v2's cpu.max, or from cgroup v1's
// cpu.cfs_quota_us and cpu.cfs_period_us, along the process's own cgroup
// path and each of its ancestors (the smallest limit wins). Where the files
// cannot be read there is no quota.
//
// Reading the cgroup files (and the online processor list behind sysconf)
// costs tens of microseconds, a noticeable share of a small pass, so both
// are read again only when the last reading is a second old: a quota or
// the online processors change seldom, and a change is seen within that
// second. The affinity mask, which a host may narrow just before a call, is
// read on every call.
#include "threads/threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace quellmark {
namespace {

constexpr int kMaxCount = 1024;

int CeilingShare(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long n = (quota + period - 1) / period;
    return n > kMaxCount ? kMaxCount : static_cast<int>(n);
}

bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// The smaller of two limits, 0 meaning none.
int Tighter(int a, int b) {
    if (a <= 0) return b;
    if (b <= 0) return a;
    return a < b ? a : b;
}

// The limit read by `limitIn` from the folder base + path and each of its
// ancestors up to base.
template <typename LimitIn>
int LimitAlong(const std::string& base, std::string path, LimitIn limitIn) {
    int limit = 0;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        limit = Tighter(limit, limitIn(base + (path == "/" ? "" : path)));
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    }
    return limit;
}

int CpuMaxIn(const std::string& folder) {
    std::string text;
    return ReadFile(folder + "/cpu.max", &text) ? CpuLimitFromCpuMax(text.c_str()) : 0;
}

int CfsQuotaIn(const std::string& folder) {
    std::string quota;
    std::string period;
    if (!ReadFile(folder + "/cpu.cfs_quota_us", &quota) ||
        !ReadFile(folder + "/cpu.cfs_period_us", &period)) {
        return 0;
    }
    return CpuLimitFromCfs(std::strtoll(quota.c_str(), nullptr, 10),
                           std::strtoll(period.c_str(), nullptr, 10));
}

bool NamesCpuController(const std::string& controllers) {
    std::istringstream list(controllers);
    std::string name;
    while (std::getline(list, name, ',')) {
        if (name == "cpu") return true;
    }
    return false;
}

#if defined(__linux__)
// The online processors, lowered to the process's cgroup CPU quota when one
// is set, read afresh at most once a second.
long OnlineWithinQuota() {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static bool known = false;
    static Clock::time_point readAt;
    static long count = 0;
    const std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    if (!known || now - readAt >= std::chrono::seconds(1)) {
        count = sysconf(_SC_NPROCESSORS_ONLN);
        std::string cgroups;
        if (ReadFile("/proc/self/cgroup", &cgroups)) {
            const int quota = CgroupCpuLimit(cgroups, "/sys/fs/cgroup");
            if (quota > 0 && (count < 1 || quota < count)) count = quota;
        }
        known = true;
        readAt = now;
    }
    return count;
}
#endif

}  // namespace

int CpuLimitFromCpuMax(const char* text) {
    char quota[32] = "";
    long long period = 0;
    if (std::sscanf(text, "%31s %lld", quota, &period) != 2) return 0;
    if (std::string(quota) == "max") return 0;
    return CeilingShare(std::strtoll(quota, nullptr, 10), period);
}

int CpuLimitFromCfs(long long quota, long long period) { return CeilingShare(quota, period); }

int CgroupCpuLimit(const std::string& procSelfCgroup, const std::string& root) {
    int limit = 0;
    std::istringstream lines(procSelfCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            // cgroup v2: the unified tree is the mount itself, or "unified"
            // beside the v1 controllers on a hybrid system.
            limit = Tighter(limit, LimitAlong(root, path, CpuMaxIn));
            limit = Tighter(limit, LimitAlong(root + "/unified", path, CpuMaxIn));
        } else if (NamesCpuController(controllers)) {
            for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
                limit = Tighter(limit, LimitAlong(root + mount, path, CfsQuotaIn));
            }
        }
    }
    return limit;
}

int CountProcessors() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const long n = static_cast<long>(info.dwNumberOfProcessors);
#else
#if defined(__linux__)
    long n = OnlineWithinQuota();
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const long allowed = CPU_COUNT(&mask);
        if (allowed > 0 && (n < 1 || allowed < n)) n = allowed;
    }
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
#endif
    return n < 1 ? 1 : (n > kMaxCount ? kMaxCount : static_cast<int>(n));
}

int ProcessorsUpTo(int cap) {
    const int n = CountProcessors();
    if (cap < 1) return 1;
    return n < cap ? n : cap;
}

bool AddressSpaceLimited() {
#if defined(__linux__)
    struct rlimit limit;
    return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
#else
    return true;
#endif
}

}  // namespace quellmark
