// The grid interface (include/quellmark_grid.h): the grid method of
// src/harmonic behind a plain C face, with the defective-line correction of
// src/lines around it.
//
// Every call checks its arguments in a fixed order, then copies the caller's
// samples into one int image it works on: integer formats as they are, the
// floating-point ones scaled by a power of two that puts the largest
// magnitude just below 2^30 (exact to undo, far more levels than the grid's
// modulation needs, and headroom for the correction). Lines are pre-filled,
// the grid sought and divided out, lines repaired, all on that copy; only
// then are the caller's pixels written. The floating-point formats take the
// correction in double from the original samples, the repaired lines'
// values from the copy, so nothing of theirs is rounded but what the
// line repair computed. Both take their factors from qh::GridFactors, the
// one removal of src/harmonic.
//
// Nothing here touches the three calls' sequence state. The only state shared
// with them is FFTW: each search holds a search turn (interface.h).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "harmonic/harmonic.h"
#include "interface/interface.h"
#include "lines/lines.h"
#include "quellmark_grid.h"
#include "quellmark_version.h"

struct quellmark_grid {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    int threads = 0;  // 0: DefaultThreads()
};

namespace {

namespace qh = quellmark_harmonic;
using quellmark::LineSegment;

static_assert(static_cast<std::size_t>(QUELLMARK_GRID_MIN_SIDE) == qh::kMinSide,
              "the header's smallest side is the search's");
static_assert(static_cast<std::size_t>(QUELLMARK_GRID_MAX_SIDE) == qh::kMaxSide,
              "the header's largest side is the search's");
constexpr int kMaxThreads = 64;

struct Layout {
    int format;
    std::size_t width, height;
    std::size_t sampleBytes;
    std::ptrdiff_t rowBytes;
};

std::size_t SampleBytes(int format) {
    switch (format) {
        case QUELLMARK_GRID_U8: return 1;
        case QUELLMARK_GRID_U16:
        case QUELLMARK_GRID_S16: return 2;
        case QUELLMARK_GRID_S32:
        case QUELLMARK_GRID_F32: return 4;
        case QUELLMARK_GRID_F64: return 8;
        default: return 0;
    }
}

bool IsFloat(int format) { return format == QUELLMARK_GRID_F32 || format == QUELLMARK_GRID_F64; }

// The format's range, for the integer formats; the floating-point ones use
// the whole int range of their scaled copy.
void FormatRange(int format, int* low, int* high) {
    switch (format) {
        case QUELLMARK_GRID_U8:
            *low = 0;
            *high = 255;
            break;
        case QUELLMARK_GRID_U16:
            *low = 0;
            *high = 65535;
            break;
        case QUELLMARK_GRID_S16:
            *low = -32768;
            *high = 32767;
            break;
        default:
            *low = INT_MIN;
            *high = INT_MAX;
            break;
    }
}

int CheckArguments(const quellmark_grid* grid, const void* pixels, int format, int width,
                   int height, std::ptrdiff_t rowBytes, Layout* layout) {
    if (grid == nullptr || pixels == nullptr) return QUELLMARK_GRID_BAD_ARGUMENT;
    const std::size_t sample = SampleBytes(format);
    if (sample == 0) return QUELLMARK_GRID_UNKNOWN_FORMAT;
    if (width <= 0 || height <= 0) return QUELLMARK_GRID_BAD_ARGUMENT;
    if (width > QUELLMARK_GRID_MAX_SIDE || height > QUELLMARK_GRID_MAX_SIDE)
        return QUELLMARK_GRID_TOO_LARGE;
    if (width < QUELLMARK_GRID_MIN_SIDE || height < QUELLMARK_GRID_MIN_SIDE)
        return QUELLMARK_GRID_TOO_SMALL;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    if (rowBytes < 0 || static_cast<std::size_t>(rowBytes) < w * sample)
        return QUELLMARK_GRID_BAD_ARGUMENT;
    // The last row's end must be addressable from the first row's start.
    const std::size_t rows = static_cast<std::size_t>(rowBytes);
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (rows > (limit - w * sample) / (h - 1 > 0 ? h - 1 : 1)) return QUELLMARK_GRID_BAD_ARGUMENT;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(pixels);
    if ((h - 1) * rows + w * sample > std::numeric_limits<std::uintptr_t>::max() - start)
        return QUELLMARK_GRID_BAD_ARGUMENT;
    *layout = {format, w, h, sample, rowBytes};
    return QUELLMARK_GRID_NOTHING_TO_DO;
}

const unsigned char* RowOf(const void* pixels, const Layout& l, std::size_t r) {
    return static_cast<const unsigned char*>(pixels) + r * static_cast<std::size_t>(l.rowBytes);
}

template <typename T>
T Load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void Store(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

double LoadFloat(const unsigned char* at, int format) {
    return format == QUELLMARK_GRID_F32 ? static_cast<double>(Load<float>(at)) : Load<double>(at);
}

// The power of two k with max |v| * 2^k in [2^29, 2^30) (0 for an all-zero
// image); NOT_FINITE for a NaN or an infinity.
int FloatScale(const void* pixels, const Layout& l, int* exponent) {
    double largest = 0.0;
    for (std::size_t r = 0; r < l.height; ++r) {
        const unsigned char* row = RowOf(pixels, l, r);
        for (std::size_t c = 0; c < l.width; ++c) {
            const double v = LoadFloat(row + c * l.sampleBytes, l.format);
            if (!std::isfinite(v)) return QUELLMARK_GRID_NOT_FINITE;
            largest = std::max(largest, std::fabs(v));
        }
    }
    *exponent = largest > 0.0 ? 29 - std::ilogb(largest) : 0;
    return QUELLMARK_GRID_NOTHING_TO_DO;
}

int ScaledSample(double v, int exponent) {
    return static_cast<int>(std::llround(std::ldexp(v, exponent)));
}

// The caller's samples as ints (see the file's head).
void CopyIn(const void* pixels, const Layout& l, int exponent, int* image) {
    for (std::size_t r = 0; r < l.height; ++r) {
        const unsigned char* row = RowOf(pixels, l, r);
        int* out = image + r * l.width;
        for (std::size_t c = 0; c < l.width; ++c) {
            const unsigned char* at = row + c * l.sampleBytes;
            switch (l.format) {
                case QUELLMARK_GRID_U8: out[c] = *at; break;
                case QUELLMARK_GRID_U16: out[c] = Load<std::uint16_t>(at); break;
                case QUELLMARK_GRID_S16: out[c] = Load<std::int16_t>(at); break;
                case QUELLMARK_GRID_S32: out[c] = Load<std::int32_t>(at); break;
                default: out[c] = ScaledSample(LoadFloat(at, l.format), exponent); break;
            }
        }
    }
}

// The accepted entries of one list for both directions.
struct LineList {
    LineSegment columns[quellmark::kMaxLineSegments];
    LineSegment rows[quellmark::kMaxLineSegments];
    int columnCount = 0;
    int rowCount = 0;
};

bool IsEmptyText(const char* text) {
    if (text == nullptr) return true;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
           *text == '\f')
        ++text;
    return *text == '\0';
}

int ParseLines(const char* text, const Layout& l, LineList* list) {
    if (IsEmptyText(text)) return QUELLMARK_GRID_NOTHING_TO_DO;
    const int w = static_cast<int>(l.width), h = static_cast<int>(l.height);
    const int columns = quellmark::ParseLineList(text, list->columns, &list->columnCount,
                                                 quellmark::kVerticalLines, w, h);
    const int rows = quellmark::ParseLineList(text, list->rows, &list->rowCount,
                                              quellmark::kHorizontalLines, w, h);
    if (columns == -1 || rows == -1) return QUELLMARK_GRID_LINES_REFUSED;
    if (columns < 0) list->columnCount = 0;
    if (rows < 0) list->rowCount = 0;
    if (list->columnCount + list->rowCount == 0) return QUELLMARK_GRID_LINES_REFUSED;
    return QUELLMARK_GRID_NOTHING_TO_DO;
}

// The pixels on and beside the listed lines, which the workers of src/lines
// may change: for the floating-point formats, those whose value a worker
// changed are taken from the copy.
struct LineNeighbourhood {
    std::vector<std::size_t> index;
    std::vector<int> before;

