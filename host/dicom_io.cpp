// DICOM input and output for the quellmark tool, built on GDCM.
//
// Reading happens in two steps. First the file's encoding is walked without
// decoding anything: the preamble, the file meta group and every data element
// down through nested sequences and pixel data fragments must lie within the
// file. The Debian build of GDCM keeps its assertions, and a file that ends
// early makes its parser abort the process instead of failing, so a truncated
// or malformed file is refused here, with its own message, before GDCM reads
// it. Then GDCM parses the file and decodes the pixel data (its codecs cover
// JPEG lossless and lossy, JPEG-LS and JPEG 2000).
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
// lets GDCM rebuild the file meta header for uncompressed explicit VR little
// endian.
#include "host/dicom_io.h"

#include <gdcmAttribute.h>
#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmFileExplicitFilter.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmUIDs.h>
#include <gdcmWriter.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#ifndef QUELLMARK_VERSION_STRING
#define QUELLMARK_VERSION_STRING "1.0.0"
#endif

namespace quellmark_host {

struct DicomSource {
    gdcm::SmartPointer<gdcm::File> file;  // the source without its pixel data
    // The pixels came out of a lossy codestream: the output must say so.
    bool lossy = false;
    std::string lossyMethod;  // Lossy Image Compression Method term, or ""
};

namespace {

const gdcm::Tag kPixelData(0x7fe0, 0x0010);
const gdcm::Tag kImageType(0x0008, 0x0008);
const gdcm::Tag kSopClassUid(0x0008, 0x0016);
const gdcm::Tag kSopInstanceUid(0x0008, 0x0018);
const gdcm::Tag kModality(0x0008, 0x0060);
const gdcm::Tag kDerivationDescription(0x0008, 0x2111);
const gdcm::Tag kSeriesInstanceUid(0x0020, 0x000e);
const gdcm::Tag kNumberOfFrames(0x0028, 0x0008);
const gdcm::Tag kBitsAllocated(0x0028, 0x0100);
const gdcm::Tag kBitsStored(0x0028, 0x0101);
const gdcm::Tag kHighBit(0x0028, 0x0102);
const gdcm::Tag kPixelRepresentation(0x0028, 0x0103);
const gdcm::Tag kSmallestImagePixelValue(0x0028, 0x0106);
const gdcm::Tag kLargestImagePixelValue(0x0028, 0x0107);
const gdcm::Tag kLossyImageCompression(0x0028, 0x2110);
const gdcm::Tag kLossyImageCompressionMethod(0x0028, 0x2114);
const gdcm::Tag kExtendedOffsetTable(0x7fe0, 0x0001);
const gdcm::Tag kExtendedOffsetTableLengths(0x7fe0, 0x0002);

const char kExplicitLittleUid[] = "1.2.840.10008.1.2.1";
const char kImplicitLittleUid[] = "1.2.840.10008.1.2";
const char kExplicitBigUid[] = "1.2.840.10008.1.2.2";
const char kDeflatedUid[] = "1.2.840.10008.1.2.1.99";

// GDCM reports through its own trace streams; the tool reports one line.
void SilenceGdcm() {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
}

// The JPEG 2000 decoder under GDCM writes its complaints about a damaged
// codestream straight to stderr, past GDCM's trace switches. Standard error
// is pointed at /dev/null while a codestream is looked at or decoded; a
// failure is reported as one line afterwards.
class StderrMuted {
public:
    StderrMuted() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~StderrMuted() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    StderrMuted(const StderrMuted &) = delete;
    StderrMuted &operator=(const StderrMuted &) = delete;

private:
    int saved_ = -1;
};

std::string TagText(uint16_t group, uint16_t element) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", group, element);
    return text;
}

// ---- Encoding walk -------------------------------------------------------

uint16_t Read16(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Read32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) |
           (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool IsVrText(uint8_t a, uint8_t b) {
    return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
}

// Explicit VRs with a 2-byte reserved field and a 4-byte length.
bool HasLongLength(uint8_t a, uint8_t b) {
    static const char *const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                        "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char *vr : kLong)
        if (vr[0] == a && vr[1] == b) return true;
    return false;
}

const uint32_t kUndefinedLength = 0xffffffffu;
const int kMaxNesting = 64;

// Checks that every data element lies within the file. Positions are byte
// offsets into the whole file; each nested range is checked against its
// enclosing length, the outermost against the end of the file.
class EncodingWalk {
public:
    explicit EncodingWalk(const std::vector<uint8_t> &bytes) : b_(bytes) {}

    // The data elements in [pos, end); with untilDelimiter, an undefined-length
    // item's elements up to and including its delimitation item.
    bool DataSet(size_t &pos, size_t end, bool explicitVr, bool untilDelimiter,
                 int depth, bool topLevel) {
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
                    return Fail("element " + TagText(group, element) +
                                           " has no valid VR");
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
            if (topLevel && isPixelData) {
                hasPixelData_ = true;
                pixelDataLength_ = length;
            }
            if (length == kUndefinedLength) {
                bool ok;
                if (isPixelData && explicitVr)
                    ok = Fragments(pos, end);
                else if (!explicitVr || (vr0 == 'S' && vr1 == 'Q'))
                    ok = Items(pos, end, explicitVr, true, depth + 1);
                else if (vr0 == 'U' && vr1 == 'N')  // a sequence in implicit VR
                    ok = Items(pos, end, false, true, depth + 1);
                else
                    return Fail("element " + TagText(group, element) +
                                           " has an undefined length");
                if (!ok) return false;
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
        }
        if (untilDelimiter) return FailAt(end, "an item has no end");
        return true;
    }

    bool hasPixelData() const { return hasPixelData_; }
    uint32_t pixelDataLength() const { return pixelDataLength_; }
    bool truncated() const { return truncated_; }
    const std::string &why() const { return why_; }

private:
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
                return Fail("sequence holds " + TagText(group, element) +
                                       " where an item belongs");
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
    bool Fragments(size_t &pos, size_t end) {
        for (;;) {
            if (end - pos < 8) return FailAt(end, "the pixel data fragments are cut off");
            const uint16_t group = Read16(b_, pos);
            const uint16_t element = Read16(b_, pos + 2);
            const uint32_t length = Read32(b_, pos + 4);
            pos += 8;
            if (group == 0xfffe && element == 0xe0dd) return true;
            if (group != 0xfffe || element != 0xe000 || length == kUndefinedLength)
                return Fail("malformed pixel data fragment");
            if (length > end - pos) return FailAt(end, "a pixel data fragment is cut off");
            pos += length;
        }
    }

    // FailAt: something needs more than [pos, end) holds; that is truncation
    // when end is the end of the file, else a malformed length.
    bool FailAt(size_t end, const std::string &why) {
        truncated_ = end == b_.size();
        why_ = why;
        return false;
    }
    bool Fail(const std::string &why) {
        truncated_ = false;
        why_ = why;
        return false;
    }

    const std::vector<uint8_t> &b_;
    bool hasPixelData_ = false;
    uint32_t pixelDataLength_ = 0;
    bool truncated_ = false;
    std::string why_;
};

// A US attribute (Bits Allocated and the like); -1 when absent or malformed.
int WordValue(const gdcm::DataSet &ds, const gdcm::Tag &tag) {
    if (!ds.FindDataElement(tag)) return -1;
    const gdcm::ByteValue *bv = ds.GetDataElement(tag).GetByteValue();
    if (!bv || bv->GetLength() != 2) return -1;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(bv->GetPointer());
    return b[0] | (b[1] << 8);
}

// Little endian samples to int: the low `bits` bits, sign-extended if signed.
void UnpackSamples(const unsigned char *raw, size_t count, size_t bytesPerSample, int bits,
                   bool isSigned, int *out) {
    const uint32_t mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1u;
    const uint32_t signBit = 1u << (bits - 1);
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = bytesPerSample == 2 ? static_cast<uint32_t>(raw[2 * i] | (raw[2 * i + 1] << 8))
                                            : raw[i];
        word &= mask;
        int value = static_cast<int>(word);
        if (isSigned && (word & signBit)) value -= static_cast<int>(mask) + 1;
        out[i] = value;
    }
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), size);
    return static_cast<std::streamoff>(in.gcount()) == size;
}

