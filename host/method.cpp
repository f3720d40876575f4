// The method entry of host/method.h.
#include "host/method.h"

#include <climits>
#include <utility>

namespace quellmark_host {
namespace {

// Parsing, printing and the refusal texts share these two constants, so a name that MethodName
// gives is one that MethodFromName accepts.
constexpr const char* kGridMethodName = "harmonic";
constexpr const char* kSequenceName = "sequence";

// Leaves ok at its default false, which is what RunMethod and RunMethodOnFile test before touching
// an image or file.
MethodChoice Refuse(std::string why) {
    MethodChoice choice;
    choice.refusal = std::move(why);
    return choice;
}

// Maps the harmonic report to an outcome in three ways: an error is refused, an unfiltered image
// is nothing to do, and the rest keeps the default verdict kFiltered with an empty message.
MethodOutcome RunGrid(const MethodChoice& choice, Image& image, const std::string& name) {
    MethodOutcome outcome;
    outcome.method = Method::kGrid;
    // The grid interface keeps no process-wide state: no lock.
    outcome.harmonic = RunHarmonic(image, choice.lines);
    // Set before the error check, so a refused run still has its report described and put in the
    // JSON, and OutcomeWords says "refused" rather than "not run".
    outcome.ran = true;
    if (!outcome.harmonic.ok) {
        outcome.verdict = FilterVerdict::kRefused;
        outcome.grid = GridResult::kNotRun;
        outcome.message = name + ": " + outcome.harmonic.error;
        return outcome;
    }
    // found and filtered are separate answers: an image with repaired lines but no grid gives
    // kNoGrid here and still passes the filtered check below.
    outcome.grid = outcome.harmonic.found ? GridResult::kRemoved : GridResult::kNoGrid;
    if (!outcome.harmonic.filtered) {
        outcome.verdict = FilterVerdict::kNothingToDo;
        outcome.message = name + ": " + HarmonicNoGridWords(outcome.harmonic) + "; nothing written";
        return outcome;
    }
    // Reached only when the pixels were filtered, so an image left alone gets no new derivation
    // text.
    image.derivation = HarmonicDerivationText(outcome.harmonic);
    return outcome;
}

MethodOutcome RunSequenceOn(const MethodChoice& choice, Image& image, const std::string& name) {
    MethodOutcome outcome;
    outcome.method = Method::kSequence;
    FilterOutcome filtered;
    {
        // The inner block releases the lock as soon as FilterImage returns; the rest works on
        // local data and need not keep other callers waiting.
        const std::unique_lock<std::mutex> hold = HoldSequenceLock();
        filtered = FilterImage(image, choice.sequence, name);
    }
    outcome.verdict = filtered.verdict;
    outcome.message = std::move(filtered.message);
    outcome.ran = filtered.ran;
    outcome.sequence = std::move(filtered.run);
    // A run that started and failed keeps ran true but has no grid finding to translate, so the
    // switch below is skipped.
    if (!outcome.ran || outcome.sequence.failed) {
        outcome.grid = GridResult::kNotRun;
        return outcome;
    }
    switch (outcome.sequence.grid) {
        case GridFinding::kFound: outcome.grid = GridResult::kRemoved; break;
        case GridFinding::kNotFound: outcome.grid = GridResult::kNoGrid; break;
        case GridFinding::kNotSought: outcome.grid = GridResult::kNotSought; break;
    }
    return outcome;
}

// One attenuated level is enough, since the wording speaks of the run as a whole.
bool Attenuated(const SequenceRun& run) {
    for (const LevelRun& lr : run.levels)
        if (lr.attenuated) return true;
    return false;
}

}  // namespace

const char* const kMethodHelp =
    "harmonic (the default): finds the anti-scatter grid by its whole harmonic series, with no "
    "code "
    "to choose, and divides it out; an image without a grid is left alone (nothing written). "
    "sequence: the library's three calls, with a filtering code and pyramid levels. A "
    "defective-line "
    "list goes with either.";

// Worked through for 411: H = 4 gives a floor of 4/20 = 0.2, T = 1 asks for the notch and U = 1
// keeps 1 x 5 % of the bins.
const char* const kCodeHelp =
    "Filtering code of the sequence, one for all levels or one per level (411,401); giving it "
    "selects "
    "the sequence. Three digits HTU: U = weak-bin attenuation keeping U x 5 % of the bins "
    "unchanged "
    "(0: none); T > 0 = remove the grid peak (the first such call detects it: T = 3 at level 0 mid "
    "band, periods 4..8 px; T = 2 at level 1 central window; otherwise high band, periods below 4 "
    "px); "
    "H = the attenuation's floor gain in twentieths (0 means 4, floor 0.2). 411 = floor 0.2, "
    "notch, "
    "keep 5 %; 1 = attenuation only; 0 or a negative code = nothing. Any int is taken, as the "
    "library "
    "takes it.";

const char* const kLevelsHelp =
    "Pyramid levels the sequence filters, 1 .. 12; giving it selects the sequence. 1 filters the "
    "image "
    "itself. N > 1: a Laplacian pyramid with the 5-tap binomial kernel (1 4 6 4 1)/16; the library "
    "filters detail bands 0..N-1, finest first, the coarsest low-pass residual is left as it is, "
    "and "
    "the image is rebuilt before FilterEnd repairs the lines.";

const char* MethodName(Method method) {
    return method == Method::kGrid ? kGridMethodName : kSequenceName;
}

// The match is exact, case included. On failure *method is left as it was.
bool MethodFromName(const std::string& name, Method* method) {
    if (name == kGridMethodName) {
        *method = Method::kGrid;
    } else if (name == kSequenceName) {
        *method = Method::kSequence;
    } else {
        return false;
    }
    return true;
}

// Settles the method first, then checks levels before codes, because the number of codes is judged
// against the levels. Any failed check returns a fresh refused choice, never a half-filled one.
MethodChoice ChooseMethod(const MethodRequest& request, const OptionNames& names) {
    // levelsGiven is needed because levels is 1 by default: an explicit 1 selects the sequence, an
    // absent one does not.
    const bool sequenceAsked = !request.codes.empty() || request.levelsGiven;
    Method method = sequenceAsked ? Method::kSequence : Method::kGrid;
    if (!request.method.empty()) {
        if (!MethodFromName(request.method, &method)) {
            return Refuse(std::string(names.method) + " '" + request.method +
                          "': the methods are " + kGridMethodName + " and " + kSequenceName);
        }
        if (method == Method::kGrid && sequenceAsked) {
            return Refuse(std::string(names.code) + " and " + names.levels +
                          " belong to the method " + kSequenceName + "; the method " +
                          kGridMethodName + " takes neither");
        }
    }
    MethodChoice choice;
    choice.method = method;
    choice.lines = request.lines;
    // The list is stored twice because RunGrid reads choice.lines while FilterImage is handed only
    // choice.sequence.
    choice.sequence.lines = request.lines;
    if (method == Method::kGrid) {
        choice.ok = true;
        return choice;
    }
    // Compared while still 64-bit, so 4294967297 is refused here instead of being narrowed by the
    // cast below.
    if (request.levels < 1 || request.levels > kMaxLevels) {
        return Refuse(std::string(names.levels) + " " + std::to_string(request.levels) +
                      ": give 1 .. " + std::to_string(kMaxLevels) + " (1: the image itself)");
    }
    choice.sequence.levels = static_cast<int>(request.levels);
    if (!request.codes.empty()) {
        // The library takes its code as an int and reads any value of it.
        choice.sequence.codes.clear();
        // Clearing first drops the default code, which would otherwise count as an extra one.
        for (long long code : request.codes) {
            if (code < INT_MIN || code > INT_MAX) {
                return Refuse(std::string(names.code) + " " + std::to_string(code) +
                              " lies outside the library's int range");
            }
            choice.sequence.codes.push_back(static_cast<int>(code));
        }
    }
    const std::size_t count = choice.sequence.codes.size();
    // With levels 2, the codes 411,401 pass, and so does 411 alone. The same two codes with levels
    // left at 1 are refused.
    if (count != 1 && count != static_cast<std::size_t>(choice.sequence.levels)) {
        return Refuse(std::string(names.code) + ": " + std::to_string(count) + " codes for " +
                      std::to_string(choice.sequence.levels) +
                      " levels; give one code, or one per level");
    }
    choice.ok = true;
    return choice;
}

// The function-local static gives one mutex for the process. The caller must keep the returned
// object, as discarding it unlocks at once. The mutex is not recursive: a thread holding it must
// not call RunMethod for the sequence.
std::unique_lock<std::mutex> HoldSequenceLock() {
    static std::mutex lock;
    return std::unique_lock<std::mutex>(lock);
}

MethodOutcome RunMethod(const MethodChoice& choice, Image& image, const std::string& name) {
    if (!choice.ok) {
        MethodOutcome outcome;
        outcome.method = choice.method;
        outcome.verdict = FilterVerdict::kRefused;
        outcome.message = name + ": " + choice.refusal;
        return outcome;
    }
    return choice.method == Method::kGrid ? RunGrid(choice, image, name)
                                          : RunSequenceOn(choice, image, name);
}

MethodOutcome RunMethodOnFile(const MethodChoice& choice, const std::string& input,
                              const std::string& output, const FileOptions& options,
                              Image* description) {
    MethodOutcome outcome;
    outcome.method = choice.method;
    // Checked before FilterFileWith, so a refused choice causes no file access.
    if (!choice.ok) {
        outcome.verdict = FilterVerdict::kRefused;
        outcome.message = input + ": " + choice.refusal;
        return outcome;
    }
    const FileVerdict verdict =
        FilterFileWith(input, output, options, description, [&](Image& image) {
            // Keeps the full account through the captured reference, while FilterFileWith gets
            // just the verdict and message. If the callback is not run, outcome still has the
            // method set above and ran false.
            outcome = RunMethod(choice, image, input);
            return FileVerdict{outcome.verdict, outcome.message};
        });
    // The file step has the last word on verdict and message; the method's grid result and reports
    // stay as the callback left them.
    outcome.verdict = verdict.verdict;
    outcome.message = verdict.message;
    return outcome;
}

// Tests ran first, because grid is kNotRun both for a method that never started and for one that
// started and was refused.
std::string OutcomeWords(const MethodOutcome& outcome) {
    if (!outcome.ran) return "not run";
    switch (outcome.grid) {
        case GridResult::kRemoved: return "grid removed";
        case GridResult::kNoGrid:
            // The search found nothing, yet attenuation may have changed the pixels, so the words
            // must not suggest an untouched image.
            if (outcome.method == Method::kSequence && Attenuated(outcome.sequence)) {
                return "no grid found; weak-bin attenuation only";
            }
            if (outcome.method == Method::kGrid && outcome.harmonic.linesRepaired > 0) {
                return Format("%s; %d defective line%s repaired",
                              HarmonicNoGridWords(outcome.harmonic).c_str(),
                              outcome.harmonic.linesRepaired,
                              outcome.harmonic.linesRepaired == 1 ? "" : "s");
            }
            return outcome.method == Method::kGrid ? HarmonicNoGridWords(outcome.harmonic)
                                                   : "no grid found";
        case GridResult::kNotSought:
            // No notch was asked for, so the verdict tells a pass that did nothing from one that
            // filtered.
            return outcome.verdict == FilterVerdict::kNothingToDo ? "nothing to do"
                                                                  : "filtered (no notch asked for)";
        case GridResult::kNotRun: return "refused";
    }
    return "refused";
}

// Gives an empty string when nothing ran, so callers must take the reason from outcome.message.
std::string DescribeOutcome(const MethodOutcome& outcome, const std::string& indent) {
    if (!outcome.ran) return std::string();
    std::string text = outcome.method == Method::kGrid ? DescribeHarmonic(outcome.harmonic, indent)
                                                       : DescribeRun(outcome.sequence, indent);
    return text + indent + "result: " + OutcomeWords(outcome) + "\n";
}

Json OutcomeJson(const MethodOutcome& outcome) {
    Json j;
    j["method"] = MethodName(outcome.method);
    switch (outcome.grid) {
        case GridResult::kRemoved: j["grid"] = "removed"; break;
        case GridResult::kNoGrid: j["grid"] = "none"; break;
        case GridResult::kNotSought: j["grid"] = "not sought"; break;
        case GridResult::kNotRun: j["grid"] = "not run"; break;
    }
    j["summary"] = OutcomeWords(outcome);
    // Just the record of the method that ran is added. A run that was refused midway still has
    // one, beside "grid": "not run".
    if (outcome.ran) {
        if (outcome.method == Method::kGrid) {
            j["harmonic"] = HarmonicReportJson(outcome.harmonic);
        } else {
            j["run"] = RunJson(outcome.sequence);
        }
    }
    return j;
}

}  // namespace quellmark_host
