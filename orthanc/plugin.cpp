// quellmark as an Orthanc plugin: every matching radiograph that Orthanc
// stores gets a filtered, derived copy in the same study.
//
// Orthanc's changes log is the queue. A worker thread reads it from a cursor
// kept in a global property and advances the cursor only past instances it
// has finished, so whatever was stored while the server was down, or had not
// been filtered yet when it stopped, is filtered after the next start. The
// callbacks Orthanc calls only wake the worker; nothing is filtered on
// Orthanc's threads except an explicit on-demand request. Every library
// sequence runs under one lock, since the library's state is process-wide.
// The derived instance's UIDs follow from the source's and the parameters,
// so a derivation repeated after a crash stores nothing new. With several
// nodes on one PostgreSQL index, a claim row per instance decides which
// node filters it (claims.cpp).
#include <orthanc/OrthancCPlugin.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "host/filter_file.h"
#include "plugin.h"
#include "quellmark_version.h"

namespace quellmark_orthanc {
namespace {

using nlohmann::json;

OrthancPluginContext* g_context = nullptr;

// The plugin's cursor in the changes log: the sequence number up to which
// every new instance has been dealt with. In the range Orthanc leaves to
// plugins (1024 and above).
constexpr int32_t kCursorProperty = 25470;
// The instances whose processing ended the server (a JSON array), never
// tried again automatically; and the instance each worker is decoding in
// process right now, one property per worker, empty when idle.
constexpr int32_t kPoisonProperty = 25471;
constexpr int32_t kBusyProperty = 25480;
constexpr int kBusySlots = 64;
constexpr size_t kKeptPoison = 1000;
// Attempts at one instance whose failures look passing (Orthanc busy, the
// database away) before it is counted as failed and the queue moves on.
constexpr int kMaxAttempts = 5;
constexpr size_t kKeptErrors = 20;
// The largest side each method takes: the library's, the harmonic method's
// (which is the readers').
constexpr long kSequenceMaxSide = static_cast<long>(quellmark_host::kMaxFilterSide);
constexpr long kHarmonicMaxSide = static_cast<long>(quellmark_host::kMaxGridMethodSide);
// The log is read ahead no further than this many instances: a long outage
// or a paused worker is caught up piece by piece, not held in memory whole.
constexpr size_t kMaxQueued = 10000;
// The longest the saved cursor lags the instances finished while more are
// queued or being filtered.
constexpr double kCursorSeconds = 1.0;

void LogInfo(const std::string& text) {
    OrthancPluginLogInfo(g_context, ("Quellmark: " + text).c_str());
}
void LogWarning(const std::string& text) {
    OrthancPluginLogWarning(g_context, ("Quellmark: " + text).c_str());
}
void LogError(const std::string& text) {
    OrthancPluginLogError(g_context, ("Quellmark: " + text).c_str());
}

std::string Environment(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Orthanc's own REST API, in process.
OrthancPluginErrorCode RestGet(const std::string& uri, std::string* body) {
    OrthancPluginMemoryBuffer buffer{};
    const OrthancPluginErrorCode code = OrthancPluginRestApiGet(g_context, &buffer, uri.c_str());
    if (code == OrthancPluginErrorCode_Success) {
        body->assign(static_cast<const char*>(buffer.data), buffer.size);
        OrthancPluginFreeMemoryBuffer(g_context, &buffer);
    }
    return code;
}

// An answer of Orthanc's held where Orthanc put it (a whole DICOM file is
// not copied out of it).
class OrthancBuffer {
public:
    OrthancBuffer() = default;
    ~OrthancBuffer() {
        if (buffer_.data) OrthancPluginFreeMemoryBuffer(g_context, &buffer_);
    }
    OrthancBuffer(const OrthancBuffer&) = delete;
    OrthancBuffer& operator=(const OrthancBuffer&) = delete;
    OrthancPluginMemoryBuffer* get() { return &buffer_; }
    std::string_view view() const {
        return buffer_.data ? std::string_view(static_cast<const char*>(buffer_.data), buffer_.size)
                            : std::string_view();
    }

private:
    OrthancPluginMemoryBuffer buffer_{};
};

OrthancPluginErrorCode RestGetFile(const std::string& id, OrthancBuffer* file) {
    return OrthancPluginRestApiGet(g_context, file->get(), ("/instances/" + id + "/file").c_str());
}

OrthancPluginErrorCode RestPost(const std::string& uri, const void* content, size_t size,
                                std::string* body) {
    if (size > UINT32_MAX) return OrthancPluginErrorCode_NotEnoughMemory;
    OrthancPluginMemoryBuffer buffer{};
    const OrthancPluginErrorCode code = OrthancPluginRestApiPost(
        g_context, &buffer, uri.c_str(), content, static_cast<uint32_t>(size));
    if (code == OrthancPluginErrorCode_Success) {
        body->assign(static_cast<const char*>(buffer.data), buffer.size);
        OrthancPluginFreeMemoryBuffer(g_context, &buffer);
    }
    return code;
}

// Orthanc's identifier of an instance: the SHA-1 of its patient ID and its
// study, series and instance UIDs, as Orthanc's hasher joins them; "" when
// a UID is missing (Orthanc refuses such a file).
std::string OrthancId(const std::string& patient, const std::string& study,
                      const std::string& series, const std::string& instance) {
    if (study.empty() || series.empty() || instance.empty()) return "";
    const std::string joined = patient + "|" + study + "|" + series + "|" + instance;
    char* digest =
        OrthancPluginComputeSha1(g_context, joined.data(), static_cast<uint32_t>(joined.size()));
    const std::string id = digest ? digest : "";
    if (digest) OrthancPluginFreeString(g_context, digest);
    return IsOrthancId(id) ? id : "";
}

std::string ErrorText(OrthancPluginErrorCode code) {
    const char* text = OrthancPluginGetErrorDescription(g_context, code);
    return std::string(text ? text : "Orthanc error") + " (" +
           std::to_string(static_cast<int>(code)) + ")";
}

std::string Tag(const json& tags, const char* name) {
    if (!tags.contains(name) || !tags[name].is_string()) return "";
    std::string value = tags[name].get<std::string>();
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

std::string Now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// What became of one instance.
enum class Verdict {
    kStored,     // a derived instance is in Orthanc (new or already there)
    kSkipped,    // not for us: another modality, one of ours, deleted, nothing to do
    kFailed,     // refused (colour, too large, hostile); left alone
    kNoGrid,     // no grid found: no derived copy
    kTransient,  // Orthanc or the database did not answer; try again later
    kElsewhere,  // another node claimed it
};

struct Outcome {
    Verdict verdict = Verdict::kSkipped;
    std::string reason;   // for kSkipped, kFailed, kTransient
    std::string derived;  // the derived instance's ID
    std::string status;   // Orthanc's answer to the upload: Success, AlreadyStored
    json report;
    double seconds = 0.0;  // decoding, filtering and writing
    // kTransient because the claims database is away: nothing about the
    // instance, so it is retried for as long as that lasts, never given up.
    bool databaseAway = false;
};

// The host's words for an instance without a grid (they say when a
// detector's even / odd pattern was seen and left alone).
std::string NoGridWords(const Outcome& outcome) {
    const json* summary = nullptr;
    if (outcome.report.is_object() && outcome.report.contains("outcome") &&
        outcome.report["outcome"].is_object() && outcome.report["outcome"].contains("summary") &&
        outcome.report["outcome"]["summary"].is_string())
        summary = &outcome.report["outcome"]["summary"];
    return summary != nullptr ? summary->get<std::string>() : "no grid found";
}

class Plugin {
public:
    explicit Plugin(const Settings& settings) : settings_(settings) {}

    const Settings& settings() const { return settings_; }

    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!workers_.empty() || stop_) return;
        const int count = std::max(1, std::min(settings_.workers, kBusySlots));
        for (int slot = 0; slot < count; ++slot) helpers_.push_back(std::make_unique<Helper>());
        for (int slot = 0; slot < count; ++slot) workers_.emplace_back([this, slot] { Run(slot); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        bool joined = false;
        for (std::thread& worker : workers_)
            if (worker.joinable()) {
                worker.join();
                joined = true;
            }
        for (auto& helper : helpers_) helper->Close();
        // What the workers finished since the last write, once.
        if (joined) FlushEndings(true);
        if (joined && loaded_) AdvanceCursor(true);
    }

    // A new instance was stored. Before the cursor is known (the first
    // moments after a very first start) its ID is kept, so that an instance
    // logged before the worker read the log's end is not passed over.
    void Arrived(const char* id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++generation_;
            ++arrivals_;
            if (!cursorKnown_ && id && IsOrthancId(id) && early_.size() < kMaxQueued)
                early_.push_back(id);
        }
        wake_.notify_all();
    }

    // The instance's main tags; kSkipped when it is gone.
    Outcome ReadTags(const std::string& id, json* tags) {
        Outcome out;
        std::string body;
        const OrthancPluginErrorCode code = RestGet("/instances/" + id + "/tags?simplify", &body);
        if (code == OrthancPluginErrorCode_UnknownResource) {
            out.reason = "no such instance";
            return out;
        }
        if (code != OrthancPluginErrorCode_Success) {
            out.verdict = Verdict::kTransient;
            out.reason = "cannot read the tags: " + ErrorText(code);
            return out;
        }
        *tags = json::parse(body, nullptr, false);
        if (!tags->is_object()) {
            out.verdict = Verdict::kTransient;
            out.reason = "Orthanc's tags are not a JSON object";
            return out;
        }
        out.verdict = Verdict::kStored;  // read
        return out;
    }

    // The same tags from the file already read, parsed by Orthanc's own
    // parser in this process as the tags route would parse it, but without
    // the three index transactions that route costs, and with every value
    // whole. False when Orthanc cannot parse it.
    static bool ParseTags(std::string_view file, json* tags) {
        if (file.size() > UINT32_MAX) return false;
        char* text = OrthancPluginDicomBufferToJson(
            g_context, file.data(), static_cast<uint32_t>(file.size()),
            OrthancPluginDicomToJsonFormat_Human,
            static_cast<OrthancPluginDicomToJsonFlags>(
                OrthancPluginDicomToJsonFlags_ConvertBinaryToNull |
                OrthancPluginDicomToJsonFlags_StopAfterPixelData |
                OrthancPluginDicomToJsonFlags_SkipGroupLengths),
            0);
        if (!text) return false;
        *tags = json::parse(text, nullptr, false);
        OrthancPluginFreeString(g_context, text);
        return tags->is_object();
    }

    // Whether the instance is one of ours: its Derivation Description, read
    // whole (the tags listing shortens long values), carries our mark.
    bool IsOurs(const std::string& id, bool* ours, std::string* reason) {
        std::string value;
        const OrthancPluginErrorCode code =
            RestGet("/instances/" + id + "/content/0008-2111", &value);
        if (code == OrthancPluginErrorCode_UnknownResource ||
            code == OrthancPluginErrorCode_InexistentTag) {
            *ours = false;
            return true;
        }
        if (code != OrthancPluginErrorCode_Success) {
            *reason = "cannot read the Derivation Description: " + ErrorText(code);
            return false;
        }
        *ours = value.find(kDerivedMark) != std::string::npos;
        return true;
    }

    // The same from the tags already read when they hold the value whole:
    // absent, or shorter than the longest value the listing gives (so not
    // shortened); else read whole as above. Saves a second read of the file.
    // whole: the tags hold every value whole (parsed from the file).
    bool IsOurs(const std::string& id, const json& tags, bool* ours, std::string* reason,
                bool whole = false) {
        constexpr std::size_t kListedLength = 256;
        const auto it = tags.find("DerivationDescription");
        if (it == tags.end()) {
            *ours = false;
            return true;
        }
        if (it->is_string() &&
            (whole || it->get_ref<const std::string&>().size() < kListedLength)) {
            *ours = it->get_ref<const std::string&>().find(kDerivedMark) != std::string::npos;
            return true;
        }
        return IsOurs(id, ours, reason);
    }

    // Whether the configuration asks for this instance to be filtered.
    bool Wanted(const json& tags, std::string* why) const {
        auto listed = [](const std::vector<std::string>& list, const std::string& value) {
            for (const std::string& item : list)
                if (item == value) return true;
            return false;
        };
        const std::string modality = Tag(tags, "Modality");
        if (!listed(settings_.modalities, modality)) {
            *why = "modality '" + modality + "' is not configured";
            return false;
        }
        if (!settings_.stationNames.empty() &&
            !listed(settings_.stationNames, Tag(tags, "StationName"))) {
            *why = "station '" + Tag(tags, "StationName") + "' is not configured";
            return false;
        }
        if (!settings_.deviceSerialNumbers.empty() &&
            !listed(settings_.deviceSerialNumbers, Tag(tags, "DeviceSerialNumber"))) {
            *why = "device '" + Tag(tags, "DeviceSerialNumber") + "' is not configured";
            return false;
        }
        return true;
    }

    // Refusals the tags already show, before the file is even fetched (a
    // hostile header could otherwise make the reader decode gigapixels).
    // limit: the most pixels per direction the method takes.
    static bool Refused(const json& tags, long limit, std::string* why) {
        const std::string photometric = Tag(tags, "PhotometricInterpretation");
        if (!photometric.empty() && photometric.rfind("MONOCHROME", 0) != 0) {
            *why = "colour image (" + photometric + "); only grayscale is filtered";
            return true;
        }
        const long rows = std::atol(Tag(tags, "Rows").c_str()),
                   columns = std::atol(Tag(tags, "Columns").c_str());
        if (rows > limit || columns > limit) {
            *why = std::to_string(columns) + " x " + std::to_string(rows) +
                   " is too large; the method takes at most " + std::to_string(limit) +
                   " pixels per direction";
            return true;
        }
        return false;
    }

    // Runs a derivation or detection where the settings say: in a helper
    // process by default, in this process for trusted sites (then under the
    // lock, since the library's sequence state is process-wide).
    // helper: a worker's own helper process (kept between its instances),
    // or null for a helper of the request's own.
    DeriveResult Execute(Job job, const DeriveRequest& request, const std::string& name,
                         std::string_view file, Helper* helper = nullptr) {
        if (!settings_.isolation.inProcess)
            return helper ? helper->Run(settings_.isolation, job, request, name, file)
                          : RunIsolated(settings_.isolation, job, request, name, file);
        // The host's method entry and detections hold the sequence's lock
        // themselves; the pictures' transforms share a lock of their own.
        switch (job) {
            case Job::kDetect: return DetectInstance(file, name);
            case Job::kPreview:
            case Job::kSpectrum: {
                std::lock_guard<std::mutex> lock(pictureMutex_);
                return PictureInstance(file, job == Job::kSpectrum);
            }
            case Job::kDerive: break;
        }
        return DeriveInstance(file, request);
    }

    // The detections on the file, nothing written.
    DeriveResult Detect(std::string_view file, const std::string& id, const json& tags) {
        DeriveRequest request;
        request.sourceSopInstanceUid = Tag(tags, "SOPInstanceUID");
        return Execute(Job::kDetect, request, id, file);
    }

    // Whether the instance ended the server once already (in process).
    bool Poisoned(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_.count(id) != 0;
    }

    // Filters one source and stores the derived instance: the part the
    // worker and the on-demand route share. source: its file when already
    // read, else null (read here, after the refusals the tags show).
    Outcome Derive(const std::string& id, const json& tags, const FilterParameters& parameters,
                   int slot = -1, const OrthancBuffer* source = nullptr) {
        Outcome out;
        auto fail = [&out](const std::string& reason) {
            out.verdict = Verdict::kFailed;
            out.reason = reason;
            return out;
        };
        ResolvedParameters resolved;
        std::string refusal;
        if (!ResolveParameters(parameters, false, &resolved, &refusal)) return fail(refusal);
        if (Refused(tags, resolved.method == "sequence" ? kSequenceMaxSide : kHarmonicMaxSide,
                    &refusal))
            return fail(refusal);

        OrthancBuffer read;
        if (!source) {
            const OrthancPluginErrorCode code = RestGetFile(id, &read);
            if (code == OrthancPluginErrorCode_UnknownResource) {
                out.reason = "no such instance";
                return out;
            }
            if (code != OrthancPluginErrorCode_Success) {
                out.verdict = Verdict::kTransient;
                out.reason = "cannot read the file: " + ErrorText(code);
                return out;
            }
            source = &read;
        }
        const std::string_view file = source->view();
        DeriveRequest request;
        request.parameters = parameters;
        const auto lines = settings_.defectiveLines.find(Tag(tags, "DeviceSerialNumber"));
        if (lines != settings_.defectiveLines.end()) request.lines = lines->second;
        request.newSeries = settings_.newSeries;
        request.copyWithoutGrid = settings_.copyWithoutGrid;
        request.sourceSopInstanceUid = Tag(tags, "SOPInstanceUID");
        if (settings_.newSeries) {
            request.seriesNumber =
                DerivedSeriesNumber(Tag(tags, "SeriesNumber"), settings_.series.seriesNumberOffset);
            request.seriesDescription = DerivedSeriesDescription(
                Tag(tags, "SeriesDescription"), settings_.series.descriptionSuffix);
        }
        // From what the parameters come to, so that naming the default
        // method or not gives the same instance.
        std::string codes;
        for (int c : resolved.codes) codes += std::to_string(c) + ",";
        const std::string levels = std::to_string(resolved.levels);
        request.sopInstanceUid = DerivedUid({"quellmark instance", Tag(tags, "SOPInstanceUID"),
                                             resolved.method, codes, levels, request.lines});
        request.seriesInstanceUid = DerivedUid(
            {"quellmark series", Tag(tags, "SeriesInstanceUID"), resolved.method, codes, levels});
        // In process, the instance is on record while it is decoded: should
        // it end the server, the next start does not try it again.
        const bool recorded = slot >= 0 && settings_.isolation.inProcess;
        if (recorded) SetBusy(slot, id);
        const auto started = std::chrono::steady_clock::now();
        DeriveResult derived =
            Execute(Job::kDerive, request, id, file,
                    slot >= 0 ? helpers_[static_cast<size_t>(slot)].get() : nullptr);
        out.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (recorded) SetBusy(slot, "");
        out.report = derived.report;
        if (derived.nothingToDo) {
            if (derived.noGrid) out.verdict = Verdict::kNoGrid;
            out.reason = derived.error;
            return out;
        }
        if (!derived.ok) return fail(derived.error);

        // Orthanc names the derived instance by its four identifying UIDs:
        // known before the upload, it is on record as ours (here and in
        // the claims database) before any node can read it in the log.
        const std::string expected = OrthancId(
            Tag(tags, "PatientID"), Tag(tags, "StudyInstanceUID"),
            settings_.newSeries ? request.seriesInstanceUid : Tag(tags, "SeriesInstanceUID"),
            request.sopInstanceUid);
        if (!expected.empty()) {
            RememberStored(expected);
            if (claimsOpen_) RecordDerived(expected, id);
        }
        std::string answer;
        const OrthancPluginErrorCode stored =
            RestPost("/instances", derived.dicom.data(), derived.dicom.size(), &answer);
        if (stored != OrthancPluginErrorCode_Success) {
            out.verdict = Verdict::kTransient;
            out.reason = "cannot store the derived instance: " + ErrorText(stored);
            return out;
        }
        const json reply = json::parse(answer, nullptr, false);
        if (!reply.is_object() || !reply.contains("ID") || !reply["ID"].is_string()) {
            out.verdict = Verdict::kTransient;
            out.reason = "Orthanc's answer to the upload names no instance";
            return out;
        }
        out.verdict = Verdict::kStored;
        out.derived = reply["ID"].get<std::string>();
        if (out.derived != expected) RememberStored(out.derived);
        out.status = reply.value("Status", "");
        return out;
    }

    void Count(const std::string& id, const Outcome& outcome, bool onDemand) {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (outcome.verdict) {
            case Verdict::kStored:
                ++done_;
                lastDone_.push_back(json{{"instance", id},
                                         {"derived", outcome.derived},
                                         {"time", Now()},
                                         {"onDemand", onDemand}});
                if (lastDone_.size() > kKeptErrors) lastDone_.pop_front();
                if (outcome.seconds > 0) {
                    recentSeconds_.push_back(outcome.seconds);
                    if (recentSeconds_.size() > 100) recentSeconds_.pop_front();
                }
                break;
            case Verdict::kNoGrid: ++noGrid_; break;
            case Verdict::kSkipped: ++skipped_; break;
            case Verdict::kFailed:
                ++failed_;
                lastErrors_.push_back(json{{"instance", id},
                                           {"reason", outcome.reason},
                                           {"time", Now()},
                                           {"onDemand", onDemand}});
                if (lastErrors_.size() > kKeptErrors) lastErrors_.pop_front();
                break;
            case Verdict::kElsewhere: ++elsewhere_; break;
            case Verdict::kTransient: break;
        }
    }

    json Status() {
        std::lock_guard<std::mutex> lock(mutex_);
        json errors = json::array(), derived = json::array();
        for (const json& e : lastErrors_) errors.push_back(e);
        for (const json& d : lastDone_) derived.push_back(d);
        json database = nullptr;
        if (settings_.claims.enabled)
            database = json{{"host", settings_.claims.host},
                            {"port", settings_.claims.port},
                            {"database", settings_.claims.database},
                            {"reachable", claimsUp_},
                            {"since", claimsSince_},
                            {"error", claimsUp_ ? "" : claimsError_}};
        return json{
            {"node", settings_.nodeName},
            {"automatic", settings_.automatic},
            {"decoding", settings_.isolation.inProcess ? "in process" : "helper process"},
            {"claims", settings_.claims.enabled ? "postgresql" : "none"},
            {"claimsDatabase", database},
            {"waitingFor", settings_.claims.enabled && !claimsUp_ ? "the claims database" : ""},
            {"queue", queue_.size() + inFlight_.size()},
            {"workers", workers_.size()},
            {"queuePeak", peak_},
            {"done", done_},
            {"noGrid", noGrid_},
            {"failed", failed_},
            {"skipped", skipped_},
            {"claimedElsewhere", elsewhere_},
            {"secondsPerInstance", MeanSeconds()},
            {"cursor", cursor_},
            {"lastErrors", errors},
            {"lastDone", derived}};
    }

    // Orthanc's metrics (/tools/metrics-prometheus), refreshed when asked.
    void Metrics() {
        double done, noGrid, failed, queue, up, seconds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done = static_cast<double>(done_);
            noGrid = static_cast<double>(noGrid_);
            failed = static_cast<double>(failed_);
            queue = static_cast<double>(queue_.size() + inFlight_.size());
            up = !settings_.claims.enabled || claimsUp_ ? 1 : 0;
            seconds = MeanSeconds();
        }
        const std::pair<const char*, double> values[] = {
            {"quellmark_instances_done", done},     {"quellmark_instances_no_grid", noGrid},
            {"quellmark_instances_failed", failed}, {"quellmark_queue_length", queue},
            {"quellmark_claims_database_up", up},   {"quellmark_seconds_per_instance", seconds}};
        for (const auto& v : values)
            OrthancPluginSetMetricsValue(g_context, v.first, static_cast<float>(v.second),
                                         OrthancPluginMetricsType_Default);
    }

private:
    // Under mutex_: the mean of the last instances derived.
    double MeanSeconds() const {
        if (recentSeconds_.empty()) return 0.0;
        double sum = 0.0;
        for (double v : recentSeconds_) sum += v;
        return sum / static_cast<double>(recentSeconds_.size());
    }

    // The claims database's health as the worker last met it.
    void ClaimsHealth(bool up, const std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (up != claimsUp_) claimsSince_ = Now();
        claimsUp_ = up;
        if (!up) claimsError_ = error;
    }

    void SetBusy(int slot, const std::string& id) {
        const OrthancPluginErrorCode code =
            OrthancPluginSetGlobalProperty(g_context, kBusyProperty + slot, id.c_str());
        if (code != OrthancPluginErrorCode_Success)
            LogWarning("cannot record the instance being filtered: " + ErrorText(code));
    }

    void SavePoison() {
        json list = json::array();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& id : poisonOrder_) list.push_back(id);
        }
        const std::string text = list.dump();
        const OrthancPluginErrorCode code =
            OrthancPluginSetGlobalProperty(g_context, kPoisonProperty, text.c_str());
        if (code != OrthancPluginErrorCode_Success)
            LogWarning("cannot save the instances not to retry: " + ErrorText(code));
    }