bool HasPreamble(const std::vector<uint8_t> &b) {
    return b.size() >= 132 && std::memcmp(b.data() + 128, "DICM", 4) == 0;
}

// A data set without preamble opens with the meta group or group 0x0008.
bool OpensLikeDataSet(const uint8_t *b, size_t n) {
    if (n < 8) return false;
    const uint16_t group = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return group == 0x0002 || group == 0x0008;
}

std::string TrimmedValue(const gdcm::DataSet &ds, const gdcm::Tag &tag) {
    if (!ds.FindDataElement(tag)) return std::string();
    const gdcm::ByteValue *bv = ds.GetDataElement(tag).GetByteValue();
    if (!bv) return std::string();
    std::string s(bv->GetPointer(), bv->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string TransferSyntaxName(const std::string &uid) {
    gdcm::UIDs uids;
    if (uids.SetFromUID(uid.c_str()) && uids.GetName()) return uids.GetName();
    return uid;
}

// Checks the encoding and works out the data set's transfer syntax.
bool CheckEncoding(const std::vector<uint8_t> &b, std::string &tsUid, bool &hasPixelData,
                   std::string &error) {
    size_t pos = 0;
    if (HasPreamble(b)) {
        pos = 132;
    } else if (!OpensLikeDataSet(b.data(), b.size())) {
        error = b.empty() ? "empty file, not DICOM" : "not a DICOM file";
        return false;
    }
    // File meta group: always explicit VR little endian.
    tsUid.clear();
    while (pos + 8 <= b.size() && Read16(b, pos) == 0x0002) {
        // One element at a time, to stay inside group 0x0002.
        if (!IsVrText(b[pos + 4], b[pos + 5])) {
            error = "malformed DICOM file meta header";
            return false;
        }
        const size_t header = HasLongLength(b[pos + 4], b[pos + 5]) ? 12 : 8;
        if (header > b.size() - pos) {
            error = "truncated DICOM file: the file meta header is cut off";
            return false;
        }
        const uint32_t length = header == 12 ? Read32(b, pos + 8) : Read16(b, pos + 6);
        if (length == kUndefinedLength || length > b.size() - pos - header) {
            error = "truncated DICOM file: the file meta header is cut off";
            return false;
        }
        if (Read16(b, pos + 2) == 0x0010) {
            tsUid.assign(reinterpret_cast<const char *>(b.data() + pos + header), length);
            while (!tsUid.empty() && (tsUid.back() == '\0' || tsUid.back() == ' '))
                tsUid.pop_back();
        }
        pos += header + length;
    }
    if (pos >= b.size() || b.size() - pos < 8) {
        error = "truncated DICOM file: no data set after the file meta header";
        return false;
    }
    EncodingWalk walk(b);
    bool explicitVr;
    if (tsUid.empty()) {
        // No meta header (or no transfer syntax in it): tell the two little
        // endian encodings apart by whether a VR follows the first tag.
        explicitVr = IsVrText(b[pos + 4], b[pos + 5]);
        tsUid = explicitVr ? kExplicitLittleUid : kImplicitLittleUid;
    } else if (tsUid == kExplicitBigUid) {
        error = "explicit VR big endian DICOM is not supported";
        return false;
    } else if (tsUid == kDeflatedUid) {
        error = "deflated DICOM is not supported";
        return false;
    } else {
        explicitVr = tsUid != kImplicitLittleUid;
    }
    // A file whose data set is not encoded as its meta header declares is
    // refused too: GDCM would guess, and could then run past the end.
    if (walk.DataSet(pos, b.size(), explicitVr, false, 0, true)) {
        hasPixelData = walk.hasPixelData() && walk.pixelDataLength() != 0;
        return true;
    }
    error = (walk.truncated() ? "truncated DICOM file: " : "malformed DICOM file: ") + walk.why();
    return false;
}

}  // namespace

bool LooksLikeDicomHead(const unsigned char *head, size_t n) {
    if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    // Without a preamble: a group 0x0002 or 0x0008 tag, then either a VR or
    // a 4-byte length that fits what a first element holds.
    if (!OpensLikeDataSet(head, n)) return false;
    if (IsVrText(head[4], head[5])) return true;
    const uint32_t length = static_cast<uint32_t>(head[4]) | (head[5] << 8) |
                            (static_cast<uint32_t>(head[6]) << 16) |
                            (static_cast<uint32_t>(head[7]) << 24);
    return length < 1024;
}

bool LooksLikeDicom(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    unsigned char head[132] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    return LooksLikeDicomHead(head, static_cast<size_t>(in.gcount()));
}

bool ReadDicom(const std::string &path, DicomImage &image, std::string &error) {
    SilenceGdcm();
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) {
        error = "cannot read " + path;
        return false;
    }
    std::string tsUid;
    bool hasPixelData = false;
    if (!CheckEncoding(bytes, tsUid, hasPixelData, error)) return false;
    if (!hasPixelData) {
        error = "DICOM file has no pixel data";
        return false;
    }

    gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
    gdcm::ImageReader reader;
    reader.SetFile(*file);
    std::vector<uint8_t>().swap(bytes);
    reader.SetFileName(path.c_str());
    bool readOk;
    {
        StderrMuted muted;  // reading looks into the codestream's header
        readOk = reader.Read();
    }
    if (!readOk) {
        error = "DICOM file could not be read as an image";
        return false;
    }
    const gdcm::DataSet &ds = file->GetDataSet();
    const gdcm::Image &gi = reader.GetImage();
    const gdcm::PixelFormat &pf = gi.GetPixelFormat();
    const gdcm::PhotometricInterpretation pi = gi.GetPhotometricInterpretation();
    const std::string tsName = TransferSyntaxName(tsUid);

    if (pf.GetSamplesPerPixel() != 1 ||
        (pi != gdcm::PhotometricInterpretation::MONOCHROME1 &&
         pi != gdcm::PhotometricInterpretation::MONOCHROME2)) {
        const char *piText = gdcm::PhotometricInterpretation::GetPIString(pi);
        error = std::string("colour DICOM image (") + (piText ? piText : "unknown") +
                ", " + std::to_string(pf.GetSamplesPerPixel()) +
                " samples per pixel) is not supported; only grayscale";
        return false;
    }
    std::string frames = TrimmedValue(ds, kNumberOfFrames);
    if ((gi.GetNumberOfDimensions() > 2 && gi.GetDimension(2) > 1) ||
        (!frames.empty() && frames != "1")) {
        error = "multi-frame DICOM image (" + (frames.empty() ? std::string("several") : frames) +
                " frames) is not supported; only single-frame";
        return false;
    }
    // The pixel format is the data set's: it is what the output keeps. GDCM
    // may describe decoded data by its codestream instead (a 12-bit image in
    // a 16-bit JPEG 2000 stream), which only says how to read its buffer.
    const int bitsAllocated = WordValue(ds, kBitsAllocated);
    const int bitsStored = WordValue(ds, kBitsStored);
    const int highBit = WordValue(ds, kHighBit);
    const int representation = WordValue(ds, kPixelRepresentation);
    if (bitsAllocated != 8 && bitsAllocated != 16) {
        error = "DICOM image with " + std::to_string(bitsAllocated) +
                " bits allocated is not supported (8 or 16)";
        return false;
    }
    if (bitsStored < 1 || bitsStored > bitsAllocated || highBit + 1 != bitsStored ||
        (representation != 0 && representation != 1)) {
        error = "DICOM image with bits stored " + std::to_string(bitsStored) + ", high bit " +
                std::to_string(highBit) + ", pixel representation " +
                std::to_string(representation) + " is not supported";
        return false;
    }
    const size_t width = gi.GetDimension(0);
    const size_t height = gi.GetDimension(1);
    if (width == 0 || height == 0) {
        error = "DICOM image has no rows or columns";
        return false;
    }
    // Refused before decoding: 65535 x 65535 would make the codec allocate
    // gigabytes. Matches the other readers' limit.
    if (width > 8192 || height > 8192) {
        error = "DICOM image of " + std::to_string(width) + " x " + std::to_string(height) +
                " is larger than 8192 pixels in a direction";
        return false;
    }
    const size_t count = width * height;
    const size_t bytesPerPixel = static_cast<size_t>(bitsAllocated / 8);
    if (pf.GetBitsAllocated() != bitsAllocated || gi.GetBufferLength() != count * bytesPerPixel) {
        error = "DICOM pixel data does not match its rows, columns and bits allocated";
        return false;
    }

    image.width = width;
    image.height = height;
    image.bitsAllocated = bitsAllocated;
    image.bitsStored = bitsStored;
    image.isSigned = representation == 1;
    image.monochrome1 = pi == gdcm::PhotometricInterpretation::MONOCHROME1;
    image.storedMin = image.isSigned ? -(1 << (bitsStored - 1)) : 0;
    image.storedMax = image.isSigned ? (1 << (bitsStored - 1)) - 1 : (1 << bitsStored) - 1;
    image.modality = TrimmedValue(ds, kModality);
    image.transferSyntax = tsName;
    image.pixels.resize(count);

    if (!gi.GetTransferSyntax().IsEncapsulated()) {
        // Uncompressed: the little endian words as they stand. Bits above
        // High Bit may hold overlay planes or junk; only Bits Stored count.
        const gdcm::ByteValue *bv = ds.GetDataElement(kPixelData).GetByteValue();
        if (!bv || bv->GetLength() < count * bytesPerPixel) {
            error = "DICOM pixel data is shorter than its rows, columns and bits allocated";
            return false;
        }
        UnpackSamples(reinterpret_cast<const unsigned char *>(bv->GetPointer()), count,
                      bytesPerPixel, bitsStored, image.isSigned, image.pixels.data());
    } else {
        // GDCM's decoding path asserts that 8 bits allocated means 8 stored.
        if (bitsAllocated == 8 && bitsStored != 8) {
            error = "compressed DICOM image with 8 bits allocated and " +
                    std::to_string(bitsStored) + " stored is not supported";
            return false;
        }
        std::vector<char> decoded(count * bytesPerPixel);
        bool decodedOk;
        {
            StderrMuted muted;
            decodedOk = gi.GetBuffer(decoded.data());
        }
        if (!decodedOk) {
            error = "DICOM pixel data could not be decoded (" + tsName + ")";
            return false;
        }
        // Samples as the decoder describes them; a lossy codestream wider than
        // Bits Stored can overshoot the stored range, which then bounds them.
        const int decodedBits = std::min<int>(std::max<int>(pf.GetBitsStored(), 1), bitsAllocated);
        UnpackSamples(reinterpret_cast<const unsigned char *>(decoded.data()), count,
                      bytesPerPixel, decodedBits, pf.GetPixelRepresentation() == 1,
                      image.pixels.data());
        for (int &v : image.pixels) v = std::min(std::max(v, image.storedMin), image.storedMax);
    }

    // The decoded pixels now live in image.pixels; drop the source's copy.
    file->GetDataSet().Remove(kPixelData);
    auto source = std::make_shared<DicomSource>();
    source->file = file;
    bool lossy = false;
    if (gi.GetTransferSyntax().IsEncapsulated()) {
        StderrMuted muted;
        lossy = gi.IsLossy();
    }
    if (lossy) {
        source->lossy = true;
        const gdcm::TransferSyntax &ts = gi.GetTransferSyntax();
        if (ts == gdcm::TransferSyntax::JPEGBaselineProcess1 ||
            ts == gdcm::TransferSyntax::JPEGExtendedProcess2_4)
            source->lossyMethod = "ISO_10918_1";
        else if (ts == gdcm::TransferSyntax::JPEGLSNearLossless)
            source->lossyMethod = "ISO_14495_1";
        else if (ts == gdcm::TransferSyntax::JPEG2000 || ts == gdcm::TransferSyntax::JPEG2000Part2)
            source->lossyMethod = "ISO_15444_1";
    }
    image.source = source;
    return true;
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

// Sets a text element, padded to even length as its VR requires.
void SetText(gdcm::DataSet &ds, const gdcm::Tag &tag, const gdcm::VR &vr, std::string value) {
    if (value.size() % 2) value += vr == gdcm::VR::UI ? '\0' : ' ';
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(value.data(), static_cast<uint32_t>(value.size()));
    ds.Replace(de);
}

void SetPixelValue(gdcm::DataSet &ds, const gdcm::Tag &tag, bool isSigned, int value) {
    const uint16_t word = static_cast<uint16_t>(value);
    const char bytes[2] = {static_cast<char>(word & 0xff), static_cast<char>(word >> 8)};
    gdcm::DataElement de(tag);
    de.SetVR(isSigned ? gdcm::VR::SS : gdcm::VR::US);
    de.SetByteValue(bytes, 2);
    ds.Replace(de);
}

std::string NewUid() {
    gdcm::UIDGenerator generator;
    const char *uid = generator.Generate();
    return uid ? uid : std::string();
}

}  // namespace

