// quellmark._quellmark: the compiled half of the Python package. It moves
// numpy arrays into and out of the pixel buffers the host layer works on and
// hands everything else to the host, so Python filters exactly as the tool
// does, with the library's sequence or the host's grid method. The records
// it returns are the host's own JSON text, which the pure-Python half
// (quellmark/__init__.py) reads into report objects.
//
// Threads: the library's sequence state is process-wide and FFTW's planner
// is not reentrant, so every library run here holds one lock from start to
// end (a whole sequence, never single calls). File reading and writing stay
// outside it: a file that blocks (a FIFO without a writer, a slow disk) holds
// up only its own caller. The GIL is released while either works.
//
// Copies: a result is a new array of the input's dtype, filled once, in row
// bands on several threads; the int buffer the library works on is never
// zero-filled first, and an int32 input is filtered in its result array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/detect.h"
#include "host/filter_file.h"
#include "host/grid_method.h"
#include "host/imageio/dicom_io.h"
#include "host/imageio/image_io.h"
#include "host/report.h"
#include "host/sequence.h"
#include "quellmark.h"

namespace py = pybind11;
using namespace quellmark_host;

namespace {

// The library takes 4 .. 3999 pixels in each direction, the grid method up
// to the readers' 8192.
constexpr py::ssize_t kMinSide = 4;
constexpr py::ssize_t kMaxSide = static_cast<py::ssize_t>(kMaxFilterSide);
constexpr py::ssize_t kMaxGridSide = static_cast<py::ssize_t>(kMaxReadSide);
// Pyramid levels, as the tool's --levels: 1 filters the image itself.
constexpr int kMaxLevels = 12;

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

// ---- Parallel copies ------------------------------------------------------

// Below about a megapixel a thread costs more than it saves.
constexpr std::size_t kPixelsPerCopyThread = std::size_t{1} << 20;
constexpr unsigned kMaxCopyThreads = 8;

unsigned CopyThreads(std::size_t pixels) {
    cpu_set_t mask;
    unsigned cpus = 1;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
    const std::size_t wanted = std::max<std::size_t>(1, pixels / kPixelsPerCopyThread);
    return static_cast<unsigned>(std::min<std::size_t>({wanted, cpus, kMaxCopyThreads}));
}

// Runs band(first, last) over rows 0 .. rows-1 in contiguous bands, one per
// thread, the first on the caller's thread.
template <typename Band>
void ForRowBands(std::size_t rows, std::size_t columns, const Band& band) {
    const std::size_t threads = std::min<std::size_t>(CopyThreads(rows * columns), rows);
    if (threads <= 1) {
        band(std::size_t{0}, rows);
        return;
    }
    std::vector<std::thread> team;
    team.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t)
        team.emplace_back([&band, rows, threads, t] { band(rows * t / threads, rows * (t + 1) / threads); });
    band(std::size_t{0}, rows / threads);
    for (std::thread& thread : team) thread.join();
}

// An int buffer of the library's pixels, left uninitialised (its first
// writer is a copy) and on huge pages where the kernel offers them.
struct FreeDeleter {
    void operator()(int* p) const { std::free(p); }
};
using IntBuffer = std::unique_ptr<int[], FreeDeleter>;

IntBuffer NewIntBuffer(std::size_t count) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = (count * sizeof(int) + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(kHugePage, bytes);
    if (memory == nullptr) throw std::bad_alloc();
    madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
    return IntBuffer(static_cast<int*>(memory));
}

// A 2-D array's geometry, strides in bytes.
struct View {
    const char* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    py::ssize_t rowStride = 0;
    py::ssize_t columnStride = 0;
};

View ViewOf(const py::array& array) {
    View v;
    v.data = static_cast<const char*>(array.data());
    v.rows = static_cast<std::size_t>(array.shape(0));
    v.columns = static_cast<std::size_t>(array.shape(1));
    v.rowStride = array.strides(0);
    v.columnStride = array.strides(1);
    return v;
}

template <typename T>
T At(const View& v, std::size_t r, std::size_t c) {
    return *reinterpret_cast<const T*>(v.data + static_cast<py::ssize_t>(r) * v.rowStride +
                                       static_cast<py::ssize_t>(c) * v.columnStride);
}

