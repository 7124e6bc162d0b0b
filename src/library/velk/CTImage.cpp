// The plain CT functions: each runs its work in plainCall, which turns the internal
// layer's FileError into the documented message and exit status.
#include <velk/CTImage.h>

#include <cstdint>
#include <optional>

#include "internal/core/errors.h"
#include "internal/formats/ctFile.h"

using namespace velk::internal;

namespace {

// new[] readers let std::bad_alloc through, as their header says.
template <class T>
constexpr BadAlloc badAllocOf() {
  // The choice is made at compile time, so readVolume can pass it as plainCall's template
  // argument. The header documents new[] for float and double only, so those two take the
  // Propagate branch and the malloc types take Exit.
  return voxelType<T>().buffer == VolumeBuffer::ArrayNew ? BadAlloc::Propagate : BadAlloc::Exit;
}

// Slice buffers are malloc'ed for every type, 16-bit ones with the spare byte.
template <class T>
constexpr VolumeBuffer sliceBuffer() {
  // A type whose whole-volume buffer comes from new[] is switched to malloc here, so a caller can
  // release a slice of any voxel type with free. The other types keep their own kind, which
  // preserves the spare byte of 16-bit buffers.
  return voxelType<T>().buffer == VolumeBuffer::ArrayNew ? VolumeBuffer::Malloc
                                                         : voxelType<T>().buffer;
}

// The results are stored through the out-parameters only after the whole read has succeeded, so a
// std::bad_alloc that reaches the caller leaves them as they were. None of the six pointers is
// checked, so each must be valid.
template <class T>
T* readVolume(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
              float* voxelSizeY, float* voxelSizeZ) {
  return plainCall<badAllocOf<T>()>([&] {
    CTHeader header{};
    VoxelSizes sizes{};
    T* voxels = readCTVolume<T>(path, voxelType<T>().buffer, false, &header, &sizes);
    *dimX = header.dimX;
    *dimY = header.dimY;
    *dimZ = header.dimZ;
    *voxelSizeX = sizes.x;
    *voxelSizeY = sizes.y;
    *voxelSizeZ = sizes.z;
    return voxels;
  });
}

// Checks the dimensions and allocates the scratch buffer before the file is touched.
template <class T>
int writeVolume(const char* path, const T* data, int dimX, int dimY, int dimZ, float voxelSizeX,
                float voxelSizeY, float voxelSizeZ) {
  // No bad-alloc policy is given, unlike in readVolume: nothing here hands out a new[] buffer, so
  // plainCall's default applies.
  return plainCall([&] {
    constexpr const CTVoxelType& type = voxelType<T>();
    // This must precede openForWriting, which truncates: a rejected dimension then leaves an
    // existing file at this path intact.
    requireHeaderDimensions(dimX, dimY, dimZ);
    const Extent extent = voxelExtent(dimX, dimY, dimZ, type.width);
    std::optional<SwapBuffer> swap;
    // Only types stored in another byte order get a scratch buffer, since the caller's data is
    // const and cannot be swapped in place. For the others the optional stays empty and
    // writeValues receives a null pointer.
    if (type.swaps) swap.emplace(extent.count);
    FileGuard file(openForWriting(path));
    // The && skips the voxels once the header has failed. The result is kept rather than returned,
    // because the stream must still be closed.
    bool ok = writeCTHeader(file.get(), dimX, dimY, dimZ, type.code) &&
              writeValues(file.get(), data, extent, swap ? &*swap : nullptr);
    // The guard gives up the stream because closeCTImage closes it in every case; keeping it in
    // both places would close it twice. The call also runs when ok is false, and its 0 for success
    // is turned into this function's 1.
    bool closed = closeCTImage(file.release(), voxelSizeX, voxelSizeY, voxelSizeZ) == 0;
    return ok && closed ? 1 : 0;
  });
}

// Voxels per slice, after checking the dimensions and that the slice's bytes fit.
template <class T>
Extent sliceExtent(int dimX, int dimY) {
  // Unlike the header check, this sets no upper limit of 65535, and 0 passes and gives an empty
  // slice.
  requireNonNegative(dimX, dimY);
  // A depth of 1 makes the extent that of one slice: 512 by 512 voxels of 16 bits are 262144
  // voxels in 524288 bytes.
  return voxelExtent(dimX, dimY, 1, voxelType<T>().width);
}

// Nothing here seeks or counts slices, so successive calls walk through the volume and the caller
// must stop after dimZ of them.
template <class T>
T* readSlice(FILE* file, int dimX, int dimY) {
  return plainCall([&] {
    const Extent extent = sliceExtent<T>(dimX, dimY);
    Voxels<T> voxels(extent, sliceBuffer<T>());
    readValues(file, voxels.get(), extent, voxelType<T>().swaps);
    return voxels.release();
  });
}

template <class T>
T* readSliceByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return plainCall([&] {
    // The sign has to be tested before the cast below, which would turn -1 into
    // 18446744073709551615.
    if (sliceNumber < 0) fail(velk::FileErrorKind::BadSlice, "", "Incorrect slice number");
    const Extent extent = sliceExtent<T>(dimX, dimY);
    Voxels<T> voxels(extent, sliceBuffer<T>());
    // The number is widened to 64 bits because offsets soon exceed int: with 512 by 512 slices of
    // 16 bits, slice 5000 begins at 8 + 5000·524288 = 2621440008.
    readCTSlice(file, nullptr, static_cast<std::uint64_t>(sliceNumber), extent, voxelType<T>(),
                voxels.get());
    return voxels.release();
  });
}

