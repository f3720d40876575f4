// The shared filtering entries: the file entry writes what the in-memory
// entry computes, through a temporary file renamed into place, and refuses
// the cases a front end must not get wrong, leaving every file as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/demo/phantom.h"
#include "host/filter_file.h"

namespace quellmark_host {
namespace {

namespace fs = std::filesystem;

// A fixture gives each test a folder of its own holding a 16-bit TIFF of a synthetic gridded
// image, and the tests pass that file through FilterFile and look at what is then on disk. One
// test filters the same pixels in memory with FilterImage and demands equal pixels from the file
// route for two output formats. The other walks a table of requests that must be turned down,
// counting the files before and after each call. Both end by rereading the input and comparing it
// with the pixels SetUp wrote, so that first write must be lossless.
class FilterEntries : public ::testing::Test {
protected:
    void SetUp() override {
        // The object's address alone could coincide in two processes running different tests at
        // once; the test name keeps their folders apart.
        folder_ =
            fs::temp_directory_path() /
            ("quellmark_host_filter_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left a folder of this name, and its files
        // would upset the counts below.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        PhantomOptions options;
        options.width = options.height = 800;
        const Phantom phantom = MakePhantom(options);
        source_.width = source_.height = 800;
        source_.bitDepth = 16;
        source_.format = ImageFormat::kTiff;
        source_.pixels = phantom.image;
        lines_ = phantom.lineList;
        input_ = (folder_ / "in.tif").string();
        WriteImage(source_, input_, ImageFormat::kTiff, false);
    }
    void TearDown() override {
        // With an error_code argument remove_all reports a failure there instead of throwing, so a
        // folder that cannot be deleted does not fail the test.
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    // Looks only at the folder itself, not at subfolders; a temporary file left behind shows up as
    // one more than expected.
    std::size_t FilesInFolder() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder_))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
    fs::path folder_;
    Image source_;
    std::string lines_;
    std::string input_;
};

TEST_F(FilterEntries, FileEntryWritesWhatTheImageEntryComputes) {
    FilterRequest request;
    // One code stands for both levels, which is why the run below must still list two.
    request.codes = {411};
    request.levels = 2;
    request.lines = lines_;
    Image inMemory = ReadImage(input_);
    const FilterOutcome expected = FilterImage(inMemory, request, "in memory");
    ASSERT_EQ(expected.verdict, FilterVerdict::kFiltered) << expected.message;
    // Without this check, a filter that changed nothing would let a plain copy of the input pass
    // the comparison below.
    ASSERT_NE(inMemory.pixels, source_.pixels);

    for (const char* name : {"out.tif", "out.png"}) {
        SCOPED_TRACE(name);
        const std::string output = (folder_ / name).string();
        Image description;
        const FilterOutcome outcome =
            FilterFile(input_, output, request, FileOptions(), &description);
        ASSERT_EQ(outcome.verdict, FilterVerdict::kFiltered) << outcome.message;
        EXPECT_TRUE(outcome.ran);
        // The description tells of the input, not the output: it stays TIFF even when out.png is
        // written, and its pixels are left empty.
        EXPECT_EQ(description.width, 800u);
        EXPECT_EQ(description.format, ImageFormat::kTiff);
        EXPECT_TRUE(description.pixels.empty());
        EXPECT_EQ(outcome.run.levels.size(), 2u);
        const Image written = ReadImage(output);
        EXPECT_EQ(written.format,
                  std::string(name) == "out.png" ? ImageFormat::kPng : ImageFormat::kTiff);
        EXPECT_TRUE(written.pixels == inMemory.pixels) << "the file holds the in-memory result";
    }
    // The three are in.tif, out.tif and out.png.
    EXPECT_EQ(FilesInFolder(), 3u) << "no temporary file left";
    EXPECT_TRUE(ReadImage(input_).pixels == source_.pixels) << "input untouched";
}

TEST_F(FilterEntries, RefusalsLeaveEveryFileAsItWas) {
    const std::string existing = (folder_ / "existing.tif").string();
    { std::ofstream(existing) << "keep"; }
    // 4000 x 4 pixels at two bytes each make 32000 bytes, so the file is not too short for its
    // geometry and only the size is left to refuse.
    const std::string raw = (folder_ / "wide.raw").string();
    { std::ofstream(raw, std::ios::binary) << std::string(4000 * 4 * 2, '\0'); }
    const RawGeometry wide{4000, 4};
    const struct {
        const char* name;
        std::string input, output;
        std::vector<int> codes;
        const RawGeometry* raw;
        FilterVerdict verdict;
        const char* words;
    } cases[] = {
        {"output is the input",
         input_,
         input_,
         {411},
         nullptr,
         FilterVerdict::kSameFile,
         "input itself"},
        {"output exists", input_, existing, {411}, nullptr, FilterVerdict::kOutputExists, "exists"},
        {"nothing to do",
         input_,
         (folder_ / "none.tif").string(),
         {0},
         nullptr,
         FilterVerdict::kNothingToDo,
         "status -6"},
        {"too large",
         raw,
         (folder_ / "wide_out.raw").string(),
         {1},
         &wide,
         FilterVerdict::kTooLarge,
         "4000 x 4 is too large"},
        {"unreadable",
         (folder_ / "missing.tif").string(),
         (folder_ / "m.tif").string(),
         {1},
         nullptr,
         FilterVerdict::kReadFailed,
         "missing.tif"},
        {"library refusal",
         input_,
         (folder_ / "deep.tif").string(),
         {1},
         nullptr,
         FilterVerdict::kRefused,
         "status -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = FilesInFolder();
        FilterRequest request;
        request.codes = c.codes;
        // Halving 800 and rounding up gives 400, 200, 100, 50, 25, 13, 7, 4 and 2, so the tenth
        // band is the first this small.
        request.levels = c.verdict == FilterVerdict::kRefused ? 10 : 1;  // a band of 2 x 2
        FileOptions options;
        options.raw = c.raw;
        const FilterOutcome outcome = FilterFile(c.input, c.output, request, options, nullptr);
        EXPECT_EQ(outcome.verdict, c.verdict);
        EXPECT_NE(outcome.message.find(c.words), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(FilesInFolder(), before) << "nothing written";
    }
    // The file count cannot show an overwritten or truncated file, so the content of the existing
    // output is read back as well.
    std::ifstream kept(existing);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(ReadImage(input_).pixels == source_.pixels);
}

}  // namespace
}  // namespace quellmark_host
