/// \file
/// RAW volume files: voxels only, slice after slice, without header or trailer.
///
/// Slice k of a file with dimX·dimY voxels of w bytes begins at byte k·dimX·dimY·w.
/// 8-bit files hold one byte per voxel; 16-bit files two, in host order or reversed.
/// The file records nothing about itself: callers state the dimensions and the byte
/// order on every call.
///
/// `voxelBytes` (16-bit readers, openRawImage): |voxelBytes| is the voxel width used to
/// measure the slice count, dimZ = size / |voxelBytes| / dimX / dimY (three truncating
/// divisions); the voxels are byte-reversed exactly when voxelBytes is -2.
/// `byteOrder`: writeRawImage16BO reverses when it is negative; the two SequentiallyBO
/// writers keep host order when it is positive and reverse when it is 0 or negative.
///
/// Every returned buffer is allocated with malloc and released by the caller with free;
/// 16-bit buffers hold 2n + 1 bytes, the last one spare. Voxels that the file cannot
/// supply are 0. Streams stay the caller's: slice functions neither open nor close them.
///
/// Fatal conditions write a message to standard error and end the process, status 1:
///   "File %s not found\n"              a file cannot be opened or read (a folder, an
///                                      I/O error)
///   "Cannot open %s\n"                 a file cannot be created
///   "Memory allocation failed\n"       a buffer cannot be allocated
///   "Incorrect slice number\n"         a negative slice number
///   "Invalid dimensions\n"             a negative dimension; a dimX, dimY or voxelBytes
///                                      of 0 where the slice count is measured; a
///                                      measured slice count above INT_MAX
///   "Cannot measure the size of %s\n"  a file that cannot seek (a pipe, say); for the
///                                      ByNumber readers %s names what the stream reads
///                                      ("pipe:[…]")
/// Checks run in this order: slice number, dimensions, allocation; files are opened
/// or created only after all of them pass. No exception leaves these functions; the
/// throwing forms are in load.h and sliceStream.h.
#ifndef VELK_RAWIMAGE_H
#define VELK_RAWIMAGE_H

#include <cstdio>

#include <velk/export.h>

///@{
/// Opens `path` ("rb") at byte 0 and stores the measured slice count in `dimZ`.
/// The stream is the caller's; close it with fclose.
VELK_API FILE* openRawImage(const char* path, int dimX, int dimY, int voxelBytes, int* dimZ);
/// The whole 16-bit volume: dimX·dimY·dimZ voxels, dimZ measured and stored in `dimZ`.
/// Malloc'ed: free it (ImageC: Allocation::Malloc).
VELK_API unsigned short* readRawImage16(const char* path, int dimX, int dimY, int voxelBytes,
                                        int* dimZ);
/// Slice `sliceNumber` (no upper bound: past the end of the file the voxels are 0); the
/// stream is left after the slice. Malloc'ed: free it.
VELK_API unsigned short* readRawImage16ByNumber(FILE* file, int sliceNumber, int dimX, int dimY,
                                                int voxelBytes);
/// The slice at the stream's position. A short read prints
/// "Warning: Red %d bytes out of %d\n" with the voxels read and asked, and goes on.
/// Malloc'ed: free it.
VELK_API unsigned short* readRawImage16Sequentially(FILE* file, int dimX, int dimY, int voxelBytes);
/// As readRawImage16Sequentially, the voxels typed as signed. Malloc'ed: free it.
VELK_API short* readRawImageS16Sequentially(FILE* file, int dimX, int dimY, int voxelBytes);
/// The whole 8-bit volume of the given dimensions; nothing is measured. Malloc'ed: free
/// it (ImageC: Allocation::Malloc).
VELK_API unsigned char* readRawImage8(const char* path, int dimX, int dimY, int dimZ);
/// One slice, as the 16-bit slice readers. Malloc'ed: free it.
VELK_API unsigned char* readRawImage8ByNumber(FILE* file, int sliceNumber, int dimX, int dimY);
VELK_API unsigned char* readRawImage8Sequentially(FILE* file, int dimX, int dimY);
///@}

///@{
/// Whole-volume writers create or truncate `path` ("wb"), write the voxels of `data`
/// (read only, never modified) and close the file. They return 1 when every byte was
/// written and the file closed without error, 0 otherwise.
VELK_API int writeRawImage16(const char* path, const unsigned short* data, int dimX, int dimY,
                             int dimZ);
VELK_API int writeRawImage16BO(const char* path, const unsigned short* data, int dimX, int dimY,
                               int dimZ, int byteOrder);
VELK_API int writeRawImage8(const char* path, const unsigned char* data, int dimX, int dimY,
                            int dimZ);
/// Slice writers write dimX·dimY voxels at the stream's position and return 1 when the
/// write took every byte (also for an empty slice), 0 otherwise.
VELK_API int writeRawImage16Sequentially(FILE* file, const unsigned short* data, int dimX,
                                         int dimY);
VELK_API int writeRawImage16SequentiallyBO(FILE* file, const unsigned short* data, int dimX,
                                           int dimY, int byteOrder);
VELK_API int writeRawImageS16SequentiallyBO(FILE* file, const short* data, int dimX, int dimY,
                                            int byteOrder);
VELK_API int writeRawImage8Sequentially(FILE* file, const unsigned char* data, int dimX, int dimY);
///@}

#endif  // VELK_RAWIMAGE_H
