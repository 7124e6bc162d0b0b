// Connected-component labelling against a plain flood fill written here.
#include <velk/labeling.h>

#include <velk/componentFilters.h>
#include <velk/statistics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "failing_allocation.h"

namespace {

using velk::ImageC;
using velk::Neighborhood;

template <class T>
ImageC<T> makeImage(int dimX, int dimY, int dimZ, const std::vector<T>& v) {
  ImageC<T> image;
  auto* voxels = new T[v.size() + 1];
  std::copy(v.begin(), v.end(), voxels);
  image.init(voxels, {dimX, dimY, dimZ}, {0.5f, 1.f, 2.f});
  return image;
}

ImageC<unsigned char> makeMask(int dimX, int dimY, int dimZ, const std::vector<unsigned char>& v) {
  return makeImage(dimX, dimY, dimZ, v);
}

// Flood fill in raster order: component k starts at the k-th unlabelled foreground
// voxel met, which is also the numbering the library promises. With `sameValue`, it
// spreads only to neighbours of the voxel's own value.
template <class T>
std::vector<unsigned> floodFill(int dimX, int dimY, int dimZ, const std::vector<T>& v,
                                const Neighborhood& n, unsigned* components,
                                bool sameValue = false) {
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
            if (v[j] != 0 && labels[j] == 0 && (!sameValue || v[j] == v[i])) {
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

// Eight neighbours in the xy plane, with the two along z or without: rows y and y + 1
// meet at x - 1..x + 1 as in N18 and N26, slices meet otherwise.
Neighborhood xyEight(bool alongZ) {
  Neighborhood n;
  velk::create2DNeighborhood(n, 0, 0, 1, 8);
  if (alongZ) n(0, 0, -1) = n(0, 0, 1) = 1;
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
  const Neighborhood neighborhoods[] = {velk::N6,       velk::N18,           velk::N26,
                                        planar(),       withoutFaces(false), withoutFaces(true),
                                        xyEight(false), xyEight(true)};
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
  // Dense and sparse: many rows of the one-thread label buffer written, and few.
  const Case cases[] = {{192, 160, 150, 0.3, &velk::N26},
                        {192, 160, 150, 0.02, &velk::N26},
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

// Two slabs of one slice each, whose runs meet across the plane in many pairs of
// classes: below, whole rows at odd y; above, lone voxels at even x and y, each of which
// meets two rows below. More pairs than the room first made for them.
TEST(LabelComponentsOnThreads, JoinsPlanesWhereManyClassesMeet) {
  const int dim = 64;
  std::vector<unsigned char> v(2 * dim * dim, 0);
  for (int y = 0; y < dim; ++y)
    for (int x = 0; x < dim; ++x) {
      v[static_cast<std::size_t>(y) * dim + x] = y % 2 == 1;
      v[static_cast<std::size_t>(dim + y) * dim + x] = x % 2 == 0 && y % 2 == 0;
    }
  unsigned expectedCount = 0;
  const std::vector<unsigned> expected = floodFill(dim, dim, 2, v, velk::N26, &expectedCount);
  ImageC<unsigned int> labels;
  EXPECT_EQ(velk::labelComponents(makeMask(dim, dim, 2, v), velk::N26, labels, 2),
            static_cast<int>(expectedCount));
  EXPECT_EQ(voxels(labels), expected);
}

// A thread count far above the processors, on a volume of many slices, is capped: the
// call does not start a thread per slice.
TEST(LabelComponentsOnThreads, CapsThreadCountsFarAboveTheProcessors) {
  const int slices = 50000;
  std::vector<unsigned char> v(slices);
  for (int z = 0; z < slices; ++z) v[static_cast<std::size_t>(z)] = z % 3 != 2;
  ImageC<unsigned int> labels;
  EXPECT_EQ(velk::labelComponents(makeMask(1, 1, slices, v), velk::N6, labels,
                                  std::numeric_limits<int>::max()),
            (slices + 2) / 3);
  EXPECT_EQ(labels.data()[slices - 1], static_cast<unsigned>((slices + 2) / 3));
}

// The size filter counts each component's voxels as it labels: runs of rows y and y + 1
// taken together, across several words at high density, with an odd row count. Every
// voxel counts: thresholds at a component's size keep it, one above drop it.
TEST(LabelComponentsOnThreads, SizeFilterKeepsWhatDustKeepsOnDenseVolumes) {
  std::mt19937 random(21);
  for (double density : {0.5, 0.97})
    for (const Neighborhood* n : {&velk::N18, &velk::N26}) {
      const int dx = 150, dy = 37, dz = 9;
      const ImageC<unsigned char> mask = makeMask(
          dx, dy, dz, randomVoxels(static_cast<std::size_t>(dx) * dy * dz, density, random));
      ImageC<unsigned int> plain;
      const int count = velk::labelComponents(mask, *n, plain, 1);
      // Thresholds at the exact sizes of the largest component and of a small one, and
      // one voxel above them: a count off by one keeps or drops the wrong ones.
      std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count) + 1, 0);
      for (unsigned l : voxels(plain)) ++sizes[l];
      const std::uint64_t largest = *std::max_element(sizes.begin() + 1, sizes.end());
      const std::uint64_t small = sizes[static_cast<std::size_t>(count)];
      for (std::uint64_t minVoxels : {small, small + 1, largest, largest + 1}) {
        auto expected = ImageC<unsigned int>::zeros(plain.dim(), plain.voxelSize());
        std::copy(plain.data(), plain.data() + plain.voxelCount(), expected.data());
        const std::size_t k = velk::dust(expected, std::size_t(count), minVoxels, 1);
        for (int threads : {1, 4}) {
          SCOPED_TRACE(testing::Message()
                       << "density " << density << " connectivity " << velk::connectivity(*n)
                       << " min " << minVoxels << " threads " << threads);
          velk::LabelOptions options{minVoxels, velk::kEveryComponent, threads, nullptr, {}};
          ImageC<unsigned int> labels;
          ASSERT_EQ(velk::labelComponents(mask, *n, labels, options), int(k));
          ASSERT_EQ(voxels(labels), voxels(expected));
        }
      }
    }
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

// A random segmentation of dimX·dimY·dimZ voxels drawn from `palette` non-zero values
// (the largest and, for signed T, the smallest of T among them) and 0: each voxel copies
// the voxel before it along x, y or z with probability 0.6, so that components span
// several voxels and values touch, or takes a value of its own, non-zero at `density`.
template <class T>
std::vector<T> randomSegmentation(int dimX, int dimY, int dimZ, double density, int palette,
                                  std::mt19937& random) {
  std::vector<T> values(static_cast<std::size_t>(palette));
  std::uniform_int_distribution<long long> any(std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max());
  for (T& value : values) do
      value = static_cast<T>(any(random));
    while (value == 0);
  values[0] = std::numeric_limits<T>::max();
  if (std::numeric_limits<T>::is_signed && palette > 1) values[1] = std::numeric_limits<T>::min();
  std::vector<T> v(static_cast<std::size_t>(dimX) * dimY * dimZ);
  std::bernoulli_distribution copy(0.6), on(density);
  const std::size_t steps[3] = {1, static_cast<std::size_t>(dimX),
                                static_cast<std::size_t>(dimX) * dimY};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::size_t step = steps[random() % 3];
    if (i >= step && copy(random))
      v[i] = v[i - step];
    else
      v[i] = on(random) ? values[random() % values.size()] : T{0};
  }
  return v;
}

// labelSegmentation against the flood fill over equal values, on random segmentations of
// T of many shapes, palettes and neighbourhoods, on each of `threads`; also the value of
// each component.
template <class T>
void matchFloodFillOnSegmentations(std::initializer_list<int> threads, std::mt19937& random) {
  struct Shape {
    int x, y, z;
  };
  const Shape shapes[] = {{40, 1, 1}, {1, 37, 1}, {7, 5, 9}, {16, 16, 16}, {130, 4, 3}};
  const Neighborhood neighborhoods[] = {velk::N6, velk::N18,           velk::N26,
                                        planar(), withoutFaces(false), withoutFaces(true)};
  for (const Shape& s : shapes)
    for (int palette : {1, 3, 1000})
      for (double density : {0.3, 0.95})
        for (const Neighborhood& n : neighborhoods) {
          const std::vector<T> v = randomSegmentation<T>(s.x, s.y, s.z, density, palette, random);
          const ImageC<T> segmentation = makeImage(s.x, s.y, s.z, v);
          unsigned expectedCount = 0;
          const std::vector<unsigned> expected =
              floodFill(s.x, s.y, s.z, v, n, &expectedCount, true);
          std::vector<T> expectedValues(expectedCount + 1, T{0});
          for (std::size_t i = 0; i < v.size(); ++i) expectedValues[expected[i]] = v[i];
          for (int t : threads) {
            SCOPED_TRACE(testing::Message()
                         << sizeof(T) << "-byte " << s.x << "x" << s.y << "x" << s.z << " palette "
                         << palette << " density " << density << " connectivity "
                         << velk::connectivity(n) << " threads " << t);
            ImageC<unsigned int> labels;
            std::vector<T> values;
            ASSERT_EQ(velk::labelSegmentation(segmentation, n, labels, t, &values),
                      static_cast<int>(expectedCount));
            ASSERT_EQ(labels.voxelSize(), (velk::numeric_array<float, 3>(0.5f, 1.f, 2.f)));
            ASSERT_EQ(voxels(labels), expected);
            ASSERT_EQ(values, expectedValues);
          }
        }
}

void matchFloodFillOnSegmentationsOfEveryType(std::initializer_list<int> threads) {
  std::mt19937 random(99);
  matchFloodFillOnSegmentations<unsigned char>(threads, random);
  matchFloodFillOnSegmentations<unsigned short>(threads, random);
  matchFloodFillOnSegmentations<short>(threads, random);
  matchFloodFillOnSegmentations<unsigned int>(threads, random);
}

TEST(LabelSegmentation, MatchesFloodFillOverEqualValues) {
  matchFloodFillOnSegmentationsOfEveryType({1});
}

// 4 threads: 16 slabs, so that on these volumes every slice is a slab of its own.
TEST(LabelComponentsOnThreads, SegmentationsMatchFloodFillOverEqualValues) {
  matchFloodFillOnSegmentationsOfEveryType({4});
}

// Segmentations of long runs along x (each voxel copies the one before it with
// probability 0.95), of 2 values and a little background, whose runs start and end near
// the runs of the rows around them: the runs of a row of the slice before cover a run's
// reach in part or whole, runs pass 64 voxels, and rows end inside and after a word.
template <class T>
void matchFloodFillOnLongRuns(std::mt19937& random) {
  struct Shape {
    int x, y, z;
  };
  const Shape shapes[] = {{300, 6, 5}, {64, 9, 4}, {200, 1, 7}, {70, 7, 1}};
  std::bernoulli_distribution copyX(0.95), copyZ(0.5), background(0.05);
  const T palette[] = {std::numeric_limits<T>::max(), 1};
  for (const Shape& s : shapes) {
    std::vector<T> v(static_cast<std::size_t>(s.x) * s.y * s.z);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t x = i % static_cast<std::size_t>(s.x),
                        plane = static_cast<std::size_t>(s.x) * s.y;
      if (x > 0 && copyX(random))
        v[i] = v[i - 1];
      else if (i >= plane && copyZ(random))
        v[i] = v[i - plane];
      else
        v[i] = background(random) ? T{0} : palette[random() % 2];
    }
    const ImageC<T> segmentation = makeImage(s.x, s.y, s.z, v);
    for (const Neighborhood* n : {&velk::N26, &velk::N18}) {
      unsigned expectedCount = 0;
      const std::vector<unsigned> expected = floodFill(s.x, s.y, s.z, v, *n, &expectedCount, true);
      for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message()
                     << sizeof(T) << "-byte " << s.x << "x" << s.y << "x" << s.z << " connectivity "
                     << velk::connectivity(*n) << " threads " << threads);
        ImageC<unsigned int> labels;
        ASSERT_EQ(velk::labelSegmentation(segmentation, *n, labels, threads),
                  static_cast<int>(expectedCount));
        ASSERT_EQ(voxels(labels), expected);
      }
    }
  }
}

