// Measurements and pictures of the demo: the grid residual at the grid
// frequency and the PSNR against the grid-free truth, the error on the
// defective lines, 8-bit previews and log-magnitude spectra.
#ifndef QUELLMARK_HOST_MEASURE_H
#define QUELLMARK_HOST_MEASURE_H

#include <cstddef>
#include <string>
#include <vector>

namespace quellmark_host {

struct ImageView {
    const int* pixels;
    std::size_t width;
    std::size_t height;
};

// Spectral magnitude of (image - truth) around a frequency (cycles per pixel
// along x and y, bins within +-3 of it summed in energy), in dB relative to
// the magnitude of the truth at zero frequency (its sum).
double GridResidualDb(ImageView image, ImageView truth, double fx, double fy);

// PSNR against the truth, with the truth's maximum as the peak; the second
// form takes the peak from another image (a noisy truth scored with the
// noise-free one's peak, so the two figures compare).
double PsnrDb(ImageView image, ImageView truth);
double PsnrDb(ImageView image, ImageView truth, ImageView peakOf);

// RMS of (image - truth) over the pixels of one line: a column (vertical) or
// row, over the span first .. end - 1 along it.
double LineRmsError(ImageView image, ImageView truth, bool column, std::size_t index,
                    std::size_t first, std::size_t end);

struct Window {
    double low;
    double high;
};
// Window from the low and high quantiles (0..1) of the values.
Window QuantileWindow(const std::vector<double>& values, double low, double high);

// Gray previews: value -> 0..255 over the window, optionally of a crop
// (x0, y0, w, h) enlarged by an integer zoom (nearest neighbour).
struct Crop {
    std::size_t x0, y0, width, height;
    int zoom;
};
std::vector<unsigned char> RenderGray(const std::vector<double>& values, std::size_t width,
                                      Window window, Crop crop);

// Centred log10-magnitude spectrum reduced to at most side x side cells,
// each the maximum of the bins it covers (so lines and peaks survive).
struct SpectrumPicture {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t factor = 1;  // bins per cell along each axis
    std::vector<double> cells;
};
SpectrumPicture ComputeSpectrumPicture(ImageView image, std::size_t side);
// Window for spectra: from the lowest cells to near the top, zero frequency
// left out so it does not flatten the rest.
Window SpectrumWindow(const SpectrumPicture& picture);

// RGB rendering with circles at the marked frequencies (cycles per pixel)
// and at their point-symmetric partners.
struct Mark {
    double fx;
    double fy;
};
std::vector<unsigned char> RenderSpectrum(const SpectrumPicture& picture, std::size_t imageWidth,
                                          std::size_t imageHeight, Window window,
                                          const std::vector<Mark>& marks);

}  // namespace quellmark_host

#endif