// The library's int from a value of T; false for a value it cannot take
// (an integer beyond int32, NaN). Floats are rounded half away from zero
// and saturated to the int32 range.
template <typename T>
bool ToInt(T value, int* out) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(value)) return false;
        const double v = std::round(static_cast<double>(value));
        constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
        *out = v <= lo ? std::numeric_limits<int>::min()
                       : v >= hi ? std::numeric_limits<int>::max() : static_cast<int>(v);
        return true;
    } else if constexpr (sizeof(T) < sizeof(int) || std::is_same_v<T, int>) {
        *out = static_cast<int>(value);
        return true;
    } else {
        if (value > static_cast<T>(std::numeric_limits<int>::max())) return false;
        if constexpr (std::is_signed_v<T>) {
            if (value < static_cast<T>(std::numeric_limits<int>::min())) return false;
        }
        *out = static_cast<int>(value);
        return true;
    }
}

// A library int back into T: saturated to an integer dtype's range (as the
// tool saturates to what its file holds), exact in a float.
template <typename T>
T FromInt(int value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        constexpr long long lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
        const long long v = value;
        return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
    }
}

// Copies view into dst (row-major ints); false when a value does not fit.
template <typename T>
bool CopyIn(const View& v, int* dst) {
    std::atomic<bool> refused{false};
    ForRowBands(v.rows, v.columns, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            int* out = dst + r * v.columns;
            if (v.columnStride == static_cast<py::ssize_t>(sizeof(T))) {
                const T* in = reinterpret_cast<const T*>(v.data + static_cast<py::ssize_t>(r) * v.rowStride);
                for (std::size_t c = 0; c < v.columns; ++c)
                    if (!ToInt(in[c], out + c)) refused.store(true, std::memory_order_relaxed);
            } else {
                for (std::size_t c = 0; c < v.columns; ++c)
                    if (!ToInt(At<T>(v, r, c), out + c)) refused.store(true, std::memory_order_relaxed);
            }
        }
    });
    return !refused.load();
}

template <typename T>
void CopyOut(const int* src, std::size_t rows, std::size_t columns, T* dst) {
    ForRowBands(rows, columns, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first * columns; i < last * columns; ++i) dst[i] = FromInt<T>(src[i]);
    });
}

template <typename T>
void CopySame(const View& v, T* dst) {
    ForRowBands(v.rows, v.columns, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r)
            for (std::size_t c = 0; c < v.columns; ++c) dst[r * v.columns + c] = At<T>(v, r, c);
    });
}

// ---- Arrays ---------------------------------------------------------------

enum class Kind { kUint8, kUint16, kInt16, kInt32, kUint32, kInt64, kFloat32, kFloat64 };

// The dtypes this package takes, or TypeError naming them.
Kind KindOf(const py::array& array) {
    if (py::isinstance<py::array_t<std::uint8_t>>(array)) return Kind::kUint8;
    if (py::isinstance<py::array_t<std::uint16_t>>(array)) return Kind::kUint16;
    if (py::isinstance<py::array_t<std::int16_t>>(array)) return Kind::kInt16;
    if (py::isinstance<py::array_t<std::int32_t>>(array)) return Kind::kInt32;
    if (py::isinstance<py::array_t<std::uint32_t>>(array)) return Kind::kUint32;
    if (py::isinstance<py::array_t<std::int64_t>>(array)) return Kind::kInt64;
    if (py::isinstance<py::array_t<float>>(array)) return Kind::kFloat32;
    if (py::isinstance<py::array_t<double>>(array)) return Kind::kFloat64;
    throw py::type_error("image dtype " + py::str(array.dtype()).cast<std::string>() +
                         " is not supported; use uint8, uint16, int16, int32, uint32, int64, float32 or "
                         "float64 (native byte order)");
}

// Calls f(T{}) with the C++ type of kind.
template <typename F>
decltype(auto) WithType(Kind kind, F&& f) {
    switch (kind) {
        case Kind::kUint8: return f(std::uint8_t{});
        case Kind::kUint16: return f(std::uint16_t{});
        case Kind::kInt16: return f(std::int16_t{});
        case Kind::kInt32: return f(std::int32_t{});
        case Kind::kUint32: return f(std::uint32_t{});
        case Kind::kInt64: return f(std::int64_t{});
        case Kind::kFloat32: return f(float{});
        default: return f(double{});
    }
}

