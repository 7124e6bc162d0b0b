#include "internal/meshes/vertexRings.h"

#include <algorithm>
#include <stdexcept>

namespace velk {
namespace internal {

void checkTriangleIndices(const TriangleMesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  for (const auto& t : mesh.triangles)
    if (t[0] >= n || t[1] >= n || t[2] >= n)
      throw std::invalid_argument("Triangle index beyond the vertices");
}

VertexRings vertexRings(const TriangleMesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  VertexRings rings;
  // Each triangle lists its other two corners at each corner; a neighbour appears in a
  // vertex's list once for every triangle of their edge.
  std::vector<std::size_t> fill(n + 1, 0);
  for (const auto& t : mesh.triangles)
    for (int s = 0; s < 3; ++s) fill[t[s] + 1] += 2;
  for (std::size_t v = 0; v < n; ++v) fill[v + 1] += fill[v];
  std::vector<std::uint32_t> listed(fill[n]);
  rings.start.assign(fill.begin(), fill.end());
  for (const auto& t : mesh.triangles)
    for (int s = 0; s < 3; ++s) {
      const std::uint32_t v = t[s], p = t[(s + 1) % 3], q = t[(s + 2) % 3];
      listed[fill[v]++] = p;
      listed[fill[v]++] = q;
    }
  std::vector<std::size_t>().swap(fill);

  // Sorted, each run of one neighbour becomes one entry; its length is the edge's
  // triangle count. Entries are written in place, never ahead of the reading.
  rings.role.resize(n);
  std::size_t out = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t begin = rings.start[v], end = rings.start[v + 1];
    std::sort(listed.begin() + std::ptrdiff_t(begin), listed.begin() + std::ptrdiff_t(end));
    rings.start[v] = out;
    const std::size_t first = out;
    std::size_t curves = 0;
    for (std::size_t i = begin; i < end;) {
      std::size_t j = i;
      while (j < end && listed[j] == listed[i]) ++j;
      if (listed[i] != v) {
        const std::uint32_t u = listed[i];
        listed[out] = u;
        if (j - i != 2) {
          // Curve neighbours go to the front of the ring.
          std::copy_backward(listed.begin() + std::ptrdiff_t(first + curves),
                             listed.begin() + std::ptrdiff_t(out),
                             listed.begin() + std::ptrdiff_t(out + 1));
          listed[first + curves] = u;
          ++curves;
        }
        ++out;
      }
      i = j;
    }
    rings.role[v] = out == first  ? VertexRole::fixed
                    : curves == 0 ? VertexRole::inner
                    : curves == 2 ? VertexRole::curve
                                  : VertexRole::fixed;
  }
  rings.start[n] = out;
  listed.resize(out);
  listed.shrink_to_fit();
  rings.neighbours = std::move(listed);
  return rings;
}

}  // namespace internal
}  // namespace velk