bool WriteDicom(const std::string &path, const DicomImage &image, const int *pixels,
                const DicomDerivation &derivation, std::string &error, size_t *clampedCount) {
    SilenceGdcm();
    if (!image.source || !image.source->file || !pixels) {
        error = "no DICOM source to derive the output from";
        return false;
    }
    const size_t count = image.width * image.height;
    const size_t bytesPerPixel = image.bitsAllocated == 16 ? 2 : 1;

    // Pixels, clamped to the stored range, in two's complement when signed.
    std::vector<char> data(count * bytesPerPixel + (count * bytesPerPixel) % 2, 0);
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
        if (bytesPerPixel == 2) {
            data[2 * i] = static_cast<char>(word & 0xff);
            data[2 * i + 1] = static_cast<char>(word >> 8);
        } else {
            data[i] = static_cast<char>(word & 0xff);
        }
    }
    if (clampedCount) *clampedCount = clamped;

    gdcm::SmartPointer<gdcm::File> out = new gdcm::File;
    out->SetDataSet(image.source->file->GetDataSet());
    gdcm::DataSet &ds = out->GetDataSet();

    // Retired group lengths would no longer match once values and VRs change.
    std::vector<gdcm::Tag> groupLengths;
    for (const gdcm::DataElement &de : ds.GetDES())
        if (de.GetTag().GetElement() == 0x0000) groupLengths.push_back(de.GetTag());
    for (const gdcm::Tag &tag : groupLengths) ds.Remove(tag);
    // The offset tables only describe encapsulated pixel data.
    ds.Remove(kExtendedOffsetTable);
    ds.Remove(kExtendedOffsetTableLengths);

    gdcm::DataElement pixelData(kPixelData);
    pixelData.SetVR(bytesPerPixel == 2 ? gdcm::VR::OW : gdcm::VR::OB);
    pixelData.SetByteValue(data.data(), static_cast<uint32_t>(data.size()));
    ds.Replace(pixelData);
    std::vector<char>().swap(data);

    // Summary values that described the source's pixels, only where present.
    if (ds.FindDataElement(kSmallestImagePixelValue))
        SetPixelValue(ds, kSmallestImagePixelValue, image.isSigned, smallest);
    if (ds.FindDataElement(kLargestImagePixelValue))
        SetPixelValue(ds, kLargestImagePixelValue, image.isSigned, largest);

    // Pixels decoded from a lossy codestream stay lossy in any later copy;
    // a source that did not say so gets it said.
    if (image.source->lossy && TrimmedValue(ds, kLossyImageCompression) != "01") {
        SetText(ds, kLossyImageCompression, gdcm::VR::CS, "01");
        if (!image.source->lossyMethod.empty() && !ds.FindDataElement(kLossyImageCompressionMethod))
            SetText(ds, kLossyImageCompressionMethod, gdcm::VR::CS, image.source->lossyMethod);
    }

    for (const std::string *given : {&derivation.sopInstanceUid, &derivation.seriesInstanceUid})
        if (!given->empty() && !gdcm::UIDGenerator::IsValid(given->c_str())) {
            error = "'" + *given + "' is not a valid UID";
            return false;
        }
    const std::string sopInstanceUid =
        derivation.sopInstanceUid.empty() ? NewUid() : derivation.sopInstanceUid;
    if (sopInstanceUid.empty()) {
        error = "could not generate a new SOP Instance UID";
        return false;
    }
    SetText(ds, kSopInstanceUid, gdcm::VR::UI, sopInstanceUid);
    if (derivation.newSeries)
        SetText(ds, kSeriesInstanceUid, gdcm::VR::UI,
                derivation.seriesInstanceUid.empty() ? NewUid() : derivation.seriesInstanceUid);

    // Image Type: value 1 DERIVED, the others kept.
    std::string imageType = TrimmedValue(ds, kImageType);
    size_t firstEnd = imageType.find('\\');
    if (imageType.empty())
        imageType = "DERIVED\\PRIMARY";
    else
        imageType = "DERIVED" + (firstEnd == std::string::npos ? std::string()
                                                                : imageType.substr(firstEnd));
    SetText(ds, kImageType, gdcm::VR::CS, imageType);

    // Derivation Description: the source's history, then this step (ST holds
    // at most 1024 characters; the older part gives way).
    std::string description = derivation.description.substr(0, 1024);
    std::string previous = TrimmedValue(ds, kDerivationDescription);
    if (!previous.empty()) {
        const size_t room = 1024 - description.size();
        if (previous.size() + 2 <= room)
            description = previous + "; " + description;
        else if (room > 2)
            description = previous.substr(0, room - 2) + "; " + description;
    }
    SetText(ds, kDerivationDescription, gdcm::VR::ST, description);

    if (TrimmedValue(ds, kSopClassUid).empty()) {
        error = "DICOM source has no SOP Class UID";
        return false;
    }

    // A fresh file meta header: GDCM fills in the SOP class and instance from
    // the data set and its own implementation identification.
    gdcm::FileMetaInformation header;
    header.SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    out->SetHeader(header);
    // A source read as implicit VR carries no VRs; take them from the dictionary.
    gdcm::FileExplicitFilter explicitFilter;
    explicitFilter.SetFile(*out);
    if (!explicitFilter.Change()) {
        error = "could not give every attribute an explicit VR";
        return false;
    }

    gdcm::Writer writer;
    writer.SetFile(*out);
    writer.SetFileName(path.c_str());
    writer.SetCheckFileMetaInformation(true);
    if (!writer.Write()) {
        error = "could not write DICOM file " + path;
        return false;
    }
    return true;
}

}  // namespace quellmark_host
