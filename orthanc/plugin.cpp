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

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

void LogInfo(const std::string& text) { OrthancPluginLogInfo(g_context, ("Quellmark: " + text).c_str()); }
void LogWarning(const std::string& text) { OrthancPluginLogWarning(g_context, ("Quellmark: " + text).c_str()); }
void LogError(const std::string& text) { OrthancPluginLogError(g_context, ("Quellmark: " + text).c_str()); }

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

OrthancPluginErrorCode RestPost(const std::string& uri, const std::string& content, std::string* body) {
    OrthancPluginMemoryBuffer buffer{};
    const OrthancPluginErrorCode code =
        OrthancPluginRestApiPost(g_context, &buffer, uri.c_str(), content.data(),
                                 static_cast<uint32_t>(content.size()));
    if (code == OrthancPluginErrorCode_Success) {
        body->assign(static_cast<const char*>(buffer.data), buffer.size);
        OrthancPluginFreeMemoryBuffer(g_context, &buffer);
    }
    return code;
}

std::string ErrorText(OrthancPluginErrorCode code) {
    const char* text = OrthancPluginGetErrorDescription(g_context, code);
    return std::string(text ? text : "Orthanc error") + " (" + std::to_string(static_cast<int>(code)) + ")";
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
    kTransient,  // Orthanc or the database did not answer; try again later
    kElsewhere,  // another node claimed it
};

struct Outcome {
    Verdict verdict = Verdict::kSkipped;
    std::string reason;   // for kSkipped, kFailed, kTransient
    std::string derived;  // the derived instance's ID
    std::string status;   // Orthanc's answer to the upload: Success, AlreadyStored
    json report;
    // kTransient because the claims database is away: nothing about the
    // instance, so it is retried for as long as that lasts, never given up.
    bool databaseAway = false;
};

class Plugin {
public:
    explicit Plugin(const Settings& settings) : settings_(settings) {}

