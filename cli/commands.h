// The tool's subcommands, each a plain function over its parsed options.
// Every one returns the process exit status and prints its own messages.
#ifndef QUELLMARK_CLI_COMMANDS_H
#define QUELLMARK_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "host/imageio/image_io.h"

namespace quellmark_tool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;     // a file could not be read, filtered or written
constexpr int kExitUsage = 2;       // a wrong argument
constexpr int kExitNothingDone = 3; // the library had nothing to do (-6 everywhere)

struct FilterOptions {
    std::string method = "sequence";  // or "harmonic"
    bool sequenceOptionsGiven = false; // --code, --levels or --lines on the command line
    std::vector<std::string> inputs;
    std::string output;
    std::string raw;  // "WIDTHxHEIGHT" or empty
    std::vector<int> codes{411};
    std::string linesFile;
    int levels = 1;
    bool force = false;
    bool quiet = false;
    bool newSeries = false;  // DICOM output: a new Series Instance UID too
    std::string reportJson;  // write every input's report as JSON here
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
