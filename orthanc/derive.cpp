// One instance through the host layer's filter-one-image entry, as
// `quellmark filter` does for one DICOM file: read, the checks and the
// sequence and the verdict of FilterImage, write the derived instance. The
// instance never touches the disk: the host reads and writes DICOM in memory.

#include <string>
#include <vector>

#include "host/detect.h"
#include "host/imageio/dicom_io.h"
#include "host/filter_file.h"
#include "host/grid_method.h"
#include "host/imageio/image_io.h"
#include "host/report.h"
#include "host/sequence.h"
#include "plugin.h"

namespace quellmark_orthanc {

using nlohmann::json;
using namespace quellmark_host;

namespace {

// The host's JSON (ordered, as the tool writes it) as the plugin's.
json Plain(const Json& value) { return json::parse(value.dump()); }

bool ReadInstance(const std::string& dicom, DicomImage* image, std::string* error) {
    return ReadDicomMemory(reinterpret_cast<const unsigned char*>(dicom.data()), dicom.size(), "", *image,
                           *error);
}

}  // namespace

DeriveResult DeriveInstance(const std::string& dicom, const DeriveRequest& request) {
    DeriveResult result;
    std::string why;
    if (!CheckParameters(request.parameters, &why)) {
        result.error = why;
        return result;
    }
    // The image record as the host's DICOM reader makes it for the tool:
    // Bits Allocated as its depth, the source's attributes as its metadata.
    const auto source = std::make_shared<DicomImage>();
    if (!ReadInstance(dicom, source.get(), &result.error)) return result;
    const bool harmonic = request.parameters.method == "harmonic";
    result.report = json{{"width", source->width},
                         {"height", source->height},
                         {"bitsStored", source->bitsStored},
                         {"signed", source->isSigned},
                         {"photometric", source->monochrome1 ? "MONOCHROME1" : "MONOCHROME2"},
                         {"modality", source->modality},
                         {"transferSyntax", source->transferSyntax},
                         {"method", request.parameters.method}};
    if (!harmonic) {
        result.report["codes"] = request.parameters.codes;
        result.report["levels"] = request.parameters.levels;
        result.report["defectiveLines"] = !request.lines.empty();
    }
    Image image = ImageFromDicom(source);
    if (harmonic) {
        // As the tool's --method harmonic: refused, nothing found, or divided out.
        const HarmonicReport run = RunHarmonic(image);
        result.report["harmonic"] = Plain(HarmonicReportJson(run));
        if (!run.ok) {
            result.error = "instance: " + run.error;
            return result;
        }
        if (!run.found) {
            result.nothingToDo = true;
            result.error = "instance: no grid found by the harmonic method; nothing written";
            return result;
        }
        image.derivation = HarmonicDerivationText(run);
    } else {
        FilterRequest filter;
        filter.codes = request.parameters.codes;
        filter.levels = request.parameters.levels;
        filter.lines = request.lines;
        const FilterOutcome outcome = FilterImage(image, filter, "instance");
        if (outcome.ran) result.report["sequence"] = Plain(RunJson(outcome.run));
        if (outcome.verdict == FilterVerdict::kNothingToDo) {
            result.nothingToDo = true;
            result.error = outcome.message;
            return result;
        }
        if (outcome.verdict != FilterVerdict::kFiltered) {
            result.error = outcome.message;
            return result;
        }
    }
    DicomDerivation derivation;
    derivation.description = image.derivation;
    derivation.newSeries = request.newSeries;
    derivation.sopInstanceUid = request.sopInstanceUid;
    derivation.seriesInstanceUid = request.seriesInstanceUid;
    result.report["derivation"] = derivation.description;
    size_t clamped = 0;
    std::vector<unsigned char> out;
    if (!WriteDicomMemory(out, *source, image.pixels.data(), derivation, why, &clamped)) {
        result.error = "cannot write the derived instance: " + why;
        return result;
    }
    result.report["clampedPixels"] = clamped;
    result.dicom.assign(out.begin(), out.end());
    result.ok = true;
    return result;
}

DeriveResult DetectInstance(const std::string& dicom, const std::string& name) {
    DeriveResult result;
    const auto source = std::make_shared<DicomImage>();
    if (!ReadInstance(dicom, source.get(), &result.error)) return result;
    if (source->width < 4 || source->height < 4) {
        result.error = "image smaller than 4 x 4";
        return result;
    }
    result.report = Plain(DetectionsJson(name, source->width, source->height,
                                         DetectGrid(source->pixels, source->width, source->height)));
    Image image = ImageFromDicom(source);
    result.report["harmonic"] = Plain(HarmonicReportJson(DetectHarmonic(image)));
    result.ok = true;
    return result;
}

}  // namespace quellmark_orthanc
