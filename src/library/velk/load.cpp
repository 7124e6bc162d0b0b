/*
 * Loads and saves whole CT and RAW volumes on top of the internal format helpers, turning their
 * buffers into images that own them. Public functions do their work inside throwingCall, directly
 * or through the function they forward to. A reader opens the file, learns the dimensions from the
 * header, the caller or the file size, reads the voxels strictly and only then wraps the buffer. A
 * writer validates the image and allocates its swap buffer first, and starts the replacement file
 * last, so that a refused image or a failed allocation never gets as far as the output.
 */
#include <velk/load.h>

#include <cerrno>
#include <optional>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/ctFile.h"
#include "internal/formats/rawFile.h"
#include "internal/formats/sliceIO.h"

namespace velk {

using namespace internal;

namespace {

// Hands a filled buffer over to a new image. The buffer must come from a VolumeBuffer::Malloc
// allocation, as both callers request, because Allocation::Malloc tells the image how to release
// it.
template <class T>
ImageC<T> imageOf(T* voxels, int dimX, int dimY, int dimZ, const numeric_array<float, 3>& size) {
  ImageC<T> image;
  image.init(voxels, numeric_array<int, 3>(dimX, dimY, dimZ), size, Allocation::Malloc);
  return image;
}

// The voxels of a CT file whose header was read, strictly; `info` receives what the
// file says of the volume.
template <class T>
ImageC<T> readCTImage(FILE* file, const std::string& path, const CTHeader& header,
                      VolumeInfo& info) {
  VoxelSizes sizes{};
  T* voxels = readCTVoxels<T>(file, path.c_str(), header, VolumeBuffer::Malloc, true, &sizes);
  const numeric_array<float, 3> size(sizes.x, sizes.y, sizes.z);
  ImageC<T> image = imageOf(voxels, header.dimX, header.dimY, header.dimZ, size);
  // Filled in only after the voxels are read and wrapped, so that `info` keeps its old content
  // when anything above throws.
  info.dimX = header.dimX;
  info.dimY = header.dimY;
  info.dimZ = header.dimZ;
  info.dataType = voxelType<T>().dataType;
  info.voxelBytes = static_cast<int>(sizeof(T));
  info.voxelSize = size;
  info.voxelSizeComplete = sizes.complete;
  return image;
}

// The dimX·dimY·dimZ voxels of T at the start of an open RAW file, strictly: a file
// that holds fewer is refused before the buffer is allocated.
template <class T>
ImageC<T> readRawImage(FILE* file, const std::string& path, int dimX, int dimY, int dimZ, bool swap,
                       const numeric_array<float, 3>& voxelSize) {
  const Extent extent = voxelExtent(dimX, dimY, dimZ, sizeof(T));
  requireFileHolds(file, path, 0, extent);
  // Holds the buffer while the read may still throw; release() below gives it up only once all
  // voxels have arrived.
  Voxels<T> voxels(extent, VolumeBuffer::Malloc);
  requireRead(readValues(file, voxels.get(), extent, swap, Tail::Untouched), extent, path, true);
  return imageOf(voxels.release(), dimX, dimY, dimZ, voxelSize);
}

// Shared by the unsigned and signed 16-bit loaders: dimZ comes from the file size, then the voxels
// are read as for any RAW file. With dimX = dimY = 10 a slice takes 200 bytes, so a file of 1100
// bytes gives 5 slices and its last 100 bytes are ignored.
template <class T>
ImageC<T> loadRaw16(const std::string& path, int dimX, int dimY, bool swapBytes,
                    const numeric_array<float, 3>& voxelSize) {
  return throwingCall([&] {
    // The sign carries the byte order and the magnitude the size: negative means that the voxels
    // are to be swapped.
    const int voxelBytes = swapBytes ? -2 : 2;
    // Must come before the measuring, which divides by the slice size; a dimX or dimY of 0 is
    // refused here, before the file is opened.
    requireMeasurable(dimX, dimY, voxelBytes);
    FileGuard file(openForReading(path.c_str()));
    int dimZ = measureRawSlices(file.get(), path.c_str(), dimX, dimY, voxelBytes);
    return readRawImage<T>(file.get(), path, dimX, dimY, dimZ, swapBytes, voxelSize);
  });
}

// Voxels of an image to be written: its extent, after checking that it has a buffer.
template <class T>
Extent imageExtent(const ImageC<T>& image) {
  const numeric_array<int, 3>& dim = image.dim();
  requireNonNegative(dim[0], dim[1], dim[2]);
  Extent extent = voxelExtent(dim[0], dim[1], dim[2], sizeof(T));
  // An image without voxels may lack a buffer; only a missing buffer with voxels to write is an
  // error.
  if (extent.count != 0 && image.data() == nullptr)
    fail(FileErrorKind::InvalidDimensions, "", "Image of %d x %d x %d voxels has no buffer", dim[0],
         dim[1], dim[2]);
  return extent;
}

// Writes `write(FILE*)` to a temporary file that replaces `path` when all succeeded.
template <class Write>
void replaceFile(const std::string& path, Write write) {
  ReplacingFile out(path);
  // errno is read straight after the failed write, before another call can change it. failWrite
  // leaves by throwing, so commit() is reached only with a complete file.
  if (!write(out.get())) failWrite(path, errno);
  out.commit();
}

template <class T>
void saveRaw16(const std::string& path, const ImageC<T>& image, bool swapBytes) {
  throwingCall([&] {
    const Extent extent = imageExtent(image);
    // The buffer exists only when bytes are to be reversed; writeValues takes a null pointer as
    // "write as is". Allocating it before replaceFile means that running out of memory creates no
    // temporary file.
    std::optional<SwapBuffer> swap;
    if (swapBytes) swap.emplace(extent.count);
    replaceFile(path, [&](FILE* file) {
      return writeValues(file, image.data(), extent, swap ? &*swap : nullptr);
    });
  });
}

}  // namespace

AnyImage loadCT(const std::string& path, VolumeInfo& info) {
  return throwingCall([&]() -> AnyImage {
    FileGuard file(openForReading(path.c_str()));
    CTHeader header = readCTHeader(file.get(), path.c_str());
    // The type is null for a code that is not in the table, so this check has to precede the
    // dereference below.
    if (header.type == nullptr) fail(FileErrorKind::WrongType, path, "Unknown/wrong data type");
    // The visitor passes a value of the file's voxel type, of which only the type is used. The
    // return type is spelled out because each instantiation yields a different ImageC<T>, and all
    // must convert to the one variant.
    return visitVoxelType(*header.type, [&](auto voxel) -> AnyImage {
      return readCTImage<decltype(voxel)>(file.get(), path, header, info);
    });
  });
}

AnyImage loadCT(const std::string& path) {
  VolumeInfo info;
  return loadCT(path, info);
}

// T is fixed by the caller, so there is no dispatch on the header's type; the header goes along
// with T to readCTVoxels.
template <class T>
ImageC<T> loadCT(const std::string& path, VolumeInfo& info) {
  return throwingCall([&] {
    FileGuard file(openForReading(path.c_str()));
    CTHeader header = readCTHeader(file.get(), path.c_str());
    return readCTImage<T>(file.get(), path, header, info);
  });
}

template <class T>
ImageC<T> loadCT(const std::string& path) {
  VolumeInfo info;
  return loadCT<T>(path, info);
}

template <class T>
void saveCT(const std::string& path, const ImageC<T>& image) {
  throwingCall([&] {
    constexpr const CTVoxelType& type = voxelType<T>();
    const numeric_array<int, 3>& dim = image.dim();
    // The header's limit on dimensions is checked before anything is allocated or written: an
    // image 70000 voxels wide is refused here and the old file stays.
    requireHeaderDimensions(dim[0], dim[1], dim[2]);
    const Extent extent = imageExtent(image);
    std::optional<SwapBuffer> swap;
    // Whether bytes are swapped depends on the voxel type alone, not on a parameter as for RAW
    // files.
    if (type.swaps) swap.emplace(extent.count);
    const numeric_array<float, 3>& size = image.voxelSize();
    replaceFile(path, [&](FILE* file) {
      return writeCTVolume(file, type, dim[0], dim[1], dim[2], image.data(), extent,
                           swap ? &*swap : nullptr, VoxelSizes{size[0], size[1], size[2]});
    });
  });
}

// The templates are defined in this source file, so callers can link only against the types
// instantiated here. The list has to match the alternatives of AnyImage.
#define VELK_CT_VOXEL_TYPE(T)                                                       \
  template VELK_API ImageC<T> loadCT<T>(const std::string& path);                   \
  template VELK_API ImageC<T> loadCT<T>(const std::string& path, VolumeInfo& info); \
  template VELK_API void saveCT<T>(const std::string& path, const ImageC<T>& image)
VELK_CT_VOXEL_TYPE(unsigned char);
VELK_CT_VOXEL_TYPE(unsigned short);
VELK_CT_VOXEL_TYPE(unsigned int);
VELK_CT_VOXEL_TYPE(float);
VELK_CT_VOXEL_TYPE(double);
#undef VELK_CT_VOXEL_TYPE

// All three dimensions come from the caller, so the file is not measured, only checked to be long
// enough: for 10 x 10 x 5 a file of 400 bytes is refused, while one of 600 bytes gives its first
// 500.
ImageC<unsigned char> loadRAW8(const std::string& path, int dimX, int dimY, int dimZ,
                               const numeric_array<float, 3>& voxelSize) {
  return throwingCall([&] {
    requireNonNegative(dimX, dimY, dimZ);
    FileGuard file(openForReading(path.c_str()));
    return readRawImage<unsigned char>(file.get(), path, dimX, dimY, dimZ, false, voxelSize);
  });
}

ImageC<unsigned short> loadRAW16(const std::string& path, int dimX, int dimY, bool swapBytes,
                                 const numeric_array<float, 3>& voxelSize) {
  return loadRaw16<unsigned short>(path, dimX, dimY, swapBytes, voxelSize);
}

// Reads the same bytes as loadRAW16; only the voxel type of the image differs.
ImageC<short> loadRAWS16(const std::string& path, int dimX, int dimY, bool swapBytes,
                         const numeric_array<float, 3>& voxelSize) {
  return loadRaw16<short>(path, dimX, dimY, swapBytes, voxelSize);
}

void saveRAW8(const std::string& path, const ImageC<unsigned char>& image) {
  throwingCall([&] {
    const Extent extent = imageExtent(image);
    // Single bytes have no order to reverse, hence no swap buffer.
    replaceFile(path, [&](FILE* file) { return writeValues(file, image.data(), extent, nullptr); });
  });
}

void saveRAW16(const std::string& path, const ImageC<unsigned short>& image, bool swapBytes) {
  saveRaw16(path, image, swapBytes);
}

void saveRAW16(const std::string& path, const ImageC<short>& image, bool swapBytes) {
  saveRaw16(path, image, swapBytes);
}

}  // namespace velk