    void Collect(const LineList& list, std::size_t width, std::size_t height) {
        index.clear();
        for (int s = 0; s < list.columnCount; ++s) {
            const std::size_t x = static_cast<std::size_t>(list.columns[s].x1);
            for (std::size_t c = x - 1; c <= x + 1; ++c)
                for (std::size_t r = 0; r < height; ++r) index.push_back(r * width + c);
        }
        for (int s = 0; s < list.rowCount; ++s) {
            const std::size_t y = static_cast<std::size_t>(list.rows[s].y1);
            for (std::size_t r = y - 1; r <= y + 1; ++r)
                for (std::size_t c = 0; c < width; ++c) index.push_back(r * width + c);
        }
        before.resize(index.size());
    }
    void Remember(const int* image) {
        for (std::size_t i = 0; i < index.size(); ++i) before[i] = image[index[i]];
    }
    void MarkChanged(const int* image, std::vector<unsigned char>* changed) const {
        for (std::size_t i = 0; i < index.size(); ++i)
            if (image[index[i]] != before[i]) (*changed)[index[i]] = 1;
    }
};

void Summarise(const qh::GridEstimate& e, quellmark_grid_result* result) {
    result->found = e.found ? 1 : 0;
    result->even_odd_pattern = e.evenOddPattern ? 1 : 0;
    if (!e.found) return;
    result->period = e.period;
    result->vertical_lines = e.verticalLines ? 1 : 0;
    result->tilt_degrees = e.tiltDegrees;
    result->modulation = e.modulation;
    result->harmonics = static_cast<int>(std::min<std::size_t>(e.lines.size(), INT_MAX));
    result->fx = e.fx;
    result->fy = e.fy;
    result->prominence_db = e.prominenceDb;
    const std::size_t shown = std::min<std::size_t>(e.lines.size(), QUELLMARK_GRID_MAX_LINES);
    for (std::size_t i = 0; i < shown; ++i) {
        quellmark_grid_line& line = result->line[i];
        line.order = e.lines[i].order;
        // Nyquist folds to -0.5; the half spectrum calls it +0.5.
        line.fx = e.lines[i].fx == -0.5 ? 0.5 : e.lines[i].fx;
        line.fy = e.lines[i].fy == -0.5 ? 0.5 : e.lines[i].fy;
        line.amplitude = e.lines[i].amplitude;
    }
}

int Threads(const quellmark_grid* grid) {
    return grid->threads > 0 ? grid->threads : qh::DefaultThreads();
}

void StoreFloat(unsigned char* at, int format, double v) {
    if (format == QUELLMARK_GRID_F32) {
        const double m = static_cast<double>(std::numeric_limits<float>::max());
        Store<float>(at, static_cast<float>(std::clamp(v, -m, m)));
    } else {
        const double m = std::numeric_limits<double>::max();
        Store<double>(at, std::clamp(v, -m, m));
    }
}

// Writes the result into the caller's pixels (see the file's head). The
// floating-point formats take the grid's factors (the same as the int copy
// was divided by: table and local fields alike) on their original samples.
// Where the estimate's pattern depends on the local level, the factors follow
// the levels of before (the int copy as the removal found it); clipped
// samples take the int copy's filled value.
void CopyOut(const int* image, const Layout& l, int exponent, const qh::GridEstimate* estimate,
             const std::vector<unsigned char>& fromCopy, const int* before, qh::BandTeam& team,
             void* pixels) {
    const bool floating = IsFloat(l.format);
    const qh::GridEstimate none;
    const qh::GridFactors factors(floating && estimate != nullptr ? *estimate : none, l.width);
    const bool grid = factors.Usable();
    const double base = grid ? std::ldexp(estimate->base, -exponent) : 0.0;
    team.Run(l.height, [&](std::size_t r0, std::size_t r1, std::size_t) {
        qh::GridFactors::Scratch scratch;
        std::vector<double> f(grid ? l.width : 0);
        for (std::size_t r = r0; r < r1; ++r) {
            unsigned char* row =
                static_cast<unsigned char*>(pixels) + r * static_cast<std::size_t>(l.rowBytes);
            const int* in = image + r * l.width;
            if (grid) {
                factors.Row(r, &scratch, f.data());
                if (before != nullptr)
                    qh::ApplyLevelResponse(*estimate, before, l.width, l.height, r, f.data());
            }
            const int* was = before != nullptr ? before + r * l.width : nullptr;
            for (std::size_t c = 0; c < l.width; ++c) {
                unsigned char* at = row + c * l.sampleBytes;
                switch (l.format) {
                    case QUELLMARK_GRID_U8: *at = static_cast<unsigned char>(in[c]); break;
                    case QUELLMARK_GRID_U16:
                        Store<std::uint16_t>(at, static_cast<std::uint16_t>(in[c]));
                        break;
                    case QUELLMARK_GRID_S16:
                        Store<std::int16_t>(at, static_cast<std::int16_t>(in[c]));
                        break;
                    case QUELLMARK_GRID_S32:
                        Store<std::int32_t>(at, static_cast<std::int32_t>(in[c]));
                        break;
                    default: {
                        if (fromCopy[r * l.width + c] ||
                            (grid && was != nullptr && was[c] >= estimate->clipped))
                            StoreFloat(at, l.format,
                                       std::ldexp(static_cast<double>(in[c]), -exponent));
                        else if (grid)
                            StoreFloat(at, l.format,
                                       base + (LoadFloat(at, l.format) - base) * f[c]);
                        break;
                    }
                }
            }
        }
    });
}

int Remove(quellmark_grid* grid, void* pixels, const Layout& l, const char* lines,
           quellmark_grid_result* result) {
    LineList list;
    int status = ParseLines(lines, l, &list);
    if (status < 0) return status;
    int exponent = 0;
    if (IsFloat(l.format)) {
        status = FloatScale(pixels, l, &exponent);
        if (status < 0) return status;
    }
    const std::size_t count = l.width * l.height;
    std::vector<int> image(count);
    CopyIn(pixels, l, exponent, image.data());
    int low = 0, high = 0;
    FormatRange(l.format, &low, &high);

    const int w = static_cast<int>(l.width), h = static_cast<int>(l.height);
    const bool anyLines = list.columnCount + list.rowCount > 0;
    const bool floating = IsFloat(l.format);
    std::vector<unsigned char> fromCopy(floating ? count : 0);
    LineNeighbourhood around;
    if (anyLines && floating) {
        around.Collect(list, l.width, l.height);
        around.Remember(image.data());
    }
    quellmark::PrefillColumns(image.data(), w, h, list.columns, list.columnCount);
    quellmark::PrefillRows(image.data(), w, h, list.rows, list.rowCount);
    if (anyLines && floating) around.MarkChanged(image.data(), &fromCopy);

    const int threads = Threads(grid);
    qh::BandTeam team(threads, count);
    qh::GridEstimate estimate;
    {
        const quellmark::FftwSearchTurn turn;
        if (qh::FindGrid(image.data(), l.width, l.height, team, threads, &estimate) !=
            qh::HarmonicStatus::kOk)
            return QUELLMARK_GRID_BAD_ARGUMENT;  // the checks above admit only what it takes
    }
    if (!estimate.found && !anyLines) {
        Summarise(estimate, result);
        return QUELLMARK_GRID_NOTHING_TO_DO;
    }
    // The floats' factors need the levels the removal saw.
    const bool levelled = floating && estimate.found &&
                          (!estimate.levelResponse.empty() || estimate.clipped < HUGE_VAL);
    const std::vector<int> before(levelled ? image : std::vector<int>());
    qh::RemoveGrid(image.data(), l.width, l.height, low, high, estimate, team,
                   levelled ? before.data() : nullptr);
    // What the repair changes beyond the grid's correction comes from the copy.
    if (anyLines && floating) around.Remember(image.data());
    quellmark::RepairColumns(image.data(), w, h, list.columns, list.columnCount, low, high);
    quellmark::RepairRows(image.data(), w, h, list.rows, list.rowCount, low, high);
    if (anyLines && floating) around.MarkChanged(image.data(), &fromCopy);

    CopyOut(image.data(), l, exponent, &estimate, fromCopy, levelled ? before.data() : nullptr,
            team, pixels);
    Summarise(estimate, result);
    result->lines_repaired = list.columnCount + list.rowCount;
    return QUELLMARK_GRID_REMOVED;
}

int Detect(quellmark_grid* grid, const void* pixels, const Layout& l,
           quellmark_grid_result* result) {
    int exponent = 0;
    if (IsFloat(l.format)) {
        const int status = FloatScale(pixels, l, &exponent);
        if (status < 0) return status;
    }
    std::vector<int> image(l.width * l.height);
    CopyIn(pixels, l, exponent, image.data());
    const int threads = Threads(grid);
    qh::BandTeam team(threads, image.size());
    qh::GridEstimate estimate;
    {
        const quellmark::FftwSearchTurn turn;
        if (qh::FindGrid(image.data(), l.width, l.height, team, threads, &estimate) !=
            qh::HarmonicStatus::kOk)
            return QUELLMARK_GRID_BAD_ARGUMENT;
    }
    Summarise(estimate, result);
    return estimate.found ? QUELLMARK_GRID_REMOVED : QUELLMARK_GRID_NOTHING_TO_DO;
}

// Runs body on a context no other thread is using; a failed allocation or
// thread start is QUELLMARK_GRID_NO_MEMORY. The result is zeroed first and
// again on every refusal. The sequences' parked work arrays are freed first
// under an address-space limit, and a call refused for memory while they
// are parked frees them and is made once more: their room may be what it
// lacked.
template <typename Body>
int OnContext(quellmark_grid* grid, quellmark_grid_result* result, Body body) {
    quellmark_grid_result local;
    quellmark_grid_result* out = result != nullptr ? result : &local;
    *out = quellmark_grid_result();
    if (grid != nullptr && grid->busy.test_and_set(std::memory_order_acquire))
        return QUELLMARK_GRID_BUSY;
    quellmark::ReleaseParkedSequenceStorage(true);
    int status;
    for (bool retried = false;; retried = true) {
        try {
            status = body(out);
        } catch (...) {
            status = QUELLMARK_GRID_NO_MEMORY;
        }
        if (status != QUELLMARK_GRID_NO_MEMORY || retried ||
            !quellmark::ReleaseParkedSequenceStorage(false)) {
            break;
        }
        *out = quellmark_grid_result();
    }
    if (status < 0) *out = quellmark_grid_result();
    if (grid != nullptr) grid->busy.clear(std::memory_order_release);
    return status;
}

}  // namespace

