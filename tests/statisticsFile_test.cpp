// Statistics of label files read slice by slice, and those labelFile sums as it writes,
// against componentStatistics of the same labels in memory.
#include <velk/statisticsFile.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/load.h>
#include <velk/threshold.h>

#include "test_support.h"

namespace {

using velk::ComponentStatistics;
using velk::ImageC;

// A failed ASSERT leaves only this helper, but it keeps the loop from indexing arrays of different
// lengths. Both results need surfaces and moments, and each label needs a voxel if its centroid is
// to compare equal, since NaN never does.
void expectEqual(const ComponentStatistics& a, const ComponentStatistics& b) {
  ASSERT_EQ(a.components, b.components);
  EXPECT_EQ(a.voxelSize, b.voxelSize);
  EXPECT_EQ(a.voxelCount, b.voxelCount);
  // Row 0 is the background, so the per-label fields start at 1.
  for (std::size_t l = 1; l <= a.components; ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(a.boxMin[l], b.boxMin[l]);
    EXPECT_EQ(a.boxMax[l], b.boxMax[l]);
    EXPECT_EQ(a.centroid[l], b.centroid[l]);
    EXPECT_EQ(a.surfaceArea[l], b.surfaceArea[l]);
    EXPECT_EQ(a.inertiaTensor[l], b.inertiaTensor[l]);
    EXPECT_EQ(a.touchesBorder[l], b.touchesBorder[l]);
  }
}

TEST(StatisticsFile, LabelFileAndItsOutputGiveTheStatisticsInMemory) {
  // Random voxels in slices 0-5 and 9-13 of 14, slices 6-8 empty: components end and
  // start on empty slices and on the volume's faces.
  velk_test::TempDir dir;
  // Three different voxel sizes make swapped axes show up in the areas and moments.
  auto volume = ImageC<unsigned short>::zeros({23, 17, 14}, {0.5f, 0.75f, 2.f});
  std::mt19937 random(9);
  for (int z = 0; z < 14; ++z)
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 23; ++x)
        if (z < 6 || z > 8) volume(x, y, z) = static_cast<unsigned short>(random() % 1000);
  const std::string input = dir.file("in.ct"), output = dir.file("labels.ct");
  velk::saveCT(input, volume);
  // Surfaces and moments are both on, because expectEqual indexes both arrays.
  const velk::StatisticsOptions all{true, true};

  ImageC<unsigned int> labels;
  const int n = velk::labelComponents(velk::threshold(volume, 600, HUGE_VAL), velk::N6, labels, 1);
  const ComponentStatistics expected = velk::componentStatistics(labels, std::size_t(n), all, 1);

  ComponentStatistics written;
  velk::LabelFileOptions options;
  options.statistics = &written;
  options.statisticsOptions = all;
  // The count is asserted first since n sizes the later calls. The comparisons go label by label,
  // so the file's numbering must match the one in memory too.
  ASSERT_EQ(velk::labelFile(input, output, 600, HUGE_VAL, velk::N6, nullptr, options),
            std::uint64_t(n));
  expectEqual(written, expected);
  expectEqual(velk::fileStatistics(output, std::size_t(n), all), expected);

  // The file contains label n, which is out of range when n - 1 components are announced.
  EXPECT_THROW(velk::fileStatistics(output, std::size_t(n) - 1), std::invalid_argument);
  EXPECT_THROW(velk::fileStatistics(input, 5000), std::invalid_argument);  // 16-bit voxels

  velk_test::ProgressLog log;
  expectEqual(velk::fileStatistics(output, std::size_t(n), all, log.progress()), expected);
  EXPECT_TRUE(log.grewToItsTotal());
  // The total is the 14 slices of the volume.
  EXPECT_EQ(log.calls.back().second, 14u);
  // A fresh log drops the earlier calls; stopping at 5, short of 14, interrupts the pass midway.
  log = {};
  log.stopAt = 5;
  EXPECT_THROW(velk::fileStatistics(output, std::size_t(n), all, log.progress()), velk::Cancelled);
}

}  // namespace
