// Image files for the quellmark tool. The format of an input is decided in
// DetectInputFormat alone; each format is one row of kHandlers (its name,
// extensions, a content test, a reader and a writer). Readers accept 8- and
// 16-bit single-channel grayscale only and refuse everything else by name.
// Writers saturate int pixels to the bit depth and write through a temporary
// file, renamed (or hard-linked, when overwriting is not allowed) into place.
#include "host/imageio/image_io.h"

#include "host/imageio/dicom_io.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

namespace quellmark_host {
namespace {

namespace fs = std::filesystem;

// Throws rather than returns, so callers use it to end a branch without a return after it. Locals
// such as file handles and the temporary file are cleaned up as the exception unwinds.
[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
    throw ImageError(path + ": " + reason);
}

// Only the last suffix counts, dot included: "scan.v2.TIFF" gives ".tiff". A name without a suffix
// gives an empty string, which equals no extension in kHandlers. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
std::string LowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

// ---------------------------------------------------------------- TIFF ----

// What a TIFF output keeps of a TIFF input.
struct TiffMetadata {
    // Set only when both resolution tags were found; otherwise the writer leaves out all three
    // resolution tags instead of storing zeros.
    bool hasResolution = false;
    float xResolution = 0.0f;
    float yResolution = 0.0f;
    uint16_t resolutionUnit = RESUNIT_INCH;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    // Holds only values that LosslessEncodable accepts, so the writer can pass it on unchecked.
    uint16_t compression = COMPRESSION_NONE;
};

// libtiff reports through handlers; keep the last error for the message and
// drop warnings (unknown private tags are common in detector files).
thread_local std::string tiffLastError;

// libtiff calls this from inside the failing call. A later error replaces an earlier one, and text
// beyond 511 characters is cut off by vsnprintf. The module name may be null.
void TiffErrorHandler(const char* module, const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    tiffLastError = module ? std::string(module) + ": " + buffer : buffer;
}

// Both TIFF entry points call this first, so no separate start-up step is needed; setting the same
// handlers again changes nothing.
void InstallTiffHandlers() {
    TIFFSetErrorHandler(TiffErrorHandler);
    TIFFSetWarningHandler(nullptr);
}

struct TiffCloser {
    void operator()(TIFF* tiff) const {
        if (tiff) TIFFClose(tiff);
    }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Schemes that an output may take over from its input. For others, such as JPEG, ReadTiff records
// no compression, so writing back cannot alter pixel values.
bool LosslessEncodable(uint16_t compression) {
    return compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
           compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
           compression == COMPRESSION_PACKBITS;
}

// Reads and checks the tags first, then allocates, then decodes tiles or scanlines through one
// shared store step. The geometry argument is there only to fit the reader signature in
// FormatHandler.
Image ReadTiff(const std::string& path, const RawGeometry*) {
    InstallTiffHandlers();
    // The message outlives a call, so without this an error from an earlier file could be quoted
    // for this one.
    tiffLastError.clear();
    TiffHandle tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff)
        Fail(path, "not a readable TIFF file" +
                       (tiffLastError.empty() ? std::string() : " (" + tiffLastError + ")"));

    // Both stay 0 when their tag is missing, and the test for an image without pixels then catches
    // it.
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, sampleFormat = SAMPLEFORMAT_UINT,
             photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // The Defaulted calls fill in the TIFF default for an absent tag. A file without BitsPerSample
    // therefore counts as 1-bit and is refused below.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    // Photometric has no default in libtiff, so a missing tag is taken as min-is-black here.
    if (!TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = PHOTOMETRIC_MINISBLACK;

    // Counting samples is not enough: a palette image also has one sample per pixel, but its
    // values are colour indices. The photometric test refuses it.
    if (samples != 1 ||
        (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE))
        Fail(path, "unsupported TIFF: colour or multi-channel (" + std::to_string(samples) +
                       " samples per pixel); only grayscale is supported");
    if (sampleFormat == SAMPLEFORMAT_IEEEFP)
        Fail(path,
             "unsupported TIFF: floating-point samples; only 8- and 16-bit unsigned integers are "
             "supported");
    if (sampleFormat != SAMPLEFORMAT_UINT)
        Fail(path,
             "unsupported TIFF: signed or complex samples; only 8- and 16-bit unsigned integers "
             "are supported");
    if (bits != 8 && bits != 16)
        Fail(path, "unsupported TIFF: " + std::to_string(bits) +
                       "-bit samples; only 8- and 16-bit are supported");
    if (width == 0 || height == 0) Fail(path, "TIFF has no pixels");
    // The size limits come before the pixel buffer is allocated, so a damaged header cannot
    // request an enormous one.
    if (width > kMaxReadSide || height > kMaxReadSide)
        Fail(path, "TIFF of " + std::to_string(width) + " x " + std::to_string(height) +
                       " is larger than " + std::to_string(kMaxReadSide) +
                       " pixels in a direction");
    // Writing back one page of several would lose the others.
    if (const tdir_t pages = TIFFNumberOfDirectories(tiff.get()); pages > 1)
        Fail(path, "unsupported TIFF: " + std::to_string(pages) +
                       " pages; only single-image files are supported");

    Image image;
    image.width = width;
    image.height = height;
    image.bitDepth = bits;
    image.format = ImageFormat::kTiff;
    // Both factors are 32-bit; the cast makes the product a size_t, so it does not wrap at 32
    // bits.
    image.pixels.resize(static_cast<std::size_t>(width) * height);

    auto meta = std::make_shared<TiffMetadata>();
    // Min-is-white pixels are not inverted on reading. The tag travels with the image instead, so
    // stored values stay as they were and a TIFF output displays the same way.
    meta->photometric = photometric;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    meta->compression = LosslessEncodable(compression) ? compression : COMPRESSION_NONE;
    float xres = 0.0f, yres = 0.0f;
    if (TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &xres) &&
        TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &yres)) {
        meta->hasResolution = true;
        meta->xResolution = xres;
        meta->yResolution = yres;
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &meta->resolutionUnit);
    }
    // The writers cast this pointer back to a concrete type chosen by image.format alone. kTiff
    // must therefore always be paired with a TiffMetadata.
    image.metadata = meta;

