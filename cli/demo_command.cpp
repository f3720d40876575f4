// `quellmark demo`: synthesises the phantom and runs both methods on it
// through the host's method entry, with the same line list: the sequence
// (two Laplacian levels, code 411) and the grid method. It writes the images,
// previews, spectra, a labelled comparison and a report measured against two
// truths: the grid-free, noise-free image, and the image a perfect grid
// removal would leave (the same noise, no grid, no defects), against which
// attenuating noise earns nothing.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands.h"
#include "host/demo/label.h"
#include "host/demo/measure.h"
#include "host/demo/phantom.h"
#include "host/imageio/image_io.h"
#include "host/method.h"

namespace quellmark_tool {
using namespace quellmark_host;
namespace {

namespace fs = std::filesystem;

// Folds a frequency (cycles per pixel) into [-0.5, 0.5).
double Alias(double f) { return f - std::floor(f + 0.5); }

// The demo's images and what the report says about them.
struct DemoRun {
    bool vertical = true;
    double period = 2.5;
    Phantom phantom;
    std::vector<int> result;
    SequenceRun run;
    std::vector<int> harmonic;  // the grid method's result
    HarmonicReport harmonicRun;
};

// The 16-bit TIFFs and the line list. Throws ImageError.
void WriteDemoImages(const DemoRun& demo, const fs::path& dir) {
    const Phantom& phantom = demo.phantom;
    auto writeTiff = [&](const std::vector<int>& pixels, const char* name) {
        Image image;
        image.width = phantom.width;
        image.height = phantom.height;
        image.bitDepth = 16;
        image.format = ImageFormat::kTiff;
        image.pixels = pixels;
        WriteImage(image, (dir / name).string(), ImageFormat::kTiff, true);
    };
    writeTiff(phantom.image, "phantom.tif");
    writeTiff(phantom.truth, "truth.tif");
    writeTiff(phantom.noisyTruth, "truth_noisy.tif");
    writeTiff(demo.result, "result.tif");
    writeTiff(demo.harmonic, "result_harmonic.tif");
    std::ofstream lines(dir / "lines.txt");
    lines << phantom.lineList;
}

// Previews, detail views, the overview and both spectra. Throws ImageError.
void WriteDemoPictures(const DemoRun& demo, const fs::path& dir) {
    const Phantom& phantom = demo.phantom;
    const std::vector<int>& result = demo.result;
    const std::size_t W = phantom.width, H = phantom.height;
    // Previews are shown as radiographs: minus the log of the value,
    // so bone is bright and air dark, windowed on the truth. The
    // difference is windowed symmetrically so the grid fills the range.
    auto attenuation = [](const std::vector<int>& pixels) {
        std::vector<double> out(pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i) out[i] = -std::log(std::max(pixels[i], 1));
        return out;
    };
    const std::vector<double> beforeValues = attenuation(phantom.image),
                              afterValues = attenuation(result);
    const std::vector<double> harmonicValues = attenuation(demo.harmonic);
    const std::vector<double> truthValues = attenuation(phantom.truth);
    const Window anatomy = QuantileWindow(truthValues, 0.01, 0.999);
    std::vector<double> difference(W * H), magnitude(W * H);
    for (std::size_t i = 0; i < W * H; ++i) {
        difference[i] = static_cast<double>(phantom.image[i]) - result[i];
        magnitude[i] = std::fabs(difference[i]);
    }
    const double spread = std::max(1.0, QuantileWindow(magnitude, 0.0, 0.99).high);
    const Window differenceWindow{-spread, spread};
    const Crop full{0, 0, W, H, 1};
    // The discs and bars at 1:1, enlarged twice, windowed on their own.
    const Crop detail{phantom.detailLeft, phantom.detailTop, phantom.detailSide, phantom.detailSide,
                      2};
    std::vector<double> detailTruth;
    for (std::size_t r = 0; r < detail.height; ++r)
        for (std::size_t c = 0; c < detail.width; ++c)
            detailTruth.push_back(truthValues[(detail.y0 + r) * W + detail.x0 + c]);
    const Window detailWindow = QuantileWindow(detailTruth, 0.005, 0.995);
    const std::size_t dw = detail.width * 2, dh = detail.height * 2;
    WritePreviewPng(RenderGray(beforeValues, W, anatomy, full), W, H, (dir / "before.png").string(),
                    true);
    WritePreviewPng(RenderGray(afterValues, W, anatomy, full), W, H, (dir / "after.png").string(),
                    true);
    WritePreviewPng(RenderGray(difference, W, differenceWindow, full), W, H,
                    (dir / "difference.png").string(), true);
    WritePreviewPng(RenderGray(beforeValues, W, detailWindow, detail), dw, dh,
                    (dir / "before_detail.png").string(), true);
    WritePreviewPng(RenderGray(afterValues, W, detailWindow, detail), dw, dh,
                    (dir / "after_detail.png").string(), true);
    WritePreviewPng(RenderGray(difference, W, differenceWindow, detail), dw, dh,
                    (dir / "difference_detail.png").string(), true);
    WritePreviewPng(RenderGray(harmonicValues, W, detailWindow, detail), dw, dh,
                    (dir / "after_harmonic_detail.png").string(), true);
    // Side by side under their names: before, the sequence's result, the
    // grid method's.
    {
        const std::vector<unsigned char> parts[3] = {
            RenderGray(beforeValues, W, detailWindow, detail),
            RenderGray(afterValues, W, detailWindow, detail),
            RenderGray(harmonicValues, W, detailWindow, detail)};
        const char* names[3] = {"before", "sequence 411", "grid method"};
        constexpr std::size_t kGap = 8, kBand = 32;
        const std::size_t sw = 3 * dw + 2 * kGap, sh = dh + kBand;
        std::vector<unsigned char> side(sw * sh, 255);
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t r = 0; r < dh; ++r)
                std::copy_n(&parts[k][r * dw], dw, &side[(r + kBand) * sw + k * (dw + kGap)]);
            DrawLabel(side, sw, sh, k * (dw + kGap) + 6, 5, names[k], 20);
        }
        WritePreviewPng(side, sw, sh, (dir / "compare_detail.png").string(), true);
    }
    // The whole result at a quarter of the size (box means), for a glance.
    const std::size_t reduce = std::max<std::size_t>(1, std::max(W, H) / 512);
    const std::size_t rw = W / reduce, rh = H / reduce;
    std::vector<double> overview(rw * rh, 0.0);
    for (std::size_t r = 0; r < rh * reduce; ++r)
        for (std::size_t c = 0; c < rw * reduce; ++c)
            overview[(r / reduce) * rw + c / reduce] +=
                afterValues[r * W + c] / static_cast<double>(reduce * reduce);
    WritePreviewPng(RenderGray(overview, rw, anatomy, Crop{0, 0, rw, rh, 1}), rw, rh,
                    (dir / "overview.png").string(), true);
    // Spectra, marked where the detection put the peak, both in the window
    // of the one before, so they compare.
    std::vector<Mark> marks;
    for (const LevelRun& lr : demo.run.levels)
        if (lr.notch == NotchOutcome::kDetected)
            marks.push_back({(lr.peak.x - 1.0) / 2.0, (lr.peak.y - 1.0) / 2.0});
    const ImageView before{phantom.image.data(), W, H}, after{result.data(), W, H};
    const SpectrumPicture spectrumBefore = ComputeSpectrumPicture(before, 384);
    const SpectrumPicture spectrumAfter = ComputeSpectrumPicture(after, 384);
    const Window spectrumWindow = SpectrumWindow(spectrumBefore);
    WriteRgbPng(RenderSpectrum(spectrumBefore, W, H, spectrumWindow, marks), spectrumBefore.width,
                spectrumBefore.height, (dir / "fft_before.png").string(), true);
    WriteRgbPng(RenderSpectrum(spectrumAfter, W, H, spectrumWindow, marks), spectrumAfter.width,
                spectrumAfter.height, (dir / "fft_after.png").string(), true);
    // The harmonic method's result, its lines circled.
    const SpectrumPicture spectrumHarmonic =
        ComputeSpectrumPicture({demo.harmonic.data(), W, H}, 384);
    std::vector<Mark> lines;
    for (const HarmonicLine& line : demo.harmonicRun.harmonics) lines.push_back({line.fx, line.fy});
    WriteRgbPng(RenderSpectrum(spectrumHarmonic, W, H, spectrumWindow, lines),
                spectrumHarmonic.width, spectrumHarmonic.height,
                (dir / "fft_after_harmonic.png").string(), true);
}

