// One instance through the host layer, as `quellmark filter` does for one
// DICOM file: read, check the size the library takes, run one sequence,
// refuse a call the library calls wrong, write the derived instance. The
// host's DICOM functions work on files, so the bytes pass through two files
// in the plugin's private scratch folder, removed before returning.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/dicom_io.h"
#include "host/sequence.h"
#include "plugin.h"

namespace quellmark_orthanc {

using nlohmann::json;
using namespace quellmark_host;

namespace {

namespace fs = std::filesystem;

// Removes its file however the derivation ends.
class ScratchFile {
public:
    ScratchFile(const std::string& folder, const char* kind) {
        static std::atomic<unsigned long long> counter{0};
        path_ = (fs::path(folder) / (std::string(kind) + "-" + std::to_string(++counter) + ".dcm")).string();
    }
    ~ScratchFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

bool ReadBytes(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *bytes = buffer.str();
    return true;
}

json PeakJson(const PeakSummary& peak) {
    if (!peak.found) return json{{"found", false}};
    json out{{"found", true}, {"x", peak.x}, {"y", peak.y}, {"period", peak.period},
             {"orientation", peak.orientation}, {"description", DescribePeak(peak)}};
    if (!peak.correctedLines.empty()) out["correctedLines"] = peak.correctedLines;
    return out;
}

json RunJson(const SequenceRun& run) {
    json levels = json::array();
    for (const LevelRun& lr : run.levels) {
        json level{{"level", lr.level},      {"width", lr.width},
                   {"height", lr.height},    {"code", lr.code},
                   {"status", lr.status},    {"result", DescribeQuellmarkStatus(lr.status)},
                   {"seconds", lr.seconds},  {"notch", lr.notch},
                   {"peak", PeakJson(lr.peak)}};
        if (lr.notch == "detected") {
            level["detectionMethod"] = lr.method;
            level["detectionMethodName"] = DetectionMethodName(lr.method);
        }
        levels.push_back(level);
    }
    json out{{"filterBegin", {{"status", run.beginStatus}, {"result", DescribeBeginStatus(run.beginStatus)},
                              {"seconds", run.beginSeconds}}},
             {"levels", levels},
             {"filterEnd", {{"status", run.endStatus}, {"result", DescribeEndStatus(run.endStatus)},
                            {"seconds", run.endSeconds}}},
             {"filtered", run.filtered},
             {"text", DescribeRun(run, "")}};
    if (run.linesGiven) out["finePeak"] = PeakJson(run.finePeak);
    return out;
}

}  // namespace

DeriveResult DeriveInstance(const std::string& dicom, const DeriveRequest& request,
                            const std::string& scratchFolder) {
    DeriveResult result;
    std::string why;
    if (!CheckParameters(request.parameters, &why)) {
        result.error = why;
        return result;
    }
    const ScratchFile input(scratchFolder, "source");
    if (!WriteBytes(input.path(), dicom)) {
        result.error = "cannot write to the scratch folder " + scratchFolder;
        return result;
    }
    DicomImage image;
    if (!ReadDicom(input.path(), image, why)) {
        // The reader names its own input; the path here means nothing outside.
        const size_t at = why.find(input.path());
        if (at != std::string::npos) why.replace(at, input.path().size(), "instance");
        result.error = why;
        return result;
    }
    result.report = json{{"width", image.width},
                         {"height", image.height},
                         {"bitsStored", image.bitsStored},
                         {"signed", image.isSigned},
                         {"photometric", image.monochrome1 ? "MONOCHROME1" : "MONOCHROME2"},
                         {"modality", image.modality},
                         {"transferSyntax", image.transferSyntax},
                         {"method", request.parameters.method},
                         {"codes", request.parameters.codes},
                         {"levels", request.parameters.levels},
                         {"defectiveLines", !request.lines.empty()}};
    if (image.width < 4 || image.height < 4 || image.width > 3999 || image.height > 3999) {
        result.error = std::to_string(image.width) + " x " + std::to_string(image.height) +
                       " is outside the 4 .. 3999 pixels per direction the library takes";
        return result;
    }
    const SequenceRun run = RunSequence(image.pixels, image.width, image.height, request.lines,
                                        request.parameters.levels, request.parameters.codes);
    result.report["sequence"] = RunJson(run);
    for (const LevelRun& lr : run.levels)
        if (IsQuellmarkError(lr.status)) {
            result.error = "Quellmark level " + std::to_string(lr.level) + " " +
                           DescribeQuellmarkStatus(lr.status) + " (status " + std::to_string(lr.status) + ")";
            return result;
        }
    if (!request.write) {
        result.ok = true;
        return result;
    }
    if (!run.filtered) {
        result.nothingToDo = true;
        result.error = "nothing to do (status -6 at every level: no notch and no attenuation)";
        return result;
    }
    DicomDerivation derivation;
    derivation.description =
        DicomDerivationText(request.parameters.codes, static_cast<size_t>(request.parameters.levels));
    derivation.newSeries = request.newSeries;
    derivation.sopInstanceUid = request.sopInstanceUid;
    derivation.seriesInstanceUid = request.seriesInstanceUid;
    result.report["derivation"] = derivation.description;
    const ScratchFile output(scratchFolder, "derived");
    size_t clamped = 0;
    if (!WriteDicom(output.path(), image, image.pixels.data(), derivation, why, &clamped)) {
        result.error = "cannot write the derived instance: " + why;
        return result;
    }
    result.report["clampedPixels"] = clamped;
    if (!ReadBytes(output.path(), &result.dicom)) {
        result.error = "cannot read the derived instance back from " + scratchFolder;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace quellmark_orthanc
