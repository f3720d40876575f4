// Pictures of one instance for the status page: an 8-bit preview of its
// pixels and its log-magnitude spectrum, each at most kSide pixels a side,
// as PNG. Decoded like a derivation (in the helper process by default), so
// a hostile file is no more dangerous here.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/demo/measure.h"
#include "host/imageio/dicom_io.h"
#include "plugin.h"

namespace quellmark_orthanc {

using namespace quellmark_host;

namespace {

constexpr size_t kSide = 512;

struct PngSink {
    std::vector<unsigned char>* out;
    std::jmp_buf jump;
};

void Append(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + size);
}

void Flush(png_structp) {}

void Abort(png_structp png, png_const_charp) {
    std::longjmp(static_cast<PngSink*>(png_get_error_ptr(png))->jump, 1);
}

void Quiet(png_structp, png_const_charp) {}

// An 8-bit grayscale PNG of width x height samples, into memory.
bool EncodeGrayPng(const std::vector<unsigned char>& gray, size_t width, size_t height,
                   std::vector<unsigned char>* out) {
    out->clear();
    PngSink sink{out, {}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, Abort, Quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(sink.jump)) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        out->clear();
        return false;
    }
    png_set_write_fn(png, &sink, Append, Flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (size_t r = 0; r < height; ++r)
        png_write_row(png, const_cast<png_bytep>(gray.data() + r * width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// values (w x h) over the window, to 0..255.
std::vector<unsigned char> Gray(const std::vector<double>& values, Window window, bool invert) {
    std::vector<unsigned char> gray(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        double t = std::clamp((values[i] - window.low) / (window.high - window.low), 0.0, 1.0);
        if (invert) t = 1.0 - t;
        gray[i] = static_cast<unsigned char>(std::lround(255.0 * t));
    }
    return gray;
}

}  // namespace

DeriveResult PictureInstance(std::string_view dicom, bool spectrum) {
    DeriveResult result;
    DicomImage image;
    if (!ReadDicomMemory(reinterpret_cast<const unsigned char*>(dicom.data()), dicom.size(), "",
                         image, result.error))
        return result;
    if (image.width < 4 || image.height < 4) {
        result.error = "image smaller than 4 x 4";
        return result;
    }
    std::vector<unsigned char> gray;
    size_t width = 0, height = 0;
    if (spectrum) {
        const SpectrumPicture picture = ComputeSpectrumPicture(
            ImageView{image.pixels.data(), image.width, image.height}, kSide);
        gray = Gray(picture.cells, SpectrumWindow(picture), false);
        width = picture.width;
        height = picture.height;
    } else {
        // Box means over factor x factor pixels: the preview shows what a
        // viewer would, without the aliasing of plain subsampling.
        const size_t factor =
            std::max<size_t>(1, (std::max(image.width, image.height) + kSide - 1) / kSide);
        width = image.width / factor;
        height = image.height / factor;
        std::vector<double> values(width * height);
        for (size_t r = 0; r < height; ++r)
            for (size_t c = 0; c < width; ++c) {
                double sum = 0.0;
                for (size_t y = r * factor; y < (r + 1) * factor; ++y)
                    for (size_t x = c * factor; x < (c + 1) * factor; ++x)
                        sum += image.pixels[y * image.width + x];
                values[r * width + c] = sum / static_cast<double>(factor * factor);
            }
        gray = Gray(values, QuantileWindow(values, 0.005, 0.995), image.monochrome1);
    }
    if (!EncodeGrayPng(gray, width, height, &result.dicom)) {
        result.error = "cannot encode the picture";
        return result;
    }
    result.report = nlohmann::json{{"width", image.width}, {"height", image.height}};
    result.ok = true;
    return result;
}

}  // namespace quellmark_orthanc
