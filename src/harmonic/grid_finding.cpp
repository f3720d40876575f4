// Finding an anti-scatter grid by its whole harmonic series.
//
// Model. The grid multiplies the beam: an image is I = A * G, where A is the
// anatomy and the gain G is one periodic function of the grid phase
// phi = frac(fx x + fy y). In the log domain the product is a sum,
// log I = log A + g(phi), so the anatomy no longer modulates the grid (no
// sidebands around its lines) and g is one profile over one period, the same
// all over the image. On the pixel lattice every harmonic k of the grid folds
// to frac(k fx, k fy) by itself, so a grid above Nyquist is the same thing as
// a grid at the frequency it aliases to, and g(phi) evaluated at each pixel's
// phase carries the fundamental, every harmonic and every alias at once.
//
// Finding, on L = log(I - base) (base below the smallest value; the darkest
// values, below kDarkFloor of the mean, held at that floor):
// 1. Lines: the Hann-windowed periodogram of a central window (a power of
//    two near a third of the side, 256 .. 1024, the whole side up to 512).
//    Its local maxima with periods 2 .. 10 px along the rows or the columns,
//    tilted up to 6 degrees, are measured against the larger of two medians:
//    of a box around them, and (a little lowered) of their own spectral row
//    (column) on both sides, so that the streak of a straight edge or a
//    defective line along an axis never passes for a line. The most
//    prominent maximum s is a grid line when it stands kGridProminence above
//    that.
// 2. Harmonic series: s may be a harmonic of the fundamental. The candidates
//    are s and its subharmonics g = (s + m) / k (k <= 4, m integer, folded),
//    those in the period range that carry a line of their own of at least
//    kSubharmonicAmplitude of s's; the fundamental is the lowest of them. So a
//    6 px grid is 6 px even where its 3 px harmonic is the stronger line, and a
//    3 px grid without a 6 px line is never halved. After the fit (4), a
//    series whose kept lines are all multiples of one order m is described by
//    m times that frequency: the fundamental always carries a line.
// 3. Sub-bin frequency: a log-parabola through the periodogram's peak, then
//    (line_refinement.cpp) the phase progression of s over tiles of the whole image (each tile
//    demodulated at s with its own Hann window and its mean removed): the
//    phase step between neighbouring tiles, the weighted median over all
//    pairs, is the frequency error (a pulse-pair estimate, no unwrapping,
//    unbiased for the small error left by the interpolation, never taken
//    beyond the periodogram's bin). That puts the fundamental to about 1e-6
//    cycles per pixel on a large image.
// 4. Profile: every pixel's log value is binned by its phase (epoch folding,
//    kPhaseBins bins, weighted by a Hann window over the whole image so the
//    anatomy's strong low frequencies do not leak into the bins). A weighted
//    least-squares fit of harmonics 1 .. kMaxOrder at each bin's mean phase
//    gives every line's amplitude and phase; a harmonic that falls on the
//    lattice onto a lower one (or onto zero frequency, as the 5th of a 2.5 px
//    grid does) is the same pattern and is left to that one, and lines that
//    fold below kLowestLine are left to the anatomy. A line is kept when its
//    amplitude stands kLineSignificance above the noise an amplitude fit
//    would get from the anatomy's own spectral density around the line (the
//    periodogram's local median). Defective detector lines along the grid
//    (whose mean stands out from their neighbours') would each bias a few
//    bins; when there are a few, they are left out of a second fold.
// 5. The correction exp(-g(phi)) over one period from the kept lines, scaled
//    so that a grid period keeps its mean (the grid's mean absorption is not
//    told apart from the anatomy's). RemoveGrid multiplies it in. An exact
//    2 px pattern along the rows or columns is a detector's, not a grid, and
//    is left alone.
// 6. Real grids are not one profile: each line's local departure from it
//    (drift, jitter, scatter, ramps, LUTs) is fitted as a slowly varying
//    field where it stands above the anatomy (local_fit.cpp), and RemoveGrid
//    follows it.
//
// What this removes is exactly one periodic pattern: in the spectrum one line
// per harmonic, no wider than the image window, so anatomy at nearby
// frequencies is untouched and nothing is blurred. Precision: the log image
// is single precision (7 digits, far below the grid's modulation); every sum
// over pixels is double; a pixel's phase is a 32-bit fraction, exact at each
// row's start (computed in double) and stepped along the row.
//
// FFTW: one small forward transform per call, planned with FFTW_ESTIMATE and
// destroyed at once, so nothing of FFTW's is kept between calls (the
// library's pass may wipe FFTW's state in the same process).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

#include <fftw3.h>
#include <sys/mman.h>

#include "harmonic/harmonic.h"
#include "harmonic/local_fit.h"

namespace quellmark_harmonic {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// The most prominent line must stand this far (power) above its neighbourhood
// (16 dB); the largest of the periodogram's some 10^5 noise maxima stands
// about 15 above it.
constexpr double kGridProminence = 40.0;
// A line's neighbours along its own axis count this much less (40 / 3.5:
// 11 dB above an edge's streak suffice).
constexpr double kAxisAllowance = 1.0 / 3.5;
// A subharmonic candidate's own line: prominence and amplitude re s.
constexpr double kLineProminence = 8.0;
constexpr double kSubharmonicAmplitude = 0.25;
constexpr int kMaxSubharmonic = 4;
// A subharmonic candidate this close to s (periodogram bins) is s itself.
constexpr double kSameLineBins = 6.0;
constexpr int kMaxOrder = 16;
// Amplitudes over their noise: a line kept, and the grid confirmed.
constexpr double kLineSignificance = 4.0;
constexpr double kGridSignificance = 10.0;
constexpr std::size_t kPeakCandidates = 24;
// A defective line: its mean log value off its neighbours' by more than this
// many robust deviations, and by more than kDefectFloor (1 %).
constexpr double kDefectSpread = 8.0;
constexpr double kDefectFloor = 0.01;
// Intensities below this share of the mean are held there in the log image.
constexpr double kDarkFloor = 0.02;
// Lines folding below this (cycles per pixel, periods above 33 px) are anatomy.
constexpr double kLowestLine = 0.03;
// Harmonics folding within this many of the image's bins of each other are
// one line.
constexpr double kMergeBins = 3.0;
// Periodogram windows from this many pixels up have their scans shared out
// on the team.
constexpr std::size_t kTeamWindow = std::size_t{512} * 512;

// FFTW's planner is not thread-safe; every plan of this subsystem is made
// and destroyed under this lock.
std::mutex plannerLock;

// Frees FFTW's buffers when they go out of scope.
struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

// FFTW's planner aborts the process when one of its own allocations fails.
// Room for them is taken from the address space before the transform's
// arrays, so that a short address space fails as std::bad_alloc there, and
// handed back just before planning.
class PlannerRoom {
public:
    PlannerRoom()
        : base_(mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                     0)) {
        if (base_ == MAP_FAILED) throw std::bad_alloc();
    }
    ~PlannerRoom() { Release(); }
    PlannerRoom(const PlannerRoom&) = delete;
    PlannerRoom& operator=(const PlannerRoom&) = delete;
    void Release() {
        if (base_ != nullptr) munmap(base_, kBytes);
        base_ = nullptr;
    }

private:
    static constexpr std::size_t kBytes = std::size_t{32} << 20;
    void* base_;
};

