// labelComponents on small volumes of any shape, density and symmetric neighbourhood
// taken from the input, against a plain flood fill: the same labels, numbered in the
// raster order of each component's first voxel.
#include <velk/labeling.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

std::vector<unsigned> floodFill(int dimX, int dimY, int dimZ, const unsigned char* mask,
                                const velk::Neighborhood& n, unsigned* components) {
  const std::size_t count = static_cast<std::size_t>(dimX) * dimY * dimZ;
  std::vector<unsigned> labels(count, 0);
  std::vector<std::size_t> stack;
  unsigned next = 0;
  for (std::size_t start = 0; start < count; ++start) {
    if (mask[start] == 0 || labels[start] != 0) continue;
    labels[start] = ++next;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(i % dimX), y = static_cast<int>(i / dimX % dimY),
                z = static_cast<int>(i / dimX / dimY);
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if ((dx == 0 && dy == 0 && dz == 0) || n(dx, dy, dz) == 0) continue;
            const int nx = x + dx, ny = y + dy, nz = z + dz;
            if (nx < 0 || ny < 0 || nz < 0 || nx >= dimX || ny >= dimY || nz >= dimZ) continue;
            const std::size_t j = (static_cast<std::size_t>(nz) * dimY + ny) * dimX + nx;
            if (mask[j] != 0 && labels[j] == 0) {
              labels[j] = next;
              stack.push_back(j);
            }
          }
    }
  }
  *components = next;
  return labels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  const int dimX = 1 + input.take<std::uint8_t>() % 150;
  const int dimY = 1 + input.take<std::uint8_t>() % 12;
  const int dimZ = 1 + input.take<std::uint8_t>() % 12;
  const std::uint32_t cells = input.take<std::uint32_t>();
  velk::Neighborhood n;
  for (int i = 0; i < 27; ++i)
    if (cells >> (i % 32) & 1) n[i] = n[26 - i] = static_cast<unsigned char>(1 + i);
  // The rest of the input is the mask, repeated to fill the volume; a byte value
  // below `threshold` is background, so one input gives any density.
  const std::uint8_t threshold = input.take<std::uint8_t>();
  const std::size_t count = static_cast<std::size_t>(dimX) * dimY * dimZ;
  auto* voxels = new unsigned char[count];
  for (std::size_t i = 0; i < count; ++i)
    voxels[i] = input.size() == 0 ? 0 : input.data()[i % input.size()] >= threshold;
  velk::ImageC<unsigned char> mask;
  mask.init(voxels, {dimX, dimY, dimZ}, {1.f, 1.f, 1.f});

  unsigned expectedCount = 0;
  const std::vector<unsigned> expected = floodFill(dimX, dimY, dimZ, voxels, n, &expectedCount);
  velk::ImageC<unsigned int> labels;
  const int k = velk::labelComponents(mask, n, labels);
  VELK_FUZZ_CHECK(k == static_cast<int>(expectedCount));
  VELK_FUZZ_CHECK(std::memcmp(labels.data(), expected.data(), count * sizeof(unsigned)) == 0);
  return 0;
}
