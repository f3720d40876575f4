// Calls of the library from several threads at once. The rule stays "never
// overlap"; a call that begins while another runs is refused with
// QUELLMARK_BUSY and changes nothing. Whatever the interleaving, every call
// returns a status quellmark.h names, a refused call leaves its pixels alone,
// and a pass that ran gives the pixels it gives alone. (A deterministic overlap,
// with one call held inside the library, is in the fault-injection program.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "interface/interface.h"
#include "quellmark.h"

namespace quellmark {
namespace {

constexpr int kSide = 64;
constexpr int kThreads = 4;
constexpr int kRounds = 40;

std::vector<int> Noise(uint32_t seed) {
    std::vector<int> image(static_cast<size_t>(kSide) * kSide);
    for (int& v : image) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int>(seed >> 16);
    }
    return image;
}

bool Documented(int r) {
    return r == QUELLMARK_FILTERED || r == QUELLMARK_NO_SEQUENCE || r == QUELLMARK_BUSY ||
           r == QUELLMARK_NO_LINES;
}

TEST(Overlap, HammeringThreadsGetResultsOrBusyAndNeverCorruptedPixels) {
    ResetSequenceState();
    const std::vector<int> input = Noise(5);
    // Code 1 (attenuation only) filters the same way in any open sequence.
    std::vector<int> alone = input;
    ASSERT_EQ(FilterBegin(alone.data(), kSide, kSide, nullptr, 0, nullptr), 0);
    ASSERT_EQ(Quellmark(0, alone.data(), kSide, kSide, 1, nullptr), QUELLMARK_FILTERED);
    ASSERT_EQ(FilterEnd(alone.data(), kSide, kSide, nullptr, 0, nullptr), 0);

    std::atomic<int> wrong{0};
    std::atomic<int> busy{0};
    std::atomic<int> filtered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<int> image = input;
                const int begin = FilterBegin(image.data(), kSide, kSide, nullptr, 0, nullptr);
                const int filter = Quellmark(0, image.data(), kSide, kSide, 1, nullptr);
                const int end = FilterEnd(image.data(), kSide, kSide, nullptr, 0, nullptr);
                for (int r : {begin, filter, end}) {
                    if (!Documented(r)) ++wrong;
                    if (r == QUELLMARK_BUSY) ++busy;
                }
                if (filter == QUELLMARK_FILTERED) {
                    ++filtered;
                    if (image != alone) ++wrong;
                } else if (image != input) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(filtered.load(), 0);
    // The library is free again: a whole sequence runs as alone.
    std::vector<int> image = input;
    EXPECT_EQ(FilterBegin(image.data(), kSide, kSide, nullptr, 0, nullptr), 0);
    EXPECT_EQ(Quellmark(0, image.data(), kSide, kSide, 1, nullptr), QUELLMARK_FILTERED);
    EXPECT_EQ(FilterEnd(image.data(), kSide, kSide, nullptr, 0, nullptr), 0);
    EXPECT_EQ(image, alone);
    std::printf("%d of %d calls refused as busy\n", busy.load(), 3 * kThreads * kRounds);
    ResetSequenceState();
}

}  // namespace
}  // namespace quellmark
