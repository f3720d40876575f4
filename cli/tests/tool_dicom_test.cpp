// Tests that run the built quellmark tool on DICOM files: phantoms written
// with DCMTK and filtered by the tool must read back as the library's own
// result on the same array, as a derived instance of their source; the two
// real radiographs show no grid, and a grid laid on the chest image is found
// and suppressed; bad DICOM inputs are refused with one line and no output.
#include "dicom_phantom.h"
#include "host/imageio/dicom_io.h"
#include "host/imageio/image_io.h"
#include "quellmark.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quellmark_host {
namespace {

using testing::DicomPhantom;
using testing::DicomSyntax;

using Scratch = testing::ScratchDir;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool with the arguments (each quoted), capturing both streams.
ToolRun RunTool(const Scratch& scratch, const std::vector<std::string>& args) {
    std::string command = std::string("'") + QUELLMARK_TOOL + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    const std::string out = scratch / ".stdout", err = scratch / ".stderr";
    command += " > '" + out + "' 2> '" + err + "'";
    ToolRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

// The library's own result for the tool's default sequence (one level, no
// line list), clamped to the stored range as the DICOM writer clamps.
std::vector<int> LibraryResult(std::vector<int> pixels, size_t width, size_t height, int code,
                               int low, int high) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    FilterBegin(pixels.data(), w, h, nullptr, 0, nullptr);
    const int status = Quellmark(0, pixels.data(), w, h, code, nullptr);
    FilterEnd(pixels.data(), w, h, nullptr, 0, nullptr);
    EXPECT_EQ(status, QUELLMARK_FILTERED);
    for (int& v : pixels) v = std::min(std::max(v, low), high);
    return pixels;
}

// The attributes a derived instance changes; all others must stay equal.
const std::set<std::string> kDerivationChanges = {"(0008,0008)", "(0008,0018)", "(0008,2111)",
                                                  "(0028,0106)", "(0028,0107)", "(7FE0,0010)"};

void ExpectNoNewDciodvfyErrors(const std::string& in, const std::string& out) {
    std::vector<std::string> added;
    ASSERT_TRUE(testing::NewDciodvfyErrors(in, out, added)) << "dciodvfy (dicom3tools) did not run";
    EXPECT_EQ(added, std::vector<std::string>{}) << "new dciodvfy errors";
}

// Checks out as a derived instance of in (same series unless newSeries).
void ExpectDerivedInstance(const std::string& in, const std::string& out, bool newSeries) {
    const testing::DicomDump meta = testing::ReadMetaHeader(out);
    ASSERT_TRUE(meta.ok) << meta.error;
    EXPECT_EQ(meta.transferSyntax, "1.2.840.10008.1.2.1");
    const std::string sop = testing::DicomValue(out, 0x0008, 0x0018);
    EXPECT_FALSE(sop.empty());
    EXPECT_NE(sop, testing::DicomValue(in, 0x0008, 0x0018));
    EXPECT_EQ(meta.mediaStorageSopInstance, sop);
    EXPECT_EQ(meta.mediaStorageSopClass, testing::DicomValue(in, 0x0008, 0x0016));
    const std::string series = testing::DicomValue(out, 0x0020, 0x000e);
    if (newSeries) {
        EXPECT_NE(series, testing::DicomValue(in, 0x0020, 0x000e));
    } else {
        EXPECT_EQ(series, testing::DicomValue(in, 0x0020, 0x000e));
    }
    const std::string imageType = testing::DicomValue(out, 0x0008, 0x0008);
    EXPECT_EQ(imageType.rfind("DERIVED", 0), 0u) << imageType;
    EXPECT_NE(testing::DicomValue(out, 0x0008, 0x2111).find("filtering code 411"),
              std::string::npos);
    std::set<std::string> changes = kDerivationChanges;
    if (newSeries) changes.insert("(0020,000E)");
    EXPECT_EQ(testing::DifferingAttributes(in, out, changes), std::vector<std::string>{});
}

// ---- Phantoms written with the toolkit -----------------------------------

struct PhantomCase {
    const char* name;
    int bitsStored;
    bool isSigned, monochrome1;
    DicomSyntax syntax;
    const char* modality;
    int low, high;
    bool newSeries;
};

class ToolDicomPhantom : public ::testing::TestWithParam<PhantomCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PhantomCase& c, std::ostream* os) { *os << c.name; }

