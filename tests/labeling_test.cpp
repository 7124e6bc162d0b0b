// Connected-component labelling against a plain flood fill written here.
#include <velk/labeling.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "failing_allocation.h"

namespace {

using velk::ImageC;
using velk::Neighborhood;

ImageC<unsigned char> makeMask(int dimX, int dimY, int dimZ, const std::vector<unsigned char>& v) {
  ImageC<unsigned char> mask;
  auto* voxels = new unsigned char[v.size() + 1];
  std::copy(v.begin(), v.end(), voxels);
  mask.init(voxels, {dimX, dimY, dimZ}, {0.5f, 1.f, 2.f});
  return mask;
}

// Flood fill in raster order: component k starts at the k-th unlabelled foreground
// voxel met, which is also the numbering the library promises.
std::vector<unsigned> floodFill(int dimX, int dimY, int dimZ, const std::vector<unsigned char>& v,
                                const Neighborhood& n, unsigned* components) {
  std::vector<unsigned> labels(v.size(), 0);
  unsigned next = 0;
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < v.size(); ++start) {
    if (v[start] == 0 || labels[start] != 0) continue;
    labels[start] = ++next;
    stack.push_back(start);
    while (!stack.empty()) {
      std::size_t i = stack.back();
      stack.pop_back();
      int x = static_cast<int>(i % dimX), y = static_cast<int>(i / dimX % dimY),
          z = static_cast<int>(i / dimX / dimY);
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if ((dx == 0 && dy == 0 && dz == 0) || n(dx, dy, dz) == 0) continue;
            int nx = x + dx, ny = y + dy, nz = z + dz;
            if (nx < 0 || ny < 0 || nz < 0 || nx >= dimX || ny >= dimY || nz >= dimZ) continue;
            std::size_t j = (static_cast<std::size_t>(nz) * dimY + ny) * dimX + nx;
            if (v[j] != 0 && labels[j] == 0) {
              labels[j] = next;
              stack.push_back(j);
            }
          }
    }
  }
  *components = next;
  return labels;
}

Neighborhood planar() {
  Neighborhood n;
  velk::create2DNeighborhood(n, 1, 1, 0, 4);
  return n;
}

// N26 without the two face neighbours along y, or without all six: rows where a
// voxel reaches x - 1 and x + 1 but not x, with and without the neighbour along x.
Neighborhood withoutFaces(bool all) {
  Neighborhood n = velk::N26;
  n(0, -1, 0) = n(0, 1, 0) = 0;
  if (all) n(-1, 0, 0) = n(1, 0, 0) = n(0, 0, -1) = n(0, 0, 1) = 0;
  return n;
}

std::vector<unsigned char> randomVoxels(std::size_t count, double density, std::mt19937& random) {
  std::vector<unsigned char> v(count);
  std::bernoulli_distribution on(density);
  for (auto& voxel : v) voxel = on(random) ? static_cast<unsigned char>(1 + random() % 255) : 0;
  return v;
}

std::vector<unsigned> voxels(const ImageC<unsigned int>& labels) {
  const auto& d = labels.dim();
  return std::vector<unsigned>(labels.data(),
                               labels.data() + static_cast<std::size_t>(d[0]) * d[1] * d[2]);
}

