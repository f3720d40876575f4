// Test helpers: DICOM phantoms written with DCMTK (its JPEG, JPEG-LS and RLE
// encoders; JPEG 2000 codestreams made with OpenJPEG and encapsulated here),
// attribute comparison and dciodvfy's verdict. The phantom carries what a
// derived instance must keep: patient and study identity, a private block, a
// nested sequence and the pixel summary values that the writer must bring up
// to date.
//
// GDCM cannot share a process with DCMTK's JPEG-LS codec (both export the
// CharLS entry points, and one library's calls land in the other's copy), so
// the module and its tests use DCMTK alone.
#include "dicom_phantom.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <dcmtk/oflog/oflog.h>

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#ifndef QUELLMARK_DCIODVFY
// Fallback when the build defines no path: the shell then looks the tool up on its search path. A
// definition from the build must be a quoted string, as it is passed to std::string.
#define QUELLMARK_DCIODVFY "dciodvfy"
#endif

namespace quellmark_host {
namespace testing {

// Gives the text used in error messages. The switch has no default, so a compiler that checks
// switches can point out a new enumerator without a name; "?" is returned only for a value outside
// the list.
const char *DicomSyntaxName(DicomSyntax syntax) {
    switch (syntax) {
    case DicomSyntax::ImplicitLittle: return "implicit VR little endian";
    case DicomSyntax::ExplicitLittle: return "explicit VR little endian";
    case DicomSyntax::JpegLossless: return "JPEG lossless";
    case DicomSyntax::JpegLsLossless: return "JPEG-LS lossless";
    case DicomSyntax::Jpeg2000Lossless: return "JPEG 2000 lossless";
    case DicomSyntax::Jpeg2000: return "JPEG 2000";
    case DicomSyntax::Deflated: return "deflated explicit VR little endian";
    case DicomSyntax::JpegBaseline: return "JPEG baseline";
    case DicomSyntax::JpegLsNearLossless: return "JPEG-LS near-lossless";
    case DicomSyntax::Rle: return "RLE";
    }
    return "?";
}

namespace {

// Registers DCMTK's encoders once per process, even when tests call from several threads. Both the
// writer and Load come through here before they touch a file.
void InitEncoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Logging is switched off first, so that DCMTK's own messages do not mix with the test
        // output; failures are reported through return values.
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DJEncoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        DcmRLEEncoderRegistration::registerCodecs();
    });
}

// Maps the phantom's syntax to DCMTK's constant, which is used for encoding as well as for saving.
// A new enumerator needs an entry here, or it is written as explicit little endian.
E_TransferSyntax Xfer(DicomSyntax syntax) {
    switch (syntax) {
    case DicomSyntax::ImplicitLittle: return EXS_LittleEndianImplicit;
    case DicomSyntax::ExplicitLittle: return EXS_LittleEndianExplicit;
    case DicomSyntax::JpegLossless: return EXS_JPEGProcess14SV1;
    case DicomSyntax::JpegLsLossless: return EXS_JPEGLSLossless;
    case DicomSyntax::Jpeg2000Lossless: return EXS_JPEG2000LosslessOnly;
    case DicomSyntax::Jpeg2000: return EXS_JPEG2000;
    case DicomSyntax::Deflated: return EXS_DeflatedLittleEndianExplicit;
    case DicomSyntax::JpegBaseline: return EXS_JPEGProcess1;
    case DicomSyntax::JpegLsNearLossless: return EXS_JPEGLSLossy;
    case DicomSyntax::Rle: return EXS_RLELossless;
    }
    return EXS_LittleEndianExplicit;
}

// Picks the SOP class that fits the modality. Any modality other than CR, MG and OT gets the DX
// class, so a new one needs its own line here.
const char *SopClassFor(const std::string &modality) {
    if (modality == "CR") return "1.2.840.10008.5.1.4.1.1.1";
    if (modality == "MG") return "1.2.840.10008.5.1.4.1.1.1.2";
    if (modality == "OT") return "1.2.840.10008.5.1.4.1.1.7";  // secondary capture
    return "1.2.840.10008.5.1.4.1.1.1.1";                        // DX for presentation
}

