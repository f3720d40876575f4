// DICOM input and output for the quellmark front ends, on DCMTK and OpenJPEG.
//
// Reading happens in layers, each bounding what the next one sees:
//  1. The encoding is walked without decoding anything: the preamble, the
//     file meta group and every data element down through nested sequences
//     and pixel data fragments must lie within the buffer, every VR must be
//     one the toolkit knows, nesting is bounded. The walk also finds the
//     data set's transfer syntax, where it starts, and where the pixel data
//     or its fragments lie. A deflated data set is inflated here (bounded)
//     and walked as explicit VR little endian.
//  2. DCMTK parses the data set alone, from memory, with the transfer syntax
//     the walk found. Since every length was checked against the buffer, no
//     value it allocates is larger than the input.
//  3. The image attributes are checked (grayscale, one frame, 8 or 16 bits,
//     Rows and Columns at most 8192) before any pixel is touched.
//  4. Uncompressed pixels are taken from the buffer where the walk found them.
//     A codestream's own header (JPEG SOF, JPEG-LS SOF, JPEG 2000 SIZ; RLE's
//     segment table) is read here and must agree with the data set in size,
//     components and precision before a codec sees it. JPEG, JPEG-LS and
//     RLE then go to DCMTK's codecs with a buffer of exactly one frame;
//     JPEG 2000 goes to OpenJPEG directly.
// Everything runs inside one try block per call: whatever a library throws
// (std::bad_alloc on a hostile size, anything else) becomes one line.
//
// Pixels are the stored values: only the Bits Stored bits below High Bit are
// kept and signed ones are sign-extended; no modality or VOI transform is
// applied and MONOCHROME1 is not inverted. The filter is linear in the pixel
// values, so filtering the stored values and leaving those transforms to the
// viewer gives what filtering the displayed values would, without the
// round-off and clipping of a windowed rendering.
//
// Writing copies the source's data set, replaces the pixel data, makes the
// instance-identifying and derivation attributes new (see WriteDicom) and
// writes uncompressed explicit VR little endian with a fresh file meta group,
// into memory first: a failure leaves no file.
#include "host/imageio/dicom_io.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <openjpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>

#include <unistd.h>

#ifndef QUELLMARK_VERSION_STRING
#define QUELLMARK_VERSION_STRING "1.0.0"
#endif

namespace quellmark_host {

struct DicomSource {
    // The source's data set without its pixel data.
    std::unique_ptr<DcmDataset> dataset;
    // The pixels came out of a lossy codestream: the output must say so.
    bool lossy = false;
    std::string lossyMethod;  // Lossy Image Compression Method term, or ""
};

namespace {

// The same limit as the other image readers.
const size_t kMaxSide = 8192;
// Larger files (or inflated data sets) are refused before they are held in
// memory: a single frame of 8192 x 8192 x 16 bits is 128 MiB, and a deflated
// data set of a few megabytes could otherwise inflate to gigabytes.
const size_t kMaxBytes = size_t{512} << 20;
// A JPEG 2000 codestream may tile an 8192 x 8192 image in 64 x 64 tiles;
// more tiles only make the decoder allocate per-tile state for nothing.
const uint64_t kMaxTiles = 16384;

const char kExplicitLittleUid[] = "1.2.840.10008.1.2.1";
const char kImplicitLittleUid[] = "1.2.840.10008.1.2";
const char kExplicitBigUid[] = "1.2.840.10008.1.2.2";
const char kDeflatedUid[] = "1.2.840.10008.1.2.1.99";

// Codecs are registered once per process; DCMTK's codec list is safe to use
// from several threads. Its log would print parser complaints to stderr; the
// reader reports one line of its own instead.
void InitToolkits() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
    });
}

std::string TagText(uint16_t group, uint16_t element) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", group, element);
    return text;
}

// ---- Encoding walk -------------------------------------------------------

