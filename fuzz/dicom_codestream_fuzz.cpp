// Fuzzes the DICOM reader's codec layer: the input is a codestream with a
// small prefix choosing the transfer syntax, pixel format and size, wrapped
// here into a well-formed single-fragment DICOM file, so that mutations land
// in the JPEG, JPEG-LS, JPEG 2000 and RLE data rather than in the encoding
// (which dicom_read_fuzz covers). The codecs themselves (DCMTK's, OpenJPEG)
// are not instrumented; the header checks in front of them are, and the
// comparison tracing there steers inputs to codestreams whose headers agree
// with the data set and so reach the decoders.
//
// Input layout: [0] transfer syntax (mod 5: JPEG lossless, JPEG baseline,
// JPEG-LS, JPEG 2000, RLE) and fragment split (div 5: 0 keeps the codestream
// in one fragment, k > 0 puts its first 2 (k - 1) bytes, 0 to 100, in a
// fragment of their own: an RLE segment table or a JPEG header cut in two),
// [1] pixel format (mod 6: 8 of 8 bits, 12 of 16,
// 16 of 16 signed, 16 of 16, 14 of 16, 12 of 16 signed), [2] columns and [3] rows (1..64), then the
// codestream. Checked: a refusal is one line; an accepted image has its size
// and every pixel inside its stored range, and its derived instance reads
// back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/imageio/dicom_io.h"

namespace {

[[noreturn]] void Violation(const char* what, const std::string& detail) {
    std::fprintf(stderr, "contract violation: %s: %s\n", what, detail.c_str());
    std::abort();
}

void Put16(std::vector<uint8_t>& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v & 0xff));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Element(std::vector<uint8_t>& b, unsigned group, unsigned element, const char* vr,
             const std::string& value) {
    Put16(b, group);
    Put16(b, element);
    b.push_back(static_cast<uint8_t>(vr[0]));
    b.push_back(static_cast<uint8_t>(vr[1]));
    std::string v = value;
    if (v.size() % 2) v += vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ';
    Put16(b, static_cast<unsigned>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

void Word(std::vector<uint8_t>& b, unsigned element, unsigned value) {
    Put16(b, 0x0028);
    Put16(b, element);
    b.push_back('U');
    b.push_back('S');
    Put16(b, 2);
    Put16(b, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quellmark_host;
    if (size < 4) return 0;
    static const char* const kSyntaxes[] = {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50",
                                            "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90",
                                            "1.2.840.10008.1.2.5"};
    static const unsigned kFormats[6][3] = {{8, 8, 0},   {16, 12, 0}, {16, 16, 1},
                                            {16, 16, 0}, {16, 14, 0}, {16, 12, 1}};
    const char* syntax = kSyntaxes[data[0] % 5];
    const unsigned* format = kFormats[data[1] % 6];
    const unsigned columns = 1 + data[2] % 64, rows = 1 + data[3] % 64;

    std::vector<uint8_t> file(128, 0);
    file.insert(file.end(), {'D', 'I', 'C', 'M'});
    Element(file, 0x0002, 0x0010, "UI", syntax);
    Element(file, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    Element(file, 0x0008, 0x0018, "UI", "1.2.3.4");
    Word(file, 0x0002, 1);
    Element(file, 0x0028, 0x0004, "CS", "MONOCHROME2");
    Word(file, 0x0010, rows);
    Word(file, 0x0011, columns);
    Word(file, 0x0100, format[0]);
    Word(file, 0x0101, format[1]);
    Word(file, 0x0102, format[1] - 1);
    Word(file, 0x0103, format[2]);
    Put16(file, 0x7fe0);
    Put16(file, 0x0010);
    file.insert(file.end(), {'O', 'B', 0, 0});
    Put32(file, 0xffffffffu);
    Put16(file, 0xfffe);  // empty basic offset table
    Put16(file, 0xe000);
    Put32(file, 0);
    const size_t length = size - 4;
    const size_t split = data[0] / 5;
    const size_t first = split == 0 ? length : std::min(length, 2 * (split - 1));
    Put16(file, 0xfffe);
    Put16(file, 0xe000);
    Put32(file, static_cast<uint32_t>(first + first % 2));
    file.insert(file.end(), data + 4, data + 4 + first);
    if (first % 2) file.push_back(0);
    if (first < length) {
        const size_t rest = length - first;
        Put16(file, 0xfffe);
        Put16(file, 0xe000);
        Put32(file, static_cast<uint32_t>(rest + rest % 2));
        file.insert(file.end(), data + 4 + first, data + size);
        if (rest % 2) file.push_back(0);
    }
    Put16(file, 0xfffe);
    Put16(file, 0xe0dd);
    Put32(file, 0);

    DicomImage image;
    std::string error;
    if (!ReadDicomMemory(file.data(), file.size(), "codestream.dcm", image, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            Violation("refusal is not one line", error);
        return 0;
    }
    if (image.width != columns || image.height != rows ||
        image.pixels.size() != image.width * image.height)
        Violation("size", std::to_string(image.width) + " x " + std::to_string(image.height));
    for (int v : image.pixels)
        if (v < image.storedMin || v > image.storedMax) Violation("pixel range", std::to_string(v));
    std::vector<unsigned char> out;
    if (!WriteDicomMemory(out, image, image.pixels.data(), {"fuzz", false}, error))
        Violation("derived instance not written", error);
    DicomImage back;
    if (!ReadDicomMemory(out.data(), out.size(), "derived.dcm", back, error))
        Violation("derived instance unreadable", error);
    if (back.pixels != image.pixels) Violation("derived instance pixels", "differ");
    return 0;
}