// Built for AVX-512, for AVX2 and for any x86-64 (whose SSE2 has no 32-bit
// minimum or maximum), the processor picking the widest it has at load
// time: integers only, the same result either way.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
// A row's extremes, sum and the number of its pixels at its maximum.
void RowStats(const int* __restrict row, std::size_t w, int* lowOut, int* highOut,
              long long* sumOut, std::size_t* atHighOut) {
    int low = row[0], high = row[0];
    long long sum = 0;
    for (std::size_t c = 0; c < w; ++c) {
        low = std::min(low, row[c]);
        high = std::max(high, row[c]);
        sum += row[c];
    }
    std::size_t count = 0;
    for (std::size_t c = 0; c < w; ++c) count += row[c] == high;
    *lowOut = low;
    *highOut = high;
    *sumOut = sum;
    *atHighOut = count;
}

}  // namespace

LogImage MakeLogImage(const int* pixels, std::size_t w, std::size_t h, BandTeam& team) {
    LogImage L;
    L.pixels = pixels;
    L.width = w;
    L.height = h;
    // Per chunk, so that the sum does not depend on who took which rows.
    // In the same pass, how many of a chunk's pixels are at its own maximum
    // (the image's where the two are equal).
    const std::size_t chunks = BandTeam::Chunks(h);
    std::vector<int> lows(chunks), highs(chunks);
    std::vector<long long> sums(chunks);
    std::vector<std::size_t> atHigh(chunks);
    team.Run(h, [&](std::size_t r0, std::size_t r1, std::size_t chunk) {
        int low = pixels[r0 * w], high = low;
        long long sum = 0;
        std::size_t count = 0;
        for (std::size_t r = r0; r < r1; ++r) {
            int rowLow = 0, rowHigh = 0;
            long long rowSum = 0;
            std::size_t rowCount = 0;
            RowStats(pixels + r * w, w, &rowLow, &rowHigh, &rowSum, &rowCount);
            sum += rowSum;
            low = std::min(low, rowLow);
            if (rowHigh > high) {
                high = rowHigh;
                count = 0;
            }
            if (rowHigh == high) count += rowCount;
        }
        lows[chunk] = low;
        highs[chunk] = high;
        sums[chunk] = sum;
        atHigh[chunk] = count;
    });
    const int low = *std::min_element(lows.begin(), lows.end());
    const int high = *std::max_element(highs.begin(), highs.end());
    // Saturation: more than 1 in 1000 pixels at the maximum.
    std::size_t saturated = 0;
    for (std::size_t k = 0; k < chunks; ++k) saturated += highs[k] == high ? atHigh[k] : 0;
    L.saturated = saturated * 1000 > w * h;
    // At most 2^26 values of 2^31: exact in 64 bits.
    long long total = 0;
    for (long long part : sums) total += part;
    const double mean = static_cast<double>(total) / static_cast<double>(w * h);
    L.low = low;
    L.high = high;
    // Values of 1 and more are the intensities themselves; anything lower
    // (signed or offset-corrected data) is taken about one below its minimum.
    L.base = low >= 1 ? 0.0 : static_cast<double>(low) - 1.0;
    // The darkest values (below kDarkFloor of the mean intensity) are held at
    // that floor: their logarithm would be mostly noise.
    const double floor = std::max(1.0, kDarkFloor * (mean - L.base));
    L.floor = floor;
    auto logOf = [&](double value) {
        return static_cast<float>(std::log(std::max(value - L.base, floor)));
    };
    const std::size_t span = static_cast<std::size_t>(static_cast<long long>(high) - low) + 1;
    if (span <= w * h / 4) {
        L.table.resize(span);
        team.Run(span, [&](std::size_t i0, std::size_t i1, std::size_t) {
            for (std::size_t i = i0; i < i1; ++i)
                L.table[i] = logOf(static_cast<double>(low) + static_cast<double>(i));
        });
        return L;
    }
    L.values.reset(new float[w * h]);
    team.Run(h, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t i = r0 * w; i < r1 * w; ++i)
            L.values[i] = logOf(static_cast<double>(pixels[i]));
    });
    return L;
}