// The flood fill's labels of random volumes of many shapes, densities and
// neighbourhoods, against labelComponents on each of `threads`.
void matchFloodFillOnRandomVolumes(std::initializer_list<int> threads) {
  struct Shape {
    int x, y, z;
  };
  // Rows of more than 64 voxels span several words of foreground bits; at density
  // 0.98 runs along x reach across more than 64 voxels.
  const Shape shapes[] = {{1, 1, 40},   {40, 1, 1}, {1, 37, 1},  {7, 5, 9},
                          {16, 16, 16}, {3, 30, 2}, {130, 4, 3}, {64, 3, 3}};
  const Neighborhood neighborhoods[] = {velk::N6, velk::N18,           velk::N26,
                                        planar(), withoutFaces(false), withoutFaces(true)};
  std::mt19937 random(12345);
  for (const Shape& s : shapes)
    for (double density : {0.1, 0.3, 0.5, 0.8, 0.98})
      for (const Neighborhood& n : neighborhoods) {
        std::vector<unsigned char> v =
            randomVoxels(static_cast<std::size_t>(s.x) * s.y * s.z, density, random);
        // An empty slice in the middle, where there are slices.
        if (s.z > 2)
          std::fill(v.begin() + (s.z / 2) * s.x * s.y, v.begin() + (s.z / 2 + 1) * s.x * s.y, 0);
        const ImageC<unsigned char> mask = makeMask(s.x, s.y, s.z, v);
        unsigned expectedCount = 0;
        std::vector<unsigned> expected = floodFill(s.x, s.y, s.z, v, n, &expectedCount);
        for (int t : threads) {
          ImageC<unsigned int> labels;
          int k = velk::labelComponents(mask, n, labels, t);
          SCOPED_TRACE(testing::Message()
                       << s.x << "x" << s.y << "x" << s.z << " density " << density
                       << " connectivity " << velk::connectivity(n) << " threads " << t);
          ASSERT_EQ(k, static_cast<int>(expectedCount));
          ASSERT_EQ(labels.dim(), (velk::numeric_array<int, 3>(s.x, s.y, s.z)));
          ASSERT_EQ(labels.voxelSize(), (velk::numeric_array<float, 3>(0.5f, 1.f, 2.f)));
          ASSERT_EQ(voxels(labels), expected);
        }
      }
}

TEST(LabelComponents, MatchesFloodFillOnRandomVolumesOfManyShapes) {
  matchFloodFillOnRandomVolumes({1});
}

// The tests of the threads (suite LabelComponentsOnThreads) are left out of the valgrind
// run, which would take many minutes on them; the sanitizer builds run them.

// Also more threads than slices, on volumes with fewer slices than threads; at the
// higher densities components cross every plane between slabs.
TEST(LabelComponentsOnThreads, MatchesFloodFillOnRandomVolumesOfManyShapes) {
  matchFloodFillOnRandomVolumes({2, 3, 7, 64});
}

// Volumes large enough for many threads, the default thread count included.
TEST(LabelComponentsOnThreads, GivesTheSameLabelsAsOneThreadOnLargeVolumes) {
  std::mt19937 random(7);
  struct Case {
    int x, y, z;
    double density;
    const Neighborhood* n;
  };
  const Case cases[] = {{192, 160, 150, 0.3, &velk::N26},
                        {192, 160, 150, 0.3, &velk::N6},
                        {300, 257, 61, 0.6, &velk::N18}};
  for (const Case& c : cases) {
    const ImageC<unsigned char> mask = makeMask(
        c.x, c.y, c.z, randomVoxels(static_cast<std::size_t>(c.x) * c.y * c.z, c.density, random));
    ImageC<unsigned int> one;
    const int k = velk::labelComponents(mask, *c.n, one, 1);
    for (int threads : {2, 15, 0}) {
      ImageC<unsigned int> many;
      SCOPED_TRACE(testing::Message()
                   << "connectivity " << velk::connectivity(*c.n) << " threads " << threads);
      ASSERT_EQ(velk::labelComponents(mask, *c.n, many, threads), k);
      ASSERT_EQ(voxels(many), voxels(one));
    }
  }
}

TEST(LabelComponentsOnThreads, ThrowsOnTheCallingThreadWhenThreadsFailToAllocate) {
  // The equivalence chain of each of the 16 slabs takes more than 16 KiB.
  std::mt19937 random(3);
  const ImageC<unsigned char> mask =
      makeMask(128, 128, 64, randomVoxels(128 * 128 * 64, 0.5, random));
  ImageC<unsigned int> labels;
  {
    velk_test::FailAllocations fail(16 << 10);
    EXPECT_THROW(velk::labelComponents(mask, velk::N6, labels, 4), std::bad_alloc);
  }
  EXPECT_EQ(labels.data(), nullptr);
  EXPECT_GT(velk::labelComponents(mask, velk::N6, labels, 4), 0);
}

