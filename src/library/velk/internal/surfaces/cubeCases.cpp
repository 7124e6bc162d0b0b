// Each case's surface is built from its faces. On each face of the cube the crossed
// edges are joined in pairs by segments: one segment when two edges are crossed; on a
// face whose inside corners are diagonal (four crossed edges) each inside corner is cut
// off by its own segment, so that inside corners that touch only along a diagonal are
// never joined. A face's segments depend on its four corners only, so the two cubes
// that share a face make the same segments there. Each segment is directed so that the
// face's inside lies to its right seen from outside the cube; the segments then chain
// into closed loops on the cube's surface, which never share a vertex, and each loop is
// filled with triangles whose inner edges never join two vertices of the same face (such
// an edge would lie in that face, where the neighbouring cube could use it too). Among
// those fillings the one of the shortest inner edges (vertices at edge midpoints) is
// taken. Every triangle then has a corner off the plane of each face its other corners
// share, so none is degenerate while vertices stay strictly inside their edges.
#include "internal/surfaces/cubeCases.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velk {
namespace internal {
namespace {

using Vec = std::array<double, 3>;

Vec cornerPosition(int c) {
  return {double(c & 1), double(c >> 1 & 1), double(c >> 2 & 1)};
}

Vec edgeMidpoint(int e) {
  Vec p = cornerPosition(edgeLowCorner(e));
  p[std::size_t(edgeAxis(e))] = 0.5;
  return p;
}

// Whether edge e lies in the face perpendicular to `axis` at coordinate `side`.
bool onFace(int e, int axis, int side) {
  return edgeAxis(e) != axis && (edgeLowCorner(e) >> axis & 1) == side;
}

bool shareFace(int e, int f) {
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side)
      if (onFace(e, axis, side) && onFace(f, axis, side)) return true;
  return false;
}

int edgeBetween(int c, int d) {
  for (int e = 0; e < 12; ++e) {
    const int low = edgeLowCorner(e), high = low | 1 << edgeAxis(e);
    if ((low == c && high == d) || (low == d && high == c)) return e;
  }
  throw std::logic_error("corners not adjacent");
}

double distance(const Vec& p, const Vec& q) {
  return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                   (p[2] - q[2]) * (p[2] - q[2]));
}

// Directs the segment between edges e and f of the face (axis, side) so that `inward`
// (a direction in the face towards its inside) lies to the right; next[from] = to.
void addSegment(int e, int f, int axis, int side, const Vec& inward, int next[12]) {
  const Vec p = edgeMidpoint(e), q = edgeMidpoint(f);
  const Vec d = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
  Vec n = {0, 0, 0};
  n[std::size_t(axis)] = side ? 1.0 : -1.0;
  const Vec left = {n[1] * d[2] - n[2] * d[1], n[2] * d[0] - n[0] * d[2],
                    n[0] * d[1] - n[1] * d[0]};
  const double dot = left[0] * inward[0] + left[1] * inward[1] + left[2] * inward[2];
  if (dot < 0)
    next[e] = f;
  else
    next[f] = e;
}

void faceSegments(int inside, int axis, int side, int next[12]) {
  const int o1 = axis == 0 ? 1 : 0, o2 = axis == 2 ? 1 : 2;
  int corner[4];
  const int order[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) corner[i] = side << axis | order[i][0] << o1 | order[i][1] << o2;
  auto in = [&](int i) { return (inside >> corner[(i + 4) % 4] & 1) != 0; };
  int crossed[4], count = 0;
  for (int i = 0; i < 4; ++i)
    if (in(i) != in(i + 1)) crossed[count++] = edgeBetween(corner[i], corner[(i + 1) % 4]);
  if (count == 2) {
    const Vec m = edgeMidpoint(crossed[0]), m2 = edgeMidpoint(crossed[1]);
    const Vec mid = {(m[0] + m2[0]) / 2, (m[1] + m2[1]) / 2, (m[2] + m2[2]) / 2};
    Vec inward = {0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      const Vec c = cornerPosition(corner[i]);
      for (int k = 0; k < 3; ++k) inward[std::size_t(k)] += (in(i) ? 1 : -1) * (c[k] - mid[k]);
    }
    addSegment(crossed[0], crossed[1], axis, side, inward, next);
  } else if (count == 4) {
    for (int i = 0; i < 4; ++i) {
      if (!in(i)) continue;
      const int e = edgeBetween(corner[(i + 3) % 4], corner[i]);
      const int f = edgeBetween(corner[i], corner[(i + 1) % 4]);
      const Vec p = edgeMidpoint(e), q = edgeMidpoint(f), c = cornerPosition(corner[i]);
      const Vec inward = {c[0] - (p[0] + q[0]) / 2, c[1] - (p[1] + q[1]) / 2,
                          c[2] - (p[2] + q[2]) / 2};
      addSegment(e, f, axis, side, inward, next);
    }
  }
}

