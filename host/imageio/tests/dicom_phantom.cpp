// Test helpers: DICOM phantoms written with DCMTK (its lossless JPEG, JPEG-LS
// and RLE encoders; JPEG 2000 codestreams made with OpenJPEG and JPEG
// baseline ones with libjpeg, encapsulated here),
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
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <dcmtk/oflog/oflog.h>

#include <openjpeg.h>

#include <jpeglib.h>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#ifndef QUELLMARK_DCIODVFY
// The bare name is looked up on the PATH by the shell that DciodvfyErrors starts; a build may
// define the macro as a full path instead.
#define QUELLMARK_DCIODVFY "dciodvfy"
#endif

namespace quellmark_host {
namespace testing {

// Names the syntax for WriteDicomPhantom's error texts. The switch has no default label, so a
// compiler that warns on unhandled enumerators can point here when one is added; a value outside
// the enumeration gives "?".
const char* DicomSyntaxName(DicomSyntax syntax) {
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

// DCMTK keeps its codecs and its log settings process-wide, so this runs once however many
// phantoms are written or read. It has to come before chooseRepresentation, which finds its
// encoder among the registered ones. The log is switched off for the whole process, not just for
// this code.
void InitEncoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DJEncoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        DcmRLEEncoderRegistration::registerCodecs();
    });
}

// Gives the transfer syntax that WriteDicomPhantom encodes to and saves with. JpegLossless becomes
// process 14 with selection value 1, so the predictor passed to the encoder there has to be 1 as
// well.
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

// Any modality other than CR, MG or OT gets the DX class, while the extra DX attributes are
// written only when the modality is exactly "DX".
const char* SopClassFor(const std::string& modality) {
    if (modality == "CR") return "1.2.840.10008.5.1.4.1.1.1";
    if (modality == "MG") return "1.2.840.10008.5.1.4.1.1.1.2";
    if (modality == "OT") return "1.2.840.10008.5.1.4.1.1.7";  // secondary capture
    return "1.2.840.10008.5.1.4.1.1.1.1";                      // DX for presentation
}

// A UID has at most 64 characters, so the buffer has room to spare. Each call gives a new one, so
// two phantoms written from the same settings still differ in their instance, study and series
// UIDs.
std::string NewUid() {
    char uid[100] = {};
    dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
    return uid;
}

// A backslash in the value separates values: "0.148\\0.148" in the source is stored as the two
// values 0.148 and 0.148.
void PutText(DcmItem& ds, const DcmTagKey& tag, const std::string& value) {
    ds.putAndInsertOFStringArray(tag, OFString(value.c_str(), value.size()));
}

// For attributes whose VR may be US or SS depending on the pixel representation. The element is
// built with the VR spelt out, so the choice follows isSigned and not the dictionary.
void PutWord(DcmItem& ds, const DcmTagKey& tag, bool isSigned, int value) {
    // remove() hands the old element to the caller, or null if there is none, and deleting null
    // does nothing.
    delete ds.remove(tag);
    DcmElement* e;
    if (isSigned) {
        e = new DcmSignedShort(DcmTag(tag, EVR_SS));
        e->putSint16(static_cast<Sint16>(value));
    } else {
        e = new DcmUnsignedShort(DcmTag(tag, EVR_US));
        e->putUint16(static_cast<Uint16>(value));
    }
    // The data set owns the element from here on.
    ds.insert(e, true);
}

// ---- JPEG 2000 encoding with OpenJPEG ------------------------------------------

struct OutStream {
    // Memory target for OpenJPEG's output stream. pos may lie before the end of bytes, because the
    // encoder can seek back to fill in a field it wrote earlier; after each callback pos is at
    // most bytes.size().
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

// Overwrites what is already there and grows the vector only by what is lacking: with 100 bytes
// held, pos at 90 and 20 to write, it grows to 110 and the last 10 old bytes are replaced.
OPJ_SIZE_T OutWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    OutStream* o = static_cast<OutStream*>(user);
    if (o->pos + n > o->bytes.size()) o->bytes.resize(o->pos + n);
    std::memcpy(o->bytes.data() + o->pos, buffer, n);
    o->pos += n;
    return n;
}
// Skipping past the end fills the gap with zeros, so a later write never starts outside the
// vector.
OPJ_OFF_T OutSkip(OPJ_OFF_T n, void* user) {
    OutStream* o = static_cast<OutStream*>(user);
    o->pos += static_cast<size_t>(n);
    if (o->pos > o->bytes.size()) o->bytes.resize(o->pos);
    return n;
}
// Seeking back keeps the bytes behind the new position; cutting them off would lose the codestream
// written so far.
OPJ_BOOL OutSeek(OPJ_OFF_T at, void* user) {
    OutStream* o = static_cast<OutStream*>(user);
    o->pos = static_cast<size_t>(at);
    if (o->pos > o->bytes.size()) o->bytes.resize(o->pos);
    return OPJ_TRUE;
}
// Stands in for OpenJPEG's message callbacks so that nothing is printed; failure shows in the
// return values alone.
void Quiet(const char*, void*) {}