uint16_t Read16(const uint8_t *b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Read32(const uint8_t *b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t ReadBig16(const uint8_t *b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t ReadBig32(const uint8_t *b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

bool IsVrText(uint8_t a, uint8_t b) {
    return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
}

bool VrIn(uint8_t a, uint8_t b, const char *const *list, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (list[i][0] == a && list[i][1] == b) return true;
    return false;
}

// The VRs DCMTK knows. An unknown VR's length field has no agreed size, so a
// file holding one is refused rather than read two ways.
bool IsKnownVr(uint8_t a, uint8_t b) {
    static const char *const kVrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL",
                                       "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV", "OW",
                                       "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC",
                                       "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    return VrIn(a, b, kVrs, sizeof kVrs / sizeof kVrs[0]);
}

// Explicit VRs with a 2-byte reserved field and a 4-byte length.
bool HasLongLength(uint8_t a, uint8_t b) {
    static const char *const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                        "SV", "UC", "UN", "UR", "UT", "UV"};
    return VrIn(a, b, kLong, sizeof kLong / sizeof kLong[0]);
}

const uint32_t kUndefinedLength = 0xffffffffu;
// What the attributes besides the pixel data may hold (a radiograph's run
// to kilobytes, a large private block to a few megabytes); more is refused,
// so that neither a data set nor a derived instance can be inflated with it.
const size_t kMaxOtherBytes = size_t{16} << 20;
const int kMaxNesting = 64;

struct Fragment {
    size_t offset, length;
};

// Rows, Columns, Bits Allocated, Samples per Pixel and Number of Frames as
// the walk found them at the top level (absent: 0, frames 1).
struct ImageAttributes {
    uint64_t rows = 0, columns = 0, bitsAllocated = 0, samples = 0, frames = 1;
    // The bytes uncompressed pixel data of this shape holds, rounded up to even.
    uint64_t PixelBytes() const {
        // Capped so that no product of hostile values overflows; such values
        // are refused when the data set is read.
        const uint64_t bits = rows * columns * std::min<uint64_t>(std::max<uint64_t>(samples, 1), 16) *
                              std::min<uint64_t>(bitsAllocated, 64);
        const uint64_t bytes = std::min<uint64_t>(frames, 1u << 16) * ((bits + 7) / 8);
        return bytes + (bytes & 1);
    }
};

// Uncompressed pixel data may hold what its image needs and no more.
bool PixelDataFits(uint64_t length, const ImageAttributes &a, std::string &error) {
    if (length <= a.PixelBytes()) return true;
    error = "DICOM pixel data of " + std::to_string(length) + " bytes is more than the " +
            std::to_string(a.PixelBytes()) + " its " + std::to_string(a.rows) + " rows, " +
            std::to_string(a.columns) + " columns and " + std::to_string(a.bitsAllocated) +
            " bits allocated need";
    return false;
}

// Checks that every data element lies within [0, size). Each nested range is
// checked against its enclosing length, the outermost against the end.
class EncodingWalk {
public:
    EncodingWalk(const uint8_t *bytes, size_t size) : b_(bytes), size_(size) {}

    // The data elements in [pos, end); with untilDelimiter, an undefined-length
    // item's elements up to and including its delimitation item.
    bool DataSet(size_t &pos, size_t end, bool explicitVr, bool untilDelimiter, int depth,
                 bool topLevel) {
        if (depth > kMaxNesting) return Fail("sequences nested too deeply");
        while (pos < end) {
            if (end - pos < 8) return FailAt(end, "an element header is cut off");
            const uint16_t group = Read16(b_, pos);
            const uint16_t element = Read16(b_, pos + 2);
            if (group == 0xfffe) {
                if (untilDelimiter && element == 0xe00d) {
                    pos += 8;
                    return true;
                }
                return Fail("unexpected item tag " + TagText(group, element));
            }
            size_t header = 8;
            uint32_t length = 0;
            uint8_t vr0 = 0, vr1 = 0;
            if (explicitVr) {
                vr0 = b_[pos + 4];
                vr1 = b_[pos + 5];
                if (!IsVrText(vr0, vr1))
                    return Fail("element " + TagText(group, element) + " has no valid VR");
                if (!IsKnownVr(vr0, vr1))
                    return Fail("element " + TagText(group, element) + " has the unknown VR " +
                                std::string(1, static_cast<char>(vr0)) + static_cast<char>(vr1));
                if (HasLongLength(vr0, vr1)) {
                    header = 12;
                    if (end - pos < 12) return FailAt(end, "an element header is cut off");
                    length = Read32(b_, pos + 8);
                } else {
                    length = Read16(b_, pos + 6);
                }
            } else {
                length = Read32(b_, pos + 4);
            }
            pos += header;
            const bool isPixelData = group == 0x7fe0 && element == 0x0010;
            if (topLevel && group == 0x0028 && length != kUndefinedLength && length <= end - pos)
                KeepImageAttribute(element, pos, length);
            if (topLevel && isPixelData) {
                if (hasPixelData_) return Fail("the pixel data appears twice");
                hasPixelData_ = true;
                pixelDataLength_ = length;
                pixelDataOffset_ = pos;
            }
            if (length == kUndefinedLength) {
                bool ok;
                if (isPixelData && explicitVr)
                    ok = Fragments(pos, end, topLevel);
                else if (!explicitVr || (vr0 == 'S' && vr1 == 'Q'))
                    ok = Items(pos, end, explicitVr, true, depth + 1);
                else if (vr0 == 'U' && vr1 == 'N')  // a sequence in implicit VR
                    ok = Items(pos, end, false, true, depth + 1);
                else
                    return Fail("element " + TagText(group, element) + " has an undefined length");
                if (!ok) return false;
                if (topLevel && isPixelData) pixelDataEnd_ = pos;
                continue;
            }
            if (length > end - pos)
                return FailAt(end, "element " + TagText(group, element) + " needs " +
                                       std::to_string(length) + " bytes, " +
                                       std::to_string(end - pos) + " remain");
            if (explicitVr && vr0 == 'S' && vr1 == 'Q') {
                size_t inner = pos;
                if (!Items(inner, pos + length, explicitVr, false, depth + 1)) return false;
            }
            pos += length;
            if (topLevel && isPixelData) pixelDataEnd_ = pos;
        }
        if (untilDelimiter) return FailAt(end, "an item has no end");
        return true;
    }

    bool hasPixelData() const { return hasPixelData_; }
    uint32_t pixelDataLength() const { return pixelDataLength_; }
    size_t pixelDataOffset() const { return pixelDataOffset_; }
    // Where the pixel data's value (or its delimiter) ends.
    size_t pixelDataEnd() const { return pixelDataEnd_; }
    // The top-level image attributes the walk passed, for bounding what the
    // pixel data may hold before the data set is parsed.
    const ImageAttributes &attributes() const { return attributes_; }
    // The top-level pixel data's fragments after the basic offset table.
    const std::vector<Fragment> &fragments() const { return fragments_; }
    bool truncated() const { return truncated_; }
    const std::string &why() const { return why_; }

private:
    void KeepImageAttribute(uint16_t element, size_t at, uint32_t length) {
        if (element == 0x0008) {  // Number of Frames, an integer string
            uint64_t frames = 0;
            bool digits = false;
            for (size_t i = at; i < at + length && i - at < 12; ++i) {
                if (b_[i] >= '0' && b_[i] <= '9') {
                    frames = frames * 10 + static_cast<uint64_t>(b_[i] - '0');
                    digits = true;
                } else if (b_[i] != ' ' && b_[i] != '+' && b_[i] != '\0') {
                    return;
                }
            }
            if (digits) attributes_.frames = frames;
            return;
        }
        if (length != 2) return;
        const uint16_t value = Read16(b_, at);
        if (element == 0x0002) attributes_.samples = value;
        if (element == 0x0010) attributes_.rows = value;
        if (element == 0x0011) attributes_.columns = value;
        if (element == 0x0100) attributes_.bitsAllocated = value;
    }

    // Sequence items: until the sequence delimiter (undefinedLength) or end.
    bool Items(size_t &pos, size_t end, bool explicitVr, bool undefinedLength, int depth) {
        if (depth > kMaxNesting) return Fail("sequences nested too deeply");
        while (undefinedLength || pos < end) {
            if (end - pos < 8) return FailAt(end, "a sequence is cut off");
            const uint16_t group = Read16(b_, pos);
            const uint16_t element = Read16(b_, pos + 2);
            const uint32_t length = Read32(b_, pos + 4);
            pos += 8;
            if (group == 0xfffe && element == 0xe0dd && undefinedLength) return true;
            if (group != 0xfffe || element != 0xe000)
                return Fail("sequence holds " + TagText(group, element) + " where an item belongs");
            if (length == kUndefinedLength) {
                if (!DataSet(pos, end, explicitVr, true, depth + 1, false)) return false;
            } else {
                if (length > end - pos) return FailAt(end, "a sequence item is cut off");
                size_t inner = pos;
                if (!DataSet(inner, pos + length, explicitVr, false, depth + 1, false))
                    return false;
                pos += length;
            }
        }
        return true;
    }

    // Encapsulated pixel data: defined-length fragments up to the delimiter.
    bool Fragments(size_t &pos, size_t end, bool record) {
        bool first = true;
        for (;;) {
            if (end - pos < 8) return FailAt(end, "the pixel data fragments are cut off");
            const uint16_t group = Read16(b_, pos);
            const uint16_t element = Read16(b_, pos + 2);
            const uint32_t length = Read32(b_, pos + 4);
            pos += 8;
            if (group == 0xfffe && element == 0xe0dd) return true;
            if (group != 0xfffe || element != 0xe000 || length == kUndefinedLength)
                return Fail("malformed pixel data fragment " + TagText(group, element));
            if (length > end - pos) return FailAt(end, "a pixel data fragment is cut off");
            if (record && !first) fragments_.push_back({pos, length});
            first = false;
            pos += length;
        }
    }

    bool FailAt(size_t end, const std::string &why) {
        truncated_ = end == size_;
        why_ = why;
        return false;
    }
    bool Fail(const std::string &why) {
        truncated_ = false;
        why_ = why;
        return false;
    }

    const uint8_t *b_;
    size_t size_;
    bool hasPixelData_ = false;
    uint32_t pixelDataLength_ = 0;
    size_t pixelDataOffset_ = 0;
    size_t pixelDataEnd_ = 0;
    ImageAttributes attributes_;
    std::vector<Fragment> fragments_;
    bool truncated_ = false;
    std::string why_;
};

bool HasPreamble(const uint8_t *b, size_t n) {
    return n >= 132 && std::memcmp(b + 128, "DICM", 4) == 0;
}

// A data set without preamble opens with the meta group or group 0x0008.
bool OpensLikeDataSet(const uint8_t *b, size_t n) {
    if (n < 8) return false;
    const uint16_t group = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return group == 0x0002 || group == 0x0008;
}

// Inflates into out until the stream ends (true, ended set) or out would
// pass limit (true, ended clear); false on a damaged stream.
bool InflateUpTo(z_stream &z, std::vector<uint8_t> &out, size_t limit, bool &ended) {
    uint8_t chunk[65536];
    ended = false;
    for (;;) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return false;
        const size_t got = sizeof chunk - z.avail_out;
        if (got > limit - out.size()) return true;
        out.insert(out.end(), chunk, chunk + got);
        if (rc == Z_STREAM_END) {
            ended = true;
            return true;
        }
        if (got == 0 && z.avail_in == 0) return false;
    }
}

struct InflateEnd {
    z_stream *z;
    ~InflateEnd() { inflateEnd(z); }
};

// Inflates a deflated data set (raw deflate, no zlib header) in two stages,
// so that a few hundred kilobytes can never make gigabytes: first as much as
// the attributes besides the pixel data may hold; if the stream goes on, the
// walk of that much must reach the pixel data, whose length must be what the
// image attributes before it need, and the rest may hold no more than that
// length and the attribute allowance.
bool Inflate(const uint8_t *in, size_t n, std::vector<uint8_t> &out, std::string &error) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        error = "deflated DICOM data set: the inflater does not start";
        return false;
    }
    InflateEnd end{&z};
    out.clear();
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(std::min<size_t>(n, 0xffffffffu));
    const std::string damaged = "truncated DICOM file: the deflated data set is damaged or cut off";
    bool ended = false;
    if (!InflateUpTo(z, out, kMaxOtherBytes, ended)) {
        error = damaged;
        return false;
    }
    if (ended) return true;
    EncodingWalk walk(out.data(), out.size());
    size_t at = 0;
    if (!walk.DataSet(at, out.size(), true, false, 0, true) && !walk.truncated()) {
        error = "malformed DICOM file: " + walk.why();
        return false;
    }
    if (!walk.hasPixelData() || walk.pixelDataOffset() > kMaxOtherBytes) {
        error = "deflated DICOM data set holds more than " + std::to_string(kMaxOtherBytes) +
                " bytes of attributes besides its pixel data";
        return false;
    }
    if (walk.pixelDataLength() == kUndefinedLength) {
        error = "DICOM pixel data is encapsulated in an uncompressed transfer syntax";
        return false;
    }
    const ImageAttributes &image = walk.attributes();
    if (image.rows > kMaxSide || image.columns > kMaxSide) {
        error = "DICOM data set of " + std::to_string(image.columns) + " x " +
                std::to_string(image.rows) + " is larger than " + std::to_string(kMaxSide) +
                " pixels in a direction";
        return false;
    }
    if (!PixelDataFits(walk.pixelDataLength(), image, error)) return false;
    if (!InflateUpTo(z, out, std::min(kMaxBytes, walk.pixelDataLength() + kMaxOtherBytes), ended)) {
        error = damaged;
        return false;
    }
    if (!ended) {
        error = "deflated DICOM data set inflates to more than its pixel data and " +
                std::to_string(kMaxOtherBytes) + " bytes of other attributes";
        return false;
    }
    return true;
}

// Where the data set lies and how it is encoded.
struct Layout {
    std::string tsUid;
    bool explicitVr = false;
    const uint8_t *data = nullptr;  // the data set (inflated when deflated)
    size_t size = 0;
    std::vector<uint8_t> inflated;  // owns data for a deflated file
};

