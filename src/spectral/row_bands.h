// Runs row-range kernels over bands of rows on a team of worker threads that
// lives for one pass, and the storage helpers of the pass. Private to the
// spectral subsystem.
//
// The team's threads start when the team is made and are joined when it is
// destroyed, both within one pass, so no thread of the library outlives a
// pass; between stages they sleep on a condition variable (also while FFTW's
// own threads run a transform). Starting threads once per pass instead of
// once per stage saves about half a millisecond per stage on 15 threads.
//
// Bands are contiguous and each row is processed by exactly one thread with
// the same arithmetic as on one thread, so results do not depend on the
// thread count. A thread that cannot be started only makes the team smaller:
// slower, never different.
#ifndef QUELLMARK_ROW_BANDS_H
#define QUELLMARK_ROW_BANDS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quellmark {

// Number of bands for `rows` rows on `threads` threads; the size of any
// per-band partial result. One band when there are fewer than two rows per
// thread.
inline int RowBandCount(std::ptrdiff_t rows, int threads) {
    if (threads <= 1 || rows < 2 * static_cast<std::ptrdiff_t>(threads)) return 1;
    const std::ptrdiff_t step = (rows + threads - 1) / threads;
    return static_cast<int>((rows + step - 1) / step);
}

class StageTeam {
public:
    // The calling thread and threads - 1 workers.
    explicit StageTeam(int threads);
    ~StageTeam();
    StageTeam(const StageTeam&) = delete;
    StageTeam& operator=(const StageTeam&) = delete;

    int Size() const { return static_cast<int>(workers_.size()) + 1; }

    // Bands the team cuts `rows` rows into.
    int BandCount(std::ptrdiff_t rows) const { return RowBandCount(rows, Size()); }

    // kernel(band, begin, end) for each band [begin, end) of rows
    // 0 .. rows - 1; band 0 runs on the calling thread.
    template <typename Kernel>
    void ForEachIndexedRowBand(std::ptrdiff_t rows, Kernel&& kernel) {
        const int bands = BandCount(rows);
        if (bands <= 1) {
            kernel(0, std::ptrdiff_t{0}, rows);
            return;
        }
        const std::ptrdiff_t step = (rows + bands - 1) / bands;
        auto job = [&kernel, bands, step, rows](int band) {
            if (band >= bands) return;
            const std::ptrdiff_t begin = band * step;
            const std::ptrdiff_t end = begin + step < rows ? begin + step : rows;
            kernel(band, begin, end);
        };
        Start(&Trampoline<decltype(job)>, &job);
        job(0);
        Wait();
    }

    // kernel(begin, end) for each band of rows.
    template <typename Kernel>
    void ForEachRowBand(std::ptrdiff_t rows, Kernel&& kernel) {
        ForEachIndexedRowBand(rows, [&kernel](int, std::ptrdiff_t b, std::ptrdiff_t e) {
            kernel(b, e);
        });
    }

    // side() on the calling thread while kernel(begin, end) runs over bands
    // of rows on the workers; without workers, kernel then side.
    template <typename Kernel, typename Side>
    void ForEachRowBandBeside(std::ptrdiff_t rows, Kernel&& kernel, Side&& side) {
        const int workers = Size() - 1;
        const int bands = RowBandCount(rows, workers);
        if (workers < 1) {
            kernel(std::ptrdiff_t{0}, rows);
            side();
            return;
        }
        const std::ptrdiff_t step = (rows + bands - 1) / bands;
        auto job = [&kernel, bands, step, rows](int worker) {
            const int band = worker - 1;
            if (band < 0 || band >= bands) return;
            const std::ptrdiff_t begin = band * step;
            const std::ptrdiff_t end = begin + step < rows ? begin + step : rows;
            kernel(begin, end);
        };
        Start(&Trampoline<decltype(job)>, &job);
        side();
        Wait();
    }

private:
    using JobFunction = void (*)(void*, int);

    template <typename Job>
    static void Trampoline(void* job, int index) {
        (*static_cast<Job*>(job))(index);
    }

    // Hands job(index) to worker `index` (1 .. Size() - 1); returns at once.
    void Start(JobFunction function, void* job);
    // Until every worker has finished the job Start handed out.
    void Wait();
    void WorkerLoop(int index);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    JobFunction function_ = nullptr;
    void* job_ = nullptr;
    uint64_t generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The stages that run on a team, as the pass calls them; the public forms in
// spectral.h make a team of their own.
void ApplyGridNotch(StageTeam& team, float* spectrum, int columns, int rows, float x,
                    float y, float widthFactor, float* window);
// scratch: room for columns x rows floats, free to overwrite (the pass lends
// its frame, idle between the transforms).
void AttenuateWeakBins(StageTeam& team, float* spectrum, int columns, int rows,
                       float fraction, float floorGain, float* scratch);

// Asks the kernel for transparent huge pages on a large buffer, to cut the
// cost of its first-touch page faults. Advice only: nothing changes if the
// system has no such pages.
void AdviseHugePages(void* data, size_t bytes);

}  // namespace quellmark

#endif
