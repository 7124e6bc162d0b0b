#include "read.h"

#include "CTImage.h"
#include "RAWImage.h"

namespace velk {

namespace {

template <class T, class Reader>
void readCTInto(const char* path, ImageC<T>& image, Reader reader, Allocation allocation) {
  int dimX, dimY, dimZ;
  float sizeX, sizeY, sizeZ;
  T* voxels = reader(path, &dimX, &dimY, &dimZ, &sizeX, &sizeY, &sizeZ);
  image.init(voxels, numeric_array<int, 3>(dimX, dimY, dimZ),
             numeric_array<float, 3>(sizeX, sizeY, sizeZ), allocation);
}

}  // namespace

void readCT(const char* path, ImageC<unsigned char>& image) {
  readCTInto(path, image, readCTImage8, Allocation::Malloc);
}
void readCT(const char* path, ImageC<unsigned short>& image) {
  readCTInto(path, image, readCTImage16, Allocation::Malloc);
}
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

void readRAW(const char* path, ImageC<unsigned short>& image, int dimX, int dimY,
             float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  int dimZ = 0;
  unsigned short* voxels = readRawImage16(path, dimX, dimY, 2, &dimZ);
  image.init(voxels, numeric_array<int, 3>(dimX, dimY, dimZ),
             numeric_array<float, 3>(voxelSizeX, voxelSizeY, voxelSizeZ), Allocation::Malloc);
}

}  // namespace velk
