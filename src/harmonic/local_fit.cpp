// The local fit: how each line of the series departs, place by place, from
// the one periodic profile of the global fit. Real grids are not one
// profile: the pitch drifts across the field and the lamellae wander (the
// line's local phase moves), scatter, the heel effect, banding and a
// detector's LUT scale the modulation (its local amplitude moves). Each
// line's complex amplitude is therefore allowed to vary slowly over the
// image, estimated against what the global fit leaves.
//
// 1. One pass over the log image less the global profile: per block of
//    kAcrossStep x kAlongStep pixels (across x along the lines) the sums of a
//    local least-squares fit of a mean and the line's cosine and sine at the
//    refined frequency (the line's complex demodulation, brought back at low
//    resolution), for every line at once. Pixels at the image's extremes
//    (collimated or zero background, saturation), below the dark floor or on
//    a defective line take no part; blocks crossed by a sharp edge (the
//    gradient across the lines far above the image's typical one) are
//    down-weighted, since an edge puts its own content at every frequency.
// 2. The block sums smoothed with Gaussians over the nodes (normalised
//    convolution: a locally weighted fit), at 3 x 3 scales across and along
//    the lines. The scale is chosen per line from the data: the coarsest
//    scale that agrees with every finer one within the finer one's noise
//    (the anatomy's own spectral density at the line, per pixel), so that a
//    drifting or jittered line gets short windows and a steady one long
//    ones.
// 3. Only what stands above the anatomy is kept: a line whose departure is
//    not clearly above its noise keeps the global fit alone (where the grid
//    is exactly periodic that is the better estimate), and each node's
//    departure is shrunk by its own signal-to-noise ratio (Wiener).
// 4. Amplitudes are bounded, and lines at Nyquist (where the pixels carry
//    no sine part) get a real departure only.
// 5. The safety net: at every node the line's amplitude in the input is
//    measured; where removing the model would leave more of the line than
//    was there (significantly, against the noise), the removal there is
//    scaled back to what lowers it, down to none.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "harmonic/local_fit.h"