// Walks the preamble and file meta group, then the data set.
bool CheckEncoding(const uint8_t *b, size_t n, Layout &layout, EncodingWalk *&walkOut,
                   std::unique_ptr<EncodingWalk> &walkOwner, std::string &error) {
    size_t pos = 0;
    if (HasPreamble(b, n)) {
        pos = 132;
    } else if (!OpensLikeDataSet(b, n)) {
        error = n == 0 ? "empty file, not DICOM" : "not a DICOM file";
        return false;
    }
    // File meta group: always explicit VR little endian.
    std::string &tsUid = layout.tsUid;
    tsUid.clear();
    while (pos + 8 <= n && Read16(b, pos) == 0x0002) {
        // One element at a time, to stay inside group 0x0002.
        if (!IsVrText(b[pos + 4], b[pos + 5]) || !IsKnownVr(b[pos + 4], b[pos + 5])) {
            error = "malformed DICOM file meta header (not explicit VR)";
            return false;
        }
        const size_t header = HasLongLength(b[pos + 4], b[pos + 5]) ? 12 : 8;
        if (header > n - pos) {
            error = "truncated DICOM file: the file meta header is cut off";
            return false;
        }
        const uint32_t length = header == 12 ? Read32(b, pos + 8) : Read16(b, pos + 6);
        if (length == kUndefinedLength || length > n - pos - header) {
            error = "truncated DICOM file: the file meta header is cut off";
            return false;
        }
        if (Read16(b, pos + 2) == 0x0010 && tsUid.empty()) {
            tsUid.assign(reinterpret_cast<const char *>(b + pos + header), length);
            while (!tsUid.empty() && (tsUid.back() == '\0' || tsUid.back() == ' '))
                tsUid.pop_back();
        }
        pos += header + length;
    }
    if (pos >= n || n - pos < 8) {
        error = "truncated DICOM file: no data set after the file meta header";
        return false;
    }
    layout.data = b + pos;
    layout.size = n - pos;
    if (tsUid.empty()) {
        // No meta header (or no transfer syntax in it): tell the two little
        // endian encodings apart by whether a VR follows the first tag.
        layout.explicitVr = IsVrText(b[pos + 4], b[pos + 5]);
        tsUid = layout.explicitVr ? kExplicitLittleUid : kImplicitLittleUid;
    } else if (tsUid == kExplicitBigUid) {
        error = "explicit VR big endian DICOM is not supported";
        return false;
    } else if (tsUid == kDeflatedUid) {
        if (!Inflate(layout.data, layout.size, layout.inflated, error)) return false;
        layout.data = layout.inflated.data();
        layout.size = layout.inflated.size();
        layout.explicitVr = true;
        if (layout.size < 8) {
            error = "truncated DICOM file: the deflated data set is empty";
            return false;
        }
    } else {
        layout.explicitVr = tsUid != kImplicitLittleUid;
    }
    // A data set not encoded as its meta header declares is refused too: a
    // toolkit would guess, and could then read past the end.
    walkOwner.reset(new EncodingWalk(layout.data, layout.size));
    walkOut = walkOwner.get();
    size_t at = 0;
    if (!walkOut->DataSet(at, layout.size, layout.explicitVr, false, 0, true)) {
        error = (walkOut->truncated() ? "truncated DICOM file: " : "malformed DICOM file: ") +
                walkOut->why();
        return false;
    }
    const size_t pixelBytes =
        walkOut->hasPixelData() ? walkOut->pixelDataEnd() - walkOut->pixelDataOffset() : 0;
    if (layout.size - pixelBytes > kMaxOtherBytes) {
        error = "DICOM data set holds more than " + std::to_string(kMaxOtherBytes) +
                " bytes of attributes besides its pixel data";
        return false;
    }
    // Without rows, columns or bits the data set is refused once it is parsed.
    const ImageAttributes &image = walkOut->attributes();
    if (walkOut->hasPixelData() && walkOut->pixelDataLength() != kUndefinedLength &&
        image.rows > 0 && image.columns > 0 && image.bitsAllocated > 0 &&
        !PixelDataFits(walkOut->pixelDataLength(), image, error))
        return false;
    return true;
}

// ---- Attributes ------------------------------------------------------------

// A US attribute; -1 when absent or malformed.
int WordValue(DcmItem &ds, const DcmTagKey &tag) {
    Uint16 value = 0;
    if (ds.findAndGetUint16(tag, value).bad()) return -1;
    return value;
}

std::string TrimmedValue(DcmItem &ds, const DcmTagKey &tag) {
    OFString value;
    if (ds.findAndGetOFStringArray(tag, value).bad()) return std::string();
    std::string s(value.c_str(), value.length());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// Little endian samples to int: the low `bits` bits, sign-extended if signed.
void UnpackSamples(const unsigned char *raw, size_t count, size_t bytesPerSample, int bits,
                   bool isSigned, int *out) {
    const uint32_t mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1u;
    const uint32_t signBit = 1u << (bits - 1);
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = bytesPerSample == 2
                            ? static_cast<uint32_t>(raw[2 * i] | (raw[2 * i + 1] << 8))
                            : raw[i];
        word &= mask;
        int value = static_cast<int>(word);
        if (isSigned && (word & signBit)) value -= static_cast<int>(mask) + 1;
        out[i] = value;
    }
}

std::string TransferSyntaxName(const std::string &uid) {
    const DcmXfer xfer(uid.c_str());
    if (xfer.getXfer() != EXS_Unknown && xfer.getXferName()) return xfer.getXferName();
    return uid.empty() ? std::string("unnamed") : uid;
}

enum class Codec { kNone, kJpeg, kJpegLs, kJpeg2000, kRle, kUnsupported };

Codec CodecFor(const std::string &uid) {
    if (uid == kImplicitLittleUid || uid == kExplicitLittleUid || uid == kDeflatedUid)
        return Codec::kNone;
    if (uid == "1.2.840.10008.1.2.4.50" || uid == "1.2.840.10008.1.2.4.51" ||
        uid == "1.2.840.10008.1.2.4.57" || uid == "1.2.840.10008.1.2.4.70")
        return Codec::kJpeg;
    if (uid == "1.2.840.10008.1.2.4.80" || uid == "1.2.840.10008.1.2.4.81") return Codec::kJpegLs;
    if (uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91" ||
        uid == "1.2.840.10008.1.2.4.92" || uid == "1.2.840.10008.1.2.4.93")
        return Codec::kJpeg2000;
    if (uid == "1.2.840.10008.1.2.5") return Codec::kRle;
    return Codec::kUnsupported;
}

// What a data set says its one frame is.
struct FrameShape {
    size_t width = 0, height = 0;
    int bitsAllocated = 0, bitsStored = 0;
    bool isSigned = false;
};

// ---- Codestream headers ------------------------------------------------------

// What a codestream header says, for the checks against the data set.
struct StreamHeader {
    size_t width = 0, height = 0;
    int components = 0;
    int precision = 0;
    bool isSigned = false;
    bool lossy = false;
};