void CheckShape(const py::array& array, py::ssize_t maxSide, const char* method) {
    if (array.ndim() != 2)
        throw py::value_error("image must be 2-D (rows, columns), not " + std::to_string(array.ndim()) + "-D");
    const py::ssize_t rows = array.shape(0), columns = array.shape(1);
    if (rows < kMinSide || columns < kMinSide || rows > maxSide || columns > maxSide)
        throw py::value_error("image is " + std::to_string(rows) + " x " + std::to_string(columns) +
                              " (rows x columns); the " + method + " takes 4 .. " + std::to_string(maxSide) +
                              " pixels in each direction");
}

// A new uninitialised array of like's dtype and shape, C order.
py::array NewLike(const py::array& like) {
    return py::array(like.dtype(), std::vector<py::ssize_t>{like.shape(0), like.shape(1)});
}

// The library's pixels of an array: an int32 array's are copied straight
// into its result, which the library then works on; any other dtype's into
// an int buffer. `result` is the new array the caller returns.
struct Pixels {
    py::array result;
    IntBuffer buffer;
    int* data = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
};

Pixels PixelsOf(const py::array& array, Kind kind) {
    Pixels p;
    const View v = ViewOf(array);
    p.width = v.columns;
    p.height = v.rows;
    p.result = NewLike(array);
    if (kind == Kind::kInt32) {
        p.data = static_cast<int*>(p.result.mutable_data());
        CopySame<std::int32_t>(v, p.data);
        return p;
    }
    p.buffer = NewIntBuffer(v.rows * v.columns);
    p.data = p.buffer.get();
    const bool fits = WithType(kind, [&](auto t) { return CopyIn<decltype(t)>(v, p.data); });
    if (!fits) {
        throw py::value_error(kind == Kind::kFloat32 || kind == Kind::kFloat64
                                  ? "image holds NaN; the library takes numbers"
                                  : "image holds values beyond the int32 range the library takes");
    }
    return p;
}

// Fills the result from the int buffer (an int32 result holds them already).
void Finish(Pixels& p, Kind kind) {
    if (!p.buffer) return;
    WithType(kind, [&](auto t) {
        using T = decltype(t);
        CopyOut<T>(p.data, p.height, p.width, static_cast<T*>(p.result.mutable_data()));
    });
}

// ---- The sequence ---------------------------------------------------------

void CheckOptions(const std::vector<int>& codes, int levels) {
    if (levels < 1 || levels > kMaxLevels)
        throw py::value_error("levels must be 1 .. " + std::to_string(kMaxLevels) + ", not " + std::to_string(levels));
    if (codes.size() != 1 && codes.size() != static_cast<std::size_t>(levels))
        throw py::value_error(std::to_string(codes.size()) + " codes for " + std::to_string(levels) +
                              " levels; give one code, or one per level");
}

FilterRequest Request(const std::vector<int>& codes, int levels, const std::string& lines) {
    if (lines.find('\0') != std::string::npos) throw py::value_error("line list text contains a NUL character");
    CheckOptions(codes, levels);
    FilterRequest request;
    request.codes = codes;
    request.levels = levels;
    request.lines = lines;
    return request;
}

// (result, the run's JSON text, its account in words).
py::tuple FilterArray(const py::array& array, const std::vector<int>& codes, int levels, const std::string& lines) {
    const FilterRequest request = Request(codes, levels, lines);
    CheckShape(array, kMaxSide, "sequence");
    const Kind kind = KindOf(array);
    Pixels p = PixelsOf(array, kind);
    FilterOutcome outcome;
    {
        py::gil_scoped_release release;
        {
            std::lock_guard<std::mutex> hold(LibraryLock());
            outcome = FilterPixels(p.data, p.width, p.height, request, "image");
        }
        Finish(p, kind);
    }
    return py::make_tuple(p.result, InlineJson(RunJson(outcome.run)), DescribeRun(outcome.run, ""));
}

