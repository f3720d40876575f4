// quellmark._quellmark: the compiled half of the Python package. It moves
// numpy arrays into and out of the pixel buffers the host layer works on and
// hands everything else to the host, so Python filters exactly as the tool
// does, with the library's sequence or the host's grid method. The records
// it returns are the host's own JSON text, which the pure-Python half
// (quellmark/__init__.py) reads into report objects.
//
// Which method runs, and with what, is the host's method entry's decision
// (ChooseMethod); this module only passes the arguments on.
//
// Threads: the library's sequence state is process-wide, so every sequence
// run holds the host's sequence lock from start to end (a whole sequence,
// never single calls); the grid method runs on a context of its own, beside
// other grid runs and beside a sequence (the library shares its FFTW between
// them in turns). File reading and writing stay outside the lock: a file
// that blocks (a FIFO without a writer, a slow disk) holds up only its own
// caller. The GIL
// is released while any of them works.
//
// Copies: a result is a new array of the input's dtype, filled once, in row
// bands on the host's threads, with the GIL released; the int buffer the
// library works on is never zero-filled first; an int32 or float32 input
// (the sequence: a float32 result holds the rounded ints while the library
// works, and becomes floats in place) and every input the grid interface
// takes in its own type (the grid method) are filtered in their result array.
//
// Memory: large results and int buffers come from a small pool of blocks on
// huge pages (BlockPool). A fresh block costs the kernel's zeroing of every
// page, and under fragmentation a compaction stall, at each call; a block
// that an earlier result or buffer gave back is filled again without either.
// Results stay ordinary numpy arrays that own their data: numpy frees them
// through this module's allocator, which hands the block to the pool.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>

// numpy's own C interface, for its allocator hook only (numpy >= 1.22).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quellmark_numpy_api
#include <numpy/arrayobject.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host/detect.h"
#include "host/filter_file.h"
#include "host/grid_method.h"
#include "host/host_threads.h"
#include "host/imageio/dicom_io.h"
#include "host/imageio/image_io.h"
#include "host/method.h"
#include "host/report.h"
#include "host/sequence.h"
#include "quellmark.h"
#include "quellmark_grid.h"
#include "quellmark_version.h"

namespace py = pybind11;
using namespace quellmark_host;

namespace {

// The library takes 4 .. 3999 pixels in each direction, the grid method
// what its interface says.
constexpr py::ssize_t kMinSide = static_cast<py::ssize_t>(kMinFilterSide);
constexpr py::ssize_t kMaxSide = static_cast<py::ssize_t>(kMaxFilterSide);
constexpr py::ssize_t kMinGridSide = QUELLMARK_GRID_MIN_SIDE;
constexpr py::ssize_t kMaxGridSide = QUELLMARK_GRID_MAX_SIDE;

// ---- Copies --------------------------------------------------------------

// Copies and conversions run in row bands on the host's threads
// (ForRowBands: one per megapixel, up to the processors the process may use).

// ---- Memory --------------------------------------------------------------

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block is left to malloc: its pages are few.
constexpr std::size_t kPooledBytes = std::size_t{4} << 20;

// Blocks of whole huge pages, 2 MiB aligned and advised onto huge pages,
// kept after use for the next block of the same size: a few (a sequence on
// a uint16 image uses its int buffer and its result, a loop keeps its last
// result alive while the next is made), and at most kKeptBytes in all. A
// kept block is marked free to the kernel (MADV_FREE), which may reclaim it
// under memory pressure; it is then faulted in afresh, and its contents do
// not matter since every user overwrites the whole block.
class BlockPool {
public:
    // Give, called from numpy's free, must not throw: kept_ never outgrows
    // this before it is trimmed.
    BlockPool() { kept_.reserve(kKeptBlocks + 1); }

    // Held across fork(), so a child never inherits the lock taken by a
    // thread that does not exist there.
    void LockForFork() { mutex_.lock(); }
    void UnlockAfterFork() { mutex_.unlock(); }

    // A block of at least `bytes`, uninitialised; null when memory is short.
    void* Take(std::size_t bytes) {
        bytes = Rounded(bytes);
        std::lock_guard<std::mutex> lock(mutex_);
        void* block = nullptr;
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->bytes != bytes) continue;
            block = it->memory;
            keptBytes_ -= bytes;
            kept_.erase(it);
            break;
        }
        if (block == nullptr) {
            block = std::aligned_alloc(kHugePage, bytes);
            if (block == nullptr) return nullptr;
            madvise(block, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
        }
        // Called from numpy's C allocator: no exception may leave.
        try {
            lent_[block] = bytes;
        } catch (const std::bad_alloc&) {
            std::free(block);
            return nullptr;
        }
        return block;
    }

