// DICOM input and output for the quellmark front ends, built on DCMTK (data
// sets, JPEG), CharLS (JPEG-LS) and OpenJPEG (JPEG 2000); RLE is decoded here.
//
// Reading decodes one single-frame grayscale image (MONOCHROME1 or
// MONOCHROME2, 8 or 16 bits allocated, signed or unsigned; implicit/explicit
// VR little endian, deflated, JPEG lossless and lossy, JPEG-LS, JPEG 2000,
// RLE) into the stored pixel values as int, sign-extended from Bits Stored.
// Nothing is windowed, rescaled or inverted: the filter is linear in the
// pixel values, so the modality and VOI transforms and the MONOCHROME1
// inversion commute with it and are left to the viewer, exactly as for the
// source.
//
// Writing makes a new derived instance from the source: every attribute is
// kept except the pixel data (same Bits Stored, values clamped to the stored
// range), a new SOP Instance UID (and Series Instance UID on request), Image
// Type value 1 DERIVED and a Derivation Description naming the filtering.
// The file is uncompressed explicit VR little endian with a fresh file meta
// header. Every failure is reported as one line of text; nothing the
// toolkits would print reaches the terminal.
//
// No file can crash the reader: the encoding is walked and bounded before a
// toolkit parses it, every codestream header is checked against the data set
// before a codec sees it (JPEG streams read whole: the process the transfer
// syntax admits, one scan, JPEG-LS preset parameters within their limits),
// a deflated data set is inflated no further than its image needs, and
// nothing a library throws leaves these calls. Besides the pixel data a
// data set may hold 16 MiB of attributes; uncompressed pixel data no more
// than its rows, columns and bits need.
// The calls are safe to run in several threads at once (a server plugin).
// On first use they register DCMTK's JPEG decoders (a
// process that registered them already keeps its own) and switch DCMTK's log
// off, which would otherwise print parser complaints to stderr.
#ifndef QUELLMARK_HOST_DICOM_IO_H
#define QUELLMARK_HOST_DICOM_IO_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quellmark_host {

// The parsed source file (all attributes but its pixel data), kept between
// reading and writing. Opaque so that the toolkits' headers stay inside the module.
struct DicomSource;

struct DicomImage {
    size_t width = 0;
    size_t height = 0;
    std::vector<int> pixels;   // stored values, row-major, width x height
    int bitsAllocated = 0;     // 8 or 16
    int bitsStored = 0;        // 1..bitsAllocated, high bit = bitsStored - 1
    bool isSigned = false;     // Pixel Representation 1
    bool monochrome1 = false;  // MONOCHROME1: high values display dark
    int storedMin = 0;         // the range Bits Stored can hold
    int storedMax = 0;
    std::string modality;        // e.g. "CR", "DX" (may be empty)
    std::string transferSyntax;  // the source's, in words
    std::shared_ptr<const DicomSource> source;
};

// Whether a file's first n bytes (132 suffice) look like DICOM: "DICM" after
// the 128-byte preamble, or a preamble-less data set opening with a group
// 0x0002 or 0x0008 element.
bool LooksLikeDicomHead(const unsigned char* head, size_t n);
// The same for a file; false when it cannot be opened.
bool LooksLikeDicom(const std::string& path);

// Reads one image. On failure returns false, leaves image unspecified and sets
// error to one line naming the cause (not DICOM, truncated, colour,
// multi-frame, no pixel data, undecodable, unsupported bit depth).
bool ReadDicom(const std::string& path, DicomImage& image, std::string& error);

// The same from a file held in memory (e.g. a server's instance). name only
// labels the message: error is "name: reason" (just the reason when name is
// empty).
bool ReadDicomMemory(const unsigned char* data, size_t size, const std::string& name,
                     DicomImage& image, std::string& error);

struct DicomDerivation {
    std::string description;  // appended to any existing Derivation Description
    bool newSeries = false;   // also give the instance a new Series Instance UID
    // The UIDs to give the instance (the series one only with newSeries);
    // empty: a fresh UID each. A server that must store the same derived
    // instance however often it repeats a derivation (after a crash, or on
    // two nodes at once) derives them from the source's UIDs instead.
    std::string sopInstanceUid = {};
    std::string seriesInstanceUid = {};
    // A derived series a reader can tell apart, each only when set: its own
    // Series Number and Series Description, and a Source Image Sequence
    // naming the source (SOP Class and Instance) as the source image of an
    // image processing operation.
    std::string seriesNumber = {};
    std::string seriesDescription = {};
    bool referenceSource = false;
};

// The Derivation Description text for the codes used, one per pyramid level:
// "Anti-scatter grid suppressed by quellmark <version>, filtering code 411" or
// "... filtering codes 411,401 on 2 pyramid levels".
std::string DicomDerivationText(const std::vector<int>& codes, size_t levels);

// Writes pixels (image.width x image.height, e.g. the filtered image.pixels)
// as a new instance derived from image.source to path. Values outside the
// stored range are clamped; clampedCount (may be null) receives how many.
// Returns false with a one-line error and no file at path; callers still
// write to a temporary name and rename, so that a reader never sees a
// half-written file.
bool WriteDicom(const std::string& path, const DicomImage& image, const int* pixels,
                const DicomDerivation& derivation, std::string& error,
                size_t* clampedCount = nullptr);

// The same into memory: out receives the whole file (cleared on failure).
bool WriteDicomMemory(std::vector<unsigned char>& out, const DicomImage& image, const int* pixels,
                      const DicomDerivation& derivation, std::string& error,
                      size_t* clampedCount = nullptr);

}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_DICOM_IO_H
