// Filtering one image, the same way for every front end: the checks before
// the library is called, the sequence, the verdict on its statuses and, for
// files, the derived output written atomically (a temporary file renamed into
// place). The tool, the Python package and the server plugin call these
// instead of each re-deriving them. Messages are one line, naming the input.
#ifndef QUELLMARK_HOST_FILTER_FILE_H
#define QUELLMARK_HOST_FILTER_FILE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/host_limits.h"
#include "host/imageio/image_io.h"
#include "host/sequence.h"

namespace quellmark_host {

// What to do with an image: one code per pyramid level, or one for all;
// levels >= 1 (1: the image itself); the defective-line list text (empty: no
// list). The caller has checked that codes holds 1 or `levels` codes.
struct FilterRequest {
    std::vector<int> codes{411};
    int levels = 1;
    std::string lines;
};

enum class FilterVerdict {
    kFiltered,      // at least one call filtered; the result is the image
    kNothingToDo,   // -6 at every level: nothing to write
    kTooLarge,      // above the library's 3999 pixels in a direction
    kRefused,       // a Quellmark call refused the image (a negative status other than -6)
    kSameFile,      // the output is the input itself
    kOutputExists,  // the output exists and overwriting was not asked for
    kReadFailed,
    kWriteFailed,
};

struct FilterOutcome {
    FilterVerdict verdict = FilterVerdict::kFiltered;
    std::string message;  // empty for kFiltered
    bool ran = false;     // the sequence ran: `run` holds its account
    SequenceRun run;
};

// In memory: runs the sequence on image.pixels in place (they are what the
// library left; the result when the verdict is kFiltered) and sets the
// derivation text for formats that record it. `name` names the image in
// messages.
FilterOutcome FilterImage(Image& image, const FilterRequest& request, const std::string& name);

// The same on pixels the caller owns (width x height, row-major), without
// the derivation text; kTooLarge before any call for a side above the limit.
FilterOutcome FilterPixels(int* pixels, std::size_t width, std::size_t height,
                           const FilterRequest& request, const std::string& name);

struct FileOptions {
    const RawGeometry* raw = nullptr;  // headerless input of this geometry
    bool overwrite = false;            // replace an existing output
    bool newSeries = false;            // DICOM output: a new Series Instance UID too
    // A MONOCHROME1 DICOM (high values display dark) written as PNG is
    // inverted within its stored range so that it looks as displayed (TIFF
    // says min-is-white instead); true keeps the stored values.
    bool storedValues = false;
};

// Whether an output name can be written: its extension names a format this
// build writes, or it has none (the input's format is kept). False, with
// the reason, for "x.jpg" and the like.
bool CheckOutputName(const std::string& output, std::string* why);

// One file: refuses an output that is the input, one whose extension names
// no format it writes, or (without overwrite) one that exists, reads any supported input, filters
// it and writes the result in the format the output's extension names, else the input's. `image`
// receives the input's description (size, depth, format) when it was read; its pixels are released.
FilterOutcome FilterFile(const std::string& input, const std::string& output,
                         const FilterRequest& request, const FileOptions& options, Image* image);

// The file shell every method shares, as FilterFile describes it: `filter`
// changes the image in place and returns its verdict; the image is written
// only for kFiltered, and a failed write turns that into kWriteFailed.
struct FileVerdict {
    FilterVerdict verdict = FilterVerdict::kFiltered;
    std::string message;  // empty for kFiltered
};
FileVerdict FilterFileWith(const std::string& input, const std::string& output,
                           const FileOptions& options, Image* image,
                           const std::function<FileVerdict(Image&)>& filter);

}  // namespace quellmark_host

#endif
