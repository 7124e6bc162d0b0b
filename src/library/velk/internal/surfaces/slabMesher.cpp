/*
 * Turns a labelled volume into boundary triangles between differing voxels, one layer of cells at
 * a time, where a cell spans eight neighbouring voxel centres. pass() runs the same walk twice:
 * without a mesh it only totals vertices and triangles, and with one it writes them at the offsets
 * held in the slab, so counting has to come first. Two padded slices and their vertex ids roll
 * upwards through the layers; scanPlane() numbers the points lying in a slice before scanLayer()
 * visits the cells that refer to them. Points between slices are made on first use and shared by
 * neighbouring cells.
 */
#include "internal/surfaces/slabMesher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velk {
namespace internal {

// The helpers of the passes are inline, as they were inside the class: the compiler then
// inlines them into the cell loops (bench/labelSurfaces_bench).
SlabMesher::SlabMesher(const ImageC<unsigned int>& labels, unsigned int n, AreaSums* areas)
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
  // Points are kept in doubled voxel coordinates so that edge midpoints are whole numbers. With a
  // voxel size of 0.5 the factor is 0.25, and doubled coordinate 3, halfway between voxels 1 and
  // 2, lands at 0.75.
  for (int i = 0; i < 3; ++i) _half[i] = 0.5 * static_cast<double>(labels.voxelSize()[i]);
}

void SlabMesher::pass(std::size_t k0, std::size_t k1, Slab& slab, TriangleMesh* mesh) {
  _mesh = mesh;
  _own = _triangles = 0;
  std::uint32_t next = static_cast<std::uint32_t>(slab.belowVertex);
  loadSlice(static_cast<long>(k0) - 1, _below);
  // The slice under the slab belongs to the slab below, which makes its vertices. Here they are
  // only renumbered from belowVertex, in the same order, so that both slabs refer to the same ids.
  if (mesh != nullptr) scanPlane(_below, _planeBelow, static_cast<long>(k0) - 1, next, false);
  _first = slab.firstVertex;
  _firstTriangle = slab.firstTriangle;
  for (std::size_t k = k0; k < k1; ++k) {
    loadSlice(static_cast<long>(k), _above);
    // The vertices in slice k are the first ones of layer k, so after the loop this is the offset,
    // among the slab's own vertices, of its topmost plane. A slab starting at k1 needs that
    // position for its belowVertex.
    slab.lastLayer = _own;
    std::uint32_t id = ownId();
    if (mesh == nullptr)
      _own += countPlane(_above, static_cast<long>(k));
    else
      scanPlane(_above, _planeAbove, static_cast<long>(k), id, true);
    scanLayer(static_cast<int>(k));
    // Slice k becomes the lower slice of the next layer, ids included. The swapped-out plane keeps
    // stale ids, which is harmless because an entry is read only where the labels differ, and
    // there scanPlane() has just rewritten it.
    std::swap(_below, _above);
    std::swap(_planeBelow, _planeAbove);
  }
  // addArea() holds back the sum of the last label pair, so it has to be handed over before the
  // pass ends.
  flushArea();
  if (mesh == nullptr) {
    slab.vertices = _own;
    slab.triangles = _triangles;
  } else if (_own != slab.vertices || _triangles != slab.triangles) {
    // The counts fix where each slab's ids begin, so a difference would make triangles refer to
    // the wrong vertices.
    throw std::logic_error("Label surfaces: the passes disagree");
  }
}

inline std::uint32_t SlabMesher::newVertex(double x, double y, double z) {
  if (_mesh != nullptr)
    _mesh->vertices[_first + _own] = {static_cast<float>(x * _half[0]),
                                      static_cast<float>(y * _half[1]),
                                      static_cast<float>(z * _half[2])};
  return static_cast<std::uint32_t>(_first + _own++);
}

inline void SlabMesher::loadSlice(long z, std::vector<std::uint32_t>& slice) {
  if (z < 0 || z >= static_cast<long>(_dimZ)) {
    std::fill(slice.begin(), slice.end(), 0u);
    return;
  }
  // The border of label 0 closes surfaces at the edge of the volume: a labelled voxel there still
  // has a differing neighbour. Only the first and last padded rows are cleared here; the side
  // columns are cleared row by row below.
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
  // Labels index AreaSums::sums, which has n + 1 entries, so label n itself is allowed.
  if (most > _n) throw std::invalid_argument("Label above the label count n");
}

