/// \file
/// Volume files of every format one slice at a time, through one interface: a
/// SliceReader reads slice z of any file in any order, a SliceWriter writes a new file
/// slice after slice. openVolume and createVolume choose the format by the file name's
/// extension. Every member throws velk::FileError (FileError.h) and never ends the
/// process; a reader or writer is used by one thread at a time. A slice is dimX·dimY
/// voxels, x fastest, of the description's type in host byte order.
///
/// Formats, by extension (case-insensitive):
///   .ct            CT files (CTImage.h); unsigned 8/16/32-bit, float, double
///   .raw           RAW files: no header, so openVolume refuses them (InvalidDimensions);
///                  openRAWVolume takes their description
///   .nii, .nii.gz  NIfTI-1 (read: also NIfTI-2), every voxel type; a 4-D (or higher)
///                  file one volume at a time (OpenOptions::volume)
///   .nrrd, .nhdr, .mha, .mhd   when the library has their headers (see volumeFormats)
///   .tif, .tiff, .ome.tif, .ome.tiff   TIFF stacks, when the library has libtiff: a
///                  multi-page file (classic or BigTIFF, striped or tiled, any compression
///                  libtiff decodes), a glob pattern of single-page files ("z/*.tif"), in
///                  natural order; one page a slice, one sample a pixel; voxel sizes from
///                  OME-XML or ImageJ's metadata. Written: BigTIFF with ImageJ's spacing.
///   .zarr, .ome.zarr   OME-Zarr (NGFF 0.4, Zarr v2) folders: level 0 of a multiscales
///                  group (or an array folder), chunks raw, zlib, gzip or (when the library
///                  has it) blosc; voxel sizes and origin from its scale and translation.
///                  Written: one level, chunks of 64 x 128 x 128, raw or zlib (compressed),
///                  each chunk its own file, encoded on every core
///   a folder       of .tif/.tiff files: a TIFF stack in natural order (slice_2 before
///                  slice_10); of others, a DICOM series
///   .dcm, .dicom, or a file that starts as DICOM files do: a DICOM series
///                  (dicomSeries.h), read only
///
/// How a format plugs in (for the library's own developers): a row of the table in
/// internal/formats/volumeFormats.cpp names its extensions and the functions that open a
/// reader, create a writer and lay out a label file; each format's reader and writer sit
/// beside it in internal/formats. Formats whose voxels are one block at an offset of a
/// file (CT, RAW, and NIfTI, NRRD and MetaImage without compression) parse their header
/// into a VolumeDescription and hand it to internal/formats/rawBlock.h's RawBlockReader /
/// RawBlockWriter, which check the file size, exchange bytes and replace the target file;
/// compressed data goes through internal/formats/gzip.h. The CT/RAW slice readers of
/// sliceStream.h are the same readers under their older interface.
#ifndef VELK_VOLUMEREADER_H
#define VELK_VOLUMEREADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <velk/FileError.h>
#include <velk/export.h>
#include <velk/numeric_array.h>
#include <velk/volumeGeometry.h>
#include <velk/voxelType.h>

namespace velk {

/// The byte order of a file's voxels.
enum class Endian { Little, Big };
/// The machine's own order.
VELK_API Endian hostEndian() noexcept;

/// What a volume file holds, as its header says. The CT/RAW forms (load.h,
/// sliceStream.h) report a VolumeInfo (VolumeInfo.h) instead, whose fields speak in CT's
/// terms (dataType code, voxelBytes, voxelSizeComplete); the two stay apart because
/// callers read both by their field names.
struct VolumeDescription {
  ///@{
  int dimX = 0, dimY = 0, dimZ = 0;  ///< voxels along x, y, z (a dimension is never below 0)
  ///@}
  /// The voxels' type.
  VoxelType type = VoxelType::UInt8;
  Endian byteOrder = Endian::Little;  ///< the file's order; read() gives host order
  numeric_array<float, 3> voxelSize = {1.f, 1.f, 1.f};  ///< x, y, z, mm
  VolumeGeometry geometry;                              ///< LPS (volumeGeometry.h)
  ///@{
  /// value = slope·voxel + intercept, as the file says (NIfTI's scl_slope, scl_inter);
  /// 1 and 0 where it says nothing. Never applied by the slice streams.
  double slope = 1.0, intercept = 0.0;
  ///@}
  /// Whether the voxels are stored compressed: set by the readers. The NRRD (gzip) and
  /// MetaImage (zlib) writers compress when it is set; NIfTI follows the name (.nii.gz).
  bool compressed = false;
  /// The 3-D volumes the file holds: the product of NIfTI's dim[4..7] for a series, 1
  /// for every other file. A reader reads one of them (OpenOptions::volume).
  int volumes = 1;

