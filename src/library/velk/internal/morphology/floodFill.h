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

// The spans that floodZeros keeps waiting, in a buffer of `capacity` the caller owns (a
// flood allocates nothing, so threads of a team can run it).
struct FloodStack {
  FloodSpan* spans;
  std::size_t capacity, size;
};

// floodFill for a volume of bytes: sets to 2 every voxel of value 0 joined to (x, y, z)
// through voxels of value 0. Whole runs are filled at once (memset) and the neighbouring
// rows searched with memchr, so that a large background costs little more than a pass
// over its bytes. Returns false when a run found no room on `stack`: it is filled, but
// the zeros beside it may not be (floodBeside fills them).
inline bool floodZeros(unsigned char* volume, const int* dim, bool planar, int x, int y, int z,
                       FloodStack& stack) {
  const int nx = dim[0];
  bool kept = true;
  const auto rowOf = [&](int py, int pz) {
    return volume + (std::size_t(pz) * std::size_t(dim[1]) + std::size_t(py)) * std::size_t(nx);
  };
  // Fills the run of zeros through row[at] and keeps it for its neighbours; returns the
  // run's last voxel.
  const auto fillRun = [&](unsigned char* row, int at, int py, int pz) {
    int a = at, b = at;
    while (a > 0 && row[a - 1] == 0) --a;
    for (std::uint64_t word; b + 9 <= nx; b += 8) {
      std::memcpy(&word, row + b + 1, 8);
      if (word != 0) break;
    }
    while (b + 1 < nx && row[b + 1] == 0) ++b;
    std::memset(row + a, 2, std::size_t(b - a + 1));
    if (stack.size < stack.capacity)
      stack.spans[stack.size++] = {a, b, py, pz};
    else
      kept = false;
    return b;
  };
  unsigned char* start = rowOf(y, z);
  if (start[x] != 0) return true;
  stack.size = 0;
  fillRun(start, x, y, z);
  while (stack.size > 0) {
    const FloodSpan s = stack.spans[--stack.size];
    const auto scan = [&](int py, int pz) {
      unsigned char* row = rowOf(py, pz);
      for (int px = s.x0; px <= s.x1;) {
        const void* zero = std::memchr(row + px, 0, std::size_t(s.x1 - px + 1));
        if (zero == nullptr) break;
        px = fillRun(row, int(static_cast<const unsigned char*>(zero) - row), py, pz) + 2;
      }
    };
    if (s.y > 0) scan(s.y - 1, s.z);
    if (s.y + 1 < dim[1]) scan(s.y + 1, s.z);
    if (!planar) {
      if (s.z > 0) scan(s.y, s.z - 1);
      if (s.z + 1 < dim[2]) scan(s.y, s.z + 1);
    }
  }
  return kept;
}

// Floods (floodZeros) every zero beside a 2 in the volume until none is left: what a
// flood that ran out of stack left undone.
inline void floodBeside(unsigned char* volume, const int* dim, bool planar, FloodStack& stack) {
  const std::size_t nx = std::size_t(dim[0]), ny = std::size_t(dim[1]);
  for (bool done = false; !done;) {
    done = true;
    for (int z = 0; z < dim[2]; ++z)
      for (int y = 0; y < dim[1]; ++y) {
        const unsigned char* row = volume + (std::size_t(z) * ny + std::size_t(y)) * nx;
        for (int x = 0; x < dim[0]; ++x) {
          if (row[x] != 0) continue;
          const std::size_t i = (std::size_t(z) * ny + std::size_t(y)) * nx + std::size_t(x);
          const bool beside = (x > 0 && row[x - 1] == 2) || (x + 1 < dim[0] && row[x + 1] == 2) ||
                              (y > 0 && volume[i - nx] == 2) ||
                              (y + 1 < dim[1] && volume[i + nx] == 2) ||
                              (!planar && z > 0 && volume[i - nx * ny] == 2) ||
                              (!planar && z + 1 < dim[2] && volume[i + nx * ny] == 2);
          if (beside && !floodZeros(volume, dim, planar, x, y, z, stack)) done = false;
        }
      }
  }
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_FLOODFILL_H
