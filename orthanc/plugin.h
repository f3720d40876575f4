// The Orthanc plugin's internal face: its settings, the derivation of one
// instance (through the host layer, so the pixels are exactly the tool's),
// and the claim store that lets several nodes sharing one index filter every
// instance exactly once. plugin.cpp glues these to Orthanc's C interface; the
// other files know nothing of Orthanc.
#ifndef QUELLMARK_ORTHANC_PLUGIN_H
#define QUELLMARK_ORTHANC_PLUGIN_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct pg_conn;

namespace quellmark_orthanc {

// How one instance is filtered, as configured or asked for: the host's
// method request, each part possibly absent. Nothing named: the grid
// method; a code or levels without a method: the sequence (host/method.h).
struct FilterParameters {
    std::string method;            // "harmonic", "sequence", or "" (not named)
    std::vector<long long> codes;  // one for all levels, or one per level; empty: not given
    bool levelsGiven = false;
    long long levels = 1;
};

// The method, codes and levels the parameters come to: false with the
// host's refusal, worded with the given option names ("Code" for the
// settings, "code" for a request body).
struct ResolvedParameters {
    std::string method;      // "harmonic" or "sequence"
    std::vector<int> codes;  // the sequence's
    int levels = 1;
};
bool ResolveParameters(const FilterParameters& parameters, bool settingsNames,
                       ResolvedParameters* resolved, std::string* error);

// Where the claims live: a PostgreSQL database reached through libpq.
struct ClaimDatabase {
    bool enabled = false;
    std::string host = "localhost";
    int port = 5432;
    std::string database = "orthanc";
    std::string user;
    std::string password;  // never logged
    int leaseSeconds = 120;
};

// Where an untrusted instance is decoded and filtered: by default in a
// helper process of its own, so that a file that crashes a codec ends only
// that process (the instance fails with the reason) and never the server.
struct Isolation {
    bool inProcess = false;  // trusted sites: in Orthanc's own process, no helper
    std::string program;     // the helper; resolved at load when not configured
    long memoryMiB = 4096;   // address-space limit of one helper; 0: none
    int seconds = 300;       // wall-clock limit of one job in a helper
    int jobs = 100;          // jobs one helper serves before a fresh one starts
};

// How a derived instance is told apart from its source in a study view.
struct DerivedSeries {
    int seriesNumberOffset = 1000;  // its Series Number: the source's plus this
    std::string descriptionSuffix = " (grid suppressed)";  // after the source's Series Description
};

// The "Quellmark" section of Orthanc's configuration.
struct Settings {
    bool automatic = true;  // filter what arrives, on the worker thread
    std::vector<std::string> modalities{"CR", "DX"};
    std::vector<std::string> stationNames;         // empty: any station
    std::vector<std::string> deviceSerialNumbers;  // empty: any detector
    FilterParameters filter;
    int workers = 1;  // instances filtered at once; set from the processor count by default
    std::map<std::string, std::string> defectiveLines;  // serial -> list text
    bool newSeries = true;
    // False: an instance in which no grid was found gets no derived copy
    // (counted as "no grid"); true: every filtered image is stored.
    bool copyWithoutGrid = false;
    DerivedSeries series;
    Isolation isolation;
    std::string nodeName;      // this node in the claims; default host:port
    double pollSeconds = 1.0;  // how often an idle worker reads the changes log
    ClaimDatabase claims;
};

// Reads the section from the whole configuration (Orthanc's merged JSON).
// Defective-line lists named by path are read here. False with a one-line
// error on anything malformed: a wrong setting stops the server loudly
// rather than filtering with defaults nobody asked for. environment(name)
// gives an environment variable ("" when unset), for the database password.
bool ParseSettings(const std::string& configuration, Settings* settings, std::string* error,
                   std::string (*environment)(const char*));

// The derived series' Series Number and Series Description from the
// source's: its number plus the offset (the offset alone when the source has
// none or it is not a number), its description with the suffix, cut to the
// 64 characters the attribute holds.
std::string DerivedSeriesNumber(const std::string& source, int offset);
std::string DerivedSeriesDescription(const std::string& source, const std::string& suffix);

// The parameters of an on-demand request: the configured ones, with those a
// JSON body names ("method", "code" as a number or an array, "levels")
// replaced. A body naming the method drops the configured codes and levels;
// one naming a code or levels but no method drops a configured grid method,
// so that the code selects the sequence. An empty body keeps all. Unknown
// keys, wrong types and refused combinations are errors.
bool ParseOverrides(const std::string& body, const FilterParameters& defaults,
                    FilterParameters* parameters, std::string* error);

// Whether text is an Orthanc resource identifier (five groups of eight
// lowercase hexadecimal digits joined by '-'); nothing else may reach a URI.
bool IsOrthancId(const std::string& text);

// A UID under the 2.25 root made from a 128-bit hash of the given parts:
// the same derivation of the same source always gets the same UIDs, so
// storing it twice is harmless.
std::string DerivedUid(const std::vector<std::string>& parts);

// The part of the Derivation Description that marks our own instances.
extern const char kDerivedMark[];

struct DeriveRequest {
    FilterParameters parameters;
    std::string lines;  // defective-line list text, may be empty
    bool newSeries = true;
    bool copyWithoutGrid = false;
    std::string sourceSopInstanceUid;  // as Orthanc's tags name it
    // With newSeries: the derived series' own number and description.
    std::string seriesNumber;
    std::string seriesDescription;
    std::string sopInstanceUid;     // for the derived instance
    std::string seriesInstanceUid;  // with newSeries
};

struct DeriveResult {
    bool ok = false;
    bool nothingToDo = false;          // the library returned "nothing done" everywhere
    bool noGrid = false;               // no grid found: nothing written unless asked for
    std::string error;                 // why not ok, one line
    std::vector<unsigned char> dicom;  // the derived instance's file (a picture's PNG)
    nlohmann::json report;             // what was found and what each call returned
};

// Filters one DICOM file held in memory with the host's method entry (which
// holds the sequence's lock itself; the grid method runs beside it).
DeriveResult DeriveInstance(std::string_view dicom, const DeriveRequest& request);

// The detections `quellmark detect --json` reports, on one DICOM file held
// in memory, named `name` in the report; dicom is empty.
DeriveResult DetectInstance(std::string_view dicom, const std::string& name);

// A PNG picture of one DICOM file held in memory (in DeriveResult::dicom):
// its pixels windowed to 8 bits, or its log-magnitude spectrum; each at most
// 512 pixels a side.
DeriveResult PictureInstance(std::string_view dicom, bool spectrum);

// The status page's files, built into the plugin.
struct UiFile {
    const char* name;  // "index.html", ...
    const char* type;  // its MIME type
    const unsigned char* data;
    std::size_t size;
};
extern const UiFile kUiFiles[];
extern const std::size_t kUiFileCount;

// One derivation or detection as a helper process runs it: the request
// travels as one JSON line followed by the DICOM file, the answer the same
// way. Decoding fails with a one-line reason on anything malformed.
enum class Job { kDerive, kDetect, kPreview, kSpectrum };
std::string EncodeJob(Job job, const DeriveRequest& request, const std::string& name,
                      std::size_t fileSize);
bool DecodeJob(const std::string& line, Job* job, DeriveRequest* request, std::string* name,
               std::size_t* fileSize, std::string* error);
std::string EncodeResult(const DeriveResult& result);
bool DecodeResult(const std::string& line, DeriveResult* result, std::size_t* fileSize,
                  std::string* error);

// A helper process serving one job after the other, for one thread at a
// time: started on the first job, and afresh after isolation.jobs jobs or
// after one that failed it. A helper that dies, overruns its time or
// answers nonsense gives a failed result naming why (the signal, the limit,
// its last message); the next job gets a new one.
class Helper {
public:
    Helper() = default;
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    DeriveResult Run(const Isolation& isolation, Job job, const DeriveRequest& request,
                     const std::string& name, std::string_view dicom);
    void Close();  // lets the helper end (killed if it does not)

private:
    bool Spawn(const Isolation& isolation, std::string* error);
    int Reap(bool kill);  // its wait status
    int pid_ = -1;
    int channel_ = -1;  // its standard input and output
    int errors_ = -1;   // its standard error
    int jobs_ = 0;
};

// One job in a helper of its own (safe to call from several threads).
DeriveResult RunIsolated(const Isolation& isolation, Job job, const DeriveRequest& request,
                         const std::string& name, std::string_view dicom);

// Where the helper is looked for when not configured: beside the plugin's
// own file, then where `make install` puts it. "" when neither exists.
std::string FindHelper();

// Claims in PostgreSQL: one row per source instance, taken with INSERT ...
// ON CONFLICT so that exactly one node wins it; a claim whose lease ran out
// (its node died) is taken over by the next node that asks. One connection,
// used from one thread.
class ClaimStore {
public:
    enum class Outcome { kMine, kTaken, kDerived, kError };