std::string SizeText(size_t w, size_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The checks every codestream header must pass before its codec runs.
bool MatchesDataSet(const char *what, const StreamHeader &s, const FrameShape &f,
                    std::string &error) {
    if (s.width > kMaxSide || s.height > kMaxSide) {
        error = std::string(what) + " codestream of " + SizeText(s.width, s.height) +
                " is larger than " + std::to_string(kMaxSide) +
                " pixels in a direction (the data set says " + SizeText(f.width, f.height) + ")";
        return false;
    }
    if (s.width != f.width || s.height != f.height) {
        error = std::string(what) + " codestream is " + SizeText(s.width, s.height) +
                ", the data set says " + SizeText(f.width, f.height);
        return false;
    }
    if (s.components != 1) {
        error = std::string(what) + " codestream has " + std::to_string(s.components) +
                " components, the data set 1 sample per pixel";
        return false;
    }
    if (s.precision < 1 || s.precision > f.bitsAllocated) {
        error = std::string(what) + " codestream has " + std::to_string(s.precision) +
                "-bit samples, the data set " + std::to_string(f.bitsAllocated) +
                " bits allocated";
        return false;
    }
    return true;
}

// The JPEG processes a transfer syntax admits: baseline (8-bit sequential
// DCT, SOF0), extended (SOF0 or SOF1, 8 or 12 bits), lossless (SOF3; the
// first-order syntax with predictor 1 only) and JPEG-LS (SOF55). A stream of
// another process (progressive or spectral selection above all, which the
// sequential decoders would take for a damaged sequential one, or decode)
// is refused, not decoded under the label.
enum class JpegLabel { kBaseline, kExtended, kLossless, kLosslessFirstOrder, kLs };

JpegLabel JpegLabelFor(const std::string &uid) {
    if (uid == "1.2.840.10008.1.2.4.50") return JpegLabel::kBaseline;
    if (uid == "1.2.840.10008.1.2.4.51") return JpegLabel::kExtended;
    if (uid == "1.2.840.10008.1.2.4.57") return JpegLabel::kLossless;
    if (uid == "1.2.840.10008.1.2.4.70") return JpegLabel::kLosslessFirstOrder;
    return JpegLabel::kLs;
}

const char *FrameProcessName(uint8_t marker) {
    switch (marker) {
    case 0xc0: return "baseline";
    case 0xc1: return "extended sequential";
    case 0xc2: return "progressive";
    case 0xc3: return "lossless";
    case 0xf7: return "JPEG-LS";
    default: return marker >= 0xc9 && marker <= 0xcf ? "arithmetic-coded" : "hierarchical or other";
    }
}

bool FrameAdmitted(JpegLabel label, uint8_t marker, int precision) {
    switch (label) {
    case JpegLabel::kBaseline: return marker == 0xc0 && precision == 8;
    case JpegLabel::kExtended:
        return (marker == 0xc0 && precision == 8) ||
               (marker == 0xc1 && (precision == 8 || precision == 12));
    case JpegLabel::kLossless:
    case JpegLabel::kLosslessFirstOrder: return marker == 0xc3 && precision >= 2 && precision <= 16;
    case JpegLabel::kLs: return marker == 0xf7 && precision >= 2 && precision <= 16;
    }
    return false;
}

// JPEG-LS preset coding parameters (an LSE segment of type 1); 0 = default.
struct LsPresets {
    int maxval = 0, t1 = 0, t2 = 0, t3 = 0, reset = 0;
};

int ClampThreshold(int value, int low, int maxval) {
    return value > maxval || value < low ? low : value;
}

// The default thresholds for a MAXVAL and NEAR, as ISO 14495-1 computes them.
void DefaultThresholds(int maxval, int near, int &t1, int &t2, int &t3) {
    if (maxval >= 128) {
        const int factor = (std::min(maxval, 4095) + 128) / 256;
        t1 = ClampThreshold(factor * (3 - 2) + 2 + 3 * near, near + 1, maxval);
        t2 = ClampThreshold(factor * (7 - 3) + 3 + 5 * near, t1, maxval);
        t3 = ClampThreshold(factor * (21 - 4) + 4 + 7 * near, t2, maxval);
    } else {
        const int factor = 256 / (maxval + 1);
        t1 = ClampThreshold(std::max(2, 3 / factor + 3 * near), near + 1, maxval);
        t2 = ClampThreshold(std::max(3, 7 / factor + 5 * near), t1, maxval);
        t3 = ClampThreshold(std::max(4, 21 / factor + 7 * near), t2, maxval);
    }
}

// The limits ISO 14495-1 sets on MAXVAL, the thresholds, RESET and NEAR for
// P-bit samples. The JPEG-LS decoder under DCMTK trusts these values: out of
// range they drive its run-mode statistics until an assertion ends the
// process, so a scan is only decoded when all of them hold.
bool LsParametersValid(const LsPresets &p, int precision, int near, std::string &why) {
    const int top = (1 << precision) - 1;
    if (p.maxval > top) {
        why = "JPEG-LS MAXVAL " + std::to_string(p.maxval) + " for " + std::to_string(precision) +
              "-bit samples";
        return false;
    }
    const int maxval = p.maxval != 0 ? p.maxval : top;
    const std::string limits = " for MAXVAL " + std::to_string(maxval);
    if (near > std::min(255, maxval / 2)) {
        why = "JPEG-LS NEAR " + std::to_string(near) + limits;
        return false;
    }
    int t1 = 0, t2 = 0, t3 = 0;
    DefaultThresholds(maxval, near, t1, t2, t3);
    const std::string thresholds = " (T1 " + std::to_string(p.t1) + ", T2 " + std::to_string(p.t2) +
                                   ", T3 " + std::to_string(p.t3) + ", NEAR " +
                                   std::to_string(near) + ")";
    if (p.t1 != 0 && (p.t1 < near + 1 || p.t1 > maxval)) {
        why = "JPEG-LS threshold T1 out of range" + limits + thresholds;
        return false;
    }
    if (p.t1 != 0) t1 = p.t1;
    if (p.t2 != 0 && (p.t2 < t1 || p.t2 > maxval)) {
        why = "JPEG-LS threshold T2 out of range" + limits + thresholds;
        return false;
    }
    if (p.t2 != 0) t2 = p.t2;
    if (p.t3 != 0 && (p.t3 < t2 || p.t3 > maxval)) {
        why = "JPEG-LS threshold T3 out of range" + limits + thresholds;
        return false;
    }
    if (p.reset != 0 && (p.reset < 3 || p.reset > std::max(255, maxval))) {
        why = "JPEG-LS RESET " + std::to_string(p.reset) + limits;
        return false;
    }
    return true;
}

// Steps over a scan's entropy-coded data to the next marker. In JPEG a 0xFF
// data byte is followed by 0x00; in JPEG-LS by a byte below 0x80. Restart
// markers belong to the scan.
size_t SkipEntropyData(const std::vector<uint8_t> &c, size_t pos, bool jpegLs) {
    while (pos + 1 < c.size()) {
        if (c[pos] != 0xff) {
            ++pos;
            continue;
        }
        const uint8_t next = c[pos + 1];
        if (next == 0xff) {
            ++pos;
        } else if ((jpegLs ? next < 0x80 : next == 0x00) || (next >= 0xd0 && next <= 0xd7)) {
            pos += 2;
        } else {
            return pos;
        }
    }
    return c.size();
}

// Checks a scan header against the frame: one component, and the spectral
// selection, approximation and predictor of a sequential or lossless
// process (JPEG), or NEAR, interleave and point transform (JPEG-LS).
bool ScanAdmitted(const uint8_t *seg, size_t segLength, JpegLabel label, const LsPresets &presets,
                  StreamHeader &h, std::string &why) {
    if (segLength < 1 || segLength != 1 + 2 * static_cast<size_t>(seg[0]) + 3) {
        why = "a malformed scan header";
        return false;
    }
    if (seg[0] != 1) {
        why = "a scan of " + std::to_string(seg[0]) + " components";
        return false;
    }
    const int ss = seg[3], se = seg[4], ah = seg[5] >> 4, al = seg[5] & 0x0f;
    const std::string fields = " (Ss " + std::to_string(ss) + ", Se " + std::to_string(se) +
                               ", Ah " + std::to_string(ah) + ", Al " + std::to_string(al) + ")";
    switch (label) {
    case JpegLabel::kBaseline:
    case JpegLabel::kExtended:
        if (ss != 0 || se != 63 || ah != 0 || al != 0) {
            why = "a progressive or spectral-selection scan" + fields;
            return false;
        }
        return true;
    case JpegLabel::kLossless:
    case JpegLabel::kLosslessFirstOrder:
        if (ss < 1 || ss > 7 || se != 0 || ah != 0 || al >= h.precision ||
            (label == JpegLabel::kLosslessFirstOrder && ss != 1)) {
            why = "a lossless scan the transfer syntax does not admit" + fields;
            return false;
        }
        return true;
    case JpegLabel::kLs:
        // ss is NEAR, se the interleave mode; one component has none.
        if (se != 0 || ah != 0 || al != 0) {
            why = "a JPEG-LS scan with interleave " + std::to_string(se) +
                  " or point transform " + std::to_string(al);
            return false;
        }
        if (!LsParametersValid(presets, h.precision, ss, why)) return false;
        if (ss != 0) h.lossy = true;  // NEAR 0 is lossless
        return true;
    }
    return false;
}

// JPEG (ISO 10918) and JPEG-LS, read whole before a decoder sees them: one
// frame header of a process the transfer syntax admits, then exactly one
// scan (the frame has one component) and nothing but the end of image after
// it; JPEG-LS preset parameters must be within their limits, and any other
// kind of LSE segment (mapping tables, extensions) is refused.
bool JpegHeader(const std::vector<uint8_t> &c, JpegLabel label, StreamHeader &h,
                std::string &why) {
    const bool jpegLs = label == JpegLabel::kLs;
    if (c.size() < 4 || c[0] != 0xff || c[1] != 0xd8) {
        why = "no start of image";
        return false;
    }
    size_t pos = 2;
    bool haveFrame = false, haveScan = false;
    LsPresets presets;
    while (pos + 2 <= c.size()) {
        if (c[pos] != 0xff) {
            why = "a marker is missing";
            return false;
        }
        const uint8_t marker = c[pos + 1];
        if (marker == 0xff) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xd9) break;  // end of image
        if (haveScan) {
            char text[64];
            std::snprintf(text, sizeof text, "marker FF%02X after the one scan", marker);
            why = text;
            return false;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            pos += 2;
            continue;
        }
        if (pos + 4 > c.size()) {
            why = "a marker segment is cut off";
            return false;
        }
        const size_t length = ReadBig16(c.data(), pos + 2);
        if (length < 2 || length > c.size() - pos - 2) {
            why = "a marker segment is cut off";
            return false;
        }
        const uint8_t *seg = c.data() + pos + 4;
        const size_t segLength = length - 2;
        const bool isFrame = (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 &&
                              marker != 0xc8 && marker != 0xcc) ||
                             marker == 0xf7 || marker == 0xf9;
        if (isFrame) {
            if (haveFrame) {
                why = "a second frame header";
                return false;
            }
            if (segLength < 6) {
                why = "the frame header is cut off";
                return false;
            }
            h.precision = seg[0];
            h.height = ReadBig16(seg, 1);
            h.width = ReadBig16(seg, 3);
            h.components = seg[5];
            if (segLength < 6 + 3 * static_cast<size_t>(h.components)) {
                why = "the frame header is cut off";
                return false;
            }
            if (!FrameAdmitted(label, marker, h.precision)) {
                char text[128];
                std::snprintf(text, sizeof text,
                              "a %s frame (FF%02X) of %d-bit samples is not supported here",
                              FrameProcessName(marker), marker, h.precision);
                why = text;
                return false;
            }
            h.lossy = marker == 0xc0 || marker == 0xc1;
            haveFrame = true;
        } else if (jpegLs && marker == 0xf8) {  // LSE
            if (segLength < 1 || seg[0] != 1) {
                why = "a JPEG-LS LSE segment of type " +
                      std::to_string(segLength < 1 ? 0 : seg[0]) + " (only preset parameters)";
                return false;
            }
            if (segLength != 11) {
                why = "a malformed JPEG-LS preset parameters segment";
                return false;
            }
            presets.maxval = ReadBig16(seg, 1);
            presets.t1 = ReadBig16(seg, 3);
            presets.t2 = ReadBig16(seg, 5);
            presets.t3 = ReadBig16(seg, 7);
            presets.reset = ReadBig16(seg, 9);
        } else if (marker == 0xda) {  // start of scan
            if (!haveFrame) {
                why = "a scan before the frame header";
                return false;
            }
            if (!ScanAdmitted(seg, segLength, label, presets, h, why)) return false;
            haveScan = true;
            pos = SkipEntropyData(c, pos + 2 + length, jpegLs);
            continue;
        }
        pos += 2 + length;
    }
    if (!haveScan) {
        why = haveFrame ? "no scan" : "no frame header";
        return false;
    }
    return true;
}