// T alone decides the type code in the header. dimZ is only recorded there; no later call checks
// that as many slices follow.
template <class T>
FILE* writeSliceHeader(const char* path, int dimX, int dimY, int dimZ) {
  return plainCall([&] {
    requireHeaderDimensions(dimX, dimY, dimZ);
    FileGuard file(openForWriting(path));
    // Flushed, so that a file that cannot take even its header is reported now.
    if (!writeCTHeader(file.get(), dimX, dimY, dimZ, voxelType<T>().code) ||
        std::fflush(file.get()) != 0)
      fail(velk::FileErrorKind::CannotCreate, path, "Cannot open %s", path);
    // Ownership passes to the caller only here, after the flush; until then the guard holds the
    // stream.
    return file.release();
  });
}

// The scratch buffer for swapped types is made anew on each call. Since nothing is flushed, a
// result of 1 does not prove that the bytes reached the disk; a late failure shows up in
// closeCTImage.
template <class T>
int writeSlice(FILE* file, const T* data, int dimX, int dimY) {
  return plainCall([&] {
    const Extent extent = sliceExtent<T>(dimX, dimY);
    std::optional<SwapBuffer> swap;
    if (voxelType<T>().swaps) swap.emplace(extent.count);
    return writeValues(file, data, extent, swap ? &*swap : nullptr) ? 1 : 0;
  });
}

}  // namespace

