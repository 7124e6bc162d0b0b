// The cells of the padded volume are visited layer by layer: layer k holds the cells
// between voxel slices k - 1 and k (slices -1 and dimZ are the padding), k = 0..dimZ.
// A cell's corners are numbered c = bx + 2 by + 4 bz. Its points, in coordinates
// doubled so that they are integers, are its 12 edge midpoints (0..11: 4 axis + the
// other two corner bits), its 6 face centres (12 + 2 axis + side) and its centre (18).
// The lines that each face's pattern of labels draws are generated once from the rule
// in labelSurfaces.h, as segments between points with the cell corner of each side.
//
// Vertices of layer k come in a fixed order: first those in the plane of slice k (the
// midpoints of voxel edges in the slice and the centres of the faces between them,
// found by a raster scan of the slice), then those inside the layer, as its cells,
// visited in raster order, first use them. Triangles come in the order of the cells
// that make them. The order depends on the labels alone, so slabs of layers made on
// any number of threads and put end to end give the mesh of one thread; a slab finds
// the ids of the plane below it (its predecessor's last plane) by the same raster scan.
// A first pass counts each slab's vertices and triangles, without making them, so that
// the second writes every slab straight into its place in the mesh.
#include <velk/labelSurfaces.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/core/buffers.h"
#include "internal/core/threadTeam.h"

namespace velk {

namespace {

constexpr int kCellCentre = 18;
constexpr int kApex = 19;  // a vertex of its own for one loop of a two-label cell
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A line on a cell face from point p to point q; `left` is a cell corner on its left
// seen from outside the cell, `right` one on its right.
struct Segment {
  std::uint8_t p, q, left, right;
};

struct FaceLines {
  std::uint8_t count = 0;
  bool junction = false;  // the lines meet at the face centre
  Segment segments[4];
};

// Calls f(i) for each i < n with mixed[i] != 0, in order; most entries are 0 and are
// passed over eight at a time.
template <class F>
inline void forEachMixed(const std::uint8_t* mixed, std::size_t n, F&& f) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 8 <= n) {
      std::uint64_t eight;
      std::memcpy(&eight, mixed + i, 8);
      if (eight == 0) {
        i += 7;
        continue;
      }
    }
    if (mixed[i]) f(i);
  }
}

// The pattern of a face's four labels l0..l3 (in order around the face): which of the
// adjacent and diagonal pairs are equal, and for two diagonal pairs, whether l0 > l1.
inline unsigned faceCode(std::uint32_t l0, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  unsigned code = unsigned(l0 == l1) | unsigned(l1 == l2) << 1 | unsigned(l2 == l3) << 2 |
                  unsigned(l3 == l0) << 3 | unsigned(l0 == l2) << 4 | unsigned(l1 == l3) << 5;
  if (code == 0x30) code |= unsigned(l0 > l1) << 6;
  return code;
}

struct Tables {
  int point[20][3];            // doubled coordinates of the points
  double pointD[20][3];        // the same as doubles
  std::uint8_t corners[6][4];  // each face's corners, in order around it
  FaceLines face[6][128];      // by face and faceCode
  bool junction[128];          // by faceCode
  bool sameFace[19][19];       // both points on one face of the cell

