// The triangles of each of the 256 ways a level can cut a cube of 2×2×2 voxels, made by
// the program from the rule that isosurface.h states.
#ifndef VELK_INTERNAL_CUBECASES_H
#define VELK_INTERNAL_CUBECASES_H

#include <array>
#include <cstdint>

namespace velk {
namespace internal {

// Corner c of a cube is the voxel at offsets (c & 1, c >> 1 & 1, c >> 2 & 1); case bit c
// is set when corner c is inside. Edge e runs along axis a = e / 4 from its corner with
// the smaller index; k = e % 4 gives the two other coordinates (the smaller axis first):
//   edges 0-3   along x, (y, z) = (0,0) (1,0) (0,1) (1,1): corners 0-1, 2-3, 4-5, 6-7
//   edges 4-7   along y, (x, z) = (0,0) (1,0) (0,1) (1,1): corners 0-2, 1-3, 4-6, 5-7
//   edges 8-11  along z, (x, y) = (0,0) (1,0) (0,1) (1,1): corners 0-4, 1-5, 2-6, 3-7
struct CubeCase {
  std::uint16_t crossed = 0;           // bit e set when edge e has one corner inside
  std::uint8_t triangleCount = 0;      // at most 12
  std::uint8_t triangles[12][3] = {};  // edges whose vertices make each triangle
};

// The table, made on first use (thread-safe).
const std::array<CubeCase, 256>& cubeCases();

// The corner of edge e with the smaller index, and the edge's axis.
inline int edgeLowCorner(int e) {
  const int a = e / 4, k = e % 4;
  const int o1 = a == 0 ? 1 : 0, o2 = a == 2 ? 1 : 2;
  return (k & 1) << o1 | (k >> 1) << o2;
}
inline int edgeAxis(int e) {
  return e / 4;
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_CUBECASES_H
