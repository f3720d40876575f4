/*
 * quellmark: anti-scatter grid suppression for digital radiography.
 *
 * An anti-scatter grid leaves a fine periodic line pattern in a detector
 * image. quellmark finds the pattern's peak in the image's 2-D spectrum and
 * removes it with a Gaussian notch; on request it also attenuates weak,
 * noise-dominated spectral bins. When it finds a fine grid (period between 2
 * and 3 pixels) running along the rows or the columns, it pre-fills the
 * detector's listed defective lines of that direction before filtering and
 * repairs them after.
 *
 * A host filters one image with one sequence of calls:
 *
 *     FilterBegin(image, w, h, lines, strlen(lines), NULL);
 *     Quellmark(0, level0, w0, h0, 411, NULL);    finest level first
 *     Quellmark(1, level1, w1, h1, 411, NULL);    each next level: half size
 *     FilterEnd(image, w, h, lines, strlen(lines), NULL);
 *
 * Images are caller-owned arrays of 32-bit signed int pixels, row-major,
 * width columns by height rows (pixel (r, c) at index r * width + c). Every
 * call works in place and keeps no pointer after it returns.
 *
 * Levels: call Quellmark with level 0, 1, 2 ... in this order, each image
 * exactly half the width and height (rounded down) of the one before. The
 * grid peak found at the first notch request is rescaled at each later call
 * as if for an image of half the size; a level repeated, skipped or called
 * out of order gets a notch in the wrong place: the grid is left in, and
 * image detail where the notch lands may be removed. Nothing detects this.
 *
 * FilterBegin again without FilterEnd keeps the sequence and the stored
 * peak as the last Quellmark left it, already rescaled for its half-size
 * image: a full-size image that follows is then notched in the wrong place
 * or not at all. Close every sequence with FilterEnd before the next one.
 *
 * Threads: the sequence state is process-wide. Calls must never overlap:
 * one thread, one sequence at a time. A call that begins while another call
 * of the library is still running is refused with QUELLMARK_BUSY and changes
 * nothing (a host that keeps the rule never sees it). During a pass the
 * library runs up to 16 threads of its own (as many as the processors the
 * process may use: its affinity mask and cgroup CPU quota), all joined
 * before the call returns: these three calls leave no thread running
 * between calls. (Within a pass, a thread between two stages polls for up
 * to 0.1 ms before it sleeps.) Forking while a call runs is not supported;
 * between calls it is.
 *
 * FFTW: the library carries its own copy of single-precision FFTW, with its
 * symbols hidden. It plans and runs only that copy, so a host that uses FFTW
 * itself keeps its plans, wisdom and planner thread count.
 *
 * Memory: Quellmark obtains all its work memory before it changes anything.
 * Short of memory, a call returns QUELLMARK_NO_MEMORY with pixels and
 * sequence as they were, and may be made again. What the library keeps
 * between calls:
 *   - the work arrays of the largest pass it has run (the "work arrays"
 *     below), reused by every later pass, of the same sequence or a later
 *     one. When a sequence ends (FilterEnd, or the next FilterBegin) they
 *     are parked: on Linux their pages are handed back to the kernel as
 *     free (MADV_FREE) in whole 2 MiB blocks (the small pages at an
 *     array's ends and the histogram's counts, at most 4 MiB each, stay),
 *     and the kernel takes them when it runs short of memory, without
 *     swapping them out; until then they still count as
 *     the process's resident memory, and they keep their address space
 *     throughout. Under an address-space limit (RLIMIT_AS) they are freed
 *     instead of parked (and parked ones are freed by the next call, also
 *     one of the grid interface, before it allocates anything); otherwise a
 *     call refused for memory while they are parked frees them and is made
 *     once more. So a call that would run without them still runs. Only
 *     these arrays are kept: a sequence's grid search and line repair free
 *     their own;
 *   - for the life of the process, the transform plans of each frame size
 *     and thread count it has filtered (at most 16, the least recently used
 *     replaced), 30 to 400 KiB each, under 7 MiB in all, and FFTW's thread
 *     support (no thread).
 * Measured for a square image, code 411 (notch and attenuation, the most
 * memory) on 15 processors:
 *
 *     side    frame    work arrays    resident at peak
 *     1024    1024        10 MiB          14 MiB
 *     2048    2048        41 MiB          44 MiB
 *     3999    4000       157 MiB         157 MiB
 *
 * (resident at peak: a process's first sequence.) Code 10 (notch only)
 * needs about a fifth less. Under an address-space limit (RLIMIT_AS) a 3999
 * x 3999 pass needs up to 190 MiB of room beyond the process's size; with
 * less it refuses, and with little more it runs on fewer threads, same
 * pixels.
 *
 * The last argument of every call, `reserved`, is never read; pass NULL.
 */
