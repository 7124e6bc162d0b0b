#include <velk/morva_wrap.h>

#include <algorithm>
#include <cmath>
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

// Sorts the run [first, last) of larger indices and drops repeats; returns the new end.
// A run holds the sides of one vertex, short on any reasonable mesh: insertion sort
// unless it is long.
unsigned* sortUniqueRun(unsigned* first, unsigned* last) {
  if (last - first > 32) {
    std::sort(first, last);
  } else {
    for (unsigned* i = first + 1; i < last; ++i) {
      const unsigned value = *i;
      unsigned* j = i;
      for (; j > first && *(j - 1) > value; --j) *j = *(j - 1);
      *j = value;
    }
  }
  return std::unique(first, last);
}

// Position of `value` in the sorted run [first, first + count), which holds it.
unsigned positionInRun(const unsigned* first, unsigned count, unsigned value) {
  if (count > 16)
    return static_cast<unsigned>(std::lower_bound(first, first + count, value) - first);
  unsigned k = 0;
  while (first[k] != value) ++k;
  return k;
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

// The edges are numbered without an ordered set or map. The 3T triangle sides are
// bucketed by their smaller index (a counting sort) into runs of larger indices; each run
// is sorted and freed of repeats, so the runs in vertex order list the distinct edges in
// ascending order, and the edge (v, w) is number edgeBase[v] + (position of w in v's run).
// The result equals that of an ordered set and map; the cost is O(V + T) plus sorting each
// vertex's few sides, with 4 bytes of scratch per side.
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

  // runStart[v + 1] counts the sides whose smaller index is v; summed, runStart[v] is
  // where vertex v's run begins in `runs`.
  std::vector<unsigned> runStart(vertexCount + 1, 0);
  for (const Triangle& t : in.polygons) {
    for (int s = 0; s < 3; ++s) {
      unsigned smaller, larger;
      sideEnds(t, s, smaller, larger);
      if (larger >= V) throw std::out_of_range("Vertex index out of range");
      ++runStart[smaller + 1];
    }
  }
  for (std::size_t v = 1; v <= vertexCount; ++v) runStart[v] += runStart[v - 1];

  // Uninitialised: every entry is written before it is read.
  const std::unique_ptr<unsigned[]> runs(new unsigned[sideCount]);
  {
    std::vector<unsigned> cursor(runStart.begin(), runStart.end() - 1);
    for (const Triangle& t : in.polygons) {
      for (int s = 0; s < 3; ++s) {
        unsigned smaller, larger;
        sideEnds(t, s, smaller, larger);
        runs[cursor[smaller]++] = larger;
      }
    }
  }

  // edgeBase[v] is the number of distinct edges whose smaller index is below v; the
  // first edgeBase[v + 1] - edgeBase[v] entries of v's run are its distinct larger ends.
  std::vector<unsigned> edgeBase(vertexCount + 1);
  edgeBase[0] = 0;
  for (unsigned v = 0; v < V; ++v) {
    unsigned* first = runs.get() + runStart[v];
    const auto distinct =
        static_cast<unsigned>(sortUniqueRun(first, runs.get() + runStart[v + 1]) - first);
    edgeBase[v + 1] = edgeBase[v] + distinct;
  }
  const std::size_t edgeCount = edgeBase[V];

  Surface& out = (*output)[0];
  out.vertices.reserve(vertexCount + edgeCount);
  out.vertices.assign(in.vertices.begin(), in.vertices.end());
  for (unsigned v = 0; v < V; ++v) {
    const unsigned* run = runs.get() + runStart[v];
    for (unsigned k = 0, n = edgeBase[v + 1] - edgeBase[v]; k < n; ++k) {
      out.vertices.push_back(onSphere(in.vertices[v], in.vertices[run[k]], centre, radius));
    }
  }

  // The new vertex of the side from corner s to corner s + 1 of `t`.
  auto newVertex = [&](const Triangle& t, int s) {
    unsigned smaller, larger;
    sideEnds(t, s, smaller, larger);
    const unsigned base = edgeBase[smaller];
    return V + base +
           positionInRun(runs.get() + runStart[smaller], edgeBase[smaller + 1] - base, larger);
  };
  const std::size_t firstChild = out.polygons.size();
  out.polygons.resize(firstChild + 4 * triangleCount);
  Triangle* child = out.polygons.data() + firstChild;
  for (const Triangle& parent : in.polygons) {
    const unsigned a = parent[0], b = parent[1], c = parent[2];
    const unsigned ab = newVertex(parent, 0), bc = newVertex(parent, 1), ca = newVertex(parent, 2);
    child[0] = Triangle(a, ab, ca);
    child[1] = Triangle(b, bc, ab);
    child[2] = Triangle(c, ca, bc);
    child[3] = Triangle(ab, bc, ca);
    child += 4;
  }
}

MorvaTimeSurface<3, Void>* makeSphere(const MorvaVector<float, 3>& centre, float radius,
                                      int subdivisions) {
  if (!(radius >= 0.0f) || std::isinf(radius))
    throw std::invalid_argument("Radius negative or not finite");
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(centre[i])) throw std::invalid_argument("Centre not finite");
  if (subdivisions > 13) throw std::length_error("Too many subdivisions");
  std::unique_ptr<Mesh> current(morva::SurfaceGenerator::icosahedron(centre, radius));
  for (int i = 0; i < subdivisions; ++i) {
    auto next = std::make_unique<Mesh>();
    makeSphere_oneSubdivisionStep(current.get(), next.get(), centre, radius);
    current = std::move(next);
  }
  return current.release();
}
