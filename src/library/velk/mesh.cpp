// Mesh checks sort instead of hashing: the directed sides of all triangles as 64-bit
// keys (first index high), so that each side finds its reverse by binary search, and the
// vertex positions as bit patterns, so that equal positions end up next to each other.
#include <velk/mesh.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace velk {
namespace {

using Point = std::array<float, 3>;

// Widens to double before subtracting, so that the difference of two close positions is not
// rounded to float.
std::array<double, 3> difference(const Point& p, const Point& q) {
  return {double(p[0]) - q[0], double(p[1]) - q[1], double(p[2]) - q[2]};
}

std::array<double, 3> cross(const std::array<double, 3>& u, const std::array<double, 3>& w) {
  return {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
}

// The indices are unsigned, so the upper bound suffices. With no vertices every triangle is
// invalid.
bool indicesValid(const std::array<std::uint32_t, 3>& t, std::size_t vertices) {
  return t[0] < vertices && t[1] < vertices && t[2] < vertices;
}

// Makes equal positions compare equal as integers. The resulting order is not the numeric one,
// which does not matter where only equal neighbours are sought.
std::uint32_t positionBits(float value) {
  value += 0.0f;  // -0 becomes +0
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Collects the directed sides of the usable triangles, sorts them and compares each side's count
// with that of its reverse; then sorts the positions to find duplicates. Triangles (0,1,2) and
// (2,1,3) share edge 1-2 in opposite directions, which is no defect, and their other four edges
// count as boundary edges.
MeshDefects meshDefects(const TriangleMesh& mesh) {
  MeshDefects defects;
  const std::size_t n = mesh.vertices.size();
  std::vector<std::uint64_t> sides;
  sides.reserve(3 * mesh.triangles.size());
  for (const auto& t : mesh.triangles) {
    if (!indicesValid(t, n)) {
      ++defects.badIndices;
      continue;
    }
    // Left out of the edge counts: (0,0,1) would add 0→1 and 1→0, which would pass for a properly
    // shared edge.
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) {
      ++defects.degenerateTriangles;
      continue;
    }
    const auto normal = cross(difference(mesh.vertices[t[1]], mesh.vertices[t[0]]),
                              difference(mesh.vertices[t[2]], mesh.vertices[t[0]]));
    // No `continue` here: a flat triangle with three distinct corners still joins its neighbours,
    // and dropping its sides would report holes along them.
    if (normal[0] == 0 && normal[1] == 0 && normal[2] == 0) ++defects.degenerateTriangles;
    // Side 1→2 becomes 0x0000000100000002. The cast must precede the shift, as a 32-bit value
    // cannot be shifted by 32.
    for (int s = 0; s < 3; ++s) sides.push_back(std::uint64_t(t[s]) << 32 | t[(s + 1) % 3]);
  }
  std::sort(sides.begin(), sides.end());
  for (std::size_t i = 0; i < sides.size();) {
    // [i, j) is the run of identical keys, so its length is the number of triangles that run this
    // side in this direction.
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j] == sides[i]) ++j;
    const std::uint64_t a = sides[i] >> 32, b = sides[i] & 0xffffffffu;
    const std::uint64_t reverse = b << 32 | a;
    const auto range = std::equal_range(sides.begin(), sides.end(), reverse);
    const std::size_t forward = j - i, backward = std::size_t(range.second - range.first);
    // Each unordered edge once: from its smaller first index, or from the side present.
    if (a < b || backward == 0) {
      // Each edge falls into at most one class. Triangles (0,1,2) and (0,1,3) both run 0→1:
      // forward is 2, backward 0, and the edge is misoriented. With a third triangle on it, it is
      // non-manifold whatever the directions.
      const std::size_t total = forward + backward;
      if (total == 1)
        ++defects.boundaryEdges;
      else if (total > 2)
        ++defects.nonManifoldEdges;
      else if (forward == 2 || backward == 2)
        ++defects.misorientedEdges;
    }
    i = j;
  }
  // Gives the memory of the sides back before the positions are allocated; clear() alone would
  // keep the capacity.
  sides.clear();
  sides.shrink_to_fit();

