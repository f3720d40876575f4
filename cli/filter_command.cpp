// `quellmark filter`: reads each input, runs one library sequence on it and
// writes the result in the input's format (or the one the output's extension
// names). Checks everything it can before touching the library, refuses to
// overwrite without --force, and never writes over its own input.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "commands.h"
#include "host/dicom_io.h"
#include "host/sequence.h"
#include "host/image_io.h"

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

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return fs::exists(b, error) && fs::equivalent(a, b, error);
}

// Filters one file; returns the exit status for it.
int FilterOne(const FilterOptions& options, const std::string& input, const std::string& output,
              const RawGeometry* raw, const std::string& lines, ProgressBar& bar) {
    auto PrintError = [&bar](const std::string& message) {
        bar.Clear();
        quellmark_tool::PrintError(message);
    };
    if (SameFile(input, output)) {
        PrintError(input + ": output is the input itself; the input is never overwritten");
        return kExitUsage;
    }
    std::error_code error;
    if (!options.force && fs::exists(output, error)) {
        PrintError(output + ": output exists; use --force to overwrite it");
        return kExitFailure;
    }
    Image image;
    try {
        image = ReadImage(input, raw);
    } catch (const ImageError& e) {
        PrintError(e.what());
        return kExitFailure;
    }
    if (image.width > 3999 || image.height > 3999) {
        PrintError(input + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                   " is too large; the library takes 4 .. 3999 pixels in each direction");
        return kExitFailure;
    }
    const SequenceRun run = RunSequence(image.pixels, image.width, image.height, lines, options.levels,
                                        options.codes);
    bar.Clear();
    if (!options.quiet) {
        std::printf("%s: %zu x %zu, %d-bit %s\n%s", input.c_str(), image.width, image.height, image.bitDepth,
                    FormatName(image.format), DescribeRun(run, "  ").c_str());
        std::fflush(stdout);
    }
    for (const LevelRun& lr : run.levels)
        if (IsQuellmarkError(lr.status)) {
            PrintError(input + ": Quellmark level " + std::to_string(lr.level) + " " +
                       DescribeQuellmarkStatus(lr.status) + " (status " + std::to_string(lr.status) +
                       "); nothing written");
            return kExitFailure;
        }
    if (!run.filtered) {
        PrintError(input + ": nothing to do (status -6 at every level: no notch and no attenuation); "
                           "nothing written");
        return kExitNothingDone;
    }
    image.derivation = DicomDerivationText(options.codes, static_cast<std::size_t>(options.levels));
    image.newSeries = options.newSeries;
    try {
        WriteImage(image, output, FormatFromExtension(output), options.force);
    } catch (const ImageError& e) {
        PrintError(e.what());
        return kExitFailure;
    }
    if (!options.quiet) std::printf("  written: %s\n", output.c_str());
    return kExitOk;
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

int RunFilter(const FilterOptions& options) {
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
    int status = kExitOk;
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string& input = options.inputs[i];
        const std::string output =
            intoFolder ? (fs::path(options.output) / fs::path(input).filename()).string() : options.output;
        progress.Show(i, fs::path(input).filename().string());
        const int one = FilterOne(options, input, output, raw, lines, progress);
        if (one != kExitOk && status == kExitOk) status = one;
    }
    progress.Show(options.inputs.size(), "done");
    progress.Clear();
    return status;
}

}  // namespace quellmark_tool