    const std::size_t bytesPerSample = bits / 8;
    // Widens count samples from src to int and puts them at (row, col0) of the image. It checks no
    // bounds; callers clip count to the image and make sure src is long enough.
    auto store = [&](const unsigned char* src, std::size_t row, std::size_t col0,
                     std::size_t count) {
        // With a width of 1000, row 2 and column 256 start at index 2256.
        int* dst = image.pixels.data() + row * width + col0;
        if (bytesPerSample == 1) {
            for (std::size_t i = 0; i < count; ++i) dst[i] = src[i];
        } else {
            const uint16_t* s16 =
                reinterpret_cast<const uint16_t*>(src);  // libtiff gives native order
            for (std::size_t i = 0; i < count; ++i) dst[i] = s16[i];
        }
    };

    // libtiff does not serve tiled files through its scanline calls, so the two layouts need
    // separate loops.
    if (TIFFIsTiled(tiff.get())) {
        uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileHeight);
        if (tileWidth == 0 || tileHeight == 0) Fail(path, "TIFF tiles of size 0");
        // Sized for a whole tile even at the image edge, because TIFF stores edge tiles padded to
        // full size.
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tiff.get())));
        for (uint32_t ty = 0; ty < height; ty += tileHeight)
            for (uint32_t tx = 0; tx < width; tx += tileWidth) {
                // Cleared per tile so that the text in brackets belongs to this tile.
                tiffLastError.clear();
                if (TIFFReadTile(tiff.get(), tile.data(), tx, ty, 0, 0) < 0)
                    Fail(path,
                         "TIFF tile at column " + std::to_string(tx) + ", row " +
                             std::to_string(ty) + " unreadable" +
                             (tiffLastError.empty() ? std::string() : " (" + tiffLastError + ")"));
                // Clips the padding of edge tiles. With a width of 1000 and 256-pixel tiles, the
                // last column starts at 768 and w is 232.
                const std::size_t w = std::min<std::size_t>(tileWidth, width - tx);
                const std::size_t h = std::min<std::size_t>(tileHeight, height - ty);
                // Rows in the buffer are tileWidth samples apart even when only w of them are
                // used; stepping by w would shear the edge tiles.
                for (std::size_t r = 0; r < h; ++r)
                    store(tile.data() + r * tileWidth * bytesPerSample, ty + r, tx, w);
            }
    } else {
        std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tiff.get())));
        // store reads width samples from this buffer, so a shorter line would make it run past the
        // end.
        if (line.size() < width * bytesPerSample) Fail(path, "TIFF scanline too short");
        // Rows are requested in rising order, which suits compressed strips: they are decoded
        // sequentially, not by random access.
        for (uint32_t r = 0; r < height; ++r) {
            if (TIFFReadScanline(tiff.get(), line.data(), r, 0) < 0)
                Fail(path, "TIFF row " + std::to_string(r) + " unreadable (" + tiffLastError + ")");
            store(line.data(), r, 0, width);
        }
    }
    return image;
}

