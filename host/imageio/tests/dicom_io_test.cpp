// Tests of the DICOM module: reading every supported pixel format and
// transfer syntax back to the stored values, from a file and from memory;
// refusing what it cannot take with its own one-line message (hand-edited
// hostile files included, never a signal); and writing a derived instance
// that keeps every source attribute but the ones a derivation must change.
#include "host/imageio/dicom_io.h"
#include "dicom_phantom.h"
#include "quellmark_version.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quellmark_host {
namespace {

using testing::DicomPhantom;
using testing::DicomSyntax;

using TempDir = testing::ScratchDir;

std::vector<char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<int> Ramp(size_t width, size_t height, int low, int high) {
    std::vector<int> px(width * height);
    const long long span = static_cast<long long>(high) - low + 1;
    for (size_t i = 0; i < px.size(); ++i)
        px[i] =
            static_cast<int>(low + static_cast<long long>((i * 7919u) % static_cast<size_t>(span)));
    // Both ends of the range appear.
    px[0] = low;
    px[1] = high;
    return px;
}

// A small lossless JPEG-LS image: the codec that decodes in a child process.
DicomPhantom JpegLsRamp() {
    DicomPhantom p;
    p.width = 40;
    p.height = 30;
    p.syntax = DicomSyntax::JpegLsLossless;
    p.pixels = Ramp(p.width, p.height, 0, 4095);
    return p;
}

std::string RealDataDir() { return QUELLMARK_TEST_DATA_DIR; }

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// ---- Reading --------------------------------------------------------------

struct FormatCase {
    const char* name;
    int bitsAllocated, bitsStored;
    bool isSigned, monochrome1;
    DicomSyntax syntax;
    const char* modality;
};

class DicomReadFormat : public ::testing::TestWithParam<FormatCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

TEST_P(DicomReadFormat, StoredValuesComeBackExactly) {
    const FormatCase& fc = GetParam();
    TempDir dir;
    DicomPhantom p;
    p.width = 67;  // odd sizes: padding and row strides
    p.height = 41;
    p.bitsAllocated = fc.bitsAllocated;
    p.bitsStored = fc.bitsStored;
    p.isSigned = fc.isSigned;
    p.monochrome1 = fc.monochrome1;
    p.syntax = fc.syntax;
    p.modality = fc.modality;
    const int low = fc.isSigned ? -(1 << (fc.bitsStored - 1)) : 0;
    const int high = fc.isSigned ? (1 << (fc.bitsStored - 1)) - 1 : (1 << fc.bitsStored) - 1;
    p.pixels = Ramp(p.width, p.height, low, high);
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "in.dcm", p, error)) << error;

    DicomImage image;
    ASSERT_TRUE(ReadDicom(dir / "in.dcm", image, error)) << error;
    EXPECT_EQ(image.width, p.width);
    EXPECT_EQ(image.height, p.height);
    EXPECT_EQ(image.bitsAllocated, fc.bitsAllocated);
    EXPECT_EQ(image.bitsStored, fc.bitsStored);
    EXPECT_EQ(image.isSigned, fc.isSigned);
    EXPECT_EQ(image.monochrome1, fc.monochrome1);
    EXPECT_EQ(image.storedMin, low);
    EXPECT_EQ(image.storedMax, high);
    EXPECT_EQ(image.modality, fc.modality);
    ASSERT_EQ(image.pixels.size(), p.pixels.size());
    EXPECT_TRUE(image.pixels == p.pixels) << "decoded pixels differ from the stored values";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DicomReadFormat,
    ::testing::Values(
        FormatCase{"Mono2Unsigned12in16Explicit", 16, 12, false, false, DicomSyntax::ExplicitLittle,
                   "DX"},
        FormatCase{"Mono1Signed16Implicit", 16, 16, true, true, DicomSyntax::ImplicitLittle, "CR"},
        FormatCase{"Mono1Signed12in16Explicit", 16, 12, true, true, DicomSyntax::ExplicitLittle,
                   "DX"},
        FormatCase{"Mono2Unsigned16Explicit", 16, 16, false, false, DicomSyntax::ExplicitLittle,
                   "MG"},
        FormatCase{"Mono2Unsigned8Explicit", 8, 8, false, false, DicomSyntax::ExplicitLittle, "OT"},
        FormatCase{"Mono2Signed8Implicit", 8, 8, true, false, DicomSyntax::ImplicitLittle, "OT"},
        FormatCase{"Mono2Unsigned12in16JpegLossless", 16, 12, false, false,
                   DicomSyntax::JpegLossless, "DX"},
        FormatCase{"Mono1Unsigned14in16JpegLs", 16, 14, false, true, DicomSyntax::JpegLsLossless,
                   "CR"},
        FormatCase{"Mono2Unsigned12in16Jpeg2000Lossless", 16, 12, false, false,
                   DicomSyntax::Jpeg2000Lossless, "MG"},
        FormatCase{"Mono1Signed12in16Jpeg2000Lossless", 16, 12, true, true,
                   DicomSyntax::Jpeg2000Lossless, "DX"},
        FormatCase{"Mono2Signed16Jpeg2000Lossless", 16, 16, true, false,
                   DicomSyntax::Jpeg2000Lossless, "CR"},
        FormatCase{"Mono1Signed16JpegLossless", 16, 16, true, true, DicomSyntax::JpegLossless,
                   "CR"},
        FormatCase{"Mono2Signed12in16JpegLossless", 16, 12, true, false, DicomSyntax::JpegLossless,
                   "DX"},
        FormatCase{"Mono2Signed12in16Rle", 16, 12, true, false, DicomSyntax::Rle, "DX"},
        FormatCase{"Mono2Unsigned12in16Deflated", 16, 12, false, false, DicomSyntax::Deflated,
                   "DX"},
        FormatCase{"Mono2Unsigned16Rle", 16, 16, false, false, DicomSyntax::Rle, "MG"},
        FormatCase{"Mono1Unsigned8Rle", 8, 8, false, true, DicomSyntax::Rle, "OT"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(DicomRead, BitsAboveHighBitAreNotPixelData) {
    // Overlay planes or junk in the unused high bits must not reach the
    // filter; a signed value is sign-extended from its own top bit.
    TempDir dir;
    for (bool isSigned : {false, true}) {
        SCOPED_TRACE(isSigned ? "signed" : "unsigned");
        DicomPhantom p;
        p.width = 16;
        p.height = 8;
        p.bitsStored = 12;
        p.isSigned = isSigned;
        p.highJunk = 0xa000;  // bits 13 and 15
        p.pixels = Ramp(p.width, p.height, isSigned ? -2048 : 0, isSigned ? 2047 : 4095);
        std::string error;
        ASSERT_TRUE(testing::WriteDicomPhantom(dir / "junk.dcm", p, error)) << error;
        DicomImage image;
        ASSERT_TRUE(ReadDicom(dir / "junk.dcm", image, error)) << error;
        EXPECT_TRUE(image.pixels == p.pixels);
    }
}

struct LossyCase {
    const char* name;
    DicomSyntax syntax;
    int bitsAllocated, bitsStored;
    const char* method;  // Lossy Image Compression Method the output must carry
};
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class DicomLossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(DicomLossy, DecodesCloseToTheOriginalAndTheOutputSaysLossy) {
    // A secondary capture decoded from a lossy codestream: the pixels are
    // near the source, and the uncompressed output must not pass for
    // lossless even when the source did not say so.
    const LossyCase& lc = GetParam();
    TempDir dir;
    DicomPhantom p;
    p.width = 128;
    p.height = 96;
    p.bitsAllocated = lc.bitsAllocated;
    p.bitsStored = lc.bitsStored;
    p.syntax = lc.syntax;
    p.modality = "OT";
    const int high = (1 << lc.bitsStored) - 1;
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, high / 20, high - high / 20);
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "lossy.dcm", p, error)) << error;
    DicomImage image;
    ASSERT_TRUE(ReadDicom(dir / "lossy.dcm", image, error)) << error;
    ASSERT_EQ(image.pixels.size(), p.pixels.size());
    double sum = 0;
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        const double d = image.pixels[i] - p.pixels[i];
        sum += d * d;
    }
    const double rms = std::sqrt(sum / static_cast<double>(p.pixels.size()));
    EXPECT_GT(rms, 0.0) << "the codestream is not lossy";
    EXPECT_LT(rms, 0.02 * high) << "lossy decode far from the source";

    ASSERT_TRUE(WriteDicom(dir / "out.dcm", image, image.pixels.data(), {"test", false}, error))
        << error;
    EXPECT_EQ(testing::DicomValue(dir / "out.dcm", 0x0028, 0x2110), "01");
    EXPECT_EQ(testing::DicomValue(dir / "out.dcm", 0x0028, 0x2114), lc.method);
}