// DCMTK's JPEG decoder first scans the stream for the frame header's sample
// precision, and that scan never steps over a TEM marker (FF01): on one it
// loops for ever. Its walk is replayed here (fill bytes stepped over one at a
// time, as it does) so that a stream it would stall on is refused instead.
bool PrecisionScanEnds(const std::vector<uint8_t> &c) {
    size_t offset = 0;
    while (offset + 4 < c.size()) {
        if (c[offset] != 0xff) return true;  // the scan gives up
        const uint8_t marker = c[offset + 1];
        if (marker == 0x01) return false;
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc)
            return true;  // a frame header: the scan ends there
        if (marker == 0xff)
            offset += 1;
        else if (marker >= 0xd0 && marker <= 0xd9)
            offset += 2;
        else if (marker == 0xc4 || marker == 0xc8 || marker == 0xcc || marker >= 0xda)
            offset += static_cast<size_t>(ReadBig16(c.data(), offset + 2)) + 2;
        else if (marker > 0x02 && marker <= 0xbf)
            offset += 2;
        else
            return true;
    }
    return true;
}

// The JPEG 2000 codestream inside a JP2 file, or the buffer itself.
bool Jpeg2000Codestream(const std::vector<uint8_t> &c, size_t &start, size_t &length,
                        std::string &why) {
    static const uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a};
    start = 0;
    length = c.size();
    if (c.size() < 12 || std::memcmp(c.data(), kSignature, 12) != 0) return true;
    size_t pos = 0;
    while (pos + 8 <= c.size()) {
        uint64_t box = ReadBig32(c.data(), pos);
        size_t header = 8;
        if (box == 1) {
            if (pos + 16 > c.size()) break;
            box = (static_cast<uint64_t>(ReadBig32(c.data(), pos + 8)) << 32) |
                  ReadBig32(c.data(), pos + 12);
            header = 16;
        } else if (box == 0) {
            box = c.size() - pos;
        }
        if (box < header || box > c.size() - pos) break;
        if (std::memcmp(c.data() + pos + 4, "jp2c", 4) == 0) {
            start = pos + header;
            length = static_cast<size_t>(box) - header;
            return true;
        }
        pos += static_cast<size_t>(box);
    }
    why = "a JP2 file without a codestream box";
    return false;
}

// JPEG 2000 main header: SIZ (size, tiles, components) and COD (wavelet).
bool Jpeg2000Header(const uint8_t *c, size_t n, StreamHeader &h, std::string &why) {
    if (n < 4 || ReadBig16(c, 0) != 0xff4f || ReadBig16(c, 2) != 0xff51) {
        why = "no codestream header (SOC, SIZ)";
        return false;
    }
    if (n < 6) {
        why = "the SIZ header is cut off";
        return false;
    }
    const size_t lsiz = ReadBig16(c, 4);
    if (lsiz < 41 || lsiz > n - 4) {
        why = "the SIZ header is cut off";
        return false;
    }
    const uint8_t *s = c + 6;  // after Lsiz
    const uint32_t xsiz = ReadBig32(s, 2), ysiz = ReadBig32(s, 6);
    const uint32_t xo = ReadBig32(s, 10), yo = ReadBig32(s, 14);
    const uint32_t xt = ReadBig32(s, 18), yt = ReadBig32(s, 22);
    const uint32_t xto = ReadBig32(s, 26), yto = ReadBig32(s, 30);
    const uint16_t csiz = ReadBig16(s, 34);
    if (xsiz <= xo || ysiz <= yo) {
        why = "an empty image area";
        return false;
    }
    if (lsiz != 38 + 3 * static_cast<size_t>(csiz) || csiz == 0) {
        why = "the SIZ header does not match its component count";
        return false;
    }
    if (xt == 0 || yt == 0 || xto > xo || yto > yo || uint64_t{xto} + xt <= xo ||
        uint64_t{yto} + yt <= yo) {
        why = "an invalid tile grid";
        return false;
    }
    const uint64_t tilesAcross = (uint64_t{xsiz} - xto + xt - 1) / xt;
    const uint64_t tilesDown = (uint64_t{ysiz} - yto + yt - 1) / yt;
    if (tilesAcross * tilesDown > kMaxTiles) {
        why = std::to_string(tilesAcross * tilesDown) + " tiles (at most " +
              std::to_string(kMaxTiles) + ")";
        return false;
    }
    h.width = xsiz - xo;
    h.height = ysiz - yo;
    h.components = csiz;
    const uint8_t ssiz = s[36];
    h.precision = (ssiz & 0x7f) + 1;
    h.isSigned = (ssiz & 0x80) != 0;
    for (size_t i = 0; i < csiz; ++i) {
        if (s[37 + 3 * i] != 1 || s[38 + 3 * i] != 1) {
            why = "subsampled components";
            return false;
        }
    }
    // The other main-header markers up to the first tile: COD says whether
    // the wavelet is the irreversible 9-7 one.
    size_t pos = 4 + lsiz;
    while (pos + 4 <= n) {
        const uint16_t marker = ReadBig16(c, pos);
        if (marker == 0xff90 || (marker >> 8) != 0xff) break;
        const size_t length = ReadBig16(c, pos + 2);
        if (length < 2 || length > n - pos - 2) break;
        if (marker == 0xff52 && length >= 12) h.lossy = c[pos + 13] == 0;
        pos += 2 + length;
    }
    return true;
}

// ---- JPEG 2000 through OpenJPEG ----------------------------------------------

struct MemoryStream {
    const uint8_t *data;
    size_t size, pos;
};

OPJ_SIZE_T StreamRead(void *buffer, OPJ_SIZE_T n, void *user) {
    MemoryStream *m = static_cast<MemoryStream *>(user);
    if (m->pos >= m->size) return static_cast<OPJ_SIZE_T>(-1);
    const size_t take = std::min<size_t>(n, m->size - m->pos);
    std::memcpy(buffer, m->data + m->pos, take);
    m->pos += take;
    return take;
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void *user) {
    MemoryStream *m = static_cast<MemoryStream *>(user);
    if (n < 0) {
        const size_t back = static_cast<size_t>(-n);
        if (back > m->pos) return -1;
        m->pos -= back;
        return n;
    }
    const size_t ahead = std::min<size_t>(static_cast<size_t>(n), m->size - m->pos);
    m->pos += ahead;
    return static_cast<OPJ_OFF_T>(ahead);
}

OPJ_BOOL StreamSeek(OPJ_OFF_T at, void *user) {
    MemoryStream *m = static_cast<MemoryStream *>(user);
    if (at < 0 || static_cast<uint64_t>(at) > m->size) return OPJ_FALSE;
    m->pos = static_cast<size_t>(at);
    return OPJ_TRUE;
}

// OpenJPEG's messages are kept (the first error names the failure), never printed.
void KeepMessage(const char *message, void *user) {
    std::string *kept = static_cast<std::string *>(user);
    if (kept->empty() && message) {
        *kept = message;
        while (!kept->empty() && (kept->back() == '\n' || kept->back() == ' ')) kept->pop_back();
    }
}
void DropMessage(const char *, void *) {}

struct OpjCleanup {
    opj_stream_t *stream = nullptr;
    opj_codec_t *codec = nullptr;
    opj_image_t *image = nullptr;
    ~OpjCleanup() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

// Decodes one single-component codestream whose header was checked already.
bool DecodeJpeg2000(const uint8_t *c, size_t n, const StreamHeader &h, const FrameShape &f,
                    int *out, std::string &why) {
    MemoryStream memory{c, n, 0};
    OpjCleanup opj;
    opj.stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj.codec = opj_create_decompress(OPJ_CODEC_J2K);
    if (!opj.stream || !opj.codec) {
        why = "the decoder does not start";
        return false;
    }
    opj_stream_set_user_data(opj.stream, &memory, nullptr);
    opj_stream_set_user_data_length(opj.stream, n);
    opj_stream_set_read_function(opj.stream, StreamRead);
    opj_stream_set_skip_function(opj.stream, StreamSkip);
    opj_stream_set_seek_function(opj.stream, StreamSeek);
    std::string message;
    opj_set_error_handler(opj.codec, KeepMessage, &message);
    opj_set_warning_handler(opj.codec, DropMessage, nullptr);
    opj_set_info_handler(opj.codec, DropMessage, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(opj.codec, &parameters)) {
        why = "the decoder does not start";
        return false;
    }
    // A codestream cut short is an error, not a partial image.
    opj_decoder_set_strict_mode(opj.codec, OPJ_TRUE);
    if (!opj_read_header(opj.stream, opj.codec, &opj.image) || !opj.image) {
        why = message.empty() ? "unreadable header" : message;
        return false;
    }
    // The decoder's reading of the header must be the one checked.
    const opj_image_t *im = opj.image;
    if (im->numcomps != 1 || im->x1 <= im->x0 || im->y1 <= im->y0 ||
        im->x1 - im->x0 != h.width || im->y1 - im->y0 != h.height ||
        static_cast<int>(im->comps[0].prec) != h.precision) {
        why = "the decoder reads the header differently";
        return false;
    }
    if (!opj_decode(opj.codec, opj.stream, opj.image) ||
        !opj_end_decompress(opj.codec, opj.stream)) {
        why = message.empty() ? "damaged codestream" : message;
        return false;
    }
    const opj_image_comp_t &comp = opj.image->comps[0];
    if (!comp.data || comp.w != h.width || comp.h != h.height) {
        why = "the decoded image has another size";
        return false;
    }
    // A signed codestream gives the values; an unsigned one of a signed
    // image holds the stored two's complement bit patterns (read as the
    // uncompressed words are), and of an unsigned image the values, which a
    // lossy stream wider than Bits Stored can push past the stored range
    // (the caller clamps).
    const size_t count = h.width * h.height;
    const uint32_t mask = (1u << f.bitsStored) - 1u;
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = comp.data[i];
        if (!comp.sgnd && f.isSigned) {
            const uint32_t word = static_cast<uint32_t>(v) & mask;
            out[i] = (word >> (f.bitsStored - 1)) ? static_cast<int>(word) - static_cast<int>(mask) - 1
                                                  : static_cast<int>(word);
        } else {
            out[i] = v;
        }
    }
    return true;
}

