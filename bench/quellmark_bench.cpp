// Benchmarks of the library against the bare transforms it is built on.
//
// For frames of 768, 1024, 1536, 2048 and 3999 pixels square and 3072 x 2560,
// each with all the processors the process may use, with 2 and with 1 (the
// process's affinity narrowed to that many for the benchmark, so that the
// pass counts them as it would in such a container):
//   RoundTrip/WxH/tT the fair floor: FFTW r2c + c2r of the same padded frame
//                    on T threads, plans made once with FFTW_MEASURE (the
//                    wisdom kept for later runs of the same benchmark, then
//                    forgotten, so that no pass plans from it), buffers from
//                    fftwf_malloc with the pass's huge-page advice, FFTW's
//                    pool of threads started afresh on the T processors;
//   Pass/C/WxH/tT    the filtering pass alone for code C (10, 411) with the
//                    notch at the synthetic grid's known peak (no detection),
//                    warmed up once, as a host's second call would find it
//                    (plans kept, work arrays parked by the sequence before);
// At all threads, for the square sizes:
//   Quellmark/C/N    the public call at level 0 with code C (10, 1, 411), each
//                    in a fresh sequence so that the grid is sought and the
//                    notch really applied.
// Then FilterBegin with a line list at 3999 x 3999 and each detection method
// alone on the same image.
//
// Timing is wall-clock around the measured call only (manual time): image
// copies and the opening and closing of sequences stay outside. Counters:
//   x_ref      the call's time / the round trip of its frame and threads;
//   x_411      FilterBegin's time / Quellmark code 411 at 3999 x 3999;
//   peak_MB    resident memory the call adds at its peak (forked child);
//   budget_MB  the work arrays a pass needs: frame, spectrum and, with
//              attenuation, the spilled histogram bins and dense counts.
// At the end a compact table of times, ratios and memory is printed, then
// the ratio table: each pass over its round trip, by frame and threads.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <sched.h>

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
#if __has_include("threads/threads.h")
#include "threads/threads.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using quellmark_bench::kGridPeakX;
using quellmark_bench::kGridPeakY;

struct Frame {
    int width;
    int height;
};
constexpr Frame kFrames[] = {{768, 768},   {1024, 1024}, {1536, 1536},
                             {2048, 2048}, {3999, 3999}, {3072, 2560}};
constexpr int kPassCodes[] = {10, 411};
constexpr int kSides[] = {768, 1024, 1536, 2048, 3999};
constexpr int kCodes[] = {10, 1, 411};
constexpr int kLineSide = 3999;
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

const std::vector<int>& Radiograph(int width, int height) {
    static std::map<std::pair<int, int>, std::vector<int>> cache;
    auto it = cache.find({width, height});
    if (it == cache.end()) {
        it = cache
                 .emplace(std::make_pair(width, height),
                          quellmark_bench::MakeRadiograph(width, height))
                 .first;
    }
    return it->second;
}
const std::vector<int>& Radiograph(int side) { return Radiograph(side, side); }

std::string FrameName(const Frame& f) {
    return std::to_string(f.width) + "x" + std::to_string(f.height);
}

// The process's processors at the start, and the thread counts measured:
// all of them, 2 and 1 (fewer when there are fewer).
int AllThreads() {
    static const int all = PassThreads();
    return all;
}
std::vector<int> ThreadCounts() {
    std::vector<int> counts = {AllThreads()};
    for (int t : {2, 1}) {
        if (t < counts.back()) counts.push_back(t);
    }
    return counts;
}

