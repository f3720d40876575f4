// The filtering host. The library's three calls return only status codes;
// what each call decided (the fine grid FilterBegin saw, the method, the peak
// found or rescaled, a dropped notch) comes from the core's own record of its
// decisions, read right after each call, so the report can never disagree
// with what the library did.
#include "host/sequence.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "host/pyramid.h"
#include "interface/interface.h"
#include "quellmark.h"

namespace quellmark_host {
namespace {

using Clock = std::chrono::steady_clock;
using quellmark::NotchDecision;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The core marks "no peak" by the pair (0, 0). One coordinate may be zero in a real peak: (0, 0.8)
// counts as found.
bool HasPeak(quellmark::GridPeak peak) { return !(peak.x == 0.0f && peak.y == 0.0f); }

// The account of one Quellmark call, from the core's record of it.
void DescribeNotchDecision(const quellmark::QuellmarkDecision& decision, LevelRun* lr) {
    // Set before the switch because its first two cases return at once; such a call keeps the
    // method and peak that the LevelRun started with.
    lr->notch = NotchOutcome::kNone;
    lr->attenuated = decision.status == QUELLMARK_FILTERED && decision.attenuation;
    switch (decision.notch) {
        case NotchDecision::kNotReached:
        // The notch was not reached or not asked for, so there is no peak to summarise and no
        // width factor to report.
        case NotchDecision::kNotAsked: return;
        case NotchDecision::kGridFound:
            lr->method = decision.method;
            lr->notch = NotchOutcome::kDetected;
            break;
        case NotchDecision::kGridNotFound:
            lr->method = decision.method;
            lr->notch = NotchOutcome::kNoPeak;
            break;
        case NotchDecision::kRescaled: lr->notch = NotchOutcome::kRescaled; break;
        case NotchDecision::kDropped:
            // Both drops look alike in decision.notch. The peak stored before the call separates
            // them: a non-zero one existed but could not be used, a zero one means there was
            // nothing to rescale.
            lr->notch = HasPeak(decision.storedBefore) ? NotchOutcome::kDroppedLeaves
                                                       : NotchOutcome::kDroppedNoPeak;
            break;
    }
    lr->peak = SummarisePeak(HasPeak(decision.peak), decision.peak.x, decision.peak.y);
    // The width factor is copied only for a notch that was really applied; RunJson prints it only
    // when notchApplied is set.
    if (decision.status == QUELLMARK_FILTERED && decision.notchOn) {
        lr->notchApplied = true;
        lr->widthFactor = decision.widthFactor;
    }
}

}  // namespace

// Formats in two passes, the first only to measure, so the text has no length limit. The arguments
// are variadic: each must match its conversion, such as %zu for a size_t, and a std::string must
// go in through c_str().
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the va_list it is given, so the measuring pass works on a copy and args
    // stays fresh for the writing pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length reports a formatting error; that gives an empty string, as a length of 0
    // does.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size passed includes the terminator, which lands on the string's own closing null. For
    // "%d" with 12 the length is 2 and the size passed is 3.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// These words go into the report as "grid", and DescribeRun prints the two dropped ones, so a
// change here changes both outputs. The switch has no default, which lets a compiler warn when a
// new outcome is not handled.
const char* NotchWords(NotchOutcome notch) {
    switch (notch) {
        case NotchOutcome::kNone: return "none";
        case NotchOutcome::kDetected: return "detected";
        case NotchOutcome::kNoPeak: return "no peak found";
        case NotchOutcome::kRescaled: return "rescaled";
        case NotchOutcome::kDroppedLeaves: return "dropped (the peak leaves the halved spectrum)";
        case NotchOutcome::kDroppedNoPeak: return "dropped (no peak)";
    }
    return "none";
}

// Fills the summary in stages and returns as soon as the next stage makes no sense: the
// coordinates first, then period and orientation, then the lines that could be corrected.
PeakSummary SummarisePeak(bool found, float x, float y) {
    PeakSummary peak;
    peak.found = found;
    peak.x = x;
    peak.y = y;
    if (!found) return peak;
    const float d = quellmark::PeakDistance(x, y);
    // Keeps the division below away from zero. Such a peak stays marked as found, but its period
    // and orientation keep their initial values.
    if (d <= 0.0f) return peak;
    // A distance of 1 gives a period of 2 px, and a distance of 0.8 gives 2.5 px.
    peak.period = 2.0 / d;
    const int lines = quellmark::PeakLineOrientation({x, y});
    peak.orientation = lines == quellmark::kVerticalLines     ? "vertical"
                       : lines == quellmark::kHorizontalLines ? "horizontal"
                                                              : "oblique";
    // What FilterBegin would make of this peak from the detail-layer voting.
    const quellmark::FineGridTest fine = quellmark::TestFineGrid({x, y});
    // Vertical grid lines go with columns and horizontal ones with rows. For any other result
    // correctedLines is left alone, and PeakJson writes an empty one as null.
    if (fine.orientation == quellmark::kVerticalLines) peak.correctedLines = "columns";
    if (fine.orientation == quellmark::kHorizontalLines) peak.correctedLines = "rows";
    return peak;
}

std::string DescribePeak(const PeakSummary& peak) {
    if (!peak.found) return "no peak";
    return Format("peak (%.3f, %.3f), period %.2f px, %s lines", peak.x, peak.y, peak.period,
                  peak.orientation.c_str());
}

const char* DetectionMethodName(int method) {
    switch (method) {
        case quellmark::kHighBandVoting: return "method 1 (high-band block voting)";
        case quellmark::kCentralWindow: return "method 2 (central window)";
        case quellmark::kMidBandVoting: return "method 3 (mid-band block voting)";
        default: return "no method";
    }
}

std::string DescribeBeginStatus(int status) {
    // A positive status is the count of lines: 1 gives "1 defective line pre-filled", 3 gives "3
    // defective lines pre-filled". As it is tested first, a named code can only be matched below
    // if it is zero or negative.
    if (status > 0) return Format("%d defective line%s pre-filled", status, status == 1 ? "" : "s");
    switch (status) {
        case QUELLMARK_NO_LINES:
            return "no lines pre-filled (no list, or no fine grid of period 2..3 px)";
        case QUELLMARK_LINES_NO_AXIS:
            return "lines not corrected: the grid runs neither along rows nor along columns";
        case QUELLMARK_LINES_NULL_TEXT: return "lines not corrected: no line list text";
        case QUELLMARK_LINES_REFUSED:
            return "line list refused: count outside 1..200, or no entry valid for this image and "
                   "grid direction";
        case QUELLMARK_LINES_BAD_IMAGE:
            return "image unusable for line correction (smaller than 4 x 4)";
        case QUELLMARK_NO_MEMORY: return "refused: not enough memory; nothing changed";
        case QUELLMARK_BUSY:
            return "refused: another call of the library was running; nothing changed";
        default: return Format("unknown status %d", status);
    }
}

// Only a positive count and QUELLMARK_NO_LINES read differently after FilterEnd; all other codes
// share the wording of FilterBegin.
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
        case QUELLMARK_NO_PADDED_SIZE:
            return "refused: no transform length for this size (at most 3999)";
        case QUELLMARK_NOTHING_TO_DO:
            return "nothing to do: no notch (not asked for, or dropped) and no attenuation";
        case QUELLMARK_NO_MEMORY: return "refused: not enough memory; nothing changed";
        case QUELLMARK_BUSY:
            return "refused: another call of the library was running; nothing changed";
        default: return Format("unknown status %d", status);
    }
}

