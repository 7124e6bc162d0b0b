// The mesher of labelSurfaces for one slab of layers of cells, in two passes: count()
// finds how many vertices and triangles the slab makes, and write(), once every slab
// has been placed in the mesh, writes them in place, in the order labelSurfaces.cpp
// describes.
#ifndef VELK_INTERNAL_SLABMESHER_H
#define VELK_INTERNAL_SLABMESHER_H

#include <velk/ImageC.h>
#include <velk/labelSurfaces.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/surfaces/labelCubeCases.h"

namespace velk {
namespace internal {

// Areas are summed in fixed point, so that their sums do not depend on the order of
// the triangles and so on the thread count: one unit is 2^-30 of the squared diagonal
// of a voxel, and no triangle inside a cell is larger than half of that.
struct AreaSums {
  std::vector<std::uint64_t> sums;  // n + 1, added to atomically
  double perUnit = 0;               // units per squared physical unit
  double half[3] = {0, 0, 0};       // half a voxel: physical units per doubled coordinate
  std::uint64_t twoLabel[256];      // the units of each case of TwoLabelCases without apexes

  void add(std::uint32_t a, std::uint32_t b, std::uint64_t units) {
    __atomic_fetch_add(&sums[a], units, __ATOMIC_RELAXED);
    __atomic_fetch_add(&sums[b], units, __ATOMIC_RELAXED);
  }

  // The area of the triangle of doubled coordinates p, q, r, in units.
  std::uint64_t units(const double* p, const double* q, const double* r) const {
    double u[3], v[3];
    for (int i = 0; i < 3; ++i) {
      u[i] = (q[i] - p[i]) * half[i];
      v[i] = (r[i] - p[i]) * half[i];
    }
    const double n0 = u[1] * v[2] - u[2] * v[1], n1 = u[2] * v[0] - u[0] * v[2],
                 n2 = u[0] * v[1] - u[1] * v[0];
    return static_cast<std::uint64_t>(
        std::llround(0.5 * std::sqrt(n0 * n0 + n1 * n1 + n2 * n2) * perUnit));
  }
};

// One slab of layers: what the counting pass finds, and where the writing pass puts it.
struct Slab {
  std::size_t vertices = 0, triangles = 0;  // its own vertices, its triangles
  std::size_t lastLayer = 0;                // its own vertices before its last layer
  std::size_t firstVertex = 0, firstTriangle = 0, belowVertex = 0;  // ids in the mesh
};

// The vertex ids of the points in one slice plane, by padded position (i + 1, j + 1):
// the midpoints of the voxel edges from (i, j) along x and along y, the centre of the
// face of voxels (i..i+1, j..j+1).
struct Plane {
  std::vector<std::uint32_t> xEdge, yEdge, face;
  explicit Plane(std::size_t size) : xEdge(size), yEdge(size), face(size) {}
};

// Ids of the points inside one layer, made on first use; `layer` tells whether an
// entry belongs to the current layer.
struct Interior {
  std::vector<std::uint32_t> id;
  std::vector<int> layer;
  explicit Interior(std::size_t size) : id(size), layer(size, -1) {}
};

class SlabMesher {
 public:
  SlabMesher(const ImageC<unsigned int>& labels, unsigned int n, AreaSums* areas);

  // The first pass: counts the vertices and triangles of layers k0..k1-1 into `slab`.
  void count(std::size_t k0, std::size_t k1, Slab& slab) { pass(k0, k1, slab, nullptr); }

  // The second pass: writes the vertices and triangles of layers k0..k1-1 into `mesh`
  // where `slab`, counted and placed, puts them; throws std::logic_error when they
  // differ from the count.
  void write(std::size_t k0, std::size_t k1, Slab& slab, TriangleMesh& mesh) {
    pass(k0, k1, slab, &mesh);
  }

 private:
  // One pass over layers k0..k1-1: counting with `mesh` null, else writing.
  void pass(std::size_t k0, std::size_t k1, Slab& slab, TriangleMesh* mesh);

  std::uint32_t ownId() const { return static_cast<std::uint32_t>(_first + _own); }

  // A new vertex at doubled voxel coordinates (x, y, z); returns its id.
  std::uint32_t newVertex(double x, double y, double z);

  // Slice z of the labels into `slice` with a border of 0; all 0 outside the volume.
  void loadSlice(long z, std::vector<std::uint32_t>& slice);

  // The number of vertices in the plane of slice z, as scanPlane makes them, in a loop
  // without branches that the compiler vectorises.
  std::size_t countPlane(const std::vector<std::uint32_t>& s, long z) const;

  // Whether the lines of a face of labels l0..l3 (in order around it) meet at its centre:
  // _t.junction[faceCode(l0, l1, l2, l3)] without the table.
  static bool junction(std::uint32_t l0, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3);

  // Numbers the vertices in the plane of slice z from `id` on, in raster order, and
  // makes them when `make` (in the slab that owns the plane).
  void scanPlane(const std::vector<std::uint32_t>& s, Plane& plane, long z, std::uint32_t& id,
                 bool make);

  void scanLayer(int k);

  // Doubled voxel coordinates of point p of the current cell.
  void position(int p, double* out) const;

  // The id of point p of the current cell, made on first use.
  std::uint32_t vertexOf(int p);

  // The id of point p of the current cell, without the cell's cache: callers ask for
  // each point once a cell.
  std::uint32_t pointId(int p);

  std::uint32_t interior(Interior& map, std::size_t at, int p);

  void put(int p, int q, int r, std::uint32_t from, std::uint32_t to);

  void addArea(std::uint32_t from, std::uint32_t to, std::uint64_t units);

  void flushArea();

  // The label of l[0..7] other than l[0] when they hold two labels, with bit c - 1 of
  // `same` set where l[c] == l[0]; l[0] itself when they hold three or more. Without
  // branches: most mixed cells hold two labels in no predictable pattern.
  static std::uint32_t twoLabels(const std::uint32_t* l, unsigned& same);

  void writeCell(std::size_t x, std::size_t y, const std::uint32_t* l);

  // What the cell of labels l adds: its triangles, the vertices it alone holds (its
  // centre or loop apexes), and those inside the layer that it is the first to count:
  // the midpoint of its edge from corner 3 to 7 and the centres of its faces on the high
  // x and y sides (every one of them is used by a triangle, and each is counted by one
  // cell only).
  void countCell(const std::uint32_t* l);

  const unsigned int* _labels;
  const std::size_t _dimX, _dimY, _dimZ, _w;
  const unsigned int _n;
  AreaSums* const _areas;
  double _half[3];
  std::vector<std::uint32_t> _below, _above;  // padded slices k - 1 and k
  Plane _planeBelow, _planeAbove;
  Interior _zEdge, _xFace, _yFace;
  std::vector<std::uint8_t> _mixed;  // one flag a cell of a row
  const Tables& _t;
  const TwoLabelCases& _two;
  TriangleMesh* _mesh = nullptr;
  std::size_t _first = 0, _own = 0, _firstTriangle = 0, _triangles = 0;
  int _k = 0;
  std::size_t _x = 0, _y = 0;
  std::uint32_t _ids[kApex + 4];
  const double (*_apex)[3] = nullptr;
  std::uint32_t _areaFrom = 0, _areaTo = 0;
  std::uint64_t _areaSum = 0;
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SLABMESHER_H