INSTANTIATE_TEST_SUITE_P(
    Codestreams, DicomLossy,
    ::testing::Values(LossyCase{"Jpeg2000", DicomSyntax::Jpeg2000, 16, 12, "ISO_15444_1"},
                      LossyCase{"JpegBaseline", DicomSyntax::JpegBaseline, 8, 8, "ISO_10918_1"},
                      LossyCase{"JpegLsNearLossless", DicomSyntax::JpegLsNearLossless, 16, 12,
                                "ISO_14495_1"}),
    [](const ::testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

TEST(DicomRead, MemoryAndFileReadAlike) {
    // The in-memory reader is the file reader's core: same image, and the
    // name given labels its message.
    TempDir dir;
    const DicomPhantom p = JpegLsRamp();
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "in.dcm", p, error)) << error;
    const std::vector<char> bytes = Bytes(dir / "in.dcm");
    DicomImage fromFile, fromMemory;
    ASSERT_TRUE(ReadDicom(dir / "in.dcm", fromFile, error)) << error;
    ASSERT_TRUE(ReadDicomMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                "instance 1", fromMemory, error))
        << error;
    EXPECT_TRUE(fromMemory.pixels == p.pixels);
    EXPECT_TRUE(fromMemory.pixels == fromFile.pixels);

    // Written to memory, the derived instance reads back from memory.
    std::vector<int> filtered = fromMemory.pixels;
    filtered[0] = 5000;
    std::vector<unsigned char> out;
    size_t clamped = 0;
    ASSERT_TRUE(
        WriteDicomMemory(out, fromMemory, filtered.data(), {"test", false}, error, &clamped))
        << error;
    EXPECT_EQ(clamped, 1u);
    DicomImage back;
    ASSERT_TRUE(ReadDicomMemory(out.data(), out.size(), "", back, error)) << error;
    filtered[0] = 4095;
    EXPECT_TRUE(back.pixels == filtered);

    EXPECT_FALSE(ReadDicomMemory(out.data(), 200, "instance 2", back, error));
    EXPECT_EQ(error.rfind("instance 2: truncated DICOM file", 0), 0u) << error;
    EXPECT_FALSE(ReadDicomMemory(nullptr, 0, "", back, error));
    EXPECT_EQ(error, "empty file, not DICOM");
}