TEST_P(ToolDicomPhantom, FilteredOutputIsTheLibraryResultAsADerivedInstance) {
    const PhantomCase& pc = GetParam();
    Scratch scratch;
    DicomPhantom p;
    p.width = 800;  // large enough for the grid detections (768)
    p.height = 784;
    p.bitsStored = pc.bitsStored;
    p.isSigned = pc.isSigned;
    p.monochrome1 = pc.monochrome1;
    p.syntax = pc.syntax;
    p.modality = pc.modality;
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, pc.low, pc.high);
    std::string error;
    const std::string in = scratch / "phantom.dcm", out = scratch / "filtered.dcm";
    ASSERT_TRUE(testing::WriteDicomPhantom(in, p, error)) << error;

    std::vector<std::string> args = {"filter", in, "-o", out, "--code", "411"};
    if (pc.newSeries) args.push_back("--new-series");
    const ToolRun run = RunTool(scratch, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("DICOM"), std::string::npos) << run.out;

    DicomImage source, result;
    ASSERT_TRUE(ReadDicom(in, source, error)) << error;
    ASSERT_TRUE(ReadDicom(out, result, error)) << error;
    EXPECT_TRUE(source.pixels == p.pixels);
    const std::vector<int> expected = LibraryResult(source.pixels, source.width, source.height, 411,
                                                    source.storedMin, source.storedMax);
    ASSERT_EQ(result.pixels.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < expected.size(); ++i) mismatches += result.pixels[i] != expected[i];
    EXPECT_EQ(mismatches, 0u) << "pixels differ from the library's result";
    EXPECT_FALSE(result.pixels == source.pixels) << "the filter changed nothing";
    EXPECT_EQ(result.bitsStored, pc.bitsStored);
    EXPECT_EQ(result.isSigned, pc.isSigned);
    EXPECT_EQ(result.monochrome1, pc.monochrome1);

    ExpectDerivedInstance(in, out, pc.newSeries);
    ExpectNoNewDciodvfyErrors(in, out);
}

INSTANTIATE_TEST_SUITE_P(
    Phantoms, ToolDicomPhantom,
    ::testing::Values(PhantomCase{"Mono2Unsigned12in16", 12, false, false,
                                  DicomSyntax::ExplicitLittle, "DX", 300, 3900, false},
                      PhantomCase{"Mono1Signed14in16", 14, true, true,
                                  DicomSyntax::Jpeg2000Lossless, "CR", -7000, 7000, true}),
    [](const ::testing::TestParamInfo<PhantomCase>& info) { return std::string(info.param.name); });

TEST(ToolDicomToTiff, Monochrome1BecomesMinIsWhite) {
    // An unsigned DICOM input written as TIFF keeps its values and says that
    // high values display dark.
    Scratch scratch;
    DicomPhantom p;
    p.width = 96;
    p.height = 80;
    p.monochrome1 = true;
    p.modality = "CR";
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, 200, 3900);
    std::string error;
    const std::string in = scratch / "mono1.dcm", out = scratch / "mono1.tif";
    ASSERT_TRUE(testing::WriteDicomPhantom(in, p, error)) << error;
    const ToolRun run = RunTool(scratch, {"filter", in, "-o", out, "--code", "1"});
    ASSERT_EQ(run.status, 0) << run.err;

    TIFF* tiff = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint16_t photometric = 0, bits = 0;
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    std::vector<int> pixels;
    std::vector<uint16_t> line(p.width);
    for (uint32_t r = 0; r < p.height; ++r) {
        ASSERT_EQ(TIFFReadScanline(tiff, line.data(), r), 1);
        pixels.insert(pixels.end(), line.begin(), line.end());
    }
    TIFFClose(tiff);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(bits, 16);
    EXPECT_TRUE(pixels == LibraryResult(p.pixels, p.width, p.height, 1, 0, 65535));
}