#ifndef QUELLMARK_H
#define QUELLMARK_H

#if defined(_WIN32)
#if defined(QUELLMARK_BUILDING)
#define QUELLMARK_API __declspec(dllexport)
#else
#define QUELLMARK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QUELLMARK_API __attribute__((visibility("default")))
#else
#define QUELLMARK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of Quellmark. */
enum {
    QUELLMARK_FILTERED = 1,        /* the filtering pass ran; pixels replaced */
    QUELLMARK_BAD_IMAGE = -1,      /* null image, width < 4 or height < 4 */
    QUELLMARK_TOO_LARGE = -2,      /* width or height above 4000 */
    QUELLMARK_NO_SEQUENCE = -3,    /* no open sequence: call FilterBegin first */
    QUELLMARK_NO_PADDED_SIZE = -5, /* no frame length for the size (4000) */
    QUELLMARK_NOTHING_TO_DO = -6   /* no notch (not asked or dropped) and no
                                      attenuation; pixels untouched */
};

/* Status codes of all three calls. Either leaves the pixels and the sequence
 * state as they were: the call may simply be made again. */
enum {
    QUELLMARK_NO_MEMORY = -4, /* the work memory could not be obtained */
    QUELLMARK_BUSY = -7       /* another call of the library was running */
};

/* Status codes of FilterBegin and FilterEnd. A positive result is the number
 * of defective lines pre-filled (FilterBegin) or repaired (FilterEnd). */
enum {
    QUELLMARK_NO_LINES = 0,         /* nothing to correct: empty list, no fine
                                       grid, or (FilterEnd) nothing pre-filled */
    QUELLMARK_LINES_NO_AXIS = -1,   /* a fine grid was found, but its lines run
                                       neither along rows nor along columns */
    QUELLMARK_LINES_NULL_TEXT = -2, /* line list text is NULL, and a fine grid
                                       along rows or columns was found (or,
                                       FilterEnd, lines wait for the repair) */
    QUELLMARK_LINES_REFUSED = -3,   /* count missing or outside 1..200, or no
                                       entry valid for the image and direction */
    QUELLMARK_LINES_BAD_IMAGE = -5  /* null image, width < 4 or height < 4 */
};

