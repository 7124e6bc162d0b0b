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

/// The compressor of OME-Zarr chunks (Zarr v2's "compressor" of the array).
enum class ZarrCodec {
  Default,     ///< SaveVolumeOptions: Zlib when `compress` is set, else Raw
  Raw,         ///< uncompressed chunks
  Zlib,        ///< zlib streams ("zlib"), level 0..9, 1 by default
  BloscLz4,    ///< blosc ("blosc") of LZ4 inside, level 0..9, 5 by default
  BloscLz4hc,  ///< blosc of LZ4HC
  BloscZstd,   ///< blosc of Zstandard
  BloscZlib,   ///< blosc of zlib
};

/// The reordering of a chunk's bytes before blosc compresses it.
enum class BloscShuffle {
  None,  ///< the bytes as they are
  Byte,  ///< byte i of every voxel together (blosc's SHUFFLE): the default
  Bit,   ///< bit i of every voxel together (BITSHUFFLE)
};

/// How OME-Zarr chunks are compressed. zarr-python (numcodecs) reads each of them.
struct ZarrCompression {
  ZarrCodec codec = ZarrCodec::Default;       ///< the compressor
  int level = -1;                             ///< 0..9; -1: the codec's default
  BloscShuffle shuffle = BloscShuffle::Byte;  ///< blosc codecs only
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
  /// OME-Zarr only: the chunks' compressor, which replaces `compress` unless it is
  /// ZarrCodec::Default. UnknownFormat for another codec asked of another format, or a
  /// blosc codec of a library built without blosc; BadHeader for a level outside 0..9.
  ZarrCompression zarr;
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

///@{
/// An OME-Zarr group written block by block, each block by any thread or process that
/// sees the folder (velk.dask.write's way): beginOmeZarrBlocks checks the arguments
/// and makes an empty group
/// folder beside `path` and returns its name; writeOmeZarrBlock encodes and writes the
/// chunks of one block into it, on a team of threads; finishOmeZarrBlocks writes the
/// metadata (.zarray, and NGFF 0.4 multiscales of one level with `array`'s voxel size and
/// origin) and renames the folder onto `path` (replacing a folder there), so that a
/// write that stops half way leaves no valid-looking array at `path`;
/// discardOmeZarrBlocks removes the folder of a write given up.
///
/// `array` describes the whole array (dimensions, voxel type, voxel size, origin; its
/// `compressed` is not used), the same in every call. `chunk`: x, y, z voxels a chunk,
/// each clamped to 1..the array's size, at most 1 GiB a chunk (InvalidDimensions).
/// `compression.codec` Default is Raw. `block`: of `array`'s voxel type (WrongType
/// otherwise), starting at voxel `corner` (x, y, z) of the array, at a multiple of the
/// chunk, and a multiple of the chunk long along each axis but at the array's far end
/// (InvalidDimensions otherwise): no two blocks write one chunk. Throws CannotCreate,
/// WriteError, UnknownFormat and BadHeader as SaveVolumeOptions::zarr says.
VELK_API std::string beginOmeZarrBlocks(const std::string& path, const VolumeDescription& array,
                                        const numeric_array<int, 3>& chunk,
                                        const ZarrCompression& compression);
VELK_API void writeOmeZarrBlock(const std::string& folder, const VolumeDescription& array,
                                const numeric_array<int, 3>& chunk,
                                const ZarrCompression& compression, const AnyVoxelImage& block,
                                const numeric_array<int, 3>& corner);
VELK_API void finishOmeZarrBlocks(const std::string& folder, const std::string& path,
                                  const VolumeDescription& array,
                                  const numeric_array<int, 3>& chunk,
                                  const ZarrCompression& compression);
VELK_API void discardOmeZarrBlocks(const std::string& folder) noexcept;
///@}

}  // namespace velk

#endif  // VELK_VOLUMEFILE_H