// Each call gives a new identifier, so the study, series and instance of one phantom differ. The
// buffer is larger than the 64 characters a UID may have plus the terminator.
std::string NewUid() {
    char uid[100] = {};
    dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
    return uid;
}

// Sets or replaces a text attribute. A backslash separates values, so "L\F" is stored as two.
void PutText(DcmItem &ds, const DcmTagKey &tag, const std::string &value) {
    ds.putAndInsertOFStringArray(tag, OFString(value.c_str(), value.size()));
}

// Writes a 16-bit attribute whose VR follows the pixel sign, SS or US, instead of leaving the
// choice to the dictionary. The dataset owns the new element after insert.
void PutWord(DcmItem &ds, const DcmTagKey &tag, bool isSigned, int value) {
    // remove() hands the old element to the caller, who has to delete it; deleting null does
    // nothing when there was none.
    delete ds.remove(tag);
    DcmElement *e;
    if (isSigned) {
        e = new DcmSignedShort(DcmTag(tag, EVR_SS));
        e->putSint16(static_cast<Sint16>(value));
    } else {
        e = new DcmUnsignedShort(DcmTag(tag, EVR_US));
        e->putUint16(static_cast<Uint16>(value));
    }
    ds.insert(e, true);
}

// ---- JPEG 2000 encoding with OpenJPEG ------------------------------------------

struct OutStream {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

// Writes at the current position, over old bytes or past the end. With 10 bytes held and pos 4,
// writing 3 keeps the size at 10, and writing 8 grows it to 12.
OPJ_SIZE_T OutWrite(void *buffer, OPJ_SIZE_T n, void *user) {
    OutStream *o = static_cast<OutStream *>(user);
    // The room must exist before the copy, and data() is read only afterwards because resize may
    // move the buffer.
    if (o->pos + n > o->bytes.size()) o->bytes.resize(o->pos + n);
    std::memcpy(o->bytes.data() + o->pos, buffer, n);
    o->pos += n;
    return n;
}
// Moves the position relative to where it is; bytes passed over beyond the end become zeros.
// Returning n tells OpenJPEG that the whole skip was done.
OPJ_OFF_T OutSkip(OPJ_OFF_T n, void *user) {
    OutStream *o = static_cast<OutStream *>(user);
    o->pos += static_cast<size_t>(n);
    if (o->pos > o->bytes.size()) o->bytes.resize(o->pos);
    return n;
}
// Moves to an absolute position, so that a later write can replace bytes already stored.
OPJ_BOOL OutSeek(OPJ_OFF_T at, void *user) {
    OutStream *o = static_cast<OutStream *>(user);
    o->pos = static_cast<size_t>(at);
    if (o->pos > o->bytes.size()) o->bytes.resize(o->pos);
    return OPJ_TRUE;
}
// Drops OpenJPEG's messages; a failed encoding shows only in the return values.
void Quiet(const char *, void *) {}

// Encodes one grayscale frame into a bare codestream, losslessly or at a fixed rate. It reads the
// pixel values themselves and not the packed bytes, so highJunk has no effect on it. The content
// of out counts only when the result is true.
bool EncodeJpeg2000(const DicomPhantom &p, bool reversible, std::vector<uint8_t> &out) {
    opj_image_cmptparm_t component;
    // Fields not set below, such as the component's offsets, must be zero.
    std::memset(&component, 0, sizeof component);
    component.dx = component.dy = 1;
    component.w = static_cast<OPJ_UINT32>(p.width);
    component.h = static_cast<OPJ_UINT32>(p.height);
    // The coded precision is the stored depth, not the allocated one: a 12-bit phantom in 16-bit
    // words is coded with 12 bits.
    component.prec = static_cast<OPJ_UINT32>(p.bitsStored);
    component.sgnd = p.isSigned ? 1 : 0;
    opj_image_t *image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
    if (!image) return false;
    // opj_image_create leaves the image's extent at zero; without these two lines the encoder
    // would see an empty area.
    image->x1 = component.w;
    image->y1 = component.h;
    for (size_t i = 0; i < p.pixels.size(); ++i) image->comps[0].data[i] = p.pixels[i];
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    // Makes the encoder follow the rate list set next.
    parameters.cp_disto_alloc = 1;
    // Rate 0 means no truncation, which a lossless result needs; 8 asks for an eighth of the raw
    // size. A 100x100 phantom of 12 bits is 15000 bytes raw, so about 1875 remain.
    parameters.tcp_rates[0] = reversible ? 0.0f : 8.0f;
    // Chooses the wavelet: the reversible one restores integers exactly, the irreversible one does
    // not, whatever the rate.
    parameters.irreversible = reversible ? 0 : 1;
    // Three resolutions mean two halvings, for example 64, 32 and 16 pixels.
    parameters.numresolution = 3;
    // J2K is the codestream without the JP2 file wrapper, which is the form DICOM encapsulates.
    opj_codec_t *codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_set_error_handler(codec, Quiet, nullptr);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_info_handler(codec, Quiet, nullptr);
    OutStream o;
    opj_stream_t *stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    // No free function is given because the buffer is a local variable that OpenJPEG must not
    // release.
    opj_stream_set_user_data(stream, &o, nullptr);
    opj_stream_set_write_function(stream, OutWrite);
    opj_stream_set_skip_function(stream, OutSkip);
    opj_stream_set_seek_function(stream, OutSeek);
    // The steps must run in this order, and the first failure stops the chain. The clean-up below
    // runs either way.
    const bool ok = opj_setup_encoder(codec, &parameters, image) &&
                    opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    out = std::move(o.bytes);
    // DICOM fragments have an even length, so 5001 bytes become 5002.
    if (out.size() % 2) out.push_back(0);
    return ok;
}

// Removes the padding that DICOM adds to reach an even length: a null for UIDs, a space for other
// text. Spaces inside the value stay.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

bool Load(const std::string &path, DcmFileFormat &file) {
    InitEncoders();
    return file.loadFile(path.c_str()).good();
}

// Formats a tag as in "(0028,0010)", 11 characters. Fixed width and upper-case hex make text order
// equal to tag order, and callers' ignore lists must use the same form.
std::string TagName(const DcmTag &t) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", t.getGTag(), t.getETag());
    return text;
}

}  // namespace