namespace {

// work(i) for i in [0, n), each item on a work chunk of its own: for a few
// costly independent items (a team's chunks are at least 16 rows).
void EachItem(BandTeam& team, std::size_t n, const std::function<void(std::size_t)>& work) {
    constexpr std::size_t kSpread = 16;
    team.Run(n * kSpread, [&](std::size_t v0, std::size_t v1, std::size_t) {
        for (std::size_t i = (v0 + kSpread - 1) / kSpread; i < (v1 + kSpread - 1) / kSpread; ++i)
            work(i);
    });
}

// Power of the Hann-windowed periodogram; any integer bin by symmetry.
struct Periodogram {
    std::size_t width = 0, height = 0, columns = 0;
    double mean = 0.0;  // of the log values in the window
    // columns x height, in the transform's input buffer (free once it ran:
    // no fresh block to fault in and clear).
    std::unique_ptr<float, FftwFree> power;
    double At(long long kx, long long ky) const {
        const long long W = static_cast<long long>(width), H = static_cast<long long>(height);
        // Divisions only off the plain range (they cost more than the rest).
        if (kx < 0 || kx >= W) kx = ((kx % W) + W) % W;
        if (ky < 0 || ky >= H) ky = ((ky % H) + H) % H;
        if (kx >= static_cast<long long>(columns)) {
            kx = (W - kx) % W;
            ky = (H - ky) % H;
        }
        return power.get()[static_cast<std::size_t>(ky) * columns + static_cast<std::size_t>(kx)];
    }
};

// A power of two near a third of the side, 256 .. 1024 (the whole side up to
// 512): enough lines for the finding, small beside the image's own passes.
std::size_t WindowSide(std::size_t n) {
    if (n <= 512) return n;
    std::size_t side = 256;
    while (side < 1024 && side * 2 <= n / 3) side *= 2;
    return side;
}

Periodogram MakePeriodogram(const LogImage& L, BandTeam& team, int threads) {
    Periodogram p;
    p.width = WindowSide(L.width);
    p.height = WindowSide(L.height);
    p.columns = p.width / 2 + 1;
    const std::size_t x0 = (L.width - p.width) / 2, y0 = (L.height - p.height) / 2;
    PlannerRoom room;
    // Held so that a failed allocation, here or later, frees them and
    // reaches the caller as std::bad_alloc.
    std::unique_ptr<float, FftwFree> inHold(fftwf_alloc_real(p.width * p.height));
    const std::unique_ptr<fftwf_complex, FftwFree> outHold(
        fftwf_alloc_complex(p.columns * p.height));
    if (!inHold || !outHold) throw std::bad_alloc();
    float* in = inHold.get();
    fftwf_complex* out = outHold.get();
    // The window copied on the team, and its sum in one order over the copy
    // (the rows in turn). Where no partial sum can round, every order gives
    // the exact sum, those bits: each value is a whole multiple of the
    // finest one's last place 2^q, and with the values' magnitudes adding up
    // to less than 2^(52 + q) every partial sum is one that a double holds
    // exactly. The chunks then sum their own rows on the team; otherwise the
    // copy is summed once more in order, alone.
    const std::size_t chunks = BandTeam::Chunks(p.height);
    std::vector<double> sums(chunks), magnitudes(chunks);
    std::vector<int> finest(chunks);
    team.Run(p.height, [&](std::size_t r0, std::size_t r1, std::size_t chunk) {
        std::vector<float> scratch(L.width);
        double sum = 0.0, magnitude = 0.0;
        std::uint32_t lowestExponent = 0xff;  // of the nonzero values, biased
        for (std::size_t r = r0; r < r1; ++r) {
            const float* row = L.Row(y0 + r, scratch.data(), x0, x0 + p.width);
            float* copy = &in[r * p.width];
            std::copy(row + x0, row + x0 + p.width, copy);
            for (std::size_t c = 0; c < p.width; ++c) {
                std::uint32_t bits;
                std::memcpy(&bits, &copy[c], sizeof bits);
                const std::uint32_t exponent = (bits >> 23) & 0xffu;
                // A subnormal's last place is that of the smallest exponent.
                if ((bits & 0x7fffffffu) != 0)
                    lowestExponent = std::min(lowestExponent, std::max(exponent, 1u));
                sum += copy[c];
                magnitude += std::fabs(static_cast<double>(copy[c]));
            }
        }
        sums[chunk] = sum;
        magnitudes[chunk] = magnitude;
        // A float of biased exponent e is a whole multiple of 2^(e - 150).
        finest[chunk] = static_cast<int>(lowestExponent) - 150;
    });
    double sum = 0.0, magnitude = 0.0;
    int q = 0xff - 150;
    for (std::size_t k = 0; k < chunks; ++k) {
        sum += sums[k];
        magnitude += magnitudes[k];
        q = std::min(q, finest[k]);
    }
    if (!(magnitude < std::ldexp(1.0, 52 + q))) {
        sum = 0.0;
        for (std::size_t i = 0; i < p.width * p.height; ++i) sum += in[i];
    }
    const double mean = sum / static_cast<double>(p.width * p.height);
    p.mean = mean;
    std::vector<float> wx(p.width);
    for (std::size_t c = 0; c < p.width; ++c) wx[c] = static_cast<float>(Hann(c, p.width));
    team.Run(p.height, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t r = r0; r < r1; ++r) {
            const float wy = static_cast<float>(Hann(r, p.height)), m = static_cast<float>(mean);
            float* row = &in[r * p.width];
            for (std::size_t c = 0; c < p.width; ++c) row[c] = (row[c] - m) * wx[c] * wy;
        }
    });
    fftwf_plan plan;
    room.Release();
    {
        std::lock_guard<std::mutex> lock(plannerLock);
        // Threads pay only on the largest windows. The thread setting is
        // process-wide FFTW state (and the library's pass clears it), so it is
        // set before every plan. FFTW's threads share out whole transforms of
        // rows and columns: the spectrum is the same bits on any thread count
        // (a test holds FFTW to that).
        // Setting a thread count before FFTW's threads are started cleans
        // the whole planner up, which would invalidate the plans the
        // library's pass keeps: one plain plan leaves it alone.
        const bool threaded = p.width * p.height >= 1024 * 1024 && threads > 1;
        if (threaded) {
            fftwf_init_threads();
            fftwf_plan_with_nthreads(threads);
        } else if (fftwf_planner_nthreads() != 1) {
            fftwf_plan_with_nthreads(1);
        }
        plan = fftwf_plan_dft_r2c_2d(static_cast<int>(p.height), static_cast<int>(p.width), in, out,
                                     FFTW_ESTIMATE);
    }
    fftwf_execute(plan);
    {
        std::lock_guard<std::mutex> lock(plannerLock);
        fftwf_destroy_plan(plan);
    }
    // The power in the input's place (columns <= width), free once the
    // transform ran.
    float* power = in;
    auto square = [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t i = r0 * p.columns; i < r1 * p.columns; ++i)
            power[i] = out[i][0] * out[i][0] + out[i][1] * out[i][1];
    };
    // A small window's costs less than waking the team for it.
    if (p.width * p.height >= kTeamWindow)
        team.Run(p.height, square);
    else
        square(0, p.height, 0);
    p.power = std::move(inHold);
    return p;
}

// Whether a frequency lies in the sought range, and along which axis.
bool InRange(double u, double v, bool* vertical) {
    const double au = std::fabs(u), av = std::fabs(v);
    const double low = 0.97 / kMaxPeriod, high = 0.5 + 1e-9;
    const double slope = std::tan(kMaxTiltDegrees * kPi / 180.0);
    *vertical = au >= av;
    const double along = *vertical ? au : av, across = *vertical ? av : au;
    return along >= low && along <= high && across <= along * slope;
}

struct Line {
    double u = 0.0, v = 0.0;  // cycles per pixel, sub-bin
    double power = 0.0;       // over the 3 x 3 bins around the peak, less the background
    double prominence = 0.0;
    bool vertical = false;
};