// Encodes into path, the temporary file, while failures name target, the file the user asked for.
// It relies on WriteImage having refused empty images and pixel counts that do not match the size.
void WriteTiff(const Image& image, const std::string& path, const std::string& target) {
    InstallTiffHandlers();
    tiffLastError.clear();
    TiffHandle tiff(TIFFOpen(path.c_str(), "w"));
    if (!tiff) Fail(target, "cannot write TIFF (" + tiffLastError + ")");
    // These defaults stand for any source that is not a TIFF: uncompressed, min-is-black and
    // without resolution.
    TiffMetadata meta;
    if (image.format == ImageFormat::kTiff && image.metadata)
        meta = *static_cast<const TiffMetadata*>(image.metadata.get());
    // MONOCHROME1 and min-is-white say the same: high values display dark.
    if (image.format == ImageFormat::kDicom && image.metadata &&
        static_cast<const DicomImage*>(image.metadata.get())->monochrome1)
        meta.photometric = PHOTOMETRIC_MINISWHITE;
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint32_t height = static_cast<uint32_t>(image.height);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(image.bitDepth));
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(SAMPLEFORMAT_UINT));
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, meta.photometric);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, meta.compression);
    // Strips of at least kMinTiffStripBytes (or the whole image), each
    // written with one call, instead of libtiff's 8 KiB default written a
    // scanline at a time.
    const std::size_t bytesPerSample = image.bitDepth == 8 ? 1 : 2;
    // Never 0, since WriteImage refuses a zero width; the division below depends on that.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bytesPerSample;
    // Rounds up to the number of rows that reaches the minimum, but not beyond the image height.
    // With a minimum of 100 bytes and 30-byte rows, (100 + 29) / 30 gives 4 rows, or 120 bytes.
    const uint32_t rowsPerStrip = static_cast<uint32_t>(
        std::min<std::size_t>(height, (kMinTiffStripBytes + rowBytes - 1) / rowBytes));
    // Must be set before the first strip is written, since libtiff fixes the layout at that point.
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (meta.hasResolution) {
        TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, meta.xResolution);
        TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, meta.yResolution);
        TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, meta.resolutionUnit);
    }
    std::vector<unsigned char> strip(rowBytes * rowsPerStrip);
    // first counts image rows and index counts strips, so they must advance together. A height of
    // 10 with 4 rows per strip gives strips of 4, 4 and 2 rows.
    for (uint32_t first = 0, index = 0; first < height; first += rowsPerStrip, ++index) {
        const uint32_t rows = std::min(rowsPerStrip, height - first);
        for (uint32_t r = 0; r < rows; ++r) {
            const int* src = image.pixels.data() + static_cast<std::size_t>(first + r) * width;
            unsigned char* line = strip.data() + static_cast<std::size_t>(r) * rowBytes;
            if (bytesPerSample == 1) {
                // Values outside the range are clamped, not wrapped: 300 is stored as 255 and -5
                // as 0.
                for (uint32_t c = 0; c < width; ++c)
                    line[c] = static_cast<unsigned char>(SaturatePixel(src[c], 8));
            } else {
                // Native byte order, as libtiff writes it.
                for (uint32_t c = 0; c < width; ++c) {
                    const uint16_t v = static_cast<uint16_t>(SaturatePixel(src[c], 16));
                    std::memcpy(line + 2 * static_cast<std::size_t>(c), &v, sizeof v);
                }
            }
        }
        // The byte count covers only the rows filled in this round. A shorter last strip would
        // otherwise carry along rows left in the buffer by the strip before it.
        if (TIFFWriteEncodedStrip(tiff.get(), index, strip.data(),
                                  static_cast<tmsize_t>(rows) * static_cast<tmsize_t>(rowBytes)) <
            0)
            Fail(target, "TIFF write failed (" + tiffLastError + ")");
    }
    // Ownership leaves the handle here, so the file is closed by hand exactly once on either path
    // below. The flush is explicit because TIFFClose returns no result, and a late write error
    // would go unnoticed.
    TIFF* raw = tiff.release();
    if (!TIFFFlush(raw)) {
        TIFFClose(raw);
        Fail(target, "TIFF write failed (" + tiffLastError + ")");
    }
    TIFFClose(raw);
}

// "II" marks little-endian and "MM" big-endian files, so the version number's two bytes swap
// places. 42 is classic TIFF and 43 is BigTIFF. The length test comes first because head may hold
// fewer bytes than the test needs.
bool SniffTiff(const unsigned char* head, std::size_t n) {
    return n >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42) ||
                      (head[0] == 'I' && head[1] == 'I' && head[2] == 43 && head[3] == 0) ||
                      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 43));
}

// ----------------------------------------------------------------- PNG ----

struct PngMetadata {
    // False when the input had no pHYs chunk; the writer then adds none.
    bool hasPhys = false;
    png_uint_32 xPixelsPerUnit = 0;
    png_uint_32 yPixelsPerUnit = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
};