TEST(LabelComponents, NumbersComponentsByTheirFirstVoxelInRasterOrder) {
  // 4×3×2 with N6: a lone voxel, a bar along y, and a component whose first voxel
  // (x 0, y 2, z 0) comes before a voxel that starts a provisional label of its own
  // (x 1, y 1, z 1) and is joined to it only later, in the last row.
  // z = 0           z = 1
  //   1 0 0 1         0 0 0 0
  //   0 0 0 1         0 1 0 0
  //   1 0 0 0         1 1 1 1
  const std::vector<unsigned char> v = {1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0,
                                        0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1};
  ImageC<unsigned int> labels;
  EXPECT_EQ(velk::labelComponents(makeMask(4, 3, 2, v), velk::N6, labels), 3);
  const std::vector<unsigned> expected = {1, 0, 0, 2, 0, 0, 0, 2, 3, 0, 0, 0,
                                          0, 0, 0, 0, 0, 3, 0, 0, 3, 3, 3, 3};
  EXPECT_EQ(std::vector<unsigned>(labels.data(), labels.data() + v.size()), expected);
}

TEST(LabelComponents, EmptyVolumesHaveNoComponents) {
  ImageC<unsigned int> labels;
  EXPECT_EQ(velk::labelComponents(makeMask(0, 5, 5, {}), velk::N26, labels), 0);
  EXPECT_EQ(labels.dim(), (velk::numeric_array<int, 3>(0, 5, 5)));
  EXPECT_EQ(velk::labelComponents(makeMask(3, 1, 1, {0, 0, 0}), velk::N26, labels), 0);
  EXPECT_EQ(labels.data()[2], 0u);
}

TEST(LabelComponents, RejectsAMaskWithDimensionsButNoVoxels) {
  ImageC<unsigned char> mask;
  mask.init(nullptr, {2, 2, 2}, {1.f, 1.f, 1.f});
  ImageC<unsigned int> labels;
  EXPECT_THROW(velk::labelComponents(mask, velk::N6, labels), std::invalid_argument);
  EXPECT_EQ(labels.data(), nullptr);
}

// Dimensions whose voxel count (or its label buffer in bytes) wraps around size_t: the
// call refuses them before it reads a voxel, whatever the buffer holds.
TEST(LabelComponents, RefusesDimensionsWhoseVoxelCountOverflows) {
  const int most = std::numeric_limits<int>::max();
  for (const velk::numeric_array<int, 3>& dim :
       {velk::numeric_array<int, 3>(most, most, most), velk::numeric_array<int, 3>(most, most, 4),
        velk::numeric_array<int, 3>(1 << 21, 1 << 21, 1 << 20)}) {
    ImageC<unsigned char> mask;
    mask.init(new unsigned char[1](), dim, {1.f, 1.f, 1.f});
    ImageC<unsigned int> labels;
    for (int threads : {1, 4})
      EXPECT_THROW(velk::labelComponents(mask, velk::N6, labels, threads), std::bad_alloc);
  }
}

TEST(LabelComponents, RejectsNeighborhoodsThatAreNotSymmetric) {
  Neighborhood n = velk::N6;
  n(1, 0, 0) = 0;
  ImageC<unsigned int> labels;
  try {
    velk::labelComponents(makeMask(2, 1, 1, {1, 1}), n, labels);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Neighborhood not symmetric");
  }
  // The centre does not count.
  Neighborhood centre = velk::N6;
  centre(0, 0, 0) = 1;
  EXPECT_EQ(velk::labelComponents(makeMask(2, 1, 1, {1, 1}), centre, labels), 1);
}

}  // namespace
