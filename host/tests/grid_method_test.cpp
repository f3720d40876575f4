// The host's face of the grid method: the defective-line list reaches the
// library's grid interface, and the report says what it did.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/demo/synthetic_grid.h"
#include "host/grid_method.h"

namespace quellmark_host {
namespace {

std::vector<int> Anatomy(std::size_t w, std::size_t h) {
    std::vector<int> v(w * h);
    std::uint32_t state = 3;
    for (std::size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        v[i] = 7000 + static_cast<int>((i / w) * 3) + static_cast<int>((state >> 8) % 200);
    }
    return v;
}

TEST(GridMethod, RepairsTheListedLinesWithAndWithoutAGrid) {
    const std::size_t w = 256, h = 256;
    const std::string lines = "1\n90,90,0,256\n";
    std::vector<int> plain = Anatomy(w, h);
    std::vector<int> gridded = LayGrid(plain, w, h, StripGrid(), 0, 65535);
    for (std::size_t r = 0; r < h; ++r) gridded[r * w + 90] = plain[r * w + 90] = 0;

    std::vector<int> none = gridded;
    const HarmonicReport without = RunHarmonic(none.data(), w, h, 16, false);
    std::vector<int> listed = gridded;
    const HarmonicReport with = RunHarmonic(listed.data(), w, h, 16, false, lines);
    ASSERT_TRUE(with.ok) << with.error;
    EXPECT_TRUE(with.found && with.filtered);
    EXPECT_NEAR(with.period, 2.5, 1e-3);
    EXPECT_EQ(with.linesRepaired, 1);
    EXPECT_EQ(without.linesRepaired, 0);
    EXPECT_EQ(none[128 * w + 90], 0) << "an unlisted dead column stays dead";
    EXPECT_GT(listed[128 * w + 90], 6000);
    EXPECT_EQ(HarmonicReportJson(with)["linesRepaired"], 1);
    EXPECT_NE(HarmonicDerivationText(with).find("1 defective line repaired"), std::string::npos);

    // No grid: only the line is corrected, and the pixels count as filtered.
    const HarmonicReport lineOnly = RunHarmonic(plain.data(), w, h, 16, false, lines);
    EXPECT_TRUE(lineOnly.ok && !lineOnly.found && lineOnly.filtered);
    EXPECT_EQ(lineOnly.linesRepaired, 1);
    EXPECT_GT(plain[128 * w + 90], 6000);

    // A refused list is the library's refusal, the pixels untouched.
    std::vector<int> refused = gridded;
    const HarmonicReport bad = RunHarmonic(refused.data(), w, h, 16, false, "0\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("line list refused"), std::string::npos) << bad.error;
    EXPECT_EQ(refused, gridded);
}

}  // namespace
}  // namespace quellmark_host