// Builds a noise-free image, the same for the same arguments. The grid term depends on the column
// alone, so its lines are vertical.
std::vector<int> GridPhantomPixels(size_t width, size_t height, double period, int low,
                                   int high) {
    const double pi = 3.14159265358979323846;
    std::vector<int> px(width * height);
    const double cx = 0.5 * static_cast<double>(width), cy = 0.5 * static_cast<double>(height);
    for (size_t r = 0; r < height; ++r) {
        for (size_t c = 0; c < width; ++c) {
            // Coordinates run from -1 at the first column or row to just under 1 at the last: for
            // a width of 100, column 50 gives 0 and column 99 gives 0.98.
            const double x = (static_cast<double>(c) - cx) / cx;
            const double y = (static_cast<double>(r) - cy) / cy;
            // Soft body, a brighter block with sharp edges, a slow gradient.
            double v = 0.55 + 0.25 * std::exp(-2.0 * (x * x + 0.6 * y * y)) + 0.1 * y;
            // The block spans x from 0.15 to 0.45, which is columns 58 to 72 for a width of 100.
            if (std::fabs(x - 0.3) < 0.15 && std::fabs(y + 0.2) < 0.25) v += 0.12;
            // The grid absorbs a fraction that varies across each period.
            const double grid = 1.0 - 0.08 * (1.0 + std::cos(2.0 * pi * c / period));
            // The factor runs from 0.84 to 1. With a period of 4, columns 0 to 3 get 0.84, 0.92, 1
            // and 0.92.
            v *= grid;
            // Maps 0..1 onto low..high after clamping, so no pixel leaves that range: with 100 and
            // 1100, a v of 0.5 becomes 600.
            const double value = low + (high - low) * std::min(std::max(v, 0.0), 1.0);
            px[r * width + c] = static_cast<int>(std::lround(value));
        }
    }
    return px;
}

