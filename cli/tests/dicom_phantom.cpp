// Test helpers: DICOM phantoms written with GDCM, attribute comparison and
// dciodvfy's verdict. The phantom carries what a derived instance must keep:
// patient and study identity, a private block, a nested sequence and the
// pixel summary values that the writer must bring up to date.
#include "dicom_phantom.h"

#include <gdcmAttribute.h>
#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageWriter.h>
#include <gdcmItem.h>
#include <gdcmJPEG2000Codec.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#ifndef QUELLMARK_DCIODVFY
#define QUELLMARK_DCIODVFY "dciodvfy"
#endif

namespace quellmark_host {
namespace testing {

const char *DicomSyntaxName(DicomSyntax syntax) {
    switch (syntax) {
    case DicomSyntax::ImplicitLittle: return "implicit VR little endian";
    case DicomSyntax::ExplicitLittle: return "explicit VR little endian";
    case DicomSyntax::JpegLossless: return "JPEG lossless";
    case DicomSyntax::JpegLsLossless: return "JPEG-LS lossless";
    case DicomSyntax::Jpeg2000Lossless: return "JPEG 2000 lossless";
    case DicomSyntax::Jpeg2000: return "JPEG 2000";
    }
    return "?";
}

namespace {

gdcm::TransferSyntax::TSType GdcmSyntax(DicomSyntax syntax) {
    switch (syntax) {
    case DicomSyntax::ImplicitLittle: return gdcm::TransferSyntax::ImplicitVRLittleEndian;
    case DicomSyntax::ExplicitLittle: return gdcm::TransferSyntax::ExplicitVRLittleEndian;
    case DicomSyntax::JpegLossless: return gdcm::TransferSyntax::JPEGLosslessProcess14_1;
    case DicomSyntax::JpegLsLossless: return gdcm::TransferSyntax::JPEGLSLossless;
    case DicomSyntax::Jpeg2000Lossless: return gdcm::TransferSyntax::JPEG2000Lossless;
    case DicomSyntax::Jpeg2000: return gdcm::TransferSyntax::JPEG2000;
    }
    return gdcm::TransferSyntax::ExplicitVRLittleEndian;
}

const char *SopClassFor(const std::string &modality) {
    if (modality == "CR") return "1.2.840.10008.5.1.4.1.1.1";
    if (modality == "MG") return "1.2.840.10008.5.1.4.1.1.1.2";
    if (modality == "OT") return "1.2.840.10008.5.1.4.1.1.7";  // secondary capture
    return "1.2.840.10008.5.1.4.1.1.1.1";                        // DX for presentation
}

void PutText(gdcm::DataSet &ds, uint16_t g, uint16_t e, const gdcm::VR &vr, std::string v) {
    if (v.size() % 2) v += vr == gdcm::VR::UI ? '\0' : ' ';
    gdcm::DataElement de(gdcm::Tag(g, e));
    de.SetVR(vr);
    de.SetByteValue(v.data(), static_cast<uint32_t>(v.size()));
    ds.Replace(de);
}

void PutWord(gdcm::DataSet &ds, uint16_t g, uint16_t e, const gdcm::VR &vr, int value) {
    const uint16_t w = static_cast<uint16_t>(value);
    const char b[2] = {static_cast<char>(w & 0xff), static_cast<char>(w >> 8)};
    gdcm::DataElement de(gdcm::Tag(g, e));
    de.SetVR(vr);
    de.SetByteValue(b, 2);
    ds.Replace(de);
}

std::string Trimmed(const gdcm::DataElement &de) {
    const gdcm::ByteValue *bv = de.GetByteValue();
    if (!bv) return std::string();
    std::string s(bv->GetPointer(), bv->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

bool ReadFile(const std::string &path, gdcm::Reader &reader) {
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    reader.SetFileName(path.c_str());
    return reader.Read();
}

std::string TagName(const gdcm::Tag &t) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", t.GetGroup(), t.GetElement());
    return text;
}

bool SameValue(const gdcm::DataElement &a, const gdcm::DataElement &b);

bool SameItems(const gdcm::SequenceOfItems &a, const gdcm::SequenceOfItems &b) {
    if (a.GetNumberOfItems() != b.GetNumberOfItems()) return false;
    for (size_t i = 1; i <= a.GetNumberOfItems(); ++i) {
        const gdcm::DataSet &da = a.GetItem(i).GetNestedDataSet();
        const gdcm::DataSet &db = b.GetItem(i).GetNestedDataSet();
        if (da.Size() != db.Size()) return false;
        auto ia = da.GetDES().begin();
        auto ib = db.GetDES().begin();
        for (; ia != da.GetDES().end(); ++ia, ++ib)
            if (ia->GetTag() != ib->GetTag() || !SameValue(*ia, *ib)) return false;
    }
    return true;
}

bool SameValue(const gdcm::DataElement &a, const gdcm::DataElement &b) {
    gdcm::SmartPointer<gdcm::SequenceOfItems> sa = a.GetValueAsSQ();
    gdcm::SmartPointer<gdcm::SequenceOfItems> sb = b.GetValueAsSQ();
    if (sa && sb) return SameItems(*sa, *sb);
    const gdcm::ByteValue *va = a.GetByteValue();
    const gdcm::ByteValue *vb = b.GetByteValue();
    if (!va || !vb) return !va && !vb && a.IsEmpty() && b.IsEmpty();
    return va->GetLength() == vb->GetLength() &&
           std::equal(va->GetPointer(), va->GetPointer() + va->GetLength(), vb->GetPointer());
}

}  // namespace

std::vector<int> GridPhantomPixels(size_t width, size_t height, double period, int low,
                                   int high) {
    const double pi = 3.14159265358979323846;
    std::vector<int> px(width * height);
    const double cx = 0.5 * static_cast<double>(width), cy = 0.5 * static_cast<double>(height);
    for (size_t r = 0; r < height; ++r) {
        for (size_t c = 0; c < width; ++c) {
            const double x = (static_cast<double>(c) - cx) / cx;
            const double y = (static_cast<double>(r) - cy) / cy;
            // Soft body, a brighter block with sharp edges, a slow gradient.
            double v = 0.55 + 0.25 * std::exp(-2.0 * (x * x + 0.6 * y * y)) + 0.1 * y;
            if (std::fabs(x - 0.3) < 0.15 && std::fabs(y + 0.2) < 0.25) v += 0.12;
            // The grid absorbs a fraction that varies across each period.
            const double grid = 1.0 - 0.08 * (1.0 + std::cos(2.0 * pi * c / period));
            v *= grid;
            const double value = low + (high - low) * std::min(std::max(v, 0.0), 1.0);
            px[r * width + c] = static_cast<int>(std::lround(value));
        }
    }
    return px;
}

bool WriteDicomPhantom(const std::string &path, const DicomPhantom &p, std::string &error) {
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    const size_t count = p.width * p.height;
    if (p.pixels.size() != count) {
        error = "pixel count does not match the size";
        return false;
    }
    const size_t bytesPerSample = p.bitsAllocated > 8 ? 2 : 1;
    const size_t samples = count * static_cast<size_t>(p.samplesPerPixel) *
                           static_cast<size_t>(p.frames);
    std::vector<char> data(samples * bytesPerSample);
    const uint32_t mask = p.bitsStored >= 32 ? 0xffffffffu : (1u << p.bitsStored) - 1u;
    for (size_t f = 0; f < static_cast<size_t>(p.frames); ++f) {
        for (size_t i = 0; i < count; ++i) {
            for (size_t s = 0; s < static_cast<size_t>(p.samplesPerPixel); ++s) {
                const size_t at = (f * count + i) * static_cast<size_t>(p.samplesPerPixel) + s;
                uint32_t word = static_cast<uint32_t>(p.pixels[i]) & mask;
                word |= p.highJunk;
                if (bytesPerSample == 2) {
                    data[2 * at] = static_cast<char>(word & 0xff);
                    data[2 * at + 1] = static_cast<char>((word >> 8) & 0xff);
                } else {
                    data[at] = static_cast<char>(word & 0xff);
                }
            }
        }
    }

    gdcm::SmartPointer<gdcm::Image> image = new gdcm::Image;
    image->SetNumberOfDimensions(p.frames > 1 ? 3 : 2);
    image->SetDimension(0, static_cast<unsigned>(p.width));
    image->SetDimension(1, static_cast<unsigned>(p.height));
    if (p.frames > 1) image->SetDimension(2, static_cast<unsigned>(p.frames));
    gdcm::PixelFormat pf;
    pf.SetSamplesPerPixel(static_cast<unsigned short>(p.samplesPerPixel));
    pf.SetBitsAllocated(static_cast<unsigned short>(p.bitsAllocated));
    pf.SetBitsStored(static_cast<unsigned short>(p.bitsStored));
    pf.SetHighBit(static_cast<unsigned short>(p.bitsStored - 1));
    pf.SetPixelRepresentation(p.isSigned ? 1 : 0);
    image->SetPixelFormat(pf);
    image->SetPhotometricInterpretation(
        p.samplesPerPixel == 3 ? gdcm::PhotometricInterpretation::RGB
        : p.monochrome1        ? gdcm::PhotometricInterpretation::MONOCHROME1
                               : gdcm::PhotometricInterpretation::MONOCHROME2);
    if (p.samplesPerPixel == 3) image->SetPlanarConfiguration(0);
    image->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    image->SetSpacing(0, 0.148);  // GDCM writes it as Imager Pixel Spacing
    image->SetSpacing(1, 0.148);
    gdcm::DataElement pixelData(gdcm::Tag(0x7fe0, 0x0010));
    pixelData.SetVR(bytesPerSample == 2 ? gdcm::VR::OW : gdcm::VR::OB);
    pixelData.SetByteValue(data.data(), static_cast<uint32_t>(data.size()));
    image->SetDataElement(pixelData);

    gdcm::ImageWriter writer;
    const gdcm::TransferSyntax::TSType ts = GdcmSyntax(p.syntax);
    if (ts == gdcm::TransferSyntax::ExplicitVRLittleEndian ||
        ts == gdcm::TransferSyntax::ImplicitVRLittleEndian) {
        image->SetTransferSyntax(ts);
        writer.SetImage(*image);
    } else {
        gdcm::ImageChangeTransferSyntax change;
        change.SetTransferSyntax(ts);
        change.SetInput(*image);
        // GDCM's JPEG 2000 encoder is reversible unless told otherwise.
        gdcm::JPEG2000Codec irreversible;
        if (p.syntax == DicomSyntax::Jpeg2000) {
            irreversible.SetReversible(false);
            irreversible.SetRate(0, 8.0);
            change.SetUserCodec(&irreversible);
        }
        if (!change.Change()) {
            error = std::string("GDCM cannot encode ") + DicomSyntaxName(p.syntax);
            return false;
        }
        writer.SetImage(change.GetOutput());
    }

    gdcm::DataSet &ds = writer.GetFile().GetDataSet();
    gdcm::UIDGenerator uid;
    PutText(ds, 0x0008, 0x0008, gdcm::VR::CS, "ORIGINAL\\PRIMARY");
    PutText(ds, 0x0008, 0x0016, gdcm::VR::UI, SopClassFor(p.modality));
    PutText(ds, 0x0008, 0x0018, gdcm::VR::UI, uid.Generate());
    PutText(ds, 0x0008, 0x0020, gdcm::VR::DA, "20240102");
    PutText(ds, 0x0008, 0x0030, gdcm::VR::TM, "101500");
    PutText(ds, 0x0008, 0x0050, gdcm::VR::SH, "ACC0001");
    PutText(ds, 0x0008, 0x0060, gdcm::VR::CS, p.modality);
    PutText(ds, 0x0008, 0x0070, gdcm::VR::LO, "Phantom Works");
    PutText(ds, 0x0008, 0x0090, gdcm::VR::PN, "Referrer^Rita");
    PutText(ds, 0x0010, 0x0010, gdcm::VR::PN, "Phantom^Grid");
    PutText(ds, 0x0010, 0x0020, gdcm::VR::LO, "QM0001");
    PutText(ds, 0x0010, 0x0030, gdcm::VR::DA, "19700101");
    PutText(ds, 0x0010, 0x0040, gdcm::VR::CS, "O");
    PutText(ds, 0x0018, 0x0015, gdcm::VR::CS, "CHEST");
    PutText(ds, 0x0020, 0x000d, gdcm::VR::UI, uid.Generate());
    PutText(ds, 0x0020, 0x000e, gdcm::VR::UI, uid.Generate());
    PutText(ds, 0x0020, 0x0010, gdcm::VR::SH, "STUDY1");
    PutText(ds, 0x0020, 0x0011, gdcm::VR::IS, "7");
    PutText(ds, 0x0020, 0x0013, gdcm::VR::IS, "1");
    PutText(ds, 0x0020, 0x0020, gdcm::VR::CS, "L\\F");
    PutText(ds, 0x0028, 0x0030, gdcm::VR::DS, "0.148\\0.148");
    const long long lo = p.isSigned ? -(1LL << (p.bitsStored - 1)) : 0;
    const long long hi = p.isSigned ? (1LL << (p.bitsStored - 1)) - 1 : (1LL << p.bitsStored) - 1;
    PutText(ds, 0x0028, 0x1050, gdcm::VR::DS, std::to_string((lo + hi) / 2));
    PutText(ds, 0x0028, 0x1051, gdcm::VR::DS, std::to_string(hi - lo + 1));
    if (!p.pixels.empty()) {
        auto mm = std::minmax_element(p.pixels.begin(), p.pixels.end());
        const gdcm::VR vr = p.isSigned ? gdcm::VR::SS : gdcm::VR::US;
        PutWord(ds, 0x0028, 0x0106, vr, *mm.first);
        PutWord(ds, 0x0028, 0x0107, vr, *mm.second);
    }
    PutText(ds, 0x0018, 0x1164, gdcm::VR::DS, "0.148\\0.148");
    if (p.modality == "DX") {
        // The rest of what the DX image IOD requires, so that dciodvfy's
        // verdict on a derived instance is not lost among missing attributes.
        const bool lossy = p.syntax == DicomSyntax::Jpeg2000;
        PutText(ds, 0x0008, 0x0068, gdcm::VR::CS, "FOR PRESENTATION");
        PutText(ds, 0x0018, 0x7004, gdcm::VR::CS, "DIRECT");
        PutText(ds, 0x0020, 0x0062, gdcm::VR::CS, "U");
        PutText(ds, 0x0028, 0x0301, gdcm::VR::CS, "NO");
        PutText(ds, 0x0028, 0x1040, gdcm::VR::CS, "LIN");
        PutWord(ds, 0x0028, 0x1041, gdcm::VR::SS, 1);
        PutText(ds, 0x0028, 0x1052, gdcm::VR::DS, "0");
        PutText(ds, 0x0028, 0x1053, gdcm::VR::DS, "1");
        PutText(ds, 0x0028, 0x1054, gdcm::VR::LO, "US");
        PutText(ds, 0x0028, 0x2110, gdcm::VR::CS, lossy ? "01" : "00");
        PutText(ds, 0x2050, 0x0020, gdcm::VR::CS, p.monochrome1 ? "INVERSE" : "IDENTITY");
        gdcm::SmartPointer<gdcm::SequenceOfItems> empty = new gdcm::SequenceOfItems;
        empty->SetLengthToUndefined();
        gdcm::DataElement context(gdcm::Tag(0x0040, 0x0555));
        context.SetVR(gdcm::VR::SQ);
        context.SetValue(*empty);
        context.SetVLToUndefined();
        ds.Replace(context);
    }
    // A private block the writer knows nothing of.
    PutText(ds, 0x0009, 0x0010, gdcm::VR::LO, "QUELLMARK PHANTOM");
    PutText(ds, 0x0009, 0x1001, gdcm::VR::LO, "private value kept");
    // A nested sequence: Anatomic Region Sequence with one coded item.
    {
        gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems;
        sq->SetLengthToUndefined();
        gdcm::Item item;
        item.SetVLToUndefined();
        gdcm::DataSet &nested = item.GetNestedDataSet();
        PutText(nested, 0x0008, 0x0100, gdcm::VR::SH, "51185008");
        PutText(nested, 0x0008, 0x0102, gdcm::VR::SH, "SCT");
        PutText(nested, 0x0008, 0x0104, gdcm::VR::LO, "Thorax");
        sq->AddItem(item);
        gdcm::DataElement de(gdcm::Tag(0x0008, 0x2218));
        de.SetVR(gdcm::VR::SQ);
        de.SetValue(*sq);
        de.SetVLToUndefined();
        ds.Replace(de);
    }
    if (p.frames > 1) PutText(ds, 0x0028, 0x0008, gdcm::VR::IS, std::to_string(p.frames));

    writer.SetFileName(path.c_str());
    if (!p.withPixelData) {
        // Written as a plain data set, so the pixel module stays but the
        // pixel data element is left out.
        gdcm::Writer plain;
        gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
        file->SetDataSet(ds);
        gdcm::DataSet &pds = file->GetDataSet();
        PutWord(pds, 0x0028, 0x0002, gdcm::VR::US, p.samplesPerPixel);
        PutText(pds, 0x0028, 0x0004, gdcm::VR::CS, p.monochrome1 ? "MONOCHROME1" : "MONOCHROME2");
        PutWord(pds, 0x0028, 0x0010, gdcm::VR::US, static_cast<int>(p.height));
        PutWord(pds, 0x0028, 0x0011, gdcm::VR::US, static_cast<int>(p.width));
        PutWord(pds, 0x0028, 0x0100, gdcm::VR::US, p.bitsAllocated);
        PutWord(pds, 0x0028, 0x0101, gdcm::VR::US, p.bitsStored);
        PutWord(pds, 0x0028, 0x0102, gdcm::VR::US, p.bitsStored - 1);
        PutWord(pds, 0x0028, 0x0103, gdcm::VR::US, p.isSigned ? 1 : 0);
        file->GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
        plain.SetFile(*file);
        plain.SetFileName(path.c_str());
        if (!plain.Write()) {
            error = "GDCM could not write " + path;
            return false;
        }
        return true;
    }
    if (!writer.Write()) {
        error = "GDCM could not write " + path;
        return false;
    }
    return true;
}

DicomDump ReadMetaHeader(const std::string &path) {
    DicomDump dump;
    gdcm::Reader reader;
    if (!ReadFile(path, reader)) {
        dump.error = "GDCM cannot read " + path;
        return dump;
    }
    const gdcm::FileMetaInformation &h = reader.GetFile().GetHeader();
    auto text = [&h](uint16_t e) {
        gdcm::Tag t(0x0002, e);
        return h.FindDataElement(t) ? Trimmed(h.GetDataElement(t)) : std::string();
    };
    dump.transferSyntax = text(0x0010);
    dump.mediaStorageSopClass = text(0x0002);
    dump.mediaStorageSopInstance = text(0x0003);
    dump.ok = true;
    return dump;
}

std::string DicomValue(const std::string &path, unsigned group, unsigned element) {
    gdcm::Reader reader;
    if (!ReadFile(path, reader)) return std::string();
    const gdcm::DataSet &ds = reader.GetFile().GetDataSet();
    gdcm::Tag t(static_cast<uint16_t>(group), static_cast<uint16_t>(element));
    if (!ds.FindDataElement(t)) return std::string();
    const gdcm::DataElement &de = ds.GetDataElement(t);
    const gdcm::VR vr = de.GetVR();
    const gdcm::ByteValue *bv = de.GetByteValue();
    if ((vr == gdcm::VR::US || vr == gdcm::VR::SS) && bv && bv->GetLength() == 2) {
        // Binary words read back as numbers.
        const unsigned char *b = reinterpret_cast<const unsigned char *>(bv->GetPointer());
        const uint16_t w = static_cast<uint16_t>(b[0] | (b[1] << 8));
        return std::to_string(vr == gdcm::VR::SS ? static_cast<int>(static_cast<int16_t>(w))
                                                 : static_cast<int>(w));
    }
    return Trimmed(de);
}

std::vector<std::string> DifferingAttributes(const std::string &a, const std::string &b,
                                             const std::set<std::string> &ignore) {
    std::vector<std::string> differ;
    gdcm::Reader ra, rb;
    if (!ReadFile(a, ra) || !ReadFile(b, rb)) return {"(unreadable)"};
    std::map<gdcm::Tag, const gdcm::DataElement *> left, right;
    for (const gdcm::DataElement &de : ra.GetFile().GetDataSet().GetDES())
        left[de.GetTag()] = &de;
    for (const gdcm::DataElement &de : rb.GetFile().GetDataSet().GetDES())
        right[de.GetTag()] = &de;
    std::set<gdcm::Tag> all;
    for (auto &kv : left) all.insert(kv.first);
    for (auto &kv : right) all.insert(kv.first);
    for (const gdcm::Tag &t : all) {
        if (t.GetGroup() == 0x0002 || ignore.count(TagName(t))) continue;
        auto l = left.find(t), r = right.find(t);
        if (l == left.end() || r == right.end() || !SameValue(*l->second, *r->second))
            differ.push_back(TagName(t));
    }
    return differ;
}

bool DciodvfyErrors(const std::string &path, std::vector<std::string> &errors) {
    errors.clear();
    const std::string command = std::string(QUELLMARK_DCIODVFY) + " '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    if (status == -1 || out.find("not found") != std::string::npos) return false;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (line.rfind("Error", 0) == 0) errors.push_back(line);
        start = end + 1;
    }
    return true;
}

}  // namespace testing
}  // namespace quellmark_host
