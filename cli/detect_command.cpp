// `quellmark detect`: runs the host layer's grid detections on each input and
// prints what each found: the detail-layer voting that decides on line
// correction, and detection methods 1 and 3 on the image, method 2 on the
// level-1 band of a two-level Laplacian pyramid (the image it is made for).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "host/detect.h"
#include "host/image_io.h"

namespace quellmark_tool {
using namespace quellmark_host;
namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", ch);
            out += buffer;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

}  // namespace

int RunDetect(const DetectOptions& options) {
    RawGeometry geometry;
    const RawGeometry* raw = nullptr;
    if (!ResolveRawOption(options.raw, &geometry, &raw)) return kExitUsage;
    int status = kExitOk;
    std::vector<std::string> json;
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
        const std::vector<DetectionResult> results = DetectGrid(image.pixels, image.width, image.height);
        if (!options.json) {
            std::printf("%s: %zu x %zu, %d-bit %s\n", input.c_str(), image.width, image.height, image.bitDepth,
                        FormatName(image.format));
            for (const auto& r : results) {
                std::string text = DescribePeak(r.peak);
                if (r.isFine && r.peak.found)
                    text += r.peak.correctedLines.empty()
                                ? "; not a fine grid (line correction needs 2 < period < 3 px along an axis)"
                                : "; fine grid: listed defective " + r.peak.correctedLines + " would be corrected";
                std::printf("  %-46s %s\n", (std::string(r.description) + ":").c_str(), text.c_str());
            }
            continue;
        }
        std::string entry = "  {\"file\": " + JsonString(input) + ", \"width\": " + std::to_string(image.width) +
                            ", \"height\": " + std::to_string(image.height) + ", \"detections\": {";
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& r = results[i];
            char buffer[512];
            if (r.peak.found)
                std::snprintf(buffer, sizeof buffer,
                              "\"found\": true, \"x\": %.6f, \"y\": %.6f, \"period\": %.6f, \"orientation\": \"%s\"",
                              r.peak.x, r.peak.y, r.peak.period, r.peak.orientation.c_str());
            else
                std::snprintf(buffer, sizeof buffer,
                              "\"found\": false, \"x\": null, \"y\": null, \"period\": null, \"orientation\": null");
            std::string lines;
            if (r.isFine)
                lines = r.peak.correctedLines.empty() ? ", \"correctedLines\": null"
                                                      : ", \"correctedLines\": \"" + r.peak.correctedLines + "\"";
            entry += std::string(i ? ", " : "") + "\"" + r.key + "\": {\"image\": [" + std::to_string(r.width) +
                     ", " + std::to_string(r.height) + "], " + buffer + lines + "}";
        }
        json.push_back(entry + "}}");
    }
    if (options.json) {
        std::printf("[");
        for (std::size_t i = 0; i < json.size(); ++i) std::printf("%s\n%s", i ? "," : "", json[i].c_str());
        std::printf("%s]\n", json.empty() ? "" : "\n");
    }
    return status;
}

}  // namespace quellmark_tool
