// The plugin's checks on what reaches it from outside: its configuration
// section, on-demand bodies, identifiers in URIs, and the derived UIDs.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "plugin.h"

namespace quellmark_orthanc {
namespace {

// Knows a single variable, so no test depends on the environment the test program was started in.
// The refusal table's QM_UNSET is a name it doesn't know.
std::string FakeEnvironment(const char* name) {
    return std::string(name) == "QM_PASSWORD" ? "from environment" : "";
}

// Hands the parser the fake lookup in place of the real environment, so a PasswordEnvironment
// setting resolves through FakeEnvironment.
bool Parse(const std::string& json, Settings* settings, std::string* error) {
    return ParseSettings(json, settings, error, &FakeEnvironment);
}

// The configuration holds a server key but no Quellmark section, and must still parse and yield
// usable settings.
TEST(OrthancSettings, DefaultsWithoutASection) {
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse(R"({"HttpPort": 8123})", &s, &error)) << error;
    EXPECT_TRUE(s.automatic);
    EXPECT_EQ(s.modalities, (std::vector<std::string>{"CR", "DX"}));
    // Nothing named: the grid method.
    ResolvedParameters resolved;
    ASSERT_TRUE(ResolveParameters(s.filter, true, &resolved, &error)) << error;
    EXPECT_EQ(resolved.method, "harmonic");
    // Only a lower bound can be checked here: the default follows the processors this thread may
    // run on, which differ from machine to machine.
    EXPECT_GE(s.workers, 1);
    EXPECT_FALSE(s.copyWithoutGrid);
    EXPECT_FALSE(s.isolation.inProcess);
    EXPECT_TRUE(s.newSeries);
    EXPECT_FALSE(s.claims.enabled);
    // HttpPort has to reach the node name. Only the port part is checked, so the test doesn't
    // depend on what stands before it.
    EXPECT_NE(s.nodeName.find(":8123"), std::string::npos) << s.nodeName;
}

// A node pinned to two processors (the test narrows its own thread's mask,
// which is what the count reads, and puts it back) filters one instance at
// a time by default, whatever the machine has.
TEST(OrthancSettings, DefaultWorkersFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    // Picks from the processors the thread already has, since a fixed choice such as 0 and 1 might
    // lie outside a container's mask. With a single permitted processor the new mask holds just
    // that one.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    Settings s;
    std::string error;
    // The outcome is kept and asserted only after the mask is restored. A failing ASSERT returns
    // from the test at once, and the narrowed mask would then stay on this thread for the tests
    // that follow.
    const bool parsed = Parse("{}", &s, &error);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(s.workers, 1);
}

// The values differ from the defaults checked above (Automatic false, MG for CR and DX, NewSeries
// false, claims on), so a key that was silently ignored would show up as a failure.
TEST(OrthancSettings, ReadsEveryKey) {
    Settings s;
    std::string error;
    ASSERT_TRUE(
        Parse(R"({"Quellmark": {"Automatic": false, "Modalities": ["MG"], "StationNames": ["R1"],
        "DeviceSerialNumbers": ["SN-1"], "Code": [411, 401], "Levels": 2, "NewSeries": false,
        "NodeName": "a", "PollSeconds": 0.5, "DefectiveLines": {"SN-1": ["1", "5,5,0,10"]},
        "Claims": {"Host": "db", "Port": 6543, "Database": "d", "Username": "u",
                   "PasswordEnvironment": "QM_PASSWORD", "LeaseSeconds": 30}}})",
              &s, &error))
        << error;
    EXPECT_FALSE(s.automatic);
    EXPECT_EQ(s.modalities, std::vector<std::string>{"MG"});
    EXPECT_EQ(s.stationNames, std::vector<std::string>{"R1"});
    EXPECT_EQ(s.deviceSerialNumbers, std::vector<std::string>{"SN-1"});
    ResolvedParameters resolved;
    ASSERT_TRUE(ResolveParameters(s.filter, true, &resolved, &error)) << error;
    EXPECT_EQ(resolved.method, "sequence");  // codes without a method
    // Two codes go with two levels and keep their order; a count that doesn't match is refused, as
    // the refusal table shows with three codes for two levels.
    EXPECT_EQ(resolved.codes, (std::vector<int>{411, 401}));
    EXPECT_EQ(resolved.levels, 2);
    EXPECT_FALSE(s.newSeries);
    EXPECT_EQ(s.nodeName, "a");
    EXPECT_DOUBLE_EQ(s.pollSeconds, 0.5);
    // A list of lines becomes one text with a newline after each entry, the last included: "1" and
    // "5,5,0,10" give "1\n5,5,0,10\n".
    EXPECT_EQ(s.defectiveLines.at("SN-1"), "1\n5,5,0,10\n");
    // Nothing in the section says "enabled": giving a Claims object is what turns claims on.
    EXPECT_TRUE(s.claims.enabled);
    EXPECT_EQ(s.claims.host, "db");
    EXPECT_EQ(s.claims.port, 6543);
    EXPECT_EQ(s.claims.user, "u");
    // The section names only the variable; the password itself comes from FakeEnvironment.
    EXPECT_EQ(s.claims.password, "from environment");
    EXPECT_EQ(s.claims.leaseSeconds, 30);
}

