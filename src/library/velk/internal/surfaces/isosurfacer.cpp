#include "internal/surfaces/isosurfacer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "internal/core/voxelSize.h"
#include "internal/surfaces/cubeCases.h"

namespace velk {
namespace internal {
namespace {

// How far a vertex stays from the ends of its edge, as a fraction of the edge.
constexpr double kMargin = 1.0 / 1024;

// What classify() notes of each row after the plane's flags.
constexpr std::uint8_t kAllOutside = 0, kAllInside = 1, kMixed = 2;

// f(x) for each x < n where p[x] != q[x], skipping eight equal bytes at a time.
template <class F>
void forDifferences(const std::uint8_t* p, const std::uint8_t* q, int n, const F& f) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    std::uint64_t u, v;
    std::memcpy(&u, p + x, 8);
    std::memcpy(&v, q + x, 8);
    if (u == v) continue;
    for (int k = x; k < x + 8; ++k)
      if (p[k] != q[k]) f(k);
  }
  for (; x < n; ++x)
    if (p[x] != q[x]) f(x);
}

// f(x, c) for each cube x < n of a row whose case c is neither empty nor full. Such cubes
// come in runs of one kind (neighbours share four corners), skipped eight at a time.
template <class F>
void forCutCubes(const std::uint8_t* cases, int n, const F& f) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    std::uint64_t w;
    std::memcpy(&w, cases + x, 8);
    if (w == 0 || w == ~std::uint64_t(0)) continue;
    for (int k = x; k < x + 8; ++k)
      if (cases[k] != 0 && cases[k] != 255) f(k, cases[k]);
  }
  for (; x < n; ++x)
    if (cases[x] != 0 && cases[x] != 255) f(x, cases[x]);
}

// The cases of the n cubes between rows a, b (the next row) of one plane and c, d of the
// next plane.
void caseRow(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
             const std::uint8_t* d, std::uint8_t* cases, int n) {
  for (int x = 0; x < n; ++x)
    cases[x] = std::uint8_t(a[x] | a[x + 1] << 1 | b[x] << 2 | b[x + 1] << 3 | c[x] << 4 |
                            c[x + 1] << 5 | d[x] << 6 | d[x + 1] << 7);
}

// After a plane's flags and row states, classify() notes for each row the points [lo, hi)
// that hold all its inside flags (lo = n, hi = 0 when there is none), so that the passes
// over a row look only where an edge can be crossed.
struct Span {
  int lo, hi;
  Span operator|(const Span& o) const { return {std::min(lo, o.lo), std::max(hi, o.hi)}; }
  // The edges along x (and cubes) of a row of n points whose flags all lie in the span.
  Span edges(int n) const { return {std::max(0, lo - 1), std::min(n - 1, hi)}; }
  int size() const { return std::max(0, hi - lo); }
};

std::uint8_t* spanAt(std::uint8_t* inside, int gx, int gy, int y) {
  return inside + std::size_t(gx) * std::size_t(gy) + std::size_t(gy) + 8 * std::size_t(y);
}

Span rowSpan(const std::uint8_t* inside, int gx, int gy, int y) {
  Span s;
  std::memcpy(&s, spanAt(const_cast<std::uint8_t*>(inside), gx, gy, y), sizeof s);
  return s;
}

void setSpan(std::uint8_t* inside, int gx, int gy, int y, Span s) {
  std::memcpy(spanAt(inside, gx, gy, y), &s, sizeof s);
}

// The span of the n flags of a row that holds at least one inside flag.
Span insideSpan(const std::uint8_t* row, int n) {
  int lo = 0, hi = n;
  for (; lo + 8 <= n; lo += 8) {
    std::uint64_t w;
    std::memcpy(&w, row + lo, 8);
    if (w != 0) break;
  }
  while (lo < n && row[lo] == 0) ++lo;
  for (; hi - 8 >= lo; hi -= 8) {
    std::uint64_t w;
    std::memcpy(&w, row + hi - 8, 8);
    if (w != 0) break;
  }
  while (hi > lo && row[hi - 1] == 0) --hi;
  return {lo, hi};
}

