// Fuzzes the DICOM reader in-process, as a server plugin runs it: any bytes
// as a DICOM file. Besides the sanitizers' verdict (no memory error, leak or
// undefined behaviour; nothing thrown out of the calls) every call is checked
// against the module's contract:
//   - a refusal is one line, leaves nothing in the image record, and an
//     accepted image has its size, bit depth and every pixel inside the
//     stored range it reports;
//   - an accepted image written as a derived instance reads back with the
//     same size, format and pixels, and a refusal to write is one line.
// Images are bounded by the reader itself (kMaxReadSide a side); the seeds are
// small files in every supported transfer syntax and photometric.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_limits.h"
#include "host/imageio/dicom_io.h"

namespace {

[[noreturn]] void Violation(const char* what, const std::string& detail) {
    std::fprintf(stderr, "contract violation: %s: %s\n", what, detail.c_str());
    std::abort();
}

void CheckImage(const quellmark_host::DicomImage& image) {
    using quellmark_host::kMaxReadSide;
    if (image.width == 0 || image.height == 0 || image.width > kMaxReadSide ||
        image.height > kMaxReadSide)
        Violation("size", std::to_string(image.width) + " x " + std::to_string(image.height));
    if (image.pixels.size() != image.width * image.height) Violation("pixel count", "");
    if ((image.bitsAllocated != 8 && image.bitsAllocated != 16) || image.bitsStored < 1 ||
        image.bitsStored > image.bitsAllocated)
        Violation("bit depth", std::to_string(image.bitsStored));
    for (int v : image.pixels)
        if (v < image.storedMin || v > image.storedMax) Violation("pixel range", std::to_string(v));
    if (!image.source) Violation("source", "missing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quellmark_host;
    DicomImage image;
    std::string error;
    if (!ReadDicomMemory(data, size, "fuzz.dcm", image, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            Violation("refusal is not one line", error);
        if (!image.pixels.empty() || image.source) Violation("refusal left an image", error);
        return 0;
    }
    CheckImage(image);

    std::vector<unsigned char> out;
    DicomDerivation derivation{DicomDerivationText({411}, 1), (size & 1) != 0};
    size_t clamped = 0;
    if (!WriteDicomMemory(out, image, image.pixels.data(), derivation, error, &clamped)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            Violation("write refusal is not one line", error);
        if (!out.empty()) Violation("write refusal left output", error);
        return 0;
    }
    if (clamped != 0) Violation("clamped pixels that were in range", std::to_string(clamped));
    DicomImage back;
    if (!ReadDicomMemory(out.data(), out.size(), "derived.dcm", back, error))
        Violation("derived instance unreadable", error);
    if (back.width != image.width || back.height != image.height ||
        back.bitsAllocated != image.bitsAllocated || back.bitsStored != image.bitsStored ||
        back.isSigned != image.isSigned || back.monochrome1 != image.monochrome1)
        Violation("derived instance format", "differs");
    if (back.pixels != image.pixels) Violation("derived instance pixels", "differ");
    return 0;
}
