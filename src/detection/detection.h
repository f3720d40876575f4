// Grid detection: spectral analysis of square blocks, voting over seventeen
// 64 x 64 blocks, and the central-window detection. Knows nothing of the
// sequence state: results go to the caller's x and y (GridPeak coordinates).
// All transforms run on the caller's thread, without FFTW worker threads.
#ifndef QUELLMARK_DETECTION_H
#define QUELLMARK_DETECTION_H

namespace quellmark {

// Centred, radially weighted magnitude spectrum of the n x n block, with the
// half r + c >= n zeroed, written to plane (n x n floats). Reports the
// strongest kept bin (first of equal maxima) and returns the peak ratio
// (max + 1) / (mean + 1).
float AnalyzeBlockSpectrum(const int* block, int n, float* plane, float* x,
                           float* y);
// The same on the block minus its halved-and-doubled copy (the detail layer).
float AnalyzeDetailSpectrum(const int* block, int n, float* plane, float* x,
                            float* y);

// 2 x 2 integer mean; odd edges averaged with themselves. Returns 1.
int Halve2x2(const int* source, int* destination, int sourceWidth,
             int sourceHeight);
// Bilinear doubling with weights 3/4 and 1/4. Returns 1.
int Double2x(const int* source, int* destination, int sourceWidth,
             int sourceHeight, int destinationWidth, int destinationHeight);

// One cluster of block votes: sums while gathering, means afterwards.
struct PeakCluster {
    double x;
    double y;
    double ratio;
    int count;
};
constexpr int kBlockCount = 17;

// Index of the winning cluster: the largest count, then the largest mean
// ratio, then the first opened.
int PickCluster(const PeakCluster* table, int count);

// Block voting. False without writing x, y for images under 768 in either
// direction; otherwise x, y are written (1, 1 when nothing is accepted).
bool VoteDetailPeaks(int width, int height, const int* image, float* x,
                     float* y);
bool VoteHighBandPeaks(int width, int height, const int* image, float* x,
                       float* y);
bool VoteMidBandPeaks(int width, int height, const int* image, float* x,
                      float* y);

// Detection on one central window of side 1024 / 2^level. False without
// writing x, y when the image is not larger than the window.
bool DetectCentralPeak(int level, int width, int height, const int* image,
                       float* x, float* y);
// Maximum of the plane and size of its connected bright region (or the bright
// count when too many cells are bright). Always writes x, y.
int MeasurePeakRegion(float* plane, int columns, int rows, float* x, float* y);
// Marks (1 -> 2) the 8-connected set of 1-cells containing the start cell.
// The mask must carry a -1 frame around its edge.
void MarkConnected(int* mask, int column, int row, int columns);
int SignOf(int value);

}  // namespace quellmark

#endif