// Packs the pixels into bytes, fills the dataset, attaches the pixel data, compresses it if the
// syntax asks for that, and saves. On failure it returns false with the reason in error.
bool WriteDicomPhantom(const std::string &path, const DicomPhantom &p, std::string &error) {
    InitEncoders();
    const size_t count = p.width * p.height;
    // The phantom holds one value per position; further frames and colour samples are copies of
    // it, so they do not enter this count.
    if (p.pixels.size() != count) {
        error = "pixel count does not match the size";
        return false;
    }
    // Sample size follows the allocated bits: 8 gives one byte, 16 gives two, 32 gives four.
    const size_t bytesPerSample = p.bitsAllocated > 16 ? 4 : p.bitsAllocated > 8 ? 2 : 1;
    const size_t samples = count * static_cast<size_t>(p.samplesPerPixel) *
                           static_cast<size_t>(p.frames);
    std::vector<uint8_t> data(samples * bytesPerSample);
    // A shift by 32 is undefined for a 32-bit word, so full depth is handled apart. For 12 bits
    // the mask is 0xFFF.
    const uint32_t mask = p.bitsStored >= 32 ? 0xffffffffu : (1u << p.bitsStored) - 1u;
    for (size_t f = 0; f < static_cast<size_t>(p.frames); ++f) {
        for (size_t i = 0; i < count; ++i) {
            for (size_t s = 0; s < static_cast<size_t>(p.samplesPerPixel); ++s) {
                // Samples of one pixel lie side by side, as Planar Configuration 0 declares below.
                // With 100 pixels per frame and 3 samples, sample 1 of pixel 2 in frame 1 is at
                // 307.
                const size_t at = (f * count + i) * static_cast<size_t>(p.samplesPerPixel) + s;
                // Masking keeps the two's complement pattern within the stored bits: -5 in 12 bits
                // becomes 0xFFB.
                uint32_t word = static_cast<uint32_t>(p.pixels[i]) & mask;
                // Added after the mask, to fill the unused bits above Bits Stored and show whether
                // a reader ignores them. A bit set lower down would change the pixel itself.
                word |= p.highJunk;
                // Lowest byte first, whatever the byte order of the host.
                for (size_t b = 0; b < bytesPerSample; ++b)
                    data[bytesPerSample * at + b] = static_cast<uint8_t>(word >> (8 * b));
            }
        }
    }

    DcmFileFormat file;
    DcmDataset &ds = *file.getDataset();
    PutText(ds, DCM_ImageType, "ORIGINAL\\PRIMARY");
    PutText(ds, DCM_SOPClassUID, SopClassFor(p.modality));
    PutText(ds, DCM_SOPInstanceUID, NewUid());
    PutText(ds, DCM_StudyDate, "20240102");
    PutText(ds, DCM_StudyTime, "101500");
    PutText(ds, DCM_AccessionNumber, "ACC0001");
    PutText(ds, DCM_Modality, p.modality);
    PutText(ds, DCM_Manufacturer, "Phantom Works");
    PutText(ds, DCM_ReferringPhysicianName, "Referrer^Rita");
    PutText(ds, DCM_PatientName, "Phantom^Grid");
    PutText(ds, DCM_PatientID, "QM0001");
    PutText(ds, DCM_PatientBirthDate, "19700101");
    PutText(ds, DCM_PatientSex, "O");
    PutText(ds, DCM_BodyPartExamined, "CHEST");
    PutText(ds, DCM_StudyInstanceUID, NewUid());
    PutText(ds, DCM_SeriesInstanceUID, NewUid());
    PutText(ds, DCM_StudyID, "STUDY1");
    PutText(ds, DCM_SeriesNumber, "7");
    PutText(ds, DCM_InstanceNumber, "1");
    PutText(ds, DCM_PatientOrientation, "L\\F");
    PutText(ds, DCM_PixelSpacing, "0.148\\0.148");
    PutText(ds, DCM_ImagerPixelSpacing, "0.148\\0.148");
    // The range the stored bits can hold: for 12 bits, -2048..2047 signed or 0..4095 unsigned. The
    // 64-bit type leaves room for a depth of 32.
    const long long lo = p.isSigned ? -(1LL << (p.bitsStored - 1)) : 0;
    const long long hi = p.isSigned ? (1LL << (p.bitsStored - 1)) - 1 : (1LL << p.bitsStored) - 1;
    // The window covers the whole range: 12 unsigned bits give centre 2047, rounded down from
    // 2047.5, and width 4096.
    PutText(ds, DCM_WindowCenter, std::to_string((lo + hi) / 2));
    PutText(ds, DCM_WindowWidth, std::to_string(hi - lo + 1));
    ds.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(p.samplesPerPixel));
    PutText(ds, DCM_PhotometricInterpretation,
            p.samplesPerPixel == 3 ? "RGB" : p.monochrome1 ? "MONOCHROME1" : "MONOCHROME2");
    if (p.samplesPerPixel == 3) ds.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    if (p.frames > 1) PutText(ds, DCM_NumberOfFrames, std::to_string(p.frames));
    // Rows and Columns are 16-bit attributes, so neither side may exceed 65535.
    ds.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(p.height));
    ds.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(p.width));
    ds.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(p.bitsAllocated));
    ds.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(p.bitsStored));
    ds.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(p.bitsStored - 1));
    ds.putAndInsertUint16(DCM_PixelRepresentation, p.isSigned ? 1 : 0);
    // A phantom of size zero passes the count check with no pixels, and minmax_element would then
    // return the end iterator, which must not be read.
    if (!p.pixels.empty()) {
        auto mm = std::minmax_element(p.pixels.begin(), p.pixels.end());
        PutWord(ds, DCM_SmallestImagePixelValue, p.isSigned, *mm.first);
        PutWord(ds, DCM_LargestImagePixelValue, p.isSigned, *mm.second);
    }
    if (p.modality == "DX") {
        // The rest of what the DX image IOD requires, so that dciodvfy's
        // verdict on a derived instance is not lost among missing attributes.
        const bool lossy = p.syntax == DicomSyntax::Jpeg2000;
        PutText(ds, DCM_PresentationIntentType, "FOR PRESENTATION");
        PutText(ds, DCM_DetectorType, "DIRECT");
        PutText(ds, DCM_Laterality, "U");
        PutText(ds, DCM_BurnedInAnnotation, "NO");
        PutText(ds, DCM_PixelIntensityRelationship, "LIN");
        // This attribute is signed by definition, hence true here whatever the sign of the pixels.
        PutWord(ds, DCM_PixelIntensityRelationshipSign, true, 1);
        PutText(ds, DCM_RescaleIntercept, "0");
        PutText(ds, DCM_RescaleSlope, "1");
        PutText(ds, DCM_RescaleType, "US");
        PutText(ds, DCM_LossyImageCompression, lossy ? "01" : "00");
        // The shape has to agree with the photometric interpretation: INVERSE goes with
        // MONOCHROME1.
        PutText(ds, DCM_PresentationLUTShape, p.monochrome1 ? "INVERSE" : "IDENTITY");
        ds.insertEmptyElement(DCM_AcquisitionContextSequence);
    }
    // A private block the writer knows nothing of.
    {
        // The creator element at 0010 reserves 1000 to 10FF of this group, so the value at 1001
        // belongs to it and the two must be kept together.
        DcmLongString *creator = new DcmLongString(DcmTag(0x0009, 0x0010, EVR_LO));
        creator->putString("QUELLMARK PHANTOM");
        ds.insert(creator, true);
        DcmLongString *value = new DcmLongString(DcmTag(0x0009, 0x1001, EVR_LO));
        value->putString("private value kept");
        ds.insert(value, true);
    }
    // A nested sequence: Anatomic Region Sequence with one coded item.
    DcmItem *item = nullptr;
    // Creates the sequence and its first item when absent. The item belongs to the dataset and is
    // not deleted here.
    if (ds.findOrCreateSequenceItem(DCM_AnatomicRegionSequence, item, 0).good() && item) {
        PutText(*item, DCM_CodeValue, "51185008");
        PutText(*item, DCM_CodingSchemeDesignator, "SCT");
        PutText(*item, DCM_CodeMeaning, "Thorax");
    }

    const E_TransferSyntax xfer = Xfer(p.syntax);
    // Without pixel data the image attributes above stay in place, which gives an instance that
    // describes pixels it does not contain.
    if (p.withPixelData) {
        DcmPixelData *pixelData = new DcmPixelData(DcmTag(DCM_PixelData, bytesPerSample > 1 ? EVR_OW : EVR_OB));
        if (bytesPerSample == 1) {
            pixelData->putUint8Array(data.data(), static_cast<unsigned long>(data.size()));
        } else {
            // Handed over as 16-bit words so that DCMTK can handle the byte order. A 32-bit sample
            // becomes two words, the low one first: 0x00012345 gives 0x2345, then 0x0001.
            std::vector<Uint16> words(data.size() / 2);
            for (size_t i = 0; i < words.size(); ++i)
                words[i] = static_cast<Uint16>(data[2 * i] | (data[2 * i + 1] << 8));
            pixelData->putUint16Array(words.data(), static_cast<unsigned long>(words.size()));
        }
        // The dataset takes ownership here, while the pointer stays usable below. Insertion must
        // come before chooseRepresentation, which works on the elements the dataset holds.
        ds.insert(pixelData, true);

        if (p.syntax == DicomSyntax::Jpeg2000 || p.syntax == DicomSyntax::Jpeg2000Lossless) {
            std::vector<uint8_t> codestream;
            if (!EncodeJpeg2000(p, p.syntax == DicomSyntax::Jpeg2000Lossless, codestream)) {
                error = "OpenJPEG cannot encode the phantom";
                return false;
            }
            DcmPixelSequence *sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
            sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));  // empty offset table
            DcmOffsetList offsets;
            // A fragment size of 0 keeps the frame in one fragment. The collected offsets are not
            // written back, so the offset table stays empty.
            sequence->storeCompressedFrame(offsets, codestream.data(),
                                           static_cast<Uint32>(codestream.size()), 0);
            // Replaces the uncompressed words by the encapsulated sequence, which the element then
            // owns. Saving with the same syntax needs no encoder.
            pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
        } else if (p.syntax == DicomSyntax::JpegLossless || p.syntax == DicomSyntax::JpegBaseline ||
                   p.syntax == DicomSyntax::JpegLsLossless ||
                   p.syntax == DicomSyntax::JpegLsNearLossless || p.syntax == DicomSyntax::Rle) {
            // Predictor 1 is the one this JPEG process prescribes, and a point transform of 0
            // drops no low bits.
            DJ_RPLossless lossless(1, 0);
            DJ_RPLossy lossy(85);
            // The first number is the largest error allowed per sample: with 3, a pixel of 100 may
            // come back as 97 to 103.
            DJLSRepresentationParameter lsLossless(0, OFTrue), lsNear(3, OFFalse);
            DcmRLERepresentationParameter rle;
            // RLE is the default, and the lines below replace it for the other syntaxes. All the
            // parameter objects live in this block, so the pointer is valid during the call.
            const DcmRepresentationParameter *parameter = &rle;
            if (p.syntax == DicomSyntax::JpegLossless) parameter = &lossless;
            if (p.syntax == DicomSyntax::JpegBaseline) parameter = &lossy;
            if (p.syntax == DicomSyntax::JpegLsLossless) parameter = &lsLossless;
            if (p.syntax == DicomSyntax::JpegLsNearLossless) parameter = &lsNear;
            const OFCondition changed = ds.chooseRepresentation(xfer, parameter);
            // Both are tested, because the dataset must also be writable in the new syntax before
            // it is saved.
            if (changed.bad() || !ds.canWriteXfer(xfer)) {
                error = std::string("DCMTK cannot encode ") + DicomSyntaxName(p.syntax) + " (" +
                        changed.text() + ")";
                return false;
            }
        }
    }
    // The three uncompressed and deflated syntaxes reach this point without a change of
    // representation; saveFile does their encoding.
    const OFCondition saved = file.saveFile(path.c_str(), xfer);
    if (saved.bad()) {
        error = "DCMTK could not write " + path + " (" + saved.text() + ")";
        return false;
    }
    return true;
}

