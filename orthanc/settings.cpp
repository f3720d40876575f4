// The plugin's settings and the checks on everything that comes in over
// REST: the "Quellmark" configuration section, on-demand overrides, resource
// identifiers, and the derived instances' UIDs.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "host/host_threads.h"
#include "host/method.h"
#include "plugin.h"

namespace quellmark_orthanc {

using nlohmann::json;

// A const at namespace scope is private to its source file by default; the extern declaration in
// plugin.h is what lets other files link to this one, so that header has to stay included here.
const char kDerivedMark[] = "suppressed by quellmark";

namespace {

// The default worker count's ceiling (Workers may name up to 64).
constexpr int kMaxDefaultWorkers = 16;

// Returns false so that a check can set its message and leave in one statement, "return
// Fail(...)". The error pointer is written without a test and must not be null.
bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

// The key serves the messages only. An empty array is accepted and gives an empty list.
bool StringList(const json& value, const char* key, std::vector<std::string>* out,
                std::string* error) {
    if (!value.is_array())
        return Fail(error, std::string("Quellmark.") + key + " must be an array of strings");
    // A configured list replaces the default instead of adding to it: "Modalities": ["CR"] leaves
    // only CR, not CR and DX.
    out->clear();
    for (const json& item : value) {
        // The type is tested first because get<std::string>() throws on a value that is not a
        // string.
        if (!item.is_string() || item.get<std::string>().empty())
            return Fail(error, std::string("Quellmark.") + key + " must hold non-empty strings");
        out->push_back(item.get<std::string>());
    }
    return true;
}

// "Code": 411 or [411, 401]: any integer, as the library reads its int
// (the host refuses values outside it).
bool Codes(const json& value, std::vector<long long>* codes, std::string* error) {
    // Collected apart, so that a bad item in the middle of an array leaves the caller's codes as
    // they were.
    std::vector<long long> out;
    if (value.is_number_integer()) {
        // A single number becomes a list of one, which stands for all levels. An empty array is
        // refused below, since an empty list already means "not given".
        out.push_back(value.get<long long>());
    } else if (value.is_array() && !value.empty()) {
        for (const json& item : value) {
            if (!item.is_number_integer())
                return Fail(error, "a code must be an integer, or an array of integers");
            out.push_back(item.get<long long>());
        }
    } else {
        return Fail(error, "a code must be an integer, or an array of integers");
    }
    *codes = out;
    return true;
}

bool Levels(const json& value, long long* levels, std::string* error) {
    // A number written with a fraction, such as 2.0, is refused too. Only the type is checked
    // here; the value is judged when ResolveParameters hands it to the host. The caller sets
    // levelsGiven itself, as a given 1 looks just like the default.
    if (!value.is_number_integer()) return Fail(error, "levels must be an integer");
    *levels = value.get<long long>();
    return true;
}

bool Method(const json& value, std::string* method, std::string* error) {
    // Only the type is checked; the name goes on to ChooseMethod through ResolveParameters. An
    // empty string counts as no method named.
    if (!value.is_string())
        return Fail(error, "the method must be a string (\"harmonic\" or \"sequence\")");
    *method = value.get<std::string>();
    return true;
}

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    // An empty file counts as read and gives an empty text: inserting nothing sets a failure flag
    // on buffer alone, and that flag is not consulted.
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *text = buffer.str();
    return true;
}

// "DefectiveLines": {"SERIAL": "/path/to/list.txt" | ["2", "10,10,0,100", ...]}
bool DefectiveLines(const json& value, std::map<std::string, std::string>* lines,
                    std::string* error) {
    if (!value.is_object())
        return Fail(error, "Quellmark.DefectiveLines must be an object keyed by serial number");
    // Entries go straight into the map, so a failure can leave the earlier ones behind.
    // ParseSettings passes the map of its own working copy, which it drops on failure.
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string text;
        if (it.value().is_string()) {
            // The file is read once, while the settings are parsed; the map keeps its text and not
            // its path, so a later edit of the file has no effect until the settings are parsed
            // again.
            if (!ReadText(it.value().get<std::string>(), &text))
                return Fail(error, "Quellmark.DefectiveLines." + it.key() + ": cannot read " +
                                       it.value().get<std::string>());
        } else if (it.value().is_array()) {
            for (const json& line : it.value()) {
                if (!line.is_string())
                    return Fail(error,
                                "Quellmark.DefectiveLines." + it.key() + " must hold strings");
                // Array items are joined into the text a file would hold: ["2", "10,10,0,100"]
                // becomes "2", a newline, "10,10,0,100" and a newline.
                text += line.get<std::string>() + "\n";
            }
        } else {
            return Fail(error, "Quellmark.DefectiveLines." + it.key() +
                                   " must be a file name or an array of list lines");
        }
        // The library reads the list as a C string.
        if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
        (*lines)[it.key()] = text;
    }
    return true;
}