TEST(DicomRead, ThreadsReadAndWriteAtOnce) {
    // A server plugin reads and writes instances in several threads; the
    // first calls also register the codecs. Every thread gets the same image.
    TempDir dir;
    std::vector<std::vector<char>> files;
    for (DicomSyntax syntax : {DicomSyntax::JpegLossless, DicomSyntax::JpegLsLossless,
                               DicomSyntax::Jpeg2000Lossless, DicomSyntax::Rle}) {
        DicomPhantom p;
        p.width = 48;
        p.height = 40;
        p.syntax = syntax;
        p.pixels = Ramp(p.width, p.height, 0, 4095);
        std::string error;
        ASSERT_TRUE(testing::WriteDicomPhantom(dir / "in.dcm", p, error)) << error;
        files.push_back(Bytes(dir / "in.dcm"));
    }
    const std::vector<int> expected = Ramp(48, 40, 0, 4095);
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const std::vector<char>& bytes =
                    files[(t + static_cast<size_t>(round)) % files.size()];
                DicomImage image, back;
                std::string error;
                std::vector<unsigned char> out;
                if (!ReadDicomMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), "", image, error) ||
                    image.pixels != expected ||
                    !WriteDicomMemory(out, image, image.pixels.data(), {"test", true}, error) ||
                    !ReadDicomMemory(out.data(), out.size(), "", back, error) ||
                    back.pixels != expected)
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

// ---- Refusals ---------------------------------------------------------------

struct BadInput {
    const char* name;
    const char* message;  // part of the expected error
};

class DicomRefusal : public ::testing::Test {
protected:
    void ExpectRefused(const std::string& path, const std::string& message) {
        DicomImage image;
        std::string error;
        EXPECT_FALSE(ReadDicom(path, image, error));
        EXPECT_NE(error.find(message), std::string::npos) << "error: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "error spans lines: " << error;
    }
    static DicomPhantom Small() {
        DicomPhantom p;
        p.width = 32;
        p.height = 24;
        p.pixels = Ramp(p.width, p.height, 0, 4095);
        return p;
    }
    TempDir dir;
};

TEST_F(DicomRefusal, NotDicom) {
    WriteBytes(dir / "text.dcm", std::vector<char>{'h', 'e', 'l', 'l', 'o', '\n'});
    ExpectRefused(dir / "text.dcm", "not a DICOM file");
    WriteBytes(dir / "empty.dcm", {});
    ExpectRefused(dir / "empty.dcm", "not DICOM");
    ExpectRefused(dir / "absent.dcm", "cannot read");
    EXPECT_FALSE(LooksLikeDicom(dir / "text.dcm"));
}

