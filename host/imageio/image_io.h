// Image files for the quellmark tool: one in-memory record for every format,
// one place that decides an input's format, and readers and writers for
// grayscale TIFF (libtiff), PNG (libpng), DICOM (DCMTK and OpenJPEG, in dicom_io) and
// headerless little-endian uint16 raw. Pixels are held as int, as the library takes them; writers
// saturate to the record's bit depth. Outputs go to a temporary file in the target folder and are
// renamed into place, so a failure never leaves a half-written file.
#ifndef QUELLMARK_HOST_IMAGE_IO_H
#define QUELLMARK_HOST_IMAGE_IO_H

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_limits.h"

namespace quellmark_host {

enum class ImageFormat { kUnknown, kTiff, kPng, kRaw, kDicom };

// "TIFF", "PNG", "raw", "DICOM".
const char* FormatName(ImageFormat format);

// TIFF output is written in strips of at least this many bytes (or the whole
// image when it is smaller), one write per strip.
constexpr std::size_t kMinTiffStripBytes = 64 * 1024;

struct Image {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<int> pixels;  // row-major, width * height
    int bitDepth = 16;        // 8 or 16: the range the writer saturates to
    // The format the image was read from; metadata belongs to that format.
    ImageFormat format = ImageFormat::kUnknown;
    // Per-format details a writer of the same format carries over (TIFF
    // resolution tags, PNG pHYs, the DICOM source's attributes, ...). Opaque
    // to everything else.
    std::shared_ptr<void> metadata;
    // How the pixels were derived from the input, for formats that record it:
    // DICOM writes it as the Derivation Description, and with newSeries also
    // gives the result a new Series Instance UID.
    std::string derivation;
    bool newSeries = false;
};

// Every reading or writing failure: what() is a one-line message naming the
// file and the reason.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RawGeometry {
    std::size_t width = 0;
    std::size_t height = 0;
};

// Parses "WIDTHxHEIGHT" (both >= 1). False on anything else.
bool ParseRawGeometry(const std::string& text, RawGeometry* geometry);

// The one place where a file's format is decided. Raw when raw geometry is
// given; otherwise by the file's first bytes, then by its extension.
ImageFormat DetectInputFormat(const std::string& path, bool rawGiven);
// The format an output name asks for by its extension; kUnknown when the
// extension names none (the caller then keeps the input's format).
ImageFormat FormatFromExtension(const std::string& path);

// Reads a grayscale 8- or 16-bit image. Throws ImageError.
Image ReadImage(const std::string& path, const RawGeometry* raw = nullptr);

// Writes the image in the given format (kUnknown: the image's own format)
// through a temporary file renamed to path. Without overwrite an existing
// path is an error and stays untouched. Throws ImageError.
void WriteImage(const Image& image, const std::string& path, ImageFormat format, bool overwrite);

struct DicomImage;
// The image record of a decoded DICOM instance, as ReadImage makes it: Bits
// Allocated as its depth, the instance (less its pixels, which move into the
// record) as its metadata, so that WriteImage derives from it.
Image ImageFromDicom(std::shared_ptr<DicomImage> dicom);

// Saturating conversion of a pixel to the 0 .. 2^bits - 1 range.
int SaturatePixel(long long value, int bitDepth);

// 8-bit grayscale PNG of the given samples (preview pictures).
void WritePreviewPng(const std::vector<unsigned char>& gray, std::size_t width, std::size_t height,
                     const std::string& path, bool overwrite);
// 8-bit RGB PNG (spectra with marks), 3 bytes per pixel.
void WriteRgbPng(const std::vector<unsigned char>& rgb, std::size_t width, std::size_t height,
                 const std::string& path, bool overwrite);

}  // namespace quellmark_host

#endif
