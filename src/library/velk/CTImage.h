/// \file
/// CT volume files: whole volumes by file name, and slices on open streams.
///
/// File layout (n = dimX·dimY·dimZ voxels of w bytes):
///   bytes 0-1  dimZ, unsigned 16-bit big-endian     bytes 6    0xFF filler
///   bytes 2-3  dimX, unsigned 16-bit big-endian     bytes 7    type code
///   bytes 4-5  dimY, unsigned 16-bit big-endian
///   8 .. 8+n·w-1          the voxels, dimZ slices of dimX·dimY voxels, x fastest
///   8+n·w .. 8+n·w+11     voxel sizes x, y, z as host floats (1.0 when missing)
///
///   type code  voxel            w  dataType  voxel byte order in the file
///   255        unsigned 8-bit   1  1         -
///   254        unsigned 16-bit  2  2         big-endian (host order in memory)
///   243        unsigned 32-bit  4  3         host
///   242        float            4  4         host
///   241        double           8  5         host
///
/// Fatal conditions write a message to standard error and end the process:
///   "File %s not found\n"        a file cannot be opened or read (a folder,   status 1
///                                an I/O error)
///   "File %s is too short\n"     a file is shorter than its 8-byte header status 1
///   "Unknown/wrong data type\n"  the type code is not the reader's      status -1 (255)
///   "Memory allocation failed\n" a buffer cannot be allocated           status 1
///   "Cannot open %s\n"           a file cannot be created, or cannot    status 1
///                                take the header (header writers)
///   "Invalid dimensions\n"       a dimension outside 0..65535 (writers) status 1
///   "Incorrect slice number\n"   a negative slice number                status 1
///   "Cannot measure the size of %s\n"  a stream that cannot seek where   status 1
///                                the reader must (a pipe, a FIFO); %s is the path,
///                                or for a stream what it reads ("pipe:[…]")
/// No exception leaves these functions but the std::bad_alloc documented for the float
/// and double readers. Voxels that a short file cannot supply are 0. The throwing forms
/// are in load.h and sliceStream.h.
#ifndef VELK_CTIMAGE_H
#define VELK_CTIMAGE_H

#include <cstdio>

#include <velk/export.h>

// ---- Whole volumes -------------------------------------------------------------
// Each reader opens `path`, stores the dimensions and voxel sizes of the file in the
// out-parameters and returns a new buffer of dimX·dimY·dimZ voxels in buffer order.
// It ends the process when the file is missing, too short or of another type.

/// 8-bit voxels; allocated with malloc (n bytes), release with free (ImageC:
/// Allocation::Malloc).
VELK_API unsigned char* readCTImage8(const char* path, int* dimX, int* dimY, int* dimZ,
                                     float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ);
/// 16-bit voxels in host order; allocated with malloc (2n + 1 bytes, the last spare),
/// release with free (ImageC: Allocation::Malloc).
VELK_API unsigned short* readCTImage16(const char* path, int* dimX, int* dimY, int* dimZ,
                                       float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ);
/// 32-bit unsigned voxels; allocated with malloc, release with free (ImageC:
/// Allocation::Malloc).
VELK_API unsigned int* readCTImage32(const char* path, int* dimX, int* dimY, int* dimZ,
                                     float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ);
/// Float voxels; allocated with new float[n], release with delete[] (ImageC:
/// Allocation::ArrayNew). An allocation failure throws std::bad_alloc.
VELK_API float* readCTImageFloat(const char* path, int* dimX, int* dimY, int* dimZ,
                                 float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ);
/// Double voxels; allocated with new double[n], release with delete[] (ImageC:
/// Allocation::ArrayNew). An allocation failure throws std::bad_alloc.
VELK_API double* readCTImageDouble(const char* path, int* dimX, int* dimY, int* dimZ,
                                   float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ);

/// Opens `path` ("rb"), reads its header and voxel sizes and returns the stream, owned
/// by the caller (fclose it, or read slices from it first). `dataType` receives 1..5
/// from the table above; for an unknown type code it is left as it was and the voxel
/// sizes are taken from bytes 8..19. The stream is left after the bytes read, not at
/// slice 0: read the first slice with a ByNumber reader. A FIFO ends the process with
/// "Cannot measure the size of %s\n": its trailer cannot be reached.
VELK_API FILE* readCTImageHeader(const char* path, int* dimX, int* dimY, int* dimZ, int* dataType,
                                 float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ);

///@{
/// Each writer creates or truncates `path` and writes a complete CT file of the
/// dimX·dimY·dimZ voxels in `data` (read only). Returns 1 when every byte was written
/// and the file closed without error, 0 otherwise. A dimension outside 0..65535 ends
/// the process before any file is touched.
VELK_API int writeCTImage8(const char* path, const unsigned char* data, int dimX, int dimY,
                           int dimZ, float voxelSizeX, float voxelSizeY, float voxelSizeZ);
/// `data` in host order; written big-endian through a bounded (1 MiB) scratch buffer
/// allocated before the file is opened.
VELK_API int writeCTImage16(const char* path, const unsigned short* data, int dimX, int dimY,
                            int dimZ, float voxelSizeX, float voxelSizeY, float voxelSizeZ);
