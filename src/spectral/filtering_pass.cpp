// The filtering pass: extend the image into the padded, modulated frame,
// transform it forward (real to complex), notch the grid peak, attenuate weak
// bins, transform back and write the demodulated, normalised result over the
// caller's pixels.
//
// Plans: both transforms are planned with the estimate flag, which chooses
// the same plan for the same problem every time, so a pair planned once per
// frame size and thread count is kept (up to kPlanSlots pairs, the least
// recently used one replaced) and executed on each call's own arrays through
// FFTW's new-array interface. The key includes the arrays' SIMD alignment,
// the one property of the arrays that a plan depends on. FFTW's thread
// support is switched on once, at the first threaded pass, and stays on;
// FFTW's planner thread count is put back after planning, so a host that
// shares the process's FFTW (a program linking the core) keeps its own.
// Where the printed plans allow, a kept pair also runs as its row and
// column steps (PlanSplit): the same transforms, with the rows in chunks
// that stay in cache between the extension, the transform and the
// write-back.
//
// FFTW's thread count is the processor count, at most 16. Its parallel loops
// run on the pass's own team of threads (FFTW's callback for a threading
// back end), set for the pass's transforms and cleared before the pass
// returns, so FFTW never starts a thread: one that could not be started (an
// address-space limit) would leave FFTW waiting for it for ever. The linear
// stages (extension, notch, attenuation, write-back) run over bands of rows
// on as many of the team's threads as the frame is worth; each row's
// arithmetic is the one thread's, so the pixels do not depend on the thread
// count.
//
// Memory: every array the pass uses is obtained before the call changes
// anything (ObtainPassStorage), with some address space kept back for
// FFTW's own small allocations, which FFTW cannot report as failed. Between
// sequences the arrays are parked (ParkPassStorage), not freed: a fresh
// 4000 x 4000 frame and spectrum cost the kernel a tenth of the pass in
// zeroing their pages, and at 1024 their page faults contend for the page
// table's lock on every thread.
//
// Write-back: the quotient frame / (Wp * Hp) is formed in double with Wp * Hp
// as a float (exact: at most 16e6) and truncated toward zero. It is not
// clamped to the detector range; only values beyond the int range (and
// non-finite ones, which an int image cannot produce but a caller's extreme
// values must not turn into undefined behaviour) saturate.
#include "spectral/spectral.h"

#include <fftw3.h>

#include <cassert>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "spectral/row_bands.h"