// The detection the first notch call would run, as JSON text, or None.
py::object DetectArray(const py::array& array, const std::vector<int>& codes, int levels) {
    CheckOptions(codes, levels);
    CheckShape(array, kMaxSide, "sequence");
    const Kind kind = KindOf(array);
    std::vector<int> values(static_cast<std::size_t>(array.shape(0) * array.shape(1)));
    const bool fits = WithType(kind, [&](auto t) { return CopyIn<decltype(t)>(ViewOf(array), values.data()); });
    if (!fits) throw py::value_error("image holds values the library cannot take (NaN, or beyond int32)");
    GridSearch search;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        search = FindGrid(values, static_cast<std::size_t>(array.shape(1)), static_cast<std::size_t>(array.shape(0)),
                          levels, codes);
    }
    if (!search.asked || !search.peak.found) return py::none();
    Json found = PeakJson(search.peak);
    found["methodName"] = DetectionMethodName(search.method);
    found["level"] = search.level;
    found["width"] = search.width;
    found["height"] = search.height;
    return py::str(InlineJson(found));
}

// ---- The grid method -----------------------------------------------------

// 8 or 16 bits, signed or not, as the dtype says; the other dtypes take the
// floating-point path.
bool IntegerDepth(Kind kind, int* bits, bool* isSigned) {
    switch (kind) {
        case Kind::kUint8: *bits = 8, *isSigned = false; return true;
        case Kind::kUint16: *bits = 16, *isSigned = false; return true;
        case Kind::kInt16: *bits = 16, *isSigned = true; return true;
        default: return false;
    }
}

// The grid method on floating-point values (float32, float64, and the wide
// integer dtypes through double): the values are mapped linearly onto the
// 16-bit range, filtered there and mapped back; an image without a grid is
// returned exactly as given. The one place the floating-point path lives.
HarmonicReport GridOnFloats(const py::array& array, Kind kind, py::array* result) {
    const View v = ViewOf(array);
    const std::size_t count = v.rows * v.columns;
    std::vector<double> values(count);
    WithType(kind, [&](auto t) {
        using T = decltype(t);
        ForRowBands(v.rows, v.columns, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r)
                for (std::size_t c = 0; c < v.columns; ++c)
                    values[r * v.columns + c] = static_cast<double>(At<T>(v, r, c));
        });
    });
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double low = *lo, span = *hi - *lo;
    if (!std::isfinite(low) || !std::isfinite(span))
        throw py::value_error("image holds NaN or infinity; the grid method takes finite values");
    constexpr double kTop = 65535.0;
    const double scale = span > 0.0 ? kTop / span : 0.0;
    IntBuffer pixels = NewIntBuffer(count);
    for (std::size_t i = 0; i < count; ++i) pixels[i] = static_cast<int>(std::lround((values[i] - low) * scale));
    HarmonicReport report;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        report = RunHarmonic(pixels.get(), v.columns, v.rows, 16, false);
    }
    *result = NewLike(array);
    WithType(kind, [&](auto t) {
        using T = decltype(t);
        T* out = static_cast<T*>(result->mutable_data());
        for (std::size_t i = 0; i < count; ++i) {
            const double x = report.filtered && scale > 0.0 ? low + pixels[i] / scale : values[i];
            if constexpr (std::is_floating_point_v<T>) {
                out[i] = static_cast<T>(x);
            } else {
                constexpr double tlo = static_cast<double>(std::numeric_limits<T>::min());
                constexpr double thi = static_cast<double>(std::numeric_limits<T>::max());
                const double rounded = std::round(x);
                out[i] = rounded <= tlo ? std::numeric_limits<T>::min()
                                        : rounded >= thi ? std::numeric_limits<T>::max() : static_cast<T>(rounded);
            }
        }
    });
    return report;
}

std::string GridRefusal(const HarmonicReport& report) { return "image refused by the grid method: " + report.error; }

// (result, the report's JSON text, its account in words).
py::tuple FilterArrayGrid(const py::array& array) {
    CheckShape(array, kMaxGridSide, "grid method");
    const Kind kind = KindOf(array);
    int bits = 0;
    bool isSigned = false;
    HarmonicReport report;
    py::array result;
    if (IntegerDepth(kind, &bits, &isSigned)) {
        Pixels p = PixelsOf(array, kind);
        {
            py::gil_scoped_release release;
            {
                std::lock_guard<std::mutex> hold(LibraryLock());
                report = RunHarmonic(p.data, p.width, p.height, bits, isSigned);
            }
            Finish(p, kind);
        }
        result = p.result;
    } else {
        report = GridOnFloats(array, kind, &result);
    }
    if (!report.ok) throw py::value_error(GridRefusal(report));
    return py::make_tuple(result, HarmonicJson(report), DescribeHarmonic(report, ""));
}