    // At start: the instances earlier runs must not try again, and those a
    // worker was decoding in process when the server ended, which join them.
    void LoadPoison() {
        auto property = [](int32_t key) {
            char* value = OrthancPluginGetGlobalProperty(g_context, key, "");
            const std::string text = value ? value : "";
            if (value) OrthancPluginFreeString(g_context, value);
            return text;
        };
        const json saved = json::parse(property(kPoisonProperty), nullptr, false);
        std::vector<std::string> fresh;
        for (int slot = 0; slot < kBusySlots; ++slot) {
            const std::string id = property(kBusyProperty + slot);
            if (id.empty()) continue;
            if (IsOrthancId(id)) fresh.push_back(id);
            SetBusy(slot, "");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (saved.is_array())
                for (const json& id : saved)
                    if (id.is_string() && IsOrthancId(id.get<std::string>()) &&
                        poisoned_.insert(id.get<std::string>()).second)
                        poisonOrder_.push_back(id.get<std::string>());
            for (const std::string& id : fresh)
                if (poisoned_.insert(id).second) poisonOrder_.push_back(id);
            while (poisonOrder_.size() > kKeptPoison) {
                poisoned_.erase(poisonOrder_.front());
                poisonOrder_.pop_front();
            }
        }
        for (const std::string& id : fresh)
            LogError("instance " + id +
                     " was being filtered when the server ended; it is not tried again");
        if (!fresh.empty()) SavePoison();
    }

