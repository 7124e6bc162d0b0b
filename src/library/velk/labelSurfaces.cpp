// The cells of the padded volume are visited layer by layer: layer k holds the cells
// between voxel slices k - 1 and k (slices -1 and dimZ are the padding), k = 0..dimZ.
// A cell's corners are numbered c = bx + 2 by + 4 bz. Its points, in coordinates
// doubled so that they are integers, are its 12 edge midpoints (0..11: 4 axis + the
// other two corner bits), its 6 face centres (12 + 2 axis + side) and its centre (18).
// The lines that each face's pattern of labels draws are generated once from the rule
// in labelSurfaces.h, as segments between points with the cell corner of each side.
//
// Vertices of layer k come in a fixed order: first those in the plane of slice k (the
// midpoints of voxel edges in the slice and the centres of the faces between them,
// found by a raster scan of the slice), then those inside the layer, as its cells,
// visited in raster order, first use them. Triangles come in the order of the cells
// that make them. The order depends on the labels alone, so slabs of layers made on
// any number of threads and put end to end give the mesh of one thread; a slab finds
// the ids of the plane below it (its predecessor's last plane) by the same raster scan.
// A first pass counts each slab's vertices and triangles, without making them, so that
// the second writes every slab straight into its place in the mesh.
#include <velk/labelSurfaces.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "internal/core/threadTeam.h"
#include "internal/core/voxelSize.h"
#include "internal/surfaces/labelCubeCases.h"
#include "internal/surfaces/slabMesher.h"

