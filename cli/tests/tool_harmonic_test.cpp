// The tool's harmonic method end to end, on the real chest radiograph of
// tests/data: as it is (no grid: nothing found, nothing written) and with a
// tilted strip grid laid on it (found with the right period, orientation and
// tilt; the fundamental and the second harmonic gone from the written DICOM
// result, measured against the grid-free chest).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/demo/synthetic_grid.h"
#include "host/imageio/dicom_io.h"

namespace quellmark_host {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;

// Owns one temporary directory for the length of a test. The process id keeps concurrent test
// processes apart, the counter keeps several instances in one process apart.
class Scratch {
public:
    Scratch() {
        for (unsigned n = 0;; ++n) {
            path_ = fs::temp_directory_path() /
                    ("quellmark_harmonic_" + std::to_string(::getpid()) + "_" + std::to_string(n));
            // create_directory returns false when the directory already exists, so a leftover is
            // skipped and the next number tried. Other failures, such as a missing temp directory,
            // throw and end the loop.
            if (fs::create_directory(path_)) break;
        }
    }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal; an exception leaving a
        // destructor would terminate the whole test program.
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Status stays -1 unless the command exited normally, so it cannot be mistaken for an exit code of
// 0 to 255.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ToolRun RunTool(const Scratch& scratch, const std::vector<std::string>& args) {
    // Each argument is put in single quotes for the shell, which copes with spaces, but an
    // argument must not itself contain a single quote.
    std::string command = std::string("'") + QUELLMARK_TOOL + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " > '" + scratch / ".out" + "' 2> '" + scratch / ".err" + "'";
    const int raw = std::system(command.c_str());
    ToolRun run;
    // std::system returns a wait status rather than the exit code, hence the macros.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Both files are overwritten by the next run in the same scratch directory, so their text is
    // copied into the result here.
    run.out = ReadText(scratch / ".out");
    run.err = ReadText(scratch / ".err");
    return run;
}

// |(a - b) at frequency (fx, fy)| in dB re the mean of b.
double LevelDb(const std::vector<int>& a, const std::vector<int>& b, std::size_t w, std::size_t h,
               double fx, double fy) {
    // Dividing by the sum of b cancels the pixel count, so images of different sizes compare. A
    // grid b * (1 + m cos) reads about m / 2: m = 0.02 gives 0.01, or -40 dB. The sum of b must be
    // positive.
    double re = 0.0, im = 0.0, sum = 0.0;
    for (std::size_t r = 0; r < h; ++r) {
        // exp(-i 2 pi (fx c + fy r)) by rows: one rotation per row and column.
        double rowRe = 0.0, rowIm = 0.0;
        for (std::size_t c = 0; c < w; ++c) {
            const double d = static_cast<double>(a[r * w + c]) - b[r * w + c];
            rowRe += d * std::cos(2 * kPi * fx * c);
            rowIm -= d * std::sin(2 * kPi * fx * c);
            sum += b[r * w + c];
        }
        // The row's partial sum is turned by the row's own phase as a complex product; sr already
        // carries the minus sign of the exponent.
        const double cr = std::cos(2 * kPi * fy * r), sr = -std::sin(2 * kPi * fy * r);
        re += rowRe * cr - rowIm * sr;
        im += rowRe * sr + rowIm * cr;
    }
    // The floor keeps the logarithm finite when both images are identical.
    return 20.0 * std::log10(std::max(std::hypot(re, im), 1e-9) / sum);
}

const std::string kChest = std::string(QUELLMARK_TEST_DATA_DIR) + "/RG1_J2KI.dcm";

TEST(ToolHarmonic, RealChestHasNoGridAndIsNotWritten) {
    if (!fs::exists(kChest)) GTEST_SKIP() << kChest << " not found";
    Scratch scratch;
    const ToolRun detect = RunTool(scratch, {"detect", "--method", "harmonic", "--json", kChest});
    ASSERT_EQ(detect.status, 0) << detect.err;
    const nlohmann::json report = nlohmann::json::parse(detect.out).at(0).at("harmonic");
    EXPECT_FALSE(report.at("found").get<bool>()) << detect.out;
    // The default method leaves it alone.
    const std::string out = scratch / "out.dcm";
    const ToolRun filter = RunTool(scratch, {"filter", kChest, "-o", out});
    EXPECT_EQ(filter.status, 3) << filter.err;
    EXPECT_NE(filter.err.find("no grid found"), std::string::npos) << filter.err;
    // This must come before the sequence run below, which writes to the same path.
    EXPECT_FALSE(fs::exists(out));
    // The sequence writes its result, and says its search found no grid.
    const ToolRun sequence = RunTool(scratch, {"filter", kChest, "-o", out, "--code", "411"});
    // Status 4 comes with a written file, unlike the 3 above: a nonzero status alone does not mean
    // that there is no output.
    EXPECT_EQ(sequence.status, 4) << sequence.err;
    EXPECT_NE(sequence.out.find("result: no grid found; weak-bin attenuation only"),
              std::string::npos)
        << sequence.out;
    EXPECT_TRUE(fs::exists(out));
}

TEST(ToolHarmonic, GridOnTheChestIsFoundAndRemoved) {
    if (!fs::exists(kChest)) GTEST_SKIP() << kChest << " not found";
    Scratch scratch;
    DicomImage chest;
    std::string error;
    ASSERT_TRUE(ReadDicom(kChest, chest, error)) << error;
    StripGrid grid;
    grid.period = 2.8;
    grid.tiltDegrees = 0.5;
    // The chest's own pixels stay untouched, as they are the reference for both levels measured at
    // the end.
    const std::vector<int> gridded =
        LayGrid(chest.pixels, chest.width, chest.height, grid, chest.storedMin, chest.storedMax);
    const std::string input = scratch / "chest_grid.dcm", output = scratch / "chest_clean.dcm";
    ASSERT_TRUE(
        WriteDicom(input, chest, gridded.data(), {"synthetic grid for a test", false}, error))
        << error;

    const ToolRun detect = RunTool(scratch, {"detect", "--method", "harmonic", "--json", input});
    ASSERT_EQ(detect.status, 0) << detect.err;
    const nlohmann::json report = nlohmann::json::parse(detect.out).at(0).at("harmonic");
    ASSERT_TRUE(report.at("found").get<bool>()) << detect.out;
    EXPECT_NEAR(report.at("period").get<double>(), grid.period, 1e-3);
    EXPECT_EQ(report.at("orientation"), "vertical");
    EXPECT_NEAR(report.at("tiltDegrees").get<double>(), grid.tiltDegrees, 0.01);
    EXPECT_GT(report.at("harmonics").size(), 1u) << "the series, not only the fundamental";
    EXPECT_GT(report.at("modulation").get<double>(), 0.01);

    // A sequence option with the harmonic method is a usage error.
    EXPECT_EQ(
        RunTool(scratch, {"filter", input, "-o", output, "--method", "harmonic", "--code", "10"})
            .status,
        2);
    const ToolRun filter =
        RunTool(scratch, {"filter", input, "-o", output, "--method", "harmonic"});
    ASSERT_EQ(filter.status, 0) << filter.err;
    DicomImage clean;
    ASSERT_TRUE(ReadDicom(output, clean, error)) << error;
    // LevelDb indexes both images by the chest's width and height, so a smaller result would be
    // read past its end.
    ASSERT_EQ(clean.pixels.size(), chest.pixels.size());
    // The grid's frequency in cycles per pixel, split by the tilt: 0.5 degrees at period 2.8 gives
    // fx = 0.35713 and fy = 0.00312.
    const double t = grid.tiltDegrees * kPi / 180.0, fx = std::cos(t) / grid.period,
                 fy = std::sin(t) / grid.period;
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE("harmonic " + std::to_string(k));
        // Wraps the column frequency into [-0.5, 0.5), where sampling folds it: for k = 2, 0.71426
        // becomes -0.28574. The row frequency is too small to need it.
        const double u = k * fx - std::floor(k * fx + 0.5), v = k * fy;
        const double before = LevelDb(gridded, chest.pixels, chest.width, chest.height, u, v);
        const double after = LevelDb(clean.pixels, chest.pixels, chest.width, chest.height, u, v);
        // Shows that the line was there to remove; without this the next check could pass on a
        // grid too faint to matter. Together they demand a drop of more than 10 dB.
        EXPECT_GT(before, -55.0);
        EXPECT_LT(after, -65.0) << "before " << before;
    }
}

}  // namespace
}  // namespace quellmark_host
