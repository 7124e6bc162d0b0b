#include <velk/meshFilters.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/core/threadTeam.h"
#include "internal/meshes/edgeCollapse.h"
#include "internal/meshes/triangleGeometry.h"
#include "internal/meshes/vertexRings.h"

namespace velk {

namespace {

using Point = std::array<float, 3>;

// The weights f_0..f_N of T_n(W) in the windowed-sinc filter: the Chebyshev series of
// the ideal low-pass with cutoff angle acos(1 - passband), times a Hamming window, scaled
// to sum to 1 (T_n(1) = 1, so a translation passes unchanged).
std::vector<double> filterWeights(int iterations, double passband) {
  const double cutoff = std::acos(std::max(-1.0, 1.0 - passband));
  std::vector<double> f(std::size_t(iterations) + 1);
  double total = 0;
  for (int n = 0; n <= iterations; ++n) {
    const double c = n == 0 ? cutoff / M_PI : 2 * std::sin(n * cutoff) / (n * M_PI);
    const double window = 0.54 + 0.46 * std::cos(n * M_PI / (iterations + 1));
    f[std::size_t(n)] = c * window;
    total += f[std::size_t(n)];
  }
  for (double& w : f) w /= total;
  return f;
}

void checkLocked(const std::vector<std::uint8_t>& locked, const TriangleMesh& mesh) {
  if (!locked.empty() && locked.size() != mesh.vertices.size())
    throw std::invalid_argument("Locked vertices not one entry a vertex");
}

// Vertices a task of one pass.
constexpr std::size_t kSmoothingBlock = 1024;
// Vertices of the band that a group of fused passes sweeps (bench/meshFilters_bench
// scale): some 10 MB of positions and rings, a part of the shared cache.
constexpr std::size_t kSmoothingBand = std::size_t{1} << 18;

// Moves the corners of turned triangles back half-way, round after round, and after 24
// rounds all the way, until no triangle of `moved` is turned from its normal in `before`.
// Triangles are checked on up to `threads` threads; the corners are moved in triangle
// order on the calling thread.
void unturn(const TriangleMesh& before, MeshList<Point>& moved, int threads) {
  const std::size_t t = before.triangles.size();
  constexpr std::size_t kBlock = 16384;
  const std::size_t blocks = (t + kBlock - 1) / kBlock;
  // Which blocks hold a turned triangle: the team checks every triangle, and the calling
  // thread looks again only into those blocks.
  std::vector<unsigned char> blockTurned(blocks);
  std::vector<std::uint32_t> marked;
  std::vector<unsigned char> isMarked;
  const auto isTurned = [&](std::size_t i) {
    const auto& tri = before.triangles[i];
    const auto n0 = internal::triangleNormal(before.vertices[tri[0]], before.vertices[tri[1]],
                                             before.vertices[tri[2]]);
    const double area0 = internal::dot(n0, n0);
    const auto n1 = internal::triangleNormal(moved[tri[0]], moved[tri[1]], moved[tri[2]]);
    // A triangle degenerate before has nothing to keep.
    return area0 != 0 && !(internal::dot(n0, n1) > 0 && internal::dot(n1, n1) > 1e-12 * area0);
  };
  const int size = internal::teamSize(threads, moved.size(), blocks, internal::kMeshGrain);
  for (int round = 0;; ++round) {
    std::atomic<int> next{0};
    std::atomic<bool> any{false};
    internal::ThreadTeam::run(size, [&](internal::ThreadTeam& team, int) {
      team.share(next, int(blocks), [&](int block) {
        const std::size_t end = std::min(t, std::size_t(block + 1) * kBlock);
        std::size_t i = std::size_t(block) * kBlock;
        while (i < end && !isTurned(i)) ++i;
        blockTurned[std::size_t(block)] = i < end;
        if (i < end) any.store(true, std::memory_order_relaxed);
      });
    });
    if (!any.load()) return;
    if (isMarked.empty()) isMarked.assign(moved.size(), 0);
    marked.clear();
    for (std::size_t block = 0; block < blocks; ++block) {
      if (!blockTurned[block]) continue;
      for (std::size_t i = block * kBlock; i < std::min(t, (block + 1) * kBlock); ++i)
        if (isTurned(i))
          for (std::uint32_t v : before.triangles[i])
            if (!isMarked[v]) {
              isMarked[v] = 1;
              marked.push_back(v);
            }
    }
    for (std::uint32_t v : marked) {
      isMarked[v] = 0;
      const Point& p = before.vertices[v];
      Point& q = moved[v];
      if (round >= 24) q = p;
      for (int k = 0; k < 3 && round < 24; ++k) q[k] = p[k] + 0.5f * (q[k] - p[k]);
    }
  }
}

}  // namespace

void computeVertexNormals(TriangleMesh& mesh) {
  internal::checkTriangleIndices(mesh);
  MeshList<Point> normals = internal::vertexNormals(mesh.vertices, mesh.triangles);
  mesh.normals.swap(normals);
}

void smoothMesh(TriangleMesh& mesh, const SmoothOptions& options, int threads) {
  if (options.iterations < 0) throw std::invalid_argument("Smoothing iterations below 0");
  if (!(options.passband > 0 && options.passband < 2))
    throw std::invalid_argument("Smoothing passband outside (0, 2)");
  internal::checkTriangleIndices(mesh);
  checkLocked(options.locked, mesh);
  const std::size_t n = mesh.vertices.size();
  if (options.iterations == 0 || n == 0) return;
  const internal::VertexRings rings = internal::vertexRings(mesh, threads);
  // The stencil of each vertex: all its neighbours, its two curve neighbours, or none.
  MeshList<std::uint32_t> stencil(n);
  const bool sinc = options.filter == SmoothFilter::windowedSinc;
  const std::vector<double> weights =
      sinc ? filterWeights(options.iterations, options.passband) : std::vector<double>();
  // Taubin's pair of steps: lambda shrinks, mu (negative) grows back, and frequencies
  // below 1 / lambda + 1 / mu = passband pass.
  const float lambda = 0.5f, mu = float(1 / (options.passband - 1 / double(lambda)));
  // Windowed sinc: T_{n-1}, T_n, T_{n+1} of the recurrence T_{n+1} = 2 W T_n - T_{n-1}
  // (T_0 = the positions, T_1 = W T_0), and the filtered positions, the sum of f_n T_n.
  // Taubin: two of the three, the positions after each pass.
  MeshList<Point> older(n), old(n), next(sinc ? n : 0), sum(sinc ? n : 0);
  Point* const buffers[3] = {older.data(), old.data(), next.data()};
  const int kept = sinc ? 3 : 2;
  const std::size_t blocks = (n + kSmoothingBlock - 1) / kSmoothingBlock;
  // The passes run as one wavefront, with no barrier between them: block b's task of pass
  // i waits until every block within reach of b (holding a neighbour of one of its
  // vertices) has done pass i - 1. By then those blocks have also read what pass i
  // overwrites (pass i - kept's output), since the neighbours of b's vertices are the
  // vertices whose rings reach into b. The tasks are taken in an order where each comes
  // after those it waits for: passes in groups of `depth`, and in a group, pass j of
  // block b at place b + skew * j, skew exceeding every block's reach forwards (and the
  // tasks in flight at once). So a group's passes sweep the vertices together, a band of
  // depth * skew blocks wide, and each block is fetched from memory once a group rather
  // than once a pass (temporal blocking).
  std::vector<std::array<std::size_t, 2>> reach(blocks);
  std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[blocks]);
  std::vector<std::uint32_t> order;
  int depth = 1;
  const std::size_t tasks = blocks * std::size_t(options.iterations);
  std::atomic<std::size_t> taken{0};
  std::atomic<int> reached{0};
  const float f0 = sinc ? float(weights[0]) : 0.0f;
  const auto pass = [&](int it, std::size_t block) {
    const Point* const current = it == 0 ? mesh.vertices.data() : buffers[(it - 1) % kept];
    const Point* const previous = it <= 1 ? mesh.vertices.data() : buffers[(it - 2) % kept];
    Point* const out = buffers[it % kept];
    const float f = sinc ? float(weights[std::size_t(it) + 1]) : 0.0f;
    const float step = it % 2 == 0 ? lambda : mu;
    const bool first = it == 0;
    const std::size_t begin = block * kSmoothingBlock, end = std::min(n, begin + kSmoothingBlock);
    for (std::size_t v = begin; v < end; ++v) {
      const std::uint32_t count = stencil[v];
      Point average = current[v];
      if (count > 0) {
        const std::uint32_t* ring = rings.neighbours.data() + rings.start[v];
        float s[3] = {0, 0, 0};
        for (std::uint32_t i = 0; i < count; ++i)
          for (int k = 0; k < 3; ++k) s[k] += current[ring[i]][k];
        const float inverse = 1.0f / float(count);
        for (int k = 0; k < 3; ++k) average[k] = s[k] * inverse;
      }
      Point& o = out[v];
      if (!sinc) {
        for (int k = 0; k < 3; ++k) o[k] = current[v][k] + step * (average[k] - current[v][k]);
        continue;
      }
      for (int k = 0; k < 3; ++k) o[k] = first ? average[k] : 2 * average[k] - previous[v][k];
      Point& total = sum[v];
      for (int k = 0; k < 3; ++k)
        total[k] = (first ? f0 * mesh.vertices[v][k] : total[k]) + f * o[k];
    }
  };
  const int size = internal::teamSize(threads, n, blocks, internal::kMeshGrain);
  internal::ThreadTeam::run(size, [&](internal::ThreadTeam& team, int member) {
    team.share(reached, int(blocks), [&](int block) {
      const std::size_t begin = std::size_t(block) * kSmoothingBlock;
      std::size_t lo = std::size_t(block), hi = lo;
      for (std::size_t v = begin; v < std::min(n, begin + kSmoothingBlock); ++v) {
        for (std::size_t i = rings.start[v]; i < rings.start[v + 1]; ++i) {
          lo = std::min<std::size_t>(lo, rings.neighbours[i] / kSmoothingBlock);
          hi = std::max<std::size_t>(hi, rings.neighbours[i] / kSmoothingBlock);
        }
        stencil[v] = (!options.locked.empty() && options.locked[v]) ? 0u
                     : rings.role[v] == internal::VertexRole::inner ? std::uint32_t(rings.degree(v))
                     : rings.role[v] == internal::VertexRole::curve ? 2u
                                                                    : 0u;
      }
      reach[std::size_t(block)] = {lo, hi};
      done[block].store(0, std::memory_order_relaxed);
    });
    if (!team.sync()) return;
    if (member == 0) {
      std::size_t skew = 1;
      for (std::size_t b = 0; b < blocks; ++b) skew = std::max(skew, reach[b][1] - b + 1);
      skew += std::size_t(size);
      // Deep enough that a block's data are used `depth` times while they are in cache,
      // a band of some kSmoothingBand vertices.
      depth = int(std::clamp<std::size_t>(kSmoothingBand / (skew * kSmoothingBlock), 1,
                                          std::size_t(options.iterations)));
      // A mesh of a few bands stays in cache from pass to pass anyway, and there the
      // tasks of a band would wait for each other.
      if (2 * std::size_t(depth) * skew > blocks) depth = 1;
      // A group's tasks in place order, each as pass offset * blocks + block.
      order.reserve(std::size_t(depth) * blocks);
      for (std::size_t place = 0; place < blocks + skew * std::size_t(depth - 1); ++place)
        for (int j = depth - 1; j >= 0; --j)
          if (place >= skew * std::size_t(j) && place - skew * std::size_t(j) < blocks)
            order.push_back(std::uint32_t(std::size_t(j) * blocks + place - skew * std::size_t(j)));
    }
    if (!team.sync()) return;
    const std::size_t group = std::size_t(depth) * blocks;
    for (std::size_t task; (task = taken.fetch_add(1)) < tasks;) {
      // Task `task` of the whole: in group task / group, the group's (task % group)-th.
      const std::size_t g = task / group, at = task % group;
      const std::size_t first = g * std::size_t(depth);
      const std::size_t last =
          std::min(first + std::size_t(depth), std::size_t(options.iterations));
      std::size_t j, block;
      if (last - first == std::size_t(depth)) {
        j = order[at] / blocks;
        block = order[at] % blocks;
      } else {
        // A last, shorter group: its passes one after the other.
        j = at / blocks;
        block = at % blocks;
      }
      const int it = int(first + j);
      for (std::size_t c = reach[block][0]; it > 0 && c <= reach[block][1]; ++c)
        while (done[c].load(std::memory_order_acquire) < it) std::this_thread::yield();
      pass(it, block);
      done[block].store(it + 1, std::memory_order_release);
    }
  });
  const Point* const result = sinc ? sum.data() : buffers[(options.iterations - 1) % kept];
  MeshList<Point>& smoothed = sinc ? sum : result == older.data() ? older : old;
  unturn(mesh, smoothed, threads);
  MeshList<Point> normals;
  if (!mesh.normals.empty()) normals = internal::vertexNormals(smoothed, mesh.triangles);
  mesh.vertices.swap(smoothed);
  if (!mesh.normals.empty()) mesh.normals.swap(normals);
}

void decimateMesh(TriangleMesh& mesh, const DecimateOptions& options, int threads) {
  if (std::isnan(options.maxError) || options.maxError < 0)
    throw std::invalid_argument("Decimation error NaN or negative");
  internal::checkTriangleIndices(mesh);
  checkLocked(options.locked, mesh);
  internal::collapseEdges(mesh, options.targetTriangles, options.maxError, options.locked, threads);
}

}  // namespace velk
