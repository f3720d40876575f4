// Speed of the harmonic grid suppression against the bare transforms.
//
// For square synthetic radiographs (bench/synthetic_radiograph.h, a 2.5 px
// vertical grid) of 1024, 2048, 3999, 4288 and 8192 pixels:
//   FftRoundTrip/N   the fair reference: the bare FFTW r2c + c2r round trip
//                    of the frame a transform-domain filter would use (the
//                    image padded to the next 2^a 3^b 5^c 7^d side: 3999 ->
//                    4000), FFTW_MEASURE plans made once before timing, on
//                    the method's thread count, buffers on huge pages where
//                    the kernel grants them;
//   Harmonic/N       finding and removing the grid (FindGrid + RemoveGrid);
//   Find/N           the finding alone.
// Manual wall-clock time around the measured work only (the image copy is
// outside). Counter x_fft: the time over the round trip's of the same size.
// Goals: Harmonic at most 1.5 x the round trip at 3999 and 2 x at 1024.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harmonic/harmonic.h"
#include "synthetic_radiograph.h"

namespace {

namespace qh = quellmark_harmonic;
using Clock = std::chrono::steady_clock;

constexpr int kSides[] = {1024, 2048, 3999, 4288, 8192};

const std::vector<int>& Radiograph(int side) {
    static std::map<int, std::vector<int>> cache;
    auto it = cache.find(side);
    if (it == cache.end())
        it = cache.emplace(side, quellmark_bench::MakeRadiograph(side, side)).first;
    return it->second;
}

std::map<int, double>& RoundTripSeconds() {
    static std::map<int, double> seconds;
    return seconds;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void Ratio(benchmark::State& state, int side, double total) {
    if (state.iterations() <= 0) return;
    const auto it = RoundTripSeconds().find(side);
    if (it != RoundTripSeconds().end() && it->second > 0.0)
        state.counters["x_fft"] = total / static_cast<double>(state.iterations()) / it->second;
}

// The smallest side >= n with no prime factor above 7.
std::size_t PaddedSide(std::size_t n) {
    for (std::size_t m = n;; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2u, 3u, 5u, 7u})
            while (r % p == 0) r /= p;
        if (r == 1) return m;
    }
}

void OnHugePages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    // Whole pages only; FFTW's buffers are aligned but not to 2 MiB.
    const std::uintptr_t page = 4096,
                         begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void BM_FftRoundTrip(benchmark::State& state, int side) {
    const std::size_t n = static_cast<std::size_t>(side), padded = PaddedSide(n);
    float* frame = fftwf_alloc_real(padded * padded);
    fftwf_complex* spectrum = fftwf_alloc_complex((padded / 2 + 1) * padded);
    OnHugePages(frame, padded * padded * sizeof(float));
    OnHugePages(spectrum, (padded / 2 + 1) * padded * sizeof(fftwf_complex));
    const std::vector<int>& image = Radiograph(side);
    fftwf_init_threads();
    fftwf_plan_with_nthreads(qh::DefaultThreads());
    // Measured plans (they overwrite the buffers, so before the frame is filled).
    const int p = static_cast<int>(padded);
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(p, p, frame, spectrum, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_2d(p, p, spectrum, frame, FFTW_MEASURE);
    double total = 0.0;
    for (auto _ : state) {
        // The image in the frame's corner, its border repeated into the pad.
        for (std::size_t r = 0; r < padded; ++r)
            for (std::size_t c = 0; c < padded; ++c)
                frame[r * padded + c] =
                    static_cast<float>(image[std::min(r, n - 1) * n + std::min(c, n - 1)]);
        const auto t0 = Clock::now();
        fftwf_execute(forward);
        fftwf_execute(inverse);
        const auto t1 = Clock::now();
        total += Seconds(t0, t1);
        state.SetIterationTime(Seconds(t0, t1));
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(spectrum);
    fftwf_free(frame);
    if (state.iterations() > 0)
        RoundTripSeconds()[side] = total / static_cast<double>(state.iterations());
}

void BM_Harmonic(benchmark::State& state, int side, bool remove) {
    const std::size_t n = static_cast<std::size_t>(side);
    double total = 0.0;
    bool found = true;
    for (auto _ : state) {
        std::vector<int> image = Radiograph(side);
        const auto t0 = Clock::now();
        {
            // One team for both, as the host layer runs them.
            qh::BandTeam team(qh::DefaultThreads(), n * n);
            qh::GridEstimate estimate;
            qh::FindGrid(image.data(), n, n, team, qh::DefaultThreads(), &estimate);
            if (remove) qh::RemoveGrid(image.data(), n, n, 0, 65535, estimate, team);
            found = found && estimate.found;
        }
        const auto t1 = Clock::now();
        total += Seconds(t0, t1);
        state.SetIterationTime(Seconds(t0, t1));
        benchmark::DoNotOptimize(image.data());
    }
    if (!found) state.SkipWithError("the synthetic grid was not found");
    Ratio(state, side, total);
}

}  // namespace

int main(int argc, char** argv) {
    for (int side : kSides) {
        auto setup = [](benchmark::internal::Benchmark* b) {
            b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
        };
        setup(benchmark::RegisterBenchmark(("FftRoundTrip/" + std::to_string(side)).c_str(),
                                           BM_FftRoundTrip, side));
        setup(benchmark::RegisterBenchmark(("Harmonic/" + std::to_string(side)).c_str(),
                                           BM_Harmonic, side, true));
        setup(benchmark::RegisterBenchmark(("Find/" + std::to_string(side)).c_str(), BM_Harmonic,
                                           side, false));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
