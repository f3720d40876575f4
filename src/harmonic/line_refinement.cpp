// Refining a line's frequency over the whole image: the line is
// demodulated in tiles (each with its own Hann window and its mean
// removed), and the phase step between neighbouring tiles, the weighted
// median over all pairs, is the frequency error (a pulse-pair estimate, no
// unwrapping, unbiased for the small error the periodogram leaves).
#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "harmonic/local_fit.h"

namespace quellmark_harmonic {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// Built for AVX-512, for AVX2 and for any x86-64, the processor picking the
// widest it has at load time; floating-point contraction is off, so every
// build gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
// One tile's sums over columns [c0, c1) of a row: of row x weightRe, x
// weightIm and x weight, in eight partial sums each (lanes the compiler may
// keep in one vector), added lane by lane at the end.
void TileSums(const float* __restrict row, const float* __restrict weightRe,
              const float* __restrict weightIm, const float* __restrict weight, std::size_t c0,
              std::size_t c1, float* sums) {
    float re8[8] = {}, im8[8] = {}, plain8[8] = {};
    std::size_t c = c0;
    for (; c + 8 <= c1; c += 8)
        for (std::size_t j = 0; j < 8; ++j) {
            re8[j] += row[c + j] * weightRe[c + j];
            im8[j] += row[c + j] * weightIm[c + j];
            plain8[j] += row[c + j] * weight[c + j];
        }
    for (; c < c1; ++c) {
        re8[0] += row[c] * weightRe[c];
        im8[0] += row[c] * weightIm[c];
        plain8[0] += row[c] * weight[c];
    }
    float re = 0.0f, im = 0.0f, plain = 0.0f;
    for (std::size_t j = 0; j < 8; ++j) {
        re += re8[j];
        im += im8[j];
        plain += plain8[j];
    }
    sums[0] = re;
    sums[1] = im;
    sums[2] = plain;
}

// The line (u, v) demodulated in tilesX x tilesY tiles of the whole image,
// each tile's mean removed: one phasor per tile, row by row.
std::vector<std::complex<double>> TilePhasors(const LogImage& L, BandTeam& team, double u, double v,
                                              std::size_t tilesX, std::size_t tilesY) {
    const std::size_t w = L.width, h = L.height;
    const std::size_t tiles = tilesX * tilesY;
    std::vector<std::size_t> tileOfColumn(w);
    std::vector<float> weightRe(w), weightIm(w), weight(w);
    std::vector<std::complex<double>> columnSum(tilesX);  // sum of w e over a tile's columns
    std::vector<double> columnWeight(tilesX);
    for (std::size_t t = 0; t < tilesX; ++t) {
        const std::size_t c0 = t * w / tilesX, c1 = (t + 1) * w / tilesX;
        for (std::size_t c = c0; c < c1; ++c) {
            const double a = Hann(c - c0, c1 - c0);
            const double angle = -kTwoPi * Fold(u * static_cast<double>(c));
            tileOfColumn[c] = t;
            weight[c] = static_cast<float>(a);
            weightRe[c] = static_cast<float>(a * std::cos(angle));
            weightIm[c] = static_cast<float>(a * std::sin(angle));
            columnSum[t] += std::complex<double>(weightRe[c], weightIm[c]);
            columnWeight[t] += weight[c];
        }
    }
    // Per chunk of rows and tile: sum of w L e and of w L (added in chunk
    // order, so the same whoever took the chunks).
    const std::size_t chunks = BandTeam::Chunks(h);
    std::vector<std::complex<double>> sumLE(chunks * tiles);
    std::vector<double> sumL(chunks * tiles);
    std::vector<std::complex<double>> rowSum(tilesY);
    std::vector<double> rowWeight(tilesY);
    for (std::size_t t = 0; t < tilesY; ++t) {
        const std::size_t r0 = t * h / tilesY, r1 = (t + 1) * h / tilesY;
        for (std::size_t r = r0; r < r1; ++r) {
            const double a = Hann(r - r0, r1 - r0),
                         angle = -kTwoPi * Fold(v * static_cast<double>(r));
            rowSum[t] += std::polar(a, angle);
            rowWeight[t] += a;
        }
    }
    team.Run(h, [&](std::size_t r0, std::size_t r1, std::size_t chunk) {
        std::vector<float> scratch(w);
        std::complex<double>* le = &sumLE[chunk * tiles];
        double* l = &sumL[chunk * tiles];
        for (std::size_t r = r0; r < r1; ++r) {
            const std::size_t ty = r * tilesY / h;
            const std::size_t t0 = ty * h / tilesY, t1 = (ty + 1) * h / tilesY;
            const double a = Hann(r - t0, t1 - t0),
                         angle = -kTwoPi * Fold(v * static_cast<double>(r));
            const std::complex<double> rowFactor = std::polar(a, angle);
            const float* row = L.Row(r, scratch.data());
            for (std::size_t tx = 0; tx < tilesX; ++tx) {
                const std::size_t c0 = tx * w / tilesX, c1 = (tx + 1) * w / tilesX;
                float sums[3];
                TileSums(row, weightRe.data(), weightIm.data(), weight.data(), c0, c1, sums);
                le[ty * tilesX + tx] += rowFactor * std::complex<double>(sums[0], sums[1]);
                l[ty * tilesX + tx] += a * sums[2];
            }
        }
    });
    std::vector<std::complex<double>> z(tiles);
    for (std::size_t t = 0; t < tiles; ++t) {
        std::complex<double> le = 0.0;
        double l = 0.0;
        for (std::size_t k = 0; k < chunks; ++k) {
            le += sumLE[k * tiles + t];
            l += sumL[k * tiles + t];
        }
        const std::size_t tx = t % tilesX, ty = t / tilesX;
        const double totalWeight = columnWeight[tx] * rowWeight[ty];
        // The tile's mean removed: its leakage would swamp a weak line.
        z[t] = le - (l / totalWeight) * columnSum[tx] * rowSum[ty];
    }
    return z;
}

// The weighted median of the angles (angle, weight); false without weight.
bool WeightedMedian(std::vector<std::pair<double, double>>& steps, double* angle) {
    double total = 0.0;
    for (const auto& step : steps) total += step.second;
    if (!(total > 0.0)) return false;
    std::sort(steps.begin(), steps.end());
    double below = 0.0;
    for (const auto& step : steps) {
        below += step.second;
        if (below >= 0.5 * total) {
            *angle = step.first;
            return true;
        }
    }
    return false;
}

// The phase steps between neighbouring tiles along x and y (angle, weight).
void PairSteps(const std::vector<std::complex<double>>& z, std::size_t tilesX, std::size_t tilesY,
               std::vector<std::pair<double, double>>* stepsXOut,
               std::vector<std::pair<double, double>>* stepsYOut) {
    std::vector<std::pair<double, double>>& stepsX = *stepsXOut;
    std::vector<std::pair<double, double>>& stepsY = *stepsYOut;
    // The phase step is the weighted median over all neighbouring pairs, so
    // that a tile spoilt by a defective line or a sharp edge does not pull it.
    for (std::size_t ty = 0; ty < tilesY; ++ty)
        for (std::size_t tx = 0; tx < tilesX; ++tx) {
            const std::complex<double> here = z[ty * tilesX + tx];
            if (tx + 1 < tilesX) {
                const std::complex<double> pair = z[ty * tilesX + tx + 1] * std::conj(here);
                stepsX.emplace_back(std::arg(pair), std::abs(pair));
            }
            if (ty + 1 < tilesY) {
                const std::complex<double> pair = z[(ty + 1) * tilesX + tx] * std::conj(here);
                stepsY.emplace_back(std::arg(pair), std::abs(pair));
            }
        }
}

}  // namespace