// libpng reports errors by longjmp; the message is kept here for the caller.
struct PngErrorState {
    // Belongs to the running ReadPngInto or WritePngFrom call, whose frame also holds this record.
    // Jumping to it after that function has returned would be undefined.
    std::jmp_buf jump;
    char message[256];
};

// libpng requires its error handler not to return. The message is copied first, then the jump
// makes setjmp return 1 in the function that started the work.
void PngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    std::longjmp(state->jump, 1);
}
// A handler that does nothing keeps warnings quiet; with a null one libpng would print them to
// stderr.
void PngWarning(png_structp, png_const_charp) {}

// Ignores the result of fclose, which is fine for reading and after a failure. WritePngFile takes
// the file out of the handle to check that result itself.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Reads into caller-provided storage; every object with a destructor lives
// outside the setjmp scope. Returns an empty string or the failure reason.
std::string ReadPngInto(std::FILE* file, std::vector<unsigned char>* bytes, png_uint_32* width,
                        png_uint_32* height, int* bits, PngMetadata* meta) {
    PngErrorState state{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
    if (!png) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return "out of memory";
    }
    // Returns 0 when first reached and 1 when PngError jumps back. The libpng calls that may fail
    // on file content come after it, while png and info are set before it and not changed until
    // they are destroyed, so their values are still valid here.
    if (setjmp(state.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::string("not a readable PNG file (") + state.message + ")";
    }
    png_init_io(png, file);
    png_read_info(png, info);
    int colorType = 0, interlace = 0;
    png_get_IHDR(png, info, width, height, bits, &colorType, &interlace, nullptr, nullptr);
    const char* refusal = nullptr;
    // The first match decides the message, so gray with alpha is tested ahead of the general
    // colour case.
    if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        refusal =
            "unsupported PNG: grayscale with alpha channel; only plain grayscale is supported";
    else if (colorType != PNG_COLOR_TYPE_GRAY)
        refusal = "unsupported PNG: colour image; only grayscale is supported";
    else if (*bits != 8 && *bits != 16)
        refusal = "unsupported PNG: bit depth below 8; only 8- and 16-bit are supported";
    // Static storage keeps the text alive for the refusal pointer and means that a longjmp cannot
    // skip its destructor.
    static const std::string tooLarge =
        "PNG is larger than " + std::to_string(kMaxReadSide) + " pixels in a direction";
    if (!refusal && (*width > kMaxReadSide || *height > kMaxReadSide)) refusal = tooLarge.c_str();
    if (refusal) {
        png_destroy_read_struct(&png, &info, nullptr);
        return refusal;
    }
    // Gives 7 passes for an interlaced image and 1 otherwise. It must come before
    // png_read_update_info, which in turn must come before the row size is asked for.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // The buffer belongs to the caller, so a jump out of the loop below does not leak it. It must
    // keep its content between passes, because each interlace pass adds pixels to rows that
    // earlier ones began.
    bytes->assign(rowBytes * *height, 0);
    // Row by row, pass by pass: no row-pointer table that a longjmp would leak.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 r = 0; r < *height; ++r)
            png_read_row(png, bytes->data() + r * rowBytes, nullptr);
    // Reads through to the end of the file, so damage after the pixel data is reported too. The
    // pHYs chunk precedes the pixel data in a PNG, so info already holds it.
    png_read_end(png, nullptr);
    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppu, &yppu, &unit)) {
        meta->hasPhys = true;
        meta->xPixelsPerUnit = xppu;
        meta->yPixelsPerUnit = yppu;
        meta->unit = unit;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

// Keeps the file, the byte buffer and the metadata in this frame, outside the function that uses
// setjmp, so their destructors run normally whatever libpng does.
Image ReadPng(const std::string& path, const RawGeometry*) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) Fail(path, std::string("cannot open (") + std::strerror(errno) + ")");
    std::vector<unsigned char> bytes;
    png_uint_32 width = 0, height = 0;
    int bits = 0;
    auto meta = std::make_shared<PngMetadata>();
    const std::string failure = ReadPngInto(file.get(), &bytes, &width, &height, &bits, meta.get());
    if (!failure.empty()) Fail(path, failure);
    Image image;
    image.width = width;
    image.height = height;
    image.bitDepth = bits;
    image.format = ImageFormat::kPng;
    image.metadata = meta;
    // One gray channel of 8 or 16 bits leaves no padding at the row ends, so the bytes can be
    // walked as one flat run instead of row by row.
    image.pixels.resize(static_cast<std::size_t>(width) * height);
    const std::size_t count = image.pixels.size();
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) image.pixels[i] = bytes[i];
    } else {
        // The bytes 0x12 0x34 become 0x1234, which is 4660.
        for (std::size_t i = 0; i < count; ++i)  // PNG samples are big-endian
            image.pixels[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    }
    return image;
}

