// FindGrid names the call, the method and the peak the filtering sequence
// itself seeks and finds with the same options: a wrong level, a band of the
// wrong pyramid, a wrong method choice or a misread code gives another peak
// or another call.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/demo/phantom.h"
#include "host/detect.h"
#include "host/sequence.h"

namespace quellmark_host {
namespace {

struct Case {
    const char* name;
    double period;
    std::vector<int> codes;
    int levels;
    bool found;  // the sequence finds a grid with these options
};

TEST(FindGrid, EqualsTheSequencesSearch) {
    const Case cases[] = {
        {"411, the image itself", 2.5, {411}, 1, true},
        {"411, three levels: sought at level 0", 2.5, {411}, 3, true},
        {"401 then 411: sought at level 1, a band too small to vote on", 5.0, {401, 411}, 2, false},
        {"0/20/20: central window at level 1", 10.0, {0, 20, 20}, 3, true},
        {"431: mid-band voting", 6.0, {431}, 1, true},
        {"431 on a fine grid: none in the mid band", 2.5, {431}, 1, false},
        {"401: no notch asked", 2.5, {401}, 2, false},
        {"-411: a negative code asks for nothing", 2.5, {-411}, 1, false},
    };
    std::map<double, Phantom> phantoms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!phantoms.count(c.period)) {
            PhantomOptions options;
            options.width = options.height = 1100;  // the level-1 band takes the central window
            options.period = c.period;
            options.defects = false;
            phantoms.emplace(c.period, MakePhantom(options));
        }
        const Phantom& phantom = phantoms.at(c.period);

        const GridSearch search =
            FindGrid(phantom.image, phantom.width, phantom.height, c.levels, c.codes);
        std::vector<int> pixels = phantom.image;
        const SequenceRun run =
            RunSequence(pixels, phantom.width, phantom.height, "", c.levels, c.codes);

        const LevelRun* sought = nullptr;
        for (const LevelRun& lr : run.levels)
            if (lr.notch == NotchOutcome::kDetected || lr.notch == NotchOutcome::kNoPeak) {
                sought = &lr;
                break;
            }
        ASSERT_EQ(search.asked, sought != nullptr);
        EXPECT_EQ(search.peak.found, c.found);
        if (!sought) continue;
        EXPECT_EQ(search.level, sought->level);
        EXPECT_EQ(search.method, sought->method);
        EXPECT_EQ(search.width, sought->width);
        EXPECT_EQ(search.height, sought->height);
        EXPECT_EQ(search.peak.found, sought->notch == NotchOutcome::kDetected);
        if (search.peak.found) {
            EXPECT_EQ(search.peak.x, sought->peak.x);
            EXPECT_EQ(search.peak.y, sought->peak.y);
        }
    }
}

}  // namespace
}  // namespace quellmark_host
