// Benchmarks of the host layer around the three calls, as `quellmark filter
// --levels 3` runs them, on the synthetic radiograph:
//   Host/Sequence/3000    one RunSequence, levels 3, code 411; the time is
//                         the pyramid's build plus rebuild inside it (manual
//                         time); counters: calls_ms, the three Quellmark
//                         calls of the same runs, and x_calls, the pyramid's
//                         time over theirs;
//   Host/Pyramid/3000     BuildPyramid plus Reconstruct alone, levels 3;
//   Host/FilterFile/3999  FilterFile on a 3999 x 3999 16-bit TIFF, levels 3,
//                         code 411, read to write; peak_MB is the resident
//                         memory it adds at its peak (forked child).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/filter_file.h"
#include "host/imageio/image_io.h"
#include "host/pyramid.h"
#include "host/sequence.h"
#include "peak_memory.h"
#include "synthetic_radiograph.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSequenceSide = 3000;
constexpr int kFileSide = 3999;
constexpr int kLevels = 3;
constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Keeps one radiograph per side so that its synthesis is paid for once. A call with a new side may
// grow the vector and move its entries, so a reference returned earlier must not be held across
// calls; the callers here copy the pixels at once.
const std::vector<int>& Radiograph(int side) {
    static std::vector<std::pair<int, std::vector<int>>> cache;
    for (const auto& entry : cache)
        if (entry.first == side) return entry.second;
    cache.emplace_back(side, quellmark_bench::MakeRadiograph(side, side));
    return cache.back().second;
}

// Only the pyramid's share of a run is reported as the iteration time. The seconds of the calls
// are summed beside it over the same runs, so the ratio compares work done on the same data under
// the same load.
void BM_HostSequence(benchmark::State& state) {
    const std::size_t side = kSequenceSide;
    double pyramid = 0.0, calls = 0.0;
    for (auto _ : state) {
        // RunSequence filters in place, so each iteration starts from a fresh copy.
        std::vector<int> image = Radiograph(kSequenceSide);
        const quellmark_host::SequenceRun run =
            quellmark_host::RunSequence(image, side, side, std::string(), kLevels, {411});
        const double seconds = run.pyramidSeconds + run.reconstructSeconds;
        double callSeconds = 0.0;
        for (const auto& level : run.levels) callSeconds += level.seconds;
        state.SetIterationTime(seconds);
        pyramid += seconds;
        calls += callSeconds;
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!run.filtered) {
            state.SkipWithError("nothing filtered");
            break;
        }
    }
    // Guards both divisions below. With 3 iterations, 0.6 s of calls and 0.3 s of pyramid work,
    // calls_ms is 200 and x_calls is 0.5.
    if (state.iterations() <= 0 || calls <= 0.0) return;
    state.counters["calls_ms"] = 1000.0 * calls / static_cast<double>(state.iterations());
    state.counters["x_calls"] = pyramid / calls;
}

void BM_HostPyramid(benchmark::State& state) {
    const std::size_t side = kSequenceSide;
    for (auto _ : state) {
        quellmark_host::Plane plane;
        plane.width = plane.height = side;
        // The pixels are copied before t0: the plane is given away in the timed expression and
        // cannot serve the next iteration.
        plane.pixels = Radiograph(kSequenceSide);
        const auto t0 = Clock::now();
        quellmark_host::Plane rebuilt =
            quellmark_host::Reconstruct(quellmark_host::BuildPyramid(std::move(plane), kLevels));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(rebuilt.pixels.data());
        state.SetIterationTime(Seconds(t0, t1));
    }
}

void BM_HostFilterFile(benchmark::State& state) {
    namespace fs = std::filesystem;
    // The process id in the name keeps simultaneous runs from sharing a folder.
    const fs::path folder =
        fs::temp_directory_path() / ("quellmark_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string input = (folder / "in.tif").string(), output = (folder / "out.tif").string();
    quellmark_host::Image image;
    image.width = image.height = kFileSide;
    image.bitDepth = 16;
    image.format = quellmark_host::ImageFormat::kTiff;
    image.pixels = Radiograph(kFileSide);
    quellmark_host::WriteImage(image, input, quellmark_host::ImageFormat::kTiff, true);
    // Drops the local pixels, about 61 MiB for 3999 x 3999 four-byte ints, before anything is
    // measured; the cache in Radiograph still holds its own copy.
    image = quellmark_host::Image();

    quellmark_host::FilterRequest request;
    request.levels = kLevels;
    quellmark_host::FileOptions options;
    // The iterations and the memory run after them write to the same output path.
    options.overwrite = true;
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto outcome = quellmark_host::FilterFile(input, output, request, options, nullptr);
        const auto t1 = Clock::now();
        state.SetIterationTime(Seconds(t0, t1));
        if (outcome.verdict != quellmark_host::FilterVerdict::kFiltered) {
            state.SkipWithError(outcome.message.c_str());
            ok = false;
            break;
        }
    }
    // Runs after the timed loop, so the fork adds to no iteration time. The input is already on
    // disk, which leaves nothing to prepare in the child. A negative result is reported as -1
    // instead of being scaled to MiB.
    if (ok) {
        const long long bytes = quellmark_bench::MeasurePeakBytes(
            [] {}, [&] { quellmark_host::FilterFile(input, output, request, options, nullptr); });
        state.counters["peak_MB"] = bytes < 0 ? -1.0 : static_cast<double>(bytes) / kMiB;
    }
    // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
    std::error_code error;
    fs::remove_all(folder, error);
}

// Registered at load time, before the library's benchmarks.
const bool registered = [] {
    // The three functions report through SetIterationTime, which takes effect only with
    // UseManualTime.
    auto setup = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    };
    setup(benchmark::RegisterBenchmark(("Host/Sequence/" + std::to_string(kSequenceSide)).c_str(),
                                       BM_HostSequence));
    setup(benchmark::RegisterBenchmark(("Host/Pyramid/" + std::to_string(kSequenceSide)).c_str(),
                                       BM_HostPyramid));
    setup(benchmark::RegisterBenchmark(("Host/FilterFile/" + std::to_string(kFileSide)).c_str(),
                                       BM_HostFilterFile));
    // The value carries nothing: initializing the constant is what runs the registrations.
    return true;
}();

}  // namespace