std::uint32_t differences(const std::uint8_t* p, const std::uint8_t* q, int n) {
  std::uint32_t count = 0;
  for (int x = 0; x < n; ++x) count += std::uint32_t(p[x] ^ q[x]);
  return count;
}

}  // namespace

template <class T>
Isosurfacer<T>::Isosurfacer(const numeric_array<int, 3>& dim,
                            const numeric_array<float, 3>& voxelSize, double level,
                            const IsosurfaceOptions& options)
    : _dim(dim), _level(level), _normals(options.normals), _closed(options.closed) {
  if (std::isnan(level)) throw std::invalid_argument("Level is NaN");
  for (int a = 0; a < 3; ++a)
    if (dim[a] < 0) throw std::invalid_argument("Negative dimension");
  const bool empty = dim[0] == 0 || dim[1] == 0 || dim[2] == 0;
  if (!empty) checkVoxelSize(voxelSize);
  for (int a = 0; a < 3; ++a) {
    _size[a] = voxelSize[a];
    _inverse[a] = 1.0 / _size[a];
  }
  bool someInside = true;
  if constexpr (std::is_integral<T>::value) {
    if (level > double(std::numeric_limits<T>::max()))
      someInside = false;
    else if (level <= double(std::numeric_limits<T>::lowest()))
      _threshold = std::numeric_limits<T>::lowest();
    else
      _threshold = T(std::ceil(level));
  } else if constexpr (std::is_same<T, float>::value) {
    // The least float >= level: v >= it exactly when v >= level.
    if (level > double(FLT_MAX))
      _threshold = INFINITY;
    else if (level < -double(FLT_MAX))
      _threshold = -FLT_MAX;
    else {
      _threshold = float(level);
      if (double(_threshold) < level) _threshold = std::nextafter(_threshold, INFINITY);
    }
  } else {
    _threshold = level;
  }
  _origin = _closed ? -1 : 0;
  _anything = someInside;
  for (int a = 0; a < 3; ++a) {
    _points[a] = dim[a] == 0 ? 0 : dim[a] + (_closed ? 2 : 0);
    if (_points[a] < 2) _anything = false;
  }
  if (!_anything) return;
  for (int a = 0; a < 3; ++a) {
    const int n = _points[a];
    _coordinate[a].resize(std::size_t(n));
    _above[a].resize(std::size_t(n));
    _below[a].resize(std::size_t(n));
    for (int p = 0; p < n; ++p)
      _coordinate[a][std::size_t(p)] = float(double(p + _origin) * _size[a]);
    for (int p = 0; p + 1 < n; ++p) {
      const float low = _coordinate[a][std::size_t(p)], high = _coordinate[a][std::size_t(p + 1)];
      _above[a][std::size_t(p)] = std::nextafter(low, high);
      _below[a][std::size_t(p)] = std::nextafter(high, low);
      if (!(low < high) || !(_above[a][std::size_t(p)] <= _below[a][std::size_t(p)]) ||
          !std::isfinite(high))
        throw std::invalid_argument(
            "Voxel size too small beside the volume's extent for float positions");
    }
  }
}

template <class T>
int Isosurfacer<T>::voxelSlice(int p) const {
  const int z = p + _origin;
  return z >= 0 && z < _dim[2] ? z : -1;
}

template <class T>
int Isosurfacer<T>::lastSliceRead(int p) const {
  return std::min(_dim[2] - 1, p + _origin + (_normals ? 2 : 1));
}