TEST(LabelSegmentation, MatchesFloodFillOnLongRuns) {
  // A run of 5s over x = a..b-1 in slice 1 and one voxel of value w at x = p in slice 0:
  // at 26-connectivity they meet when w is 5 and p is within one voxel of the run.
  struct Case {
    int a, b, p;
    unsigned short w;
  };
  const Case cases[] = {{1, 71, 0, 5},  {1, 71, 71, 5}, {0, 70, 70, 5}, {0, 80, 79, 5},
                        {1, 71, 72, 5}, {2, 75, 0, 5},  {1, 71, 71, 6}, {10, 20, 20, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "run " << c.a << ".." << c.b << " voxel " << c.p);
    std::vector<unsigned short> v(160, 0);
    v[static_cast<std::size_t>(c.p)] = c.w;
    std::fill(v.begin() + 80 + c.a, v.begin() + 80 + c.b, 5);
    ImageC<unsigned int> labels;
    EXPECT_EQ(velk::labelSegmentation(makeImage(80, 1, 2, v), velk::N26, labels),
              c.w == 5 && c.p >= c.a - 1 && c.p <= c.b ? 1 : 2);
  }
  std::mt19937 random(17);
  for (int round = 0; round < 4; ++round) {
    matchFloodFillOnLongRuns<unsigned char>(random);
    matchFloodFillOnLongRuns<unsigned short>(random);
    matchFloodFillOnLongRuns<unsigned int>(random);
  }
}