  Tables() {
    const auto corner = [](int c, int axis) { return 2 * ((c >> axis) & 1); };
    const auto edgeOf = [](int c, int d) {
      const int axis = (c ^ d) == 1 ? 0 : (c ^ d) == 2 ? 1 : 2, base = c & d;
      const int index = axis == 0   ? (base >> 1) & 3
                        : axis == 1 ? (base & 1) | ((base >> 2) & 1) << 1
                                    : base & 3;
      return 4 * axis + index;
    };
    for (int c = 0; c < 8; ++c)
      for (int a = 0; a < 3; ++a)
        if (((c >> a) & 1) == 0)
          for (int i = 0; i < 3; ++i)
            point[edgeOf(c, c | 1 << a)][i] = (corner(c, i) + corner(c | 1 << a, i)) / 2;
    for (int f = 0; f < 6; ++f) {
      const int axis = f / 2, side = f % 2, u = (axis + 1) % 3, v = (axis + 2) % 3;
      const int around[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
      for (int i = 0; i < 4; ++i)
        corners[f][i] =
            static_cast<std::uint8_t>(side << axis | around[i][0] << u | around[i][1] << v);
      for (int i = 0; i < 3; ++i) point[12 + f][i] = i == axis ? 2 * side : 1;
    }
    for (int i = 0; i < 3; ++i) point[kCellCentre][i] = point[kApex][i] = 1;
    for (int p = 0; p < 20; ++p)
      for (int i = 0; i < 3; ++i) pointD[p][i] = point[p][i];
    for (int p = 0; p < 19; ++p)
      for (int q = 0; q < 19; ++q) {
        sameFace[p][q] = false;
        for (int i = 0; i < 3; ++i)
          if (point[p][i] == point[q][i] && point[p][i] != 1) sameFace[p][q] = true;
      }
    std::fill(junction, junction + 128, false);

    // Every pattern from labels 0..3 on the four corners, which covers every code.
    for (int f = 0; f < 6; ++f) {
      const int axis = f / 2, normal = f % 2 ? 1 : -1;
      const std::uint8_t* c = corners[f];
      int edge[4];
      for (int i = 0; i < 4; ++i) edge[i] = edgeOf(c[i], c[(i + 1) % 4]);
      for (int pattern = 0; pattern < 256; ++pattern) {
        std::uint32_t l[4];
        for (int i = 0; i < 4; ++i) l[i] = (pattern >> 2 * i) & 3;
        const unsigned code = faceCode(l[0], l[1], l[2], l[3]);
        FaceLines& lines = face[f][code];
        lines = FaceLines();
        // Each line: its two points and the face edge whose corners lie on its sides.
        const auto add = [&](int p, int q, int sideEdge) {
          int a = c[sideEdge], b = c[(sideEdge + 1) % 4];
          int n[3] = {0, 0, 0}, d[3], left[3], dot = 0;
          n[axis] = normal;
          for (int i = 0; i < 3; ++i) d[i] = point[q][i] - point[p][i];
          for (int i = 0; i < 3; ++i)
            left[i] = n[(i + 1) % 3] * d[(i + 2) % 3] - n[(i + 2) % 3] * d[(i + 1) % 3];
          for (int i = 0; i < 3; ++i) dot += left[i] * (corner(a, i) - point[p][i]);
          if (dot < 0) std::swap(a, b);
          lines.segments[lines.count++] = {
              static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q),
              static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
        };
        const bool join02 =
            l[0] == l[2] && l[1] != l[0] && l[3] != l[0] && (l[1] != l[3] || l[0] > l[1]);
        const bool join13 =
            l[1] == l[3] && l[0] != l[1] && l[2] != l[1] && (l[0] != l[2] || l[1] > l[0]);
        if (join02) {  // corners 1 and 3 cut off
          add(edge[0], edge[1], 0);
          add(edge[2], edge[3], 2);
        } else if (join13) {  // corners 0 and 2 cut off
          add(edge[3], edge[0], 0);
          add(edge[1], edge[2], 1);
        } else {
          int differ[4], m = 0;
          for (int i = 0; i < 4; ++i)
            if (l[i] != l[(i + 1) % 4]) differ[m++] = i;
          if (m == 2) {
            add(edge[differ[0]], edge[differ[1]], differ[0]);
          } else if (m > 2) {
            lines.junction = junction[code] = true;
            for (int i = 0; i < m; ++i) add(edge[differ[i]], 12 + f, differ[i]);
          }
        }
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// A triangle of a cell by its points, and the labels it lies between: its normal points
// from label `from` into label `to`.
struct CellTriangle {
  int p, q, r;
  std::uint32_t from, to;
};

// The triangles inside a cell of labels l[0..7], by its points (kApex + k for the k-th
// loop that needs a vertex of its own, at apex[k] in doubled cell coordinates), handed
// to emit(CellTriangle) with the larger label first.
template <class Emit>
void cellTriangles(const Tables& t, const std::uint32_t* l, double (*apex)[3], const Emit& emit) {
  const auto add = [&](int p, int q, int r, std::uint32_t from, std::uint32_t to) {
    if (from < to)
      emit(CellTriangle{p, r, q, to, from});
    else
      emit(CellTriangle{p, q, r, from, to});
  };
  Segment segments[24];
  int count = 0;
  for (int f = 0; f < 6; ++f) {
    const std::uint8_t* c = t.corners[f];
    const FaceLines& lines = t.face[f][faceCode(l[c[0]], l[c[1]], l[c[2]], l[c[3]])];
    for (int i = 0; i < lines.count; ++i) segments[count++] = lines.segments[i];
  }
  const std::uint32_t first = l[0];
  std::uint32_t second = first;
  for (int i = 1; i < 8; ++i) {
    if (l[i] == first || l[i] == second) continue;
    if (second != first) {  // three or more labels: every line joined to the centre
      for (int k = 0; k < count; ++k) {
        const Segment& s = segments[k];
        add(kCellCentre, s.q, s.p, l[s.left], l[s.right]);
      }
      return;
    }
    second = l[i];
  }
  // Two labels: each segment turned to have `first` on its left; the segments then form
  // closed loops, each point the start of one and the end of one.
  int next[12];
  for (int k = 0; k < count; ++k) {
    const Segment& s = segments[k];
    if (l[s.left] == first)
      next[s.p] = s.q;
    else
      next[s.q] = s.p;
  }
  unsigned done = 0;
  int apexes = 0;
  for (int k = 0; k < count; ++k) {
    const int start = segments[k].p;
    if (done >> start & 1) continue;
    int loop[12], m = 0;
    for (int p = start; !(done >> p & 1); p = next[p]) {
      done |= 1u << p;
      loop[m++] = p;
    }
    // A fan from a point of the loop whose diagonals all cross the cell's inside (so
    // that none lies on a face, where the neighbouring cell could draw it too), or else
    // from a vertex of the loop's own at its centroid.
    bool fanned = false;
    for (int a = 0; a < m && !fanned; ++a) {
      bool inner = true;
      for (int j = 2; j < m - 1 && inner; ++j) inner = !t.sameFace[loop[a]][loop[(a + j) % m]];
      if (!inner) continue;
      for (int j = 1; j < m - 1; ++j)
        add(loop[a], loop[(a + j + 1) % m], loop[(a + j) % m], first, second);
      fanned = true;
    }
    if (fanned) continue;
    for (int i = 0; i < 3; ++i) {
      double sum = 0;
      for (int j = 0; j < m; ++j) sum += t.point[loop[j]][i];
      apex[apexes][i] = sum / m;
    }
    for (int j = 0; j < m; ++j) add(kApex + apexes, loop[(j + 1) % m], loop[j], first, second);
    ++apexes;
  }
}

// The triangles of every cell of two labels, by which corners hold the label of corner
// 0 (bits 0..6 for corners 1..7) and whether that label is the larger (bit 7), made by
// cellTriangles from two stand-in labels. Triangles run from the larger label into the
// smaller.
struct TwoLabelCases {
  struct Case {
    std::uint8_t count = 0, apexes = 0, uses = 0;
    std::uint8_t point[12][3];
    std::uint8_t used[kApex + 4];  // the points of the triangles, in order of first use
    std::uint8_t slot[12][3];      // each triangle's points as indices into `used`
    double apex[4][3];
  };
  Case cases[256];

  explicit TwoLabelCases(const Tables& t) {
    for (int index = 0; index < 256; ++index) {
      const std::uint32_t same = index & 128 ? 2 : 1, other = index & 128 ? 1 : 2;
      std::uint32_t l[8];
      l[0] = same;
      for (int c = 1; c < 8; ++c) l[c] = index >> (c - 1) & 1 ? same : other;
      Case& k = cases[index];
      cellTriangles(t, l, k.apex, [&](const CellTriangle& tri) {
        if (tri.p >= kApex)
          k.apexes = static_cast<std::uint8_t>(std::max(k.apexes, std::uint8_t(tri.p - kApex + 1)));
        k.point[k.count][0] = static_cast<std::uint8_t>(tri.p);
        k.point[k.count][1] = static_cast<std::uint8_t>(tri.q);
        k.point[k.count][2] = static_cast<std::uint8_t>(tri.r);
        for (int j = 0; j < 3; ++j) {
          const std::uint8_t p = k.point[k.count][j];
          int u = 0;
          while (u < k.uses && k.used[u] != p) ++u;
          if (u == k.uses) k.used[k.uses++] = p;
          k.slot[k.count][j] = static_cast<std::uint8_t>(u);
        }
        ++k.count;
      });
    }
  }
};

const TwoLabelCases& twoLabelCases() {
  static const TwoLabelCases cases(tables());
  return cases;
}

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
  SlabMesher(const ImageC<unsigned int>& labels, unsigned int n, AreaSums* areas)
      : _labels(labels.data()),
        _dimX(static_cast<std::size_t>(labels.dim()[0])),
        _dimY(static_cast<std::size_t>(labels.dim()[1])),
        _dimZ(static_cast<std::size_t>(labels.dim()[2])),
        _w(_dimX + 2),
        _n(n),
        _areas(areas),
        _below(_w * (_dimY + 2)),
        _above(_w * (_dimY + 2)),
        _planeBelow(_below.size()),
        _planeAbove(_below.size()),
        _zEdge(_below.size()),
        _xFace(_below.size()),
        _yFace(_below.size()),
        _mixed(_w),
        _t(tables()),
        _two(twoLabelCases()) {
    for (int i = 0; i < 3; ++i) _half[i] = 0.5 * static_cast<double>(labels.voxelSize()[i]);
  }

  // Counts the vertices and triangles of layers k0..k1-1 into `slab` (mesh null), or
  // writes them into `mesh` where `slab` places them.
  void run(std::size_t k0, std::size_t k1, Slab& slab, TriangleMesh* mesh) {
    _mesh = mesh;
    _own = _triangles = 0;
    std::uint32_t next = static_cast<std::uint32_t>(slab.belowVertex);
    loadSlice(static_cast<long>(k0) - 1, _below);
    if (mesh != nullptr) scanPlane(_below, _planeBelow, static_cast<long>(k0) - 1, next, false);
    _first = slab.firstVertex;
    _firstTriangle = slab.firstTriangle;
    for (std::size_t k = k0; k < k1; ++k) {
      loadSlice(static_cast<long>(k), _above);
      slab.lastLayer = _own;
      std::uint32_t id = ownId();
      if (mesh == nullptr)
        _own += countPlane(_above, static_cast<long>(k));
      else
        scanPlane(_above, _planeAbove, static_cast<long>(k), id, true);
      scanLayer(static_cast<int>(k));
      std::swap(_below, _above);
      std::swap(_planeBelow, _planeAbove);
    }
    flushArea();
    if (mesh == nullptr) {
      slab.vertices = _own;
      slab.triangles = _triangles;
    } else if (_own != slab.vertices || _triangles != slab.triangles) {
      throw std::logic_error("Label surfaces: the passes disagree");
    }
  }

 private:
  std::uint32_t ownId() const { return static_cast<std::uint32_t>(_first + _own); }

  // A new vertex at doubled voxel coordinates (x, y, z); returns its id.
  std::uint32_t newVertex(double x, double y, double z) {
    if (_mesh != nullptr)
      _mesh->vertices[_first + _own] = {static_cast<float>(x * _half[0]),
                                        static_cast<float>(y * _half[1]),
                                        static_cast<float>(z * _half[2])};
    return static_cast<std::uint32_t>(_first + _own++);
  }

  // Slice z of the labels into `slice` with a border of 0; all 0 outside the volume.
  void loadSlice(long z, std::vector<std::uint32_t>& slice) {
    if (z < 0 || z >= static_cast<long>(_dimZ)) {
      std::fill(slice.begin(), slice.end(), 0u);
      return;
    }
    std::fill(slice.begin(), slice.begin() + static_cast<long>(_w), 0u);
    std::fill(slice.end() - static_cast<long>(_w), slice.end(), 0u);
    const unsigned int* in = _labels + static_cast<std::size_t>(z) * _dimX * _dimY;
    std::uint32_t most = 0;
    for (std::size_t y = 0; y < _dimY; ++y, in += _dimX) {
      std::uint32_t* row = &slice[(y + 1) * _w];
      row[0] = row[_dimX + 1] = 0;
      for (std::size_t x = 0; x < _dimX; ++x) most = std::max(most, in[x]);
      std::memcpy(row + 1, in, _dimX * sizeof(std::uint32_t));
    }
    if (most > _n) throw std::invalid_argument("Label above the label count");
  }

  // The number of vertices in the plane of slice z, as scanPlane makes them, in a loop
  // without branches that the compiler vectorises.
  std::size_t countPlane(const std::vector<std::uint32_t>& s, long z) const {
    if (z < 0 || z >= static_cast<long>(_dimZ)) return 0;
    std::size_t total = 0;
    for (std::size_t j = 0; j <= _dimY; ++j) {
      const std::uint32_t* row = &s[j * _w];
      const std::uint32_t* up = row + _w;
      for (std::size_t i = 0; i <= _dimX; ++i)
        total += std::size_t(row[i] != row[i + 1]) + std::size_t(row[i] != up[i]) +
                 std::size_t(junction(row[i], row[i + 1], up[i + 1], up[i]));
    }
    return total;
  }

  // Whether the lines of a face of labels l0..l3 (in order around it) meet at its centre:
  // _t.junction[faceCode(l0, l1, l2, l3)] without the table.
  static bool junction(std::uint32_t l0, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
    const bool e01 = l0 == l1, e12 = l1 == l2, e23 = l2 == l3, e30 = l3 == l0, e02 = l0 == l2,
               e13 = l1 == l3;
    const bool join02 = e02 & !e01 & !e30 & (!e13 | (l0 > l1));
    const bool join13 = e13 & !e01 & !e12 & (!e02 | (l1 > l0));
    return (int(e01) + int(e12) + int(e23) + int(e30) < 2) & !join02 & !join13;
  }

  // Numbers the vertices in the plane of slice z from `id` on, in raster order, and
  // makes them when `make` (in the slab that owns the plane).
  void scanPlane(const std::vector<std::uint32_t>& s, Plane& plane, long z, std::uint32_t& id,
                 bool make) {
    if (z < 0 || z >= static_cast<long>(_dimZ)) return;
    const double dz = 2.0 * static_cast<double>(z);
    const std::size_t faces = _dimX + 1;
    std::uint8_t* mixed = _mixed.data();
    for (std::size_t j = 0; j <= _dimY; ++j) {
      const std::uint32_t* row = &s[j * _w];
      const std::uint32_t* up = row + _w;
      // Which faces of the row hold more than one label, as in scanLayer.
      for (std::size_t i = 0; i < faces; ++i)
        mixed[i] = ((row[i] ^ row[i + 1]) | (row[i] ^ up[i]) | (row[i] ^ up[i + 1])) != 0;
      forEachMixed(mixed, faces, [&](std::size_t i) {
        const std::uint32_t a = row[i], b = row[i + 1], c = up[i], d = up[i + 1];
        const std::size_t at = j * _w + i;
        const double x = 2.0 * static_cast<double>(i) - 2, y = 2.0 * static_cast<double>(j) - 2;
        if (a != b) plane.xEdge[at] = make ? newVertex(x + 1, y, dz) : id;
        if (a != b) ++id;
        if (a != c) plane.yEdge[at] = make ? newVertex(x, y + 1, dz) : id;
        if (a != c) ++id;
        if (_t.junction[faceCode(a, b, d, c)]) {
          plane.face[at] = make ? newVertex(x + 1, y + 1, dz) : id;
          ++id;
        }
      });
    }
  }

  void scanLayer(int k) {
    _k = k;
    const std::size_t cells = _dimX + 1;
    for (std::size_t y = 0; y <= _dimY; ++y) {
      const std::uint32_t* r0 = &_below[y * _w];
      const std::uint32_t* r1 = r0 + _w;
      const std::uint32_t* r2 = &_above[y * _w];
      const std::uint32_t* r3 = r2 + _w;
      // Which cells of the row hold more than one label, in one loop the compiler
      // vectorises: most cells hold one, and are skipped eight at a time below.
      std::uint8_t* mixed = _mixed.data();
      for (std::size_t x = 0; x < cells; ++x)
        mixed[x] =
            ((r0[x] ^ r0[x + 1]) | (r1[x] ^ r1[x + 1]) | (r0[x] ^ r1[x]) | (r2[x] ^ r2[x + 1]) |
             (r3[x] ^ r3[x + 1]) | (r2[x] ^ r3[x]) | (r0[x] ^ r2[x])) != 0;
      forEachMixed(mixed, cells, [&](std::size_t x) {
        const std::uint32_t l[8] = {r0[x], r0[x + 1], r1[x], r1[x + 1],
                                    r2[x], r2[x + 1], r3[x], r3[x + 1]};
        cell(x, y, l);
      });
    }
  }

  // Doubled voxel coordinates of point p of the current cell.
  void position(int p, double* out) const {
    const double base[3] = {2.0 * static_cast<double>(_x) - 2, 2.0 * static_cast<double>(_y) - 2,
                            2.0 * static_cast<double>(_k) - 2};
    for (int i = 0; i < 3; ++i)
      out[i] = base[i] + (p < kApex ? _t.point[p][i] : _apex[p - kApex][i]);
  }

  // The id of point p of the current cell, made on first use.
  std::uint32_t vertexOf(int p) {
    std::uint32_t& id = _ids[p];
    if (id == kNone) id = pointId(p);
    return id;
  }

  // The id of point p of the current cell, without the cell's cache: callers ask for
  // each point once a cell.
  std::uint32_t pointId(int p) {
    const std::size_t x = _x, y = _y;
    if (p < 12) {
      const int axis = p / 4, b0 = p & 1, b1 = (p >> 1) & 1;
      if (axis == 0) return (b1 ? _planeAbove : _planeBelow).xEdge[(y + b0) * _w + x];
      if (axis == 1) return (b1 ? _planeAbove : _planeBelow).yEdge[y * _w + x + b0];
      return interior(_zEdge, (y + b1) * _w + x + b0, p);
    }
    if (p < 18) {
      const int axis = (p - 12) / 2, side = (p - 12) % 2;
      if (axis == 0) return interior(_xFace, y * _w + x + side, p);
      if (axis == 1) return interior(_yFace, (y + side) * _w + x, p);
      return (side ? _planeAbove : _planeBelow).face[y * _w + x];
    }
    double at[3];
    position(p, at);
    return newVertex(at[0], at[1], at[2]);
  }

  std::uint32_t interior(Interior& map, std::size_t at, int p) {
    if (map.layer[at] != _k) {
      double place[3];
      position(p, place);
      map.layer[at] = _k;
      map.id[at] = newVertex(place[0], place[1], place[2]);
    }
    return map.id[at];
  }

  void put(int p, int q, int r, std::uint32_t from, std::uint32_t to) {
    const std::size_t t = _firstTriangle + _triangles++;
    _mesh->triangles[t] = {vertexOf(p), vertexOf(q), vertexOf(r)};
    _mesh->faceLabels[t] = {from, to};
  }

  void addArea(std::uint32_t from, std::uint32_t to, std::uint64_t units) {
    if (from != _areaFrom || to != _areaTo) {
      flushArea();
      _areaFrom = from;
      _areaTo = to;
    }
    _areaSum += units;
  }

  void flushArea() {
    if (_areas != nullptr && _mesh != nullptr && _areaSum != 0)
      _areas->add(_areaFrom, _areaTo, _areaSum);
    _areaSum = 0;
  }

  // The label of l[0..7] other than l[0] when they hold two labels, with bit c - 1 of
  // `same` set where l[c] == l[0]; l[0] itself when they hold three or more. Without
  // branches: most mixed cells hold two labels in no predictable pattern.
  static std::uint32_t twoLabels(const std::uint32_t* l, unsigned& same) {
    const std::uint32_t first = l[0];
    std::uint32_t other = first;
    for (int c = 1; c < 8; ++c) other = other == first ? l[c] : other;
    unsigned stray = 0;
    same = 0;
    for (int c = 1; c < 8; ++c) {
      same |= unsigned(l[c] == first) << (c - 1);
      stray |= unsigned(l[c] != first) & unsigned(l[c] != other);
    }
    return stray ? first : other;
  }

  void cell(std::size_t x, std::size_t y, const std::uint32_t* l) {
    if (_mesh == nullptr) return count(l);
    _x = x;
    _y = y;
    // Two labels, the common case: the triangles from the table.
    const std::uint32_t first = l[0];
    unsigned same = 0;
    const std::uint32_t other = twoLabels(l, same);
    const bool two = other != first || same == 0x7f;
    if (two) {
      const unsigned index = same | unsigned(first > other) << 7;
      const TwoLabelCases::Case& k = _two.cases[index];
      const std::uint32_t from = std::max(first, other), to = std::min(first, other);
      _apex = k.apex;
      // Each point's id once, in the order the triangles first use them.
      std::uint32_t id[kApex + 4];
      for (int u = 0; u < k.uses; ++u) id[u] = pointId(k.used[u]);
      const std::size_t t = _firstTriangle + _triangles;
      std::array<std::uint32_t, 3>* triangles = _mesh->triangles.data() + t;
      std::array<std::uint32_t, 2>* faceLabels = _mesh->faceLabels.data() + t;
      for (int i = 0; i < k.count; ++i) {
        triangles[i] = {id[k.slot[i][0]], id[k.slot[i][1]], id[k.slot[i][2]]};
        faceLabels[i] = {from, to};
      }
      _triangles += k.count;
      if (_areas != nullptr) addArea(from, to, _areas->twoLabel[index]);
      return;
    }
    // Three or more labels: no loop apexes, every line joined to the centre.
    _apex = nullptr;
    std::fill(_ids, _ids + kApex + 4, kNone);
    double unused[4][3];
    cellTriangles(_t, l, unused, [&](const CellTriangle& tri) {
      put(tri.p, tri.q, tri.r, tri.from, tri.to);
      if (_areas != nullptr)
        addArea(tri.from, tri.to,
                _areas->units(_t.pointD[tri.p], _t.pointD[tri.q], _t.pointD[tri.r]));
    });
  }

  // What the cell of labels l adds: its triangles, the vertices it alone holds (its
  // centre or loop apexes), and those inside the layer that it is the first to count:
  // the midpoint of its edge from corner 3 to 7 and the centres of its faces on the high
  // x and y sides (every one of them is used by a triangle, and each is counted by one
  // cell only).
  void count(const std::uint32_t* l) {
    const std::uint32_t first = l[0];
    unsigned same = 0;
    const std::uint32_t other = twoLabels(l, same);
    const bool two = other != first || same == 0x7f;
    const auto code = [&](int f) {
      const std::uint8_t* c = _t.corners[f];
      return faceCode(l[c[0]], l[c[1]], l[c[2]], l[c[3]]);
    };
    _own += l[3] != l[7];
    if (two) {  // no face of two labels has a junction
      const TwoLabelCases::Case& k = _two.cases[same | unsigned(first > other) << 7];
      _triangles += k.count;
      _own += k.apexes;
      return;
    }
    for (int f = 0; f < 6; ++f) _triangles += _t.face[f][code(f)].count;
    _own += 1 + _t.face[1][code(1)].junction + _t.face[3][code(3)].junction;
  }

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

constexpr int kSlabsPerThread = 4;

// `v` resized to `count` elements, its memory asked for huge pages before it is first
// written.
template <class List>
void sized(List& v, std::size_t count) {
  v.reserve(count);
  internal::adviseHugePages(v.data(), count * sizeof(v[0]));
  v.resize(count);
}

}  // namespace

LabelSurfaces labelSurfaces(const ImageC<unsigned int>& labels, unsigned int n,
                            const LabelSurfaceOptions& options, int threads) {
  LabelSurfaces result;
  const numeric_array<int, 3>& dim = labels.dim();
  const std::size_t count = labels.voxelCount();
  if (options.areas) result.area.assign(std::size_t(n) + 1, 0.0);
  if (count == 0) return result;
  if (labels.data() == nullptr) throw std::invalid_argument("Labels without voxels");
  // Padded slices and their ids must be addressable.
  if ((std::size_t(dim[0]) + 2) * (std::size_t(dim[1]) + 2) > SIZE_MAX / 64) throw std::bad_alloc();

  AreaSums sums;
  if (options.areas) {
    sums.sums.assign(std::size_t(n) + 1, 0);
    double diagonal = 0;
    for (int i = 0; i < 3; ++i) {
      diagonal += double(labels.voxelSize()[i]) * labels.voxelSize()[i];
      sums.half[i] = 0.5 * double(labels.voxelSize()[i]);
    }
    sums.perUnit = diagonal > 0 ? std::ldexp(1.0 / diagonal, 30) : 1.0;
    const Tables& t = tables();
    for (int index = 0; index < 256; ++index) {
      const TwoLabelCases::Case& k = twoLabelCases().cases[index];
      sums.twoLabel[index] = 0;
      for (int i = 0; i < k.count; ++i) {
        const double* p[3];
        for (int j = 0; j < 3; ++j) {
          const int q = k.point[i][j];
          p[j] = q < kApex ? t.pointD[q] : k.apex[q - kApex];
        }
        sums.twoLabel[index] += sums.units(p[0], p[1], p[2]);
      }
    }
  }
  AreaSums* areas = options.areas ? &sums : nullptr;

  const std::size_t layers = std::size_t(dim[2]) + 1;
  const std::size_t most = threads > 0 ? std::size_t(threads)
                                       : std::min(std::size_t(internal::defaultThreads()),
                                                  std::max<std::size_t>(1, count >> 18));
  const int team = static_cast<int>(std::min(most, layers));
  const std::size_t slabs = team > 1 ? std::min(layers, std::size_t{kSlabsPerThread} * team) : 1;
  std::vector<Slab> parts(slabs);
  TriangleMesh& mesh = result.mesh;
  // Two passes over the same slabs: counted, then written in place once the calling
  // thread has placed each slab in the whole and sized the mesh.
  std::atomic<int> counted{0}, written{0};
  internal::ThreadTeam::run(team, [&](internal::ThreadTeam& t, int member) {
    SlabMesher mesher(labels, n, areas);
    const auto pass = [&](std::atomic<int>& next, TriangleMesh* out) {
      t.share(next, static_cast<int>(slabs), [&](int s) {
        const auto i = static_cast<std::size_t>(s);
        mesher.run(layers * i / slabs, layers * (i + 1) / slabs, parts[i], out);
      });
    };
    pass(counted, nullptr);
    // A member that threw stops the team: the others leave before the slabs are placed,
    // while a counting task may still be running.
    if (!t.sync()) return;
    if (member == 0) {
      // Each slab's first vertex and triangle, and the id of the first vertex of the
      // plane below it, the first of its predecessor's last layer.
      std::size_t vertices = 0, triangles = 0;
      for (std::size_t s = 0; s < slabs; ++s) {
        parts[s].firstVertex = vertices;
        parts[s].firstTriangle = triangles;
        if (s > 0) parts[s].belowVertex = parts[s - 1].firstVertex + parts[s - 1].lastLayer;
        vertices += parts[s].vertices;
        triangles += parts[s].triangles;
      }
      if (vertices >= kNone) throw std::length_error("Too many vertices for 32-bit indices");
      sized(mesh.vertices, vertices);
      sized(mesh.triangles, triangles);
      sized(mesh.faceLabels, triangles);
    }
    if (!t.sync()) return;
    pass(written, &mesh);
  });
  if (options.areas)
    for (std::size_t l = 0; l <= n; ++l) result.area[l] = double(sums.sums[l]) / sums.perUnit;
  return result;
}

TriangleMesh extractLabel(const LabelSurfaces& surfaces, unsigned int label) {
  constexpr std::uint32_t kUsed = kNone - 1;
  const TriangleMesh& all = surfaces.mesh;
  const auto bounds = [&](std::size_t t) {
    const auto& pair = all.faceLabels[t];
    return pair[0] == label || pair[1] == label;
  };
  std::vector<std::uint32_t> remap(all.vertices.size(), kNone);
  std::size_t kept = 0;
  for (std::size_t t = 0; t < all.faceLabels.size(); ++t) {
    if (!bounds(t)) continue;
    ++kept;
    for (std::uint32_t v : all.triangles[t]) remap[v] = kUsed;
  }
  TriangleMesh mesh;
  std::uint32_t next = 0;
  for (std::uint32_t& r : remap)
    if (r == kUsed) r = next++;
  mesh.vertices.reserve(next);
  for (std::size_t v = 0; v < remap.size(); ++v)
    if (remap[v] != kNone) mesh.vertices.push_back(all.vertices[v]);
  mesh.triangles.reserve(kept);
  mesh.faceLabels.reserve(kept);
  for (std::size_t t = 0; t < all.faceLabels.size(); ++t) {
    if (!bounds(t)) continue;
    const auto& v = all.triangles[t];
    const auto& pair = all.faceLabels[t];
    if (pair[0] == label) {
      mesh.triangles.push_back({remap[v[0]], remap[v[1]], remap[v[2]]});
      mesh.faceLabels.push_back(pair);
    } else {
      mesh.triangles.push_back({remap[v[0]], remap[v[2]], remap[v[1]]});
      mesh.faceLabels.push_back({pair[1], pair[0]});
    }
  }
  return mesh;
}

}  // namespace velk
