/*
 * quellmark grid method: finds an anti-scatter grid by its whole harmonic
 * series and divides it out of the image, with no filtering code to choose
 * and no pyramid to build. A second way in, beside the three calls of
 * quellmark.h, in the same libquellmark.so.
 *
 *     quellmark_grid *grid = quellmark_grid_new();
 *     quellmark_grid_result result;
 *     int status = quellmark_grid_remove(grid, pixels, QUELLMARK_GRID_U16,
 *                                        width, height, width * 2,
 *                                        "1\n512,512,0,1024\n", &result);
 *     quellmark_grid_free(grid);
 *
 * Pixels: width x height samples of one format, row-major; row r starts
 * row_bytes bytes after row r - 1 (row_bytes at least width times the
 * sample's size; wider rows are fine, their padding is never read or
 * written). Samples are in the machine's byte order and need no alignment.
 * Integer formats come back rounded to nearest and saturated to the format's
 * range; QUELLMARK_GRID_F32 and QUELLMARK_GRID_F64 are filtered in floating
 * point, not rounded, not clamped (values that are not finite are refused).
 * Sides: QUELLMARK_GRID_MIN_SIDE .. QUELLMARK_GRID_MAX_SIDE in each direction.
 *
 * Defective lines: the same text as FilterBegin's list (quellmark.h): a count
 * line, then one "x1,x2,y1,y2" entry per line, "c,c,y1,y2" for column c over
 * rows y1..y2-1, "x1,x2,r,r" for row r. NULL or an empty text: none. Every
 * listed column and row is pre-filled from its neighbours before the grid is
 * sought (so a dead line neither hides nor imitates a grid) and repaired
 * after the grid is divided out, whichever way the grid runs, and also when
 * no grid is found. Entries of neither kind or at less than two lines from
 * the edge are left out; a count outside 1..200, or no usable entry at all,
 * refuses the list (QUELLMARK_GRID_LINES_REFUSED).
 *
 * Results: every call works on a copy and writes the caller's pixels once,
 * at the end, only when it returns QUELLMARK_GRID_REMOVED; on any other
 * status they are exactly as they were. A result pointer may be NULL; when
 * given, it is filled on every status (all zero on a refusal).
 *
 * Threads: a context is used by one thread at a time (a second thread's call
 * on a busy context is refused with QUELLMARK_GRID_BUSY); contexts share
 * nothing (but the kept work arrays under Memory, which one call at a time
 * takes), so each thread may run its own at the same time as the others.
 * A call uses up to quellmark_grid_set_threads' count of threads, the
 * caller's among them (by default as many as the machine's processors, at
 * most 16), all joined before it returns; a host that runs one context per
 * thread sets 1, and the call then stays on the caller's thread. The three calls of quellmark.h and
 * this interface may run at the same time on different threads: this interface leaves the three
 * calls' state alone, and the library's own FFTW is shared between them in turns (a filtering pass
 * and the grid search of a context never overlap on it).
 *
 * Memory: beside the search's own work arrays, a call holds a 4-byte copy of
 * every pixel (5 bytes for the floating-point formats), and a second one where
 * the pattern follows the local level (after a detector's LUT) or the
 * detector clipped; short of memory it returns QUELLMARK_GRID_NO_MEMORY.
 * After it returns, the process keeps one set of the local fit's work arrays
 * for the next call of any context (about 3.3 bytes per pixel of the largest
 * image so far and 0.9 more per line fitted: some 68 MB at 4000 x 4000;
 * never more than 160 MiB, and none under an address-space limit); a call
 * takes them for itself while it runs (one running beside it makes its own),
 * and a fit refused memory frees what was kept and tries once more. Their pages go
 * back to the system only if it runs short; the arrays are freed when the
 * library is unloaded.
 */
#ifndef QUELLMARK_GRID_H
#define QUELLMARK_GRID_H

#include <stddef.h>

#include "quellmark.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quellmark_grid quellmark_grid; /* a context; one per thread, nothing shared */
QUELLMARK_API quellmark_grid* quellmark_grid_new(void);       /* NULL when memory is short */
QUELLMARK_API void quellmark_grid_free(quellmark_grid* grid); /* NULL is fine */

/* Pixel formats. */
enum {
    QUELLMARK_GRID_U8 = 1,
    QUELLMARK_GRID_U16,
    QUELLMARK_GRID_S16,
    QUELLMARK_GRID_S32,
    QUELLMARK_GRID_F32, /* float: filtered in floating point, no rounding */
    QUELLMARK_GRID_F64
}; /* double: the same */

