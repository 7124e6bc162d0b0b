/// \file
/// CT and RAW files one slice at a time, for volumes larger than memory: the CT/RAW form
/// that callers already use. For any format, volumeReader.h is current; the readers here
/// read through the same code as its openCTVolume and openRAWVolume. Every member
/// throws velk::FileError (FileError.h) and never ends the process; a reader or writer
/// is used by one thread at a time. A slice is dimX·dimY voxels, x fastest, in host
/// order (16-bit CT voxels are exchanged from the file's big-endian order).
#ifndef VELK_SLICESTREAM_H
#define VELK_SLICESTREAM_H

#include <memory>
#include <string>

#include <velk/FileError.h>
#include <velk/VolumeInfo.h>
#include <velk/export.h>
#include <velk/numeric_array.h>

namespace velk {

/// Reads slices of a CT file in any order. Move-only; the destructor closes the file.
class VELK_API CTSliceReader {
 public:
  /// Opens `path` and reads its header and voxel sizes (info().voxelSizeComplete tells
  /// whether the trailer held all three). Throws NotFound, ReadError (a folder, a read
  /// error), TooShort, WrongType (an unknown type code), Truncated (the file holds fewer
  /// voxel bytes than its dimensions need; the message names the bytes missing),
  /// CannotSeek (the trailer cannot be reached: a pipe, a FIFO), OutOfMemory.
  explicit CTSliceReader(const std::string& path);
  ///@{
  /// A reader moves; the moved-from reader holds no file.
  CTSliceReader(CTSliceReader&& other) noexcept;
  CTSliceReader& operator=(CTSliceReader&& other) noexcept;
  ///@}
  ~CTSliceReader();

  /// The file's dimensions, voxel type and voxel sizes.
  const VolumeInfo& info() const noexcept { return _info; }
  /// Slice z (0 <= z < dimZ, else BadSlice) into `out`: info().sliceBytes() bytes, the
  /// dimX·dimY voxels of the file's type in host order. Truncated, naming the bytes
  /// missing, when the file has shrunk since it was opened and ends inside the slice;
  /// ReadError when a read fails.
  void read(int z, void* out);

 private:
  struct State;
  std::unique_ptr<State> _state;
  VolumeInfo _info;
};

/// Reads slices of a RAW file in any order. Move-only; the destructor closes the file.
class VELK_API RAWSliceReader {
 public:
  /// voxelBytes 1 (8-bit), 2 (16-bit host order) or -2 (16-bit reversed); dimZ is
  /// measured: size / (|voxelBytes|·dimX·dimY), truncating. Throws InvalidDimensions
  /// (another voxelBytes, a dimX or dimY below 1, more than INT_MAX slices), NotFound,
  /// ReadError, CannotSeek (a file that cannot be measured).
  RAWSliceReader(const std::string& path, int dimX, int dimY, int voxelBytes);
  ///@{
  /// A reader moves; the moved-from reader holds no file.
  RAWSliceReader(RAWSliceReader&& other) noexcept;
  RAWSliceReader& operator=(RAWSliceReader&& other) noexcept;
  ///@}
  ~RAWSliceReader();

  /// The file's dimensions, voxel type and voxel sizes.
  const VolumeInfo& info() const noexcept { return _info; }
  /// Slice z (0 <= z < dimZ, else BadSlice) into `out` (info().sliceBytes() bytes), in
  /// host order. ReadError when a read fails.
  void read(int z, void* out);

 private:
  struct State;
  std::unique_ptr<State> _state;
  VolumeInfo _info;
};

/// Writes a CT file slice by slice to a temporary name beside `path`; close() writes the
/// voxel sizes, checks every write and the close, and renames over `path`. Without a
/// successful close() (destructor, abort(), exception) the temporary file is removed and
/// `path` is untouched. A replaced file keeps its mode, and its owner and group where
/// the process may set them; a symbolic link stays, and the file it points to is
/// replaced; hard links are not kept. Move-only.
class VELK_API CTSliceWriter {
 public:
  /// dataType 1..5 (CTImage.h's table), else WrongType; dimensions 0..65535, else
  /// InvalidDimensions; CannotCreate when the temporary file cannot be made or `path`
  /// exists and is not a regular file; WriteError when the header cannot be written.
  CTSliceWriter(const std::string& path, int dataType, int dimX, int dimY, int dimZ,
                const numeric_array<float, 3>& voxelSize);
  ///@{
  /// A writer moves; the moved-from writer holds no file.
  CTSliceWriter(CTSliceWriter&& other) noexcept;
  CTSliceWriter& operator=(CTSliceWriter&& other) noexcept;
  ///@}
  ~CTSliceWriter();

  /// The dimensions, voxel type and voxel sizes the writer was made with.
  const VolumeInfo& info() const noexcept { return _info; }
  /// The next slice: info().sliceBytes() bytes, dimX·dimY voxels in host order (read
  /// only). BadSlice once dimZ slices were written; WriteError when the write fails,
  /// after which the writer is aborted.
  void write(const void* slice);
  /// All dimZ slices must have been written (else BadSlice, and the writer stays open).
  /// WriteError when the trailer, the flush, the close or the rename fails (the writer
  /// is then aborted). BadSlice after close() or abort().
  void close();
  /// Removes the temporary file; `path` stays as it was. Nothing happens after close().
  void abort() noexcept;

 private:
  struct State;
  std::unique_ptr<State> _state;
  VolumeInfo _info;
};

}  // namespace velk

#endif  // VELK_SLICESTREAM_H