namespace quellmark {
namespace {

constexpr int kMaxFftwThreads = 16;
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;  // 64
// Address space kept free for FFTW's own allocations, which it does not
// survive failing. Its planner keeps about 1 MiB at once for a 4000 x 4000
// frame on 16 threads, but with 11 to 13 threads it needed more than 8 MiB
// (an abort under an address-space limit); 32 MiB held on every thread count
// from 1 to 15. Only address space: nothing is committed.
constexpr size_t kFftwReserveBytes = size_t{32} << 20;
// One stage thread per this many frame cells: a frame of 256 x 256 or less
// runs its stages on the caller alone (about 0.5 ms, 15 %, faster than on 15
// threads, which it would spend waking them), 512 x 512 on 4, 1024 x 1024 on
// all of FFTW's. Measured on 15 processors: at 512 and above the stage count
// makes no difference beyond noise until 1024, where fewer than 8 cost time.
constexpr size_t kCellsPerStageThread = size_t{1} << 16;

// Truncation toward zero, saturated to the int range, without branches, so
// that a row of them vectorises: the value clamped to the int range in
// double (where both limits are exact) truncates to the same int, and a NaN,
// which fails both comparisons and equals nothing, becomes 0.
inline int ClampedTrunc(double v) {
    double c = v < -2147483648.0 ? -2147483648.0 : v;
    c = c > 2147483647.0 ? 2147483647.0 : c;
    c = c == c ? c : 0.0;
    return static_cast<int>(c);
}

// One row of the write-back: the demodulated quotient of each frame cell,
// truncated. Negating by a multiplication by -1 is exact, and the sign
// alternates along the row, starting with + on even rows. Also built for
// AVX2 and AVX-512 (two and four times the doubles per division), the
// widest the processor has chosen at load time; contraction is off, so
// every build gives the same ints.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void WriteBackRow(const float* src, int* dst, size_t w, double scale, size_t odd) {
    const double first = odd ? -1.0 : 1.0;
    const double second = -first;
    size_t c = 0;
    for (; c + 1 < w; c += 2) {
        dst[c] = ClampedTrunc(static_cast<double>(src[c]) / scale * first);
        dst[c + 1] = ClampedTrunc(static_cast<double>(src[c + 1]) / scale * second);
    }
    if (c < w) dst[c] = ClampedTrunc(static_cast<double>(src[c]) / scale * first);
}

// FFTW's parallel loop, on the team given as its data.
void RunFftwLoop(void* (*work)(char*), char* jobData, size_t jobSize, int jobCount, void* team) {
    static_cast<StageTeam*>(team)->ForEachJob(
        jobCount, [&](int job) { work(jobData + static_cast<size_t>(job) * jobSize); });
}

// The kept plan pairs. Only the pass's thread touches them, and calls never
// overlap.
struct PlanPair {
    int wp = 0;
    int hp = 0;
    int threads = 0;
    int frameAlignment = 0;
    int spectrumAlignment = 0;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    // The same transforms in their two steps (see SplitPlans), or null.
    fftwf_plan rowsForward = nullptr;  // kRowChunk rows, frame to spectrum
    fftwf_plan restForward = nullptr;  // the last hp % kRowChunk rows, if any
    fftwf_plan columnsForward = nullptr;
    fftwf_plan columnsInverse = nullptr;
    fftwf_plan rowsInverse = nullptr;
    fftwf_plan restInverse = nullptr;
    uint64_t lastUse = 0;
};
constexpr int kPlanSlots = 16;
// Rows per chunk of the split transforms: a chunk of a 4000-wide frame and
// its spectrum rows, 256 KiB, stay in a core's cache between the stages.
constexpr int kRowChunk = 8;
// Chunks start at multiples of this many bytes from the arrays' starts, so
// that each has the arrays' own alignment for any SIMD width FFTW uses.
constexpr size_t kChunkAlignment = 64;
PlanPair planSlots[kPlanSlots];
uint64_t planClock = 0;
bool fftwThreadsOn = false;

void DestroyPlan(fftwf_plan* plan) {
    if (*plan != nullptr) fftwf_destroy_plan(*plan);
    *plan = nullptr;
}

void DestroySplit(PlanPair* pair) {
    DestroyPlan(&pair->rowsForward);
    DestroyPlan(&pair->restForward);
    DestroyPlan(&pair->columnsForward);
    DestroyPlan(&pair->columnsInverse);
    DestroyPlan(&pair->rowsInverse);
    DestroyPlan(&pair->restInverse);
}

void DestroyPair(PlanPair* pair) {
    DestroyPlan(&pair->forward);
    DestroyPlan(&pair->inverse);
    DestroySplit(pair);
    *pair = PlanPair();
}

// A plan's printed form as a tree: each node's label (whitespace collapsed)
// and its children.
struct PlanNode {
    std::string label;
    std::vector<PlanNode> children;
};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void SkipSpace(const std::string& text, size_t* at) {
    while (*at < text.size() && std::isspace(static_cast<unsigned char>(text[*at]))) ++*at;
}

// The nodes of `text` from *at up to an unmatched ')' or the end.
bool ParsePlanNodes(const std::string& text, size_t* at, std::vector<PlanNode>* nodes, int depth) {
    if (depth > 64) return false;
    for (;;) {
        SkipSpace(text, at);
        if (*at >= text.size() || text[*at] == ')') return true;
        if (text[*at] != '(') return false;
        ++*at;
        PlanNode node;
        bool space = false;
        while (*at < text.size() && text[*at] != '(' && text[*at] != ')') {
            const char c = text[*at];
            if (std::isspace(static_cast<unsigned char>(c))) {
                space = !node.label.empty();
            } else {
                if (space) node.label += ' ';
                node.label += c;
                space = false;
            }
            ++*at;
        }
        // FFTW prints a threaded split of real transforms as
        // "(rdft2-thr-vrank>=1-x3/1) (piece) (piece))": its node closed
        // after the label and again after the pieces. Read as one node; a
        // print without the quirk then no longer balances, and is refused.
        if (*at < text.size() && text[*at] == ')' &&
            (StartsWith(node.label, "rdft2-thr-") || StartsWith(node.label, "rdft-thr-"))) {
            ++*at;
        }
        if (!ParsePlanNodes(text, at, &node.children, depth + 1)) return false;
        if (*at >= text.size()) return false;
        ++*at;  // its ')'
        nodes->push_back(std::move(node));
    }
}

bool ParsePlan(fftwf_plan plan, std::vector<PlanNode>* nodes) {
    char* printed = fftwf_sprint_plan(plan);
    if (printed == nullptr) return false;
    const std::string text(printed);
    free(printed);  // NOLINT: FFTW allocates the text with malloc
    size_t at = 0;
    return ParsePlanNodes(text, &at, nodes, 0) && at == text.size();
}

std::string PlanText(const PlanNode& node) {
    std::string text = "(" + node.label;
    for (const PlanNode& child : node.children) text += PlanText(child);
    return text + ")";
}

// The single transforms under a plan's loops: a node that loops over a
// vector of transforms (`loop` prefix) contributes its one child, a
// threaded split of such loops its pieces (which FFTW prints either inside
// the split's node or after it). False for anything else.
bool LoopedTransforms(const std::vector<PlanNode>& nodes, const char* loop,
                      const char* threadedLoop, std::vector<std::string>* transforms) {
    for (const PlanNode& node : nodes) {
        if (StartsWith(node.label, threadedLoop)) {
            if (!LoopedTransforms(node.children, loop, threadedLoop, transforms)) return false;
        } else if (StartsWith(node.label, loop) && node.children.size() == 1) {
            transforms->push_back(PlanText(node.children[0]));
        } else {
            return false;
        }
    }
    return !transforms->empty();
}

// Whether every entry is `expected`.
bool AllAre(const std::vector<std::string>& texts, const std::string& expected) {
    for (const std::string& t : texts) {
        if (t != expected) return false;
    }
    return !texts.empty();
}

// A rows plan of one or more rows: the single row transform it runs.
bool RowTransform(fftwf_plan plan, std::string* transform) {
    std::vector<PlanNode> nodes;
    if (!ParsePlan(plan, &nodes) || nodes.size() != 1) return false;
    if (StartsWith(nodes[0].label, "rdft2-vrank>=1-x") && nodes[0].children.size() == 1) {
        *transform = PlanText(nodes[0].children[0]);
    } else {
        *transform = PlanText(nodes[0]);
    }
    return true;
}

// The kept pair for this frame, arrays and thread count, or a free (or the
// least recently used) slot, emptied, to plan into.
PlanPair* FindPlanSlot(int wp, int hp, int threads, int frameAlignment, int spectrumAlignment,
                       bool* found) {
    PlanPair* victim = nullptr;  // an empty slot, else the least recently used
    for (PlanPair& pair : planSlots) {
        if (pair.forward != nullptr && pair.wp == wp && pair.hp == hp && pair.threads == threads &&
            pair.frameAlignment == frameAlignment && pair.spectrumAlignment == spectrumAlignment) {
            *found = true;
            return &pair;
        }
        if (victim == nullptr || (victim->forward != nullptr &&
                                  (pair.forward == nullptr || pair.lastUse < victim->lastUse))) {
            victim = &pair;
        }
    }
    *found = false;
    DestroyPair(victim);
    return victim;
}

// The two-dimensional transforms are, in FFTW's plans, one-dimensional
// transforms of every row and then of every column (the inverse: columns,
// then rows). Planned as those steps, with the same problems, the estimate
// flag gives the same row and column transforms, and the pixels stay the
// same; the forward rows then run in chunks right after the extension fills
// them and the inverse rows right before the write-back reads them, while
// the chunk is in cache, and rows below the image are never transformed
// back. The split is used only when the printed plans show that the row and
// the column transforms are exactly the two-dimensional plans' (else the
// pair runs as planned), and only where every chunk of the frame and of the
// spectrum starts at the arrays' own alignment.
void PlanSplit(PlanPair* pair, float* frame, fftwf_complex* spectrum) {
    const int wp = pair->wp;
    const int hp = pair->hp;
    const int wh = wp / 2 + 1;
    const size_t frameChunk = static_cast<size_t>(kRowChunk) * static_cast<size_t>(wp);
    const size_t spectrumChunk = static_cast<size_t>(kRowChunk) * static_cast<size_t>(wh);
    if (hp < 2 * kRowChunk || (frameChunk * sizeof(float)) % kChunkAlignment != 0 ||
        (spectrumChunk * sizeof(fftwf_complex)) % kChunkAlignment != 0) {
        return;
    }
    std::vector<PlanNode> forward;
    std::vector<PlanNode> inverse;
    if (!ParsePlan(pair->forward, &forward) || !ParsePlan(pair->inverse, &inverse) ||
        forward.size() != 1 || inverse.size() != 1 || forward[0].label != "rdft2-rank>=2/1" ||
        inverse[0].label != "rdft2-rank>=2/1") {
        return;
    }
    std::vector<std::string> rowForward;
    std::vector<std::string> rowInverse;
    std::vector<std::string> columnForward;
    std::vector<std::string> columnInverse;
    // The row loops come first, then the column loops.
    auto sides = [](const std::vector<PlanNode>& children, std::vector<std::string>* rows,
                    std::vector<std::string>* columns) {
        size_t firstColumn = 0;
        while (firstColumn < children.size() && StartsWith(children[firstColumn].label, "rdft2-"))
            ++firstColumn;
        const std::vector<PlanNode> rowPart(
            children.begin(), children.begin() + static_cast<std::ptrdiff_t>(firstColumn));
        const std::vector<PlanNode> columnPart(
            children.begin() + static_cast<std::ptrdiff_t>(firstColumn), children.end());
        return LoopedTransforms(rowPart, "rdft2-vrank>=1-x", "rdft2-thr-vrank>=1-x", rows) &&
               LoopedTransforms(columnPart, "dft-vrank>=1-x", "dft-thr-vrank>=1-x", columns);
    };
    if (!sides(forward[0].children, &rowForward, &columnForward) ||
        !sides(inverse[0].children, &rowInverse, &columnInverse)) {
        return;
    }

    const int rest = hp % kRowChunk;
    const fftwf_iodim row = {wp, 1, 1};
    const fftwf_iodim chunkForward = {kRowChunk, wp, wh};
    const fftwf_iodim chunkInverse = {kRowChunk, wh, wp};
    const fftwf_iodim restRowsForward = {rest, wp, wh};
    const fftwf_iodim restRowsInverse = {rest, wh, wp};
    const fftwf_iodim column = {hp, wh, wh};
    const fftwf_iodim columns = {wh, 1, 1};
    float* restFrame = frame + static_cast<size_t>(hp - rest) * static_cast<size_t>(wp);
    fftwf_complex* restSpectrum =
        spectrum + static_cast<size_t>(hp - rest) * static_cast<size_t>(wh);
    // Rows one chunk at a time on each thread; the columns on all of them.
    // The count is set only when it changes: without FFTW's thread support
    // switched on, setting it cleans the planner up.
    const int plannerThreads = fftwf_planner_nthreads();
    int planning = plannerThreads;
    auto planOn = [&planning](int threads) {
        if (threads != planning) fftwf_plan_with_nthreads(threads);
        planning = threads;
    };
    planOn(1);
    pair->rowsForward =
        fftwf_plan_guru_dft_r2c(1, &row, 1, &chunkForward, frame, spectrum, kPlanFlags);
    pair->rowsInverse =
        fftwf_plan_guru_dft_c2r(1, &row, 1, &chunkInverse, spectrum, frame, kPlanFlags);
    if (rest > 0) {
        pair->restForward = fftwf_plan_guru_dft_r2c(1, &row, 1, &restRowsForward, restFrame,
                                                    restSpectrum, kPlanFlags);
        pair->restInverse = fftwf_plan_guru_dft_c2r(1, &row, 1, &restRowsInverse, restSpectrum,
                                                    restFrame, kPlanFlags);
    }
    planOn(pair->threads);
    pair->columnsForward =
        fftwf_plan_guru_dft(1, &column, 1, &columns, spectrum, spectrum, FFTW_FORWARD, kPlanFlags);
    pair->columnsInverse =
        fftwf_plan_guru_dft(1, &column, 1, &columns, spectrum, spectrum, FFTW_BACKWARD, kPlanFlags);
    planOn(plannerThreads);

    bool same = pair->rowsForward != nullptr && pair->rowsInverse != nullptr &&
                pair->columnsForward != nullptr && pair->columnsInverse != nullptr &&
                (rest == 0 || (pair->restForward != nullptr && pair->restInverse != nullptr));
    std::string transform;
    auto rowsAre = [&](fftwf_plan plan, const std::vector<std::string>& expected) {
        return plan == nullptr || (RowTransform(plan, &transform) && AllAre(expected, transform));
    };
    auto columnsAre = [&](fftwf_plan plan, const std::vector<std::string>& expected) {
        std::vector<PlanNode> nodes;
        std::vector<std::string> transforms;
        return ParsePlan(plan, &nodes) &&
               LoopedTransforms(nodes, "dft-vrank>=1-x", "dft-thr-vrank>=1-x", &transforms) &&
               AllAre(transforms, expected[0]) && AllAre(expected, expected[0]);
    };
    same = same && rowsAre(pair->rowsForward, rowForward) &&
           rowsAre(pair->restForward, rowForward) && rowsAre(pair->rowsInverse, rowInverse) &&
           rowsAre(pair->restInverse, rowInverse) &&
           columnsAre(pair->columnsForward, columnForward) &&
           columnsAre(pair->columnsInverse, columnInverse);
    if (!same) DestroySplit(pair);
}

// Plans both transforms into the slot, on `threads` planner threads, with
// the planner's own thread count put back afterwards. False when FFTW
// makes no plan (the slot then stays empty).
bool PlanPairInto(PlanPair* pair, int wp, int hp, int threads, float* frame,
                  fftwf_complex* spectrum) {
    const int plannerThreads = fftwf_planner_nthreads();
    if (threads != plannerThreads) fftwf_plan_with_nthreads(threads);
    pair->forward = fftwf_plan_dft_r2c_2d(hp, wp, frame, spectrum, kPlanFlags);
    pair->inverse = fftwf_plan_dft_c2r_2d(hp, wp, spectrum, frame, kPlanFlags);
    if (threads != plannerThreads) fftwf_plan_with_nthreads(plannerThreads);
    if (pair->forward == nullptr || pair->inverse == nullptr) {
        DestroyPair(pair);
        return false;
    }
    pair->wp = wp;
    pair->hp = hp;
    pair->threads = threads;
    pair->frameAlignment = fftwf_alignment_of(frame);
    pair->spectrumAlignment = fftwf_alignment_of(reinterpret_cast<float*>(spectrum));
    PlanSplit(pair, frame, spectrum);
    return true;
}

// FFTW's loops on the team for as long as it lives: cleared on every way
// out, so that no callback is left pointing at a team that is gone.
class FftwLoopsOnTeam {
public:
    explicit FftwLoopsOnTeam(StageTeam* team) {
        if (team != nullptr) {
            fftwf_threads_set_callback(RunFftwLoop, team);
            set_ = true;
        }
    }
    ~FftwLoopsOnTeam() {
        if (set_) fftwf_threads_set_callback(nullptr, nullptr);
    }
    FftwLoopsOnTeam(const FftwLoopsOnTeam&) = delete;
    FftwLoopsOnTeam& operator=(const FftwLoopsOnTeam&) = delete;

private:
    bool set_ = false;
};

}  // namespace

