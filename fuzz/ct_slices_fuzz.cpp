// readCTImageHeader followed by slice reads, with the slice number, the slice
// dimensions and the reader family taken from the input. Each slice must hold the
// file's bytes at its position (16-bit values converted to host order) and 0 where
// the file has none.
#include <velk/CTImage.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

velk_fuzz::ScratchFile scratch("ct_slices");

struct File {
  const std::uint8_t* bytes;
  std::size_t size;
};

// Checks `count` voxels of width sizeof(T) against the file from byte `offset` on.
template <class T>
void checkSlice(const T* voxels, std::size_t count, File file, std::uint64_t offset) {
  for (std::size_t i = 0; i < count; ++i) {
    T expected{};
    std::uint64_t at = offset + i * sizeof(T);
    if (at + sizeof(T) <= file.size) {
      std::memcpy(&expected, file.bytes + at, sizeof(T));
      if (sizeof(T) == 2) expected = static_cast<T>(file.bytes[at] << 8 | file.bytes[at + 1]);
    }
    VELK_FUZZ_CHECK(std::memcmp(&voxels[i], &expected, sizeof(T)) == 0);
  }
}

template <class T>
struct Readers {
  T* (*byNumber)(FILE*, int, int, int);
  T* (*sequentially)(FILE*, int, int);
};

// Reads (optionally) one slice at the stream's position, then slice `sliceNumber`
// and the two after it; `position` is where readCTImageHeader left the stream.
template <class T>
void readSlices(Readers<T> readers, FILE* stream, File file, std::uint64_t position,
                int sliceNumber, int dimX, int dimY, bool firstSequential) {
  const std::size_t count = static_cast<std::size_t>(dimX) * dimY;
  const std::uint64_t sliceBytes = count * sizeof(T);
  if (firstSequential) {
    T* voxels = readers.sequentially(stream, dimX, dimY);
    checkSlice(voxels, count, file, position);
    std::free(voxels);
  }
  T* voxels = readers.byNumber(stream, sliceNumber, dimX, dimY);
  std::uint64_t offset = 8 + static_cast<std::uint64_t>(sliceNumber) * sliceBytes;
  checkSlice(voxels, count, file, offset);
  std::free(voxels);
  for (int k = 1; k <= 2; ++k) {
    voxels = readers.sequentially(stream, dimX, dimY);
    // Past the end of the file the stream stays put, and so reads nothing more.
    checkSlice(voxels, count, file, offset + k * sliceBytes);
    std::free(voxels);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  const int sliceNumber = input.take<std::int32_t>();
  const int dimX = input.take<std::int16_t>();
  const int dimY = input.take<std::int16_t>();
  const std::uint8_t choice = input.take<std::uint8_t>();
  const File file{input.data(), input.size()};
  // Documented fatal outcomes: a file shorter than its header, a negative slice
  // number or dimension.
  if (file.size < 8 || sliceNumber < 0 || dimX < 0 || dimY < 0) return 0;
  if (!velk_fuzz::productFits(velk_fuzz::kMaxBytes, dimX, dimY, 8)) return 0;
  const char* path = scratch.write(file.bytes, file.size);

  int dim[3], dataType = 0;
  float sizes[3];
  FILE* stream = readCTImageHeader(path, &dim[0], &dim[1], &dim[2], &dataType, &sizes[0], &sizes[1],
                                   &sizes[2]);
  VELK_FUZZ_CHECK(stream != nullptr);
  static const std::size_t widths[] = {0, 1, 2, 4, 4, 8};
  std::uint64_t skip = static_cast<std::uint64_t>(dim[0]) * dim[1] * dim[2] * widths[dataType];
  std::uint64_t trailer = 8 + skip;
  std::uint64_t position =
      trailer + (file.size > trailer ? std::min<std::uint64_t>(12, file.size - trailer) : 0);

  // Any family may read any file: the type is the caller's to match.
  bool first = choice & 8;
  switch (choice % 5) {
    case 0:
      readSlices<unsigned char>({readCTImage8ByNumber, readCTImage8Sequentially}, stream, file,
                                position, sliceNumber, dimX, dimY, first);
      break;
    case 1:
      readSlices<unsigned short>({readCTImage16ByNumber, readCTImage16Sequentially}, stream, file,
                                 position, sliceNumber, dimX, dimY, first);
      break;
    case 2:
      readSlices<unsigned int>({readCTImage32ByNumber, readCTImage32Sequentially}, stream, file,
                               position, sliceNumber, dimX, dimY, first);
      break;
    case 3:
      readSlices<float>({readCTImageFloatByNumber, readCTImageFloatSequentially}, stream, file,
                        position, sliceNumber, dimX, dimY, first);
      break;
    default:
      readSlices<double>({readCTImageDoubleByNumber, readCTImageDoubleSequentially}, stream, file,
                         position, sliceNumber, dimX, dimY, first);
      break;
  }
  std::fclose(stream);
  return 0;
}