// Encodes p.pixels as one grey component, reversibly or at a lossy rate, into a raw codestream
// that WriteDicomPhantom then encapsulates. It reads the pixel values themselves, so highJunk does
// not reach the codestream. When it returns false, out may hold a partial stream.
bool EncodeJpeg2000(const DicomPhantom& p, bool reversible, std::vector<uint8_t>& out) {
    opj_image_cmptparm_t component;
    std::memset(&component, 0, sizeof component);
    component.dx = component.dy = 1;
    component.w = static_cast<OPJ_UINT32>(p.width);
    component.h = static_cast<OPJ_UINT32>(p.height);
    // The precision is that of the stored bits, not of the allocated ones: a phantom of 12 bits in
    // 16 gives a 12-bit codestream.
    component.prec = static_cast<OPJ_UINT32>(p.bitsStored);
    component.sgnd = p.isSigned ? 1 : 0;
    opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
    if (!image) return false;
    // opj_image_create sizes the component but leaves the image's own extent at zero, and the
    // encoder works from that extent.
    image->x1 = component.w;
    image->y1 = component.h;
    // The component holds width x height samples, so p.pixels must have exactly that many;
    // WriteDicomPhantom checks this before calling.
    for (size_t i = 0; i < p.pixels.size(); ++i) image->comps[0].data[i] = p.pixels[i];
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // With allocation by rate, 0 means no loss and 8 asks for about an eighth of the raw size. The
    // rate and the irreversible flag have to agree: the irreversible wavelet would change values
    // even with no rate limit.
    parameters.tcp_rates[0] = reversible ? 0.0f : 8.0f;
    parameters.irreversible = reversible ? 0 : 1;
    // Three resolutions are two halvings: 64 x 48 goes to 32 x 24 and 16 x 12.
    parameters.numresolution = 3;
    // The bare codestream and not the JP2 file format, since DICOM encapsulates codestreams
    // without the JP2 boxes.
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_set_error_handler(codec, Quiet, nullptr);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_info_handler(codec, Quiet, nullptr);
    OutStream o;
    // OPJ_FALSE makes this an output stream.
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    // The stream keeps a pointer to o, so o has to outlive it. No free function is given, because
    // o lives on this stack frame.
    opj_stream_set_user_data(stream, &o, nullptr);
    opj_stream_set_write_function(stream, OutWrite);
    opj_stream_set_skip_function(stream, OutSkip);
    opj_stream_set_seek_function(stream, OutSeek);
    // The steps depend on each other in this order, and the chain stops at the first that fails.
    // The clean-up below runs either way, so a failure leaks nothing.
    const bool ok = opj_setup_encoder(codec, &parameters, image) &&
                    opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    // Moved out only after the stream that points at o has been destroyed.
    out = std::move(o.bytes);
    // A DICOM fragment must have an even length; the zero goes after the end-of-codestream marker,
    // where a decoder no longer reads.
    if (out.size() % 2) out.push_back(0);
    return ok;
}

// JPEG baseline with libjpeg: DCMTK's lossy encoder renders the image
// through its display pipeline first, which moves the stored values.
bool EncodeJpegBaseline(const DicomPhantom& p, std::vector<uint8_t>& out) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // Starting from a null pointer, jpeg_mem_dest allocates the buffer itself and enlarges it as
    // needed. The caller then owns it, hence the free() below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that has to be set first.
    jpeg_set_defaults(&cinfo);
    // TRUE holds the quantisation steps to 8 bits, which baseline JPEG demands. Quality 90 is
    // lossy, so decoded values come close to p.pixels without having to equal them.
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(p.width);
    for (size_t r = 0; r < p.height; ++r) {
        // Only the low byte of each pixel is kept; WriteDicomPhantom calls this for 8 allocated
        // bits alone, so nothing above it is lost there.
        for (size_t c = 0; c < p.width; ++c)
            row[c] = static_cast<JSAMPLE>(p.pixels[r * p.width + c] & 0xff);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    // Finishing flushes the last bytes and sets buffer and size to their final values, so the copy
    // has to come after it.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(buffer, buffer + size);
    std::free(buffer);
    // Padded to an even length like the JPEG 2000 stream, after the end-of-image marker.
    if (out.size() % 2) out.push_back(0);
    return !out.empty();
}

// Takes off the padding that brings DICOM values to an even length: a NUL after a UID, a space
// after other text. Leading spaces stay.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// InitEncoders is called here too, so that reading a file before any phantom has been written also
// runs with the log off.
bool Load(const std::string& path, DcmFileFormat& file) {
    InitEncoders();
    return file.loadFile(path.c_str()).good();
}

// The form is "(0028,0010)": 11 characters and the terminator fit in 16. Fixed width and
// upper-case hex make the names sort in tag order, and entries in the ignore set of
// DifferingAttributes have to be written the same way.
std::string TagName(const DcmTag& t) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", t.getGTag(), t.getETag());
    return text;
}

}  // namespace

// Builds a synthetic radiograph with a stationary grid whose lines run down the columns, period
// columns apart. With width 64, height 48, period 2.5, low 10 and high 4086, the centre pixel
// (column 32, row 24) has body value 0.80 and grid factor 0.895, so v is 0.716 and the pixel 2929.
std::vector<int> GridPhantomPixels(size_t width, size_t height, double period, int low, int high) {
    const double pi = 3.14159265358979323846;
    std::vector<int> px(width * height);
    const double cx = 0.5 * static_cast<double>(width), cy = 0.5 * static_cast<double>(height);
    for (size_t r = 0; r < height; ++r) {
        for (size_t c = 0; c < width; ++c) {
            // x and y run from -1 up to just under 1 whatever the size, so the anatomy scales with
            // the image while the grid period stays in pixels.
            const double x = (static_cast<double>(c) - cx) / cx;
            const double y = (static_cast<double>(r) - cy) / cy;
            // Soft body, a brighter block with sharp edges, a slow gradient.
            double v = 0.55 + 0.25 * std::exp(-2.0 * (x * x + 0.6 * y * y)) + 0.1 * y;
            // The block covers x from 0.15 to 0.45 and y from -0.45 to 0.05; at a width of 64
            // those are columns 37 to 46.
            if (std::fabs(x - 0.3) < 0.15 && std::fabs(y + 0.2) < 0.25) v += 0.12;
            // The grid absorbs a fraction that varies across each period.
            const double grid = 1.0 - 0.08 * (1.0 + std::cos(2.0 * pi * c / period));
            // The grid factor lies between 0.84 and 1, and it multiplies rather than adds, so the
            // ripple is stronger where the image is bright.
            v *= grid;
            // Clamping v keeps the result within low and high, as long as low is not above high.
            const double value = low + (high - low) * std::min(std::max(v, 0.0), 1.0);
            px[r * width + c] = static_cast<int>(std::lround(value));
        }
    }
    return px;
}

