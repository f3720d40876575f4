// `quellmark detect`: runs the host layer's grid detections on each input and
// prints what each found: the detail-layer voting that decides on line
// correction, and detection methods 1 and 3 on the image, method 2 on the
// level-1 band of a two-level Laplacian pyramid (the image it is made for).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "host/detect.h"
#include "host/grid_method.h"
#include "host/imageio/image_io.h"
#include "host/method.h"
#include "host/report.h"

namespace quellmark_tool {
using namespace quellmark_host;

// Options are checked before an input is read, so a bad --raw or --method ends the run with
// kExitUsage and no results. After that, an input that fails is reported on stderr and skipped
// while the rest still run. status is only ever set to kExitFailure, so one failed input decides
// the exit status; a detection that finds no grid does not change it.
int RunDetect(const DetectOptions& options) {
    RawGeometry geometry;
    // Once the option parses, raw points at geometry, so geometry has to live as long as the loop
    // that reads with it.
    const RawGeometry* raw = nullptr;
    if (!ResolveRawOption(options.raw, &geometry, &raw)) return kExitUsage;
    Method method = Method::kSequence;
    if (!MethodFromName(options.method, &method)) {
        PrintError("--method '" + options.method + "': the methods are harmonic and sequence");
        return kExitUsage;
    }
    int status = kExitOk;
    // Entries gather here and are printed after the loop. A failed input adds none.
    std::vector<Json> json;
    for (const std::string& input : options.inputs) {
        Image image;
        try {
            image = ReadImage(input, raw);
        } catch (const ImageError& e) {
            PrintError(e.what());
            status = kExitFailure;
            continue;
        }
        if (image.width < 4 || image.height < 4) {
            PrintError(input + ": image smaller than 4 x 4");
            status = kExitFailure;
            continue;
        }
        // This branch ends in continue on every path, so the code after it runs for the sequence
        // method only.
        if (method == Method::kGrid) {
            const HarmonicReport report = DetectHarmonic(image);
            if (!report.ok) {
                PrintError(input + ": " + report.error);
                status = kExitFailure;
                continue;
            }
            if (options.json) {
                Json entry;
                PutFileName(entry, input);
                entry["width"] = image.width;
                entry["height"] = image.height;
                entry["harmonic"] = HarmonicReportJson(report);
                json.push_back(entry);
            } else {
                std::printf("%s: %zu x %zu, %d-bit %s\n%s", input.c_str(), image.width,
                            image.height, image.bitDepth, FormatName(image.format),
                            DescribeHarmonic(report, "  ").c_str());
            }
            continue;
        }
        const std::vector<DetectionResult> results =
            DetectGrid(image.pixels, image.width, image.height);
        if (!options.json) {
            std::printf("%s: %zu x %zu, %d-bit %s\n", input.c_str(), image.width, image.height,
                        image.bitDepth, FormatName(image.format));
            for (const auto& r : results) {
                std::string text = DescribePeak(r.peak);
                // Only the fine-grid result gets a suffix, and only with a peak. A peak alone does
                // not mean correction: correctedLines empty says the peak does not qualify.
                if (r.isFine && r.peak.found)
                    text += r.peak.correctedLines.empty()
                                ? "; not a fine grid (line correction needs 2 < period < 3 px "
                                  "along an axis)"
                                : "; fine grid: listed defective " + r.peak.correctedLines +
                                      " would be corrected";
                // The colon is joined on before the padding to 46 characters, so the peak texts
                // line up in one column.
                std::printf("  %-46s %s\n", (std::string(r.description) + ":").c_str(),
                            text.c_str());
            }
            continue;
        }
        json.push_back(DetectionsJson(input, image.width, image.height, results));
    }
    if (options.json) std::fputs(JsonLines(json).c_str(), stdout);
    return status;
}

}  // namespace quellmark_tool
