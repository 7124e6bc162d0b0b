/*
 * Reads and writes CT files: an 8-byte header with big-endian dimensions in the order Z, X, Y,
 * then the voxels, then three floats in host order. openCTReader takes the header, checks that the
 * voxels are there, jumps over them to the voxel sizes and hands the stream to a RawBlockReader.
 * The write functions report failure by returning false, while the opening path throws.
 */
#include "internal/formats/ctFile.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "internal/core/errors.h"

namespace velk {
namespace internal {

CTHeader readCTHeader(FILE* file, const char* path) {
  unsigned char bytes[kCTHeaderBytes];
  if (std::fread(bytes, 1, kCTHeaderBytes, file) != kCTHeaderBytes) {
    // A short count means either a failed read or an early end of file; ferror tells them apart.
    if (std::ferror(file) != 0) failRead(path, errno);
    fail(FileErrorKind::TooShort, path, "File %s is too short", path);
  }
  // High byte first: bytes 1 and 44 give 1 * 256 + 44 = 300.
  auto word = [&](int i) { return bytes[i] * 256 + bytes[i + 1]; };
  return CTHeader{word(2), word(4), word(0), bytes[7], voxelTypeOfCode(bytes[7])};
}

std::array<unsigned char, kCTHeaderBytes> ctHeaderBytes(int dimX, int dimY, int dimZ,
                                                        unsigned char code) {
  return {static_cast<unsigned char>(dimZ / 256),
          static_cast<unsigned char>(dimZ % 256),
          static_cast<unsigned char>(dimX / 256),
          static_cast<unsigned char>(dimX % 256),
          static_cast<unsigned char>(dimY / 256),
          static_cast<unsigned char>(dimY % 256),
          0xFF,
          code};
}

bool writeCTHeader(FILE* file, int dimX, int dimY, int dimZ, unsigned char code) {
  const auto bytes = ctHeaderBytes(dimX, dimY, dimZ, code);
  return std::fwrite(bytes.data(), 1, kCTHeaderBytes, file) == kCTHeaderBytes;
}

VoxelSizes readCTVoxelSizes(FILE* file) {
  float sizes[3] = {1.0f, 1.0f, 1.0f};
  unsigned char bytes[sizeof sizes];
  // The division drops a partly read float: 10 bytes give 2 whole sizes, so z stays 1.0 and
  // complete is false.
  std::size_t whole = std::fread(bytes, 1, sizeof bytes, file) / sizeof(float);
  for (std::size_t i = 0; i < whole; ++i) std::memcpy(&sizes[i], bytes + 4 * i, sizeof(float));
  return VoxelSizes{sizes[0], sizes[1], sizes[2], whole == 3};
}

bool writeCTVoxelSizes(FILE* file, const VoxelSizes& sizes) {
  const float values[3] = {sizes.x, sizes.y, sizes.z};
  return std::fwrite(values, 1, sizeof values, file) == sizeof values;
}

void requireCTType(const CTHeader& header, const CTVoxelType& expected, const char* path) {
  // An unknown code has a null type, which must be tested before its code is read.
  if (header.type == nullptr || header.type->code != expected.code)
    fail(FileErrorKind::WrongType, path, "Unknown/wrong data type");
}

void skipToCTTrailer(FILE* file, const char* path, const CTHeader& header) {
  // At most 65535³·8 bytes: always a valid off_t.
  const std::size_t width = header.type != nullptr ? header.type->width : 0;
  const off_t skip =
      static_cast<off_t>(voxelExtent(header.dimX, header.dimY, header.dimZ, width).bytes);
  // Seeking past the end of a regular file succeeds, so for a short file it is the trailer read
  // that finds nothing. With nothing to skip no seek is made, and even a pipe passes.
  if (skip == 0 || fseeko(file, skip, SEEK_CUR) == 0) return;
  // A file system refuses offsets past its largest file size; no file holds a trailer
  // there, so the sizes are then missing (1.0) and the stream is left at the end.
  if (fseeko(file, 0, SEEK_END) != 0)
    fail(FileErrorKind::CannotSeek, path, "Cannot measure the size of %s", path);
}

ReadResult readCTSlice(FILE* file, const char* path, std::uint64_t index, const Extent& slice,
                       const CTVoxelType& type, void* out) {
  // With slices of 512 x 512 two-byte voxels, 524288 bytes each, slice 3 starts at 8 + 3 * 524288
  // = 1572872.
  return readSliceAt(file, path, kCTHeaderBytes, index, slice, out, type.swaps);
}

CTReader openCTReader(const std::string& path) {
  // The guard closes the stream on every throw below, until the reader takes it over.
  FileGuard file(openForReading(path.c_str()));
  CTHeader header = readCTHeader(file.get(), path.c_str());
  if (header.type == nullptr) fail(FileErrorKind::WrongType, path, "Unknown/wrong data type");
  requireFileHolds(file.get(), path, kCTHeaderBytes,
                   voxelExtent(header.dimX, header.dimY, header.dimZ, header.type->width));
  // The skip is relative, so the stream must still stand just after the header here.
  skipToCTTrailer(file.get(), path.c_str(), header);
  const VoxelSizes sizes = readCTVoxelSizes(file.get());
  VolumeDescription d;
  d.dimX = header.dimX;
  d.dimY = header.dimY;
  d.dimZ = header.dimZ;
  d.type = header.type->voxel;
  d.byteOrder = header.type->swaps ? Endian::Big : hostEndian();
  d.voxelSize = numeric_array<float, 3>(sizes.x, sizes.y, sizes.z);
  return CTReader{std::make_unique<RawBlockReader>(std::move(file), path, d, kCTHeaderBytes),
                  header.type, sizes.complete};
}

std::unique_ptr<SliceReader> openCTFile(const std::string& path) {
  return std::move(openCTReader(path).block);
}

bool writeCTVolume(FILE* file, const CTVoxelType& type, int dimX, int dimY, int dimZ,
                   const void* values, const Extent& extent, SwapBuffer* swap,
                   const VoxelSizes& sizes) {
  // The && chain keeps the file order and stops at the first failure. Success means only that
  // stdio took the bytes; a late write error can still appear at flush or close.
  return writeCTHeader(file, dimX, dimY, dimZ, type.code) &&
         writeValues(file, values, extent, swap) && writeCTVoxelSizes(file, sizes);
}

}  // namespace internal
}  // namespace velk