TEST(LabelSegmentation, KeepsTouchingValuesApart) {
  // 4×2×2: values 1 and 2 touch along x, y, z and across corners; the 1 at (3, 0, 1)
  // meets the other 1s only across the corner to (2, 1, 0), the 7s meet through z.
  // z = 0        z = 1
  //   1 1 2 2      7 0 0 1
  //   2 2 1 0      7 2 0 0
  const std::vector<unsigned short> v = {1, 1, 2, 2, 2, 2, 1, 0, 7, 0, 0, 1, 7, 2, 0, 0};
  struct Case {
    const Neighborhood* n;
    std::vector<unsigned> labels;
    std::vector<unsigned short> values;
  };
  const Case cases[] = {
      {&velk::N26, {1, 1, 2, 2, 2, 2, 1, 0, 3, 0, 0, 1, 3, 2, 0, 0}, {0, 1, 2, 7}},
      {&velk::N6, {1, 1, 2, 2, 3, 3, 4, 0, 5, 0, 0, 6, 5, 3, 0, 0}, {0, 1, 2, 2, 1, 7, 1}}};
  ImageC<unsigned int> labels;
  std::vector<unsigned short> values;
  for (const Case& c : cases)
    for (int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message()
                   << "connectivity " << velk::connectivity(*c.n) << " threads " << threads);
      EXPECT_EQ(velk::labelSegmentation(makeImage(4, 2, 2, v), *c.n, labels, threads, &values),
                static_cast<int>(c.values.size()) - 1);
      EXPECT_EQ(voxels(labels), c.labels);
      EXPECT_EQ(values, c.values);
    }
  // A mask has the labels of labelComponents; the unsigned char form of labelComponents
  // keeps seeing every non-zero value as one foreground.
  const std::vector<unsigned char> bytes = {3, 3, 5, 0, 1, 1};
  EXPECT_EQ(velk::labelSegmentation(makeMask(6, 1, 1, bytes), velk::N6, labels), 3);
  EXPECT_EQ(velk::labelComponents(makeMask(6, 1, 1, bytes), velk::N6, labels), 2);
  // No voxels.
  std::vector<short> none = {5, 5};
  EXPECT_EQ(velk::labelSegmentation(makeImage<short>(0, 3, 3, {}), velk::N6, labels, 1, &none), 0);
  EXPECT_EQ(none, std::vector<short>{0});
}