TEST_F(DicomRefusal, TruncatedAnywhereIsReportedNotFatal) {
    // Cut points through the preamble, the meta header, the attributes and
    // the pixel data, for an uncompressed and a fragment-encoded file. The
    for (DicomSyntax syntax : {DicomSyntax::ExplicitLittle, DicomSyntax::ImplicitLittle,
                               DicomSyntax::Jpeg2000Lossless}) {
        SCOPED_TRACE(testing::DicomSyntaxName(syntax));
        DicomPhantom p = Small();
        p.syntax = syntax;
        std::string error;
        ASSERT_TRUE(testing::WriteDicomPhantom(dir / "whole.dcm", p, error)) << error;
        const std::vector<char> whole = Bytes(dir / "whole.dcm");
        ASSERT_GT(whole.size(), 600u);
        EXPECT_TRUE(LooksLikeDicom(dir / "whole.dcm"));
        for (size_t cut : {size_t{140}, size_t{200}, size_t{330}, size_t{500}, whole.size() / 2,
                           whole.size() - 100, whole.size() - 1}) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            WriteBytes(dir / "cut.dcm", std::vector<char>(whole.begin(), whole.begin() + cut));
            DicomImage image;
            EXPECT_FALSE(ReadDicom(dir / "cut.dcm", image, error));
            EXPECT_TRUE(error.find("truncated") != std::string::npos ||
                        error.find("no pixel data") != std::string::npos)
                << "error: " << error;
        }
    }
}

TEST_F(DicomRefusal, Colour) {
    DicomPhantom p = Small();
    p.samplesPerPixel = 3;
    p.bitsAllocated = 8;
    p.bitsStored = 8;
    p.pixels = Ramp(p.width, p.height, 0, 255);
    p.modality = "OT";
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "rgb.dcm", p, error)) << error;
    ExpectRefused(dir / "rgb.dcm", "colour");
}

TEST_F(DicomRefusal, MultiFrame) {
    DicomPhantom p = Small();
    p.frames = 3;
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "frames.dcm", p, error)) << error;
    ExpectRefused(dir / "frames.dcm", "multi-frame");
}

TEST_F(DicomRefusal, MissingPixelData) {
    DicomPhantom p = Small();
    p.withPixelData = false;
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "nopixels.dcm", p, error)) << error;
    ExpectRefused(dir / "nopixels.dcm", "no pixel data");
}

TEST_F(DicomRefusal, UndecodableCodestream) {
    // A JPEG 2000 codestream whose bytes after the main header are wiped:
    // the encoding is intact, the decoder must fail.
    DicomPhantom p = Small();
    p.syntax = DicomSyntax::Jpeg2000Lossless;
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "j2k.dcm", p, error)) << error;
    std::vector<char> bytes = Bytes(dir / "j2k.dcm");
    const char soc[] = {'\xff', '\x4f', '\xff', '\x51'};
    auto at = std::search(bytes.begin(), bytes.end(), soc, soc + 4);
    ASSERT_NE(at, bytes.end());
    const size_t start = static_cast<size_t>(at - bytes.begin());
    ASSERT_LT(start + 60, bytes.size() - 12);
    for (size_t i = start + 4; i < bytes.size() - 12; ++i) bytes[i] = '\x00';
    WriteBytes(dir / "broken.dcm", bytes);
    ExpectRefused(dir / "broken.dcm", "could not be decoded");
}

TEST_F(DicomRefusal, UnsupportedBitsAllocated) {
    DicomPhantom p = Small();
    p.bitsAllocated = 32;
    p.bitsStored = 32;
    p.modality = "OT";
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "wide.dcm", p, error)) << error;
    ExpectRefused(dir / "wide.dcm", "32 bits allocated");
}

TEST(DicomHostile, EveryFileIsRefusedInOneLineOrReadsCorrectly) {
    // Each file once made a toolkit assert, throw or write out of bounds;
    // here each ends in a one-line refusal naming the cause, or reads back
    // exactly, from a file and from memory alike.
    TempDir dir;
    std::vector<testing::HostileCase> cases;
    std::string error;
    ASSERT_TRUE(testing::WriteHostileDicomFiles(dir.path(), cases, error)) << error;
    ASSERT_GE(cases.size(), 20u);
    for (const testing::HostileCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        const std::vector<char> bytes = Bytes(path);
        DicomImage image, fromMemory;
        std::string fileError, memoryError;
        const bool read = ReadDicom(path, image, fileError);
        const bool readMemory =
            ReadDicomMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            c.file, fromMemory, memoryError);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read) << fileError;
            ASSERT_TRUE(readMemory) << memoryError;
            EXPECT_TRUE(image.pixels == c.pixels);
            EXPECT_TRUE(fromMemory.pixels == c.pixels);
            std::vector<unsigned char> out;
            EXPECT_TRUE(WriteDicomMemory(out, image, image.pixels.data(), {"test", false}, error))
                << error;
            DicomImage back;
            EXPECT_TRUE(ReadDicomMemory(out.data(), out.size(), "", back, error)) << error;
            EXPECT_TRUE(back.pixels == c.pixels);
            continue;
        }
        EXPECT_FALSE(read);
        EXPECT_FALSE(readMemory);
        EXPECT_NE(fileError.find(c.refusal), std::string::npos) << "error: " << fileError;
        EXPECT_EQ(fileError.find('\n'), std::string::npos) << fileError;
        EXPECT_EQ(memoryError, c.file + ": " + fileError);
        EXPECT_TRUE(image.pixels.empty() && !image.source);
    }
}