// Expects tightly packed rows, with 16-bit samples already in big-endian order. Returns an empty
// string on success and the reason otherwise, so that no exception has to be thrown from the
// function that uses setjmp.
std::string WritePngFrom(std::FILE* file, const std::vector<unsigned char>& bytes,
                         std::size_t width, std::size_t height, int bits, int colorType,
                         const PngMetadata* meta) {
    PngErrorState state{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
    if (!png) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    // An 8-bit RGB image 100 pixels wide has rows of 300 bytes; a 16-bit gray one has 200.
    const int channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    const std::size_t rowBytes =
        width * static_cast<std::size_t>(channels) * static_cast<std::size_t>(bits / 8);
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        return std::string("PNG write failed (") + state.message + ")";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bits,
                 colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Has to happen before png_write_info, which puts the header chunks into the file.
    if (meta && meta->hasPhys)
        png_set_pHYs(png, info, meta->xPixelsPerUnit, meta->yPixelsPerUnit, meta->unit);
    png_write_info(png, info);
    for (std::size_t r = 0; r < height; ++r)
        png_write_row(png, const_cast<png_bytep>(bytes.data() + r * rowBytes));
    // Writes the closing IEND chunk; without it the file would be incomplete.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
}

// Common end of WritePng, WritePreviewPng and WriteRgbPng. It does not compare the size of bytes
// with the dimensions, so the caller must supply height full rows.
void WritePngFile(const std::vector<unsigned char>& bytes, std::size_t width, std::size_t height,
                  int bits, int colorType, const PngMetadata* meta, const std::string& path,
                  const std::string& target) {
    FileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file) Fail(target, std::string("cannot write (") + std::strerror(errno) + ")");
    const std::string failure =
        WritePngFrom(file.get(), bytes, width, height, bits, colorType, meta);
    if (!failure.empty()) Fail(target, failure);
    // Brings out failures of buffered writes, such as a full disk, before the caller commits the
    // temporary file to its final name.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        Fail(target, std::string("write failed (") + std::strerror(errno) + ")");
    // Released first so that FileCloser does not close the file a second time. fclose can still
    // report a write error, so its result counts.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0)
        Fail(target, std::string("write failed (") + std::strerror(errno) + ")");
}

void WritePng(const Image& image, const std::string& path, const std::string& target) {
    // Any depth other than 8 is written as 16 bits, without scaling the values.
    const int bits = image.bitDepth == 8 ? 8 : 16;
    std::vector<unsigned char> bytes(image.pixels.size() * static_cast<std::size_t>(bits / 8));
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const int v = SaturatePixel(image.pixels[i], bits);
        if (bits == 8) {
            bytes[i] = static_cast<unsigned char>(v);
        } else {
            // High byte first, as PNG requires: 4660 becomes 0x12 0x34.
            bytes[2 * i] = static_cast<unsigned char>(v >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
        }
    }
    // The metadata may be cast only when the image came from a PNG. Resolution from a TIFF or
    // DICOM source is not converted, so such outputs carry no pHYs chunk.
    const PngMetadata* meta = image.format == ImageFormat::kPng && image.metadata
                                  ? static_cast<const PngMetadata*>(image.metadata.get())
                                  : nullptr;
    WritePngFile(bytes, image.width, image.height, bits, PNG_COLOR_TYPE_GRAY, meta, path, target);
}

// The signature is binary and not a string, so it is compared with memcmp over all 8 bytes, and
// only when that many were read.
bool SniffPng(const unsigned char* head, std::size_t n) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return n >= 8 && std::memcmp(head, kSignature, 8) == 0;
}

// ----------------------------------------------------------------- raw ----

Image ReadRaw(const std::string& path, const RawGeometry* raw) {
    // Raw files have no header, so the size must come from the user. The pointer is null when none
    // was given.
    if (!raw) Fail(path, "raw input needs --raw WIDTHxHEIGHT");
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) Fail(path, "cannot open (" + error.message() + ")");
    // Widened before multiplying. Sides from ParseRawGeometry have at most 9 digits, so the result
    // stays below 2 * 10^18 and fits 64 bits. For 100x50 it is 10000 bytes.
    const std::uintmax_t expected = static_cast<std::uintmax_t>(raw->width) * raw->height * 2;
    // The length is the only property that can be checked against the geometry. Swapped sides
    // pass, since 100x50 and 50x100 need the same number of bytes.
    if (size != expected)
        Fail(path, "wrong size for raw " + std::to_string(raw->width) + "x" +
                       std::to_string(raw->height) + " uint16: " + std::to_string(size) +
                       " bytes, expected " + std::to_string(expected));
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(path, "cannot open");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(expected));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A read that ends early also sets the fail state, so a file that shrank after the size test
    // is caught here.
    if (!in) Fail(path, "read failed");
    Image image;
    image.width = raw->width;
    image.height = raw->height;
    image.bitDepth = 16;
    image.format = ImageFormat::kRaw;
    image.pixels.resize(image.width * image.height);
    // Low byte first, the reverse of PNG: the bytes 0x34 0x12 become 4660.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    return image;
}

