// The plain RAW functions: each runs its work in plainCall, which turns the internal
// layer's FileError into the documented message and exit status.
#include <velk/RAWImage.h>

#include <cstdint>
#include <optional>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/rawFile.h"
#include "internal/formats/sliceIO.h"

using namespace velk::internal;

namespace {

// The descriptors supply the voxel width for extents and the buffer form for Voxels. Signed 16-bit
// data uses k16 too, since reading and writing only move bits.
constexpr const CTVoxelType& k8 = voxelType<unsigned char>();
constexpr const CTVoxelType& k16 = voxelType<unsigned short>();

// Checks the lower bound only: a number past the end of the file goes on to the reader. The
// ByNumber readers call this first, before their dimensions are checked.
void requireSliceNumber(int sliceNumber) {
  if (sliceNumber < 0) fail(velk::FileErrorKind::BadSlice, "", "Incorrect slice number");
}

// Extent of a volume of depth 1, so 512 by 512 gives a count of 262144 voxels. Negative dimensions
// are refused before the extent is computed from them.
Extent sliceExtent(int dimX, int dimY, const CTVoxelType& type) {
  requireNonNegative(dimX, dimY);
  return voxelExtent(dimX, dimY, 1, type.width);
}

// Measures with truncating divisions: 1050000 bytes at 512 by 512 and voxelBytes -2 give 525000,
// 1025 and then 2 slices. The guard holds the stream while measuring can still fail; release()
// then passes it to the caller, who must close it.
FILE* openMeasured(const char* path, int dimX, int dimY, int voxelBytes, int* dimZ) {
  // Comes before the open, so unusable dimensions are reported even when the file is missing too.
  requireMeasurable(dimX, dimY, voxelBytes);
  FileGuard file(openForReading(path));
  *dimZ = measureRawSlices(file.get(), path, dimX, dimY, voxelBytes);
  return file.release();
}

// Lets FileError escape, so it has to run inside plainCall, as both of its callers do. voxelBytes
// only decides the byte reversal here; the extent always uses the width of k16.
unsigned short* readSequentially16(FILE* file, int dimX, int dimY, int voxelBytes) {
  const Extent extent = sliceExtent(dimX, dimY, k16);
  Voxels<unsigned short> voxels(extent, k16.buffer);
  std::size_t got = readValues(file, voxels.get(), extent, reversedOnRead(voxelBytes)).values;
  // A short read is not fatal for a stream: it is reported in voxels and the whole buffer is still
  // returned.
  if (got != extent.count)
    std::fprintf(stderr, "Warning: Red %lld bytes out of %lld\n", static_cast<long long>(got),
                 static_cast<long long>(extent.count));
  return voxels.release();
}

// The scratch buffer of a reversed write is allocated before the file is created.
int writeVolume(const char* path, const void* data, const CTVoxelType& type, int dimX, int dimY,
                int dimZ, bool reverse) {
  return plainCall([&] {
    requireNonNegative(dimX, dimY, dimZ);
    const Extent extent = voxelExtent(dimX, dimY, dimZ, type.width);
    std::optional<SwapBuffer> swap;
    // The caller's data is const, so reversing needs a scratch buffer; in host order none is
    // allocated.
    if (reverse) swap.emplace(extent.count);
    FileGuard file(openForWriting(path));
    bool ok = writeValues(file.get(), data, extent, swap ? &*swap : nullptr);
    // close() stands first so that it runs even after a failed write; with the operands swapped,
    // && would skip it. A failing close also gives 0, because buffered bytes may reach the disk
    // only then.
    return file.close() && ok ? 1 : 0;
  });
}

// The stream stays open and is not closed here, so 1 means that it took every byte; buffered bytes
// can still fail at the caller's fclose.
int writeSlice(FILE* file, const void* data, const CTVoxelType& type, int dimX, int dimY,
               bool reverse) {
  return plainCall([&] {
    const Extent extent = sliceExtent(dimX, dimY, type);
    std::optional<SwapBuffer> swap;
    if (reverse) swap.emplace(extent.count);
    return writeValues(file, data, extent, swap ? &*swap : nullptr) ? 1 : 0;
  });
}

}  // namespace

FILE* openRawImage(const char* path, int dimX, int dimY, int voxelBytes, int* dimZ) {
  return plainCall([&] { return openMeasured(path, dimX, dimY, voxelBytes, dimZ); });
}

