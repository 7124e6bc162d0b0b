// The DICOM codec of velk: DCMTK behind the two functions of DicomCodec
// (dicomFiles.h), built as the module that libvelk loads on first use, so that a
// program that reads no DICOM file never loads DCMTK (nor runs its static destructors
// at exit).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include "internal/formats/dicom/dicomFiles.h"

namespace velk {
namespace internal {

namespace {

// Whether the file starts with the DICOM preamble, or (a file without one) with an
// element of group 0008 in either byte order, so that other files are not parsed.
bool startsLikeDicom(const std::string& path) noexcept {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char magic[132];
  const std::size_t got = std::fread(magic, 1, sizeof magic, file);
  std::fclose(file);
  if (got == sizeof magic && std::memcmp(magic + 128, "DICM", 4) == 0) return true;
  return got >= 8 && ((magic[0] == 8 && magic[1] == 0) || (magic[0] == 0 && magic[1] == 8));
}

// Element values longer than this stay in the file while headers are read.
constexpr Uint32 kHeaderValueBytes = 4096;

// The decoders of the compressed transfer syntaxes, registered once for the process,
// DCMTK's own log silenced (the reader reports failures itself), and elements written
// with VR UN read by their dictionary VR (some converters write positions so).
void registerCodecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
    dcmEnableUnknownVRConversion.set(OFTrue);
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    // Deregistered at exit, before DCMTK's codec list goes (it was made first).
    static struct Deregistration {
      ~Deregistration() {
        DcmRLEDecoderRegistration::cleanup();
        DJLSDecoderRegistration::cleanup();
        DJDecoderRegistration::cleanup();
      }
    } deregistration;
  });
}

std::string stringOf(DcmItem* item, const DcmTagKey& tag) {
  OFString value;
  if (item == nullptr || item->findAndGetOFString(tag, value).bad()) return std::string();
  return std::string(value.c_str());
}

int intOf(DcmItem* item, const DcmTagKey& tag, int otherwise) {
  Uint16 value;
  if (item != nullptr && item->findAndGetUint16(tag, value).good()) return value;
  const std::string text = stringOf(item, tag);  // IS values (NumberOfFrames)
  return text.empty() ? otherwise : std::atoi(text.c_str());
}

// `count` decimal values of `tag` in `item`; false unless all are there.
bool doublesOf(DcmItem* item, const DcmTagKey& tag, double* values, unsigned count) {
  if (item == nullptr) return false;
  for (unsigned i = 0; i < count; ++i) {
    Float64 value;
    if (item->findAndGetFloat64(tag, value, i).bad()) return false;
    values[i] = value;
  }
  return true;
}

// `tag` from functional group `group` of the frame's per-frame item, else of the shared
// item (enhanced multi-frame files), else from the data set itself.
bool groupDoubles(DcmItem* dataset, DcmItem* perFrame, DcmItem* shared, const DcmTagKey& group,
                  const DcmTagKey& tag, double* values, unsigned count) {
  for (DcmItem* from : {perFrame, shared}) {
    DcmItem* item = nullptr;
    if (from != nullptr && from->findAndGetSequenceItem(group, item, 0).good() &&
        doublesOf(item, tag, values, count))
      return true;
  }
  return doublesOf(dataset, tag, values, count);
}

