#include "internal/meshes/edgeCollapse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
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

// The working arrays of one Collapser, made on the calling thread with room for the
// largest mesh it will hold, so that a team member decimates in them without allocating.
struct Workspace {
  std::vector<Point> position;
  std::vector<Triangle> triangles;
  std::vector<std::array<std::uint32_t, 2>> labels, curveEnds;
  std::vector<unsigned char> dead, movable, locked, planes;
  std::vector<std::uint32_t> head, next, changed, mark, count;
  std::vector<Quadric> quadric;
  std::vector<Offer> heap;
  std::vector<std::uint32_t> starU, starV, around, ring, halo;
  // Of a chunk: the vertices not its own, sorted.
  std::vector<std::uint32_t> others;
  // Of a chunk: the global index of each vertex and triangle.
  std::vector<std::uint32_t> vertexIds, triangleIds;

  // Room for n vertices and t triangles.
  void reserve(std::size_t n, std::size_t t, bool labelled) {
    position.reserve(n);
    triangles.reserve(t);
    if (labelled) {
      labels.reserve(t);
      curveEnds.reserve(n);
    }
    for (auto* v : {&dead}) v->reserve(t);
    for (auto* v : {&movable, &locked, &planes}) v->reserve(n);
    for (auto* v : {&head, &changed, &mark, &count}) v->reserve(n);
    next.reserve(3 * t);
    quadric.reserve(n);
    heap.reserve(heapRoom(t));
    for (auto* v : {&starU, &starV}) v->reserve(t + 1);
    for (auto* v : {&around, &ring}) v->reserve(2 * t + 2);
    others.reserve(3 * t);
    vertexIds.reserve(std::max(n, 3 * t));
    triangleIds.reserve(t);
  }
  // Twice the most edges of t triangles: the fresh offers (at most one an edge) leave room
  // for as many stale ones before the heap is swept.
  static std::size_t heapRoom(std::size_t t) { return 6 * t + 16; }
};

// Decimates the mesh in a Workspace: position, triangles, labels (empty without face
// labels), locked and quadric (the start of each vertex's quadric, to which the planes of
// its triangles are added where planes[v]) hold it, for n vertices and t triangles.
// Allocates nothing.
class Collapser {
 public:
  Collapser(Workspace& w, std::size_t n, std::size_t t) : _w(w), _n(n), _t(t) {
    const bool labelled = !w.labels.empty();
    w.dead.assign(t, 0);
    w.head.assign(n, kNone);
    w.next.resize(3 * t);
    w.changed.assign(n, 0);
    w.mark.assign(n, 0);
    w.count.assign(n, 0);
    w.movable.assign(n, 0);
    w.curveEnds.assign(labelled ? n : 0, {kNone, kNone});
    for (std::size_t i = t; i-- > 0;)
      for (int s = 0; s < 3; ++s) {
        const std::uint32_t v = w.triangles[i][s], c = std::uint32_t(3 * i + std::size_t(s));
        w.next[c] = w.head[v];
        w.head[v] = c;
      }
    // Each vertex's quadric adds the planes of its triangles in their order (its list of
    // corners runs in triangle order).
    for (std::size_t v = 0; v < n; ++v) {
      if (w.planes[v])
        for (std::uint32_t c = w.head[v]; c != kNone; c = w.next[c]) {
          Quadric q;
          if (planeOf(c / 3, q))
            for (int k = 0; k < 10; ++k) w.quadric[v][k] += q[k];
        }
      // The role of v: inner when every edge is in two triangles, along a curve when two
      // are not, fixed otherwise (or without triangles).
      ring(std::uint32_t(v));
      int curveEdges = 0;
      std::uint32_t ends[2] = {kNone, kNone};
      bool junction = true;
      for (std::uint32_t u : w.ring)
        if (w.count[u] != 2) {
          if (curveEdges < 2) ends[curveEdges] = u;
          ++curveEdges;
          junction = junction && w.count[u] >= 3;
        }
      if (w.ring.empty() || w.locked[v]) continue;
      if (curveEdges == 0) w.movable[v] = oneDisk(std::uint32_t(v));
      // With face labels, a vertex along a curve whose two curve edges are each in three
      // or more triangles (where three labels meet, not a rim) may merge along the curve.
      if (labelled && curveEdges == 2 && junction) w.curveEnds[v] = {ends[0], ends[1]};
    }
    w.heap.clear();
    for (std::size_t a = 0; a < n; ++a) {
      ring(std::uint32_t(a));
      for (std::uint32_t b : w.ring) {
        Offer o;
        Point to;
        if (b > a && offerOf(std::uint32_t(a), b, o, to)) w.heap.push_back(o);
      }
    }
    _heap.build();
  }

  void run(std::size_t target, double maxError) {
    const double most = maxError * maxError;
    std::size_t alive = _t;
    Workspace& w = _w;
    while (alive > target && !w.heap.empty()) {
      const Offer o = w.heap[0];
      if (o.cost > most) break;
      _heap.pop();
      if (w.changed[o.remove] > o.made || w.changed[o.keep] > o.made) continue;
      Offer same;
      Point to;
      offerOf(o.remove, o.keep, same, to);
      const int removed = collapse(o.remove, o.keep, to);
      if (removed == 0) continue;
      alive -= std::size_t(removed);
      w.around.clear();
      neighbours(o.keep, w.around);
      for (std::uint32_t v : w.around) {
        Offer again;
        if (offerOf(o.keep, v, again, to)) push(again);
      }
    }
  }

