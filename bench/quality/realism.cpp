// The realism section of the image-quality benchmark: grids that behave as
// real ones do, laid on the chest (RG1), the extremity (RG3, 41 % collimated
// zero background) and the demo phantom's truth, each effect by itself:
//   scatter        S/P 0.3 .. 4 following the anatomy (more where the
//                  anatomy is dense), so the modulation scales by P/(P+S);
//   drift          the lamella pitch changing across the field, linear or
//                  quadratic, to +-1 % at its edges;
//   jitter         lamella positions as a random walk (AR(1), rho 0.95),
//                  rms up to 0.05 period;
//   width spread   each strip's width off by up to +-10 % (uniform);
//   ramp, banding  the strips' absorption 4 -> 12 % along the lines (heel
//                  effect), or 8 % +-30 % in bands of 300 px;
//   LUTs           log, gamma 0.45 and sigmoid after the grid, requantised
//                  to 12 bits (the truth through the same LUT);
//   motion         the grid moving 0.5 period across its lines during the
//                  exposure;
//   collimation    zero background around a central field.
// Grid-free controls (plain radiographs, a 2 px even/odd column gain of
// +-0.4 %) must come back bit-identical.
//
// Strips are intervals on the across axis, covered exactly over each
// pixel's aperture (the motion as eight shifted apertures).
//
// Measures, each against the truth: fund / harm, the residual of
// (result - truth) summed over +-16 bins around the fundamental and the
// worst of harmonics 2..8 and their aliases (a drifting or jittered line
// spreads), dB re the truth's mean; tile, the worst line of 4 x 4 tiles
// (+-4 of the tile's bins, re the whole truth's mean level); PSNR; MTF
// across the lines at half Nyquist (slanted edge); overshoot increase over
// the truth's, % of the step.
// Targets (harmonic): found (period within 3 %, orientation); fund and harm
// <= -50 dB (width spread: harm <= -45), tile <= -45 (width spread -40);
// ideal and motion: fund <= -60, harm <= -55, tile <= -50; MTF >= 0.98;
// overshoot increase <= 2 %; PSNR >= the peer's, code 10's and the
// input's + 6 dB. Grid-free: bit-identical.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/demo/measure.h"
#include "host/demo/phantom.h"
#include "host/grid_method.h"
#include "host/report.h"
#include "host/sequence.h"
#include "quality_tools.h"