// Lays the section's values over what claims already holds, which is the index's connection or the
// defaults of ClaimDatabase. The value must be an object; ParseSettings checks that before
// calling.
bool Claims(const json& value, ClaimDatabase* claims, std::string* error,
            std::string (*environment)(const char*)) {
    static const std::set<std::string> known{
        "Host", "Port", "Database", "Username", "Password", "PasswordEnvironment", "LeaseSeconds"};
    // A misspelt key stops the parse, since otherwise its default would quietly apply. A new
    // setting therefore has to be added to the set above as well as read below.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!known.count(it.key()))
            return Fail(error, "Quellmark.Claims." + it.key() + " is not a setting");
    // An absent key is a success that leaves the target alone, which is how the index's host or
    // user survives a section that names only a password.
    auto text = [&](const char* key, std::string* out) {
        if (!value.contains(key)) return true;
        if (!value[key].is_string())
            return Fail(error, std::string("Quellmark.Claims.") + key + " must be a string");
        *out = value[key].get<std::string>();
        return true;
    };
    // The section's presence is enough to turn claims on: an empty object enables them with the
    // values already in place.
    claims->enabled = true;
    if (!text("Host", &claims->host) || !text("Database", &claims->database) ||
        !text("Username", &claims->user) || !text("Password", &claims->password))
        return false;
    if (value.contains("Port")) {
        // The type test comes first because get throws on a non-number. The range is tested as
        // long long, before narrowing: 4294972728 would otherwise be cut to 5432 and pass.
        if (!value["Port"].is_number_integer() || value["Port"].get<long long>() < 1 ||
            value["Port"].get<long long>() > 65535)
            return Fail(error, "Quellmark.Claims.Port must be 1 .. 65535");
        claims->port = value["Port"].get<int>();
    }
    if (value.contains("LeaseSeconds")) {
        if (!value["LeaseSeconds"].is_number_integer() ||
            value["LeaseSeconds"].get<long long>() < 5 ||
            value["LeaseSeconds"].get<long long>() > 86400)
            return Fail(error, "Quellmark.Claims.LeaseSeconds must be 5 .. 86400");
        claims->leaseSeconds = value["LeaseSeconds"].get<int>();
    }
    std::string variable;
    if (!text("PasswordEnvironment", &variable)) return false;
    // Handled after "Password", so the variable's value wins when both are given. An empty name is
    // the same as none, while a variable that is unset or empty is an error and does not fall back
    // to "Password".
    if (!variable.empty()) {
        const std::string password = environment(variable.c_str());
        if (password.empty())
            return Fail(error, "Quellmark.Claims.PasswordEnvironment names " + variable +
                                   ", which is not set");
        claims->password = password;
    }
    return true;
}

// The connection of Orthanc's own PostgreSQL index, when it has one.
void ClaimsFromIndex(const json& root, ClaimDatabase* claims) {
    if (!root.contains("PostgreSQL") || !root["PostgreSQL"].is_object()) return;
    const json& pg = root["PostgreSQL"];
    // An absent EnableIndex counts as false, and the claims then stay disabled unless the plugin's
    // own section turns them on.
    if (!pg.value("EnableIndex", false)) return;
    claims->enabled = true;
    // This section belongs to another plugin, so a missing or mistyped field is passed over and
    // the default stays, where Claims would refuse it.
    if (pg.contains("Host") && pg["Host"].is_string()) claims->host = pg["Host"].get<std::string>();
    if (pg.contains("Port") && pg["Port"].is_number_integer()) claims->port = pg["Port"].get<int>();
    if (pg.contains("Database") && pg["Database"].is_string())
        claims->database = pg["Database"].get<std::string>();
    if (pg.contains("Username") && pg["Username"].is_string())
        claims->user = pg["Username"].get<std::string>();
    if (pg.contains("Password") && pg["Password"].is_string())
        claims->password = pg["Password"].get<std::string>();
}

