// The CT file format on top of the slice I/O: the 8-byte header, the voxel-size
// trailer, whole volumes, and the slice reader (a raw block after the header) that
// openVolume, openCTVolume and CTSliceReader hand out. Shared by the plain CT
// functions, the throwing loaders and the slice streams; failures throw FileError.
#ifndef VELK_INTERNAL_CTFILE_H
#define VELK_INTERNAL_CTFILE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/core/files.h"
#include "internal/formats/ctTypeCodes.h"
#include "internal/formats/rawBlock.h"
#include "internal/formats/sliceIO.h"

namespace velk {
namespace internal {

constexpr std::size_t kCTHeaderBytes = 8;

struct CTHeader {
  int dimX, dimY, dimZ;
  unsigned char code;
  const CTVoxelType* type;  // null for an unknown type code
};

struct VoxelSizes {
  float x, y, z;
  bool complete = true;  // read: the trailer held all three (the missing ones are 1.0)
};

// Reads the header at the stream's position. TooShort "File %s is too short" for
// fewer than 8 bytes, ReadError when the read fails.
CTHeader readCTHeader(FILE* file, const char* path);
// The header's bytes, for dimensions 0..65535.
std::array<unsigned char, kCTHeaderBytes> ctHeaderBytes(int dimX, int dimY, int dimZ,
                                                        unsigned char code);
// Writes the header; true when the bytes were taken.
bool writeCTHeader(FILE* file, int dimX, int dimY, int dimZ, unsigned char code);
// Each size for which 4 whole bytes remain is taken; the others are 1.0, and
// `complete` is false.
VoxelSizes readCTVoxelSizes(FILE* file);
bool writeCTVoxelSizes(FILE* file, const VoxelSizes& sizes);

// WrongType "Unknown/wrong data type" unless the header's type is `expected`.
void requireCTType(const CTHeader& header, const CTVoxelType& expected, const char* path);

// Moves a stream standing after the header to the trailer, past the voxels of the
// header's type (none for an unknown type). When the file system refuses the offset
// the stream is left at the end (no trailer there); CannotSeek "Cannot measure the
// size of %s" when the stream cannot seek at all (a pipe, a FIFO).
void skipToCTTrailer(FILE* file, const char* path, const CTHeader& header);

// The extent of one slice, and the slice reader shared by every CT slice function:
// slice `index` at byte 8 + index·slice bytes, in host order.
ReadResult readCTSlice(FILE* file, const char* path, std::uint64_t index, const Extent& slice,
                       const CTVoxelType& type, void* out);

// The voxels of a CT file of voxel type T whose header was read from `file`: the
// dimX·dimY·dimZ voxels into a buffer allocated as `buffer` says, then the voxel sizes.
// A short voxel section is zero-filled, or Truncated when `strict`; a read error is
// ReadError. A file known to be short is found so before anything is allocated: when
// `strict` it is refused then; otherwise the malloc kinds are allocated zero-filled
// and only the bytes the file holds are written, so that the pages of the missing
// voxels are never touched.
template <class T>
T* readCTVoxels(FILE* file, const char* path, const CTHeader& header, VolumeBuffer buffer,
                bool strict, VoxelSizes* sizes) {
  constexpr const CTVoxelType& type = voxelType<T>();
  requireCTType(header, type, path);
  const Extent extent = voxelExtent(header.dimX, header.dimY, header.dimZ, type.width);
  if (strict) requireFileHolds(file, path, kCTHeaderBytes, extent);
  Voxels<T> voxels(extent, buffer, bytesFrom(file, kCTHeaderBytes) < extent.bytes);
  // A strict read that ends early throws, so its tail is never looked at.
  const Tail tail = strict || voxels.zeroed() ? Tail::Untouched : Tail::Zero;
  requireRead(readValues(file, voxels.get(), extent, type.swaps, tail), extent, path, strict);
  *sizes = readCTVoxelSizes(file);
  return voxels.release();
}

// A whole CT volume of voxel type T from `path`, as readCTVoxels; `header` receives
// the header.
template <class T>
T* readCTVolume(const char* path, VolumeBuffer buffer, bool strict, CTHeader* header,
                VoxelSizes* sizes) {
  FileGuard file(openForReading(path));
  *header = readCTHeader(file.get(), path);
  return readCTVoxels<T>(file.get(), path, *header, buffer, strict, sizes);
}

// A CT file opened for reading slices, with what its header and trailer say beyond the
// reader's description (byte order: big-endian for 16-bit voxels).
struct CTReader {
  std::unique_ptr<RawBlockReader> block;
  const CTVoxelType* type;
  bool voxelSizeComplete;  // the trailer held all three voxel sizes
};

// Opens `path` as a CT file whatever its name, reading its header and trailer once.
// Throws NotFound, ReadError, TooShort, WrongType (an unknown type code), Truncated
// (fewer voxel bytes than the dimensions need), CannotSeek (a pipe), OutOfMemory.
CTReader openCTReader(const std::string& path);
// The same reader alone: the format table's CT row.
std::unique_ptr<SliceReader> openCTFile(const std::string& path);

// Writes a complete CT file of `values` (extent of dimX·dimY·dimZ voxels of `type`)
// to an open stream, with `swap` given exactly for 16-bit voxels. True when every
// byte was taken; the stream stays open.
bool writeCTVolume(FILE* file, const CTVoxelType& type, int dimX, int dimY, int dimZ,
                   const void* values, const Extent& extent, SwapBuffer* swap,
                   const VoxelSizes& sizes);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_CTFILE_H