// Builds the data set with native pixels first and compresses it afterwards if the syntax asks for
// that. p.pixels holds one value per position of one frame; in native data it is repeated for each
// sample and each frame. A false return comes with a text in error, which stays untouched on
// success.
bool WriteDicomPhantom(const std::string& path, const DicomPhantom& p, std::string& error) {
    InitEncoders();
    const size_t count = p.width * p.height;
    if (p.pixels.size() != count) {
        error = "pixel count does not match the size";
        return false;
    }
    // The sample size follows the allocated bits: 8 take one byte, 16 take two, 32 take four.
    const size_t bytesPerSample = p.bitsAllocated > 16 ? 4 : p.bitsAllocated > 8 ? 2 : 1;
    const size_t samples =
        count * static_cast<size_t>(p.samplesPerPixel) * static_cast<size_t>(p.frames);
    std::vector<uint8_t> data(samples * bytesPerSample);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For 12 stored bits the
    // mask is 0x0fff, and a signed pixel of -1 is stored as 0x0fff.
    const uint32_t mask = p.bitsStored >= 32 ? 0xffffffffu : (1u << p.bitsStored) - 1u;
    for (size_t f = 0; f < static_cast<size_t>(p.frames); ++f) {
        for (size_t i = 0; i < count; ++i) {
            for (size_t s = 0; s < static_cast<size_t>(p.samplesPerPixel); ++s) {
                // Samples of a pixel lie side by side, which matches the Planar Configuration of 0
                // below. With 3 samples, pixel 2 of the first frame starts at index 6.
                const size_t at = (f * count + i) * static_cast<size_t>(p.samplesPerPixel) + s;
                uint32_t word = static_cast<uint32_t>(p.pixels[i]) & mask;
                // Joined after the mask, so the bits above the stored ones can carry rubbish that
                // a reader has to ignore. Bits of highJunk within the stored range would alter the
                // pixels themselves.
                word |= p.highJunk;
                // Least significant byte first, whatever the byte order of the machine.
                for (size_t b = 0; b < bytesPerSample; ++b)
                    data[bytesPerSample * at + b] = static_cast<uint8_t>(word >> (8 * b));
            }
        }
    }

    DcmFileFormat file;
    DcmDataset& ds = *file.getDataset();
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
    // The window spans the whole stored range. 12 unsigned bits give 0 to 4095, centre 2047 and
    // width 4096; 12 signed bits give -2048 to 2047, centre 0 (the division truncates) and width
    // 4096. The 64-bit type leaves room for 32 stored bits.
    const long long lo = p.isSigned ? -(1LL << (p.bitsStored - 1)) : 0;
    const long long hi = p.isSigned ? (1LL << (p.bitsStored - 1)) - 1 : (1LL << p.bitsStored) - 1;
    PutText(ds, DCM_WindowCenter, std::to_string((lo + hi) / 2));
    PutText(ds, DCM_WindowWidth, std::to_string(hi - lo + 1));
    ds.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(p.samplesPerPixel));
    PutText(ds, DCM_PhotometricInterpretation,
            p.samplesPerPixel == 3 ? "RGB"
            : p.monochrome1        ? "MONOCHROME1"
                                   : "MONOCHROME2");
    if (p.samplesPerPixel == 3) ds.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    if (p.frames > 1) PutText(ds, DCM_NumberOfFrames, std::to_string(p.frames));
    ds.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(p.height));
    ds.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(p.width));
    ds.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(p.bitsAllocated));
    ds.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(p.bitsStored));
    // The stored bits sit at the bottom of the allocated ones, in line with the mask above.
    ds.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(p.bitsStored - 1));
    ds.putAndInsertUint16(DCM_PixelRepresentation, p.isSigned ? 1 : 0);
    // An image of size zero passes the count check with no pixels, and minmax_element would then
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
        // This attribute is signed by definition, so it does not follow p.isSigned.
        PutWord(ds, DCM_PixelIntensityRelationshipSign, true, 1);
        PutText(ds, DCM_RescaleIntercept, "0");
        PutText(ds, DCM_RescaleSlope, "1");
        PutText(ds, DCM_RescaleType, "US");
        PutText(ds, DCM_LossyImageCompression, lossy ? "01" : "00");
        PutText(ds, DCM_PresentationLUTShape, p.monochrome1 ? "INVERSE" : "IDENTITY");
        // The sequence has to be present but may be empty.
        ds.insertEmptyElement(DCM_AcquisitionContextSequence);
    }
    // A private block the writer knows nothing of.
    {
        // The creator at element 0010 reserves elements 1000 to 10FF of group 0009, so the value
        // at 1001 belongs to it; with other numbers the pair would come apart. The VR is given
        // outright because the dictionary does not know this tag.
        DcmLongString* creator = new DcmLongString(DcmTag(0x0009, 0x0010, EVR_LO));
        creator->putString("QUELLMARK PHANTOM");
        ds.insert(creator, true);
        DcmLongString* value = new DcmLongString(DcmTag(0x0009, 0x1001, EVR_LO));
        value->putString("private value kept");
        ds.insert(value, true);
    }
    // A nested sequence: Anatomic Region Sequence with one coded item.
    DcmItem* item = nullptr;
    // Creates the sequence and its first item when they are absent. The item belongs to the data
    // set and must not be deleted here.
    if (ds.findOrCreateSequenceItem(DCM_AnatomicRegionSequence, item, 0).good() && item) {
        PutText(*item, DCM_CodeValue, "51185008");
        PutText(*item, DCM_CodingSchemeDesignator, "SCT");
        PutText(*item, DCM_CodeMeaning, "Thorax");
    }

    const E_TransferSyntax xfer = Xfer(p.syntax);
    // Without pixel data the file still has its full image description and is saved in the chosen
    // syntax.
    if (p.withPixelData) {
        // Samples wider than a byte go out as words (OW), single bytes as OB. The branches below
        // fill the element to match.
        DcmPixelData* pixelData =
            new DcmPixelData(DcmTag(DCM_PixelData, bytesPerSample > 1 ? EVR_OW : EVR_OB));
        if (bytesPerSample == 1) {
            pixelData->putUint8Array(data.data(), static_cast<unsigned long>(data.size()));
        } else {
            // putUint16Array takes words in the machine's order and DCMTK arranges the bytes when
            // writing, so the little-endian bytes are joined first: 0x34, 0x12 becomes 0x1234. A
            // 32-bit sample becomes two words, the low one first.
            std::vector<Uint16> words(data.size() / 2);
            for (size_t i = 0; i < words.size(); ++i)
                words[i] = static_cast<Uint16>(data[2 * i] | (data[2 * i + 1] << 8));
            pixelData->putUint16Array(words.data(), static_cast<unsigned long>(words.size()));
        }
        // Ownership passes to the data set, which chooseRepresentation needs in order to find the
        // pixels; the pointer stays valid for the JPEG 2000 and baseline branch.
        ds.insert(pixelData, true);

        // For these syntaxes the codestream is made here and handed to DCMTK ready encoded, so no
        // DCMTK encoder takes part.
        if (p.syntax == DicomSyntax::Jpeg2000 || p.syntax == DicomSyntax::Jpeg2000Lossless ||
            p.syntax == DicomSyntax::JpegBaseline) {
            std::vector<uint8_t> codestream;
            // Baseline JPEG is refused unless 8 bits are allocated, because the encoder keeps just
            // the low byte.
            const bool encoded =
                p.syntax == DicomSyntax::JpegBaseline
                    ? p.bitsAllocated == 8 && EncodeJpegBaseline(p, codestream)
                    : EncodeJpeg2000(p, p.syntax == DicomSyntax::Jpeg2000Lossless, codestream);
            if (!encoded) {
                error = std::string("cannot encode the phantom as ") + DicomSyntaxName(p.syntax);
                return false;
            }
            DcmPixelSequence* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
            // The first item of an encapsulated element is taken as the offset table even when it
            // is empty; without it the codestream would be read as offsets.
            sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));  // empty offset table
            DcmOffsetList offsets;
            // The last argument is the fragment size, and 0 means no limit, so the codestream
            // stays in one fragment. The even length that the encoders made sure of is needed
            // here.
            sequence->storeCompressedFrame(offsets, codestream.data(),
                                           static_cast<Uint32>(codestream.size()), 0);
            // Replaces the native pixels as the element's original representation and takes over
            // the sequence. saveFile then writes this codestream as it stands.
            pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
        } else if (p.syntax == DicomSyntax::JpegLossless ||
                   p.syntax == DicomSyntax::JpegLsLossless ||
                   p.syntax == DicomSyntax::JpegLsNearLossless || p.syntax == DicomSyntax::Rle) {
            // Predictor 1 with no point transform, as the lossless syntax requires.
            DJ_RPLossless lossless(1, 0);
            // The first is strictly lossless; the second lets each decoded value be off by up to
            // 3.
            DJLSRepresentationParameter lsLossless(0, OFTrue), lsNear(3, OFFalse);
            DcmRLERepresentationParameter rle;
            // RLE is the fallback, and each of the other three syntaxes overrides it. The
            // parameters live until the end of this block, past the call that uses them.
            const DcmRepresentationParameter* parameter = &rle;
            if (p.syntax == DicomSyntax::JpegLossless) parameter = &lossless;
            if (p.syntax == DicomSyntax::JpegLsLossless) parameter = &lsLossless;
            if (p.syntax == DicomSyntax::JpegLsNearLossless) parameter = &lsNear;
            // The encoder reads rows, columns, bits and samples from the data set, so those
            // attributes have to be in place before this line.
            const OFCondition changed = ds.chooseRepresentation(xfer, parameter);
            // Both are checked, so that a data set which still cannot be written in this syntax is
            // reported here with a clear text and not as a failed save.
            if (changed.bad() || !ds.canWriteXfer(xfer)) {
                error = std::string("DCMTK cannot encode ") + DicomSyntaxName(p.syntax) + " (" +
                        changed.text() + ")";
                return false;
            }
        }
    }
    // The uncompressed and deflated syntaxes need no step of their own: saveFile arranges or
    // deflates the data set for xfer. It also fills the meta header, taking the SOP class and
    // instance from the data set.
    const OFCondition saved = file.saveFile(path.c_str(), xfer);
    if (saved.bad()) {
        error = "DCMTK could not write " + path + " (" + saved.text() + ")";
        return false;
    }
    return true;
}