    const Settings& settings() const { return settings_; }

    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (worker_.joinable() || stop_) return;
        worker_ = std::thread([this] { Run(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // A new instance was stored. Before the cursor is known (the first
    // moments after a very first start) its ID is kept, so that an instance
    // logged before the worker read the log's end is not passed over.
    void Arrived(const char* id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
            if (!cursorKnown_ && id && IsOrthancId(id) && early_.size() < kMaxQueued) early_.push_back(id);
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

    // Whether the instance is one of ours: its Derivation Description, read
    // whole (the tags listing shortens long values), carries our mark.
    bool IsOurs(const std::string& id, bool* ours, std::string* reason) {
        std::string value;
        const OrthancPluginErrorCode code = RestGet("/instances/" + id + "/content/0008-2111", &value);
        if (code == OrthancPluginErrorCode_UnknownResource || code == OrthancPluginErrorCode_InexistentTag) {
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
        if (!settings_.stationNames.empty() && !listed(settings_.stationNames, Tag(tags, "StationName"))) {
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
        const long rows = std::atol(Tag(tags, "Rows").c_str()), columns = std::atol(Tag(tags, "Columns").c_str());
        if (rows > limit || columns > limit) {
            *why = std::to_string(columns) + " x " + std::to_string(rows) + " is too large; the method takes at most " +
                   std::to_string(limit) + " pixels per direction";
            return true;
        }
        return false;
    }

    // The detections on the file, nothing written.
    DeriveResult Detect(const std::string& file, const std::string& id) {
        std::lock_guard<std::mutex> lock(sequenceMutex_);
        return DetectInstance(file, id);
    }

    // Filters one source and stores the derived instance: the part the
    // worker and the on-demand route share.
    Outcome Derive(const std::string& id, const json& tags, const FilterParameters& parameters) {
        Outcome out;
        auto fail = [&out](const std::string& reason) {
            out.verdict = Verdict::kFailed;
            out.reason = reason;
            return out;
        };
        std::string refusal;
        if (Refused(tags, parameters.method == "harmonic" ? kHarmonicMaxSide : kSequenceMaxSide, &refusal))
            return fail(refusal);

        std::string file;
        const OrthancPluginErrorCode code = RestGet("/instances/" + id + "/file", &file);
        if (code == OrthancPluginErrorCode_UnknownResource) {
            out.reason = "no such instance";
            return out;
        }
        if (code != OrthancPluginErrorCode_Success) {
            out.verdict = Verdict::kTransient;
            out.reason = "cannot read the file: " + ErrorText(code);
            return out;
        }
        DeriveRequest request;
        request.parameters = parameters;
        const auto lines = settings_.defectiveLines.find(Tag(tags, "DeviceSerialNumber"));
        if (lines != settings_.defectiveLines.end()) request.lines = lines->second;
        request.newSeries = settings_.newSeries;
        std::string codes;
        for (int c : parameters.codes) codes += std::to_string(c) + ",";
        const std::string levels = std::to_string(parameters.levels);
        request.sopInstanceUid = DerivedUid({"quellmark instance", Tag(tags, "SOPInstanceUID"), parameters.method,
                                             codes, levels, request.lines});
        request.seriesInstanceUid =
            DerivedUid({"quellmark series", Tag(tags, "SeriesInstanceUID"), parameters.method, codes, levels});
        DeriveResult derived;
        {
            std::lock_guard<std::mutex> lock(sequenceMutex_);
            derived = DeriveInstance(file, request);
        }
        out.report = derived.report;
        if (derived.nothingToDo) {
            out.reason = derived.error;
            return out;
        }
        if (!derived.ok) return fail(derived.error);

        std::string answer;
        const OrthancPluginErrorCode stored = RestPost("/instances", derived.dicom, &answer);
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
        out.status = reply.value("Status", "");
        return out;
    }

    void Count(const std::string& id, const Outcome& outcome, bool onDemand) {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (outcome.verdict) {
            case Verdict::kStored:
                ++done_;
                break;
            case Verdict::kSkipped:
                ++skipped_;
                break;
            case Verdict::kFailed:
                ++failed_;
                lastErrors_.push_back(json{{"instance", id}, {"reason", outcome.reason}, {"time", Now()},
                                           {"onDemand", onDemand}});
                if (lastErrors_.size() > kKeptErrors) lastErrors_.pop_front();
                break;
            case Verdict::kElsewhere:
                ++elsewhere_;
                break;
            case Verdict::kTransient:
                break;
        }
    }

    json Status() {
        std::lock_guard<std::mutex> lock(mutex_);
        json errors = json::array();
        for (const json& e : lastErrors_) errors.push_back(e);
        return json{{"node", settings_.nodeName},
                    {"automatic", settings_.automatic},
                    {"claims", settings_.claims.enabled ? "postgresql" : "none"},
                    {"queue", queue_.size()},
                    {"queuePeak", peak_},
                    {"done", done_},
                    {"failed", failed_},
                    {"skipped", skipped_},
                    {"claimedElsewhere", elsewhere_},
                    {"cursor", cursor_},
                    {"lastErrors", errors}};
    }

private:
    struct Task {
        int64_t seq = 0;  // in the changes log; 0 for a claim taken over
        std::string id;
        int attempts = 0;
    };

    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    // Sleeps for the poll interval, or until woken or stopped.
    void Idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(settings_.pollSeconds),
                       [this] { return stop_ || woken_; });
        woken_ = false;
    }

    void SaveCursor(int64_t cursor) {
        const std::string value = std::to_string(cursor);
        const OrthancPluginErrorCode code = OrthancPluginSetGlobalProperty(g_context, kCursorProperty, value.c_str());
        if (code != OrthancPluginErrorCode_Success) LogWarning("cannot save the cursor: " + ErrorText(code));
        std::lock_guard<std::mutex> lock(mutex_);
        cursor_ = cursor;
    }

    // The cursor saved by the last run; on the very first start, the end of
    // the log (an existing archive is not filtered retroactively).
    bool LoadCursor() {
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
            LogWarning("saved cursor '" + text + "' is not a number; starting at the end of the log");
        }
        std::string body;
        const OrthancPluginErrorCode code = RestGet("/changes?last", &body);
        if (code != OrthancPluginErrorCode_Success) {
            LogWarning("cannot read the changes log: " + ErrorText(code));
            return false;
        }
        const json last = json::parse(body, nullptr, false);
        const int64_t end = last.is_object() && last.contains("Last") && last["Last"].is_number_integer()
                                ? last["Last"].get<int64_t>() : 0;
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

    // Under mutex_. An instance already waiting is not queued twice (one
    // that arrived early is also in the log; an abandoned claim may be too).
    void Enqueue(const Task& task) {
        if (!queued_.insert(task.id).second) return;
        queue_.push_back(task);
        peak_ = std::max(peak_, queue_.size());
    }

    // Appends the new instances logged since the last read to the queue.
    void ReadChanges() {
        for (;;) {
            int64_t since;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.size() >= kMaxQueued) return;
                since = fetched_;
            }
            std::string body;
            const OrthancPluginErrorCode code =
                RestGet("/changes?since=" + std::to_string(since) + "&limit=1000", &body);
            if (code != OrthancPluginErrorCode_Success) {
                LogWarning("cannot read the changes log: " + ErrorText(code));
                return;
            }
            const json changes = json::parse(body, nullptr, false);
            if (!changes.is_object() || !changes.contains("Changes") || !changes["Changes"].is_array()) return;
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
            if (changes.value("Done", true) || last == since) return;
        }
    }

    // Claims abandoned by a dead node (or by this one before a crash).
    void ReadAbandoned() {
        std::vector<std::string> abandoned;
        std::string error;
        if (!claims_.Abandoned(&abandoned, &error)) {
            ReportTransient(error);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& id : abandoned)
            if (IsOrthancId(id)) Enqueue(Task{0, id, 0});
    }

    // Logs a passing failure once, not at every poll while it lasts.
    void ReportTransient(const std::string& reason) {
        if (reason != lastTransient_) LogWarning(reason + "; will try again");
        lastTransient_ = reason;
    }

    Outcome Process(const std::string& id) {
        json tags;
        Outcome out = ReadTags(id, &tags);
        if (out.verdict != Verdict::kStored) return out;
        std::string why;
        if (!Wanted(tags, &why)) return Outcome{Verdict::kSkipped, why, "", "", json()};
        bool ours = false;
        if (!IsOurs(id, &ours, &why)) return Outcome{Verdict::kTransient, why, "", "", json()};
        if (ours) return Outcome{Verdict::kSkipped, "a derived instance of ours", "", "", json()};
        if (claimsOpen_) {
            const ClaimStore::Outcome claim = claims_.Claim(id, &why);
            if (claim == ClaimStore::Outcome::kError) {
                Outcome away{Verdict::kTransient, why, "", "", json()};
                away.databaseAway = true;
                return away;
            }
            if (claim == ClaimStore::Outcome::kTaken)
                return Outcome{Verdict::kElsewhere, "claimed by another node", "", "", json()};
        }
        out = Derive(id, tags, settings_.filter);
        if (claimsOpen_ && out.verdict != Verdict::kTransient) {
            const bool ok = out.verdict == Verdict::kStored;
            if (!claims_.Finish(id, out.verdict == Verdict::kFailed ? "failed" : "done",
                                ok ? out.derived : out.reason, &why))
                LogWarning(why + " (instance " + id + "; it will be looked at again)");
        }
        return out;
    }

    bool OpenClaims() {
        if (!settings_.claims.enabled || claimsOpen_) return true;
        std::string error;
        if (!claims_.Open(settings_.claims, settings_.nodeName, &error)) {
            ReportTransient(error);
            return false;
        }
        LogWarning("claims in PostgreSQL at " + settings_.claims.host + ":" +
                   std::to_string(settings_.claims.port) + ", database " + settings_.claims.database +
                   ", as node " + settings_.nodeName);
        claimsOpen_ = true;
        return true;
    }

    void Run() {
        while (!Stopping() && !LoadCursor()) Idle();
        while (!Stopping()) {
            ReadChanges();
            if (!settings_.automatic) {
                Idle();
                continue;
            }
            if (!OpenClaims()) {
                Idle();
                continue;
            }
            bool empty;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                empty = queue_.empty();
            }
            if (empty && claimsOpen_) ReadAbandoned();
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                empty = queue_.empty();
                if (!empty) task = queue_.front();
            }
            if (empty) {
                // Nothing pending up to what has been read: the cursor may
                // pass changes that were no new instances.
                int64_t fetched, cursor;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    fetched = fetched_;
                    cursor = cursor_;
                }
                if (fetched > cursor) SaveCursor(fetched);
                Idle();
                continue;
            }
            Outcome outcome = Process(task.id);
            if (outcome.verdict == Verdict::kTransient) {
                if (Stopping()) break;  // the server is going down: leave it queued
                ReportTransient("instance " + task.id + ": " + outcome.reason);
                int attempts;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    attempts = outcome.databaseAway ? 0 : ++queue_.front().attempts;
                }
                if (attempts < kMaxAttempts) {
                    Idle();
                    continue;
                }
                outcome.verdict = Verdict::kFailed;
                outcome.reason += " (gave up after " + std::to_string(kMaxAttempts) + " attempts)";
            }
            lastTransient_.clear();
            Count(task.id, outcome, false);
            if (outcome.verdict == Verdict::kFailed)
                LogError("instance " + task.id + " not filtered: " + outcome.reason);
            else if (outcome.verdict == Verdict::kStored)
                LogInfo("instance " + task.id + " filtered into " + outcome.derived +
                        (outcome.status == "AlreadyStored" ? " (already stored)" : ""));
            else
                LogInfo("instance " + task.id + " not filtered here: " + outcome.reason);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queued_.erase(queue_.front().id);
                queue_.pop_front();
            }
            if (task.seq > 0) SaveCursor(task.seq);
        }
    }

    const Settings settings_;
    std::mutex sequenceMutex_;  // around whole library sequences

    std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool stop_ = false;
    bool woken_ = false;
    std::thread worker_;
    std::deque<Task> queue_;
    std::unordered_set<std::string> queued_;  // the IDs in queue_
    std::vector<std::string> early_;          // arrived before the cursor was known
    bool cursorKnown_ = false;
    size_t peak_ = 0;
    int64_t cursor_ = 0;   // saved: every new instance up to here is dealt with
    int64_t fetched_ = 0;  // read from the log up to here
    unsigned long long done_ = 0, failed_ = 0, skipped_ = 0, elsewhere_ = 0;
    std::deque<json> lastErrors_;

    // Worker thread only.
    ClaimStore claims_;
    bool claimsOpen_ = false;
    std::string lastTransient_;
};

