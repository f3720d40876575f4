// Writing a derived instance: the source's data set copied, its pixel data
// replaced, the instance-identifying and derivation attributes made new (see
// WriteDicom), as uncompressed explicit VR little endian with a fresh file
// meta group, into memory first: a failure leaves no file.
#include "host/imageio/dicom_parts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include <unistd.h>

#include "quellmark_version.h"

namespace quellmark_host {

using namespace dicom_parts;

std::string DicomDerivationText(const std::vector<int>& codes, size_t levels) {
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

bool Put(OFCondition condition, const char* what, std::string& error) {
    if (condition.good()) return true;
    error = std::string("could not set ") + what + " (" + condition.text() + ")";
    return false;
}

bool SetPixelValue(DcmDataset& ds, const DcmTagKey& tag, bool isSigned, int value,
                   std::string& error) {
    delete ds.remove(tag);
    DcmElement* element = nullptr;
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
bool IsValidUid(const std::string& uid) {
    if (uid.empty() || uid.size() > 64) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = uid.find('.', start);
        const size_t end = dot == std::string::npos ? uid.size() : dot;
        if (end == start || (end - start > 1 && uid[start] == '0')) return false;
        for (size_t i = start; i < end; ++i)
            if (uid[i] < '0' || uid[i] > '9') return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// The pixels clamped to the stored range, in two's complement when signed,
// as 16-bit words or bytes; smallest and largest of what is written.
struct PackedPixels {
    std::vector<Uint16> words;
    std::vector<Uint8> bytes;
    size_t clamped = 0;
    int smallest = 0, largest = 0;
};

void PackPixels(const DicomImage& image, const int* pixels, PackedPixels& packed) {
    const size_t count = image.width * image.height;
    const bool wide = image.bitsAllocated == 16;
    packed.words.assign(wide ? count : 0, 0);
    packed.bytes.assign(wide ? 0 : count, 0);
    packed.smallest = image.storedMax;
    packed.largest = image.storedMin;
    for (size_t i = 0; i < count; ++i) {
        int v = pixels[i];
        if (v < image.storedMin || v > image.storedMax) {
            ++packed.clamped;
            v = std::min(std::max(v, image.storedMin), image.storedMax);
        }
        packed.smallest = std::min(packed.smallest, v);
        packed.largest = std::max(packed.largest, v);
        const uint16_t word = static_cast<uint16_t>(v);
        if (wide)
            packed.words[i] = word;
        else
            packed.bytes[i] = static_cast<Uint8>(word & 0xff);
    }
}

// The source's attributes without what no longer holds, and the new pixel data.
bool PutPixels(DcmDataset& ds, PackedPixels& packed, std::string& error) {
    // Group lengths would no longer match once values and VRs change. Groups
    // below 0x0008 (file meta, command, DICOMDIR) are no data set attributes:
    // written after the fresh meta group they would pass for part of it.
    for (unsigned long i = ds.card(); i-- > 0;) {
        DcmElement* element = ds.getElement(i);
        if (element &&
            (element->getTag().getElement() == 0x0000 || element->getTag().getGroup() < 0x0008))
            delete ds.remove(element);
    }
    // The offset tables only describe encapsulated pixel data.
    delete ds.remove(DCM_ExtendedOffsetTable);
    delete ds.remove(DCM_ExtendedOffsetTableLengths);

    const bool wide = !packed.words.empty();
    DcmPixelData* pixelData = new DcmPixelData(DcmTag(DCM_PixelData, wide ? EVR_OW : EVR_OB));
    const OFCondition put =
        wide ? pixelData->putUint16Array(packed.words.data(),
                                         static_cast<unsigned long>(packed.words.size()))
             : pixelData->putUint8Array(packed.bytes.data(),
                                        static_cast<unsigned long>(packed.bytes.size()));
    if (put.bad()) {
        delete pixelData;
        return Put(put, "the pixel data", error);
    }
    if (!Put(ds.insert(pixelData, true), "the pixel data", error)) return false;
    std::vector<Uint16>().swap(packed.words);
    std::vector<Uint8>().swap(packed.bytes);
    return true;
}

// Summary values and the lossy mark.
bool PutPixelSummary(DcmDataset& ds, const DicomImage& image, const PackedPixels& packed,
                     std::string& error) {
    // Summary values that described the source's pixels, only where present.
    if (ds.tagExists(DCM_SmallestImagePixelValue) &&
        !SetPixelValue(ds, DCM_SmallestImagePixelValue, image.isSigned, packed.smallest, error))
        return false;
    if (ds.tagExists(DCM_LargestImagePixelValue) &&
        !SetPixelValue(ds, DCM_LargestImagePixelValue, image.isSigned, packed.largest, error))
        return false;

    // Pixels decoded from a lossy codestream stay lossy in any later copy;
    // a source that did not say so gets it said.
    if (image.source->lossy && TrimmedValue(ds, DCM_LossyImageCompression) != "01") {
        if (!Put(ds.putAndInsertString(DCM_LossyImageCompression, "01"), "Lossy Image Compression",
                 error))
            return false;
        if (!image.source->lossyMethod.empty() && !ds.tagExists(DCM_LossyImageCompressionMethod) &&
            !Put(ds.putAndInsertString(DCM_LossyImageCompressionMethod,
                                       image.source->lossyMethod.c_str()),
                 "Lossy Image Compression Method", error))
            return false;
    }
    return true;
}

// The new instance's UIDs, Image Type and Derivation Description.
bool PutDerivation(DcmDataset& ds, const DicomDerivation& derivation, std::string& error) {
    for (const std::string* given : {&derivation.sopInstanceUid, &derivation.seriesInstanceUid})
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
    if (!Put(ds.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str()), "SOP Instance UID",
             error))
        return false;
    if (derivation.newSeries &&
        !Put(ds.putAndInsertString(
                 DCM_SeriesInstanceUID,
                 (derivation.seriesInstanceUid.empty() ? NewUid() : derivation.seriesInstanceUid)
                     .c_str()),
             "Series Instance UID", error))
        return false;

    // Image Type: value 1 DERIVED, the others kept.
    std::string imageType = TrimmedValue(ds, DCM_ImageType);
    const size_t firstEnd = imageType.find('\\');
    if (imageType.empty())
        imageType = "DERIVED\\PRIMARY";
    else
        imageType = "DERIVED" +
                    (firstEnd == std::string::npos ? std::string() : imageType.substr(firstEnd));
    if (!Put(ds.putAndInsertString(DCM_ImageType, imageType.c_str()), "Image Type", error))
        return false;

    // Derivation Description: the source's history, then this step (ST holds
    // at most 1024 characters; the older part gives way).
    std::string description = derivation.description.substr(0, 1024);
    const std::string previous = TrimmedValue(ds, DCM_DerivationDescription);
    if (!previous.empty()) {
        const size_t room = 1024 - description.size();
        if (previous.size() + 2 <= room)
            description = previous + "; " + description;
        else if (room > 2)
            description = previous.substr(0, room - 2) + "; " + description;
    }
    if (!Put(ds.putAndInsertOFStringArray(DCM_DerivationDescription,
                                          OFString(description.c_str(), description.size())),
             "Derivation Description", error))
        return false;

    return true;
}

// Series Number and Description when given; a reference to the source.
bool PutSeriesAndReference(DcmDataset& ds, const DicomImage& image,
                           const DicomDerivation& derivation, std::string& error) {
    if (!derivation.seriesNumber.empty() &&
        !Put(ds.putAndInsertString(DCM_SeriesNumber, derivation.seriesNumber.c_str()),
             "Series Number", error))
        return false;
    if (!derivation.seriesDescription.empty() &&
        !Put(ds.putAndInsertString(DCM_SeriesDescription, derivation.seriesDescription.c_str()),
             "Series Description", error))
        return false;
    if (!derivation.referenceSource) return true;
    // The source's own UIDs, from the unmodified source data set.
    const std::string sourceClass = TrimmedValue(ds, DCM_SOPClassUID);
    const std::string sourceInstance = TrimmedValue(*image.source->dataset, DCM_SOPInstanceUID);
    if (sourceClass.empty() || sourceInstance.empty()) {
        error = "DICOM source has no SOP Class or Instance UID to refer to";
        return false;
    }
    delete ds.remove(DCM_SourceImageSequence);
    DcmItem* reference = nullptr;
    DcmItem* purpose = nullptr;
    return Put(ds.findOrCreateSequenceItem(DCM_SourceImageSequence, reference, 0),
               "Source Image Sequence", error) &&
           Put(reference->putAndInsertString(DCM_ReferencedSOPClassUID, sourceClass.c_str()),
               "Source Image Sequence", error) &&
           Put(reference->putAndInsertString(DCM_ReferencedSOPInstanceUID, sourceInstance.c_str()),
               "Source Image Sequence", error) &&
           Put(reference->findOrCreateSequenceItem(DCM_PurposeOfReferenceCodeSequence, purpose, 0),
               "Purpose of Reference", error) &&
           Put(purpose->putAndInsertString(DCM_CodeValue, "121322"), "Purpose of Reference",
               error) &&
           Put(purpose->putAndInsertString(DCM_CodingSchemeDesignator, "DCM"),
               "Purpose of Reference", error) &&
           Put(purpose->putAndInsertString(DCM_CodeMeaning,
                                           "Source image for image processing operation"),
               "Purpose of Reference", error);
}

// The whole file into memory; DCMTK fills in a fresh file meta group (SOP
// class and instance from the data set, its own implementation).
bool Encode(DcmFileFormat& file, std::vector<unsigned char>& out, std::string& error) {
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
            void* buffer = nullptr;
            offile_off_t length = 0;
            stream.flushBuffer(buffer, length);
            if (length > 0)
                out.insert(out.end(), static_cast<unsigned char*>(buffer),
                           static_cast<unsigned char*>(buffer) + length);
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

bool WriteImage(std::vector<unsigned char>& out, const DicomImage& image, const int* pixels,
                const DicomDerivation& derivation, std::string& error, size_t* clampedCount) {
    if (!image.source || !image.source->dataset || !pixels) {
        error = "no DICOM source to derive the output from";
        return false;
    }
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
        image.height > kMaxSide || (image.bitsAllocated != 8 && image.bitsAllocated != 16)) {
        error = "DICOM image record does not describe a frame that can be written";
        return false;
    }
    PackedPixels packed;
    PackPixels(image, pixels, packed);
    if (clampedCount) *clampedCount = packed.clamped;

    DcmDataset* ds = new DcmDataset(*image.source->dataset);
    DcmFileFormat file(ds, OFFalse);  // owns ds
    if (!PutPixels(*ds, packed, error) || !PutPixelSummary(*ds, image, packed, error) ||
        !PutDerivation(*ds, derivation, error))
        return false;

    if (TrimmedValue(*ds, DCM_SOPClassUID).empty()) {
        error = "DICOM source has no SOP Class UID";
        return false;
    }
    if (!PutSeriesAndReference(*ds, image, derivation, error)) return false;
    // An icon compressed like its source cannot stay so in an uncompressed
    // file, and decoding it would hand a second, unchecked codestream to a
    // codec: the thumbnail (optional, and of the unfiltered image) is left out.
    if (!ds->canWriteXfer(EXS_LittleEndianExplicit, EXS_Unknown))
        delete ds->remove(DCM_IconImageSequence);
    if (!ds->canWriteXfer(EXS_LittleEndianExplicit, EXS_Unknown)) {
        error = "DICOM source holds compressed pixel data outside its image";
        return false;
    }

    return Encode(file, out, error);
}

}  // namespace

bool WriteDicomMemory(std::vector<unsigned char>& out, const DicomImage& image, const int* pixels,
                      const DicomDerivation& derivation, std::string& error, size_t* clampedCount) {
    bool ok = false;
    try {
        InitToolkits();
        ok = WriteImage(out, image, pixels, derivation, error, clampedCount);
    } catch (const std::bad_alloc&) {
        error = "writing the DICOM output needs more memory than there is";
    } catch (const std::exception& e) {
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

bool WriteDicom(const std::string& path, const DicomImage& image, const int* pixels,
                const DicomDerivation& derivation, std::string& error, size_t* clampedCount) {
    std::vector<unsigned char> bytes;
    if (!WriteDicomMemory(bytes, image, pixels, derivation, error, clampedCount)) return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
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