// The constant's name without its QUELLMARK_ prefix. A new status needs an entry here and in
// DescribeQuellmarkStatus, or it shows up as unknown.
const char* QuellmarkStatusName(int status) {
    switch (status) {
        case QUELLMARK_FILTERED: return "FILTERED";
        case QUELLMARK_BAD_IMAGE: return "BAD_IMAGE";
        case QUELLMARK_TOO_LARGE: return "TOO_LARGE";
        case QUELLMARK_NO_SEQUENCE: return "NO_SEQUENCE";
        case QUELLMARK_NO_MEMORY: return "NO_MEMORY";
        case QUELLMARK_NO_PADDED_SIZE: return "NO_PADDED_SIZE";
        case QUELLMARK_NOTHING_TO_DO: return "NOTHING_TO_DO";
        case QUELLMARK_BUSY: return "BUSY";
        default: return "UNKNOWN";
    }
}

namespace {

// FilterBegin and FilterEnd share their codes and differ only in the name for a positive count,
// which the caller passes as counted. That pointer is returned as it is, so it must outlive the
// use of the result; both callers pass literals.
const char* LinesStatusName(int status, const char* counted) {
    if (status > 0) return counted;
    switch (status) {
        case QUELLMARK_NO_LINES: return "NO_LINES";
        case QUELLMARK_LINES_NO_AXIS: return "LINES_NO_AXIS";
        case QUELLMARK_LINES_NULL_TEXT: return "LINES_NULL_TEXT";
        case QUELLMARK_LINES_REFUSED: return "LINES_REFUSED";
        case QUELLMARK_NO_MEMORY: return "NO_MEMORY";
        case QUELLMARK_LINES_BAD_IMAGE: return "LINES_BAD_IMAGE";
        case QUELLMARK_BUSY: return "BUSY";
        default: return "UNKNOWN";
    }
}

}  // namespace