namespace velk {

using internal::AreaSums;
using internal::kApex;
using internal::kNone;
using internal::Slab;
using internal::SlabMesher;
using internal::Tables;
using internal::TwoLabelCases;

namespace {

// `v` resized to `count` elements. Its memory is not advised into huge pages: on fresh
// memory a huge page's first touch costs far more than its fewer faults save
// (bench/isosurface_first_call.py shows it for the isosurface's lists).
template <class List>
void sized(List& v, std::size_t count) {
  v.resize(count);
}

}  // namespace

LabelSurfaces labelSurfaces(const ImageC<unsigned int>& labels, unsigned int n,
                            const LabelSurfaceOptions& options, int threads) {
  LabelSurfaces result;
  const numeric_array<int, 3>& dim = labels.dim();
  const std::size_t count = labels.voxelCount();
  if (options.areas) result.area.assign(std::size_t(n) + 1, 0.0);
  if (count == 0) return result;
  if (labels.data() == nullptr) throw std::invalid_argument("Labels without voxels");
  internal::checkVoxelSize(labels.voxelSize());
  // Padded slices and their ids must be addressable.
  if ((std::size_t(dim[0]) + 2) * (std::size_t(dim[1]) + 2) > SIZE_MAX / 64) throw std::bad_alloc();

  AreaSums sums;
  if (options.areas) {
    sums.sums.assign(std::size_t(n) + 1, 0);
    double diagonal = 0;
    for (int i = 0; i < 3; ++i) {
      diagonal += double(labels.voxelSize()[i]) * labels.voxelSize()[i];
      sums.half[i] = 0.5 * double(labels.voxelSize()[i]);
    }
    sums.perUnit = diagonal > 0 ? std::ldexp(1.0 / diagonal, 30) : 1.0;
    const Tables& t = internal::tables();
    for (int index = 0; index < 256; ++index) {
      const TwoLabelCases::Case& k = internal::twoLabelCases().cases[index];
      sums.twoLabel[index] = 0;
      for (int i = 0; i < k.count; ++i) {
        const double* p[3];
        for (int j = 0; j < 3; ++j) {
          const int q = k.point[i][j];
          p[j] = q < kApex ? t.pointD[q] : k.apex[q - kApex];
        }
        sums.twoLabel[index] += sums.units(p[0], p[1], p[2]);
      }
    }
  }
  AreaSums* areas = options.areas ? &sums : nullptr;

  const std::size_t layers = std::size_t(dim[2]) + 1;
  const int team = internal::teamSize(threads, count, layers, internal::kLabelSurfacesGrain);
  const std::size_t slabs =
      team > 1 ? std::min(layers, std::size_t{internal::kSlabsPerThread} * team) : 1;
  std::vector<Slab> parts(slabs);
  TriangleMesh& mesh = result.mesh;
  // Two passes over the same slabs: counted, then written in place once the calling
  // thread has placed each slab in the whole and sized the mesh.
  std::atomic<int> counted{0}, written{0};
  internal::ThreadTeam::run(team, [&](internal::ThreadTeam& t, int member) {
    SlabMesher mesher(labels, n, areas);
    const auto first = [&](std::size_t s) { return layers * s / slabs; };
    t.share(counted, static_cast<int>(slabs), [&](int s) {
      const auto i = static_cast<std::size_t>(s);
      mesher.count(first(i), first(i + 1), parts[i]);
    });
    // A member that threw stops the team: the others leave before the slabs are placed,
    // while a counting task may still be running.
    if (!t.sync()) return;
    if (member == 0) {
      // Each slab's first vertex and triangle, and the id of the first vertex of the
      // plane below it, the first of its predecessor's last layer.
      std::size_t vertices = 0, triangles = 0;
      for (std::size_t s = 0; s < slabs; ++s) {
        parts[s].firstVertex = vertices;
        parts[s].firstTriangle = triangles;
        if (s > 0) parts[s].belowVertex = parts[s - 1].firstVertex + parts[s - 1].lastLayer;
        vertices += parts[s].vertices;
        triangles += parts[s].triangles;
      }
      if (vertices >= kNone) throw std::length_error("Too many vertices for 32-bit indices");
      sized(mesh.vertices, vertices);
      sized(mesh.triangles, triangles);
      sized(mesh.faceLabels, triangles);
    }
    if (!t.sync()) return;
    t.share(written, static_cast<int>(slabs), [&](int s) {
      const auto i = static_cast<std::size_t>(s);
      mesher.write(first(i), first(i + 1), parts[i], mesh);
    });
  });
  if (options.areas)
    for (std::size_t l = 0; l <= n; ++l) result.area[l] = double(sums.sums[l]) / sums.perUnit;
  return result;
}

TriangleMesh extractLabel(const LabelSurfaces& surfaces, unsigned int label) {
  constexpr std::uint32_t kUsed = kNone - 1;
  const TriangleMesh& all = surfaces.mesh;
  const auto bounds = [&](std::size_t t) {
    const auto& pair = all.faceLabels[t];
    return pair[0] == label || pair[1] == label;
  };
  std::vector<std::uint32_t> remap(all.vertices.size(), kNone);
  std::size_t kept = 0;
  for (std::size_t t = 0; t < all.faceLabels.size(); ++t) {
    if (!bounds(t)) continue;
    ++kept;
    for (std::uint32_t v : all.triangles[t]) remap[v] = kUsed;
  }
  TriangleMesh mesh;
  std::uint32_t next = 0;
  for (std::uint32_t& r : remap)
    if (r == kUsed) r = next++;
  mesh.vertices.reserve(next);
  for (std::size_t v = 0; v < remap.size(); ++v)
    if (remap[v] != kNone) mesh.vertices.push_back(all.vertices[v]);
  mesh.triangles.reserve(kept);
  mesh.faceLabels.reserve(kept);
  for (std::size_t t = 0; t < all.faceLabels.size(); ++t) {
    if (!bounds(t)) continue;
    const auto& v = all.triangles[t];
    const auto& pair = all.faceLabels[t];
    if (pair[0] == label) {
      mesh.triangles.push_back({remap[v[0]], remap[v[1]], remap[v[2]]});
      mesh.faceLabels.push_back(pair);
    } else {
      mesh.triangles.push_back({remap[v[0]], remap[v[2]], remap[v[1]]});
      mesh.faceLabels.push_back({pair[1], pair[0]});
    }
  }
  return mesh;
}

}  // namespace velk
