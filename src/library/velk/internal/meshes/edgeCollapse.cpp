#include "internal/meshes/edgeCollapse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "internal/core/threadTeam.h"
#include "internal/meshes/triangleGeometry.h"
#include "internal/meshes/vertexRings.h"

namespace velk {
namespace internal {

namespace {

using Point = std::array<float, 3>;
using Triangle = std::array<std::uint32_t, 3>;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// The least cosine between a triangle's normals before and after a collapse.
constexpr double kTurn = 0.2;

// The symmetric form p·A·p + 2 b·p + c as a00 a01 a02 b0 a11 a12 b1 a22 b2 c.
using Quadric = std::array<double, 10>;

Quadric planeQuadric(const std::array<double, 3>& n, double d) {
  return {n[0] * n[0], n[0] * n[1], n[0] * n[2], n[0] * d, n[1] * n[1],
          n[1] * n[2], n[1] * d,    n[2] * n[2], n[2] * d, d * d};
}

double evaluate(const Quadric& q, const Point& p) {
  const double x = p[0], y = p[1], z = p[2];
  return q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + 2 * q[3] * x + q[4] * y * y +
         2 * q[5] * y * z + 2 * q[6] * y + q[7] * z * z + 2 * q[8] * z + q[9];
}

double squaredDistance(const Point& a, const Point& b) {
  double s = 0;
  for (int k = 0; k < 3; ++k) s += (double(a[k]) - b[k]) * (double(a[k]) - b[k]);
  return s;
}

// A collapse on offer: `remove` merges into `keep` at `cost`, offered after `made`
// collapses; stale once either vertex changed in a later collapse. 16 bytes, as the heap
// is most of the time.
struct Offer {
  float cost;
  std::uint32_t remove, keep, made;
};

// A min-heap of offers by cost with four children a node, so that a node's children
// share a cache line and the heap is half as deep as a binary one.
class OfferHeap {
 public:
  explicit OfferHeap(std::vector<Offer>&& offers) : _items(std::move(offers)) {
    for (std::size_t i = _items.size() / 4 + 1; i-- > 0;) down(i);
  }
  bool empty() const { return _items.empty(); }
  const Offer& top() const { return _items[0]; }
  void push(const Offer& o) {
    std::size_t i = _items.size();
    _items.push_back(o);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!(o.cost < _items[parent].cost)) break;
      _items[i] = _items[parent];
      i = parent;
    }
    _items[i] = o;
  }
  void pop() {
    _items[0] = _items.back();
    _items.pop_back();
    if (!_items.empty()) down(0);
  }

 private:
  void down(std::size_t i) {
    const std::size_t n = _items.size();
    if (i >= n) return;
    const Offer o = _items[i];
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t least = first;
      for (std::size_t c = first + 1; c < std::min(n, first + 4); ++c)
        if (_items[c].cost < _items[least].cost) least = c;
      if (!(_items[least].cost < o.cost)) break;
      _items[i] = _items[least];
      i = least;
    }
    _items[i] = o;
  }

  std::vector<Offer> _items;
};

