// The DICOM module's parts, as its files share them. Reading happens in
// layers, each bounding what the next one sees:
//  1. The encoding is walked without decoding anything (dicom_walk.cpp): the
//     preamble, the file meta group and every data element down through
//     nested sequences and pixel data fragments must lie within the buffer,
//     every VR must be one the toolkit knows, nesting is bounded. The walk
//     also finds the data set's transfer syntax, where it starts, and where
//     the pixel data or its fragments lie. A deflated data set is inflated
//     there, no further than its image needs, and walked as explicit VR
//     little endian.
//  2. DCMTK parses the data set alone, from memory, with the transfer syntax
//     the walk found (dicom_read.cpp). Since every length was checked against
//     the buffer, no value it allocates is larger than the input.
//  3. The image attributes are checked (grayscale, one frame, 8 or 16 bits,
//     Rows and Columns at most 8192) before any pixel is touched.
//  4. Uncompressed pixels are taken from the buffer where the walk found them.
//     A codestream is read before a codec sees it (dicom_codestream.cpp): its
//     header must agree with the data set in size, components and precision,
//     a JPEG stream must be of the process its transfer syntax admits with
//     one scan, and JPEG-LS parameters must lie within their limits. JPEG then
//     goes to DCMTK's codec with a buffer of exactly one frame, JPEG-LS to
//     CharLS and JPEG 2000 to OpenJPEG directly; RLE is decoded there, bounded.
// Everything runs inside one try block per call: whatever a library throws
// (std::bad_alloc on a hostile size, anything else) becomes one line.
// Writing (dicom_write.cpp) copies the source's data set, replaces the pixel
// data and makes the identifying and derivation attributes new.
#ifndef QUELLMARK_HOST_IMAGEIO_DICOM_PARTS_H
#define QUELLMARK_HOST_IMAGEIO_DICOM_PARTS_H

#include "host/host_limits.h"
#include "host/imageio/dicom_io.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quellmark_host {

struct DicomSource {
    // The source's data set without its pixel data.
    std::unique_ptr<DcmDataset> dataset;
    // The pixels came out of a lossy codestream: the output must say so.
    bool lossy = false;
    std::string lossyMethod;  // Lossy Image Compression Method term, or ""
};

namespace dicom_parts {

// The same limit as the other image readers.
const size_t kMaxSide = kMaxReadSide;
// Larger files (or inflated data sets) are refused before they are held in
// memory: a single frame of 8192 x 8192 x 16 bits is 128 MiB, and a deflated
// data set of a few megabytes could otherwise inflate to gigabytes.
const size_t kMaxBytes = size_t{512} << 20;

const char kExplicitLittleUid[] = "1.2.840.10008.1.2.1";
const char kImplicitLittleUid[] = "1.2.840.10008.1.2";
const char kExplicitBigUid[] = "1.2.840.10008.1.2.2";
const char kDeflatedUid[] = "1.2.840.10008.1.2.1.99";
const uint32_t kUndefinedLength = 0xffffffffu;
// What the attributes besides the pixel data may hold (a radiograph's run
// to kilobytes, a large private block to a few megabytes); more is refused,
// so that neither a data set nor a derived instance can be inflated with it.
const size_t kMaxOtherBytes = size_t{16} << 20;

// Registers the decoders and silences DCMTK's log, once per process.
void InitToolkits();

// A data set attribute's text, trimmed of padding; "" when absent.
std::string TrimmedValue(DcmItem& ds, const DcmTagKey& tag);

inline uint16_t Read16(const uint8_t* b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t Read32(const uint8_t* b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline uint16_t ReadBig16(const uint8_t* b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

inline uint32_t ReadBig32(const uint8_t* b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

bool IsVrText(uint8_t a, uint8_t b);

struct Fragment {
    size_t offset, length;
};

// Where the data set lies and how it is encoded.
struct Layout {
    std::string tsUid;
    bool explicitVr = false;
    const uint8_t* data = nullptr;  // the data set (inflated when deflated)
    size_t size = 0;
    std::vector<uint8_t> inflated;  // owns data for a deflated file
    // What the walk found of the top-level pixel data: its value's offset in
    // data and length (kUndefinedLength: encapsulated), and its fragments
    // after the basic offset table.
    bool hasPixelData = false;
    uint32_t pixelDataLength = 0;
    size_t pixelDataOffset = 0;
    std::vector<Fragment> fragments;
};

// Walks the preamble and file meta group, then the data set (inflating a
// deflated one); false with a one-line error.
bool CheckEncoding(const uint8_t* b, size_t n, Layout& layout, std::string& error);

// What a data set says its one frame is.
struct FrameShape {
    size_t width = 0, height = 0;
    int bitsAllocated = 0, bitsStored = 0;
    bool isSigned = false;
};

// What a codestream header says, for the checks against the data set.
struct StreamHeader {
    size_t width = 0, height = 0;
    int components = 0;
    int precision = 0;
    bool isSigned = false;
    bool lossy = false;
};

// The JPEG processes a transfer syntax admits (see dicom_codestream.cpp).
enum class JpegLabel { kBaseline, kExtended, kLossless, kLosslessFirstOrder, kLs };
JpegLabel JpegLabelFor(const std::string& uid);

std::string SizeText(size_t w, size_t h);
// The checks every codestream header must pass before its codec runs.
bool MatchesDataSet(const char* what, const StreamHeader& s, const FrameShape& f,
                    std::string& error);
// A JPEG or JPEG-LS stream read whole: header, process, scan, parameters.
bool JpegHeader(const std::vector<uint8_t>& c, JpegLabel label, StreamHeader& h, std::string& why);
// Whether DCMTK's JPEG precision scan ends on this stream.
bool PrecisionScanEnds(const std::vector<uint8_t>& c);
// The JPEG 2000 codestream inside a JP2 file, or the buffer itself.
bool Jpeg2000Codestream(const std::vector<uint8_t>& c, size_t& start, size_t& length,
                        std::string& why);
// The JPEG 2000 main header (SIZ, COD).
bool Jpeg2000Header(const uint8_t* c, size_t n, StreamHeader& h, std::string& why);
// One RLE frame into width x height little endian samples.
bool DecodeRle(const std::vector<uint8_t>& c, const FrameShape& f, std::vector<uint8_t>& frame,
               std::string& why);

}  // namespace dicom_parts
}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_IMAGEIO_DICOM_PARTS_H
