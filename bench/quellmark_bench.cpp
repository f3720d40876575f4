// Benchmarks of the library against the bare transforms it is built on.
//
// For square synthetic radiographs of 768, 1024, 2048, 3000 and 3999 pixels:
//   Reference/N      the FFTW r2c + c2r round trip of the same padded frame
//                    with the pass's thread count, plans made once, buffers
//                    allocated once with the pass's huge-page advice (the
//                    floor that any pass built on these transforms can
//                    approach);
//   Quellmark/C/N    the public call at level 0 with code C (10, 1, 411), each
//                    in a fresh sequence so that the grid is sought and the
//                    notch really applied;
//   Pass/C/N         the filtering pass alone for code C, with the notch at
//                    the synthetic grid's known peak (no detection).
// Then FilterBegin with a line list at 3000 x 3000 and each detection method
// alone on the same image.
//
// Timing is wall-clock around the measured call only (manual time): image
// copies and the opening and closing of sequences stay outside. Counters:
//   x_ref      the call's time / the reference time of its size;
//   x_411      FilterBegin's time / Quellmark code 411 at 3000 x 3000;
//   peak_MB    resident memory the call adds at its peak (forked child); for
//              the reference, what FFTW itself adds to a round trip;
//   budget_MB  the work arrays a pass needs: frame, spectrum, notch window
//              and, with attenuation, the two weak-bin planes.
// At the end a compact table of times, ratios and memory is printed.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detection/detection.h"
#include "peak_memory.h"
#include "quellmark.h"
#include "spectral/row_bands.h"
#include "spectral/spectral.h"
#include "synthetic_radiograph.h"