class Collapser {
 public:
  Collapser(const TriangleMesh& mesh, const std::vector<std::uint8_t>& locked, int threads)
      : _mesh(mesh), _locked(locked) {
    const std::size_t n = mesh.vertices.size(), t = mesh.triangles.size();
    if (t >= std::size_t(kNone) / 3)
      throw std::length_error("Too many triangles to decimate with 32-bit corners");
    _position.assign(mesh.vertices.begin(), mesh.vertices.end());
    _triangles.assign(mesh.triangles.begin(), mesh.triangles.end());
    _dead.assign(t, 0);
    _head.assign(n, kNone);
    _next.resize(3 * t);
    _quadric.assign(n, Quadric{});
    _changed.assign(n, 0);
    _mark.assign(n, 0);
    _movable.assign(n, 0);
    std::size_t mostCorners = 0;
    {
      std::vector<std::uint32_t> corners(n, 0);
      for (std::size_t i = t; i-- > 0;)
        for (int s = 0; s < 3; ++s) {
          const std::uint32_t v = _triangles[i][s], c = std::uint32_t(3 * i + std::size_t(s));
          _next[c] = _head[v];
          _head[v] = c;
          mostCorners = std::max<std::size_t>(mostCorners, ++corners[v]);
        }
    }
    const VertexRings rings = vertexRings(mesh, threads);
    // Each vertex's quadric sums the planes of its triangles in their order (its list of
    // corners runs in triangle order), and its offers go to the slots of its ring, so
    // that the team's result is the one of one thread.
    std::vector<Offer> offers(rings.neighbours.size());
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const int size = teamSize(threads, n, blocks, kMeshGrain);
    std::vector<std::vector<std::uint32_t>> around(static_cast<std::size_t>(size));
    for (auto& a : around) a.reserve(mostCorners);
    const auto onTeam = [&](const auto& task) {
      std::atomic<int> next{0};
      ThreadTeam::run(size, [&](ThreadTeam& team, int member) {
        team.share(next, int(blocks), [&](int block) {
          const std::size_t end = std::min(n, std::size_t(block + 1) * kBlock);
          for (std::size_t v = std::size_t(block) * kBlock; v < end; ++v) task(v, member);
        });
      });
    };
    onTeam([&](std::size_t v, int member) {
      for (std::uint32_t c = _head[v]; c != kNone; c = _next[c]) {
        const std::optional<Quadric> q = planeOf(c / 3);
        if (q)
          for (int k = 0; k < 10; ++k) _quadric[v][k] += (*q)[k];
      }
      _movable[v] = rings.role[v] == VertexRole::inner && (locked.empty() || !locked[v]) &&
                    oneDisk(std::uint32_t(v), around[std::size_t(member)]);
    });
    // With face labels, a vertex along a curve whose two curve edges are each in three or
    // more triangles (where three labels meet, not a rim) may merge along the curve.
    if (!mesh.faceLabels.empty()) {
      _curveEnds.assign(n, {kNone, kNone});
      for (std::size_t v = 0; v < n; ++v) {
        if (rings.role[v] != VertexRole::curve || (!locked.empty() && locked[v])) continue;
        const std::uint32_t* ends = rings.neighbours.data() + rings.start[v];
        star(std::uint32_t(v), _starU);
        bool junction = true;
        for (int e = 0; e < 2; ++e) {
          int sheets = 0;
          for (std::uint32_t t : _starU)
            for (std::uint32_t w : _triangles[t]) sheets += w == ends[e];
          junction = junction && sheets >= 3;
        }
        if (junction) _curveEnds[v] = {ends[0], ends[1]};
      }
    }
    onTeam([&](std::size_t a, int) {
      for (std::size_t i = rings.start[a]; i < rings.start[a + 1]; ++i) {
        const std::uint32_t b = rings.neighbours[i];
        Point to;
        if (b <= a || !offerOf(std::uint32_t(a), b, offers[i], to)) offers[i].remove = kNone;
      }
    });
    offers.erase(std::remove_if(offers.begin(), offers.end(),
                                [](const Offer& o) { return o.remove == kNone; }),
                 offers.end());
    _heap = OfferHeap(std::move(offers));
  }

  void run(std::size_t target, double maxError) {
    const double most = maxError * maxError;
    std::size_t alive = _triangles.size();
    while (alive > target && !_heap.empty()) {
      const Offer o = _heap.top();
      if (o.cost > most) break;
      _heap.pop();
      if (_changed[o.remove] > o.made || _changed[o.keep] > o.made) continue;
      Offer same;
      Point to;
      offerOf(o.remove, o.keep, same, to);
      const int removed = collapse(o.remove, o.keep, to);
      if (removed == 0) continue;
      alive -= std::size_t(removed);
      _around.clear();
      neighbours(o.keep, _around);
      for (std::uint32_t w : _around) {
        Offer again;
        if (offerOf(o.keep, w, again, to)) _heap.push(again);
      }
    }
  }