// RLE: a 64-byte header with the segment count and offsets, then one
// PackBits segment per byte of a sample, the most significant first, each
// decoding to one byte per pixel. Decoded here instead of by the toolkit,
// whose decoder takes the header from the first fragment alone and reads
// past it when a frame is split differently (an empty first fragment, one of
// a few bytes). The format is small, so every read here is bounded by the
// joined fragments and every write by the frame; a run reaching past the
// frame's end is cut there, a segment decoding to fewer bytes is refused.
// frame receives width x height little endian samples.
bool DecodeRle(const std::vector<uint8_t> &c, const FrameShape &f, std::vector<uint8_t> &frame,
               std::string &why) {
    if (c.size() < 64) {
        why = "the segment table is cut off";
        return false;
    }
    const size_t bytesPerPixel = static_cast<size_t>(f.bitsAllocated / 8);
    const uint32_t segments = Read32(c.data(), 0);
    if (segments != bytesPerPixel) {
        why = std::to_string(segments) + " segments for " + std::to_string(f.bitsAllocated) +
              " bits allocated";
        return false;
    }
    size_t offsets[3] = {0, 0, c.size()};
    for (size_t i = 0; i < segments; ++i) {
        const uint32_t offset = Read32(c.data(), 4 + 4 * i);
        if (offset < 64 || offset >= c.size() || (i > 0 && offset <= offsets[i - 1])) {
            why = "segment " + std::to_string(i + 1) + " lies outside the fragment";
            return false;
        }
        offsets[i] = offset;
    }
    offsets[segments] = c.size();
    const size_t count = f.width * f.height;
    frame.assign(count * bytesPerPixel, 0);
    for (size_t s = 0; s < segments; ++s) {
        const size_t plane = bytesPerPixel - 1 - s;  // segment 0: the high bytes
        size_t pos = offsets[s];
        const size_t end = offsets[s + 1];
        size_t got = 0;
        while (got < count && pos < end) {
            const uint8_t n = c[pos++];
            if (n < 128) {  // n + 1 literal bytes
                const size_t length = size_t{n} + 1;
                if (length > end - pos) break;
                const size_t take = std::min(length, count - got);
                for (size_t i = 0; i < take; ++i) frame[(got + i) * bytesPerPixel + plane] = c[pos + i];
                pos += length;
                got += take;
            } else if (n > 128) {  // the next byte 257 - n times
                if (pos >= end) break;
                const uint8_t value = c[pos++];
                const size_t take = std::min(size_t{257} - n, count - got);
                for (size_t i = 0; i < take; ++i) frame[(got + i) * bytesPerPixel + plane] = value;
                got += take;
            }  // 128: no operation
        }
        if (got < count) {
            why = "segment " + std::to_string(s + 1) + " decodes to " + std::to_string(got) +
                  " of " + std::to_string(count) + " bytes";
            return false;
        }
    }
    return true;
}

void Concatenate(const uint8_t *base, const std::vector<Fragment> &fragments,
                 std::vector<uint8_t> &out) {
    size_t total = 0;
    for (const Fragment &fr : fragments) total += fr.length;
    out.clear();
    out.reserve(total);
    for (const Fragment &fr : fragments)
        out.insert(out.end(), base + fr.offset, base + fr.offset + fr.length);
}

// Decodes one frame of encapsulated pixel data (the fragments joined) into
// pixels, after its codestream header was checked against the data set.
bool DecodeEncapsulated(DcmDataset &ds, const std::vector<uint8_t> &stream, Codec codec,
                        const FrameShape &f, const std::string &tsUid, const std::string &tsName,
                        int *pixels,
                        DicomSource &source, std::string &error) {
    const std::string undecodable = "DICOM pixel data could not be decoded (" + tsName + ": ";
    const size_t count = f.width * f.height;
    const size_t bytesPerPixel = static_cast<size_t>(f.bitsAllocated / 8);
    if (stream.empty()) {
        error = undecodable + "no fragments)";
        return false;
    }
    StreamHeader header;
    std::string why;
    // How the decoded words are read: RLE gives back the uncompressed
    // words, read as those are; a JPEG or JPEG-LS stream of a signed image
    // holds the stored bit patterns, of an unsigned one the values, which
    // a lossy stream wider than Bits Stored can push past the stored
    // range (the caller clamps them, never wraps).
    int decodedBits = f.bitsStored;
    if (codec == Codec::kJpeg2000) {
        size_t start = 0, length = 0;
        if (!Jpeg2000Codestream(stream, start, length, why) ||
            !Jpeg2000Header(stream.data() + start, length, header, why)) {
            error = undecodable + why + ")";
            return false;
        }
        if (!MatchesDataSet("JPEG 2000", header, f, error)) return false;
        if (!DecodeJpeg2000(stream.data() + start, length, header, f, pixels, why)) {
            error = undecodable + why + ")";
            return false;
        }
        source.lossy = header.lossy;
        source.lossyMethod = "ISO_15444_1";
    } else if (codec == Codec::kRle) {
        std::vector<uint8_t> frame;
        if (!DecodeRle(stream, f, frame, why)) {
            error = undecodable + why + ")";
            return false;
        }
        UnpackSamples(frame.data(), count, bytesPerPixel, decodedBits, f.isSigned, pixels);
    } else {
        {
            const bool jpegLs = codec == Codec::kJpegLs;
            const JpegLabel label = jpegLs ? JpegLabel::kLs : JpegLabelFor(tsUid);
            if (!jpegLs && !PrecisionScanEnds(stream)) {
                error = undecodable + "a TEM marker before the frame header)";
                return false;
            }
            if (!JpegHeader(stream, label, header, why)) {
                error = undecodable + why + ")";
                return false;
            }
            if (!MatchesDataSet(jpegLs ? "JPEG-LS" : "JPEG", header, f, error)) return false;
            if (!f.isSigned) decodedBits = f.bitsAllocated;
            source.lossy = header.lossy;
            source.lossyMethod = jpegLs ? "ISO_14495_1" : "ISO_10918_1";
        }
        DcmElement *element = nullptr;
        if (ds.findAndGetElement(DCM_PixelData, element).bad() || !element ||
            element->ident() != EVR_PixelData) {
            error = undecodable + "no pixel data element)";
            return false;
        }
        DcmPixelData *pixelData = static_cast<DcmPixelData *>(element);
        // One frame exactly, rounded up to even as the toolkit asks.
        std::vector<uint8_t> frame(count * bytesPerPixel + (count * bytesPerPixel) % 2);
        Uint32 startFragment = 0;
        OFString colourModel;
        const OFCondition decoded = pixelData->getUncompressedFrame(
            &ds, 0, startFragment, frame.data(), static_cast<Uint32>(frame.size()),
            colourModel, nullptr);
        if (decoded.bad()) {
            error = undecodable + decoded.text() + ")";
            return false;
        }
        // The toolkit hands back 16-bit samples in host order.
        if (bytesPerPixel == 2) {
            for (size_t i = 0; i < count; ++i) {
                uint16_t w;
                std::memcpy(&w, frame.data() + 2 * i, 2);
                frame[2 * i] = static_cast<uint8_t>(w & 0xff);
                frame[2 * i + 1] = static_cast<uint8_t>(w >> 8);
            }
        }
        UnpackSamples(frame.data(), count, bytesPerPixel, decodedBits, f.isSigned,
                      pixels);
    }
    return true;
}

// ---- Reading -------------------------------------------------------------------

