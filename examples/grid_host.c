/* A host of the grid interface, through the installed header and shared
 * library alone: a 16-bit image with a 2.5 px grid and a dead column is
 * cleaned in one call; then a grid-free image is left exactly as it was.
 * Exits 0 only when all of it holds. */
#include <quellmark_grid.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kWidth = 512, kHeight = 512, kDeadColumn = 200 };
/* Rows padded by 16 samples: the interface takes any row stride. */
enum { kStride = kWidth + 16 };

static const double kPi = 3.14159265358979323846;

static double Anatomy(int r, int c) {
    return 9000.0 + 3000.0 * sin(2.0 * kPi * r / 300.0) * cos(2.0 * kPi * c / 410.0);
}

/* Detector noise: uniform, about the quantum noise of 9000 counts. */
static double Noise(void) {
    static uint32_t state = 12345u;
    state = state * 1103515245u + 12345u;
    return 300.0 * ((double)(state >> 8) / 16777216.0 - 0.5);
}

/* The grid's amplitude: the image's mean projection on the 2.5 px line
 * (0.4 cycles per pixel along the rows), each row's mean taken out first so
 * that its leakage does not count. */
static double GridAmplitude(const uint16_t* image) {
    double re = 0.0, im = 0.0;
    for (int r = 0; r < kHeight; ++r) {
        const uint16_t* row = image + (size_t)r * kStride;
        double mean = 0.0;
        for (int c = 0; c < kWidth; ++c) mean += row[c];
        mean /= kWidth;
        for (int c = 0; c < kWidth; ++c) {
            const double v = row[c] - mean;
            re += v * cos(2.0 * kPi * 0.4 * c);
            im -= v * sin(2.0 * kPi * 0.4 * c);
        }
    }
    return 2.0 * sqrt(re * re + im * im) / ((double)kWidth * kHeight);
}

/* The dead column's largest distance from its neighbours' mean. */
static double ColumnMismatch(const uint16_t* image) {
    double worst = 0.0;
    for (int r = 2; r < kHeight - 2; ++r) {
        const uint16_t* row = image + (size_t)r * kStride;
        const double d =
            fabs(row[kDeadColumn] - 0.5 * (row[kDeadColumn - 1] + row[kDeadColumn + 1]));
        if (d > worst) worst = d;
    }
    return worst;
}

int main(void) {
    const size_t samples = (size_t)kStride * kHeight;
    uint16_t* image = calloc(samples, sizeof *image);
    uint16_t* plain = calloc(samples, sizeof *plain);
    uint16_t* copy = calloc(samples, sizeof *copy);
    quellmark_grid* grid = quellmark_grid_new();
    if (!image || !plain || !copy || !grid) return 1;
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            const double a = Anatomy(r, c) + Noise();
            const size_t i = (size_t)r * kStride + (size_t)c;
            image[i] = (uint16_t)lround(a * (1.0 + 0.08 * cos(2.0 * kPi * c / 2.5)));
            plain[i] = (uint16_t)lround(a);
        }
    for (int r = 0; r < kHeight; ++r) image[(size_t)r * kStride + kDeadColumn] = 0;

    printf("quellmark %s\n", quellmark_version());
    const double before = GridAmplitude(image);
    const double deadBefore = ColumnMismatch(image);
    const char* lines = "1\n200,200,0,512\n";
    quellmark_grid_result result;
    int status = quellmark_grid_remove(grid, image, QUELLMARK_GRID_U16, kWidth, kHeight,
                                       (ptrdiff_t)(kStride * sizeof *image), lines, &result);
    printf("remove: %d (%s)\n", status, quellmark_grid_status_text(status));
    if (status != QUELLMARK_GRID_REMOVED || !result.found) return 1;
    const double after = GridAmplitude(image);
    const double dropDb = 20.0 * log10(before / (after > 0.0 ? after : 1e-9));
    printf("grid of period %.4f px, %s lines, modulation %.1f %%, %d spectral lines removed\n",
           result.period, result.vertical_lines ? "vertical" : "horizontal",
           100.0 * result.modulation, result.harmonics);
    printf("grid amplitude %.1f -> %.2f counts (%.1f dB lower)\n", before, after, dropDb);
    printf("defective lines repaired: %d; dead column off its neighbours by %.0f -> %.0f counts\n",
           result.lines_repaired, deadBefore, ColumnMismatch(image));
    if (dropDb < 30.0 || result.lines_repaired != 1 || ColumnMismatch(image) > 200.0) return 1;

    memcpy(copy, plain, samples * sizeof *plain);
    status = quellmark_grid_remove(grid, plain, QUELLMARK_GRID_U16, kWidth, kHeight,
                                   (ptrdiff_t)(kStride * sizeof *plain), NULL, &result);
    const int same = memcmp(copy, plain, samples * sizeof *plain) == 0;
    printf("grid-free image: %d (%s), found %d, pixels %s\n", status,
           quellmark_grid_status_text(status), result.found, same ? "bit-identical" : "CHANGED");
    if (status != QUELLMARK_GRID_NOTHING_TO_DO || !same) return 1;

    quellmark_grid_free(grid);
    free(copy);
    free(plain);
    free(image);
    return 0;
}