  // The decimated mesh, its vertices and triangles in their input order.
  void write(TriangleMesh& mesh) {
    std::vector<std::uint32_t> index(_position.size(), kNone);
    std::size_t kept = 0;
    for (std::size_t v = 0; v < _position.size(); ++v)
      if (!removed(v)) index[v] = std::uint32_t(kept++);
    std::size_t triangles = 0;
    for (std::size_t t = 0; t < _triangles.size(); ++t) triangles += !_dead[t];
    MeshList<Point> vertices(kept);
    MeshList<Triangle> out(triangles);
    MeshList<std::array<std::uint32_t, 2>> labels(mesh.faceLabels.empty() ? 0 : triangles);
    for (std::size_t v = 0; v < _position.size(); ++v)
      if (index[v] != kNone) vertices[index[v]] = _position[v];
    for (std::size_t t = 0, i = 0; t < _triangles.size(); ++t) {
      if (_dead[t]) continue;
      for (int s = 0; s < 3; ++s) out[i][s] = index[_triangles[t][s]];
      if (!labels.empty()) labels[i] = mesh.faceLabels[t];
      ++i;
    }
    MeshList<Point> normals;
    if (!mesh.normals.empty()) normals = vertexNormals(vertices, out);
    mesh.vertices.swap(vertices);
    mesh.triangles.swap(out);
    if (!mesh.normals.empty()) mesh.normals.swap(normals);
    if (!mesh.faceLabels.empty()) mesh.faceLabels.swap(labels);
  }

 private:
  bool removed(std::size_t v) const { return _changed[v] == kNone; }

  // The quadric of the plane of triangle i (unit normal), none for a zero-area one.
  std::optional<Quadric> planeOf(std::size_t i) const {
    const Triangle& tri = _triangles[i];
    std::array<double, 3> normal =
        triangleNormal(_position[tri[0]], _position[tri[1]], _position[tri[2]]);
    const double length = std::sqrt(dot(normal, normal));
    if (length == 0) return std::nullopt;
    for (double& x : normal) x /= length;
    const Point& a = _position[tri[0]];
    return planeQuadric(normal, -(normal[0] * a[0] + normal[1] * a[1] + normal[2] * a[2]));
  }

  // The alive triangles of v, dropping the corners of dead ones from its list.
  void star(std::uint32_t v, std::vector<std::uint32_t>& out) {
    out.clear();
    std::uint32_t* link = &_head[v];
    while (*link != kNone) {
      const std::uint32_t c = *link;
      if (_dead[c / 3]) {
        *link = _next[c];
        continue;
      }
      out.push_back(c / 3);
      link = &_next[c];
    }
  }

  // The distinct neighbours of v.
  void neighbours(std::uint32_t v, std::vector<std::uint32_t>& out) {
    star(v, _starV);
    ++_stamp;
    for (std::uint32_t t : _starV)
      for (std::uint32_t w : _triangles[t])
        if (w != v && _mark[w] != _stamp) {
          _mark[w] = _stamp;
          out.push_back(w);
        }
  }

  // Whether the triangles of v (each edge of it in two) form one fan around it, and share
  // their face labels.
  // `fan` is scratch, with room for the corners of any vertex.
  bool oneDisk(std::uint32_t v, std::vector<std::uint32_t>& fan) const {
    fan.clear();
    for (std::uint32_t c = _head[v]; c != kNone; c = _next[c]) fan.push_back(c / 3);
    if (fan.size() < 3) return false;
    if (!_mesh.faceLabels.empty())
      for (std::uint32_t t : fan)
        if (_mesh.faceLabels[t] != _mesh.faceLabels[fan[0]]) return false;
    // Walk from the first triangle to the one after it around v, until back.
    std::size_t steps = 0;
    std::uint32_t t = fan[0];
    do {
      const Triangle& tri = _triangles[t];
      const int s = tri[0] == v ? 0 : tri[1] == v ? 1 : 2;
      const std::uint32_t ahead = tri[(s + 2) % 3];  // the next triangle holds (v, ahead)
      std::uint32_t found = kNone;
      for (std::uint32_t o : fan)
        if (o != t &&
            (_triangles[o][0] == ahead || _triangles[o][1] == ahead || _triangles[o][2] == ahead)) {
          found = o;
          break;
        }
      if (found == kNone) return false;
      t = found;
      ++steps;
    } while (t != fan[0] && steps <= fan.size());
    return steps == fan.size();
  }

