/*
 * Maps a path to the row of function pointers that reads, writes or lays out its kind of volume.
 * Callers get a reference to a static row and call through it, so a null pointer in the row means
 * that use is not offered. Lookup goes by extension; opening also looks at what a folder or an
 * unrecognised file holds. The CT and RAW writers are defined here and share their layout
 * functions with the table, so both routes make the same checks.
 */
#include "internal/formats/volumeFormats.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "internal/core/errors.h"
#include "internal/formats/ctFile.h"
#include "internal/formats/dicom/dicomFiles.h"
#include "internal/formats/dicom/seriesBuilder.h"
#include "internal/formats/nifti.h"
#include "internal/formats/omeZarr.h"
#include "internal/formats/sliceIO.h"
#include "internal/formats/textVolumes.h"
#include "internal/formats/tiff.h"  // TIFF stacks

namespace velk {
namespace internal {

namespace {

// ---- CT ---------------------------------------------------------------------------

const CTVoxelType& requireCTDescription(const std::string& path, const VolumeDescription& d) {
  // The type is checked before the dimensions, so a description wrong in both reports WrongType.
  const CTVoxelType* type = voxelTypeOfVoxel(d.type);
  if (type == nullptr)
    fail(FileErrorKind::WrongType, path,
         "CT files hold uint8, uint16, uint32, float32 or float64 voxels, not %s",
         voxelTypeName(d.type));
  requireHeaderDimensions(d.dimX, d.dimY, d.dimZ);
  return *type;
}

BlockLayout layoutCT(const std::string& path, const VolumeDescription& d) {
  const CTVoxelType& type = requireCTDescription(path, d);
  const auto header = ctHeaderBytes(d.dimX, d.dimY, d.dimZ, type.code);
  BlockLayout layout;
  // The explicit length keeps zero bytes, which a plain C string assignment would stop at.
  layout.header.assign(reinterpret_cast<const char*>(header.data()), header.size());
  const float sizes[3] = {d.voxelSize[0], d.voxelSize[1], d.voxelSize[2]};
  layout.trailer.assign(reinterpret_cast<const char*>(sizes), sizeof sizes);
  layout.byteOrder = type.swaps ? Endian::Big : hostEndian();
  return layout;
}

std::unique_ptr<SliceWriter> createCT(const std::string& path, const VolumeDescription& d) {
  // layoutCT runs before the writer is constructed, so a refused description throws before any
  // RawBlockWriter exists.
  return std::make_unique<RawBlockWriter>(path, d, layoutCT(path, d));
}

// ---- RAW --------------------------------------------------------------------------

BlockLayout layoutRAW(const std::string& path, const VolumeDescription& d) {
  requireVolumeBytes(path, d);
  // No header or trailer: the file is the voxel block alone.
  return BlockLayout{};
}

std::unique_ptr<SliceWriter> createRAW(const std::string& path, const VolumeDescription& d) {
  return std::make_unique<RawBlockWriter>(path, d, layoutRAW(path, d));
}

// Extensions and trailing pointers a row leaves out are null.
const VolumeFormat kFormats[] = {
    {"CT", {".ct"}, &openCTFile, &createCT, &layoutCT},
    {"RAW", {".raw"}, nullptr, &createRAW, &layoutRAW},
    {"NIfTI", {".nii"}, &openNifti, &createNifti, &layoutNifti, &openNiftiVolume},
    {"NIfTI", {".nii.gz"}, &openNiftiGz, &createNiftiGz, nullptr, &openNiftiGzVolume},
    {"NRRD", {".nrrd"}, &openNrrdVolume, &createNrrdVolume, &nrrdLayout},
    {"NRRD", {".nhdr"}, &openNrrdVolume, &createNhdrVolume, nullptr},
    {"MetaImage", {".mha"}, &openMetaImageVolume, &createMhaVolume, &mhaLayout},
    {"MetaImage", {".mhd"}, &openMetaImageVolume, &createMhdVolume, nullptr},
    {"TIFF", {".ome.tiff", ".ome.tif", ".tiff", ".tif"}, &openTiff, &createTiff, nullptr},
    {"OME-Zarr",
     {".ome.zarr", ".zarr"},
     &openOmeZarr,
     &createOmeZarr,
     nullptr,
     nullptr,
     &openOmeZarrLevel},
    {"DICOM", {".dicom", ".dcm"}, &openDicomVolume, nullptr, nullptr},
};
// Takes the last row, so DICOM must stay last and new formats go above it.
const VolumeFormat& kDicomFormat = kFormats[sizeof kFormats / sizeof kFormats[0] - 1];
// A folder of single-page TIFF files (found by what it holds, not by a name).
const VolumeFormat kTiffFolder = {"TIFF", {".tif"}, &openTiffFolder, nullptr, nullptr};

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // Without this, text.size() - n below would wrap around.
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
      return false;
  return true;
}

}  // namespace

bool hasVolumeFormat(const std::string& path) {
  for (const VolumeFormat& format : kFormats)
    for (const char* extension : format.extensions)
      if (extension != nullptr && endsWith(path, extension)) return true;
  return false;
}

const VolumeFormat& volumeFormatOf(const std::string& path, FormatUse use) {
  const VolumeFormat* best = nullptr;
  std::size_t longest = 0;
  std::string known;
  for (const VolumeFormat& format : kFormats)
    for (const char* extension : format.extensions) {
      if (extension == nullptr) continue;
      // The message lists usable extensions only: .raw is left out for reading, .dcm for writing.
      if ((use == FormatUse::Reading ? format.open != nullptr : format.create != nullptr)) {
        known += known.empty() ? "" : ", ";
        known += extension;
      }
      // The match itself ignores `use`: "a.raw" for reading returns the RAW row with its null
      // `open`, which the caller must check. The longest suffix wins, as .ome.tif (8) over .tif
      // (4) for "a.ome.tif".
      if (endsWith(path, extension) && std::strlen(extension) > longest) {
        best = &format;
        longest = std::strlen(extension);
      }
    }
  if (best == nullptr)
    fail(FileErrorKind::UnknownFormat, path, "Unknown volume file format of %s (%s: %s)",
         path.c_str(), use == FormatUse::Reading ? "read" : "written", known.c_str());
  return *best;
}

const VolumeFormat& volumeFormatToOpen(const std::string& path) {
  // A folder with a known extension, such as .zarr, skips this and is looked up by name.
  if (isFolder(path) && !hasVolumeFormat(path))
    return holdsTiffFiles(path) ? kTiffFolder : kDicomFormat;
  try {
    return volumeFormatOf(path, FormatUse::Reading);
  } catch (const FileError& error) {
    // Contents are probed only after the name lookup fails; otherwise the original error, with its
    // list of extensions, goes on to the caller.
    if (error.kind() != FileErrorKind::UnknownFormat || !looksLikeDicom(path)) throw;
    return kDicomFormat;
  }
}

}  // namespace internal
}  // namespace velk
