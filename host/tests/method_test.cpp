// The method entry: which method a request resolves to and which it refuses;
// the entry run on both methods (a grid-free image left alone, a gridded one
// cleaned, the sequence's no-grid outcome told as such); the line-list
// warnings against what the library's parser does with each entry.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "host/demo/phantom.h"
#include "host/demo/synthetic_grid.h"
#include "host/line_warnings.h"
#include "host/method.h"

namespace quellmark_host {
namespace {

// The tests follow a request from the choice of method through the run to the words reported. The
// first only turns requests into choices and compares them with a table. The next two hand such
// choices to RunMethod on synthetic images: one reads the verdict and what became of the grid, the
// other runs two sequences at once and compares their pixels with those of a run alone. The last
// needs no image and matches the warnings for a line list, in order, against expected words.
TEST(MethodEntry, ResolvesEachRequest) {
    struct Case {
        const char* what;
        const char* method;
        // Wider than int on purpose: 2147483648 is one above the largest 32-bit int and has to
        // reach ChooseMethod unchanged to be refused there.
        std::vector<long long> codes;
        bool levelsGiven;
        long long levels;
        bool ok;
        // Compared only in rows where ok is true, as is codesUsed; refused rows hold kGrid just to
        // fill the field.
        Method chosen;
        std::vector<int> codesUsed;
        const char* refusalWords;
    };
    const Case cases[] = {
        {"nothing named: the grid method", "", {}, false, 1, true, Method::kGrid, {}, ""},
        {"a code alone selects the sequence",
         "",
         {401},
         false,
         1,
         true,
         Method::kSequence,
         {401},
         ""},
        {"levels alone select the sequence, code 411",
         "",
         {},
         true,
         3,
         true,
         Method::kSequence,
         {411},
         ""},
        {"one code per level", "", {411, 401}, true, 2, true, Method::kSequence, {411, 401}, ""},
        {"the sequence named", "sequence", {}, false, 1, true, Method::kSequence, {411}, ""},
        {"any int is a code, as the library reads it",
         "",
         {-5, 1234},
         true,
         2,
         true,
         Method::kSequence,
         {-5, 1234},
         ""},
        {"the grid method with a code",
         "harmonic",
         {411},
         false,
         1,
         false,
         Method::kGrid,
         {},
         "--code and"},
        {"the grid method with levels",
         "harmonic",
         {},
         true,
         2,
         false,
         Method::kGrid,
         {},
         "belong to"},
        {"an unknown method", "fourier", {}, false, 1, false, Method::kGrid, {}, "'fourier'"},
        {"a code beyond int", "", {2147483648LL}, false, 1, false, Method::kGrid, {}, "int range"},
        {"levels 0", "", {}, true, 0, false, Method::kGrid, {}, "1 .. 12"},
        {"levels 13", "sequence", {}, true, 13, false, Method::kGrid, {}, "1 .. 12"},
        {"three codes for two levels",
         "",
         {1, 2, 3},
         true,
         2,
         false,
         Method::kGrid,
         {},
         "3 codes for 2 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MethodRequest request;
        request.method = c.method;
        request.codes = c.codes;
        request.levelsGiven = c.levelsGiven;
        request.levels = c.levels;
        // Each request carries the same list, so the table's differing results cannot stem from
        // it.
        request.lines = "1\n5,5,0,10\n";
        // The refusal is worded with the option names given here, which is how one row can expect
        // "--code and" in it.
        const MethodChoice choice =
            ChooseMethod(request, OptionNames{"--method", "--code", "--levels"});
        ASSERT_EQ(choice.ok, c.ok) << choice.refusal;
        if (!c.ok) {
            EXPECT_NE(choice.refusal.find(c.refusalWords), std::string::npos) << choice.refusal;
            // A refused choice has no method or codes worth comparing.
            continue;
        }
        EXPECT_EQ(choice.method, c.chosen);
        EXPECT_EQ(choice.lines, request.lines) << "the list goes with either method";
        if (c.chosen == Method::kSequence) {
            EXPECT_EQ(choice.sequence.codes, c.codesUsed);
            // A code given without levels runs on one level, while the row with levels 3 and no
            // code must keep its 3.
            EXPECT_EQ(choice.sequence.levels, c.levelsGiven ? c.levels : 1);
            EXPECT_EQ(choice.sequence.lines, request.lines);
        }
    }
    // Starts as the other method, so the check below fails if MethodFromName reports success
    // without storing a result.
    Method method = Method::kSequence;
    ASSERT_TRUE(MethodFromName(MethodName(Method::kGrid), &method));
    EXPECT_EQ(method, Method::kGrid);
    EXPECT_STREQ(MethodName(Method::kGrid), "harmonic");
}

// Takes both variants from one phantom: its image carries the grid, its truth does not. Each call
// builds the phantom anew from the same options, and the thread test relies on these calls giving
// equal pixels.
Image PhantomImage(bool withGrid) {
    PhantomOptions options;
    options.width = options.height = 800;
    const Phantom phantom = MakePhantom(options);
    Image image;
    image.width = image.height = 800;
    image.bitDepth = 16;
    image.format = ImageFormat::kTiff;
    image.pixels = withGrid ? phantom.image : phantom.truth;
    return image;
}

// Leaves levels and lines at their defaults. With an empty method name the codes decide: none
// gives the grid method, any code gives the sequence. Whether the choice was accepted is not
// checked here, so callers must pass a valid request.
MethodChoice Choose(const char* method, std::vector<long long> codes = {}) {
    MethodRequest request;
    request.method = method;
    request.codes = std::move(codes);
    return ChooseMethod(request);
}

TEST(MethodEntry, RunsEitherMethodAndTellsWhatCameOfTheGrid) {
    {
        SCOPED_TRACE("grid method, grid-free truth: left alone");
        Image image = PhantomImage(false);
        // RunMethod works on the image in place, so the comparison needs a copy taken beforehand.
        const std::vector<int> before = image.pixels;
        const MethodOutcome outcome = RunMethod(Choose(""), image, "truth");
        EXPECT_EQ(outcome.verdict, FilterVerdict::kNothingToDo);
        EXPECT_EQ(outcome.grid, GridResult::kNoGrid);
        EXPECT_EQ(OutcomeWords(outcome), "no grid found");
        EXPECT_EQ(image.pixels, before);
    }
    {
        SCOPED_TRACE("grid method, phantom: grid removed");
        Image image = PhantomImage(true);
        const MethodOutcome outcome = RunMethod(Choose(""), image, "phantom");
        EXPECT_EQ(outcome.verdict, FilterVerdict::kFiltered) << outcome.message;
        EXPECT_EQ(outcome.grid, GridResult::kRemoved);
        EXPECT_EQ(OutcomeJson(outcome)["grid"], "removed");
        // PhantomImage sets no derivation, so a text found here comes from the run.
        EXPECT_FALSE(image.derivation.empty());
    }
    {
        SCOPED_TRACE("sequence 411, grid-free truth: written, but no grid found");
        Image image = PhantomImage(false);
        const MethodOutcome outcome = RunMethod(Choose("", {411}), image, "truth");
        // The verdict and the grid result answer different questions: the weak-bin attenuation
        // changed the image, hence kFiltered, although the search found no grid to notch out.
        EXPECT_EQ(outcome.verdict, FilterVerdict::kFiltered) << outcome.message;
        EXPECT_EQ(outcome.grid, GridResult::kNoGrid);
        EXPECT_EQ(OutcomeWords(outcome), "no grid found; weak-bin attenuation only");
        EXPECT_NE(
            DescribeOutcome(outcome, "").find("result: no grid found; weak-bin attenuation only"),
            std::string::npos);
    }
    {
        SCOPED_TRACE("sequence 10, grid-free truth: nothing to do");
        Image image = PhantomImage(false);
        // Unlike 411, this code leaves no other work once the search finds no grid, so the same
        // image now gives kNothingToDo.
        const MethodOutcome outcome = RunMethod(Choose("sequence", {10}), image, "truth");
        EXPECT_EQ(outcome.verdict, FilterVerdict::kNothingToDo);
        EXPECT_EQ(OutcomeWords(outcome), "no grid found");
    }
    {
        SCOPED_TRACE("sequence 1: no search");
        Image image = PhantomImage(true);
        const MethodOutcome outcome = RunMethod(Choose("", {1}), image, "phantom");
        // This image does have a grid, yet a code that asks for no search must report kNotSought,
        // which is distinct from kNoGrid.
        EXPECT_EQ(outcome.grid, GridResult::kNotSought);
    }
}

// Two sequences from two threads: each waits for the other instead of being
// refused as busy, and each gets the result it would get alone.
TEST(MethodEntry, SequencesFromTwoThreadsTakeTurns) {
    const MethodChoice choice = Choose("", {411});
    Image alone = PhantomImage(true);
    ASSERT_EQ(RunMethod(choice, alone, "alone").verdict, FilterVerdict::kFiltered);
    // Each thread gets an image and an outcome slot of its own; they share only the choice, which
    // is const.
    Image images[2] = {PhantomImage(true), PhantomImage(true)};
    MethodOutcome outcomes[2];
    // Nothing between here and the join may leave the test early, as an ASSERT would: destroying a
    // std::thread that is still joinable terminates the program.
    std::thread other([&] { outcomes[1] = RunMethod(choice, images[1], "second"); });
    outcomes[0] = RunMethod(choice, images[0], "first");
    // The second image and outcome may be read only after this join, since the other thread writes
    // them.
    other.join();
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].verdict, FilterVerdict::kFiltered) << outcomes[i].message;
        EXPECT_EQ(images[i].pixels, alone.pixels);
    }
}