// ok stays unset until the file has been read. An attribute missing from the meta header then
// gives an empty string and not an error.
DicomDump ReadMetaHeader(const std::string& path) {
    DicomDump dump;
    DcmFileFormat file;
    if (!Load(path, file)) {
        dump.error = "DCMTK cannot read " + path;
        return dump;
    }
    DcmMetaInfo& meta = *file.getMetaInfo();
    // Trims the NUL padding, so the UIDs can be compared with plain strings.
    auto text = [&meta](const DcmTagKey& tag) {
        OFString v;
        return meta.findAndGetOFStringArray(tag, v).good() ? Trimmed(v.c_str()) : std::string();
    };
    dump.transferSyntax = text(DCM_TransferSyntaxUID);
    dump.mediaStorageSopClass = text(DCM_MediaStorageSOPClassUID);
    dump.mediaStorageSopInstance = text(DCM_MediaStorageSOPInstanceUID);
    dump.ok = true;
    return dump;
}

// Looks at the top level of the data set only. Several values come back joined by backslashes. An
// unreadable file, a missing attribute and an empty value all give an empty string, so a test that
// expects emptiness cannot tell them apart.
std::string DicomValue(const std::string& path, unsigned group, unsigned element) {
    DcmFileFormat file;
    if (!Load(path, file)) return std::string();
    OFString v;
    const DcmTagKey tag(static_cast<Uint16>(group), static_cast<Uint16>(element));
    if (file.getDataset()->findAndGetOFStringArray(tag, v).bad()) return std::string();
    return Trimmed(std::string(v.c_str(), v.length()));
}

