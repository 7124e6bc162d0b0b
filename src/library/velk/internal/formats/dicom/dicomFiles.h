// DICOM files through the decoding library (DCMTK): the header fields a series needs,
// one record per frame, and a frame's stored samples. DCMTK sits in a module of its own
// (libvelk_dicom.so beside libvelk, plugin/dcmtkCodec.cpp) that the first call here
// loads; without it (built without VELK_WITH_DICOM, or not installed) dicomBuilt() is
// false.
#ifndef VELK_INTERNAL_DICOMFILES_H
#define VELK_INTERNAL_DICOMFILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace velk {
namespace internal {

// One slice of a series: a single-frame file, or one frame of a multi-frame file.
struct DicomFrame {
  std::string file;
  int frame = 0;   // 0-based frame of the file
  int frames = 1;  // frames of the file
  std::string uid, description, modality, photometric, transferSyntax;
  int rows = 0, columns = 0, samples = 1;
  int bitsAllocated = 0, bitsStored = 0, highBit = 0, pixelRepresentation = 0;
  // ImageOrientationPatient: row direction (x), then column direction (y), LPS.
  double orientation[6] = {1, 0, 0, 0, 1, 0};
  double position[3] = {0, 0, 0};  // ImagePositionPatient, mm, LPS
  bool hasOrientation = false, hasPosition = false;
  double rowSpacing = 1, columnSpacing = 1;  // PixelSpacing: between rows (y), columns (x)
  bool hasSpacing = false;
  double slope = 1, intercept = 0;  // RescaleSlope, RescaleIntercept
  long instance = 0;                // InstanceNumber (messages only: never used to sort)
};

// Whether the library decodes DICOM files: the module is there and loads.
bool dicomBuilt() noexcept;
// Whether JPEG 2000 frames decode (the module was built with OpenJPEG).
bool jpeg2000Built() noexcept;
// Why dicomBuilt() is false, for messages.
std::string dicomMissing();

// Whether `path` names a DICOM file by its name (.dcm, .dicom) or its preamble
// ("DICM" at byte 128).
bool looksLikeDicom(const std::string& path) noexcept;

// Appends the frames of `file` to `out`; false (nothing appended) when it is not a
// DICOM image (no pixel data, not DICOM at all). Reads the header only.
bool readDicomFrames(const std::string& file, std::vector<DicomFrame>& out);

// What decodeDicomFrames met.
enum class DecodeStatus { Ok, LoadFailed, NoPixelData, NoCodec, DecodeFailed, WrongSize };
const char* decodeStatusText(DecodeStatus status) noexcept;

// Decodes frames[0..count-1] of `file` into outs[i] (each `bytes` bytes, at least the
// frame's rows·columns·bitsAllocated/8): the stored samples in host byte order. Loads
// the file once. Throws nothing (runs on decoding threads).
DecodeStatus decodeDicomFrames(const std::string& file, const int* frames, void* const* outs,
                               int count, std::size_t bytes) noexcept;

// The module's functions, as readDicomFrames and decodeDicomFrames.
struct DicomCodec {
  bool (*readFrames)(const std::string& file, std::vector<DicomFrame>& out);
  DecodeStatus (*decodeFrames)(const std::string& file, const int* frames, void* const* outs,
                               int count, std::size_t bytes) noexcept;
  bool jpeg2000;  // whether decodeFrames decodes JPEG 2000
};

}  // namespace internal
}  // namespace velk

// The module's one entry point. Compiled by the same compiler as libvelk, so the
// std::string and std::vector of its functions are the same types on both sides.
extern "C" const velk::internal::DicomCodec* velk_dicom_codec_v1();

#endif  // VELK_INTERNAL_DICOMFILES_H