template <class T>
void Isosurfacer<T>::classify(const T* slice, std::uint8_t* inside) const {
  const int gx = _points[0], gy = _points[1];
  const std::size_t plane = std::size_t(gx) * std::size_t(gy);
  std::uint8_t* states = inside + plane;
  if (slice == nullptr) {
    std::memset(inside, 0, plane + std::size_t(gy));
    for (int y = 0; y < gy; ++y) setSpan(inside, gx, gy, y, {gx, 0});
    return;
  }
  const T threshold = _threshold;
  const int offset = _closed ? 1 : 0;
  for (int y = 0; y < gy; ++y) {
    std::uint8_t* row = inside + std::size_t(y) * std::size_t(gx);
    const int voxelRow = y - offset;
    if (voxelRow < 0 || voxelRow >= _dim[1]) {
      std::memset(row, 0, std::size_t(gx));
      states[y] = kAllOutside;
      setSpan(inside, gx, gy, y, {gx, 0});
      continue;
    }
    const T* voxels = slice + std::size_t(voxelRow) * std::size_t(_dim[0]);
    std::uint8_t* out = row + offset;
    const int n = _dim[0];
    for (int x = 0; x < n; ++x) out[x] = voxels[x] >= threshold;
    // Any and all of the row's flags, eight at a time.
    std::uint64_t any = 0, all = ~std::uint64_t(0);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
      std::uint64_t w;
      std::memcpy(&w, out + x, 8);
      any |= w;
      all &= w;
    }
    const std::uint64_t ones = 0x0101010101010101u;
    bool allInside = n >= 8 ? all == ones : true;
    bool anyInside = any != 0;
    for (; x < n; ++x) {
      allInside = allInside && out[x];
      anyInside = anyInside || out[x];
    }
    if (_closed) {
      row[0] = row[gx - 1] = 0;
      allInside = false;
    }
    states[y] = allInside ? kAllInside : anyInside ? kMixed : kAllOutside;
    setSpan(inside, gx, gy, y,
            allInside   ? Span{0, gx}
            : anyInside ? insideSpan(row, gx)
                        : Span{gx, 0});
  }
}

template <class T>
void Isosurfacer<T>::reclassify(const T* slice, const std::uint8_t* rowNotes,
                                std::uint8_t* inside) const {
  const int gx = _points[0], gy = _points[1];
  std::memcpy(inside + std::size_t(gx) * std::size_t(gy), rowNotes, rowNoteBytes());
  const T threshold = _threshold;
  const int offset = _closed ? 1 : 0;
  for (int y = 0; y < gy; ++y) {
    std::uint8_t* row = inside + std::size_t(y) * std::size_t(gx);
    if (rowNotes[y] != kMixed) {
      std::memset(row, rowNotes[y] == kAllInside ? 1 : 0, std::size_t(gx));
      continue;
    }
    // A mixed row is a row of voxels, and its span leaves out the outside ring.
    const Span span = rowSpan(inside, gx, gy, y);
    const T* voxels = slice + std::size_t(y - offset) * std::size_t(_dim[0]);
    std::memset(row, 0, std::size_t(span.lo));
    for (int x = span.lo; x < span.hi; ++x) row[x] = voxels[x - offset] >= threshold;
    std::memset(row + span.hi, 0, std::size_t(gx - span.hi));
  }
}

template <class T>
void Isosurfacer<T>::countPlane(const std::uint8_t* inside, RowCounts* rows) const {
  const int gx = _points[0], gy = _points[1];
  const std::uint8_t* states = inside + std::size_t(gx) * std::size_t(gy);
  for (int y = 0; y < gy; ++y) {
    const std::uint8_t* a = inside + std::size_t(y) * std::size_t(gx);
    const Span here = rowSpan(inside, gx, gy, y);
    const Span xs = here.edges(gx);
    rows[y].x = states[y] == kMixed ? differences(a + xs.lo, a + xs.lo + 1, xs.size()) : 0;
    const Span ys = y + 1 < gy ? here | rowSpan(inside, gx, gy, y + 1) : Span{gx, 0};
    rows[y].y = y + 1 < gy && (states[y] == kMixed || states[y] != states[y + 1])
                    ? differences(a + ys.lo, a + ys.lo + gx, ys.size())
                    : 0;
  }
}

