// Test helper for the plugin's tests: writes the DICOM inputs they send.
//
//   quellmark_orthanc_fixture grid IN OUT
//       IN (a real radiograph) with a vertical grid of period 2.5 px laid on
//       it, as a new instance of the same study
//   quellmark_orthanc_fixture phantom OUT SIZE [gray|jpegls|rgb|wide]
//       a DX phantom with a grid: SIZE x SIZE grayscale (uncompressed or
//       JPEG-LS lossless), SIZE x SIZE RGB, or 4000 x 16 grayscale (wider
//       than the library takes)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dicom_phantom.h"
#include "host/imageio/dicom_io.h"

using namespace quellmark_host;

namespace {

int Grid(const std::string& in, const std::string& out) {
    DicomImage image;
    std::string error;
    if (!ReadDicom(in, image, error)) {
        std::fprintf(stderr, "%s: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    // Mean transmission of 1 - 0.06 (1 + cos(2 pi x / 2.5)) over each pixel.
    const double pi = 3.14159265358979323846, k = 2 * pi / 2.5;
    std::vector<int> gridded(image.pixels.size());
    for (size_t r = 0; r < image.height; ++r)
        for (size_t c = 0; c < image.width; ++c) {
            const double meanCos = (std::sin(k * (c + 1.0)) - std::sin(k * c)) / k;
            const double t = 1.0 - 0.06 * (1.0 + meanCos);
            gridded[r * image.width + c] =
                static_cast<int>(std::lround(image.pixels[r * image.width + c] * t));
        }
    DicomDerivation derivation;
    derivation.description = "synthetic grid for a test";
    if (!WriteDicom(out, image, gridded.data(), derivation, error)) {
        std::fprintf(stderr, "%s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

int Phantom(const std::string& out, size_t size, const std::string& kind) {
    testing::DicomPhantom p;
    p.width = kind == "wide" ? 4000 : size;
    p.height = kind == "wide" ? 16 : size;
    p.samplesPerPixel = kind == "rgb" ? 3 : 1;
    p.bitsStored = 12;
    if (kind == "jpegls") p.syntax = testing::DicomSyntax::JpegLsLossless;
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, 300, 3800);
    std::string error;
    if (!testing::WriteDicomPhantom(out, p, error)) {
        std::fprintf(stderr, "%s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "grid" && argc == 4) return Grid(argv[2], argv[3]);
    if (command == "phantom" && (argc == 4 || argc == 5)) {
        const long size = std::atol(argv[3]);
        const std::string kind = argc == 5 ? argv[4] : "gray";
        if (size >= 4 && (kind == "gray" || kind == "jpegls" || kind == "rgb" || kind == "wide"))
            return Phantom(argv[2], size, kind);
    }
    std::fprintf(
        stderr,
        "usage: quellmark_orthanc_fixture grid IN OUT | phantom OUT SIZE [gray|jpegls|rgb|wide]\n");
    return 2;
}