  // The offer of edge (a, b) and the point its ends merge at; false when neither end may
  // move.
  bool offerOf(std::uint32_t a, std::uint32_t b, Offer& offer, Point& to) const {
    const bool alongA = alongCurve(a, b), alongB = alongCurve(b, a);
    if (!_movable[a] && !_movable[b] && !alongA && !alongB) return false;
    Quadric q;
    for (int k = 0; k < 10; ++k) q[k] = _quadric[a][k] + _quadric[b][k];
    if (!_movable[a] && !_movable[b]) {
      // Along a junction curve: one end merges into the other, which stays.
      const bool intoB =
          alongA && (!alongB || evaluate(q, _position[b]) <= evaluate(q, _position[a]));
      offer.remove = intoB ? a : b;
      offer.keep = intoB ? b : a;
      to = _position[offer.keep];
    } else if (!_movable[a] || !_movable[b]) {
      offer.remove = _movable[a] ? a : b;
      offer.keep = _movable[a] ? b : a;
      to = _position[offer.keep];
    } else {
      offer.remove = std::max(a, b);
      offer.keep = std::min(a, b);
      to = bestPoint(q, _position[a], _position[b]);
    }
    offer.cost = float(std::max(0.0, evaluate(q, to)));
    offer.made = _collapses;
    return true;
  }

  // The point of least error of q: the solution of A p = -b when A is well conditioned
  // and the point lies near the edge, otherwise the best of the ends and the midpoint.
  static Point bestPoint(const Quadric& q, const Point& a, const Point& b) {
    const double m00 = q[0], m01 = q[1], m02 = q[2], m11 = q[4], m12 = q[5], m22 = q[7];
    const double c00 = m11 * m22 - m12 * m12, c01 = m02 * m12 - m01 * m22,
                 c02 = m01 * m12 - m02 * m11;
    const double det = m00 * c00 + m01 * c01 + m02 * c02;
    const double trace = m00 + m11 + m22;
    const Point mid = {float((double(a[0]) + b[0]) / 2), float((double(a[1]) + b[1]) / 2),
                       float((double(a[2]) + b[2]) / 2)};
    if (trace > 0 && std::abs(det) > 1e-6 * trace * trace * trace) {
      const double c11 = m00 * m22 - m02 * m02, c12 = m01 * m02 - m00 * m12,
                   c22 = m00 * m11 - m01 * m01;
      const double r0 = -q[3], r1 = -q[6], r2 = -q[8];
      const Point p = {float((c00 * r0 + c01 * r1 + c02 * r2) / det),
                       float((c01 * r0 + c11 * r1 + c12 * r2) / det),
                       float((c02 * r0 + c12 * r1 + c22 * r2) / det)};
      if (squaredDistance(p, mid) <= squaredDistance(a, b)) return p;
    }
    Point best = mid;
    double least = evaluate(q, mid);
    for (const Point* p : {&a, &b}) {
      const double e = evaluate(q, *p);
      if (e < least) {
        least = e;
        best = *p;
      }
    }
    return best;
  }

  // Whether the triangles of `star` that do not hold `other` keep their orientation and
  // area when `v` moves to `to`.
  bool keepsTriangles(std::uint32_t v, std::uint32_t other, const std::vector<std::uint32_t>& star,
                      const Point& to) const {
    for (std::uint32_t t : star) {
      const Triangle& tri = _triangles[t];
      if (tri[0] == other || tri[1] == other || tri[2] == other) continue;
      Point corners[3];
      for (int s = 0; s < 3; ++s) corners[s] = tri[s] == v ? to : _position[tri[s]];
      const auto before = triangleNormal(_position[tri[0]], _position[tri[1]], _position[tri[2]]);
      const auto after = triangleNormal(corners[0], corners[1], corners[2]);
      if (dot(before, after) <= kTurn * std::sqrt(dot(before, before) * dot(after, after)))
        return false;
      double scale = 0;
      for (int s = 0; s < 3; ++s) scale += squaredDistance(corners[s], corners[(s + 1) % 3]);
      if (dot(after, after) <= 1e-10 * scale * scale) return false;
    }
    return true;
  }

