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
#include "labelSurfaces.h"

#include <algorithm>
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

#include "internal/threadTeam.h"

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

// Areas are summed in fixed point, so that their sums do not depend on the order of
// the triangles and so on the thread count: one unit is 2^-30 of the squared diagonal
// of a voxel, and no triangle inside a cell is larger than half of that.
struct AreaSums {
  std::vector<std::uint64_t> sums;  // n + 1, added to atomically
  double unit = 0;

  void add(std::uint32_t a, std::uint32_t b, std::uint64_t units) {
    __atomic_fetch_add(&sums[a], units, __ATOMIC_RELAXED);
    __atomic_fetch_add(&sums[b], units, __ATOMIC_RELAXED);
  }
};

// What one slab of layers makes: its own vertices (local ids from `below`), triangles
// whose ids below `below` are those of the plane under the slab, in the order of that
// plane's raster scan.
struct Slab {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::array<std::uint32_t, 2>> labels;
  std::uint32_t below = 0;
  std::size_t lastLayer = 0;  // the first own vertex of the slab's last layer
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
        _t(tables()) {
    for (int i = 0; i < 3; ++i) _half[i] = 0.5 * static_cast<double>(labels.voxelSize()[i]);
  }

  // Layers k0..k1-1 into `slab`.
  void run(std::size_t k0, std::size_t k1, Slab& slab) {
    _slab = &slab;
    _own = 0;
    std::uint32_t next = 0;
    loadSlice(static_cast<long>(k0) - 1, _below);
    scanPlane(_below, _planeBelow, static_cast<long>(k0) - 1, next, false);
    slab.below = _first = next;
    for (std::size_t k = k0; k < k1; ++k) {
      loadSlice(static_cast<long>(k), _above);
      slab.lastLayer = _own;
      std::uint32_t id = ownId();
      scanPlane(_above, _planeAbove, static_cast<long>(k), id, true);
      scanLayer(static_cast<int>(k));
      std::swap(_below, _above);
      std::swap(_planeBelow, _planeAbove);
    }
    flushArea();
  }

 private:
  std::uint32_t ownId() const { return static_cast<std::uint32_t>(_first + _own); }