std::unique_ptr<Plugin> g_plugin;

void Answer(OrthancPluginRestOutput* output, const json& body) {
    const std::string text = body.dump(2);
    OrthancPluginAnswerBuffer(g_context, output, text.data(), static_cast<uint32_t>(text.size()),
                              "application/json");
}

void AnswerError(OrthancPluginRestOutput* output, uint16_t status, const std::string& message) {
    const std::string text = json{{"error", message}}.dump(2);
    OrthancPluginSendHttpStatus(g_context, output, status, text.data(), static_cast<uint32_t>(text.size()));
}

// The instance named in the URI, checked; false with the answer sent.
bool RouteInstance(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest* request, std::string* id) {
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
        AnswerError(output, 409, "instance " + id + " is a derived instance of quellmark; filter its source");
        return OrthancPluginErrorCode_Success;
    }
    outcome = g_plugin->Derive(id, tags, parameters);
    g_plugin->Count(id, outcome, true);
    switch (outcome.verdict) {
        case Verdict::kStored:
            LogInfo("instance " + id + " filtered on demand into " + outcome.derived);
            Answer(output, json{{"ID", outcome.derived}, {"Status", outcome.status}, {"Source", id},
                                {"Report", outcome.report}});
            break;
        case Verdict::kFailed:
            LogError("instance " + id + " not filtered on demand: " + outcome.reason);
            AnswerError(output, 422, outcome.reason);
            break;
        case Verdict::kSkipped:
            AnswerError(output, outcome.reason == "no such instance" ? 404 : 422, outcome.reason);
            break;
        case Verdict::kTransient:
        case Verdict::kElsewhere:
            AnswerError(output, 503, outcome.reason);
            break;
    }
    return OrthancPluginErrorCode_Success;
}