// Large segmentations: many threads and the default give the labels of one thread.
TEST(LabelComponentsOnThreads, SegmentationsGiveTheSameLabelsAsOneThreadOnLargeVolumes) {
  std::mt19937 random(5);
  const std::vector<unsigned int> v =
      randomSegmentation<unsigned int>(160, 128, 96, 0.7, 5, random);
  const ImageC<unsigned int> segmentation = makeImage(160, 128, 96, v);
  for (const Neighborhood* n : {&velk::N6, &velk::N26}) {
    ImageC<unsigned int> one;
    std::vector<unsigned int> oneValues;
    const int k = velk::labelSegmentation(segmentation, *n, one, 1, &oneValues);
    for (int threads : {3, 15, 0}) {
      SCOPED_TRACE(testing::Message()
                   << "connectivity " << velk::connectivity(*n) << " threads " << threads);
      ImageC<unsigned int> many;
      std::vector<unsigned int> values;
      ASSERT_EQ(velk::labelSegmentation(segmentation, *n, many, threads, &values), k);
      ASSERT_EQ(voxels(many), voxels(one));
      ASSERT_EQ(values, oneValues);
    }
  }
}

// LabelOptions with a filter and statistics give what labelComponents, then dust and
// largest, then componentStatistics give, with surfaces (summed from the written labels)
// and without (summed as they are written); for a segmentation, `values` are those of
// the kept components. largest = 0 keeps none.
TEST(LabelComponentsOnThreads, OptionsCombineTheFilterAndTheStatistics) {
  const int dx = 97, dy = 83, dz = 40;
  std::mt19937 random(11);
  std::vector<unsigned char> v(std::size_t(dx) * dy * dz);
  for (unsigned char& voxel : v) voxel = random() % 9 < 2;
  const ImageC<unsigned char> mask = makeMask(dx, dy, dz, v);
  const std::vector<unsigned short> values =
      randomSegmentation<unsigned short>(dx, dy, dz, 0.6, 4, random);
  const ImageC<unsigned short> segmentation = makeImage(dx, dy, dz, values);
  struct Case {
    std::uint64_t minVoxels;
    std::size_t largest;
  };
  constexpr std::size_t all = velk::kEveryComponent;
  const Case cases[] = {{0, all}, {3, all}, {0, 5}, {2, 40}, {0, 0}, {1u << 30, all}};
  for (const velk::StatisticsOptions sums :
       {velk::StatisticsOptions{true, true}, velk::StatisticsOptions{false, true}})
    for (const Neighborhood* n : {&velk::N6, &velk::N26})
      for (bool multi : {false, true}) {
        ImageC<unsigned int> plain;
        const int count = multi ? velk::labelSegmentation(segmentation, *n, plain, 1)
                                : velk::labelComponents(mask, *n, plain, 1);
        for (const Case& c : cases) {
          auto expected = ImageC<unsigned int>::zeros(plain.dim(), plain.voxelSize());
          std::copy(plain.data(), plain.data() + plain.voxelCount(), expected.data());
          std::size_t k = velk::dust(expected, std::size_t(count), c.minVoxels, 1);
          k = velk::largest(expected, k, c.largest, 1);
          if (c.largest == 0) {
            EXPECT_EQ(k, 0u);
          }
          const velk::ComponentStatistics want = velk::componentStatistics(expected, k, sums, 1);
          for (int threads : {1, 4, 16}) {
            SCOPED_TRACE(testing::Message()
                         << "surface " << sums.surface << " connectivity " << velk::connectivity(*n)
                         << " segmentation " << multi << " min " << c.minVoxels << " largest "
                         << c.largest << " threads " << threads);
            velk::ComponentStatistics got;
            velk::LabelOptions options{c.minVoxels, c.largest, threads, &got, sums};
            ImageC<unsigned int> labels;
            std::vector<unsigned short> kept;
            ASSERT_EQ(multi ? velk::labelSegmentation(segmentation, *n, labels, options, &kept)
                            : velk::labelComponents(mask, *n, labels, options),
                      int(k));
            ASSERT_EQ(voxels(labels), voxels(expected));
            ASSERT_EQ(got.components, k);
            EXPECT_EQ(got.voxelCount, want.voxelCount);
            EXPECT_EQ(got.boxMin, want.boxMin);
            EXPECT_EQ(got.boxMax, want.boxMax);
            EXPECT_EQ(got.surfaceArea, want.surfaceArea);
            for (std::size_t l = 1; l <= k; ++l) {
              EXPECT_EQ(got.centroid[l], want.centroid[l]);
              EXPECT_EQ(got.axisLength[l], want.axisLength[l]);
            }
            if (!multi) continue;
            ASSERT_EQ(kept.size(), k + 1);
            for (std::size_t i = 0; i < values.size(); ++i)
              if (labels.data()[i] != 0) {
                ASSERT_EQ(kept[labels.data()[i]], values[i]) << i;
              }
          }
        }
      }
}

}  // namespace
