/*
 * Derives slice counts from file sizes and opens raw voxel files as block readers.
 * requireMeasurable must pass before measureRawSlices, which divides by its three numbers.
 * openRawFile works out a missing dimZ itself and moves the open file into the reader it returns.
 */
#include "internal/formats/rawFile.h"

#include <climits>
#include <cstdint>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/sliceIO.h"

namespace velk {
namespace internal {

void requireMeasurable(int dimX, int dimY, int voxelBytes) {
  requireNonNegative(dimX, dimY);
  if (dimX == 0 || dimY == 0 || voxelBytes == 0)
    fail(FileErrorKind::InvalidDimensions, "", "Invalid dimensions");
}

int measureRawSlices(FILE* file, const char* path, int dimX, int dimY, int voxelBytes) {
  std::uint64_t size = 0;
  if (!measureSize(file, &size))
    fail(FileErrorKind::CannotSeek, path, "Cannot measure the size of %s", path);
  // Widened before negating, so that INT_MIN has a magnitude too; -2 gives 2.
  std::uint64_t width = voxelBytes < 0 ? -static_cast<std::int64_t>(voxelBytes) : voxelBytes;
  // Dividing in steps avoids an overflowing product of the divisors: 1000 bytes, width 2 and 10 x
  // 20 give 500, 50, then 2 slices.
  std::uint64_t slices =
      size / width / static_cast<std::uint64_t>(dimX) / static_cast<std::uint64_t>(dimY);
  if (slices > static_cast<std::uint64_t>(INT_MAX))
    fail(FileErrorKind::InvalidDimensions, path, "Invalid dimensions");
  return static_cast<int>(slices);
}

std::unique_ptr<RawBlockReader> openRawFile(const std::string& path, VolumeDescription d,
                                            std::uint64_t offset) {
  if (d.dimZ > 0) requireVolumeBytes(path, d);  // before the file is looked for
  FileGuard file(openForReading(path.c_str()));
  if (d.dimZ <= 0) {
    std::uint64_t size = 0;
    if (!measureSize(file.get(), &size))
      fail(FileErrorKind::CannotSeek, path, "Cannot measure the size of %s", path.c_str());
    d.dimZ = 1;
    const std::uint64_t slice = requireVolumeBytes(path, d);
    // An offset at or past the end gives 0 slices instead of an unsigned wraparound.
    const std::uint64_t slices = size > offset ? (size - offset) / slice : 0;
    if (slices > static_cast<std::uint64_t>(INT_MAX))
      fail(FileErrorKind::InvalidDimensions, path,
           "Invalid dimensions: %s holds more than %d slices", path.c_str(), INT_MAX);
    d.dimZ = static_cast<int>(slices);
  }
  return std::make_unique<RawBlockReader>(std::move(file), path, d, offset);
}

}  // namespace internal
}  // namespace velk