/*
 * FilterBegin: opens a filtering sequence for one full-resolution image.
 *
 * image        width x height pixels; changed in place when lines are pre-filled.
 * lines        defective-line list, NUL-terminated text (may be NULL when
 *              linesLength <= 0):
 *                  first line: the number of entries, 1..200
 *                  then one line per entry: x1,x2,y1,y2
 *              A defective column c over rows y1..y2-1 is "c,c,y1,y2"; a
 *              defective row r over columns x1..x2-1 is "x1,x2,r,r". Only
 *              entries of the detected grid's direction are used; entries at
 *              less than two lines from the image edge are refused.
 *              The text is read only up to its first 18 x count + 2
 *              characters: an entry with spaces or a comment makes its line
 *              longer, and can push later entries out, silently. An entry
 *              that is not four comma-separated integers is ignored. Compare
 *              the result (the number of lines used) with the list.
 * linesLength  only tested for being above 0; 0 or below skips everything
 *              (the image is not even looked at). A NULL text with a length
 *              above 0 returns QUELLMARK_LINES_NULL_TEXT only when a fine
 *              grid along the rows or the columns is found; otherwise the
 *              result is QUELLMARK_NO_LINES or QUELLMARK_LINES_NO_AXIS.
 *
 * The grid is sought only when a list is given; it needs an image of at least
 * 768 x 768. Whatever the result, the sequence is open afterwards; calling it
 * again without FilterEnd keeps the grid found by an earlier Quellmark.
 *
 * Returns the number of lines pre-filled (> 0), or QUELLMARK_NO_LINES,
 * QUELLMARK_LINES_NO_AXIS, QUELLMARK_LINES_NULL_TEXT, QUELLMARK_LINES_REFUSED,
 * QUELLMARK_LINES_BAD_IMAGE, QUELLMARK_NO_MEMORY, QUELLMARK_BUSY. The last
 * two change nothing, not even the sequence state.
 */
QUELLMARK_API int FilterBegin(int* image, int width, int height, const char* lines, int linesLength,
                              int* reserved);

/*
 * Quellmark: filters one image of the sequence in place.
 *
 * level   the pyramid level of this image: 0 for full resolution. Call the
 *         finest level first; each later call of the sequence is taken to be
 *         an image of half the resolution of the call before.
 * image   width x height pixels, 4..3999 in each direction.
 * code    the filtering code, three decimal digits HTU:
 *           U (units)    weak-bin attenuation: the share of bins kept
 *                        unchanged is U x 0.05; 0 = no attenuation.
 *           T (tens)     above 0: remove the grid peak. The first such call of
 *                        a sequence seeks the grid: T = 2 at level 1 uses the
 *                        central window, T = 3 at level 0 the mid band
 *                        (periods 4..8 px), anything else the high band
 *                        (periods below 4 px). Later calls reuse the peak,
 *                        rescaled for the halved image.
 *           H (hundreds) the attenuation's floor gain in twentieths; 0 means
 *                        4 (floor 0.2). Codes of 1000 and more use all digits
 *                        above the tens as H (1234: H = 12).
 *         A negative code asks for nothing. 411 = floor 0.2, notch, keep 5 %.
 *
 * Output pixels are not clamped: values below 0 or above 65535 can appear;
 * values beyond the int range saturate.
 *
 * Returns QUELLMARK_FILTERED, or QUELLMARK_BAD_IMAGE, QUELLMARK_TOO_LARGE,
 * QUELLMARK_NO_SEQUENCE, QUELLMARK_NO_PADDED_SIZE, QUELLMARK_NOTHING_TO_DO,
 * QUELLMARK_NO_MEMORY, QUELLMARK_BUSY; on every result but
 * QUELLMARK_FILTERED the pixels are untouched, and after the last two the
 * sequence is as it was (a first notch request still seeks the grid).
 */
QUELLMARK_API int Quellmark(int level, int* image, int width, int height, int code, int* reserved);

/*
 * FilterEnd: repairs the lines FilterBegin pre-filled, and closes the sequence.
 *
 * Pass the full-resolution image and the same list text as to FilterBegin.
 * linesLength is not read. The repair runs at most once per pre-fill.
 *
 * Returns the number of lines repaired (> 0), QUELLMARK_NO_LINES when nothing
 * was pre-filled, a negative QUELLMARK_LINES_* code from the list, or, when
 * lines are pending, QUELLMARK_LINES_BAD_IMAGE for an image that is NULL or
 * smaller than 4 x 4 and QUELLMARK_LINES_NULL_TEXT for a NULL list: then
 * nothing changes, the sequence stays open and the repair stays pending, so
 * a corrected call can still do it. QUELLMARK_BUSY changes nothing either.
 */
QUELLMARK_API int FilterEnd(int* image, int width, int height, const char* lines, int linesLength,
                            int* reserved);

#ifdef __cplusplus
}
#endif

#endif /* QUELLMARK_H */
