// The filtering host. The library reports only status codes; to say what it
// found, the host runs the same detection the library is about to run, on the
// same pixels, just before the call (the detections are deterministic and
// cheap: seventeen 64 x 64 blocks or one 512 x 512 window), and follows the
// documented rescale of the stored peak from level to level.
#include "host/sequence.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "detection/detection.h"
#include "host/pyramid.h"
#include "quellmark.h"

namespace quellmark_host {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int TensDigit(int code) { return code / 10 - (code / 100) * 10; }

bool RunDetection(int method, int level, const int* image, int width, int height, float* x, float* y) {
    switch (method) {
        case 2: return quellmark::DetectCentralPeak(level, width, height, image, x, y);
        case 3: return quellmark::VoteMidBandPeaks(width, height, image, x, y);
        default: return quellmark::VoteHighBandPeaks(width, height, image, x, y);
    }
}


}  // namespace

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

PeakSummary SummarisePeak(bool found, float x, float y) {
    PeakSummary peak;
    peak.found = found;
    peak.x = x;
    peak.y = y;
    if (!found) return peak;
    const float d = std::sqrt((1.0f - x) * (1.0f - x) + (1.0f - y) * (1.0f - y));
    if (d <= 0.0f) return peak;
    peak.period = 2.0 / d;
    const float m = std::fabs(1.0f - y) / d;
    // Same thresholds as the library's line-direction test.
    peak.orientation = m < 0.383f ? "vertical" : (m > 0.924f && m < 1.001f) ? "horizontal" : "oblique";
    const float period = 2.0f / (d < 0.00001f ? 0.00001f : d);  // as FilterBegin forms it
    if (period > 2.0f && period < 3.0f && peak.orientation != "oblique")
        peak.correctedLines = peak.orientation == "vertical" ? "columns" : "rows";
    return peak;
}

std::string DescribePeak(const PeakSummary& peak) {
    if (!peak.found) return "no peak";
    return Format("peak (%.3f, %.3f), period %.2f px, %s lines", peak.x, peak.y, peak.period,
                  peak.orientation.c_str());
}

int DetectionMethodFor(int level, int tensDigit) {
    if (level == 1 && tensDigit == 2) return 2;
    if (level == 0 && tensDigit == 3) return 3;
    return 1;
}

const char* DetectionMethodName(int method) {
    switch (method) {
        case 1: return "method 1 (high-band block voting)";
        case 2: return "method 2 (central window)";
        case 3: return "method 3 (mid-band block voting)";
        default: return "no method";
    }
}

std::string DescribeBeginStatus(int status) {
    if (status > 0) return Format("%d defective line%s pre-filled", status, status == 1 ? "" : "s");
    switch (status) {
        case QUELLMARK_NO_LINES: return "no lines pre-filled (no list, or no fine grid of period 2..3 px)";
        case QUELLMARK_LINES_NO_AXIS: return "lines not corrected: the grid runs neither along rows nor along columns";
        case QUELLMARK_LINES_NULL_TEXT: return "lines not corrected: no line list text";
        case QUELLMARK_LINES_REFUSED:
            return "line list refused: count outside 1..200, or no entry valid for this image and grid direction";
        case QUELLMARK_LINES_BAD_IMAGE: return "image unusable for line correction (smaller than 4 x 4)";
        default: return Format("unknown status %d", status);
    }
}

std::string DescribeEndStatus(int status) {
    if (status > 0) return Format("%d defective line%s repaired", status, status == 1 ? "" : "s");
    if (status == QUELLMARK_NO_LINES) return "nothing to repair";
    return DescribeBeginStatus(status);
}

std::string DescribeQuellmarkStatus(int status) {
    switch (status) {
        case QUELLMARK_FILTERED: return "filtered";
        case QUELLMARK_BAD_IMAGE: return "refused: image smaller than 4 x 4";
        case QUELLMARK_TOO_LARGE: return "refused: image larger than 4000 pixels in a direction";
        case QUELLMARK_NO_SEQUENCE: return "refused: no open sequence";
        case QUELLMARK_NO_PADDED_SIZE: return "refused: no transform length for this size (at most 3999)";
        case QUELLMARK_NOTHING_TO_DO:
            return "nothing to do: no notch (not asked for, or dropped) and no attenuation";
        default: return Format("unknown status %d", status);
    }
}

bool IsQuellmarkError(int status) {
    return status != QUELLMARK_FILTERED && status != QUELLMARK_NOTHING_TO_DO;
}