// Reads three identifiers from the file meta header (group 0002). On an unreadable file, ok is not
// set and error says why.
DicomDump ReadMetaHeader(const std::string &path) {
    DicomDump dump;
    DcmFileFormat file;
    if (!Load(path, file)) {
        dump.error = "DCMTK cannot read " + path;
        return dump;
    }
    DcmMetaInfo &meta = *file.getMetaInfo();
    auto text = [&meta](const DcmTagKey &tag) {
        // A missing attribute gives an empty string and does not clear ok, so callers have to
        // check the text itself.
        OFString v;
        return meta.findAndGetOFStringArray(tag, v).good() ? Trimmed(v.c_str()) : std::string();
    };
    dump.transferSyntax = text(DCM_TransferSyntaxUID);
    dump.mediaStorageSopClass = text(DCM_MediaStorageSOPClassUID);
    dump.mediaStorageSopInstance = text(DCM_MediaStorageSOPInstanceUID);
    dump.ok = true;
    return dump;
}

// Returns a top-level attribute as text, several values joined by backslashes. An unreadable file,
// a missing attribute and an empty one all give an empty string, so a test that expects emptiness
// cannot tell them apart.
std::string DicomValue(const std::string &path, unsigned group, unsigned element) {
    DcmFileFormat file;
    if (!Load(path, file)) return std::string();
    OFString v;
    const DcmTagKey tag(static_cast<Uint16>(group), static_cast<Uint16>(element));
    if (file.getDataset()->findAndGetOFStringArray(tag, v).bad()) return std::string();
    return Trimmed(std::string(v.c_str(), v.length()));
}

