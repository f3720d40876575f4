// The processor count behind the library's thread counts: the affinity mask,
// and a cgroup CPU quota read from a cgroup tree laid out in a scratch folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "spectral/spectral.h"
#include "threads/threads.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;

TEST(Processors, CpuMaxAndCfsQuotaRoundUpToWholeProcessors) {
    struct Case {
        const char* cpuMax;
        int processors;  // 0: no quota
    };
    const Case cases[] = {{"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2},
                          {"50000 100000", 1}, {"1600000 100000", 16}, {"", 0},
                          {"garbage", 0},      {"100000 0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpuMax);
        EXPECT_EQ(CpuLimitFromCpuMax(c.cpuMax), c.processors);
    }
    EXPECT_EQ(CpuLimitFromCfs(-1, 100000), 0);
    EXPECT_EQ(CpuLimitFromCfs(250000, 100000), 3);
    EXPECT_EQ(CpuLimitFromCfs(100000, 100000), 1);
}

class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("quellmark_cgroup_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void Write(const std::string& relative, const std::string& text) {
        const fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::string Root() const { return root_.string(); }

    fs::path root_;
};

// The process's own cgroup and each ancestor count; the tightest wins.
TEST_F(CgroupTree, VersionTwoTakesTheTightestQuotaAlongThePath) {
    Write("cpu.max", "max 100000\n");
    Write("box/cpu.max", "300000 100000\n");
    Write("box/job/cpu.max", "max 100000\n");
    EXPECT_EQ(CgroupCpuLimit("0::/box/job\n", Root()), 3);
    Write("box/job/cpu.max", "120000 100000\n");
    EXPECT_EQ(CgroupCpuLimit("0::/box/job\n", Root()), 2);
    EXPECT_EQ(CgroupCpuLimit("0::/elsewhere\n", Root()), 0);
}

TEST_F(CgroupTree, HybridAndVersionOneLayouts) {
    const std::string v1 = "12:cpu,cpuacct:/job\n0::/job\n";
    EXPECT_EQ(CgroupCpuLimit(v1, Root()), 0);
    Write("cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
    Write("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(CgroupCpuLimit(v1, Root()), 0);
    Write("cpu,cpuacct/cpu.cfs_quota_us", "400000\n");
    Write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(CgroupCpuLimit(v1, Root()), 4);
    Write("unified/job/cpu.max", "100000 100000\n");
    EXPECT_EQ(CgroupCpuLimit(v1, Root()), 1);
    // A controller list that only resembles "cpu" is not the cpu controller.
    EXPECT_EQ(CgroupCpuLimit("3:cpuset:/job\n", Root()), 0);
}

// sched_getaffinity describes the calling thread, so the test narrows its own
// thread's mask to one processor and puts it back.
TEST(Processors, CountFollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) first = cpu;
    }
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int narrowed = CountProcessors();
    const int fftw = PassFftwThreads();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(narrowed, 1);
    EXPECT_EQ(fftw, 1);
    const int all = CountProcessors();
    EXPECT_GE(all, 1);
    EXPECT_LE(all, CPU_COUNT(&saved));
    EXPECT_LE(PassFftwThreads(), 16);
}

// Small frames get few stage threads, the largest all of FFTW's; never more
// than FFTW's and never fewer as the frame grows.
TEST(Processors, StageThreadsGrowWithTheFrameUpToFftwsCount) {
    for (int fftw : {1, 2, 15, 16}) {
        SCOPED_TRACE(fftw);
        int last = 1;
        for (int side : {128, 512, 768, 1024, 2048, 3000, 4000}) {
            const int n = PassStageThreads(side, side, fftw);
            EXPECT_GE(n, last) << side;
            EXPECT_LE(n, fftw) << side;
            last = n;
        }
        EXPECT_EQ(PassStageThreads(128, 128, fftw), 1);
        EXPECT_EQ(PassStageThreads(4000, 4000, fftw), fftw);
    }
}

}  // namespace
}  // namespace quellmark