OrthancPluginErrorCode Detect(OrthancPluginRestOutput* output, const char*, const OrthancPluginHttpRequest* request) {
    if (request->method != OrthancPluginHttpMethod_Get) {
        OrthancPluginSendMethodNotAllowed(g_context, output, "GET");
        return OrthancPluginErrorCode_Success;
    }
    std::string id, why;
    if (!RouteInstance(output, request, &id)) return OrthancPluginErrorCode_Success;
    json tags;
    const Outcome read = g_plugin->ReadTags(id, &tags);
    if (read.verdict != Verdict::kStored) {
        AnswerError(output, read.verdict == Verdict::kSkipped ? 404 : 503,
                    read.verdict == Verdict::kSkipped ? "no instance " + id : read.reason);
        return OrthancPluginErrorCode_Success;
    }
    if (Plugin::Refused(tags, kHarmonicMaxSide, &why)) {
        AnswerError(output, 422, why);
        return OrthancPluginErrorCode_Success;
    }
    std::string file;
    const OrthancPluginErrorCode code = RestGet("/instances/" + id + "/file", &file);
    if (code != OrthancPluginErrorCode_Success) {
        AnswerError(output, code == OrthancPluginErrorCode_UnknownResource ? 404 : 503,
                    "cannot read the file: " + ErrorText(code));
        return OrthancPluginErrorCode_Success;
    }
    const DeriveResult result = g_plugin->Detect(file, id);
    if (!result.ok) {
        AnswerError(output, 422, result.error);
        return OrthancPluginErrorCode_Success;
    }
    Answer(output, json{{"ID", id}, {"Detection", result.report}});
    return OrthancPluginErrorCode_Success;
}