// Returns the tags, in ascending order, that are in one file only or hold different values. A file
// that cannot be read gives a single "(unreadable)" entry, so it never looks like a match with no
// differences.
std::vector<std::string> DifferingAttributes(const std::string& a, const std::string& b,
                                             const std::set<std::string>& ignore) {
    std::vector<std::string> differ;
    DcmFileFormat fa, fb;
    if (!Load(a, fa) || !Load(b, fb)) return {"(unreadable)"};
    // The pointers lead into fa and fb, which have to stay alive while the maps are used.
    std::map<std::string, DcmElement*> left, right;
    DcmDataset &da = *fa.getDataset(), &db = *fb.getDataset();
    for (unsigned long i = 0; i < da.card(); ++i)
        left[TagName(da.getElement(i)->getTag())] = da.getElement(i);
    for (unsigned long i = 0; i < db.card(); ++i)
        right[TagName(db.getElement(i)->getTag())] = db.getElement(i);
    // The union of both sides, so that an attribute dropped from one file is found as surely as
    // one added to the other.
    std::set<std::string> all;
    for (auto& kv : left) all.insert(kv.first);
    for (auto& kv : right) all.insert(kv.first);
    for (const std::string& t : all) {
        // rfind with position 0 is a prefix test: group 0002 belongs to the meta header, which
        // describes the encoding and not the instance.
        if (t.rfind("(0002,", 0) == 0 || ignore.count(t)) continue;
        auto l = left.find(t), r = right.find(t);
        if (l == left.end() || r == right.end()) {
            differ.push_back(t);
            continue;
        }
        // The values as text (sequences item by item): a VR given from the
        // dictionary to an implicit source's element is not a change.
        DcmElement *x = l->second, *y = r->second;
        bool same;
        // A sequence against a plain element counts as different without a look at the content.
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

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, which the make helper below treats as
// failure.
Bytes ReadAll(const std::string& path) {
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return b;
}

// Buffered bytes may reach the disk only at fclose, so its result counts too. It stands first in
// the expression so that the file is closed even after a short write.
bool WriteAll(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// Returns the first match at or after from, or npos. The bytes may also turn up inside a value, so
// callers start past the preamble or search for a long enough pattern. npos must not be passed as
// from: adding the pattern size would wrap round to a small number and pass the bound.
size_t Find(const Bytes& b, const Bytes& pattern, size_t from = 0) {
    if (pattern.empty() || b.size() < pattern.size()) return std::string::npos;
    for (size_t i = from; i + pattern.size() <= b.size(); ++i)
        if (std::equal(pattern.begin(), pattern.end(), b.begin() + static_cast<std::ptrdiff_t>(i)))
            return i;
    return std::string::npos;
}

// Group and element, each low byte first: (0028,0010) becomes 28 00 10 00.
Bytes TagBytes(uint16_t g, uint16_t e) {
    return {static_cast<uint8_t>(g & 0xff), static_cast<uint8_t>(g >> 8),
            static_cast<uint8_t>(e & 0xff), static_cast<uint8_t>(e >> 8)};
}

// Gives 0 when the four bytes are not all there, so a caller cannot tell that from a stored zero.
size_t Read32Le(const Bytes& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<size_t>(b[at]) | (static_cast<size_t>(b[at + 1]) << 8) |
           (static_cast<size_t>(b[at + 2]) << 16) | (static_cast<size_t>(b[at + 3]) << 24);
}

// Like the three helpers after it, this overwrites in place without a range check; the caller
// makes sure the bytes exist.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v & 0xff);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// JPEG, JPEG-LS and JPEG 2000 headers are big-endian, while the DICOM elements around them are
// little-endian, hence the two families of helpers.
void PutBig16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v & 0xff);
}
// 8193 is written as 00 00 20 01.
void PutBig32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Explicit VR little endian, a top-level element with a 2-byte length: its
// value replaced (the length follows; sequences are written with undefined
// lengths, so no enclosing length changes).
bool SetShortValue(Bytes& b, uint16_t g, uint16_t e, const Bytes& value) {
    // 132 is the 128-byte preamble and the "DICM" mark. The element found there has its tag in 4
    // bytes, the VR in 2, the length in 2 and then the value, which explains the offsets 6 and 8
    // below.
    const size_t at = Find(b, TagBytes(g, e), 132);
    if (at == std::string::npos || at + 8 > b.size()) return false;
    const size_t length = static_cast<size_t>(b[at + 6] | (b[at + 7] << 8));
    // The old value is taken out and the new one put in, so the file may change length and offsets
    // found earlier behind this point no longer hold.
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at + 8),
            b.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + 8), value.begin(), value.end());
    // The length field has 16 bits, so the value must be shorter than 65536 bytes; it also has to
    // be even, which SetText ensures by padding.
    Put16(b, at + 6, static_cast<uint16_t>(value.size()));
    return true;
}

bool SetWord(Bytes& b, uint16_t g, uint16_t e, uint16_t v) {
    return SetShortValue(b, g, e, {static_cast<uint8_t>(v & 0xff), static_cast<uint8_t>(v >> 8)});
}

// "PALETTE COLOR" has 13 characters and is padded to 14.
bool SetText(Bytes& b, uint16_t g, uint16_t e, std::string v) {
    if (v.size() % 2) v += ' ';
    return SetShortValue(b, g, e, Bytes(v.begin(), v.end()));
}

// Where the data set starts: after the preamble and the meta group.
size_t DataSetStart(const Bytes& b) {
    // Steps from element to element while the group is 0002. That group is in explicit VR little
    // endian even when the data set is not, so this works on the implicit file as well.
    size_t pos = 132;
    while (pos + 8 <= b.size() && b[pos] == 0x02 && b[pos + 1] == 0x00) {
        // OB and UN have two reserved bytes and a 32-bit length, a header of 12 bytes; the other
        // VRs expected here have a 16-bit length and 8 bytes. An OB of 2 bytes thus advances by
        // 14.
        const bool longLength =
            (b[pos + 4] == 'O' && b[pos + 5] == 'B') || (b[pos + 4] == 'U' && b[pos + 5] == 'N');
        const size_t length =
            longLength ? Read32Le(b, pos + 8) : static_cast<size_t>(b[pos + 6] | (b[pos + 7] << 8));
        pos += (longLength ? 12 : 8) + length;
    }
    return pos;
}

}  // namespace

