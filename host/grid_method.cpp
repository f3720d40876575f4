// Host glue of the harmonic grid suppression: input checks, the bit-depth
// range, timing, and the report in words and in JSON.
#include "host/grid_method.h"

#include <chrono>
#include <cmath>

#include <utility>

#include "harmonic/harmonic.h"
#include "host/imageio/dicom_io.h"
#include "host/sequence.h"
#include "quellmark_version.h"

namespace quellmark_host {
namespace {

namespace qh = quellmark_harmonic;

bool CheckInput(const void* pixels, std::size_t width, std::size_t height, int bitDepth,
                HarmonicReport* report) {
    report->width = width;
    report->height = height;
    if (!pixels) {
        report->error = "no pixels";
    } else if (width == 0 || height == 0 || width > qh::kMaxSide || height > qh::kMaxSide) {
        report->error = Format("%zu x %zu: the harmonic method takes 1 .. %zu pixels in each direction", width,
                               height, qh::kMaxSide);
    } else if (bitDepth != 8 && bitDepth != 16) {
        report->error = Format("bit depth %d: the harmonic method takes 8 or 16 bits", bitDepth);
    } else {
        report->ok = true;
    }
    return report->ok;
}

void Summarise(const qh::GridEstimate& e, HarmonicReport* report) {
    report->found = e.found;
    if (!e.found) return;
    report->fx = e.fx;
    report->fy = e.fy;
    report->period = e.period;
    report->orientation = e.verticalLines ? "vertical" : "horizontal";
    report->tiltDegrees = e.tiltDegrees;
    report->modulation = e.modulation;
    report->prominenceDb = e.prominenceDb;
    for (const qh::GridLine& line : e.lines) {
        HarmonicLine h;
        h.order = line.order;
        // Nyquist folds to -0.5; the half spectrum calls it +0.5.
        h.fx = line.fx == -0.5 ? 0.5 : line.fx;
        h.fy = line.fy == -0.5 ? 0.5 : line.fy;
        h.amplitude = line.amplitude;
        // A cosine of relative amplitude a puts a / 2 of the mean into each
        // of its two spectral lines.
        h.levelDb = 20.0 * std::log10(std::max(line.amplitude / 2.0, 1e-30));
        report->harmonics.push_back(h);
    }
}

HarmonicReport Run(int* pixels, const int* source, std::size_t width, std::size_t height, int bitDepth,
                   bool isSigned) {
    const auto start = std::chrono::steady_clock::now();
    HarmonicReport report;
    if (!CheckInput(source, width, height, bitDepth, &report)) return report;
    const int threads = qh::DefaultThreads();
    qh::BandTeam team(threads, width * height);
    qh::GridEstimate estimate;
    if (qh::FindGrid(source, width, height, team, threads, &estimate) != qh::HarmonicStatus::kOk) {
        report.ok = false;
        report.error = "the image was refused";
        return report;
    }
    Summarise(estimate, &report);
    if (pixels && estimate.found) {
        const int low = isSigned ? -(1 << (bitDepth - 1)) : 0;
        const int high = isSigned ? (1 << (bitDepth - 1)) - 1 : (1 << bitDepth) - 1;
        qh::RemoveGrid(pixels, width, height, low, high, estimate, team);
        report.filtered = true;
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

}  // namespace

HarmonicReport RunHarmonic(int* pixels, std::size_t width, std::size_t height, int bitDepth, bool isSigned) {
    return Run(pixels, pixels, width, height, bitDepth, isSigned);
}

HarmonicReport DetectHarmonic(const int* pixels, std::size_t width, std::size_t height, int bitDepth,
                              bool isSigned) {
    return Run(nullptr, pixels, width, height, bitDepth, isSigned);
}

namespace {

bool IsSigned(const Image& image) {
    return image.format == ImageFormat::kDicom && image.metadata &&
           static_cast<const DicomImage*>(image.metadata.get())->isSigned;
}

}  // namespace

HarmonicReport RunHarmonic(Image& image) {
    if (image.pixels.size() != image.width * image.height) {
        HarmonicReport report;
        report.error = "the image has no pixels";
        return report;
    }
    return RunHarmonic(image.pixels.data(), image.width, image.height, image.bitDepth, IsSigned(image));
}

HarmonicReport DetectHarmonic(const Image& image) {
    if (image.pixels.size() != image.width * image.height) {
        HarmonicReport report;
        report.error = "the image has no pixels";
        return report;
    }
    return DetectHarmonic(image.pixels.data(), image.width, image.height, image.bitDepth, IsSigned(image));
}

std::string HarmonicDerivationText(const HarmonicReport& r) {
    return Format("Anti-scatter grid suppressed by quellmark %s, harmonic method (grid of period %.3f px, %s lines)",
                  QUELLMARK_VERSION_STRING, r.period, r.orientation.c_str());
}

std::string DescribeHarmonic(const HarmonicReport& r, const std::string& indent) {
    if (!r.ok) return indent + "refused: " + r.error + "\n";
    if (!r.found) return indent + "harmonic: no grid found; pixels unchanged\n";
    std::string text = indent + Format("harmonic: grid of period %.4f px (%.5f cycles/px), %s lines, tilt %+.3f deg, "
                                       "modulation %.2f %%, strongest line %.1f dB above its neighbourhood\n",
                                       r.period, std::hypot(r.fx, r.fy), r.orientation.c_str(), r.tiltDegrees,
                                       100.0 * r.modulation, r.prominenceDb);
    text += indent + Format("  %zu lines:", r.harmonics.size());
    for (const HarmonicLine& h : r.harmonics)
        text += Format(" %d@(%+.4f,%+.4f) %.1fdB", h.order, h.fx, h.fy, h.levelDb);
    text += "\n";
    text += indent + Format("  %s in %.3f s\n", r.filtered ? "grid divided out" : "pixels unchanged", r.seconds);
    return text;
}

Json HarmonicReportJson(const HarmonicReport& r) {
    Json j;
    j["ok"] = r.ok;
    if (!r.ok) j["error"] = r.error;
    j["width"] = r.width;
    j["height"] = r.height;
    j["found"] = r.found;
    j["filtered"] = r.filtered;
    const bool grid = r.found;
    j["fx"] = grid ? Json(r.fx) : Json();
    j["fy"] = grid ? Json(r.fy) : Json();
    j["period"] = grid ? Json(r.period) : Json();
    j["orientation"] = grid ? Json(r.orientation) : Json();
    j["tiltDegrees"] = grid ? Json(r.tiltDegrees) : Json();
    j["modulation"] = grid ? Json(r.modulation) : Json();
    j["prominenceDb"] = grid ? Json(r.prominenceDb) : Json();
    Json lines = Json::array();
    for (const HarmonicLine& h : r.harmonics) {
        Json line;
        line["order"] = h.order;
        line["fx"] = h.fx;
        line["fy"] = h.fy;
        line["amplitude"] = h.amplitude;
        line["levelDb"] = h.levelDb;
        lines.push_back(line);
    }
    j["harmonics"] = lines;
    j["seconds"] = r.seconds;
    return j;
}

std::string HarmonicJson(const HarmonicReport& r) { return InlineJson(HarmonicReportJson(r)); }

HarmonicOutcome HarmonicFilterFile(const std::string& input, const std::string& output, const FileOptions& options,
                                   Image* description) {
    HarmonicOutcome outcome;
    FileVerdict verdict = FilterFileWith(input, output, options, description, [&](Image& image) -> FileVerdict {
        outcome.report = RunHarmonic(image);
        outcome.ran = true;
        if (!outcome.report.ok) return {FilterVerdict::kRefused, input + ": " + outcome.report.error};
        if (!outcome.report.found) {
            return {FilterVerdict::kNothingToDo,
                    input + ": nothing to do (the harmonic method found no grid); nothing written"};
        }
        image.derivation = HarmonicDerivationText(outcome.report);
        return {};
    });
    outcome.verdict = verdict.verdict;
    outcome.message = std::move(verdict.message);
    return outcome;
}

}  // namespace quellmark_host