OrthancPluginErrorCode Status(OrthancPluginRestOutput* output, const char*, const OrthancPluginHttpRequest* request) {
    if (request->method != OrthancPluginHttpMethod_Get) {
        OrthancPluginSendMethodNotAllowed(g_context, output, "GET");
        return OrthancPluginErrorCode_Success;
    }
    Answer(output, g_plugin->Status());
    return OrthancPluginErrorCode_Success;
}

OrthancPluginErrorCode OnChange(OrthancPluginChangeType change, OrthancPluginResourceType,
                                const char* resourceId) {
    if (!g_plugin) return OrthancPluginErrorCode_Success;
    switch (change) {
        case OrthancPluginChangeType_OrthancStarted:
            g_plugin->Start();  // the REST API answers from now on
            break;
        case OrthancPluginChangeType_OrthancStopped:
            g_plugin->Stop();
            break;
        case OrthancPluginChangeType_NewInstance:
            g_plugin->Arrived(resourceId);
            break;
        default:
            break;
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
        OrthancPluginLogError(context, "Quellmark: this Orthanc is older than the plugin SDK it was built with");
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
    g_plugin = std::make_unique<Plugin>(settings);

    OrthancPluginSetDescription(context, "Anti-scatter grid suppression: a filtered, derived copy of every "
                                         "matching radiograph, in the same study.");
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/instances/([^/]*)", OnDemand);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/instances/([^/]*)/detect", Detect);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quellmark/status", Status);
    OrthancPluginRegisterOnChangeCallback(context, OnChange);
    std::string modalities;
    for (const std::string& m : settings.modalities) modalities += (modalities.empty() ? "" : ", ") + m;
    LogWarning(std::string("automatic filtering ") + (settings.automatic ? "on" : "off") + " for " + modalities +
               ", node " + settings.nodeName);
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
