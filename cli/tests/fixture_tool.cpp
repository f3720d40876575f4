// Test helper for the tool's CTest cases: writes fixture images (phantoms in
// every supported format, and the unsupported kinds the tool must refuse)
// with libtiff and libpng, and describes or compares image files.
//
//   fixture_tool make KIND OUT [SIZE] [PERIOD] [v|h]  (PERIOD 0: no grid)
//   fixture_tool lines OUT [SIZE] [v|h]         the phantom's line list
//   fixture_tool describe FILE [WxH]            format, size, depth, tags, sum
//   fixture_tool compare A B [WxH]              differing pixels; PSNR of B against A
//   fixture_tool pyramid W H LEVELS             checks exact reconstruction
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "host/demo/measure.h"
#include "host/demo/phantom.h"
#include "host/imageio/image_io.h"
#include "host/pyramid.h"

using namespace quellmark_host;

namespace {

// Returns 2 so that callers can hand it straight back as the exit status, which keeps a bad
// command line apart from the 1 used for failed reads, writes and checks.
int Usage() {
    std::fprintf(stderr, "usage: fixture_tool make|lines|describe|compare ...\n");
    return 2;
}

Phantom MakeFixturePhantom(std::size_t size, double period, bool vertical) {
    PhantomOptions options;
    options.width = options.height = size;
    // A period of zero or less is not passed on: the generator still gets 2.5, and the grid is
    // removed by setting the strip absorption to 0 instead. A positive period keeps the default
    // absorption.
    options.period = period > 0.0 ? period : 2.5;
    options.stripAbsorption = period > 0.0 ? options.stripAbsorption : 0.0;  // period 0: no grid
    options.verticalLines = vertical;
    return MakePhantom(options);
}

// TIFF with the given layout; the phantom's pixels scaled to the depth.
bool WriteTiffFixture(const std::string& path, const Phantom& p, int bits, int samples,
                      int sampleFormat, int pages = 1) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return false;
    for (int page = 0; page < pages; ++page) {
        // Finishes the previous page and starts an empty directory, which is why every tag is set
        // again inside the loop. The last page has no such call; TIFFClose writes it out.
        if (page > 0 && !TIFFWriteDirectory(tiff)) {
            TIFFClose(tiff);
            return false;
        }
        const uint32_t w = static_cast<uint32_t>(p.width), h = static_cast<uint32_t>(p.height);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples));
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(sampleFormat));
        TIFFSetField(
            tiff, TIFFTAG_PHOTOMETRIC,
            static_cast<uint16_t>(samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
        // Samples of one pixel lie side by side, which the index c * samples + s below relies on.
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_LZW));
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 254.0f);  // 0.1 mm pixels
        // Half the horizontal resolution, so pixels are 0.2 mm high, and a reader that swaps the
        // axes or copies one to the other gives a different result. Describe prints these tags as
        // 254/127/2, where 2 is the inch unit.
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 127.0f);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(RESUNIT_INCH));
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16u);
        // One row in bytes: 1024 pixels take 3072 bytes as 8-bit RGB and 4096 as 32-bit float or
        // integer.
        std::vector<unsigned char> line(static_cast<std::size_t>(w) * samples * (bits / 8));
        for (uint32_t r = 0; r < h; ++r) {
            for (uint32_t c = 0; c < w; ++c) {
                const int v = p.image[static_cast<std::size_t>(r) * w + c];
                for (int s = 0; s < samples; ++s) {
                    const std::size_t i = static_cast<std::size_t>(c) * samples + s;
                    // Eight-bit files keep the high byte of the 16-bit value, so 40000 becomes 156
                    // and 65535 becomes 255. The 16-bit and both 32-bit layouts store the value
                    // unscaled, in host byte order, as libtiff expects from its caller. RGB gets
                    // the same value in all three samples, so it looks grey.
                    if (bits == 8)
                        line[i] = static_cast<unsigned char>(v >> 8);
                    else if (bits == 16)
                        reinterpret_cast<uint16_t*>(line.data())[i] = static_cast<uint16_t>(v);
                    else if (sampleFormat == SAMPLEFORMAT_IEEEFP)
                        reinterpret_cast<float*>(line.data())[i] = static_cast<float>(v);
                    else
                        reinterpret_cast<uint32_t*>(line.data())[i] = static_cast<uint32_t>(v);
                }
            }
            // Rows go in ascending order because LZW strips are encoded sequentially and cannot be
            // filled at random.
            if (TIFFWriteScanline(tiff, line.data(), r, 0) < 0) {
                TIFFClose(tiff);
                return false;
            }
        }
    }
    TIFFClose(tiff);
    return true;
}