namespace quality {
namespace {

using quellmark_host::Format;

// The defaults describe a plain periodic grid: vertical lines, 2.5 px pitch, 35 % strips absorbing
// 8 %, with the imperfections at neutral values. A case therefore sets just the fields of the
// effect it wants to show.
struct RealGrid {
    double period = 2.5;
    bool verticalLines = true;
    double phase = 0.3;  // pixels
    double stripFraction = 0.35;
    double absorption = 0.08;     // at the start of the lines
    double absorptionEnd = -1.0;  // at their end; below 0: constant
    double banding = 0.0;         // relative, bands of 300 px along the lines
    double drift = 0.0;           // relative pitch change at the field's edges
    bool quadratic = false;       // drift shape
    double jitterRms = 0.0;       // periods
    double widthSpread = 0.0;     // relative, uniform
    double motion = 0.0;          // periods, across the lines
    std::uint32_t seed = 7;
};

enum class Lut { kNone, kLog, kGamma, kSigmoid };
// Selects the targets in Misses. kIdeal has the strictest limits, kWidth relaxes harm and tile,
// and kGridFree skips the grid altogether and demands unchanged pixels.
enum class Kind { kReal, kIdeal, kWidth, kGridFree };

struct RealCase {
    std::string name;
    int source = 0;  // 0 chest, 1 extremity, 2 phantom
    Kind kind = Kind::kReal;
    RealGrid grid;
    bool scatter = false;
    Lut lut = Lut::kNone;
    bool collimate = false;
    bool evenOdd = false;  // grid-free: a 2 px column gain instead
};

// Covered share of each pixel [i, i + 1) on the across axis.
std::vector<double> Coverage(const RealGrid& g, std::size_t across) {
    // Jitter and width errors draw from this one engine in turn, so adding or removing a draw
    // changes the strips that follow. The same seed repeats the same grid within one standard
    // library; the distributions' algorithms may differ between libraries.
    std::mt19937 rng(g.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Strips start before the field and run on past it, so border pixels and the shifted apertures
    // of a moving grid see strips just as inner pixels do.
    const double rho = 0.95, margin = 4.0 + g.motion * g.period;
    const double n = static_cast<double>(across);
    // s runs from -1 to 1 across the field. With period 2.5 and drift 0.01 the linear shape goes
    // from 2.475 to 2.525 px; the quadratic one is 2.525 at both edges and 2.475 in the middle.
    auto pitch = [&](double x) {
        const double s = 2.0 * x / n - 1.0;
        return g.period * (1.0 + g.drift * (g.quadratic ? 2.0 * s * s - 1.0 : s));
    };
    struct Strip {
        double start, end;
    };
    std::vector<Strip> strips;
    // Starting at the full rms puts the walk in its steady state from the first strip, with no
    // quiet stretch at the left or top border.
    double jitter = g.jitterRms * normal(rng);
    for (double x = -margin + g.phase; x < n + margin;) {
        const double p = pitch(x);
        // The jitter displaces the strip from its nominal place x, while x itself advances by the
        // pitch alone. Position errors therefore stay bounded and do not add up into a drift.
        const double start = x + jitter * p,
                     width = g.stripFraction * (1.0 + g.widthSpread * uniform(rng)) * p;
        strips.push_back({start, start + width});
        x += p;
        // The factor sqrt(1 - rho^2), about 0.312, holds the rms constant: 0.95^2 + 0.312^2 = 1.
        // Neighbouring strips stay strongly correlated, as 0.95 of each error carries over.
        jitter = rho * jitter + g.jitterRms * std::sqrt(1.0 - rho * rho) * normal(rng);
    }
    // Jitter can swap neighbouring strips, and the coverage loop below stops at the first strip
    // that starts beyond the aperture, so the starts must be in order.
    std::sort(strips.begin(), strips.end(),
              [](const Strip& a, const Strip& b) { return a.start < b.start; });
    // Motion is averaged over eight equal steps taken at their midpoints. For 0.5 period the
    // offsets run from -0.21875 to +0.21875 period, centred on the still position.
    const int shifts = g.motion > 0.0 ? 8 : 1;
    std::vector<double> cover(across, 0.0);
    // Index of the first strip that can still matter. It moves forward and never back, which keeps
    // the scan close to linear in the field's width.
    std::size_t first = 0;
    for (std::size_t i = 0; i < across; ++i)
        for (int m = 0; m < shifts; ++m) {
            const double shift =
                shifts > 1 ? g.motion * g.period * ((m + 0.5) / shifts - 0.5) : 0.0;
            // The aperture can step back between pixels: with 3.6 px and motion 0.5 it ends pixel
            // i at i + 0.79 and begins the next at i + 0.21. The two-period slack when strips are
            // skipped keeps those still needed.
            const double a = static_cast<double>(i) + shift, b = a + 1.0;
            while (first < strips.size() && strips[first].end < a - 2.0 * g.period) ++first;
            // Sums the exact overlap of strips and aperture. With the default grid a strip spans
            // 1.3 to 2.175, so pixel 1 gets 0.7 and pixel 2 gets 0.175, together the strip's width
            // of 0.875.
            double covered = 0.0;
            for (std::size_t k = first; k < strips.size() && strips[k].start < b; ++k)
                covered += std::max(0.0, std::min(b, strips[k].end) - std::max(a, strips[k].start));
            // Displaced strips may overlap and be counted twice, hence the cap at full cover.
            // Dividing by the number of shifts makes the sum a mean over the exposure.
            cover[i] += std::min(covered, 1.0) / shifts;
        }
    return cover;
}

// The gain of every pixel, about 1 on average along each line.
std::vector<double> Gain(const RealGrid& g, std::size_t w, std::size_t h) {
    // Vertical lines repeat along x, so the across axis has the image's width. The coverage is
    // computed once and shared by all positions along the lines; just the absorption varies there.
    const std::size_t across = g.verticalLines ? w : h, along = g.verticalLines ? h : w;
    const std::vector<double> cover = Coverage(g, across);
    std::vector<double> gain(w * h);
    for (std::size_t a = 0; a < along; ++a) {
        // A ramp reaches absorptionEnd exactly at the last position, because the divisor is along
        // - 1. A ramp thus needs at least two positions along the lines.
        double absorption = g.absorption;
        if (g.absorptionEnd >= 0.0)
            absorption += (g.absorptionEnd - g.absorption) * static_cast<double>(a) /
                          static_cast<double>(along - 1);
        // The banding scales whatever the ramp gave. With 8 % absorption and banding 0.3 it swings
        // between 5.6 and 10.4 % over 300 px.
        absorption *= 1.0 + g.banding * std::sin(2.0 * kPi * static_cast<double>(a) / 300.0);
        // Dividing by the expected transmission keeps the line's level at the truth's, so ramps
        // and bands change the modulation and not the brightness. At 8 % and 0.35 the mean is
        // 0.972: open pixels get 1.029, fully covered ones 0.947.
        const double mean = 1.0 - absorption * g.stripFraction;
        for (std::size_t i = 0; i < across; ++i)
            gain[g.verticalLines ? a * w + i : i * w + a] = (1.0 - absorption * cover[i]) / mean;
    }
    return gain;
}

// Mean over a (2 r + 1)^2 box, clipped at the borders (summed-area table).
std::vector<double> BoxMean(const std::vector<int>& v, std::size_t w, std::size_t h,
                            std::size_t r) {
    // The table has an extra first row and column of zeros, so the sums below need no special case
    // at the top and left borders.
    std::vector<double> sat((w + 1) * (h + 1), 0.0), out(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            sat[(y + 1) * (w + 1) + x + 1] = v[y * w + x] + sat[y * (w + 1) + x + 1] +
                                             sat[(y + 1) * (w + 1) + x] - sat[y * (w + 1) + x];
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // The comparison comes before the subtraction because the indices are unsigned and x -
            // r would wrap round near the border.
            const std::size_t x0 = x > r ? x - r : 0, y0 = y > r ? y - r : 0;
            const std::size_t x1 = std::min(w, x + r + 1), y1 = std::min(h, y + r + 1);
            const double s = sat[y1 * (w + 1) + x1] - sat[y0 * (w + 1) + x1] -
                             sat[y1 * (w + 1) + x0] + sat[y0 * (w + 1) + x0];
            // Divides by the pixels really inside the clipped box. With r = 32 a corner averages
            // 33 x 33 pixels, the interior 65 x 65, so borders are not darkened.
            out[y * w + x] = s / static_cast<double>((x1 - x0) * (y1 - y0));
        }
    return out;
}

// Takes the vector by value because nth_element reorders it. The rank is truncated without
// interpolation: for four values, q = 0.5 gives index 1, the lower middle one. q must lie in 0 ..
// 1; an empty vector gives 0.
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

double ApplyLut(Lut lut, double x) {
    // The grid's gain exceeds 1 between strips, so an input can lie above the truth's brightest
    // value. Clamping keeps it in range and keeps negative arguments away from pow and log1p.
    x = std::clamp(x, 0.0, 1.0);
    switch (lut) {
        case Lut::kLog: return std::log1p(50.0 * x) / std::log(51.0);
        case Lut::kGamma: return std::pow(x, 0.45);
        case Lut::kSigmoid: {
            // The raw sigmoid runs from about 0.015 at 0 to 0.985 at 1. Subtracting s(0) and
            // dividing by the span stretches it to exactly 0 .. 1, as the other curves do.
            auto s = [](double t) { return 1.0 / (1.0 + std::exp(-(t - 0.5) / 0.12)); };
            return (s(x) - s(0.0)) / (s(1.0) - s(0.0));
        }
        case Lut::kNone: break;
    }
    return x;
}

// A case ready to run: truth is what a perfect method would return, input is what the methods get.
// Both hold w x h pixels in row order, and low and high bound the values of the stored range.
struct Scene {
    std::size_t w = 0, h = 0;
    std::vector<int> truth, input;
    int low = 0, high = 65535;
    double fx = 0.0, fy = 0.0;
    bool vertical = true;
    Edge across{}, along{};
};

// The order of the steps matters. Collimation and edges go into the base first, so that they
// belong to the truth; the grid multiplies that base, and the LUT or noise comes last.
Scene MakeScene(const RealCase& c, const Radiograph& chest, const Radiograph& extremity) {
    Scene s;
    std::vector<int> base;
    if (c.source == 2) {
        quellmark_host::PhantomOptions po;
        po.defects = false;
        const quellmark_host::Phantom p = quellmark_host::MakePhantom(po);
        s.w = p.width;
        s.h = p.height;
        base = p.truth;
    } else {
        const Radiograph& r = c.source == 0 ? chest : extremity;
        s.w = r.width;
        s.h = r.height;
        base = r.pixels;
        s.low = r.low;
        s.high = r.high;
    }
    const std::size_t w = s.w, h = s.h;
    // Blanks an eighth of the width at both sides and a tenth of the height at top and bottom. It
    // runs before the median and the scatter levels are taken, which skip zeros, and the grid's
    // gain leaves zeros at zero.
    if (c.collimate)
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (x < w / 8 || x >= w - w / 8 || y < h / 10 || y >= h - h / 10)
                    base[y * w + x] = 0;
    s.vertical = c.grid.verticalLines;
    // The frequency vector points across the lines, so one component is zero: a 2.5 px vertical
    // grid gives (0.4, 0).
    s.fx = s.vertical ? 1.0 / c.grid.period : 0.0;
    s.fy = s.vertical ? 0.0 : 1.0 / c.grid.period;
    // Zero background is left out, or a largely collimated image would pull the median, and with
    // it the contrast of the edges, towards zero.
    std::vector<double> tissue;
    for (int v : base)
        if (v > 0) tissue.push_back(v);
    const double median = Quantile(tissue, 0.5);
    const std::size_t side = std::min<std::size_t>(192, std::min(w, h) / 6);
    // The small tilt shifts the edge by tan 5 degrees, about 0.087 px, from row to row. The pixels
    // thus sample it at many sub-pixel offsets, which the oversampled edge spread needs.
    const double tilt5 = 5.0 * kPi / 180.0;
    // This edge's normal lies 5 degrees from the direction across the lines, where removing a grid
    // is most likely to cost sharpness. The second edge is turned by 90 degrees and serves the
    // overshoot check.
    s.across = {w / 4,        h * 3 / 5,   side, s.vertical ? tilt5 : kPi / 2 + tilt5,
                0.6 * median, 1.2 * median};
    s.along = {w * 3 / 5,    h * 3 / 5,   side, s.vertical ? kPi / 2 + tilt5 : tilt5,
               0.6 * median, 1.2 * median};
    // Grid-free cases are judged by unchanged pixels alone and keep the plain radiograph or
    // phantom.
    if (c.kind != Kind::kGridFree) {
        PaintEdge(base, w, s.across);
        PaintEdge(base, w, s.along);
    }
    std::vector<double> formed(w * h);
    if (c.kind == Kind::kGridFree) {
        // The column is i % w, so odd columns are raised and even ones lowered: a value of 1000
        // becomes 1004 or 996.
        for (std::size_t i = 0; i < w * h; ++i)
            formed[i] = base[i] * (c.evenOdd ? ((i % w) % 2 ? 1.004 : 0.996) : 1.0);
    } else {
        const std::vector<double> gain = Gain(c.grid, w, h);
        // Zero scatter leaves the full modulation in the formula below.
        std::vector<double> sp(w * h, 0.0);
        if (c.scatter) {
            // Scatter is smooth, so it follows a 65 x 65 px mean of the anatomy and not the single
            // pixel.
            const std::vector<double> blurred = BoxMean(base, w, h, 32);
            std::vector<double> levels;
            for (std::size_t i = 0; i < w * h; ++i)
                if (base[i] > 0) levels.push_back(blurred[i]);
            // The 5th and 95th percentiles of the non-zero pixels set the ends of the scale, so a
            // few extreme areas do not stretch it; values beyond them are clamped.
            const double lo = Quantile(levels, 0.05), hi = Quantile(levels, 0.95);
            for (std::size_t i = 0; i < w * h; ++i) {
                const double t = std::clamp((blurred[i] - lo) / std::max(hi - lo, 1e-9), 0.0, 1.0);
                // Geometric interpolation: the darkest areas, t = 0, get S/P 4, the brightest 0.3,
                // and t = 0.5 gives about 1.1.
                sp[i] = 0.3 * std::pow(4.0 / 0.3, 1.0 - t);
            }
        }
        // The base is primary plus scatter, and the grid's pattern acts on the primary share 1 /
        // (1 + S/P). At S/P 4 a gain of 1.029 shrinks to about 1.006; at 0.3 it stays near 1.022.
        for (std::size_t i = 0; i < w * h; ++i)
            formed[i] = base[i] * (1.0 + (gain[i] - 1.0) / (1.0 + sp[i]));
    }
    s.truth = base;
    s.input.resize(w * h);
    if (c.lut != Lut::kNone) {
        // Truth and input must share the offset and span of the truth. Scaling each by its own
        // range would leave a tone difference that the measures would count as residual.
        const auto range = std::minmax_element(base.begin(), base.end());
        const double lo = *range.first,
                     span = std::max(1.0, static_cast<double>(*range.second - *range.first));
        s.low = 0;
        s.high = 4095;
        for (std::size_t i = 0; i < w * h; ++i) {
            s.truth[i] =
                static_cast<int>(std::lround(4095.0 * ApplyLut(c.lut, (base[i] - lo) / span)));
            s.input[i] =
                static_cast<int>(std::lround(4095.0 * ApplyLut(c.lut, (formed[i] - lo) / span)));
        }
        // LUT cases end here, already rounded and inside 0 .. 4095, so the noise and the clamp
        // below do not apply to them.
        return s;
    }
    // The offset gives the noise a different sequence from the one that Coverage draws from the
    // same seed.
    std::mt19937 rng(c.grid.seed + 99);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t i = 0; i < w * h; ++i) {
        // The standard deviation is the square root of the value, for example 100 at 10000. The
        // noise goes into the input and not into the truth, so it limits the PSNR of the phantom
        // cases even for perfect grid removal.
        double v = formed[i];
        // The phantom's quantum noise, one count per photon.
        if (c.source == 2) v += std::sqrt(std::max(v, 0.0)) * noise(rng);
        s.input[i] = static_cast<int>(
            std::lround(std::clamp(v, static_cast<double>(s.low), static_cast<double>(s.high))));
    }
    return s;
}

// Measure fills the dB values, MTF and overshoot; RunRealism fills the rest. For grid-free cases
// the quality measures stay at 0 and are not printed.
struct Score {
    std::string method;
    bool found = false;
    double period = 0.0;
    std::string orientation;
    double fund = 0.0, harm = 0.0, tile = 0.0, psnr = 0.0, mtf = 0.0, overshoot = 0.0;
    std::size_t changed = 0;
    int maxChange = 0;
    double seconds = 0.0;
};

// Adds the power in a square of 2 reach + 1 bins around (u, v), so a line smeared by drift is
// still caught. The root is an amplitude, hence the factor 20: a thousandth of the reference is
// -60 dB. The floor avoids the logarithm of zero, and Spectrum::At wraps bins beyond the border.
double BandDb(const Spectrum& s, double u, double v, long long reach, double reference) {
    const long long cx = std::llround(u * static_cast<double>(s.width)),
                    cy = std::llround(v * static_cast<double>(s.height));
    double e = 0.0;
    for (long long dy = -reach; dy <= reach; ++dy)
        for (long long dx = -reach; dx <= reach; ++dx) e += s.At(cx + dx, cy + dy);
    return 20.0 * std::log10(std::max(std::sqrt(e), 1e-30) / reference);
}

void Measure(Score& r, const std::vector<int>& out, const Scene& s) {
    const std::size_t w = s.w, h = s.h;
    double truthSum = 0.0;
    std::vector<double> diff(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
        truthSum += s.truth[i];
        diff[i] = static_cast<double>(out[i]) - s.truth[i];
    }
    const Spectrum ds = PowerSpectrum(diff, w, h);
    // The lines come from the scene's true frequency, not from what a method reports, so a method
    // that missed the grid is still measured in the right place.
    const Lines lines = GridLines(s.fx, s.fy, w, h);
    r.fund = BandDb(ds, lines.positions[0].first, lines.positions[0].second, 16, truthSum);
    // Minus infinity lets the first harmonic replace it whatever its level; it remains if there
    // are no harmonics to measure.
    r.harm = -HUGE_VAL;
    for (std::size_t i = 1; i < lines.positions.size(); ++i)
        r.harm = std::max(
            r.harm, BandDb(ds, lines.positions[i].first, lines.positions[i].second, 16, truthSum));
    // Tiles: the reference is the whole truth's mean over a tile's pixels,
    // so a dark or collimated tile is not magnified.
    const std::size_t tw = w / 4, th = h / 4;
    // The reference must grow with the number of pixels transformed, as the spectrum's amplitude
    // does; hence the mean times the tile's pixel count.
    const double tileReference =
        truthSum / static_cast<double>(w * h) * static_cast<double>(tw * th);
    // A tile has a quarter of the bins per axis, so the lines are listed anew for its size. Its
    // reach of 4 bins covers about the same frequency width as 16 bins of the whole image.
    const Lines tileLines = GridLines(s.fx, s.fy, tw, th);
    r.tile = -HUGE_VAL;
    for (std::size_t ty = 0; ty < 4; ++ty)
        for (std::size_t tx = 0; tx < 4; ++tx) {
            std::vector<double> part(tw * th);
            for (std::size_t y = 0; y < th; ++y)
                for (std::size_t x = 0; x < tw; ++x)
                    part[y * tw + x] = diff[(ty * th + y) * w + tx * tw + x];
            const Spectrum ts = PowerSpectrum(part, tw, th);
            for (const auto& p : tileLines.positions)
                r.tile = std::max(r.tile, BandDb(ts, p.first, p.second, 4, tileReference));
        }
    r.psnr = quellmark_host::PsnrDb({out.data(), w, h}, {s.truth.data(), w, h});
    // The truth's edges go through the same measurement, so the blur from pixels and edge painting
    // cancels in the ratio. An MTF of 1 means no loss against the truth.
    const EdgeMeasure ta = MeasureEdge(s.truth, w, s.across), tl = MeasureEdge(s.truth, w, s.along);
    const EdgeMeasure ma = MeasureEdge(out, w, s.across), ml = MeasureEdge(out, w, s.along);
    r.mtf = ma.mtf[1] / ta.mtf[1];
    // The larger increase of the two directions counts, so ringing along the lines cannot hide
    // behind a good result across them.
    r.overshoot = std::max(ma.overshoot - ta.overshoot, ml.overshoot - tl.overshoot);
}

std::vector<RealCase> Cases() {
    std::vector<RealCase> cases;
    // The returned pointer is for setting an extra flag in the same statement. The next call may
    // reallocate the vector and leave the pointer dangling, so it must not be kept.
    auto add = [&](const std::string& name, int source, Kind kind, RealGrid g) {
        RealCase c;
        c.name = name;
        c.source = source;
        c.kind = kind;
        c.grid = g;
        cases.push_back(c);
        return &cases.back();
    };
    RealGrid g;
    add("RG1 scatter S/P 0.3-4, 2.5 px", 0, Kind::kReal, g)->scatter = true;
    // Resetting to the defaults keeps the previous case's effect out of the next one; each effect
    // is to be seen by itself.
    g = {};
    g.period = 3.6;
    g.drift = 0.01;
    add("RG1 drift linear +-1 %, 3.6 px", 0, Kind::kReal, g);
    g = {};
    g.period = 2.5;
    g.drift = 0.01;
    g.quadratic = true;
    g.verticalLines = false;
    add("RG1 drift quadratic +-1 %, 2.5 px horizontal", 0, Kind::kReal, g);
    g = {};
    g.period = 2.5;
    g.drift = 0.003;
    g.verticalLines = false;
    add("phantom drift +-0.3 %, 2.5 px horizontal", 2, Kind::kReal, g);
    g = {};
    g.period = 3.1;
    g.jitterRms = 0.05;
    add("RG3 lamella random walk 0.05 rms, 3.1 px", 1, Kind::kReal, g);
    g = {};
    g.period = 3.2;
    g.widthSpread = 0.10;
    add("RG1 strip width +-10 %, 3.2 px", 0, Kind::kWidth, g);
    g = {};
    g.absorption = 0.04;
    g.absorptionEnd = 0.12;
    add("RG1 modulation ramp 4-12 %, 2.5 px", 0, Kind::kReal, g);
    g = {};
    g.period = 2.8;
    g.banding = 0.3;
    g.verticalLines = false;
    add("RG1 banding +-30 %, 2.8 px horizontal", 0, Kind::kReal, g);
    g = {};
    add("RG1 log LUT after the grid, 2.5 px", 0, Kind::kReal, g)->lut = Lut::kLog;
    add("RG1 gamma 0.45 LUT after the grid, 2.5 px", 0, Kind::kReal, g)->lut = Lut::kGamma;
    add("RG1 sigmoid LUT after the grid, 2.5 px", 0, Kind::kReal, g)->lut = Lut::kSigmoid;
    g = {};
    g.period = 3.6;
    // The moving grid is blurred but stays strictly periodic, so it is held to the ideal grid's
    // targets.
    g.motion = 0.5;
    add("RG1 motion blur 0.5 period, 3.6 px", 0, Kind::kIdeal, g);
    g = {};
    g.period = 2.5;
    add("RG1 collimated, 2.5 px", 0, Kind::kReal, g)->collimate = true;
    g = {};
    g.period = 2.8;
    add("RG3 ideal grid, 2.8 px", 1, Kind::kIdeal, g);
    // Without a grid, the seed is the one field here that still acts on the image, through the
    // phantom's noise.
    g = {};
    add("RG1 grid-free", 0, Kind::kGridFree, g);
    add("RG3 grid-free", 1, Kind::kGridFree, g);
    add("RG1 2 px even/odd gain +-0.4 %", 0, Kind::kGridFree, g)->evenOdd = true;
    add("phantom 2 px even/odd gain +-0.4 %", 2, Kind::kGridFree, g)->evenOdd = true;
    return cases;
}

// Expects the scores in RunRealism's order: input, harmonic, notch peer, library. Just the
// harmonic method is judged; the others set the PSNR it has to reach. An empty result means the
// case passed.
std::vector<std::string> Misses(const RealCase& c, const Scene& s, const std::vector<Score>& r) {
    const Score& hm = r[1];
    std::vector<std::string> misses;
    if (c.kind == Kind::kGridFree) {
        if (hm.changed) misses.push_back("changed");
        return misses;
    }
    const double truePeriod = c.grid.period;
    // For a 2.5 px grid the accepted periods are 2.425 to 2.575 px. The orientation is compared as
    // text and must match exactly.
    if (!hm.found || std::fabs(hm.period - truePeriod) > 0.03 * truePeriod ||
        hm.orientation != (s.vertical ? "vertical" : "horizontal"))
        misses.push_back("finding");
    const bool ideal = c.kind == Kind::kIdeal, width = c.kind == Kind::kWidth;
    if (hm.fund > (ideal ? -60.0 : -50.0)) misses.push_back("fund");
    if (hm.harm > (ideal ? -55.0 : width ? -45.0 : -50.0)) misses.push_back("harm");
    if (hm.tile > (ideal ? -50.0 : width ? -40.0 : -45.0)) misses.push_back("tile");
    if (hm.mtf < 0.98) misses.push_back("MTF");
    if (hm.overshoot > 0.02) misses.push_back("overshoot");
    if (hm.psnr < r[2].psnr || hm.psnr < r[3].psnr || hm.psnr < r[0].psnr + 6.0)
        misses.push_back("PSNR");
    return misses;
}

}  // namespace

int RunRealism(const Radiograph& chest, const Radiograph& extremity, const std::string& only,
               const std::string& cropDir, std::string* table) {
    *table +=
        "Realism section\n\n| case | method | found | fund dB | harm dB | tile dB | PSNR dB | MTF "
        "across .5 | "
        "overshoot +% | changed px |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- "
        "|\n";
    // Keeps whole copies of the scene and the outputs, since the crops are drawn after the loop,
    // when the case's own data is gone.
    struct Worst {
        double tile;
        std::string name;
        Scene scene;
        std::vector<std::vector<int>> outputs;
    };
    std::vector<Worst> worst;
    int failures = 0, run = 0;
    for (const RealCase& c : Cases()) {
        // The filter is a plain, case-sensitive substring of the case name. If it matches nothing,
        // no case runs and the function returns 0.
        if (!only.empty() && c.name.find(only) == std::string::npos) continue;
        ++run;
        const Scene s = MakeScene(c, chest, extremity);
        // Setting the variable to anything, even an empty value, turns on the extra output, which
        // goes to stderr and stays out of the table.
        if (std::getenv("QUALITY_VERBOSE")) {
            const std::vector<double> all(s.truth.begin(), s.truth.end());
            std::size_t top = 0, low = 0, zero = 0;
            for (int v : s.truth) {
                top += v >= s.high - 30;
                low += v > 0 && v < 50;
                zero += v == 0;
            }
            std::fprintf(
                stderr, "  truth: %.1f %% within 30 of the top, %.1f %% in 1 .. 49, %.1f %% zero\n",
                100.0 * top / all.size(), 100.0 * low / all.size(), 100.0 * zero / all.size());
            std::fprintf(
                stderr,
                "  truth quantiles 0 / 1 / 10 / 50 / 90 / 100 %%: %.0f %.0f %.0f %.0f %.0f %.0f\n",
                Quantile(all, 0.0), Quantile(all, 0.01), Quantile(all, 0.1), Quantile(all, 0.5),
                Quantile(all, 0.9), Quantile(all, 1.0));
        }
        std::vector<Score> scores(4);
        std::vector<std::vector<int>> outputs(4);
        scores[0].method = "input";
        outputs[0] = s.input;
        {
            Score& r = scores[1];
            r.method = "harmonic";
            // RunHarmonic gets a pointer to this copy and its result is read back from the same
            // buffer, so the scene's input stays intact for the comparisons below.
            outputs[1] = s.input;
            const quellmark_host::HarmonicReport report =
                quellmark_host::RunHarmonic(outputs[1].data(), s.w, s.h, 16, false);
            if (std::getenv("QUALITY_VERBOSE"))
                std::fputs(DescribeHarmonic(report, "  ").c_str(), stderr);
            if (std::getenv("QUALITY_VERBOSE")) {
                std::size_t moved = 0;
                int most = 0;
                // Counts zero pixels, such as collimated background, that the method lifted above
                // or below zero.
                for (std::size_t i = 0; i < s.w * s.h; ++i)
                    if (s.input[i] == 0 && outputs[1][i] != 0) {
                        ++moved;
                        most = std::max(most, outputs[1][i]);
                    }
                std::fprintf(stderr, "  zero inputs changed: %zu (max %d)\n", moved, most);
            }
            r.found = report.found;
            r.period = report.period;
            r.orientation = report.orientation;
            r.seconds = report.seconds;
        }
        // The peers need a grid to remove, so grid-free cases leave slots 2 and 3 empty, and
        // Misses does not read them there.
        if (c.kind != Kind::kGridFree) {
            scores[2].method = "notch peer";
            outputs[2] = NotchPeer(s.input, s.w, s.h, s.fx, s.fy, s.low, s.high);
            scores[2].found = true;
            scores[2].period = c.grid.period;
            scores[2].orientation = "(told)";
            scores[3].method = "library 10";
            outputs[3] = s.input;
            const quellmark_host::SequenceRun seq =
                quellmark_host::RunSequence(outputs[3], s.w, s.h, "", 1, {10});
            for (const quellmark_host::LevelRun& lr : seq.levels)
                if (lr.notch == quellmark_host::NotchOutcome::kDetected) {
                    scores[3].found = lr.peak.found;
                    scores[3].period = lr.peak.period;
                    scores[3].orientation = lr.peak.orientation;
                }
        }
        // Slots beyond this count hold empty outputs in grid-free cases and must not be compared
        // or printed.
        const std::size_t methods = c.kind == Kind::kGridFree ? 2 : 4;
        for (std::size_t m = 0; m < methods; ++m) {
            Score& r = scores[m];
            // Changes are counted against the input, not the truth, so the input's own row always
            // scores 0.
            for (std::size_t i = 0; i < s.w * s.h; ++i)
                if (outputs[m][i] != s.input[i]) {
                    ++r.changed;
                    r.maxChange = std::max(r.maxChange, std::abs(outputs[m][i] - s.input[i]));
                }
            if (c.kind != Kind::kGridFree) Measure(r, outputs[m], s);
        }
        const std::vector<std::string> misses = Misses(c, s, scores);
        // Adds one per failing case, however many targets it misses.
        failures += !misses.empty();
        for (std::size_t m = 0; m < methods; ++m) {
            const Score& r = scores[m];
            const std::string found = m == 0 ? ""
                                      : r.found
                                          ? Format("%.3f px %s", r.period, r.orientation.c_str())
                                          : "no";
            if (c.kind == Kind::kGridFree) {
                // The input's row would say nothing here, so just the harmonic row is written,
                // with the measure columns left blank to keep the table's shape.
                if (m == 0) continue;
                *table += Format("| %s | %s | %s | | | | | | | %zu (max %d) |\n", c.name.c_str(),
                                 r.method.c_str(), found.c_str(), r.changed, r.maxChange);
                continue;
            }
            *table += Format("| %s | %s | %s | %.1f | %.1f | %.1f | %.2f | %.3f | %+.2f | |\n",
                             m == 0 ? c.name.c_str() : "", r.method.c_str(), found.c_str(), r.fund,
                             r.harm, r.tile, r.psnr, r.mtf, 100.0 * r.overshoot);
        }
        std::string missText;
        for (const std::string& m : misses) missText += m + " ";
        std::fprintf(stderr, "%-48s harmonic %s (%.2f s)\n", c.name.c_str(),
                     misses.empty() ? "meets every target" : ("misses: " + missText).c_str(),
                     scores[1].seconds);
        // The three worst (by the harmonic method's worst tile) are drawn.
        if (!cropDir.empty() && c.kind != Kind::kGridFree) {
            // The list is sorted with the highest residual first and cut back to three after each
            // case, so at most four sets of images are held at once.
            worst.push_back({scores[1].tile, c.name, s, outputs});
            std::sort(worst.begin(), worst.end(),
                      [](const Worst& a, const Worst& b) { return a.tile > b.tile; });
            if (worst.size() > 3) worst.pop_back();
        }
    }
    for (std::size_t k = 0; k < worst.size(); ++k) {
        const Worst& x = worst[k];
        const std::string path = Format("%s/realism_worst_%zu.png", cropDir.c_str(), k + 1);
        // The outputs are passed as library, peer, harmonic, the reverse of their slot order,
        // because WriteCrops takes them that way. They share one type, so a swap would compile and
        // mislabel the sheet.
        WriteCrops(path, x.scene.w, x.scene.h, x.scene.truth, x.scene.input, x.outputs[3],
                   x.outputs[2], x.outputs[1], x.scene.across);
        *table +=
            Format("\n%s: %s (harmonic worst tile %.1f dB)", path.c_str(), x.name.c_str(), x.tile);
    }
    *table += "\n";
    std::fprintf(stderr, "realism: %d of %d cases miss a target\n", failures, run);
    return failures;
}

}  // namespace quality
