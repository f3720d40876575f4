// Codestreams read before a codec sees them: the JPEG, JPEG-LS and JPEG 2000
// headers checked against the data set, JPEG streams read whole against the
// process their transfer syntax admits (one scan, JPEG-LS preset parameters
// within the limits ISO 14495-1 sets), and RLE decoded here with every read
// bounded.
#include "host/imageio/dicom_parts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quellmark_host {
namespace dicom_parts {

namespace {

// A JPEG 2000 codestream may tile an 8192 x 8192 image in 64 x 64 tiles;
// more tiles only make the decoder allocate per-tile state for nothing.
const uint64_t kMaxTiles = 16384;

}  // namespace

std::string SizeText(size_t w, size_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The checks every codestream header must pass before its codec runs.
bool MatchesDataSet(const char* what, const StreamHeader& s, const FrameShape& f,
                    std::string& error) {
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
                "-bit samples, the data set " + std::to_string(f.bitsAllocated) + " bits allocated";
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
JpegLabel JpegLabelFor(const std::string& uid) {
    if (uid == "1.2.840.10008.1.2.4.50") return JpegLabel::kBaseline;
    if (uid == "1.2.840.10008.1.2.4.51") return JpegLabel::kExtended;
    if (uid == "1.2.840.10008.1.2.4.57") return JpegLabel::kLossless;
    if (uid == "1.2.840.10008.1.2.4.70") return JpegLabel::kLosslessFirstOrder;
    return JpegLabel::kLs;
}

namespace {

const char* FrameProcessName(uint8_t marker) {
    switch (marker) {
        case 0xc0: return "baseline";
        case 0xc1: return "extended sequential";
        case 0xc2: return "progressive";
        case 0xc3: return "lossless";
        case 0xf7: return "JPEG-LS";
        default:
            return marker >= 0xc9 && marker <= 0xcf ? "arithmetic-coded" : "hierarchical or other";
    }
}

bool FrameAdmitted(JpegLabel label, uint8_t marker, int precision) {
    switch (label) {
        case JpegLabel::kBaseline: return marker == 0xc0 && precision == 8;
        case JpegLabel::kExtended:
            return (marker == 0xc0 && precision == 8) ||
                   (marker == 0xc1 && (precision == 8 || precision == 12));
        case JpegLabel::kLossless:
        case JpegLabel::kLosslessFirstOrder:
            return marker == 0xc3 && precision >= 2 && precision <= 16;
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
void DefaultThresholds(int maxval, int near, int& t1, int& t2, int& t3) {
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
bool LsParametersValid(const LsPresets& p, int precision, int near, std::string& why) {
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
    if (p.t3 != 0) t3 = p.t3;
    // A default beside a given threshold can fall below it (T1 40 with the
    // default T2 7): the standard leaves that open, the decoder is not known
    // to cope, so the thresholds in use must be in order too.
    if (t1 > t2 || t2 > t3) {
        why = "JPEG-LS thresholds out of order with their defaults" + limits + thresholds;
        return false;
    }
    if (p.reset != 0 && (p.reset < 3 || p.reset > std::max(255, maxval))) {
        why = "JPEG-LS RESET " + std::to_string(p.reset) + limits;
        return false;
    }
    // A near-lossless scan under thresholds or a reset of its own is not
    // taken: such streams, within every limit, still reach an assertion in
    // Debian's CharLS (its build keeps them) when the scan was coded
    // otherwise. Encoders write the defaults for near-lossless coding.
    int d1 = 0, d2 = 0, d3 = 0;
    DefaultThresholds(maxval, near, d1, d2, d3);
    if (near != 0 && (t1 != d1 || t2 != d2 || t3 != d3 || (p.reset != 0 && p.reset != 64))) {
        why = "a JPEG-LS near-lossless scan (NEAR " + std::to_string(near) +
              ") with preset parameters of its own" + thresholds;
        return false;
    }
    return true;
}

// Steps over a scan's entropy-coded data to the next marker. In JPEG a 0xFF
// data byte is followed by 0x00; in JPEG-LS by a byte below 0x80. Restart
// markers belong to the scan.
size_t SkipEntropyData(const std::vector<uint8_t>& c, size_t pos, bool jpegLs) {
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
bool ScanAdmitted(const uint8_t* seg, size_t segLength, JpegLabel label, const LsPresets& presets,
                  StreamHeader& h, std::string& why) {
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

}  // namespace

// JPEG (ISO 10918) and JPEG-LS, read whole before a decoder sees them: one
// frame header of a process the transfer syntax admits, then exactly one
// scan (the frame has one component) and nothing but the end of image after
// it; JPEG-LS preset parameters must be within their limits, and any other
// kind of LSE segment (mapping tables, extensions) is refused.
bool JpegHeader(const std::vector<uint8_t>& c, JpegLabel label, StreamHeader& h, std::string& why) {
    const bool jpegLs = label == JpegLabel::kLs;
    if (c.size() < 4 || c[0] != 0xff || c[1] != 0xd8) {
        why = "no start of image";
        return false;
    }
    size_t pos = 2;
    bool haveFrame = false, haveScan = false;
    LsPresets presets;
    bool havePresets = false;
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
        const uint8_t* seg = c.data() + pos + 4;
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
            // A second set could replace the first or fill in its defaults,
            // depending on the decoder: only one is taken.
            if (havePresets) {
                why = "a second JPEG-LS preset parameters segment";
                return false;
            }
            havePresets = true;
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
bool PrecisionScanEnds(const std::vector<uint8_t>& c) {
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
bool Jpeg2000Codestream(const std::vector<uint8_t>& c, size_t& start, size_t& length,
                        std::string& why) {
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
bool Jpeg2000Header(const uint8_t* c, size_t n, StreamHeader& h, std::string& why) {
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
    const uint8_t* s = c + 6;  // after Lsiz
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

// RLE: a 64-byte header with the segment count and offsets, then one
// PackBits segment per byte of a sample, the most significant first, each
// decoding to one byte per pixel. Decoded here instead of by the toolkit,
// whose decoder takes the header from the first fragment alone and reads
// past it when a frame is split differently (an empty first fragment, one of
// a few bytes). The format is small, so every read here is bounded by the
// joined fragments and every write by the frame; a run reaching past the
// frame's end is cut there, a segment decoding to fewer bytes is refused.
// frame receives width x height little endian samples.
bool DecodeRle(const std::vector<uint8_t>& c, const FrameShape& f, std::vector<uint8_t>& frame,
               std::string& why) {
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
                for (size_t i = 0; i < take; ++i)
                    frame[(got + i) * bytesPerPixel + plane] = c[pos + i];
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

}  // namespace dicom_parts
}  // namespace quellmark_host