const char* BeginStatusName(int status) { return LinesStatusName(status, "PREFILLED"); }
const char* EndStatusName(int status) { return LinesStatusName(status, "REPAIRED"); }

// QUELLMARK_NOTHING_TO_DO is a normal outcome. Everything else but QUELLMARK_FILTERED counts as an
// error, unknown codes included, and makes RunSequenceOn set run.failed.
bool IsQuellmarkError(int status) {
    return status != QUELLMARK_FILTERED && status != QUELLMARK_NOTHING_TO_DO;
}

namespace {

// G_k+1 waiting while the library filters band k. A detector image keeps it
// within 0 .. 65535 (the reduce is a rounded weighted mean); it then waits in
// 16 bits, half its size, which is what keeps `filter --levels N` on a
// 3999 x 3999 image within 250 MiB. Any other plane waits as it is.
class WaitingPlane {
public:
    explicit WaitingPlane(Plane plane) : plane_(std::move(plane)) {
        // The range of std::uint16_t. A single pixel outside it, say -1 or 70000, leaves the whole
        // plane as ints, so packing never loses a value.
        const auto fits = [](int v) { return v >= 0 && v <= 65535; };
        if (!std::all_of(plane_.pixels.begin(), plane_.pixels.end(), fits)) return;
        packed_.assign(plane_.pixels.begin(), plane_.pixels.end());
        // Assigning a new vector gives the int buffer back; clear() would keep its capacity and
        // with it the memory that packing is meant to save.
        plane_.pixels = std::vector<int>();
    }
    // Hands the plane back with its ints restored and moves it out, so it can be called only once.
    // Width and height stayed in plane_ all along.
    Plane Take() {
        // Empty when the plane was never packed, or has no pixels at all; in both cases plane_
        // already holds the right content.
        if (!packed_.empty()) {
            plane_.pixels.assign(packed_.begin(), packed_.end());
            packed_ = std::vector<std::uint16_t>();
        }
        return std::move(plane_);
    }

private:
    Plane plane_;
    std::vector<std::uint16_t> packed_;
};

// One Quellmark call and its account.
LevelRun FilterLevel(int level, int* pixels, std::size_t width, std::size_t height, int code) {
    LevelRun lr;
    lr.level = level;
    lr.width = width;
    lr.height = height;
    lr.code = code;
    const auto start = Clock::now();
    lr.status =
        Quellmark(level, pixels, static_cast<int>(width), static_cast<int>(height), code, nullptr);
    // Taken before the decision record is read, so that the time covers the library call alone.
    lr.seconds = SecondsSince(start);
    DescribeNotchDecision(quellmark::LastDecisions().quellmark, &lr);
    return lr;
}

}  // namespace

