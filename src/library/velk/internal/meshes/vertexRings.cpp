#include "internal/meshes/vertexRings.h"

#include "internal/core/threadTeam.h"
#include "internal/meshes/triangleGeometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace velk {
namespace internal {

void checkTriangleIndices(const TriangleMesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  for (const auto& t : mesh.triangles)
    if (t[0] >= n || t[1] >= n || t[2] >= n)
      throw std::invalid_argument("Triangle index beyond the vertices");
}

namespace {

// Sorts a short row in place: rows hold a vertex's corners (some 6 or 12 entries), where
// insertion sort beats std::sort by a factor of several.
void sortRow(std::uint32_t* begin, std::uint32_t* end) {
  if (end - begin > 32) {
    std::sort(begin, end);
    return;
  }
  for (std::uint32_t* i = begin + 1; i < end; ++i) {
    const std::uint32_t u = *i;
    std::uint32_t* j = i;
    for (; j > begin && j[-1] > u; --j) *j = j[-1];
    *j = u;
  }
}

}  // namespace

VertexRings vertexRings(const TriangleMesh& mesh, int threads) {
  const std::size_t n = mesh.vertices.size(), t = mesh.triangles.size();
  VertexRings rings;
  // Each vertex counts its triangle corners, and the counts' running sum places one entry
  // a corner: the corner's next vertex along its triangle (the end of its outgoing edge).
  // On a closed mesh whose triangles all wind one way (as a closed isosurface), every edge
  // is one outgoing edge of each end, so these sorted rows are the rings: that is checked
  // (each row's entries distinct, and each one's row holding the vertex exactly once),
  // and only when it fails are the rings made the general way: each corner lists both its
  // other corners, and each row's runs of one neighbour become one entry (the run's length
  // is the edge's triangle count), moved together into `neighbours`.
  std::unique_ptr<std::atomic<std::uint32_t>[]> fill(new std::atomic<std::uint32_t>[n]);
  rings.start.resize(n + 1);
  rings.role.resize(n);
  MeshList<std::uint32_t> listed, kept;
  constexpr std::size_t kBlock = 4096, kTriangleBlock = 16384;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::size_t triangleBlocks = (t + kTriangleBlock - 1) / kTriangleBlock;
  std::vector<std::size_t> blockStart(blocks + 1);
  std::atomic<int> counters[11] = {};
  std::atomic<bool> general{false};
  std::atomic<std::size_t> forwards{0};
  const auto row = [&](std::size_t v) {
    const std::size_t begin = rings.start[v], end = rings.start[v + 1];
    sortRow(listed.data() + begin, listed.data() + end);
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
  const auto vertexBlock = [&](int block, const auto& f) {
    const std::size_t end = std::min(n, std::size_t(block + 1) * kBlock);
    for (std::size_t v = std::size_t(block) * kBlock; v < end; ++v) f(v);
  };
  const auto triangleBlock = [&](int block, const auto& f) {
    const std::size_t end = std::min(t, std::size_t(block + 1) * kTriangleBlock);
    for (std::size_t i = std::size_t(block) * kTriangleBlock; i < end; ++i) f(mesh.triangles[i]);
  };
  const int size = teamSize(threads, n, std::max(blocks, triangleBlocks), kMeshGrain);
  // Adds `step` to vertex v's count and returns the count before; plain loads and stores
  // on one thread, where a locked add would cost more than the rest of the count.
  const auto add = [&](std::uint32_t v, std::uint32_t step) {
    if (size > 1) return fill[v].fetch_add(step, std::memory_order_relaxed);
    const std::uint32_t before = fill[v].load(std::memory_order_relaxed);
    fill[v].store(before + step, std::memory_order_relaxed);
    return before;
  };
  // Sets start[v] to `scale` times the running sum of the counts (blockStart holding each
  // block's sum), and the counts to 0.
  const auto place = [&](int block, std::size_t scale) {
    std::size_t at = blockStart[std::size_t(block)] * scale;
    vertexBlock(block, [&](std::size_t v) {
      rings.start[v] = at;
      at += std::size_t(fill[v].load(std::memory_order_relaxed)) * scale;
      fill[v].store(0, std::memory_order_relaxed);
    });
  };
  // On a team, a triangle block whose corners span fewer than kWindow vertex indices (as
  // where triangles and vertices come in one spatial order) is counted in a window of the
  // thread's own first, and then each vertex's count goes to the shared one in one locked
  // add, rather than one a corner. A thread's windows: the counts, then where the
  // vertices' entries go on.
  // The windows are as wide as the widest such block needs.
  constexpr std::size_t kWindow = std::size_t{1} << 17;
  std::size_t window = 0;
  MeshList<std::uint32_t> windows;
  std::vector<std::array<std::uint32_t, 2>> spans(size > 1 ? triangleBlocks : 0);
  // The least and the largest vertex of triangle block `block`.
  const auto span = [&](int block) {
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
    triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
      for (std::uint32_t v : tri) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    });
    return std::array<std::uint32_t, 2>{lo, hi};
  };
  // Counts block `block`'s corners in `counts` (window entries for vertices from lo), adds
  // them to the shared counts and zeroes them again; with `offsets`, each vertex's count
  // before is kept there.
  const auto countInWindow = [&](int block, std::uint32_t lo, std::uint32_t* counts,
                                 std::uint32_t* offsets) {
    triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
      for (std::uint32_t v : tri) ++counts[v - lo];
    });
    triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
      for (std::uint32_t v : tri)
        if (counts[v - lo] != 0) {
          const std::uint32_t before = fill[v].fetch_add(counts[v - lo], std::memory_order_relaxed);
          if (offsets != nullptr) offsets[v - lo] = before;
          counts[v - lo] = 0;
        }
    });
  };
  ThreadTeam::run(size, [&](ThreadTeam& team, int member) {
    team.share(counters[0], int(std::max(blocks, spans.size())), [&](int block) {
      if (std::size_t(block) < blocks)
        vertexBlock(block, [&](std::size_t v) { fill[v].store(0, std::memory_order_relaxed); });
      if (std::size_t(block) < spans.size()) spans[std::size_t(block)] = span(block);
    });
    if (!team.sync()) return;
    if (member == 0 && !spans.empty()) {
      for (const auto& [lo, hi] : spans)
        if (hi - lo < kWindow) window = std::max<std::size_t>(window, hi - lo + 1);
      windows.resize(2 * window * std::size_t(size));
    }
    if (!team.sync()) return;
    std::uint32_t* const counts = windows.data() + 2 * window * std::size_t(member);
    std::uint32_t* const offsets = counts + window;
    std::fill(counts, counts + window, 0u);
    // Whether block `block` is counted in the windows, and from which vertex.
    const auto windowed = [&](int block) {
      return !spans.empty() && spans[std::size_t(block)][1] - spans[std::size_t(block)][0] < window;
    };
    // The blocks' starts from their sums, and the neighbour list sized to their total.
    const auto sizeRows = [&] {
      if (member == 0) {
        for (std::size_t b = 0; b < blocks; ++b) blockStart[b + 1] += blockStart[b];
        rings.neighbours.resize(blockStart[blocks]);
      }
      return team.sync();
    };
    team.share(counters[1], int(triangleBlocks), [&](int block) {
      if (windowed(block))
        return countInWindow(block, spans[std::size_t(block)][0], counts, nullptr);
      triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
        for (std::uint32_t v : tri) add(v, 1);
      });
    });
    if (!team.sync()) return;
    team.share(counters[2], int(blocks), [&](int block) {
      std::size_t sum = 0;
      vertexBlock(block, [&](std::size_t v) { sum += fill[v].load(std::memory_order_relaxed); });
      blockStart[std::size_t(block) + 1] = sum;
    });
    if (!team.sync()) return;
    if (!sizeRows()) return;
    team.share(counters[3], int(blocks), [&](int block) { place(block, 1); });
    if (!team.sync()) return;
    if (member == 0) rings.start[n] = blockStart[blocks];
    team.share(counters[4], int(triangleBlocks), [&](int block) {
      if (windowed(block)) {
        const std::uint32_t lo = spans[std::size_t(block)][0];
        countInWindow(block, lo, counts, offsets);
        triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
          for (int s = 0; s < 3; ++s)
            rings.neighbours[rings.start[tri[s]] + offsets[tri[s] - lo]++] = tri[(s + 1) % 3];
        });
        return;
      }
      triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
        for (int s = 0; s < 3; ++s)
          rings.neighbours[rings.start[tri[s]] + add(tri[s], 1)] = tri[(s + 1) % 3];
      });
    });
    if (!team.sync()) return;
    team.share(counters[5], int(blocks), [&](int block) {
      vertexBlock(block, [&](std::size_t v) {
        sortRow(rings.neighbours.data() + rings.start[v],
                rings.neighbours.data() + rings.start[v + 1]);
      });
    });
    if (!team.sync()) return;
    // Each entry u > v of v's row is looked for in u's row (sorted, so whether its entries
    // are distinct shows at once); every entry u < v then has its match too when the two
    // kinds are as many.
    team.share(counters[6], int(blocks), [&](int block) {
      bool simple = true;
      std::size_t balance = 0;  // entries u > v less entries u < v, modulo 2^64
      vertexBlock(block, [&](std::size_t v) {
        const std::uint32_t *begin = rings.neighbours.data() + rings.start[v],
                            *end = rings.neighbours.data() + rings.start[v + 1];
        for (const std::uint32_t* i = begin; i < end && simple; ++i) {
          const std::uint32_t u = *i;
          simple = u != v && (i == begin || i[-1] != u);
          if (u < v) {
            --balance;
            continue;
          }
          ++balance;
          const std::uint32_t* back = rings.neighbours.data() + rings.start[u];
          const std::uint32_t* backEnd = rings.neighbours.data() + rings.start[u + 1];
          simple = simple && std::binary_search(back, backEnd, std::uint32_t(v));
        }
        rings.role[v] = begin == end ? VertexRole::fixed : VertexRole::inner;
      });
      if (!simple) general.store(true, std::memory_order_relaxed);
      forwards.fetch_add(balance, std::memory_order_relaxed);
    });
    if (!team.sync() ||
        (!general.load(std::memory_order_relaxed) && forwards.load(std::memory_order_relaxed) == 0))
      return;
    if (member == 0) {
      // The rings the general way, in place of the corners' next vertices.
      rings.neighbours = MeshList<std::uint32_t>();
      listed.resize(2 * blockStart[blocks]);
      kept.resize(n);
    }
    if (!team.sync()) return;
    // The counts are the corners again (the fill above); each corner now takes two entries.
    team.share(counters[7], int(blocks), [&](int block) { place(block, 2); });
    if (!team.sync()) return;
    if (member == 0) rings.start[n] = 2 * blockStart[blocks];
    team.share(counters[8], int(triangleBlocks), [&](int block) {
      triangleBlock(block, [&](const std::array<std::uint32_t, 3>& tri) {
        for (int s = 0; s < 3; ++s) {
          const std::uint32_t v = tri[s];
          const std::size_t at = rings.start[v] + add(v, 2);
          listed[at] = tri[(s + 1) % 3];
          listed[at + 1] = tri[(s + 2) % 3];
        }
      });
    });
    if (!team.sync()) return;
    team.share(counters[9], int(blocks), [&](int block) {
      vertexBlock(block, row);
      std::size_t sum = 0;
      vertexBlock(block, [&](std::size_t v) { sum += kept[v]; });
      blockStart[std::size_t(block) + 1] = sum;
    });
    if (!team.sync()) return;
    if (!sizeRows()) return;
    team.share(counters[10], int(blocks), [&](int block) {
      std::size_t out = blockStart[std::size_t(block)];
      vertexBlock(block, [&](std::size_t v) {
        const std::size_t begin = rings.start[v];
        rings.start[v] = out;
        std::copy(listed.begin() + std::ptrdiff_t(begin),
                  listed.begin() + std::ptrdiff_t(begin + kept[v]),
                  rings.neighbours.begin() + std::ptrdiff_t(out));
        out += kept[v];
      });
    });
  });
  rings.start[n] = rings.neighbours.size();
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