py::tuple DetectArrayGrid(const py::array& array) {
    CheckShape(array, kMaxGridSide, "grid method");
    const Kind kind = KindOf(array);
    int bits = 16;
    bool isSigned = false;
    if (!IntegerDepth(kind, &bits, &isSigned)) {
        // The finding is the filter's without the division.
        py::array ignored;
        const HarmonicReport report = GridOnFloats(array, kind, &ignored);
        if (!report.ok) throw py::value_error(GridRefusal(report));
        return py::make_tuple(HarmonicJson(report), DescribeHarmonic(report, ""));
    }
    Pixels p = PixelsOf(array, kind);
    HarmonicReport report;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(LibraryLock());
        report = DetectHarmonic(p.data, p.width, p.height, bits, isSigned);
    }
    if (!report.ok) throw py::value_error(GridRefusal(report));
    return py::make_tuple(HarmonicJson(report), DescribeHarmonic(report, ""));
}

// ---- Files ---------------------------------------------------------------

// The Python exception of a file verdict that is not a result.
[[noreturn]] void RaiseVerdict(const FileVerdict& verdict) {
    switch (verdict.verdict) {
        case FilterVerdict::kReadFailed:
        case FilterVerdict::kWriteFailed:
        case FilterVerdict::kOutputExists: throw ImageError(verdict.message);
        default: throw py::value_error(verdict.message);
    }
}

// One file as the tool filters it, through the host's file shell: reading
// and writing outside the lock, the run inside. One rule of this package's
// between filtering and writing: a refused line list is an error, so nothing
// is written for it. Returns (the run's JSON text, its account, written);
// raises for what stops the run itself, the caller for the run's failures.
py::tuple FilterOneFile(const std::string& src, const std::string& dst, const std::vector<int>& codes, int levels,
                        const std::string& lines, bool overwrite, bool newSeries) {
    const FilterRequest request = Request(codes, levels, lines);
    FilterOutcome outcome;
    FileVerdict verdict;
    {
        py::gil_scoped_release release;
        FileOptions options;
        options.overwrite = overwrite;
        options.newSeries = newSeries;
        verdict = FilterFileWith(src, dst, options, nullptr, [&](Image& image) {
            std::lock_guard<std::mutex> hold(LibraryLock());
            outcome = FilterImage(image, request, src);
            if (outcome.verdict == FilterVerdict::kFiltered && outcome.run.beginStatus == QUELLMARK_LINES_REFUSED)
                return FileVerdict{FilterVerdict::kRefused, src + ": line list refused; nothing written"};
            return FileVerdict{outcome.verdict, outcome.message};
        });
    }
    if (!outcome.ran) RaiseVerdict(verdict);
    if (verdict.verdict == FilterVerdict::kWriteFailed) RaiseVerdict(verdict);
    return py::make_tuple(InlineJson(RunJson(outcome.run)), DescribeRun(outcome.run, ""),
                          verdict.verdict == FilterVerdict::kFiltered);
}

// The same with the grid method; nothing is written when no grid was found.
py::tuple FilterOneFileGrid(const std::string& src, const std::string& dst, bool overwrite, bool newSeries) {
    HarmonicReport report;
    bool ran = false;
    FileVerdict verdict;
    {
        py::gil_scoped_release release;
        FileOptions options;
        options.overwrite = overwrite;
        options.newSeries = newSeries;
        verdict = FilterFileWith(src, dst, options, nullptr, [&](Image& image) -> FileVerdict {
            {
                std::lock_guard<std::mutex> hold(LibraryLock());
                report = RunHarmonic(image);
            }
            ran = true;
            if (!report.ok) return {FilterVerdict::kRefused, src + ": " + report.error};
            if (!report.found) return {FilterVerdict::kNothingToDo, src + ": no grid found; nothing written"};
            image.derivation = HarmonicDerivationText(report);
            return {};
        });
    }
    if (!ran || verdict.verdict == FilterVerdict::kRefused || verdict.verdict == FilterVerdict::kWriteFailed)
        RaiseVerdict(verdict);
    return py::make_tuple(HarmonicJson(report), DescribeHarmonic(report, ""),
                          verdict.verdict == FilterVerdict::kFiltered);
}