namespace {

// The sequence on pixels (width x height). A pyramid works on vectors: take()
// hands it the full image, give(rebuilt) puts the rebuilt image back and
// returns where the pixels now are.
template <typename Take, typename Give>
SequenceRun RunSequenceOn(int* pixels, std::size_t width, std::size_t height,
                          const std::string& lines, int levels, const std::vector<int>& codes,
                          Take take, Give give) {
    SequenceRun run;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    run.linesGiven = !lines.empty();
    auto start = Clock::now();
    // An empty list is passed as a null pointer rather than as "", with length 0; FilterEnd below
    // gets the same pair.
    run.beginStatus = FilterBegin(pixels, w, h, run.linesGiven ? lines.c_str() : nullptr,
                                  static_cast<int>(lines.size()), nullptr);
    run.beginSeconds = SecondsSince(start);
    const quellmark::BeginDecision& begin = quellmark::LastDecisions().begin;
    // Read here because the Quellmark calls that follow make records of their own. Without a vote
    // finePeak keeps its initial value.
    if (begin.voted) run.finePeak = SummarisePeak(begin.found, begin.peak.x, begin.peak.y);

    // codes must hold either one entry, used for every level, or at least one entry per level.
    // With three entries level 2 takes codes[2].
    auto codeOf = [&codes](int level) {
        return codes.size() == 1 ? codes[0] : codes[static_cast<std::size_t>(level)];
    };
    // Adds one call's account to the run. An error only sets run.failed: the remaining levels are
    // still filtered, and FilterEnd is still called.
    auto keep = [&run](const LevelRun& lr) {
        if (lr.status == QUELLMARK_FILTERED) run.filtered = true;
        if (IsQuellmarkError(lr.status)) run.failed = true;
        // run.grid is settled by the first level that ran a detection, and later levels cannot
        // change it. If level 0 finds no peak and level 1 reports a dropped notch, it stays
        // kNotFound.
        if (run.grid == GridFinding::kNotSought && lr.notch == NotchOutcome::kDetected)
            run.grid = GridFinding::kFound;
        if (run.grid == GridFinding::kNotSought && lr.notch == NotchOutcome::kNoPeak)
            run.grid = GridFinding::kNotFound;
        run.levels.push_back(lr);
    };

    // One level, or a count of zero or less, filters the image itself as level 0, without pyramid,
    // take or give.
    if (levels <= 1) {
        keep(FilterLevel(0, pixels, width, height, codeOf(0)));
    } else {
        // Each band is made just before its call, so that the library's
        // pass on band 0 runs beside G_1 only, not beside the whole pyramid.
        Pyramid pyramid;
        Plane current;
        current.width = width;
        current.height = height;
        // From here until give returns, pixels must not be used: take may have moved the caller's
        // buffer into current.
        current.pixels = take();
        for (int k = 0; k < levels; ++k) {
            const auto t0 = Clock::now();
            // Turns current from G_k into band k and yields G_k+1. With two levels, a 640 x 480
            // image gives bands of 640 x 480 and 320 x 240 and a residual of 160 x 120.
            Plane low = SplitLevel(current);
            run.pyramidSeconds += SecondsSince(t0);
            pyramid.bands.push_back(std::move(current));
            // Packed before the library call and unpacked only after it, so that the smaller form
            // is the one in memory while the filter needs its own.
            WaitingPlane waiting(std::move(low));
            // Refers into the vector, so it holds only until the next push_back, which may move
            // the planes.
            Plane& band = pyramid.bands.back();
            keep(FilterLevel(k, band.pixels.data(), band.width, band.height, codeOf(k)));
            current = waiting.Take();
        }
        // After the last level current holds G_levels, which no call has filtered.
        pyramid.residual = std::move(current);
        const auto t0 = Clock::now();
        // The filtered bands are summed into band 0's buffer, which give puts in the caller's
        // place. pixels has to be set anew, since FilterEnd must work on the rebuilt image.
        pixels = give(Reconstruct(std::move(pyramid)).pixels);
        run.reconstructSeconds = SecondsSince(t0);
    }

    start = Clock::now();
    // Called whatever the earlier calls returned, with the same size and line list as FilterBegin.
    run.endStatus = FilterEnd(pixels, w, h, run.linesGiven ? lines.c_str() : nullptr,
                              static_cast<int>(lines.size()), nullptr);
    run.endSeconds = SecondsSince(start);
    return run;
}

}  // namespace