// Fills the loop with triangles (corners in loop order keep its direction); false when
// no filling avoids inner edges between vertices of one face.
bool fillLoop(const std::vector<int>& loop, CubeCase& out) {
  const int n = int(loop.size());
  const double infinite = std::numeric_limits<double>::infinity();
  auto allowed = [&](int i, int j) {
    return j == i + 1 || (i == 0 && j == n - 1) ||
           !shareFace(loop[std::size_t(i)], loop[std::size_t(j)]);
  };
  auto weight = [&](int i, int j) {
    if (j == i + 1 || (i == 0 && j == n - 1)) return 0.0;
    return distance(edgeMidpoint(loop[std::size_t(i)]), edgeMidpoint(loop[std::size_t(j)]));
  };
  std::vector<double> cost(std::size_t(n * n), infinite);
  std::vector<int> split(std::size_t(n * n), -1);
  for (int i = 0; i + 1 < n; ++i) cost[std::size_t(i * n + i + 1)] = 0.0;
  for (int length = 2; length < n; ++length) {
    for (int i = 0; i + length < n; ++i) {
      const int j = i + length;
      if (!allowed(i, j)) continue;
      for (int k = i + 1; k < j; ++k) {
        const double c = cost[std::size_t(i * n + k)] + cost[std::size_t(k * n + j)] +
                         weight(i, k) + weight(k, j);
        if (c < cost[std::size_t(i * n + j)]) {
          cost[std::size_t(i * n + j)] = c;
          split[std::size_t(i * n + j)] = k;
        }
      }
    }
  }
  if (cost[std::size_t(n - 1)] == infinite) return false;
  std::vector<std::pair<int, int>> pending = {{0, n - 1}};
  while (!pending.empty()) {
    const auto [i, j] = pending.back();
    pending.pop_back();
    if (j - i < 2) continue;
    const int k = split[std::size_t(i * n + j)];
    auto& t = out.triangles[out.triangleCount++];
    t[0] = std::uint8_t(loop[std::size_t(i)]);
    t[1] = std::uint8_t(loop[std::size_t(k)]);
    t[2] = std::uint8_t(loop[std::size_t(j)]);
    pending.push_back({k, j});
    pending.push_back({i, k});
  }
  return true;
}

std::array<CubeCase, 256> makeCases() {
  std::array<CubeCase, 256> cases;
  for (int inside = 0; inside < 256; ++inside) {
    CubeCase& out = cases[std::size_t(inside)];
    int next[12];
    for (int& e : next) e = -1;
    for (int e = 0; e < 12; ++e) {
      const int low = edgeLowCorner(e), high = low | 1 << edgeAxis(e);
      if ((inside >> low & 1) != (inside >> high & 1)) out.crossed |= std::uint16_t(1 << e);
    }
    for (int axis = 0; axis < 3; ++axis)
      for (int side = 0; side < 2; ++side) faceSegments(inside, axis, side, next);
    bool visited[12] = {};
    for (int e = 0; e < 12; ++e) {
      if (!(out.crossed >> e & 1) || visited[e]) continue;
      std::vector<int> loop;
      for (int f = e; !visited[f]; f = next[f]) {
        if (next[f] < 0) throw std::logic_error("open loop in a cube case");
        visited[f] = true;
        loop.push_back(f);
      }
      if (!fillLoop(loop, out)) throw std::logic_error("cube case loop cannot be filled");
    }
  }
  return cases;
}

}  // namespace

const std::array<CubeCase, 256>& cubeCases() {
  static const std::array<CubeCase, 256> cases = makeCases();
  return cases;
}

}  // namespace internal
}  // namespace velk
