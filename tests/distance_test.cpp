// Distance transforms against a brute-force search on small anisotropic volumes (masks,
// labels, signed, nearest objects, faces as background), closed forms, every thread
// count on a larger volume, and the errors.
#include <velk/distance.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "failing_allocation.h"
#include "morphology_support.h"

namespace {

using velk::ImageC;

// Compares the library's distance fields with answers worked out independently: nearest() scans
// the whole volume for one voxel, and squared() turns index steps into squared lengths with these
// sizes, so the parameterised test takes the root, sets the sign and checks voxel by voxel. Larger
// inputs are checked by a closed form or against a one-thread run, since the scan over a whole
// volume costs the square of its voxel count. The three sizes differ, so mixing up two axes
// changes the result, and they are exact in binary, so going from float to double adds no error.
const velk::numeric_array<float, 3> kSizes{0.75f, 1.25f, 2.f};

// Labels 1..values, and 0 with probability `zeros`.
template <class T>
ImageC<T> randomImage(const velk::numeric_array<int, 3>& dim, int values, double zeros,
                      unsigned seed) {
  // The shared generator is given the share of voxels that are not 0, hence the inversion: zeros =
  // 0.45 passes 0.55.
  return velk_test::randomImage<T>(dim, kSizes, 1 - zeros, values, seed);
}

// Takes steps in voxels, which may be negative, and weighs them by the sizes before squaring: (1,
// 1, 1) gives 0.5625 + 1.5625 + 4 = 6.125. The root is left to the caller, as the minimum is the
// same without it.
double squared(int dx, int dy, int dz) {
  const double x = dx * double(kSizes[0]), y = dy * double(kSizes[1]), z = dz * double(kSizes[2]);
  return x * x + y * y + z * z;
}

// The least squared distance from (x, y, z) to a voxel q with counts(q), or to a voxel of
// the ring outside the volume when `faces`.
template <class T, class Counts>
double nearest(const ImageC<T>& image, int x, int y, int z, bool faces, const Counts& counts) {
  const auto& d = image.dim();
  // -1 widens the loops by one voxel at both ends: with d[0] = 9, i runs from -1 to 9 instead of 0
  // to 8. One ring is enough, because a voxel farther out is farther away than the nearest ring
  // voxel.
  const int lo = faces ? -1 : 0;
  // Stays infinite when no voxel counts.
  double best = HUGE_VAL;
  for (int k = lo; k < d[2] - lo; ++k)
    for (int j = lo; j < d[1] - lo; ++j)
      for (int i = lo; i < d[0] - lo; ++i) {
        const bool outside = i < 0 || j < 0 || k < 0 || i >= d[0] || j >= d[1] || k >= d[2];
        // The conditional keeps image(i, j, k) from being evaluated at indices outside the volume.
        if (outside ? faces : counts(image(i, j, k)))
          best = std::min(best, squared(i - x, j - y, k - z));
      }
  return best;
}

// Selects both the function under test and the rule for the expected value.
enum class Kind { Inside, Signed, ToObjects };

struct Case {
  const char* name;
  Kind kind;
  int values;  // 1: a mask
  bool faces;
};

// Cases print by name (their padding bytes are not values).
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class DistanceCases : public testing::TestWithParam<Case> {};

TEST_P(DistanceCases, MatchTheNearestVoxelOfAnotherValue) {
  const Case c = GetParam();
  // Small on purpose: the search over 9 x 7 x 6 = 378 voxels is repeated for each of them.
  const auto image = randomImage<unsigned short>({9, 7, 6}, c.values, 0.45, 7);
  velk::DistanceOptions options;
  options.facesAreBackground = c.faces;
  options.threads = 1;
  ImageC<unsigned short> labels;
  ImageC<std::uint64_t> index;
  // Results in double allow the tight tolerance below. Labels and index are filled by
  // distanceToObjects alone and stay unused for the other kinds.
  const ImageC<double> d = c.kind == Kind::Inside ? velk::distanceTransform<double>(image, options)
                           : c.kind == Kind::Signed
                               ? velk::signedDistanceTransform<double>(image, options)
                               : velk::distanceToObjects<double>(image, options, &labels, &index);
  ASSERT_EQ(d.dim(), image.dim());
  EXPECT_EQ(d.voxelSize(), image.voxelSize());
  const auto& n = image.dim();
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        const unsigned short v = image(x, y, z);
        double want;
        // Here an object's own voxels are 0 and background measures to the nearest nonzero voxel.
        // The other kinds measure to the nearest different value, so a voxel of label 2 beside one
        // of label 3 is a single step away, with or without background nearby.
        if (c.kind == Kind::ToObjects)
          want = v ? 0 : nearest(image, x, y, z, false, [](unsigned short q) { return q != 0; });
        else if (v == 0 && c.kind == Kind::Inside)
          want = 0;
        else
          want =
              nearest(image, x, y, z, c.faces && v != 0, [&](unsigned short q) { return q != v; });
        want = std::sqrt(want);
        // Inside an object the signed field is negative; in the background it stays positive.
        if (c.kind == Kind::Signed && v != 0) want = -want;
        ASSERT_NEAR(d(x, y, z), want, 1e-9) << x << " " << y << " " << z;
        if (c.kind == Kind::ToObjects) {
          const std::uint64_t i = index(x, y, z);
          // Must stop the test here, since i is used as an offset into the image next.
          ASSERT_LT(i, image.voxelCount());
          // x runs fastest in the linear index: in 9 x 7 x 6 voxels, 100 gives x = 100 % 9 = 1, y
          // = 11 % 7 = 4, z = 11 / 7 = 1.
          const int qx = int(i % n[0]), qy = int(i / n[0] % n[1]), qz = int(i / n[0] / n[1]);
          EXPECT_NE(image.data()[i], 0);
          EXPECT_EQ(labels(x, y, z), image.data()[i]);
          // Several objects can be equally near, so what is checked is that the named voxel lies
          // at the expected distance, not which of them was picked.
          EXPECT_NEAR(std::sqrt(squared(qx - x, qy - y, qz - z)), want, 1e-9);
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Distance, DistanceCases,
                         testing::Values(Case{"Mask", Kind::Inside, 1, false},
                                         Case{"MaskFaces", Kind::Inside, 1, true},
                                         Case{"Labels", Kind::Inside, 4, false},
                                         Case{"LabelsFaces", Kind::Inside, 4, true},
                                         Case{"SignedMask", Kind::Signed, 1, false},
                                         Case{"SignedLabelsFaces", Kind::Signed, 3, true},
                                         Case{"NearestLabels", Kind::ToObjects, 5, false}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Distance, ABallsFieldAroundOneVoxelInFloatAndSquared) {
  auto image = ImageC<unsigned char>::zeros({21, 17, 13}, {0.9f, 0.9f, 1.5f});
  image(10, 8, 6) = 1;
  velk::DistanceOptions options;
  // Given in double because 0.9f is about 2e-8 off 0.9, which nine units away already shifts a
  // squared distance by about 4e-6, far beyond the 1e-9 allowed below.
  options.voxelSize = {0.9, 0.9, 1.5};
  const ImageC<float> d = velk::distanceToObjects(image, options);
  // Set after the first call, so d holds distances and d2 their squares.
  options.squared = true;
  const ImageC<double> d2 = velk::distanceToObjects<double>(image, options);
  for (int z = 0; z < 13; ++z)
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 21; ++x) {
        const double dx = (x - 10) * 0.9, dy = (y - 8) * 0.9, dz = (z - 6) * 1.5;
        const double r2 = dx * dx + dy * dy + dz * dz;
        EXPECT_NEAR(d(x, y, z), std::sqrt(r2), 1e-5);
        EXPECT_NEAR(d2(x, y, z), r2, 1e-9);
      }
}

TEST(Distance, AVolumeOfOneValueIsInfiniteUnlessFacesAreBackground) {
  auto image = ImageC<unsigned char>::zeros({5, 4, 3}, {1.f, 1.f, 1.f});
  for (std::size_t i = 0; i < image.voxelCount(); ++i) image.data()[i] = 1;
  EXPECT_EQ(velk::distanceTransform(image)(2, 2, 1), std::numeric_limits<float>::infinity());
  velk::DistanceOptions faces;
  faces.facesAreBackground = true;
  const ImageC<float> d = velk::distanceTransform(image, faces);
  EXPECT_EQ(d(2, 1, 1), 2.f);  // two voxels from the faces x = -1, y = -1 and z = -1 or 3
  EXPECT_EQ(d(0, 0, 0), 1.f);
  ImageC<unsigned char> labels;
  ImageC<std::uint64_t> index;
  // With no object to find, the distance is infinite, the label 0 and the index the highest 64-bit
  // value, which cannot be mistaken for a voxel.
  const auto empty = ImageC<unsigned char>::zeros({3, 2, 2}, {1.f, 1.f, 1.f});
  const ImageC<float> none = velk::distanceToObjects(empty, {}, &labels, &index);
  EXPECT_EQ(none(1, 1, 1), std::numeric_limits<float>::infinity());
  EXPECT_EQ(labels(1, 1, 1), 0);
  EXPECT_EQ(index(1, 1, 1), UINT64_MAX);
}

TEST(Distance, RefusesImagesWithoutVoxelsAndBadSizes) {
  ImageC<unsigned char> noBuffer;
  noBuffer.init(nullptr, {2, 2, 2}, {1.f, 1.f, 1.f});
  EXPECT_THROW(velk::distanceTransform(noBuffer), std::invalid_argument);
  const auto image = ImageC<unsigned char>::zeros({2, 2, 2}, {1.f, 0.f, 1.f});
  EXPECT_THROW(velk::distanceTransform(image), std::invalid_argument);
  velk::DistanceOptions options;
  options.voxelSize = {1, 1, std::nan("")};
  EXPECT_THROW(velk::signedDistanceTransform(image, options), std::invalid_argument);
  // Valid sizes in the options stand in for the image's own, so the same image with 0 along y is
  // now accepted.
  options.voxelSize = {1, 1, 1};
  EXPECT_NO_THROW(velk::signedDistanceTransform(image, options));
  // An extent of 0 is no error, unlike extents without a buffer: the result simply has no voxels.
  const auto empty = ImageC<unsigned int>::zeros({0, 3, 3}, {1.f, 1.f, 1.f});
  EXPECT_EQ(velk::distanceTransform(empty).voxelCount(), 0u);
}

TEST(Distance, FailedAllocationsLeaveNothingBehind) {
  if (!velk_test::FailAllocations::possible()) GTEST_SKIP() << "operator new is replaced";
  // Built before the guard below, so that its own allocations succeed.
  const auto image = randomImage<unsigned char>({64, 64, 8}, 1, 0.5, 3);
  // The lines of the threads are the allocations of operator new.
  velk_test::FailAllocations fail(1024);
  EXPECT_THROW(velk::distanceTransform(image), std::bad_alloc);
}

TEST(DistanceOnThreads, EveryThreadCountGivesTheSameResult) {
  // The one-thread results serve as reference for the other counts.
  const auto image = randomImage<unsigned int>({96, 80, 72}, 6, 0.9, 11);
  velk::DistanceOptions options;
  options.threads = 1;
  ImageC<unsigned int> labels1;
  const ImageC<float> d1 = velk::distanceTransform(image, options);
  const ImageC<float> s1 = velk::distanceToObjects(image, options, &labels1);
  for (int threads : {2, 5, 16}) {
    options.threads = threads;
    ImageC<unsigned int> labels;
    const ImageC<float> d = velk::distanceTransform(image, options);
    const ImageC<float> s = velk::distanceToObjects(image, options, &labels);
    for (std::size_t i = 0; i < image.voxelCount(); ++i) {
      // Exact equality, with no tolerance: the thread count may change neither the rounding nor,
      // for the labels, the choice between equally near objects.
      ASSERT_EQ(d.data()[i], d1.data()[i]) << threads;
      ASSERT_EQ(s.data()[i], s1.data()[i]) << threads;
      ASSERT_EQ(labels.data()[i], labels1.data()[i]) << threads;
    }
  }
}

}  // namespace
