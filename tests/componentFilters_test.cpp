// Dropping small components and keeping the largest, with what remains numbered by
// first voxel.
#include <velk/componentFilters.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <velk/labeling.h>

namespace {

using velk::ImageC;

// Lays the values out as one row along the first axis, so an index into the vector is also the
// voxel's index in the image.
ImageC<unsigned int> labelsOf(const std::vector<unsigned int>& values) {
  auto labels = ImageC<unsigned int>::zeros({int(values.size()), 1, 1}, {1.f, 1.f, 1.f});
  std::copy(values.begin(), values.end(), labels.data());
  return labels;
}

std::vector<unsigned int> valuesOf(const ImageC<unsigned int>& labels) {
  return std::vector<unsigned int>(labels.data(), labels.data() + labels.voxelCount());
}

TEST(ComponentFilters, DustAndLargestRenumberByFirstVoxel) {
  // Labels in no raster order: 3 first (3 voxels), then 1 (1 voxel), 4 (2), 2 (3).
  const std::vector<unsigned int> v{3, 3, 0, 1, 3, 4, 4, 0, 2, 2, 2};
  // For dust, `parameter` is the smallest voxel count that survives; for largest it is how many
  // components to keep. `kept` is the count the filter must return.
  struct Case {
    bool dust;
    std::size_t parameter, kept;
    std::vector<unsigned int> expected;
  };
  // Row 1 traced: label 1 has a single voxel, below 2, so it becomes 0. The survivors are met in
  // the order 3, 4, 2 and are renumbered 1, 2, 3.
  const Case cases[] = {
      {true, 2, 3, {1, 1, 0, 0, 1, 2, 2, 0, 3, 3, 3}},
      {true, 3, 2, {1, 1, 0, 0, 1, 0, 0, 0, 2, 2, 2}},
      {true, 4, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {true, 0, 4, {1, 1, 0, 2, 1, 3, 3, 0, 4, 4, 4}},
      // 2 and 3 tie at 3 voxels: both kept before 4; one kept: the smaller label, 2.
      {false, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {false, 3, 3, {1, 1, 0, 0, 1, 2, 2, 0, 3, 3, 3}},
      {false, 9, 4, {1, 1, 0, 2, 1, 3, 3, 0, 4, 4, 4}},
      {false, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.dust ? "dust " : "largest ") << c.parameter);
    // The filters rewrite the labels in place, so each case starts from a fresh image.
    ImageC<unsigned int> labels = labelsOf(v);
    const std::size_t k =
        c.dust ? velk::dust(labels, 4, c.parameter, 1) : velk::largest(labels, 4, c.parameter, 1);
    EXPECT_EQ(k, c.kept);
    EXPECT_EQ(valuesOf(labels), c.expected);
  }
}

TEST(ComponentFilters, ErrorsLeaveTheLabels) {
  // Label 5 exceeds the stated label count of 4, so both filters must throw, and the values must
  // still be unchanged after the two calls.
  ImageC<unsigned int> labels = labelsOf({1, 5, 2});
  EXPECT_THROW(velk::dust(labels, 4, 2), std::invalid_argument);
  EXPECT_THROW(velk::largest(labels, 4, 1), std::invalid_argument);
  EXPECT_EQ(valuesOf(labels), (std::vector<unsigned int>{1, 5, 2}));
  // 2^31 labels is one more than a 32-bit int can count.
  EXPECT_THROW(velk::dust(labels, std::size_t{1} << 31, 2), std::length_error);
  ImageC<unsigned int> empty;
  EXPECT_EQ(velk::largest(empty, 3, 1), 0u);
}

// On labelComponents' labels, the numbering is the labelling's of what remains.
TEST(ComponentFiltersOnThreads, MatchTheLabellingOfWhatRemains) {
  const int dx = 120, dy = 90, dz = 80;
  auto mask = ImageC<unsigned char>::zeros({dx, dy, dz}, {1.f, 1.f, 1.f});
  std::mt19937 random(11);
  // The fixed seed repeats the same mask on each run. About one voxel in seven is set, sparse
  // enough to leave many small components.
  for (std::size_t i = 0; i < mask.voxelCount(); ++i) mask.data()[i] = random() % 7 == 0;
  ImageC<unsigned int> labels;
  const int n = velk::labelComponents(mask, velk::N6, labels, 1);
  // Slot 0 counts the background, hence n + 1 entries.
  std::vector<std::size_t> counts(std::size_t(n) + 1, 0);
  for (std::size_t i = 0; i < labels.voxelCount(); ++i) ++counts[labels.data()[i]];
  // The mask of the components of 3 voxels or more, labelled again.
  auto kept = ImageC<unsigned char>::zeros(mask.dim(), mask.voxelSize());
  // Background needs its own test, since counts[0] is far above 3 and would otherwise be kept.
  for (std::size_t i = 0; i < labels.voxelCount(); ++i)
    kept.data()[i] = labels.data()[i] != 0 && counts[labels.data()[i]] >= 3;
  ImageC<unsigned int> expected;
  const int k = velk::labelComponents(kept, velk::N6, expected, 1);
  for (int threads : {1, 4, 16}) {
    SCOPED_TRACE(threads);
    // dust and largest overwrite their input, so `labels` stays untouched as the source for each
    // run.
    auto copy = ImageC<unsigned int>::zeros(labels.dim(), labels.voxelSize());
    std::copy(labels.data(), labels.data() + labels.voxelCount(), copy.data());
    EXPECT_EQ(velk::dust(copy, std::size_t(n), 3, threads), std::size_t(k));
    EXPECT_TRUE(std::equal(copy.data(), copy.data() + copy.voxelCount(), expected.data()));
    // The 5 largest: the labels with the 5 largest counts, smaller label first on ties.
    std::copy(labels.data(), labels.data() + labels.voxelCount(), copy.data());
    std::vector<unsigned int> order(static_cast<std::size_t>(n));
    for (int l = 1; l <= n; ++l) order[std::size_t(l) - 1] = unsigned(l);
    // `order` starts in ascending label order and the sort is stable, so labels with equal counts
    // stay smallest first, which is the tie rule expected of largest.
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return counts[a] > counts[b]; });
    // Needs at least 5 components in the mask.
    std::vector<unsigned int> top(order.begin(), order.begin() + 5);
    // Back to label order, because survivors are numbered by first voxel and not by size. If the
    // top labels were 2, 4, 7, 8 and 9, label 7 would become 3.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(velk::largest(copy, std::size_t(n), 5, threads), 5u);
    for (std::size_t i = 0; i < labels.voxelCount(); ++i) {
      const auto at = std::find(top.begin(), top.end(), labels.data()[i]);
      // Background is never in `top`, whose labels start at 1, so it falls to 0 along with the
      // dropped components.
      const unsigned int want = at == top.end() ? 0 : unsigned(at - top.begin()) + 1;
      ASSERT_EQ(copy.data()[i], want) << i;
    }
  }
}