// Files that once ended the process in a codec under the reader (DCMTK's RLE
// and JPEG-LS decoders; the latter now replaced) or made it inflate hundreds
// of megabytes (made by scripts/make-hostile-dicom.py):
// each is refused in one line naming the cause, or reads as the file it was
// derived from.
struct FoundCase {
    const char* file;
    const char* refusal;  // part of the one-line error; null: reads as sameAs
    const char* sameAs;
};
void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.file; }

const FoundCase kFoundCases[] = {
    // RLE with the segment table not inside the first fragment: a frame is
    // one fragment, a split one is refused.
    {"rle_whole.dcm", nullptr, "plain16.dcm"},
    {"rle_split_first_0.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_first_4.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_first_6.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_first_8.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_first_10.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_first_32.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_first_64.dcm", "an RLE frame in 2 fragments, not one", nullptr},
    {"rle_split_three_4_60.dcm", "an RLE frame in 3 fragments, not one", nullptr},
    {"rle_split_empty_then_8.dcm", "an RLE frame in 3 fragments, not one", nullptr},
    // JPEG-LS preset parameters and NEAR outside their limits.
    {"jpegls_lse_maxval_2.dcm", "threshold T1 out of range for MAXVAL 2", nullptr},
    {"jpegls_lse_maxval_9.dcm", "threshold T1 out of range for MAXVAL 9", nullptr},
    {"jpegls_lse_reset_32768.dcm", "RESET 32768 for MAXVAL 255", nullptr},
    {"jpegls_lse_t1_above_t2.dcm", "threshold T2 out of range", nullptr},
    {"jpegls_lse_t1_above_default_t2.dcm", "thresholds out of order with their defaults", nullptr},
    {"jpegls_lse_second_set.dcm", "a second JPEG-LS preset parameters segment", nullptr},
    {"jpegls_lse_mapping_table.dcm", "LSE segment of type 2", nullptr},
    {"jpegls_near_255.dcm", "NEAR 255 for MAXVAL 255", nullptr},
    {"jpegls_lse_maxval_255_near_255.dcm", "NEAR 255 for MAXVAL 255", nullptr},
    {"jpegls_lse_valid_defaults.dcm", nullptr, "jpegls_noise12.dcm"},
    // Parameters within the limits but not the coder's: the scan is damaged.
    {"jpegls_lse_valid_not_the_coders_a.dcm", "Invalid JPEG-LS stream", nullptr},
    {"jpegls_lse_valid_not_the_coders_b.dcm", "Invalid JPEG-LS stream", nullptr},
    {"jpegls_near_127_own_presets.dcm", "near-lossless scan (NEAR 127) with preset parameters",
     nullptr},
    // A crafted near-lossless scan on which the decoder itself aborts: the
    // abort ends a child process, the reader refuses the file.
    {"jpegls_near_100_scan_mutated.dcm",
     "JPEG-LS decoder failed on this codestream (ended by signal 6)", nullptr},
    // Progressive and spectral-selection JPEG under sequential labels.
    {"jpeg_progressive_as_baseline.dcm", "a progressive frame (FFC2)", nullptr},
    {"jpeg_progressive_as_extended.dcm", "a progressive frame (FFC2)", nullptr},
    {"jpeg_spectral_as_baseline.dcm", "a progressive frame (FFC2)", nullptr},
    {"jpeg_spectral_as_extended.dcm", "a progressive frame (FFC2)", nullptr},
    {"jpeg_progressive_scans_in_sof0.dcm", "progressive or spectral-selection scan (Ss 0, Se 0",
     nullptr},
    {"jpeg_spectral_scans_in_sof0.dcm", "progressive or spectral-selection scan", nullptr},
    // Deflated data sets that inflate to more than the image needs.
    {"deflate_valid.dcm", nullptr, "plain16.dcm"},
    {"deflate_pixel_data_64mib.dcm", "pixel data of 67108864 bytes is more than the 6144", nullptr},
    {"deflate_private_24mib.dcm", "more than 16777216 bytes of attributes besides its pixel data",
     nullptr},
};

class DicomFound : public ::testing::TestWithParam<FoundCase> {};

TEST_P(DicomFound, IsRefusedInOneLineOrReadsAsItsSource) {
    const FoundCase& c = GetParam();
    const std::string dir = QUELLMARK_FOUND_DIR;
    DicomImage image;
    std::string error;
    const bool read = ReadDicom(dir + "/" + c.file, image, error);
    if (c.refusal) {
        EXPECT_FALSE(read);
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(image.pixels.empty() && !image.source);
        return;
    }
    ASSERT_TRUE(read) << error;
    DicomImage source;
    ASSERT_TRUE(ReadDicom(dir + "/" + c.sameAs, source, error)) << error;
    EXPECT_EQ(image.width, source.width);
    EXPECT_EQ(image.height, source.height);
    EXPECT_TRUE(image.pixels == source.pixels);
    // The derived instance holds the image and the attributes, no more.
    std::vector<unsigned char> out;
    ASSERT_TRUE(WriteDicomMemory(out, image, image.pixels.data(), {"test", false}, error)) << error;
    EXPECT_LT(out.size(), image.pixels.size() * 2 + 4096);
}

