// JSON for every front end: what the detections found on an image and what a
// filtering sequence did, built with nlohmann-json so that each string, file
// names included, is escaped by the library and never by hand.
//
// Text that is not valid UTF-8 (a file name is only bytes on Linux) is
// written with nlohmann-json's "replace" error handler: each invalid byte
// becomes U+FFFD, so the document always parses. So that no byte is lost, a
// file name that is not valid UTF-8 also gets "fileBytes": its bytes in
// lower-case hex, from which the name is recovered exactly.
//
// Layout: one line per object, members in a fixed order, ": " and ", "
// between them, as the tool has always printed; numbers of the detections
// to six decimals.
#ifndef QUELLMARK_HOST_REPORT_H
#define QUELLMARK_HOST_REPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/detect.h"
#include "host/imageio/image_io.h"
#include "host/sequence.h"

namespace quellmark_host {

using Json = nlohmann::ordered_json;

// Sets object["file"] (and "fileBytes" when the name is not UTF-8).
void PutFileName(Json& object, const std::string& path);

// A grid peak: {"x", "y", "period", "orientation", "correctedLines"}
// (numbers to six decimals), or null when none was found.
Json PeakJson(const PeakSummary& peak);

// {"image": [w, h], "found": .., "x": .., "y": .., "period": ..,
//  "orientation": ..} with nulls when nothing was found, and for the
// detail-layer voting "correctedLines": "columns", "rows" or null.
Json DetectionJson(const DetectionResult& result);

// {"file": .., "width": .., "height": .., "detections": {"fine": ..,
//  "method1": .., "method2": .., "method3": ..}}
Json DetectionsJson(const std::string& path, std::size_t width, std::size_t height,
                    const std::vector<DetectionResult>& results);

// A sequence run: {"linesGiven", "finePeak" (or null), "begin": {"status",
// "text", "seconds"}, "pyramidSeconds", "levels": [{"level", "width",
// "height", "code", "status", "text", "seconds", "grid", "method",
// "methodName", "peak", "notchApplied", "widthFactor"}], "rebuildSeconds",
// "end": {"status", "text", "seconds"}, "filtered"}. "grid" is the word of
// LevelRun::notch; "peak" is null where the call had none. A peak is {"x",
// "y", "period", "orientation", "correctedLines"}.
Json RunJson(const SequenceRun& run);

// One line of JSON text for a value (see the layout above).
std::string InlineJson(const Json& value);

// "[\n" + the entries, one per line indented by two spaces, separated by
// ",\n" + "\n]\n"; "[]\n" without entries.
std::string JsonLines(const std::vector<Json>& entries);

}  // namespace quellmark_host

#endif
