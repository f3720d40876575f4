// Harmonic grid suppression: finds an anti-scatter grid by its whole harmonic
// series and divides it out of the image. The subsystem's whole face; the
// host layer (host/grid_method.h) is its only user. Not part of libquellmark.so.
#ifndef QUELLMARK_HARMONIC_HARMONIC_H
#define QUELLMARK_HARMONIC_HARMONIC_H

#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace quellmark_harmonic {

// Largest accepted side; below kMinSide in either direction nothing is sought.
constexpr std::size_t kMaxSide = 8192;
constexpr std::size_t kMinSide = 32;
// Apparent periods sought along the rows or the columns, and the largest tilt.
constexpr double kMinPeriod = 2.0;
constexpr double kMaxPeriod = 10.0;
constexpr double kMaxTiltDegrees = 6.0;
// Samples of the correction over one grid period.
constexpr std::size_t kTableSize = 8192;

// One line of the series on the pixel lattice.
struct GridLine {
    int order = 1;    // harmonic number of the fundamental
    double fx = 0.0;  // folded frequency, cycles per pixel, [-0.5, 0.5]
    double fy = 0.0;
    double amplitude = 0.0;     // of the log gain: relative modulation
    double phase = 0.0;         // radians, at pixel (0, 0)
    double significance = 0.0;  // amplitude / its noise
};

// How one line of the series departs, place by place, from the one
// periodic profile: its complex amplitude is the table's plus this field,
// sampled on a coarse lattice of nodes (node (i, j) at pixel
// ((i + 0.5) stepX, (j + 0.5) stepY)) and interpolated bilinearly between
// them. The log gain at a pixel gains Re(value e^(i 2 pi order phase)).
struct LineField {
    int order = 1;
    std::size_t columns = 0, rows = 0;        // nodes
    std::size_t stepX = 0, stepY = 0;         // pixels between nodes
    std::vector<std::complex<float>> values;  // rows x columns
};

struct GridEstimate {
    bool found = false;
    double fx = 0.0;             // the fundamental, cycles per pixel: fx > 0 for vertical
    double fy = 0.0;             // lines, fy > 0 for horizontal ones
    double period = 0.0;         // apparent, pixels
    bool verticalLines = false;  // lines run down the image (vary along x)
    // The frequency's angle from its image axis, atan(fy / fx) for vertical
    // lines and atan(fx / fy) for horizontal ones.
    double tiltDegrees = 0.0;
    double modulation = 0.0;      // Michelson contrast of the fitted gain
    double prominenceDb = 0.0;    // strongest line above its neighbourhood
    double base = 0.0;            // the value the gain multiplies around
    std::vector<GridLine> lines;  // significant lines, the fundamental first
    // Factor to multiply (value - base) by, at grid phase i / kTableSize
    // (kTableSize + 1 entries, the last repeating the first).
    std::vector<float> correction;
    // Each varying line's departure from the table (none where the one
    // profile holds all over the image).
    std::vector<LineField> fields;
    // The detector's clipping level when the image saturates (HUGE_VAL when
    // it does not): a value there was at least that, whatever the grid
    // took, so it is only a bound on the grid-free value.
    double clipped = HUGE_VAL;
    // How the pattern's log amplitude scales with the local level (the mean
    // over a few pixels across the lines, less base), where a LUT after the
    // grid bends it: entry i holds the factor's power at the level
    // exp(levelLow + (i + 0.5) levelStep), interpolated between them; empty
    // where the pattern is the same at every level.
    std::vector<float> levelResponse;
    double levelLow = 0.0, levelStep = 0.0;
    // The strongest pattern was an exact 2 px even / odd one along rows or
    // columns: a detector's gain pattern, not a grid; left alone.
    bool evenOddPattern = false;
};

enum class HarmonicStatus {
    kOk = 0,
    kNullImage = -1,
    kBadSize = -2,  // a side of 0 or above kMaxSide
};

class BandTeam;

// Finds the grid in pixels (width x height, row-major) on up to `threads`
// threads. kOk with estimate->found false when there is none.
HarmonicStatus FindGrid(const int* pixels, std::size_t width, std::size_t height, int threads,
                        GridEstimate* estimate);
// The same on a team already started (threads: FFTW's for the larger
// transforms).
HarmonicStatus FindGrid(const int* pixels, std::size_t width, std::size_t height, BandTeam& team,
                        int threads, GridEstimate* estimate);