TEST(ToolDicomToPng, Monochrome1LooksAsDisplayedUnlessStoredValuesAreAsked) {
    // PNG cannot say that high values display dark: the result is inverted
    // within the stored range, or written as stored with --stored-values.
    Scratch scratch;
    DicomPhantom p;
    p.width = 96;
    p.height = 80;
    p.monochrome1 = true;
    p.modality = "CR";
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, 200, 3900);
    std::string error;
    const std::string in = scratch / "mono1.dcm";
    ASSERT_TRUE(testing::WriteDicomPhantom(in, p, error)) << error;
    DicomImage source;
    ASSERT_TRUE(ReadDicom(in, source, error)) << error;
    const std::vector<int> filtered = LibraryResult(p.pixels, p.width, p.height, 1, 0, 65535);
    std::vector<int> displayed;
    for (int v : filtered) displayed.push_back(source.storedMin + source.storedMax - v);
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "--stored-values" : "as displayed");
        const std::string out = scratch / (stored ? "stored.png" : "displayed.png");
        std::vector<std::string> args = {"filter", in, "-o", out, "--code", "1"};
        if (stored) args.push_back("--stored-values");
        const ToolRun run = RunTool(scratch, args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(quellmark_host::ReadImage(out).pixels == (stored ? filtered : displayed));
    }
}

// ---- Bad inputs ---------------------------------------------------------------

TEST(ToolDicomRefusal, BadInputsGiveOneLineAndNoOutput) {
    Scratch scratch;
    DicomPhantom p;
    p.width = 64;
    p.height = 48;
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, 100, 4000);
    std::string error;
    const std::string good = scratch / "good.dcm";
    ASSERT_TRUE(testing::WriteDicomPhantom(good, p, error)) << error;
    const std::string whole = ReadText(good);
    std::ofstream(scratch / "truncated.dcm", std::ios::binary) << whole.substr(0, whole.size() / 2);
    std::ofstream(scratch / "text.dcm") << "not an image at all\n";
    DicomPhantom colour = p;
    colour.samplesPerPixel = 3;
    colour.bitsAllocated = 8;
    colour.bitsStored = 8;
    colour.modality = "OT";
    colour.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, 0, 255);
    ASSERT_TRUE(testing::WriteDicomPhantom(scratch / "colour.dcm", colour, error)) << error;
    DicomPhantom empty = p;
    empty.withPixelData = false;
    ASSERT_TRUE(testing::WriteDicomPhantom(scratch / "nopixels.dcm", empty, error)) << error;
    DicomPhantom frames = p;
    frames.frames = 2;
    ASSERT_TRUE(testing::WriteDicomPhantom(scratch / "frames.dcm", frames, error)) << error;
    // A JPEG 2000 codestream wiped after its first marker: intact encoding,
    // undecodable pixels.
    DicomPhantom j2k = p;
    j2k.syntax = DicomSyntax::Jpeg2000Lossless;
    ASSERT_TRUE(testing::WriteDicomPhantom(scratch / "j2k.dcm", j2k, error)) << error;
    std::string broken = ReadText(scratch / "j2k.dcm");
    std::remove((scratch / "j2k.dcm").c_str());
    const size_t soc = broken.find("\xff\x4f\xff\x51");
    ASSERT_NE(soc, std::string::npos);
    for (size_t i = soc + 4; i + 12 < broken.size(); ++i) broken[i] = '\0';
    std::ofstream(scratch / "undecodable.dcm", std::ios::binary) << broken;
    DicomPhantom signedOne = p;
    signedOne.isSigned = true;
    signedOne.modality = "CR";
    signedOne.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, -2000, 2000);
    ASSERT_TRUE(testing::WriteDicomPhantom(scratch / "signed.dcm", signedOne, error)) << error;

    struct Case {
        const char *input, *output, *message;
    };
    const Case cases[] = {
        {"truncated.dcm", "out1.dcm", "truncated DICOM file"},
        {"text.dcm", "out2.dcm", "not a DICOM file"},
        {"colour.dcm", "out3.dcm", "colour DICOM image"},
        {"nopixels.dcm", "out4.dcm", "no pixel data"},
        {"frames.dcm", "out5.dcm", "multi-frame"},
        {"undecodable.dcm", "out7.dcm", "could not be decoded"},
        // Signed values have no place in TIFF; a DICOM output needs a source.
        {"signed.dcm", "out6.tif", "signed DICOM pixels cannot be written as TIFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::set<std::string> before = scratch.Files();
        const ToolRun run =
            RunTool(scratch, {"filter", scratch / c.input, "-o", scratch / c.output});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(scratch.Files(), before) << "an output or temporary file was left";
    }
    // detect reads DICOM through the same path and refuses the same way.
    const ToolRun detect = RunTool(scratch, {"detect", scratch / "truncated.dcm"});
    EXPECT_NE(detect.status, 0);
    EXPECT_NE(detect.err.find("truncated DICOM file"), std::string::npos) << detect.err;
}