unsigned char* readCTImage8(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                            float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<unsigned char>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
unsigned short* readCTImage16(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                              float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<unsigned short>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
unsigned int* readCTImage32(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                            float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<unsigned int>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
float* readCTImageFloat(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                        float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<float>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
double* readCTImageDouble(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                          float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<double>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}

FILE* readCTImageHeader(const char* path, int* dimX, int* dimY, int* dimZ, int* dataType,
                        float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ) {
  return plainCall([&] {
    FileGuard file(openForReading(path));
    CTHeader header = readCTHeader(file.get(), path);
    *dimX = header.dimX;
    *dimY = header.dimY;
    *dimZ = header.dimZ;
    // A caller can detect an unknown type code by presetting *dataType to a value outside 1..5,
    // such as 0.
    if (header.type != nullptr) *dataType = header.type->dataType;
    // The trailer's place follows from the header, so the header must be read first: 512 by 512 by
    // 100 voxels of 16 bits put it at 8 + 52428800 = 52428808.
    skipToCTTrailer(file.get(), path, header);
    VoxelSizes sizes = readCTVoxelSizes(file.get());
    *voxelSizeX = sizes.x;
    *voxelSizeY = sizes.y;
    *voxelSizeZ = sizes.z;
    return file.release();
  });
}

int writeCTImage8(const char* path, const unsigned char* data, int dimX, int dimY, int dimZ,
                  float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImage16(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ,
                   float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImage32(const char* path, const unsigned int* data, int dimX, int dimY, int dimZ,
                   float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImageFloat(const char* path, const float* data, int dimX, int dimY, int dimZ,
                      float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImageDouble(const char* path, const double* data, int dimX, int dimY, int dimZ,
                       float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}

int closeCTImage(FILE* file, float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  // A null stream is reported as a failure, as there is nothing to write or close.
  if (file == nullptr) return EOF;
  // The sizes go wherever the stream stands, so this call must come after the last slice.
  bool written = writeCTVoxelSizes(file, VoxelSizes{voxelSizeX, voxelSizeY, voxelSizeZ});
  // A slice write that failed earlier leaves the error indicator set.
  bool clean = std::ferror(file) == 0;
  // fclose writes out what is still buffered, so a full disk may show only here. It stands apart
  // from the && below so that an earlier failure cannot skip it, and it comes after ferror because
  // the stream is invalid once closed.
  bool closed = std::fclose(file) == 0;
  return written && clean && closed ? 0 : EOF;
}

unsigned char* readCTImage8ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<unsigned char>(file, sliceNumber, dimX, dimY);
}
unsigned short* readCTImage16ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<unsigned short>(file, sliceNumber, dimX, dimY);
}
unsigned int* readCTImage32ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<unsigned int>(file, sliceNumber, dimX, dimY);
}
float* readCTImageFloatByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<float>(file, sliceNumber, dimX, dimY);
}
double* readCTImageDoubleByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<double>(file, sliceNumber, dimX, dimY);
}

unsigned char* readCTImage8Sequentially(FILE* file, int dimX, int dimY) {
  return readSlice<unsigned char>(file, dimX, dimY);
}
unsigned short* readCTImage16Sequentially(FILE* file, int dimX, int dimY) {
  return readSlice<unsigned short>(file, dimX, dimY);
}
unsigned int* readCTImage32Sequentially(FILE* file, int dimX, int dimY) {
  return readSlice<unsigned int>(file, dimX, dimY);
}
float* readCTImageFloatSequentially(FILE* file, int dimX, int dimY) {
  return readSlice<float>(file, dimX, dimY);
}
double* readCTImageDoubleSequentially(FILE* file, int dimX, int dimY) {
  return readSlice<double>(file, dimX, dimY);
}

// The pointer is unnamed and unused, so it may be null; the explicit template argument selects the
// type.
FILE* writeCTImage8Header(const char* path, const unsigned char*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<unsigned char>(path, dimX, dimY, dimZ);
}
FILE* writeCTImage16Header(const char* path, const unsigned short*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<unsigned short>(path, dimX, dimY, dimZ);
}
FILE* writeCTImage32Header(const char* path, const unsigned int*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<unsigned int>(path, dimX, dimY, dimZ);
}
FILE* writeCTImageFloatHeader(const char* path, const float*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<float>(path, dimX, dimY, dimZ);
}
FILE* writeCTImageDoubleHeader(const char* path, const double*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<double>(path, dimX, dimY, dimZ);
}

// The voxel type is deduced from data and is not compared with the header already in the stream,
// so the caller must pair this with the header writer of the same type.
int writeCTImage8Sequentially(FILE* file, const unsigned char* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImage16Sequentially(FILE* file, const unsigned short* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImage32Sequentially(FILE* file, const unsigned int* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImageFloatSequentially(FILE* file, const float* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImageDoubleSequentially(FILE* file, const double* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
