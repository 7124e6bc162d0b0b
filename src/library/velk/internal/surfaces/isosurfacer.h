// The isosurface of a volume one slice of cubes at a time, shared by the in-memory call
// (slabs of slices on threads) and the file call (slice after slice into a PLY file).
//
// The surface is made on a lattice of points: the voxel centres, plus with `closed` one
// ring of outside points around the volume. Each point owns the edges that leave it
// towards +x, +y and +z. Vertices are numbered plane by plane: within plane z, row after
// row, each row's crossed x-edges then its crossed y-edges (by x), then the plane's
// crossed z-edges row after row. Counting a plane's crossed edges and triangles per row
// therefore gives every vertex and triangle its index before any is made, so that slabs
// make theirs independently, in place, in an order that does not depend on the slabs.
// A cube finds the indices of its edges' vertices by running counters along its row.
// A plane's inside flags are bits, 64 points a word, so that crossed edges and cut cubes
// are found and counted a word at a time (exclusive ors, population counts, lowest bits).
#ifndef VELK_INTERNAL_ISOSURFACER_H
#define VELK_INTERNAL_ISOSURFACER_H

#include <array>
#include <cstdint>
#include <vector>

#include <velk/isosurface.h>

namespace velk {
namespace internal {

// Crossed edges and triangles of one row of a plane of the lattice.
// Left unset by new[] (the threads that count the rows write them first), zeros in a
// std::vector.
struct RowCounts {
  std::uint32_t x, y;  // crossed x- and y-edges leaving the row's points
  std::uint32_t z;     // crossed z-edges leaving them towards the next plane
  std::uint32_t t;     // triangles of the cubes between this row, the next row and the
                       // same two rows of the next plane
};

// Where the voxel slices are: one volume in memory, or the last four slices of a stream
// (slice z in ring[z % 4]).
template <class T>
struct VoxelSlices {
  const T* volume = nullptr;
  std::size_t sliceVoxels = 0;
  const T* ring[4] = {};
  const T* operator()(int z) const {
    return volume != nullptr ? volume + std::size_t(z) * sliceVoxels : ring[z & 3];
  }
};

template <class T>
class Isosurfacer {
 public:
  // Throws std::invalid_argument as isosurface() says.
  Isosurfacer(const numeric_array<int, 3>& dim, const numeric_array<float, 3>& voxelSize,
              double level, const IsosurfaceOptions& options);

  // False when the mesh is empty whatever the voxels (no cube, or no value can be inside).
  bool anything() const { return _anything; }
  // Points of the lattice along x, y, z.
  int points(int axis) const { return _points[axis]; }
  // The voxel slice of lattice plane `p`, or -1 for a plane of outside points.
  int voxelSlice(int p) const;
  // The last voxel slice that making plane p's vertices reads (slices are read in order).
  int lastSliceRead(int p) const;

  // Words of a row of flags: a bit a lattice point (bit x % 64 of word x / 64), 1 for
  // inside; the bits beyond the row's last point are 0.
  int rowWords() const { return _rowWords; }
  // Words of a plane of flags: points(1) rows.
  std::size_t planeWords() const { return std::size_t(_points[1]) * std::size_t(_rowWords); }
  // Fills `inside` (planeWords()) for a lattice plane from its voxel slice (dimX·dimY
  // voxels; null for a plane of outside points).
  void classify(const T* slice, std::uint64_t* inside) const;
  // rows[y].x and .y of a plane.
  void countPlane(const std::uint64_t* inside, RowCounts* rows) const;
  // rows[y].z and .t between a plane and the next.
  void countBetween(const std::uint64_t* inside, const std::uint64_t* next, RowCounts* rows) const;

  // A voxel's gradient, computed once for the edges that share the voxel.
  struct LazyGradient {
    bool known = false;
    std::array<double, 3> value;
  };
  // A gradient kept for the edges of its row of points and of the row before that end at
  // its point; `row` names that row (0 for none).
  struct CachedGradient {
    std::uint64_t row = 0;
    LazyGradient gradient;
  };

  // The vertices of plane p (its x- and y-edges, and with `next` its z-edges), the first
  // with index `first`: written at positions[index - base] (and normals[index - base]
  // when normals are asked for). `slice(z)` gives voxel slice z for the slices from
  // lastSliceRead(p) - 3 to lastSliceRead(p). `ring` holds 3·rowWords() words; with
  // normals, `gradients` holds 2·points(0), value-initialised before the first plane of a
  // mesh and kept between its planes.
  void vertices(int p, const std::uint64_t* inside, const std::uint64_t* next,
                const RowCounts* rows, std::uint64_t first, const VoxelSlices<T>& slice,
                std::array<float, 3>* positions, std::array<float, 3>* normals, std::uint64_t base,
                std::uint64_t* ring, CachedGradient* gradients) const;

  // The triangles of the cubes between plane p and p + 1, the first with index `first`,
  // written at triangles[index - base]. `firstVertex` and `nextFirstVertex` are the
  // indices of the first vertex of plane p and p + 1. `scratch` holds 5·points(1) values.
  void triangles(const std::uint64_t* inside, const std::uint64_t* next, const RowCounts* rows,
                 const RowCounts* nextRows, std::uint64_t firstVertex,
                 std::uint64_t nextFirstVertex, std::uint64_t first,
                 std::array<std::uint32_t, 3>* out, std::uint64_t base,
                 std::uint32_t* scratch) const;

 private:
  bool inside(T value) const { return value >= _threshold; }
  // A vertex's position and normal on the edge along `axis` from lattice point (x, y, z);
  // `low` and `high` are the gradients at the edge's ends, computed here when unknown.
  template <int axis>
  void vertex(int x, int y, int z, const VoxelSlices<T>& slice, std::array<float, 3>& position,
              std::array<float, 3>* normal, LazyGradient& low, LazyGradient& high) const;
  std::array<double, 3> gradient(int x, int y, int z, const VoxelSlices<T>& slice) const;

  numeric_array<int, 3> _dim;
  int _points[3] = {0, 0, 0};
  int _origin = 0;  // voxel index of lattice point 0 along each axis
  int _rowWords = 0;
  // The bits of a row's last word that stand for points with an edge (and a cube) towards
  // +x: all but the last point's.
  std::uint64_t _lastEdges = 0;
  double _level;
  T _threshold{};
  bool _anything = false;
  bool _normals, _closed;
  double _size[3], _inverse[3];
  // Per axis and lattice point: its coordinate, and the floats just above it and just
  // below the next point's, between which a vertex on the edge is held.
  std::vector<float> _coordinate[3], _above[3], _below[3];
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_ISOSURFACER_H
