/* A minimal host: one filtering sequence on a synthetic image with a
 * vertical grid, through the installed header and shared library alone. */
#include <quellmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    const int width = 1024, height = 1024;
    int *image = malloc(sizeof(int) * (size_t)width * (size_t)height);
    if (!image) return 1;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            image[r * width + c] =
                10000 + (int)(2000.0 * cos(2.0 * 3.14159265358979 * c / 3.2));

    const char *lines = "1\n512,512,0,1024\n";
    int begin = FilterBegin(image, width, height, lines, (int)strlen(lines), NULL);
    int pass = Quellmark(0, image, width, height, 411, NULL);
    int end = FilterEnd(image, width, height, lines, (int)strlen(lines), NULL);
    printf("FilterBegin %d, Quellmark %d, FilterEnd %d\n", begin, pass, end);
    free(image);
    return pass == QUELLMARK_FILTERED ? 0 : 1;
}
