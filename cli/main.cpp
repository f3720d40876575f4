// quellmark: command-line front end of the library. Parses the arguments
// with CLI11 and hands each subcommand its options; every wrong argument
// ends in one line on stderr and exit status 2.
#include <CLI/CLI.hpp>

#include <exception>
#include <new>
#include <string>

#include "commands.h"
#include "host/method.h"
#include "quellmark_version.h"

namespace {}  // namespace

// Registers three subcommands, lets CLI11 fill their option structs, then runs the one that was
// named and returns its result as the exit status. Parsing and running have separate try blocks,
// so a wrong argument and a failure at work give different statuses.
int main(int argc, char** argv) {
    using namespace quellmark_tool;
    CLI::App app{"quellmark: anti-scatter grid suppression for digital radiography images"};
    // Exactly one subcommand must be given; the dispatch at the end relies on this when it falls
    // through to demo.
    app.require_subcommand(1);
    // The two literals are joined at compile time, so the version macro has to be a quoted string.
    app.set_version_flag("--version", "quellmark " QUELLMARK_VERSION_STRING);

    // CLI11 keeps references to these fields and writes them during parse, so each struct must
    // stay alive until its command has run.
    FilterOptions filter;
    auto* filterCommand = app.add_subcommand(
        "filter",
        "Remove the grid pattern from images (16/8-bit grayscale TIFF, PNG, DICOM, raw uint16)");
    filterCommand
        ->add_option("IN", filter.inputs,
                     "Input images, or folders of images (.tif, .tiff, .png, .dcm; "
                     ".raw with --raw)")
        ->required();
    filterCommand
        ->add_option(
            "-o,--output", filter.output,
            "Output file (one input) or folder (several inputs, or a folder). Its extension "
            "(.tif, .png, .dcm, .raw) chooses the format, no extension keeps the input's; "
            "any other is refused")
        ->required();
    filterCommand->add_option("--raw", filter.raw,
                              "Inputs are headerless little-endian uint16 of WIDTHxHEIGHT pixels");
    // The delimiter splits one argument at its commas, so "--code A,B" gives two codes.
    filterCommand->add_option("--code", filter.codes, quellmark_host::kCodeHelp)->delimiter(',');
    filterCommand->add_option(
        "--lines", filter.linesFile,
        "Defective-line list, for either method: first line the count, then x1,x2,y1,y2 "
        "per line; a column c over rows y1..y2-1 is c,c,y1,y2");
    // The option pointer is kept because the field alone cannot tell, after parsing, whether the
    // user typed --levels.
    auto* levelsOption =
        filterCommand->add_option("--levels", filter.levels, quellmark_host::kLevelsHelp);
    // This table is help text only; the status itself comes from RunFilter, so a change to either
    // has to be made in both.
    filterCommand->footer(
        "Exit status: 0 every file written with its grid removed (or filtered without a grid "
        "search); "
        "1 a file could not be read, filtered or written; 2 a wrong argument; 3 nothing written "
        "for a "
        "file: no grid found, or nothing to do; 4 a file had no grid and a result was written "
        "anyway "
        "(the sequence's pass, for code 411 weak-bin attenuation only; or the grid method's repair "
        "of "
        "listed lines). Of several files the run "
        "ends with the first of 1, 2, 3, 4 that any gave.\n\n"
        "DICOM inputs (single-frame grayscale; uncompressed, deflated, JPEG, JPEG-LS, JPEG 2000 "
        "or RLE): the stored "
        "pixel values are filtered, with no windowing, since the filter is linear in the values; "
        "a MONOCHROME1 image written as PNG is inverted to look as displayed (--stored-values "
        "keeps "
        "the stored values; TIFF marks it min-is-white instead). The output is a new derived "
        "instance "
        "(new SOP Instance UID, Image Type DERIVED, Derivation Description naming the method and "
        "codes, every other attribute kept), uncompressed explicit VR little endian, clamped to "
        "Bits Stored.");
    filterCommand->add_flag("--new-series", filter.newSeries,
                            "DICOM: put the result in a new series (new Series Instance UID); "
                            "it always gets a new SOP Instance UID");
    // IsMember compares the exact spelling: "Harmonic" is refused as a parse error and ends in the
    // usage status.
    filterCommand->add_option("--method", filter.method, quellmark_host::kMethodHelp)
        ->check(CLI::IsMember({"sequence", "harmonic"}));
    filterCommand->add_flag("--skip-existing", filter.skipExisting,
                            "Leave an input alone when its output exists (counted as skipped)");
    filterCommand->add_flag("--stored-values", filter.storedValues,
                            "MONOCHROME1 DICOM to PNG: write the stored values, not inverted");
    filterCommand->add_option("--report-json", filter.reportJson,
                              "Also write the report of every input as JSON to this file");
    filterCommand->add_flag("-f,--force", filter.force, "Overwrite existing outputs");
    filterCommand->add_flag("-q,--quiet", filter.quiet, "Print errors only");

    DetectOptions detect;
    auto* detectCommand =
        app.add_subcommand("detect", "Run the grid detections and print what each finds");
    detectCommand->add_option("IN", detect.inputs, "Input images")->required();
    // capture_default_str reads the field when it is called, so the default shown in the help is
    // the struct's own initial value.
    detectCommand
        ->add_option("--method", detect.method,
                     "sequence: the library's detections; harmonic: the harmonic method's finding "
                     "(fundamental, harmonics, orientation, tilt, modulation)")
        ->check(CLI::IsMember({"sequence", "harmonic"}))
        ->capture_default_str();
    detectCommand->add_option("--raw", detect.raw,
                              "Inputs are headerless little-endian uint16 of WIDTHxHEIGHT pixels");
    detectCommand->add_flag("--json", detect.json, "Machine-readable output");

    DemoOptions demo;
    auto* demoCommand = app.add_subcommand(
        "demo",
        "Synthesise a phantom with a grid and two defective columns, filter it, and report");
    demoCommand->add_option("DIR", demo.folder, "Output folder")->capture_default_str();
    // Both limits are accepted. The lower one stays just above two pixels, the shortest period
    // that pixel sampling can represent.
    demoCommand->add_option("--period", demo.period, "Grid period in pixels")
        ->check(CLI::Range(2.05, 16.0))
        ->capture_default_str();
    demoCommand->add_option("--orientation", demo.orientation, "Direction of the grid lines")
        ->check(CLI::IsMember({"vertical", "horizontal"}))
        ->capture_default_str();
    // Sizes from 64 to 767 pass this check although the help asks for 768 for detection. The cast
    // gives both limits the same type, which the Range template needs.
    demoCommand
        ->add_option("--size", demo.size, "Phantom side in pixels (detection needs 768 or more)")
        ->check(CLI::Range(64, static_cast<int>(quellmark_host::kMaxFilterSide)))
        ->capture_default_str();

    // A first word that is not an option must be a command name, and is tested here to give a
    // message that lists the commands. An empty argument also lands here; "--help" and "--version"
    // go on to CLI11.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string command = argv[1];
        if (command != "filter" && command != "detect" && command != "demo") {
            PrintError("unknown command '" + command +
                       "'; the commands are filter, detect and demo (see --help)");
            return kExitUsage;
        }
    }
    // Help and version requests arrive as exceptions derived from ParseError, so they must be
    // caught before it or they would be reported as wrong arguments.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // exit() prints the requested text and returns 0 for such a request.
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
        // A subcommand converts to true when it was named on the command line.
        if (*filterCommand) {
            // Set from the count and not the value, so typing the default levels still counts as
            // given.
            filter.levelsGiven = levelsOption->count() > 0;
            return RunFilter(filter);
        }
        if (*detectCommand) return RunDetect(detect);
        return RunDemo(demo);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception and has to be caught first to get its own message.
        PrintError("out of memory");
    } catch (const std::exception& e) {
        PrintError(std::string("internal error: ") + e.what());
    } catch (...) {
        PrintError("internal error: unknown exception");
    }
    // Reached only from the three handlers above, since each command returns directly.
    return kExitFailure;
}
