// Spectral filtering pass: the padded, modulated frame, the forward and
// inverse real transforms, the grid notch, the weak-bin attenuation and the
// write-back. Knows nothing of the sequence state.
//
// Half spectrum layout: rows of (Wp / 2 + 1) complex values, each two floats
// (real, imaginary), as FFTW's real-to-complex transform writes them. Because
// the frame is modulated by (-1)^(r + c), zero frequency sits at row Hp / 2,
// column Wp / 2 (the last stored column) for even lengths.
#ifndef QUELLMARK_SPECTRAL_H
#define QUELLMARK_SPECTRAL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace quellmark {

// Frame lengths: entry n is the padded length for an image length n.
constexpr int kPaddedSizeCount = 4000;
extern const std::array<int, kPaddedSizeCount> PaddedSizeTable;

// Fills the frame rows rowBegin .. rowEnd - 1 of the Wp x Hp frame with the
// image extended by edge repetition to the right and downward, times the
// checkerboard sign (-1)^(r + c). Needs wp >= width >= 1 and
// hp >= height >= 1. Each row depends on the image alone, so bands of rows
// may be filled concurrently.
void ExtendModulatedRows(const int* image, int width, int height, float* frame,
                         int wp, int hp, std::ptrdiff_t rowBegin,
                         std::ptrdiff_t rowEnd);

// The processor count the operating system reports (at least 1).
int CountProcessors();

// The whole pass over the caller's image (read, then overwritten). The
// arguments have been checked by the caller: width, height in 4..3999,
// wp/hp from PaddedSizeTable. unitsDigit > 0 turns on the attenuation with
// fraction unitsDigit x 0.05 and floor hundredsPart x 0.05.
void RunFilteringPass(int* image, int width, int height, int wp, int hp,
                      bool notchOn, float x, float y, float widthFactor,
                      int unitsDigit, int hundredsPart);

// The same with explicit thread counts: fftwThreads for the transforms (1 =
// no FFTW thread calls before the transforms) and stageThreads for the
// linear stages around them. Results do not depend on stageThreads.
void RunFilteringPassThreads(int* image, int width, int height, int wp, int hp,
                             bool notchOn, float x, float y, float widthFactor,
                             int unitsDigit, int hundredsPart, int fftwThreads,
                             int stageThreads);

// Multiplies one or two Gaussian notches for the peak (x, y) into the half
// spectrum (rows x columns complex values, interleaved floats). window is a
// rows x columns work array; only cells inside a notch box are touched.
// threads > 1 shares each box's rows among that many short-lived threads;
// the result does not depend on it.
void ApplyGridNotch(float* spectrum, int columns, int rows, float x, float y,
                    float widthFactor, float* window, int threads = 1);

// Scales weak bins of the half spectrum down to `floorGain`, keeps the
// strongest share `fraction` unchanged and ramps linearly between.
// threads > 1 runs its stages over bands of rows on that many short-lived
// threads; the result does not depend on it.
void AttenuateWeakBins(float* spectrum, int columns, int rows, float fraction,
                       float floorGain, int threads = 1);

// The attenuation's thresholds for a plane of local magnitudes whose cells
// lie in [min, max] (magnitude units, 10 per histogram bin): lower is the
// median bin, upper the bin above which just over `fraction` of the cells
// lie. Counted as the attenuation counts them, over bands of rows on
// `threads` short-lived threads; the result does not depend on it. 64-bit
// results, so that saturated magnitudes near the int limit still give
// lower <= upper without overflow.
void FindWeakBinThresholds(const float* plane, int columns, int rows,
                           float max, float min, float fraction,
                           int64_t* lower, int64_t* upper, int threads = 1);

}  // namespace quellmark

#endif
