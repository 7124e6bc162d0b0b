// Writes a small 16-bit CT volume of its own, reads it back with velk::readCT and
// prints its dimensions, voxel sizes and a checksum of its voxels.
#include <velk/read.h>
#include <velk/write.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: velk-demo [FILE]\n"
                "Writes a 64x48x32 16-bit CT volume to FILE (default demo16.ct), reads it\n"
                "back and prints its dimensions, voxel sizes and a checksum.\n");
    return 0;
  }
  const std::string path = argc > 1 ? argv[1] : "demo16.ct";
  const int dimX = 64, dimY = 48, dimZ = 32;

  auto* voxels = new unsigned short[dimX * dimY * dimZ];
  for (int z = 0; z < dimZ; ++z)
    for (int y = 0; y < dimY; ++y)
      for (int x = 0; x < dimX; ++x)
        voxels[(z * dimY + y) * dimX + x] = static_cast<unsigned short>(x * 1000 + y * 10 + z);
  velk::ImageC<unsigned short> image;
  image.init(voxels, {dimX, dimY, dimZ}, {0.5f, 0.5f, 1.25f});
  if (velk::writeCT(path.c_str(), image) != 1) {
    std::fprintf(stderr, "velk-demo: could not write %s\n", path.c_str());
    return 1;
  }

  velk::ImageC<unsigned short> back;
  velk::readCT(path.c_str(), back);
  const velk::numeric_array<int, 3>& dim = back.dim();
  const velk::numeric_array<float, 3>& size = back.voxelSize();
  std::uint64_t checksum = 0;
  const std::size_t count = static_cast<std::size_t>(dim[0]) * dim[1] * dim[2];
  for (std::size_t i = 0; i < count; ++i) checksum = checksum * 31 + back.data()[i];
  std::printf("%s: dimensions %d x %d x %d, voxel sizes %g x %g x %g, checksum %016llx\n",
              path.c_str(), dim[0], dim[1], dim[2], size[0], size[1], size[2],
              static_cast<unsigned long long>(checksum));
  bool same = count == static_cast<std::size_t>(dimX) * dimY * dimZ &&
              std::memcmp(back.data(), image.data(), count * sizeof(unsigned short)) == 0;
  std::printf("round trip %s\n", same ? "exact" : "DIFFERS");
  return same ? 0 : 1;
}
