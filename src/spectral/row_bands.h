// The storage helpers of the pass and the stages as they run on a team of
// threads (threads/threads.h). Private to the spectral subsystem.
//
// The pass makes one team per call (no thread of the library outlives a
// call) and wakes it for each stage; starting threads once per pass instead
// of once per stage saves about half a millisecond per stage on 15 threads.
#ifndef QUELLMARK_ROW_BANDS_H
#define QUELLMARK_ROW_BANDS_H

#include <cstddef>
#include <memory>

#include "threads/threads.h"

namespace quellmark {

// The weak-bin attenuation's own work arrays for a half spectrum of
// columns x rows on up to `bands` bands: room for the bin numbers the
// histogram's bands spill (one slot per cell; only the slots used are ever
// touched, so pages behind the rest are never faulted in), each band's
// ring of mean rows, and its histogram counts. The counts are what
// the arrays hold, which may be more than a smaller pass uses.
struct WeakBinStorage {
    int bands = 0;
    size_t denseCells = 0;
    size_t blockCells = 0;
    size_t spillCells = 0;
    size_t ringCells = 0;
    std::unique_ptr<float[]> spill;
    std::unique_ptr<float[]> rings;
    std::unique_ptr<int[]> dense;
    std::unique_ptr<int[]> blocks;
    std::unique_ptr<int[]> fine;
    std::unique_ptr<float[]> bandMax;  // per band
    std::unique_ptr<float[]> bandMin;
    std::unique_ptr<size_t[]> spillBegin;
    std::unique_ptr<size_t[]> spilled;
};
// Keeps the arrays already in *storage when each is large enough; otherwise
// replaces them. False, holding nothing, when memory is short.
bool ObtainWeakBinStorage(int columns, int rows, int bands, WeakBinStorage* storage);
// Hands the pages of its one large array, the spill slots, back to the
// kernel (GiveBackPages); the counts (at most 4 MiB) stay resident.
void ParkWeakBinStorage(WeakBinStorage* storage);

// The stages that run on a team, as the pass calls them; the public forms in
// spectral.h make a team of their own.
// The notch without a window array: each value is multiplied in as it is
// formed. scratch: room for columns x rows floats, free to overwrite (the
// pass lends its frame, idle between the transforms), for the table of
// notch values.
void ApplyGridNotch(StageTeam& team, float* spectrum, int columns, int rows, float x, float y,
                    float widthFactor, float* scratch);
// scratch: room for columns x rows floats, free to overwrite, which holds the
// plane of local magnitudes (the pass lends its frame, idle between the
// transforms and already in memory). storage: obtained for at least
// team.BandCount(rows) bands.
void AttenuateWeakBins(StageTeam& team, float* spectrum, int columns, int rows, float fraction,
                       float floorGain, float* scratch, const WeakBinStorage& storage);

}  // namespace quellmark

#endif