double Median(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// The line whose peak is bin (kx, ky): sub-bin position, power, prominence.
Line MeasureLine(const Periodogram& p, long long kx, long long ky, bool vertical) {
    Line line;
    line.vertical = vertical;
    std::vector<double> box, axis;
    for (long long dy = -10; dy <= 10; ++dy)
        for (long long dx = -10; dx <= 10; ++dx)
            if (std::max(std::llabs(dx), std::llabs(dy)) > 3) box.push_back(p.At(kx + dx, ky + dy));
    for (long long d = 4; d <= 16; ++d)
        for (long long sign = -1; sign <= 1; sign += 2)
            axis.push_back(vertical ? p.At(kx + sign * d, ky) : p.At(kx, ky + sign * d));
    // Along its own axis a line needs less: there the neighbours are the
    // streak of a straight edge or defective line, flat and well measured.
    const double boxLevel = Median(box), axisLevel = Median(axis);
    const double background = std::max({boxLevel, kAxisAllowance * axisLevel, 1e-30});
    double sum = 0.0;
    for (long long dy = -1; dy <= 1; ++dy)
        for (long long dx = -1; dx <= 1; ++dx) sum += p.At(kx + dx, ky + dy);
    // The line's own power: above what its surroundings put into the bins.
    line.power = std::max(0.0, sum - 9.0 * std::max(boxLevel, axisLevel));
    const double centre = p.At(kx, ky);
    line.prominence = centre / background;
    // Log-parabola through the peak and its neighbours, along each axis.
    auto offset = [&](double minus, double plus) {
        const double a = std::log(std::max(minus, 1e-30)), b = std::log(std::max(centre, 1e-30)),
                     c = std::log(std::max(plus, 1e-30));
        const double curvature = a - 2.0 * b + c;
        return curvature < 0.0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
    };
    const double du = offset(p.At(kx - 1, ky), p.At(kx + 1, ky));
    const double dv = offset(p.At(kx, ky - 1), p.At(kx, ky + 1));
    const long long H = static_cast<long long>(p.height);
    const long long signedKy = ky > H / 2 ? ky - H : ky;
    line.u = (static_cast<double>(kx) + du) / static_cast<double>(p.width);
    line.v = (static_cast<double>(signedKy) + dv) / static_cast<double>(p.height);
    return line;
}

// The strongest local maximum within one bin of frequency (u, v).
Line LineNear(const Periodogram& p, double u, double v, bool vertical) {
    const long long cx = std::llround(u * static_cast<double>(p.width));
    const long long cy = std::llround(v * static_cast<double>(p.height));
    long long bx = cx, by = cy;
    for (long long dy = -1; dy <= 1; ++dy)
        for (long long dx = -1; dx <= 1; ++dx)
            if (p.At(cx + dx, cy + dy) > p.At(bx, by)) {
                bx = cx + dx;
                by = cy + dy;
            }
    const long long W = static_cast<long long>(p.width), H = static_cast<long long>(p.height);
    bx = ((bx % W) + W) % W;
    by = ((by % H) + H) % H;
    if (bx >= static_cast<long long>(p.columns)) {
        bx = (W - bx) % W;
        by = (H - by) % H;
    }
    return MeasureLine(p, bx, by, vertical);
}

// The most prominent line in the sought range; prominence 0 when none. The
// wedges are scanned on the team, each chunk of their columns (rows) into a
// list of its own; the lists joined in chunk order are the maxima in the
// order of one scan.
Line StrongestLine(const Periodogram& p, BandTeam& team) {
    struct Maximum {
        double power;
        long long kx, ky;
        bool vertical;
    };
    const long long W = static_cast<long long>(p.width), H = static_cast<long long>(p.height);
    const double slope = std::tan(kMaxTiltDegrees * kPi / 180.0);
    auto consider = [&](long long kx, long long ky, bool vertical, std::vector<Maximum>* found) {
        const double centre = p.At(kx, ky);
        if (!(centre > 0.0)) return;
        for (long long dy = -1; dy <= 1; ++dy)
            for (long long dx = -1; dx <= 1; ++dx)
                if ((dx || dy) && p.At(kx + dx, ky + dy) > centre) return;
        bool inRange = false;
        if (!InRange(static_cast<double>(kx) / static_cast<double>(W),
                     static_cast<double>(ky > H / 2 ? ky - H : ky) / static_cast<double>(H),
                     &inRange) ||
            inRange != vertical)
            return;
        found->push_back({centre, kx, ky, vertical});
    };
    // The two wedges around the axes (in the half spectrum kx >= 0).
    const long long lowX =
        static_cast<long long>(std::floor(0.97 / kMaxPeriod * static_cast<double>(W)));
    const long long lowY =
        static_cast<long long>(std::floor(0.97 / kMaxPeriod * static_cast<double>(H)));
    const std::size_t columns = static_cast<std::size_t>(std::max(0LL, W / 2 - lowX + 1));
    const std::size_t rows = static_cast<std::size_t>(std::max(0LL, H / 2 - lowY + 1));
    std::vector<std::vector<Maximum>> byColumns(BandTeam::Chunks(columns)),
        byRows(BandTeam::Chunks(rows));
    // A small window's scan costs less than waking the team for it: its
    // chunks in turn.
    auto run = [&](std::size_t n,
                   const std::function<void(std::size_t, std::size_t, std::size_t)>& work) {
        if (p.width * p.height >= kTeamWindow) {
            team.Run(n, work);
            return;
        }
        const std::size_t chunks = BandTeam::Chunks(n);
        for (std::size_t k = 0; k < chunks; ++k) work(k * n / chunks, (k + 1) * n / chunks, k);
    };
    run(columns, [&](std::size_t i0, std::size_t i1, std::size_t chunk) {
        for (long long kx = lowX + static_cast<long long>(i0);
             kx < lowX + static_cast<long long>(i1); ++kx) {
            const long long reach =
                static_cast<long long>(std::ceil(static_cast<double>(kx) * slope *
                                                 static_cast<double>(H) / static_cast<double>(W))) +
                1;
            for (long long ky = -reach; ky <= reach; ++ky)
                consider(kx, (ky + H) % H, true, &byColumns[chunk]);
        }
    });
    run(rows, [&](std::size_t i0, std::size_t i1, std::size_t chunk) {
        for (long long ky = lowY + static_cast<long long>(i0);
             ky < lowY + static_cast<long long>(i1); ++ky) {
            const long long reach =
                static_cast<long long>(std::ceil(static_cast<double>(ky) * slope *
                                                 static_cast<double>(W) / static_cast<double>(H))) +
                1;
            for (long long kx = 0; kx <= reach; ++kx) {
                consider(kx, ky, false, &byRows[chunk]);
                if (ky != H / 2 || H % 2) consider(kx, H - ky, false, &byRows[chunk]);
            }
        }
    });
    std::vector<Maximum> maxima;
    for (const std::vector<std::vector<Maximum>>* lists : {&byColumns, &byRows})
        for (const std::vector<Maximum>& list : *lists)
            maxima.insert(maxima.end(), list.begin(), list.end());
    const std::size_t keep = std::min(kPeakCandidates, maxima.size());
    std::partial_sort(maxima.begin(), maxima.begin() + static_cast<std::ptrdiff_t>(keep),
                      maxima.end(),
                      [](const Maximum& a, const Maximum& b) { return a.power > b.power; });
    std::size_t measured = 0;
    while (measured < keep && maxima[measured].power >= 1e-6 * maxima[0].power) ++measured;
    // Each candidate measured on its own work chunk (its medians are most of
    // the scan's cost), the most prominent then taken in order.
    std::vector<Line> lines(measured);
    EachItem(team, measured, [&](std::size_t i) {
        lines[i] = MeasureLine(p, maxima[i].kx, maxima[i].ky, maxima[i].vertical);
    });
    Line best;
    for (const Line& line : lines)
        if (line.prominence > best.prominence) best = line;
    return best;
}

// The fundamental whose series holds s: the lowest candidate with its own line.
struct Fundamental {
    int order = 1;    // s is this harmonic of it
    double mu = 0.0;  // g = (s + (mu, mv)) / order before folding
    double mv = 0.0;
};

Fundamental ChooseFundamental(const Periodogram& p, const Line& s, BandTeam& team) {
    struct Candidate {
        int k, mx, my;
        double f;
        Line own;
    };
    std::vector<Candidate> candidates;
    const double highest = std::hypot(s.u, s.v);
    for (int k = 2; k <= kMaxSubharmonic; ++k)
        for (int mx = 0; mx < k; ++mx)
            for (int my = 0; my < k; ++my) {
                const double u = Fold((s.u + mx) / k), v = Fold((s.v + my) / k);
                bool vertical = false;
                if (!InRange(u, v, &vertical) || vertical != s.vertical) continue;
                const double f = std::hypot(u, v);
                if (f >= highest - 1e-9) continue;
                // A candidate within a few bins of s (or of its mirror) is s
                // itself, spread by a drifting pitch, not a subharmonic.
                bool nearS = false;
                for (double sign : {-1.0, 1.0})
                    nearS =
                        nearS || (std::fabs(Fold(u - sign * s.u)) * static_cast<double>(p.width) <
                                      kSameLineBins &&
                                  std::fabs(Fold(v - sign * s.v)) * static_cast<double>(p.height) <
                                      kSameLineBins);
                if (nearS) continue;
                Line own;
                own.u = u;
                own.v = v;
                own.vertical = vertical;
                candidates.push_back({k, mx, my, f, own});
            }
    // Their own lines measured on the team, then taken in the order above.
    EachItem(team, candidates.size(), [&](std::size_t i) {
        Line& own = candidates[i].own;
        own = LineNear(p, own.u, own.v, own.vertical);
    });
    Fundamental best;
    double lowest = highest;
    for (const Candidate& c : candidates) {
        if (c.f >= lowest - 1e-9) continue;
        if (c.own.prominence < kLineProminence) continue;
        if (c.own.power < kSubharmonicAmplitude * kSubharmonicAmplitude * s.power) continue;
        lowest = c.f;
        best = {c.k, static_cast<double>(c.mx), static_cast<double>(c.my)};
    }
    return best;
}

// Which pixels of row r lie within reach, across the lines, of one at or
// above the ceiling: near[c] = 1 for them (width of them). A pixel's own
// value tells at which of its grid phases it would have reached the
// ceiling, so leaving out only those at it would take the bright anatomy
// out at the grid's bright phases alone and pull every bin's mean; over a
// whole period the leaving out is the same at every phase.
void NearCeiling(const int* pixels, std::size_t w, std::size_t h, std::size_t r, double ceiling,
                 bool vertical, std::size_t reach, unsigned char* near) {
    std::fill(near, near + w, static_cast<unsigned char>(0));
    if (vertical) {
        const int* row = pixels + r * w;
        // The distance to the last pixel at the ceiling on the left, then on the right.
        std::size_t since = reach + 1;
        for (std::size_t c = 0; c < w; ++c) {
            since = static_cast<double>(row[c]) >= ceiling ? 0 : since + 1;
            if (since <= reach) near[c] = 1;
        }
        since = reach + 1;
        for (std::size_t c = w; c-- > 0;) {
            since = static_cast<double>(row[c]) >= ceiling ? 0 : since + 1;
            if (since <= reach) near[c] = 1;
        }
        return;
    }
    const std::size_t r0 = r > reach ? r - reach : 0, r1 = std::min(h, r + reach + 1);
    for (std::size_t y = r0; y < r1; ++y) {
        const int* row = pixels + y * w;
        for (std::size_t c = 0; c < w; ++c)
            near[c] |= static_cast<unsigned char>(static_cast<double>(row[c]) >= ceiling);
    }
}

// One row of the fold where every pixel takes part: pixel c goes into its
// phase bin (weight, weighted value and weighted phase side by side) with
// weight wx[c] wy, and its value into columns[c] (for vertical lines) or
// into the returned row sum. A loop of its own, with nothing to test per
// pixel, so that the compiler keeps the bins' addresses and sums apart.
// The log values are row[c], or with kTable the log table's entry for
// pixels[c] (looked up here, where the loads overlap the bins' additions,
// rather than in a pass of their own).
template <bool kColumns, bool kTable>
double FoldRow(const float* __restrict row, const int* __restrict pixels,
               const float* __restrict table, int low, const double* __restrict wx, double wy,
               float offset, std::uint32_t q, std::uint32_t step, std::size_t w,
               double* __restrict sums, double* __restrict columns) {
    constexpr int kShift = 32 - 11;  // 2^11 = kPhaseBins
    double rowSum = 0.0;
    for (std::size_t c = 0; c < w; ++c, q += step) {
        const float log =
            kTable ? table[static_cast<std::size_t>(static_cast<long long>(pixels[c]) - low)]
                   : row[c];
        const double value = log - offset;
        const double weight = wx[c] * wy;
        double* const bin = sums + 3 * (q >> kShift);
        bin[0] += weight;
        bin[1] += weight * value;
        bin[2] += weight * static_cast<double>(q);
        if (kColumns)
            columns[c] += value;
        else
            rowSum += value;
    }
    return rowSum;
}

// Folds the log image by grid phase. Along the way, sums along every image
// line that runs with the grid (columns for vertical lines, rows for
// horizontal ones) for the search for defective lines; lines whose `keep`
// entry is 0 are left out of the bins.
PhaseBins FoldByPhase(const LogImage& L, double fx, double fy, double offsetIn, bool vertical,
                      const std::vector<float>& keep, std::vector<double>* lineSums, BandTeam& team,
                      double level = 0.0, double ceiling = HUGE_VAL) {
    const std::size_t w = L.width, h = L.height;
    constexpr int kShift = 32 - 11;  // 2^11 = kPhaseBins
    static_assert(kPhaseBins == 2048, "kShift gives the bin");
    std::vector<double> wx(w);
    double sx = 0.0, sy = 0.0;
    for (std::size_t c = 0; c < w; ++c) {
        wx[c] = Hann(c, w) * (vertical ? keep[c] : 1.0f);
        sx += wx[c] * wx[c];
    }
    for (std::size_t r = 0; r < h; ++r) {
        const double wy = Hann(r, h) * (vertical ? 1.0f : keep[r]);
        sy += wy * wy;
    }
    const PhaseSteps steps(fx, fy);
    const float offset = static_cast<float>(offsetIn);
    // A period across the lines, for the pixels near the ceiling.
    const std::size_t reach =
        static_cast<std::size_t>(std::clamp(std::ceil(1.0 / std::hypot(fx, fy)), 2.0, 10.0));
    // Bins (and, for vertical lines, column sums) per chunk of rows, added
    // in chunk order afterwards: the same sums whoever took the chunks. Row
    // sums go straight to their row. Each chunk takes and clears its own
    // part (from its thread's heap, where the last call's parts were, rather
    // than one fresh block that every thread faults in at once).
    const std::size_t chunks = BandTeam::Chunks(h);
    const std::size_t stride = 3 * kPhaseBins + (vertical ? w : 0);
    std::vector<std::unique_ptr<double[]>> parts(chunks);
    lineSums->assign(vertical ? w : h, 0.0);
    const bool weighted = level > 0.0 || ceiling < HUGE_VAL;
    team.Run(h, [&, level, ceiling, weighted, offset, vertical](std::size_t r0, std::size_t r1,
                                                                std::size_t chunk) {
        // Copies: the bins' stores could otherwise alias what they read.
        const double base = L.base;
        const int low = L.low, high = L.high;
        const std::uint32_t step = steps.step;
        const double* const wxs = wx.data();
        parts[chunk].reset(new double[stride]);
        double* const part = parts[chunk].get();
        std::fill(part, part + stride, 0.0);
        // A bin's three sums side by side: one cache line a pixel.
        double* const sums = part;
        double* const columns = vertical ? part + 3 * kPhaseBins : nullptr;
        std::vector<float> scratch(w);
        const std::unique_ptr<unsigned char[]> near(ceiling < HUGE_VAL ? new unsigned char[w]
                                                                       : nullptr);
        const unsigned char* const nearRow = near.get();
        for (std::size_t r = r0; r < r1; ++r) {
            const double wy = Hann(r, h) * (vertical ? 1.0f : keep[r]);
            std::uint32_t q = steps.RowStart(r);
            const int* pixelRow = L.pixels + r * w;
            if (!weighted) {
                const float* logs = L.values ? &L.values[r * w] : nullptr;
                const float* table = L.table.data();
                double rowSum = 0.0;
                if (vertical && logs)
                    FoldRow<true, false>(logs, pixelRow, table, L.low, wxs, wy, offset, q, step, w,
                                         sums, columns);
                else if (vertical)
                    FoldRow<true, true>(logs, pixelRow, table, L.low, wxs, wy, offset, q, step, w,
                                        sums, columns);
                else if (logs)
                    rowSum = FoldRow<false, false>(logs, pixelRow, table, L.low, wxs, wy, offset, q,
                                                   step, w, sums, nullptr);
                else
                    rowSum = FoldRow<false, true>(logs, pixelRow, table, L.low, wxs, wy, offset, q,
                                                  step, w, sums, nullptr);
                if (!vertical) (*lineSums)[r] = rowSum;
                continue;
            }
            const float* row = L.Row(r, scratch.data());
            if (near) NearCeiling(L.pixels, w, h, r, ceiling, vertical, reach, near.get());
            double rowSum = 0.0;
            for (std::size_t c = 0; c < w; ++c, q += step) {
                const std::size_t b = q >> kShift;
                const double value = row[c] - offset;
                double weight = wxs[c] * wy;
                const int pixel = pixelRow[c];
                const double v = static_cast<double>(pixel) - base;
                const bool inside = pixel > low && pixel < high &&
                                    static_cast<double>(pixel) < ceiling &&
                                    (nearRow == nullptr || !nearRow[c]);
                weight *= inside ? (level > 0.0 ? v * v / (v * v + level * level) : 1.0) : 0.0;
                double* const bin = sums + 3 * b;
                bin[0] += weight;
                bin[1] += weight * value;
                bin[2] += weight * static_cast<double>(q);
                if (columns)
                    columns[c] += value;
                else
                    rowSum += value;
            }
            if (!vertical) (*lineSums)[r] = rowSum;
        }
    });
    // The chunks' parts added in chunk order, entry by entry, on the team
    // (the entries split among the workers; each sum's order stays fixed).
    std::unique_ptr<double[]> total(new double[stride]);
    team.Run(stride, [&](std::size_t i0, std::size_t i1, std::size_t) {
        std::fill(&total[i0], &total[i1 - 1] + 1, 0.0);
        for (std::size_t k = 0; k < chunks; ++k) {
            const double* part = parts[k].get();
            for (std::size_t i = i0; i < i1; ++i) total[i] += part[i];
        }
    });
    PhaseBins bins(kPhaseBins);
    for (std::size_t b = 0; b < kPhaseBins; ++b) {
        bins.weight[b] = total[3 * b];
        bins.value[b] = total[3 * b + 1];
    }
    for (std::size_t b = 0; b < kPhaseBins; ++b) bins.phase[b] = total[3 * b + 2] / 4294967296.0;
    if (vertical) std::copy(&total[3 * kPhaseBins], &total[3 * kPhaseBins] + w, lineSums->begin());
    bins.weightSquares = sx * sy;
    return bins;
}

// Defective detector lines along the grid: a line whose mean log value,
// less the fitted grid's mean along it, stands out from its neighbours'
// (a running median of nine) by more than kDefectSpread robust deviations.
// Such a line falls into a few phase bins and would bias them; it is left
// out of a second fold. Returns the number left out; keep[i] = 0 for them.
std::size_t FindDefectiveLines(const std::vector<double>& lineSums, std::size_t along, double fx,
                               double fy, bool vertical, const std::vector<double>& logGain,
                               std::vector<float>* keep) {
    const std::size_t n = lineSums.size();
    std::vector<double> residual(n);
    constexpr std::size_t kSamples = 16;
    for (std::size_t i = 0; i < n; ++i) {
        // The grid's mean along the line from a few points of it.
        double grid = 0.0;
        for (std::size_t j = 0; j < kSamples; ++j) {
            const double t = (static_cast<double>(j) + 0.5) * static_cast<double>(along) / kSamples;
            double phase = vertical ? fx * static_cast<double>(i) + fy * t
                                    : fx * t + fy * static_cast<double>(i);
            phase -= std::floor(phase);
            grid +=
                logGain[std::min(static_cast<std::size_t>(phase * kTableSize), kTableSize - 1)] /
                kSamples;
        }
        residual[i] = lineSums[i] / static_cast<double>(along) - grid;
    }
    std::vector<double> deviation(n), window;
    for (std::size_t i = 0; i < n; ++i) {
        window.clear();
        for (std::size_t j = i < 4 ? 0 : i - 4; j <= std::min(n - 1, i + 4); ++j)
            window.push_back(residual[j]);
        deviation[i] = residual[i] - Median(window);
    }
    std::vector<double> magnitudes(n);
    for (std::size_t i = 0; i < n; ++i) magnitudes[i] = std::fabs(deviation[i]);
    const double spread = 1.4826 * Median(magnitudes);
    keep->assign(n, 1.0f);
    std::size_t left = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(deviation[i]) > std::max(kDefectSpread * spread, kDefectFloor)) {
            (*keep)[i] = 0.0f;
            ++left;
        }
    return left;
}