// Always writes 16-bit little-endian samples, even for an 8-bit image: 200 becomes the bytes 200
// and 0. The dimensions are not stored, so they must be given again to read the file.
void WriteRaw(const Image& image, const std::string& path, const std::string& target) {
    std::vector<unsigned char> bytes(image.pixels.size() * 2);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const int v = SaturatePixel(image.pixels[i], 16);
        bytes[2 * i] = static_cast<unsigned char>(v & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so it has to precede the test. The failure state persists, so
    // this one test covers opening, writing and closing.
    out.close();
    if (!out) Fail(target, "write failed");
}

// --------------------------------------------------------------- DICOM ----

// The stored values go to the filter as they are (see dicom_io.h); the
// record's bit depth is Bits Allocated, the DICOM writer clamps to Bits
// Stored itself.
Image ReadDicomFile(const std::string& path, const RawGeometry*) {
    // This record first receives the decoded pixels and afterwards stays with the image as
    // metadata, from which WriteDicomFile derives its output.
    auto meta = std::make_shared<DicomImage>();
    std::string error;
    if (!ReadDicom(path, *meta, error)) Fail(path, error);
    return ImageFromDicom(std::move(meta));
}

void WriteDicomFile(const Image& image, const std::string& path, const std::string& target) {
    // A DICOM instance derives from a DICOM source: patient, study and
    // equipment attributes cannot be made up.
    if (image.format != ImageFormat::kDicom || !image.metadata)
        Fail(target, "DICOM output needs a DICOM input to derive it from");
    const DicomImage& meta = *static_cast<const DicomImage*>(image.metadata.get());
    // WriteDicom gets a bare pixel pointer without a length, so the image must have exactly the
    // dimensions of the source record. WriteImage has already matched the pixel count to the image
    // size.
    if (meta.width != image.width || meta.height != image.height)
        Fail(target, "image size differs from its DICOM source");
    DicomDerivation derivation;
    derivation.description = image.derivation.empty() ? "Processed by quellmark" : image.derivation;
    derivation.newSeries = image.newSeries;
    std::string error;
    if (!WriteDicom(path, meta, image.pixels.data(), derivation, error)) Fail(target, error);
}

bool SniffDicom(const unsigned char* head, std::size_t n) { return LooksLikeDicomHead(head, n); }

// ------------------------------------------------------------ dispatch ----

struct FormatHandler {
    ImageFormat format;
    const char* name;
    const char* extensions[3];  // lower case, with the dot; unused ones null
    // Receives the number of bytes actually read and must test it before looking at head, as short
    // files give fewer.
    bool (*sniff)(const unsigned char* head, std::size_t n);  // null: none
    // raw is null unless the caller gave a geometry; ReadRaw is the only reader that uses it.
    Image (*read)(const std::string& path, const RawGeometry* raw);
    // Writes to path (a temporary file); messages name target.
    void (*write)(const Image& image, const std::string& path, const std::string& target);
};

// Every format the tool knows.
const FormatHandler kHandlers[] = {
    {ImageFormat::kTiff, "TIFF", {".tif", ".tiff", nullptr}, SniffTiff, ReadTiff, WriteTiff},
    {ImageFormat::kPng, "PNG", {".png", nullptr, nullptr}, SniffPng, ReadPng, WritePng},
    {ImageFormat::kDicom,
     "DICOM",
     {".dcm", ".dicom", nullptr},
     SniffDicom,
     ReadDicomFile,
     WriteDicomFile},
    {ImageFormat::kRaw, "raw", {".raw", nullptr, nullptr}, nullptr, ReadRaw, WriteRaw},
};

// The result points into the static table, so it must not be freed. It is null for kUnknown and
// for a format without a row, and callers turn that into a message.
const FormatHandler* HandlerFor(ImageFormat format) {
    for (const auto& handler : kHandlers)
        if (handler.format == format) return &handler;
    return nullptr;
}

// Temporary file next to target, created exclusively; removed unless kept.
class TemporaryFile {
public:
    // The file is put in the target's own folder because rename and link work only within one file
    // system.
    explicit TemporaryFile(const std::string& target) {
        fs::path dir = fs::path(target).parent_path();
        // A bare name has no parent path: "out.png" leads to the pattern "./.out.png.tmp-XXXXXX".
        if (dir.empty()) dir = ".";
        std::string pattern =
            (dir / ("." + fs::path(target).filename().string() + ".tmp-XXXXXX")).string();
        // mkstemp replaces the X characters in place, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = mkstemp(buffer.data());
        if (fd < 0)
            Fail(target,
                 std::string("cannot create a file in its folder (") + std::strerror(errno) + ")");
        // mkstemp makes the file private; give it the usual permissions.
        const mode_t mask = umask(0);
        // The mask can be read only by setting a new one, so the old value is put back at once.
        umask(mask);
        // With a mask of 022 this gives 0644, as for a file created in the ordinary way.
        fchmod(fd, 0666 & ~mask);
        // Only the name is needed from here on, because the writers open the file again by path.
        close(fd);
        path_ = buffer.data();
    }
    // Removes a half-written file when a writer throws. After a successful Commit the path is
    // empty and nothing is removed.
    ~TemporaryFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Two copies would both try to delete the same file.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    // Moves the finished file to target. Without overwrite an existing target
    // makes this fail (hard link, then unlink), so no check-then-write race.
    void Commit(const std::string& target, bool overwrite) {
        // rename replaces an existing target in one step, so other programs see either the old
        // file or the finished new one.
        if (overwrite) {
            if (std::rename(path_.c_str(), target.c_str()) != 0)
                Fail(target,
                     std::string("cannot rename into place (") + std::strerror(errno) + ")");
        } else {
            if (link(path_.c_str(), target.c_str()) != 0) {
                if (errno == EEXIST) Fail(target, "output exists; use --force to overwrite it");
                Fail(target, std::string("cannot move into place (") + std::strerror(errno) + ")");
            }
            // The data now has two names; dropping the temporary one leaves target as the only
            // one.
            unlink(path_.c_str());
        }
        // Reached only on success. If a step above fails, path_ is still set and the destructor
        // removes the temporary file.
        path_.clear();
    }

private:
    std::string path_;
};

}  // namespace