VELK_API int writeCTImage32(const char* path, const unsigned int* data, int dimX, int dimY,
                            int dimZ, float voxelSizeX, float voxelSizeY, float voxelSizeZ);
VELK_API int writeCTImageFloat(const char* path, const float* data, int dimX, int dimY, int dimZ,
                               float voxelSizeX, float voxelSizeY, float voxelSizeZ);
VELK_API int writeCTImageDouble(const char* path, const double* data, int dimX, int dimY, int dimZ,
                                float voxelSizeX, float voxelSizeY, float voxelSizeZ);
///@}

/// Appends the three voxel sizes at the stream's position and closes the stream
/// (which must be open for writing). Returns 0 when the writes and the close
/// succeeded and no earlier write on the stream failed (its error indicator is clear),
/// non-zero otherwise. The stream is closed in every case.
VELK_API int closeCTImage(FILE* file, float voxelSizeX, float voxelSizeY, float voxelSizeZ);

///@{
/// ---- Slices ----------------------------------------------------------------------
/// A slice is dimX·dimY voxels. Slice s begins at byte 8 + s·dimX·dimY·w. The streams
/// stay the caller's: these functions neither open nor close them.
///
/// ByNumber readers seek to slice `sliceNumber` (no upper bound: past the end of the
/// file the voxels are 0; note that slice dimZ of a CT file returns the 12-byte trailer
/// as voxels) and leave the stream after it; on a stream that cannot seek (a pipe) they
/// end the process with "Cannot measure the size of %s\n". Sequentially readers read
/// the slice at the stream's position. Each returns a new buffer of dimX·dimY voxels
/// allocated with malloc, for float and double too (16-bit: 2·dimX·dimY + 1 bytes),
/// release with free (ImageC: Allocation::Malloc). A negative slice number ends the
/// process with "Incorrect slice number\n", a negative dimension with
/// "Invalid dimensions\n".
VELK_API unsigned char* readCTImage8ByNumber(FILE* file, int sliceNumber, int dimX, int dimY);
VELK_API unsigned short* readCTImage16ByNumber(FILE* file, int sliceNumber, int dimX, int dimY);
VELK_API unsigned int* readCTImage32ByNumber(FILE* file, int sliceNumber, int dimX, int dimY);
VELK_API float* readCTImageFloatByNumber(FILE* file, int sliceNumber, int dimX, int dimY);
VELK_API double* readCTImageDoubleByNumber(FILE* file, int sliceNumber, int dimX, int dimY);
VELK_API unsigned char* readCTImage8Sequentially(FILE* file, int dimX, int dimY);
VELK_API unsigned short* readCTImage16Sequentially(FILE* file, int dimX, int dimY);
VELK_API unsigned int* readCTImage32Sequentially(FILE* file, int dimX, int dimY);
VELK_API float* readCTImageFloatSequentially(FILE* file, int dimX, int dimY);
VELK_API double* readCTImageDoubleSequentially(FILE* file, int dimX, int dimY);
///@}

///@{
/// Header writers create or truncate `path` ("wb"), write the 8-byte header and return
/// the stream, owned by the caller: write dimZ slices with the matching slice writer,
/// then finish with closeCTImage. `typeTag` is never read; it selects the type.
/// A dimension outside 0..65535 ends the process before the file is created; a file
/// that cannot take the header (it is flushed at once) ends it with "Cannot open %s\n".
VELK_API FILE* writeCTImage8Header(const char* path, const unsigned char* typeTag, int dimX,
                                   int dimY, int dimZ);
VELK_API FILE* writeCTImage16Header(const char* path, const unsigned short* typeTag, int dimX,
                                    int dimY, int dimZ);
VELK_API FILE* writeCTImage32Header(const char* path, const unsigned int* typeTag, int dimX,
                                    int dimY, int dimZ);
VELK_API FILE* writeCTImageFloatHeader(const char* path, const float* typeTag, int dimX, int dimY,
                                       int dimZ);
VELK_API FILE* writeCTImageDoubleHeader(const char* path, const double* typeTag, int dimX, int dimY,
                                        int dimZ);
///@}

///@{
/// Slice writers write the dimX·dimY voxels of `data` (read only) at the stream's
/// position. Returns 1 when the write call took every byte (also for an empty slice),
/// 0 otherwise; the stream stays buffered.
VELK_API int writeCTImage8Sequentially(FILE* file, const unsigned char* data, int dimX, int dimY);
/// `data` in host order, written big-endian.
VELK_API int writeCTImage16Sequentially(FILE* file, const unsigned short* data, int dimX, int dimY);
VELK_API int writeCTImage32Sequentially(FILE* file, const unsigned int* data, int dimX, int dimY);
VELK_API int writeCTImageFloatSequentially(FILE* file, const float* data, int dimX, int dimY);
VELK_API int writeCTImageDoubleSequentially(FILE* file, const double* data, int dimX, int dimY);
///@}

#endif  // VELK_CTIMAGE_H