// The factor that divides the grid out, a row at a time: factors[c]
// multiplies the distance of pixel (c, r) from estimate.base (the table at
// the pixel's grid phase, times each varying line's local departure). The
// one removal every sample type goes through. Built once per image (its
// tables depend on the width); Row may run on several threads at once, each
// with its own Scratch. The estimate must outlive it.
class GridFactors {
public:
    // withLogs: LogRow may be called too (a table of the correction's
    // logarithms is kept).
    GridFactors(const GridEstimate& estimate, std::size_t width, bool withLogs = false);
    // False unless the estimate holds a grid in a usable form: then there is
    // nothing to remove.
    bool Usable() const { return usable_; }
    struct Scratch {
        std::vector<std::vector<std::complex<float>>> nodes;  // per field, this row's
        std::vector<float> logGain;
        std::vector<float> cosine, sine;  // a line's along the row
    };
    // Requires Usable(); factors holds the width.
    void Row(std::size_t r, Scratch* scratch, double* factors) const;
    // The logarithms of row r's factors, without an exponential or a
    // logarithm per pixel: the table's interpolated in a table of its
    // logarithms (within some 1e-9 of the logarithm of Row's factor) less
    // the fields' log gain; -inf where the table holds 0. Requires Usable()
    // and withLogs.
    void LogRow(std::size_t r, Scratch* scratch, double* logs) const;

private:
    const GridEstimate& estimate_;
    std::size_t width_;
    bool usable_ = false;
    std::uint32_t step_ = 0;  // the phase's step along a row, of 2^32
    bool smallGain_ = false;  // the fields' log gain stays within a few hundredths
    // Per field and column: the left node and the weight of the right one.
    std::vector<std::vector<std::uint32_t>> left_;
    std::vector<std::vector<float>> toRight_;
    std::vector<double> logTable_;  // log of the correction, kTableSize + 1 entries
    // The fields' log gain along row r in scratch->logGain (nullptr without fields).
    const float* FieldGain(std::size_t r, Scratch* scratch) const;
};

// Where the estimate holds a level response, raises each of row r's factors
// to the response at the pixel's local level in input (the image before the
// removal, width x height); otherwise leaves them.
void ApplyLevelResponse(const GridEstimate& estimate, const int* input, std::size_t width,
                        std::size_t height, std::size_t r, double* factors);

// Multiplies each pixel's distance from estimate.base by its GridFactors
// factor, rounds to nearest and saturates to [low, high]. Does nothing
// unless estimate.found.
void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, int threads);
// input, when given, is a copy of pixels as they are now: the local levels of
// a level response are read from it instead of from a copy made here.
void RemoveGrid(int* pixels, std::size_t width, std::size_t height, int low, int high,
                const GridEstimate& estimate, BandTeam& team, const int* input = nullptr);

// Threads a call uses by default: the processors, at most 16.
int DefaultThreads();

// A team of worker threads for the passes of one call: started once, woken
// for each pass, joined when it goes out of scope. Run(rows, work) calls
// work(begin, end, chunk) for each chunk of contiguous rows of [0, rows),
// taken by whichever worker is free (the caller's thread among them), and
// returns when every chunk is done. The chunks depend on `rows` alone
// (Chunks(rows) of them, numbered in row order), never on the team or on who
// took them: sums kept per chunk and added in chunk order come out the same,
// bit for bit, on every run and with any thread count. A worker the system
// has not yet scheduled holds nobody up.
class BandTeam {
public:
    // Up to `threads` workers, fewer for a small image (pixels in all).
    BandTeam(int threads, std::size_t pixels);
    ~BandTeam();
    BandTeam(const BandTeam&) = delete;
    BandTeam& operator=(const BandTeam&) = delete;
    static std::size_t Chunks(std::size_t rows);
    // The threads that take chunks, the caller's among them (those meant
    // to: one that could not start leaves its chunks to the others).
    std::size_t Workers() const { return workers_.size() + 1; }
    void Run(std::size_t rows,
             const std::function<void(std::size_t, std::size_t, std::size_t)>& work);

private:
    struct Worker {
        BandTeam* team = nullptr;
        std::size_t node = 0;  // in the tree of starts
        pthread_t thread{};
        bool started = false;
    };
    void Serve();
    void StartChildren(std::size_t node);
    static void* Start(void* worker);
    // What a worker needs of one pass, published under seq_ (odd while it is
    // written), so that a worker spinning between passes reads it without
    // the lock.
    struct Pass {
        const std::function<void(std::size_t, std::size_t, std::size_t)>* work;
        std::size_t rows, chunkRows, chunks;
        unsigned long long generation;
    };
    // Takes and runs chunks of the pass until none is left.
    void Drain(const Pass& pass);
    // The pass published at sequence number `seen` or later: false while
    // none is (or while it is being written).
    bool ReadPass(unsigned long long seen, Pass* pass) const;
    std::vector<Worker> workers_;
    std::mutex lock_;
    std::condition_variable wake_, finished_, settledCv_;
    std::size_t settled_ = 0;                 // workers whose start is over, under lock_
    std::atomic<unsigned long long> seq_{0};  // twice the generation, odd while writing
    std::atomic<const std::function<void(std::size_t, std::size_t, std::size_t)>*> work_{nullptr};
    std::atomic<std::size_t> rows_{0}, chunkRows_{0}, chunks_{0};
    // The pass's generation in the high 32 bits, the next chunk below.
    std::atomic<unsigned long long> next_{0};
    std::atomic<std::size_t> done_{0};  // chunks finished in the current pass
    std::size_t sleepers_ = 0;          // workers waiting on wake_, under lock_
    bool callerWaits_ = false;          // the caller waits on finished_, under lock_
    std::atomic<bool> stopping_{false};
};

}  // namespace quellmark_harmonic

#endif  // QUELLMARK_HARMONIC_HARMONIC_H