void FftwArrayFree::operator()(void* p) const { fftwf_free(p); }

void WeakBinStorageFree::operator()(WeakBinStorage* p) const { delete p; }

AddressReserve::AddressReserve(AddressReserve&& other) noexcept
    : base(other.base), bytes(other.bytes) {
    other.base = nullptr;
    other.bytes = 0;
}

AddressReserve& AddressReserve::operator=(AddressReserve&& other) noexcept {
    if (this != &other) {
        Release();
        base = other.base;
        bytes = other.bytes;
        other.base = nullptr;
        other.bytes = 0;
    }
    return *this;
}

AddressReserve::~AddressReserve() { Release(); }

void AddressReserve::Release() {
#if defined(__linux__)
    if (base != nullptr) munmap(base, bytes);
#endif
    base = nullptr;
    bytes = 0;
}

int PassFftwThreads() { return ProcessorsUpTo(kMaxFftwThreads); }

int PassStageThreads(int wp, int hp, int fftwThreads) {
    const size_t cells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    const size_t worth = cells / kCellsPerStageThread;
    const int limit = fftwThreads > 1 ? fftwThreads : 1;
    if (worth < 1) return 1;
    return worth < static_cast<size_t>(limit) ? static_cast<int>(worth) : limit;
}

bool ObtainPassStorage(int wp, int hp, bool attenuate, int fftwThreads, int stageThreads,
                       PassStorage* storage) {
    const int wh = wp / 2 + 1;
    const size_t frameCells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    const size_t spectrumCells = static_cast<size_t>(wh) * static_cast<size_t>(hp);
    PassStorage& s = *storage;
    s.wp = wp;
    s.hp = hp;
    s.fftwThreads = fftwThreads < 1 ? 1 : fftwThreads;
    s.stageThreads = stageThreads < 1 ? 1 : stageThreads;
    s.parked = false;
    auto fail = [storage] {
        *storage = PassStorage();
        return false;
    };
    // An array too small is freed before its replacement is obtained, so
    // that the two never add up.
    if (!s.frame || s.frameCells < frameCells) {
        s.frame.reset();
        s.frameCells = 0;
        s.frame.reset(new (std::nothrow) float[frameCells]);
        if (!s.frame) return fail();
        s.frameCells = frameCells;
        AdviseHugePages(s.frame.get(), frameCells * sizeof(float));
    }
    if (!s.spectrum || s.spectrumCells < spectrumCells) {
        s.spectrum.reset();
        s.spectrumCells = 0;
        s.spectrum.reset(static_cast<float*>(fftwf_malloc(spectrumCells * sizeof(fftwf_complex))));
        if (!s.spectrum) return fail();
        s.spectrumCells = spectrumCells;
        AdviseHugePages(s.spectrum.get(), spectrumCells * sizeof(fftwf_complex));
    }
    if (attenuate) {
        if (!s.weakBins) {
            s.weakBins.reset(new (std::nothrow) WeakBinStorage);
            if (!s.weakBins) return fail();
        }
        const int bands = RowBandCount(hp, s.stageThreads);
        if (!ObtainWeakBinStorage(wh, hp, bands, s.weakBins.get())) return fail();
    }
#if defined(__linux__)
    if (s.reserve.base == nullptr) {
        void* reserve = mmap(nullptr, kFftwReserveBytes, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserve == MAP_FAILED) return fail();
        s.reserve.base = reserve;
        s.reserve.bytes = kFftwReserveBytes;
    }
#endif
    return true;
}