// The pyramid takes over the vector's own buffer, so no second full-size copy is made. image is
// moved from while the levels run and gets the rebuilt pixels at the end; its data() may then
// differ from before, so pointers kept by the caller must be fetched again.
SequenceRun RunSequence(std::vector<int>& image, std::size_t width, std::size_t height,
                        const std::string& lines, int levels, const std::vector<int>& codes) {
    return RunSequenceOn(
        image.data(), width, height, lines, levels, codes, [&image] { return std::move(image); },
        [&image](std::vector<int>&& rebuilt) {
            image = std::move(rebuilt);
            return image.data();
        });
}

// The memory belongs to the caller and cannot be moved from, so a pyramid run copies the pixels
// out and back at the cost of one more full-size image. The result is at the same address.
SequenceRun RunSequence(int* image, std::size_t width, std::size_t height, const std::string& lines,
                        int levels, const std::vector<int>& codes) {
    const std::size_t count = width * height;
    return RunSequenceOn(
        image, width, height, lines, levels, codes,
        [&] { return std::vector<int>(image, image + count); },
        [&](std::vector<int>&& rebuilt) {
            // Fits exactly: the rebuilt image has the size of band 0, which is width * height.
            std::copy(rebuilt.begin(), rebuilt.end(), image);
            return image;
        });
}

// Lists the calls in the order they ran. Each line starts with indent and ends with a newline, so
// the text can be appended to other output as it is.
std::string DescribeRun(const SequenceRun& run, const std::string& indent) {
    std::string out;
    if (run.linesGiven)
        out += indent + "fine grid (detail-layer voting): " + DescribePeak(run.finePeak) + "\n";
    // The temporary string behind c_str() lives until the end of the whole statement, by which
    // time Format has copied its text.
    out += indent + Format("FilterBegin: %s (status %d, %.3f s)\n",
                           DescribeBeginStatus(run.beginStatus).c_str(), run.beginStatus,
                           run.beginSeconds);
    // Only a pyramid run adds to this time, so it also serves as the sign that a pyramid was
    // built; the rebuild line further down works the same way.
    if (run.pyramidSeconds > 0.0)
        out += indent + Format("pyramid: %zu levels built (%.3f s)\n", run.levels.size(),
                               run.pyramidSeconds);
    for (const LevelRun& lr : run.levels) {
        out += indent + Format("Quellmark level %d (%zu x %zu, code %d): %s (status %d, %.3f s)\n",
                               lr.level, lr.width, lr.height, lr.code,
                               DescribeQuellmarkStatus(lr.status).c_str(), lr.status, lr.seconds);
        switch (lr.notch) {
            // No line at all when the notch was not asked for or not reached.
            case NotchOutcome::kNone: break;
            case NotchOutcome::kDetected:
                out += indent + "  grid: " + DescribePeak(lr.peak) + ", " +
                       DetectionMethodName(lr.method) + "\n";
                break;
            case NotchOutcome::kNoPeak:
                out += indent + "  grid: no peak found by " + DetectionMethodName(lr.method) +
                       "; no notch\n";
                break;
            case NotchOutcome::kRescaled:
                out += indent + "  grid: notch rescaled to " + DescribePeak(lr.peak) + "\n";
                break;
            case NotchOutcome::kDroppedLeaves:
            case NotchOutcome::kDroppedNoPeak:
                out += indent + "  grid: notch " + NotchWords(lr.notch) + "\n";
                break;
        }
    }
    if (run.reconstructSeconds > 0.0)
        out += indent + Format("pyramid: image rebuilt (%.3f s)\n", run.reconstructSeconds);
    out += indent + Format("FilterEnd: %s (status %d, %.3f s)\n",
                           DescribeEndStatus(run.endStatus).c_str(), run.endStatus, run.endSeconds);
    return out;
}

}  // namespace quellmark_host