std::string HostName() {
    // The array starts zeroed and gethostname is told of one byte less, so even a truncated name
    // ends in a zero byte.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "orthanc";
    return name;
}

}  // namespace

// With an offset of 1000, "12" gives "1012", while "", "12a" and "12 " all give "1000", because
// the number must reach to the end of the text.
std::string DerivedSeriesNumber(const std::string& source, int offset) {
    // IS holds at most 12 characters: a value in int's range always fits.
    char* end = nullptr;
    // On a number too large for it strtoll returns the nearest limit, which the range test below
    // rejects. For an empty source end stays null, hence the order of the tests there.
    const long long number = source.empty() ? 0 : std::strtoll(source.c_str(), &end, 10);
    const bool valid =
        !source.empty() && end && *end == '\0' && number > -2147483648LL && number < 2147483647LL;
    // The sum is taken in long long, where two values of int's range cannot overflow, and then
    // clamped: "2147483646" plus 1000 gives "2147483647".
    const long long sum = (valid ? number : 0) + offset;
    return std::to_string(std::max(-2147483647LL, std::min(2147483647LL, sum)));
}

// The suffix has priority and the source gives way. With the 18 characters of " (grid
// suppressed)", a source of 60 is cut to 46, which makes 64 in all.
std::string DerivedSeriesDescription(const std::string& source, const std::string& suffix) {
    constexpr size_t kLength = 64;  // LO
    const std::string tail = suffix.substr(0, kLength);
    // The tail is at most 64 long, so the subtraction cannot wrap below zero. Spaces at the end of
    // the head are then dropped, so a padded "CHEST " does not leave a double space before the
    // suffix.
    std::string head = source.substr(0, kLength - tail.size());
    while (!head.empty() && head.back() == ' ') head.pop_back();
    std::string out = head + tail;
    // A leading space would be trimmed away by every reader.
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    return out;
}

bool ResolveParameters(const FilterParameters& parameters, bool settingsNames,
                       ResolvedParameters* resolved, std::string* error) {
    // The choice itself is the host's; this function only carries the fields over and back.
    // ParseSettings and ParseOverrides both call it as a check. Nothing is written to resolved
    // when the host refuses.
    quellmark_host::MethodRequest request;
    request.method = parameters.method;
    request.codes = parameters.codes;
    request.levelsGiven = parameters.levelsGiven;
    request.levels = parameters.levels;
    quellmark_host::OptionNames names;
    if (settingsNames) names = {"Quellmark.Method", "Quellmark.Code", "Quellmark.Levels"};
    const quellmark_host::MethodChoice choice = quellmark_host::ChooseMethod(request, names);
    if (!choice.ok) return Fail(error, choice.refusal);
    resolved->method = quellmark_host::MethodName(choice.method);
    // Codes and levels belong to the sequence alone. For the other method they are reset to an
    // empty list and 1, so nothing left in a reused resolved can be taken for its parameters.
    resolved->codes = choice.method == quellmark_host::Method::kSequence ? choice.sequence.codes
                                                                         : std::vector<int>{};
    resolved->levels =
        choice.method == quellmark_host::Method::kSequence ? choice.sequence.levels : 1;
    return true;
}