// A file's stored pixels as an array: uint8 or uint16, int16 for signed
// DICOM. DICOM goes through the DICOM reader itself, for its attributes. No
// lock: the readers keep no shared state.
py::tuple ReadImageFile(const std::string& path) {
    py::dict info;
    std::string error;
    DicomImage dicom;
    Image image;
    bool isDicom = false, ok = true;
    {
        py::gil_scoped_release release;
        isDicom = LooksLikeDicom(path);
        if (isDicom)
            ok = ReadDicom(path, dicom, error);
        else
            image = ReadImage(path);
    }
    if (!ok) throw ImageError(path + ": " + error);
    const int* values = isDicom ? dicom.pixels.data() : image.pixels.data();
    const std::size_t width = isDicom ? dicom.width : image.width, height = isDicom ? dicom.height : image.height;
    Kind kind = Kind::kUint16;
    if (isDicom) {
        info["format"] = "DICOM";
        info["bit_depth"] = dicom.bitsAllocated;
        info["bits_stored"] = dicom.bitsStored;
        info["signed"] = dicom.isSigned;
        info["monochrome1"] = dicom.monochrome1;
        info["modality"] = dicom.modality;
        info["transfer_syntax"] = dicom.transferSyntax;
        // Signed stored values of 8 bits fit int16 too.
        kind = dicom.isSigned ? Kind::kInt16 : dicom.bitsAllocated == 8 ? Kind::kUint8 : Kind::kUint16;
    } else {
        info["format"] = FormatName(image.format);
        info["bit_depth"] = image.bitDepth;
        kind = image.bitDepth == 8 ? Kind::kUint8 : Kind::kUint16;
    }
    py::array result = WithType(kind, [&](auto t) {
        using T = decltype(t);
        py::array_t<T> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
        CopyOut<T>(values, height, width, out.mutable_data());
        return py::array(out);
    });
    return py::make_tuple(result, info);
}

// The host's name of a status of one of the three calls.
std::string StatusName(const std::string& call, int status) {
    if (call == "begin") return BeginStatusName(status);
    if (call == "end") return EndStatusName(status);
    if (call == "quellmark") return QuellmarkStatusName(status);
    throw py::value_error("call is 'begin', 'quellmark' or 'end', not '" + call + "'");
}

}  // namespace

PYBIND11_MODULE(_quellmark, m) {
    m.doc() = "Compiled core of the quellmark package; use the quellmark module instead.";
    py::register_exception<ImageError>(m, "ImageFileError", PyExc_OSError);
    m.def("filter", &FilterArray, py::arg("image"), py::arg("codes"), py::arg("levels"), py::arg("lines"));
    m.def("detect", &DetectArray, py::arg("image"), py::arg("codes"), py::arg("levels"));
    m.def("filter_file", &FilterOneFile, py::arg("src"), py::arg("dst"), py::arg("codes"), py::arg("levels"),
          py::arg("lines"), py::arg("overwrite"), py::arg("new_series"));
    m.def("filter_grid", &FilterArrayGrid, py::arg("image"));
    m.def("detect_grid", &DetectArrayGrid, py::arg("image"));
    m.def("filter_file_grid", &FilterOneFileGrid, py::arg("src"), py::arg("dst"), py::arg("overwrite"),
          py::arg("new_series"));
    m.def("read_image", &ReadImageFile, py::arg("path"));
    m.def("status_name", &StatusName, py::arg("call"), py::arg("status"));
    m.attr("MAX_SIDE") = kMaxSide;
    m.attr("MIN_SIDE") = kMinSide;
    m.attr("MAX_LEVELS") = kMaxLevels;
    m.attr("MAX_GRID_SIDE") = kMaxGridSide;
    m.attr("__version__") = QUELLMARK_VERSION_STRING;
}