TEST(OrthancSettings, ClaimsFollowThePostgreSqlIndexUnlessTurnedOff) {
    // A bare member without outer braces, so that it can stand alone in a configuration or be
    // followed by a Quellmark section.
    const std::string index = R"("PostgreSQL": {"EnableIndex": true, "Host": "pg", "Port": 5444,
        "Database": "o", "Username": "u", "Password": "p"})";
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse("{" + index + "}", &s, &error)) << error;
    EXPECT_TRUE(s.claims.enabled);
    EXPECT_EQ(s.claims.host, "pg");
    EXPECT_EQ(s.claims.port, 5444);
    EXPECT_EQ(s.claims.password, "p");
    // The same Settings object is parsed into again. It still has claims enabled from the parse
    // before, so the explicit false must overwrite that as well as outweigh the index.
    ASSERT_TRUE(Parse("{" + index + R"(, "Quellmark": {"Claims": false}})", &s, &error)) << error;
    EXPECT_FALSE(s.claims.enabled);
    ASSERT_TRUE(Parse(R"({"PostgreSQL": {"EnableIndex": false, "Host": "pg"}})", &s, &error))
        << error;
    EXPECT_FALSE(s.claims.enabled);
}

TEST(OrthancSettings, RefusesWhatIsWrong) {
    // Each section is spliced in as the value of "Quellmark", and its reason must occur in the
    // error. Misspelled keys are refused rather than skipped. 4294967296 is 2^32, which would wrap
    // to 0 in 32 bits, and 70000 is above the highest port, 65535. In the suffix rows JSON decodes
    // the escapes, so the parser sees one real backslash, DICOM's value separator, and one real
    // newline.
    const struct {
        const char* section;
        const char* reason;
    } cases[] = {
        {R"("x")", "must be an object"},
        {R"({"Cod": 411})", "Quellmark.Cod is not a setting"},
        {R"({"Code": 4294967296})", "Quellmark.Code"},
        {R"({"Code": []})", "Quellmark.Code"},
        {R"({"Code": "411"})", "Quellmark.Code"},
        {R"({"Levels": 0})", "Quellmark.Levels"},
        {R"({"Levels": 13})", "Quellmark.Levels"},
        {R"({"Workers": 0})", "Quellmark.Workers"},
        {R"({"WorkerJobs": 0})", "Quellmark.WorkerJobs"},
        {R"({"Levels": 2, "Code": [1, 2, 3]})", "3 codes for 2 levels"},
        {R"({"Method": "other"})", "Quellmark.Method"},
        {R"({"Method": "harmonic", "Code": 411})", "belong to the method"},
        {R"({"Method": "harmonic", "Levels": 2})", "belong to the method"},
        {R"({"Modalities": "CR"})", "Quellmark.Modalities"},
        {R"({"Modalities": [""]})", "Quellmark.Modalities"},
        {R"({"Automatic": 1})", "Quellmark.Automatic"},
        {R"({"PollSeconds": 0})", "Quellmark.PollSeconds"},
        {R"({"NodeName": ""})", "Quellmark.NodeName"},
        {R"({"DefectiveLines": {"SN": "/nonexistent/list"}})", "cannot read"},
        {R"({"DefectiveLines": {"SN": 5}})", "Quellmark.DefectiveLines.SN"},
        {R"({"Claims": true})", "Quellmark.Claims"},
        {R"({"Claims": {"Port": 70000}})", "Quellmark.Claims.Port"},
        {R"({"Claims": {"LeaseSeconds": 1}})", "Quellmark.Claims.LeaseSeconds"},
        {R"({"Claims": {"Passwd": "x"}})", "Quellmark.Claims.Passwd is not a setting"},
        {R"({"Claims": {"PasswordEnvironment": "QM_UNSET"}})", "QM_UNSET"},
        {R"({"CopyWithoutGrid": "yes"})", "Quellmark.CopyWithoutGrid"},
        {R"({"InProcess": 1})", "Quellmark.InProcess"},
        {R"({"WorkerMemoryMB": 100})", "Quellmark.WorkerMemoryMB"},
        {R"({"WorkerMemoryMB": -1})", "Quellmark.WorkerMemoryMB"},
        {R"({"WorkerSeconds": 0})", "Quellmark.WorkerSeconds"},
        {R"({"WorkerProgram": "worker"})", "Quellmark.WorkerProgram"},
        {R"({"SeriesNumberOffset": -1})", "Quellmark.SeriesNumberOffset"},
        {R"({"SeriesDescriptionSuffix": "a\\b"})", "Quellmark.SeriesDescriptionSuffix"},
        {R"({"SeriesDescriptionSuffix": "a\nb"})", "Quellmark.SeriesDescriptionSuffix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        Settings s;
        std::string error;
        EXPECT_FALSE(Parse(std::string(R"({"Quellmark": )") + c.section + "}", &s, &error));
        // A substring match: the error may say more, but it must name the full key or the cause,
        // so that an administrator can find the setting.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    Settings s;
    std::string error;
    EXPECT_FALSE(Parse("not json", &s, &error));
    // A section whose name differs only in letter case would be ignored.
    for (const char* config :
         {R"({"QuellMark": {}})", R"({"Quellmark": {}, "QUELLMARK": {"Code": 1}})"}) {
        // In the second configuration a correctly spelled section is present too, and the stray
        // one must still be refused.
        SCOPED_TRACE(config);
        EXPECT_FALSE(Parse(config, &s, &error));
        EXPECT_NE(error.find("is not read"), std::string::npos) << error;
    }
}

TEST(OrthancDerivedSeries, NumberAndDescription) {
    // The offset is added to the source number, and a source that is empty or not a number counts
    // as 0. 2147483000 + 1000 would pass the int maximum, so the sum stops at 2147483647.
    // 99999999999999 doesn't fit an int itself, so it counts as 0 and leaves just the offset, 7.
    const struct {
        const char* source;
        int offset;
        const char* number;
    } numbers[] = {{"3", 1000, "1003"},
                   {"", 1000, "1000"},
                   {"x", 1000, "1000"},
                   {"-5", 0, "-5"},
                   {"2147483000", 1000, "2147483647"},
                   {"99999999999999", 7, "7"}};
    for (const auto& n : numbers)
        EXPECT_EQ(DerivedSeriesNumber(n.source, n.offset), n.number) << n.source;
    EXPECT_EQ(DerivedSeriesDescription("Chest PA", " (grid suppressed)"),
              "Chest PA (grid suppressed)");
    // Without a source description the suffix stands alone and loses its leading space.
    EXPECT_EQ(DerivedSeriesDescription("", " (grid suppressed)"), "(grid suppressed)");
    // DICOM limits a Series Description to 64 characters. The source text is cut, never the
    // suffix: 70 letters shrink to 60 to leave room for the 4 characters of " (x)".
    const std::string longest = DerivedSeriesDescription(std::string(70, 'a'), " (x)");
    EXPECT_EQ(longest, std::string(60, 'a') + " (x)");
}

TEST(OrthancOverrides, ReplaceOnlyWhatTheBodyNames) {
    // Plays the part of the configured parameters, which each body is laid over.
    FilterParameters defaults;
    defaults.codes = {401};
    FilterParameters p;
    std::string error;
    ASSERT_TRUE(ParseOverrides("", defaults, &p, &error)) << error;
    EXPECT_EQ(p.codes, std::vector<long long>{401});
    // A body of nothing but white space counts as empty, not as malformed JSON.
    ASSERT_TRUE(ParseOverrides(" \n", defaults, &p, &error)) << error;
    ASSERT_TRUE(ParseOverrides(R"({"levels": 3})", defaults, &p, &error)) << error;
    EXPECT_EQ(p.levels, 3);
    // The output still held a result from the calls before; the code seen here must come from the
    // defaults, as the body names only levels.
    EXPECT_EQ(p.codes, std::vector<long long>{401});
    ASSERT_TRUE(ParseOverrides(R"({"code": [411, 1], "levels": 2, "method": "sequence"})", defaults,
                               &p, &error))
        << error;
    EXPECT_EQ(p.codes, (std::vector<long long>{411, 1}));
    // Naming the method drops the configured code.
    ASSERT_TRUE(ParseOverrides(R"({"method": "harmonic"})", defaults, &p, &error)) << error;
    EXPECT_EQ(p.method, "harmonic");
    // Had 401 been kept, the request would pair the grid method with a code, a combination that is
    // refused (the last body in the list below).
    EXPECT_TRUE(p.codes.empty());
    // A code asked of a configured grid method selects the sequence.
    FilterParameters grid;
    grid.method = "harmonic";
    ASSERT_TRUE(ParseOverrides(R"({"code": 1})", grid, &p, &error)) << error;
    ResolvedParameters resolved;
    ASSERT_TRUE(ResolveParameters(p, false, &resolved, &error)) << error;
    EXPECT_EQ(resolved.method, "sequence");
    EXPECT_EQ(resolved.codes, std::vector<int>{1});
    // Covers bodies that aren't objects, broken JSON, an unknown key ("codes" for "code"), wrong
    // types, values out of range, and combinations that contradict each other.
    for (const char* body : {"[]", "411", "nul", R"({"codes": 1})", R"({"code": 1.5})",
                             R"({"code": true})", R"({"code": [1, 2]})", R"({"levels": 13})",
                             R"({"levels": "2"})", R"({"method": 1})", R"({"method": "other"})",
                             R"({"code": 4294967296})", R"({"method": "harmonic", "code": 411})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(ParseOverrides(body, defaults, &p, &error));
        EXPECT_FALSE(error.empty());
    }
}

// The accepted form is five groups of eight lowercase hexadecimal digits joined by hyphens, 44
// characters in all. Identifiers arrive in URIs, so path characters must not get through.
TEST(OrthancIds, OnlyOrthancsOwnForm) {
    EXPECT_TRUE(IsOrthancId("6ffbb80a-487c6fd3-37f9e633-1823d25b-b9a928f4"));
    // Each entry breaks the form in its own way: letter case, one character too few or too many, a
    // wrong separator, a hyphen moved by one place at the right length, a path, or a letter beyond
    // f.
    for (const char* id : {"", "6FFBB80A-487C6FD3-37F9E633-1823D25B-B9A928F4",
                           "6ffbb80a-487c6fd3-37f9e633-1823d25b-b9a928f",
                           "6ffbb80a-487c6fd3-37f9e633-1823d25b-b9a928f40",
                           "6ffbb80a_487c6fd3-37f9e633-1823d25b-b9a928f4",
                           "6ffbb80a-487c6fd3-37f9e633-1823d25b/b9a928f4",
                           "6ffbb80a-487c6fd3-37f9e633-1823d25-bb9a928f4",
                           "../../../../../../../../../tools/reset0000",
                           "6ffbb80g-487c6fd3-37f9e633-1823d25b-b9a928f4"}) {
        EXPECT_FALSE(IsOrthancId(id)) << id;
    }
}

TEST(OrthancDerivedUids, StableDistinctAndValid) {
    // Equal parts must give an equal UID, so deriving the same instance again yields the same
    // identifier; a different code or line list must give another.
    const std::string a = DerivedUid({"instance", "1.2.3", "sequence", "411,", "1", ""});
    EXPECT_EQ(a, DerivedUid({"instance", "1.2.3", "sequence", "411,", "1", ""}));
    EXPECT_NE(a, DerivedUid({"instance", "1.2.3", "sequence", "401,", "1", ""}));
    EXPECT_NE(a, DerivedUid({"instance", "1.2.3", "sequence", "411,", "1", "1\n5,5,0,9\n"}));
    // The boundaries between parts count: simply joined, both lists would read "abc" and collide.
    EXPECT_NE(DerivedUid({"ab", "c"}), DerivedUid({"a", "bc"}));
    // No parts at all and a single empty part must also give well-formed UIDs.
    for (const std::string& uid : {a, DerivedUid({}), DerivedUid({""})}) {
        SCOPED_TRACE(uid);
        // 2.25 is DICOM's root for UIDs made from a UUID, written as one decimal number after it.
        ASSERT_EQ(uid.rfind("2.25.", 0), 0u);
        // DICOM allows a UID 64 characters at most.
        EXPECT_LE(uid.size(), 64u);
        // Skips the five characters of "2.25.", leaving the single numeric component.
        const std::string digits = uid.substr(5);
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_TRUE(digits == "0" || digits[0] != '0');  // no leading zero in a UID component
    }
}

}  // namespace
}  // namespace quellmark_orthanc