// Works on a local copy in layers: built-in defaults, then the connection of the PostgreSQL index,
// then the plugin's own section. The caller's settings are assigned only on success, so a refused
// configuration leaves them as they were.
bool ParseSettings(const std::string& configuration, Settings* settings, std::string* error,
                   std::string (*environment)(const char*)) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next line tests.
    const json root = json::parse(configuration, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return Fail(error, "the configuration is not a JSON object");
    Settings out;
    // Half the processors the process may use (a node pinned to a CPU set
    // or under a CPU quota counts only those): each instance's method runs
    // threads of its own. The helper processes inherit the same set.
    out.workers = std::max(1, quellmark_host::UsableProcessors(2 * kMaxDefaultWorkers) / 2);
    const int httpPort = root.contains("HttpPort") && root["HttpPort"].is_number_integer()
                             ? root["HttpPort"].get<int>()
                             : 8042;
    // The name must differ between nodes that share a claim table: a claim already held under the
    // asking node's name is answered with kMine, so two servers with one name could both filter an
    // instance. The port tells apart two servers on one host.
    out.nodeName = HostName() + ":" + std::to_string(httpPort);
    // Has to come before the plugin's section is read, so that "Claims" can override single fields
    // or switch the whole off.
    ClaimsFromIndex(root, &out.claims);
    // A section misspelt only in letter case would otherwise be ignored and
    // the defaults run in its place.
    for (auto it = root.begin(); it != root.end(); ++it) {
        // Compared in lower case, so "QuellMark" is caught. The cast is needed because
        // std::tolower is undefined for negative values, which a plain char can hold.
        std::string lower = it.key();
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "quellmark" && it.key() != "Quellmark")
            return Fail(error, "the section \"" + it.key() +
                                   "\" is not read; the plugin's section is \"Quellmark\"");
    }
    if (!root.contains("Quellmark")) {
        *settings = out;
        // A configuration without the section is valid: the defaults run, with claims enabled if
        // the PostgreSQL index is.
        return true;
    }
    const json& section = root["Quellmark"];
    if (!section.is_object()) return Fail(error, "Quellmark must be an object");
    static const std::set<std::string> known{"Automatic",
                                             "Modalities",
                                             "StationNames",
                                             "DeviceSerialNumbers",
                                             "Method",
                                             "Code",
                                             "Levels",
                                             "DefectiveLines",
                                             "NewSeries",
                                             "NodeName",
                                             "PollSeconds",
                                             "Claims",
                                             "CopyWithoutGrid",
                                             "SeriesNumberOffset",
                                             "SeriesDescriptionSuffix",
                                             "InProcess",
                                             "WorkerProgram",
                                             "WorkerMemoryMB",
                                             "WorkerSeconds",
                                             "Workers",
                                             "WorkerJobs"};
    // Each setting read below must also stand in the set above, or a configuration using it is
    // refused here.
    for (auto it = section.begin(); it != section.end(); ++it)
        if (!known.count(it.key()))
            return Fail(error, "Quellmark." + it.key() + " is not a setting");
    // An absent key succeeds and keeps the default. The numbers 0 and 1 are not accepted for false
    // and true.
    auto flag = [&](const char* key, bool* value) {
        if (!section.contains(key)) return true;
        if (!section[key].is_boolean())
            return Fail(error, std::string("Quellmark.") + key + " must be true or false");
        *value = section[key].get<bool>();
        return true;
    };
    if (!flag("Automatic", &out.automatic) || !flag("NewSeries", &out.newSeries) ||
        !flag("CopyWithoutGrid", &out.copyWithoutGrid) ||
        !flag("InProcess", &out.isolation.inProcess))
        return false;
    // Works in long long so that the bounds are tested on the value as written. The callers narrow
    // afterwards, which loses nothing because each upper bound fits the target type.
    auto integer = [&](const char* key, long long low, long long high, long long* value) {
        if (!section.contains(key)) return true;
        if (!section[key].is_number_integer() || section[key].get<long long>() < low ||
            section[key].get<long long>() > high)
            return Fail(error, std::string("Quellmark.") + key + " must be an integer " +
                                   std::to_string(low) + " .. " + std::to_string(high));
        *value = section[key].get<long long>();
        return true;
    };
    // Filled with the defaults first, because integer() leaves its target alone when the key is
    // absent and all three are copied back regardless.
    long long offset = out.series.seriesNumberOffset, memory = out.isolation.memoryMiB,
              seconds = out.isolation.seconds;
    if (!integer("SeriesNumberOffset", 0, 1000000, &offset) ||
        !integer("WorkerMemoryMB", 0, 1 << 20, &memory) ||
        !integer("WorkerSeconds", 1, 86400, &seconds))
        return false;
    // The range given above cannot express this gap: 0 means no limit, but 1 to 255 are refused.
    if (memory != 0 && memory < 256)
        return Fail(error, "Quellmark.WorkerMemoryMB must be 0 (no limit) or 256 and above");
    out.series.seriesNumberOffset = static_cast<int>(offset);
    out.isolation.memoryMiB = static_cast<long>(memory);
    out.isolation.seconds = static_cast<int>(seconds);
    if (section.contains("SeriesDescriptionSuffix")) {
        const json& suffix = section["SeriesDescriptionSuffix"];
        // The size counts bytes, so an accented letter in UTF-8 takes two. With at most 40,
        // DerivedSeriesDescription still has at least 24 of its 64 for the source's own text.
        if (!suffix.is_string() || suffix.get<std::string>().size() > 40)
            return Fail(
                error,
                "Quellmark.SeriesDescriptionSuffix must be a string of at most 40 characters");
        // Without the cast, bytes above 0x7f would be negative where char is signed and be refused
        // as control characters. A backslash separates values in DICOM text, so it would split the
        // description.
        for (char ch : suffix.get<std::string>())
            if (static_cast<unsigned char>(ch) < 0x20 || ch == '\\')
                return Fail(error,
                            "Quellmark.SeriesDescriptionSuffix holds a character a Series "
                            "Description cannot");
        out.series.descriptionSuffix = suffix.get<std::string>();
    }
    if (section.contains("WorkerProgram")) {
        // The test for an empty text comes before the first character is looked at. A relative
        // path is refused because it would depend on the server's working directory; whether the
        // program exists is not checked here.
        if (!section["WorkerProgram"].is_string() ||
            section["WorkerProgram"].get<std::string>().empty() ||
            section["WorkerProgram"].get<std::string>()[0] != '/')
            return Fail(error, "Quellmark.WorkerProgram must be an absolute path");
        out.isolation.program = section["WorkerProgram"].get<std::string>();
    }
    if (section.contains("Modalities") &&
        !StringList(section["Modalities"], "Modalities", &out.modalities, error))
        return false;
    if (section.contains("StationNames") &&
        !StringList(section["StationNames"], "StationNames", &out.stationNames, error))
        return false;
    if (section.contains("DeviceSerialNumbers") &&
        !StringList(section["DeviceSerialNumbers"], "DeviceSerialNumbers", &out.deviceSerialNumbers,
                    error))
        return false;
    // The helpers shared with ParseOverrides know nothing of setting names, so they report into
    // why and the key is put in front here: "Quellmark.Levels: levels must be an integer".
    std::string why;
    if (section.contains("Method") && !Method(section["Method"], &out.filter.method, &why))
        return Fail(error, "Quellmark.Method: " + why);
    if (section.contains("Code") && !Codes(section["Code"], &out.filter.codes, &why))
        return Fail(error, "Quellmark.Code: " + why);
    if (section.contains("Levels") && !Levels(section["Levels"], &out.filter.levels, &why))
        return Fail(error, "Quellmark.Levels: " + why);
    // Recorded apart from the value, since "Levels": 1 could not be told from the default
    // otherwise.
    out.filter.levelsGiven = section.contains("Levels");
    // The result is dropped; the call only makes a refused combination fail while the settings are
    // read. The filter is kept unresolved because ParseOverrides needs to see which parts were
    // named.
    ResolvedParameters resolved;
    if (!ResolveParameters(out.filter, true, &resolved, &why)) return Fail(error, why);
    long long workers = out.workers, jobs = out.isolation.jobs;
    if (!integer("Workers", 1, 64, &workers) || !integer("WorkerJobs", 1, 100000, &jobs))
        return false;
    out.workers = static_cast<int>(workers);
    out.isolation.jobs = static_cast<int>(jobs);
    if (section.contains("DefectiveLines") &&
        !DefectiveLines(section["DefectiveLines"], &out.defectiveLines, error))
        return false;
    if (section.contains("NodeName")) {
        if (!section["NodeName"].is_string() || section["NodeName"].get<std::string>().empty())
            return Fail(error, "Quellmark.NodeName must be a non-empty string");
        out.nodeName = section["NodeName"].get<std::string>();
    }
    if (section.contains("PollSeconds")) {
        // Whole numbers are accepted too, so 2 is read as 2.0. The lower bound keeps an idle
        // worker from reading the changes log without pause.
        if (!section["PollSeconds"].is_number() || section["PollSeconds"].get<double>() < 0.05 ||
            section["PollSeconds"].get<double>() > 3600)
            return Fail(error, "Quellmark.PollSeconds must be 0.05 .. 3600");
        out.pollSeconds = section["PollSeconds"].get<double>();
    }
    if (section.contains("Claims")) {
        const json& claims = section["Claims"];
        // False discards the connection taken from the PostgreSQL index, which would otherwise
        // leave claims enabled. True is refused below, as it names no connection.
        if (claims.is_boolean() && !claims.get<bool>()) {
            out.claims = ClaimDatabase();
        } else if (claims.is_object()) {
            if (!Claims(claims, &out.claims, error, environment)) return false;
        } else {
            return Fail(error, "Quellmark.Claims must be an object or false");
        }
    }
    *settings = out;
    return true;
}

