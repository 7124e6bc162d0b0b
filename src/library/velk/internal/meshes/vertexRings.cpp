#include "internal/meshes/vertexRings.h"

#include "internal/core/threadTeam.h"
#include "internal/meshes/triangleGeometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

namespace velk {
namespace internal {

void checkTriangleIndices(const TriangleMesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  for (const auto& t : mesh.triangles)
    if (t[0] >= n || t[1] >= n || t[2] >= n)
      throw std::invalid_argument("Triangle index beyond the vertices");
}

VertexRings vertexRings(const TriangleMesh& mesh, int threads) {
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

  // Sorted, each run of one neighbour becomes one entry at the front of the vertex's
  // slot; its length is the edge's triangle count. Rows are done in blocks on the team,
  // then moved together in order.
  rings.role.resize(n);
  std::vector<std::uint32_t> kept(n);
  const auto row = [&](std::size_t v) {
    const std::size_t begin = rings.start[v], end = rings.start[v + 1];
    std::sort(listed.begin() + std::ptrdiff_t(begin), listed.begin() + std::ptrdiff_t(end));
    std::size_t out = begin, curves = 0;
    for (std::size_t i = begin; i < end;) {
      std::size_t j = i;
      while (j < end && listed[j] == listed[i]) ++j;
      if (listed[i] != v) {
        const std::uint32_t u = listed[i];
        listed[out] = u;
        if (j - i != 2) {
          // Curve neighbours go to the front of the ring.
          std::copy_backward(listed.begin() + std::ptrdiff_t(begin + curves),
                             listed.begin() + std::ptrdiff_t(out),
                             listed.begin() + std::ptrdiff_t(out + 1));
          listed[begin + curves] = u;
          ++curves;
        }
        ++out;
      }
      i = j;
    }
    kept[v] = std::uint32_t(out - begin);
    rings.role[v] = out == begin  ? VertexRole::fixed
                    : curves == 0 ? VertexRole::inner
                    : curves == 2 ? VertexRole::curve
                                  : VertexRole::fixed;
  };
  constexpr std::size_t kBlock = 4096;
  const int blocks = int((n + kBlock - 1) / kBlock);
  std::atomic<int> next{0};
  ThreadTeam::run(teamSize(threads, n, std::size_t(blocks), kMeshGrain),
                  [&](ThreadTeam& team, int) {
                    team.share(next, blocks, [&](int block) {
                      const std::size_t end = std::min(n, std::size_t(block + 1) * kBlock);
                      for (std::size_t v = std::size_t(block) * kBlock; v < end; ++v) row(v);
                    });
                  });
  std::size_t out = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t begin = rings.start[v];
    rings.start[v] = out;
    std::copy(listed.begin() + std::ptrdiff_t(begin),
              listed.begin() + std::ptrdiff_t(begin + kept[v]),
              listed.begin() + std::ptrdiff_t(out));
    out += kept[v];
  }
  rings.start[n] = out;
  listed.resize(out);
  listed.shrink_to_fit();
  rings.neighbours = std::move(listed);
  return rings;
}

MeshList<std::array<float, 3>> vertexNormals(
    const MeshList<std::array<float, 3>>& positions,
    const MeshList<std::array<std::uint32_t, 3>>& triangles) {
  std::vector<Vector> sum(positions.size(), Vector{0.0, 0.0, 0.0});
  MeshList<std::array<float, 3>> normals(positions.size());
  for (const auto& t : triangles) {
    const Vector n = triangleNormal(positions[t[0]], positions[t[1]], positions[t[2]]);
    for (std::uint32_t v : t)
      for (int k = 0; k < 3; ++k) sum[v][k] += n[k];
  }
  for (std::size_t v = 0; v < sum.size(); ++v) {
    const double length = std::sqrt(dot(sum[v], sum[v]));
    for (int k = 0; k < 3; ++k) normals[v][k] = length > 0 ? float(sum[v][k] / length) : 0.0f;
  }
  return normals;
}

}  // namespace internal
}  // namespace velk
