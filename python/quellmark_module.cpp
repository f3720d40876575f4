// quellmark._quellmark: the compiled half of the Python package. It converts
// numpy arrays to and from the library's int pixels and hands everything else
// to the host layer, so Python filters exactly as the tool does, with the
// library's sequence or the host's harmonic method. The pure
// Python half (quellmark/__init__.py) checks the friendlier arguments, turns
// the run records below into report objects and raises on failed runs.
//
// Threads: the library's sequence state is process-wide, FFTW's planner is
// not reentrant and the host's file readers keep process-wide error text, so
// every piece of work here holds one lock from start to end (a whole
// sequence, never single calls). The GIL is released while it works, and
// taken back only to build the results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "host/detect.h"
#include "host/imageio/dicom_io.h"
#include "host/filter_file.h"
#include "host/grid_method.h"
#include "host/host_limits.h"
#include "host/imageio/image_io.h"
#include "host/report.h"
#include "host/sequence.h"
#include "quellmark.h"
#include "quellmark_version.h"

namespace py = pybind11;
using namespace quellmark_host;

namespace {

// The library takes 4 .. 3999 pixels in each direction.
constexpr py::ssize_t kMinSide = static_cast<py::ssize_t>(kMinFilterSide);
constexpr py::ssize_t kMaxSide = static_cast<py::ssize_t>(kMaxFilterSide);
// The harmonic method takes up to 8192 pixels in each direction.
constexpr py::ssize_t kMaxHarmonicSide = static_cast<py::ssize_t>(kMaxGridMethodSide);
// Pyramid levels below full resolution, as the tool's --levels 1 .. 12.
constexpr int kMaxLevelsBelow = 11;

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

const char* QuellmarkStatusName(int status) {
    switch (status) {
        case QUELLMARK_FILTERED: return "FILTERED";
        case QUELLMARK_BAD_IMAGE: return "BAD_IMAGE";
        case QUELLMARK_TOO_LARGE: return "TOO_LARGE";
        case QUELLMARK_NO_SEQUENCE: return "NO_SEQUENCE";
        case QUELLMARK_NO_PADDED_SIZE: return "NO_PADDED_SIZE";
        case QUELLMARK_NOTHING_TO_DO: return "NOTHING_TO_DO";
        default: return "UNKNOWN";
    }
}

// FilterBegin and FilterEnd: a positive result counts the lines corrected.
const char* LinesStatusName(int status, const char* positive) {
    if (status > 0) return positive;
    switch (status) {
        case QUELLMARK_NO_LINES: return "NO_LINES";
        case QUELLMARK_LINES_NO_AXIS: return "LINES_NO_AXIS";
        case QUELLMARK_LINES_NULL_TEXT: return "LINES_NULL_TEXT";
        case QUELLMARK_LINES_REFUSED: return "LINES_REFUSED";
        case QUELLMARK_LINES_BAD_IMAGE: return "LINES_BAD_IMAGE";
        default: return "UNKNOWN";
    }
}

// "high-band voting" and so on, from the host's "method 1 (high-band voting)".
std::string MethodWords(int method) {
    const std::string name = DetectionMethodName(method);
    const std::size_t open = name.find('('), close = name.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return name;
    return name.substr(open + 1, close - open - 1);
}

py::object PeakRecord(const PeakSummary& peak) {
    if (!peak.found) return py::none();
    py::dict d;
    d["x"] = peak.x;
    d["y"] = peak.y;
    d["period"] = peak.period;
    d["orientation"] = peak.orientation;
    d["corrected_lines"] = peak.correctedLines.empty() ? py::object(py::none()) : py::str(peak.correctedLines);
    return d;
}

py::dict RunRecord(const SequenceRun& run) {
    py::list calls;
    for (const LevelRun& lr : run.levels) {
        py::dict c;
        c["level"] = lr.level;
        c["width"] = lr.width;
        c["height"] = lr.height;
        c["code"] = lr.code;
        c["status"] = lr.status;
        c["status_name"] = QuellmarkStatusName(lr.status);
        c["description"] = DescribeQuellmarkStatus(lr.status);
        c["notch"] = NotchWords(lr.notch);
        c["method"] = lr.method ? py::object(py::str(MethodWords(lr.method))) : py::object(py::none());
        c["peak"] = PeakRecord(lr.peak);
        c["notch_applied"] = lr.notchApplied;
        c["width_factor"] = lr.notchApplied ? py::object(py::float_(lr.widthFactor)) : py::object(py::none());
        c["seconds"] = lr.seconds;
        calls.append(c);
    }
    py::dict d;
    d["calls"] = calls;
    d["lines_given"] = run.linesGiven;
    d["fine_peak"] = run.linesGiven ? PeakRecord(run.finePeak) : py::object(py::none());
    d["begin_status"] = run.beginStatus;
    d["begin_status_name"] = LinesStatusName(run.beginStatus, "PREFILLED");
    d["begin_description"] = DescribeBeginStatus(run.beginStatus);
    d["end_status"] = run.endStatus;
    d["end_status_name"] = LinesStatusName(run.endStatus, "REPAIRED");
    d["end_description"] = DescribeEndStatus(run.endStatus);
    d["filtered"] = run.filtered;
    d["failed"] = run.failed;
    d["text"] = DescribeRun(run, "");
    d["json"] = InlineJson(RunJson(run));
    return d;
}

// What the arguments common to every entry point must be; the Python layer
// has already normalised them, this is the last line of defence.
void CheckOptions(const std::vector<int>& codes, int levelsBelow) {
    if (levelsBelow < 0 || levelsBelow > kMaxLevelsBelow)
        throw py::value_error("levels must be 0 .. " + std::to_string(kMaxLevelsBelow) + ", not " +
                              std::to_string(levelsBelow));
    const std::size_t calls = static_cast<std::size_t>(levelsBelow) + 1;
    if (codes.size() != 1 && codes.size() != calls)
        throw py::value_error(std::to_string(codes.size()) + " codes for " + std::to_string(calls) +
                              " calls (levels=" + std::to_string(levelsBelow) +
                              "); give one code, or one per call");
}

void CheckLines(const std::string& lines) {
    if (lines.find('\0') != std::string::npos) throw py::value_error("line list text contains a NUL character");
}

struct Pixels {
    std::vector<int> values;
    std::size_t width = 0;
    std::size_t height = 0;
};

template <typename T>
bool TryCopy(const py::array& array, Pixels* pixels) {
    if (!py::isinstance<py::array_t<T>>(array)) return false;
    pixels->height = static_cast<std::size_t>(array.shape(0));
    pixels->width = static_cast<std::size_t>(array.shape(1));
    pixels->values.resize(pixels->width * pixels->height);
    int* dst = pixels->values.data();
    if (array.flags() & py::array::c_style) {
        // The common case, as one run the compiler vectorises.
        const T* src = static_cast<const T*>(array.data());
        for (std::size_t i = 0; i < pixels->values.size(); ++i) dst[i] = static_cast<int>(src[i]);
        return true;
    }
    // unchecked<T, 2> reads through the strides: Fortran order, views.
    const auto view = array.unchecked<T, 2>();
    for (py::ssize_t r = 0; r < view.shape(0); ++r, dst += pixels->width)
        for (py::ssize_t c = 0; c < view.shape(1); ++c) dst[c] = static_cast<int>(view(r, c));
    return true;
}

// The image as the library's pixels; TypeError or ValueError with the reason.
Pixels CopyImage(const py::array& array, py::ssize_t maxSide = kMaxSide) {
    if (array.ndim() != 2)
        throw py::value_error("image must be 2-D (rows, columns), not " + std::to_string(array.ndim()) + "-D");
    const py::ssize_t rows = array.shape(0), columns = array.shape(1);
    if (rows < kMinSide || columns < kMinSide || rows > maxSide || columns > maxSide)
        throw py::value_error("image is " + std::to_string(rows) + " x " + std::to_string(columns) +
                              " (rows x columns); this method takes 4 .. " + std::to_string(maxSide) +
                              " pixels in each direction");
    Pixels pixels;
    if (TryCopy<std::uint8_t>(array, &pixels) || TryCopy<std::uint16_t>(array, &pixels) ||
        TryCopy<std::int16_t>(array, &pixels) || TryCopy<std::int32_t>(array, &pixels))
        return pixels;
    throw py::type_error("image dtype " + py::str(array.dtype()).cast<std::string>() +
                         " is not supported; use uint8, uint16, int16 or int32 (native byte order)");
}

template <typename T>
bool TryFill(const py::array& like, const std::vector<int>& values, std::size_t width, std::size_t height,
             py::array* out) {
    if (!py::isinstance<py::array_t<T>>(like)) return false;
    py::array_t<T> result({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
    T* dst = result.mutable_data();
    constexpr long long lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    // The library does not clamp; the tool saturates to what its file holds,
    // here that is the dtype.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const long long v = values[i];
        dst[i] = static_cast<T>(v < lo ? lo : v > hi ? hi : v);
    }
    *out = result;
    return true;
}

py::array MakeLike(const py::array& like, const std::vector<int>& values, std::size_t width, std::size_t height) {
    py::array out;
    if (TryFill<std::uint8_t>(like, values, width, height, &out) ||
        TryFill<std::uint16_t>(like, values, width, height, &out) ||
        TryFill<std::int16_t>(like, values, width, height, &out) ||
        TryFill<std::int32_t>(like, values, width, height, &out))
        return out;
    throw py::type_error("unsupported dtype");  // CopyImage has refused it already
}

FilterRequest Request(const std::vector<int>& codes, int levelsBelow, const std::string& lines) {
    FilterRequest request;
    request.codes = codes;
    request.levels = levelsBelow + 1;
    request.lines = lines;
    return request;
}

py::tuple FilterArray(const py::array& array, const std::vector<int>& codes, int levelsBelow, const std::string& lines) {
    CheckOptions(codes, levelsBelow);
    CheckLines(lines);
    Pixels pixels = CopyImage(array);
    Image image;
    image.width = pixels.width;
    image.height = pixels.height;
    image.pixels = std::move(pixels.values);
    FilterOutcome outcome;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        outcome = FilterImage(image, Request(codes, levelsBelow, lines), "image");
    }
    // CopyImage has checked the size: the sequence ran, and a refused call
    // is in the record, for the caller to raise.
    return py::make_tuple(MakeLike(array, image.pixels, image.width, image.height), RunRecord(outcome.run));
}

py::object DetectArray(const py::array& image, const std::vector<int>& codes, int levelsBelow) {
    CheckOptions(codes, levelsBelow);
    const Pixels pixels = CopyImage(image);
    GridSearch search;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        search = FindGrid(pixels.values, pixels.width, pixels.height, levelsBelow + 1, codes);
    }
    if (!search.asked || !search.peak.found) return py::none();
    py::dict d = PeakRecord(search.peak);
    d["method"] = MethodWords(search.method);
    d["level"] = search.level;
    d["width"] = search.width;
    d["height"] = search.height;
    return d;
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::exists(b, error) && std::filesystem::equivalent(a, b, error);
}

