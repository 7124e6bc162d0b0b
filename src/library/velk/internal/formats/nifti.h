// NIfTI-1 and NIfTI-2 single files (.nii, and .nii.gz through gzip.h): the header
// parsed into a VolumeDescription and written from one, and the format's rows of the
// volume format table (volumeFormats.cpp).
#ifndef VELK_INTERNAL_NIFTI_H
#define VELK_INTERNAL_NIFTI_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <velk/volumeReader.h>
#include "internal/formats/rawBlock.h"

namespace velk {
namespace internal {

constexpr std::size_t kNifti1HeaderBytes = 348;
constexpr std::size_t kNifti2HeaderBytes = 540;

struct NiftiHeader {
  VolumeDescription description;  // geometry in LPS; slope 1, intercept 0 when unscaled
  std::uint64_t voxOffset = 0;    // byte of the first voxel
  int version = 1;                // 1 or 2
};

// Parses the first `size` bytes of a NIfTI file (at least kNifti1HeaderBytes, or
// kNifti2HeaderBytes for NIfTI-2) in either byte order. Throws FileError naming `path`
// and the field: TooShort (fewer bytes than the header), BadHeader (sizeof_hdr or magic
// of no NIfTI single file, a dim[0] outside 1..7, a bitpix that does not match the
// datatype, a vox_offset inside the header or not whole), WrongType (a datatype velk
// does not hold), InvalidDimensions (a dimension below 1 or above INT_MAX, a series of
// more than INT_MAX volumes, or voxel bytes that overflow). The description holds the
// first volume; its `volumes` counts the series (dim[4..7]), voxOffset is volume 0's.
NiftiHeader parseNiftiHeader(const unsigned char* bytes, std::size_t size, const std::string& path);

// The header of a new file (NIfTI-1 unless a dimension exceeds 32767) for
// `description`, in host order, followed by four zero bytes (no extensions) up to the
// voxels: 352 or 544 bytes. Both sform and qform (code 1) describe its geometry.
std::string niftiHeaderBytes(const VolumeDescription& description);

std::unique_ptr<SliceReader> openNifti(const std::string& path);
std::unique_ptr<SliceReader> openNiftiGz(const std::string& path);
// Volume `volume` of a series (OpenOptions::volume); -1 as openNifti / openNiftiGz,
// which refuse a series (BadHeader naming the option).
std::unique_ptr<SliceReader> openNiftiVolume(const std::string& path, int volume);
std::unique_ptr<SliceReader> openNiftiGzVolume(const std::string& path, int volume);
std::unique_ptr<SliceWriter> createNifti(const std::string& path, const VolumeDescription& d);
std::unique_ptr<SliceWriter> createNiftiGz(const std::string& path, const VolumeDescription& d);
BlockLayout layoutNifti(const std::string& path, const VolumeDescription& d);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_NIFTI_H