  bool removed(std::size_t v) const { return _w.changed[v] == kNone; }

 private:
  // The 4-ary min-heap of offers by cost in _w.heap: a node's children share a cache line
  // and the heap is half as deep as a binary one.
  struct Heap {
    std::vector<Offer>& items;
    void build() {
      for (std::size_t i = items.size() / 4 + 1; i-- > 0;) down(i);
    }
    void push(const Offer& o) {
      std::size_t i = items.size();
      items.push_back(o);
      while (i > 0) {
        const std::size_t parent = (i - 1) / 4;
        if (!(o.cost < items[parent].cost)) break;
        items[i] = items[parent];
        i = parent;
      }
      items[i] = o;
    }
    void pop() {
      items[0] = items.back();
      items.pop_back();
      if (!items.empty()) down(0);
    }
    void down(std::size_t i) {
      const std::size_t n = items.size();
      if (i >= n) return;
      const Offer o = items[i];
      for (;;) {
        const std::size_t first = 4 * i + 1;
        if (first >= n) break;
        std::size_t least = first;
        for (std::size_t c = first + 1; c < std::min(n, first + 4); ++c)
          if (items[c].cost < items[least].cost) least = c;
        if (!(items[least].cost < o.cost)) break;
        items[i] = items[least];
        i = least;
      }
      items[i] = o;
    }
  };

