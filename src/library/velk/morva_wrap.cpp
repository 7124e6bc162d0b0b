#include "morva_wrap.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <morva/SurfaceGenerator.h>

namespace {

using Mesh = MorvaTimeSurface<3, Void>;
using Surface = MorvaSurface<3, Void>;
using Point = MorvaVector<float, 3>;
using Triangle = MorvaVector<unsigned, 3>;

// Time step 0 of `mesh`, or nullptr when it has none (looked up without creating it).
const Surface* stepZero(const Mesh* mesh) {
  const auto it = mesh->find(0);
  return it == mesh->end() ? nullptr : &it->second;
}

// Ends of side s of `t`, from corner s to corner s + 1 (corner 2 to corner 0 for s = 2),
// smaller index first.
void sideEnds(const Triangle& t, int s, unsigned& smaller, unsigned& larger) {
  const unsigned p = t[s];
  const unsigned q = t[s == 2 ? 0 : s + 1];
  smaller = std::min(p, q);
  larger = std::max(p, q);
}

// The point on the sphere of `centre` and `radius` on the ray from the centre through the
// midpoint of p and q; the centre itself when the midpoint falls on it.
Point onSphere(const Point& p, const Point& q, const Point& centre, float radius) {
  Point d = p;
  d += q;
  d /= 2.0;
  d -= centre;
  const double length = d.norm();
  if (length == 0.0) return centre;
  d *= static_cast<double>(radius) / length;
  d += centre;
  return d;
}

// Sorts a run of (larger index << 32 | side slot) keys; runs are a vertex's sides, short
// on any reasonable mesh, so insertion sort unless a run is long.
void sortRun(std::uint64_t* first, std::uint64_t* last) {
  if (last - first > 32) {
    std::sort(first, last);
    return;
  }
  for (std::uint64_t* i = first + 1; i < last; ++i) {
    const std::uint64_t key = *i;
    std::uint64_t* j = i;
    for (; j > first && *(j - 1) > key; --j) *j = *(j - 1);
    *j = key;
  }
}

}  // namespace

namespace velk {

std::set<MorvaVector<unsigned, 2>> getEdges(const MorvaTimeSurface<3, Void>* mesh) {
  std::set<MorvaVector<unsigned, 2>> edges;
  const Surface* surface = stepZero(mesh);
  if (surface == nullptr) return edges;
  for (const Triangle& t : surface->polygons) {
    for (int s = 0; s < 3; ++s) {
      unsigned smaller, larger;
      sideEnds(t, s, smaller, larger);
      edges.insert(MorvaVector<unsigned, 2>(smaller, larger));
    }
  }
  return edges;
}

}  // namespace velk