  // Whether a is a vertex along a junction curve and b its neighbour on the curve.
  bool alongCurve(std::uint32_t a, std::uint32_t b) const {
    return !_curveEnds.empty() && _curveEnds[a][0] != kNone &&
           (_curveEnds[a][0] == b || _curveEnds[a][1] == b);
  }

  static bool bounds(const std::array<std::uint32_t, 2>& labels, std::uint32_t label) {
    return labels[0] == label || labels[1] == label;
  }

  // Whether the vertices next to both u and v in triangles of `label` lie opposite edge
  // u-v in triangles of `label` (the stars of u and v in _starU and _starV).
  bool labelLinkHolds(std::uint32_t u, std::uint32_t v, std::uint32_t label) {
    ++_stamp;
    for (std::uint32_t t : _starU)
      if (bounds(_mesh.faceLabels[t], label))
        for (std::uint32_t w : _triangles[t]) _mark[w] = _stamp;
    const std::uint32_t seen = _stamp;
    ++_stamp;  // marks the opposite vertices of the label's triangles of the edge
    for (std::uint32_t t : _starU) {
      const Triangle& tri = _triangles[t];
      if (!bounds(_mesh.faceLabels[t], label) || (tri[0] != v && tri[1] != v && tri[2] != v))
        continue;
      for (std::uint32_t w : tri)
        if (w != u && w != v) _mark[w] = _stamp;
    }
    for (std::uint32_t t : _starV)
      if (bounds(_mesh.faceLabels[t], label))
        for (std::uint32_t w : _triangles[t])
          if (w != u && w != v && _mark[w] == seen) return false;
    return true;
  }