// The filters as options of labelComponents write what the filters give on its labels.
TEST(ComponentFiltersOnThreads, FusedIntoLabellingMatchTheFilters) {
  const int dx = 97, dy = 83, dz = 70;
  auto mask = ImageC<unsigned char>::zeros({dx, dy, dz}, {1.f, 1.f, 1.f});
  std::mt19937 random(5);
  for (std::size_t i = 0; i < mask.voxelCount(); ++i) mask.data()[i] = random() % 9 < 2;
  struct Case {
    std::uint64_t minVoxels;
    std::size_t largest;
  };
  // Many components of one or a few voxels tie, so a cut of the largest falls in ties.
  constexpr std::size_t all = velk::kEveryComponent;
  // The mask has 97 * 83 * 70 = 563570 voxels, fewer than 1 << 30. As a minimum size that value
  // therefore removes every component, and as a number to keep it removes none. {2, 40} applies
  // both filters together.
  const Case cases[] = {{0, all}, {3, all},        {0, 1},        {0, 150},
                        {2, 40},  {1u << 30, all}, {0, 1u << 30}, {0, 0}};
  for (const velk::Neighborhood& connectivity : {velk::N6, velk::N26}) {
    ImageC<unsigned int> labels;
    const int n = velk::labelComponents(mask, connectivity, labels, 1);
    for (const Case& c : cases) {
      ImageC<unsigned int> expected = ImageC<unsigned int>::zeros(labels.dim(), labels.voxelSize());
      std::copy(labels.data(), labels.data() + labels.voxelCount(), expected.data());
      std::size_t k = velk::dust(expected, std::size_t(n), c.minVoxels, 1);
      // dust has renumbered the survivors 1..k, so largest must be given that k and not the
      // original n. Its own result is the count the fused call has to return.
      k = velk::largest(expected, k, c.largest, 1);
      for (int threads : {1, 4, 16}) {
        SCOPED_TRACE(::testing::Message() << "min " << c.minVoxels << " largest " << c.largest
                                          << " threads " << threads);
        ImageC<unsigned int> fused;
        // Labels and filters in one call from the mask, and must match the two-step result voxel
        // for voxel at each thread count.
        EXPECT_EQ(velk::labelComponents(mask, connectivity, fused, threads,
                                        velk::LabelOptions{c.minVoxels, c.largest}),
                  int(k));
        EXPECT_TRUE(std::equal(fused.data(), fused.data() + fused.voxelCount(), expected.data()));
      }
    }
  }
}

}  // namespace