unsigned short* readRawImage16(const char* path, int dimX, int dimY, int voxelBytes, int* dimZ) {
  return plainCall([&] {
    // Takes the stream back into a guard, since this function, unlike openRawImage, keeps it only
    // for the read.
    FileGuard file(openMeasured(path, dimX, dimY, voxelBytes, dimZ));
    // *dimZ has just been set by openMeasured, so the caller's variable is already written before
    // the buffer is allocated or a voxel read.
    const Extent extent = voxelExtent(dimX, dimY, *dimZ, k16.width);
    Voxels<unsigned short> voxels(extent, k16.buffer);
    requireRead(readValues(file.get(), voxels.get(), extent, reversedOnRead(voxelBytes)), extent,
                path, false);
    return voxels.release();
  });
}

unsigned short* readRawImage16ByNumber(FILE* file, int sliceNumber, int dimX, int dimY,
                                       int voxelBytes) {
  return plainCall([&] {
    requireSliceNumber(sliceNumber);
    const Extent extent = sliceExtent(dimX, dimY, k16);
    Voxels<unsigned short> voxels(extent, k16.buffer);
    // The sign check above has to precede this cast, which would turn -1 into 2^64 - 1.
    readSliceAt(file, nullptr, 0, static_cast<std::uint64_t>(sliceNumber), extent, voxels.get(),
                reversedOnRead(voxelBytes));
    return voxels.release();
  });
}

unsigned short* readRawImage16Sequentially(FILE* file, int dimX, int dimY, int voxelBytes) {
  return plainCall([&] { return readSequentially16(file, dimX, dimY, voxelBytes); });
}

short* readRawImageS16Sequentially(FILE* file, int dimX, int dimY, int voxelBytes) {
  // Signed and unsigned short have the same size and may alias, so only the type changes: a stored
  // 65535 reads as -1. The pointer stays the malloc'ed one and can be freed.
  return plainCall(
      [&] { return reinterpret_cast<short*>(readSequentially16(file, dimX, dimY, voxelBytes)); });
}

unsigned char* readRawImage8(const char* path, int dimX, int dimY, int dimZ) {
  return plainCall([&] {
    // No slice count is measured, so a dimension of 0 passes here, whereas openMeasured refuses a
    // dimX or dimY of 0.
    requireNonNegative(dimX, dimY, dimZ);
    const Extent extent = voxelExtent(dimX, dimY, dimZ, k8.width);
    // Allocated before the file is opened, as the header's order of checks says.
    Voxels<unsigned char> voxels(extent, k8.buffer);
    FileGuard file(openForReading(path));
    requireRead(readValues(file.get(), voxels.get(), extent, false), extent, path, false);
    return voxels.release();
  });
}

unsigned char* readRawImage8ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return plainCall([&] {
    requireSliceNumber(sliceNumber);
    const Extent extent = sliceExtent(dimX, dimY, k8);
    Voxels<unsigned char> voxels(extent, k8.buffer);
    readSliceAt(file, nullptr, 0, static_cast<std::uint64_t>(sliceNumber), extent, voxels.get(),
                false);
    return voxels.release();
  });
}

unsigned char* readRawImage8Sequentially(FILE* file, int dimX, int dimY) {
  return plainCall([&] {
    const Extent extent = sliceExtent(dimX, dimY, k8);
    Voxels<unsigned char> voxels(extent, k8.buffer);
    readValues(file, voxels.get(), extent, false);
    return voxels.release();
  });
}

int writeRawImage16(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ) {
  return writeVolume(path, data, k16, dimX, dimY, dimZ, false);
}

// The volume and slice writers translate byteOrder by different rules: 0 keeps host order here but
// reverses in writeRawImage16SequentiallyBO. The two helpers must not be exchanged.
int writeRawImage16BO(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ,
                      int byteOrder) {
  return writeVolume(path, data, k16, dimX, dimY, dimZ, reversedByVolumeWriter(byteOrder));
}

int writeRawImage16Sequentially(FILE* file, const unsigned short* data, int dimX, int dimY) {
  return writeSlice(file, data, k16, dimX, dimY, false);
}

int writeRawImage16SequentiallyBO(FILE* file, const unsigned short* data, int dimX, int dimY,
                                  int byteOrder) {
  return writeSlice(file, data, k16, dimX, dimY, reversedBySliceWriter(byteOrder));
}

// The voxels pass as untyped bytes, so k16 serves signed data unchanged.
int writeRawImageS16SequentiallyBO(FILE* file, const short* data, int dimX, int dimY,
                                   int byteOrder) {
  return writeSlice(file, data, k16, dimX, dimY, reversedBySliceWriter(byteOrder));
}

// Single bytes have no order to reverse, hence no byteOrder form and no scratch buffer.
int writeRawImage8(const char* path, const unsigned char* data, int dimX, int dimY, int dimZ) {
  return writeVolume(path, data, k8, dimX, dimY, dimZ, false);
}

int writeRawImage8Sequentially(FILE* file, const unsigned char* data, int dimX, int dimY) {
  return writeSlice(file, data, k8, dimX, dimY, false);
}