namespace quellmark_harmonic {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// Node spacing, pixels, across and along the lines.
constexpr std::size_t kAcrossStep = 8;
constexpr std::size_t kAlongStep = 32;
// Gaussian widths (sigma, nodes) tried across and along the lines.
constexpr double kScales[3] = {1.0, 2.0, 4.0};
constexpr std::size_t kScaleCount = 3;
// The scale the safety net measures the input's line at.
constexpr std::size_t kSafetyScale = 1;
// A coarser scale is taken while it departs from a finer one by less than
// this many times the finer one's noise power.
constexpr double kAgreement = 1.5;
// A line's departure is kept when its power stands this far above its noise.
constexpr double kFieldSignificance = 3.0;
// A line within this of Nyquist (cycles per pixel) is fitted as real.
constexpr double kNyquistBand = 0.02;
// Largest relative modulation of one line.
constexpr double kMaxAmplitude = 0.5;
// A block whose mean squared gradient across the lines stands this many times
// above the blocks' median holds a sharp edge.
constexpr double kEdgeRatio = 9.0;
constexpr std::size_t kSineTable = 4096;  // 2^12 entries over one cycle
constexpr int kSineShift = 32 - 12;

// Sums of one line's local fit, per block or node.
enum Sum : std::size_t { kW, kL, kC, kS, kCC, kSS, kCS, kLC, kLS, kW2, kSums };

struct Lattice {
    std::size_t columns = 0, rows = 0, stepX = 0, stepY = 0;
    std::size_t Nodes() const { return columns * rows; }
};

std::vector<double> Kernel(double sigma) {
    const std::size_t reach = static_cast<std::size_t>(std::ceil(3.0 * sigma));
    std::vector<double> k(2 * reach + 1);
    for (std::size_t i = 0; i < k.size(); ++i) {
        const double d = static_cast<double>(i) - static_cast<double>(reach);
        k[i] = std::exp(-0.5 * d * d / (sigma * sigma));
    }
    return k;
}

// Separable smoothing of `sums` (kSums per node) along x (alongX) or y; sums
// outside the lattice are zero. kW2 is smoothed with the squared kernel, so
// that it stays the sum of the squared weights.
void Smooth(const std::vector<double>& in, std::vector<double>& out, const Lattice& g, double sigma, bool alongX) {
    const std::vector<double> k = Kernel(sigma);
    std::vector<double> k2(k.size());
    for (std::size_t i = 0; i < k.size(); ++i) k2[i] = k[i] * k[i];
    const long long reach = static_cast<long long>(k.size() / 2);
    const long long n = static_cast<long long>(alongX ? g.columns : g.rows);
    out.assign(in.size(), 0.0);
    for (std::size_t j = 0; j < g.rows; ++j)
        for (std::size_t i = 0; i < g.columns; ++i) {
            double* o = &out[(j * g.columns + i) * kSums];
            const long long at = static_cast<long long>(alongX ? i : j);
            for (long long d = -reach; d <= reach; ++d) {
                const long long m = at + d;
                if (m < 0 || m >= n) continue;
                const std::size_t node = alongX ? j * g.columns + static_cast<std::size_t>(m)
                                                : static_cast<std::size_t>(m) * g.columns + i;
                const double* s = &in[node * kSums];
                const double weight = k[static_cast<std::size_t>(d + reach)];
                for (std::size_t q = 0; q < kW2; ++q) o[q] += weight * s[q];
                o[kW2] += k2[static_cast<std::size_t>(d + reach)] * s[kW2];
            }
        }
}

// The local fit at one node: the departure and its noise power.
void SolveNode(const double* s, bool real, double density, double wFloor, std::complex<double>* departure,
               double* noise) {
    *departure = 0.0;
    *noise = HUGE_VAL;
    const double w = s[kW];
    if (!(w > wFloor)) return;
    if (real) {
        const double det = w * (s[kCC] + 1e-6 * w) - s[kC] * s[kC];
        if (!(det > 1e-12 * w * w)) return;
        *departure = (w * s[kLC] - s[kC] * s[kL]) / det;
        *noise = 2.0 * density * s[kW2] / (w * w);
        return;
    }
    // [w c s; c cc cs; s cs ss] (mean a b) = (l lc ls), a small ridge for
    // the blocks where cosine and sine nearly coincide.
    const double a00 = w, a01 = s[kC], a02 = s[kS];
    const double a11 = s[kCC] + 1e-6 * w, a12 = s[kCS], a22 = s[kSS] + 1e-6 * w;
    const double c00 = a11 * a22 - a12 * a12, c01 = a02 * a12 - a01 * a22, c02 = a01 * a12 - a02 * a11;
    const double det = a00 * c00 + a01 * c01 + a02 * c02;
    if (!(std::fabs(det) > 1e-12 * w * w * w)) return;
    const double c11 = a00 * a22 - a02 * a02, c12 = a01 * a02 - a00 * a12, c22 = a00 * a11 - a01 * a01;
    const double a = (c01 * s[kL] + c11 * s[kLC] + c12 * s[kLS]) / det;
    const double b = (c02 * s[kL] + c12 * s[kLC] + c22 * s[kLS]) / det;
    // a cos + b sin = Re((a - i b) e^(i theta)).
    *departure = std::complex<double>(a, -b);
    *noise = 4.0 * density * s[kW2] / (w * w);
}

// Mean power of a field over the (2 kNearby + 1)^2 nodes around each.
std::vector<double> NearbyPower(const std::complex<double>* field, const Lattice& g) {
    constexpr std::size_t kNearby = 2;
    std::vector<double> out(g.Nodes(), 0.0);
    for (std::size_t j = 0; j < g.rows; ++j)
        for (std::size_t i = 0; i < g.columns; ++i) {
            double total = 0.0, count = 0.0;
            for (std::size_t y = j > kNearby ? j - kNearby : 0; y <= std::min(g.rows - 1, j + kNearby); ++y)
                for (std::size_t x = i > kNearby ? i - kNearby : 0; x <= std::min(g.columns - 1, i + kNearby); ++x) {
                    total += std::norm(field[y * g.columns + x]);
                    count += 1.0;
                }
            out[j * g.columns + i] = total / count;
        }
    return out;
}

}  // namespace

