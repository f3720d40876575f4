// The grid's profile as tables: the log gain over one period from the
// fitted lines, the correction RemoveGrid multiplies in, and the profile
// corrected by what the local fit found the same all over the image.
#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "harmonic/local_fit.h"

namespace quellmark_harmonic {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

}  // namespace

// The log gain over one period, each line's cosine by a rotating phasor.
std::vector<double> LogGainTable(const std::vector<GridLine>& lines) {
    std::vector<double> logGain(kTableSize, 0.0);
    for (const GridLine& line : lines) {
        const std::complex<double> turn =
            std::polar(1.0, kTwoPi * line.order / static_cast<double>(kTableSize));
        std::complex<double> at = std::polar(line.amplitude, -line.phase);
        for (std::size_t i = 0; i < kTableSize; ++i, at *= turn) {
            logGain[i] += at.real();
            // Renormalised now and then so that rounding cannot build up.
            if ((i & 1023) == 1023) at *= line.amplitude / std::abs(at);
        }
    }
    return logGain;
}

// The correction table exp(-g) over one period, scaled so that the mean
// gain over the image's own phases is kept, and the modulation.
void FillCorrection(const std::vector<double>& logGain, const PhaseBins& bins, int phaseScale,
                    GridEstimate* e) {
    std::vector<double> gains(kTableSize);
    for (std::size_t i = 0; i < kTableSize; ++i) gains[i] = std::exp(logGain[i]);
    double weighted = 0.0, total = 0.0;
    for (std::size_t b = 0; b < kPhaseBins; ++b)
        if (bins.weight[b] > 0.0) {
            double phase = phaseScale * (bins.phase[b] / bins.weight[b]);
            phase -= std::floor(phase);
            const double t = phase * static_cast<double>(kTableSize);
            const std::size_t i = std::min(static_cast<std::size_t>(t), kTableSize - 1);
            const double next = gains[(i + 1) % kTableSize];
            weighted +=
                bins.weight[b] * (gains[i] + (t - static_cast<double>(i)) * (next - gains[i]));
            total += bins.weight[b];
        }
    const double meanGain = weighted / total;
    e->correction.resize(kTableSize + 1);
    for (std::size_t i = 0; i < kTableSize; ++i)
        e->correction[i] = static_cast<float>(meanGain / gains[i]);
    e->correction[kTableSize] = e->correction[0];
    const auto range = std::minmax_element(gains.begin(), gains.end());
    e->modulation = (*range.second - *range.first) / (*range.second + *range.first);
}

// The departures that are the same all over the image are the profile's
// own (the block fit correcting the fold): moved into the lines and the
// table, so that whoever applies the table alone gets them, and out of the
// fields; a field left with nothing goes.
void RebaseOnWholes(const std::vector<std::pair<int, std::complex<double>>>& wholes,
                    const PhaseBins& bins, int phaseScale, GridEstimate* e) {
    for (const auto& whole : wholes) {
        for (GridLine& line : e->lines)
            if (line.order == whole.first) {
                const std::complex<double> c =
                    std::polar(line.amplitude, -line.phase) + whole.second;
                line.amplitude = std::min(std::abs(c), kMaxAmplitude);
                line.phase = -std::arg(c);
            }
        const std::complex<float> shift(static_cast<float>(whole.second.real()),
                                        static_cast<float>(whole.second.imag()));
        for (LineField& field : e->fields)
            if (field.order == whole.first)
                for (std::complex<float>& v : field.values) v -= shift;
    }
    e->fields.erase(std::remove_if(e->fields.begin(), e->fields.end(),
                                   [](const LineField& f) {
                                       return std::all_of(f.values.begin(), f.values.end(),
                                                          [](std::complex<float> v) {
                                                              return std::abs(v) < 1e-7f;
                                                          });
                                   }),
                    e->fields.end());
    FillCorrection(LogGainTable(e->lines), bins, phaseScale, e);
}

}  // namespace quellmark_harmonic
