// The JSON reports: any byte of a file name survives, the documents parse,
// and a run's report says what the run's account says.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/demo/phantom.h"
#include "host/report.h"

namespace quellmark_host {
namespace {

// Reports are turned into JSON text, parsed back and compared with the values that went in. One
// test feeds hand-made detections under awkward file names and expects each name back byte for
// byte, through hex digits, which this helper decodes, when the name is not valid UTF-8. The other
// filters a phantom on two levels and holds the report against the SequenceRun it was made from.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Takes two digits per byte, so "ff" becomes 0xff; an odd last digit would be ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// One result without a peak and one with. The peak at (0.2, 1) lies 0.8 from zero frequency at (1,
// 1), so its period is 2 / 0.8 = 2.5 pixels. Only the first has its last field set, and only its
// entry is expected to have a correctedLines key.
std::vector<DetectionResult> NoDetections() {
    return {{"fine", "fine", 8, 8, SummarisePeak(false, 1.0f, 1.0f), true},
            {"method1", "method 1", 8, 8, SummarisePeak(true, 0.2f, 1.0f), false}};
}

TEST(JsonReport, EveryByteOfAFileNameSurvives) {
    const struct {
        const char* name;
        // A std::string with an explicit length can hold the NUL case: "a\0b.tif" has 7 bytes, but
        // a plain C string would end after the first.
        std::string path;
        bool utf8;
    } cases[] = {
        {"quotes, backslash, controls", std::string("a\"b\\c\n\t\x01\x1f\x7f.tif"), true},
        {"valid UTF-8", "r\xc3\xb6ntgen \xe2\x9c\x93.tif", true},
        {"invalid bytes", std::string("bad\xff\xfe\x80name\".tif"), false},
        {"truncated sequence at the end", std::string("x\xe2\x9c"), false},
        {"NUL inside", std::string("a\0b.tif", 7), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = JsonLines({DetectionsJson(c.path, 8, 8, NoDetections())});
        // Parses strictly: escaped and valid UTF-8 throughout.
        const Json parsed = Json::parse(text);
        ASSERT_TRUE(parsed.is_array());
        ASSERT_EQ(parsed.size(), 1u);
        const Json& entry = parsed[0];
        // "detections" sorts before "file", so this holds only while Json keeps keys in insertion
        // order.
        EXPECT_EQ(entry.begin().key(), "file") << "the file comes first";
        if (c.utf8) {
            EXPECT_EQ(entry["file"].get<std::string>(), c.path);
            EXPECT_FALSE(entry.contains("fileBytes"));
        } else {
            // The replacement character loses the original bytes, so the exact name has to travel
            // separately as hex.
            ASSERT_TRUE(entry.contains("fileBytes"));
            EXPECT_EQ(FromHex(entry["fileBytes"].get<std::string>()), c.path);
            EXPECT_NE(entry["file"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos)
                << "invalid bytes are shown as U+FFFD";
        }
        EXPECT_EQ(entry["detections"]["fine"]["found"], false);
        EXPECT_TRUE(entry["detections"]["fine"]["x"].is_null());
        EXPECT_TRUE(entry["detections"]["fine"]["correctedLines"].is_null());
        EXPECT_FALSE(entry["detections"]["method1"].contains("correctedLines"));
        EXPECT_NEAR(entry["detections"]["method1"]["period"].get<double>(), 2.5, 1e-5);
    }
}

TEST(JsonReport, RunReportFollowsTheRun) {
    PhantomOptions options;
    options.width = options.height = 1024;
    const Phantom phantom = MakePhantom(options);
    std::vector<int> pixels = phantom.image;
    const SequenceRun run = RunSequence(pixels, 1024, 1024, phantom.lineList, 2, {411});
    // Goes through text and back, so the checks see what a reader of the report would see.
    const Json j = Json::parse(InlineJson(RunJson(run)));
    EXPECT_EQ(j["linesGiven"], true);
    EXPECT_EQ(j["begin"]["status"], run.beginStatus);
    EXPECT_EQ(j["end"]["status"], run.endStatus);
    EXPECT_EQ(j["finePeak"]["orientation"], run.finePeak.orientation);
    ASSERT_EQ(j["levels"].size(), run.levels.size());
    for (std::size_t k = 0; k < run.levels.size(); ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        const LevelRun& lr = run.levels[k];
        const Json& level = j["levels"][k];
        EXPECT_EQ(level["status"], lr.status);
        EXPECT_EQ(level["grid"], NotchWords(lr.notch));
        EXPECT_EQ(level["notchApplied"], lr.notchApplied);
        EXPECT_EQ(level["peak"].is_null(), !lr.peak.found);
        if (lr.peak.found) {
            EXPECT_NEAR(level["peak"]["x"].get<double>(), lr.peak.x, 1e-6);
        }
        // The width factor has a meaning only where the notch was applied.
        if (lr.notchApplied) {
            EXPECT_NEAR(level["widthFactor"].get<double>(), lr.widthFactor, 1e-6);
        }
    }
    // The loop above would also pass if report and run agreed that there was no grid; this pins
    // the actual detection.
    EXPECT_EQ(j["levels"][0]["grid"], "detected") << "the phantom's grid is found at level 0";
    EXPECT_EQ(j["filtered"], true);
}

}  // namespace
}  // namespace quellmark_host
