/// \file
/// Loading images from CT and RAW volume files.
#ifndef VELK_READ_H
#define VELK_READ_H

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

/// Byte order of the voxels of a 16-bit RAW file: the host's, or the reverse of it
/// (a big-endian file on a little-endian machine, and the other way round).
enum class ByteOrder { Host, Reversed };

///@{
/// Replaces the dimensions, voxel sizes and buffer of `image` with those of the CT
/// file at `path`. The file's type code must match the image type (255, 254, 243, 242,
/// 241); there is no conversion. Ends the process as readCTImage8/16/32/Float/Double do.
/// For float and double images std::bad_alloc propagates and the image is unchanged.
/// Other copies of the image keep its previous buffer.
VELK_API void readCT(const char* path, ImageC<unsigned char>& image);
VELK_API void readCT(const char* path, ImageC<unsigned short>& image);
VELK_API void readCT(const char* path, ImageC<unsigned int>& image);
VELK_API void readCT(const char* path, ImageC<float>& image);
VELK_API void readCT(const char* path, ImageC<double>& image);
/// The 16-bit voxels of a CT file are unsigned by the format: there is no signed
/// reader. Read them as unsigned short, or keep signed volumes as RAW files.
void readCT(const char* path, ImageC<short>& image) = delete;
///@}

/// Loads an 8-bit RAW file of the given dimensions (nothing is measured).
VELK_API void readRAW(const char* path, ImageC<unsigned char>& image, int dimX, int dimY, int dimZ,
                      float voxelSizeX, float voxelSizeY, float voxelSizeZ);

///@{
/// Loads a 16-bit RAW file: unsigned or signed (two's complement) voxels, as the image
/// type says; the file cannot tell. dimZ is measured from the file size as
/// readRawImage16 does (whole slices of dimX·dimY voxels; a last partial slice is not
/// read). `order` is the byte order of the file's voxels (host order when not given).
/// Ends the process as readRawImage16 does (a missing file, a dimX or dimY of 0 or
/// below, memory).
VELK_API void readRAW(const char* path, ImageC<unsigned short>& image, int dimX, int dimY,
                      float voxelSizeX, float voxelSizeY, float voxelSizeZ);
VELK_API void readRAW(const char* path, ImageC<unsigned short>& image, int dimX, int dimY,
                      float voxelSizeX, float voxelSizeY, float voxelSizeZ, ByteOrder order);
VELK_API void readRAW(const char* path, ImageC<short>& image, int dimX, int dimY, float voxelSizeX,
                      float voxelSizeY, float voxelSizeZ, ByteOrder order = ByteOrder::Host);
///@}

}  // namespace velk

#endif  // VELK_READ_H
