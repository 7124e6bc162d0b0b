// Loading images from CT and RAW volume files.
#ifndef VELK_READ_H
#define VELK_READ_H

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

// Replaces the dimensions, voxel sizes and buffer of `image` with those of the CT
// file at `path`. The file's type code must match the image type (255, 254, 242,
// 241); there is no conversion. Ends the process as readCTImage8/16/Float/Double do.
// For float and double images std::bad_alloc propagates and the image is unchanged.
// Other copies of the image keep its previous buffer.
VELK_API void readCT(const char* path, ImageC<unsigned char>& image);
VELK_API void readCT(const char* path, ImageC<unsigned short>& image);
VELK_API void readCT(const char* path, ImageC<float>& image);
VELK_API void readCT(const char* path, ImageC<double>& image);

// Loads an 8-bit RAW file of the given dimensions (nothing is measured).
VELK_API void readRAW(const char* path, ImageC<unsigned char>& image, int dimX, int dimY,
                      int dimZ, float voxelSizeX, float voxelSizeY, float voxelSizeZ);
// Loads a host-order 16-bit RAW file; dimZ is measured from the file size.
VELK_API void readRAW(const char* path, ImageC<unsigned short>& image, int dimX, int dimY,
                      float voxelSizeX, float voxelSizeY, float voxelSizeZ);

}  // namespace velk

#endif  // VELK_READ_H