    struct Task {
        int64_t seq = 0;  // in the changes log; 0 for a claim taken over
        std::string id;
        int attempts = 0;
        bool abandoned = false;  // a claim left unfinished, found in the claims database
    };

    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    uint64_t Generation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }

    // Sleeps for the poll interval, or until something happened since
    // `seen` (an arrival, new work) or the server stops.
    void Idle(uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(settings_.pollSeconds),
                       [this, seen] { return stop_ || generation_ != seen; });
    }

    // Under mutex_: wakes the idle workers.
    void Notify() {
        ++generation_;
        wake_.notify_all();
    }

    // The cursor may pass everything read up to the first instance still
    // queued or being filtered: workers finish out of order. While work
    // streams through it is written at most every kCursorSeconds (each
    // write is a transaction on Orthanc's index, which nodes on one
    // PostgreSQL index share with every store), and at once when nothing is
    // left or the server stops. A crash loses at most that interval: those
    // instances are read again, and their claims or derived UIDs keep any
    // from being stored twice.
    void AdvanceCursor(bool now = false) {
        std::lock_guard<std::mutex> hold(cursorMutex_);
        const auto clock = std::chrono::steady_clock::now();
        int64_t target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool due = now || (queue_.empty() && inFlight_.empty()) ||
                             clock - cursorSaved_ >= std::chrono::duration<double>(kCursorSeconds);
            if (!due) return;
            target = fetched_;
            for (const Task& t : queue_)
                if (t.seq > 0) target = std::min(target, t.seq - 1);
            for (const auto& t : inFlight_)
                if (t.second > 0) target = std::min(target, t.second - 1);
            if (target <= cursor_) return;
        }
        SaveCursor(target);
        cursorSaved_ = clock;
    }

    void SaveCursor(int64_t cursor) {
        const std::string value = std::to_string(cursor);
        const OrthancPluginErrorCode code =
            OrthancPluginSetGlobalProperty(g_context, kCursorProperty, value.c_str());
        if (code != OrthancPluginErrorCode_Success)
            LogWarning("cannot save the cursor: " + ErrorText(code));
        std::lock_guard<std::mutex> lock(mutex_);
        cursor_ = cursor;
    }

    // The cursor saved by the last run; on the very first start, the end of
    // the log (an existing archive is not filtered retroactively).
    bool LoadCursor() {
        LoadPoison();
        char* saved = OrthancPluginGetGlobalProperty(g_context, kCursorProperty, "");
        const std::string text = saved ? saved : "";
        if (saved) OrthancPluginFreeString(g_context, saved);
        if (!text.empty()) {
            char* end = nullptr;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            if (end && *end == '\0' && value >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                cursor_ = fetched_ = value;
                cursorKnown_ = true;  // whatever arrived since is in the log past it
                early_.clear();
                return true;
            }
            LogWarning("saved cursor '" + text +
                       "' is not a number; starting at the end of the log");
        }
        std::string body;
        const OrthancPluginErrorCode code = RestGet("/changes?last", &body);
        if (code != OrthancPluginErrorCode_Success) {
            LogWarning("cannot read the changes log: " + ErrorText(code));
            return false;
        }
        const json last = json::parse(body, nullptr, false);
        const int64_t end =
            last.is_object() && last.contains("Last") && last["Last"].is_number_integer()
                ? last["Last"].get<int64_t>()
                : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fetched_ = end;
            cursorKnown_ = true;
            for (const std::string& id : early_) Enqueue(Task{0, id, 0});
            early_.clear();
        }
        SaveCursor(end);
        return true;
    }

    // Under mutex_. An instance already waiting or being filtered is not
    // queued twice (one that arrived early is also in the log; an abandoned
    // claim may be too).
    void Enqueue(const Task& task) {
        if (!queued_.insert(task.id).second) return;
        queue_.push_back(task);
        peak_ = std::max(peak_, queue_.size() + inFlight_.size());
        Notify();
    }

    // Appends the new instances logged since the last read to the queue;
    // false when it stopped short of the log's end (the queue is full, or
    // Orthanc did not answer).
    bool ReadChanges() {
        for (;;) {
            int64_t since;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.size() >= kMaxQueued) return false;
                since = fetched_;
            }
            std::string body;
            const OrthancPluginErrorCode code =
                RestGet("/changes?since=" + std::to_string(since) + "&limit=1000", &body);
            if (code != OrthancPluginErrorCode_Success) {
                LogWarning("cannot read the changes log: " + ErrorText(code));
                return false;
            }
            const json changes = json::parse(body, nullptr, false);
            if (!changes.is_object() || !changes.contains("Changes") ||
                !changes["Changes"].is_array())
                return false;
            int64_t last = since;
            std::lock_guard<std::mutex> lock(mutex_);
            for (const json& change : changes["Changes"]) {
                const int64_t seq = change.value("Seq", int64_t{0});
                if (seq <= since) continue;
                last = std::max(last, seq);
                if (change.value("ChangeType", "") == "NewInstance" && change.contains("ID") &&
                    change["ID"].is_string() && IsOrthancId(change["ID"].get<std::string>()))
                    Enqueue(Task{seq, change["ID"].get<std::string>(), 0});
            }
            if (changes.contains("Last") && changes["Last"].is_number_integer())
                last = std::max(last, changes["Last"].get<int64_t>());
            fetched_ = last;
            if (changes.value("Done", true) || last == since) return true;
        }
    }

    // Claims abandoned by a dead node (or by this one before a crash).
    void ReadAbandoned() {
        FlushEndings(true);
        std::vector<std::string> abandoned;
        std::string error;
        bool listed;
        {
            std::lock_guard<std::mutex> hold(claimsMutex_);
            listed = claims_.Abandoned(&abandoned, &error);
        }
        if (!listed) {
            ClaimsHealth(false, error);
            ReportTransient(error);
            return;
        }
        ClaimsHealth(true, "");
        std::lock_guard<std::mutex> lock(mutex_);
        std::unordered_set<std::string> ending;  // finished here, not yet on record
        for (const ClaimStore::Ending& e : endings_) ending.insert(e.instance);
        for (const std::string& id : abandoned)
            if (IsOrthancId(id) && !inFlight_.count(id) && !ending.count(id))
                Enqueue(Task{0, id, 0, true});
    }

    // Logs a passing failure once, not at every poll while it lasts.
    void ReportTransient(const std::string& reason) {
        bool fresh;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fresh = reason != lastTransient_;
            lastTransient_ = reason;
        }
        if (fresh) LogWarning(reason + "; will try again");
    }

    // The claims connection is one, shared by the workers one at a time.
    ClaimStore::Outcome Claim(const std::string& id, std::string* why) {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        return claims_.Claim(id, why);
    }

    // A derived instance about to be stored, on record for the other
    // nodes; should that fail, they read it and find it ours all the same.
    void RecordDerived(const std::string& derived, const std::string& source) {
        std::string why;
        bool ok;
        {
            std::lock_guard<std::mutex> hold(claimsMutex_);
            ok = claims_.Derived(derived, source, &why);
        }
        if (!ok) LogInfo(why + " (instance " + derived + ")");
    }

    // The derived instances this node stored lately: when the changes log
    // brings them they are known to be ours without reading their tags.
    void RememberStored(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stored_.insert(id).second) return;
        storedOrder_.push_back(id);
        while (storedOrder_.size() > kMaxQueued) {
            stored_.erase(storedOrder_.front());
            storedOrder_.pop_front();
        }
    }

    bool StoredHere(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_.count(id) != 0;
    }

    // The ends of this node's claims are recorded together, in one
    // statement at most once a second while instances stream through, at
    // once when nothing is left and when the server stops, and before the
    // unfinished claims are listed. A claim whose end was not recorded yet
    // when the node died is taken over like any other: its derived UIDs
    // are the same, so its instance is stored once.
    void FlushEndings(bool now = false) {
        std::vector<ClaimStore::Ending> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (endings_.empty()) return;
            const auto clock = std::chrono::steady_clock::now();
            const bool due = now || (queue_.empty() && inFlight_.empty()) ||
                             clock - endingsSaved_ >= std::chrono::duration<double>(kCursorSeconds);
            if (!due) return;
            batch.swap(endings_);
            endingsSaved_ = clock;
        }
        std::string why;
        bool ok;
        {
            std::lock_guard<std::mutex> hold(claimsMutex_);
            ok = claims_.Finish(batch, &why);
        }
        if (ok) return;
        ClaimsHealth(false, why);
        ReportTransient(why + " (" + std::to_string(batch.size()) + " instances)");
        std::lock_guard<std::mutex> lock(mutex_);
        endings_.insert(endings_.begin(), batch.begin(), batch.end());
    }

    // abandoned: a claim found unfinished in the claims database, whose
    // instance is read before it is claimed again (a claim may name an
    // instance this index does not hold, or not yet: it is then left as
    // it is).
    Outcome Process(const std::string& id, int slot, bool abandoned) {
        if (StoredHere(id))
            return Outcome{Verdict::kSkipped, "a derived instance of ours", "", "", json()};
        std::string why;
        OrthancBuffer file;
        if (abandoned) {
            const Outcome read = ReadFile(id, &file);
            if (read.verdict != Verdict::kStored) return read;
        }
        // With nodes on one index, every node sees every instance: it is
        // claimed before anything is read, so that the nodes that do not
        // get it, and every node but the one that stored a derived
        // instance, pass over it with that one statement. What the claim
        // took is finished below whatever becomes of it.
        if (claimsOpen_) {
            const ClaimStore::Outcome claim = Claim(id, &why);
            if (claim == ClaimStore::Outcome::kError) {
                ClaimsHealth(false, why);
                Outcome away{Verdict::kTransient, why, "", "", json()};
                away.databaseAway = true;
                return away;
            }
            ClaimsHealth(true, "");
            if (claim == ClaimStore::Outcome::kTaken)
                return Outcome{Verdict::kElsewhere, "claimed by another node", "", "", json()};
            if (claim == ClaimStore::Outcome::kDerived)
                return Outcome{Verdict::kSkipped, "a derived instance another node stored", "", "",
                               json()};
        }
        Outcome out = Examine(id, slot, &file);
        if (claimsOpen_ && out.verdict != Verdict::kTransient) {
            std::lock_guard<std::mutex> lock(mutex_);
            endings_.push_back({id, out.verdict == Verdict::kFailed ? "failed" : "done",
                                out.verdict == Verdict::kStored ? out.derived : out.reason});
        }
        return out;
    }

    // The instance's file; kStored when read, kSkipped when it is gone.
    Outcome ReadFile(const std::string& id, OrthancBuffer* file) {
        const OrthancPluginErrorCode code = RestGetFile(id, file);
        if (code == OrthancPluginErrorCode_UnknownResource)
            return Outcome{Verdict::kSkipped, "no such instance", "", "", json()};
        if (code != OrthancPluginErrorCode_Success)
            return Outcome{Verdict::kTransient, "cannot read the file: " + ErrorText(code), "", "",
                           json()};
        return Outcome{Verdict::kStored, "", "", "", json()};
    }

    // One instance this node may filter: its file is read once (unless
    // `file` holds it already), its tags parsed from it, and it is filtered
    // when wanted and not one of ours.
    Outcome Examine(const std::string& id, int slot, OrthancBuffer* file) {
        if (file->view().empty()) {
            const Outcome read = ReadFile(id, file);
            if (read.verdict != Verdict::kStored) return read;
        }
        json tags;
        if (!ParseTags(file->view(), &tags))
            return Outcome{Verdict::kFailed, "Orthanc cannot parse its file", "", "", json()};
        std::string why;
        if (!Wanted(tags, &why)) return Outcome{Verdict::kSkipped, why, "", "", json()};
        bool ours = false;
        if (!IsOurs(id, tags, &ours, &why, true))
            return Outcome{Verdict::kTransient, why, "", "", json()};
        if (ours) return Outcome{Verdict::kSkipped, "a derived instance of ours", "", "", json()};
        if (Poisoned(id))
            return Outcome{Verdict::kFailed,
                           "its processing ended the server before; not tried again", "", "",
                           json()};
        return Derive(id, tags, settings_.filter, slot, file);
    }

    bool OpenClaims() {
        if (!settings_.claims.enabled) return true;
        std::lock_guard<std::mutex> hold(claimsMutex_);
        if (claimsOpen_) return true;
        std::string error;
        if (!claims_.Open(settings_.claims, settings_.nodeName, &error)) {
            ClaimsHealth(false, error);
            ReportTransient(error);
            return false;
        }
        ClaimsHealth(true, "");
        LogWarning("claims in PostgreSQL at " + settings_.claims.host + ":" +
                   std::to_string(settings_.claims.port) + ", database " +
                   settings_.claims.database + ", as node " + settings_.nodeName);
        claimsOpen_ = true;
        return true;
    }

    // The worker in `slot`: one of them at a time reads the changes log
    // (and the abandoned claims) into the shared queue; each takes the next
    // instance not being filtered. In helper processes the instances run
    // side by side; in process the host's lock keeps sequences one at a
    // time while the grid method runs beside them.
    void Run(int slot) {
        if (slot == 0) {
            while (!Stopping() && !LoadCursor()) Idle(Generation());
            std::lock_guard<std::mutex> lock(mutex_);
            loaded_ = true;
            Notify();
        }
        while (!Stopping()) {
            const uint64_t seen = Generation();
            bool ready;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ready = loaded_;
            }
            if (!ready) {
                Idle(seen);
                continue;
            }
            Feed();
            if (!settings_.automatic || !OpenClaims()) {
                Idle(seen);
                continue;
            }
            Task task;
            bool found = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!queue_.empty()) {
                    task = queue_.front();
                    queue_.pop_front();
                    inFlight_.emplace(task.id, task.seq);
                    found = true;
                }
            }
            if (!found) {
                // Nothing pending up to what has been read: the cursor may
                // pass changes that were no new instances.
                FlushEndings();
                AdvanceCursor();
                Idle(seen);
                continue;
            }
            Outcome outcome = Process(task.id, slot, task.abandoned);
            if (outcome.verdict == Verdict::kTransient) {
                ReportTransient("instance " + task.id + ": " + outcome.reason);
                if (!outcome.databaseAway) ++task.attempts;
                if (Stopping() || task.attempts < kMaxAttempts) {
                    // Back at the head of the queue (the server going down
                    // leaves it there for the next start).
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        inFlight_.erase(task.id);
                        queue_.push_front(task);
                    }
                    Idle(Generation());
                    continue;
                }
                outcome.verdict = Verdict::kFailed;
                outcome.reason += " (gave up after " + std::to_string(kMaxAttempts) + " attempts)";
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastTransient_.clear();
            }
            Count(task.id, outcome, false);
            if (outcome.verdict == Verdict::kFailed)
                LogError("instance " + task.id + " not filtered: " + outcome.reason);
            else if (outcome.verdict == Verdict::kNoGrid)
                LogInfo("instance " + task.id + ": " + NoGridWords(outcome) + "; no derived copy");
            else if (outcome.verdict == Verdict::kStored)
                LogInfo("instance " + task.id + " filtered into " + outcome.derived +
                        (outcome.status == "AlreadyStored" ? " (already stored)" : ""));
            else
                LogInfo("instance " + task.id + " not filtered here: " + outcome.reason);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inFlight_.erase(task.id);
                queued_.erase(task.id);
            }
            FlushEndings();
            AdvanceCursor();
        }
    }

    // One worker at a time reads what is new; the others go on filtering.
    // The log is read when an instance arrived here since the last read and
    // fewer than two per worker are queued, when the last read stopped
    // short, and else every poll interval (what other nodes on a shared
    // index store raises no callback here): not once per instance filtered
    // or stored, since every read is a transaction on the index, which
    // nodes on one PostgreSQL index share with every store.
    void Feed() {
        std::unique_lock<std::mutex> feeding(feedMutex_, std::try_to_lock);
        if (!feeding.owns_lock()) return;
        const auto now = std::chrono::steady_clock::now();
        uint64_t arrivals;
        bool stocked;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            arrivals = arrivals_;
            stocked = queue_.size() >= 2 * workers_.size();
        }
        if (logComplete_ && (arrivals == arrivalsRead_ || stocked) &&
            now - logRead_ < std::chrono::duration<double>(settings_.pollSeconds))
            return;
        arrivalsRead_ = arrivals;
        logRead_ = now;
        logComplete_ = ReadChanges();
        if (!settings_.automatic || !OpenClaims()) return;
        bool empty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            empty = queue_.empty();
        }
        if (empty && claimsOpen_) ReadAbandoned();
    }

    const Settings settings_;
    std::mutex pictureMutex_;  // in process: around the pictures' transforms

    std::mutex feedMutex_;       // the worker reading the changes log; the three below
    uint64_t arrivalsRead_ = 0;  // arrivals_ when the log was last read
    std::chrono::steady_clock::time_point logRead_{};
    bool logComplete_ = false;  // the last read reached the log's end
    std::mutex cursorMutex_;    // one cursor write at a time, in order; cursorSaved_
    std::chrono::steady_clock::time_point cursorSaved_{};
    std::mutex claimsMutex_;  // claims_ and claimsOpen_

    std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool stop_ = false;
    bool loaded_ = false;      // the cursor is read: workers may start
    uint64_t generation_ = 0;  // counts events that may bring work
    uint64_t arrivals_ = 0;    // counts instances stored here
    std::vector<std::thread> workers_;
    std::vector<std::unique_ptr<Helper>> helpers_;  // one per worker, used by it alone
    std::vector<ClaimStore::Ending> endings_;       // claims finished, their ends not yet recorded
    std::chrono::steady_clock::time_point endingsSaved_{};
    std::deque<Task> queue_;
    std::map<std::string, int64_t> inFlight_;  // being filtered: ID -> its seq
    std::unordered_set<std::string> queued_;   // the IDs in queue_ and inFlight_
    std::vector<std::string> early_;           // arrived before the cursor was known
    bool cursorKnown_ = false;
    size_t peak_ = 0;
    int64_t cursor_ = 0;   // saved: every new instance up to here is dealt with
    int64_t fetched_ = 0;  // read from the log up to here
    unsigned long long done_ = 0, noGrid_ = 0, failed_ = 0, skipped_ = 0, elsewhere_ = 0;
    std::deque<json> lastErrors_;
    std::deque<json> lastDone_;
    std::deque<double> recentSeconds_;
    std::unordered_set<std::string> stored_;  // derived instances stored here lately
    std::deque<std::string> storedOrder_;     // the same, oldest first
    std::set<std::string> poisoned_;          // not to be tried again automatically
    std::deque<std::string> poisonOrder_;
    bool claimsUp_ = false;
    std::string claimsSince_ = Now();  // when claimsUp_ last changed
    std::string claimsError_ = "not connected yet";

    std::string lastTransient_;

    // Under claimsMutex_.
    ClaimStore claims_;
    std::atomic<bool> claimsOpen_{false};  // read without the lock
};

