// Reference forms of the spectral stages, written as plainly as the comments
// in src/spectral/ state them, one step after another on one thread, with no
// regard for speed. They live only in the tests, which prove the library's
// fast paths equal to them bit for bit.
#ifndef QUELLMARK_TESTS_REFERENCE_H
#define QUELLMARK_TESTS_REFERENCE_H

#include <cstdint>

namespace quellmark {

// The whole Wp x Hp frame: the image extended by edge repetition to the
// right and downward, each cell under the checkerboard sign (-1)^(r + c);
// rows below the image sweep down, each the negated row above. Needs
// wp >= width >= 1 and hp >= height >= 1.
void ExtendModulated(const int* image, int width, int height, float* frame, int wp, int hp);

// Mean over the 5 x 5 neighbourhood clipped to the plane, in place: first
// across each row, stored as float, then down each column; every window
// summed in double from its lowest index. Needs columns >= 4 and rows >= 4.
void BoxSmooth5(float* plane, int columns, int rows);

// Histogram thresholds (magnitude units, 10 per histogram bin) from a full
// histogram: lower is the first bin, counting up from bin 0, whose running
// share exceeds one half (else bin 0); upper the first bin, counting down
// from the last to bin 1, whose running share exceeds `fraction` (else bin
// 1). Magnitudes saturate to the int range; beyond 2^22 + 1 bins the last bin
// gathers the rest.
void FindMagnitudeThresholds(const float* plane, int columns, int rows, float max, float min,
                             float fraction, int64_t* lower, int64_t* upper);

// Writes 1 - exp(-rho^2 / (2 sigma^2)) into the box of side 4 sigma + 1
// around the notch centre (trunc(columns x), trunc((rows / 2) y)), clipped
// to the array, and reports the inclusive box limits. False (nothing
// written) only without a window.
bool BuildGaussianNotch(float x, float y, int sigma, int* firstColumn, int* lastColumn,
                        int* firstRow, int* lastRow, int columns, int rows, float* window);

// The weak-bin attenuation step by step on one thread: magnitudes,
// BoxSmooth5, one row-major scan for max and min, FindMagnitudeThresholds,
// then the gain with branches.
void AttenuateBySteps(float* spectrum, int columns, int rows, float fraction, float floorGain);

// A whole filtering pass the plain way, on one thread beside FFTW's own:
// the frame and spectrum allocated for it, both transforms planned with the
// estimate flag on fftwThreads threads, each executed once and destroyed;
// the notch (ApplyGridNotch on one thread) and AttenuateBySteps between
// them; the demodulated, normalised write-back, saturated to the int range.
// The planner's thread count is put back afterwards.
void FilteringPassOnce(int* image, int width, int height, int wp, int hp, bool notchOn, float x,
                       float y, float widthFactor, int unitsDigit, int hundredsPart,
                       int fftwThreads);

}  // namespace quellmark

#endif