namespace {

using Clock = std::chrono::steady_clock;
using quellmark_bench::kGridPeakX;
using quellmark_bench::kGridPeakY;

constexpr int kSides[] = {768, 1024, 2048, 3000, 3999};
constexpr int kCodes[] = {10, 1, 411};
constexpr int kLineSide = 3000;
constexpr float kMethod1WidthFactor = 0.15f;
constexpr int kMaxFftwThreads = 16;
constexpr double kMiB = 1024.0 * 1024.0;

// Defective columns (x1 == x2, rows y1 .. y2 - 1) for FilterBegin.
constexpr char kLineList[] =
    "4\n1000,1000,0,3000\n1001,1001,0,3000\n1800,1800,200,2500\n2400,2400,0,3000\n";

struct Digits {
    bool notch;
    int units;
    int hundreds;
};

Digits DigitsOf(int code) {
    const int hundreds = code / 100;
    return {code / 10 % 10 > 0, code % 10, hundreds == 0 ? 4 : hundreds};
}

int PassThreads() {
    const int n = quellmark::CountProcessors();
    return n < kMaxFftwThreads ? n : kMaxFftwThreads;
}

int Padded(int side) { return quellmark::PaddedSizeTable[static_cast<size_t>(side)]; }

const std::vector<int>& Radiograph(int side) {
    static std::map<int, std::vector<int>> cache;
    auto it = cache.find(side);
    if (it == cache.end()) {
        it = cache.emplace(side, quellmark_bench::MakeRadiograph(side, side)).first;
    }
    return it->second;
}

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Mean seconds per call of every finished benchmark, by name; the ratio
// counters divide by these.
std::map<std::string, double>& MeanSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

std::string ReferenceName(int side) { return "Reference/" + std::to_string(side); }
std::string CallName(const char* kind, int code, int side) {
    return std::string(kind) + "/" + std::to_string(code) + "/" + std::to_string(side);
}

void Finish(benchmark::State& state, const std::string& name, double total,
            const std::string& baseline, const char* counter) {
    if (state.iterations() <= 0) return;
    const double mean = total / static_cast<double>(state.iterations());
    MeanSeconds()[name] = mean;
    const auto base = MeanSeconds().find(baseline);
    if (base != MeanSeconds().end() && base->second > 0.0) {
        state.counters[counter] = mean / base->second;
    }
}

double BudgetMiB(int side, bool attenuation) {
    const double wp = Padded(side);
    const double hp = Padded(side);
    const double wh = static_cast<double>(Padded(side) / 2 + 1);
    double bytes = wp * hp * 4 + wh * hp * 8 + wh * hp * 4;
    if (attenuation) bytes += 2 * wh * hp * 4;
    return bytes / kMiB;
}

// Peak memory of one call, measured once per benchmark name (the benchmark
// function runs several times while the library settles its iteration count).
double PeakMiB(const std::string& name, const std::function<void(std::vector<int>&)>& call,
               int side, bool openSequence) {
    static std::map<std::string, double> measured;
    const auto it = measured.find(name);
    if (it != measured.end()) return it->second;
    std::vector<int> image;
    const long long bytes = quellmark_bench::MeasurePeakBytes(
        [&] {
            image = Radiograph(side);
            if (openSequence) FilterBegin(image.data(), side, side, nullptr, 0, nullptr);
        },
        [&] { call(image); });
    const double mib = bytes < 0 ? -1.0 : static_cast<double>(bytes) / kMiB;
    measured[name] = mib;
    return mib;
}

// Memory FFTW itself adds to one round trip on buffers that are already
// there: plans, twiddle tables, its threads' buffers and stacks. A pass
// holds this on top of the arrays it names.
double FftwOwnMiB(int side, int threads) {
    static std::map<int, double> measured;
    const auto it = measured.find(side);
    if (it != measured.end()) return it->second;
    const int n = Padded(side);
    const size_t frameCells = static_cast<size_t>(n) * static_cast<size_t>(n);
    const size_t spectrumCells = static_cast<size_t>(n / 2 + 1) * static_cast<size_t>(n);
    float* frame = nullptr;
    fftwf_complex* spectrum = nullptr;
    const long long bytes = quellmark_bench::MeasurePeakBytes(
        [&] {
            frame = fftwf_alloc_real(frameCells);
            spectrum = fftwf_alloc_complex(spectrumCells);
            std::memset(frame, 0, frameCells * sizeof(float));
            std::memset(spectrum, 0, spectrumCells * sizeof(fftwf_complex));
        },
        [&] {
            if (threads > 1) {
                fftwf_init_threads();
                fftwf_plan_with_nthreads(threads);
            }
            fftwf_plan forward = fftwf_plan_dft_r2c_2d(n, n, frame, spectrum, FFTW_ESTIMATE);
            fftwf_plan inverse = fftwf_plan_dft_c2r_2d(n, n, spectrum, frame, FFTW_ESTIMATE);
            fftwf_execute(forward);
            fftwf_execute(inverse);
            fftwf_destroy_plan(forward);
            fftwf_destroy_plan(inverse);
            fftwf_cleanup_threads();
            fftwf_cleanup();
        });
    const double mib = bytes < 0 ? -1.0 : static_cast<double>(bytes) / kMiB;
    measured[side] = mib;
    return mib;
}

void BM_Reference(benchmark::State& state, int side) {
    const int wp = Padded(side);
    const int hp = Padded(side);
    const size_t frameCells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    const size_t spectrumCells = static_cast<size_t>(wp / 2 + 1) * static_cast<size_t>(hp);
    const std::vector<int>& image = Radiograph(side);
    float* frame = fftwf_alloc_real(frameCells);
    fftwf_complex* spectrum = fftwf_alloc_complex(spectrumCells);
    // The same huge-page advice as the pass gives its buffers: the floor
    // must not be raised by TLB misses the pass does not have.
    quellmark::AdviseHugePages(frame, frameCells * sizeof(float));
    quellmark::AdviseHugePages(spectrum, spectrumCells * sizeof(fftwf_complex));
    const int threads = PassThreads();
    if (threads > 1) {
        fftwf_init_threads();
        fftwf_plan_with_nthreads(threads);
    }
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(hp, wp, frame, spectrum, FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_2d(hp, wp, spectrum, frame, FFTW_ESTIMATE);
    double total = 0.0;
    for (auto _ : state) {
        // Refilled outside the timing, as the pass's extension leaves it.
        quellmark::ExtendModulatedRows(image.data(), side, side, frame, wp, hp, 0, hp);
        const auto t0 = Clock::now();
        fftwf_execute(forward);
        fftwf_execute(inverse);
        const auto t1 = Clock::now();
        state.SetIterationTime(SecondsBetween(t0, t1));
        total += SecondsBetween(t0, t1);
    }
    benchmark::DoNotOptimize(frame[0]);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_cleanup_threads();  // no FFTW thread may survive into a fork below
    fftwf_free(spectrum);
    fftwf_free(frame);
    fftwf_cleanup();
    state.counters["threads"] = threads;
    state.counters["peak_MB"] = FftwOwnMiB(side, threads);
    Finish(state, ReferenceName(side), total, "", "");
}

void BM_Pass(benchmark::State& state, int code, int side) {
    const Digits d = DigitsOf(code);
    const int wp = Padded(side);
    const int hp = Padded(side);
    auto call = [&](std::vector<int>& image) {
        quellmark::RunFilteringPass(image.data(), side, side, wp, hp, d.notch, kGridPeakX,
                                    kGridPeakY, kMethod1WidthFactor, d.units, d.hundreds);
    };
    std::vector<int> image;
    double total = 0.0;
    for (auto _ : state) {
        image = Radiograph(side);
        const auto t0 = Clock::now();
        call(image);
        const auto t1 = Clock::now();
        state.SetIterationTime(SecondsBetween(t0, t1));
        total += SecondsBetween(t0, t1);
    }
    benchmark::DoNotOptimize(image.data());
    const std::string name = CallName("Pass", code, side);
    Finish(state, name, total, ReferenceName(side), "x_ref");
    state.counters["peak_MB"] = PeakMiB(name, call, side, false);
    state.counters["budget_MB"] = BudgetMiB(side, d.units > 0);
}

void BM_Quellmark(benchmark::State& state, int code, int side) {
    int status = 0;
    auto call = [&](std::vector<int>& image) {
        status = Quellmark(0, image.data(), side, side, code, nullptr);
    };
    std::vector<int> image;
    double total = 0.0;
    for (auto _ : state) {
        image = Radiograph(side);
        FilterBegin(image.data(), side, side, nullptr, 0, nullptr);
        const auto t0 = Clock::now();
        call(image);
        const auto t1 = Clock::now();
        FilterEnd(image.data(), side, side, nullptr, 0, nullptr);
        state.SetIterationTime(SecondsBetween(t0, t1));
        total += SecondsBetween(t0, t1);
        if (status != QUELLMARK_FILTERED) {
            // An instant refusal would be repeated millions of times around
            // untimed image copies; report it instead.
            state.SkipWithError(("status " + std::to_string(status) +
                                 ": nothing filtered (no grid found?)").c_str());
            break;
        }
    }
    if (status != QUELLMARK_FILTERED) return;
    const std::string name = CallName("Quellmark", code, side);
    Finish(state, name, total, ReferenceName(side), "x_ref");
    state.counters["status"] = status;
    state.counters["peak_MB"] = PeakMiB(name, call, side, true);
    state.counters["budget_MB"] = BudgetMiB(side, DigitsOf(code).units > 0);
}

void BM_FilterBegin(benchmark::State& state) {
    const int side = kLineSide;
    const int length = static_cast<int>(std::strlen(kLineList));
    std::vector<int> image;
    int result = 0;
    double total = 0.0;
    for (auto _ : state) {
        image = Radiograph(side);
        const auto t0 = Clock::now();
        result = FilterBegin(image.data(), side, side, kLineList, length, nullptr);
        const auto t1 = Clock::now();
        FilterEnd(image.data(), side, side, kLineList, length, nullptr);
        state.SetIterationTime(SecondsBetween(t0, t1));
        total += SecondsBetween(t0, t1);
        if (result <= 0) {
            state.SkipWithError(("result " + std::to_string(result) +
                                 ": no lines pre-filled (no fine grid found?)").c_str());
            break;
        }
    }
    if (result <= 0) return;
    state.counters["lines"] = result;
    Finish(state, "FilterBegin/" + std::to_string(side), total,
           CallName("Quellmark", 411, side), "x_411");
}

using Detector = bool (*)(int, int, const int*, float*, float*);

bool CentralLevel0(int width, int height, const int* image, float* x, float* y) {
    return quellmark::DetectCentralPeak(0, width, height, image, x, y);
}

void BM_Detection(benchmark::State& state, Detector detect, const char* label) {
    const int side = kLineSide;
    const std::vector<int>& image = Radiograph(side);
    float x = 1.0f;
    float y = 1.0f;
    bool found = false;
    // Nothing untimed in the loop, so the library's own real-time clock is
    // used: a detection that returns at once cannot make it spin for long.
    const auto t0 = Clock::now();
    for (auto _ : state) {
        found = detect(side, side, image.data(), &x, &y);
        benchmark::DoNotOptimize(found);
    }
    const double total = SecondsBetween(t0, Clock::now());
    state.counters["found"] = found ? 1 : 0;
    state.counters["x"] = x;
    state.counters["y"] = y;
    Finish(state, std::string("Detect/") + label, total, CallName("Quellmark", 411, side),
           "x_411");
}

// The console output plus, at the end, one compact line per benchmark.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                rows_.push_back(Row{run.run_name.function_name, 0, {}, run.error_message});
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && medians_.count(name)) continue;
            if (run.run_type == Run::RT_Aggregate) medians_.insert({name, true});
            auto it = std::find_if(rows_.begin(), rows_.end(),
                                   [&](const Row& r) { return r.name == name; });
            if (it == rows_.end()) it = rows_.insert(rows_.end(), Row{name, 0, {}, ""});
            it->ms = run.GetAdjustedRealTime();  // unit: ms for every benchmark
            it->counters = run.counters;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %10s %8s %9s %10s  %s\n", "benchmark", "ms", "ratio",
                    "peak MB", "budget MB", "notes");
        for (const Row& r : rows_) {
            if (!r.error.empty()) {
                std::printf("%-24s %10s %8s %9s %10s  skipped: %s\n", r.name.c_str(), "-", "",
                            "", "", r.error.c_str());
                continue;
            }
            auto get = [&](const char* key, double fallback) {
                const auto c = r.counters.find(key);
                return c == r.counters.end() ? fallback : static_cast<double>(c->second);
            };
            char ratio[32] = "";
            if (get("x_ref", -1) >= 0) std::snprintf(ratio, sizeof ratio, "%.2fx", get("x_ref", 0));
            if (get("x_411", -1) >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", get("x_411", 0));
            if (get("x_calls", -1) >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", get("x_calls", 0));
            char peak[32] = "";
            if (get("peak_MB", -2) > -2) std::snprintf(peak, sizeof peak, "%.1f", get("peak_MB", 0));
            char budget[32] = "";
            if (get("budget_MB", -1) >= 0) std::snprintf(budget, sizeof budget, "%.1f", get("budget_MB", 0));
            std::string notes;
            if (get("threads", -1) >= 0) notes += "threads " + std::to_string(static_cast<int>(get("threads", 0)));
            if (get("status", -99) > -99) notes += "status " + std::to_string(static_cast<int>(get("status", 0)));
            if (get("lines", -99) > -99) notes += "result " + std::to_string(static_cast<int>(get("lines", 0)));
            if (get("calls_ms", -1) >= 0) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "calls %.1f ms", get("calls_ms", 0));
                notes += buf;
            }
            if (get("found", -1) >= 0) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "found %d (%.3f, %.3f)",
                              static_cast<int>(get("found", 0)), get("x", 0), get("y", 0));
                notes += buf;
            }
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%-24s %10.1f %8s %9s %10s  %s", r.name.c_str(),
                          r.ms, ratio, peak, budget, notes.c_str());
            std::string line = buffer;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            std::printf("%s\n", line.c_str());
        }
        std::printf("ratio: time / Reference of the same size; for FilterBegin and Detect, "
                    "time / Quellmark/411/%d; for Host/Sequence, pyramid time / the three calls\n",
                    kLineSide);
        std::fflush(stdout);
    }

