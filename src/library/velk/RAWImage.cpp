#include "RAWImage.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/fileio.h"

using namespace velk::internal;

namespace {

// Slice count measured from the file size, for dimensions already checked.
int measureSlices(FILE* file, const char* path, int dimX, int dimY, int voxelBytes) {
  std::uint64_t size = 0;
  if (!measureSize(file, &size)) fatal(kFatalStatus, "Cannot measure the size of %s\n", path);
  std::uint64_t width = voxelBytes < 0 ? -static_cast<std::int64_t>(voxelBytes) : voxelBytes;
  std::uint64_t slices =
      size / width / static_cast<std::uint64_t>(dimX) / static_cast<std::uint64_t>(dimY);
  if (slices > static_cast<std::uint64_t>(INT_MAX)) fatal(kFatalStatus, "Invalid dimensions\n");
  return static_cast<int>(slices);
}

void requireMeasurable(int dimX, int dimY, int voxelBytes) {
  requireNonNegative(dimX, dimY);
  if (dimX == 0 || dimY == 0 || voxelBytes == 0) fatal(kFatalStatus, "Invalid dimensions\n");
}

// Reads `count` 16-bit voxels, byte-reversed exactly when voxelBytes is -2.
std::size_t read16(FILE* file, unsigned short* voxels, std::size_t count, int voxelBytes) {
  return voxelBytes == -2 ? readSwapped16(file, voxels, count) : readHost16(file, voxels, count);
}

void requireSliceNumber(int sliceNumber) {
  if (sliceNumber < 0) fatal(kFatalStatus, "Incorrect slice number\n");
}

unsigned short* readSequentially16(FILE* file, int dimX, int dimY, int voxelBytes) {
  requireNonNegative(dimX, dimY);
  std::size_t count = byteCount(dimX, dimY, 1, 1);
  unsigned short* voxels = allocate16(count);
  std::size_t got = read16(file, voxels, count, voxelBytes);
  if (got != count)
    std::fprintf(stderr, "Warning: Red %lld bytes out of %lld\n", static_cast<long long>(got),
                 static_cast<long long>(count));
  return voxels;
}

// Writes 16-bit voxels in host order, or reversed through `swap` when it is given.
bool write16(FILE* file, const unsigned short* data, std::size_t count, SwapBuffer* swap) {
  return swap != nullptr ? swap->write(file, data, count) : writeAll(file, data, count * 2);
}

int writeSequentially16(FILE* file, const unsigned short* data, int dimX, int dimY, bool reverse) {
  requireNonNegative(dimX, dimY);
  std::size_t count = byteCount(dimX, dimY, 1, 1);
  if (!reverse) return write16(file, data, count, nullptr) ? 1 : 0;
  SwapBuffer swap(count);
  return write16(file, data, count, &swap) ? 1 : 0;
}

// The scratch buffer of a reversed write is allocated before the file is created.
int writeVolume16(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ,
                  bool reverse) {
  requireNonNegative(dimX, dimY, dimZ);
  const std::size_t count = byteCount(dimX, dimY, dimZ, 2) / 2;  // checks the byte size too
  std::unique_ptr<SwapBuffer> swap(reverse ? new SwapBuffer(count) : nullptr);
  FileGuard file(openForWriting(path));
  bool ok = write16(file.get(), data, count, swap.get());
  return file.close() && ok ? 1 : 0;
}

}  // namespace

FILE* openRawImage(const char* path, int dimX, int dimY, int voxelBytes, int* dimZ) {
  requireMeasurable(dimX, dimY, voxelBytes);
  FileGuard file(openForReading(path));
  *dimZ = measureSlices(file.get(), path, dimX, dimY, voxelBytes);
  return file.release();
}

unsigned short* readRawImage16(const char* path, int dimX, int dimY, int voxelBytes, int* dimZ) {
  FileGuard file(openRawImage(path, dimX, dimY, voxelBytes, dimZ));
  std::size_t count = byteCount(dimX, dimY, *dimZ, 1);
  unsigned short* voxels = allocate16(count);
  read16(file.get(), voxels, count, voxelBytes);
  return voxels;
}