bool WriteHostileDicomFiles(const std::string& dir, std::vector<HostileCase>& cases,
                            std::string& error) {
    // Writes sound phantoms first, then edits copies of their bytes in memory and saves each under
    // its own name. A case carries the refusal text to expect; an empty text means the file is to
    // be read, and pixels holds the values it should give.
    cases.clear();
    // Writes a 64 x 48 phantom, reads its bytes back and deletes the file, so that only edited
    // files remain in dir. An 8-bit phantom is a secondary capture, the others are DX.
    auto make = [&](DicomSyntax syntax, int bitsAllocated, int bitsStored, const std::string& name,
                    Bytes& bytes, std::vector<int>* pixels) {
        DicomPhantom p;
        p.width = 64;
        p.height = 48;
        p.bitsAllocated = bitsAllocated;
        p.bitsStored = bitsStored;
        p.syntax = syntax;
        p.modality = bitsAllocated == 8 ? "OT" : "DX";
        // The range keeps 10 away from both ends: 12 stored bits give 10 to 4086.
        p.pixels = GridPhantomPixels(p.width, p.height, 2.5, 10, (1 << bitsStored) - 10);
        const std::string path = dir + "/" + name;
        if (!WriteDicomPhantom(path, p, error)) return false;
        bytes = ReadAll(path);
        std::remove(path.c_str());
        if (pixels) *pixels = p.pixels;
        return !bytes.empty();
    };
    // One base file per encoding. They are never changed; each case below edits a copy.
    Bytes explicitFile, implicitFile, j2k, jpeg, baseline, jpegLs, rle;
    std::vector<int> implicitPixels;
    if (!make(DicomSyntax::ExplicitLittle, 16, 12, "e.dcm", explicitFile, nullptr) ||
        !make(DicomSyntax::ImplicitLittle, 16, 12, "i.dcm", implicitFile, &implicitPixels) ||
        !make(DicomSyntax::Jpeg2000Lossless, 16, 12, "j.dcm", j2k, nullptr) ||
        !make(DicomSyntax::JpegLossless, 16, 12, "l.dcm", jpeg, nullptr) ||
        !make(DicomSyntax::JpegBaseline, 8, 8, "b.dcm", baseline, nullptr) ||
        !make(DicomSyntax::JpegLsLossless, 16, 12, "s.dcm", jpegLs, nullptr) ||
        !make(DicomSyntax::Rle, 16, 16, "r.dcm", rle, nullptr))
        return false;

    bool ok = true;
    // edited says whether the bytes to change were found. If not, the case is reported through
    // error and ok instead of being saved as an unchanged, valid file that would test nothing. The
    // remaining cases are still written.
    auto add = [&](const std::string& name, const Bytes& bytes, const std::string& refusal,
                   bool edited, const std::vector<int>& pixels = {}) {
        if (!edited) {
            error = "nothing to edit for " + name;
            ok = false;
            return;
        }
        if (!WriteAll(dir + "/" + name, bytes)) {
            error = "cannot write " + name;
            ok = false;
            return;
        }
        cases.push_back({name, refusal, pixels});
    };

    // JPEG 2000: the SIZ header against the data set's 64 x 48, 12 of 16 bits.
    const size_t soc = Find(j2k, {0xff, 0x4f, 0xff, 0x51});
    const bool hasSoc = soc != std::string::npos && soc + 43 < j2k.size();
    if (hasSoc) {
        Bytes b = j2k;
        // The tile grows along with the image, so it remains a single tile and only the size is
        // out of bounds.
        for (size_t at : {soc + 8, soc + 12, soc + 24, soc + 28})
            PutBig32(b, at, 8193);  // size, tile
        add("j2k_siz_8193.dcm", b,
            "JPEG 2000 codestream of 8193 x 8193 is larger than 8192 pixels in a direction "
            "(the data set says 64 x 48)",
            true);
        b = j2k;
        // Width and tile width change together and the height stays 48, so the mismatch with the
        // data set is in one direction only.
        PutBig32(b, soc + 8, 80);
        PutBig32(b, soc + 24, 80);
        add("j2k_siz_wider.dcm", b, "JPEG 2000 codestream is 80 x 48, the data set says 64 x 48",
            true);
        b = j2k;
        // The field holds the precision less one, so 16 stands for 17 bits.
        b[soc + 42] = 16;  // 17-bit samples
        add("j2k_precision_17.dcm", b, "17-bit samples, the data set 16 bits allocated", true);
        b = j2k;
        // 8000 is under the limit of 8192, so the size alone does not cause the refusal; 1 x 1
        // tiles make 64 million of them.
        PutBig32(b, soc + 24, 1);  // 8000 x 8000 in 1 x 1 tiles
        PutBig32(b, soc + 28, 1);
        PutBig32(b, soc + 8, 8000);
        PutBig32(b, soc + 12, 8000);
        add("j2k_tiles.dcm", b, "tiles (at most", true);
    } else {
        add("j2k", j2k, "", false);
    }

    // Header values that codecs and parsers have asserted on.
    Bytes b = explicitFile;
    // SetWord edits b while the arguments are evaluated. add takes the bytes by reference, so it
    // sees the edited b in whatever order that happens; taking them by value could save the
    // unedited copy.
    add("samples_2.dcm", b, "2 samples per pixel", SetWord(b, 0x0028, 0x0002, 2));
    b = explicitFile;
    add("samples_5.dcm", b, "5 samples per pixel", SetWord(b, 0x0028, 0x0002, 5));
    b = explicitFile;
    add("palette_colour.dcm", b, "PALETTE COLOR", SetText(b, 0x0028, 0x0004, "PALETTE COLOR"));
    b = explicitFile;
    // Rows is the height, so the expected text reads 64 x 9000.
    add("rows_9000.dcm", b, "DICOM data set of 64 x 9000 is larger than 8192 pixels",
        SetWord(b, 0x0028, 0x0010, 9000));
    b = rle;
    add("rle_bits_allocated_24.dcm", b, "24 bits allocated", SetWord(b, 0x0028, 0x0100, 24));
    // The header of encapsulated pixel data: tag, OB, two reserved bytes and an undefined length.
    // Native pixels, with a real length, do not match it.
    const Bytes encapsulated = {0xe0, 0x7f, 0x10, 0x00, 'O',  'B',
                                0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
    const size_t rlePixels = Find(rle, encapsulated);
    if (rlePixels != std::string::npos && rlePixels + 12 + 8 + 8 + 64 < rle.size()) {
        // Skips the 12-byte element header, the offset table's item header (8) with its content,
        // and the fragment's item header (8). With an empty offset table the RLE header starts 28
        // bytes after the element, with a 4-byte one 32.
        const size_t table = rlePixels + 12 + 8 + Read32Le(rle, rlePixels + 12 + 4) + 8;
        b = rle;
        // The RLE header holds the number of segments, then their offsets; the word at 4 is the
        // first offset, now far beyond the fragment.
        Put32(b, table + 4, 0x7ffffff0u);
        add("rle_segment_outside.dcm", b, "segment 1 lies outside the fragment", true);
        b = rle;
        // One sample of 16 bits takes two segments, one per byte, so three contradict the data
        // set.
        Put32(b, table, 3);
        add("rle_segments_3.dcm", b, "3 segments for 16 bits allocated", true);
    } else {
        add("rle", rle, "", false);
    }

    // JPEG frame headers: precision 0, 1 and 17 in a lossless frame, 13 in a DCT one.
    const size_t sof3 = Find(jpeg, {0xff, 0xc3});
    for (int precision : {0, 1, 17}) {
        b = jpeg;
        if (sof3 != std::string::npos) b[sof3 + 4] = static_cast<uint8_t>(precision);
        add("jpeg_precision_" + std::to_string(precision) + ".dcm", b,
            std::to_string(precision) + "-bit samples", sof3 != std::string::npos);
    }
    // A TEM marker between fill bytes before the frame header: the JPEG
    // decoder's precision scan would loop on it for ever.
    const size_t soi = Find(jpeg, {0xff, 0xd8});
    b = jpeg;
    if (soi != std::string::npos) {
        // Two fill bytes and then the marker FF 01. Four bytes keep the fragment's length even.
        const Bytes tem = {0xff, 0xff, 0xff, 0x01};
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(soi + 2), tem.begin(), tem.end());
        // The search starts after the element header and the offset table's item header, so the
        // item it finds is the fragment and not the table. Its length has to grow by the 4 bytes
        // inserted, or the next item would be looked for too early and the file would fail for
        // another reason.
        const size_t item = Find(b, {0xfe, 0xff, 0x00, 0xe0}, Find(b, encapsulated) + 12 + 8);
        if (item != std::string::npos)
            Put32(b, item + 4, static_cast<uint32_t>(Read32Le(b, item + 4) + 4));
    }
    add("jpeg_tem_before_frame.dcm", b, "a TEM marker before the frame header",
        soi != std::string::npos);
    const size_t sof0 = Find(baseline, {0xff, 0xc0});
    b = baseline;
    if (sof0 != std::string::npos) b[sof0 + 4] = 13;
    add("jpeg_baseline_precision_13.dcm", b, "13-bit samples", sof0 != std::string::npos);

    // JPEG-LS: a 65535 x 65535 frame, a narrower one, a damaged scan.
    const size_t sof55 = Find(jpegLs, {0xff, 0xf7});
    const bool hasLs = sof55 != std::string::npos && sof55 + 9 < jpegLs.size();
    b = jpegLs;
    if (hasLs) {
        PutBig16(b, sof55 + 5, 65535);
        PutBig16(b, sof55 + 7, 65535);
    }
    add("jpegls_65535.dcm", b,
        "JPEG-LS codestream of 65535 x 65535 is larger than 8192 pixels in a direction", hasLs);
    b = jpegLs;
    if (hasLs) PutBig16(b, sof55 + 7, 16);
    add("jpegls_narrower.dcm", b, "JPEG-LS codestream is 16 x 48, the data set says 64 x 48",
        hasLs);
    const size_t sos = Find(jpegLs, {0xff, 0xda});
    b = jpegLs;
    // The fill starts just past the scan header and leaves the last 40 bytes alone, so the
    // end-of-image marker and the sequence delimiter survive and the damage is confined to the
    // coded data.
    if (sos != std::string::npos)
        for (size_t i = sos + 12; i + 40 < b.size(); ++i) b[i] = 0xff;
    add("jpegls_damaged_scan.dcm", b, "could not be decoded", sos != std::string::npos);

    // Encodings: a meta group in implicit VR, an ACR-NEMA style data set
    // without meta group but with a recognition code, sequences in implicit
    // VR whose item has no delimiter.
    {
        const size_t start = DataSetStart(implicitFile);
        // Keeps the preamble and "DICM" and replaces the whole meta group by one Transfer Syntax
        // UID element without a VR. Its length follows the tag directly, where an explicit reader
        // expects the letters UI.
        Bytes meta(implicitFile.begin(), implicitFile.begin() + 132);
        const std::string ts = "1.2.840.10008.1.2";
        Bytes element = TagBytes(0x0002, 0x0010);
        Bytes value(ts.begin(), ts.end());
        // The UID has 17 characters; the NUL makes it 18.
        value.push_back(0);
        for (int i = 0; i < 4; ++i)
            element.push_back(static_cast<uint8_t>(value.size() >> (8 * i)));
        element.insert(element.end(), value.begin(), value.end());
        meta.insert(meta.end(), element.begin(), element.end());
        meta.insert(meta.end(), implicitFile.begin() + static_cast<std::ptrdiff_t>(start),
                    implicitFile.end());
        add("meta_implicit.dcm", meta, "not explicit VR", start < implicitFile.size());

        // Starts straight with the data set, without preamble or "DICM".
        Bytes acr(implicitFile.begin() + static_cast<std::ptrdiff_t>(start), implicitFile.end());
        // After the first element (Image Type, 0008,0008): Recognition Code.
        const size_t first = 8 + Read32Le(acr, 4);
        const std::string code = "ACR-NEMA 2.0";
        Bytes recognition = TagBytes(0x0008, 0x0010);
        for (int i = 0; i < 4; ++i)
            recognition.push_back(static_cast<uint8_t>(code.size() >> (8 * i)));
        recognition.insert(recognition.end(), code.begin(), code.end());
        acr.insert(acr.begin() + static_cast<std::ptrdiff_t>(first), recognition.begin(),
                   recognition.end());
        add("acr_nema_recognition.dcm", acr, "", acr.size() > first, implicitPixels);

        const Bytes itemEnd = {0xfe, 0xff, 0x0d, 0xe0, 0, 0, 0, 0};
        const Bytes sequenceEnd = {0xfe, 0xff, 0xdd, 0xe0, 0, 0, 0, 0};
        // In implicit VR the length follows the tag at once, so this matches the Anatomic Region
        // Sequence only if it was written with undefined length.
        const size_t sequence =
            Find(implicitFile, Bytes{0x08, 0x00, 0x18, 0x22, 0xff, 0xff, 0xff, 0xff});
        const size_t item =
            sequence == std::string::npos ? sequence : Find(implicitFile, itemEnd, sequence);
        b = implicitFile;
        // Without the item's delimiter the sequence's own delimiter moves to the same offset,
        // inside an item that is still open.
        if (item != std::string::npos)
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(item),
                    b.begin() + static_cast<std::ptrdiff_t>(item + 8));
        add("implicit_item_closed_by_sequence_end.dcm", b, "unexpected item tag (FFFE,E0DD)",
            item != std::string::npos && Find(b, sequenceEnd, sequence) != std::string::npos);
        // b is not reset: the sequence delimiter now stands at item, and erasing another 8 bytes
        // removes that too. The item then runs on through the rest of the data set.
        if (item != std::string::npos)
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(item),
                    b.begin() + static_cast<std::ptrdiff_t>(item + 8));
        add("implicit_item_without_end.dcm", b, "an item has no end", item != std::string::npos);
    }

    // A compressed icon beside uncompressed pixels: it reads, and the derived
    // instance leaves the icon out instead of failing to write it.
    {
        const Bytes pixelTag = {0xe0, 0x7f, 0x10, 0x00, 'O', 'W'};
        const size_t pixels = Find(explicitFile, pixelTag, 132);
        const size_t frame = Find(baseline, {0xff, 0xd8});
        // Inside coded JPEG data an FF byte is followed by a zero, so FF D9 there can only be the
        // end marker.
        const size_t end = Find(baseline, {0xff, 0xd9}, frame == std::string::npos ? 0 : frame);
        b = explicitFile;
        if (pixels != std::string::npos && frame != std::string::npos && end != std::string::npos) {
            // The sequence and its item both have undefined length, so no byte count is needed and
            // the delimiters at the end close them.
            Bytes icon = TagBytes(0x0088, 0x0200);
            icon.insert(icon.end(), {'S', 'Q', 0, 0, 0xff, 0xff, 0xff, 0xff});
            icon.insert(icon.end(), {0xfe, 0xff, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff});
            // Appends an element of group 0028 in explicit VR: tag, US, length 2 and the value,
            // low byte first.
            auto word = [&icon](uint16_t e, uint16_t v) {
                const Bytes t = TagBytes(0x0028, e);
                icon.insert(icon.end(), t.begin(), t.end());
                icon.insert(icon.end(), {'U', 'S', 2, 0, static_cast<uint8_t>(v & 0xff),
                                         static_cast<uint8_t>(v >> 8)});
            };
            word(0x0002, 1);
            const Bytes photometric = TagBytes(0x0028, 0x0004);
            icon.insert(icon.end(), photometric.begin(), photometric.end());
            // The trailing space makes 12 characters, an even length.
            const std::string mono = "MONOCHROME2 ";
            icon.insert(icon.end(), {'C', 'S', static_cast<uint8_t>(mono.size()), 0});
            icon.insert(icon.end(), mono.begin(), mono.end());
            // 48 rows, 64 columns and 8 bits describe the baseline phantom whose JPEG stream
            // becomes the icon.
            word(0x0010, 48);
            word(0x0011, 64);
            word(0x0100, 8);
            word(0x0101, 8);
            word(0x0102, 7);
            word(0x0103, 0);
            // end is where FF D9 starts, so 2 more bytes take the marker in.
            Bytes stream(baseline.begin() + static_cast<std::ptrdiff_t>(frame),
                         baseline.begin() + static_cast<std::ptrdiff_t>(end + 2));
            if (stream.size() % 2) stream.push_back(0);
            icon.insert(icon.end(),
                        {0xe0, 0x7f, 0x10, 0x00, 'O', 'B', 0, 0, 0xff, 0xff, 0xff, 0xff});
            // An empty offset table comes before the fragment, as in the phantom's own
            // encapsulated pixels.
            icon.insert(icon.end(), {0xfe, 0xff, 0x00, 0xe0, 0, 0, 0, 0});
            icon.insert(icon.end(), {0xfe, 0xff, 0x00, 0xe0});
            for (int i = 0; i < 4; ++i)
                icon.push_back(static_cast<uint8_t>(stream.size() >> (8 * i)));
            icon.insert(icon.end(), stream.begin(), stream.end());
            icon.insert(icon.end(), {0xfe, 0xff, 0xdd, 0xe0, 0, 0, 0, 0});  // fragments end
            icon.insert(icon.end(), {0xfe, 0xff, 0x0d, 0xe0, 0, 0, 0, 0});  // item end
            icon.insert(icon.end(), {0xfe, 0xff, 0xdd, 0xe0, 0, 0, 0, 0});  // sequence end
            // The icon goes directly before the main pixel data, which is left as it was.
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(pixels), icon.begin(), icon.end());
        }
        // The same arguments as make used for explicitFile; if its size, period or range changes
        // there, it has to change here too.
        std::vector<int> explicitPixels = GridPhantomPixels(64, 48, 2.5, 10, (1 << 12) - 10);
        add("compressed_icon.dcm", b, "",
            pixels != std::string::npos && frame != std::string::npos && end != std::string::npos,
            explicitPixels);
    }

    // Element encodings: an unknown VR, a length past the end of the file.
    b = explicitFile;
    {
        // Patient's Name; its VR is at 4 and its length at 6.
        const size_t at = Find(b, TagBytes(0x0010, 0x0010), 132);
        if (at != std::string::npos) {
            b[at + 4] = 'Z';
            b[at + 5] = 'Z';
        }
        add("unknown_vr.dcm", b, "unknown VR ZZ", at != std::string::npos);
        b = explicitFile;
        // at still holds, since b is again a copy of the same file. 0xfff0 is 65520, far more than
        // the phantom has: its pixels take 6144 bytes.
        if (at != std::string::npos) Put16(b, at + 6, 0xfff0);
        add("length_past_end.dcm", b, "needs 65520 bytes", at != std::string::npos);
    }
    return ok;
}

