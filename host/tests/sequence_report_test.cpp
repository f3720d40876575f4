// The sequence report is the library's own account: for each sequence of the
// table, the run is replayed step by step from what the report says (the
// pre-filled lines, each level's notch peak and width factor, the repaired
// lines) with the core's pieces, and the replay must give the run's pixels
// bit for bit. A report that names a wrong peak, a notch that was not
// applied or a dropped notch that was applied gives other pixels. Where the
// report says the grid was sought, the named method run on the same band
// must find the reported peak.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "detection/detection.h"
#include "host/demo/phantom.h"
#include "host/pyramid.h"
#include "host/sequence.h"
#include "interface/interface.h"
#include "lines/lines.h"
#include "quellmark.h"
#include "spectral/spectral.h"

namespace quellmark_host {
namespace {

// The side also exceeds the 768 that FilterBegin needs to seek a grid, so the cases with a line
// list can reach the pre-fill. Three levels measure 1100, 550 and 275.
constexpr std::size_t kSide = 1100;  // level 1 band (550) still takes the central window

struct Grid {
    double period;  // 0: no grid
    bool vertical;
};

// Builds each phantom once per period and direction and hands out a reference into the cache; map
// nodes do not move, so it stays valid as other entries are added. Cases share the entry, so
// callers must filter a copy.
const Phantom& PhantomFor(Grid grid) {
    static std::map<std::pair<double, bool>, Phantom> cache;
    const auto key = std::make_pair(grid.period, grid.vertical);
    auto it = cache.find(key);
    if (it == cache.end()) {
        PhantomOptions options;
        options.width = options.height = kSide;
        // Period 0 stays in the key, but MakePhantom gets 2.5 with zero absorption instead, so the
        // no-grid phantom has its own entry beside the real 2.5 one.
        options.period = grid.period > 0.0 ? grid.period : 2.5;
        options.stripAbsorption = grid.period > 0.0 ? 0.12 : 0.0;
        options.verticalLines = grid.vertical;
        it = cache.emplace(key, MakePhantom(options)).first;
    }
    return it->second;
}

// Runs the search the report names. Only the central window depends on the level; a method that is
// neither of the first two falls to the high-band vote.
bool Detect(int method, int level, const Plane& band, float* x, float* y) {
    const int w = static_cast<int>(band.width), h = static_cast<int>(band.height);
    switch (method) {
        case quellmark::kCentralWindow:
            return quellmark::DetectCentralPeak(level, w, h, band.pixels.data(), x, y);
        case quellmark::kMidBandVoting:
            return quellmark::VoteMidBandPeaks(w, h, band.pixels.data(), x, y);
        default: return quellmark::VoteHighBandPeaks(w, h, band.pixels.data(), x, y);
    }
}

int OrientationOf(const std::string& correctedLines) {
    if (correctedLines == "columns") return quellmark::kVerticalLines;
    if (correctedLines == "rows") return quellmark::kHorizontalLines;
    return quellmark::kNeitherLines;
}

struct Case {
    const char* name;
    Grid grid;
    bool lines;
    // May be shorter than the number of levels: the replay takes the code each level really got
    // from its LevelRun, not from here.
    std::vector<int> codes;
    int levels;
    int method;  // the method the first notch request must choose
};

TEST(SequenceReport, EqualsWhatTheLibraryDid) {
    // The tens digit and the level choose the method: 2 at level 1 takes the central window, 3 at
    // level 0 the mid band, anything else the high band. So 20 at level 0 goes to the high band,
    // and {1, 10} has no notch request until level 1.
    const Case cases[] = {
        {"fine vertical grid, 411, one level",
         {2.5, true},
         true,
         {411},
         1,
         quellmark::kHighBandVoting},
        {"fine vertical grid, 411, three levels",
         {2.5, true},
         true,
         {411},
         3,
         quellmark::kHighBandVoting},
        {"fine horizontal grid, 10, two levels",
         {2.8, false},
         true,
         {10},
         2,
         quellmark::kHighBandVoting},
        {"period 6, 30, three levels (rescaled once)",
         {6.0, true},
         false,
         {30},
         3,
         quellmark::kMidBandVoting},
        {"period 10, 0/20/20, central window at level 1",
         {10.0, true},
         false,
         {0, 20, 20},
         3,
         quellmark::kCentralWindow},
        {"period 6, 20 at level 0 takes method 1",
         {6.0, true},
         true,
         {20},
         1,
         quellmark::kHighBandVoting},
        {"attenuation first, notch first asked at level 1",
         {2.5, true},
         false,
         {1, 10},
         2,
         quellmark::kHighBandVoting},
        {"no grid, 10, two levels", {0.0, true}, false, {10}, 2, quellmark::kHighBandVoting},
        {"no grid, 20 with lines", {0.0, true}, true, {20}, 1, quellmark::kHighBandVoting},
    };
    int sought = 0, rescaled = 0, dropped = 0, prefilled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Phantom& phantom = PhantomFor(c.grid);
        const std::string lines = c.lines ? phantom.lineList : std::string();
        std::vector<int> actual = phantom.image;
        const SequenceRun run = RunSequence(actual, kSide, kSide, lines, c.levels, c.codes);
        // Fatal, because the loop below indexes run.levels up to c.levels.
        ASSERT_EQ(run.levels.size(), static_cast<std::size_t>(c.levels));

        // FilterBegin: the fine peak is the detail-layer voting's, and the
        // pre-fill is that of the reported direction.
        std::vector<int> expected = phantom.image;
        if (c.lines) {
            float x = 1.0f, y = 1.0f;
            // This must see the image before CorrectLines changes it. The coordinates are compared
            // even when no peak is found, so x and y start at the values the report must then
            // show.
            const bool found = quellmark::VoteDetailPeaks(
                static_cast<int>(kSide), static_cast<int>(kSide), expected.data(), &x, &y);
            EXPECT_EQ(run.finePeak.found, found);
            EXPECT_EQ(run.finePeak.x, x);
            EXPECT_EQ(run.finePeak.y, y);
        }
        const int orientation = OrientationOf(run.finePeak.correctedLines);
        if (!run.finePeak.correctedLines.empty()) {
            // The call does the replay's pre-fill as well as the check: it changes expected in
            // place, and everything after it builds on that.
            EXPECT_EQ(quellmark::CorrectLines(expected.data(), static_cast<int>(kSide),
                                              static_cast<int>(kSide), lines.c_str(), orientation,
                                              quellmark::kPrefillPhase),
                      run.beginStatus);
            if (run.beginStatus > 0) ++prefilled;
        } else {
            EXPECT_LE(run.beginStatus, 0);
        }

        // Each level from its report.
        Pyramid pyramid;
        // The bands are all built before any is filtered, so filtering one level does not alter
        // the next one's input. A single level skips the pyramid, and its band is the image
        // itself.
        if (c.levels > 1) {
            Plane full{kSide, kSide, expected};
            pyramid = BuildPyramid(std::move(full), c.levels);
        } else {
            pyramid.bands.push_back(Plane{kSide, kSide, expected});
        }
        bool first = true;
        for (int k = 0; k < c.levels; ++k) {
            SCOPED_TRACE("level " + std::to_string(k));
            const LevelRun& lr = run.levels[static_cast<std::size_t>(k)];
            Plane& band = pyramid.bands[static_cast<std::size_t>(k)];
            const quellmark::FilterCode digits = quellmark::DecodeFilterCode(lr.code);
            // Both outcomes mean that a search ran, with or without a peak. It is repeated here,
            // before the pass below overwrites the band it has to read.
            if (lr.notch == NotchOutcome::kDetected || lr.notch == NotchOutcome::kNoPeak) {
                EXPECT_TRUE(first) << "the grid is sought once per sequence";
                EXPECT_EQ(lr.method, c.method);
                first = false;
                ++sought;
                float x = 1.0f, y = 1.0f;
                const bool found = Detect(lr.method, k, band, &x, &y);
                EXPECT_EQ(found, lr.notch == NotchOutcome::kDetected);
                EXPECT_EQ(run.grid, found ? GridFinding::kFound : GridFinding::kNotFound);
                if (found) {
                    EXPECT_EQ(lr.peak.x, x);
                    EXPECT_EQ(lr.peak.y, y);
                }
            } else if (lr.notch == NotchOutcome::kRescaled) {
                // The rescaled peak has no check of its own: it enters the pass below as reported,
                // and a wrong one shows up in the final pixel comparison.
                ++rescaled;
            } else if (lr.notch != NotchOutcome::kNone) {
                ++dropped;
                EXPECT_FALSE(lr.notchApplied);
            }
            if (digits.tens <= 0) {
                EXPECT_EQ(lr.notch, NotchOutcome::kNone);
            }
            if (lr.status == QUELLMARK_FILTERED) {
                // The pass can run without a notch: code 1 at level 0 gives units 1 and tens 0, so
                // only the attenuation works. The peak and width factor come from the report,
                // never from the search repeated above.
                quellmark::RunFilteringPass(
                    band.pixels.data(), static_cast<int>(band.width), static_cast<int>(band.height),
                    quellmark::PaddedSizeTable[band.width], quellmark::PaddedSizeTable[band.height],
                    lr.notchApplied, lr.peak.x, lr.peak.y, lr.widthFactor, digits.units,
                    digits.hundreds);
            } else {
                // The only other status accepted; the band then goes into the reconstruction as it
                // was built, as for code 0 or a dropped notch with units 0.
                EXPECT_EQ(lr.status, QUELLMARK_NOTHING_TO_DO);
                EXPECT_FALSE(lr.notchApplied);
            }
        }
        expected = c.levels > 1 ? Reconstruct(std::move(pyramid)).pixels : pyramid.bands[0].pixels;

        // FilterEnd repairs what FilterBegin pre-filled.
        if (run.beginStatus > 0) {
            // The repair works on the full-size image, so it follows the reconstruction, with the
            // list and direction of the pre-fill. As before, the call itself changes expected.
            EXPECT_EQ(quellmark::CorrectLines(expected.data(), static_cast<int>(kSide),
                                              static_cast<int>(kSide), lines.c_str(), orientation,
                                              quellmark::kRepairPhase),
                      run.endStatus);
        } else {
            EXPECT_EQ(run.endStatus, 0);
        }
        // No tolerance: one differing value among the 1,210,000 pixels fails the case.
        EXPECT_TRUE(expected == actual) << "the replay from the report differs from the run";
    }
    // The table reaches every kind of decision.
    EXPECT_GT(sought, 0);
    // Without these counts, a branch that no case enters would skip its checks and the test would
    // still pass.
    EXPECT_GT(rescaled, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(prefilled, 0);
}

}  // namespace
}  // namespace quellmark_host