bool WritePngFixture(const std::string& path, const Phantom& p, int bits, int colorType) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // With no error callbacks given, libpng uses its default handler, which prints a message and
    // jumps to the setjmp point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Returns 0 when first called and nonzero when a later libpng call fails and jumps back here.
    // It must therefore come before the calls that write, and this branch does the cleanup for all
    // of them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    const uint32_t w = static_cast<uint32_t>(p.width), h = static_cast<uint32_t>(p.height);
    png_set_IHDR(png, info, w, h, bits, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Pixels per metre: 10000 and 5000 give the same 0.1 mm by 0.2 mm pixels as the TIFF fixtures.
    // It has to be set before png_write_info, which writes the chunks that precede the pixel data.
    png_set_pHYs(png, info, 10000, 5000, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // Must agree with the colour type given in the header, since libpng takes the row length from
    // the header and reads that many bytes from the row buffer.
    const int channels = colorType == PNG_COLOR_TYPE_RGB          ? 3
                         : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * channels * (bits / 8));
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            const int v = p.image[static_cast<std::size_t>(r) * w + c];
            // Each channel receives the same value. For grey with alpha this means the alpha
            // sample follows the grey level and is not constant.
            for (int s = 0; s < channels; ++s) {
                const std::size_t i = static_cast<std::size_t>(c) * channels + s;
                if (bits == 8) {
                    row[i] = static_cast<unsigned char>(v >> 8);
                } else {
                    // PNG stores 16-bit samples high byte first, so 0x1234 is written as 12 34
                    // whatever the host's byte order.
                    row[2 * i] = static_cast<unsigned char>(v >> 8);
                    row[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
                }
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return true;
}

// Writes bare 16-bit samples, low byte first and without a header. The file holds no dimensions,
// so describe and compare need the WxH argument to read it.
bool WriteRawFixture(const std::string& path, const Phantom& p) {
    std::ofstream out(path, std::ios::binary);
    for (int v : p.image) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(v & 0xff),
                                        static_cast<unsigned char>(v >> 8)};
        out.write(reinterpret_cast<const char*>(bytes), 2);
    }
    // A failed open or write leaves the stream in a failed state and later writes do nothing, so
    // one test after the loop covers them.
    return static_cast<bool>(out);
}

int Make(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string kind = argv[2], out = argv[3];
    const std::size_t size = argc > 4 ? std::stoul(argv[4]) : 1024;
    const double period = argc > 5 ? std::stod(argv[5]) : 2.5;
    // Only the first letter counts: anything that does not start with h gives vertical lines.
    const bool vertical = argc > 6 ? argv[6][0] != 'h' : true;
    const Phantom p = MakeFixturePhantom(size, period, vertical);
    bool ok = false;
    if (kind == "tiff16")
        ok = WriteTiffFixture(out, p, 16, 1, SAMPLEFORMAT_UINT);
    else if (kind == "tiff8")
        ok = WriteTiffFixture(out, p, 8, 1, SAMPLEFORMAT_UINT);
    else if (kind == "tiff-rgb")
        ok = WriteTiffFixture(out, p, 8, 3, SAMPLEFORMAT_UINT);
    else if (kind == "tiff-float")
        ok = WriteTiffFixture(out, p, 32, 1, SAMPLEFORMAT_IEEEFP);
    else if (kind == "tiff-pages")
        ok = WriteTiffFixture(out, p, 16, 1, SAMPLEFORMAT_UINT, 2);
    else if (kind == "tiff32")
        ok = WriteTiffFixture(out, p, 32, 1, SAMPLEFORMAT_UINT);
    else if (kind == "png16")
        ok = WritePngFixture(out, p, 16, PNG_COLOR_TYPE_GRAY);
    else if (kind == "png8")
        ok = WritePngFixture(out, p, 8, PNG_COLOR_TYPE_GRAY);
    else if (kind == "png-rgb")
        ok = WritePngFixture(out, p, 8, PNG_COLOR_TYPE_RGB);
    else if (kind == "png-alpha")
        ok = WritePngFixture(out, p, 8, PNG_COLOR_TYPE_GRAY_ALPHA);
    else if (kind == "raw")
        ok = WriteRawFixture(out, p);
    else if (kind == "png-wide" || kind == "tiff-wide") {
        // Wider than any reader takes: 8193 x 4 zeros.
        Phantom wide;
        wide.width = 8193;
        wide.height = 4;
        // The writers read just width, height and image, so these three are all that has to be
        // filled in. SIZE and PERIOD have no effect on the wide kinds.
        wide.image.assign(wide.width * wide.height, 0);
        ok = kind == "png-wide" ? WritePngFixture(out, wide, 8, PNG_COLOR_TYPE_GRAY)
                                : WriteTiffFixture(out, wide, 16, 1, SAMPLEFORMAT_UINT);
    } else
        return Usage();
    if (!ok) std::fprintf(stderr, "fixture_tool: cannot write %s\n", out.c_str());
    return ok ? 0 : 1;
}