    ClaimStore() = default;
    ~ClaimStore();
    ClaimStore(const ClaimStore&) = delete;
    ClaimStore& operator=(const ClaimStore&) = delete;

    // Connects and creates the tables when missing.
    bool Open(const ClaimDatabase& database, const std::string& node, std::string* error);
    // Claims an instance for this node: kMine when it is new, already this
    // node's, or another's with an expired lease; kTaken when another node
    // holds it or it is finished; kDerived (no row made) when a node
    // recorded it as a derived instance it was storing.
    Outcome Claim(const std::string& instance, std::string* error);
    // Records, before its upload, that this node is storing the derived
    // instance `derived` of `source` (Orthanc's IDs).
    bool Derived(const std::string& derived, const std::string& source, std::string* error);
    // Records the end of claims of this node, in one statement: state
    // "done" (detail: the derived instance, or why it was skipped) or
    // "failed" (detail: the reason).
    struct Ending {
        std::string instance;
        std::string state;   // "done" or "failed"
        std::string detail;  // the derived instance, or why not
    };
    bool Finish(const std::vector<Ending>& endings, std::string* error);
    // Instances claimed but not finished whose lease has expired (their node
    // died), and this node's own unfinished claims (it died itself).
    bool Abandoned(std::vector<std::string>* instances, std::string* error);

private:
    bool Ready(std::string* error);
    pg_conn* connection_ = nullptr;
    std::string node_;
    int leaseSeconds_ = 120;
};

}  // namespace quellmark_orthanc

#endif  // QUELLMARK_ORTHANC_PLUGIN_H
