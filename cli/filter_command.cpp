// `quellmark filter`: filters each input through the host layer's file entry
// (one library sequence, the result in the input's format or the one the
// output's extension names), prints its report and, when asked, writes the
// reports of all inputs as JSON. The host layer checks everything it can
// before touching the library, refuses to overwrite without --force, and
// never writes over its own input.
#include <cctype>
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
#include "host/grid_method.h"
#include "host/imageio/image_io.h"
#include "host/report.h"
#include "host/sequence.h"

namespace quellmark_tool {
using namespace quellmark_host;
namespace {

namespace fs = std::filesystem;

// A progress bar on stderr, only when it is a terminal and there are several
// files; it is cleared before each report line so the two never mix.
class ProgressBar {
public:
    explicit ProgressBar(std::size_t total) : total_(total), active_(total > 1 && isatty(STDERR_FILENO)) {}
    void Show(std::size_t done, const std::string& name) {
        if (!active_) return;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(kWidth * done / total_);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '.');
        std::fprintf(stderr, "\r[%s] %zu/%zu %-40.40s", bar.c_str(), done, total_, name.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void Clear() {
        if (!active_ || !shown_) return;
        std::fprintf(stderr, "\r%*s\r", 80, "");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    std::size_t total_;
    bool active_;
    bool shown_ = false;
};

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *text = buffer.str();
    return true;
}

int ExitStatusOf(FilterVerdict verdict) {
    switch (verdict) {
        case FilterVerdict::kFiltered: return kExitOk;
        case FilterVerdict::kNothingToDo: return kExitNothingDone;
        case FilterVerdict::kSameFile: return kExitUsage;
        default: return kExitFailure;
    }
}

const char* VerdictWord(FilterVerdict verdict) {
    switch (verdict) {
        case FilterVerdict::kFiltered: return "written";
        case FilterVerdict::kNothingToDo: return "nothing to do";
        case FilterVerdict::kTooLarge: return "too large";
        case FilterVerdict::kRefused: return "refused";
        case FilterVerdict::kSameFile: return "output is the input";
        case FilterVerdict::kOutputExists: return "output exists";
        case FilterVerdict::kReadFailed: return "read failed";
        case FilterVerdict::kWriteFailed: return "write failed";
    }
    return "failed";
}

// What a file's run prints and keeps, whichever method ran: its account,
// its JSON entry (the method's own part under `methodKey`), the verdict's
// message; returns the exit status for it.
int ReportOne(const FilterOptions& options, const std::string& input, const std::string& output, const Image& image,
              FilterVerdict verdict, const std::string& message, bool ran, const std::string& account,
              const char* methodKey, const Json& methodJson, std::vector<Json>* report) {
    if (ran && !options.quiet) {
        std::printf("%s: %zu x %zu, %d-bit %s\n%s", input.c_str(), image.width, image.height, image.bitDepth,
                    FormatName(image.format), account.c_str());
        std::fflush(stdout);
    }
    if (report != nullptr) {
        Json entry;
        PutFileName(entry, input);
        entry["output"] = output;
        entry["result"] = VerdictWord(verdict);
        entry["message"] = message.empty() ? Json() : Json(message);
        if (ran) {
            entry["width"] = image.width;
            entry["height"] = image.height;
            entry["bitDepth"] = image.bitDepth;
            entry["format"] = FormatName(image.format);
            entry[methodKey] = methodJson;
        }
        report->push_back(entry);
    }
    if (verdict == FilterVerdict::kOutputExists) {
        PrintError(output + ": output exists; use --force to overwrite it");
    } else if (verdict != FilterVerdict::kFiltered) {
        PrintError(message);
    } else if (!options.quiet) {
        std::printf("  written: %s\n", output.c_str());
    }
    return ExitStatusOf(verdict);
}

FileOptions FileOptionsFor(const FilterOptions& options, const RawGeometry* raw) {
    FileOptions fileOptions;
    fileOptions.raw = raw;
    fileOptions.overwrite = options.force;
    fileOptions.newSeries = options.newSeries;
    return fileOptions;
}

// The same with the harmonic method.
int FilterOneHarmonic(const FilterOptions& options, const std::string& input, const std::string& output,
                      const RawGeometry* raw, ProgressBar& bar, std::vector<Json>* report) {
    Image image;
    const HarmonicOutcome outcome = HarmonicFilterFile(input, output, FileOptionsFor(options, raw), &image);
    bar.Clear();
    return ReportOne(options, input, output, image, outcome.verdict, outcome.message, outcome.ran,
                     outcome.ran ? DescribeHarmonic(outcome.report, "  ") : std::string(), "harmonic",
                     outcome.ran ? HarmonicReportJson(outcome.report) : Json(), report);
}

// Filters one file through the host layer, prints its report; returns the
// exit status for it and adds its JSON entry to *report when one is kept.
int FilterOne(const FilterOptions& options, const std::string& input, const std::string& output,
              const RawGeometry* raw, const FilterRequest& request, ProgressBar& bar, std::vector<Json>* report) {
    Image image;
    const FilterOutcome outcome = FilterFile(input, output, request, FileOptionsFor(options, raw), &image);
    bar.Clear();
    return ReportOne(options, input, output, image, outcome.verdict, outcome.message, outcome.ran,
                     outcome.ran ? DescribeRun(outcome.run, "  ") : std::string(), "run",
                     outcome.ran ? RunJson(outcome.run) : Json(), report);
}

// The JSON report of every input, written whole through a temporary file
// renamed into place.
bool WriteReport(const std::string& path, const std::vector<Json>& report) {
    const std::string temporary = path + ".tmp-report";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << JsonLines(report);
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
    std::fprintf(stderr, "quellmark: %s\n", message.c_str());
}

bool ResolveRawOption(const std::string& option, RawGeometry* storage,
                      const RawGeometry** raw) {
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

// Whether one list line holds four comma-separated integers, each comma
// right after its number, as the library reads an entry.
bool IsListEntry(const std::string& line) {
    const char* s = line.c_str();
    for (int field = 0; field < 4; ++field) {
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
        if (*s == '+' || *s == '-') ++s;
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
        while (std::isdigit(static_cast<unsigned char>(*s))) ++s;
        if (field < 3 && *s++ != ',') return false;
    }
    return true;
}

// The library reads a list of N entries only up to its first 18 N + 2
// characters, and ignores an entry that is not four integers: say so, as the
// library itself cannot.
void WarnAboutLineList(const std::string& lines) {
    auto warn = [](const std::string& message) {
        std::fprintf(stderr, "quellmark: warning: line list: %s\n", message.c_str());
    };
    const long count = std::strtol(lines.c_str(), nullptr, 10);
    if (count < 1 || count > 200) {
        warn("the first line must give the number of entries, 1 to 200; the list is ignored");
        return;
    }
    const std::size_t bound = 18 * static_cast<std::size_t>(count) + 2;
    std::size_t start = lines.find('\n');
    for (long k = 1; k <= count; ++k) {
        if (start == std::string::npos || start >= bound) {
            warn("entries " + std::to_string(k) + " to " + std::to_string(count) +
                 " lie beyond the first " + std::to_string(bound) +
                 " characters (18 x count + 2) and are ignored; put one entry per line, "
                 "without spaces or comments");
            return;
        }
        const std::size_t end = lines.find('\n', start + 1);
        const std::string entry = lines.substr(start + 1, end == std::string::npos
                                                              ? std::string::npos
                                                              : end - start - 1);
        if (!IsListEntry(entry)) {
            warn("entry " + std::to_string(k) + " (\"" + entry +
                 "\") is not x1,x2,y1,y2 and is ignored");
        }
        start = end;
    }
}

}  // namespace

int RunFilter(const FilterOptions& options) {
    if (options.method == "harmonic" && options.sequenceOptionsGiven) {
        PrintError("--code, --levels and --lines belong to --method sequence; the harmonic method needs none");
        return kExitUsage;
    }
    if (options.codes.empty()) {
        PrintError("--code needs at least one code");
        return kExitUsage;
    }
    if (options.codes.size() != 1 && options.codes.size() != static_cast<std::size_t>(options.levels)) {
        PrintError("--code gives " + std::to_string(options.codes.size()) + " codes for " +
                   std::to_string(options.levels) + " levels; give one code, or one per level");
        return kExitUsage;
    }
    RawGeometry geometry;
    const RawGeometry* raw = nullptr;
    if (!ResolveRawOption(options.raw, &geometry, &raw)) return kExitUsage;
    std::string lines;
    if (!options.linesFile.empty() && !ReadText(options.linesFile, &lines)) {
        PrintError(options.linesFile + ": cannot read the line list");
        return kExitUsage;
    }
    if (lines.find('\0') != std::string::npos) lines.resize(lines.find('\0'));
    if (!options.linesFile.empty()) WarnAboutLineList(lines);
    FilterRequest request;
    request.codes = options.codes;
    request.levels = options.levels;
    request.lines = lines;

    // One input into a file or a folder; several inputs into a folder.
    std::error_code error;
    const bool intoFolder = options.inputs.size() > 1 || fs::is_directory(options.output, error);
    if (intoFolder) {
        if (fs::exists(options.output, error) && !fs::is_directory(options.output, error)) {
            PrintError(options.output + ": several inputs need an output folder, and this is a file");
            return kExitUsage;
        }
        if (!fs::exists(options.output, error) && !fs::create_directories(options.output, error)) {
            PrintError(options.output + ": cannot create the output folder (" + error.message() + ")");
            return kExitFailure;
        }
    }

    ProgressBar progress(options.inputs.size());
    std::vector<Json> report;
    int status = kExitOk;
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string& input = options.inputs[i];
        const std::string output =
            intoFolder ? (fs::path(options.output) / fs::path(input).filename()).string() : options.output;
        progress.Show(i, fs::path(input).filename().string());
        std::vector<Json>* kept = options.reportJson.empty() ? nullptr : &report;
        const int one = options.method == "harmonic"
                            ? FilterOneHarmonic(options, input, output, raw, progress, kept)
                            : FilterOne(options, input, output, raw, request, progress, kept);
        if (one != kExitOk && status == kExitOk) status = one;
    }
    progress.Show(options.inputs.size(), "done");
    progress.Clear();
    if (!options.reportJson.empty() && !WriteReport(options.reportJson, report)) {
        PrintError(options.reportJson + ": cannot write the JSON report");
        if (status == kExitOk) status = kExitFailure;
    }
    return status;
}

}  // namespace quellmark_tool