bool RunFilteringPass(PassStorage& storage, int* image, int width, int height, bool notchOn,
                      float x, float y, float widthFactor, int unitsDigit, int hundredsPart) {
    const int wp = storage.wp;
    const int hp = storage.hp;
    const int wh = wp / 2 + 1;
    const size_t frameCells = static_cast<size_t>(wp) * static_cast<size_t>(hp);
    float* frame = storage.frame.get();
    fftwf_complex* spectrum = reinterpret_cast<fftwf_complex*>(storage.spectrum.get());
    assert(frame != nullptr && spectrum != nullptr);
    assert(unitsDigit <= 0 || storage.weakBins);

    // The team first: its threads' stacks come out of the address space
    // before the reserve is handed to FFTW, which may allocate while it
    // plans and while it executes. Threads that cannot be started only make
    // it smaller. With kept plans nothing allocates during the extension,
    // so the team's threads come up while it runs. Without an address-space
    // limit the stacks cannot take FFTW's room, and the transforms start
    // while the last threads still come up (at 1024 x 1024 on 15 threads,
    // waiting for them was a tenth of the pass).
    const int fftwThreads =
        storage.fftwThreads < kMaxFftwThreads ? storage.fftwThreads : kMaxFftwThreads;
    const int teamThreads = storage.stageThreads > fftwThreads ? storage.stageThreads : fftwThreads;
    std::optional<StageTeam> team;
    team.emplace(teamThreads, storage.stageThreads);
    bool reserveReleased = false;
    const bool addressLimited = AddressSpaceLimited();
    auto releaseReserve = [&] {
        if (reserveReleased) return;
        if (addressLimited) team->AwaitStarted();
        storage.reserve.Release();
        reserveReleased = true;
    };

    if (fftwThreads > 1 && !fftwThreadsOn) {
        releaseReserve();
        fftwf_init_threads();  // result deliberately not examined
        fftwThreadsOn = true;
    }
    bool kept = false;
    PlanPair* plans = FindPlanSlot(wp, hp, fftwThreads, fftwf_alignment_of(frame),
                                   fftwf_alignment_of(reinterpret_cast<float*>(spectrum)), &kept);
    plans->lastUse = ++planClock;
    // Declared after the team, so that it is cleared before the team's
    // threads are joined.
    const FftwLoopsOnTeam loops(fftwThreads > 1 ? &*team : nullptr);
    const bool split = kept && plans->rowsForward != nullptr;
    // Chunk c's rows, and the row plan for them.
    auto chunkRows = [hp](std::ptrdiff_t c, std::ptrdiff_t* r0, std::ptrdiff_t* r1) {
        *r0 = c * kRowChunk;
        *r1 = *r0 + kRowChunk < hp ? *r0 + kRowChunk : hp;
    };
    const std::ptrdiff_t frameChunks = (hp + kRowChunk - 1) / kRowChunk;
    if (split) {
        releaseReserve();
        team->ForEachRowBand(frameChunks, [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
            for (std::ptrdiff_t c = c0; c < c1; ++c) {
                std::ptrdiff_t r0 = 0;
                std::ptrdiff_t r1 = 0;
                chunkRows(c, &r0, &r1);
                ExtendModulatedRows(image, width, height, frame, wp, hp, r0, r1);
                fftwf_execute_dft_r2c(
                    r1 - r0 == kRowChunk ? plans->rowsForward : plans->restForward,
                    frame + static_cast<size_t>(r0) * static_cast<size_t>(wp),
                    spectrum + static_cast<size_t>(r0) * static_cast<size_t>(wh));
            }
        });
        fftwf_execute_dft(plans->columnsForward, spectrum, spectrum);
    } else if (kept) {
        team->ForEachRowBand(hp, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
            ExtendModulatedRows(image, width, height, frame, wp, hp, r0, r1);
        });
        releaseReserve();
    } else {
        releaseReserve();
        // The estimate flag leaves both arrays untouched while planning, so
        // the plans are made on this thread while other threads fill the
        // frame.
        bool planned = false;
        team->ForEachRowBandBeside(
            hp,
            [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
                ExtendModulatedRows(image, width, height, frame, wp, hp, r0, r1);
            },
            [&] { planned = PlanPairInto(plans, wp, hp, fftwThreads, frame, spectrum); });
        if (!planned) return false;
    }
    if (!split) fftwf_execute_dft_r2c(plans->forward, frame, spectrum);

    float* bins = reinterpret_cast<float*>(spectrum);
    if (notchOn) {
        // The frame, idle until the inverse transform, holds Wp x Hp >= Wh x
        // Hp floats: room for the notch's table of values.
        ApplyGridNotch(*team, bins, wh, hp, x, y, widthFactor, frame);
    }
    if (unitsDigit > 0) {
        const float fraction = 0.05f * static_cast<float>(unitsDigit);
        const float floorGain = 0.05f * static_cast<float>(hundredsPart);
        // The frame is idle until the inverse transform writes it and holds
        // Wp x Hp >= Wh x Hp floats: the attenuation's scratch area.
        AttenuateWeakBins(*team, bins, wh, hp, fraction, floorGain, frame, *storage.weakBins);
    }

    // The inverse is unnormalised: Wp * Hp times the frame.
    const double scale = static_cast<double>(static_cast<float>(frameCells));
    const size_t w = static_cast<size_t>(width);
    const float* result = frame;
    auto writeBack = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        for (size_t r = static_cast<size_t>(r0); r < static_cast<size_t>(r1); ++r) {
            WriteBackRow(result + r * static_cast<size_t>(wp), image + r * w, w, scale, r & 1);
        }
    };
    if (split) {
        fftwf_execute_dft(plans->columnsInverse, spectrum, spectrum);
        // Only the chunks that hold image rows.
        team->ForEachRowBand(
            (height + kRowChunk - 1) / kRowChunk, [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
                for (std::ptrdiff_t c = c0; c < c1; ++c) {
                    std::ptrdiff_t r0 = 0;
                    std::ptrdiff_t r1 = 0;
                    chunkRows(c, &r0, &r1);
                    fftwf_execute_dft_c2r(
                        r1 - r0 == kRowChunk ? plans->rowsInverse : plans->restInverse,
                        spectrum + static_cast<size_t>(r0) * static_cast<size_t>(wh),
                        frame + static_cast<size_t>(r0) * static_cast<size_t>(wp));
                    writeBack(r0, r1 < height ? r1 : height);
                }
            });
    } else {
        fftwf_execute_dft_c2r(plans->inverse, spectrum, frame);
        team->ForEachRowBand(height, writeBack);
    }
    return true;
}

