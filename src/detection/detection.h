// Grid detection: spectral analysis of square blocks, voting over seventeen
// 64 x 64 blocks, and the central-window detection. Knows nothing of the
// sequence state: results go to the caller's x and y (GridPeak coordinates).
// All transforms run on the caller's thread, without FFTW worker threads.
#ifndef QUELLMARK_DETECTION_H
#define QUELLMARK_DETECTION_H

namespace quellmark {

// ---- Block spectrum -------------------------------------------------------

// Centred, radially weighted magnitude spectrum of the n x n block, with the
// half r + c >= n zeroed, written to plane (n x n floats). Reports the
// strongest kept bin (first of equal maxima) and returns the peak ratio
// (max + 1) / (mean + 1). n must be even and at least 2.
float AnalyzeBlockSpectrum(const int* block, int n, float* plane, float* x, float* y);
// The same on the block minus its halved-and-doubled copy (the detail layer).
float AnalyzeDetailSpectrum(const int* block, int n, float* plane, float* x, float* y);

// 2 x 2 integer mean; odd edges averaged with themselves. Returns 1.
int Halve2x2(const int* source, int* destination, int sourceWidth, int sourceHeight);
// Bilinear doubling with weights 3/4 and 1/4. Returns 1.
int Double2x(const int* source, int* destination, int sourceWidth, int sourceHeight,
             int destinationWidth, int destinationHeight);

// The steps of the analysis after the transform, for a magnitude plane of
// n x n floats.
// Radial weight 1 - exp(-0.5 j^2 / (n^2 / 512)) for j = 0 .. n/2 (n/2 + 1
// entries).
void BuildRadialWeights(int n, float* weights);
// Multiplies every cell with r + c <= n - 1 by the weight of its distance
// from the centre (n/2, n/2) and zeroes the cells with r + c >= n.
void WeightAndCutHalfPlane(float* plane, int n, const float* weights);
// Strongest cell (first of equal maxima in row-major order, the centre when
// none is positive) as x = column / (n/2), y = row / (n/2); returns
// (max + 1) / (mean + 1) with a single-precision sum.
float FindPeakAndRatio(const float* plane, int n, float* x, float* y);

// ---- Block voting ---------------------------------------------------------

// One cluster of block votes: sums while gathering, means afterwards.
struct PeakCluster {
    double x;
    double y;
    double ratio;
    int count;
};
constexpr int kBlockCount = 17;
constexpr int kBlockSide = 64;

// Block centres in twelfths of the image height (rowStep) and width
// (columnStep), in voting order: the order decides cluster tie-breaks.
struct BlockSite {
    int rowStep;
    int columnStep;
};
extern const BlockSite BlockSites[kBlockCount];

// Copies the 64 x 64 block of BlockSites[site] out of the image (which must
// be at least 768 x 768).
void CopyVotingBlock(const int* image, int width, int height, int site, int* block);
// Gives the vote to the first cluster whose running mean lies within 1/31 of
// it on both axes (strictly), or opens the first free record. False only when
// every one of the `records` records is in use and none takes it.
bool PlaceVote(PeakCluster* table, int records, float x, float y, float ratio);
// Replaces the sums of every non-empty cluster by their means.
void AverageClusters(PeakCluster* table, int records);
// Index of the winning cluster: the largest count, then (for counts above 2)
// the largest mean ratio, then the first opened. records >= 1.
int PickCluster(const PeakCluster* table, int count);
// Acceptance of an averaged cluster: more than 5 votes, or more than 2 with a
// mean ratio above 22.5 - 2.5 count.
bool ClusterAccepted(const PeakCluster& cluster);

// Block voting. False without writing x, y for images under 768 in either
// direction; otherwise x, y are written (1, 1 when nothing is accepted).
bool VoteDetailPeaks(int width, int height, const int* image, float* x, float* y);
bool VoteHighBandPeaks(int width, int height, const int* image, float* x, float* y);
bool VoteMidBandPeaks(int width, int height, const int* image, float* x, float* y);

// ---- Central window -------------------------------------------------------

// Window side for a level: 1024 for levels <= 0, trunc(1024 / 2^level) with
// 2^level in single precision otherwise (1 at level 10, 0 above).
int CentralWindowSide(int level);
// Sum of |sample| over the middle two thirds (rows and columns from size/6 to
// size - size/6, exclusive) in single precision, divided by the truncated
// (width * height * 4) / 9.
float CentralMeanMagnitude(int width, int height, const int* image);
// Copies the n x n window from the middle of the image; when mean > 6,
// samples with |v| > mean / 2 become trunc(sign(v) * mean / 2).
void CopyCentralWindow(const int* image, int width, int height, int n, float mean, int* window);

// Detection on one central window of side 1024 / 2^level. False without
// writing x, y when the image is not larger than the window, or when the
// window is smaller than 2 x 2 (levels 10 and above).
bool DetectCentralPeak(int level, int width, int height, const int* image, float* x, float* y);
// Maximum of the plane and size of its connected bright region (or the bright
// count when too many cells are bright), with a second look past a region of
// more than 10 cells. Always writes x, y. columns and rows at least 2.
int MeasurePeakRegion(float* plane, int columns, int rows, float* x, float* y);
// Marks (1 -> 2) the 8-connected set of 1-cells containing the start cell.
// The mask must carry a -1 frame around its edge.
void MarkConnected(int* mask, int column, int row, int columns);

}  // namespace quellmark

#endif
