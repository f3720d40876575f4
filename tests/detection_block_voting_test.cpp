// Block peak voting: block geometry, the vote bands, the clustering of votes,
// the choice of the winning cluster and its acceptance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "detection/detection.h"
#include "detection_test_support.h"

namespace {

using namespace quellmark;
using quellmark_test::CosinePeriod4;
using quellmark_test::PatternImage;
using quellmark_test::SquareWave;

using VoteFn = bool (*)(int, int, const int*, float*, float*);
struct Variant {
    const char* name;
    VoteFn vote;
};
const Variant kVariants[] = {
    {"detail", VoteDetailPeaks}, {"high band", VoteHighBandPeaks}, {"mid band", VoteMidBandPeaks}};

// Reported positions are bins divided by half the block side and so never negative; a leftover -7
// shows that nothing was written.
constexpr float kUntouched = -7.0f;

TEST(BlockVoting, ImagesUnder768AreRefusedWithoutWriting) {
    struct Size {
        int width, height;
    } sizes[] = {{767, 2000}, {2000, 767}, {767, 767}};
    for (const Size& s : sizes) {
        // The refusal comes before any pixel is read: no image is needed.
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(testing::Message() << v.name << " " << s.width << "x" << s.height);
            float x = kUntouched;
            float y = kUntouched;
            EXPECT_FALSE(v.vote(s.width, s.height, nullptr, &x, &y));
            EXPECT_EQ(x, kUntouched);
            EXPECT_EQ(y, kUntouched);
        }
    }
}

// This failure differs from the size refusal: x and y are written, as zero frequency (1, 1). After
// a false result they therefore hold either the caller's old values or 1.
TEST(BlockVoting, AllZeroImageFallsBackToZeroFrequency) {
    const std::vector<int> image(768 * 768, 0);
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        float x = kUntouched;
        float y = kUntouched;
        EXPECT_FALSE(v.vote(768, 768, image.data(), &x, &y));
        EXPECT_EQ(x, 1.0f);
        EXPECT_EQ(y, 1.0f);
    }
}

// A block is centred on multiples of a twelfth of the height and width, and starts 32 pixels
// before its centre. Site 9 of the 1200 x 960 image has its centre at row 3 * 80 = 240 and column
// 3 * 100 = 300, so top is 208 and left 268.
TEST(BlockVoting, BlocksSitAtTheirTwelfths) {
    struct Case {
        int width, height, site, top, left;
    } cases[] = {
        {768, 768, 0, 352, 352},    // centre block of the smallest image
        {1200, 960, 0, 448, 568},   // hq 80, wq 100
        {1200, 960, 9, 208, 268},   // (3, 3)
        {1200, 960, 12, 688, 868},  // (9, 9)
        {1200, 960, 13, 128, 568},  // (2, 6)
        {1200, 960, 14, 448, 168},  // (6, 2)
        {1200, 960, 15, 448, 968},  // (6, 10)
        {1200, 960, 16, 768, 568},  // (10, 6)
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " site " << k.site);
        // Each pixel encodes its own position, and no column reaches 10000, so a block taken from
        // the wrong place, or with width and height exchanged, shows in the values.
        const std::vector<int> image =
            PatternImage(k.width, k.height, [&](int r, int c) { return r * 10000 + c; });
        std::vector<int> block(64 * 64);
        CopyVotingBlock(image.data(), k.width, k.height, k.site, block.data());
        EXPECT_EQ(block[0], k.top * 10000 + k.left);
        EXPECT_EQ(block[64 * 64 - 1], (k.top + 63) * 10000 + k.left + 63);
        // A transposed block would keep its first and last pixels; an inner pixel with unequal row
        // and column reveals it.
        EXPECT_EQ(block[5 * 64 + 9], (k.top + 5) * 10000 + k.left + 9);
    }
}

