// `quellmark detect`: runs the library's grid detections on each input and
// prints what each found: the detail-layer voting that decides on line
// correction, and detection methods 1 and 3 on the image, method 2 on the
// level-1 band of a two-level Laplacian pyramid (the image it is made for).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "detection/detection.h"
#include "host/sequence.h"
#include "host/image_io.h"
#include "host/pyramid.h"

namespace quellmark_tool {
using namespace quellmark_host;
namespace {

struct DetectionResult {
    const char* key;          // JSON name
    const char* description;  // human-readable
    std::size_t width;        // the image it ran on
    std::size_t height;
    PeakSummary peak;
    bool isFine;              // the voting FilterBegin runs
};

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

std::vector<DetectionResult> DetectAll(const Image& image) {
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    std::vector<DetectionResult> results;
    auto add = [&](const char* key, const char* description, std::size_t rw, std::size_t rh, bool found, float x,
                   float y) { results.push_back({key, description, rw, rh, SummarisePeak(found, x, y),
                                          std::string(key) == "fine"}); };
    float x = 1.0f, y = 1.0f;
    bool found = quellmark::VoteDetailPeaks(w, h, image.pixels.data(), &x, &y);
    add("fine", "fine grid, detail-layer voting", image.width, image.height, found, x, y);
    x = y = 1.0f;
    found = quellmark::VoteHighBandPeaks(w, h, image.pixels.data(), &x, &y);
    add("method1", "method 1, high-band voting", image.width, image.height, found, x, y);
    Plane full;
    full.width = image.width;
    full.height = image.height;
    full.pixels = image.pixels;
    const Pyramid pyramid = BuildPyramid(full, 2);
    const Plane& band = pyramid.bands[1];
    x = y = 1.0f;
    found = quellmark::DetectCentralPeak(1, static_cast<int>(band.width), static_cast<int>(band.height),
                                         band.pixels.data(), &x, &y);
    add("method2", "method 2, central window on the level-1 band", band.width, band.height, found, x, y);
    x = y = 1.0f;
    found = quellmark::VoteMidBandPeaks(w, h, image.pixels.data(), &x, &y);
    add("method3", "method 3, mid-band voting", image.width, image.height, found, x, y);
    return results;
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
        const std::vector<DetectionResult> results = DetectAll(image);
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
