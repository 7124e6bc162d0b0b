// makeSphere_oneSubdivisionStep on small arbitrary meshes whose indices are in range:
// the input's vertices come first bit for bit, one new vertex per distinct edge, four
// triangles per input triangle, and finite input gives finite output.
#include <velk/morva_wrap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  // At least one vertex, as the indices below are taken modulo this count; the triangle list may
  // be empty.
  const unsigned vertexCount = 1 + input.take<std::uint8_t>() % 16;
  const unsigned triangleCount = input.take<std::uint8_t>() % 32;
  MorvaVector<float, 3> centre;
  for (int i = 0; i < 3; ++i) centre[i] = input.take<float>();
  const float radius = input.take<float>();

  MorvaTimeSurface<3, Void> mesh, refined;
  MorvaSurface<3, Void>& surface = mesh[0];
  // Below 1e18 a sum of three squared coordinate differences stays near 1e37, within float's range
  // of about 3.4e38. The check for finite output is made only for such input.
  bool finite = std::isfinite(radius) && std::fabs(radius) < 1e18f;
  for (int i = 0; i < 3; ++i) finite &= std::isfinite(centre[i]) && std::fabs(centre[i]) < 1e18f;
  for (unsigned v = 0; v < vertexCount; ++v) {
    MorvaVector<float, 3> p;
    for (int i = 0; i < 3; ++i) {
      p[i] = input.take<float>();
      finite &= std::isfinite(p[i]) && std::fabs(p[i]) < 1e18f;
    }
    surface.vertices.push_back(p);
  }
  // Undirected edges, each kept once: triangles (0, 1, 2) and (2, 1, 3) share one and give 5. A
  // repeated index counts too: (0, 0, 1) gives the edges (0, 0) and (0, 1).
  std::set<std::pair<unsigned, unsigned>> edges;
  for (unsigned t = 0; t < triangleCount; ++t) {
    unsigned a = input.take<std::uint8_t>() % vertexCount,
             b = input.take<std::uint8_t>() % vertexCount,
             c = input.take<std::uint8_t>() % vertexCount;
    surface.polygons.push_back(MorvaVector<unsigned, 3>(a, b, c));
    // Ordering the ends makes (5, 2) and (2, 5) the same key.
    edges.insert(std::minmax(a, b));
    edges.insert(std::minmax(b, c));
    edges.insert(std::minmax(c, a));
  }

  makeSphere_oneSubdivisionStep(&mesh, &refined, centre, radius);
  const MorvaSurface<3, Void>& out = refined[0];
  VELK_FUZZ_CHECK(out.vertices.size() == vertexCount + edges.size());
  VELK_FUZZ_CHECK(out.polygons.size() == 4u * triangleCount);
  for (unsigned v = 0; v < vertexCount; ++v)
    for (int i = 0; i < 3; ++i) {
      float got = out.vertices[v][i], given = surface.vertices[v][i];
      // Compared as bits, since NaN is unequal to itself and == would take -0 for 0.
      VELK_FUZZ_CHECK(std::memcmp(&got, &given, sizeof(float)) == 0);
    }
  for (const auto& t : out.polygons)
    for (int i = 0; i < 3; ++i) VELK_FUZZ_CHECK(t[i] < out.vertices.size());
  if (finite)
    for (const auto& p : out.vertices)
      for (int i = 0; i < 3; ++i) VELK_FUZZ_CHECK(std::isfinite(p[i]));
  return 0;
}