// One file as the tool filters it (read, filter, write the derived result
// in the input's format or the one dst's extension names), from the host's
// steps, with one rule of this package's between filtering and writing: a
// refused line list is an error, so nothing is written for it. The caller
// raises for the failures the record shows.
py::dict FilterOneFile(const std::string& src, const std::string& dst, const std::vector<int>& codes, int levelsBelow,
                    const std::string& lines, bool overwrite, bool newSeries) {
    CheckOptions(codes, levelsBelow);
    CheckLines(lines);
    if (SameFile(src, dst)) throw py::value_error(dst + ": output is the input itself; the input is never overwritten");
    FilterOutcome outcome;
    bool written = false;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        Image image = ReadImage(src);  // ImageError on failure
        outcome = FilterImage(image, Request(codes, levelsBelow, lines), src);
        if (outcome.verdict == FilterVerdict::kFiltered && outcome.run.beginStatus != QUELLMARK_LINES_REFUSED) {
            image.newSeries = newSeries;
            WriteImage(image, dst, FormatFromExtension(dst), overwrite);
            written = true;
        }
    }
    if (outcome.verdict == FilterVerdict::kTooLarge) throw py::value_error(outcome.message);
    py::dict d = RunRecord(outcome.run);
    d["written"] = written;
    return d;
}

