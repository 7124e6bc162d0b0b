// Scanline flood fill of the 6-connected (4 within a slice) voxels of a volume.
#ifndef VELK_INTERNAL_FLOODFILL_H
#define VELK_INTERNAL_FLOODFILL_H

#include <cstddef>
#include <vector>

namespace velk {
namespace internal {

// A voxel to start a run from.
struct FloodSeed {
  int x, y, z;
};

// Calls visit(i, x, y, z) once for every voxel i = (x, y, z) joined to (x, y, z) by a 6-connected
// path of voxels for which inside(i) holds (4-connected within slice z when `planar`), the seed
// included when inside; visit must make inside false for the voxel it is given. Runs
// along x are filled whole, and one seed a run of a neighbouring row waits on `stack`
// (kept by the caller for the next fill). dim is (x, y, z); i = (z·dim[1] + y)·dim[0] + x.
template <class Inside, class Visit>
void floodFill(const int* dim, bool planar, int x, int y, int z, const Inside& inside,
               const Visit& visit, std::vector<FloodSeed>& stack) {
  const std::size_t nx = std::size_t(dim[0]), ny = std::size_t(dim[1]);
  const auto index = [&](int px, int py, int pz) {
    return (std::size_t(pz) * ny + std::size_t(py)) * nx + std::size_t(px);
  };
  stack.clear();
  stack.push_back({x, y, z});
  while (!stack.empty()) {
    const FloodSeed s = stack.back();
    stack.pop_back();
    const std::size_t row = index(0, s.y, s.z);
    if (!inside(row + std::size_t(s.x))) continue;
    int left = s.x, right = s.x;
    while (left > 0 && inside(row + std::size_t(left - 1))) --left;
    while (right + 1 < dim[0] && inside(row + std::size_t(right + 1))) ++right;
    for (int px = left; px <= right; ++px) visit(row + std::size_t(px), px, s.y, s.z);
    // The runs of the neighbouring rows that touch [left, right].
    const auto seedRow = [&](int py, int pz) {
      const std::size_t r = index(0, py, pz);
      bool inRun = false;
      for (int px = left; px <= right; ++px) {
        const bool in = inside(r + std::size_t(px));
        if (in && !inRun) stack.push_back({px, py, pz});
        inRun = in;
      }
    };
    if (s.y > 0) seedRow(s.y - 1, s.z);
    if (s.y + 1 < dim[1]) seedRow(s.y + 1, s.z);
    if (!planar) {
      if (s.z > 0) seedRow(s.y, s.z - 1);
      if (s.z + 1 < dim[2]) seedRow(s.y, s.z + 1);
    }
  }
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_FLOODFILL_H
