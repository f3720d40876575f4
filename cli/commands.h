// The tool's subcommands, each a plain function over its parsed options.
// Every one returns the process exit status and prints its own messages.
#ifndef QUELLMARK_CLI_COMMANDS_H
#define QUELLMARK_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "host/imageio/image_io.h"

namespace quellmark_tool {

// Exit statuses. Of several files, the first of 1, 2, 3, 4 that any file
// gave, else 0.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // a file could not be read, filtered or written
constexpr int kExitUsage = 2;        // a wrong argument
constexpr int kExitNothingDone = 3;  // nothing written: no grid found, or nothing to do
constexpr int kExitNoGrid =
    4;  // no grid found, a result written anyway (the sequence's pass, repaired lines)

struct FilterOptions {
    std::string method;               // empty: not named (see host/method.h)
    std::vector<std::string> inputs;  // files, or folders of images
    std::string output;
    std::string raw;               // "WIDTHxHEIGHT" or empty
    std::vector<long long> codes;  // empty: not given
    std::string linesFile;
    bool levelsGiven = false;
    long long levels = 1;
    bool force = false;
    bool skipExisting = false;  // leave inputs whose output exists alone
    bool quiet = false;
    bool newSeries = false;     // DICOM output: a new Series Instance UID too
    bool storedValues = false;  // MONOCHROME1 to PNG: the stored values, not inverted
    std::string reportJson;     // write every input's report as JSON here
};
int RunFilter(const FilterOptions& options);

struct DetectOptions {
    std::string method = "sequence";  // or "harmonic"
    std::vector<std::string> inputs;
    std::string raw;
    bool json = false;
};
int RunDetect(const DetectOptions& options);

struct DemoOptions {
    std::string folder = "demo-out";
    double period = 2.5;
    std::string orientation = "vertical";
    int size = 2048;
    bool force = true;
};
int RunDemo(const DemoOptions& options);

// One-line error message on stderr, prefixed with the program name.
void PrintError(const std::string& message);

// Parses a --raw WIDTHxHEIGHT option into *storage and points *raw at it; an
// empty option leaves *raw null. False, with the error printed, when the text
// is no geometry.
bool ResolveRawOption(const std::string& option, quellmark_host::RawGeometry* storage,
                      const quellmark_host::RawGeometry** raw);

}  // namespace quellmark_tool

#endif