INSTANTIATE_TEST_SUITE_P(Files, DicomFound, ::testing::ValuesIn(kFoundCases));

TEST(DicomAmplification, UncompressedPixelDataLongerThanTheImageIsRefused) {
    // The same bound without deflate: 64 x 48 x 16 bits with 6146 bytes
    // (one word over) of pixel data, and with an odd byte of padding.
    const std::string dir = QUELLMARK_FOUND_DIR;
    std::vector<char> bytes = Bytes(dir + "/plain16.dcm");
    ASSERT_GT(bytes.size(), 6144u + 12);
    const size_t value = bytes.size() - 6144;
    ASSERT_EQ(bytes[value - 4], 0x00);  // length 6144 = 0x1800
    ASSERT_EQ(bytes[value - 3], 0x18);
    for (const auto& [extra, refusal] : {std::pair<int, bool>{2, true}, {0, false}}) {
        std::vector<char> b = bytes;
        b.insert(b.end(), static_cast<size_t>(extra), '\0');
        b[value - 4] = static_cast<char>(extra);
        DicomImage image;
        std::string error;
        const bool read = ReadDicomMemory(reinterpret_cast<const unsigned char*>(b.data()),
                                          b.size(), "", image, error);
        EXPECT_EQ(read, !refusal) << error;
        if (refusal) {
            EXPECT_NE(error.find("is more than the 6144"), std::string::npos) << error;
        }
    }
}

// ---- Writing ----------------------------------------------------------------

// The attributes a derived instance changes; everything else must be equal.
const std::set<std::string> kDerivationChanges = {
    "(0008,0008)",  // Image Type
    "(0008,0018)",  // SOP Instance UID
    "(0008,2111)",  // Derivation Description
    "(0028,0106)",  // Smallest Image Pixel Value
    "(0028,0107)",  // Largest Image Pixel Value
    "(7FE0,0010)",  // Pixel Data
};

class DicomWrite : public ::testing::TestWithParam<DicomSyntax> {
protected:
    TempDir dir;
};

