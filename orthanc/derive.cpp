// One instance through the host layer's filter-one-image entry, as
// `quellmark filter` does for one DICOM file: read, the checks and the
// sequence and the verdict of FilterImage, write the derived instance. The
// instance never touches the disk: the host reads and writes DICOM in memory.

#include <string>
#include <string_view>
#include <vector>

#include "host/detect.h"
#include "host/filter_file.h"
#include "host/grid_method.h"
#include "host/imageio/dicom_io.h"
#include "host/imageio/image_io.h"
#include "host/method.h"
#include "host/report.h"
#include "host/sequence.h"
#include "plugin.h"

namespace quellmark_orthanc {

using nlohmann::json;
using namespace quellmark_host;

namespace {

// The host's JSON (ordered, as the tool writes it) as the plugin's.
json Plain(const Json& value) { return json::parse(value.dump()); }

// Hands the caller's bytes to the host's reader as a pointer and a length, so the file is not
// copied first. Both callers pass their own result.error here, which lets them return the result
// as it stands when the read fails.
bool ReadInstance(std::string_view dicom, DicomImage* image, std::string* error) {
    return ReadDicomMemory(reinterpret_cast<const unsigned char*>(dicom.data()), dicom.size(), "",
                           *image, *error);
}

}  // namespace

// A result leaves here in one of three states: ok with the file in dicom, nothingToDo with the
// reason in error, or neither flag and the failure in error. The report is filled step by step, so
// an early return still carries what was known by then.
DeriveResult DeriveInstance(std::string_view dicom, const DeriveRequest& request) {
    DeriveResult result;
    const FilterParameters& p = request.parameters;
    MethodRequest asked;
    asked.method = p.method;
    asked.codes = p.codes;
    asked.levelsGiven = p.levelsGiven;
    asked.levels = p.levels;
    asked.lines = request.lines;
    // Settled before the file is decoded, so a refused method or parameter costs no read.
    const MethodChoice choice = ChooseMethod(asked);
    if (!choice.ok) {
        result.error = choice.refusal;
        return result;
    }
    // The image record as the host's DICOM reader makes it for the tool:
    // Bits Allocated as its depth, the source's attributes as its metadata.
    const auto source = std::make_shared<DicomImage>();
    if (!ReadInstance(dicom, source.get(), &result.error)) return result;
    const bool sequence = choice.method == Method::kSequence;
    // Filled before the filter runs, so that instances left alone or failed are described too. Of
    // the listed lines only their presence is told, not the list.
    result.report = json{{"width", source->width},
                         {"height", source->height},
                         {"bitsStored", source->bitsStored},
                         {"signed", source->isSigned},
                         {"photometric", source->monochrome1 ? "MONOCHROME1" : "MONOCHROME2"},
                         {"modality", source->modality},
                         {"transferSyntax", source->transferSyntax},
                         {"method", MethodName(choice.method)},
                         {"defectiveLines", !request.lines.empty()}};
    if (sequence) {
        result.report["codes"] = choice.sequence.codes;
        result.report["levels"] = choice.sequence.levels;
    }
    // The source is shared, not given up: WriteDicomMemory below still needs it beside the
    // filtered pixels.
    Image image = ImageFromDicom(source);
    // As the tool runs it: the host's method entry (the sequence under the
    // host's lock, the grid method beside it).
    const MethodOutcome outcome = RunMethod(choice, image, "instance");
    result.report["outcome"] = Plain(OutcomeJson(outcome));
    // Set ahead of the verdict checks, because each return below should carry it and the copy rule
    // further down reads it.
    result.noGrid = outcome.grid == GridResult::kNoGrid;
    // Here error holds an explanation, not a failure. A caller has to look at nothingToDo before
    // it takes a false ok for a fault.
    if (outcome.verdict == FilterVerdict::kNothingToDo) {
        result.nothingToDo = true;
        result.error = outcome.message;
        return result;
    }
    if (outcome.verdict != FilterVerdict::kFiltered) {
        result.error = outcome.message;
        return result;
    }
    // The sequence without a grid changed the image by its other
    // corrections only: no copy unless every image is wanted. (The grid
    // method writes one without a grid only when it repaired listed lines.)
    if (sequence && result.noGrid && !request.copyWithoutGrid) {
        // The filtered pixels are dropped here. With no grid found, the sequence stops at this
        // point when copyWithoutGrid is false and goes on to write when it is true; the grid
        // method passes in either case.
        result.nothingToDo = true;
        result.error = "instance: no grid found; no derived copy";
        return result;
    }
    DicomDerivation derivation;
    derivation.description = image.derivation;
    derivation.newSeries = request.newSeries;
    // Both UIDs come from the request and none is made here, so running the same request again
    // names the same instance.
    derivation.sopInstanceUid = request.sopInstanceUid;
    derivation.seriesInstanceUid = request.seriesInstanceUid;
    // Without a new series the number and description stay at their defaults, even if the request
    // has values for them.
    if (request.newSeries) {
        derivation.seriesNumber = request.seriesNumber;
        derivation.seriesDescription = request.seriesDescription;
    }
    derivation.referenceSource = true;
    result.report["derivation"] = derivation.description;
    size_t clamped = 0;
    std::string why;
    // Written once, straight into the result that goes to Orthanc.
    if (!WriteDicomMemory(result.dicom, *source, image.pixels.data(), derivation, why, &clamped)) {
        result.error = "cannot write the derived instance: " + why;
        return result;
    }
    result.report["clampedPixels"] = clamped;
    // Set last, after the write succeeded, so ok implies a complete file in dicom.
    result.ok = true;
    return result;
}

// Only measures: the answer is the report, and dicom stays empty.
DeriveResult DetectInstance(std::string_view dicom, const std::string& name) {
    DeriveResult result;
    const auto source = std::make_shared<DicomImage>();
    if (!ReadInstance(dicom, source.get(), &result.error)) return result;
    // Both sides must reach the limit: 4 x 4 passes, 3 x 500 is refused.
    if (source->width < 4 || source->height < 4) {
        result.error = "image smaller than 4 x 4";
        return result;
    }
    result.report =
        Plain(DetectionsJson(name, source->width, source->height,
                             DetectGrid(source->pixels, source->width, source->height)));
    Image image = ImageFromDicom(source);
    // Added as one more key to the detections, which therefore must be a JSON object: indexing an
    // array by name would throw.
    result.report["harmonic"] = Plain(HarmonicReportJson(DetectHarmonic(image)));
    result.ok = true;
    return result;
}

namespace {

// The job's name on the wire. DecodeJob compares against this same function, so a new Job needs a
// case here and a place in DecodeJob's list; without the case it would travel as "derive".
const char* JobName(Job job) {
    switch (job) {
        case Job::kDetect: return "detect";
        case Job::kPreview: return "preview";
        case Job::kSpectrum: return "spectrum";
        case Job::kDerive: break;
    }
    return "derive";
}

bool Bad(std::string* error, const std::string& what) {
    *error = "malformed job: " + what;
    return false;
}

}  // namespace

// Makes the header that goes ahead of the file. The compact dump escapes line breaks inside
// strings, so the newline Helper::Run appends is the first in the stream and marks where the raw
// bytes begin; size says how many follow.
std::string EncodeJob(Job job, const DeriveRequest& request, const std::string& name,
                      size_t fileSize) {
    const FilterParameters& p = request.parameters;
    return json{{"job", JobName(job)},
                {"method", p.method},
                {"codes", p.codes},
                {"levelsGiven", p.levelsGiven},
                {"levels", p.levels},
                {"lines", request.lines},
                {"newSeries", request.newSeries},
                {"copyWithoutGrid", request.copyWithoutGrid},
                {"source", request.sourceSopInstanceUid},
                {"sopInstanceUid", request.sopInstanceUid},
                {"seriesInstanceUid", request.seriesInstanceUid},
                {"seriesNumber", request.seriesNumber},
                {"seriesDescription", request.seriesDescription},
                {"name", name},
                {"size", fileSize}}
        .dump();
}

// Reads back the keys EncodeJob writes, so the two must change together. A missing key or a wrong
// type throws and ends as a refusal. The request is assigned last and stays untouched on failure,
// while job and name may already be set.
bool DecodeJob(const std::string& line, Job* job, DeriveRequest* request, std::string* name,
               size_t* fileSize, std::string* error) {
    // With exceptions off, bad syntax gives a discarded value, which is no object either, so the
    // next test catches both broken text and valid JSON such as [1].
    const json in = json::parse(line, nullptr, false);
    if (!in.is_object()) return Bad(error, "not a JSON object");
    try {
        const std::string kind = in.at("job").get<std::string>();
        bool known = false;
        for (Job candidate : {Job::kDerive, Job::kDetect, Job::kPreview, Job::kSpectrum})
            if (kind == JobName(candidate)) {
                *job = candidate;
                known = true;
            }
        if (!known) return Bad(error, "unknown job " + kind);
        DeriveRequest r;
        r.parameters.method = in.at("method").get<std::string>();
        r.parameters.codes = in.at("codes").get<std::vector<long long>>();
        r.parameters.levelsGiven = in.at("levelsGiven").get<bool>();
        r.parameters.levels = in.at("levels").get<long long>();
        r.lines = in.at("lines").get<std::string>();
        r.newSeries = in.at("newSeries").get<bool>();
        r.copyWithoutGrid = in.at("copyWithoutGrid").get<bool>();
        r.sourceSopInstanceUid = in.at("source").get<std::string>();
        r.sopInstanceUid = in.at("sopInstanceUid").get<std::string>();
        r.seriesInstanceUid = in.at("seriesInstanceUid").get<std::string>();
        r.seriesNumber = in.at("seriesNumber").get<std::string>();
        r.seriesDescription = in.at("seriesDescription").get<std::string>();
        *name = in.at("name").get<std::string>();
        *fileSize = in.at("size").get<size_t>();
        *request = r;
    } catch (const json::exception& e) {
        return Bad(error, e.what());
    }
    return true;
}

// The file itself is not in the JSON, only its size. Invalid UTF-8 in a message is replaced, since
// a strict dump would throw and the answer would be lost.
std::string EncodeResult(const DeriveResult& result) {
    return json{{"ok", result.ok},         {"nothingToDo", result.nothingToDo},
                {"noGrid", result.noGrid}, {"error", result.error},
                {"report", result.report}, {"size", result.dicom.size()}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fills everything but dicom, which Helper::Run moves in once the bytes have arrived: with the
// newline at offset 200 and a size of 5000 it waits for 5201 bytes. Fields are written as they are
// read, so after a failure the result is half filled and must be discarded, as Helper::Run does.
bool DecodeResult(const std::string& line, DeriveResult* result, size_t* fileSize,
                  std::string* error) {
    const json in = json::parse(line, nullptr, false);
    if (!in.is_object()) return Bad(error, "the answer is not a JSON object");
    try {
        result->ok = in.at("ok").get<bool>();
        result->nothingToDo = in.at("nothingToDo").get<bool>();
        result->noGrid = in.at("noGrid").get<bool>();
        result->error = in.at("error").get<std::string>();
        result->report = in.at("report");
        *fileSize = in.at("size").get<size_t>();
    } catch (const json::exception& e) {
        return Bad(error, e.what());
    }
    return true;
}

}  // namespace quellmark_orthanc
