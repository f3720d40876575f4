// Block peak voting: seventeen 64 x 64 blocks spread over the middle of the
// image are analysed one by one; a block whose peak lies in the variant's band
// of distances from zero frequency and within about 22.5 degrees of a
// spectral axis casts a vote; votes that agree to within about one bin form
// clusters, and the best supported cluster gives the peak if its support is
// strong enough.
//
// Precision: the distance and orientation of a block's peak are single
// precision against single-precision thresholds; the cluster sums, the
// tolerance test and the acceptance rule are double precision.
#include <cmath>
#include <cstddef>
#include <vector>

#include "detection/detection.h"
#include "records.h"

namespace quellmark {

const BlockSite BlockSites[kBlockCount] = {
    {6, 6},                            // centre
    {5, 5}, {5, 7}, {7, 5},  {7, 7},   // diagonal, one twelfth away
    {4, 6}, {6, 4}, {6, 8},  {8, 6},   // axial, two twelfths
    {3, 3}, {3, 9}, {9, 3},  {9, 9},   // diagonal, three twelfths
    {2, 6}, {6, 2}, {6, 10}, {10, 6},  // axial, four twelfths
};

namespace {

constexpr int kMinStep = kBlockSide;  // height / 12 and width / 12
constexpr int kHalfBlock = kBlockSide / 2;
// Just over one bin of a 64 x 64 block: 1 / (64/2 - 1).
constexpr float kClusterTolerance = 1.0f / static_cast<float>(kHalfBlock - 1);
// Acceptance: more than kSureVotes, or more than kMinVotes with a mean ratio
// above kRatioBase - kRatioPerVote * count.
constexpr int kSureVotes = 5;
constexpr int kMinVotes = 2;
constexpr double kRatioBase = 22.5;
constexpr double kRatioPerVote = 2.5;

enum class Band { kHigh, kMid };

// Strict at both ends of the mid band.
bool InBand(Band band, float d) {
    if (band == Band::kHigh) return d > kHighBandDistanceAbove;
    return d > kMidBandDistanceLow && d < kMidBandDistanceHigh;
}

using SpectrumFn = float (*)(const int*, int, float*, float*, float*);

bool Vote(int width, int height, const int* image, float* x, float* y, SpectrumFn spectrum,
          Band band) {
    const int hq = height / 12;
    const int wq = width / 12;
    if (hq < kMinStep || wq < kMinStep) return false;

    PeakCluster table[kBlockCount] = {};
    const size_t blockCells = static_cast<size_t>(kBlockSide) * kBlockSide;
    std::vector<int> block(blockCells);
    std::vector<float> plane(blockCells);

    for (int site = 0; site < kBlockCount; ++site) {
        CopyVotingBlock(image, width, height, site, block.data());
        float bx = 1.0f;
        float by = 1.0f;
        const float ratio = spectrum(block.data(), kBlockSide, plane.data(), &bx, &by);
        float d = PeakDistance(bx, by);
        if (d < kDetectionDistanceFloor) d = kDetectionDistanceFloor;
        // Near one axis, strictly.
        const float o = std::fabs(1.0f - by) / d;
        if (InBand(band, d) && (o < kNearRowMeasure || o > kNearColumnMeasure)) {
            PlaceVote(table, kBlockCount, bx, by, ratio);
        }
    }

    AverageClusters(table, kBlockCount);
    const PeakCluster& best = table[PickCluster(table, kBlockCount)];
    if (ClusterAccepted(best)) {
        *x = static_cast<float>(best.x);
        *y = static_cast<float>(best.y);
    } else {
        *x = 1.0f;
        *y = 1.0f;
    }
    return InBand(band, PeakDistance(*x, *y));
}

}  // namespace

void CopyVotingBlock(const int* image, int width, int height, int site, int* block) {
    const ptrdiff_t hq = height / 12;
    const ptrdiff_t wq = width / 12;
    const ptrdiff_t top = BlockSites[site].rowStep * hq - kHalfBlock;
    const ptrdiff_t left = BlockSites[site].columnStep * wq - kHalfBlock;
    const ptrdiff_t stride = width;
    for (ptrdiff_t r = 0; r < kBlockSide; ++r) {
        const int* src = image + (top + r) * stride + left;
        int* dst = block + r * kBlockSide;
        for (ptrdiff_t c = 0; c < kBlockSide; ++c) dst[c] = src[c];
    }
}

bool PlaceVote(PeakCluster* table, int records, float x, float y, float ratio) {
    const double tolerance = kClusterTolerance;
    for (int i = 0; i < records; ++i) {
        PeakCluster& cluster = table[i];
        if (cluster.count == 0) {
            cluster = {x, y, ratio, 1};
            return true;
        }
        const double count = cluster.count;
        if (std::fabs(x - cluster.x / count) < tolerance &&
            std::fabs(y - cluster.y / count) < tolerance) {
            cluster.x += x;
            cluster.y += y;
            cluster.ratio += ratio;
            ++cluster.count;
            return true;
        }
    }
    return false;
}

void AverageClusters(PeakCluster* table, int records) {
    for (int i = 0; i < records; ++i) {
        PeakCluster& cluster = table[i];
        if (cluster.count > 0) {
            const double count = cluster.count;
            cluster.x /= count;
            cluster.y /= count;
            cluster.ratio /= count;
        }
    }
}

int PickCluster(const PeakCluster* table, int count) {
    int best = 0;
    int bestCount = 0;
    for (int i = 0; i < count; ++i) {
        if (table[i].count > bestCount) {
            best = i;
            bestCount = table[i].count;
        }
    }
    if (table[best].count <= kMinVotes) return best;
    for (int i = best; i < count; ++i) {
        if (table[i].count == table[best].count && table[i].ratio > table[best].ratio) best = i;
    }
    return best;
}

bool ClusterAccepted(const PeakCluster& cluster) {
    if (cluster.count > kSureVotes) return true;
    return cluster.count > kMinVotes &&
           cluster.ratio > kRatioBase - kRatioPerVote * static_cast<double>(cluster.count);
}

bool VoteDetailPeaks(int width, int height, const int* image, float* x, float* y) {
    return Vote(width, height, image, x, y, AnalyzeDetailSpectrum, Band::kHigh);
}

bool VoteHighBandPeaks(int width, int height, const int* image, float* x, float* y) {
    return Vote(width, height, image, x, y, AnalyzeBlockSpectrum, Band::kHigh);
}

bool VoteMidBandPeaks(int width, int height, const int* image, float* x, float* y) {
    return Vote(width, height, image, x, y, AnalyzeBlockSpectrum, Band::kMid);
}

}  // namespace quellmark