// Rebuilds the phantom rather than reading a fixture. The list matches an image from make only for
// the same size and orientation and the default period of 2.5.
int Lines(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::size_t size = argc > 3 ? std::stoul(argv[3]) : 1024;
    const bool vertical = argc > 4 ? argv[4][0] != 'h' : true;
    std::ofstream(argv[2]) << MakeFixturePhantom(size, 2.5, vertical).lineList;
    return 0;
}

// Returns false both when the argument is absent and when it does not parse; callers then pass a
// null geometry to ReadImage. The geometry is used only after a true result.
bool ReadArg(int argc, char** argv, int index, RawGeometry* geometry) {
    return argc > index && ParseRawGeometry(argv[index], geometry);
}

// Resolution tags as the file carries them, read by the format's library.
std::string Resolution(const std::string& path, ImageFormat format) {
    // This text stays when the file cannot be opened, lacks the tags or is neither TIFF nor PNG.
    char buffer[128] = "none";
    if (format == ImageFormat::kTiff) {
        // Turns off libtiff's warnings for the whole process, so they do not mix with the tool's
        // own messages on stderr.
        TIFFSetWarningHandler(nullptr);
        if (TIFF* tiff = TIFFOpen(path.c_str(), "r")) {
            float x = 0, y = 0;
            uint16_t unit = 0;
            if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) &&
                TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y)) {
                // The defaulted getter fills in the standard's unit, inch, when the file has no
                // unit tag.
                TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
                std::snprintf(buffer, sizeof buffer, "%g/%g/%u", x, y, unit);
            }
            TIFFClose(tiff);
        }
    } else if (format == ImageFormat::kPng) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // A libpng error while reading jumps back here with a nonzero value, which skips the block
        // and goes on to the shared cleanup below, leaving the text at "none".
        if (file && !setjmp(png_jmpbuf(png))) {
            png_init_io(png, file);
            png_read_info(png, info);
            png_uint_32 x = 0, y = 0;
            int unit = 0;
            if (png_get_pHYs(png, info, &x, &y, &unit))
                std::snprintf(buffer, sizeof buffer, "%u/%u/%d", x, y, unit);
        }
        png_destroy_read_struct(&png, &info, nullptr);
        if (file) std::fclose(file);
    }
    return buffer;
}