  // A new vertex at voxel coordinates (doubled) `p`; returns its id.
  std::uint32_t newVertex(const double p[3]) {
    if (_first + _own >= kNone) throw std::length_error("Too many vertices for 32-bit indices");
    _slab->vertices.push_back({static_cast<float>(p[0] * _half[0]),
                               static_cast<float>(p[1] * _half[1]),
                               static_cast<float>(p[2] * _half[2])});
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
      for (std::size_t x = 0; x < _dimX; ++x) {
        row[x + 1] = in[x];
        most = std::max(most, in[x]);
      }
    }
    if (most > _n) throw std::invalid_argument("Label above the label count");
  }

  // Numbers the vertices in the plane of slice z from `id` on, in raster order, and
  // makes them when `make` (in the slab that owns the plane).
  void scanPlane(const std::vector<std::uint32_t>& s, Plane& plane, long z, std::uint32_t& id,
                 bool make) {
    if (z < 0 || z >= static_cast<long>(_dimZ)) return;
    const double dz = 2.0 * static_cast<double>(z);
    for (std::size_t j = 0; j <= _dimY; ++j) {
      const std::uint32_t* row = &s[j * _w];
      const std::uint32_t* up = row + _w;
      for (std::size_t i = 0; i <= _dimX; ++i) {
        const std::uint32_t a = row[i], b = row[i + 1], c = up[i], d = up[i + 1];
        if (a == b && a == c && a == d) continue;
        const std::size_t at = j * _w + i;
        const double x = 2.0 * static_cast<double>(i) - 2, y = 2.0 * static_cast<double>(j) - 2;
        if (a != b) {
          const double p[3] = {x + 1, y, dz};
          plane.xEdge[at] = make ? newVertex(p) : id;
          ++id;
        }
        if (a != c) {
          const double p[3] = {x, y + 1, dz};
          plane.yEdge[at] = make ? newVertex(p) : id;
          ++id;
        }
        if (_t.junction[faceCode(a, b, d, c)]) {
          const double p[3] = {x + 1, y + 1, dz};
          plane.face[at] = make ? newVertex(p) : id;
          ++id;
        }
      }
    }
  }

  void scanLayer(int k) {
    _k = k;
    for (std::size_t y = 0; y <= _dimY; ++y) {
      const std::uint32_t* r0 = &_below[y * _w];
      const std::uint32_t* r1 = r0 + _w;
      const std::uint32_t* r2 = &_above[y * _w];
      const std::uint32_t* r3 = r2 + _w;
      for (std::size_t x = 0; x <= _dimX; ++x) {
        const std::uint32_t a = r0[x];
        if (r0[x + 1] == a && r1[x] == a && r1[x + 1] == a && r2[x] == a && r2[x + 1] == a &&
            r3[x] == a && r3[x + 1] == a)
          continue;
        const std::uint32_t l[8] = {a,     r0[x + 1], r1[x], r1[x + 1],
                                    r2[x], r2[x + 1], r3[x], r3[x + 1]};
        cell(x, y, l);
      }
    }
  }

  // The id of point p of the current cell, made on first use.
  std::uint32_t vertexOf(int p) {
    std::uint32_t& id = _ids[p];
    if (id != kNone) return id;
    const std::size_t x = _x, y = _y;
    if (p < 12) {
      const int axis = p / 4, b0 = p & 1, b1 = (p >> 1) & 1;
      if (axis == 0) return id = (b1 ? _planeAbove : _planeBelow).xEdge[(y + b0) * _w + x];
      if (axis == 1) return id = (b1 ? _planeAbove : _planeBelow).yEdge[y * _w + x + b0];
      return id = interior(_zEdge, (y + b1) * _w + x + b0, p);
    }
    if (p < 18) {
      const int axis = (p - 12) / 2, side = (p - 12) % 2;
      if (axis == 0) return id = interior(_xFace, y * _w + x + side, p);
      if (axis == 1) return id = interior(_yFace, (y + side) * _w + x, p);
      return id = (side ? _planeAbove : _planeBelow).face[y * _w + x];
    }
    return id = newVertex(_pos[p]);
  }

  std::uint32_t interior(Interior& map, std::size_t at, int p) {
    if (map.layer[at] != _k) {
      map.layer[at] = _k;
      map.id[at] = newVertex(_pos[p]);
    }
    return map.id[at];
  }

  // The triangle (p, q, r) of the current cell, its normal pointing from label `from`
  // into label `to`, stored with the larger label first.
  void triangle(int p, int q, int r, std::uint32_t from, std::uint32_t to) {
    if (from < to) {
      std::swap(q, r);
      std::swap(from, to);
    }
    const std::uint32_t a = vertexOf(p), b = vertexOf(q), c = vertexOf(r);
    _slab->triangles.push_back({a, b, c});
    _slab->labels.push_back({from, to});
    if (_areas == nullptr) return;
    double u[3], v[3];
    for (int i = 0; i < 3; ++i) {
      u[i] = (_pos[q][i] - _pos[p][i]) * _half[i];
      v[i] = (_pos[r][i] - _pos[p][i]) * _half[i];
    }
    const double n0 = u[1] * v[2] - u[2] * v[1], n1 = u[2] * v[0] - u[0] * v[2],
                 n2 = u[0] * v[1] - u[1] * v[0];
    const auto units = static_cast<std::uint64_t>(
        std::llround(0.5 * std::sqrt(n0 * n0 + n1 * n1 + n2 * n2) / _areas->unit));
    if (from != _areaFrom || to != _areaTo) {
      flushArea();
      _areaFrom = from;
      _areaTo = to;
    }
    _areaSum += units;
  }

  void flushArea() {
    if (_areas != nullptr && _areaSum != 0) _areas->add(_areaFrom, _areaTo, _areaSum);
    _areaSum = 0;
  }

  void cell(std::size_t x, std::size_t y, const std::uint32_t* l) {
    _x = x;
    _y = y;
    for (int p = 0; p < 20; ++p) {
      _ids[p] = kNone;
      // Voxel coordinates, doubled, of the cell's points.
      _pos[p][0] = 2.0 * static_cast<double>(x) - 2 + _t.point[p][0];
      _pos[p][1] = 2.0 * static_cast<double>(y) - 2 + _t.point[p][1];
      _pos[p][2] = 2.0 * static_cast<double>(_k) - 2 + _t.point[p][2];
    }
    Segment segments[24];
    int count = 0;
    for (int f = 0; f < 6; ++f) {
      const std::uint8_t* c = _t.corners[f];
      const FaceLines& lines = _t.face[f][faceCode(l[c[0]], l[c[1]], l[c[2]], l[c[3]])];
      for (int i = 0; i < lines.count; ++i) segments[count++] = lines.segments[i];
    }
    const std::uint32_t first = l[0];
    std::uint32_t second = first;
    bool many = false;
    for (int i = 1; i < 8; ++i) {
      if (l[i] == first || l[i] == second) continue;
      if (second == first) {
        second = l[i];
      } else {
        many = true;
        break;
      }
    }
    if (many) {
      for (int i = 0; i < count; ++i) {
        const Segment& s = segments[i];
        triangle(kCellCentre, s.q, s.p, l[s.left], l[s.right]);
      }
      return;
    }
    // Two labels: each segment turned to have `first` on its left; the segments then
    // form closed loops, each point the start of one and the end of one.
    int next[12];
    for (int i = 0; i < count; ++i) {
      const Segment& s = segments[i];
      if (l[s.left] == first)
        next[s.p] = s.q;
      else
        next[s.q] = s.p;
    }
    unsigned done = 0;
    for (int i = 0; i < count; ++i) {
      const int start = segments[i].p;
      if (done >> start & 1) continue;
      int loop[12], m = 0;
      for (int p = start; !(done >> p & 1); p = next[p]) {
        done |= 1u << p;
        loop[m++] = p;
      }
      fillLoop(loop, m, first, second);
    }
  }

  // A loop of m points, `inside` on its left seen from outside the cell: a fan from one
  // of its points whose diagonals all cross the cell's inside (so that none lies on a
  // face, where the neighbouring cell could draw it too), or else from a vertex of its
  // own at the loop's centroid.
  void fillLoop(const int* loop, int m, std::uint32_t inside, std::uint32_t outside) {
    for (int apex = 0; apex < m; ++apex) {
      bool inner = true;
      for (int j = 2; j < m - 1 && inner; ++j)
        inner = !_t.sameFace[loop[apex]][loop[(apex + j) % m]];
      if (!inner) continue;
      for (int j = 1; j < m - 1; ++j)
        triangle(loop[apex], loop[(apex + j + 1) % m], loop[(apex + j) % m], inside, outside);
      return;
    }
    _ids[kApex] = kNone;
    for (int i = 0; i < 3; ++i) {
      double sum = 0;
      for (int j = 0; j < m; ++j) sum += _pos[loop[j]][i];
      _pos[kApex][i] = sum / m;
    }
    for (int j = 0; j < m; ++j) triangle(kApex, loop[(j + 1) % m], loop[j], inside, outside);
  }

  const unsigned int* _labels;
  const std::size_t _dimX, _dimY, _dimZ, _w;
  const unsigned int _n;
  AreaSums* const _areas;
  double _half[3];
  std::vector<std::uint32_t> _below, _above;  // padded slices k - 1 and k
  Plane _planeBelow, _planeAbove;
  Interior _zEdge, _xFace, _yFace;
  const Tables& _t;
  Slab* _slab = nullptr;
  std::size_t _first = 0, _own = 0;
  int _k = 0;
  std::size_t _x = 0, _y = 0;
  std::uint32_t _ids[20];
  double _pos[20][3];
  std::uint32_t _areaFrom = 0, _areaTo = 0;
  std::uint64_t _areaSum = 0;
};