bool ReadImage(const uint8_t *bytes, size_t size, DicomImage &image, std::string &error) {
    if (size > kMaxBytes) {
        error = "DICOM file of " + std::to_string(size) + " bytes is larger than " +
                std::to_string(kMaxBytes);
        return false;
    }
    Layout layout;
    EncodingWalk *walk = nullptr;
    std::unique_ptr<EncodingWalk> walkOwner;
    if (!CheckEncoding(bytes, size, layout, walk, walkOwner, error)) return false;
    if (!walk->hasPixelData() || walk->pixelDataLength() == 0) {
        error = "DICOM file has no pixel data";
        return false;
    }
    const std::string tsName = TransferSyntaxName(layout.tsUid);
    const Codec codec = CodecFor(layout.tsUid);
    if (codec == Codec::kUnsupported) {
        error = "DICOM transfer syntax " + tsName + " is not supported";
        return false;
    }
    const bool encapsulated = walk->pixelDataLength() == kUndefinedLength;
    if (encapsulated != (codec != Codec::kNone)) {
        error = encapsulated ? "DICOM pixel data is encapsulated in an uncompressed transfer syntax"
                             : "DICOM pixel data is not encapsulated in " + tsName;
        return false;
    }

    // The data set alone: the walk found its transfer syntax and its start.
    const E_TransferSyntax xfer =
        layout.tsUid == kDeflatedUid ? EXS_LittleEndianExplicit
                                     : DcmXfer(layout.tsUid.c_str()).getXfer();
    if (xfer == EXS_Unknown) {
        error = "DICOM transfer syntax " + tsName + " is not supported";
        return false;
    }
    std::unique_ptr<DcmDataset> dataset(new DcmDataset);
    {
        DcmInputBufferStream stream;
        stream.setBuffer(layout.data, static_cast<offile_off_t>(layout.size));
        stream.setEos();
        dataset->transferInit();
        const OFCondition read = dataset->read(stream, xfer, EGL_noChange, DCM_MaxReadLength);
        dataset->transferEnd();
        if (read.bad()) {
            error = std::string("malformed DICOM file: ") + read.text();
            return false;
        }
    }
    DcmDataset &ds = *dataset;

    const int samples = ds.tagExists(DCM_SamplesPerPixel) ? WordValue(ds, DCM_SamplesPerPixel) : 1;
    const std::string photometric = TrimmedValue(ds, DCM_PhotometricInterpretation);
    if (samples != 1 || (photometric != "MONOCHROME1" && photometric != "MONOCHROME2")) {
        error = "colour DICOM image (" + (photometric.empty() ? std::string("unknown") : photometric) +
                ", " + std::to_string(samples) +
                " samples per pixel) is not supported; only grayscale";
        return false;
    }
    const std::string frames = TrimmedValue(ds, DCM_NumberOfFrames);
    if (!frames.empty() && frames != "1") {
        error = "multi-frame DICOM image (" + frames + " frames) is not supported; only single-frame";
        return false;
    }
    FrameShape f;
    f.bitsAllocated = WordValue(ds, DCM_BitsAllocated);
    f.bitsStored = WordValue(ds, DCM_BitsStored);
    const int highBit = WordValue(ds, DCM_HighBit);
    const int representation = WordValue(ds, DCM_PixelRepresentation);
    if (f.bitsAllocated != 8 && f.bitsAllocated != 16) {
        error = "DICOM image with " + std::to_string(f.bitsAllocated) +
                " bits allocated is not supported (8 or 16)";
        return false;
    }
    if (f.bitsStored < 1 || f.bitsStored > f.bitsAllocated || highBit + 1 != f.bitsStored ||
        (representation != 0 && representation != 1)) {
        error = "DICOM image with bits stored " + std::to_string(f.bitsStored) + ", high bit " +
                std::to_string(highBit) + ", pixel representation " +
                std::to_string(representation) + " is not supported";
        return false;
    }
    f.isSigned = representation == 1;
    const int rows = WordValue(ds, DCM_Rows), columns = WordValue(ds, DCM_Columns);
    if (rows <= 0 || columns <= 0) {
        error = "DICOM image has no rows or columns";
        return false;
    }
    f.width = static_cast<size_t>(columns);
    f.height = static_cast<size_t>(rows);
    // Refused before decoding: 65535 x 65535 would make a codec allocate
    // gigabytes. Matches the other readers' limit.
    if (f.width > kMaxSide || f.height > kMaxSide) {
        error = "DICOM data set of " + SizeText(f.width, f.height) + " is larger than " +
                std::to_string(kMaxSide) + " pixels in a direction";
        return false;
    }
    const size_t count = f.width * f.height;
    const size_t bytesPerPixel = static_cast<size_t>(f.bitsAllocated / 8);

    image.width = f.width;
    image.height = f.height;
    image.bitsAllocated = f.bitsAllocated;
    image.bitsStored = f.bitsStored;
    image.isSigned = f.isSigned;
    image.monochrome1 = photometric == "MONOCHROME1";
    image.storedMin = f.isSigned ? -(1 << (f.bitsStored - 1)) : 0;
    image.storedMax = f.isSigned ? (1 << (f.bitsStored - 1)) - 1 : (1 << f.bitsStored) - 1;
    image.modality = TrimmedValue(ds, DCM_Modality);
    image.transferSyntax = tsName;
    image.pixels.assign(count, 0);

    auto source = std::make_shared<DicomSource>();
    if (codec == Codec::kNone) {
        // Uncompressed: the little endian words as they stand. Bits above
        // High Bit may hold overlay planes or junk; only Bits Stored count.
        if (walk->pixelDataLength() < count * bytesPerPixel) {
            error = "DICOM pixel data is shorter than its rows, columns and bits allocated";
            return false;
        }
        UnpackSamples(layout.data + walk->pixelDataOffset(), count, bytesPerPixel, f.bitsStored,
                      f.isSigned, image.pixels.data());
    } else {
        std::vector<uint8_t> stream;
        Concatenate(layout.data, walk->fragments(), stream);
        if (!DecodeEncapsulated(ds, stream, codec, f, layout.tsUid, tsName, image.pixels.data(), *source, error))
            return false;
        for (int &v : image.pixels) v = std::min(std::max(v, image.storedMin), image.storedMax);
        if (!source->lossy) source->lossyMethod.clear();
    }

    // The decoded pixels now live in image.pixels; drop the source's copy.
    delete ds.remove(DCM_PixelData);
    source->dataset = std::move(dataset);
    image.source = source;
    return true;
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        error = "cannot read " + path;
        return false;
    }
    if (static_cast<uint64_t>(size) > kMaxBytes) {
        error = "DICOM file of " + std::to_string(size) + " bytes is larger than " +
                std::to_string(kMaxBytes);
        return false;
    }
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), size);
    if (static_cast<std::streamoff>(in.gcount()) != size) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace

bool LooksLikeDicomHead(const unsigned char *head, size_t n) {
    if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    // Without a preamble: a group 0x0002 or 0x0008 tag, then either a VR or
    // a 4-byte length that fits what a first element holds.
    if (!OpensLikeDataSet(head, n)) return false;
    if (IsVrText(head[4], head[5])) return true;
    return Read32(head, 4) < 1024;
}

bool LooksLikeDicom(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    unsigned char head[132] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    return LooksLikeDicomHead(head, static_cast<size_t>(in.gcount()));
}

bool ReadDicomMemory(const unsigned char *data, size_t size, const std::string &name,
                     DicomImage &image, std::string &error) {
    std::string reason;
    bool ok = false;
    try {
        InitToolkits();
        image = DicomImage();
        if (!data && size > 0)
            reason = "no data";
        else
            ok = ReadImage(data, size, image, reason);
    } catch (const std::bad_alloc &) {
        reason = "DICOM file needs more memory than there is";
    } catch (const std::exception &e) {
        reason = std::string("DICOM file could not be read (") + e.what() + ")";
    } catch (...) {
        reason = "DICOM file could not be read";
    }
    if (!ok) {
        image = DicomImage();
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        error = name.empty() ? reason : name + ": " + reason;
    }
    return ok;
}

bool ReadDicom(const std::string &path, DicomImage &image, std::string &error) {
    std::vector<uint8_t> bytes;
    try {
        if (!ReadWholeFile(path, bytes, error)) return false;
    } catch (...) {
        error = "cannot read " + path + " (out of memory)";
        return false;
    }
    return ReadDicomMemory(bytes.data(), bytes.size(), std::string(), image, error);
}

std::string DicomDerivationText(const std::vector<int> &codes, size_t levels) {
    std::string text = "Anti-scatter grid suppressed by quellmark " QUELLMARK_VERSION_STRING;
    text += codes.size() > 1 ? ", filtering codes " : ", filtering code ";
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(codes[i]);
    }
    if (levels > 1) text += " on " + std::to_string(levels) + " pyramid levels";
    return text;
}

