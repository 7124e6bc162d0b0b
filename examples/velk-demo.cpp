// Writes a 16-bit CT phantom of its own (three solid spheres, a hollow shell and a
// small cube on a dark background), reads it back with velk::readCT and prints its
// dimensions, voxel sizes and a checksum of its voxels.
#include <velk/read.h>
#include <velk/write.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "arguments.h"

namespace {

const int kDimX = 96, kDimY = 80, kDimZ = 64;
static_assert(kDimX == 96 && kDimY == 80 && kDimZ == 64, "the usage text names the size");
const char kUsage[] =
    "usage: velk-demo [FILE]\n"
    "Writes a 96x80x64 16-bit CT phantom (spheres, a hollow shell, a cube) to FILE\n"
    "(default phantom.ct), reads it back and prints its dimensions, voxel sizes\n"
    "and a checksum.\n"
    "  --help              this text\n";

// Intensity of the phantom at voxel (x, y, z).
unsigned short phantom(int x, int y, int z) {
  auto inside = [&](int cx, int cy, int cz, int r) {
    int dx = x - cx, dy = y - cy, dz = z - cz;
    return dx * dx + dy * dy + dz * dz <= r * r;
  };
  if (inside(24, 24, 20, 12)) return 1200;
  if (inside(70, 22, 40, 9)) return 1500;
  if (inside(30, 58, 44, 7)) return 900;
  if (inside(66, 56, 26, 15) && !inside(66, 56, 26, 11)) return 1100;  // hollow shell
  if (x >= 80 && x < 88 && y >= 70 && y < 76 && z >= 4 && z < 10) return 2000;
  return static_cast<unsigned short>(100 + (x * 7 + y * 13 + z * 3) % 50);  // background
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  velk_example::Arguments args("velk-demo", kUsage, argc, argv);
  while (args.next()) {
    if (args.isOption()) args.error("unknown option " + args.current());
    if (!path.empty()) args.error("one file only");
    path = args.current();
  }
  if (path.empty()) path = "phantom.ct";

  auto image = velk::ImageC<unsigned short>::zeros({kDimX, kDimY, kDimZ}, {0.5f, 0.5f, 1.25f});
  for (int z = 0; z < kDimZ; ++z)
    for (int y = 0; y < kDimY; ++y)
      for (int x = 0; x < kDimX; ++x) image(x, y, z) = phantom(x, y, z);
  if (velk::writeCT(path.c_str(), image) != 1) {
    std::fprintf(stderr, "velk-demo: could not write %s\n", path.c_str());
    return 1;
  }

  velk::ImageC<unsigned short> back;
  velk::readCT(path.c_str(), back);
  const velk::numeric_array<int, 3>& dim = back.dim();
  const velk::numeric_array<float, 3>& size = back.voxelSize();
  const std::size_t count = back.voxelCount();
  std::uint64_t checksum = 1469598103934665603ull;  // FNV-1a over the voxel values
  for (std::size_t i = 0; i < count; ++i) checksum = (checksum ^ back.data()[i]) * 1099511628211ull;
  std::printf("%s: dimensions %d x %d x %d, voxel sizes %g x %g x %g, checksum %016llx\n",
              path.c_str(), dim[0], dim[1], dim[2], size[0], size[1], size[2],
              static_cast<unsigned long long>(checksum));
  bool same = count == image.voxelCount() &&
              std::memcmp(back.data(), image.data(), count * sizeof(unsigned short)) == 0;
  std::printf("read back %s\n", same ? "identical" : "DIFFERENT");
  return same ? 0 : 1;
}