extern "C" {

QUELLMARK_API quellmark_grid* quellmark_grid_new(void) {
    return new (std::nothrow) quellmark_grid();
}

QUELLMARK_API void quellmark_grid_free(quellmark_grid* grid) { delete grid; }

QUELLMARK_API int quellmark_grid_set_threads(quellmark_grid* grid, int threads) {
    if (grid == nullptr || threads < 0 || threads > kMaxThreads) return QUELLMARK_GRID_BAD_ARGUMENT;
    if (grid->busy.test_and_set(std::memory_order_acquire)) return QUELLMARK_GRID_BUSY;
    grid->threads = threads;
    grid->busy.clear(std::memory_order_release);
    return 0;
}

QUELLMARK_API int quellmark_grid_remove(quellmark_grid* grid, void* pixels, int format, int width,
                                        int height, ptrdiff_t row_bytes,
                                        const char* defective_lines,
                                        quellmark_grid_result* result) {
    return OnContext(grid, result, [&](quellmark_grid_result* out) {
        Layout layout{};
        const int status = CheckArguments(grid, pixels, format, width, height, row_bytes, &layout);
        return status < 0 ? status : Remove(grid, pixels, layout, defective_lines, out);
    });
}

QUELLMARK_API int quellmark_grid_detect(quellmark_grid* grid, const void* pixels, int format,
                                        int width, int height, ptrdiff_t row_bytes,
                                        quellmark_grid_result* result) {
    return OnContext(grid, result, [&](quellmark_grid_result* out) {
        Layout layout{};
        const int status = CheckArguments(grid, pixels, format, width, height, row_bytes, &layout);
        return status < 0 ? status : Detect(grid, pixels, layout, out);
    });
}

QUELLMARK_API const char* quellmark_grid_status_text(int status) {
    switch (status) {
        case QUELLMARK_GRID_REMOVED: return "grid removed or defective lines corrected";
        case QUELLMARK_GRID_NOTHING_TO_DO:
            return "nothing to do: no grid found, no defective line listed";
        case QUELLMARK_GRID_BAD_ARGUMENT:
            return "bad argument: a NULL context or pixels, a side of 0 or below, "
                   "or a row stride too small for the width";
        case QUELLMARK_GRID_TOO_SMALL:
            return "image too small: fewer than 32 pixels in a direction";
        case QUELLMARK_GRID_TOO_LARGE:
            return "image too large: more than 8192 pixels in a direction";
        case QUELLMARK_GRID_UNKNOWN_FORMAT: return "unknown pixel format";
        case QUELLMARK_GRID_LINES_REFUSED:
            return "defective-line list refused: count missing or outside 1..200, "
                   "or no entry usable for the image";
        case QUELLMARK_GRID_NO_MEMORY:
            return "out of memory: the work memory or threads could not be obtained";
        case QUELLMARK_GRID_NOT_FINITE: return "a floating-point pixel is not finite";
        case QUELLMARK_GRID_BUSY: return "the context is in use by another thread";
        default: return "unknown status";
    }
}

QUELLMARK_API const char* quellmark_version(void) { return QUELLMARK_VERSION_STRING; }

}  // extern "C"
