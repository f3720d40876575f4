// Frame-length table: boundary lengths and the shape of the table above 256.
#include <gtest/gtest.h>

#include <set>

#include "spectral/spectral.h"

namespace quellmark {
namespace {

TEST(PaddedSizeTable, BoundaryLengths) {
    // Neighbouring entries straddle a step in the table: 2464 keeps its own length, while 2465
    // moves up to 2496 = 2^6 * 3 * 13.
    const struct {
        int n, padded;
    } cases[] = {
        {0, 128},     {4, 128},     {128, 128},   {129, 256},   {256, 256},
        {257, 260},   {2048, 2048}, {2464, 2464}, {2465, 2496}, {2475, 2496},
        {2476, 2496}, {2560, 2560}, {3072, 3072}, {3999, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(PaddedSizeTable[c.n], c.padded);
    }
}

TEST(PaddedSizeTable, LengthsAbove256AreThe13SmoothOnes) {
    std::set<int> lengths;
    for (int n = 257; n < kPaddedSizeCount; ++n) {
        const int m = PaddedSizeTable[n];
        ASSERT_GE(m, n);
        // Monotone: a longer image never gets a shorter frame.
        ASSERT_GE(m, PaddedSizeTable[n - 1]);
        // Dividing out the allowed primes leaves 1 for 273 = 3 * 7 * 13, but 17 for 272. The
        // ASSERT_GE against n keeps m positive; a zero would never leave the while loop.
        int rest = m;
        for (int p : {2, 3, 5, 7, 11, 13}) {
            while (rest % p == 0) rest /= p;
        }
        ASSERT_EQ(rest, 1) << "length " << m << " has a prime factor above 13";
        lengths.insert(m);
    }
    EXPECT_EQ(lengths.size(), 370u);
    // 2475 = 3^2 * 5^2 * 11 would pass the factor check, yet the table skips it, so its absence
    // needs a check of its own.
    EXPECT_EQ(lengths.count(2475), 0u);
    const int first[] = {260, 264, 270, 273, 275, 280};
    // std::set iterates in ascending order, so begin() gives the shortest lengths and rbegin() the
    // longest.
    auto it = lengths.begin();
    for (int f : first) EXPECT_EQ(*it++, f);
    const int last[] = {4000, 3993, 3969, 3960, 3920};
    auto rit = lengths.rbegin();
    for (int l : last) EXPECT_EQ(*rit++, l);
}

}  // namespace
}  // namespace quellmark
