// Volume files whose voxels are one block at an offset of a file, dimX·dimY·dimZ
// voxels, x fastest, in a given byte order: uncompressed NIfTI, NRRD and MetaImage,
// CT, RAW. A format parses its header into a VolumeDescription and hands it here; the
// reader checks the file size when it opens the file, and the writer replaces the
// target only when the whole file is written.
#ifndef VELK_INTERNAL_RAWBLOCK_H
#define VELK_INTERNAL_RAWBLOCK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <velk/volumeReader.h>
#include "internal/core/files.h"

namespace velk {
namespace internal {

// Exchanges the bytes of `count` values of `width` bytes (1, 2, 4 or 8) in place.
void swapBytes(void* values, std::size_t count, int width);

// The voxel bytes of `description`, dimX·dimY·dimZ·width, after checking that no
// dimension is negative and that the product fits in 63 bits and in size_t.
// InvalidDimensions naming `path` and the dimensions otherwise.
std::uint64_t requireVolumeBytes(const std::string& path, const VolumeDescription& description);

// The checks of a writer's write and close: BadSlice unless it is `open` and has fewer
// than dimZ slices written (requireRoomForSlice), or all of them (requireAllSlices).
void requireRoomForSlice(const SliceWriter& writer, bool open, int written);
void requireAllSlices(const SliceWriter& writer, bool open, int written);

// Reads `path`: the voxels of `description` at byte `offset`, in its byteOrder.
// Truncated (naming the bytes missing) when the file is shorter than offset + the
// voxel bytes; CannotSeek for a file that cannot be measured (a pipe).
class RawBlockReader final : public SliceReader {
 public:
  RawBlockReader(const std::string& path, const VolumeDescription& description,
                 std::uint64_t offset);
  // The same on `file`, already open on `path` (a format that read its header from it).
  RawBlockReader(FileGuard file, const std::string& path, const VolumeDescription& description,
                 std::uint64_t offset);
  ~RawBlockReader() override;
  void read(int z, void* out) override;
  void readSlices(int first, int count, void* out) override;

 private:
  // Truncated or CannotSeek unless the file holds `bytes` voxel bytes after the offset.
  void requireHolds(std::uint64_t bytes) const;

  FileGuard _file;
};

// What surrounds the voxel block in a new file: `header` bytes before it (the block
// starts at header.size()), `trailer` bytes after it, and the block's byte order.
struct BlockLayout {
  std::string header;
  std::string trailer;
  Endian byteOrder = hostEndian();
  // The detached header's pair that the file is replaced with, if any.
  ReplacementPair* pair = nullptr;
};

// Writes a new file `path` of `layout`'s header, the slices, and its trailer, through
// ReplacingFile. CannotCreate, WriteError as SliceWriter says.
class RawBlockWriter final : public SliceWriter {
 public:
  RawBlockWriter(const std::string& path, const VolumeDescription& description, BlockLayout layout);
  ~RawBlockWriter() override;
  void write(const void* slice) override;
  void writeSlices(const void* slices, int count) override;
  void close() override;
  void abort() noexcept override;

 private:
  void put(const void* bytes, std::size_t size);

  std::unique_ptr<ReplacingFile> _out;
  BlockLayout _layout;
  int _written = 0;
  std::unique_ptr<unsigned char[]> _swap;  // one slice, when the block is not in host order
};

// Preads `bytes` bytes at `offset` of `file` into `out`, in pieces the kernel takes;
// ReadError naming `path` when a read fails, Truncated when the file ends first.
void readAt(FILE* file, const std::string& path, std::uint64_t offset, void* out,
            std::size_t bytes);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_RAWBLOCK_H
