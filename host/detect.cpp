// The detections of host/detect.h, straight from the core's detection
// subsystem, each given the input its declaration in detection/detection.h
// asks for.
#include "host/detect.h"

#include "detection/detection.h"
#include "host/method.h"
#include "host/pyramid.h"
#include "interface/interface.h"

namespace quellmark_host {

// Runs the four detections in a fixed order and returns one result for each, found or not. Three
// take the image itself; method 2 takes a band built here from a copy of it.
std::vector<DetectionResult> DetectGrid(const std::vector<int>& pixels, std::size_t width,
                                        std::size_t height) {
    const std::unique_lock<std::mutex> hold = HoldSequenceLock();
    // The detections plan on the library's FFTW, as its calls do.
    const quellmark::FftwPassTurn fftw;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    std::vector<DetectionResult> results;
    // Stores the two text pointers as they are, so callers pass string literals, which outlive the
    // returned results. The size passed is that of the image the detection ran on, which for
    // method 2 is the band's.
    auto add = [&](const char* key, const char* description, std::size_t rw, std::size_t rh,
                   bool found, float x, float y, bool isFine) {
        results.push_back({key, description, rw, rh, SummarisePeak(found, x, y), isFine});
    };
    float x = 1.0f, y = 1.0f;
    bool found = quellmark::VoteDetailPeaks(w, h, pixels.data(), &x, &y);
    add("fine", "fine grid, detail-layer voting", width, height, found, x, y, true);
    // Start values are put back before each detection, so a peak from the one before cannot carry
    // over into the next result.
    x = y = 1.0f;
    found = quellmark::VoteHighBandPeaks(w, h, pixels.data(), &x, &y);
    add("method1", "method 1, high-band voting", width, height, found, x, y, false);
    Plane full;
    full.width = width;
    full.height = height;
    full.pixels = pixels;
    // Two levels are enough, since only bands[1] is used. The pyramid must stay alive while band
    // refers into it.
    const Pyramid pyramid = BuildPyramid(std::move(full), 2);
    const Plane& band = pyramid.bands[1];
    x = y = 1.0f;
    found = quellmark::DetectCentralPeak(1, static_cast<int>(band.width),
                                         static_cast<int>(band.height), band.pixels.data(), &x, &y);
    add("method2", "method 2, central window on the level-1 band", band.width, band.height, found,
        x, y, false);
    x = y = 1.0f;
    found = quellmark::VoteMidBandPeaks(w, h, pixels.data(), &x, &y);
    add("method3", "method 3, mid-band voting", width, height, found, x, y, false);
    return results;
}

GridSearch FindGrid(const std::vector<int>& pixels, std::size_t width, std::size_t height,
                    int levels, const std::vector<int>& codes) {
    GridSearch search;
    // A level count below 1 is treated as 1, the image itself.
    const int count = levels < 1 ? 1 : levels;
    for (int level = 0; level < count && !codes.empty(); ++level) {
        // A single code serves every level; otherwise codes needs an entry for each level up to
        // the first that asks for the notch, as the index is not checked.
        const int code = codes.size() == 1 ? codes[0] : codes[static_cast<std::size_t>(level)];
        // As the library decides: a notch for a tens digit above 0 (never for
        // a negative code).
        const int tens = quellmark::DecodeFilterCode(code).tens;
        if (tens <= 0) continue;
        search.asked = true;
        search.level = level;
        search.method = quellmark::ChooseDetectionMethod(level, tens);
        break;
    }
    // With no notch asked for, the defaults go back (size 0, level 0) before the lock is taken or
    // any pixels are copied.
    if (!search.asked) return search;
    const std::unique_lock<std::mutex> hold = HoldSequenceLock();
    const quellmark::FftwPassTurn fftw;

    Plane plane;
    plane.width = width;
    plane.height = height;
    plane.pixels = pixels;
    // The pyramid gets the full level count, not just the levels up to the chosen one. With 3
    // levels and a first notch at level 1, bands[1] of three is moved out of the temporary
    // pyramid. A single level skips this and keeps the image.
    if (count > 1)
        plane = std::move(
            BuildPyramid(std::move(plane), count).bands[static_cast<std::size_t>(search.level)]);
    search.width = plane.width;
    search.height = plane.height;
    const int w = static_cast<int>(plane.width), h = static_cast<int>(plane.height);
    float x = 1.0f, y = 1.0f;
    bool found = false;
    switch (search.method) {
        case quellmark::kCentralWindow:
            found = quellmark::DetectCentralPeak(search.level, w, h, plane.pixels.data(), &x, &y);
            break;
        case quellmark::kMidBandVoting:
            found = quellmark::VoteMidBandPeaks(w, h, plane.pixels.data(), &x, &y);
            break;
        // Any method other than the two above runs the high-band voting.
        default: found = quellmark::VoteHighBandPeaks(w, h, plane.pixels.data(), &x, &y); break;
    }
    search.peak = SummarisePeak(found, x, y);
    return search;
}

}  // namespace quellmark_host