// The harmonic method: 8 or 16 bits, signed or not, as the dtype says.
struct HarmonicDepth {
    int bits;
    bool isSigned;
};

HarmonicDepth DepthOf(const py::array& array) {
    if (py::isinstance<py::array_t<std::uint8_t>>(array)) return {8, false};
    if (py::isinstance<py::array_t<std::uint16_t>>(array)) return {16, false};
    if (py::isinstance<py::array_t<std::int16_t>>(array)) return {16, true};
    throw py::type_error("image dtype " + py::str(array.dtype()).cast<std::string>() +
                         " is not supported by method 'harmonic'; use uint8, uint16 or int16");
}

py::dict HarmonicRecord(const HarmonicReport& report) {
    py::list lines;
    for (const HarmonicLine& line : report.harmonics) {
        py::dict l;
        l["order"] = line.order;
        l["fx"] = line.fx;
        l["fy"] = line.fy;
        l["amplitude"] = line.amplitude;
        l["level_db"] = line.levelDb;
        lines.append(l);
    }
    py::dict d;
    d["found"] = report.found;
    d["filtered"] = report.filtered;
    d["fx"] = report.fx;
    d["fy"] = report.fy;
    d["period"] = report.period;
    d["orientation"] = report.orientation;
    d["tilt_degrees"] = report.tiltDegrees;
    d["modulation"] = report.modulation;
    d["prominence_db"] = report.prominenceDb;
    d["harmonics"] = lines;
    d["seconds"] = report.seconds;
    d["text"] = DescribeHarmonic(report, "");
    d["json"] = HarmonicJson(report);
    return d;
}