template <class T>
void Isosurfacer<T>::countBetween(const std::uint8_t* inside, const std::uint8_t* next,
                                  RowCounts* rows, std::uint8_t* cases) const {
  const int gx = _points[0], gy = _points[1];
  const std::size_t plane = std::size_t(gx) * std::size_t(gy);
  const std::uint8_t *states = inside + plane, *nextStates = next + plane;
  const auto& table = cubeCases();
  for (int y = 0; y < gy; ++y) {
    const std::uint8_t* a = inside + std::size_t(y) * std::size_t(gx);
    const std::uint8_t* c = next + std::size_t(y) * std::size_t(gx);
    const bool same = states[y] != kMixed && states[y] == nextStates[y];
    const Span zs = rowSpan(inside, gx, gy, y) | rowSpan(next, gx, gy, y);
    rows[y].z = same ? 0 : differences(a + zs.lo, c + zs.lo, zs.size());
    std::uint32_t triangles = 0;
    if (y + 1 < gy && !(same && states[y + 1] == states[y] && nextStates[y + 1] == states[y])) {
      const Span cubes =
          (zs | rowSpan(inside, gx, gy, y + 1) | rowSpan(next, gx, gy, y + 1)).edges(gx);
      const int o = cubes.lo;
      caseRow(a + o, a + o + gx, c + o, c + o + gx, cases, cubes.size());
      forCutCubes(cases, cubes.size(),
                  [&](int, std::uint8_t k) { triangles += table[k].triangleCount; });
    }
    rows[y].t = triangles;
  }
}

template <class T>
std::array<double, 3> Isosurfacer<T>::gradient(int x, int y, int z,
                                               const VoxelSlices<T>& slice) const {
  const std::size_t dx = std::size_t(_dim[0]);
  const std::size_t i = std::size_t(y) * dx + std::size_t(x);
  const T* s = slice(z);
  if (x > 0 && x + 1 < _dim[0] && y > 0 && y + 1 < _dim[1] && z > 0 && z + 1 < _dim[2]) {
    const T* here = s + i;  // the common case, with no face near: central differences
    return {(double(here[1]) - double(here[-1])) * (0.5 * _inverse[0]),
            (double(here[dx]) - double(here[-std::ptrdiff_t(dx)])) * (0.5 * _inverse[1]),
            (double(slice(z + 1)[i]) - double(slice(z - 1)[i])) * (0.5 * _inverse[2])};
  }
  // Central differences inside, one-sided at the faces, 0 along an axis of one voxel.
  auto along = [&](int at, int n, double inverse, const T* low, const T* here, const T* high) {
    if (at > 0 && at + 1 < n) return (double(*high) - double(*low)) * (0.5 * inverse);
    if (n < 2) return 0.0;
    return (at == 0 ? double(*high) - double(*here) : double(*here) - double(*low)) * inverse;
  };
  const T* here = s + i;
  const T* below = z > 0 ? slice(z - 1) + i : here;
  const T* above = z + 1 < _dim[2] ? slice(z + 1) + i : here;
  return {along(x, _dim[0], _inverse[0], x > 0 ? here - 1 : here, here,
                x + 1 < _dim[0] ? here + 1 : here),
          along(y, _dim[1], _inverse[1], y > 0 ? here - dx : here, here,
                y + 1 < _dim[1] ? here + dx : here),
          along(z, _dim[2], _inverse[2], below, here, above)};
}

template <class T>
template <int axis>
void Isosurfacer<T>::vertex(int x, int y, int z, const VoxelSlices<T>& slice,
                            std::array<float, 3>& position, std::array<float, 3>* normal,
                            LazyGradient& low, LazyGradient& high) const {
  const int at[3] = {x, y, z};
  int v[3], w[3];
  bool lowReal = true, highReal = true;
  for (int a = 0; a < 3; ++a) {
    v[a] = w[a] = at[a] + _origin;
    if (a == axis) ++w[a];
    lowReal = lowReal && v[a] >= 0 && v[a] < _dim[a];
    highReal = highReal && w[a] >= 0 && w[a] < _dim[a];
  }
  auto value = [&](const int* p) {
    return slice(p[2])[std::size_t(p[1]) * std::size_t(_dim[0]) + std::size_t(p[0])];
  };
  double t = 0.5;  // an edge to an outside point around a closed volume
  bool lowInside = lowReal;
  if (lowReal && highReal) {
    const T low = value(v), high = value(w);
    lowInside = inside(low);
    t = (_level - double(low)) / (double(high) - double(low));
  } else if (lowReal) {
    lowInside = inside(value(v));
  }
  if (!(t >= kMargin)) t = kMargin;  // also NaN, from NaN or infinite voxels
  if (!(t <= 1 - kMargin)) t = 1 - kMargin;
  for (int a = 0; a < 3; ++a) position[std::size_t(a)] = _coordinate[a][std::size_t(at[a])];
  const auto p = std::size_t(at[axis]);
  const float along = float((double(at[axis] + _origin) + t) * _size[axis]);
  position[std::size_t(axis)] = std::min(std::max(along, _above[axis][p]), _below[axis][p]);
  if (normal == nullptr) return;
  if (lowReal && highReal) {
    if (!low.known) low = {true, gradient(v[0], v[1], v[2], slice)};
    if (!high.known) high = {true, gradient(w[0], w[1], w[2], slice)};
    const std::array<double, 3>&g0 = low.value, &g1 = high.value;
    double n[3], length = 0;
    for (int a = 0; a < 3; ++a) {
      n[a] = -((1 - t) * g0[std::size_t(a)] + t * g1[std::size_t(a)]);
      length += n[a] * n[a];
    }
    if (length > 0 && std::isfinite(length)) {
      const double inverse = 1 / std::sqrt(length);
      for (int a = 0; a < 3; ++a) (*normal)[std::size_t(a)] = float(n[a] * inverse);
      return;
    }
  }
  *normal = {0, 0, 0};
  (*normal)[std::size_t(axis)] = lowInside ? 1.0f : -1.0f;
}