// The edges are numbered without an ordered set: the 3T triangle sides are bucketed by
// their smaller index (a counting sort), each bucket is sorted by the larger index, and a
// walk over the buckets in order meets the distinct edges in ascending order, numbering
// them and telling each side its edge's new vertex. The result equals that of an ordered
// set and map of edges; it costs O(V + T) plus the sort of each vertex's few sides.
void makeSphere_oneSubdivisionStep(const MorvaTimeSurface<3, Void>* input,
                                   MorvaTimeSurface<3, Void>* output,
                                   const MorvaVector<float, 3>& centre, float radius) {
  static const Surface kEmpty;
  const Surface* found = stepZero(input);
  const Surface& in = found != nullptr ? *found : kEmpty;
  const std::size_t vertexCount = in.vertices.size();
  const std::size_t triangleCount = in.polygons.size();
  const std::size_t sideCount = 3 * triangleCount;

  // Every new vertex index is below V + E <= V + 3T, every triangle below 4T.
  constexpr std::size_t kIndexLimit = std::numeric_limits<unsigned>::max();
  if (triangleCount > kIndexLimit / 4 || vertexCount > kIndexLimit - sideCount) {
    throw std::length_error("Mesh too large to refine");
  }
  const auto V = static_cast<unsigned>(vertexCount);

  // Side s of triangle t, from corner s to corner s + 1, lives in slot 3t + s.
  // runEnd[v] first counts the sides whose smaller index is v - 1, then, once the counts
  // are summed and the sides placed, holds the end of vertex v's run of sides.
  std::vector<unsigned> runEnd(vertexCount + 1, 0);
  for (const Triangle& t : in.polygons) {
    for (int s = 0; s < 3; ++s) {
      unsigned smaller, larger;
      sideEnds(t, s, smaller, larger);
      if (larger >= V) throw std::out_of_range("Vertex index out of range");
      ++runEnd[smaller + 1];
    }
  }
  for (std::size_t v = 1; v <= vertexCount; ++v) runEnd[v] += runEnd[v - 1];

  std::vector<std::uint64_t> keys(sideCount);
  std::uint64_t slot = 0;
  for (const Triangle& t : in.polygons) {
    for (int s = 0; s < 3; ++s, ++slot) {
      unsigned smaller, larger;
      sideEnds(t, s, smaller, larger);
      keys[runEnd[smaller]++] = (static_cast<std::uint64_t>(larger) << 32) | slot;
    }
  }
  // Now runEnd[v] is the end of vertex v's run and the start of vertex v + 1's.

  // Walk the runs in order. Distinct edges are compacted to the front of `keys` as
  // (smaller << 32 | larger): the write position never passes the read position.
  std::vector<unsigned> sideVertex(sideCount);
  std::size_t edgeCount = 0;
  for (unsigned v = 0; v < V; ++v) {
    const unsigned begin = v == 0 ? 0 : runEnd[v - 1];
    const unsigned end = runEnd[v];
    sortRun(keys.data() + begin, keys.data() + end);
    std::uint64_t larger = std::numeric_limits<std::uint64_t>::max();
    for (unsigned i = begin; i < end; ++i) {
      const std::uint64_t key = keys[i];
      if (key >> 32 != larger) {
        larger = key >> 32;
        keys[edgeCount++] = (static_cast<std::uint64_t>(v) << 32) | larger;
      }
      sideVertex[static_cast<std::uint32_t>(key)] = V + static_cast<unsigned>(edgeCount - 1);
    }
  }

  Surface& out = (*output)[0];
  out.vertices.reserve(vertexCount + edgeCount);
  out.vertices.assign(in.vertices.begin(), in.vertices.end());
  for (std::size_t e = 0; e < edgeCount; ++e) {
    const auto smaller = static_cast<std::uint32_t>(keys[e] >> 32);
    const auto larger = static_cast<std::uint32_t>(keys[e]);
    out.vertices.push_back(onSphere(in.vertices[smaller], in.vertices[larger], centre, radius));
  }

  out.polygons.reserve(out.polygons.size() + 4 * triangleCount);
  for (std::size_t t = 0; t < triangleCount; ++t) {
    const Triangle& parent = in.polygons[t];
    const unsigned a = parent[0], b = parent[1], c = parent[2];
    const unsigned ab = sideVertex[3 * t], bc = sideVertex[3 * t + 1], ca = sideVertex[3 * t + 2];
    out.polygons.emplace_back(a, ab, ca);
    out.polygons.emplace_back(b, bc, ab);
    out.polygons.emplace_back(c, ca, bc);
    out.polygons.emplace_back(ab, bc, ca);
  }
}

MorvaTimeSurface<3, Void>* makeSphere(const MorvaVector<float, 3>& centre, float radius,
                                      int subdivisions) {
  if (subdivisions > 13) throw std::length_error("Too many subdivisions");
  std::unique_ptr<Mesh> current(morva::SurfaceGenerator::icosahedron(centre, radius));
  for (int i = 0; i < subdivisions; ++i) {
    auto next = std::make_unique<Mesh>();
    makeSphere_oneSubdivisionStep(current.get(), next.get(), centre, radius);
    current = std::move(next);
  }
  return current.release();
}