private:
    struct Row {
        std::string name;
        double ms;
        benchmark::UserCounters counters;
        std::string error;
    };
    std::vector<Row> rows_;
    std::map<std::string, bool> medians_;
};

void RegisterAll() {
    auto setup = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    };
    for (int side : kSides) {
        setup(benchmark::RegisterBenchmark(ReferenceName(side).c_str(), BM_Reference, side));
        for (int code : kCodes) {
            setup(benchmark::RegisterBenchmark(CallName("Quellmark", code, side).c_str(),
                                               BM_Quellmark, code, side));
        }
        for (int code : kCodes) {
            setup(benchmark::RegisterBenchmark(CallName("Pass", code, side).c_str(), BM_Pass,
                                               code, side));
        }
    }
    setup(benchmark::RegisterBenchmark(("FilterBegin/" + std::to_string(kLineSide)).c_str(),
                                       BM_FilterBegin));
    const std::pair<Detector, const char*> methods[] = {
        {quellmark::VoteDetailPeaks, "VoteDetailPeaks"},
        {quellmark::VoteHighBandPeaks, "VoteHighBandPeaks"},
        {quellmark::VoteMidBandPeaks, "VoteMidBandPeaks"},
        {CentralLevel0, "DetectCentralPeak"},
    };
    for (const auto& m : methods) {
        benchmark::RegisterBenchmark((std::string("Detect/") + m.second).c_str(), BM_Detection,
                                     m.first, m.second)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