bool ParseOverrides(const std::string& body, const FilterParameters& defaults,
                    FilterParameters* parameters, std::string* error) {
    // Starts from the configured parameters, so parts the body leaves out carry over: with Code
    // 411 and Levels 2 configured, a body of {"code": 401} keeps the 2 levels.
    FilterParameters out = defaults;
    // A body of nothing but white space counts as empty and is not parsed, since the parser would
    // reject it.
    bool blank = true;
    for (char ch : body)
        if (!std::isspace(static_cast<unsigned char>(ch))) blank = false;
    if (!blank) {
        const json request = json::parse(body, nullptr, false);
        if (request.is_discarded() || !request.is_object())
            return Fail(error, "the body must be a JSON object");
        for (auto it = request.begin(); it != request.end(); ++it)
            if (it.key() != "method" && it.key() != "code" && it.key() != "levels")
                return Fail(error, "unknown key \"" + it.key() + "\" (method, code, levels)");
        std::string why;
        if (request.contains("method")) {
            // Starts afresh, so that codes configured for the sequence are not carried into a
            // request for {"method": "harmonic"}. Codes and levels in the same body are applied
            // below, after this reset.
            out = FilterParameters();
            if (!Method(request["method"], &out.method, &why)) return Fail(error, why);
        } else if ((request.contains("code") || request.contains("levels")) &&
                   out.method == quellmark_host::MethodName(quellmark_host::Method::kGrid)) {
            // With "harmonic" configured, {"code": 411} leaves the method unnamed and so selects
            // the sequence. A configured "sequence" is kept.
            out.method.clear();
        }
        if (request.contains("code") && !Codes(request["code"], &out.codes, &why))
            return Fail(error, why);
        if (request.contains("levels")) {
            if (!Levels(request["levels"], &out.levels, &why)) return Fail(error, why);
            out.levelsGiven = true;
        }
    }
    // Checks the merged whole, even for an empty body, because parts that are valid alone may not
    // go together. Only the verdict is used; the caller gets the unresolved parameters.
    ResolvedParameters resolved;
    if (!ResolveParameters(out, false, &resolved, error)) return false;
    *parameters = out;
    return true;
}

