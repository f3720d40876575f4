// `quellmark filter`: resolves the method through the host's method entry,
// filters each input (a file, or the images of a folder) through the host's
// file entry (the result in the input's format or the one the output's
// extension names), prints its report, a progress line per file on a
// terminal and a closing count, and, when asked, writes the reports of all
// inputs as JSON. The host layer checks everything it can
// before touching the library, refuses to overwrite without --force, and
// never writes over its own input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "commands.h"
#include "host/filter_file.h"
#include "host/imageio/image_io.h"
#include "host/line_warnings.h"
#include "host/method.h"
#include "host/report.h"
#include "host/sequence.h"

namespace quellmark_tool {
using namespace quellmark_host;
namespace {

namespace fs = std::filesystem;

// One line per file on stderr when it is a terminal: n of N, the file,
// what came of it, the time so far and an estimate of what is left.
class Progress {
public:
    // The terminal test is made once, and the clock starts here, so the object should be built
    // just before the first file is handled.
    explicit Progress(std::size_t total)
        : total_(total),
          active_(isatty(STDERR_FILENO) != 0),
          start_(std::chrono::steady_clock::now()) {}
    // done counts the finished files including this one and must not exceed total_, because the
    // unsigned total_ - done would wrap around.
    void Done(std::size_t done, const std::string& name, const std::string& result) {
        if (!active_) return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Mean time per finished file times the files left: 3 of 12 done in 30 s gives 10 s each
        // and 90 s left, shown as 1:30. Skipped files count as done, so they pull the mean down.
        const double left =
            done == 0 ? 0.0
                      : elapsed / static_cast<double>(done) * static_cast<double>(total_ - done);
        std::fprintf(stderr, "[%zu/%zu] %s: %s (elapsed %s, about %s left)\n", done, total_,
                     name.c_str(), result.c_str(), Clock(elapsed).c_str(), Clock(left).c_str());
        std::fflush(stderr);
    }

private:
    static std::string Clock(double seconds) {
        // Rounding to whole seconds comes before the split, so the seconds part never shows 60:
        // 59.6 gives 1:00. Minutes are not folded into hours: 3725 s gives 62:05.
        const long long s = static_cast<long long>(seconds + 0.5);
        return Format("%lld:%02lld", s / 60, s % 60);
    }
    std::size_t total_;
    bool active_;
    std::chrono::steady_clock::time_point start_;
};

// The batch's closing count.
struct Tally {
    // Each input adds to exactly one of these, so after the loop they sum to the number of inputs.
    std::size_t removed = 0, noGrid = 0, other = 0, failed = 0, skipped = 0;
};

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets a fail bit on buffer, not the bad bit on in, so it counts as read and
    // gives an empty text.
    if (in.bad()) return false;
    *text = buffer.str();
    return true;
}

// kFiltered alone is not success: a result written although no grid was found gives 4. An existing
// output, a refusal and read or write errors all fall to the default, 1.
int ExitStatusOf(const MethodOutcome& outcome) {
    switch (outcome.verdict) {
        case FilterVerdict::kFiltered:
            return outcome.grid == GridResult::kNoGrid ? kExitNoGrid : kExitOk;
        case FilterVerdict::kNothingToDo: return kExitNothingDone;
        case FilterVerdict::kSameFile: return kExitUsage;
        default: return kExitFailure;
    }
}

const char* VerdictWord(FilterVerdict verdict) {
    switch (verdict) {
        case FilterVerdict::kFiltered: return "written";
        case FilterVerdict::kNothingToDo: return "nothing written";
        case FilterVerdict::kTooLarge: return "too large";
        case FilterVerdict::kRefused: return "refused";
        case FilterVerdict::kSameFile: return "output is the input";
        case FilterVerdict::kOutputExists: return "output exists";
        case FilterVerdict::kReadFailed: return "read failed";
        case FilterVerdict::kWriteFailed: return "write failed";
    }
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // word. This line catches values outside the enum.
    return "failed";
}

// Of two exit statuses, the one the run ends with: 1, 2, 3, 4, then 0.
int Worse(int a, int b) {
    // kExitOk is the smallest number but ranks last, so it is handled before the comparison: 0 and
    // 4 give 4, 4 and 3 give 3. The order of the files therefore does not affect the final status.
    if (a == kExitOk) return b;
    if (b == kExitOk) return a;
    return a < b ? a : b;
}

// Prints a file's account and its verdict, keeps its JSON entry; returns
// the exit status for it.
int ReportOne(const FilterOptions& options, const std::string& input, const std::string& output,
              const Image& image, const MethodOutcome& outcome, std::vector<Json>* report) {
    // The image's size and format are read only when outcome.ran is set, here and in the JSON
    // entry below.
    if (outcome.ran && !options.quiet) {
        std::printf("%s: %zu x %zu, %d-bit %s\n%s", input.c_str(), image.width, image.height,
                    image.bitDepth, FormatName(image.format),
                    DescribeOutcome(outcome, "  ").c_str());
        // Flushed so that this account comes out ahead of the stderr lines for the same file, even
        // when stdout is redirected and buffered.
        std::fflush(stdout);
    }
    if (report != nullptr) {
        Json entry;
        PutFileName(entry, input);
        entry["output"] = output;
        entry["result"] = VerdictWord(outcome.verdict);
        // An empty message becomes JSON null, so the key is present in every entry.
        entry["message"] = outcome.message.empty() ? Json() : Json(outcome.message);
        if (outcome.ran) {
            entry["width"] = image.width;
            entry["height"] = image.height;
            entry["bitDepth"] = image.bitDepth;
            entry["format"] = FormatName(image.format);
        }
        const Json method = OutcomeJson(outcome);
        // The method's fields are merged into the same flat object; one with a name already set
        // above would replace it.
        for (auto it = method.begin(); it != method.end(); ++it) entry[it.key()] = it.value();
        report->push_back(entry);
    }
    if (outcome.verdict == FilterVerdict::kOutputExists) {
        PrintError(output + ": output exists; use --force to overwrite it, or --skip-existing");
    } else if (outcome.verdict != FilterVerdict::kFiltered) {
        // Errors, and the message for nothing written, are printed even with options.quiet, which
        // silences only the stdout lines.
        PrintError(outcome.message);
    } else if (!options.quiet) {
        std::printf("  written: %s\n", output.c_str());
    }
    return ExitStatusOf(outcome);
}

// The JSON report of every input, written whole through a temporary file
// renamed into place.
bool WriteReport(const std::string& path, const std::vector<Json>& report) {
    // The temporary file sits beside the target, so the rename stays within one folder and an
    // earlier report is replaced in one step.
    const std::string temporary = path + ".tmp-report";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << JsonLines(report);
        // Buffered data may fail only when it reaches the disk, so the flush has to come before
        // the stream is tested. The enclosing block then closes the file before the rename.
        out.flush();
        if (!out) {
            std::error_code error;
            fs::remove(temporary, error);
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (!error) return true;
    fs::remove(temporary, error);
    return false;
}

}  // namespace

void PrintError(const std::string& message) {
    // The message is passed as an argument, not as the format, so a percent sign in a file name
    // prints as it is.
    std::fprintf(stderr, "quellmark: %s\n", message.c_str());
}

bool ResolveRawOption(const std::string& option, RawGeometry* storage, const RawGeometry** raw) {
    *raw = nullptr;
    if (option.empty()) return true;
    if (!ParseRawGeometry(option, storage)) {
        PrintError("--raw '" + option + "' is not WIDTHxHEIGHT (for example 2048x2048)");
        return false;
    }
    *raw = storage;
    return true;
}

namespace {

// Judges by name alone and passes over dot files. With raw set, only raw names qualify and the
// folder's other images are left out.
bool IsImageName(const fs::path& path, bool raw) {
    const std::string name = path.filename().string();
    if (name.empty() || name[0] == '.') return false;
    const ImageFormat byName = FormatFromExtension(path.string());
    if (raw) return byName == ImageFormat::kRaw;
    return byName != ImageFormat::kUnknown && byName != ImageFormat::kRaw;
}

// The inputs with each folder replaced by its images (the files whose
// extension names a format the tool reads, raw ones only with --raw), in
// name order. False, with the error printed, when a folder cannot be read.
bool ExpandInputs(const std::vector<std::string>& given, bool raw, std::vector<std::string>* inputs,
                  bool* folderGiven) {
    *folderGiven = false;
    for (const std::string& input : given) {
        std::error_code error;
        if (!fs::is_directory(input, error)) {
            // A path that is not a folder goes in unchecked, even a missing one; it then fails on
            // its own in the loop without stopping the other inputs.
            inputs->push_back(input);
            continue;
        }
        *folderGiven = true;
        std::vector<std::string> images;
        // Stepping with increment(error) reports a failure through error instead of throwing. The
        // scan does not enter subfolders.
        for (fs::directory_iterator it(input, error), end; !error && it != end;
             it.increment(error)) {
            // A separate error code, since error ends the scan: an entry whose type cannot be read
            // is just left out.
            std::error_code kind;
            if (it->is_regular_file(kind) && IsImageName(it->path(), raw))
                images.push_back(it->path().string());
        }
        if (error) {
            PrintError(input + ": cannot read the folder (" + error.message() + ")");
            return false;
        }
        // Directory order is unspecified, so the names are sorted within each folder, while the
        // folders keep the order given. The comparison is by character, so img10 comes before
        // img2.
        std::sort(images.begin(), images.end());
        inputs->insert(inputs->end(), images.begin(), images.end());
    }
    return true;
}

}  // namespace

// Options, inputs and output are all checked before the first file is filtered. Then the inputs
// run one by one, a failure does not stop the later ones, and Worse folds their statuses into one.
int RunFilter(const FilterOptions& options) {
    RawGeometry geometry;
    const RawGeometry* raw = nullptr;
    if (!ResolveRawOption(options.raw, &geometry, &raw)) return kExitUsage;
    std::string lines;
    if (!options.linesFile.empty() && !ReadText(options.linesFile, &lines)) {
        PrintError(options.linesFile + ": cannot read the line list");
        return kExitUsage;
    }
    // The text is cut at the first NUL byte, so the request and the warnings see the same list.
    if (lines.find('\0') != std::string::npos) lines.resize(lines.find('\0'));
    MethodRequest request;
    request.method = options.method;
    request.codes = options.codes;
    request.levelsGiven = options.levelsGiven;
    request.levels = options.levels;
    request.lines = lines;
    const MethodChoice choice =
        ChooseMethod(request, OptionNames{"--method", "--code", "--levels"});
    if (!choice.ok) {
        PrintError(choice.refusal);
        return kExitUsage;
    }
    // Warnings do not change the exit status and are shown even with options.quiet.
    if (!options.linesFile.empty()) {
        for (const std::string& warning : LineListWarnings(lines))
            std::fprintf(stderr, "quellmark: warning: line list: %s\n", warning.c_str());
    }

    std::vector<std::string> inputs;
    bool folderGiven = false;
    if (!ExpandInputs(options.inputs, raw != nullptr, &inputs, &folderGiven)) return kExitFailure;
    // Only folders can leave the list empty, since plain files are always added. options.inputs
    // itself must hold at least one entry, because front() is read here.
    if (inputs.empty()) {
        PrintError(options.inputs.front() + ": no images in the folder (.tif, .tiff, .png, .dcm" +
                   std::string(raw ? ", .raw" : "") + ")");
        return kExitFailure;
    }
    // One input into a file or a folder; several inputs, or a folder, into a folder.
    std::error_code error;
    // A folder holding a single image still counts as a folder input, so its result goes into a
    // folder. A single file does so only when the output is already a folder.
    const bool intoFolder =
        inputs.size() > 1 || folderGiven || fs::is_directory(options.output, error);
    if (intoFolder) {
        if (fs::exists(options.output, error) && !fs::is_directory(options.output, error)) {
            PrintError(options.output +
                       ": several inputs need an output folder, and this is a file");
            return kExitUsage;
        }
        // create_directories also returns false when the folder is already there, so existence has
        // to be tested first.
        if (!fs::exists(options.output, error) && !fs::create_directories(options.output, error)) {
            PrintError(options.output + ": cannot create the output folder (" + error.message() +
                       ")");
            return kExitFailure;
        }
    } else {
        std::string why;
        if (!CheckOutputName(options.output, &why)) {
            PrintError(why);
            return kExitUsage;
        }
    }

    FileOptions fileOptions;
    fileOptions.raw = raw;
    fileOptions.overwrite = options.force;
    fileOptions.newSeries = options.newSeries;
    fileOptions.storedValues = options.storedValues;
    Progress progress(inputs.size());
    Tally tally;
    std::vector<Json> report;
    int status = kExitOk;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        // Only the file name is kept: a/1.png with output out gives out/1.png.
        const std::string output =
            intoFolder ? (fs::path(options.output) / fs::path(input).filename()).string()
                       : options.output;
        // With both options given, force wins and the file is filtered again. A skipped input
        // leaves the status alone and gets no entry in the JSON report.
        if (options.skipExisting && !options.force && fs::exists(output, error)) {
            ++tally.skipped;
            if (!options.quiet)
                std::printf("%s: skipped, %s exists\n", input.c_str(), output.c_str());
            progress.Done(i + 1, fs::path(input).filename().string(), "skipped (output exists)");
            continue;
        }
        Image image;
        const MethodOutcome outcome = RunMethodOnFile(choice, input, output, fileOptions, &image);
        std::vector<Json>* kept = options.reportJson.empty() ? nullptr : &report;
        status = Worse(status, ReportOne(options, input, output, image, outcome, kept));
        const bool written = outcome.verdict == FilterVerdict::kFiltered;
        const bool nothing = outcome.verdict == FilterVerdict::kNothingToDo;
        // The order matters: noGrid takes inputs without a grid whether or not a result was
        // written, other takes those left that did not fail, and an existing output counts as
        // failed.
        if (written && outcome.grid == GridResult::kRemoved) {
            ++tally.removed;
        } else if ((written || nothing) && outcome.grid == GridResult::kNoGrid) {
            ++tally.noGrid;
        } else if (written || nothing) {
            ++tally.other;
        } else {
            ++tally.failed;
        }
        progress.Done(i + 1, fs::path(input).filename().string(),
                      written || nothing ? OutcomeWords(outcome) : VerdictWord(outcome.verdict));
    }
    if (inputs.size() > 1 && !options.quiet) {
        std::string summary = Format("summary: %zu files: %zu grid removed, %zu no grid found",
                                     inputs.size(), tally.removed, tally.noGrid);
        if (tally.other > 0) summary += Format(", %zu filtered without a grid search", tally.other);
        summary += Format(", %zu failed, %zu skipped\n", tally.failed, tally.skipped);
        std::fputs(summary.c_str(), stdout);
    }
    // The report is written even when some inputs failed. kExitFailure outranks every other
    // status, so failing here makes the run end with 1.
    if (!options.reportJson.empty() && !WriteReport(options.reportJson, report)) {
        PrintError(options.reportJson + ": cannot write the JSON report");
        status = Worse(status, kExitFailure);
    }
    return status;
}

}  // namespace quellmark_tool