std::unique_ptr<Plugin> g_plugin;

void Answer(OrthancPluginRestOutput* output, const json& body) {
    const std::string text = body.dump(2);
    OrthancPluginAnswerBuffer(g_context, output, text.data(), static_cast<uint32_t>(text.size()),
                              "application/json");
}

void AnswerError(OrthancPluginRestOutput* output, uint16_t status, const std::string& message) {
    const std::string text = json{{"error", message}}.dump(2);
    OrthancPluginSendHttpStatus(g_context, output, status, text.data(),
                                static_cast<uint32_t>(text.size()));
}

// The instance named in the URI, checked; false with the answer sent.
bool RouteInstance(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest* request,
                   std::string* id) {
    if (request->groupsCount != 1 || !IsOrthancId(request->groups[0])) {
        AnswerError(output, 400, "not an Orthanc instance identifier");
        return false;
    }
    *id = request->groups[0];
    return true;
}

OrthancPluginErrorCode OnDemand(OrthancPluginRestOutput* output, const char*,
                                const OrthancPluginHttpRequest* request) {
    if (request->method != OrthancPluginHttpMethod_Post) {
        OrthancPluginSendMethodNotAllowed(g_context, output, "POST");
        return OrthancPluginErrorCode_Success;
    }
    std::string id, why;
    if (!RouteInstance(output, request, &id)) return OrthancPluginErrorCode_Success;
    FilterParameters parameters;
    const std::string body(static_cast<const char*>(request->body), request->bodySize);
    if (!ParseOverrides(body, g_plugin->settings().filter, &parameters, &why)) {
        AnswerError(output, 400, why);
        return OrthancPluginErrorCode_Success;
    }
    json tags;
    Outcome outcome = g_plugin->ReadTags(id, &tags);
    if (outcome.verdict == Verdict::kSkipped) {
        AnswerError(output, 404, "no instance " + id);
        return OrthancPluginErrorCode_Success;
    }
    bool ours = false;
    if (outcome.verdict == Verdict::kStored && !g_plugin->IsOurs(id, &ours, &outcome.reason))
        outcome.verdict = Verdict::kTransient;
    if (outcome.verdict == Verdict::kTransient) {
        AnswerError(output, 503, outcome.reason);
        return OrthancPluginErrorCode_Success;
    }
    if (ours) {
        AnswerError(output, 409,
                    "instance " + id + " is a derived instance of quellmark; filter its source");
        return OrthancPluginErrorCode_Success;
    }
    if (g_plugin->settings().isolation.inProcess && g_plugin->Poisoned(id)) {
        AnswerError(output, 422,
                    "instance " + id + ": its processing ended the server before; not tried again");
        return OrthancPluginErrorCode_Success;
    }
    outcome = g_plugin->Derive(id, tags, parameters);
    g_plugin->Count(id, outcome, true);
    switch (outcome.verdict) {
        case Verdict::kStored:
            LogInfo("instance " + id + " filtered on demand into " + outcome.derived);
            Answer(output, json{{"ID", outcome.derived},
                                {"Status", outcome.status},
                                {"Source", id},
                                {"Report", outcome.report}});
            break;
        case Verdict::kFailed:
            LogError("instance " + id + " not filtered on demand: " + outcome.reason);
            AnswerError(output, 422, outcome.reason);
            break;
        case Verdict::kNoGrid:
            LogInfo("instance " + id + " on demand: " + NoGridWords(outcome) + "; no derived copy");
            Answer(output, json{{"ID", nullptr},
                                {"Status", "NoGrid"},
                                {"Source", id},
                                {"Report", outcome.report}});
            break;
        case Verdict::kSkipped:
            AnswerError(output, outcome.reason == "no such instance" ? 404 : 422, outcome.reason);
            break;
        case Verdict::kTransient:
        case Verdict::kElsewhere: AnswerError(output, 503, outcome.reason); break;
    }
    return OrthancPluginErrorCode_Success;
}