constexpr int kSlabsPerThread = 4;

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
    for (int i = 0; i < 3; ++i) diagonal += double(labels.voxelSize()[i]) * labels.voxelSize()[i];
    sums.unit = diagonal > 0 ? std::ldexp(diagonal, -30) : 1.0;
  }
  AreaSums* areas = options.areas ? &sums : nullptr;

  const std::size_t layers = std::size_t(dim[2]) + 1;
  const std::size_t most = threads > 0 ? std::size_t(threads)
                                       : std::min(std::size_t(internal::defaultThreads()),
                                                  std::max<std::size_t>(1, count >> 18));
  const int team = static_cast<int>(std::min(most, layers));
  const std::size_t slabs = team > 1 ? std::min(layers, std::size_t{kSlabsPerThread} * team) : 1;
  std::vector<Slab> parts(slabs);
  std::atomic<int> next{0};
  internal::ThreadTeam::run(team, [&](internal::ThreadTeam& t, int) {
    SlabMesher mesher(labels, n, areas);
    t.share(next, static_cast<int>(slabs), [&](int s) {
      const auto i = static_cast<std::size_t>(s);
      mesher.run(layers * i / slabs, layers * (i + 1) / slabs, parts[i]);
    });
  });

  // Each slab's place in the whole: its first vertex and triangle, and the id of the
  // first vertex of the plane below it.
  std::vector<std::size_t> vertexStart(slabs + 1, 0), triangleStart(slabs + 1, 0),
      belowStart(slabs, 0);
  for (std::size_t s = 0; s < slabs; ++s) {
    vertexStart[s + 1] = vertexStart[s] + parts[s].vertices.size();
    triangleStart[s + 1] = triangleStart[s] + parts[s].labels.size();
    if (s > 0) belowStart[s] = vertexStart[s - 1] + parts[s - 1].lastLayer;
  }
  if (vertexStart[slabs] >= kNone) throw std::length_error("Too many vertices for 32-bit indices");
  TriangleMesh& mesh = result.mesh;
  if (slabs == 1) {
    mesh.vertices = std::move(parts[0].vertices);
    mesh.triangles = std::move(parts[0].triangles);
    mesh.faceLabels = std::move(parts[0].labels);
  } else {
    mesh.vertices.resize(vertexStart[slabs]);
    mesh.triangles.resize(triangleStart[slabs]);
    mesh.faceLabels.resize(triangleStart[slabs]);
    std::atomic<int> copied{0};
    internal::ThreadTeam::run(team, [&](internal::ThreadTeam& t, int) {
      t.share(copied, static_cast<int>(slabs), [&](int slab) {
        const auto s = static_cast<std::size_t>(slab);
        Slab& part = parts[s];
        std::copy(part.vertices.begin(), part.vertices.end(),
                  mesh.vertices.begin() + static_cast<long>(vertexStart[s]));
        std::copy(part.labels.begin(), part.labels.end(),
                  mesh.faceLabels.begin() + static_cast<long>(triangleStart[s]));
        const auto below = static_cast<std::uint32_t>(belowStart[s]);
        const auto own = static_cast<std::uint32_t>(vertexStart[s] - part.below);
        auto out = mesh.triangles.begin() + static_cast<long>(triangleStart[s]);
        for (const auto& triangle : part.triangles) {
          for (int i = 0; i < 3; ++i) {
            const std::uint32_t v = triangle[i];
            (*out)[i] = v < part.below ? below + v : own + v;
          }
          ++out;
        }
        part = Slab();
      });
    });
  }
  if (options.areas)
    for (std::size_t l = 0; l <= n; ++l) result.area[l] = double(sums.sums[l]) * sums.unit;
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