unsigned short* readRawImage16ByNumber(FILE* file, int sliceNumber, int dimX, int dimY,
                                       int voxelBytes) {
  requireSliceNumber(sliceNumber);
  requireNonNegative(dimX, dimY);
  std::size_t count = byteCount(dimX, dimY, 1, 1);
  unsigned short* voxels = allocate16(count);
  if (seekSlice(file, 0, static_cast<std::uint64_t>(sliceNumber), count * 2))
    read16(file, voxels, count, voxelBytes);
  else
    std::memset(voxels, 0, count * 2);
  return voxels;
}

unsigned short* readRawImage16Sequentially(FILE* file, int dimX, int dimY, int voxelBytes) {
  return readSequentially16(file, dimX, dimY, voxelBytes);
}

short* readRawImageS16Sequentially(FILE* file, int dimX, int dimY, int voxelBytes) {
  return reinterpret_cast<short*>(readSequentially16(file, dimX, dimY, voxelBytes));
}

unsigned char* readRawImage8(const char* path, int dimX, int dimY, int dimZ) {
  requireNonNegative(dimX, dimY, dimZ);
  std::size_t count = byteCount(dimX, dimY, dimZ, 1);
  auto* voxels = static_cast<unsigned char*>(allocateOrDie(count));
  FILE* opened = std::fopen(path, "rb");
  if (opened == nullptr) {
    std::free(voxels);
    fatal(kFatalStatus, "File %s not found\n", path);
  }
  FileGuard file(opened);
  readZeroFilled(file.get(), voxels, count, 1);
  return voxels;
}

unsigned char* readRawImage8ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  requireSliceNumber(sliceNumber);
  requireNonNegative(dimX, dimY);
  std::size_t count = byteCount(dimX, dimY, 1, 1);
  auto* voxels = static_cast<unsigned char*>(allocateOrDie(count));
  if (seekSlice(file, 0, static_cast<std::uint64_t>(sliceNumber), count))
    readZeroFilled(file, voxels, count, 1);
  else
    std::memset(voxels, 0, count);
  return voxels;
}

unsigned char* readRawImage8Sequentially(FILE* file, int dimX, int dimY) {
  requireNonNegative(dimX, dimY);
  std::size_t count = byteCount(dimX, dimY, 1, 1);
  auto* voxels = static_cast<unsigned char*>(allocateOrDie(count));
  readZeroFilled(file, voxels, count, 1);
  return voxels;
}

int writeRawImage16(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ) {
  return writeVolume16(path, data, dimX, dimY, dimZ, false);
}

int writeRawImage16BO(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ,
                      int byteOrder) {
  return writeVolume16(path, data, dimX, dimY, dimZ, byteOrder < 0);
}

int writeRawImage16Sequentially(FILE* file, const unsigned short* data, int dimX, int dimY) {
  return writeSequentially16(file, data, dimX, dimY, false);
}

int writeRawImage16SequentiallyBO(FILE* file, const unsigned short* data, int dimX, int dimY,
                                  int byteOrder) {
  return writeSequentially16(file, data, dimX, dimY, byteOrder <= 0);
}

int writeRawImageS16SequentiallyBO(FILE* file, const short* data, int dimX, int dimY,
                                   int byteOrder) {
  return writeSequentially16(file, reinterpret_cast<const unsigned short*>(data), dimX, dimY,
                             byteOrder <= 0);
}

int writeRawImage8(const char* path, const unsigned char* data, int dimX, int dimY, int dimZ) {
  requireNonNegative(dimX, dimY, dimZ);
  std::size_t count = byteCount(dimX, dimY, dimZ, 1);
  FileGuard file(openForWriting(path));
  bool ok = writeAll(file.get(), data, count);
  return file.close() && ok ? 1 : 0;
}

int writeRawImage8Sequentially(FILE* file, const unsigned char* data, int dimX, int dimY) {
  requireNonNegative(dimX, dimY);
  return writeAll(file, data, byteCount(dimX, dimY, 1, 1)) ? 1 : 0;
}