/* Sides accepted in each direction. */
#define QUELLMARK_GRID_MIN_SIDE 32
#define QUELLMARK_GRID_MAX_SIDE 8192
/* Lines of the grid's series described in quellmark_grid_result.line. */
#define QUELLMARK_GRID_MAX_LINES 32

/* Statuses of the calls below; quellmark_grid_status_text names each. */
enum {
    QUELLMARK_GRID_REMOVED = 1,         /* grid divided out or lines corrected */
    QUELLMARK_GRID_NOTHING_TO_DO = 0,   /* no grid, no line: pixels untouched
                                           (detect: no grid found) */
    QUELLMARK_GRID_BAD_ARGUMENT = -1,   /* NULL context or pixels, a side of 0 or
                                           below, row_bytes too small, or a row
                                           span beyond the address range */
    QUELLMARK_GRID_TOO_SMALL = -2,      /* a side below QUELLMARK_GRID_MIN_SIDE */
    QUELLMARK_GRID_TOO_LARGE = -3,      /* a side above QUELLMARK_GRID_MAX_SIDE */
    QUELLMARK_GRID_UNKNOWN_FORMAT = -4, /* format not one of QUELLMARK_GRID_U8 .. F64 */
    QUELLMARK_GRID_LINES_REFUSED = -5,  /* the defective-line list: count missing
                                           or outside 1..200, or no usable entry */
    QUELLMARK_GRID_NO_MEMORY = -6,      /* work memory or threads not obtained */
    QUELLMARK_GRID_NOT_FINITE = -7,     /* a floating-point sample is NaN or infinite */
    QUELLMARK_GRID_BUSY = -8            /* the context is in use by another thread */
};

/* One line of the grid's harmonic series as it appears on the pixel lattice. */
typedef struct {
    int order;        /* harmonic number: 1 is the fundamental */
    double fx, fy;    /* folded frequency, cycles per pixel, in [-0.5, 0.5] */
    double amplitude; /* relative modulation of the gain (0.01 = 1 %) */
} quellmark_grid_line;

typedef struct {
    int found;                       /* 1: a grid was found (and, by _remove, removed) */
    double period;                   /* apparent period, pixels */
    int vertical_lines;              /* 1: the lines run along the columns */
    double tilt_degrees, modulation; /* modulation as a fraction */
    int harmonics;                   /* spectral lines removed */
    int lines_repaired;              /* defective lines corrected */
    /* The fundamental on the lattice (a grid above Nyquist at the frequency it
     * aliases to), cycles per pixel, and its line's prominence above its
     * spectral neighbourhood. */
    double fx, fy;
    double prominence_db;
    /* The first min(harmonics, QUELLMARK_GRID_MAX_LINES) lines, fundamental first. */
    quellmark_grid_line line[QUELLMARK_GRID_MAX_LINES];
    /* 1: the strongest pattern was an exact 2 px even / odd gain along the rows
     * or the columns and was left alone (found 0): a detector's pattern
     * (alternating readout or column amplifiers), not a grid. */
    int even_odd_pattern;
} quellmark_grid_result;

/* Finds the grid and divides it out of pixels in place, the listed defective
 * lines pre-filled before and repaired after. Returns QUELLMARK_GRID_REMOVED,
 * QUELLMARK_GRID_NOTHING_TO_DO or a negative status. */
QUELLMARK_API int quellmark_grid_remove(quellmark_grid* grid, void* pixels, int format, int width,
                                        int height, ptrdiff_t row_bytes,
                                        const char* defective_lines, quellmark_grid_result* result);
/* The same search, pixels only read: QUELLMARK_GRID_REMOVED (1) when a grid
 * was found, QUELLMARK_GRID_NOTHING_TO_DO when none, or a negative status. */
QUELLMARK_API int quellmark_grid_detect(quellmark_grid* grid, const void* pixels, int format,
                                        int width, int height, ptrdiff_t row_bytes,
                                        quellmark_grid_result* result);
/* Threads of the context's later calls: 1 .. 64, or 0 for as many as the
 * processors (at most 16), the default. Returns 0, or QUELLMARK_GRID_BAD_ARGUMENT
 * (NULL context, count outside 0 .. 64; nothing changed) or QUELLMARK_GRID_BUSY. */
QUELLMARK_API int quellmark_grid_set_threads(quellmark_grid* grid, int threads);
QUELLMARK_API const char* quellmark_grid_status_text(
    int status);                                   /* never NULL, unknown codes included */
QUELLMARK_API const char* quellmark_version(void); /* "major.minor.patch" of the library */

#ifdef __cplusplus
}
#endif

#endif /* QUELLMARK_GRID_H */