  // Pushes o, first sweeping the stale offers out of a full heap.
  void push(const Offer& o) {
    std::vector<Offer>& items = _w.heap;
    if (items.size() == items.capacity()) {
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const Offer& x) {
                                   return _w.changed[x.remove] > x.made ||
                                          _w.changed[x.keep] > x.made;
                                 }),
                  items.end());
      _heap.build();
    }
    _heap.push(o);
  }

  // The distinct neighbours of v in _w.ring, and in _w.count[u] the triangles of edge v-u.
  void ring(std::uint32_t v) {
    Workspace& w = _w;
    w.ring.clear();
    ++_stamp;
    for (std::uint32_t c = w.head[v]; c != kNone; c = w.next[c])
      for (std::uint32_t u : w.triangles[c / 3]) {
        if (u == v) continue;
        if (w.mark[u] != _stamp) {
          w.mark[u] = _stamp;
          w.count[u] = 0;
          w.ring.push_back(u);
        }
        ++w.count[u];
      }
  }

  // The quadric of the plane of triangle i (unit normal) in q; false for a zero-area one.
  bool planeOf(std::size_t i, Quadric& q) const {
    const Triangle& tri = _w.triangles[i];
    const auto& p = _w.position;
    std::array<double, 3> normal = triangleNormal(p[tri[0]], p[tri[1]], p[tri[2]]);
    const double length = std::sqrt(dot(normal, normal));
    if (length == 0) return false;
    for (double& x : normal) x /= length;
    const Point& a = p[tri[0]];
    q = planeQuadric(normal, -(normal[0] * a[0] + normal[1] * a[1] + normal[2] * a[2]));
    return true;
  }

  // The alive triangles of v, dropping the corners of dead ones from its list.
  void star(std::uint32_t v, std::vector<std::uint32_t>& out) {
    Workspace& w = _w;
    out.clear();
    std::uint32_t* link = &w.head[v];
    while (*link != kNone) {
      const std::uint32_t c = *link;
      if (w.dead[c / 3]) {
        *link = w.next[c];
        continue;
      }
      out.push_back(c / 3);
      link = &w.next[c];
    }
  }

  // The distinct neighbours of v.
  void neighbours(std::uint32_t v, std::vector<std::uint32_t>& out) {
    star(v, _w.starV);
    ++_stamp;
    for (std::uint32_t t : _w.starV)
      for (std::uint32_t u : _w.triangles[t])
        if (u != v && _w.mark[u] != _stamp) {
          _w.mark[u] = _stamp;
          out.push_back(u);
        }
  }

  // Whether the triangles of v (each edge of it in two) form one fan around it, and share
  // their face labels.
  bool oneDisk(std::uint32_t v) {
    std::vector<std::uint32_t>& fan = _w.starU;
    fan.clear();
    for (std::uint32_t c = _w.head[v]; c != kNone; c = _w.next[c]) fan.push_back(c / 3);
    if (fan.size() < 3) return false;
    if (!_w.labels.empty())
      for (std::uint32_t t : fan)
        if (_w.labels[t] != _w.labels[fan[0]]) return false;
    // Walk from the first triangle to the one after it around v, until back.
    std::size_t steps = 0;
    std::uint32_t t = fan[0];
    do {
      const Triangle& tri = _w.triangles[t];
      const int s = tri[0] == v ? 0 : tri[1] == v ? 1 : 2;
      const std::uint32_t ahead = tri[(s + 2) % 3];  // the next triangle holds (v, ahead)
      std::uint32_t found = kNone;
      for (std::uint32_t o : fan) {
        const Triangle& other = _w.triangles[o];
        if (o != t && (other[0] == ahead || other[1] == ahead || other[2] == ahead)) {
          found = o;
          break;
        }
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
    if (!_w.movable[a] && !_w.movable[b] && !alongA && !alongB) return false;
    Quadric q;
    for (int k = 0; k < 10; ++k) q[k] = _w.quadric[a][k] + _w.quadric[b][k];
    if (!_w.movable[a] && !_w.movable[b]) {
      // Along a junction curve: one end merges into the other, which stays.
      const bool intoB =
          alongA && (!alongB || evaluate(q, _w.position[b]) <= evaluate(q, _w.position[a]));
      offer.remove = intoB ? a : b;
      offer.keep = intoB ? b : a;
      to = _w.position[offer.keep];
    } else if (!_w.movable[a] || !_w.movable[b]) {
      offer.remove = _w.movable[a] ? a : b;
      offer.keep = _w.movable[a] ? b : a;
      to = _w.position[offer.keep];
    } else {
      offer.remove = std::max(a, b);
      offer.keep = std::min(a, b);
      to = bestPoint(q, _w.position[a], _w.position[b]);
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
      const Triangle& tri = _w.triangles[t];
      if (tri[0] == other || tri[1] == other || tri[2] == other) continue;
      Point corners[3];
      for (int s = 0; s < 3; ++s) corners[s] = tri[s] == v ? to : _w.position[tri[s]];
      const auto before =
          triangleNormal(_w.position[tri[0]], _w.position[tri[1]], _w.position[tri[2]]);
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
    return !_w.curveEnds.empty() && _w.curveEnds[a][0] != kNone &&
           (_w.curveEnds[a][0] == b || _w.curveEnds[a][1] == b);
  }

  static bool bounds(const std::array<std::uint32_t, 2>& labels, std::uint32_t label) {
    return labels[0] == label || labels[1] == label;
  }

  // Whether the vertices next to both u and v in triangles of `label` lie opposite edge
  // u-v in triangles of `label` (the stars of u and v in _w.starU and _w.starV).
  bool labelLinkHolds(std::uint32_t u, std::uint32_t v, std::uint32_t label) {
    ++_stamp;
    for (std::uint32_t t : _w.starU)
      if (bounds(_w.labels[t], label))
        for (std::uint32_t w : _w.triangles[t]) _w.mark[w] = _stamp;
    const std::uint32_t seen = _stamp;
    ++_stamp;  // marks the opposite vertices of the label's triangles of the edge
    for (std::uint32_t t : _w.starU) {
      const Triangle& tri = _w.triangles[t];
      if (!bounds(_w.labels[t], label) || (tri[0] != v && tri[1] != v && tri[2] != v)) continue;
      for (std::uint32_t w : tri)
        if (w != u && w != v) _w.mark[w] = _stamp;
    }
    for (std::uint32_t t : _w.starV)
      if (bounds(_w.labels[t], label))
        for (std::uint32_t w : _w.triangles[t])
          if (w != u && w != v && _w.mark[w] == seen) return false;
    return true;
  }

  // Merges u into v at `to` unless a check refuses it; the number of triangles removed
  // (0: refused).
  int collapse(std::uint32_t u, std::uint32_t v, const Point& to) {
    star(u, _w.starU);
    star(v, _w.starV);
    if (_w.starU.size() == 3 && _w.starV.size() == 3) return 0;  // a tetrahedron
    // The triangles of the edge (two, or one a sheet along a junction curve) and the
    // vertices opposite it.
    constexpr int kMostSheets = 8;
    std::uint32_t shared[kMostSheets], opposite[kMostSheets];
    int count = 0;
    for (std::uint32_t t : _w.starU) {
      const Triangle& tri = _w.triangles[t];
      if (tri[0] != v && tri[1] != v && tri[2] != v) continue;
      if (count == kMostSheets) return 0;
      shared[count] = t;
      opposite[count++] = tri[0] != u && tri[0] != v   ? tri[0]
                          : tri[1] != u && tri[1] != v ? tri[1]
                                                       : tri[2];
    }
    const bool curve = !_w.movable[u];
    if (curve ? count < 3 : count != 2) return 0;
    const auto isOpposite = [&](std::uint32_t w) {
      for (int i = 0; i < count; ++i)
        if (opposite[i] == w) return true;
      return false;
    };
    // The link condition: no common neighbour besides the opposite vertices, and no two
    // opposite vertices that span a triangle with u and one with v.
    ++_stamp;
    for (std::uint32_t t : _w.starU)
      for (std::uint32_t w : _w.triangles[t]) _w.mark[w] = _stamp;
    for (std::uint32_t t : _w.starV)
      for (std::uint32_t w : _w.triangles[t])
        if (w != u && w != v && _w.mark[w] == _stamp && !isOpposite(w)) return 0;
    if (_w.locked[v]) {
      // Between two locked vertices, an edge only passes from a removed triangle to the
      // one across u's edge, of the same sheet: another piece of the mesh, sharing the
      // locked vertices and unseen here, keeps its edges between them as they were.
      for (std::uint32_t t : _w.starU)
        for (std::uint32_t w : _w.triangles[t])
          if (w != v && _w.locked[w] && !isOpposite(w)) return 0;
    }
    if (curve) {
      // The curve keeps at least its ends apart: no triangle spans u, v and u's other
      // curve neighbour (a loop of three would close into a double edge).
      const std::uint32_t other = _w.curveEnds[u][0] == v ? _w.curveEnds[u][1] : _w.curveEnds[u][0];
      if (isOpposite(other)) return 0;
      for (std::uint32_t t : _w.starU) {
        const Triangle& tri = _w.triangles[t];
        if (tri[0] == v || tri[1] == v || tri[2] == v) continue;
        const std::uint32_t p = tri[0] == u ? tri[1] : tri[0], q = tri[2] == u ? tri[1] : tri[2];
        if (!isOpposite(p) || !isOpposite(q)) continue;
        for (std::uint32_t o : _w.starV) {
          const Triangle& other = _w.triangles[o];
          int found = 0;
          for (std::uint32_t w : other) found += w == p || w == q;
          if (found == 2) return 0;
        }
      }
      // The same within each label's own surface, which must stay closed and keep its
      // topology: its common neighbours of u and v are opposite u-v in its triangles.
      // A label on both sides must have the edge, or the collapse would join two of
      // its vertices that its surface does not join.
      for (std::uint32_t t : _w.starU)
        for (std::uint32_t label : _w.labels[t]) {
          bool atV = false, onEdge = false;
          for (std::uint32_t o : _w.starV) atV = atV || bounds(_w.labels[o], label);
          for (int i = 0; i < count; ++i) onEdge = onEdge || bounds(_w.labels[shared[i]], label);
          if (atV && (!onEdge || !labelLinkHolds(u, v, label))) return 0;
        }
    }
    if (!keepsTriangles(u, v, _w.starU, to)) return 0;
    if (to != _w.position[v] && !keepsTriangles(v, u, _w.starV, to)) return 0;

    for (int i = 0; i < count; ++i) _w.dead[shared[i]] = 1;
    if (curve) {
      // The curve loses u: its ends meet.
      const std::uint32_t other = _w.curveEnds[u][0] == v ? _w.curveEnds[u][1] : _w.curveEnds[u][0];
      for (std::uint32_t end : {v, other})
        for (std::uint32_t& e : _w.curveEnds[end])
          if (e == u) e = end == v ? other : v;
    }
    std::uint32_t last = kNone;
    for (std::uint32_t c = _w.head[u]; c != kNone; c = _w.next[c]) {
      Triangle& tri = _w.triangles[c / 3];
      tri[c % 3] = v;
      last = c;
    }
    if (last != kNone) {
      _w.next[last] = _w.head[v];
      _w.head[v] = _w.head[u];
    }
    _w.head[u] = kNone;
    _w.position[v] = to;
    for (int k = 0; k < 10; ++k) _w.quadric[v][k] += _w.quadric[u][k];
    _w.changed[v] = ++_collapses;
    _w.changed[u] = kNone;
    return count;
  }

  Workspace& _w;
  std::size_t _n, _t;
  Heap _heap{_w.heap};
  std::uint32_t _collapses = 0;
  std::uint32_t _stamp = 0;
};

}  // namespace

namespace {

// Triangles a chunk holds at least (the last one of the mesh at most as many again).
constexpr std::size_t kChunkTriangles = 16384;
// The fewest chunks of a level: fewer would leave most threads idle, and the pass over the
// whole mesh does as well.
constexpr std::size_t kFewestChunks = 4;
// Bits of each coordinate of the grid whose cells, in Morton order, make the chunks.
constexpr int kCellBits = 7;
// The chunks of the first level stop at 1 + kChunkSlack times their share of the target
// count, those of later levels nearer to it (by the square of the levels left), for the
// larger chunks and at last the pass over the whole mesh to choose the last collapses
// among all.
constexpr double kChunkSlack = 1.0;

std::uint32_t spread(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int b = 0; b < kCellBits; ++b) r |= ((x >> b) & 1u) << (3 * b);
  return r;
}

// Writes the surviving vertices and triangles of w (n vertices, t triangles) into `mesh`
// in their order, with the face labels of w.labels; recomputes normals when it had them.
void writeMesh(const Workspace& w, const Collapser& c, std::size_t n, std::size_t t,
               TriangleMesh& mesh) {
  std::vector<std::uint32_t> index(n, kNone);
  std::size_t kept = 0;
  for (std::size_t v = 0; v < n; ++v)
    if (!c.removed(v)) index[v] = std::uint32_t(kept++);
  std::size_t triangles = 0;
  for (std::size_t i = 0; i < t; ++i) triangles += !w.dead[i];
  MeshList<Point> vertices(kept);
  MeshList<Triangle> out(triangles);
  MeshList<std::array<std::uint32_t, 2>> labels(w.labels.empty() ? 0 : triangles);
  for (std::size_t v = 0; v < n; ++v)
    if (index[v] != kNone) vertices[index[v]] = w.position[v];
  for (std::size_t i = 0, j = 0; i < t; ++i) {
    if (w.dead[i]) continue;
    for (int s = 0; s < 3; ++s) out[j][s] = index[w.triangles[i][s]];
    if (!labels.empty()) labels[j] = w.labels[i];
    ++j;
  }
  MeshList<Point> normals;
  if (!mesh.normals.empty()) normals = vertexNormals(vertices, out);
  mesh.vertices.swap(vertices);
  mesh.triangles.swap(out);
  if (!mesh.normals.empty()) mesh.normals.swap(normals);
  if (!mesh.faceLabels.empty()) mesh.faceLabels.swap(labels);
}

// The plane quadric of triangle (a, b, c), false for a zero-area one.
bool trianglePlane(const Point& a, const Point& b, const Point& c, Quadric& q) {
  std::array<double, 3> normal = triangleNormal(a, b, c);
  const double length = std::sqrt(dot(normal, normal));
  if (length == 0) return false;
  for (double& x : normal) x /= length;
  q = planeQuadric(normal, -(normal[0] * a[0] + normal[1] * a[1] + normal[2] * a[2]));
  return true;
}

}  // namespace

