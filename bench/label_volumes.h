// The masks the labelling benchmarks share: a random volume and a volume of a few
// large shapes, the latter also slice by slice for volumes larger than memory.
#ifndef VELK_BENCH_LABEL_VOLUMES_H
#define VELK_BENCH_LABEL_VOLUMES_H

#include <velk/ImageC.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>

namespace velk_bench {

// dim³ voxels, each non-zero with probability `density`, else 0: 1, or with `values`
// above 1 one of 1..values at random (a segmentation; the same foreground for every
// `values`).
inline velk::ImageC<unsigned char> randomVolume(int dim, double density, int values = 1) {
  auto* voxels = new unsigned char[static_cast<std::size_t>(dim) * dim * dim];
  std::mt19937_64 random(42);
  std::mt19937_64 pick(43);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t i = 0; i < static_cast<std::size_t>(dim) * dim * dim; ++i)
    voxels[i] = u(random) < density ? static_cast<unsigned char>(1 + pick() % values) : 0;
  velk::ImageC<unsigned char> mask;
  mask.init(voxels, {dim, dim, dim}, {1.f, 1.f, 1.f});
  return mask;
}

// Slice z (dimX·dimY voxels, 1 inside a shape, else 0; with `valuePerShape` shape i
// holds i + 1) of five solid spheres and a hollow shell, placed by fractions of the
// dimensions and sized by the smallest one.
inline void shapesSlice(int dimX, int dimY, int dimZ, int z, unsigned char* slice,
                        bool valuePerShape = false) {
  struct Ball {
    double x, y, z, r, hole;
  };
  const Ball balls[] = {{0.25, 0.25, 0.25, 0.18, 0}, {0.75, 0.3, 0.3, 0.15, 0},
                        {0.3, 0.75, 0.7, 0.2, 0},    {0.72, 0.72, 0.25, 0.12, 0},
                        {0.5, 0.5, 0.8, 0.1, 0},     {0.7, 0.7, 0.7, 0.2, 0.16}};
  const double scale = std::min({dimX, dimY, dimZ});
  std::memset(slice, 0, static_cast<std::size_t>(dimX) * dimY);
  unsigned char value = 0;
  for (const Ball& b : balls) {
    value = valuePerShape ? static_cast<unsigned char>(value + 1) : 1;
    const double cx = b.x * dimX, cy = b.y * dimY, cz = b.z * dimZ;
    const double r = b.r * scale, h = b.hole * scale, dz = z - cz;
    if (std::fabs(dz) > r) continue;
    const int y0 = std::max(0, static_cast<int>(cy - r) - 1);
    const int y1 = std::min(dimY - 1, static_cast<int>(cy + r) + 1);
    const int x0 = std::max(0, static_cast<int>(cx - r) - 1);
    const int x1 = std::min(dimX - 1, static_cast<int>(cx + r) + 1);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - cx, dy = y - cy;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 <= r * r && d2 >= h * h) slice[static_cast<std::size_t>(y) * dimX + x] = value;
      }
  }
}

// dim³ voxels of shapesSlice.
inline velk::ImageC<unsigned char> shapesVolume(int dim, bool valuePerShape = false) {
  const std::size_t area = static_cast<std::size_t>(dim) * dim;
  auto* voxels = new unsigned char[area * dim];
  for (int z = 0; z < dim; ++z) shapesSlice(dim, dim, dim, z, voxels + z * area, valuePerShape);
  velk::ImageC<unsigned char> mask;
  mask.init(voxels, {dim, dim, dim}, {1.f, 1.f, 1.f});
  return mask;
}

}  // namespace velk_bench

#endif  // VELK_BENCH_LABEL_VOLUMES_H