int Describe(int argc, char** argv) {
    if (argc < 3) return Usage();
    RawGeometry geometry;
    const bool raw = ReadArg(argc, argv, 3, &geometry);
    try {
        const Image image = ReadImage(argv[2], raw ? &geometry : nullptr);
        // A 1024 x 1024 image of 65535s sums to 68718428160, beyond 32 bits. The sum does not
        // depend on pixel order, so it shows changed values but not moved ones.
        long long sum = 0;
        for (int v : image.pixels) sum += v;
        std::printf("format=%s width=%zu height=%zu bits=%d resolution=%s sum=%lld\n",
                    FormatName(image.format), image.width, image.height, image.bitDepth,
                    Resolution(argv[2], image.format).c_str(), sum);
    } catch (const ImageError& e) {
        std::fprintf(stderr, "fixture_tool: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Differing pixels still give exit status 0; only a size mismatch or a failed read gives 1. A test
// must look at the printed count. One WxH argument serves both files.
int Compare(int argc, char** argv) {
    if (argc < 4) return Usage();
    RawGeometry geometry;
    const bool raw = ReadArg(argc, argv, 4, &geometry);
    try {
        const Image a = ReadImage(argv[2], raw ? &geometry : nullptr);
        const Image b = ReadImage(argv[3], raw ? &geometry : nullptr);
        if (a.width != b.width || a.height != b.height) {
            std::printf("size differs\n");
            return 1;
        }
        std::size_t differing = 0;
        for (std::size_t i = 0; i < a.pixels.size(); ++i) differing += a.pixels[i] != b.pixels[i];
        // PsnrDb takes the tested image first and the reference second, so A, the first file on
        // the command line, is passed last.
        const ImageView truth{a.pixels.data(), a.width, a.height},
            image{b.pixels.data(), b.width, b.height};
        std::printf("differing=%zu of %zu psnr=%.2f\n", differing, a.pixels.size(),
                    PsnrDb(image, truth));
    } catch (const ImageError& e) {
        std::fprintf(stderr, "fixture_tool: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Builds a pyramid of a phantom (grid included) and checks band sizes, the
// exact rebuild, and that the finest band is detail: mean near zero.
int PyramidCheck(int argc, char** argv) {
    if (argc < 5) return Usage();
    PhantomOptions options;
    options.width = std::stoul(argv[2]);
    options.height = std::stoul(argv[3]);
    const int levels = std::stoi(argv[4]);
    const Phantom p = MakePhantom(options);
    Plane image;
    image.width = p.width;
    image.height = p.height;
    image.pixels = p.image;
    const Pyramid pyramid = BuildPyramid(image, levels);
    // The size expected of the next band. It starts at the full image and is halved after each
    // one, rounding up: a width of 101 with three levels gives bands of 101, 51 and 26 and a
    // residual of 13.
    std::size_t w = image.width, h = image.height;
    for (const Plane& band : pyramid.bands) {
        if (band.width != w || band.height != h) {
            std::printf("band size %zu x %zu, expected %zu x %zu\n", band.width, band.height, w, h);
            return 1;
        }
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    // After the loop w and h have been halved once more than the last band, which is the size the
    // residual must have.
    if (pyramid.residual.width != w || pyramid.residual.height != h) {
        std::printf("residual size %zu x %zu\n", pyramid.residual.width, pyramid.residual.height);
        return 1;
    }
    // The comparison is exact, with no tolerance: a single pixel off by one fails the check.
    const Plane rebuilt = Reconstruct(pyramid);
    if (rebuilt.pixels != image.pixels) {
        std::printf("rebuild differs\n");
        return 1;
    }
    double bandSum = 0.0, imageSum = 0.0;
    // The finest band can share the image's index because the loop above has checked that it has
    // the same size. This needs at least one level.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        bandSum += pyramid.bands[0].pixels[i];
        imageSum += image.pixels[i];
    }
    // Both sums cover the same number of pixels, so comparing them compares the means: with an
    // image mean of 20000, the band mean may reach 200 either way. Images under 4096 pixels, such
    // as 63 x 63, skip this test.
    if (image.pixels.size() >= 4096 && std::fabs(bandSum) > 0.01 * imageSum) {
        std::printf("finest band mean %g vs image mean %g\n", bandSum / image.pixels.size(),
                    imageSum / image.pixels.size());
        return 1;
    }
    return 0;
}

}  // namespace

// Passes the full argument list on, so in every command argv[2] is the first argument after the
// command's name.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "make") return Make(argc, argv);
    if (command == "lines") return Lines(argc, argv);
    if (command == "describe") return Describe(argc, argv);
    if (command == "compare") return Compare(argc, argv);
    if (command == "pyramid") return PyramidCheck(argc, argv);
    return Usage();
}