    // The size of a block out of Take, 0 for any other pointer.
    std::size_t Size(void* block) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = lent_.find(block);
        return it == lent_.end() ? 0 : it->second;
    }

    // Gives back a block out of Take; the oldest kept ones make room.
    void Give(void* block) {
        std::vector<void*> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = lent_.find(block);
            if (it == lent_.end()) return;
            const std::size_t bytes = it->second;
            lent_.erase(it);
#ifdef MADV_FREE
            madvise(block, bytes, MADV_FREE);  // advice only, as above
#endif
            kept_.push_back(Block{block, bytes});
            keptBytes_ += bytes;
            while (kept_.size() > kKeptBlocks || keptBytes_ > kKeptBytes) {
                dropped.push_back(kept_.front().memory);
                keptBytes_ -= kept_.front().bytes;
                kept_.erase(kept_.begin());
            }
        }
        for (void* b : dropped) std::free(b);
    }

private:
    static constexpr std::size_t kKeptBlocks = 4;
    static constexpr std::size_t kKeptBytes = std::size_t{512} << 20;
    static std::size_t Rounded(std::size_t bytes) {
        return (bytes + kHugePage - 1) / kHugePage * kHugePage;
    }
    struct Block {
        void* memory;
        std::size_t bytes;
    };
    std::mutex mutex_;
    std::vector<Block> kept_;                      // oldest first
    std::unordered_map<void*, std::size_t> lent_;  // out of Take: its size
    std::size_t keptBytes_ = 0;
};

// Never destroyed: numpy may free a result through it at interpreter exit.
BlockPool& Pool() {
    static BlockPool* pool = [] {
        auto* made = new BlockPool;
        pthread_atfork([] { Pool().LockForFork(); }, [] { Pool().UnlockAfterFork(); },
                       [] { Pool().UnlockAfterFork(); });
        return made;
    }();
    return *pool;
}

// numpy's allocator for the arrays this module makes (set only around
// their allocation): large blocks from the pool, the rest from malloc. A
// block is returned where it came from, whatever size numpy names.
void* PoolMalloc(void*, std::size_t bytes) {
    return bytes >= kPooledBytes ? Pool().Take(bytes) : std::malloc(bytes);
}

