// Reading a DICOM file into an image record: the encoding walked and bounded
// (dicom_walk.cpp), the data set parsed by DCMTK, the image attributes
// checked, then the pixels taken as they stand or decoded after their
// codestream was checked (dicom_codestream.cpp).
//
// Pixels are the stored values: only the Bits Stored bits below High Bit are
// kept and signed ones are sign-extended; no modality or VOI transform is
// applied and MONOCHROME1 is not inverted. The filter is linear in the pixel
// values, so filtering the stored values and leaving those transforms to the
// viewer gives what filtering the displayed values would, without the
// round-off and clipping of a windowed rendering.
#include "host/imageio/dicom_parts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <charls/charls.h>
#include <openjpeg.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quellmark_host {
namespace dicom_parts {

// Codecs are registered once per process; DCMTK's codec list is safe to use
// from several threads. Its log would print parser complaints to stderr; the
// reader reports one line of its own instead.
void InitToolkits() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DJDecoderRegistration::registerCodecs();
    });
}

std::string TrimmedValue(DcmItem& ds, const DcmTagKey& tag) {
    OFString value;
    if (ds.findAndGetOFStringArray(tag, value).bad()) return std::string();
    std::string s(value.c_str(), value.length());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace dicom_parts

namespace {

using namespace dicom_parts;

// A US attribute; -1 when absent or malformed.
int WordValue(DcmItem& ds, const DcmTagKey& tag) {
    Uint16 value = 0;
    if (ds.findAndGetUint16(tag, value).bad()) return -1;
    return value;
}

// Little endian samples to int: the low `bits` bits, sign-extended if signed.
void UnpackSamples(const unsigned char* raw, size_t count, size_t bytesPerSample, int bits,
                   bool isSigned, int* out) {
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

std::string TransferSyntaxName(const std::string& uid) {
    const DcmXfer xfer(uid.c_str());
    if (xfer.getXfer() != EXS_Unknown && xfer.getXferName()) return xfer.getXferName();
    return uid.empty() ? std::string("unnamed") : uid;
}

enum class Codec { kNone, kJpeg, kJpegLs, kJpeg2000, kRle, kUnsupported };

Codec CodecFor(const std::string& uid) {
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

// ---- JPEG 2000 through OpenJPEG ----------------------------------------------

struct MemoryStream {
    const uint8_t* data;
    size_t size, pos;
};

OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T n, void* user) {
    MemoryStream* m = static_cast<MemoryStream*>(user);
    if (m->pos >= m->size) return static_cast<OPJ_SIZE_T>(-1);
    const size_t take = std::min<size_t>(n, m->size - m->pos);
    std::memcpy(buffer, m->data + m->pos, take);
    m->pos += take;
    return take;
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
    MemoryStream* m = static_cast<MemoryStream*>(user);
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

OPJ_BOOL StreamSeek(OPJ_OFF_T at, void* user) {
    MemoryStream* m = static_cast<MemoryStream*>(user);
    if (at < 0 || static_cast<uint64_t>(at) > m->size) return OPJ_FALSE;
    m->pos = static_cast<size_t>(at);
    return OPJ_TRUE;
}

// OpenJPEG's messages are kept (the first error names the failure), never printed.
void KeepMessage(const char* message, void* user) {
    std::string* kept = static_cast<std::string*>(user);
    if (kept->empty() && message) {
        *kept = message;
        while (!kept->empty() && (kept->back() == '\n' || kept->back() == ' ')) kept->pop_back();
    }
}
void DropMessage(const char*, void*) {}

struct OpjCleanup {
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;
    ~OpjCleanup() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

// Decodes one single-component codestream whose header was checked already.
bool DecodeJpeg2000(const uint8_t* c, size_t n, const StreamHeader& h, const FrameShape& f,
                    int* out, std::string& why) {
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
    const opj_image_t* im = opj.image;
    if (im->numcomps != 1 || im->x1 <= im->x0 || im->y1 <= im->y0 || im->x1 - im->x0 != h.width ||
        im->y1 - im->y0 != h.height || static_cast<int>(im->comps[0].prec) != h.precision) {
        why = "the decoder reads the header differently";
        return false;
    }
    if (!opj_decode(opj.codec, opj.stream, opj.image) ||
        !opj_end_decompress(opj.codec, opj.stream)) {
        why = message.empty() ? "damaged codestream" : message;
        return false;
    }
    const opj_image_comp_t& comp = opj.image->comps[0];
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
            out[i] = (word >> (f.bitsStored - 1))
                         ? static_cast<int>(word) - static_cast<int>(mask) - 1
                         : static_cast<int>(word);
        } else {
            out[i] = v;
        }
    }
    return true;
}

// ---- JPEG-LS through CharLS -------------------------------------------------

// CharLS 2 is loaded at run time into a scope of its own: DCMTK's JPEG-LS
// codec (in a server beside the module, or in a test's phantom writer) calls
// its bundled older CharLS through the same legacy names (JpegLsDecode,
// JpegLsEncode) that CharLS 2 exports, and a linked CharLS 2 would take those
// calls with another ABI. Only CharLS 2's own C interface is looked up here.
struct CharlsApi {
    charls_jpegls_decoder* (*create)();
    void (*destroy)(const charls_jpegls_decoder*);
    charls_jpegls_errc (*setSource)(charls_jpegls_decoder*, const void*, size_t);
    charls_jpegls_errc (*readHeader)(charls_jpegls_decoder*);
    charls_jpegls_errc (*frameInfo)(const charls_jpegls_decoder*, charls_frame_info*);
    charls_jpegls_errc (*decode)(charls_jpegls_decoder*, void*, size_t, uint32_t);
    const char* (*message)(charls_jpegls_errc);
};

template <typename F>
bool Symbol(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}

// Null when libcharls.so.2 cannot be loaded (JPEG-LS is then refused).
const CharlsApi* Charls() {
    static const CharlsApi* api = []() -> const CharlsApi* {
        void* library = dlopen("libcharls.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static CharlsApi loaded;
        if (!Symbol(library, "charls_jpegls_decoder_create", loaded.create) ||
            !Symbol(library, "charls_jpegls_decoder_destroy", loaded.destroy) ||
            !Symbol(library, "charls_jpegls_decoder_set_source_buffer", loaded.setSource) ||
            !Symbol(library, "charls_jpegls_decoder_read_header", loaded.readHeader) ||
            !Symbol(library, "charls_jpegls_decoder_get_frame_info", loaded.frameInfo) ||
            !Symbol(library, "charls_jpegls_decoder_decode_to_buffer", loaded.decode) ||
            !Symbol(library, "charls_get_error_message", loaded.message))
            return nullptr;
        return &loaded;
    }();
    return api;
}

struct CharlsDecoder {
    const CharlsApi& api;
    charls_jpegls_decoder* decoder;
    explicit CharlsDecoder(const CharlsApi& a) : api(a), decoder(a.create()) {}
    ~CharlsDecoder() {
        if (decoder) api.destroy(decoder);
    }
    CharlsDecoder(const CharlsDecoder&) = delete;
    CharlsDecoder& operator=(const CharlsDecoder&) = delete;
};

// The scan is decoded in a child process. Debian's CharLS is built with its
// assertions on, and crafted scan data (a near-lossless scan, say) can reach
// one of them (an abort) with every header field within its limits; an abort
// must not take a server or a Python interpreter down with it. The child
// writes the samples into a shared anonymous mapping and ends with _exit; it
// calls nothing but the decoder and async-signal-safe functions, which is
// what fork() in a multi-threaded process allows (the decoder allocates, and
// glibc's malloc is fork-safe: its locks are reset in the child). Without a
// child (fork or mmap failing) the file is refused, never decoded here.
//
// A host that ignores SIGCHLD (or reaps every child itself) leaves no exit
// status to wait for: waitpid fails with ECHILD. The child then tells its end
// through a pipe instead: the read end sees end-of-file only once the child
// has gone, and the done flag says whether the decoder returned.
struct DecodeStatus {
    charls_jpegls_errc rc;
    int done;
};

constexpr unsigned kDecodeSeconds = 30;

bool DecodeScanIsolated(const CharlsApi& api, charls_jpegls_decoder* decoder,
                        std::vector<uint8_t>& decoded, std::string& why) {
    const size_t bytes = sizeof(DecodeStatus) + decoded.size();
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        why = std::string("no memory to decode the JPEG-LS scan in (") + std::strerror(errno) + ")";
        return false;
    }
    auto* status = static_cast<DecodeStatus*>(map);
    uint8_t* samples = static_cast<uint8_t*>(map) + sizeof(DecodeStatus);
    status->done = 0;
    // Close-on-exec, so that a process another thread starts meanwhile does
    // not hold the write end open.
    int gone[2];
    if (pipe2(gone, O_CLOEXEC) != 0) {
        why = std::string("the JPEG-LS decoder cannot be started apart (") + std::strerror(errno) +
              ")";
        munmap(map, bytes);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        why = std::string("the JPEG-LS decoder cannot be started apart (") + std::strerror(errno) +
              ")";
        close(gone[0]);
        close(gone[1]);
        munmap(map, bytes);
        return false;
    }
    if (child == 0) {
        close(gone[0]);
        // The decoder's own abort or fault ends the child plainly, not
        // through a sanitizer's or fuzzer's handler inherited from us.
        for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, SIG_DFL);
        const rlimit cpu{kDecodeSeconds, kDecodeSeconds};
        setrlimit(RLIMIT_CPU, &cpu);
        alarm(kDecodeSeconds);
        status->rc = api.decode(decoder, samples, decoded.size(), 0);
        status->done = 1;
        _exit(0);
    }
    close(gone[1]);
    int wstatus = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    const int waitError = errno;
    bool reaped = waited == child;
    if (!reaped && waitError == ECHILD) {
        // Reaped by someone else: wait for the pipe's end instead.
        char byte;
        ssize_t got;
        do {
            got = read(gone[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        reaped = got == 0;
        wstatus = 0;  // no exit status left: the done flag alone tells
    }
    close(gone[0]);
    bool ok = false;
    if (!reaped) {
        why = std::string("the JPEG-LS decoder was lost (") + std::strerror(waitError) + ")";
    } else if (waited != child && !status->done) {
        why = "JPEG-LS decoder failed on this codestream (it ended before finishing)";
    } else if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        why = sig == SIGALRM || sig == SIGXCPU
                  ? "JPEG-LS decoder failed on this codestream (out of time)"
                  : "JPEG-LS decoder failed on this codestream (ended by signal " +
                        std::to_string(sig) + ")";
    } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || !status->done) {
        why = "JPEG-LS decoder failed on this codestream (exit status " +
              std::to_string(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) + ")";
    } else if (status->rc != charls_jpegls_errc{}) {
        const char* message = api.message(status->rc);
        why = message ? message : "the decoder fails";
    } else {
        std::memcpy(decoded.data(), samples, decoded.size());
        ok = true;
    }
    munmap(map, bytes);
    return ok;
}

// Decodes one single-component JPEG-LS stream whose header was checked
// already into width x height little endian samples. Debian's CharLS, not
// the older copy inside DCMTK: that one asserts on scan data that drives its
// statistics out of range, with preset parameters within every limit too,
// where this one mostly returns an error (where it does not, the child
// process above ends instead of ours).
bool DecodeJpegLs(const std::vector<uint8_t>& c, const FrameShape& f, std::vector<uint8_t>& frame,
                  std::string& why) {
    const CharlsApi* api = Charls();
    if (!api) {
        why = "the JPEG-LS decoder libcharls.so.2 cannot be loaded";
        return false;
    }
    CharlsDecoder charls(*api);
    if (!charls.decoder) {
        why = "the decoder does not start";
        return false;
    }
    const auto failed = [&why, api](charls_jpegls_errc rc) {
        if (rc == charls_jpegls_errc{}) return false;
        const char* message = api->message(rc);
        why = message ? message : "the decoder fails";
        return true;
    };
    charls_frame_info info{};
    if (failed(api->setSource(charls.decoder, c.data(), c.size())) ||
        failed(api->readHeader(charls.decoder)) || failed(api->frameInfo(charls.decoder, &info)))
        return false;
    const size_t bytesPerSample = info.bits_per_sample > 8 ? 2 : 1;
    if (info.width != f.width || info.height != f.height || info.component_count != 1 ||
        bytesPerSample > static_cast<size_t>(f.bitsAllocated / 8)) {
        why = "the decoder reads another frame than the header check";
        return false;
    }
    const size_t count = f.width * f.height;
    std::vector<uint8_t> decoded(count * bytesPerSample);
    if (!DecodeScanIsolated(*api, charls.decoder, decoded, why)) return false;
    // CharLS gives 16-bit samples in host order, 8-bit ones as bytes.
    const size_t bytesPerPixel = static_cast<size_t>(f.bitsAllocated / 8);
    frame.assign(count * bytesPerPixel, 0);
    for (size_t i = 0; i < count; ++i) {
        uint16_t w = decoded[i * bytesPerSample];
        if (bytesPerSample == 2) std::memcpy(&w, decoded.data() + 2 * i, 2);
        frame[i * bytesPerPixel] = static_cast<uint8_t>(w & 0xff);
        if (bytesPerPixel == 2) frame[i * bytesPerPixel + 1] = static_cast<uint8_t>(w >> 8);
    }
    return true;
}

void Concatenate(const uint8_t* base, const std::vector<Fragment>& fragments,
                 std::vector<uint8_t>& out) {
    size_t total = 0;
    for (const Fragment& fr : fragments) total += fr.length;
    out.clear();
    out.reserve(total);
    for (const Fragment& fr : fragments)
        out.insert(out.end(), base + fr.offset, base + fr.offset + fr.length);
}

// Decodes one frame of encapsulated pixel data (the fragments joined) into
// pixels, after its codestream header was checked against the data set.
bool DecodeEncapsulated(DcmDataset& ds, const std::vector<uint8_t>& stream, Codec codec,
                        const FrameShape& f, const std::string& tsUid, const std::string& tsName,
                        int* pixels, DicomSource& source, std::string& error) {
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
        if (codec == Codec::kJpegLs) {
            std::vector<uint8_t> frame;
            if (!DecodeJpegLs(stream, f, frame, why)) {
                error = undecodable + why + ")";
                return false;
            }
            UnpackSamples(frame.data(), count, bytesPerPixel, decodedBits, f.isSigned, pixels);
            return true;
        }
        DcmElement* element = nullptr;
        if (ds.findAndGetElement(DCM_PixelData, element).bad() || !element ||
            element->ident() != EVR_PixelData) {
            error = undecodable + "no pixel data element)";
            return false;
        }
        DcmPixelData* pixelData = static_cast<DcmPixelData*>(element);
        // One frame exactly, rounded up to even as the toolkit asks.
        std::vector<uint8_t> frame(count * bytesPerPixel + (count * bytesPerPixel) % 2);
        Uint32 startFragment = 0;
        OFString colourModel;
        const OFCondition decoded = pixelData->getUncompressedFrame(
            &ds, 0, startFragment, frame.data(), static_cast<Uint32>(frame.size()), colourModel,
            nullptr);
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
        UnpackSamples(frame.data(), count, bytesPerPixel, decodedBits, f.isSigned, pixels);
    }
    return true;
}

// ---- Reading -------------------------------------------------------------------

// Step 1: the encoding walked (and a deflated data set inflated), the pixel
// data present and encapsulated exactly when the transfer syntax says so.
bool CheckLayout(const uint8_t* bytes, size_t size, Layout& layout, Codec& codec,
                 std::string& error) {
    if (size > kMaxBytes) {
        error = "DICOM file of " + std::to_string(size) + " bytes is larger than " +
                std::to_string(kMaxBytes);
        return false;
    }
    if (!CheckEncoding(bytes, size, layout, error)) return false;
    if (!layout.hasPixelData || layout.pixelDataLength == 0) {
        error = "DICOM file has no pixel data";
        return false;
    }
    const std::string tsName = TransferSyntaxName(layout.tsUid);
    codec = CodecFor(layout.tsUid);
    if (codec == Codec::kUnsupported) {
        error = "DICOM transfer syntax " + tsName + " is not supported";
        return false;
    }
    const bool encapsulated = layout.pixelDataLength == kUndefinedLength;
    if (encapsulated != (codec != Codec::kNone)) {
        error = encapsulated ? "DICOM pixel data is encapsulated in an uncompressed transfer syntax"
                             : "DICOM pixel data is not encapsulated in " + tsName;
        return false;
    }
    return true;
}

// Step 2: the data set alone, parsed from where the walk found it start.
bool ParseDataSet(const Layout& layout, std::unique_ptr<DcmDataset>& dataset, std::string& error) {
    const E_TransferSyntax xfer = layout.tsUid == kDeflatedUid
                                      ? EXS_LittleEndianExplicit
                                      : DcmXfer(layout.tsUid.c_str()).getXfer();
    if (xfer == EXS_Unknown) {
        error = "DICOM transfer syntax " + TransferSyntaxName(layout.tsUid) + " is not supported";
        return false;
    }
    dataset.reset(new DcmDataset);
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
    return true;
}

// Step 3: the image attributes, before any pixel is touched: one grayscale
// frame of 8 or 16 bits, at most kMaxSide a side.
bool CheckImageAttributes(DcmDataset& ds, FrameShape& f, std::string& error) {
    const int samples = ds.tagExists(DCM_SamplesPerPixel) ? WordValue(ds, DCM_SamplesPerPixel) : 1;
    const std::string photometric = TrimmedValue(ds, DCM_PhotometricInterpretation);
    if (samples != 1 || (photometric != "MONOCHROME1" && photometric != "MONOCHROME2")) {
        error = "colour DICOM image (" +
                (photometric.empty() ? std::string("unknown") : photometric) + ", " +
                std::to_string(samples) + " samples per pixel) is not supported; only grayscale";
        return false;
    }
    const std::string frames = TrimmedValue(ds, DCM_NumberOfFrames);
    if (!frames.empty() && frames != "1") {
        error =
            "multi-frame DICOM image (" + frames + " frames) is not supported; only single-frame";
        return false;
    }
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
    return true;
}

// Step 4: the pixels, as they stand or decoded, clamped to the stored range.
bool ReadPixels(DcmDataset& ds, const Layout& layout, Codec codec, const FrameShape& f,
                DicomImage& image, DicomSource& source, std::string& error) {
    const size_t count = f.width * f.height;
    const size_t bytesPerPixel = static_cast<size_t>(f.bitsAllocated / 8);
    image.pixels.assign(count, 0);
    if (codec == Codec::kNone) {
        // Uncompressed: the little endian words as they stand. Bits above
        // High Bit may hold overlay planes or junk; only Bits Stored count.
        if (layout.pixelDataLength < count * bytesPerPixel) {
            error = "DICOM pixel data is shorter than its rows, columns and bits allocated";
            return false;
        }
        UnpackSamples(layout.data + layout.pixelDataOffset, count, bytesPerPixel, f.bitsStored,
                      f.isSigned, image.pixels.data());
        return true;
    }
    // An RLE frame is one fragment (its segment offsets count from the
    // fragment's start); split, it is refused rather than guessed at.
    if (codec == Codec::kRle && layout.fragments.size() > 1) {
        error = "DICOM pixel data could not be decoded (" + image.transferSyntax +
                ": an RLE frame in " + std::to_string(layout.fragments.size()) +
                " fragments, not one)";
        return false;
    }
    std::vector<uint8_t> stream;
    Concatenate(layout.data, layout.fragments, stream);
    if (!DecodeEncapsulated(ds, stream, codec, f, layout.tsUid, image.transferSyntax,
                            image.pixels.data(), source, error))
        return false;
    for (int& v : image.pixels) v = std::min(std::max(v, image.storedMin), image.storedMax);
    if (!source.lossy) source.lossyMethod.clear();
    return true;
}

bool ReadImage(const uint8_t* bytes, size_t size, DicomImage& image, std::string& error) {
    Layout layout;
    Codec codec = Codec::kNone;
    std::unique_ptr<DcmDataset> dataset;
    FrameShape f;
    if (!CheckLayout(bytes, size, layout, codec, error) || !ParseDataSet(layout, dataset, error) ||
        !CheckImageAttributes(*dataset, f, error))
        return false;

    image.width = f.width;
    image.height = f.height;
    image.bitsAllocated = f.bitsAllocated;
    image.bitsStored = f.bitsStored;
    image.isSigned = f.isSigned;
    image.monochrome1 = TrimmedValue(*dataset, DCM_PhotometricInterpretation) == "MONOCHROME1";
    image.storedMin = f.isSigned ? -(1 << (f.bitsStored - 1)) : 0;
    image.storedMax = f.isSigned ? (1 << (f.bitsStored - 1)) - 1 : (1 << f.bitsStored) - 1;
    image.modality = TrimmedValue(*dataset, DCM_Modality);
    image.transferSyntax = TransferSyntaxName(layout.tsUid);
    auto source = std::make_shared<DicomSource>();
    if (!ReadPixels(*dataset, layout, codec, f, image, *source, error)) return false;

    // The decoded pixels now live in image.pixels; drop the source's copy.
    delete dataset->remove(DCM_PixelData);
    source->dataset = std::move(dataset);
    image.source = source;
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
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
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (static_cast<std::streamoff>(in.gcount()) != size) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}
}  // namespace

bool ReadDicomMemory(const unsigned char* data, size_t size, const std::string& name,
                     DicomImage& image, std::string& error) {
    std::string reason;
    bool ok = false;
    try {
        InitToolkits();
        image = DicomImage();
        if (!data && size > 0)
            reason = "no data";
        else
            ok = ReadImage(data, size, image, reason);
    } catch (const std::bad_alloc&) {
        reason = "DICOM file needs more memory than there is";
    } catch (const std::exception& e) {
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

bool ReadDicom(const std::string& path, DicomImage& image, std::string& error) {
    std::vector<uint8_t> bytes;
    try {
        if (!ReadWholeFile(path, bytes, error)) return false;
    } catch (...) {
        error = "cannot read " + path + " (out of memory)";
        return false;
    }
    return ReadDicomMemory(bytes.data(), bytes.size(), std::string(), image, error);
}

}  // namespace quellmark_host
