// The shared library, with its private copy of FFTW, gives the same results
// and the same pixels as the static core on the system's shared FFTW: the
// two are the same Debian build of FFTW, linked two ways.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"
#include "quellmark_grid.h"

namespace quellmark {
namespace {

using LinesCall = int (*)(int*, int, int, const char*, int, int*);
using FilterCall = int (*)(int, int*, int, int, int, int*);

// One set of entry points per build, so the same sequence code can drive either. Pointers obtained
// from dlsym are valid only until the library is closed.
struct Calls {
    LinesCall begin;
    FilterCall filter;
    LinesCall end;
};

// Vertical lines of period 2.5 px and amplitude 1500 on a level of 8000, plus noise from 0 to 127.
// The seed is fixed, so every call with the same side returns the same image and both builds start
// from equal pixels.
std::vector<int> FineGrid(int side) {
    std::vector<int> image(static_cast<size_t>(side) * side);
    uint32_t seed = 321u;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            seed = seed * 1664525u + 1013904223u;
            image[static_cast<size_t>(r) * side + c] =
                8000 + static_cast<int>(1500.0 * std::cos(6.283185307179586 * c / 2.5)) +
                static_cast<int>(seed >> 25);
        }
    }
    return image;
}

// One sequence: pre-fill, notch and attenuation on two levels, repair.
std::vector<int> Sequence(const Calls& calls, std::vector<int>* results) {
    constexpr int kSide = 1024;
    const char* lines = "2\n400,400,0,1024\n401,401,100,900\n";
    const int length = static_cast<int>(std::strlen(lines));
    std::vector<int> image = FineGrid(kSide);
    std::vector<int> half(static_cast<size_t>(kSide / 2) * (kSide / 2));
    results->push_back(calls.begin(image.data(), kSide, kSide, lines, length, nullptr));
    results->push_back(calls.filter(0, image.data(), kSide, kSide, 411, nullptr));
    // The half-size level takes every second pixel of every second row, so its pixel (1, 3) is
    // pixel (2, 6) of the full image. It is taken after the first pass, so a difference between
    // the builds there can carry into this level too.
    for (int r = 0; r < kSide / 2; ++r) {
        for (int c = 0; c < kSide / 2; ++c) {
            half[static_cast<size_t>(r) * (kSide / 2) + c] =
                image[static_cast<size_t>(2 * r) * kSide + 2 * c];
        }
    }
    // Units digit 1 of code 411 asks for attenuation, so this pass filters whether or not the
    // rescaled peak still lies inside the spectrum.
    results->push_back(calls.filter(1, half.data(), kSide / 2, kSide / 2, 411, nullptr));
    results->push_back(calls.end(image.data(), kSide, kSide, lines, length, nullptr));
    // Appending the half level lets one vector comparison cover both: 1024 * 1024 + 512 * 512 =
    // 1310720 values.
    image.insert(image.end(), half.begin(), half.end());
    return image;
}