// Solves the symmetric system a x = b (n x n, row-major) in place by
// Gaussian elimination with partial pivoting; a tiny ridge keeps it regular.
std::vector<double> Solve(std::vector<double> a, std::vector<double> b, std::size_t n) {
    double trace = 0.0;
    for (std::size_t i = 0; i < n; ++i) trace += a[i * n + i];
    for (std::size_t i = 0; i < n; ++i)
        a[i * n + i] += 1e-12 * trace / static_cast<double>(n) + 1e-300;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
        if (pivot != col) {
            for (std::size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[pivot * n + c]);
            std::swap(b[col], b[pivot]);
        }
        const double d = a[col * n + col];
        if (d == 0.0) continue;
        for (std::size_t r = col + 1; r < n; ++r) {
            const double f = a[r * n + col] / d;
            if (f == 0.0) continue;
            for (std::size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
            b[r] -= f * b[col];
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t c = i + 1; c < n; ++c) s -= a[i * n + c] * x[c];
        x[i] = a[i * n + i] != 0.0 ? s / a[i * n + i] : 0.0;
    }
    return x;
}

// The harmonics with a pattern of their own on the lattice, fitted to the
// bins; lines[i].significance is the amplitude over localNoise(fx, fy), the
// noise of such an amplitude from the anatomy's own level around the line.
// Lines folding below kLowestLine are left out: there the anatomy is far
// stronger than a grid line can be (the pixel aperture nulls a harmonic
// exactly where it folds onto zero frequency).
std::vector<GridLine> FitHarmonics(const PhaseBins& bins, double fx, double fy, std::size_t w,
                                   std::size_t h,
                                   const std::function<double(double, double)>& localNoise) {
    std::vector<int> orders;
    std::vector<std::pair<double, double>> folded;
    std::vector<bool> real;  // at Nyquist: the pixels carry no sine part
    // Orders that fold within kMergeBins of a lower one (or of its mirror)
    // are one line on this image: fitted apart they would share it out as a
    // beat that grows towards the edges. The local fit follows their slow
    // difference.
    const double tolX = kMergeBins / static_cast<double>(w),
                 tolY = kMergeBins / static_cast<double>(h);
    for (int k = 1; k <= kMaxOrder; ++k) {
        const double u = Fold(k * fx), v = Fold(k * fy);
        auto same = [&](double a, double b) {
            return std::fabs(Fold(a - u)) < tolX && std::fabs(Fold(b - v)) < tolY;
        };
        bool repeated = std::hypot(u, v) < kLowestLine;
        for (const auto& f : folded)
            repeated = repeated || same(f.first, f.second) || same(-f.first, -f.second);
        if (repeated) continue;
        orders.push_back(k);
        folded.emplace_back(u, v);
        real.push_back(same(-u, -v));
    }
    const std::size_t n = 2 * orders.size() + 1;
    std::vector<double> normal(n * n, 0.0), right(n, 0.0), basis(n);
    for (std::size_t b = 0; b < kPhaseBins; ++b) {
        const double weight = bins.weight[b];
        if (!(weight > 0.0)) continue;
        const double mean = bins.value[b] / weight, phase = bins.phase[b] / weight;
        basis[0] = 1.0;
        for (std::size_t j = 0; j < orders.size(); ++j) {
            const double angle = kTwoPi * orders[j] * phase;
            basis[2 * j + 1] = std::cos(angle);
            // The sine of a line at its own mirror is left out (its
            // coefficient stays 0 under the solver's ridge).
            basis[2 * j + 2] = real[j] ? 0.0 : std::sin(angle);
        }
        for (std::size_t i = 0; i < n; ++i) {
            right[i] += weight * basis[i] * mean;
            for (std::size_t j = i; j < n; ++j) normal[i * n + j] += weight * basis[i] * basis[j];
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) normal[i * n + j] = normal[j * n + i];
    const std::vector<double> x = Solve(normal, right, n);
    std::vector<GridLine> lines;
    for (std::size_t j = 0; j < orders.size(); ++j) {
        GridLine line;
        line.order = orders[j];
        line.fx = folded[j].first;
        line.fy = folded[j].second;
        line.amplitude = std::min(std::hypot(x[2 * j + 1], x[2 * j + 2]), kMaxAmplitude);
        line.phase = std::atan2(x[2 * j + 2], x[2 * j + 1]);
        line.significance = line.amplitude / std::max(localNoise(line.fx, line.fy), 1e-300);
        lines.push_back(line);
    }
    return lines;
}

// The periodogram window's energy, sum of its squared weights.
double WindowEnergy(const Periodogram& p) {
    double sx = 0.0, sy = 0.0;
    for (std::size_t c = 0; c < p.width; ++c) sx += Hann(c, p.width) * Hann(c, p.width);
    for (std::size_t r = 0; r < p.height; ++r) sy += Hann(r, p.height) * Hann(r, p.height);
    return sx * sy;
}

// The anatomy's spectral density of the log image around line (lu, lv), as
// a per-pixel variance: the periodogram's median around it (the median of
// exponentially spread powers is ln 2 x their mean) over the window energy.
double Density(const Periodogram& p, double energy, double lu, double lv) {
    const long long kx = std::llround(lu * static_cast<double>(p.width));
    const long long ky = std::llround(lv * static_cast<double>(p.height));
    std::vector<double> box;
    for (long long dy = -10; dy <= 10; ++dy)
        for (long long dx = -10; dx <= 10; ++dx)
            if (std::max(std::llabs(dx), std::llabs(dy)) > 3) box.push_back(p.At(kx + dx, ky + dy));
    return Median(box) / std::log(2.0) / energy;
}

// The one periodic profile and what its fit decided.
struct ProfileFit {
    std::vector<GridLine> lines;
    std::vector<double> logGain;
    PhaseBins bins{kPhaseBins};
    std::vector<float> keep;    // 0: a defective line left out
    double level = 0.0;         // values weighted by v^2 / (v^2 + level^2); 0: alike
    double ceiling = HUGE_VAL;  // values from here up left out
};

// Folds and fits the profile at (fx, fy); false when the grid is not
// confirmed.
bool FitProfile(const LogImage& L, const Periodogram& p, BandTeam& team, double fx, double fy,
                bool vertical, ProfileFit* out) {
    const std::size_t width = L.width, height = L.height;
    const double energy = WindowEnergy(p);
    auto fit = [&](const PhaseBins& bins, std::vector<GridLine>* lines) {
        double full = 0.0;
        for (std::size_t b = 0; b < kPhaseBins; ++b) full += bins.weight[b];
        // The noise of a line amplitude fitted over the whole Hann-weighted image.
        auto localNoise = [&](double lu, double lv) {
            return 2.0 * std::sqrt(Density(p, energy, lu, lv) * bins.weightSquares) / full;
        };
        lines->clear();
        double strongest = 0.0;
        for (const GridLine& line : FitHarmonics(bins, fx, fy, width, height, localNoise)) {
            strongest = std::max(strongest, line.significance);
            if (line.significance >= kLineSignificance) lines->push_back(line);
        }
        return strongest;
    };
    std::vector<float>& keep = out->keep;
    keep.assign(vertical ? width : height, 1.0f);
    std::vector<double> lineSums;
    out->bins = FoldByPhase(L, fx, fy, p.mean, vertical, keep, &lineSums, team);
    if (fit(out->bins, &out->lines) < kGridSignificance) return false;
    out->logGain = LogGainTable(out->lines);
    const std::size_t defective = FindDefectiveLines(lineSums, vertical ? height : width, fx, fy,
                                                     vertical, out->logGain, &keep);
    // A few lines (not a texture of them) are left out of a second fold.
    const bool leaveOut = defective > 0 && defective <= keep.size() / 16;
    if (!leaveOut) keep.assign(keep.size(), 1.0f);
    // Near the image's floor a grid of modulation m moves a value by less
    // than a count or two, and the logarithm of the rounded values carries a
    // pattern far from the grid's own (twice as deep, or none): values are
    // weighted by v^2 / (v^2 + level^2), level = 1 / m, in the second fold
    // when there are such values; the image's extremes (zero or collimated
    // background, saturation) take no part in it.
    double strongest = 0.0;
    for (const GridLine& line : out->lines) strongest = std::max(strongest, line.amplitude);
    const double level = strongest > 0.0 ? 1.0 / strongest : 0.0;
    const bool lowValues = static_cast<double>(L.low) - L.base < 4.0 * level;
    out->level = lowValues ? level : 0.0;
    // Where the image saturates, a value that the grid's bright phases
    // would lift to the maximum is seen only at its dark ones: every value
    // within reach of the maximum is left out, at every phase (with every
    // pixel within a period of one, NearCeiling).
    out->ceiling = L.saturated
                       ? L.base + (static_cast<double>(L.high) - L.base) * (1.0 - 3.0 * strongest)
                       : HUGE_VAL;
    if (leaveOut || lowValues || L.saturated) {
        out->bins = FoldByPhase(L, fx, fy, p.mean, vertical, keep, &lineSums, team, out->level,
                                out->ceiling);
        if (fit(out->bins, &out->lines) < kGridSignificance) return false;
        out->logGain = LogGainTable(out->lines);
    }
    return true;
}

// The fundamental must carry a line of its own: when every line kept is a
// multiple of order m, the series is that of m times the chosen frequency
// (the same pattern on the lattice, described by fewer harmonics). Returns
// the phase scale (new phase = frac(scale x old phase)); the lines' orders
// and phases and (fx, fy) are rewritten.
int DescribeByFundamental(bool vertical, std::vector<GridLine>* lines, double* fx, double* fy) {
    int common = 0;
    for (const GridLine& line : *lines) common = std::gcd(common, line.order);
    if (common <= 1) return 1;
    int phaseScale = common;
    *fx = Fold(common * *fx);
    *fy = Fold(common * *fy);
    if ((vertical && *fx < 0.0) || (!vertical && *fy < 0.0)) {
        *fx = -*fx;
        *fy = -*fy;
        phaseScale = -common;
        for (GridLine& line : *lines) line.phase = -line.phase;
    }
    if (vertical && *fx < 0.0) *fx = 0.5;
    if (!vertical && *fy < 0.0) *fy = 0.5;
    for (GridLine& line : *lines) line.order /= common;
    return phaseScale;
}

}  // namespace