py::tuple FilterArrayHarmonic(const py::array& array) {
    const HarmonicDepth depth = DepthOf(array);
    Pixels pixels = CopyImage(array, kMaxHarmonicSide);
    HarmonicReport report;
    {
        // The harmonic method guards its own FFTW planning, not the
        // library's: the lock keeps the two apart.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        report = RunHarmonic(pixels.values.data(), pixels.width, pixels.height, depth.bits, depth.isSigned);
    }
    if (!report.ok) throw py::value_error("image refused by method 'harmonic': " + report.error);
    return py::make_tuple(MakeLike(array, pixels.values, pixels.width, pixels.height), HarmonicRecord(report));
}

py::dict DetectArrayHarmonic(const py::array& array) {
    const HarmonicDepth depth = DepthOf(array);
    const Pixels pixels = CopyImage(array, kMaxHarmonicSide);
    HarmonicReport report;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        report = DetectHarmonic(pixels.values.data(), pixels.width, pixels.height, depth.bits, depth.isSigned);
    }
    if (!report.ok) throw py::value_error("image refused by method 'harmonic': " + report.error);
    return HarmonicRecord(report);
}

// One file with the harmonic method, by the host's entry; nothing is
// written when no grid was found. The caller has refused an existing dst
// without overwrite.
py::dict FilterOneFileHarmonic(const std::string& src, const std::string& dst, bool overwrite, bool newSeries) {
    HarmonicOutcome outcome;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        FileOptions options;
        options.overwrite = overwrite;
        options.newSeries = newSeries;
        outcome = HarmonicFilterFile(src, dst, options, nullptr);
    }
    switch (outcome.verdict) {
        case FilterVerdict::kFiltered:
        case FilterVerdict::kNothingToDo: break;
        case FilterVerdict::kReadFailed:
        case FilterVerdict::kWriteFailed:
        case FilterVerdict::kOutputExists: throw ImageError(outcome.message);
        default: throw py::value_error(outcome.message);
    }
    py::dict d = HarmonicRecord(outcome.report);
    d["written"] = outcome.verdict == FilterVerdict::kFiltered;
    return d;
}