void ReleasePassPlans() {
    for (PlanPair& pair : planSlots) DestroyPair(&pair);
    // The caller cleans FFTW's threads up next: the next threaded pass
    // switches them on again.
    fftwThreadsOn = false;
}

void ParkPassStorage(PassStorage* storage) {
    PassStorage& s = *storage;
    s.reserve.Release();
    if (AddressSpaceLimited()) {  // their room would be the next call's
        s = PassStorage();
        return;
    }
    if (s.parked) return;
    GiveBackPages(s.frame.get(), s.frameCells * sizeof(float));
    GiveBackPages(s.spectrum.get(), s.spectrumCells * sizeof(fftwf_complex));
    if (s.weakBins) ParkWeakBinStorage(s.weakBins.get());
    s.parked = true;
}

PassStorage& KeptPassStorage() {
    static PassStorage kept;
    return kept;
}

void ReleaseKeptPassStorage() { KeptPassStorage() = PassStorage(); }

void RunFilteringPassThreads(int* image, int width, int height, int wp, int hp, bool notchOn,
                             float x, float y, float widthFactor, int unitsDigit, int hundredsPart,
                             int fftwThreads, int stageThreads) {
    PassStorage& storage = KeptPassStorage();
    const bool obtained =
        ObtainPassStorage(wp, hp, unitsDigit > 0, fftwThreads, stageThreads, &storage);
    const bool ran = obtained && RunFilteringPass(storage, image, width, height, notchOn, x, y,
                                                  widthFactor, unitsDigit, hundredsPart);
    ParkPassStorage(&storage);
    if (!ran) throw std::bad_alloc();
}

void RunFilteringPass(int* image, int width, int height, int wp, int hp, bool notchOn, float x,
                      float y, float widthFactor, int unitsDigit, int hundredsPart) {
    const int n = PassFftwThreads();
    RunFilteringPassThreads(image, width, height, wp, hp, notchOn, x, y, widthFactor, unitsDigit,
                            hundredsPart, n, PassStageThreads(wp, hp, n));
}

}  // namespace quellmark
