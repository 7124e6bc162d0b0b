/// \file
/// Whole volumes of every format as images with their geometry: loadVolume and
/// saveVolume choose the format by the file name's extension (volumeReader.h lists
/// them). Every function here throws velk::FileError (FileError.h) and never ends the
/// process.
#ifndef VELK_VOLUMEFILE_H
#define VELK_VOLUMEFILE_H

#include <string>
#include <variant>

#include <velk/FileError.h>
#include <velk/ImageC.h>
#include <velk/export.h>
#include <velk/progress.h>
#include <velk/volumeGeometry.h>
#include <velk/volumeReader.h>
#include <velk/voxelType.h>

namespace velk {

/// An image of any voxel type; the index of each alternative is its VoxelType's value.
using AnyVoxelImage = std::variant<ImageC<std::uint8_t>, ImageC<std::int8_t>, ImageC<std::uint16_t>,
                                   ImageC<std::int16_t>, ImageC<std::uint32_t>,
                                   ImageC<std::int32_t>, ImageC<float>, ImageC<double>>;

/// A whole volume file: its voxels in their own type, with the file's geometry and scaling.
struct Volume {
  AnyVoxelImage image;      ///< dimensions and voxel sizes (mm) of the file
  VolumeGeometry geometry;  ///< LPS (volumeGeometry.h)
  ///@{
  /// value = slope·voxel + intercept, as the file says (1 and 0 when it says nothing, or
  /// when loadVolume applied them).
  double slope = 1.0, intercept = 0.0;
  ///@}

  VoxelType type() const {
    return static_cast<VoxelType>(image.index());
  }  ///< the voxel type of `image`
};

/// How loadVolume reads a file.
struct LoadVolumeOptions {
  /// Apply the file's slope and intercept (NIfTI's scl_slope, scl_inter) to the voxels:
  /// the image is then float32 (float64 for float64, int32 and uint32 files). When the
  /// file has none, the voxels keep their type either way.
  bool applyScaling = false;
  /// The volume of a series to load (OpenOptions::volume, volumeReader.h): -1 for a
  /// file of one volume.
  int volume = -1;
  /// The pyramid level to load (OpenOptions::level): 0 for full resolution.
  int level = 0;
};

/// The whole volume at `path` in the file's own voxel type (never widened unless
/// scaling is asked for), voxels in host order. The image owns its buffer
/// (Allocation::Malloc). Throws what openVolume throws, and ReadError, Truncated while
/// reading, OutOfMemory.
VELK_API Volume loadVolume(const std::string& path, const LoadVolumeOptions& options = {});
/// The whole volume of an open reader (slices 0..dimZ-1 through readSlices, so that the
/// DICOM reader decodes on its threads), as loadVolume(path) gives it: e.g. one series
/// of a folder, loadVolume(*openDicomSeries(folder, options)). The reader stays the
/// caller's, and options.volume is not used (the reader was opened for one volume).
/// Throws what the reader's readSlices throws, and OutOfMemory.
VELK_API Volume loadVolume(SliceReader& reader, const LoadVolumeOptions& options = {});

/// The downsampled levels saveVolume adds to a multiscale file (OME-Zarr).
enum class Pyramid {
  None,  ///< level 0 only
  Mean,  ///< for intensities: each voxel the mean of its 2 x 2 x 2 block (integers rounded half up)
  Mode,  ///< for labels: the most frequent label of the block, ties to its first voxel (z, y, x)
};

/// How saveVolume writes a file.
struct SaveVolumeOptions {
  /// Compress the voxels: gzip for NRRD (.nrrd, .nhdr), zlib for MetaImage (.mha,
  /// .mhd); NIfTI follows the name (.nii.gz), CT files are never compressed.
  bool compress = false;
  /// Told (progress.h) of the slices written, of dimZ, between blocks of slices of
  /// about 512 MiB (a block's compression runs on every core); Cancelled("Writing
  /// cancelled") when it returns false, `path` left as it was. Empty: the volume is
  /// written in one block.
  Progress progress;
  /// OME-Zarr only: levels 1, 2, ... each halving the one below in every axis (odd sizes
  /// rounded up), until an axis is below a chunk (64 x 128 x 128), with one multiscales
  /// dataset a level (scale 2^k of level 0's, translation at the centre of its block).
  /// Written after level 0 from the file itself, before the folder replaces `path`.
  Pyramid pyramid = Pyramid::None;
};

/// Writes `image` with `geometry` to `path` in the format of its extension, voxels in
/// host order (the header says so), through a temporary file in the same folder renamed
/// over `path` only when all of it was written; on failure `path` is untouched. The
/// image is not modified. Throws what createVolume throws (UnknownFormat, WrongType
/// for a type the format cannot hold, InvalidDimensions), CannotCreate, WriteError;
/// InvalidDimensions for an image with voxels but no buffer; UnknownFormat for a
/// pyramid asked of a format of one level; Cancelled when
/// options.progress stops it.
VELK_API void saveVolume(const std::string& path, const AnyVoxelImage& image,
                         const VolumeGeometry& geometry = VolumeGeometry{},
                         const SaveVolumeOptions& options = {});

}  // namespace velk

#endif  // VELK_VOLUMEFILE_H