// The report: what was detected, the grid residual and PSNR against the
// truth before and after, the defective lines' errors, and the calls.
std::string DemoReport(const DemoRun& demo, const fs::path& dir) {
    const Phantom& phantom = demo.phantom;
    const std::vector<int>& result = demo.result;
    const SequenceRun& run = demo.run;
    const bool vertical = demo.vertical;
    const std::size_t W = phantom.width, H = phantom.height;
    const ImageView before{phantom.image.data(), W, H}, after{result.data(), W, H},
        truth{phantom.truth.data(), W, H};
    const double fx = vertical ? 1.0 / demo.period : 0.0, fy = vertical ? 0.0 : 1.0 / demo.period;
    const double residualBefore = GridResidualDb(before, truth, fx, fy);
    const double residualAfter = GridResidualDb(after, truth, fx, fy);
    const double hx = Alias(2.0 * fx), hy = Alias(2.0 * fy);
    const double harmonicBefore = GridResidualDb(before, truth, hx, hy);
    const double harmonicAfter = GridResidualDb(after, truth, hx, hy);
    const double psnrBefore = PsnrDb(before, truth), psnrAfter = PsnrDb(after, truth);
    const ImageView afterHarmonic{demo.harmonic.data(), W, H};
    const double residualHarmonic = GridResidualDb(afterHarmonic, truth, fx, fy);
    const double harmonicHarmonic = GridResidualDb(afterHarmonic, truth, hx, hy);
    const double psnrHarmonic = PsnrDb(afterHarmonic, truth);

    const char* lineWord = vertical ? "column" : "row";
    std::string report;
    report += Format(
        "quellmark demo: %zu x %zu phantom, grid period %.2f px, %s lines, %zu defective %ss\n", W,
        H, demo.period, vertical ? "vertical" : "horizontal", phantom.defects.size(), lineWord);
    const LevelRun* detectedAt = nullptr;
    for (const LevelRun& lr : run.levels)
        if (lr.notch == NotchOutcome::kDetected) detectedAt = &lr;
    if (detectedAt)
        report += Format("detected: period %.2f px, %s lines (%s at level %d, peak (%.3f, %.3f))\n",
                         detectedAt->peak.period, detectedAt->peak.orientation.c_str(),
                         DetectionMethodName(detectedAt->method), detectedAt->level,
                         detectedAt->peak.x, detectedAt->peak.y);
    else
        report += "detected: no grid peak\n";
    report += Format("fine grid for line correction: %s\n", DescribePeak(run.finePeak).c_str());
    report += Format(
        "grid residual at %.4f cycles/px (dB re truth mean): before %.1f dB, after %.1f dB, "
        "drop %.1f dB\n",
        1.0 / demo.period, residualBefore, residualAfter, residualBefore - residualAfter);
    report += Format("second harmonic, aliased to %.4f cycles/px: before %.1f dB, after %.1f dB\n",
                     std::hypot(hx, hy), harmonicBefore, harmonicAfter);
    report +=
        Format("PSNR against the truth (peak = truth maximum): before %.2f dB, after %.2f dB\n",
               psnrBefore, psnrAfter);
    // The repair leaves the two pixels at each end of an image line alone,
    // so the error after it is measured on the rest of the span.
    const std::size_t along = vertical ? H : W;
    for (const DefectiveLine& d : phantom.defects) {
        const std::size_t first = std::max<std::size_t>(d.first, 2),
                          end = std::min(d.end, along - 2);
        report += Format(
            "defective %s %zu (%s, %zu..%zu): RMS error before %.1f, after repair %.1f "
            "(%zu..%zu)\n",
            lineWord, d.index, d.kind, d.first, d.end - 1,
            LineRmsError(before, truth, vertical, d.index, d.first, d.end),
            LineRmsError(after, truth, vertical, d.index, first, end), first, end - 1);
    }
    double squares = 0.0;
    for (std::size_t i = 0; i < W * H; ++i) {
        const double d = static_cast<double>(result[i]) - phantom.truth[i];
        squares += d * d;
    }
    report += Format("RMS error of the whole result, for comparison: %.1f\n",
                     std::sqrt(squares / static_cast<double>(W * H)));
    report += "calls:\n" + DescribeRun(run, "  ");
    report += "grid method on the same phantom, with the same line list:\n" +
              DescribeHarmonic(demo.harmonicRun, "  ");
    // Both methods side by side. The noisy truth is what a perfect grid
    // removal would leave: scored against it, smoothing the noise away
    // counts as an error, as it is one.
    const ImageView noisyTruth{phantom.noisyTruth.data(), W, H};
    const ImageView views[3] = {before, after, afterHarmonic};
    report += Format("side by side (dB re truth mean; PSNR dB):  %-10s %-10s %-10s\n", "before",
                     "sequence", "grid");
    report += Format("  fundamental residual                       %-10.1f %-10.1f %-10.1f\n",
                     residualBefore, residualAfter, residualHarmonic);
    report += Format("  second harmonic residual                   %-10.1f %-10.1f %-10.1f\n",
                     harmonicBefore, harmonicAfter, harmonicHarmonic);
    report += Format("  PSNR against the noise-free truth          %-10.2f %-10.2f %-10.2f\n",
                     psnrBefore, psnrAfter, psnrHarmonic);
    report += Format("  PSNR against the truth with its noise      %-10.2f %-10.2f %-10.2f\n",
                     PsnrDb(before, noisyTruth, truth), PsnrDb(after, noisyTruth, truth),
                     PsnrDb(afterHarmonic, noisyTruth, truth));
    for (const DefectiveLine& d : phantom.defects) {
        const std::size_t first = std::max<std::size_t>(d.first, 2),
                          end = std::min(d.end, along - 2);
        double errors[3];
        for (std::size_t k = 0; k < 3; ++k)
            errors[k] = LineRmsError(views[k], truth, vertical, d.index, k == 0 ? d.first : first,
                                     k == 0 ? d.end : end);
        report += Format("  %-6s %4zu RMS error                      %-10.1f %-10.1f %-10.1f\n",
                         lineWord, d.index, errors[0], errors[1], errors[2]);
    }
    report +=
        "files: phantom.tif truth.tif truth_noisy.tif result.tif lines.txt before.png after.png "
        "difference.png before_detail.png after_detail.png difference_detail.png overview.png "
        "fft_before.png "
        "fft_after.png result_harmonic.tif after_harmonic_detail.png compare_detail.png "
        "fft_after_harmonic.png report.txt in " +
        dir.string() + "/\n";
    return report;
}
}  // namespace