// What the GET routes on one instance share: the method, the id, the
// instance's tags, its size, a poison record and its file. False when the
// request has been answered already (with the reason).
bool FetchForGetRoute(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest* request,
                      std::string* id, json* tags, OrthancBuffer* file) {
    if (request->method != OrthancPluginHttpMethod_Get) {
        OrthancPluginSendMethodNotAllowed(g_context, output, "GET");
        return false;
    }
    std::string why;
    if (!RouteInstance(output, request, id)) return false;
    const Outcome read = g_plugin->ReadTags(*id, tags);
    if (read.verdict != Verdict::kStored) {
        AnswerError(output, read.verdict == Verdict::kSkipped ? 404 : 503,
                    read.verdict == Verdict::kSkipped ? "no instance " + *id : read.reason);
        return false;
    }
    if (Plugin::Refused(*tags, kHarmonicMaxSide, &why)) {
        AnswerError(output, 422, why);
        return false;
    }
    if (g_plugin->settings().isolation.inProcess && g_plugin->Poisoned(*id)) {
        AnswerError(
            output, 422,
            "instance " + *id + ": its processing ended the server before; not tried again");
        return false;
    }
    const OrthancPluginErrorCode code = RestGetFile(*id, file);
    if (code != OrthancPluginErrorCode_Success) {
        AnswerError(output, code == OrthancPluginErrorCode_UnknownResource ? 404 : 503,
                    "cannot read the file: " + ErrorText(code));
        return false;
    }
    return true;
}