// An axis too close to Nyquist for the tiles to tell the line from its
// mirror image is left as it is (or put on Nyquist, within half a bin).
void RefineLine(const LogImage& L, BandTeam& team, double maxStepX, double maxStepY, double* u,
                double* v) {
    const std::size_t w = L.width, h = L.height;
    const std::size_t tilesX = std::clamp<std::size_t>(w / 256, 2, 8);
    const std::size_t tilesY = std::clamp<std::size_t>(h / 256, 2, 8);
    const std::vector<std::complex<double>> z = TilePhasors(L, team, *u, *v, tilesX, tilesY);
    std::vector<std::pair<double, double>> stepsX, stepsY;  // angle, weight
    PairSteps(z, tilesX, tilesY, &stepsX, &stepsY);
    const double spacingX = static_cast<double>(w) / static_cast<double>(tilesX);
    const double spacingY = static_cast<double>(h) / static_cast<double>(tilesY);
    // The periodogram put the line within half a bin; a larger step is the
    // estimate wrapping (or the line too weak for tiles) and is not taken.
    double angleX = 0.0, angleY = 0.0;
    if (std::fabs(*u) < 0.5 - 2.0 / spacingX) {
        if (WeightedMedian(stepsX, &angleX) && std::fabs(angleX / (kTwoPi * spacingX)) <= maxStepX)
            *u += angleX / (kTwoPi * spacingX);
    } else if (0.5 - std::fabs(*u) < 0.5 * maxStepX) {
        // Within half a bin of Nyquist: the column-alternating pattern of a
        // detector's readout is exactly there.
        *u = *u < 0.0 ? -0.5 : 0.5;
    }
    if (std::fabs(*v) < 0.5 - 2.0 / spacingY) {
        if (WeightedMedian(stepsY, &angleY) && std::fabs(angleY / (kTwoPi * spacingY)) <= maxStepY)
            *v += angleY / (kTwoPi * spacingY);
    } else if (0.5 - std::fabs(*v) < 0.5 * maxStepY) {
        *v = *v < 0.0 ? -0.5 : 0.5;
    }
}

}  // namespace quellmark_harmonic