void collapseEdges(TriangleMesh& mesh, std::size_t target, double maxError,
                   const std::vector<std::uint8_t>& locked, int threads) {
  if (target == 0 && std::isinf(maxError)) return;
  const std::size_t n = mesh.vertices.size(), t = mesh.triangles.size();
  if (t >= std::size_t(kNone) / 3)
    throw std::length_error("Too many triangles to decimate with 32-bit corners");
  const bool labelled = !mesh.faceLabels.empty();
  const auto isLocked = [&](std::size_t v) { return !locked.empty() && locked[v]; };

  // The chunks: the cells of a grid over the mesh's bounds in Morton order, cut after
  // kChunkTriangles triangles (by their centroids), so that the cut depends on the mesh
  // alone. Vertices of triangles of two chunks are the chunks' border.
  std::vector<std::uint32_t> chunkOf;
  std::size_t chunks = 0;
  if (t >= 2 * kChunkTriangles) {
    Point low = mesh.vertices[mesh.triangles[0][0]], high = low;
    for (const Triangle& tri : mesh.triangles)
      for (std::uint32_t v : tri)
        for (int k = 0; k < 3; ++k) {
          low[k] = std::min(low[k], mesh.vertices[v][k]);
          high[k] = std::max(high[k], mesh.vertices[v][k]);
        }
    chunkOf.resize(t);
    constexpr std::uint32_t cells = 1u << kCellBits;
    const int members = teamSize(threads, t, (t + 65535) / 65536, kMeshGrain * 4);
    const int blocks = int((t + 65535) / 65536);
    shareTasks(members, blocks, [&](int, int block) {
      const std::size_t end = std::min(t, std::size_t(block + 1) * 65536);
      for (std::size_t i = std::size_t(block) * 65536; i < end; ++i) {
        std::uint32_t code = 0;
        for (int k = 0; k < 3; ++k) {
          const double centre =
              (double(mesh.vertices[mesh.triangles[i][0]][k]) +
               mesh.vertices[mesh.triangles[i][1]][k] + mesh.vertices[mesh.triangles[i][2]][k]) /
              3;
          const double extent = double(high[k]) - low[k];
          const double x = extent > 0 ? (centre - low[k]) / extent * cells : 0;
          const std::uint32_t c = std::uint32_t(std::min(double(cells - 1), std::max(0.0, x)));
          code |= spread(c) << k;
        }
        chunkOf[i] = code;
      }
    });
    std::vector<std::uint32_t> chunkOfCell(std::size_t(1) << (3 * kCellBits), 0);
    for (std::uint32_t code : chunkOf) ++chunkOfCell[code];
    std::uint32_t chunk = 0;
    std::size_t held = 0;
    for (std::uint32_t& cell : chunkOfCell) {
      const std::size_t count = cell;
      cell = chunk;
      held += count;
      if (held >= kChunkTriangles) {
        ++chunk;
        held = 0;
      }
    }
    // A last chunk of fewer than half the triangles joins the one before it.
    std::uint32_t count = held > 0 ? chunk + 1 : chunk;
    if (held > 0 && held < kChunkTriangles / 2 && count > 1) --count;
    for (std::uint32_t& cell : chunkOfCell) cell = std::min(cell, count - 1);
    for (std::uint32_t& c : chunkOf) c = chunkOfCell[c];
    chunks = count;
  }

  // The mesh as decimated so far, over its whole indices: `triangles` as the last level
  // left them, `next` as this level makes them.
  MeshList<Point> position(mesh.vertices);
  MeshList<Triangle> triangles(mesh.triangles);
  std::vector<unsigned char> removed(n, 0);
  MeshList<unsigned char> dead(t, 0);
  MeshList<Quadric> quadric;
  // Level l joins 8^l chunks of level 0 into one, while there are kFewestChunks or more;
  // each level decimates to slack times its share of the target, the last (the whole
  // mesh) to it.
  int levels = 0;
  while (chunks > 0 && ((chunks - 1) >> (3 * levels)) + 1 >= kFewestChunks) ++levels;
  // f(begin, end) over blocks of kBlock of [0, count) on a team.
  constexpr std::size_t kBlock = 65536;
  const auto inBlocks = [&](std::size_t count, const auto& f) {
    const std::size_t blocks = (count + kBlock - 1) / kBlock;
    shareTasks(teamSize(threads, count, blocks, kMeshGrain), int(blocks), [&](int, int b) {
      f(std::size_t(b) * kBlock, std::min(count, std::size_t(b + 1) * kBlock));
    });
  };
  if (levels > 0) {
    quadric.resize(n);
    inBlocks(n, [&](std::size_t begin, std::size_t end) {
      std::fill(quadric.begin() + std::ptrdiff_t(begin), quadric.begin() + std::ptrdiff_t(end),
                Quadric{});
    });
  }
  for (int level = 0; level < levels; ++level) {
    const std::size_t count = ((chunks - 1) >> (3 * level)) + 1;
    const auto chunkOfTriangle = [&](std::size_t i) {
      return std::uint32_t(chunkOf[i] >> (3 * level));
    };
    // The alive triangles of each chunk in their order, and all it had, counted block by
    // block of triangles.
    const std::size_t blocks = (t + kBlock - 1) / kBlock;
    std::vector<std::size_t> had(count, 0), chunkStart(count + 1, 0);
    std::vector<std::size_t> all(blocks * count, 0), alive(blocks * count, 0);
    inBlocks(t, [&](std::size_t begin, std::size_t end) {
      const std::size_t row = begin / kBlock * count;
      for (std::size_t i = begin; i < end; ++i) {
        ++all[row + chunkOfTriangle(i)];
        alive[row + chunkOfTriangle(i)] += !dead[i];
      }
    });
    for (std::size_t c = 0; c < count; ++c) {
      std::size_t at = chunkStart[c];
      for (std::size_t b = 0; b < blocks; ++b) {
        had[c] += all[b * count + c];
        const std::size_t here = alive[b * count + c];
        alive[b * count + c] = at;  // where block b's triangles of chunk c start
        at += here;
      }
      chunkStart[c + 1] = at;
    }
    std::vector<std::uint32_t> order(chunkStart[count]);
    inBlocks(t, [&](std::size_t begin, std::size_t end) {
      std::size_t* at = alive.data() + begin / kBlock * count;
      for (std::size_t i = begin; i < end; ++i)
        if (!dead[i]) order[at[chunkOfTriangle(i)]++] = std::uint32_t(i);
    });
    // The chunk of a vertex's triangles (any of them for a border vertex, which has
    // triangles of two chunks or more).
    MeshList<std::uint32_t> owner(n);
    MeshList<unsigned char> border(n);
    {
      std::unique_ptr<std::atomic<std::uint32_t>[]> first(new std::atomic<std::uint32_t>[n]);
      std::unique_ptr<std::atomic<unsigned char>[]> shared(new std::atomic<unsigned char>[n]);
      inBlocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
          first[v].store(kNone, std::memory_order_relaxed);
          shared[v].store(0, std::memory_order_relaxed);
        }
      });
      inBlocks(order.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
          const std::uint32_t c = chunkOfTriangle(order[j]);
          for (std::uint32_t v : triangles[order[j]]) {
            std::uint32_t was = kNone;
            if (!first[v].compare_exchange_strong(was, c, std::memory_order_relaxed) && was != c)
              shared[v].store(1, std::memory_order_relaxed);
          }
        }
      });
      inBlocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
          owner[v] = first[v].load(std::memory_order_relaxed);
          border[v] = shared[v].load(std::memory_order_relaxed);
        }
      });
    }
    // The triangles of each border vertex, in their order: a chunk holds those of its
    // border vertices in other chunks as a halo, locked, so that its checks see each border
    // vertex's whole star (which only it changes around its own vertices).
    MeshList<std::size_t> aroundStart(n + 1);
    std::vector<std::uint32_t> around;
    {
      std::unique_ptr<std::atomic<std::uint32_t>[]> at(new std::atomic<std::uint32_t>[n]);
      inBlocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) at[v].store(0, std::memory_order_relaxed);
      });
      inBlocks(order.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j)
          for (std::uint32_t v : triangles[order[j]])
            if (border[v]) at[v].fetch_add(1, std::memory_order_relaxed);
      });
      aroundStart[0] = 0;
      for (std::size_t v = 0; v < n; ++v) {
        aroundStart[v + 1] = aroundStart[v] + at[v].load(std::memory_order_relaxed);
        at[v].store(0, std::memory_order_relaxed);
      }
      around.resize(aroundStart[n]);
      inBlocks(order.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j)
          for (std::uint32_t v : triangles[order[j]])
            if (border[v])
              around[aroundStart[v] + at[v].fetch_add(1, std::memory_order_relaxed)] = order[j];
      });
      // Each list in triangle order, whichever member filled it.
      inBlocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v)
          std::sort(around.begin() + std::ptrdiff_t(aroundStart[v]),
                    around.begin() + std::ptrdiff_t(aroundStart[v + 1]));
      });
    }
    const int members = teamSize(threads, n, count, kMeshGrain);
    if (level == 0) {
      // A border vertex's quadric has the planes of all its triangles, in their order.
      const int blocks = int((n + 65535) / 65536);
      shareTasks(members, blocks, [&](int, int block) {
        const std::size_t end = std::min(n, std::size_t(block + 1) * 65536);
        for (std::size_t v = std::size_t(block) * 65536; v < end; ++v)
          for (std::size_t k = aroundStart[v]; k < aroundStart[v + 1]; ++k) {
            const Triangle& tri = triangles[around[k]];
            Quadric q;
            if (trianglePlane(position[tri[0]], position[tri[1]], position[tri[2]], q))
              for (int j = 0; j < 10; ++j) quadric[v][j] += q[j];
          }
      });
    }
    // Each chunk's border vertices, where it leaves what it merged into them.
    std::vector<std::size_t> borderStart(count + 1, 0);
    std::vector<std::uint32_t> borderList;
    std::size_t mostTriangles = 0, mostHalo = 0;
    {
      // Each chunk's border corners, then their distinct vertices, chunk by chunk on
      // the team.
      std::vector<std::size_t> corners(count + 1, 0), distinct(count, 0), halos(count, 0);
      shareTasks(members, int(count), [&](int, int c) {
        std::size_t k = 0;
        for (std::size_t j = chunkStart[std::size_t(c)]; j < chunkStart[std::size_t(c) + 1]; ++j)
          for (std::uint32_t v : triangles[order[j]]) k += border[v];
        corners[std::size_t(c) + 1] = k;
      });
      for (std::size_t c = 0; c < count; ++c) corners[c + 1] += corners[c];
      std::vector<std::uint32_t> all(corners[count]);
      shareTasks(members, int(count), [&](int, int c) {
        const auto first = all.begin() + std::ptrdiff_t(corners[std::size_t(c)]);
        auto end = first;
        for (std::size_t j = chunkStart[std::size_t(c)]; j < chunkStart[std::size_t(c) + 1]; ++j)
          for (std::uint32_t v : triangles[order[j]])
            if (border[v]) *end++ = v;
        std::sort(first, end);
        end = std::unique(first, end);
        distinct[std::size_t(c)] = std::size_t(end - first);
        for (auto v = first; v != end; ++v)
          halos[std::size_t(c)] += aroundStart[*v + 1] - aroundStart[*v];
      });
      for (std::size_t c = 0; c < count; ++c) {
        mostTriangles = std::max(mostTriangles, chunkStart[c + 1] - chunkStart[c]);
        mostHalo = std::max(mostHalo, halos[c]);
        borderStart[c + 1] = borderStart[c] + distinct[c];
      }
      borderList.resize(borderStart[count]);
      for (std::size_t c = 0; c < count; ++c)
        std::copy(all.begin() + std::ptrdiff_t(corners[c]),
                  all.begin() + std::ptrdiff_t(corners[c] + distinct[c]),
                  borderList.begin() + std::ptrdiff_t(borderStart[c]));
    }
    std::vector<Quadric> merged(borderList.size());
    const double left = double(levels - level) / levels;
    const double share =
        target == 0 ? 0 : double(target) / double(t) * (1 + kChunkSlack * left * left);
    std::vector<Workspace> spaces(static_cast<std::size_t>(members));
    for (Workspace& w : spaces) {
      w.reserve(3 * (mostTriangles + mostHalo), mostTriangles + mostHalo, labelled);
      w.halo.reserve(mostHalo);
    }
    MeshList<Triangle> next(t);
    MeshList<unsigned char> nextDead(t);
    MeshList<std::uint32_t> slot(n);
    inBlocks(t, [&](std::size_t begin, std::size_t end) {
      std::copy(triangles.begin() + std::ptrdiff_t(begin), triangles.begin() + std::ptrdiff_t(end),
                next.begin() + std::ptrdiff_t(begin));
      std::copy(dead.begin() + std::ptrdiff_t(begin), dead.begin() + std::ptrdiff_t(end),
                nextDead.begin() + std::ptrdiff_t(begin));
    });
    inBlocks(n, [&](std::size_t begin, std::size_t end) {
      std::fill(slot.begin() + std::ptrdiff_t(begin), slot.begin() + std::ptrdiff_t(end), kNone);
    });
    shareTasks(members, int(count), [&](int member, int c) {
      Workspace& w = spaces[std::size_t(member)];
      const std::size_t first = chunkStart[std::size_t(c)], end = chunkStart[std::size_t(c) + 1];
      const std::size_t ct = end - first;
      w.triangleIds.assign(order.begin() + std::ptrdiff_t(first),
                           order.begin() + std::ptrdiff_t(end));
      w.halo.clear();
      for (std::size_t j = borderStart[std::size_t(c)]; j < borderStart[std::size_t(c) + 1]; ++j)
        for (std::size_t k = aroundStart[borderList[j]]; k < aroundStart[borderList[j] + 1]; ++k)
          if (chunkOfTriangle(around[k]) != std::uint32_t(c)) w.halo.push_back(around[k]);
      std::sort(w.halo.begin(), w.halo.end());
      w.halo.erase(std::unique(w.halo.begin(), w.halo.end()), w.halo.end());
      w.triangleIds.insert(w.triangleIds.end(), w.halo.begin(), w.halo.end());
      const std::size_t lt = w.triangleIds.size();
      // The chunk's own vertices first, in the order its triangles name them (indexed
      // through `slot`, which only this chunk writes for them), then the others sorted.
      const auto own = [&](std::uint32_t g) { return !border[g] && owner[g] == std::uint32_t(c); };
      w.vertexIds.clear();
      w.others.clear();
      for (std::uint32_t i : w.triangleIds)
        for (std::uint32_t v : triangles[i])
          if (!own(v))
            w.others.push_back(v);
          else if (slot[v] == kNone) {
            slot[v] = std::uint32_t(w.vertexIds.size());
            w.vertexIds.push_back(v);
          }
      const std::size_t owned = w.vertexIds.size();
      std::sort(w.others.begin(), w.others.end());
      w.others.erase(std::unique(w.others.begin(), w.others.end()), w.others.end());
      w.vertexIds.insert(w.vertexIds.end(), w.others.begin(), w.others.end());
      const std::size_t cn = w.vertexIds.size();
      const auto local = [&](std::uint32_t v) {
        if (own(v)) return slot[v];
        return std::uint32_t(
            owned +
            std::size_t(std::lower_bound(w.others.begin(), w.others.end(), v) - w.others.begin()));
      };
      w.position.resize(cn);
      w.quadric.resize(cn);
      w.locked.resize(cn);
      w.planes.resize(cn);
      for (std::size_t v = 0; v < cn; ++v) {
        // Of the halo's vertices, only the border's are read (the others are locked
        // and no vertex of this chunk is next to them): other chunks move the rest.
        const std::uint32_t g = w.vertexIds[v];
        const bool mine = own(g);
        w.position[v] = mine || border[g] ? position[g] : Point{};
        w.quadric[v] = mine || border[g] ? quadric[g] : Quadric{};
        w.locked[v] = !mine || isLocked(g);
        w.planes[v] = mine && level == 0;
      }
      w.triangles.resize(lt);
      w.labels.resize(labelled ? lt : 0);
      for (std::size_t i = 0; i < lt; ++i) {
        for (int s = 0; s < 3; ++s) w.triangles[i][s] = local(triangles[w.triangleIds[i]][s]);
        if (labelled) w.labels[i] = mesh.faceLabels[w.triangleIds[i]];
      }
      Collapser collapser(w, cn, lt);
      collapser.run(std::size_t(std::ceil(double(had[std::size_t(c)]) * share)) + (lt - ct),
                    maxError);
      for (std::size_t i = 0; i < ct; ++i) {
        const std::uint32_t g = w.triangleIds[i];
        nextDead[g] = w.dead[i];
        for (int s = 0; s < 3; ++s) next[g][s] = w.vertexIds[w.triangles[i][s]];
      }
      for (std::size_t v = 0; v < cn; ++v) {
        const std::uint32_t g = w.vertexIds[v];
        if (!own(g)) continue;
        removed[g] = collapser.removed(v);
        position[g] = w.position[v];
        quadric[g] = w.quadric[v];
      }
      for (std::size_t j = borderStart[std::size_t(c)]; j < borderStart[std::size_t(c) + 1]; ++j) {
        const std::uint32_t g = borderList[j];
        const Quadric& q = w.quadric[local(g)];
        for (int k = 0; k < 10; ++k) merged[j][k] = q[k] - quadric[g][k];
      }
    });
    for (std::size_t j = 0; j < borderList.size(); ++j)
      for (int k = 0; k < 10; ++k) quadric[borderList[j]][k] += merged[j][k];
    triangles.swap(next);
    dead.swap(nextDead);
  }

  // The pass over the whole mesh left, its vertices and triangles in their order.
  std::size_t cn = 0, ct = 0;
  for (std::size_t v = 0; v < n; ++v) cn += !removed[v];
  for (std::size_t i = 0; i < t; ++i) ct += !dead[i];
  Workspace w;
  w.reserve(cn, ct, labelled);
  std::vector<std::uint32_t> index(n, kNone);
  w.position.resize(cn);
  w.quadric.resize(cn);
  w.locked.resize(cn);
  w.planes.resize(cn);
  for (std::size_t v = 0, j = 0; v < n; ++v) {
    if (removed[v]) continue;
    index[v] = std::uint32_t(j);
    w.position[j] = position[v];
    w.quadric[j] = quadric.empty() ? Quadric{} : quadric[v];
    w.locked[j] = isLocked(v);
    w.planes[j] = quadric.empty();
    ++j;
  }
  quadric = MeshList<Quadric>();
  w.triangles.resize(ct);
  w.labels.resize(labelled ? ct : 0);
  for (std::size_t i = 0, j = 0; i < t; ++i) {
    if (dead[i]) continue;
    for (int s = 0; s < 3; ++s) w.triangles[j][s] = index[triangles[i][s]];
    if (labelled) w.labels[j] = mesh.faceLabels[i];
    ++j;
  }
  Collapser collapser(w, cn, ct);
  collapser.run(target, maxError);
  writeMesh(w, collapser, cn, ct, mesh);
}

}  // namespace internal
}  // namespace velk
