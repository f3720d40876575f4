// The filtering entry points of host/filter_file.h.
#include "host/filter_file.h"

#include <filesystem>
#include <utility>

#include "host/imageio/dicom_io.h"
#include "quellmark.h"

namespace quellmark_host {
namespace {

namespace fs = std::filesystem;

// Filters one image and turns what happened into a FilterOutcome. FilterImage and FilterPixels
// both refuse oversized images, run the sequence in place and pass its account to Judged for the
// verdict. FilterFile hands FilterImage as a callback to FilterFileWith, which checks the names,
// reads the input, calls the filter and writes the image only on kFiltered. The checks on the
// output name come before the read, so those refusals cost no decoding.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    // An output that does not exist cannot be the input, so existence is tested first. An error in
    // either call counts as "not the same file" instead of throwing.
    return fs::exists(b, error) && fs::equivalent(a, b, error);
}

FilterOutcome Refusal(FilterVerdict verdict, std::string message) {
    FilterOutcome outcome;
    outcome.verdict = verdict;
    outcome.message = std::move(message);
    return outcome;
}

// MONOCHROME1 mirrored within its stored range, for outputs that have no
// way to say that high values display dark.
void ShowAsDisplayed(Image& image, ImageFormat output) {
    // The cast below relies on this test: only for kDicom is the metadata taken to be a
    // DicomImage.
    if (image.format != ImageFormat::kDicom || !image.metadata) return;
    if (output != ImageFormat::kPng) return;
    const auto* dicom = static_cast<const DicomImage*>(image.metadata.get());
    if (!dicom->monochrome1 || dicom->isSigned) return;
    // The sum is widened to long long before the addition so that it cannot overflow an int. With
    // a stored range of 100 .. 1000, top is 1100: 100 becomes 1000 and 300 becomes 800. A filtered
    // value of 1010, outside that range, becomes 90.
    const long long top = static_cast<long long>(dicom->storedMin) + dicom->storedMax;
    for (int& v : image.pixels) v = SaturatePixel(top - v, image.bitDepth);
}

// The size refusal before a run, or an empty message.
std::string SizeRefusal(std::size_t width, std::size_t height, const std::string& name) {
    // Only the upper limit is tested here, and one side above it is enough. Images that are too
    // small go on to the run and are judged by its statuses.
    if (width <= kMaxFilterSide && height <= kMaxFilterSide) return {};
    return name + ": " + std::to_string(width) + " x " + std::to_string(height) +
           " is too large; the library takes 4 .. 3999 pixels in each direction";
}

// The verdict on a run's statuses.
FilterOutcome Judged(SequenceRun run, const std::string& name) {
    // The verdict starts as kFiltered, so a run that passes both tests below returns that with an
    // empty message.
    FilterOutcome outcome;
    outcome.ran = true;
    outcome.run = std::move(run);
    // The first error decides, even if another level filtered. The loop reads outcome.run because
    // run has been moved from.
    for (const LevelRun& lr : outcome.run.levels) {
        if (IsQuellmarkError(lr.status)) {
            outcome.verdict = FilterVerdict::kRefused;
            outcome.message = name + ": Quellmark level " + std::to_string(lr.level) + " " +
                              DescribeQuellmarkStatus(lr.status) + " (status " +
                              std::to_string(lr.status) + "); nothing written";
            return outcome;
        }
    }
    if (!outcome.run.filtered) {
        outcome.verdict = FilterVerdict::kNothingToDo;
        outcome.message =
            name +
            ": nothing to do (status -6 at every level: no notch and no attenuation); "
            "nothing written";
    }
    return outcome;
}

}  // namespace

bool CheckOutputName(const std::string& output, std::string* why) {
    const std::string extension = fs::path(output).extension().string();
    if (extension.empty() || FormatFromExtension(output) != ImageFormat::kUnknown) return true;
    *why = output + ": cannot write '" + extension +
           "' files; name the output .tif, .png, .dcm or .raw "
           "(or give no extension to keep the input's format)";
    return false;
}

FilterOutcome FilterImage(Image& image, const FilterRequest& request, const std::string& name) {
    std::string refusal = SizeRefusal(image.width, image.height, name);
    if (!refusal.empty()) return Refusal(FilterVerdict::kTooLarge, std::move(refusal));
    FilterOutcome outcome = Judged(RunSequence(image.pixels, image.width, image.height,
                                               request.lines, request.levels, request.codes),
                                   name);
    // The derivation is set only for a filtered image; after any other verdict it stays as it was.
    if (outcome.verdict == FilterVerdict::kFiltered)
        image.derivation =
            DicomDerivationText(request.codes, static_cast<std::size_t>(request.levels));
    return outcome;
}

FilterOutcome FilterPixels(int* pixels, std::size_t width, std::size_t height,
                           const FilterRequest& request, const std::string& name) {
    std::string refusal = SizeRefusal(width, height, name);
    if (!refusal.empty()) return Refusal(FilterVerdict::kTooLarge, std::move(refusal));
    return Judged(RunSequence(pixels, width, height, request.lines, request.levels, request.codes),
                  name);
}

FileVerdict FilterFileWith(const std::string& input, const std::string& output,
                           const FileOptions& options, Image* description,
                           const std::function<FileVerdict(Image&)>& filter) {
    // Tested before the overwrite option is looked at, so that overwrite cannot permit replacing
    // the input.
    if (SameFile(input, output)) {
        return {FilterVerdict::kSameFile,
                input + ": output is the input itself; the input is never overwritten"};
    }
    std::string why;
    if (!CheckOutputName(output, &why)) return {FilterVerdict::kRefused, why};
    std::error_code error;
    // WriteImage gets the overwrite flag again, as a file can appear under this name while the
    // filter runs.
    if (!options.overwrite && fs::exists(output, error)) {
        return {FilterVerdict::kOutputExists, output + ": output exists"};
    }
    Image image;
    try {
        image = ReadImage(input, options.raw);
    } catch (const ImageError& e) {
        return {FilterVerdict::kReadFailed, e.what()};
    }
    // The filter runs outside both try blocks, so whatever it throws reaches the caller.
    FileVerdict verdict = filter(image);
    if (verdict.verdict == FilterVerdict::kFiltered) {
        image.newSeries = options.newSeries;
        const ImageFormat format = FormatFromExtension(output);
        if (!options.storedValues) ShowAsDisplayed(image, format);
        try {
            WriteImage(image, output, format, options.overwrite);
        } catch (const ImageError& e) {
            verdict = {FilterVerdict::kWriteFailed, e.what()};
        }
    }
    if (description != nullptr) {
        // Assigning a new vector gives the memory back, where clear() would keep the capacity.
        // Width and height stay, so they no longer match the pixel count. The early returns above
        // leave description untouched.
        image.pixels = std::vector<int>();
        *description = std::move(image);
    }
    return verdict;
}

FilterOutcome FilterFile(const std::string& input, const std::string& output,
                         const FilterRequest& request, const FileOptions& options,
                         Image* description) {
    FilterOutcome outcome;
    FileVerdict verdict = FilterFileWith(input, output, options, description, [&](Image& image) {
        outcome = FilterImage(image, request, input);
        return FileVerdict{outcome.verdict, outcome.message};
    });
    // The shell's verdict replaces FilterImage's: it may be kWriteFailed, or an early refusal for
    // which the callback never ran and outcome still holds its default kFiltered. ran and run are
    // kept.
    outcome.verdict = verdict.verdict;
    outcome.message = std::move(verdict.message);
    return outcome;
}

}  // namespace quellmark_host
