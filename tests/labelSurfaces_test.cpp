// Label surfaces: each label's surface closed and wound outward, shared sheets between
// labels, closed forms for a box, the same mesh on every thread count.
#include <velk/labelSurfaces.h>
#include <velk/mesh.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "failing_allocation.h"

namespace {

using velk::ImageC;
using velk::LabelSurfaces;
using velk::TriangleMesh;

ImageC<unsigned int> makeLabels(int dimX, int dimY, int dimZ, const std::vector<unsigned>& v,
                                velk::numeric_array<float, 3> voxelSize = {1.f, 1.f, 1.f}) {
  ImageC<unsigned int> labels = ImageC<unsigned int>::zeros({dimX, dimY, dimZ}, voxelSize);
  std::copy(v.begin(), v.end(), labels.data());
  return labels;
}

// Each label's surface without defects (closed, every edge shared by exactly two
// triangles wound opposite ways, no zero-area triangle, no vertex twice), enclosing a
// positive volume, with the area the pass reported; the labels' volumes add up to what
// the background's surface encloses, so no sheet is missing between them; each
// triangle's labels differ, the larger first.
void expectSound(const LabelSurfaces& s, unsigned n) {
  ASSERT_EQ(s.mesh.faceLabels.size(), s.mesh.triangles.size());
  const velk::MeshDefects all = velk::meshDefects(s.mesh);
  EXPECT_EQ(all.coincidentVertices + all.degenerateTriangles + all.badIndices, 0u);
  std::set<unsigned> present;
  for (const auto& pair : s.mesh.faceLabels) {
    ASSERT_GT(pair[0], pair[1]);
    present.insert({pair[0], pair[1]});
  }
  double labelVolumes = 0;
  for (unsigned label = 1; label <= n + 1; ++label) {  // label 0 last, as n + 1
    const unsigned l = label <= n ? label : 0;
    const TriangleMesh mesh = velk::extractLabel(s, l);
    if (present.count(l) == 0) {
      EXPECT_TRUE(mesh.triangles.empty());
      continue;
    }
    const velk::MeshDefects d = velk::meshDefects(mesh);
    EXPECT_EQ(d.boundaryEdges + d.nonManifoldEdges + d.misorientedEdges + d.degenerateTriangles +
                  d.coincidentVertices,
              0u)
        << "label " << l;
    for (const auto& pair : mesh.faceLabels) ASSERT_EQ(pair[0], l);
    const double area = velk::meshArea(mesh), volume = velk::meshVolume(mesh);
    EXPECT_NEAR(area, s.area[l], 1e-6 * area) << "label " << l;
    if (l > 0) {
      EXPECT_GT(volume, 0) << "label " << l;
      labelVolumes += volume;
    } else {
      EXPECT_NEAR(-volume, labelVolumes, 1e-6 * labelVolumes);
    }
  }
}

void expectSame(const LabelSurfaces& a, const LabelSurfaces& b) {
  EXPECT_EQ(a.mesh.vertices, b.mesh.vertices);
  EXPECT_EQ(a.mesh.triangles, b.mesh.triangles);
  EXPECT_EQ(a.mesh.faceLabels, b.mesh.faceLabels);
  EXPECT_EQ(a.area, b.area);
}

// A box of k^3 voxels: flat faces half a voxel out, edges and corners cut by the
// midpoints: area 6(k-1)^2 + 6 sqrt2 (k-1) + sqrt3, volume k^3 - 1.5(k-1) - 5/6.
TEST(LabelSurfaces, BoxHasTheClosedFormAreaAndVolume) {
  for (const int offset : {0, 2}) {  // against the volume's faces, and inside it
    const int k = 5, d = k + 2 * offset;
    std::vector<unsigned> v(static_cast<std::size_t>(d) * d * d, 0);
    for (int z = offset; z < offset + k; ++z)
      for (int y = offset; y < offset + k; ++y)
        for (int x = offset; x < offset + k; ++x) v[(std::size_t(z) * d + y) * d + x] = 1;
    const LabelSurfaces s = velk::labelSurfaces(makeLabels(d, d, d, v), 1);
    expectSound(s, 1);
    const TriangleMesh box = velk::extractLabel(s, 1);
    const double area = velk::meshArea(box), volume = velk::meshVolume(box);
    const double m = k - 1;
    EXPECT_NEAR(area, 6 * m * m + 6 * std::sqrt(2.0) * m + std::sqrt(3.0), 1e-4) << offset;
    EXPECT_NEAR(volume, k * k * k - 1.5 * m - 5.0 / 6, 1e-4) << offset;
    EXPECT_NEAR(s.area[1], area, 1e-4);
    // Vertices in physical units: the same box in voxels of 0.5 x 1 x 2.
    const LabelSurfaces scaled = velk::labelSurfaces(makeLabels(d, d, d, v, {0.5f, 1.f, 2.f}), 1);
    EXPECT_NEAR(velk::meshVolume(velk::extractLabel(scaled, 1)), volume, 1e-4);
  }
}

// Every 2 x 2 x 2 volume of labels 0..2, and the 256 of labels 0 and 1 among them: every
// pattern a cell can take with up to three labels, and most with two.
TEST(LabelSurfaces, EverySmallVolumeIsSound) {
  for (int pattern = 0; pattern < 6561; ++pattern) {
    std::vector<unsigned> v(8);
    for (int i = 0, p = pattern; i < 8; ++i, p /= 3) v[i] = static_cast<unsigned>(p % 3);
    SCOPED_TRACE(pattern);
    expectSound(velk::labelSurfaces(makeLabels(2, 2, 2, v), 2), 2);
    if (HasFailure()) return;
  }
}

// Noise of many labels (cells of four and more labels everywhere) and blocky labels of
// larger pieces touching each other and the border, on several thread counts.
TEST(LabelSurfaces, RandomLabelsAreSoundOnEveryThreadCount) {
  std::mt19937 random(7);
  struct Case {
    int dimX, dimY, dimZ, block;
    unsigned n;
  };
  for (const Case c : {Case{9, 8, 7, 1, 6}, Case{23, 17, 31, 3, 9}, Case{1, 12, 5, 1, 3}}) {
    std::vector<unsigned> v(std::size_t(c.dimX) * c.dimY * c.dimZ);
    std::uniform_int_distribution<unsigned> label(0, c.n);
    std::map<std::tuple<int, int, int>, unsigned> blocks;
    for (int z = 0; z < c.dimZ; ++z)
      for (int y = 0; y < c.dimY; ++y)
        for (int x = 0; x < c.dimX; ++x) {
          auto [it, fresh] = blocks.try_emplace({x / c.block, y / c.block, z / c.block}, 0);
          if (fresh) it->second = label(random);
          v[(std::size_t(z) * c.dimY + y) * c.dimX + x] = it->second;
        }
    const ImageC<unsigned int> labels = makeLabels(c.dimX, c.dimY, c.dimZ, v, {0.5f, 1.f, 2.f});
    const LabelSurfaces one = velk::labelSurfaces(labels, c.n, {}, 1);
    expectSound(one, c.n);
    for (const int threads : {2, 3, 8})
      expectSame(velk::labelSurfaces(labels, c.n, {}, threads), one);
  }
}

// Two boxes side by side: the sheet between them is in both surfaces, the same
// vertices wound opposite ways.
TEST(LabelSurfaces, TouchingLabelsShareTheirInterface) {
  const int d = 6;
  std::vector<unsigned> v(std::size_t(d) * d * d, 0);
  for (int z = 1; z < 5; ++z)
    for (int y = 1; y < 5; ++y)
      for (int x = 1; x < 5; ++x) v[(std::size_t(z) * d + y) * d + x] = x < 3 ? 1 : 2;
  const LabelSurfaces s = velk::labelSurfaces(makeLabels(d, d, d, v), 2);
  expectSound(s, 2);
  const auto positions = [](const TriangleMesh& mesh, bool turned) {
    std::set<std::array<std::array<float, 3>, 3>> set;
    for (const auto& t : mesh.triangles) {
      std::array<std::array<float, 3>, 3> p = {mesh.vertices[t[0]], mesh.vertices[t[1]],
                                               mesh.vertices[t[2]]};
      if (turned) std::swap(p[1], p[2]);
      std::rotate(p.begin(), std::min_element(p.begin(), p.end()), p.end());
      set.insert(p);
    }
    return set;
  };
  const auto one = positions(velk::extractLabel(s, 1), false);
  const auto two = positions(velk::extractLabel(s, 2), true);
  std::vector<std::array<std::array<float, 3>, 3>> shared;
  std::set_intersection(one.begin(), one.end(), two.begin(), two.end(), std::back_inserter(shared));
  const auto between = std::count(s.mesh.faceLabels.begin(), s.mesh.faceLabels.end(),
                                  std::array<std::uint32_t, 2>{2, 1});
  EXPECT_GT(between, 0);
  EXPECT_EQ(static_cast<long>(shared.size()), between);
  // The sheet lies in the plane half-way between the boxes, x = 2.5.
  for (const auto& triangle : shared)
    for (const auto& p : triangle) EXPECT_NEAR(p[0], 2.5, 0.5);
}

// Balls of random labels in a volume large enough for many slabs, on one thread and on
// eight: the same mesh, every label closed.
TEST(LabelSurfaces, ManyBallsOnManyThreads) {
  const int d = 64;
  std::vector<unsigned> v(std::size_t(d) * d * d, 0);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> at(0, d), radius(1, 6);
  const unsigned n = 150;
  for (unsigned label = 1; label <= n; ++label) {
    const double cx = at(random), cy = at(random), cz = at(random), r = radius(random);
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < d; ++y)
        for (int x = 0; x < d; ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
            v[(std::size_t(z) * d + y) * d + x] = label;
  }
  const ImageC<unsigned int> labels = makeLabels(d, d, d, v);
  const LabelSurfaces one = velk::labelSurfaces(labels, n, {}, 1);
  const LabelSurfaces eight = velk::labelSurfaces(labels, n, {}, 8);
  expectSame(one, eight);
  for (unsigned label : {0u, 1u, 77u, n}) {
    const velk::MeshDefects d = velk::meshDefects(velk::extractLabel(eight, label));
    EXPECT_EQ(d.boundaryEdges + d.nonManifoldEdges + d.misorientedEdges, 0u) << label;
  }
}

TEST(LabelSurfaces, ErrorsAndEmptyVolumes) {
  const ImageC<unsigned int> labels = makeLabels(3, 2, 2, {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3});
  for (const int threads : {1, 4})
    EXPECT_THROW(velk::labelSurfaces(labels, 2, {}, threads), std::invalid_argument);
  // A count above the largest label is fine: the missing labels have no surface.
  const LabelSurfaces s = velk::labelSurfaces(labels, 5, {false}, 1);
  EXPECT_TRUE(s.area.empty());
  EXPECT_TRUE(velk::extractLabel(s, 4).triangles.empty());

  const LabelSurfaces empty =
      velk::labelSurfaces(ImageC<unsigned int>::zeros({4, 0, 3}, {1, 1, 1}), 3);
  EXPECT_TRUE(empty.mesh.vertices.empty() && empty.mesh.triangles.empty() &&
              empty.mesh.faceLabels.empty());
  EXPECT_EQ(empty.area, std::vector<double>(4, 0.0));

  ImageC<unsigned int> unbacked;
  unbacked.init(nullptr, {2, 2, 2}, {1, 1, 1});
  EXPECT_THROW(velk::labelSurfaces(unbacked, 1), std::invalid_argument);
  for (const float size : {0.f, -1.f, NAN, INFINITY})
    EXPECT_THROW(velk::labelSurfaces(ImageC<unsigned int>::zeros({2, 2, 2}, {1, 1, size}), 1),
                 std::invalid_argument);
}

// Memory that runs out on the worker threads (each holds a few padded slices of 160 KiB
// here) is thrown on the calling one.
TEST(LabelSurfaces, AllocationFailureOnAThreadIsThrown) {
  const int d = 200, slices = 8;
  std::vector<unsigned> v(std::size_t(d) * d * slices);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned>(i % 7 == 0);
  const ImageC<unsigned int> labels = makeLabels(d, d, slices, v);
  if (!velk_test::FailAllocations::possible()) GTEST_SKIP() << "operator new is not this program's";
  velk_test::FailAllocations fail(1 << 17);
  EXPECT_THROW(velk::labelSurfaces(labels, 1, {}, 4), std::bad_alloc);
}

}  // namespace