// A file's stored pixels as an array: uint8 or uint16, int16 for signed
// DICOM. DICOM goes through the DICOM reader itself, for its attributes.
py::tuple ReadImageFile(const std::string& path) {
    py::dict info;
    std::vector<int> values;
    std::size_t width = 0, height = 0;
    py::array like;
    {
        std::string error;
        DicomImage dicom;
        Image image;
        bool isDicom = false, ok = true;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> hold(LibraryLock());
            isDicom = LooksLikeDicom(path);
            if (isDicom)
                ok = ReadDicom(path, dicom, error);
            else
                image = ReadImage(path);
        }
        if (!ok) throw ImageError(path + ": " + error);
        if (isDicom) {
            width = dicom.width;
            height = dicom.height;
            values = std::move(dicom.pixels);
            info["format"] = "DICOM";
            info["bit_depth"] = dicom.bitsAllocated;
            info["bits_stored"] = dicom.bitsStored;
            info["signed"] = dicom.isSigned;
            info["monochrome1"] = dicom.monochrome1;
            info["modality"] = dicom.modality;
            info["transfer_syntax"] = dicom.transferSyntax;
            // Signed stored values of 8 bits fit int16 too.
            if (dicom.isSigned)
                like = py::array_t<std::int16_t>(0);
            else if (dicom.bitsAllocated == 8)
                like = py::array_t<std::uint8_t>(0);
            else
                like = py::array_t<std::uint16_t>(0);
        } else {
            width = image.width;
            height = image.height;
            values = std::move(image.pixels);
            info["format"] = FormatName(image.format);
            info["bit_depth"] = image.bitDepth;
            like = image.bitDepth == 8 ? py::array(py::array_t<std::uint8_t>(0))
                                       : py::array(py::array_t<std::uint16_t>(0));
        }
    }
    return py::make_tuple(MakeLike(like, values, width, height), info);
}

}  // namespace

PYBIND11_MODULE(_quellmark, m) {
    m.doc() = "Compiled core of the quellmark package; use the quellmark module instead.";
    py::register_exception<ImageError>(m, "ImageFileError", PyExc_OSError);
    m.def("filter", &FilterArray, py::arg("image"), py::arg("codes"), py::arg("levels"), py::arg("lines"));
    m.def("detect", &DetectArray, py::arg("image"), py::arg("codes"), py::arg("levels"));
    m.def("filter_file", &FilterOneFile, py::arg("src"), py::arg("dst"), py::arg("codes"), py::arg("levels"),
          py::arg("lines"), py::arg("overwrite"), py::arg("new_series"));
    m.def("read_image", &ReadImageFile, py::arg("path"));
    m.def("filter_harmonic", &FilterArrayHarmonic, py::arg("image"));
    m.def("detect_harmonic", &DetectArrayHarmonic, py::arg("image"));
    m.def("filter_file_harmonic", &FilterOneFileHarmonic, py::arg("src"), py::arg("dst"), py::arg("overwrite"),
          py::arg("new_series"));
    m.attr("MAX_SIDE") = kMaxSide;
    m.attr("MIN_SIDE") = kMinSide;
    m.attr("MAX_LEVELS") = kMaxLevelsBelow;
    m.attr("MAX_HARMONIC_SIDE") = kMaxHarmonicSide;
    m.attr("MAX_LINE_ENTRIES") = kMaxLineEntries;
    m.attr("__version__") = QUELLMARK_VERSION_STRING;
}