// Compares the top-level attributes of two files and returns the tags that differ, in tag order;
// an empty result means no difference outside the ignored tags.
std::vector<std::string> DifferingAttributes(const std::string &a, const std::string &b,
                                             const std::set<std::string> &ignore) {
    std::vector<std::string> differ;
    DcmFileFormat fa, fb;
    // A load failure must not look like equality, so it yields an entry of its own.
    if (!Load(a, fa) || !Load(b, fb)) return {"(unreadable)"};
    // The maps hold pointers into the two loaded files and own nothing.
    std::map<std::string, DcmElement *> left, right;
    DcmDataset &da = *fa.getDataset(), &db = *fb.getDataset();
    for (unsigned long i = 0; i < da.card(); ++i) left[TagName(da.getElement(i)->getTag())] = da.getElement(i);
    for (unsigned long i = 0; i < db.card(); ++i) right[TagName(db.getElement(i)->getTag())] = db.getElement(i);
    std::set<std::string> all;
    for (auto &kv : left) all.insert(kv.first);
    for (auto &kv : right) all.insert(kv.first);
    for (const std::string &t : all) {
        // rfind at position 0 tests the start of the text: file meta attributes are left out,
        // since they describe the encoding and not the image.
        if (t.rfind("(0002,", 0) == 0 || ignore.count(t)) continue;
        auto l = left.find(t), r = right.find(t);
        // An attribute present in one file only counts as a difference, even when its value is
        // empty.
        if (l == left.end() || r == right.end()) {
            differ.push_back(t);
            continue;
        }
        // The values as text (sequences item by item): a VR given from the
        // dictionary to an implicit source's element is not a change.
        DcmElement *x = l->second, *y = r->second;
        bool same;
        // Sequences have no plain text value, so they are compared in depth; a sequence against
        // any other kind is a difference.
        if (x->ident() == EVR_SQ || y->ident() == EVR_SQ) {
            same = x->ident() == y->ident() && x->compare(*y) == 0;
        } else {
            OFString vx, vy;
            x->getOFStringArray(vx);
            y->getOFStringArray(vy);
            same = vx == vy;
        }
        if (!same) differ.push_back(t);
    }
    return differ;
}

// Runs the validator and collects its error lines. False means that no verdict was obtained, true
// with an empty list that no error was reported, so callers must check both.
bool DciodvfyErrors(const std::string &path, std::vector<std::string> &errors) {
    errors.clear();
    // The validator's messages may come on stderr, which the pipe does not carry unless it is
    // merged into stdout.
    const std::string command = std::string(QUELLMARK_DCIODVFY) + " '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Closed only after reading to the end, since the tool could otherwise block on a full pipe.
    const int status = pclose(pipe);
    // popen starts a shell, which succeeds even without the tool; a missing tool then shows only
    // in the shell's message.
    if (status == -1 || out.find("not found") != std::string::npos) return false;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The last line may lack a newline and is taken up to the end of the text.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        // Only lines that begin with "Error" are kept; warnings and the rest of the report are
        // dropped.
        if (line.rfind("Error", 0) == 0) errors.push_back(line);
        start = end + 1;
    }
    return true;
}

}  // namespace testing
}  // namespace quellmark_host