// Does not consult kHandlers, so a new format needs a case here as well as a row there.
const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::kTiff: return "TIFF";
        case ImageFormat::kPng: return "PNG";
        case ImageFormat::kRaw: return "raw";
        case ImageFormat::kDicom: return "DICOM";
        default: return "unknown";
    }
}

// Accepts text such as "2048x1536" or "2048X1536". Returns false on anything else and then leaves
// *geometry untouched.
bool ParseRawGeometry(const std::string& text, RawGeometry* geometry) {
    const auto x = text.find_first_of("xX");
    // Refuses text without a separator or with one side missing, such as "x100" and "100x".
    if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
    auto parse = [](const std::string& s, std::size_t* out) {
        // Nine digits at most keep the value at or below 999999999, so stoul cannot overflow and
        // throw.
        if (s.empty() || s.size() > 9) return false;
        // stoul alone would accept signs, leading spaces and trailing text. This test also refuses
        // "10x20x30", because the second part is then "20x30".
        for (char ch : s)
            if (ch < '0' || ch > '9') return false;
        *out = std::stoul(s);
        return *out > 0;
    };
    RawGeometry g;
    if (!parse(text.substr(0, x), &g.width) || !parse(text.substr(x + 1), &g.height)) return false;
    *geometry = g;
    return true;
}

// Ignores case and skips the null slots that pad the extension lists. A name without a known
// extension gives kUnknown.
ImageFormat FormatFromExtension(const std::string& path) {
    const std::string ext = LowerExtension(path);
    for (const auto& handler : kHandlers)
        for (const char* e : handler.extensions)
            if (e && ext == e) return handler.format;
    return ImageFormat::kUnknown;
}

// Content outranks the name, so a PNG called scan.tif is read as PNG. A given raw geometry
// outranks both, even if the bytes look like another format.
ImageFormat DetectInputFormat(const std::string& path, bool rawGiven) {
    if (rawGiven) return ImageFormat::kRaw;
    // If the file cannot be opened, n stays 0 and the extension decides; the reader chosen that
    // way then reports the failure.
    unsigned char head[132] = {};
    std::size_t n = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    for (const auto& handler : kHandlers)
        if (handler.sniff && handler.sniff(head, n)) return handler.format;
    // Content says nothing: a known extension still names the format, so
    // the reader can give its own, more precise, message.
    const ImageFormat byName = FormatFromExtension(path);
    // A .raw name without a geometry becomes unknown, so the message in ReadImage can point the
    // user to --raw.
    return byName == ImageFormat::kRaw ? ImageFormat::kUnknown : byName;
}