namespace {

bool Put(OFCondition condition, const char *what, std::string &error) {
    if (condition.good()) return true;
    error = std::string("could not set ") + what + " (" + condition.text() + ")";
    return false;
}

bool SetPixelValue(DcmDataset &ds, const DcmTagKey &tag, bool isSigned, int value,
                   std::string &error) {
    delete ds.remove(tag);
    DcmElement *element = nullptr;
    if (isSigned) {
        element = new DcmSignedShort(DcmTag(tag, EVR_SS));
        element->putSint16(static_cast<Sint16>(value));
    } else {
        element = new DcmUnsignedShort(DcmTag(tag, EVR_US));
        element->putUint16(static_cast<Uint16>(value));
    }
    return Put(ds.insert(element, true), "a pixel summary value", error);
}

std::string NewUid() {
    char uid[100] = {};
    dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
    return uid;
}

// A UID as DICOM defines it: at most 64 characters, dot-separated numeric
// components, none empty and none with a leading zero.
bool IsValidUid(const std::string &uid) {
    if (uid.empty() || uid.size() > 64)
        return false;
    size_t start = 0;
    while (true) {
        const size_t dot = uid.find('.', start);
        const size_t end = dot == std::string::npos ? uid.size() : dot;
        if (end == start || (end - start > 1 && uid[start] == '0'))
            return false;
        for (size_t i = start; i < end; ++i)
            if (uid[i] < '0' || uid[i] > '9')
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool WriteImage(std::vector<unsigned char> &out, const DicomImage &image, const int *pixels,
                const DicomDerivation &derivation, std::string &error, size_t *clampedCount) {
    if (!image.source || !image.source->dataset || !pixels) {
        error = "no DICOM source to derive the output from";
        return false;
    }
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
        image.height > kMaxSide || (image.bitsAllocated != 8 && image.bitsAllocated != 16)) {
        error = "DICOM image record does not describe a frame that can be written";
        return false;
    }
    const size_t count = image.width * image.height;
    const size_t bytesPerPixel = image.bitsAllocated == 16 ? 2 : 1;

    // Pixels, clamped to the stored range, in two's complement when signed.
    std::vector<Uint16> words(bytesPerPixel == 2 ? count : 0);
    std::vector<Uint8> bytes(bytesPerPixel == 1 ? count : 0);
    size_t clamped = 0;
    int smallest = image.storedMax, largest = image.storedMin;
    for (size_t i = 0; i < count; ++i) {
        int v = pixels[i];
        if (v < image.storedMin || v > image.storedMax) {
            ++clamped;
            v = std::min(std::max(v, image.storedMin), image.storedMax);
        }
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
        const uint16_t word = static_cast<uint16_t>(v);
        if (bytesPerPixel == 2)
            words[i] = word;
        else
            bytes[i] = static_cast<Uint8>(word & 0xff);
    }
    if (clampedCount) *clampedCount = clamped;

    DcmDataset *ds = new DcmDataset(*image.source->dataset);
    DcmFileFormat file(ds, OFFalse);  // owns ds

    // Group lengths would no longer match once values and VRs change. Groups
    // below 0x0008 (file meta, command, DICOMDIR) are no data set attributes:
    // written after the fresh meta group they would pass for part of it.
    for (unsigned long i = ds->card(); i-- > 0;) {
        DcmElement *element = ds->getElement(i);
        if (element && (element->getTag().getElement() == 0x0000 ||
                        element->getTag().getGroup() < 0x0008))
            delete ds->remove(element);
    }
    // The offset tables only describe encapsulated pixel data.
    delete ds->remove(DCM_ExtendedOffsetTable);
    delete ds->remove(DCM_ExtendedOffsetTableLengths);

    DcmPixelData *pixelData =
        new DcmPixelData(DcmTag(DCM_PixelData, bytesPerPixel == 2 ? EVR_OW : EVR_OB));
    const OFCondition put =
        bytesPerPixel == 2
            ? pixelData->putUint16Array(words.data(), static_cast<unsigned long>(count))
            : pixelData->putUint8Array(bytes.data(), static_cast<unsigned long>(count));
    if (put.bad()) {
        delete pixelData;
        return Put(put, "the pixel data", error);
    }
    if (!Put(ds->insert(pixelData, true), "the pixel data", error)) return false;
    std::vector<Uint16>().swap(words);
    std::vector<Uint8>().swap(bytes);

    // Summary values that described the source's pixels, only where present.
    if (ds->tagExists(DCM_SmallestImagePixelValue) &&
        !SetPixelValue(*ds, DCM_SmallestImagePixelValue, image.isSigned, smallest, error))
        return false;
    if (ds->tagExists(DCM_LargestImagePixelValue) &&
        !SetPixelValue(*ds, DCM_LargestImagePixelValue, image.isSigned, largest, error))
        return false;

    // Pixels decoded from a lossy codestream stay lossy in any later copy;
    // a source that did not say so gets it said.
    if (image.source->lossy && TrimmedValue(*ds, DCM_LossyImageCompression) != "01") {
        if (!Put(ds->putAndInsertString(DCM_LossyImageCompression, "01"),
                 "Lossy Image Compression", error))
            return false;
        if (!image.source->lossyMethod.empty() && !ds->tagExists(DCM_LossyImageCompressionMethod) &&
            !Put(ds->putAndInsertString(DCM_LossyImageCompressionMethod,
                                        image.source->lossyMethod.c_str()),
                 "Lossy Image Compression Method", error))
            return false;
    }

    for (const std::string *given : {&derivation.sopInstanceUid, &derivation.seriesInstanceUid})
        if (!given->empty() && !IsValidUid(*given)) {
            error = "'" + *given + "' is not a valid UID";
            return false;
        }
    const std::string sopInstanceUid =
        derivation.sopInstanceUid.empty() ? NewUid() : derivation.sopInstanceUid;
    if (sopInstanceUid.empty()) {
        error = "could not generate a new SOP Instance UID";
        return false;
    }
    if (!Put(ds->putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str()),
             "SOP Instance UID", error))
        return false;
    if (derivation.newSeries &&
        !Put(ds->putAndInsertString(DCM_SeriesInstanceUID,
                                    (derivation.seriesInstanceUid.empty()
                                         ? NewUid()
                                         : derivation.seriesInstanceUid)
                                        .c_str()),
             "Series Instance UID", error))
        return false;

    // Image Type: value 1 DERIVED, the others kept.
    std::string imageType = TrimmedValue(*ds, DCM_ImageType);
    const size_t firstEnd = imageType.find('\\');
    if (imageType.empty())
        imageType = "DERIVED\\PRIMARY";
    else
        imageType = "DERIVED" +
                    (firstEnd == std::string::npos ? std::string() : imageType.substr(firstEnd));
    if (!Put(ds->putAndInsertString(DCM_ImageType, imageType.c_str()), "Image Type", error))
        return false;

    // Derivation Description: the source's history, then this step (ST holds
    // at most 1024 characters; the older part gives way).
    std::string description = derivation.description.substr(0, 1024);
    const std::string previous = TrimmedValue(*ds, DCM_DerivationDescription);
    if (!previous.empty()) {
        const size_t room = 1024 - description.size();
        if (previous.size() + 2 <= room)
            description = previous + "; " + description;
        else if (room > 2)
            description = previous.substr(0, room - 2) + "; " + description;
    }
    if (!Put(ds->putAndInsertOFStringArray(DCM_DerivationDescription,
                                           OFString(description.c_str(), description.size())),
             "Derivation Description", error))
        return false;

    if (TrimmedValue(*ds, DCM_SOPClassUID).empty()) {
        error = "DICOM source has no SOP Class UID";
        return false;
    }
    // An icon compressed like its source cannot stay so in an uncompressed
    // file, and decoding it would hand a second, unchecked codestream to a
    // codec: the thumbnail (optional, and of the unfiltered image) is left out.
    if (!ds->canWriteXfer(EXS_LittleEndianExplicit, EXS_Unknown))
        delete ds->remove(DCM_IconImageSequence);
    if (!ds->canWriteXfer(EXS_LittleEndianExplicit, EXS_Unknown)) {
        error = "DICOM source holds compressed pixel data outside its image";
        return false;
    }

    // The whole file into memory; DCMTK fills in a fresh file meta group
    // (SOP class and instance from the data set, its own implementation).
    out.clear();
    std::vector<unsigned char> chunk(1 << 20);
    DcmOutputBufferStream stream(chunk.data(), static_cast<offile_off_t>(chunk.size()));
    file.transferInit();
    OFCondition status;
    do {
        status = file.write(stream, EXS_LittleEndianExplicit, EET_UndefinedLength, nullptr,
                            EGL_withoutGL, EPD_noChange, 0, 0, 0, EWM_createNewMeta);
        if (status.good() || status == EC_StreamNotifyClient) {
            if (status.good()) stream.flush();
            void *buffer = nullptr;
            offile_off_t length = 0;
            stream.flushBuffer(buffer, length);
            if (length > 0)
                out.insert(out.end(), static_cast<unsigned char *>(buffer),
                           static_cast<unsigned char *>(buffer) + length);
        }
    } while (status == EC_StreamNotifyClient);
    file.transferEnd();
    if (status.bad()) {
        out.clear();
        error = std::string("could not encode the DICOM output (") + status.text() + ")";
        return false;
    }
    return true;
}

}  // namespace

bool WriteDicomMemory(std::vector<unsigned char> &out, const DicomImage &image, const int *pixels,
                      const DicomDerivation &derivation, std::string &error,
                      size_t *clampedCount) {
    bool ok = false;
    try {
        InitToolkits();
        ok = WriteImage(out, image, pixels, derivation, error, clampedCount);
    } catch (const std::bad_alloc &) {
        error = "writing the DICOM output needs more memory than there is";
    } catch (const std::exception &e) {
        error = std::string("could not write the DICOM output (") + e.what() + ")";
    } catch (...) {
        error = "could not write the DICOM output";
    }
    if (!ok) {
        out.clear();
        std::replace(error.begin(), error.end(), '\n', ' ');
    }
    return ok;
}

bool WriteDicom(const std::string &path, const DicomImage &image, const int *pixels,
                const DicomDerivation &derivation, std::string &error, size_t *clampedCount) {
    std::vector<unsigned char> bytes;
    if (!WriteDicomMemory(bytes, image, pixels, derivation, error, clampedCount)) return false;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "could not write DICOM file " + path;
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        unlink(path.c_str());
        error = "could not write DICOM file " + path;
        return false;
    }
    return true;
}

}  // namespace quellmark_host
