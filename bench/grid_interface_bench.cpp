// Throughput of the grid interface as a C host uses it: libquellmark.so's
// quellmark_grid_remove, one context per thread, each context on one thread
// of its own (quellmark_grid_set_threads(grid, 1)).
//
//   Contexts/T/N   a batch of 8 images of N x N (16 bits, the 2.5 px grid of
//                  bench/synthetic_radiograph.h and one dead column, listed)
//                  shared out over T threads with a context each.
// Counters: images_per_s, and for T = 4 x_one_thread, the throughput over
// that of T = 1 on the same size. Goal: x_one_thread >= 3 where four cores
// are free. Each run also checks that the threads' pixels are the serial
// ones, bit for bit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quellmark_grid.h"
#include "synthetic_radiograph.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 8;
constexpr int kSides[] = {1024, 2048};

const std::vector<std::uint16_t>& Radiograph(int side) {
    static std::map<int, std::vector<std::uint16_t>> cache;
    auto it = cache.find(side);
    if (it == cache.end()) {
        const std::vector<int> ints = quellmark_bench::MakeRadiograph(side, side);
        std::vector<std::uint16_t> image(ints.size());
        for (std::size_t i = 0; i < ints.size(); ++i)
            image[i] = static_cast<std::uint16_t>(ints[i]);
        for (std::size_t r = 0; r < static_cast<std::size_t>(side); ++r)
            image[r * static_cast<std::size_t>(side) + 300] = 0;
        it = cache.emplace(side, std::move(image)).first;
    }
    return it->second;
}

std::string Lines(int side) { return "1\n300,300,0," + std::to_string(side) + "\n"; }

std::map<int, double>& OneThreadRate() {
    static std::map<int, double> rate;
    return rate;
}

std::map<int, std::vector<std::uint16_t>>& SerialResult() {
    static std::map<int, std::vector<std::uint16_t>> result;
    return result;
}

// Removes the grid from images [first, last) of a batch on one context.
bool RunShare(int side, int first, int last, std::vector<std::vector<std::uint16_t>>* batch) {
    quellmark_grid* grid = quellmark_grid_new();
    if (!grid) return false;
    quellmark_grid_set_threads(grid, 1);
    bool ok = true;
    const std::string lines = Lines(side);
    for (int i = first; i < last; ++i) {
        std::vector<std::uint16_t>& image = (*batch)[static_cast<std::size_t>(i)];
        ok = quellmark_grid_remove(grid, image.data(), QUELLMARK_GRID_U16, side, side,
                                   static_cast<ptrdiff_t>(side) * 2, lines.c_str(),
                                   nullptr) == QUELLMARK_GRID_REMOVED &&
             ok;
    }
    quellmark_grid_free(grid);
    return ok;
}

void BM_Contexts(benchmark::State& state, int side, int threads) {
    double total = 0.0;
    bool ok = true, same = true;
    for (auto _ : state) {
        std::vector<std::vector<std::uint16_t>> batch(kBatch, Radiograph(side));
        const auto t0 = Clock::now();
        std::vector<std::thread> team;
        std::vector<char> shareOk(static_cast<std::size_t>(threads), 1);
        for (int t = 0; t < threads; ++t) {
            const int first = kBatch * t / threads, last = kBatch * (t + 1) / threads;
            team.emplace_back([&, t, first, last] {
                shareOk[static_cast<std::size_t>(t)] = RunShare(side, first, last, &batch) ? 1 : 0;
            });
        }
        for (std::thread& th : team) th.join();
        const auto t1 = Clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        total += seconds;
        state.SetIterationTime(seconds);
        for (char s : shareOk) ok = ok && s;
        std::vector<std::uint16_t>& serial = SerialResult()[side];
        if (serial.empty()) serial = batch[0];
        for (const auto& image : batch) same = same && image == serial;
    }
    if (!ok) state.SkipWithError("a call did not remove the grid");
    if (!same) state.SkipWithError("the threads' pixels differ from the serial ones");
    if (state.iterations() <= 0) return;
    const double rate = kBatch * static_cast<double>(state.iterations()) / total;
    state.counters["images_per_s"] = rate;
    if (threads == 1) OneThreadRate()[side] = rate;
    const auto it = OneThreadRate().find(side);
    if (threads > 1 && it != OneThreadRate().end())
        state.counters["x_one_thread"] = rate / it->second;
}

}  // namespace

int main(int argc, char** argv) {
    for (int side : kSides) {
        for (int threads : {1, 4}) {
            benchmark::RegisterBenchmark(
                ("Contexts/" + std::to_string(threads) + "/" + std::to_string(side)).c_str(),
                BM_Contexts, side, threads)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