void* PoolCalloc(void*, std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    const std::size_t bytes = count * size;
    if (bytes < kPooledBytes) return std::calloc(count, size);
    void* block = Pool().Take(bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void PoolFree(void*, void* block, std::size_t) {
    if (block == nullptr) return;
    if (Pool().Size(block) != 0)
        Pool().Give(block);
    else
        std::free(block);
}

// Only on a user's ndarray.resize of a result: to malloc's memory.
void* PoolRealloc(void*, void* block, std::size_t bytes) {
    const std::size_t old = block != nullptr ? Pool().Size(block) : 0;
    if (old == 0) return std::realloc(block, bytes);
    void* moved = std::malloc(bytes == 0 ? 1 : bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(old, bytes));
    Pool().Give(block);
    return moved;
}

PyDataMem_Handler g_poolHandler = {
    "quellmark_pool", 1, {nullptr, PoolMalloc, PoolCalloc, PoolRealloc, PoolFree}};

// The handler as numpy takes it; made once the module is loaded.
PyObject* g_poolCapsule = nullptr;

// An int buffer of the library's pixels, left uninitialised (its first
// writer is a copy), from the pool.
struct PoolDeleter {
    void operator()(int* p) const { Pool().Give(p); }
};
using IntBuffer = std::unique_ptr<int[], PoolDeleter>;

IntBuffer NewIntBuffer(std::size_t count) {
    void* memory = Pool().Take(count * sizeof(int));
    if (memory == nullptr) throw std::bad_alloc();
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
// and saturated to the int32 range. Inline, so that GCC inlines it at -O2
// too and the copy loops vectorise.
template <typename T>
inline bool ToInt(T value, int* out) {
    if constexpr (std::is_same_v<T, float>) {
        // The same in float arithmetic, four to a vector: a float's fraction
        // c - t is exact, and the int range's top, 2^31, is not a float
        // below it, so values from there saturate apart.
        constexpr float lo = static_cast<float>(std::numeric_limits<int>::min());
        constexpr float top = 2147483648.0f, belowTop = 2147483520.0f;
        const bool number = value == value;
        const float c = number ? std::min(std::max(value, lo), belowTop) : 0.0f;
        const int t = static_cast<int>(c);
        const float fraction = c - static_cast<float>(t);
        const int rounded = t + (fraction >= 0.5f) - (fraction <= -0.5f);
        *out = value >= top ? std::numeric_limits<int>::max() : rounded;
        return number;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Without branches, so that the loop vectorises: clamped to the int
        // range (NaN set aside), truncated, then the half away from zero
        // added back (c - t is exact here).
        constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
        const double v = static_cast<double>(value);
        const bool number = v == v;
        const double c = number ? std::min(std::max(v, lo), hi) : 0.0;
        const int t = static_cast<int>(c);
        const double fraction = c - t;
        *out = t + (fraction >= 0.5) - (fraction <= -0.5);
        return number;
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
inline T FromInt(int value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else if constexpr (sizeof(T) < sizeof(int)) {
        // In int, so that the loop vectorises.
        return static_cast<T>(std::clamp(value, static_cast<int>(std::numeric_limits<T>::min()),
                                         static_cast<int>(std::numeric_limits<T>::max())));
    } else {
        constexpr long long lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
        const long long v = value;
        return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
    }
}

// Copies view into dst (row-major ints); false when a value does not fit.
// One contiguous row; false when a value does not fit. Over plain pointers,
// the result collected in an int (GCC does not vectorise the loop with a
// bool), so that the loop vectorises.
template <typename T>
bool RowToInt(const T* in, std::size_t count, int* out) {
    int fits = 1;
    for (std::size_t c = 0; c < count; ++c) fits &= ToInt(in[c], out + c);
    return fits != 0;
}

template <typename T>
bool CopyIn(const View& v, int* dst) {
    std::atomic<bool> refused{false};
    ForRowBands(v.rows, v.columns, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            int* out = dst + r * v.columns;
            bool fits = true;
            if (v.columnStride == static_cast<py::ssize_t>(sizeof(T))) {
                fits = RowToInt(
                    reinterpret_cast<const T*>(v.data + static_cast<py::ssize_t>(r) * v.rowStride),
                    v.columns, out);
            } else {
                for (std::size_t c = 0; c < v.columns; ++c) fits &= ToInt(At<T>(v, r, c), out + c);
            }
            if (!fits) refused.store(true, std::memory_order_relaxed);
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

// The library's ints, held in a float32 result while it worked (the same
// size), turned into that result's floats in place: one pass, no buffer.
// Through small blocks, so that no int is read as a float.
void IntsToFloatsInPlace(void* data, std::size_t rows, std::size_t columns) {
    static_assert(sizeof(float) == sizeof(int), "a float32 result holds the ints");
    char* const bytes = static_cast<char*>(data);
    ForRowBands(rows, columns, [&](std::size_t first, std::size_t last) {
        constexpr std::size_t kBlock = 1024;
        int ints[kBlock];
        float floats[kBlock];
        for (std::size_t i = first * columns; i < last * columns; i += kBlock) {
            const std::size_t n = std::min(kBlock, last * columns - i);
            std::memcpy(ints, bytes + i * sizeof(int), n * sizeof(int));
            for (std::size_t j = 0; j < n; ++j) floats[j] = static_cast<float>(ints[j]);
            std::memcpy(bytes + i * sizeof(float), floats, n * sizeof(float));
        }
    });
}

template <typename T>
void CopySame(const View& v, T* dst) {
    ForRowBands(v.rows, v.columns, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            T* out = dst + r * v.columns;
            if (v.columnStride == static_cast<py::ssize_t>(sizeof(T))) {
                std::memcpy(out, v.data + static_cast<py::ssize_t>(r) * v.rowStride,
                            v.columns * sizeof(T));
            } else {
                for (std::size_t c = 0; c < v.columns; ++c) out[c] = At<T>(v, r, c);
            }
        }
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
    throw py::type_error(
        "image dtype " + py::str(array.dtype()).cast<std::string>() +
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

void CheckShape(const py::array& array, py::ssize_t minSide, py::ssize_t maxSide,
                const char* method) {
    if (array.ndim() != 2)
        throw py::value_error("image must be 2-D (rows, columns), not " +
                              std::to_string(array.ndim()) + "-D");
    const py::ssize_t rows = array.shape(0), columns = array.shape(1);
    if (rows < minSide || columns < minSide || rows > maxSide || columns > maxSide)
        throw py::value_error("image is " + std::to_string(rows) + " x " + std::to_string(columns) +
                              " (rows x columns); the " + method + " takes " +
                              std::to_string(minSide) + " .. " + std::to_string(maxSide) +
                              " pixels in each direction");
}

// A new uninitialised array of like's dtype and shape, C order, its data
// from the pool (numpy's allocator is this module's for the moment).
py::array NewLike(const py::array& like) {
    // numpy's handler is a context variable: set and put back at once.
    struct Swap {
        PyObject* previous = PyDataMem_SetHandler(g_poolCapsule);
        ~Swap() {
            if (previous == nullptr) return;
            Py_XDECREF(PyDataMem_SetHandler(previous));
            Py_DECREF(previous);
        }
    } swap;
    if (swap.previous == nullptr) throw py::error_already_set();
    return py::array(like.dtype(), std::vector<py::ssize_t>{like.shape(0), like.shape(1)});
}

// The library's pixels of an array: an int32 array's are copied straight
// into its result, a float32 array's rounded straight into it (an int in
// each float's place), and the library then works on the result; any other
// dtype's go into an int buffer. `result` is the new array the caller
// returns.
struct Pixels {
    py::array result;
    void* out = nullptr;  // the result's data
    IntBuffer buffer;
    int* data = nullptr;
    View source;
    Kind kind = Kind::kInt32;
    std::size_t width = 0;
    std::size_t height = 0;
};

// The result and buffer for array's pixels, not yet filled (with the GIL).
Pixels PixelsFor(const py::array& array, Kind kind) {
    Pixels p;
    p.source = ViewOf(array);
    p.kind = kind;
    p.width = p.source.columns;
    p.height = p.source.rows;
    p.result = NewLike(array);
    p.out = p.result.mutable_data();
    if (kind == Kind::kInt32 || kind == Kind::kFloat32) {
        p.data = static_cast<int*>(p.out);
    } else {
        p.buffer = NewIntBuffer(p.width * p.height);
        p.data = p.buffer.get();
    }
    return p;
}

// Fills the library's pixels (without the GIL); false when a value does
// not fit, see Refuse.
bool FillPixels(Pixels& p) {
    if (p.kind == Kind::kInt32) {
        CopySame<std::int32_t>(p.source, p.data);
        return true;
    }
    return WithType(p.kind, [&](auto t) { return CopyIn<decltype(t)>(p.source, p.data); });
}

[[noreturn]] void Refuse(Kind kind) {
    throw py::value_error(kind == Kind::kFloat32 || kind == Kind::kFloat64
                              ? "image holds NaN; the library takes numbers"
                              : "image holds values beyond the int32 range the library takes");
}

// Turns the library's ints into the result's values (without the GIL): a
// float32 result's in place, any other from the int buffer (an int32 result
// holds them already).
void Finish(Pixels& p) {
    if (p.kind == Kind::kFloat32) {
        IntsToFloatsInPlace(p.out, p.height, p.width);
        return;
    }
    if (!p.buffer) return;
    WithType(p.kind, [&](auto t) {
        using T = decltype(t);
        CopyOut<T>(p.data, p.height, p.width, static_cast<T*>(p.out));
    });
}

// ---- The sequence ---------------------------------------------------------

// The host's decision on a request: the method and, for the sequence, its
// codes and levels; ValueError with the host's reason otherwise. codes
// empty and levels None: not given.
MethodChoice Choose(const std::string& method, const std::vector<long long>& codes,
                    const py::object& levels, const std::string& lines) {
    if (lines.find('\0') != std::string::npos)
        throw py::value_error("line list text contains a NUL character");
    MethodRequest request;
    request.method = method;
    request.codes = codes;
    request.levelsGiven = !levels.is_none();
    if (request.levelsGiven) request.levels = levels.cast<long long>();
    request.lines = lines;
    MethodChoice choice = ChooseMethod(request, OptionNames{"method", "code", "levels"});
    if (!choice.ok) throw py::value_error(choice.refusal);
    return choice;
}

// (result, the run's JSON text, its account in words).
py::tuple FilterSequence(const py::array& array, const FilterRequest& request) {
    CheckShape(array, kMinSide, kMaxSide, "sequence");
    Pixels p = PixelsFor(array, KindOf(array));
    FilterOutcome outcome;
    bool fits;
    {
        py::gil_scoped_release release;
        fits = FillPixels(p);
        if (fits) {
            {
                const auto hold = HoldSequenceLock();
                outcome = FilterPixels(p.data, p.width, p.height, request, "image");
            }
            Finish(p);
        }
    }
    if (!fits) Refuse(p.kind);
    return py::make_tuple(p.result, InlineJson(RunJson(outcome.run)), DescribeRun(outcome.run, ""));
}

// The detection the first notch call would run, as JSON text, or None.
py::object DetectSequence(const py::array& array, const FilterRequest& request) {
    CheckShape(array, kMinSide, kMaxSide, "sequence");
    const Kind kind = KindOf(array);
    std::vector<int> values(static_cast<std::size_t>(array.shape(0) * array.shape(1)));
    const bool fits =
        WithType(kind, [&](auto t) { return CopyIn<decltype(t)>(ViewOf(array), values.data()); });
    if (!fits)
        throw py::value_error("image holds values the library cannot take (NaN, or beyond int32)");
    GridSearch search;
    {
        // The detections hold the sequence lock themselves.
        py::gil_scoped_release release;
        search = FindGrid(values, static_cast<std::size_t>(array.shape(1)),
                          static_cast<std::size_t>(array.shape(0)), request.levels, request.codes);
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

// The grid interface's format of a dtype it takes as it is; 0 for the
// others (uint32, int64), which go through int32.
int GridFormat(Kind kind) {
    switch (kind) {
        case Kind::kUint8: return QUELLMARK_GRID_U8;
        case Kind::kUint16: return QUELLMARK_GRID_U16;
        case Kind::kInt16: return QUELLMARK_GRID_S16;
        case Kind::kInt32: return QUELLMARK_GRID_S32;
        case Kind::kFloat32: return QUELLMARK_GRID_F32;
        case Kind::kFloat64: return QUELLMARK_GRID_F64;
        default: return 0;
    }
}

std::string GridRefusal(const HarmonicReport& report) {
    return "image refused by the grid method: " + report.error;
}

// The grid method on the array: the input is copied into its result, of its
// own dtype, and filtered there (floating point without rounding); uint32
// and int64 through an int32 buffer, which their values must fit. Without a
// grid the result holds the input's values.
HarmonicReport RunGridOn(const py::array& array, const std::string& lines, py::array* result) {
    CheckShape(array, kMinGridSide, kMaxGridSide, "grid method");
    const Kind kind = KindOf(array);
    const int format = GridFormat(kind);
    const View v = ViewOf(array);
    HarmonicReport report;
    if (format != 0) {
        *result = NewLike(array);
        void* samples = result->mutable_data();
        py::gil_scoped_release release;
        WithType(kind, [&](auto t) {
            using T = decltype(t);
            CopySame<T>(v, static_cast<T*>(samples));
        });
        report = RunHarmonicSamples(samples, format, v.columns, v.rows, lines);
        return report;
    }
    Pixels p = PixelsFor(array, kind);
    bool fits;
    {
        py::gil_scoped_release release;
        fits = FillPixels(p);
        if (fits) {
            report = RunHarmonicSamples(p.data, QUELLMARK_GRID_S32, p.width, p.height, lines);
            Finish(p);
        }
    }
    if (!fits) Refuse(kind);
    *result = p.result;
    return report;
}

// (result, the report's JSON text, its account in words).
py::tuple FilterGrid(const py::array& array, const std::string& lines) {
    py::array result;
    const HarmonicReport report = RunGridOn(array, lines, &result);
    if (!report.ok) throw py::value_error(GridRefusal(report));
    return py::make_tuple(result, HarmonicJson(report), DescribeHarmonic(report, ""));
}

// Either method on an array, as the host chooses from the arguments:
// (method name, result, JSON text, account).
py::tuple FilterArray(const py::array& array, const std::string& method,
                      const std::vector<long long>& codes, const py::object& levels,
                      const std::string& lines) {
    const MethodChoice choice = Choose(method, codes, levels, lines);
    const py::tuple done = choice.method == Method::kGrid ? FilterGrid(array, choice.lines)
                                                          : FilterSequence(array, choice.sequence);
    return py::make_tuple(MethodName(choice.method), done[0], done[1], done[2]);
}

// (method name, the finding: JSON text or None).
py::tuple DetectArray(const py::array& array, const std::string& method,
                      const std::vector<long long>& codes, const py::object& levels) {
    const MethodChoice choice = Choose(method, codes, levels, "");
    if (choice.method == Method::kSequence)
        return py::make_tuple(MethodName(choice.method), DetectSequence(array, choice.sequence));
    // The grid method's finding is the filter's, on a copy.
    py::array ignored;
    const HarmonicReport report = RunGridOn(array, "", &ignored);
    if (!report.ok) throw py::value_error(GridRefusal(report));
    return py::make_tuple(MethodName(choice.method), py::str(HarmonicJson(report)));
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

// One file as the tool filters it, by the host's method entry inside its
// file shell: reading and writing outside the sequence lock, the run inside.
// One rule of this package's between filtering and writing: a refused line
// list is an error, so nothing is written for it. Returns (method name, the
// method's JSON record, its account, written); raises for what stops the
// run itself, the caller for the sequence's failed calls.
py::tuple FilterOneFile(const std::string& src, const std::string& dst, const std::string& method,
                        const std::vector<long long>& codes, const py::object& levels,
                        const std::string& lines, bool overwrite, bool newSeries) {
    const MethodChoice choice = Choose(method, codes, levels, lines);
    MethodOutcome outcome;
    FileVerdict verdict;
    {
        py::gil_scoped_release release;
        FileOptions options;
        options.overwrite = overwrite;
        options.newSeries = newSeries;
        verdict = FilterFileWith(src, dst, options, nullptr, [&](Image& image) {
            outcome = RunMethod(choice, image, src);
            if (outcome.ran && outcome.method == Method::kSequence &&
                outcome.sequence.beginStatus == QUELLMARK_LINES_REFUSED)
                return FileVerdict{FilterVerdict::kRefused,
                                   src + ": line list refused; nothing written"};
            return FileVerdict{outcome.verdict, outcome.message};
        });
    }
    const bool grid = choice.method == Method::kGrid;
    if (!outcome.ran || verdict.verdict == FilterVerdict::kWriteFailed ||
        (grid && verdict.verdict == FilterVerdict::kRefused))
        RaiseVerdict(verdict);
    const bool written = verdict.verdict == FilterVerdict::kFiltered;
    if (grid)
        return py::make_tuple(MethodName(choice.method), HarmonicJson(outcome.harmonic),
                              DescribeHarmonic(outcome.harmonic, ""), written);
    return py::make_tuple(MethodName(choice.method), InlineJson(RunJson(outcome.sequence)),
                          DescribeRun(outcome.sequence, ""), written);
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
    const std::size_t width = isDicom ? dicom.width : image.width,
                      height = isDicom ? dicom.height : image.height;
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
        kind = dicom.isSigned             ? Kind::kInt16
               : dicom.bitsAllocated == 8 ? Kind::kUint8
                                          : Kind::kUint16;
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
    if (_import_array() < 0) throw py::error_already_set();
    g_poolCapsule = PyCapsule_New(&g_poolHandler, "mem_handler", nullptr);
    if (g_poolCapsule == nullptr) throw py::error_already_set();
    py::register_exception<ImageError>(m, "ImageFileError", PyExc_OSError);
    m.def("filter", &FilterArray, py::arg("image"), py::arg("method"), py::arg("codes"),
          py::arg("levels"), py::arg("lines"));
    m.def("detect", &DetectArray, py::arg("image"), py::arg("method"), py::arg("codes"),
          py::arg("levels"));
    m.def("filter_file", &FilterOneFile, py::arg("src"), py::arg("dst"), py::arg("method"),
          py::arg("codes"), py::arg("levels"), py::arg("lines"), py::arg("overwrite"),
          py::arg("new_series"));
    m.def("read_image", &ReadImageFile, py::arg("path"));
    m.def("status_name", &StatusName, py::arg("call"), py::arg("status"));
    m.attr("MAX_SIDE") = kMaxSide;
    m.attr("MIN_SIDE") = kMinSide;
    m.attr("MAX_LEVELS") = kMaxLevels;
    m.attr("MIN_GRID_SIDE") = kMinGridSide;
    m.attr("MAX_GRID_SIDE") = kMaxGridSide;
    m.attr("METHODS") = py::make_tuple(MethodName(Method::kGrid), MethodName(Method::kSequence));
    m.attr("__version__") = QUELLMARK_VERSION_STRING;
}