// The calling thread's affinity narrowed to its first n processors for the
// lifetime of the object (threads it starts inherit it); n <= 0 leaves it.
class ProcessorLimit {
public:
    explicit ProcessorLimit(int n) {
        saved_ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        if (!saved_ok_ || n <= 0) return;
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        int kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &narrow);
                ++kept;
            }
        }
        sched_setaffinity(0, sizeof narrow, &narrow);
    }
    ~ProcessorLimit() {
        if (saved_ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    ProcessorLimit(const ProcessorLimit&) = delete;
    ProcessorLimit& operator=(const ProcessorLimit&) = delete;

private:
    cpu_set_t saved_;
    bool saved_ok_ = false;
};

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Mean seconds per call of every finished benchmark, by name; the ratio
// counters divide by these.
std::map<std::string, double>& MeanSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

std::string RoundTripName(const Frame& f, int threads) {
    return "RoundTrip/" + FrameName(f) + "/t" + std::to_string(threads);
}
std::string PassName(int code, const Frame& f, int threads) {
    return "Pass/" + std::to_string(code) + "/" + FrameName(f) + "/t" + std::to_string(threads);
}
std::string ReferenceName(int side) { return RoundTripName({side, side}, AllThreads()); }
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

double BudgetMiB(int width, int height, bool attenuation) {
    const double wp = Padded(width);
    const double hp = Padded(height);
    const double wh = static_cast<double>(Padded(width) / 2 + 1);
    double bytes = wp * hp * 4 + wh * hp * 8;
    if (attenuation) bytes += wh * hp * 4 + wh * hp / 2;
    return bytes / kMiB;
}

// Peak memory of one call, measured once per benchmark name (the benchmark
// function runs several times while the library settles its iteration count).
double PeakMiB(const std::string& name, const std::function<void(std::vector<int>&)>& call,
               int width, int height, bool openSequence) {
    static std::map<std::string, double> measured;
    const auto it = measured.find(name);
    if (it != measured.end()) return it->second;
    std::vector<int> image;
    const long long bytes = quellmark_bench::MeasurePeakBytes(
        [&] {
            // A first sequence's memory: no arrays parked by an earlier one.
            quellmark::ReleaseKeptPassStorage();
            image = Radiograph(width, height);
            if (openSequence) FilterBegin(image.data(), width, height, nullptr, 0, nullptr);
        },
        [&] { call(image); });
    const double mib = bytes < 0 ? -1.0 : static_cast<double>(bytes) / kMiB;
    measured[name] = mib;
    return mib;
}

void BM_RoundTrip(benchmark::State& state, Frame f, int threads) {
    const ProcessorLimit limit(threads);
    // FFTW keeps the threads of its pool from the first threaded transform
    // on, with the affinity they started with: stopped here and started
    // again under the narrowed affinity, so that the round trip runs on the
    // same processors as the pass. Cleaning FFTW up invalidates the pass's
    // kept plans, which go first (each pass benchmark plans again in its
    // untimed first call).
    quellmark::ReleasePassPlans();
    fftwf_cleanup_threads();
    const int wp = Padded(f.width);
    const int hp = Padded(f.height);
    const size_t frameCells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    const size_t spectrumCells = static_cast<size_t>(wp / 2 + 1) * static_cast<size_t>(hp);
    const std::vector<int>& image = Radiograph(f.width, f.height);
    float* frame = fftwf_alloc_real(frameCells);
    fftwf_complex* spectrum = fftwf_alloc_complex(spectrumCells);
    // The same huge-page advice as the pass gives its buffers: the floor
    // must not be raised by TLB misses the pass does not have.
    quellmark::AdviseHugePages(frame, frameCells * sizeof(float));
    quellmark::AdviseHugePages(spectrum, spectrumCells * sizeof(fftwf_complex));
    // Measured once per frame and thread count; later runs of the benchmark
    // plan from the wisdom kept here. The process's wisdom is then
    // forgotten, so that no estimate plan of the pass is taken from it.
    static std::map<std::string, std::string> wisdom;
    const std::string name = RoundTripName(f, threads);
    const auto kept = wisdom.find(name);
    if (kept != wisdom.end()) fftwf_import_wisdom_from_string(kept->second.c_str());
    if (threads > 1) fftwf_init_threads();
    const int plannerThreads = fftwf_planner_nthreads();
    fftwf_plan_with_nthreads(threads);
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(hp, wp, frame, spectrum, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_2d(hp, wp, spectrum, frame, FFTW_MEASURE);
    fftwf_plan_with_nthreads(plannerThreads);
    if (kept == wisdom.end()) {
        char* text = fftwf_export_wisdom_to_string();
        if (text != nullptr) wisdom[name] = text;
        fftwf_free(text);
    }
    fftwf_forget_wisdom();
    double total = 0.0;
    for (auto _ : state) {
        // Refilled outside the timing, as the pass's extension leaves it.
        quellmark::ExtendModulatedRows(image.data(), f.width, f.height, frame, wp, hp, 0, hp);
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
    fftwf_free(spectrum);
    fftwf_free(frame);
    state.counters["threads"] = threads;
    Finish(state, name, total, "", "");
}

void BM_Pass(benchmark::State& state, int code, Frame f, int threads) {
    const ProcessorLimit limit(threads);
    const Digits d = DigitsOf(code);
    const int wp = Padded(f.width);
    const int hp = Padded(f.height);
    auto call = [&](std::vector<int>& image) {
        quellmark::RunFilteringPass(image.data(), f.width, f.height, wp, hp, d.notch, kGridPeakX,
                                    kGridPeakY, kMethod1WidthFactor, d.units, d.hundreds);
    };
    std::vector<int> image = Radiograph(f.width, f.height);
    call(image);  // a host's first call, which plans
    double total = 0.0;
    for (auto _ : state) {
        image = Radiograph(f.width, f.height);
        const auto t0 = Clock::now();
        call(image);
        const auto t1 = Clock::now();
        state.SetIterationTime(SecondsBetween(t0, t1));
        total += SecondsBetween(t0, t1);
    }
    benchmark::DoNotOptimize(image.data());
    const std::string name = PassName(code, f, threads);
    Finish(state, name, total, RoundTripName(f, threads), "x_ref");
    state.counters["threads"] = PassThreads();
    state.counters["peak_MB"] = PeakMiB(name, call, f.width, f.height, false);
    state.counters["budget_MB"] = BudgetMiB(f.width, f.height, d.units > 0);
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
            state.SkipWithError(
                ("status " + std::to_string(status) + ": nothing filtered (no grid found?)")
                    .c_str());
            break;
        }
    }
    if (status != QUELLMARK_FILTERED) return;
    const std::string name = CallName("Quellmark", code, side);
    Finish(state, name, total, ReferenceName(side), "x_ref");
    state.counters["status"] = status;
    state.counters["peak_MB"] = PeakMiB(name, call, side, side, true);
    state.counters["budget_MB"] = BudgetMiB(side, side, DigitsOf(code).units > 0);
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
            state.SkipWithError(
                ("result " + std::to_string(result) + ": no lines pre-filled (no fine grid found?)")
                    .c_str());
            break;
        }
    }
    if (result <= 0) return;
    state.counters["lines"] = result;
    Finish(state, "FilterBegin/" + std::to_string(side), total, CallName("Quellmark", 411, side),
           "x_411");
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
    Finish(state, std::string("Detect/") + label, total, CallName("Quellmark", 411, side), "x_411");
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
        std::printf("\n%-24s %10s %8s %9s %10s  %s\n", "benchmark", "ms", "ratio", "peak MB",
                    "budget MB", "notes");
        for (const Row& r : rows_) {
            if (!r.error.empty()) {
                std::printf("%-24s %10s %8s %9s %10s  skipped: %s\n", r.name.c_str(), "-", "", "",
                            "", r.error.c_str());
                continue;
            }
            auto get = [&](const char* key, double fallback) {
                const auto c = r.counters.find(key);
                return c == r.counters.end() ? fallback : static_cast<double>(c->second);
            };
            char ratio[32] = "";
            if (get("x_ref", -1) >= 0) std::snprintf(ratio, sizeof ratio, "%.2fx", get("x_ref", 0));
            if (get("x_411", -1) >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", get("x_411", 0));
            if (get("x_calls", -1) >= 0)
                std::snprintf(ratio, sizeof ratio, "%.3f", get("x_calls", 0));
            char peak[32] = "";
            if (get("peak_MB", -2) > -2)
                std::snprintf(peak, sizeof peak, "%.1f", get("peak_MB", 0));
            char budget[32] = "";
            if (get("budget_MB", -1) >= 0)
                std::snprintf(budget, sizeof budget, "%.1f", get("budget_MB", 0));
            std::string notes;
            if (get("threads", -1) >= 0)
                notes += "threads " + std::to_string(static_cast<int>(get("threads", 0)));
            if (get("status", -99) > -99)
                notes += "status " + std::to_string(static_cast<int>(get("status", 0)));
            if (get("lines", -99) > -99)
                notes += "result " + std::to_string(static_cast<int>(get("lines", 0)));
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
        std::printf(
            "ratio: time / Reference of the same size; for FilterBegin and Detect, "
            "time / Quellmark/411/%d; for Host/Sequence, pyramid time / the three calls\n",
            kLineSide);
        PrintRatios();
        std::fflush(stdout);
    }

    // Each pass over the round trip of its frame and threads, one line per
    // frame and thread count.
    void PrintRatios() const {
        auto ms = [&](const std::string& name) {
            for (const Row& r : rows_) {
                if (r.name == name && r.error.empty()) return r.ms;
            }
            return -1.0;
        };
        std::printf("\n%-10s %7s %12s %10s %7s %10s %7s\n", "frame", "threads", "roundtrip ms",
                    "code 10 ms", "ratio", "code 411", "ratio");
        for (int threads : ThreadCounts()) {
            for (const Frame& f : kFrames) {
                const double rt = ms(RoundTripName(f, threads));
                const double p10 = ms(PassName(10, f, threads));
                const double p411 = ms(PassName(411, f, threads));
                if (rt <= 0.0) continue;
                std::printf("%-10s %7d %12.2f %10.2f %6.2fx %10.2f %6.2fx\n", FrameName(f).c_str(),
                            threads, rt, p10, p10 / rt, p411, p411 / rt);
            }
        }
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
        b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
    };
    for (int threads : ThreadCounts()) {
        for (const Frame& f : kFrames) {
            setup(benchmark::RegisterBenchmark(RoundTripName(f, threads).c_str(), BM_RoundTrip, f,
                                               threads));
            for (int code : kPassCodes) {
                setup(benchmark::RegisterBenchmark(PassName(code, f, threads).c_str(), BM_Pass,
                                                   code, f, threads));
            }
        }
    }
    for (int side : kSides) {
        for (int code : kCodes) {
            setup(benchmark::RegisterBenchmark(CallName("Quellmark", code, side).c_str(),
                                               BM_Quellmark, code, side));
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