inline std::size_t SlabMesher::countPlane(const std::vector<std::uint32_t>& s, long z) const {
  if (z < 0 || z >= static_cast<long>(_dimZ)) return 0;
  std::size_t total = 0;
  // Starting at the padded row and stopping one short of the last covers each edge that can
  // differ, since the edges left out join two border zeros.
  for (std::size_t j = 0; j <= _dimY; ++j) {
    const std::uint32_t* row = &s[j * _w];
    const std::uint32_t* up = row + _w;
    for (std::size_t i = 0; i <= _dimX; ++i)
      total += std::size_t(row[i] != row[i + 1]) + std::size_t(row[i] != up[i]) +
               std::size_t(junction(row[i], row[i + 1], up[i + 1], up[i]));
  }
  return total;
}

inline bool SlabMesher::junction(std::uint32_t l0, std::uint32_t l1, std::uint32_t l2,
                                 std::uint32_t l3) {
  const bool e01 = l0 == l1, e12 = l1 == l2, e23 = l2 == l3, e30 = l3 == l0, e02 = l0 == l2,
             e13 = l1 == l3;
  // Equal labels on a diagonal are joined through the centre, which keeps the lines apart. Labels
  // 1, 2, 1, 3 join the 1s and give no junction; in the checkerboard 1, 2, 1, 2 both diagonals
  // match and the larger label, 2, is joined. Labels 1, 1, 2, 3 have no such diagonal and one
  // equal side, so their three lines meet.
  const bool join02 = e02 & !e01 & !e30 & (!e13 | (l0 > l1));
  const bool join13 = e13 & !e01 & !e12 & (!e02 | (l1 > l0));
  return (int(e01) + int(e12) + int(e23) + int(e30) < 2) & !join02 & !join13;
}

inline void SlabMesher::scanPlane(const std::vector<std::uint32_t>& s, Plane& plane, long z,
                                  std::uint32_t& id, bool make) {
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
    // When `make` is set, `id` starts at ownId() and advances in step with newVertex(), so both
    // numberings agree. Changing the order of x edge, y edge and face here would break the match
    // with the plane renumbered by the slab above.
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

inline void SlabMesher::scanLayer(int k) {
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
      // Corner c has its x offset in bit 0, y in bit 1 and z in bit 2; corner 6, for example, is
      // at low x, high y and in the upper slice.
      const std::uint32_t l[8] = {r0[x], r0[x + 1], r1[x], r1[x + 1],
                                  r2[x], r2[x + 1], r3[x], r3[x + 1]};
      writeCell(x, y, l);
    });
  }
}

inline void SlabMesher::position(int p, double* out) const {
  // Padding shifts cell 0 to start at voxel -1, hence the -2 in doubled coordinates. In z the cell
  // lies between slices k - 1 and k.
  const double base[3] = {2.0 * static_cast<double>(_x) - 2, 2.0 * static_cast<double>(_y) - 2,
                          2.0 * static_cast<double>(_k) - 2};
  for (int i = 0; i < 3; ++i) out[i] = base[i] + (p < kApex ? _t.point[p][i] : _apex[p - kApex][i]);
}

inline std::uint32_t SlabMesher::vertexOf(int p) {
  std::uint32_t& id = _ids[p];
  if (id == kNone) id = pointId(p);
  return id;
}

inline std::uint32_t SlabMesher::pointId(int p) {
  const std::size_t x = _x, y = _y;
  if (p < 12) {
    // Points 0 to 11 are edge midpoints, four per axis, with the two low bits choosing the edge.
    // Point 6 gives axis 1, b0 = 0, b1 = 1: the y edge at low x in the upper slice.
    const int axis = p / 4, b0 = p & 1, b1 = (p >> 1) & 1;
    if (axis == 0) return (b1 ? _planeAbove : _planeBelow).xEdge[(y + b0) * _w + x];
    if (axis == 1) return (b1 ? _planeAbove : _planeBelow).yEdge[y * _w + x + b0];
    return interior(_zEdge, (y + b1) * _w + x + b0, p);
  }
  if (p < 18) {
    // Points 12 to 17 are face centres, a low and a high side per axis. Point 15 gives axis 1,
    // side 1: the face at high y, stored under y + 1, where the next row's cell finds it as its
    // low side.
    const int axis = (p - 12) / 2, side = (p - 12) % 2;
    if (axis == 0) return interior(_xFace, y * _w + x + side, p);
    if (axis == 1) return interior(_yFace, (y + side) * _w + x, p);
    return (side ? _planeAbove : _planeBelow).face[y * _w + x];
  }
  // The remaining points belong to this cell alone and are stored in no map, so each call makes
  // another vertex.
  double at[3];
  position(p, at);
  return newVertex(at[0], at[1], at[2]);
}

