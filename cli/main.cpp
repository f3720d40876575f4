// quellmark: command-line front end of the library. Parses the arguments
// with CLI11 and hands each subcommand its options; every wrong argument
// ends in one line on stderr and exit status 2.
#include <CLI/CLI.hpp>

#include <exception>
#include <new>
#include <string>

#include "commands.h"
#include "quellmark_version.h"

namespace {

const char* kCodeHelp =
    "Filtering code, one for all levels or one per level (411,401). Three digits HTU: "
    "U = weak-bin attenuation keeping U x 5 % of the bins unchanged (0: none); "
    "T > 0 = remove the grid peak (the first such call detects it: T = 3 at level 0 "
    "mid band, periods 4..8 px; T = 2 at level 1 central window; otherwise high band, "
    "periods below 4 px); H = the attenuation's floor gain in twentieths (0 means 4, "
    "floor 0.2). 411 = floor 0.2, notch, keep 5 %; 1 = attenuation only; 0 = nothing.";

const char* kLevelsHelp =
    "Pyramid levels. 1 filters the image itself. N > 1: a Laplacian pyramid with the "
    "5-tap binomial kernel (1 4 6 4 1)/16; the library filters detail bands 0..N-1, "
    "finest first, the coarsest low-pass residual is left as it is, and the image is "
    "rebuilt before FilterEnd repairs the lines.";

const char* kMethodHelp =
    "sequence: the library's three calls with --code, --levels and --lines. harmonic: finds the grid by "
    "its harmonic series (no code), divides out the fundamental, every harmonic and alias, and leaves an "
    "image without a grid bit-identical; it corrects no defective lines and takes up to 8192 x 8192.";

}  // namespace

int main(int argc, char** argv) {
    using namespace quellmark_tool;
    CLI::App app{"quellmark: anti-scatter grid suppression for digital radiography images"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "quellmark " QUELLMARK_VERSION_STRING);

    FilterOptions filter;
    auto* filterCommand = app.add_subcommand(
        "filter", "Remove the grid pattern from images (16/8-bit grayscale TIFF, PNG, DICOM, raw uint16)");
    filterCommand->add_option("IN", filter.inputs, "Input images")->required();
    filterCommand->add_option("-o,--output", filter.output,
                              "Output file (one input) or folder (several inputs). Its extension "
                              "(.tif, .png, .dcm, .raw) chooses the format; otherwise the input's is kept")
        ->required();
    filterCommand->add_option("--raw", filter.raw,
                              "Inputs are headerless little-endian uint16 of WIDTHxHEIGHT pixels");
    filterCommand->add_option("--code", filter.codes, kCodeHelp)->delimiter(',')->capture_default_str();
    filterCommand->add_option("--lines", filter.linesFile,
                              "Defective-line list: first line the count, then x1,x2,y1,y2 per line; "
                              "a column c over rows y1..y2-1 is c,c,y1,y2");
    filterCommand->add_option("--levels", filter.levels, kLevelsHelp)
        ->check(CLI::Range(1, 12))
        ->capture_default_str();
    filterCommand->footer(
        "DICOM inputs (single-frame grayscale; uncompressed, deflated, JPEG, JPEG-LS, JPEG 2000 "
        "or RLE): the stored "
        "pixel values are filtered, with no windowing and MONOCHROME1 left as it is, since the "
        "filter is linear in the values. The output is a new derived instance (new SOP Instance "
        "UID, Image Type DERIVED, Derivation Description naming the codes, every other attribute "
        "kept), uncompressed explicit VR little endian, clamped to Bits Stored.");
    filterCommand->add_flag("--new-series", filter.newSeries,
                            "DICOM: put the result in a new series (new Series Instance UID); "
                            "it always gets a new SOP Instance UID");
    filterCommand->add_option("--method", filter.method, kMethodHelp)
        ->check(CLI::IsMember({"sequence", "harmonic"}))
        ->capture_default_str();
    filterCommand->add_option("--report-json", filter.reportJson,
                              "Also write the report of every input as JSON to this file");
    filterCommand->add_flag("-f,--force", filter.force, "Overwrite existing outputs");
    filterCommand->add_flag("-q,--quiet", filter.quiet, "Print errors only");

    DetectOptions detect;
    auto* detectCommand = app.add_subcommand("detect", "Run the grid detections and print what each finds");
    detectCommand->add_option("IN", detect.inputs, "Input images")->required();
    detectCommand->add_option("--method", detect.method,
                              "sequence: the library's detections; harmonic: the harmonic method's finding "
                              "(fundamental, harmonics, orientation, tilt, modulation)")
        ->check(CLI::IsMember({"sequence", "harmonic"}))
        ->capture_default_str();
    detectCommand->add_option("--raw", detect.raw,
                              "Inputs are headerless little-endian uint16 of WIDTHxHEIGHT pixels");
    detectCommand->add_flag("--json", detect.json, "Machine-readable output");

    DemoOptions demo;
    auto* demoCommand = app.add_subcommand(
        "demo", "Synthesise a phantom with a grid and two defective columns, filter it, and report");
    demoCommand->add_option("DIR", demo.folder, "Output folder")->capture_default_str();
    demoCommand->add_option("--period", demo.period, "Grid period in pixels")
        ->check(CLI::Range(2.05, 16.0))
        ->capture_default_str();
    demoCommand->add_option("--orientation", demo.orientation, "Direction of the grid lines")
        ->check(CLI::IsMember({"vertical", "horizontal"}))
        ->capture_default_str();
    demoCommand->add_option("--size", demo.size, "Phantom side in pixels (detection needs 768 or more)")
        ->check(CLI::Range(64, static_cast<int>(quellmark_host::kMaxFilterSide)))
        ->capture_default_str();

    if (argc > 1 && argv[1][0] != '-') {
        const std::string command = argv[1];
        if (command != "filter" && command != "detect" && command != "demo") {
            PrintError("unknown command '" + command + "'; the commands are filter, detect and demo (see --help)");
            return kExitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        PrintError(std::string(e.what()) + " (see --help)");
        return kExitUsage;
    }

    // Whatever a library throws past a command ends the run with one line,
    // and only after unwinding, so that temporary outputs are removed.
    try {
        if (*filterCommand) {
            filter.sequenceOptionsGiven = filterCommand->count("--code") + filterCommand->count("--levels") +
                                          filterCommand->count("--lines") > 0;
            return RunFilter(filter);
        }
        if (*detectCommand) return RunDetect(detect);
        return RunDemo(demo);
    } catch (const std::bad_alloc&) {
        PrintError("out of memory");
    } catch (const std::exception& e) {
        PrintError(std::string("internal error: ") + e.what());
    } catch (...) {
        PrintError("internal error: unknown exception");
    }
    return kExitFailure;
}
