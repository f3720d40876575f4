/* A minimal host: one filtering sequence on a synthetic image with a fine
 * vertical grid and a dead detector column, through the installed header and
 * shared library alone. The column is listed: FilterBegin pre-fills it,
 * FilterEnd repairs it. */
#include <quellmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    const int width = 1024, height = 1024;
    int* image = malloc(sizeof(int) * (size_t)width * (size_t)height);
    if (!image) return 1;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            image[r * width + c] = 10000 + (int)(2000.0 * cos(2.0 * 3.14159265358979 * c / 2.5));
    for (int r = 0; r < height; ++r) image[r * width + 512] = 0;

    const char* lines = "1\n512,512,0,1024\n";
    int begin = FilterBegin(image, width, height, lines, (int)strlen(lines), NULL);
    int pass = Quellmark(0, image, width, height, 411, NULL);
    int end = FilterEnd(image, width, height, lines, (int)strlen(lines), NULL);
    printf("FilterBegin %d (lines pre-filled), Quellmark %d, FilterEnd %d (lines repaired)\n",
           begin, pass, end);
    /* The repaired column now lies between its neighbours. */
    const int* row = image + (height / 2) * width;
    printf("column 512 at row %d: %d between %d and %d\n", height / 2, row[512], row[511],
           row[513]);
    const int repaired = end == 1 && row[512] > 5000;
    free(image);
    return pass == QUELLMARK_FILTERED && repaired ? 0 : 1;
}
