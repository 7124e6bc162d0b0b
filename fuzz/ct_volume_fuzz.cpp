// The whole-volume CT readers and readCTImageHeader on a file made of the input:
// any header, any length, any trailer. Every voxel the file holds must arrive in
// host order, every voxel it lacks must be 0, and the voxel sizes must be the
// trailer's bytes or 1.0.
#include <velk/CTImage.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

velk_fuzz::ScratchFile scratch("ct_volume");

template <class T>
void checkVoxels(const T* voxels, std::size_t count, const std::uint8_t* section,
                 std::size_t available, bool bigEndian16) {
  for (std::size_t i = 0; i < count; ++i) {
    T expected{};
    if ((i + 1) * sizeof(T) <= available) {
      std::memcpy(&expected, section + i * sizeof(T), sizeof(T));
      if (bigEndian16) expected = static_cast<T>(section[2 * i] << 8 | section[2 * i + 1]);
    }
    VELK_FUZZ_CHECK(std::memcmp(&voxels[i], &expected, sizeof(T)) == 0);
  }
}

void checkSizes(const float (&sizes)[3], const std::uint8_t* trailer, std::size_t available) {
  for (std::size_t i = 0; i < 3; ++i) {
    float expected = 1.0f;
    if ((i + 1) * 4 <= available) std::memcpy(&expected, trailer + 4 * i, 4);
    VELK_FUZZ_CHECK(std::memcmp(&sizes[i], &expected, 4) == 0);
  }
}

template <class T, class Reader>
T* readAndCheck(Reader reader, const char* path, const std::uint8_t* data, std::size_t size,
                std::size_t count, bool bigEndian16) {
  int dim[3];
  float sizes[3];
  T* voxels = reader(path, &dim[0], &dim[1], &dim[2], &sizes[0], &sizes[1], &sizes[2]);
  VELK_FUZZ_CHECK(voxels != nullptr);
  std::size_t available = size - 8;
  checkVoxels(voxels, count, data + 8, available, bigEndian16);
  std::size_t section = count * sizeof(T);
  std::size_t after = available > section ? available - section : 0;
  checkSizes(sizes, data + 8 + (available > section ? section : available), after);
  return voxels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shorter than the header: the documented fatal "File %s is too short".
  if (size < 8) return 0;
  const int dimZ = data[0] << 8 | data[1], dimX = data[2] << 8 | data[3],
            dimY = data[4] << 8 | data[5];
  const unsigned char code = data[7];
  if (!velk_fuzz::productFits(velk_fuzz::kMaxBytes, dimX, dimY, dimZ, 8)) return 0;
  const std::size_t count = static_cast<std::size_t>(dimX) * dimY * dimZ;
  const char* path = scratch.write(data, size);

  // Each reader is given the files of its own type code; another code is the
  // documented fatal "Unknown/wrong data type".
  switch (code) {
    case 0xFF:
      std::free(readAndCheck<unsigned char>(readCTImage8, path, data, size, count, false));
      break;
    case 0xFE:
      std::free(readAndCheck<unsigned short>(readCTImage16, path, data, size, count, true));
      break;
    case 0xF3:
      std::free(readAndCheck<unsigned int>(readCTImage32, path, data, size, count, false));
      break;
    case 0xF2:
      delete[] readAndCheck<float>(readCTImageFloat, path, data, size, count, false);
      break;
    case 0xF1:
      delete[] readAndCheck<double>(readCTImageDouble, path, data, size, count, false);
      break;
    default:
      break;
  }

  int dim[3];
  int dataType = -7;
  float sizes[3];
  FILE* file = readCTImageHeader(path, &dim[0], &dim[1], &dim[2], &dataType, &sizes[0], &sizes[1],
                                 &sizes[2]);
  VELK_FUZZ_CHECK(file != nullptr);
  VELK_FUZZ_CHECK(dim[0] == dimX && dim[1] == dimY && dim[2] == dimZ);
  static const unsigned char codes[] = {0xFF, 0xFE, 0xF3, 0xF2, 0xF1};
  static const std::size_t widths[] = {1, 2, 4, 4, 8};
  std::size_t width = 0;
  int expectedType = -7;
  for (int i = 0; i < 5; ++i)
    if (codes[i] == code) {
      width = widths[i];
      expectedType = i + 1;
    }
  VELK_FUZZ_CHECK(dataType == expectedType);
  std::size_t skip = count * width;
  std::size_t available = size - 8;
  checkSizes(sizes, data + 8 + (skip < available ? skip : available),
             skip < available ? available - skip : 0);
  std::fclose(file);
  return 0;
}
