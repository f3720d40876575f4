// The method entry every front end goes through: which method a request
// names (or implies), the checks on its code and levels, one call that runs
// the chosen method on an image or a file, and the outcome as enums, turned
// into words only by the describe and JSON functions below.
//
// The two methods:
// - the grid method ("harmonic" on the command line and in settings): finds
//   the anti-scatter grid by its harmonic series and divides it out; it takes
//   no code and no levels, and leaves an image without a grid untouched. It is
//   the default.
// - the sequence: the library's three calls with a filtering code per
//   pyramid level. Asking for a code or levels without naming a method
//   selects it, so that scripts written for it keep their meaning.
//
// Threads: the library keeps one process-wide sequence state, so every
// sequence run here and every detection of host/detect.h holds one lock
// (HoldSequenceLock); a second caller waits instead of being refused as
// busy. The grid method keeps its state in a context of its own and runs
// beside them, without the lock.
#ifndef QUELLMARK_HOST_METHOD_H
#define QUELLMARK_HOST_METHOD_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "host/filter_file.h"
#include "host/grid_method.h"
#include "host/imageio/image_io.h"
#include "host/report.h"
#include "host/sequence.h"

namespace quellmark_host {

enum class Method {
    kGrid,      // the grid method, the default
    kSequence,  // the library's three calls
};

// "harmonic" and "sequence": the names on every command line and in every
// configuration.
const char* MethodName(Method method);
// The method of a name; false for any other text.
bool MethodFromName(const std::string& name, Method* method);

// Levels: how many pyramid levels the sequence filters, 1 (the image itself)
// to kMaxLevels.
constexpr int kMaxLevels = 12;

// The explanations every front end shows for its method, code and levels
// options, so that they read alike everywhere.
extern const char* const kMethodHelp;
extern const char* const kCodeHelp;
extern const char* const kLevelsHelp;

// A front end's words for its options, used in refusals ("--code" for the
// tool, "code" for Python, "Code" for the plugin's settings).
struct OptionNames {
    const char* method = "method";
    const char* code = "code";
    const char* levels = "levels";
};

// What a front end was asked for, as given: each part may be absent.
// Codes come as 64-bit values so that a front end reading wider numbers (a
// Python int, a JSON number) passes them on unchecked.
struct MethodRequest {
    std::string method;            // empty: not named
    std::vector<long long> codes;  // empty: no code given
    bool levelsGiven = false;
    long long levels = 1;
    std::string lines;  // the defective-line list text (empty: none)
};

// A request resolved: the method, and for the sequence its codes and levels
// (the defaults 411 and 1 where not given).
struct MethodChoice {
    bool ok = false;
    std::string refusal;  // one line saying why, when !ok
    Method method = Method::kGrid;
    FilterRequest sequence;  // codes, levels and lines (the sequence)
    std::string lines;       // the line list, for either method
};

// The rules: no method named and no code or levels given: the grid method;
// a code or levels without a method: the sequence; a code or levels with the
// grid method named: refused. A code is any value of the library's int, read
// as the library reads it; there are one code for all levels or one per
// level; levels 1 .. kMaxLevels.
MethodChoice ChooseMethod(const MethodRequest& request, const OptionNames& names = {});

// Where a method's grid search ended.
enum class GridResult {
    kRemoved,    // a grid was found and taken out (or notched)
    kNoGrid,     // the search found none; for the sequence the pass may still have run
    kNotSought,  // the sequence's codes ask for no notch
    kNotRun,     // refused before the method ran
};

struct MethodOutcome {
    Method method = Method::kGrid;
    FilterVerdict verdict = FilterVerdict::kFiltered;
    std::string message;  // one line naming the input; empty when written
    bool ran = false;     // the method ran: its account below holds
    GridResult grid = GridResult::kNotRun;
    SequenceRun sequence;     // the sequence's account
    HarmonicReport harmonic;  // the grid method's account
};

// Runs the chosen method on image.pixels in place (the result when the
// verdict is kFiltered; untouched otherwise for the grid method). The grid
// method without a grid gives kNothingToDo, unless it repaired listed lines
// (then kFiltered with GridResult::kNoGrid). `name` names the image in
// messages.
MethodOutcome RunMethod(const MethodChoice& choice, Image& image, const std::string& name);

// One file, as FilterFileWith describes it: read, the method, the result
// written in the format the output's extension names (else the input's),
// nothing written without a grid (grid method) or with nothing done.
MethodOutcome RunMethodOnFile(const MethodChoice& choice, const std::string& input,
                              const std::string& output, const FileOptions& options, Image* image);

// The outcome in words: the method's account, each line indented by indent,
// ending in one line of what it came to ("no grid found", for the sequence
// with a code that attenuates "no grid found; weak-bin attenuation only").
std::string DescribeOutcome(const MethodOutcome& outcome, const std::string& indent);
// The closing words alone: "grid removed", "no grid found", "no grid found;
// weak-bin attenuation only" (the sequence), "no grid found; 2 defective
// lines repaired" (the grid method), "filtered (no notch asked for)",
// "nothing to do", "refused", "not run".
std::string OutcomeWords(const MethodOutcome& outcome);

// {"method": .., "grid": "removed"/"none"/"not sought"/"not run", "summary":
//  OutcomeWords, and the method's own record under "run" (the sequence,
//  host/report.h's RunJson) or "harmonic" (HarmonicReportJson)}.
Json OutcomeJson(const MethodOutcome& outcome);

// The lock of the library's sequence state: RunMethod and the detections
// take it themselves; a caller of RunSequence or FilterImage holds it.
std::unique_lock<std::mutex> HoldSequenceLock();

}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_METHOD_H
