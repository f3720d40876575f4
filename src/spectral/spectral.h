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
#include <memory>
#include <string>

namespace quellmark {

// Frame lengths: entry n is the padded length for an image length n.
constexpr int kPaddedSizeCount = 4000;
extern const std::array<int, kPaddedSizeCount> PaddedSizeTable;

// Fills the frame rows rowBegin .. rowEnd - 1 of the Wp x Hp frame with the
// image extended by edge repetition to the right and downward, times the
// checkerboard sign (-1)^(r + c). Needs wp >= width >= 1 and
// hp >= height >= 1. Each row depends on the image alone, so bands of rows
// may be filled concurrently.
void ExtendModulatedRows(const int* image, int width, int height, float* frame, int wp, int hp,
                         std::ptrdiff_t rowBegin, std::ptrdiff_t rowEnd);

// FFTW's thread count for a pass: the processor count (threads/threads.h),
// at most 16.
int PassFftwThreads();
// Threads for the pass's row-band stages on a wp x hp frame: fewer on a
// small frame, whose stages are over before many threads would have woken.
int PassStageThreads(int wp, int hp, int fftwThreads);

struct WeakBinStorage;
struct FftwArrayFree {
    void operator()(void* p) const;
};
struct WeakBinStorageFree {
    void operator()(WeakBinStorage* p) const;
};
// Room in the address space kept free for FFTW's own small allocations
// (planner, twiddle factors, buffers), handed back just before planning.
struct AddressReserve {
    void* base = nullptr;
    size_t bytes = 0;
    AddressReserve() = default;
    AddressReserve(AddressReserve&& other) noexcept;
    AddressReserve& operator=(AddressReserve&& other) noexcept;
    ~AddressReserve();
    void Release();
};

// Everything one filtering pass allocates, obtained before the call changes
// a pixel or the sequence state, so that a pass that has its storage cannot
// run out of memory half-way. The arrays may be kept for the next, smaller
// passes of a sequence and, parked, for later sequences; the cell counts
// are what they hold.
struct PassStorage {
    int wp = 0;
    int hp = 0;
    int fftwThreads = 1;
    int stageThreads = 1;
    size_t frameCells = 0;
    size_t spectrumCells = 0;
    bool parked = false;             // the large arrays' pages handed back (ParkPassStorage)
    std::unique_ptr<float[]> frame;  // wp x hp
    std::unique_ptr<float, FftwArrayFree> spectrum;  // (wp / 2 + 1) x hp complex values
    std::unique_ptr<WeakBinStorage, WeakBinStorageFree> weakBins;  // when asked for
    AddressReserve reserve;
};

// Obtains the storage of a pass over a wp x hp frame: the attenuation's
// arrays only if attenuate. Arrays already in *storage that are large
// enough are kept (a sequence's levels reuse the first level's, a sequence
// the parked arrays of the one before), the others replaced. False,
// holding nothing, when memory is short.
bool ObtainPassStorage(int wp, int hp, bool attenuate, int fftwThreads, int stageThreads,
                       PassStorage* storage);

// Keeps the arrays but hands their whole 2 MiB blocks back to the kernel
// as free (MADV_FREE, GiveBackPages): it takes them only when it needs the
// memory, without swapping, and a later pass writes over whatever it has
// left without a page fault (the zeroing of fresh pages was a tenth of a
// large pass). The pass never reads a cell it has not written, so what the
// pages then hold does not matter. Also gives back the address-space reserve. Under an
// address-space limit it frees the arrays instead.
void ParkPassStorage(PassStorage* storage);

// The process's kept pass storage: the sequence's (the library's calls,
// one at a time) and the forms below that obtain their own; none of them
// may run beside another.
PassStorage& KeptPassStorage();
// Frees it (a host process that wants the memory back now; tests that
// measure a first pass).
void ReleaseKeptPassStorage();

// The whole pass over the caller's image (read, then overwritten), with
// storage obtained for it. The arguments have been checked by the caller:
// width, height in 4..3999, the frame from PaddedSizeTable. unitsDigit > 0
// turns on the attenuation with fraction unitsDigit x 0.05 and floor
// hundredsPart x 0.05. False, with the pixels untouched, only when FFTW
// makes no plan. The storage stays the caller's.
//
// The pass keeps its plan pairs (one per frame size, thread count and array
// alignment, at most 16) and FFTW's thread support for later passes. With
// each pair it keeps, where FFTW plans them as the very transforms the pair
// is made of, plans of its row and column steps, which later passes run
// instead: the same pixels, with less memory traffic.
bool RunFilteringPass(PassStorage& storage, int* image, int width, int height, bool notchOn,
                      float x, float y, float widthFactor, int unitsDigit, int hundredsPart);

// Destroys the kept plan pairs. A program that links the core and so shares
// the process's FFTW calls it before its own fftwf_cleanup or
// fftwf_cleanup_threads, after which no earlier plan may run.
void ReleasePassPlans();

// The same, in the kept storage, parked again afterwards, as a host's
// one-level sequence runs (std::bad_alloc when the storage cannot be had).
void RunFilteringPass(int* image, int width, int height, int wp, int hp, bool notchOn, float x,
                      float y, float widthFactor, int unitsDigit, int hundredsPart);

// The same with explicit thread counts: fftwThreads for the transforms (1 =
// no FFTW thread calls before the transforms) and stageThreads for the
// linear stages around them. Results do not depend on stageThreads.
void RunFilteringPassThreads(int* image, int width, int height, int wp, int hp, bool notchOn,
                             float x, float y, float widthFactor, int unitsDigit, int hundredsPart,
                             int fftwThreads, int stageThreads);

// Multiplies one or two Gaussian notches for the peak (x, y) into the half
// spectrum (rows x columns complex values, interleaved floats). window is a
// rows x columns array that receives the notch's values inside its boxes;
// no other cell is touched. A null window means no notch.
// threads > 1 shares each box's rows among that many short-lived threads;
// the result does not depend on it.
void ApplyGridNotch(float* spectrum, int columns, int rows, float x, float y, float widthFactor,
                    float* window, int threads = 1);

// Scales weak bins of the half spectrum down to `floorGain`, keeps the
// strongest share `fraction` unchanged and ramps linearly between.
// threads > 1 runs its stages over bands of rows on that many short-lived
// threads; the result does not depend on it.
void AttenuateWeakBins(float* spectrum, int columns, int rows, float fraction, float floorGain,
                       int threads = 1);

// The attenuation's thresholds for a plane of local magnitudes whose cells
// lie in [min, max] (magnitude units, 10 per histogram bin): lower is the
// median bin, upper the bin above which just over `fraction` of the cells
// lie. Counted as the attenuation counts them, over bands of rows on
// `threads` short-lived threads; the result does not depend on it. 64-bit
// results, so that saturated magnitudes near the int limit still give
// lower <= upper without overflow.
void FindWeakBinThresholds(const float* plane, int columns, int rows, float max, float min,
                           float fraction, int64_t* lower, int64_t* upper, int threads = 1);

}  // namespace quellmark

#endif
