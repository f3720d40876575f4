// Host glue of the grid method: the host's bit depths, timing, and the
// report in words and in JSON. The method itself is reached only through the
// library's grid interface (quellmark_grid.h), as any C host reaches it.
#include "host/grid_method.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "host/imageio/dicom_io.h"
#include "host/sequence.h"
#include "quellmark_grid.h"

namespace quellmark_host {
namespace {

// Carries images to the library's C grid interface and its results back into a HarmonicReport,
// which the text and JSON functions then only read. RunHarmonic and DetectHarmonic on host ints
// share Run, which checks, converts and copies back; RunHarmonicSamples passes the caller's
// samples on without conversion. In both paths a negative status is a refusal, and only
// QUELLMARK_GRID_REMOVED marks the pixels as changed. HarmonicFilterFile puts the method into the
// file shell of FilterFileWith. Each run creates its own grid context, which this deleter frees on
// every way out.
struct ContextDeleter {
    void operator()(quellmark_grid* grid) const { quellmark_grid_free(grid); }
};
using Context = std::unique_ptr<quellmark_grid, ContextDeleter>;

// The size is recorded before the tests so that a refused report carries it too. Once this has set
// ok, a later failure in Run has to clear it again.
bool CheckInput(const void* pixels, std::size_t width, std::size_t height, int bitDepth,
                HarmonicReport* report) {
    report->width = width;
    report->height = height;
    if (!pixels) {
        report->error = "no pixels";
    } else if (bitDepth != 8 && bitDepth != 16) {
        report->error = Format("bit depth %d: the harmonic method takes 8 or 16 bits", bitDepth);
    } else {
        report->ok = true;
    }
    return report->ok;
}

// The interface's refusal in the host's words.
std::string Refusal(int status, std::size_t width, std::size_t height) {
    // Both size statuses share one message, since it names both ends of the permitted range.
    if (status == QUELLMARK_GRID_TOO_SMALL || status == QUELLMARK_GRID_TOO_LARGE)
        return Format("%zu x %zu: the harmonic method takes %d .. %d pixels in each direction",
                      width, height, QUELLMARK_GRID_MIN_SIDE, QUELLMARK_GRID_MAX_SIDE);
    return quellmark_grid_status_text(status);
}

// The even/odd flag and the repaired-line count hold without a grid, so they are copied before the
// early return. The grid fields keep their defaults when none was found.
void Summarise(const quellmark_grid_result& e, HarmonicReport* report) {
    report->found = e.found != 0;
    report->evenOddPattern = e.even_odd_pattern != 0;
    report->linesRepaired = e.lines_repaired;
    if (!e.found) return;
    report->fx = e.fx;
    report->fy = e.fy;
    report->period = e.period;
    report->orientation = e.vertical_lines ? "vertical" : "horizontal";
    report->tiltDegrees = e.tilt_degrees;
    report->modulation = e.modulation;
    report->prominenceDb = e.prominence_db;
    // The reported count is capped before it is used as an index into e.line.
    const int shown = std::min(e.harmonics, QUELLMARK_GRID_MAX_LINES);
    for (int i = 0; i < shown; ++i) {
        const quellmark_grid_line& line = e.line[i];
        HarmonicLine h;
        h.order = line.order;
        h.fx = line.fx;
        h.fy = line.fy;
        // The level below is in dB relative to the mean: an amplitude of 0.02 leaves 0.01 per
        // spectral line, which is -40 dB. The floor of 1e-30 turns an amplitude of zero into -600
        // dB instead of minus infinity.
        h.amplitude = line.amplitude;
        // A cosine of relative amplitude a puts a / 2 of the mean into each
        // of its two spectral lines.
        h.levelDb = 20.0 * std::log10(std::max(line.amplitude / 2.0, 1e-30));
        report->harmonics.push_back(h);
    }
}

// The host's pixels in the interface's format for their depth: unsigned 8
// or 16 bits as they are, signed ones as 16 bits (8-bit signed values held
// in their own range afterwards).
template <typename T>
std::vector<T> Narrow(const int* pixels, std::size_t count, int low, int high) {
    // Clamping comes before the cast, which would otherwise wrap: 300 as an 8-bit sample becomes
    // 255, not 44. low and high must themselves fit in T.
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<T>(std::clamp(pixels[i], low, high));
    return out;
}

// A null pixels asks for detection only, with source merely read. For removal both pointers name
// the same buffer, which is changed in place.
HarmonicReport Run(int* pixels, const int* source, std::size_t width, std::size_t height,
                   int bitDepth, bool isSigned, const std::string& defectiveLines) {
    const auto start = std::chrono::steady_clock::now();
    HarmonicReport report;
    if (!CheckInput(source, width, height, bitDepth, &report)) return report;
    // Has to come before the casts to int below, which could not hold such a side.
    if (width > INT_MAX || height > INT_MAX) {
        report.ok = false;
        report.error = Refusal(QUELLMARK_GRID_TOO_LARGE, width, height);
        return report;
    }
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // The range the host's values may take: -128 .. 127 for signed 8 bits, 0 .. 255 for unsigned 8
    // bits, 0 .. 65535 for unsigned 16 bits.
    const int low = isSigned ? -(1 << (bitDepth - 1)) : 0;
    const int high = isSigned ? (1 << (bitDepth - 1)) - 1 : (1 << bitDepth) - 1;
    Context grid(quellmark_grid_new());
    // Left uninitialised; it is read only after the status has been found not to be negative.
    quellmark_grid_result result;
    // This status stands if no context could be created, since both branches below are then
    // skipped.
    int status = QUELLMARK_GRID_NO_MEMORY;
    if (grid && !pixels) {
        // Only read: the host's ints as they are.
        status = quellmark_grid_detect(grid.get(), source, QUELLMARK_GRID_S32, w, h,
                                       static_cast<std::ptrdiff_t>(width * sizeof(int)), &result);
    } else if (grid) {
        const std::size_t count = width * height;
        // An empty list is passed as a null pointer, not as an empty string.
        const char* lines = defectiveLines.empty() ? nullptr : defectiveLines.c_str();
        void* samples = nullptr;
        std::size_t sampleBytes = 2;
        int format = QUELLMARK_GRID_U16;
        // Only one of the three is filled. They are declared outside the branches because samples
        // points into the filled one, which must live until the results have been copied back.
        std::vector<std::uint8_t> u8;
        std::vector<std::uint16_t> u16;
        std::vector<std::int16_t> s16;
        if (isSigned) {
            s16 = Narrow<std::int16_t>(pixels, count, low, high);
            samples = s16.data();
            format = QUELLMARK_GRID_S16;
        } else if (bitDepth == 8) {
            u8 = Narrow<std::uint8_t>(pixels, count, low, high);
            samples = u8.data();
            sampleBytes = 1;
            format = QUELLMARK_GRID_U8;
        } else {
            u16 = Narrow<std::uint16_t>(pixels, count, low, high);
            samples = u16.data();
        }
        status =
            quellmark_grid_remove(grid.get(), samples, format, w, h,
                                  static_cast<std::ptrdiff_t>(width * sampleBytes), lines, &result);
        // For any other status the host's pixels are not written at all, so even values that
        // Narrow clamped in its copy stay as they were.
        if (status == QUELLMARK_GRID_REMOVED) {
            for (std::size_t i = 0; i < count; ++i) {
                const int v = isSigned ? s16[i] : bitDepth == 8 ? u8[i] : u16[i];
                // The clamp matters for signed 8-bit images, whose 16-bit samples can come back
                // outside their range: 130 is stored as 127.
                pixels[i] = std::clamp(v, low, high);
            }
            report.filtered = true;
        }
    }
    // Returns before Summarise because result may hold nothing usable after a refusal.
    if (status < 0) {
        report.ok = false;
        report.error = Refusal(status, width, height);
        return report;
    }
    Summarise(result, &report);
    // The time covers the conversion to samples and the copy back as well as the library call.
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

}  // namespace

HarmonicReport RunHarmonic(int* pixels, std::size_t width, std::size_t height, int bitDepth,
                           bool isSigned, const std::string& defectiveLines) {
    return Run(pixels, pixels, width, height, bitDepth, isSigned, defectiveLines);
}

// The null first argument selects the read-only branch of Run, so const pixels need no cast and no
// copy.
HarmonicReport DetectHarmonic(const int* pixels, std::size_t width, std::size_t height,
                              int bitDepth, bool isSigned) {
    return Run(nullptr, pixels, width, height, bitDepth, isSigned, std::string());
}

// Works directly on the caller's buffer in one of the interface's own formats, without the bit
// depth check or the clamping of Run. Rows must follow each other without padding, as the stride
// is computed from the width alone.
HarmonicReport RunHarmonicSamples(void* samples, int format, std::size_t width, std::size_t height,
                                  const std::string& defectiveLines) {
    const auto start = std::chrono::steady_clock::now();
    HarmonicReport report;
    report.width = width;
    report.height = height;
    if (width > INT_MAX || height > INT_MAX) {
        report.error = Refusal(QUELLMARK_GRID_TOO_LARGE, width, height);
        return report;
    }
    std::ptrdiff_t sampleBytes = 0;
    // The sample size gives the row stride: 1000 pixels of QUELLMARK_GRID_F32 make 4000 bytes. An
    // unknown format is refused here, before a context is created.
    switch (format) {
        case QUELLMARK_GRID_U8: sampleBytes = 1; break;
        case QUELLMARK_GRID_U16:
        case QUELLMARK_GRID_S16: sampleBytes = 2; break;
        case QUELLMARK_GRID_S32:
        case QUELLMARK_GRID_F32: sampleBytes = 4; break;
        case QUELLMARK_GRID_F64: sampleBytes = 8; break;
        default:
            report.error = Refusal(QUELLMARK_GRID_UNKNOWN_FORMAT, width, height);
            return report;
    }
    Context grid(quellmark_grid_new());
    quellmark_grid_result result;
    const int status =
        grid ? quellmark_grid_remove(
                   grid.get(), samples, format, static_cast<int>(width), static_cast<int>(height),
                   static_cast<std::ptrdiff_t>(width) * sampleBytes,
                   defectiveLines.empty() ? nullptr : defectiveLines.c_str(), &result)
             : QUELLMARK_GRID_NO_MEMORY;
    if (status < 0) {
        report.error = Refusal(status, width, height);
        return report;
    }
    report.ok = true;
    // A status that is neither negative nor QUELLMARK_GRID_REMOVED is a success that changed
    // nothing: ok is true and filtered is false.
    report.filtered = status == QUELLMARK_GRID_REMOVED;
    Summarise(result, &report);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

namespace {

// Only DICOM metadata can mark an image as signed; every other image is treated as unsigned. The
// format test must come first, since the cast depends on it.
bool IsSigned(const Image& image) {
    return image.format == ImageFormat::kDicom && image.metadata &&
           static_cast<const DicomImage*>(image.metadata.get())->isSigned;
}

}  // namespace

HarmonicReport RunHarmonic(Image& image, const std::string& defectiveLines) {
    // Catches an image whose pixels were released while its size was kept, such as the description
    // FilterFileWith hands back. Without this the library would be told to read width x height
    // values that are not there.
    if (image.pixels.size() != image.width * image.height) {
        HarmonicReport report;
        report.error = "the image has no pixels";
        return report;
    }
    return RunHarmonic(image.pixels.data(), image.width, image.height, image.bitDepth,
                       IsSigned(image), defectiveLines);
}

HarmonicReport DetectHarmonic(const Image& image) {
    if (image.pixels.size() != image.width * image.height) {
        HarmonicReport report;
        report.error = "the image has no pixels";
        return report;
    }
    return DetectHarmonic(image.pixels.data(), image.width, image.height, image.bitDepth,
                          IsSigned(image));
}

// Meant for a filtered image: without a grid, the text states that defective lines were corrected,
// which is true only if the run changed something.
std::string HarmonicDerivationText(const HarmonicReport& r) {
    std::string text =
        r.found ? Format(
                      "Anti-scatter grid suppressed by quellmark %s, harmonic method "
                      "(grid of period %.3f px, %s lines)",
                      quellmark_version(), r.period, r.orientation.c_str())
                : Format(
                      "Defective detector lines corrected by quellmark %s, harmonic method "
                      "(no grid found)",
                      quellmark_version());
    // One repaired line adds ", 1 defective line repaired", three add ", 3 defective lines
    // repaired".
    if (r.linesRepaired > 0)
        text += Format(", %d defective line%s repaired", r.linesRepaired,
                       r.linesRepaired == 1 ? "" : "s");
    return text;
}

// A bare phrase without indent or line end, because the callers set it inside sentences of their
// own.
std::string HarmonicNoGridWords(const HarmonicReport& r) {
    return r.evenOddPattern
               ? "no grid found (an exact 2 px even/odd pattern, a detector's, left alone)"
               : "no grid found";
}

// The order of the tests matters: a refused report has no findings to describe, and one without a
// grid has no period or harmonics to print. Every line starts with indent and ends with a line
// break.
std::string DescribeHarmonic(const HarmonicReport& r, const std::string& indent) {
    if (!r.ok) return indent + "refused: " + r.error + "\n";
    if (!r.found && r.linesRepaired > 0)
        return indent + Format("harmonic: %s; %d defective lines repaired in %.3f s\n",
                               HarmonicNoGridWords(r).c_str(), r.linesRepaired, r.seconds);
    if (!r.found) return indent + "harmonic: " + HarmonicNoGridWords(r) + "; pixels unchanged\n";
    // The frequency printed is the length of the vector (fx, fy), so 0.3 and 0.4 give 0.5
    // cycles/px. modulation is a fraction: 0.025 prints as 2.50 %.
    std::string text =
        indent + Format(
                     "harmonic: grid of period %.4f px (%.5f cycles/px), %s lines, tilt %+.3f deg, "
                     "modulation %.2f %%, strongest line %.1f dB above its neighbourhood\n",
                     r.period, std::hypot(r.fx, r.fy), r.orientation.c_str(), r.tiltDegrees,
                     100.0 * r.modulation, r.prominenceDb);
    text += indent + Format("  %zu lines:", r.harmonics.size());
    for (const HarmonicLine& h : r.harmonics)
        text += Format(" %d@(%+.4f,%+.4f) %.1fdB", h.order, h.fx, h.fy, h.levelDb);
    text += "\n";
    if (r.linesRepaired > 0)
        text += indent + Format("  %d defective lines repaired\n", r.linesRepaired);
    // A report from DetectHarmonic ends with "pixels unchanged", since detection never sets
    // filtered.
    text += indent + Format("  %s in %.3f s\n",
                            r.filtered ? "grid divided out" : "pixels unchanged", r.seconds);
    return text;
}

// The keys are the same for every report except for error, which appears only after a refusal.
Json HarmonicReportJson(const HarmonicReport& r) {
    Json j;
    j["ok"] = r.ok;
    if (!r.ok) j["error"] = r.error;
    j["width"] = r.width;
    j["height"] = r.height;
    j["found"] = r.found;
    j["evenOddPattern"] = r.evenOddPattern;
    j["filtered"] = r.filtered;
    // Without a grid the keys below stay present but get an empty Json(), so that a default 0
    // cannot be mistaken for a measurement.
    const bool grid = r.found;
    j["fx"] = grid ? Json(r.fx) : Json();
    j["fy"] = grid ? Json(r.fy) : Json();
    j["period"] = grid ? Json(r.period) : Json();
    j["orientation"] = grid ? Json(r.orientation) : Json();
    j["tiltDegrees"] = grid ? Json(r.tiltDegrees) : Json();
    j["modulation"] = grid ? Json(r.modulation) : Json();
    j["prominenceDb"] = grid ? Json(r.prominenceDb) : Json();
    // Created as an array up front, so that a report without harmonics still gives a list.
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
    j["linesRepaired"] = r.linesRepaired;
    j["seconds"] = r.seconds;
    return j;
}

std::string HarmonicJson(const HarmonicReport& r) { return InlineJson(HarmonicReportJson(r)); }

HarmonicOutcome HarmonicFilterFile(const std::string& input, const std::string& output,
                                   const FileOptions& options, Image* description,
                                   const std::string& defectiveLines) {
    HarmonicOutcome outcome;
    FileVerdict verdict =
        FilterFileWith(input, output, options, description, [&](Image& image) -> FileVerdict {
            // The report is stored outside the callback before it is judged, so the caller can
            // read it after a refusal too.
            outcome.report = RunHarmonic(image, defectiveLines);
            outcome.ran = true;
            if (!outcome.report.ok)
                return {FilterVerdict::kRefused, input + ": " + outcome.report.error};
            if (!outcome.report.filtered) {
                return {FilterVerdict::kNothingToDo,
                        input + ": nothing to do, the harmonic method: " +
                            HarmonicNoGridWords(outcome.report) + "; nothing written"};
            }
            // Reached only when the pixels changed, through grid removal or line repair. The empty
            // braces below return the default verdict, kFiltered, which makes FilterFileWith write
            // the image.
            image.derivation = HarmonicDerivationText(outcome.report);
            return {};
        });
    // Taken from the shell, which may have refused before the callback ran or failed to write
    // after it. With kWriteFailed the report can therefore still say filtered, although no output
    // was completed.
    outcome.verdict = verdict.verdict;
    outcome.message = std::move(verdict.message);
    return outcome;
}

}  // namespace quellmark_host