OrthancPluginErrorCode Detect(OrthancPluginRestOutput* output, const char*,
                              const OrthancPluginHttpRequest* request) {
    std::string id;
    json tags;
    OrthancBuffer file;
    if (!FetchForGetRoute(output, request, &id, &tags, &file))
        return OrthancPluginErrorCode_Success;
    const DeriveResult result = g_plugin->Detect(file.view(), id, tags);
    if (!result.ok) {
        LogError("instance " + id + " not examined: " + result.error);
        AnswerError(output, 422, result.error);
        return OrthancPluginErrorCode_Success;
    }
    Answer(output, json{{"ID", id}, {"Detection", result.report}});
    return OrthancPluginErrorCode_Success;
}

// A picture of an instance for the status page: its pixels or its spectrum.
OrthancPluginErrorCode Picture(OrthancPluginRestOutput* output,
                               const OrthancPluginHttpRequest* request, Job job) {
    std::string id;
    json tags;
    OrthancBuffer file;
    if (!FetchForGetRoute(output, request, &id, &tags, &file))
        return OrthancPluginErrorCode_Success;
    const DeriveResult result = g_plugin->Execute(job, DeriveRequest(), id, file.view());
    if (!result.ok) {
        AnswerError(output, 422, result.error);
        return OrthancPluginErrorCode_Success;
    }
    OrthancPluginAnswerBuffer(g_context, output, reinterpret_cast<const char*>(result.dicom.data()),
                              static_cast<uint32_t>(result.dicom.size()), "image/png");
    return OrthancPluginErrorCode_Success;
}