TEST(ToolDicomRefusal, HostileFilesEndInOneLineNamingTheFileAndLeaveNothing) {
    // The files that once killed the tool (an abort, a heap overflow, an
    // uncaught exception, a temporary file left behind) through filter and
    // detect: an exit status, never a signal; one line naming the file and
    // the reason; no output and no temporary file.
    Scratch scratch;
    std::vector<testing::HostileCase> cases;
    std::string error;
    ASSERT_TRUE(testing::WriteHostileDicomFiles(scratch.path(), cases, error)) << error;
    for (const testing::HostileCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = scratch / c.file;
        const std::set<std::string> before = scratch.Files();
        const ToolRun filter = RunTool(scratch, {"filter", in, "-o", scratch / "out.dcm"});
        const ToolRun detect = RunTool(scratch, {"detect", in});
        if (c.refusal.empty()) {
            EXPECT_EQ(detect.status, 0) << detect.err;
            EXPECT_TRUE(filter.status == 0 || filter.status == 3) << filter.err;
            std::remove((scratch / "out.dcm").c_str());
            continue;
        }
        for (const ToolRun* run : {&filter, &detect}) {
            EXPECT_EQ(run->status, 1) << run->err;
            EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 1) << run->err;
            EXPECT_NE(run->err.find(in), std::string::npos) << run->err;
            EXPECT_NE(run->err.find(c.refusal), std::string::npos) << run->err;
        }
        EXPECT_EQ(scratch.Files(), before) << "an output or temporary file was left";
    }
}

// ---- The two real radiographs -------------------------------------------------

std::string RealImage(const char* name) {
    return std::string(QUELLMARK_TEST_DATA_DIR) + "/" + name;
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// One detection of one file in detect --json output: found, and its period.
struct JsonDetection {
    bool present = false;
    bool found = false;
    double period = -1;
    std::string orientation;
};

JsonDetection FindDetection(const std::string& json, const std::string& file,
                            const std::string& key) {
    JsonDetection d;
    const size_t entry = json.find("{\"file\": \"" + file + "\"");
    if (entry == std::string::npos) return d;
    const size_t at = json.find("\"" + key + "\": {", entry);
    if (at == std::string::npos) return d;
    const std::string item = json.substr(at, json.find('}', at) - at);
    d.present = true;
    d.found = item.find("\"found\": true") != std::string::npos;
    const size_t p = item.find("\"period\": ");
    if (d.found && p != std::string::npos) d.period = std::atof(item.c_str() + p + 10);
    const size_t o = item.find("\"orientation\": \"");
    if (d.found && o != std::string::npos)
        d.orientation = item.substr(o + 16, item.find('"', o + 16) - (o + 16));
    return d;
}

TEST(ToolDicomRealImages, DetectFindsNoGrid) {
    const std::string chest = RealImage("RG1_J2KI.dcm"), hand = RealImage("RG3_J2KR.dcm");
    if (!Exists(chest) || !Exists(hand))
        GTEST_SKIP() << "real radiographs not found in " << QUELLMARK_TEST_DATA_DIR;
    Scratch scratch;
    const ToolRun run = RunTool(scratch, {"detect", "--json", chest, hand});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"width\": 1841, \"height\": 1955"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"width\": 1760, \"height\": 1760"), std::string::npos) << run.out;
    for (const std::string& file : {chest, hand}) {
        SCOPED_TRACE(file);
        // No grid peak for the notch, by any of the three methods.
        for (const char* method : {"method1", "method2", "method3"}) {
            const JsonDetection d = FindDetection(run.out, file, method);
            EXPECT_TRUE(d.present) << method << " missing: " << run.out;
            EXPECT_FALSE(d.found) << method << " period " << d.period;
        }
        // No fine grid for line correction: the detail-layer voting may
        // report the column-alternating (period 2, Nyquist) readout pattern
        // of the extremity image, which lies outside the fine-grid band
        // 2 < period < 3 that line correction acts on.
        const JsonDetection fine = FindDetection(run.out, file, "fine");
        EXPECT_TRUE(fine.present) << run.out;
        if (fine.found) {
            EXPECT_FALSE(fine.period > 2.0 && fine.period < 3.0)
                << "fine grid, period " << fine.period;
        }
    }
    // The tool says so in its own words: no line correction for either.
    size_t at = 0, nulls = 0;
    while ((at = run.out.find("\"correctedLines\": null", at)) != std::string::npos) ++nulls, ++at;
    EXPECT_EQ(nulls, 2u) << run.out;
}