inline std::uint32_t SlabMesher::interior(Interior& map, std::size_t at, int p) {
  // Comparing the stored layer number with _k makes old entries expire by themselves, so the maps
  // need no clearing between layers.
  if (map.layer[at] != _k) {
    double place[3];
    position(p, place);
    map.layer[at] = _k;
    map.id[at] = newVertex(place[0], place[1], place[2]);
  }
  return map.id[at];
}

inline void SlabMesher::put(int p, int q, int r, std::uint32_t from, std::uint32_t to) {
  const std::size_t t = _firstTriangle + _triangles++;
  // A braced list is evaluated from left to right, so new vertices are numbered in the order p, q,
  // r.
  _mesh->triangles[t] = {vertexOf(p), vertexOf(q), vertexOf(r)};
  _mesh->faceLabels[t] = {from, to};
}

inline void SlabMesher::addArea(std::uint32_t from, std::uint32_t to, std::uint64_t units) {
  // Consecutive triangles often separate the same two labels, so their units are gathered locally
  // and the atomic additions happen only when the pair changes.
  if (from != _areaFrom || to != _areaTo) {
    flushArea();
    _areaFrom = from;
    _areaTo = to;
  }
  _areaSum += units;
}

inline void SlabMesher::flushArea() {
  if (_areas != nullptr && _mesh != nullptr && _areaSum != 0)
    _areas->add(_areaFrom, _areaTo, _areaSum);
  _areaSum = 0;
}

inline std::uint32_t SlabMesher::twoLabels(const std::uint32_t* l, unsigned& same) {
  const std::uint32_t first = l[0];
  std::uint32_t other = first;
  // `other` settles on the first label that differs from l[0]; the second loop then looks for a
  // third one.
  for (int c = 1; c < 8; ++c) other = other == first ? l[c] : other;
  unsigned stray = 0;
  same = 0;
  for (int c = 1; c < 8; ++c) {
    same |= unsigned(l[c] == first) << (c - 1);
    stray |= unsigned(l[c] != first) & unsigned(l[c] != other);
  }
  return stray ? first : other;
}

inline void SlabMesher::writeCell(std::size_t x, std::size_t y, const std::uint32_t* l) {
  if (_mesh == nullptr) return countCell(l);
  _x = x;
  _y = y;
  // Two labels, the common case: the triangles from the table.
  const std::uint32_t first = l[0];
  unsigned same = 0;
  const std::uint32_t other = twoLabels(l, same);
  // twoLabels() returns `first` both for three or more labels and for a uniform cell; only the
  // uniform one has all seven bits of `same` set.
  const bool two = other != first || same == 0x7f;
  if (two) {
    // Bit 7 records which label is larger. Four 5s below four 9s give same = 7 and index 7; with
    // the labels exchanged the index is 135.
    const unsigned index = same | unsigned(first > other) << 7;
    const TwoLabelCases::Case& k = _two.cases[index];
    const std::uint32_t from = std::max(first, other), to = std::min(first, other);
    _apex = k.apex;
    // Each point's id once, in the order the triangles first use them.
    std::uint32_t id[kApex + 4];
    // pointId() has no cache for apexes, so asking once per triangle corner would duplicate them.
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
  // The ids of the previous cell must be forgotten, or vertexOf() would return its points.
  std::fill(_ids, _ids + kApex + 4, kNone);
  double unused[4][3];
  cellTriangles(_t, l, unused, [&](const CellTriangle& tri) {
    put(tri.p, tri.q, tri.r, tri.from, tri.to);
    if (_areas != nullptr)
      addArea(tri.from, tri.to,
              _areas->units(_t.pointD[tri.p], _t.pointD[tri.q], _t.pointD[tri.r]));
  });
}

inline void SlabMesher::countCell(const std::uint32_t* l) {
  const std::uint32_t first = l[0];
  unsigned same = 0;
  const std::uint32_t other = twoLabels(l, same);
  const bool two = other != first || same == 0x7f;
  const auto code = [&](int f) {
    const std::uint8_t* c = _t.corners[f];
    return faceCode(l[c[0]], l[c[1]], l[c[2]], l[c[3]]);
  };
  // The cell's other three z edges are left to neighbours on the low sides; in the first row and
  // column they join border zeros and add nothing.
  _own += l[3] != l[7];
  if (two) {  // no face of two labels has a junction
    const TwoLabelCases::Case& k = _two.cases[same | unsigned(first > other) << 7];
    _triangles += k.count;
    _own += k.apexes;
    return;
  }
  for (int f = 0; f < 6; ++f) _triangles += _t.face[f][code(f)].count;
  // The 1 is the cell's centre, where all its lines are joined.
  _own += 1 + _t.face[1][code(1)].junction + _t.face[3][code(3)].junction;
}

}  // namespace internal
}  // namespace velk