Image ReadImage(const std::string& path, const RawGeometry* raw) {
    // The overloads that take an error code return false instead of throwing filesystem errors, so
    // failures leave this function as ImageError.
    std::error_code error;
    if (!fs::exists(path, error)) Fail(path, "no such file");
    if (fs::is_directory(path, error)) Fail(path, "is a folder, not an image file");
    const ImageFormat format = DetectInputFormat(path, raw != nullptr);
    const FormatHandler* handler = HandlerFor(format);
    // Tested before the null handler, which kUnknown would also produce, to give the more helpful
    // message.
    if (format == ImageFormat::kUnknown)
        Fail(path,
             "unsupported file: not TIFF, PNG or DICOM (for headerless raw pass --raw "
             "WIDTHxHEIGHT)");
    if (!handler)
        Fail(path, std::string("unsupported file: ") + FormatName(format) +
                       " is not supported by this build");
    return handler->read(path, raw);
}

// Checks the image, lets the chosen handler encode it into a temporary file and commits that last,
// so a failed write leaves an existing target as it was. Passing kUnknown keeps the image's own
// format.
void WriteImage(const Image& image, const std::string& path, ImageFormat format, bool overwrite) {
    if (format == ImageFormat::kUnknown) format = image.format;
    const FormatHandler* handler = HandlerFor(format);
    if (!handler) Fail(path, std::string("cannot write ") + FormatName(format) + " files");
    // The writers index pixels by width and height without checks of their own, and WriteTiff
    // divides by the row size, so both conditions must hold before they run.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.width * image.height)
        Fail(path, "image has no pixels");
    // The other formats hold unsigned samples only.
    if (image.format == ImageFormat::kDicom && format != ImageFormat::kDicom && image.metadata &&
        static_cast<const DicomImage*>(image.metadata.get())->isSigned)
        Fail(path, std::string("signed DICOM pixels cannot be written as ") + FormatName(format) +
                       "; write DICOM (.dcm) instead");
    // This early test only saves the work of encoding. The target may still appear in the
    // meantime, and the hard link in Commit then refuses it.
    std::error_code error;
    if (!overwrite && fs::exists(path, error))
        Fail(path, "output exists; use --force to overwrite it");
    TemporaryFile temp(path);
    handler->write(image, temp.path(), path);
    temp.Commit(path, overwrite);
}

// Any depth other than 8 uses the 16-bit limit. 300 becomes 255 at depth 8 and stays 300 at depth
// 16, while -3 becomes 0 at either.
int SaturatePixel(long long value, int bitDepth) {
    const long long top = bitDepth == 8 ? 255 : 65535;
    return static_cast<int>(value < 0 ? 0 : value > top ? top : value);
}

// gray needs one byte per pixel, width * height in all, with rows packed from the top. The length
// is not tested here or further down.
void WritePreviewPng(const std::vector<unsigned char>& gray, std::size_t width, std::size_t height,
                     const std::string& path, bool overwrite) {
    std::error_code error;
    if (!overwrite && fs::exists(path, error))
        Fail(path, "output exists; use --force to overwrite it");
    TemporaryFile temp(path);
    WritePngFile(gray, width, height, 8, PNG_COLOR_TYPE_GRAY, nullptr, temp.path(), path);
    temp.Commit(path, overwrite);
}

// Like WritePreviewPng, but with three bytes per pixel in the order red, green, blue, so rgb needs
// width * height * 3 bytes.
void WriteRgbPng(const std::vector<unsigned char>& rgb, std::size_t width, std::size_t height,
                 const std::string& path, bool overwrite) {
    std::error_code error;
    if (!overwrite && fs::exists(path, error))
        Fail(path, "output exists; use --force to overwrite it");
    TemporaryFile temp(path);
    WritePngFile(rgb, width, height, 8, PNG_COLOR_TYPE_RGB, nullptr, temp.path(), path);
    temp.Commit(path, overwrite);
}

// Splits the record: the pixels move into the image and the remaining fields become its metadata.
// dicom must not be null, and anyone else sharing the record finds its pixels gone afterwards.
Image ImageFromDicom(std::shared_ptr<DicomImage> dicom) {
    Image image;
    image.width = dicom->width;
    image.height = dicom->height;
    image.bitDepth = dicom->bitsAllocated;
    image.format = ImageFormat::kDicom;
    image.pixels = std::move(dicom->pixels);
    // A moved-from vector has no guaranteed content, so this makes the record's pixels definitely
    // empty.
    dicom->pixels.clear();
    image.metadata = std::move(dicom);
    return image;
}

}  // namespace quellmark_host
