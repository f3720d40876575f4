// Test helpers: DICOM files written with DCMTK, JPEG 2000 codestreams with
// OpenJPEG (phantoms of chosen pixel
// format and transfer syntax, with patient, study, private and sequence
// attributes a derived instance must keep), and reading them back for
// comparison. Shared by the DICOM module's tests and the tool's DICOM tests.
#ifndef QUELLMARK_HOST_TESTS_DICOM_PHANTOM_H
#define QUELLMARK_HOST_TESTS_DICOM_PHANTOM_H

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace quellmark_host {
namespace testing {

// A fresh folder under the system's temporary directory, removed with its
// contents at the end of the test. Throws when it cannot be made, so a test
// never falls back to a shared folder that it would then delete.
class ScratchDir {
public:
    ScratchDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (unsigned n = 0;; ++n) {
            path_ =
                base / ("quellmark_dicom_" + std::to_string(::getpid()) + "_" + std::to_string(n));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }
    // Names of the files in the folder.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::filesystem::path path_;
};

enum class DicomSyntax {
    ImplicitLittle,
    ExplicitLittle,
    JpegLossless,  // process 14, selection value 1
    JpegLsLossless,
    Jpeg2000Lossless,
    Jpeg2000,      // irreversible
    Deflated,      // explicit VR little endian, deflated
    JpegBaseline,  // 8 bits, lossy
    JpegLsNearLossless,
    Rle,
};

const char* DicomSyntaxName(DicomSyntax syntax);
// Names the syntax in test listings.
inline void PrintTo(DicomSyntax syntax, std::ostream* os) { *os << DicomSyntaxName(syntax); }

struct DicomPhantom {
    size_t width = 0;
    size_t height = 0;
    std::vector<int> pixels;  // stored values, row-major (repeated per frame/sample)
    int bitsAllocated = 16;
    int bitsStored = 12;
    bool isSigned = false;
    bool monochrome1 = false;
    DicomSyntax syntax = DicomSyntax::ExplicitLittle;
    std::string modality = "DX";
    int samplesPerPixel = 1;  // 3 writes an RGB image
    int frames = 1;
    bool withPixelData = true;
    // Extra bits set above High Bit in every stored word (uncompressed only),
    // as overlay planes or junk would leave them.
    unsigned highJunk = 0;
};

// Writes the phantom; false with a message when the toolkit refuses.
bool WriteDicomPhantom(const std::string& path, const DicomPhantom& phantom, std::string& error);

// A phantom with a smooth background, edges and a multiplicative grid of
// period `period` pixels (vertical lines), scaled into the stored range.
std::vector<int> GridPhantomPixels(size_t width, size_t height, double period, int low, int high);

struct DicomDump {
    bool ok = false;
    std::string error;
    std::string transferSyntax;           // from the file meta header
    std::string mediaStorageSopClass;     // (0002,0002)
    std::string mediaStorageSopInstance;  // (0002,0003)
};

// Reads the file meta header of a DICOM file.
DicomDump ReadMetaHeader(const std::string& path);

// The trimmed text value of a top-level attribute, "" when absent.
std::string DicomValue(const std::string& path, unsigned group, unsigned element);

// Lists the top-level attributes (gggg,eeee) of a whose values differ from
// b's, or that only one of them has; sequences are compared item by item.
// Group 0x0002 and the tags in `ignore` are skipped.
std::vector<std::string> DifferingAttributes(const std::string& a, const std::string& b,
                                             const std::set<std::string>& ignore);

// Hand-edited files, one per way a file has been seen to reach a fault in a
// DICOM toolkit: codestream headers that disagree with the data set, header
// values codecs assert on, sequences without delimiters, meta groups in the
// wrong encoding. Each must give a one-line refusal containing `refusal`, or,
// where refusal is empty, read back as the phantom's pixels (`pixels`); none
// may end in a signal or leave a file.
struct HostileCase {
    std::string file;         // name inside the folder
    std::string refusal;      // part of the expected error; "" = reads correctly
    std::vector<int> pixels;  // the expected pixels when it reads
};

// Writes the hostile files into dir; false with a message when a phantom
// cannot be made or an edit finds nothing to edit.
bool WriteHostileDicomFiles(const std::string& dir, std::vector<HostileCase>& cases,
                            std::string& error);

// The "Error" lines dciodvfy reports on a file; false when it cannot run.
bool DciodvfyErrors(const std::string& path, std::vector<std::string>& errors);

// The "Error" lines dciodvfy reports on a derived file that it does not
// report on its source (a source's own faults are not the writer's); false
// when dciodvfy cannot run.
bool NewDciodvfyErrors(const std::string& source, const std::string& derived,
                       std::vector<std::string>& added);

}  // namespace testing
}  // namespace quellmark_host

#endif  // QUELLMARK_HOST_TESTS_DICOM_PHANTOM_H
