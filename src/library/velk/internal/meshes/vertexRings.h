// The neighbours of every vertex of a triangle mesh, each with the number of triangles
// that share the edge to it, and each vertex's role for the filters of meshFilters.h:
// inner (all edges shared by two triangles), along one curve, or fixed.
#ifndef VELK_INTERNAL_MESHES_VERTEXRINGS_H
#define VELK_INTERNAL_MESHES_VERTEXRINGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <velk/mesh.h>

namespace velk {
namespace internal {

enum class VertexRole : std::uint8_t {
  inner,  // every edge is in exactly two triangles
  curve,  // exactly two edges are not: a point along a rim or a junction curve
  fixed,  // another count of such edges (a curve's end, curves meeting), or no triangle
};

struct VertexRings {
  // Vertex v's distinct neighbours are neighbours[start[v] .. start[v + 1]), in increasing
  // order except that a curve vertex's two curve neighbours come first.
  MeshList<std::size_t> start;
  MeshList<std::uint32_t> neighbours;
  std::vector<VertexRole> role;

  std::size_t degree(std::size_t v) const { return start[v + 1] - start[v]; }
};

// Throws std::invalid_argument("Triangle index beyond the vertices") when a triangle of
// `mesh` names a vertex it does not have.
void checkTriangleIndices(const TriangleMesh& mesh);

// The rings of `mesh`, whose indices must be valid, sorted on up to `threads` threads (velk's
// thread rule, grain kMeshGrain); the same for every thread count. Triangles with a
// repeated index add only the edges between distinct corners. Throws std::bad_alloc.
VertexRings vertexRings(const TriangleMesh& mesh, int threads);

// One area-weighted unit normal a vertex of `triangles` (valid indices into `positions`);
// zero for a vertex of no triangle of nonzero area. Throws std::bad_alloc.
MeshList<std::array<float, 3>> vertexNormals(
    const MeshList<std::array<float, 3>>& positions,
    const MeshList<std::array<std::uint32_t, 3>>& triangles);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_MESHES_VERTEXRINGS_H
