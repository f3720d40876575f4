// The filtering pass: extend the image into the padded, modulated frame,
// transform it forward (real to complex), notch the grid peak, attenuate weak
// bins, transform back and write the demodulated, normalised result over the
// caller's pixels.
//
// FFTW's thread support is switched on for this pass only and off again at
// its end; both plans use the estimate flag and are destroyed after their one
// execution, so FFTW holds neither plans nor threads between calls.
//
// The linear stages (extension, notch, attenuation, write-back) run over bands
// of rows on a team of as many threads as the pass's FFTW threads, started
// here and joined before the FFTW cleanup; each row's arithmetic is the one
// thread's, so the pixels do not depend on the thread count.
//
// Write-back: the quotient frame / (Wp * Hp) is formed in double with Wp * Hp
// as a float (exact: at most 16e6) and truncated toward zero. It is not
// clamped to the detector range; only values beyond the int range (and
// non-finite ones, which an int image cannot produce but a caller's extreme
// values must not turn into undefined behaviour) saturate.
#include "spectral/spectral.h"

#include <fftw3.h>

#include <cmath>
#include <climits>
#include <cstddef>
#include <memory>

#include "spectral/row_bands.h"

namespace quellmark {
namespace {

constexpr int kMaxFftwThreads = 16;
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;  // 64

int SaturatingTrunc(double v) {
    if (v >= 2147483648.0) return INT_MAX;
    if (v <= -2147483649.0) return INT_MIN;
    if (std::isnan(v)) return 0;
    return static_cast<int>(v);
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

void RunFilteringPassThreads(int* image, int width, int height, int wp, int hp,
                             bool notchOn, float x, float y, float widthFactor,
                             int unitsDigit, int hundredsPart, int fftwThreads,
                             int stageThreads) {
    const int wh = wp / 2 + 1;
    const size_t frameCells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    const size_t spectrumCells = static_cast<size_t>(wh) * static_cast<size_t>(hp);

    std::unique_ptr<float[]> frame(new float[frameCells]);
    std::unique_ptr<fftwf_complex, FftwFree> spectrum(static_cast<fftwf_complex*>(
        fftwf_malloc(spectrumCells * sizeof(fftwf_complex))));
    AdviseHugePages(frame.get(), frameCells * sizeof(float));
    AdviseHugePages(spectrum.get(), spectrumCells * sizeof(fftwf_complex));

    if (fftwThreads > 1) {
        const int n = fftwThreads < kMaxFftwThreads ? fftwThreads : kMaxFftwThreads;
        fftwf_init_threads();  // result deliberately not examined
        fftwf_plan_with_nthreads(n);
    }
    // The estimate flag leaves both arrays untouched while planning, so the
    // plans are made on this thread while other threads fill the frame.
    std::unique_ptr<StageTeam> team(new StageTeam(stageThreads));
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    team->ForEachRowBandBeside(
        hp,
        [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
            ExtendModulatedRows(image, width, height, frame.get(), wp, hp, r0, r1);
        },
        [&] {
            forward = fftwf_plan_dft_r2c_2d(hp, wp, frame.get(), spectrum.get(), kPlanFlags);
            inverse = fftwf_plan_dft_c2r_2d(hp, wp, spectrum.get(), frame.get(), kPlanFlags);
        });
    fftwf_execute(forward);
    fftwf_destroy_plan(forward);

    float* bins = reinterpret_cast<float*>(spectrum.get());
    if (notchOn) {
        std::unique_ptr<float[]> window(new float[spectrumCells]);
        ApplyGridNotch(*team, bins, wh, hp, x, y, widthFactor, window.get());
    }
    if (unitsDigit > 0) {
        const float fraction = 0.05f * static_cast<float>(unitsDigit);
        const float floorGain = 0.05f * static_cast<float>(hundredsPart);
        // The frame is idle until the inverse transform writes it and holds
        // Wp x Hp >= Wh x Hp floats: the attenuation's scratch area.
        AttenuateWeakBins(*team, bins, wh, hp, fraction, floorGain, frame.get());
    }

    fftwf_execute(inverse);  // unnormalised: Wp * Hp times the frame
    fftwf_destroy_plan(inverse);

    const double scale = static_cast<double>(static_cast<float>(frameCells));
    const size_t w = static_cast<size_t>(width);
    const float* result = frame.get();
    team->ForEachRowBand(height, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        for (size_t r = static_cast<size_t>(r0); r < static_cast<size_t>(r1); ++r) {
            const float* src = result + r * static_cast<size_t>(wp);
            int* dst = image + r * w;
            for (size_t c = 0; c < w; ++c) {
                const double v = static_cast<double>(src[c]) / scale;
                dst[c] = SaturatingTrunc(((r + c) & 1) ? -v : v);
            }
        }
    });
    team.reset();  // joins the pass's worker threads

    fftwf_cleanup_threads();  // on every pass, also without thread calls
    spectrum.reset();
    frame.reset();
    fftwf_cleanup();
}

void RunFilteringPass(int* image, int width, int height, int wp, int hp,
                      bool notchOn, float x, float y, float widthFactor,
                      int unitsDigit, int hundredsPart) {
    int n = CountProcessors();
    if (n > kMaxFftwThreads) n = kMaxFftwThreads;
    RunFilteringPassThreads(image, width, height, wp, hp, notchOn, x, y,
                            widthFactor, unitsDigit, hundredsPart, n, n);
}

}  // namespace quellmark