TEST(LineListWarnings, SayWhatTheLibrarySkips) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> words;  // one per warning, in order
    };
    // In a well-formed entry either x1 equals x2, a column such as 5,5,0,10, or y1 equals y2, a
    // row such as 0,9,7,7; 1,2,3,4 is neither. A malformed entry costs one warning and the entry
    // after it is still read. Entries out of reach share a single warning with their range, so one
    // alone reads "2 to 2".
    const Case cases[] = {
        {"well formed", "2\n5,5,0,10\n0,9,7,7\n", {}},
        {"an entry crossing a line feed is read whole", "1\n5,\n5,0,10\n", {}},
        {"what follows the fourth number is ignored", "1\n5,5,0,10 # dead since May\n", {}},
        {"no count", "count\n5,5,0,10\n", {"number of entries, 1 to 200"}},
        {"count 201", "201\n5,5,0,10\n", {"number of entries, 1 to 200"}},
        {"a malformed entry",
         "2\n7;7,0,9\n5,5,0,10\n",
         {"entry 1 (\"7;7,0,9\") is no x1,x2,y1,y2 line"}},
        {"neither a column nor a row", "1\n1,2,3,4\n", {"entry 1 (\"1,2,3,4\")"}},
        {"beyond what the library reads",
         "3\n5,5,0,10 # a comment long enough to push both other entries out\n6,6,0,9\n7,7,0,9\n",
         {"entries 2 to 3 lie beyond"}},
        {"fewer entries than counted", "2\n5,5,0,10", {"entries 2 to 2 lie beyond"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> warnings = LineListWarnings(c.text);
        // Has to stop the test on a mismatch, because the loop indexes the expected words by the
        // number of warnings. For rows without words it is the whole check: no warning may appear.
        ASSERT_EQ(warnings.size(), c.words.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
            EXPECT_NE(warnings[i].find(c.words[i]), std::string::npos) << warnings[i];
    }
}

}  // namespace
}  // namespace quellmark_host