// Every block peaks 16 bins from the centre, d = 16 / 32 = 0.5. Where a block starts changes the
// phase of its spectrum but not the magnitude, so all votes agree and their mean is exact.
TEST(BlockVoting, Period4ImageVotesInHighBandsOnly) {
    struct Case {
        const char* name;
        bool alongRows;
        float x, y;
    } cases[] = {{"columns", false, 0.5f, 1.0f}, {"rows", true, 1.0f, 0.5f}};
    for (const Case& k : cases) {
        const std::vector<int> image = PatternImage(
            800, 900, [&](int r, int c) { return CosinePeriod4(k.alongRows ? r : c); });
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(testing::Message() << k.name << " " << v.name);
            float x = kUntouched;
            float y = kUntouched;
            const bool found = v.vote(800, 900, image.data(), &x, &y);
            if (v.vote == VoteMidBandPeaks) {
                // d = 0.5 lies outside the middle band: no block votes.
                EXPECT_FALSE(found);
                EXPECT_EQ(x, 1.0f);
                EXPECT_EQ(y, 1.0f);
            } else {
                EXPECT_TRUE(found);
                EXPECT_EQ(x, k.x);
                EXPECT_EQ(y, k.y);
            }
        }
    }
}

TEST(BlockVoting, MidBandFindsPeriod6AndExcludesPeriod8) {
    // Period 6: 64 / 6 = 10.7 bins, so every block peaks 11 bins left of the
    // centre: d = 11/32.
    const std::vector<int> period6 = PatternImage(1000, 1000, [](int, int c) {
        return static_cast<int>(
            std::lround(1000.0 + 400.0 * std::cos(6.283185307179586 * c / 6.0)));
    });
    float x = kUntouched;
    float y = kUntouched;
    EXPECT_TRUE(VoteMidBandPeaks(1000, 1000, period6.data(), &x, &y));
    // Bin 32 - 11 = 21 gives 21 / 32 = 0.65625, a value binary floating point holds exactly, so
    // averaging equal votes loses nothing and exact comparison works.
    EXPECT_EQ(x, 1.0f - 11.0f / 32.0f);
    EXPECT_EQ(y, 1.0f);
    EXPECT_FALSE(VoteHighBandPeaks(1000, 1000, period6.data(), &x, &y));

    // Period 8 rows: d = 0.25 exactly, the excluded lower end of the band.
    const std::vector<int> period8 =
        PatternImage(1000, 1000, [](int r, int) { return 1000 + SquareWave(r, 8, 300); });
    EXPECT_FALSE(VoteMidBandPeaks(1000, 1000, period8.data(), &x, &y));
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 1.0f);
}

// Period 8 along the diagonal gives 8 bins on each axis, a distance of 11.3 bins or d = 0.354,
// close to the 11/32 at which period 6 votes. The direction, not the distance, excludes it, and
// the strong stripes show that a high ratio does not help.
TEST(BlockVoting, DiagonalPeakNeverVotes) {
    struct Case {
        const char* name;
        int period;
        VoteFn vote;
    } cases[] = {{"period 4, high band", 4, VoteHighBandPeaks},
                 {"period 4, detail", 4, VoteDetailPeaks},
                 {"period 8, mid band", 8, VoteMidBandPeaks}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Strong stripes along the diagonal: the peak lies at 45 degrees.
        const std::vector<int> image = PatternImage(
            1024, 1024, [&](int r, int c) { return 20000 + SquareWave(r + c, k.period, 15000); });
        float x = kUntouched;
        float y = kUntouched;
        EXPECT_FALSE(k.vote(1024, 1024, image.data(), &x, &y));
        EXPECT_EQ(x, 1.0f);
        EXPECT_EQ(y, 1.0f);
    }
}

TEST(PlaceVote, JoinsWithinOneBinOfTheRunningMean) {
    const float bin = 1.0f / 32.0f;
    PeakCluster table[kBlockCount] = {};
    ASSERT_TRUE(PlaceVote(table, kBlockCount, 0.5f, 1.0f, 10.0f));
    ASSERT_TRUE(PlaceVote(table, kBlockCount, 0.5f + bin, 1.0f, 20.0f));  // one bin: joins
    EXPECT_EQ(table[0].count, 2);
    EXPECT_EQ(table[1].count, 0);
    // While votes come in, x, y and ratio hold sums, and the mean used for the distance is the sum
    // over count: here (1.0 + bin) / 2, half a bin above 0.5.
    EXPECT_DOUBLE_EQ(table[0].x, 1.0 + bin);
    EXPECT_DOUBLE_EQ(table[0].ratio, 30.0);

    // One bin below the first vote, but 1.5 bins below the running mean.
    ASSERT_TRUE(PlaceVote(table, kBlockCount, 0.5f - bin, 1.0f, 1.0f));
    EXPECT_EQ(table[0].count, 2);
    EXPECT_EQ(table[1].count, 1);

    // Two bins from every cluster on y alone: a third cluster.
    ASSERT_TRUE(PlaceVote(table, kBlockCount, 0.5f, 1.0f - 2.0f * bin, 1.0f));
    EXPECT_EQ(table[2].count, 1);

    // A vote near both goes to the first opened.
    ASSERT_TRUE(PlaceVote(table, kBlockCount, 0.5f, 1.0f, 1.0f));
    EXPECT_EQ(table[0].count, 3);
    EXPECT_EQ(table[1].count, 1);

    // Turns the sums into means in place, so it belongs after the last vote: PlaceVote would
    // divide them by count again. Unused clusters stay at zero instead of being divided by a count
    // of 0.
    AverageClusters(table, kBlockCount);
    EXPECT_DOUBLE_EQ(table[0].x, (1.5 + bin) / 3.0);
    EXPECT_DOUBLE_EQ(table[0].y, 1.0);
    EXPECT_DOUBLE_EQ(table[0].ratio, 31.0 / 3.0);
    EXPECT_EQ(table[3].count, 0);
    EXPECT_EQ(table[3].x, 0.0);
}

