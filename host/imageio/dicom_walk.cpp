// The DICOM encoding walked before any toolkit parses it: every element of
// the file meta group and the data set, down through sequences and pixel
// data fragments, must lie within the buffer and have a VR the toolkit
// knows; nesting is bounded. The walk finds the transfer syntax, where the
// data set starts, and where its pixel data or fragments lie. Besides the
// pixel data a data set may hold kMaxOtherBytes of attributes, and
// uncompressed pixel data no more than its rows, columns and bits need; a
// deflated data set is inflated in stages so that it never grows past that.
#include "host/imageio/dicom_parts.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quellmark_host {
namespace dicom_parts {

bool IsVrText(uint8_t a, uint8_t b) { return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z'; }

namespace {

std::string TagText(uint16_t group, uint16_t element) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", group, element);
    return text;
}

bool VrIn(uint8_t a, uint8_t b, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (list[i][0] == a && list[i][1] == b) return true;
    return false;
}

// The VRs DCMTK knows. An unknown VR's length field has no agreed size, so a
// file holding one is refused rather than read two ways.
bool IsKnownVr(uint8_t a, uint8_t b) {
    static const char* const kVrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL",
                                       "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV", "OW",
                                       "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC",
                                       "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    return VrIn(a, b, kVrs, sizeof kVrs / sizeof kVrs[0]);
}

// Explicit VRs with a 2-byte reserved field and a 4-byte length.
bool HasLongLength(uint8_t a, uint8_t b) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                        "SV", "UC", "UN", "UR", "UT", "UV"};
    return VrIn(a, b, kLong, sizeof kLong / sizeof kLong[0]);
}

const int kMaxNesting = 64;

// Rows, Columns, Bits Allocated, Samples per Pixel and Number of Frames as
// the walk found them at the top level (absent: 0, frames 1).
struct ImageAttributes {
    uint64_t rows = 0, columns = 0, bitsAllocated = 0, samples = 0, frames = 1;
    // The bytes uncompressed pixel data of this shape holds, rounded up to even.
    uint64_t PixelBytes() const {
        // Capped so that no product of hostile values overflows; such values
        // are refused when the data set is read.
        const uint64_t samplesCapped = std::min<uint64_t>(std::max<uint64_t>(samples, 1), 16);
        const uint64_t bits =
            rows * columns * samplesCapped * std::min<uint64_t>(bitsAllocated, 64);
        const uint64_t bytes = std::min<uint64_t>(frames, 1u << 16) * ((bits + 7) / 8);
        return bytes + (bytes & 1);
    }
};

// Uncompressed pixel data may hold what its image needs and no more.
bool PixelDataFits(uint64_t length, const ImageAttributes& a, std::string& error) {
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
    EncodingWalk(const uint8_t* bytes, size_t size) : b_(bytes), size_(size) {}

    // The data elements in [pos, end); with untilDelimiter, an undefined-length
    // item's elements up to and including its delimitation item.
    bool DataSet(size_t& pos, size_t end, bool explicitVr, bool untilDelimiter, int depth,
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
    const ImageAttributes& attributes() const { return attributes_; }
    // The top-level pixel data's fragments after the basic offset table.
    const std::vector<Fragment>& fragments() const { return fragments_; }
    bool truncated() const { return truncated_; }
    const std::string& why() const { return why_; }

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
    bool Items(size_t& pos, size_t end, bool explicitVr, bool undefinedLength, int depth) {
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
    bool Fragments(size_t& pos, size_t end, bool record) {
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

    bool FailAt(size_t end, const std::string& why) {
        truncated_ = end == size_;
        why_ = why;
        return false;
    }
    bool Fail(const std::string& why) {
        truncated_ = false;
        why_ = why;
        return false;
    }

    const uint8_t* b_;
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

bool HasPreamble(const uint8_t* b, size_t n) {
    return n >= 132 && std::memcmp(b + 128, "DICM", 4) == 0;
}

// A data set without preamble opens with the meta group or group 0x0008.
bool OpensLikeDataSet(const uint8_t* b, size_t n) {
    if (n < 8) return false;
    const uint16_t group = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return group == 0x0002 || group == 0x0008;
}

// Inflates into out until the stream ends (true, ended set) or out would
// pass limit (true, ended clear); false on a damaged stream.
bool InflateUpTo(z_stream& z, std::vector<uint8_t>& out, size_t limit, bool& ended) {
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
    z_stream* z;
    ~InflateEnd() { inflateEnd(z); }
};

// Inflates a deflated data set (raw deflate, no zlib header) in two stages,
// so that a few hundred kilobytes can never make gigabytes: first as much as
// the attributes besides the pixel data may hold; if the stream goes on, the
// walk of that much must reach the pixel data, whose length must be what the
// image attributes before it need, and the rest may hold no more than that
// length and the attribute allowance.
bool Inflate(const uint8_t* in, size_t n, std::vector<uint8_t>& out, std::string& error) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        error = "deflated DICOM data set: the inflater does not start";
        return false;
    }
    InflateEnd end{&z};
    out.clear();
    z.next_in = const_cast<Bytef*>(in);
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
    const ImageAttributes& image = walk.attributes();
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

}  // namespace

// Walks the preamble and file meta group, then the data set.
bool CheckEncoding(const uint8_t* b, size_t n, Layout& layout, std::string& error) {
    size_t pos = 0;
    if (HasPreamble(b, n)) {
        pos = 132;
    } else if (!OpensLikeDataSet(b, n)) {
        error = n == 0 ? "empty file, not DICOM" : "not a DICOM file";
        return false;
    }
    // File meta group: always explicit VR little endian.
    std::string& tsUid = layout.tsUid;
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
            tsUid.assign(reinterpret_cast<const char*>(b + pos + header), length);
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
    std::unique_ptr<EncodingWalk> walkOwner(new EncodingWalk(layout.data, layout.size));
    EncodingWalk* walkOut = walkOwner.get();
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
    const ImageAttributes& image = walkOut->attributes();
    if (walkOut->hasPixelData() && walkOut->pixelDataLength() != kUndefinedLength &&
        image.rows > 0 && image.columns > 0 && image.bitsAllocated > 0 &&
        !PixelDataFits(walkOut->pixelDataLength(), image, error))
        return false;
    layout.hasPixelData = walkOut->hasPixelData();
    layout.pixelDataLength = walkOut->pixelDataLength();
    layout.pixelDataOffset = walkOut->pixelDataOffset();
    layout.fragments = walkOut->fragments();
    return true;
}

}  // namespace dicom_parts

using dicom_parts::IsVrText;
using dicom_parts::Read32;

bool LooksLikeDicomHead(const unsigned char* head, size_t n) {
    if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    // Without a preamble: a group 0x0002 or 0x0008 tag, then either a VR or
    // a 4-byte length that fits what a first element holds.
    if (!dicom_parts::OpensLikeDataSet(head, n)) return false;
    if (IsVrText(head[4], head[5])) return true;
    return Read32(head, 4) < 1024;
}

bool LooksLikeDicom(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    unsigned char head[132] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return LooksLikeDicomHead(head, static_cast<size_t>(in.gcount()));
}

}  // namespace quellmark_host