HarmonicStatus FindGrid(const int* pixels, std::size_t width, std::size_t height, int threads,
                        GridEstimate* estimate) {
    BandTeam team(threads, width * height);
    return FindGrid(pixels, width, height, team, threads, estimate);
}

HarmonicStatus FindGrid(const int* pixels, std::size_t width, std::size_t height, BandTeam& team,
                        int threads, GridEstimate* estimate) {
    if (!pixels || !estimate) return HarmonicStatus::kNullImage;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return HarmonicStatus::kBadSize;
    *estimate = GridEstimate();
    if (width < kMinSide || height < kMinSide) return HarmonicStatus::kOk;

    // 1. - 2. The strongest line and the series it belongs to.
    const LogImage L = MakeLogImage(pixels, width, height, team);
    const Periodogram p = MakePeriodogram(L, team, threads);
    const Line s = StrongestLine(p, team);
    if (s.prominence < kGridProminence) return HarmonicStatus::kOk;
    const Fundamental fundamental = ChooseFundamental(p, s, team);

    // 3. Its frequency refined over the whole image.
    double u = s.u, v = s.v;
    RefineLine(L, team, 0.75 / static_cast<double>(p.width), 0.75 / static_cast<double>(p.height),
               &u, &v);
    double fx = Fold((u + fundamental.mu) / fundamental.order);
    double fy = Fold((v + fundamental.mv) / fundamental.order);
    if ((s.vertical && fx < 0.0) || (!s.vertical && fy < 0.0)) {
        fx = -fx;
        fy = -fy;
    }
    // Exactly at Nyquist the fold keeps -0.5; the same line as +0.5.
    if (s.vertical && fx < 0.0) fx = 0.5;
    if (!s.vertical && fy < 0.0) fy = 0.5;

    // 4. The profile, and its description by the fundamental.
    const bool vertical = s.vertical;
    ProfileFit profile;
    if (!FitProfile(L, p, team, fx, fy, vertical, &profile)) return HarmonicStatus::kOk;
    const int phaseScale = DescribeByFundamental(vertical, &profile.lines, &fx, &fy);
    if (phaseScale != 1) profile.logGain = LogGainTable(profile.lines);

    // Exactly 2 px along the rows or the columns is a detector's even / odd
    // gain pattern (alternating readout or column amplifiers), not an
    // anti-scatter grid: it is reported and left alone.
    const double along = vertical ? fx : fy, acrossShift = vertical ? fy : fx;
    if (along == 0.5 &&
        std::fabs(acrossShift) * static_cast<double>(vertical ? height : width) < 0.5) {
        estimate->evenOddPattern = true;
        return HarmonicStatus::kOk;
    }

    // 5. The estimate: the correction table, then each line's local
    // departures from it.
    GridEstimate& e = *estimate;
    e.found = true;
    e.fx = fx;
    e.fy = fy;
    e.period = 1.0 / std::hypot(fx, fy);
    e.verticalLines = vertical;
    e.tiltDegrees = (vertical ? std::atan(fy / fx) : std::atan(fx / fy)) * 180.0 / kPi;
    e.prominenceDb = 10.0 * std::log10(s.prominence);
    e.base = L.base;
    if (L.saturated) e.clipped = static_cast<double>(L.high);
    e.lines = profile.lines;
    FillCorrection(profile.logGain, profile.bins, phaseScale, &e);
    GlobalFit global;
    global.fx = fx;
    global.fy = fy;
    global.vertical = vertical;
    global.lines = &e.lines;
    global.logGain = &profile.logGain;
    global.keep = &profile.keep;
    global.level = profile.level;
    global.ceiling = profile.ceiling;
    const double energy = WindowEnergy(p);
    global.density = [&](double lu, double lv) { return Density(p, energy, lu, lv); };
    std::vector<std::pair<int, std::complex<double>>> wholes;
    e.fields = FitLocalFields(L, global, team, &wholes);
    if (!wholes.empty()) RebaseOnWholes(wholes, profile.bins, phaseScale, &e);
    // 7. Whether the pattern's amplitude follows the level (a LUT after the
    // grid), against the complete model.
    // Where it does, the level explains what the fields followed of it
    // (smoothed over place, which a level changing from pixel to pixel
    // defeats): they go, and the response is fitted to the table alone.
    FitLevelResponse(L, profile.keep, team, &e);
    if (!e.levelResponse.empty() && !e.fields.empty()) {
        e.fields.clear();
        FitLevelResponse(L, profile.keep, team, &e);
    }
    return HarmonicStatus::kOk;
}

}  // namespace quellmark_harmonic