SequenceRun RunSequence(std::vector<int>& image, std::size_t width, std::size_t height,
                        const std::string& lines, int levels, const std::vector<int>& codes) {
    SequenceRun run;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    run.linesGiven = !lines.empty();
    if (run.linesGiven && w >= 4 && h >= 4) {
        float x = 1.0f, y = 1.0f;
        const bool found = quellmark::VoteDetailPeaks(w, h, image.data(), &x, &y);
        run.finePeak = SummarisePeak(found, x, y);
    }
    auto start = Clock::now();
    run.beginStatus = FilterBegin(image.data(), w, h, run.linesGiven ? lines.c_str() : nullptr,
                                  static_cast<int>(lines.size()), nullptr);
    run.beginSeconds = SecondsSince(start);

    // What the library's stored peak is, followed call by call.
    bool sought = false;
    float storedX = 0.0f, storedY = 0.0f;
    int method = 0;

    auto filterLevel = [&](int level, int* pixels, std::size_t lw, std::size_t lh) {
        LevelRun lr;
        lr.level = level;
        lr.width = lw;
        lr.height = lh;
        lr.code = codes.size() == 1 ? codes[0] : codes[static_cast<std::size_t>(level)];
        const int tens = TensDigit(lr.code);
        // Prepare the account before the call changes the pixels.
        bool detectHere = false, detected = false;
        float x = 0.0f, y = 0.0f;
        if (tens > 0 && !sought) {
            detectHere = true;
            method = DetectionMethodFor(level, tens);
            float dx = 1.0f, dy = 1.0f;
            detected = RunDetection(method, level, pixels, static_cast<int>(lw), static_cast<int>(lh), &dx, &dy);
            x = dx;
            y = dy;
        }
        auto t0 = Clock::now();
        lr.status = Quellmark(level, pixels, static_cast<int>(lw), static_cast<int>(lh), lr.code, nullptr);
        lr.seconds = SecondsSince(t0);
        const bool reachedNotch = lr.status == QUELLMARK_FILTERED || lr.status == QUELLMARK_NOTHING_TO_DO;
        lr.notch = "none";
        if (tens > 0 && reachedNotch) {
            if (detectHere) {
                sought = true;
                lr.method = method;
                if (detected) {
                    storedX = x;
                    storedY = y;
                    lr.notch = "detected";
                } else {
                    storedX = storedY = 0.0f;
                    lr.notch = "no peak found";
                }
            } else {
                float nx = storedX / 0.5f, ny = storedY / 0.5f;
                if (nx >= 1.0f && nx <= 3.0f && ny >= 1.0f && ny <= 3.0f) {
                    storedX = nx - 1.0f;
                    storedY = ny - 1.0f;
                    lr.notch = "rescaled";
                } else {
                    const bool hadPeak = !(storedX == 0.0f && storedY == 0.0f);
                    storedX = storedY = 0.0f;
                    lr.notch = hadPeak ? "dropped (the peak leaves the halved spectrum)" : "dropped (no peak)";
                }
            }
            const bool havePeak = !(storedX == 0.0f && storedY == 0.0f);
            lr.peak = SummarisePeak(havePeak, storedX, storedY);
        }
        if (lr.status == QUELLMARK_FILTERED) run.filtered = true;
        if (IsQuellmarkError(lr.status)) run.failed = true;
        run.levels.push_back(lr);
    };

    if (levels <= 1) {
        filterLevel(0, image.data(), width, height);
    } else {
        auto t0 = Clock::now();
        Plane full;
        full.width = width;
        full.height = height;
        full.pixels = image;
        Pyramid pyramid = BuildPyramid(full, levels);
        run.pyramidSeconds = SecondsSince(t0);
        for (int k = 0; k < levels; ++k) {
            Plane& band = pyramid.bands[static_cast<std::size_t>(k)];
            filterLevel(k, band.pixels.data(), band.width, band.height);
        }
        t0 = Clock::now();
        image = Reconstruct(pyramid).pixels;
        run.reconstructSeconds = SecondsSince(t0);
    }

    start = Clock::now();
    run.endStatus = FilterEnd(image.data(), w, h, run.linesGiven ? lines.c_str() : nullptr,
                              static_cast<int>(lines.size()), nullptr);
    run.endSeconds = SecondsSince(start);
    return run;
}

std::string DescribeRun(const SequenceRun& run, const std::string& indent) {
    std::string out;
    if (run.linesGiven)
        out += indent + "fine grid (detail-layer voting): " + DescribePeak(run.finePeak) + "\n";
    out += indent + Format("FilterBegin: %s (status %d, %.3f s)\n", DescribeBeginStatus(run.beginStatus).c_str(),
                           run.beginStatus, run.beginSeconds);
    if (run.pyramidSeconds > 0.0)
        out += indent + Format("pyramid: %zu levels built (%.3f s)\n", run.levels.size(), run.pyramidSeconds);
    for (const LevelRun& lr : run.levels) {
        out += indent + Format("Quellmark level %d (%zu x %zu, code %d): %s (status %d, %.3f s)\n", lr.level,
                               lr.width, lr.height, lr.code, DescribeQuellmarkStatus(lr.status).c_str(), lr.status,
                               lr.seconds);
        if (lr.notch == "detected")
            out += indent + "  grid: " + DescribePeak(lr.peak) + ", " + DetectionMethodName(lr.method) + "\n";
        else if (lr.notch == "no peak found")
            out += indent + "  grid: no peak found by " + DetectionMethodName(lr.method) + "; no notch\n";
        else if (lr.notch == "rescaled")
            out += indent + "  grid: notch rescaled to " + DescribePeak(lr.peak) + "\n";
        else if (lr.notch != "none")
            out += indent + "  grid: notch " + lr.notch + "\n";
    }
    if (run.reconstructSeconds > 0.0)
        out += indent + Format("pyramid: image rebuilt (%.3f s)\n", run.reconstructSeconds);
    out += indent + Format("FilterEnd: %s (status %d, %.3f s)\n", DescribeEndStatus(run.endStatus).c_str(),
                           run.endStatus, run.endSeconds);
    return out;
}

}  // namespace quellmark_host