// |sum over the image of d(r, c) * exp(-2 pi i c / period)|: the grid's
// fundamental for lines that run down the image.
double GridComponent(const std::vector<int>& a, const std::vector<int>& b, size_t width,
                     size_t height, double period) {
    const double pi = 3.14159265358979323846;
    std::vector<double> columns(width, 0.0);
    for (size_t r = 0; r < height; ++r)
        for (size_t c = 0; c < width; ++c)
            columns[c] += static_cast<double>(a[r * width + c]) - b[r * width + c];
    double re = 0, im = 0;
    for (size_t c = 0; c < width; ++c) {
        re += columns[c] * std::cos(2 * pi * c / period);
        im -= columns[c] * std::sin(2 * pi * c / period);
    }
    return std::hypot(re, im);
}

TEST(ToolDicomRealImages, GridOnTheChestIsFoundAndSuppressed) {
    const std::string chest = RealImage("RG1_J2KI.dcm");
    if (!Exists(chest)) GTEST_SKIP() << chest << " not found";
    Scratch scratch;
    DicomImage truth;
    std::string error;
    ASSERT_TRUE(ReadDicom(chest, truth, error)) << error;

    // A grid of vertical lines, period 2.5 px, integrated over each pixel's
    // aperture and multiplied in: it absorbs up to 12 % between its strips.
    const double period = 2.5, pi = 3.14159265358979323846;
    std::vector<double> transmission(truth.width);
    for (size_t c = 0; c < truth.width; ++c) {
        // Mean of 1 - 0.06 (1 + cos(2 pi x / period)) over [c, c + 1).
        const double k = 2 * pi / period;
        const double meanCos = (std::sin(k * (c + 1.0)) - std::sin(k * c)) / k;
        transmission[c] = 1.0 - 0.06 * (1.0 + meanCos);
    }
    std::vector<int> gridded(truth.pixels.size());
    for (size_t r = 0; r < truth.height; ++r)
        for (size_t c = 0; c < truth.width; ++c)
            gridded[r * truth.width + c] =
                static_cast<int>(std::lround(truth.pixels[r * truth.width + c] * transmission[c]));
    const std::string input = scratch / "chest_grid.dcm", output = scratch / "chest_filtered.dcm";
    ASSERT_TRUE(
        WriteDicom(input, truth, gridded.data(), {"synthetic grid for a test", false}, error))
        << error;

    const ToolRun detect = RunTool(scratch, {"detect", "--json", input});
    ASSERT_EQ(detect.status, 0) << detect.err;
    const JsonDetection found = FindDetection(detect.out, input, "method1");
    EXPECT_TRUE(found.found) << detect.out;
    EXPECT_NEAR(found.period, period, 0.1) << detect.out;
    EXPECT_EQ(found.orientation, "vertical") << detect.out;

    const ToolRun run = RunTool(scratch, {"filter", input, "-o", output, "--code", "411"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The filter's report names the peak its notch removed.
    const size_t reported = run.out.find("grid: peak");
    ASSERT_NE(reported, std::string::npos) << run.out;
    const size_t periodAt = run.out.find("period ", reported);
    ASSERT_NE(periodAt, std::string::npos) << run.out;
    EXPECT_NEAR(std::atof(run.out.c_str() + periodAt + 7), period, 0.1) << run.out;
    DicomImage filtered;
    ASSERT_TRUE(ReadDicom(output, filtered, error)) << error;
    ASSERT_EQ(filtered.pixels.size(), truth.pixels.size());
    const double before = GridComponent(gridded, truth.pixels, truth.width, truth.height, period);
    const double after =
        GridComponent(filtered.pixels, truth.pixels, truth.width, truth.height, period);
    ASSERT_GT(before, 0.0);
    const double drop = 20 * std::log10(before / std::max(after, 1e-9));
    ::testing::Test::RecordProperty("grid_drop_db", std::to_string(drop));
    EXPECT_GE(drop, 20.0) << "grid component before " << before << ", after " << after;

    ExpectDerivedInstance(input, output, false);
    ExpectNoNewDciodvfyErrors(chest, output);
}

}  // namespace
}  // namespace quellmark_host