  std::vector<std::array<std::uint32_t, 3>> positions(n);
  for (std::size_t v = 0; v < n; ++v) {
    for (int k = 0; k < 3; ++k) positions[v][k] = positionBits(mesh.vertices[v][k]);
  }
  std::sort(positions.begin(), positions.end());
  // Counts every vertex equal to its predecessor, so three vertices at one position add 2.
  for (std::size_t v = 1; v < n; ++v)
    defects.coincidentVertices += positions[v] == positions[v - 1];
  return defects;
}

// Sums a · (b × c), six times the signed volume of the tetrahedron from the origin to each
// triangle; for a closed mesh the parts outside cancel. For the corners (1,0,0), (0,1,0), (0,0,1)
// and the origin, only the face away from the origin contributes, 1, giving 1/6. On an open mesh
// the result depends on where the origin lies.
double meshVolume(const TriangleMesh& mesh) {
  double sum = 0.0;
  const std::size_t n = mesh.vertices.size();
  for (const auto& t : mesh.triangles) {
    if (!indicesValid(t, n)) continue;
    const Point &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &c = mesh.vertices[t[2]];
    const auto bc = cross({b[0], b[1], b[2]}, {c[0], c[1], c[2]});
    sum += a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2];
  }
  return sum / 6.0;
}

// The cross product of two sides is twice the triangle's area: legs of 3 and 4 at a right angle
// give 12, halved to 6 at the end. Winding has no influence, and flat triangles add 0.
double meshArea(const TriangleMesh& mesh) {
  double sum = 0.0;
  const std::size_t n = mesh.vertices.size();
  for (const auto& t : mesh.triangles) {
    if (!indicesValid(t, n)) continue;
    const auto normal = cross(difference(mesh.vertices[t[1]], mesh.vertices[t[0]]),
                              difference(mesh.vertices[t[2]], mesh.vertices[t[0]]));
    sum += std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  }
  return sum / 2.0;
}

MorvaTimeSurface<3, Void>* toMorvaSurface(const TriangleMesh& mesh) {
  // Owned here until release(), so that a failed allocation while copying frees the partly filled
  // surface.
  auto result = std::make_unique<MorvaTimeSurface<3, Void>>();
  MorvaSurface<3, Void>& surface = (*result)[0];
  surface.vertices.reserve(mesh.vertices.size());
  for (const auto& p : mesh.vertices) surface.vertices.emplace_back(p[0], p[1], p[2]);
  surface.normals.reserve(mesh.normals.size());
  for (const auto& p : mesh.normals) surface.normals.emplace_back(p[0], p[1], p[2]);
  surface.polygons.reserve(mesh.triangles.size());
  // Indices are copied unchecked; meshDefects can count the bad ones beforehand.
  for (const auto& t : mesh.triangles) surface.polygons.emplace_back(t[0], t[1], t[2]);
  return result.release();
}

TriangleMesh fromMorvaSurface(const MorvaTimeSurface<3, Void>& surface) {
  TriangleMesh mesh;
  // Looked up with find because the surface is const and operator[] would insert a missing step.
  const auto found = surface.find(0);
  if (found == surface.end()) return mesh;
  const MorvaSurface<3, Void>& step = found->second;
  mesh.vertices.reserve(step.vertices.size());
  for (const auto& p : step.vertices) mesh.vertices.push_back({p[0], p[1], p[2]});
  // Normals in any other number cannot be matched to vertices, so the list stays empty, which
  // stands for a mesh without normals.
  if (step.normals.size() == step.vertices.size()) {
    mesh.normals.reserve(step.normals.size());
    for (const auto& p : step.normals) mesh.normals.push_back({p[0], p[1], p[2]});
  }
  mesh.triangles.reserve(step.polygons.size());
  for (const auto& t : step.polygons) mesh.triangles.push_back({t[0], t[1], t[2]});
  return mesh;
}

}  // namespace velk