OrthancPluginErrorCode Preview(OrthancPluginRestOutput* output, const char*,
                               const OrthancPluginHttpRequest* request) {
    return Picture(output, request, Job::kPreview);
}

OrthancPluginErrorCode Spectrum(OrthancPluginRestOutput* output, const char*,
                                const OrthancPluginHttpRequest* request) {
    return Picture(output, request, Job::kSpectrum);
}

// The status page's files; the folder itself is its index (Orthanc drops a
// trailing slash, so "/quellmark/ui" and "/quellmark/ui/" both come here).
OrthancPluginErrorCode UiFileRoute(OrthancPluginRestOutput* output, const char*,
                                   const OrthancPluginHttpRequest* request) {
    if (request->method != OrthancPluginHttpMethod_Get) {
        OrthancPluginSendMethodNotAllowed(g_context, output, "GET");
        return OrthancPluginErrorCode_Success;
    }
    const std::string name = request->groupsCount == 0 ? "index.html" : request->groups[0];
    for (size_t i = 0; i < kUiFileCount; ++i)
        if (name == kUiFiles[i].name && name != "explorer.js") {
            OrthancPluginAnswerBuffer(g_context, output, kUiFiles[i].data,
                                      static_cast<uint32_t>(kUiFiles[i].size), kUiFiles[i].type);
            return OrthancPluginErrorCode_Success;
        }
    AnswerError(output, 404, "no such file");
    return OrthancPluginErrorCode_Success;
}