// Returns false when the tool could not be run, and true with an empty list when it ran and
// reported no error, so callers must check the return value before trusting an empty list.
bool DciodvfyErrors(const std::string& path, std::vector<std::string>& errors) {
    errors.clear();
    // Merges standard error into the pipe, so the tool's messages and the shell's complaint about
    // a missing command arrive together.
    const std::string command = std::string(QUELLMARK_DCIODVFY) + " '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    // The exit status is not used as a verdict. A missing program still gives a valid pipe,
    // because the shell itself starts, so it is recognised by the shell's "not found".
    if (status == -1 || out.find("not found") != std::string::npos) return false;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (line.rfind("Error", 0) == 0) errors.push_back(line);
        start = end + 1;
    }
    return true;
}

// Compares whole lines, so errors the source already had are not held against the derived file. An
// error that occurs once in the source and twice in the derived file adds nothing, since only its
// presence counts. added is left empty when either run fails.
bool NewDciodvfyErrors(const std::string& source, const std::string& derived,
                       std::vector<std::string>& added) {
    added.clear();
    std::vector<std::string> before, after;
    if (!DciodvfyErrors(source, before) || !DciodvfyErrors(derived, after)) return false;
    for (const std::string& e : after)
        if (std::find(before.begin(), before.end(), e) == before.end()) added.push_back(e);
    return true;
}

}  // namespace testing
}  // namespace quellmark_host
