// A host that uses single-precision FFTW itself, linked to the shared
// library (the three calls and the grid interface) and to the system's
// shared FFTW: measured plans, wisdom and four planner threads, made before
// the library's calls, used on another thread
// while they run, and checked after them. The library must leave all of it
// alone: its FFTW is its own copy.
//
// Exits with 1 on the first violation. make check also runs it under
// valgrind's memcheck.
#include "quellmark.h"
#include "quellmark_grid.h"

#include <fftw3.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kHostThreads = 4;
constexpr int kSide = 64;  // the host's own transforms: kSide x kSide complex

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fftw_host: %s\n", what);
    std::exit(1);
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

std::string Wisdom() {
    char* text = fftwf_export_wisdom_to_string();
    Check(text != nullptr, "no wisdom string");
    std::string copy(text);
    fftwf_free(text);
    return copy;
}

// One of the host's transforms: a measured plan over its own arrays, and the
// output it gave for a fixed input when it was made.
struct HostTransform {
    fftwf_complex* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<float> expected;

    explicit HostTransform(int sign) {
        const size_t cells = static_cast<size_t>(kSide) * kSide;
        in = fftwf_alloc_complex(cells);
        out = fftwf_alloc_complex(cells);
        Check(in != nullptr && out != nullptr, "host arrays");
        plan = fftwf_plan_dft_2d(kSide, kSide, in, out, sign, FFTW_MEASURE);
        Check(plan != nullptr, "host plan");
        Run();
        expected.assign(&out[0][0], &out[0][0] + 2 * cells);
    }
    ~HostTransform() {
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    // Fills the fixed input and executes; true when the output is the one
    // measured at the start (same plan, same input: the same bits).
    bool Run() {
        const size_t cells = static_cast<size_t>(kSide) * kSide;
        for (size_t k = 0; k < cells; ++k) {
            in[k][0] = static_cast<float>((k * 37) % 101) - 50.0f;
            in[k][1] = static_cast<float>((k * 11) % 13);
        }
        fftwf_execute(plan);
        return expected.empty() ||
               std::memcmp(expected.data(), &out[0][0], expected.size() * sizeof(float)) == 0;
    }
};

std::vector<int> GridImage(int side, double period) {
    std::vector<int> image(static_cast<size_t>(side) * side);
    uint32_t seed = 12345u;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            seed = seed * 1664525u + 1013904223u;
            image[static_cast<size_t>(r) * side + c] =
                8000 + static_cast<int>(1500.0 * std::cos(6.283185307179586 * c / period)) +
                static_cast<int>(seed >> 27);
        }
    }
    return image;
}

// One sequence over a fine-grid image: the grid search, the pre-fill, two
// passes (notch and attenuation) and the repair.
void RunSequence(int side) {
    std::vector<int> image = GridImage(side, 2.5);
    const char* lines = "1\n300,300,0,700\n";
    const int length = static_cast<int>(std::strlen(lines));
    Check(FilterBegin(image.data(), side, side, lines, length, nullptr) == 1, "FilterBegin");
    Check(Quellmark(0, image.data(), side, side, 411, nullptr) == QUELLMARK_FILTERED,
          "Quellmark level 0");
    std::vector<int> half(image.begin(), image.begin() + (side / 2) * (side / 2));
    Check(Quellmark(1, half.data(), side / 2, side / 2, 1, nullptr) == QUELLMARK_FILTERED,
          "Quellmark level 1");
    Check(FilterEnd(image.data(), side, side, lines, length, nullptr) == 1, "FilterEnd");
}

// The grid interface on the same library's FFTW: one removal with a listed
// dead column.
void RunGrid(int side) {
    std::vector<int> image = GridImage(side, 2.5);
    quellmark_grid* grid = quellmark_grid_new();
    Check(grid != nullptr, "quellmark_grid_new");
    const int status =
        quellmark_grid_remove(grid, image.data(), QUELLMARK_GRID_S32, side, side,
                              static_cast<ptrdiff_t>(side) * 4, "1\n300,300,0,512\n", nullptr);
    quellmark_grid_free(grid);
    Check(status == QUELLMARK_GRID_REMOVED, "quellmark_grid_remove");
}

}  // namespace

int main() {
    Check(fftwf_init_threads() != 0, "fftwf_init_threads");
    fftwf_plan_with_nthreads(kHostThreads);
    HostTransform forward(FFTW_FORWARD);
    HostTransform backward(FFTW_BACKWARD);
    const std::string wisdom = Wisdom();
    Check(wisdom.size() > 100, "measured plans left no wisdom");

    // Before: a sequence and a grid removal with the host's plans idle.
    RunSequence(768);
    RunGrid(512);

    // During: the host's own transforms run on another thread meanwhile.
    std::atomic<bool> stop{false};
    std::atomic<bool> wrong{false};
    std::atomic<int> runs{0};
    std::thread host([&] {
        while (!stop.load() || runs.load() < 2) {
            if (!forward.Run()) wrong = true;
            runs.fetch_add(1);
        }
    });
    for (int pass = 0; pass < 2; ++pass) {
        RunSequence(768);
        RunGrid(512);
    }
    stop = true;
    host.join();
    Check(!wrong.load(), "a host transform changed its result during a sequence");

    // After: wisdom, thread count and plans as they were.
    Check(Wisdom() == wisdom, "the host's wisdom changed");
    Check(fftwf_planner_nthreads() == kHostThreads, "the host's planner thread count changed");
    Check(forward.Run() && backward.Run(), "a host plan gives other results");
    // The wisdom is still usable: a plan of the same problem comes from it alone.
    fftwf_plan again = fftwf_plan_dft_2d(kSide, kSide, forward.in, forward.out, FFTW_FORWARD,
                                         FFTW_MEASURE | FFTW_WISDOM_ONLY);
    Check(again != nullptr, "the wisdom no longer answers for the host's problem");
    fftwf_destroy_plan(again);
    std::printf(
        "fftw_host: %d host transforms beside three sequences and grid removals; plans, wisdom and "
        "%d threads unchanged\n",
        runs.load(), kHostThreads);
    return 0;
}