template <class T>
void Isosurfacer<T>::vertices(int p, const std::uint8_t* inside, const std::uint8_t* next,
                              const RowCounts* rows, std::uint64_t first,
                              const VoxelSlices<T>& slice, std::array<float, 3>* positions,
                              std::array<float, 3>* normals, std::uint64_t base) const {
  const int gx = _points[0], gy = _points[1];
  // The rows' x- and y-edges come first in the plane, row after row, then their z-edges.
  std::uint64_t zIndex = first - base;
  for (int y = 0; y < gy; ++y) zIndex += std::uint64_t(rows[y].x) + rows[y].y;
  std::uint64_t index = first - base;
  // One sweep along each row makes the vertices of the edges leaving each point, so that
  // they share the point's gradient; an x-edge hands its far point's to the next point.
  for (int y = 0; y < gy; ++y) {
    const RowCounts& counts = rows[y];
    const bool alongZ = next != nullptr && counts.z != 0;
    if (counts.x == 0 && counts.y == 0 && !alongZ) continue;
    const std::size_t row = std::size_t(y) * std::size_t(gx);
    const std::uint8_t* a = inside + row;
    // Rows compared with a when they hold no crossed edge: a itself.
    const std::uint8_t* b = counts.y != 0 ? a + gx : a;
    const std::uint8_t* c = alongZ ? next + row : a;
    Span span = rowSpan(inside, gx, gy, y);
    if (counts.y != 0) span = span | rowSpan(inside, gx, gy, y + 1);
    if (alongZ) span = span | rowSpan(next, gx, gy, y);
    const Span sweep = span.edges(gx + 1);  // the x-edges' span, and the last point's
    std::uint64_t xIndex = index, yIndex = index + counts.x;
    index += std::uint64_t(counts.x) + counts.y;
    LazyGradient carried;  // the gradient of point carriedAt
    int carriedAt = -1;
    auto visit = [&](int x) {
      const bool ex = x + 1 < gx && a[x] != a[x + 1], ey = a[x] != b[x], ez = a[x] != c[x];
      if (!(ex || ey || ez)) return;
      LazyGradient low = carriedAt == x ? carried : LazyGradient{};
      auto make = [&](auto axis, std::uint64_t& at, LazyGradient& high) {
        vertex<decltype(axis)::value>(x, y, p, slice, positions[at],
                                      normals != nullptr ? &normals[at] : nullptr, low, high);
        ++at;
      };
      if (ex) {
        carried = LazyGradient{};
        make(std::integral_constant<int, 0>(), xIndex, carried);
        carriedAt = x + 1;
      }
      LazyGradient high;
      if (ey) make(std::integral_constant<int, 1>(), yIndex, high);
      high = LazyGradient{};
      if (ez) make(std::integral_constant<int, 2>(), zIndex, high);
    };
    int x = sweep.lo;
    for (; x + 8 <= sweep.hi; x += 8) {
      // a[x + 8] is within the plane's buffer: the next row's or the row notes' first byte.
      std::uint64_t u, u1, v, w;
      std::memcpy(&u, a + x, 8);
      std::memcpy(&u1, a + x + 1, 8);
      std::memcpy(&v, b + x, 8);
      std::memcpy(&w, c + x, 8);
      if (((u ^ u1) | (u ^ v) | (u ^ w)) == 0) continue;
      for (int k = x; k < x + 8; ++k) visit(k);
    }
    for (; x < sweep.hi; ++x) visit(x);
  }
}