TEST(PlaceVote, FullTableRefusesANewCluster) {
    PeakCluster table[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(PlaceVote(table, 3, 0.1f * static_cast<float>(i), 1.0f, 1.0f));
    // The clusters sit at 0, 0.1 and 0.2, about 3.2 bins apart. A vote at 0.9 fits none and has no
    // free slot; one at 0.2 still joins, because a full table blocks new clusters only.
    EXPECT_FALSE(PlaceVote(table, 3, 0.9f, 1.0f, 1.0f));
    EXPECT_TRUE(PlaceVote(table, 3, 0.2f, 1.0f, 1.0f));
    EXPECT_EQ(table[2].count, 2);
}

// Fewer votes need a clearer peak: the mean ratio must exceed 15 with three votes, 12.5 with four
// and 10 with five, and equality is not enough. Up to two votes fail even at a ratio of a million,
// while six pass even at 0.
TEST(ClusterAccepted, AcceptanceTable) {
    struct Case {
        int count;
        double ratio;
        bool accepted;
    } cases[] = {
        {0, 1e6, false},      {1, 1e6, false},  {2, 1e6, false},      {3, 15.0, false},
        {3, 15.000001, true}, {4, 12.5, false}, {4, 12.500001, true}, {5, 10.0, false},
        {5, 10.000001, true}, {6, 0.0, true},   {17, 1.0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.count << " votes, ratio " << k.ratio);
        PeakCluster cluster{0.5, 1.0, k.ratio, k.count};
        EXPECT_EQ(ClusterAccepted(cluster), k.accepted);
    }
}

// The result is an index into the table, 0 even when there are no votes, so it says nothing about
// acceptance. Ratios decide only among the largest count: in the last case 11.0 at index 3 beats
// 10.0 and 10.5, while 90.0 with four votes is passed over.
TEST(PickCluster, LargestCountThenLargestRatioThenFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> clusters;  // (count, mean ratio)
        int winner;
    } cases[] = {
        {"no votes", {}, 0},
        {"higher ratio wins among equal counts", {{4, 13.0}, {4, 14.0}}, 1},
        {"equal ratios: first opened", {{4, 14.0}, {4, 14.0}}, 0},
        {"counts of 2: first, ratio ignored", {{2, 5.0}, {2, 100.0}}, 0},
        {"count beats ratio", {{3, 1000.0}, {5, 1.0}, {1, 50.0}}, 1},
        {"ratio compared only among the largest count",
         {{4, 90.0}, {5, 10.0}, {4, 20.0}, {5, 11.0}, {5, 10.5}},
         3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PeakCluster table[kBlockCount] = {};
        for (size_t i = 0; i < k.clusters.size(); ++i) {
            table[i] = {0.5, 1.0, k.clusters[i].second, k.clusters[i].first};
        }
        EXPECT_EQ(PickCluster(table, kBlockCount), k.winner);
    }
    // Two clusters of two: the first wins and is then rejected.
    PeakCluster pairs[kBlockCount] = {{0.5, 1.0, 100.0, 2}, {0.4, 1.0, 200.0, 2}};
    EXPECT_FALSE(ClusterAccepted(pairs[PickCluster(pairs, kBlockCount)]));
}

}  // namespace
