/*
 * Loads whole volume files into an ImageC. Each overload fixes the voxel type and with it one
 * reader; the reader returns a filled buffer, and image.init then receives that buffer with the
 * dimensions, the voxel sizes and the Allocation that says how the buffer was obtained. The CT
 * overloads share readCTInto and the 16-bit RAW ones share readRAW16Into, while 8-bit RAW calls
 * its reader directly because the caller supplies dimZ.
 */
#include <velk/read.h>

#include <velk/CTImage.h>
#include <velk/RAWImage.h>

namespace velk {

namespace {

// T must match the element type `reader` returns, or the call does not compile. `allocation` has
// no such check: it has to be kept in step with the reader by hand.
template <class T, class Reader>
void readCTInto(const char* path, ImageC<T>& image, Reader reader, Allocation allocation) {
  int dimX, dimY, dimZ;
  float sizeX, sizeY, sizeZ;
  // The reader runs to its end before init, so an exception from it leaves `image` as it was.
  T* voxels = reader(path, &dimX, &dimY, &dimZ, &sizeX, &sizeY, &sizeZ);
  image.init(voxels, numeric_array<int, 3>(dimX, dimY, dimZ),
             numeric_array<float, 3>(sizeX, sizeY, sizeZ), allocation);
}

// 16-bit RAW voxels into an unsigned or signed image. A signed image takes the unsigned
// reader's buffer as it is: a signed and an unsigned type of one size may access the
// same objects, and every bit pattern keeps its two's complement value.
template <class T>
void readRAW16Into(const char* path, ImageC<T>& image, int dimX, int dimY,
                   const numeric_array<float, 3>& voxelSize, ByteOrder order) {
  static_assert(sizeof(T) == sizeof(unsigned short), "16-bit voxels");
  int dimZ = 0;
  // The sign of the voxel size carries the byte order: -2 for reversed, 2 for host order. dimZ
  // comes back measured: 50,000 bytes at 100 x 100 are 25,000 voxels, hence 2 slices.
  unsigned short* voxels =
      readRawImage16(path, dimX, dimY, order == ByteOrder::Reversed ? -2 : 2, &dimZ);
  // Only the pointer type changes: the bits 0xFFFF read as 65535 in an unsigned short image and as
  // -1 in a short one.
  image.init(reinterpret_cast<T*>(voxels), numeric_array<int, 3>(dimX, dimY, dimZ), voxelSize,
             Allocation::Malloc);
}

}  // namespace

void readCT(const char* path, ImageC<unsigned char>& image) {
  readCTInto(path, image, readCTImage8, Allocation::Malloc);
}
void readCT(const char* path, ImageC<unsigned short>& image) {
  readCTInto(path, image, readCTImage16, Allocation::Malloc);
}
void readCT(const char* path, ImageC<unsigned int>& image) {
  readCTInto(path, image, readCTImage32, Allocation::Malloc);
}
// The float and double readers pair with ArrayNew, the integer ones with Malloc.
void readCT(const char* path, ImageC<float>& image) {
  readCTInto(path, image, readCTImageFloat, Allocation::ArrayNew);
}
void readCT(const char* path, ImageC<double>& image) {
  readCTInto(path, image, readCTImageDouble, Allocation::ArrayNew);
}

void readRAW(const char* path, ImageC<unsigned char>& image, int dimX, int dimY, int dimZ,
             float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  unsigned char* voxels = readRawImage8(path, dimX, dimY, dimZ);
  image.init(voxels, numeric_array<int, 3>(dimX, dimY, dimZ),
             numeric_array<float, 3>(voxelSizeX, voxelSizeY, voxelSizeZ), Allocation::Malloc);
}

void readRAW(const char* path, ImageC<unsigned short>& image, int dimX, int dimY, float voxelSizeX,
             float voxelSizeY, float voxelSizeZ) {
  readRAW16Into(path, image, dimX, dimY, {voxelSizeX, voxelSizeY, voxelSizeZ}, ByteOrder::Host);
}
void readRAW(const char* path, ImageC<unsigned short>& image, int dimX, int dimY, float voxelSizeX,
             float voxelSizeY, float voxelSizeZ, ByteOrder order) {
  readRAW16Into(path, image, dimX, dimY, {voxelSizeX, voxelSizeY, voxelSizeZ}, order);
}
void readRAW(const char* path, ImageC<short>& image, int dimX, int dimY, float voxelSizeX,
             float voxelSizeY, float voxelSizeZ, ByteOrder order) {
  readRAW16Into(path, image, dimX, dimY, {voxelSizeX, voxelSizeY, voxelSizeZ}, order);
}

}  // namespace velk
