// Helpers shared by the mesh tests and benchmarks: a cube mesh, a plain ordered set/map
// refinement step to compare against, and checks of closedness, winding and sphere radius.
#ifndef VELK_TESTS_MESH_SUPPORT_H
#define VELK_TESTS_MESH_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <velk/mesh.h>

#include <morva/MorvaTimeSurface.h>
#include <morva/MorvaVector.h>
#include <morva/SurfaceGenerator.h>

namespace velk_test {

using Mesh = MorvaTimeSurface<3, Void>;
using Surface = MorvaSurface<3, Void>;
using Point = MorvaVector<float, 3>;
using Edge = MorvaVector<unsigned, 2>;
using Triangle = MorvaVector<unsigned, 3>;

// The cube [0, 2]^3 as 12 outward triangles on 8 shared corners.
inline velk::TriangleMesh cubeMesh() {
  velk::TriangleMesh mesh;
  for (int i = 0; i < 8; ++i)
    mesh.vertices.push_back({float(2 * (i & 1)), float(i & 2), float((i & 4) / 2)});
  // Each face as a quad (a, b, c, d) counter-clockwise from outside.
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    mesh.triangles.push_back({q[0], q[1], q[2]});
    mesh.triangles.push_back({q[0], q[2], q[3]});
  }
  return mesh;
}

// One refinement exactly as written out step by step: an ordered set of edges, an ordered
// map from edge to new vertex, the midpoint pushed onto the sphere (the centre itself when
// the midpoint is the centre).
inline void plainSubdivisionStep(const Mesh* input, Mesh* output, const Point& centre,
                                 float radius) {
  const Surface empty;
  const auto found = input->find(0);
  const Surface& in = found == input->end() ? empty : found->second;
  Surface& out = (*output)[0];
  out.vertices.reserve(2 * in.vertices.size());
  out.polygons.reserve(4 * in.polygons.size());
  out.vertices.resize(in.vertices.size());
  for (std::size_t i = 0; i < in.vertices.size(); ++i) out.vertices[i] = in.vertices[i];

  auto edgeOf = [](unsigned p, unsigned q) { return p < q ? Edge(p, q) : Edge(q, p); };
  std::set<Edge> edges;
  for (const Triangle& t : in.polygons) {
    edges.insert(edgeOf(t[0], t[1]));
    edges.insert(edgeOf(t[1], t[2]));
    edges.insert(edgeOf(t[2], t[0]));
  }
  std::map<Edge, int> newVertex;
  for (const Edge& e : edges) {
    Point m = in.vertices[e[0]];
    m += in.vertices[e[1]];
    m /= 2;
    Point d = m;
    d -= centre;
    const double length = d.norm();
    Point p = centre;
    if (length != 0.0) {
      d *= static_cast<double>(radius) / length;
      d += centre;
      p = d;
    }
    newVertex[e] = static_cast<int>(out.vertices.size());
    out.vertices.push_back(p);
  }
  for (const Triangle& t : in.polygons) {
    const unsigned a = t[0], b = t[1], c = t[2];
    const auto ab = static_cast<unsigned>(newVertex[edgeOf(a, b)]);
    const auto bc = static_cast<unsigned>(newVertex[edgeOf(b, c)]);
    const auto ca = static_cast<unsigned>(newVertex[edgeOf(c, a)]);
    out.polygons.push_back(Triangle(a, ab, ca));
    out.polygons.push_back(Triangle(b, bc, ab));
    out.polygons.push_back(Triangle(c, ca, bc));
    out.polygons.push_back(Triangle(ab, bc, ca));
  }
}

// The icosahedron refined `subdivisions` times with plainSubdivisionStep.
inline std::unique_ptr<Mesh> plainSphere(const Point& centre, float radius, int subdivisions) {
  std::unique_ptr<Mesh> current(morva::SurfaceGenerator::icosahedron(centre, radius));
  for (int i = 0; i < subdivisions; ++i) {
    auto next = std::make_unique<Mesh>();
    plainSubdivisionStep(current.get(), next.get(), centre, radius);
    current = std::move(next);
  }
  return current;
}

// True when both lists hold the same coordinates bit for bit.
inline bool sameBits(const std::vector<Point>& a, const std::vector<Point>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0);
}

// Directed sides (p, q) that do not occur exactly once with their reverse (q, p) also
// occurring exactly once. 0 means closed (every edge in two triangles) and consistently
// wound.
inline std::size_t unpairedSides(const Surface& surface) {
  std::map<std::pair<unsigned, unsigned>, int> count;
  for (const Triangle& t : surface.polygons) {
    for (int s = 0; s < 3; ++s) ++count[{t[s], t[(s + 1) % 3]}];
  }
  std::size_t unpaired = 0;
  for (const auto& [side, n] : count) {
    const auto reverse = count.find({side.second, side.first});
    if (n != 1 || reverse == count.end() || reverse->second != 1) ++unpaired;
  }
  return unpaired;
}

// Triangles whose normal (b - a) x (c - a) does not point away from `centre`.
inline std::size_t inwardTriangles(const Surface& surface, const Point& centre) {
  std::size_t inward = 0;
  for (const Triangle& t : surface.polygons) {
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) p[k][i] = surface.vertices[t[k]][i];
    }
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double w[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                         u[0] * w[1] - u[1] * w[0]};
    double outward = 0.0;
    for (int i = 0; i < 3; ++i) outward += n[i] * ((p[0][i] + p[1][i] + p[2][i]) / 3 - centre[i]);
    if (!(outward > 0.0)) ++inward;
  }
  return inward;
}

// Largest |distance to centre - radius| over vertices `first` onwards.
inline double radiusError(const Surface& surface, const Point& centre, float radius,
                          std::size_t first = 0) {
  double worst = 0.0;
  for (std::size_t v = first; v < surface.vertices.size(); ++v) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double d = static_cast<double>(surface.vertices[v][i]) - centre[i];
      sum += d * d;
    }
    worst = std::max(worst, std::abs(std::sqrt(sum) - radius));
  }
  return worst;
}

}  // namespace velk_test

#endif  // VELK_TESTS_MESH_SUPPORT_H
