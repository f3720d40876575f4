// The JSON reports of host/report.h.
#include "host/report.h"

#include <cmath>
#include <cstdio>

namespace quellmark_host {
namespace {

// With this handler dump writes U+FFFD for a bad byte. The library's default, strict, throws
// type_error instead, so every dump that AppendInline makes passes this one.
constexpr auto kInvalidUtf8 = nlohmann::ordered_json::error_handler_t::replace;

// Lets the library judge: a strict dump throws on the first invalid sequence, and the text it
// makes is thrown away. The test therefore agrees with the encoder that later writes the string.
bool IsUtf8(const std::string& text) {
    try {
        (void)Json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::ordered_json::type_error&) {
        return false;
    }
}

// The detections' coordinates and periods, as the tool has printed them.
double SixDecimals(double v) { return std::round(v * 1e6) / 1e6; }

Json CallJson(int status, const std::string& text, double seconds) {
    Json j;
    j["status"] = status;
    j["text"] = text;
    j["seconds"] = seconds;
    return j;
}

// The library's compact dump puts no space after "," or ":", so the containers are walked here by
// recursion and only keys and scalars go to dump. An image entry comes out as "image": [640, 480];
// an empty object or array as {} or [].
void AppendInline(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key in a Json string gets it quoted and escaped like any value.
            out += Json(it.key()).dump(-1, ' ', false, kInvalidUtf8);
            out += ": ";
            AppendInline(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            AppendInline(value[i], out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, kInvalidUtf8);
    }
}

}  // namespace

Json PeakJson(const PeakSummary& peak) {
    // Becomes JSON null. DetectionJson tests for it with is_null before it looks up any member.
    if (!peak.found) return nullptr;
    Json j;
    j["x"] = SixDecimals(peak.x);
    j["y"] = SixDecimals(peak.y);
    j["period"] = SixDecimals(peak.period);
    j["orientation"] = peak.orientation;
    // Which listed lines FilterBegin would correct on this grid, or null.
    j["correctedLines"] = peak.correctedLines.empty() ? Json() : Json(peak.correctedLines);
    return j;
}

// The raw bytes are stored as they are; the replacement happens only when InlineJson writes the
// object. A plain dump() of an object holding an invalid name would throw.
void PutFileName(Json& object, const std::string& path) {
    object["file"] = path;
    if (IsUtf8(path)) return;
    std::string hex;
    hex.reserve(2 * path.size());
    for (const char ch : path) {
        char digits[3];
        // char may be signed: without the cast byte 0xE9 would be widened to a negative int and
        // print as ffffffe9, cut to fit, instead of e9. The buffer holds two digits and the
        // terminator.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(ch));
        hex += digits;
    }
    object["fileBytes"] = hex;
}

Json DetectionJson(const DetectionResult& result) {
    Json j;
    j["image"] = Json::array({result.width, result.height});
    j["found"] = result.peak.found;
    const Json peak = PeakJson(result.peak);
    // Looking up a missing key in a const Json is undefined, so each key listed here must be one
    // that PeakJson sets.
    for (const char* key : {"x", "y", "period", "orientation"})
        j[key] = peak.is_null() ? Json() : peak[key];
    // Other detections lack this member altogether, while a fine one without corrected lines has
    // it as null.
    if (result.isFine) {
        j["correctedLines"] =
            result.peak.correctedLines.empty() ? Json() : Json(result.peak.correctedLines);
    }
    return j;
}

Json DetectionsJson(const std::string& path, std::size_t width, std::size_t height,
                    const std::vector<DetectionResult>& results) {
    Json j;
    PutFileName(j, path);
    j["width"] = width;
    j["height"] = height;
    Json detections = Json::object();
    // Members keep the order of results; a repeated key would overwrite the earlier entry.
    for (const DetectionResult& r : results) detections[r.key] = DetectionJson(r);
    j["detections"] = detections;
    return j;
}

Json RunJson(const SequenceRun& run) {
    Json j;
    j["linesGiven"] = run.linesGiven;
    // Null either because no line list was given or because no peak was found; "linesGiven" tells
    // the two apart.
    j["finePeak"] = run.linesGiven ? PeakJson(run.finePeak) : Json();
    j["begin"] = CallJson(run.beginStatus, DescribeBeginStatus(run.beginStatus), run.beginSeconds);
    j["pyramidSeconds"] = run.pyramidSeconds;
    Json levels = Json::array();
    for (const LevelRun& lr : run.levels) {
        Json level;
        level["level"] = lr.level;
        level["width"] = lr.width;
        level["height"] = lr.height;
        level["code"] = lr.code;
        level["status"] = lr.status;
        level["text"] = DescribeQuellmarkStatus(lr.status);
        level["seconds"] = lr.seconds;
        level["grid"] = NotchWords(lr.notch);
        // Method 0 stands for a call in which no detection ran, as with a rescaled or dropped
        // notch.
        level["method"] = lr.method == 0 ? Json() : Json(lr.method);
        level["methodName"] = lr.method == 0 ? Json() : Json(DetectionMethodName(lr.method));
        level["peak"] = PeakJson(lr.peak);
        level["notchApplied"] = lr.notchApplied;
        level["widthFactor"] = lr.notchApplied ? Json(SixDecimals(lr.widthFactor)) : Json();
        levels.push_back(level);
    }
    j["levels"] = levels;
    j["rebuildSeconds"] = run.reconstructSeconds;
    j["end"] = CallJson(run.endStatus, DescribeEndStatus(run.endStatus), run.endSeconds);
    j["filtered"] = run.filtered;
    return j;
}

std::string InlineJson(const Json& value) {
    std::string out;
    AppendInline(value, out);
    return out;
}

std::string JsonLines(const std::vector<Json>& entries) {
    if (entries.empty()) return "[]\n";
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += (i ? ",\n  " : "\n  ") + InlineJson(entries[i]);
    return out + "\n]\n";
}

}  // namespace quellmark_host
