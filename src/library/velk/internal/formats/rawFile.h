// The RAW file rules shared by the plain RAW functions, the throwing loaders and the
// slice streams: slice counts measured from the file size, the byte-order codes, and
// the slice reader (a raw block) behind openRAWVolume and RAWSliceReader.
#ifndef VELK_INTERNAL_RAWFILE_H
#define VELK_INTERNAL_RAWFILE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/formats/rawBlock.h"

namespace velk {
namespace internal {

// InvalidDimensions "Invalid dimensions" unless dimX and dimY are positive and
// voxelBytes is not 0 (the slice count is measured with them).
void requireMeasurable(int dimX, int dimY, int voxelBytes);

// Slice count of an open file from its size: size / |voxelBytes| / dimX / dimY, three
// truncating divisions, for arguments that passed requireMeasurable. The stream is
// left at byte 0. CannotSeek "Cannot measure the size of %s" when it cannot seek;
// InvalidDimensions "Invalid dimensions" when the count exceeds INT_MAX.
int measureRawSlices(FILE* file, const char* path, int dimX, int dimY, int voxelBytes);

// Reads `path` as dimX·dimY slices of `description`'s type and byte order from byte
// `offset`. A dimZ of 0 or less is measured: (size - offset) / slice bytes, truncating;
// InvalidDimensions for more than INT_MAX slices. Else the file must hold dimZ slices
// (Truncated). dimX and dimY are the caller's to check. NotFound, ReadError, CannotSeek
// (a file that cannot be measured).
std::unique_ptr<RawBlockReader> openRawFile(const std::string& path, VolumeDescription description,
                                            std::uint64_t offset);

// 16-bit voxels are byte-reversed exactly when voxelBytes is -2 (readers).
constexpr bool reversedOnRead(int voxelBytes) {
  return voxelBytes == -2;
}
// writeRawImage16BO reverses for a negative byteOrder.
constexpr bool reversedByVolumeWriter(int byteOrder) {
  return byteOrder < 0;
}
// The SequentiallyBO slice writers keep host order for a positive byteOrder only.
constexpr bool reversedBySliceWriter(int byteOrder) {
  return byteOrder <= 0;
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_RAWFILE_H