bool IsOrthancId(const std::string& text) {
    // Five groups of 8 digits and 4 hyphens make 44 characters.
    if (text.size() != 44) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // Each group and its hyphen span 9 positions, so the hyphens fall at indexes 8, 17, 26 and
        // 35. Upper-case digits are refused.
        if (i % 9 == 8) {
            if (ch != '-') return false;
        } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The order of the parts matters. Changing the constants, the length prefix or the parts would
// give new UIDs to derivations already stored, and a repeat would then make a second copy.
std::string DerivedUid(const std::vector<std::string>& parts) {
    // FNV-1a over 128 bits: no secret to keep, only a stable spread of
    // distinct inputs. Each part is length-prefixed so "ab","c" != "a","bc".
    using u128 = unsigned __int128;
    const u128 prime = (static_cast<u128>(1) << 88) + 0x13b;
    // C++ has no 128-bit literals, so the starting value is put together from two halves. The
    // multiplication below wraps modulo 2 to the 128th, as unsigned arithmetic does and the hash
    // expects.
    u128 hash = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    auto mix = [&](unsigned char byte) {
        hash ^= byte;
        hash *= prime;
    };
    for (const std::string& part : parts) {
        const uint64_t n = part.size();
        // The length goes in as 8 bytes, lowest first, taken by shifting, so the result does not
        // depend on the machine's byte order.
        for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(n >> (8 * i)));
        // Without the cast, a byte above 0x7f would depend on whether char is signed on the
        // platform.
        for (char ch : part) mix(static_cast<unsigned char>(ch));
    }
    std::string digits;
    // Digits come out lowest first and are put in front. The loop runs at least once, so a hash of
    // 0 gives "0" and not an empty component. A 128-bit number has at most 39 digits, which with
    // "2.25." makes 44 characters, within the 64 a UID may have.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(hash % 10)));
        hash /= 10;
    } while (hash != 0);
    return "2.25." + digits;
}

}  // namespace quellmark_orthanc