std::vector<LineField> FitLocalFields(const LogImage& L, const GlobalFit& fit, BandTeam& team) {
    const std::size_t w = L.width, h = L.height;
    const std::vector<GridLine>& lines = *fit.lines;
    const std::size_t n = lines.size();
    if (n == 0) return {};
    Lattice g;
    g.stepX = fit.vertical ? kAcrossStep : kAlongStep;
    g.stepY = fit.vertical ? kAlongStep : kAcrossStep;
    g.columns = (w + g.stepX - 1) / g.stepX;
    g.rows = (h + g.stepY - 1) / g.stepY;
    if (g.columns < 2 || g.rows < 2) return {};
    const std::size_t nodes = g.Nodes();

    std::vector<float> cosine(kSineTable), sine(kSineTable);
    for (std::size_t i = 0; i < kSineTable; ++i) {
        cosine[i] = static_cast<float>(std::cos(kTwoPi * static_cast<double>(i) / kSineTable));
        sine[i] = static_cast<float>(std::sin(kTwoPi * static_cast<double>(i) / kSineTable));
    }
    std::vector<bool> real(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double across = fit.vertical ? lines[k].fx : lines[k].fy;
        real[k] = 0.5 - std::fabs(across) < kNyquistBand;
    }
    const PhaseSteps steps(fit.fx, fit.fy);
    const std::vector<double>& logGain = *fit.logGain;
    const std::vector<float>& keep = *fit.keep;

    // 1. Block sums: per line kSums, and per block its squared gradient.
    // Lines 0 .. n - 1, then two null partners of each: the same
    // demodulation m / kAcrossStep cycles per pixel below and above the line
    // across the lines (a multiple of a block's own cycle, so the block's sum
    // cancels the line itself), off every other line. What they measure is
    // the anatomy's own level about the line there, structures that run with
    // the lines included; their geometric mean stands for it at the line.
    const std::size_t fitted = 3 * n;
    std::vector<double> sums(fitted * nodes * kSums, 0.0);
    std::vector<std::uint32_t> nullShift(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double u = fit.vertical ? lines[k].fx : lines[k].fy;
        auto clear = [&](double f) {
            f -= std::floor(f + 0.5);
            if (std::fabs(f) < 0.03) return false;
            for (const GridLine& other : lines) {
                const double o = fit.vertical ? other.fx : other.fy;
                for (double sign : {-1.0, 1.0}) {
                    double d = f - sign * o;
                    d -= std::floor(d + 0.5);
                    if (std::fabs(d) < 0.03) return false;
                }
            }
            return true;
        };
        int m = 1;
        while (m < 3 && !(clear(u - m / static_cast<double>(kAcrossStep)) && clear(u + m / static_cast<double>(kAcrossStep)))) ++m;
        nullShift[k] = static_cast<std::uint32_t>(4294967296.0 * m / static_cast<double>(kAcrossStep));
    }
    std::vector<double> gradient(nodes, 0.0), counted(nodes, 0.0);
    // Each chunk takes whole node rows (those j with 16 j in its range), so
    // no two chunks write the same node.
    constexpr std::size_t kSpread = 16;
    team.Run(g.rows * kSpread, [&](std::size_t v0, std::size_t v1, std::size_t) {
        const std::size_t j0 = (v0 + kSpread - 1) / kSpread, j1 = (v1 + kSpread - 1) / kSpread;
        if (j0 >= j1) return;
        std::vector<float> scratch(w), residual(3 * w);
        std::vector<float> valid(3 * w);
        // Row r of the log image less the global profile, and its validity.
        auto residualRow = [&](std::size_t r, float* out, float* ok) {
            const float* row = L.Row(r, scratch.data());
            const int* pixels = L.pixels + r * w;
            std::uint32_t q = steps.RowStart(r);
            const float lineKeep = fit.vertical ? 1.0f : keep[r];
            for (std::size_t c = 0; c < w; ++c, q += steps.step) {
                out[c] = row[c] - static_cast<float>(logGain[q >> (32 - 13)]);
                const int p = pixels[c];
                const bool inside = p > L.low && p < L.high && static_cast<double>(p) - L.base > L.floor;
                ok[c] = inside ? lineKeep * (fit.vertical ? keep[c] : 1.0f) : 0.0f;
            }
        };
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t r0 = j * g.stepY, r1 = std::min(h, r0 + g.stepY);
            for (std::size_t r = r0; r < r1; ++r) {
                // Rows r - 1, r, r + 1 (clamped): the gradient across
                // horizontal lines needs the neighbours.
                float* mid = &residual[w];
                float* midOk = &valid[w];
                residualRow(r, mid, midOk);
                const float *up = mid, *down = mid, *upOk = midOk, *downOk = midOk;
                if (!fit.vertical) {
                    if (r > 0) {
                        residualRow(r - 1, &residual[0], &valid[0]);
                        up = &residual[0];
                        upOk = &valid[0];
                    }
                    if (r + 1 < h) {
                        residualRow(r + 1, &residual[2 * w], &valid[2 * w]);
                        down = &residual[2 * w];
                        downOk = &valid[2 * w];
                    }
                }
                const std::uint32_t start = steps.RowStart(r);
                for (std::size_t i = 0; i < g.columns; ++i) {
                    const std::size_t c0 = i * g.stepX, c1 = std::min(w, c0 + g.stepX);
                    const std::size_t node = j * g.columns + i;
                    double grad = 0.0, count = 0.0;
                    for (std::size_t c = c0; c < c1; ++c) {
                        if (midOk[c] == 0.0f) continue;
                        double d = 0.0;
                        bool both = false;
                        if (fit.vertical) {
                            if (c > 0 && c + 1 < w && midOk[c - 1] > 0.0f && midOk[c + 1] > 0.0f) {
                                d = 0.5 * (mid[c + 1] - mid[c - 1]);
                                both = true;
                            }
                        } else if (upOk[c] > 0.0f && downOk[c] > 0.0f && up != mid && down != mid) {
                            d = 0.5 * (down[c] - up[c]);
                            both = true;
                        }
                        if (both) {
                            grad += d * d;
                            count += 1.0;
                        }
                    }
                    gradient[node] += grad;
                    counted[node] += count;
                    for (std::size_t k = 0; k < fitted; ++k) {
                        const std::uint32_t order = static_cast<std::uint32_t>(lines[k % n].order);
                        std::uint32_t q = (start + static_cast<std::uint32_t>(c0) * steps.step) * order;
                        std::uint32_t stepK = steps.step * order;
                        if (k >= n) {
                            // Below the line (k < 2 n) or above it, across.
                            const std::uint32_t shift = k < 2 * n ? 0u - nullShift[k % n] : nullShift[k % n];
                            if (fit.vertical) {
                                q += shift * static_cast<std::uint32_t>(c0);
                                stepK += shift;
                            } else {
                                q += shift * static_cast<std::uint32_t>(r);
                            }
                        }
                        double sw = 0, sl = 0, sc = 0, ss = 0, scc = 0, sss = 0, scs = 0, slc = 0, sls = 0;
                        for (std::size_t c = c0; c < c1; ++c, q += stepK) {
                            const double vw = midOk[c];
                            if (vw == 0.0) continue;
                            const double co = cosine[q >> kSineShift], si = sine[q >> kSineShift], l = mid[c];
                            sw += vw;
                            sl += vw * l;
                            sc += vw * co;
                            ss += vw * si;
                            scc += vw * co * co;
                            sss += vw * si * si;
                            scs += vw * co * si;
                            slc += vw * l * co;
                            sls += vw * l * si;
                        }
                        double* s = &sums[(k * nodes + node) * kSums];
                        s[kW] += sw;
                        s[kL] += sl;
                        s[kC] += sc;
                        s[kS] += ss;
                        s[kCC] += scc;
                        s[kSS] += sss;
                        s[kCS] += scs;
                        s[kLC] += slc;
                        s[kLS] += sls;
                    }
                }
            }
        }
    });
    // Edge weights: 1 / (1 + (e / (kEdgeRatio median e))^2) per block.
    std::vector<double> levels;
    std::vector<double> mean(nodes, 0.0);
    for (std::size_t i = 0; i < nodes; ++i)
        if (counted[i] > 0.0) {
            mean[i] = gradient[i] / counted[i];
            levels.push_back(mean[i]);
        }
    if (levels.empty()) return {};
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    const double typical = std::max(levels[levels.size() / 2], 1e-30) * kEdgeRatio;
    double maxW = 0.0;
    for (std::size_t k = 0; k < fitted; ++k)
        for (std::size_t i = 0; i < nodes; ++i) {
            const double ratio = mean[i] / typical, weight = 1.0 / (1.0 + ratio * ratio);
            double* s = &sums[(k * nodes + i) * kSums];
            for (std::size_t q = 0; q < kW2; ++q) s[q] *= weight;
            s[kW2] = weight * s[kW];  // the pixels' weights are 0 or `weight`
            maxW = std::max(maxW, s[kW]);
        }
    const double wFloor = 1e-3 * maxW;

    std::vector<LineField> fields;
    std::vector<double> one(nodes * kSums), across(nodes * kSums), both(nodes * kSums);
    const std::size_t scales = kScaleCount * kScaleCount;
    std::vector<std::complex<double>> departure(scales * nodes);
    std::vector<double> noise(scales * nodes);
    std::vector<std::complex<double>> lowDeparture(scales * nodes), highDeparture(scales * nodes);
    std::vector<double> nullNoise(scales * nodes);
    for (std::size_t k = 0; k < n; ++k) {
        const GridLine& line = lines[k];
        const double density = fit.density(line.fx, line.fy);
        // 2. Every scale: across first (x for vertical lines), then along;
        // the null partner's the same way.
        for (std::size_t part = 0; part < 3; ++part) {
            const std::size_t at = part * n + k;
            std::copy(&sums[at * nodes * kSums], &sums[(at + 1) * nodes * kSums], one.begin());
            for (std::size_t a = 0; a < kScaleCount; ++a) {
                Smooth(one, across, g, kScales[a], fit.vertical);
                for (std::size_t b = 0; b < kScaleCount; ++b) {
                    Smooth(across, both, g, kScales[b], !fit.vertical);
                    const std::size_t s = a * kScaleCount + b;
                    std::complex<double>* d = part == 0 ? &departure[s * nodes]
                                              : part == 1 ? &lowDeparture[s * nodes] : &highDeparture[s * nodes];
                    double* v = part == 0 ? &noise[s * nodes] : &nullNoise[s * nodes];
                    for (std::size_t i = 0; i < nodes; ++i)
                        SolveNode(&both[i * kSums], real[k], density, wFloor, &d[i], &v[i]);
                }
            }
        }
        std::copy(&sums[k * nodes * kSums], &sums[(k + 1) * nodes * kSums], one.begin());
        // The noise power at each node and scale: the model's (from the
        // anatomy's density), scaled to what the null partner shows over the
        // image, and no less than the partner's power nearby.
        for (std::size_t s = 0; s < scales; ++s) {
            const std::vector<double> low = NearbyPower(&lowDeparture[s * nodes], g);
            const std::vector<double> high = NearbyPower(&highDeparture[s * nodes], g);
            std::vector<double> nearby(nodes);
            double measured = 0.0, modelled = 0.0;
            for (std::size_t i = 0; i < nodes; ++i) {
                nearby[i] = std::sqrt(low[i] * high[i]);
                if (std::isfinite(nullNoise[s * nodes + i])) {
                    const double wi = sums[(n + k) * nodes * kSums + i * kSums + kW];
                    measured += wi * nearby[i];
                    modelled += wi * nullNoise[s * nodes + i];
                }
            }
            const double ratio = modelled > 0.0 ? std::max(1.0, measured / modelled) : 1.0;
            for (std::size_t i = 0; i < nodes; ++i)
                if (std::isfinite(noise[s * nodes + i]))
                    noise[s * nodes + i] = std::max(ratio * noise[s * nodes + i], nearby[i]);
        }
        // The nodes' own weight, for averages over the image.
        auto average = [&](const std::function<double(std::size_t)>& value) {
            double total = 0.0, weight = 0.0;
            for (std::size_t i = 0; i < nodes; ++i) {
                const double wi = one[i * kSums + kW];
                if (!(wi > 0.0) || !std::isfinite(noise[i])) continue;
                const double v = value(i);
                if (!std::isfinite(v)) continue;
                total += wi * v;
                weight += wi;
            }
            return weight > 0.0 ? total / weight : 0.0;
        };
        std::size_t chosen = 0;
        double chosenNoise = HUGE_VAL;
        for (std::size_t s = 0; s < scales; ++s) {
            const std::size_t a = s / kScaleCount, b = s % kScaleCount;
            bool agrees = true;
            for (std::size_t f = 0; f < scales && agrees; ++f) {
                const std::size_t fa = f / kScaleCount, fb = f % kScaleCount;
                if (f == s || fa > a || fb > b) continue;
                const double apart = average([&](std::size_t i) { return std::norm(departure[s * nodes + i] - departure[f * nodes + i]); });
                const double finer = average([&](std::size_t i) { return noise[f * nodes + i]; });
                agrees = apart <= kAgreement * finer;
            }
            const double own = average([&](std::size_t i) { return noise[s * nodes + i]; });
            if (agrees && own < chosenNoise) {
                chosen = s;
                chosenNoise = own;
            }
        }
        // 3. Kept only when it stands above its noise.
        const double power = average([&](std::size_t i) { return std::norm(departure[chosen * nodes + i]); });
        const bool varies = power - chosenNoise > kFieldSignificance * chosenNoise;
        const std::complex<double> global = std::polar(line.amplitude, -line.phase);
        LineField field;
        field.order = line.order;
        field.columns = g.columns;
        field.rows = g.rows;
        field.stepX = g.stepX;
        field.stepY = g.stepY;
        field.values.assign(nodes, std::complex<float>(0.0f, 0.0f));
        bool any = false;
        for (std::size_t i = 0; i < nodes; ++i) {
            std::complex<double> d = 0.0;
            if (varies && std::isfinite(noise[chosen * nodes + i])) {
                d = departure[chosen * nodes + i];
                const double p = std::norm(d);
                d *= p > 0.0 ? std::max(0.0, 1.0 - noise[chosen * nodes + i] / p) : 0.0;
            }
            // 4. Bounded.
            std::complex<double> model = global + d;
            if (std::abs(model) > kMaxAmplitude) model *= kMaxAmplitude / std::abs(model);
            // 5. The safety net against the input's own line here.
            const std::size_t safe = kSafetyScale * kScaleCount + kSafetyScale;
            if (std::isfinite(noise[safe * nodes + i]) && std::norm(model) > 0.0) {
                const std::complex<double> input = global + departure[safe * nodes + i];
                const double along = (input * std::conj(model)).real(), size = std::abs(model);
                if (along < 0.5 * size * size - size * std::sqrt(noise[safe * nodes + i]))
                    model *= std::clamp(along / (size * size), 0.0, 1.0);
            }
            d = model - global;
            if (d != 0.0) any = true;
            field.values[i] = std::complex<float>(static_cast<float>(d.real()), static_cast<float>(d.imag()));
        }
        if (any) fields.push_back(std::move(field));
    }
    return fields;
}

}  // namespace quellmark_harmonic