TEST_P(DicomWrite, DerivedInstanceKeepsTheSourceAndChangesWhatItMust) {
    DicomPhantom p;
    p.width = 45;
    p.height = 30;
    p.bitsStored = 12;
    p.syntax = GetParam();
    p.pixels = Ramp(p.width, p.height, 100, 3900);
    std::string error;
    const std::string in = dir / "in.dcm", out = dir / "out.dcm";
    ASSERT_TRUE(testing::WriteDicomPhantom(in, p, error)) << error;
    DicomImage image;
    ASSERT_TRUE(ReadDicom(in, image, error)) << error;

    // Filtered values leave the stored range on both sides.
    std::vector<int> filtered = image.pixels;
    filtered[3] = -250;
    filtered[4] = 4096;
    filtered[5] = 1 << 20;
    filtered[6] = 777;
    size_t clamped = 0;
    DicomDerivation derivation{DicomDerivationText({411}, 1), false};
    ASSERT_TRUE(WriteDicom(out, image, filtered.data(), derivation, error, &clamped)) << error;
    EXPECT_EQ(clamped, 3u);

    DicomImage back;
    ASSERT_TRUE(ReadDicom(out, back, error)) << error;
    std::vector<int> expected = filtered;
    expected[3] = 0;
    expected[4] = 4095;
    expected[5] = 4095;
    EXPECT_TRUE(back.pixels == expected);
    EXPECT_EQ(back.bitsStored, 12);
    EXPECT_EQ(back.bitsAllocated, 16);
    EXPECT_FALSE(back.isSigned);

    const testing::DicomDump meta = testing::ReadMetaHeader(out);
    ASSERT_TRUE(meta.ok) << meta.error;
    EXPECT_EQ(meta.transferSyntax, "1.2.840.10008.1.2.1");
    const std::string sopInstance = testing::DicomValue(out, 0x0008, 0x0018);
    EXPECT_FALSE(sopInstance.empty());
    EXPECT_NE(sopInstance, testing::DicomValue(in, 0x0008, 0x0018));
    EXPECT_EQ(meta.mediaStorageSopInstance, sopInstance);
    EXPECT_EQ(meta.mediaStorageSopClass, testing::DicomValue(in, 0x0008, 0x0016));
    EXPECT_EQ(testing::DicomValue(out, 0x0020, 0x000e), testing::DicomValue(in, 0x0020, 0x000e));
    EXPECT_EQ(testing::DicomValue(out, 0x0008, 0x0008), "DERIVED\\PRIMARY");
    EXPECT_EQ(testing::DicomValue(out, 0x0008, 0x2111),
              "Anti-scatter grid suppressed by quellmark " QUELLMARK_VERSION_STRING
              ", filtering code 411");
    EXPECT_EQ(testing::DicomValue(out, 0x0028, 0x0106), "0");
    EXPECT_EQ(testing::DicomValue(out, 0x0028, 0x0107), "4095");
    EXPECT_EQ(testing::DifferingAttributes(in, out, kDerivationChanges),
              std::vector<std::string>{});

    std::vector<std::string> added;
    ASSERT_TRUE(testing::NewDciodvfyErrors(in, out, added)) << "dciodvfy (dicom3tools) did not run";
    EXPECT_EQ(added, std::vector<std::string>{}) << "new dciodvfy errors";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DicomWrite,
    ::testing::Values(DicomSyntax::ImplicitLittle, DicomSyntax::ExplicitLittle,
                      DicomSyntax::JpegLsLossless, DicomSyntax::Jpeg2000Lossless),
    [](const ::testing::TestParamInfo<DicomSyntax>& info) {
        std::string name = testing::DicomSyntaxName(info.param);
        name.erase(
            std::remove_if(name.begin(), name.end(),
                           [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
            name.end());
        return name;
    });

TEST(DicomWriteOptions, NewSeriesSignedAndEightBit) {
    TempDir dir;
    struct Case {
        int bitsAllocated, bitsStored;
        bool isSigned, monochrome1;
        int low, high;
    };
    for (const Case& c : {Case{16, 13, true, true, -4096, 4095}, Case{8, 8, false, false, 0, 255},
                          Case{8, 7, true, false, -64, 63}}) {
        SCOPED_TRACE(std::to_string(c.bitsStored) + " of " + std::to_string(c.bitsAllocated) +
                     (c.isSigned ? " signed" : " unsigned"));
        DicomPhantom p;
        p.width = 33;  // odd pixel count: 8-bit data is padded
        p.height = 21;
        p.bitsAllocated = c.bitsAllocated;
        p.bitsStored = c.bitsStored;
        p.isSigned = c.isSigned;
        p.monochrome1 = c.monochrome1;
        p.modality = c.bitsAllocated == 8 ? "OT" : "DX";
        p.pixels = Ramp(p.width, p.height, c.low, c.high);
        std::string error;
        const std::string in = dir / "in.dcm", out = dir / "out.dcm";
        ASSERT_TRUE(testing::WriteDicomPhantom(in, p, error)) << error;
        DicomImage image;
        ASSERT_TRUE(ReadDicom(in, image, error)) << error;
        std::vector<int> filtered = image.pixels;
        filtered[0] = c.low - 1000;
        filtered[1] = c.high + 1000;
        std::remove(out.c_str());
        ASSERT_TRUE(WriteDicom(out, image, filtered.data(), {"test", true}, error)) << error;
        DicomImage back;
        ASSERT_TRUE(ReadDicom(out, back, error)) << error;
        filtered[0] = c.low;
        filtered[1] = c.high;
        EXPECT_TRUE(back.pixels == filtered);
        EXPECT_EQ(back.isSigned, c.isSigned);
        EXPECT_EQ(back.monochrome1, c.monochrome1);
        EXPECT_EQ(back.bitsStored, c.bitsStored);
        const std::string series = testing::DicomValue(out, 0x0020, 0x000e);
        EXPECT_FALSE(series.empty());
        EXPECT_NE(series, testing::DicomValue(in, 0x0020, 0x000e));
        EXPECT_EQ(testing::DicomValue(out, 0x0020, 0x000d),
                  testing::DicomValue(in, 0x0020, 0x000d));
        EXPECT_EQ(testing::DicomValue(out, 0x0028, 0x0106), std::to_string(c.low));
        EXPECT_EQ(testing::DicomValue(out, 0x0028, 0x0107), std::to_string(c.high));
    }
}

TEST(DicomWriteOptions, LosslessSourceAddsNoLossyMark) {
    TempDir dir;
    DicomPhantom p;
    p.width = 64;
    p.height = 48;
    p.modality = "OT";
    p.pixels = testing::GridPhantomPixels(p.width, p.height, 2.5, 100, 4000);
    for (DicomSyntax syntax : {DicomSyntax::Jpeg2000Lossless, DicomSyntax::JpegLsLossless,
                               DicomSyntax::JpegLossless, DicomSyntax::Rle}) {
        SCOPED_TRACE(testing::DicomSyntaxName(syntax));
        p.syntax = syntax;
        std::string error;
        const std::string in = dir / "in.dcm", out = dir / "out.dcm";
        ASSERT_TRUE(testing::WriteDicomPhantom(in, p, error)) << error;
        DicomImage image;
        ASSERT_TRUE(ReadDicom(in, image, error)) << error;
        EXPECT_TRUE(image.pixels == p.pixels);
        std::remove(out.c_str());
        ASSERT_TRUE(WriteDicom(out, image, image.pixels.data(), {"test", false}, error)) << error;
        EXPECT_EQ(testing::DicomValue(out, 0x0028, 0x2110), "");
        EXPECT_EQ(testing::DicomValue(out, 0x0028, 0x2114), "");
    }
}

TEST(DicomWriteOptions, DerivationTextNamesEveryCode) {
    EXPECT_EQ(DicomDerivationText({411, 401}, 2),
              "Anti-scatter grid suppressed by quellmark " QUELLMARK_VERSION_STRING
              ", filtering codes 411,401 on 2 pyramid levels");
}

// ---- The two real radiographs ------------------------------------------------

struct RealImage {
    const char* file;
    size_t width, height;
    int bitsStored;
};
void PrintTo(const RealImage& c, std::ostream* os) { *os << c.file; }

class DicomRealImage : public ::testing::TestWithParam<RealImage> {};

TEST_P(DicomRealImage, ReadsAndWritesADerivedCopy) {
    const RealImage& ri = GetParam();
    const std::string in = RealDataDir() + "/" + ri.file;
    if (!Exists(in))
        GTEST_SKIP() << in << " not found; the real-image tests need tests/data/radiographs";
    TempDir dir;
    DicomImage image;
    std::string error;
    ASSERT_TRUE(ReadDicom(in, image, error)) << error;
    EXPECT_EQ(image.width, ri.width);
    EXPECT_EQ(image.height, ri.height);
    EXPECT_EQ(image.bitsStored, ri.bitsStored);
    EXPECT_TRUE(image.monochrome1);
    EXPECT_EQ(image.modality, "CR");
    auto mm = std::minmax_element(image.pixels.begin(), image.pixels.end());
    EXPECT_GE(*mm.first, image.storedMin);
    EXPECT_LE(*mm.second, image.storedMax);
    EXPECT_GT(*mm.second - *mm.first, (image.storedMax - image.storedMin) / 40)
        << "decoded image is nearly flat";

    const std::string out = dir / "out.dcm";
    ASSERT_TRUE(
        WriteDicom(out, image, image.pixels.data(), {DicomDerivationText({411}, 1), true}, error))
        << error;
    DicomImage back;
    ASSERT_TRUE(ReadDicom(out, back, error)) << error;
    EXPECT_TRUE(back.pixels == image.pixels);
    std::set<std::string> changes = kDerivationChanges;
    changes.insert("(0020,000E)");
    EXPECT_EQ(testing::DifferingAttributes(in, out, changes), std::vector<std::string>{});
    // The source's own derivation history comes first.
    const std::string description = testing::DicomValue(out, 0x0008, 0x2111);
    EXPECT_EQ(description.rfind(testing::DicomValue(in, 0x0008, 0x2111) + "; ", 0), 0u)
        << description;

    std::vector<std::string> added;
    ASSERT_TRUE(testing::NewDciodvfyErrors(in, out, added)) << "dciodvfy (dicom3tools) did not run";
    EXPECT_EQ(added, std::vector<std::string>{}) << "new dciodvfy errors";
}

INSTANTIATE_TEST_SUITE_P(SharedData, DicomRealImage,
                         ::testing::Values(RealImage{"RG1_J2KI.dcm", 1841, 1955, 15},
                                           RealImage{"RG3_J2KR.dcm", 1760, 1760, 10}),
                         [](const ::testing::TestParamInfo<RealImage>& info) {
                             return std::string(info.param.file).substr(0, 3);
                         });

TEST(DicomRead, JpegLsWhereTheHostIgnoresChildren) {
    // With SIGCHLD ignored no exit status is left to wait for; the scan still
    // decodes, and the aborting one is still refused.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before), 0);
    struct Restore {
        struct sigaction& before;
        ~Restore() { sigaction(SIGCHLD, &before, nullptr); }
    } restore{before};

    TempDir dir;
    const DicomPhantom p = JpegLsRamp();
    std::string error;
    ASSERT_TRUE(testing::WriteDicomPhantom(dir / "in.dcm", p, error)) << error;
    DicomImage image;
    ASSERT_TRUE(ReadDicom(dir / "in.dcm", image, error)) << error;
    EXPECT_TRUE(image.pixels == p.pixels);

    const std::string found = QUELLMARK_FOUND_DIR;
    EXPECT_FALSE(ReadDicom(found + "/jpegls_near_100_scan_mutated.dcm", image, error));
    EXPECT_NE(error.find("JPEG-LS decoder failed on this codestream (it ended before finishing)"),
              std::string::npos)
        << error;
}

}  // namespace
}  // namespace quellmark_host