  // Merges u into v at `to` unless a check refuses it; the number of triangles removed
  // (0: refused).
  int collapse(std::uint32_t u, std::uint32_t v, const Point& to) {
    star(u, _starU);
    star(v, _starV);
    if (_starU.size() == 3 && _starV.size() == 3) return 0;  // a tetrahedron
    // The triangles of the edge (two, or one a sheet along a junction curve) and the
    // vertices opposite it.
    constexpr int kMostSheets = 8;
    std::uint32_t shared[kMostSheets], opposite[kMostSheets];
    int count = 0;
    for (std::uint32_t t : _starU) {
      const Triangle& tri = _triangles[t];
      if (tri[0] != v && tri[1] != v && tri[2] != v) continue;
      if (count == kMostSheets) return 0;
      shared[count] = t;
      opposite[count++] = tri[0] != u && tri[0] != v   ? tri[0]
                          : tri[1] != u && tri[1] != v ? tri[1]
                                                       : tri[2];
    }
    const bool curve = !_movable[u];
    if (curve ? count < 3 : count != 2) return 0;
    const auto isOpposite = [&](std::uint32_t w) {
      for (int i = 0; i < count; ++i)
        if (opposite[i] == w) return true;
      return false;
    };
    // The link condition: no common neighbour besides the opposite vertices, and no two
    // opposite vertices that span a triangle with u and one with v.
    ++_stamp;
    for (std::uint32_t t : _starU)
      for (std::uint32_t w : _triangles[t]) _mark[w] = _stamp;
    for (std::uint32_t t : _starV)
      for (std::uint32_t w : _triangles[t])
        if (w != u && w != v && _mark[w] == _stamp && !isOpposite(w)) return 0;
    if (!_locked.empty() && _locked[v]) {
      // No new edge between two locked vertices: another piece of the mesh, sharing them,
      // may make the same one.
      ++_stamp;
      for (std::uint32_t t : _starV)
        for (std::uint32_t w : _triangles[t]) _mark[w] = _stamp;
      for (std::uint32_t t : _starU)
        for (std::uint32_t w : _triangles[t])
          if (_locked[w] && _mark[w] != _stamp) return 0;
    }
    if (curve) {
      // The curve keeps at least its ends apart: no triangle spans u, v and u's other
      // curve neighbour (a loop of three would close into a double edge).
      const std::uint32_t other = _curveEnds[u][0] == v ? _curveEnds[u][1] : _curveEnds[u][0];
      if (isOpposite(other)) return 0;
      for (std::uint32_t t : _starU) {
        const Triangle& tri = _triangles[t];
        if (tri[0] == v || tri[1] == v || tri[2] == v) continue;
        const std::uint32_t p = tri[0] == u ? tri[1] : tri[0], q = tri[2] == u ? tri[1] : tri[2];
        if (!isOpposite(p) || !isOpposite(q)) continue;
        for (std::uint32_t o : _starV) {
          const Triangle& other = _triangles[o];
          int found = 0;
          for (std::uint32_t w : other) found += w == p || w == q;
          if (found == 2) return 0;
        }
      }
      // The same within each label's own surface, which must stay closed and keep its
      // topology: its common neighbours of u and v are opposite u-v in its triangles.
      // A label on both sides must have the edge, or the collapse would join two of
      // its vertices that its surface does not join.
      for (std::uint32_t t : _starU)
        for (std::uint32_t label : _mesh.faceLabels[t]) {
          bool atV = false, onEdge = false;
          for (std::uint32_t o : _starV) atV = atV || bounds(_mesh.faceLabels[o], label);
          for (int i = 0; i < count; ++i)
            onEdge = onEdge || bounds(_mesh.faceLabels[shared[i]], label);
          if (atV && (!onEdge || !labelLinkHolds(u, v, label))) return 0;
        }
    }
    if (!keepsTriangles(u, v, _starU, to)) return 0;
    if (to != _position[v] && !keepsTriangles(v, u, _starV, to)) return 0;

    for (int i = 0; i < count; ++i) _dead[shared[i]] = 1;
    if (curve) {
      // The curve loses u: its ends meet.
      const std::uint32_t other = _curveEnds[u][0] == v ? _curveEnds[u][1] : _curveEnds[u][0];
      for (std::uint32_t end : {v, other})
        for (std::uint32_t& e : _curveEnds[end])
          if (e == u) e = end == v ? other : v;
    }
    std::uint32_t last = kNone;
    for (std::uint32_t c = _head[u]; c != kNone; c = _next[c]) {
      Triangle& tri = _triangles[c / 3];
      tri[c % 3] = v;
      last = c;
    }
    if (last != kNone) {
      _next[last] = _head[v];
      _head[v] = _head[u];
    }
    _head[u] = kNone;
    _position[v] = to;
    for (int k = 0; k < 10; ++k) _quadric[v][k] += _quadric[u][k];
    _changed[v] = ++_collapses;
    _changed[u] = kNone;
    return count;
  }

  const TriangleMesh& _mesh;
  const std::vector<std::uint8_t>& _locked;  // empty or one entry a vertex
  std::vector<Point> _position;
  std::vector<Triangle> _triangles;
  std::vector<unsigned char> _dead, _movable;
  // With face labels: the two curve neighbours of each vertex along a junction curve,
  // (kNone, kNone) for other vertices.
  std::vector<std::array<std::uint32_t, 2>> _curveEnds;
  // The collapse that last changed each vertex (kNone: removed it), and their count.
  std::vector<std::uint32_t> _head, _next, _changed, _mark;
  std::uint32_t _collapses = 0;
  std::vector<Quadric> _quadric;
  std::uint32_t _stamp = 0;
  OfferHeap _heap{std::vector<Offer>()};
  std::vector<std::uint32_t> _starU, _starV, _around;
};

}  // namespace

void collapseEdges(TriangleMesh& mesh, std::size_t target, double maxError,
                   const std::vector<std::uint8_t>& locked, int threads) {
  if (target == 0 && std::isinf(maxError)) return;
  Collapser collapser(mesh, locked, threads);
  collapser.run(target, maxError);
  collapser.write(mesh);
}

}  // namespace internal
}  // namespace velk