TEST(SharedLibrary, GivesTheCoresResultsAndPixels) {
    // RTLD_NOW resolves the library's symbols at load, so a missing function fails here and not in
    // the middle of a call. RTLD_LOCAL keeps its names out of the lookup for objects loaded later.
    void* library = dlopen(QUELLMARK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const Calls shared = {reinterpret_cast<LinesCall>(dlsym(library, "FilterBegin")),
                          reinterpret_cast<FilterCall>(dlsym(library, "Quellmark")),
                          reinterpret_cast<LinesCall>(dlsym(library, "FilterEnd"))};
    ASSERT_TRUE(shared.begin && shared.filter && shared.end);
    const Calls core = {&FilterBegin, &Quellmark, &FilterEnd};
    // Equal addresses would mean the core was being compared with itself.
    ASSERT_NE(reinterpret_cast<void*>(shared.filter), reinterpret_cast<void*>(core.filter));

    ResetSequenceState();
    std::vector<int> coreResults;
    const std::vector<int> corePixels = Sequence(core, &coreResults);
    std::vector<int> sharedResults;
    const std::vector<int> sharedPixels = Sequence(shared, &sharedResults);
    ResetSequenceState();
    // The function pointers in shared dangle from here on; the results and pixels are the test's
    // own vectors and can still be compared.
    dlclose(library);

    // The core is checked against fixed values first, so two builds failing alike would not pass.
    // The 2 at each end is the number of listed lines.
    EXPECT_EQ(coreResults, (std::vector<int>{2, QUELLMARK_FILTERED, QUELLMARK_FILTERED, 2}));
    EXPECT_EQ(sharedResults, coreResults);
    EXPECT_TRUE(sharedPixels == corePixels);
}

// The grid interface the same way: a 2.5 px grid and two listed lines,
// removed on four threads (the search's FFTW plan on each side's own FFTW).
TEST(SharedLibrary, GridInterfaceGivesTheCoresPixels) {
    void* library = dlopen(QUELLMARK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using New = quellmark_grid* (*)();
    using Free = void (*)(quellmark_grid*);
    using Threads = int (*)(quellmark_grid*, int);
    using Remove = int (*)(quellmark_grid*, void*, int, int, int, ptrdiff_t, const char*,
                           quellmark_grid_result*);
    // dlsym returns an untyped pointer, so the compiler cannot check these casts; the aliases
    // above must follow the signatures in quellmark_grid.h by hand.
    const auto sharedNew = reinterpret_cast<New>(dlsym(library, "quellmark_grid_new"));
    const auto sharedFree = reinterpret_cast<Free>(dlsym(library, "quellmark_grid_free"));
    const auto sharedThreads =
        reinterpret_cast<Threads>(dlsym(library, "quellmark_grid_set_threads"));
    const auto sharedRemove = reinterpret_cast<Remove>(dlsym(library, "quellmark_grid_remove"));
    ASSERT_TRUE(sharedNew && sharedFree && sharedThreads && sharedRemove);
    ASSERT_NE(reinterpret_cast<void*>(sharedRemove),
              reinterpret_cast<void*>(&quellmark_grid_remove));

    constexpr int kSide = 1024;
    // One line in each direction: the first entry has its first pair equal, the second its last
    // pair. This interface takes no length, so the text must end with a null.
    const char* lines = "2\n400,400,0,1024\n0,1024,600,600\n";
    const std::vector<int> input = FineGrid(kSide);
    // Each run starts from a fresh copy of the input, because the removal works in place. The
    // thread count has to be set before the removal, and the result struct belongs to the caller,
    // so it can be read after the grid is released.
    auto run = [&](New make, Free release, Threads threads, Remove remove,
                   std::vector<int>* image) {
        *image = input;
        quellmark_grid* grid = make();
        threads(grid, 4);
        quellmark_grid_result result;
        // The stride is in bytes: 1024 pixels of 4 bytes make 4096 per row.
        const int status = remove(grid, image->data(), QUELLMARK_GRID_S32, kSide, kSide,
                                  static_cast<ptrdiff_t>(kSide) * 4, lines, &result);
        release(grid);
        return std::make_pair(status, result.lines_repaired);
    };
    std::vector<int> corePixels, sharedPixels;
    const std::pair<int, int> core =
        run(&quellmark_grid_new, &quellmark_grid_free, &quellmark_grid_set_threads,
            &quellmark_grid_remove, &corePixels);
    const std::pair<int, int> shared =
        run(sharedNew, sharedFree, sharedThreads, sharedRemove, &sharedPixels);
    dlclose(library);
    // The enumerator is cast to int so that both pairs have the same type.
    EXPECT_EQ(core, std::make_pair(static_cast<int>(QUELLMARK_GRID_REMOVED), 2));
    EXPECT_EQ(shared, core);
    EXPECT_TRUE(sharedPixels == corePixels);
}

}  // namespace
}  // namespace quellmark
