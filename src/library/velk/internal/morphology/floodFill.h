// Scanline flood fill of the 6-connected (4 within a slice) voxels of a volume.
#ifndef VELK_INTERNAL_FLOODFILL_H
#define VELK_INTERNAL_FLOODFILL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A run [x0, x1] of row (y, z) that floodZeros filled, whose neighbouring rows wait.
struct FloodSpan {
  int x0, x1, y, z;
};

// floodFill for a volume of bytes: sets to 2 every voxel of value 0 joined to (x, y, z)
// through voxels of value 0. Whole runs are filled at once (memset) and the neighbouring
// rows searched with memchr, so that a large background costs little more than a pass
// over its bytes.
inline void floodZeros(unsigned char* volume, const int* dim, bool planar, int x, int y, int z,
                       std::vector<FloodSpan>& stack) {
  const int nx = dim[0];
  const auto rowOf = [&](int py, int pz) {
    return volume + (std::size_t(pz) * std::size_t(dim[1]) + std::size_t(py)) * std::size_t(nx);
  };
  // Fills the run of zeros through row[at] and keeps it for its neighbours.
  const auto fillRun = [&](unsigned char* row, int at, int py, int pz) {
    int a = at, b = at;
    while (a > 0 && row[a - 1] == 0) --a;
    for (std::uint64_t word; b + 9 <= nx; b += 8) {
      std::memcpy(&word, row + b + 1, 8);
      if (word != 0) break;
    }
    while (b + 1 < nx && row[b + 1] == 0) ++b;
    std::memset(row + a, 2, std::size_t(b - a + 1));
    stack.push_back({a, b, py, pz});
  };
  unsigned char* start = rowOf(y, z);
  if (start[x] != 0) return;
  stack.clear();
  fillRun(start, x, y, z);
  while (!stack.empty()) {
    const FloodSpan s = stack.back();
    stack.pop_back();
    const auto scan = [&](int py, int pz) {
      unsigned char* row = rowOf(py, pz);
      for (int px = s.x0; px <= s.x1;) {
        const void* zero = std::memchr(row + px, 0, std::size_t(s.x1 - px + 1));
        if (zero == nullptr) break;
        fillRun(row, int(static_cast<const unsigned char*>(zero) - row), py, pz);
        px = stack.back().x1 + 2;  // the voxel after the run is not 0
      }
    };
    if (s.y > 0) scan(s.y - 1, s.z);
    if (s.y + 1 < dim[1]) scan(s.y + 1, s.z);
    if (!planar) {
      if (s.z > 0) scan(s.y, s.z - 1);
      if (s.z + 1 < dim[2]) scan(s.y, s.z + 1);
    }
  }
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_FLOODFILL_H