int RunDemo(const DemoOptions& options) {
    const fs::path dir = options.folder;
    std::error_code error;
    fs::create_directories(dir, error);
    if (!fs::is_directory(dir, error)) {
        PrintError(dir.string() + ": cannot create the output folder");
        return kExitFailure;
    }
    DemoRun demo;
    demo.vertical = options.orientation != "horizontal";
    demo.period = options.period;
    PhantomOptions po;
    po.width = po.height = static_cast<std::size_t>(options.size);
    po.period = options.period;
    po.verticalLines = demo.vertical;
    demo.phantom = MakePhantom(po);
    // Both methods through the method entry, with the same line list.
    MethodRequest sequence;
    sequence.codes = {411};
    sequence.levelsGiven = true;
    sequence.levels = 2;
    sequence.lines = demo.phantom.lineList;
    MethodRequest grid;
    grid.lines = demo.phantom.lineList;
    Image image;
    image.width = demo.phantom.width;
    image.height = demo.phantom.height;
    image.bitDepth = 16;
    image.format = ImageFormat::kTiff;
    image.pixels = demo.phantom.image;
    const MethodOutcome sequenceOutcome = RunMethod(ChooseMethod(sequence), image, "phantom");
    demo.run = sequenceOutcome.sequence;
    demo.result = std::move(image.pixels);
    image.pixels = demo.phantom.image;
    const MethodOutcome gridOutcome = RunMethod(ChooseMethod(grid), image, "phantom");
    demo.harmonicRun = gridOutcome.harmonic;
    demo.harmonic = std::move(image.pixels);
    if (!sequenceOutcome.ran || !gridOutcome.ran) {
        PrintError(sequenceOutcome.ran ? gridOutcome.message : sequenceOutcome.message);
        return kExitFailure;
    }

    try {
        WriteDemoImages(demo, dir);
        WriteDemoPictures(demo, dir);
    } catch (const ImageError& e) {
        PrintError(e.what());
        return kExitFailure;
    }
    const std::string report = DemoReport(demo, dir);
    std::fputs(report.c_str(), stdout);
    std::ofstream(dir / "report.txt") << report;
    return kExitOk;
}

}  // namespace quellmark_tool