bool readFrames(const std::string& file, std::vector<DicomFrame>& out) {
  if (!startsLikeDicom(file)) return false;
  registerCodecs();
  DcmFileFormat format;
  if (format.loadFile(OFFilename(file.c_str()), EXS_Unknown, EGL_noChange, kHeaderValueBytes).bad())
    return false;
  DcmDataset* data = format.getDataset();
  if (data == nullptr || !data->tagExists(DCM_PixelData)) return false;
  DicomFrame base;
  base.file = file;
  base.uid = stringOf(data, DCM_SeriesInstanceUID);
  base.description = stringOf(data, DCM_SeriesDescription);
  base.modality = stringOf(data, DCM_Modality);
  base.photometric = stringOf(data, DCM_PhotometricInterpretation);
  base.transferSyntax = DcmXfer(data->getOriginalXfer()).getXferID();
  base.rows = intOf(data, DCM_Rows, 0);
  base.columns = intOf(data, DCM_Columns, 0);
  base.samples = intOf(data, DCM_SamplesPerPixel, 1);
  base.bitsAllocated = intOf(data, DCM_BitsAllocated, 0);
  base.bitsStored = intOf(data, DCM_BitsStored, base.bitsAllocated);
  base.highBit = intOf(data, DCM_HighBit, base.bitsStored - 1);
  base.pixelRepresentation = intOf(data, DCM_PixelRepresentation, 0);
  base.instance = intOf(data, DCM_InstanceNumber, 0);
  base.frames = intOf(data, DCM_NumberOfFrames, 1);
  if (base.frames < 1) base.frames = 1;
  if (base.rows <= 0 || base.columns <= 0) return false;

  DcmItem* shared = nullptr;
  data->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
  double offsets[1];
  const bool gridOffsets = doublesOf(data, DCM_GridFrameOffsetVector, offsets, 1);
  for (int f = 0; f < base.frames; ++f) {
    DicomFrame frame = base;
    frame.frame = f;
    DcmItem* perFrame = nullptr;
    data->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, perFrame, f);
    frame.hasOrientation = groupDoubles(data, perFrame, shared, DCM_PlaneOrientationSequence,
                                        DCM_ImageOrientationPatient, frame.orientation, 6);
    frame.hasPosition = groupDoubles(data, perFrame, shared, DCM_PlanePositionSequence,
                                     DCM_ImagePositionPatient, frame.position, 3);
    double spacing[2];
    frame.hasSpacing = groupDoubles(data, perFrame, shared, DCM_PixelMeasuresSequence,
                                    DCM_PixelSpacing, spacing, 2);
    if (frame.hasSpacing) {
      frame.rowSpacing = spacing[0];
      frame.columnSpacing = spacing[1];
    }
    double value;
    if (groupDoubles(data, perFrame, shared, DCM_PixelValueTransformationSequence, DCM_RescaleSlope,
                     &value, 1))
      frame.slope = value;
    if (groupDoubles(data, perFrame, shared, DCM_PixelValueTransformationSequence,
                     DCM_RescaleIntercept, &value, 1))
      frame.intercept = value;
    // RT dose grids: frames at offsets along the normal from the one position.
    Float64 offset;
    if (perFrame == nullptr && gridOffsets && frame.hasPosition && frame.hasOrientation &&
        data->findAndGetFloat64(DCM_GridFrameOffsetVector, offset, static_cast<unsigned long>(f))
            .good()) {
      const double* o = frame.orientation;
      const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                                o[0] * o[4] - o[1] * o[3]};
      for (int a = 0; a < 3; ++a) frame.position[a] += offset * normal[a];
    }
    out.push_back(std::move(frame));
  }
  return true;
}

DecodeStatus decodeFrames(const std::string& file, const int* frames, void* const* outs, int count,
                          std::size_t bytes) noexcept {
  try {
    registerCodecs();
    // Pixel data stays in the file until a frame is asked for: native frames are then
    // read straight into the caller's buffer.
    DcmFileFormat format;
    if (format.loadFile(OFFilename(file.c_str()), EXS_Unknown, EGL_noChange, kHeaderValueBytes)
            .bad())
      return DecodeStatus::LoadFailed;
    DcmDataset* data = format.getDataset();
    DcmElement* element = nullptr;
    if (data->findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
      return DecodeStatus::NoPixelData;
    DcmPixelData* pixels = dynamic_cast<DcmPixelData*>(element);
    if (pixels == nullptr) return DecodeStatus::NoPixelData;
    Uint32 frameBytes = 0;
    if (pixels->getUncompressedFrameSize(data, frameBytes).bad() || frameBytes > bytes)
      return DecodeStatus::WrongSize;
    // Native big-endian data is held as 16-bit words in host order: 32-bit samples then
    // need their two words exchanged.
    Uint16 bitsAllocated = 0;
    data->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    const DcmXfer syntax(data->getOriginalXfer());
    const bool swapWords =
        bitsAllocated == 32 && !syntax.isEncapsulated() && syntax.getByteOrder() != gLocalByteOrder;
    DcmFileCache cache;
    for (int i = 0; i < count; ++i) {
      Uint32 fragment = 0;
      OFString colourModel;
      const OFCondition done = pixels->getUncompressedFrame(
          data, static_cast<Uint32>(frames[i]), fragment, outs[i], frameBytes, colourModel, &cache);
      if (done.bad())
        return DcmXfer(data->getOriginalXfer()).isEncapsulated() &&
                       done == EC_CannotChangeRepresentation
                   ? DecodeStatus::NoCodec
                   : DecodeStatus::DecodeFailed;
      if (swapWords) {
        Uint16* words = static_cast<Uint16*>(outs[i]);
        for (Uint32 w = 0; w + 1 < frameBytes / 2; w += 2) std::swap(words[w], words[w + 1]);
      }
    }
    return DecodeStatus::Ok;
  } catch (...) {
    return DecodeStatus::DecodeFailed;
  }
}

const DicomCodec kCodec = {&readFrames, &decodeFrames};

}  // namespace

}  // namespace internal
}  // namespace velk

extern "C" __attribute__((visibility("default"))) const velk::internal::DicomCodec*
velk_dicom_codec_v1() {
  return &velk::internal::kCodec;
}
