/// \file
/// Whole CT and RAW volumes as images, for callers that must survive a bad file: every
/// function here throws velk::FileError (FileError.h) and never ends the process. This is
/// the CT/RAW form that callers already use; for any format, volumeFile.h is current.
///
/// Unlike the plain functions of CTImage.h and RAWImage.h, a file that ends before its
/// voxels do, or a read error, is an error (Truncated, ReadError), never zeros.
/// Returned images own their buffers (Allocation::Malloc, huge-page aligned when large).
/// What each function throws, by FileErrorKind:
///   NotFound           the file cannot be opened for reading
///   ReadError          it is a folder, or a read fails
///   TooShort           a CT file shorter than its 8-byte header
///   Truncated          fewer voxel bytes than the dimensions need (the message names them)
///   WrongType          a CT type code that is unknown or not the one asked for
///   InvalidDimensions  a negative dimension; for RAW 16-bit a dimX or dimY of 0, or more
///                      than INT_MAX slices; for saveCT a dimension above 65535; an image
///                      with voxels but no buffer
///   CannotSeek         a file that cannot be measured or skipped (a pipe, a FIFO)
///   CannotCreate       the output's folder refuses the temporary file, or the output
///                      exists and is not a regular file (a device, a folder)
///   WriteError         a write, the flush, the close or the final rename fails
///   OutOfMemory        a buffer cannot be allocated
#ifndef VELK_LOAD_H
#define VELK_LOAD_H

#include <string>
#include <variant>

#include <velk/FileError.h>
#include <velk/ImageC.h>
#include <velk/VolumeInfo.h>
#include <velk/export.h>
#include <velk/numeric_array.h>

namespace velk {

/// An image of any CT voxel type; index = dataType − 1 (CTImage.h's table).
using AnyImage = std::variant<ImageC<unsigned char>, ImageC<unsigned short>, ImageC<unsigned int>,
                              ImageC<float>, ImageC<double>>;

///@{
/// The CT file at `path` as an image of the file's own type, with its dimensions and
/// voxel sizes (1.0 where the trailer lacks them); 16-bit voxels in host order. The
/// file's size is compared with its header before the voxels' buffer is allocated, so
/// that a header promising more than the file holds is Truncated at no cost.
VELK_API AnyImage loadCT(const std::string& path);
/// The same for a file that must hold voxels of T (unsigned char, unsigned short,
/// unsigned int, float, double); WrongType for any other file.
template <class T>
VELK_API ImageC<T> loadCT(const std::string& path);
/// As the two above; `info` receives what the file says of the volume (its dimensions,
/// type, voxel sizes) and info.voxelSizeComplete whether its trailer held all three
/// sizes, which the format allows it to lack. `info` is untouched when they throw.
VELK_API AnyImage loadCT(const std::string& path, VolumeInfo& info);
template <class T>
VELK_API ImageC<T> loadCT(const std::string& path, VolumeInfo& info);
///@}

/// An 8-bit RAW file of dimX·dimY·dimZ voxels (bytes past them are ignored; a file
/// with fewer is Truncated before anything is allocated).
VELK_API ImageC<unsigned char> loadRAW8(const std::string& path, int dimX, int dimY, int dimZ,
                                        const numeric_array<float, 3>& voxelSize = {1.f, 1.f, 1.f});
/// A 16-bit RAW file of dimX·dimY slices; dimZ measured from the file size:
/// size / (2·dimX·dimY), truncating. swapBytes reverses the two bytes of each voxel
/// (for a file of the other byte order); otherwise the file holds host order.
VELK_API ImageC<unsigned short> loadRAW16(const std::string& path, int dimX, int dimY,
                                          bool swapBytes = false,
                                          const numeric_array<float, 3>& voxelSize = {1.f, 1.f,
                                                                                      1.f});
/// As loadRAW16, the voxels typed as signed.
VELK_API ImageC<short> loadRAWS16(const std::string& path, int dimX, int dimY,
                                  bool swapBytes = false,
                                  const numeric_array<float, 3>& voxelSize = {1.f, 1.f, 1.f});

// Writers: the file is written under a temporary name in the same folder and renamed
// over `path` only when all of it was written, so that a failure (a full disk) never
// destroys the file that was there; on failure `path` is untouched and the temporary
// file removed. The image is not modified. A new file gets mode 0666 less the umask;
// a file that is replaced keeps its mode, and its owner and group where the process
// may give them. When `path` is a symbolic link, the file it points to is replaced and
// the link stays. Hard links are not kept: other names of the old file keep the old
// content.

///@{
/// A CT file of `image` (T one of the five voxel types; 16-bit written big-endian).
template <class T>
VELK_API void saveCT(const std::string& path, const ImageC<T>& image);
/// An 8-bit RAW file: the voxels only.
VELK_API void saveRAW8(const std::string& path, const ImageC<unsigned char>& image);
/// A 16-bit RAW file in host order, or with each voxel's bytes reversed when swapBytes.
VELK_API void saveRAW16(const std::string& path, const ImageC<unsigned short>& image,
                        bool swapBytes = false);
VELK_API void saveRAW16(const std::string& path, const ImageC<short>& image,
                        bool swapBytes = false);
///@}

}  // namespace velk

#endif  // VELK_LOAD_H
