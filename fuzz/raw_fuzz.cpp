// The RAW readers with dimensions, voxel width, slice number and byte order taken
// from the input, on a file made of the rest of it: openRawImage and readRawImage16
// with every voxelBytes rule, readRawImage8, and the 8- and 16-bit slice readers.
// Voxels must be the file's bytes (reversed exactly for voxelBytes -2) or 0.
#include <velk/RAWImage.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

velk_fuzz::ScratchFile scratch("raw");

// A borrowed view of the bytes that were written to the scratch file; the checks take their
// expected voxels from it.
struct File {
  const std::uint8_t* bytes;
  std::size_t size;
};

void check8(const unsigned char* voxels, std::size_t count, File file, std::uint64_t offset) {
  for (std::size_t i = 0; i < count; ++i) {
    // Past the end of the file the expected voxel is 0: with 5 bytes and offset 4, voxel 0 is byte
    // 4 and voxel 1 is 0.
    unsigned char expected = offset + i < file.size ? file.bytes[offset + i] : 0;
    VELK_FUZZ_CHECK(voxels[i] == expected);
  }
}

void check16(const unsigned short* voxels, std::size_t count, File file, std::uint64_t offset,
             bool reversed) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t at = offset + 2 * i;
    unsigned short expected = 0;
    // Both bytes must lie in the file, so an odd last byte makes no voxel: with 5 bytes and offset
    // 0, voxel 2 would need bytes 4 and 5 and is expected to be 0.
    if (at + 2 <= file.size) {
      std::memcpy(&expected, file.bytes + at, 2);
      // The shifts work in int and the cast drops the high bits: 0x1234 gives 0x123412, then
      // 0x3412.
      if (reversed) expected = static_cast<unsigned short>(expected << 8 | expected >> 8);
    }
    VELK_FUZZ_CHECK(voxels[i] == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  const int dimX = input.take<std::int32_t>();
  const int dimY = input.take<std::int32_t>();
  const int dimZ = input.take<std::int32_t>();
  const int voxelBytes = input.take<std::int32_t>();
  const int sliceNumber = input.take<std::int32_t>();
  const File file{input.data(), input.size()};
  const char* path = scratch.write(file.bytes, file.size);
  const bool reversed = voxelBytes == -2;
  // Negative dimensions and slice numbers, and zeros where the slice count is
  // measured, are documented fatal outcomes; so are buffers that cannot be had.
  const bool sliceOk =
      dimX >= 0 && dimY >= 0 && velk_fuzz::productFits(velk_fuzz::kMaxBytes, dimX, dimY, 2);
  const std::size_t sliceCount = sliceOk ? static_cast<std::size_t>(dimX) * dimY : 0;

  if (dimX > 0 && dimY > 0 && voxelBytes != 0) {
    // Widened before the sign changes, since the negation of INT_MIN does not fit an int.
    std::uint64_t width = voxelBytes < 0 ? -static_cast<std::int64_t>(voxelBytes) : voxelBytes;
    // Divided step by step because the product of the three could exceed 64 bits. 25 bytes of
    // width 2 at 3 x 2 give 12, 4, then 2 slices.
    std::uint64_t slices =
        file.size / width / static_cast<std::uint64_t>(dimX) / static_cast<std::uint64_t>(dimY);
    // Cast to unsigned, -1 is no possible slice count, so a reader that leaves it unset fails the
    // check.
    int measured = -1;
    unsigned short* volume = readRawImage16(path, dimX, dimY, voxelBytes, &measured);
    VELK_FUZZ_CHECK(static_cast<std::uint64_t>(measured) == slices);
    check16(volume, static_cast<std::size_t>(dimX) * dimY * measured, file, 0, reversed);
    std::free(volume);

    FILE* stream = openRawImage(path, dimX, dimY, voxelBytes, &measured);
    VELK_FUZZ_CHECK(static_cast<std::uint64_t>(measured) == slices);
    if (sliceOk && sliceNumber >= 0) {
      // The expected slices take 2 bytes a voxel whatever voxelBytes is: slice 4 of 3 x 2 voxels
      // starts at byte 48.
      std::uint64_t offset = static_cast<std::uint64_t>(sliceNumber) * sliceCount * 2;
      unsigned short* slice = readRawImage16ByNumber(stream, sliceNumber, dimX, dimY, voxelBytes);
      check16(slice, sliceCount, file, offset, reversed);
      std::free(slice);
      // The sequential readers go on from where the read before them left the stream, so these
      // calls must keep their order; the expected offset moves one slice further each time.
      slice = readRawImage16Sequentially(stream, dimX, dimY, voxelBytes);
      check16(slice, sliceCount, file, offset + sliceCount * 2, reversed);
      std::free(slice);
      short* signedSlice = readRawImageS16Sequentially(stream, dimX, dimY, voxelBytes);
      check16(reinterpret_cast<unsigned short*>(signedSlice), sliceCount, file,
              offset + sliceCount * 4, reversed);
      std::free(signedSlice);
    }
    std::fclose(stream);
  }

  // Zero dimensions are let through, as no slice count is measured here.
  if (dimX >= 0 && dimY >= 0 && dimZ >= 0 &&
      velk_fuzz::productFits(velk_fuzz::kMaxBytes, dimX, dimY, dimZ)) {
    unsigned char* volume = readRawImage8(path, dimX, dimY, dimZ);
    check8(volume, static_cast<std::size_t>(dimX) * dimY * dimZ, file, 0);
    std::free(volume);
  }

  if (sliceOk && sliceNumber >= 0) {
    FILE* stream = std::fopen(path, "rb");
    VELK_FUZZ_CHECK(stream != nullptr);
    std::uint64_t offset = static_cast<std::uint64_t>(sliceNumber) * sliceCount;
    unsigned char* slice = readRawImage8ByNumber(stream, sliceNumber, dimX, dimY);
    check8(slice, sliceCount, file, offset);
    std::free(slice);
    slice = readRawImage8Sequentially(stream, dimX, dimY);
    check8(slice, sliceCount, file, offset + sliceCount);
    std::free(slice);
    std::fclose(stream);
  }
  return 0;
}
