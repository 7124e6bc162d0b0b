// Masks of voxel values: exact integer bounds, bounds beyond a type's range, NaN.
#include <velk/threshold.h>

#include <gtest/gtest.h>

#include "failing_allocation.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using velk::ImageC;

// Copies the values into a one-row image, thresholds it on one thread and returns the mask as
// ints, which gtest prints as numbers. It also checks that the mask keeps the image's dimensions
// and voxel size; the three sizes differ, so swapped axes would show.
template <class T>
std::vector<int> maskOf(const std::vector<T>& values, double lower, double upper) {
  auto image = ImageC<T>::zeros({int(values.size()), 1, 1}, {0.5f, 1.f, 2.f});
  std::copy(values.begin(), values.end(), image.data());
  const ImageC<unsigned char> mask = velk::threshold(image, lower, upper, 1);
  EXPECT_EQ(mask.dim(), image.dim());
  EXPECT_EQ(mask.voxelSize(), image.voxelSize());
  return std::vector<int>(mask.data(), mask.data() + values.size());
}

TEST(Threshold, IntegerBoundsRoundInwardAndClampToTheType) {
  const double inf = HUGE_VAL, nan = std::nan("");
  const std::vector<unsigned short> u16{0, 225, 226, 227, 65535};
  // Bounds are inclusive once rounded inward: lower 225.5 becomes 226 and upper 226.9 becomes 226.
  // For 225.2 to 225.8 they cross, 226 above 225, so nothing is selected.
  EXPECT_EQ(maskOf(u16, 225.5, inf), (std::vector<int>{0, 0, 1, 1, 1}));
  EXPECT_EQ(maskOf(u16, -inf, 226.9), (std::vector<int>{1, 1, 1, 0, 0}));
  EXPECT_EQ(maskOf(u16, 225.2, 225.8), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(maskOf(u16, 65535, 1e300), (std::vector<int>{0, 0, 0, 0, 1}));
  // The first integer at or above 65535.5 is 65536, past the type, so the mask is empty; clamping
  // that bound to 65535 would select the last voxel.
  EXPECT_EQ(maskOf(u16, 65535.5, inf), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(maskOf(u16, nan, inf), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(maskOf(u16, 300, 200), (std::vector<int>{0, 0, 0, 0, 0}));
  const std::vector<signed char> s8{-128, -1, 0, 127};
  // Rounding down takes -0.5 to -1. Truncating towards zero would give 0 and select the third
  // voxel too.
  EXPECT_EQ(maskOf(s8, -1000, -0.5), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(maskOf(s8, -1, 1000), (std::vector<int>{0, 1, 1, 1}));
  // 2^64 - 1 and 2^63 as doubles round to 2^64 and 2^63: bounds at the type's edges.
  const std::vector<unsigned long long> u64{0, 1ull << 63, ~0ull};
  EXPECT_EQ(maskOf(u64, 9223372036854775808.0, inf), (std::vector<int>{0, 1, 1}));
  // 2^64 is one past the largest value, so not even ~0ull is selected, although ~0ull converted to
  // double would compare equal to the bound.
  EXPECT_EQ(maskOf(u64, 18446744073709551616.0, inf), (std::vector<int>{0, 0, 0}));
  const std::vector<long long> s64{std::numeric_limits<long long>::min(), 0,
                                   std::numeric_limits<long long>::max()};
  EXPECT_EQ(maskOf(s64, -9223372036854775808.0, 0), (std::vector<int>{1, 1, 0}));
}

TEST(Threshold, RangesOf64BitIntegersAreExact) {
  const long long big = (1ll << 53) + 1;  // a double rounds it to 2^53
  auto image = ImageC<long long>::zeros({4, 1, 1}, {1.f, 1.f, 1.f});
  const std::vector<long long> values{big - 1, big, std::numeric_limits<long long>::max(),
                                      std::numeric_limits<long long>::min()};
  std::copy(values.begin(), values.end(), image.data());
  const auto mask = [&](long long lo, long long hi) {
    const ImageC<unsigned char> m = velk::thresholdRange(image, lo, hi, 1);
    return std::vector<int>(m.data(), m.data() + 4);
  };
  // Compared as doubles, the first voxel, 2^53, would equal the rounded bound and be selected as
  // well.
  EXPECT_EQ(mask(big, big), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ(mask(big, std::numeric_limits<long long>::max()), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(mask(big, big - 1), (std::vector<int>{0, 0, 0, 0}));
  auto top = ImageC<unsigned long long>::zeros({2, 1, 1}, {1.f, 1.f, 1.f});
  top.data()[1] = ~0ull;
  const ImageC<unsigned char> m = velk::thresholdRange(top, ~0ull, ~0ull, 1);
  EXPECT_EQ(std::vector<int>(m.data(), m.data() + 2), (std::vector<int>{0, 1}));
}

TEST(Threshold, FloatingVoxelsNeverSelectNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> f{-1.f, 0.1f, 0.5f, nan, HUGE_VALF};
  EXPECT_EQ(maskOf(f, 0.2, HUGE_VAL), (std::vector<int>{0, 0, 1, 0, 1}));
  EXPECT_EQ(maskOf(f, 0.1, 0.1), (std::vector<int>{0, 0, 0, 0, 0}));  // 0.1f is above 0.1
  // Infinite bounds include the infinite voxel and still leave out NaN.
  EXPECT_EQ(maskOf(f, -HUGE_VAL, HUGE_VAL), (std::vector<int>{1, 1, 1, 0, 1}));
  const std::vector<double> d{0.1, nan};
  // As a double the voxel equals both bounds, so a range of one value selects it.
  EXPECT_EQ(maskOf(d, 0.1, 0.1), (std::vector<int>{1, 0}));
}

TEST(ThresholdOnThreads, LargeImagesGiveTheMaskOfOneThread) {
  auto image = ImageC<short>::zeros({300, 200, 90}, {1.f, 1.f, 1.f});
  std::mt19937 random(3);
  for (std::size_t i = 0; i < image.voxelCount(); ++i)
    image.data()[i] = static_cast<short>(int(random() % 4000) - 2000);
  const ImageC<unsigned char> one = velk::threshold(image, -100.5, 700, 1);
  // The one-thread mask is first checked against a plain comparison, with -100.5 rounded up to
  // -100, so the threaded masks below are compared with a verified one.
  for (std::size_t i = 0; i < image.voxelCount(); ++i)
    ASSERT_EQ(one.data()[i], image.data()[i] >= -100 && image.data()[i] <= 700) << i;
  for (int threads : {0, 3, 16}) {
    const ImageC<unsigned char> many = velk::threshold(image, -100.5, 700, threads);
    EXPECT_TRUE(std::equal(one.data(), one.data() + one.voxelCount(), many.data()));
  }
}

TEST(Threshold, ImagesWithoutVoxels) {
  EXPECT_EQ(velk::threshold(ImageC<float>(), 0, 1).voxelCount(), 0u);
  // Dimensions without data are an error, unlike the default image above, which has no voxels and
  // gives an empty mask.
  ImageC<float> hollow;
  hollow.init(nullptr, {2, 2, 2}, {1.f, 1.f, 1.f});
  EXPECT_THROW(velk::threshold(hollow, 0, 1), std::invalid_argument);
}

// The image's count block failing to allocate releases the mask's buffer once (the image
// releases it; a second release was a double free).
TEST(Threshold, AFailedImageAllocationReleasesTheMaskOnce) {
  if (!velk_test::FailAllocations::possible()) GTEST_SKIP() << "operator new is valgrind's";
  auto image = ImageC<unsigned short>::zeros({16, 8, 4}, {1.f, 1.f, 1.f});
  bool threw = false;
  try {
    // Declared after the source image exists, so that image's own allocations are not the ones
    // made to fail.
    velk_test::FailAllocations fail(1);
    (void)velk::threshold(image, 1, 2, 1);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

}  // namespace