OrthancPluginErrorCode Status(OrthancPluginRestOutput* output, const char*,
                              const OrthancPluginHttpRequest* request) {
    if (request->method != OrthancPluginHttpMethod_Get) {
        OrthancPluginSendMethodNotAllowed(g_context, output, "GET");
        return OrthancPluginErrorCode_Success;
    }
    Answer(output, g_plugin->Status());
    return OrthancPluginErrorCode_Success;
}

void RefreshMetrics() {
    if (g_plugin) g_plugin->Metrics();
}

OrthancPluginErrorCode OnChange(OrthancPluginChangeType change, OrthancPluginResourceType,
                                const char* resourceId) {
    if (!g_plugin) return OrthancPluginErrorCode_Success;
    switch (change) {
        case OrthancPluginChangeType_OrthancStarted:
            g_plugin->Start();  // the REST API answers from now on
            break;
        case OrthancPluginChangeType_OrthancStopped: g_plugin->Stop(); break;
        case OrthancPluginChangeType_NewInstance: g_plugin->Arrived(resourceId); break;
        default: break;
    }
    return OrthancPluginErrorCode_Success;
}

}  // namespace
}  // namespace quellmark_orthanc

extern "C" {

ORTHANC_PLUGINS_API int32_t OrthancPluginInitialize(OrthancPluginContext* context) {
    using namespace quellmark_orthanc;
    g_context = context;
    if (!OrthancPluginCheckVersion(context)) {
        OrthancPluginLogError(
            context, "Quellmark: this Orthanc is older than the plugin SDK it was built with");
        return -1;
    }
    char* configuration = OrthancPluginGetConfiguration(context);
    if (!configuration) {
        LogError("cannot read Orthanc's configuration");
        return -1;
    }
    Settings settings;
    std::string error;
    const bool parsed = ParseSettings(configuration, &settings, &error, &Environment);
    OrthancPluginFreeString(context, configuration);
    if (!parsed) {
        LogError("configuration refused: " + error);
        return -1;
    }
    if (!settings.isolation.inProcess) {
        if (settings.isolation.program.empty()) settings.isolation.program = FindHelper();
        if (settings.isolation.program.empty() ||
            access(settings.isolation.program.c_str(), X_OK) != 0) {
            LogError(
                "configuration refused: no decoding helper " +
                (settings.isolation.program.empty()
                     ? std::string("(quellmark-orthanc-worker) beside the plugin or installed")
                     : settings.isolation.program) +
                "; install it, name it in Quellmark.WorkerProgram, or set Quellmark.InProcess");
            return -1;
        }
    }
    g_plugin = std::make_unique<Plugin>(settings);

    OrthancPluginSetDescription(context,
                                "Anti-scatter grid suppression: a filtered, derived copy of each "
                                "matching radiograph in which a grid is found, in the same study.");
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/instances/([^/]*)", OnDemand);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/instances/([^/]*)/detect", Detect);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/status", Status);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/instances/([^/]*)/preview.png",
                                            Preview);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/instances/([^/]*)/spectrum.png",
                                            Spectrum);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/ui", UiFileRoute);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/ui/([^/]*)", UiFileRoute);
    // Orthanc Explorer's plugin list links to the page; its instance page
    // gets the button.
    OrthancPluginSetRootUri(context, "/quellmark/ui/");
    for (size_t i = 0; i < kUiFileCount; ++i)
        if (std::string(kUiFiles[i].name) == "explorer.js")
            OrthancPluginExtendOrthancExplorer(context,
                                               reinterpret_cast<const char*>(kUiFiles[i].data));
    OrthancPluginRegisterOnChangeCallback(context, OnChange);
    OrthancPluginRegisterRefreshMetricsCallback(context, RefreshMetrics);
    std::string modalities;
    for (const std::string& m : settings.modalities)
        modalities += (modalities.empty() ? "" : ", ") + m;
    LogWarning(std::string("automatic filtering ") + (settings.automatic ? "on" : "off") + " for " +
               modalities + ", node " + settings.nodeName + ", decoding " +
               (settings.isolation.inProcess
                    ? "in process"
                    : "in helper processes (" + settings.isolation.program + ")"));
    return 0;
}

ORTHANC_PLUGINS_API void OrthancPluginFinalize() {
    using namespace quellmark_orthanc;
    if (g_plugin) g_plugin->Stop();
    g_plugin.reset();
}

ORTHANC_PLUGINS_API const char* OrthancPluginGetName() { return "quellmark"; }

ORTHANC_PLUGINS_API const char* OrthancPluginGetVersion() { return QUELLMARK_VERSION_STRING; }

}  // extern "C"