template <class T>
void Isosurfacer<T>::triangles(const std::uint8_t* inside, const std::uint8_t* next,
                               const RowCounts* rows, const RowCounts* nextRows,
                               std::uint64_t firstVertex, std::uint64_t nextFirstVertex,
                               std::uint64_t first, std::array<std::uint32_t, 3>* out,
                               std::uint64_t base, std::uint32_t* scratch,
                               std::uint8_t* cases) const {
  const int gx = _points[0], gy = _points[1];
  const auto& table = cubeCases();
  // The first vertex of each row's x-, y- and z-edges in this plane, and of x- and
  // y-edges in the next.
  std::uint32_t *xs = scratch, *ys = xs + gy, *zs = ys + gy, *nextXs = zs + gy,
                *nextYs = nextXs + gy;
  auto s = std::uint32_t(firstVertex), n = std::uint32_t(nextFirstVertex);
  for (int y = 0; y < gy; ++y) {
    xs[y] = s;
    ys[y] = s + rows[y].x;
    s += rows[y].x + rows[y].y;
    nextXs[y] = n;
    nextYs[y] = n + nextRows[y].x;
    n += nextRows[y].x + nextRows[y].y;
  }
  for (int y = 0; y < gy; ++y) {
    zs[y] = s;
    s += rows[y].z;
  }
  std::array<std::uint32_t, 3>* triangle = out + (first - base);
  for (int y = 0; y + 1 < gy; ++y) {
    if (rows[y].t == 0) continue;
    const std::uint8_t* a = inside + std::size_t(y) * std::size_t(gx);
    const std::uint8_t* c = next + std::size_t(y) * std::size_t(gx);
    const Span cubes = (rowSpan(inside, gx, gy, y) | rowSpan(inside, gx, gy, y + 1) |
                        rowSpan(next, gx, gy, y) | rowSpan(next, gx, gy, y + 1))
                           .edges(gx);
    const int o = cubes.lo;
    caseRow(a + o, a + o + gx, c + o, c + o + gx, cases, cubes.size());
    // Running counters of the eight edge rows the cubes of this row touch.
    std::uint32_t x0 = xs[y], x1 = xs[y + 1], x2 = nextXs[y], x3 = nextXs[y + 1];
    std::uint32_t y0 = ys[y], y1 = nextYs[y], z0 = zs[y], z1 = zs[y + 1];
    forCutCubes(cases, cubes.size(), [&](int, std::uint8_t k) {
      const CubeCase& cube = table[k];
      const unsigned m = cube.crossed;
      const std::uint32_t vertex[12] = {x0, x1,
                                        x2, x3,
                                        y0, y0 + (m >> 4 & 1u),
                                        y1, y1 + (m >> 6 & 1u),
                                        z0, z0 + (m >> 8 & 1u),
                                        z1, z1 + (m >> 10 & 1u)};
      for (int i = 0; i < cube.triangleCount; ++i)
        *triangle++ = {vertex[cube.triangles[i][0]], vertex[cube.triangles[i][1]],
                       vertex[cube.triangles[i][2]]};
      x0 += m & 1u;
      x1 += m >> 1 & 1u;
      x2 += m >> 2 & 1u;
      x3 += m >> 3 & 1u;
      y0 += m >> 4 & 1u;
      y1 += m >> 6 & 1u;
      z0 += m >> 8 & 1u;
      z1 += m >> 10 & 1u;
    });
  }
}

template class Isosurfacer<unsigned char>;
template class Isosurfacer<signed char>;
template class Isosurfacer<unsigned short>;
template class Isosurfacer<short>;
template class Isosurfacer<unsigned int>;
template class Isosurfacer<int>;
template class Isosurfacer<float>;
template class Isosurfacer<double>;

}  // namespace internal
}  // namespace velk