  /// dimX·dimY·width: fits in size_t (the readers check it when they open the file).
  std::size_t sliceBytes() const {
    return static_cast<std::size_t>(dimX) * static_cast<std::size_t>(dimY) *
           static_cast<std::size_t>(voxelWidth(type));
  }
};

/// A volume file open for reading, any slice in any order; made by openVolume,
/// openCTVolume or openRAWVolume.
class VELK_API SliceReader {
 public:
  virtual ~SliceReader();
  SliceReader(const SliceReader&) = delete;
  SliceReader& operator=(const SliceReader&) = delete;

  /// What the file holds, as its header says.
  const VolumeDescription& info() const noexcept { return _info; }
  /// The file being read.
  const std::string& path() const noexcept { return _path; }
  /// Byte offset of slice 0 in the file; 0 for compressed data.
  std::uint64_t dataOffset() const noexcept { return _dataOffset; }

  /// Slice z (0 <= z < dimZ, else BadSlice) into `out`, info().sliceBytes() bytes.
  /// ReadError when a read fails; Truncated when the file has shrunk since it was opened.
  virtual void read(int z, void* out) = 0;
  /// Slices first..first+count-1 into `out` (count·sliceBytes() bytes, one after the
  /// other); the same errors. Formats read a block at once where they can.
  virtual void readSlices(int first, int count, void* out);

 protected:
  /// For a format's reader: the file, what it holds, where slice 0 begins.
  SliceReader(std::string path, const VolumeDescription& info, std::uint64_t dataOffset)
      : _path(std::move(path)), _info(info), _dataOffset(dataOffset) {}
  /// BadSlice unless 0 <= first, count >= 0 and first + count <= dimZ.
  void requireSlices(int first, int count) const;

 private:
  std::string _path;
  VolumeDescription _info;
  std::uint64_t _dataOffset;
};

/// Writes a new volume file slice by slice under a temporary name beside its path;
/// close() finishes the file and renames it over the path. Without a successful close()
/// (destructor, abort(), an exception) the temporary file is removed and the path is
/// untouched. A replaced file keeps its mode, and its owner and group where the process
/// may set them; a symbolic link stays, and the file it points to is replaced; hard
/// links are not kept.
class VELK_API SliceWriter {
 public:
  virtual ~SliceWriter();
  SliceWriter(const SliceWriter&) = delete;
  SliceWriter& operator=(const SliceWriter&) = delete;

  /// What the file will hold.
  const VolumeDescription& info() const noexcept { return _info; }
  /// The file written (replaced once close() succeeds).
  const std::string& path() const noexcept { return _path; }

  /// The next slice: info().sliceBytes() bytes in host order (read only). BadSlice once
  /// dimZ slices were written; WriteError when the write fails (the writer is aborted).
  virtual void write(const void* slice) = 0;
  /// The next `count` slices, one after the other (count·sliceBytes() bytes); the same
  /// errors. Formats write a block at once where they can (compressed data on every core).
  virtual void writeSlices(const void* slices, int count);
  /// All dimZ slices must have been written (else BadSlice, the writer staying open).
  /// WriteError when finishing, the close or the rename fails (the writer is aborted).
  virtual void close() = 0;
  /// Removes the temporary file; the path stays as it was. Nothing happens after close().
  virtual void abort() noexcept = 0;

 protected:
  /// For a format's writer: the file and what it will hold.
  SliceWriter(std::string path, const VolumeDescription& info)
      : _path(std::move(path)), _info(info) {}

 private:
  std::string _path;
  VolumeDescription _info;
};

/// The file at `path` opened for reading, its format chosen by its extension; the
/// caller owns the reader. Its header is checked against the file when it is opened:
/// a description the format cannot hold, or more voxel bytes than the file holds, is
/// refused before any voxel buffer is allocated. Throws NotFound, ReadError, TooShort,
/// Truncated, WrongType (an unknown type code), UnknownFormat (an extension of no
/// format), InvalidDimensions (a RAW file, dimensions that overflow), CannotSeek,
/// OutOfMemory; for a DICOM series those of openDicomSeries (dicomSeries.h), the series
/// chosen as the only one of the folder, or the one of the file named.
VELK_API std::unique_ptr<SliceReader> openVolume(const std::string& path);

/// How openVolume opens a file.
struct OpenOptions {
  /// The volume of a series to read, 0 <= volume < info().volumes; -1 (the default)
  /// opens files of one volume only, and refuses a series (BadHeader naming this option
  /// and the count). Volume 0 of any file is the file's only volume, so opening with 0
  /// and reading info().volumes tells how many there are.
  int volume = -1;
  /// The pyramid level of a multiscale file (OME-Zarr) to read: 0 (the default) is the
  /// full resolution, k its k-th dataset, with that level's own voxel size and origin.
  /// Files of other formats hold level 0 only.
  int level = 0;
};

/// The same with `options`; also BadSlice for a volume outside 0..volumes-1 or a level
/// outside the file's levels.
VELK_API std::unique_ptr<SliceReader> openVolume(const std::string& path,
                                                 const OpenOptions& options);

/// A CT file whatever its name (openVolume chooses CT for .ct only). The same errors.
VELK_API std::unique_ptr<SliceReader> openCTVolume(const std::string& path);

/// A RAW file (no header): dimX·dimY slices of `type`, in `byteOrder`, starting at byte
/// `offset`; dimZ is measured from the file size (truncating) when it is 0 or less,
/// else the file must hold dimZ slices (Truncated). InvalidDimensions for a dimX or
/// dimY below 1.
VELK_API std::unique_ptr<SliceReader> openRAWVolume(
    const std::string& path, int dimX, int dimY, int dimZ, VoxelType type,
    Endian byteOrder = hostEndian(), std::uint64_t offset = 0,
    const numeric_array<float, 3>& voxelSize = {1.f, 1.f, 1.f});

/// A new file at `path` for `description` (its byteOrder, slope and intercept are
/// ignored: files are written in host order, unscaled), format by extension; the
/// caller owns the writer. Throws InvalidDimensions (an unknown extension, dimensions
/// the format cannot hold), WrongType (a voxel type the format cannot hold: CT files
/// hold uint8, uint16, uint32, float32, float64), CannotCreate, WriteError.
VELK_API std::unique_ptr<SliceWriter> createVolume(const std::string& path,
                                                   const VolumeDescription& description);

/// What a new uncompressed file of `description` holds around its voxels, for callers
/// that write the voxels themselves, in pieces and from many processes (velk.dask.write):
/// the file is `header`, then dimX·dimY·dimZ voxels (x fastest) in `byteOrder`, then
/// `trailer`.
struct VolumeFileLayout {
  std::string header;                 ///< the bytes before the voxels
  std::string trailer;                ///< the bytes after them (CT's voxel sizes)
  Endian byteOrder = Endian::Little;  ///< the byte order of the voxels
};

/// The layout of a new file at `path` (.ct, .raw, .nii, .nrrd, .mha; the format by its
/// extension, the path not touched); `description` as createVolume takes it. Throws
/// what createVolume throws, and UnknownFormat for a format whose voxels are not one
/// block of the file (.nii.gz, .nhdr, .mhd, TIFF, OME-Zarr, and NRRD or MetaImage with
/// `compressed` set).
VELK_API VolumeFileLayout volumeFileLayout(const std::string& path,
                                           const VolumeDescription& description);

}  // namespace velk

#endif  // VELK_VOLUMEREADER_H
