// The image container: buffer sharing, release with the matching deallocation,
// numeric_array and the axis increment. The asan build turns a free/delete[]
// mismatch, a double release or a leak of any of these buffers into a failure.
#include <velk/ImageC.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

using velk::Allocation;
using velk::ImageC;
using velk::numeric_array;

// A default-constructed array must hold zeros and not indeterminate values. The copy owns its
// elements, so writing b[1] leaves a[1] at 2.
TEST(NumericArray, DefaultIsZeroAndCopiesByValue) {
  numeric_array<float, 3> sizes;
  EXPECT_EQ(sizes, (numeric_array<float, 3>(0.f, 0.f, 0.f)));
  numeric_array<int, 3> a(1, 2, 3);
  numeric_array<int, 3> b = a;
  b[1] = 20;
  EXPECT_EQ(a[1], 2);
  EXPECT_EQ(b[1], 20);
  // Three ints must take exactly the space of three ints. An extra member in numeric_array, such
  // as a stored length, stops the build here.
  static_assert(sizeof(numeric_array<int, 3>) == 3 * sizeof(int), "no size field");
}

TEST(ImageC, DefaultHasNoBufferAndZeroDimensions) {
  ImageC<float> image;
  EXPECT_EQ(image.data(), nullptr);
  EXPECT_EQ(image.useCount(), 0);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>()));
}

TEST(ImageC, InitKeepsValuesAsGivenEvenWhenTheyDoNotMatchTheBuffer) {
  ImageC<double> image;
  // The block comes from new[] and init gets no Allocation argument, so the default has to pair
  // with delete[]. The image owns the block from then on and the test never frees it.
  auto* buffer = new double[4];
  image.init(buffer, {-1, 0, 7}, {0.5f, -2.f, 1e9f});
  EXPECT_EQ(image.data(), buffer);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(-1, 0, 7)));
  EXPECT_EQ(image.voxelSize(), (numeric_array<float, 3>(0.5f, -2.f, 1e9f)));
  EXPECT_EQ(image.useCount(), 1);
}

TEST(ImageC, CopiesShareTheBufferAndTheLastHolderReleasesIt) {
  auto* first = static_cast<unsigned short*>(std::malloc(3 * sizeof(unsigned short)));
  first[0] = 11;
  ImageC<unsigned short> b;
  {
    ImageC<unsigned short> a;
    a.init(first, {3, 1, 1}, {1.f, 1.f, 1.f}, Allocation::Malloc);
    // After the assignment both images hold one share of the malloc block, so neither may free it
    // alone.
    b = a;
    EXPECT_EQ(a.useCount(), 2);
    auto* second = new unsigned short[5]();
    // Giving a new buffer to a drops only its share of the first one. The count of that block
    // falls from 2 to 1 and b keeps it readable after a goes out of scope.
    a.init(second, {5, 1, 1}, {2.f, 2.f, 2.f});
    EXPECT_EQ(a.useCount(), 1);
    EXPECT_EQ(a.data(), second);
  }
  // The first buffer lives on in b, with b's own dimensions.
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(b.data()[0], 11);
  EXPECT_EQ(b.dim()[0], 3);
  EXPECT_EQ(b.useCount(), 1);
}

TEST(ImageC, BorrowedBufferIsNeverReleased) {
  // A stack buffer: releasing it in any way would be reported by the sanitizers.
  unsigned char voxels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    ImageC<unsigned char> image;
    image.init(voxels, {2, 2, 2}, {1.f, 1.f, 1.f}, Allocation::Borrowed);
    // Borrowed buffers are counted like owned ones; only the release at the last share is left
    // out.
    ImageC<unsigned char> copy = image;
    EXPECT_EQ(copy.data(), voxels);
    EXPECT_EQ(copy.useCount(), 2);
  }
  EXPECT_EQ(voxels[7], 8);
}

TEST(ImageC, NullBufferDropsTheShareOfThePreviousOne) {
  ImageC<unsigned char> image;
  image.init(static_cast<unsigned char*>(std::malloc(8)), {2, 2, 2}, {1.f, 1.f, 1.f},
             Allocation::Malloc);
  // The image is the sole holder, so the malloc block has to be freed during this call. A null
  // buffer is not counted, which brings useCount back to 0, as in a default image.
  image.init(nullptr, {0, 0, 0}, {1.f, 1.f, 1.f});
  EXPECT_EQ(image.data(), nullptr);
  EXPECT_EQ(image.useCount(), 0);
}

TEST(ImageC, InitWithTheBufferItHoldsKeepsItAlive) {
  ImageC<float> image;
  auto* buffer = new float[6]{1, 2, 3, 4, 5, 6};
  image.init(buffer, {6, 1, 1}, {1.f, 1.f, 1.f});
  ImageC<float> copy = image;
  // The pointer passed in is the one already held. Starting a second, separate count for it would
  // free the block twice, so the count must stay at 2 while only this image takes the new
  // dimensions, 3·2·1 instead of 6·1·1.
  image.init(buffer, {3, 2, 1}, {0.25f, 0.25f, 0.25f});
  EXPECT_EQ(image.data(), buffer);
  EXPECT_EQ(image.useCount(), 2);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(3, 2, 1)));
  EXPECT_EQ(image.data()[5], 6.f);
}

TEST(ImageC, ZerosOwnsAZeroBufferThatTheAccessorWalksXFastest) {
  ImageC<unsigned short> image = ImageC<unsigned short>::zeros({3, 4, 5}, {0.5f, 1.f, 2.f});
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(3, 4, 5)));
  EXPECT_EQ(image.voxelSize(), (numeric_array<float, 3>(0.5f, 1.f, 2.f)));
  EXPECT_EQ(image.useCount(), 1);
  ASSERT_EQ(image.voxelCount(), 60u);
  for (std::size_t i = 0; i < image.voxelCount(); ++i) ASSERT_EQ(image.data()[i], 0) << i;
  // The index is (z·dimY + y)·dimX + x, here (4·4 + 3)·3 + 2 = 59.
  image(2, 3, 4) = 7;  // the last voxel
  image(1, 2, 3) = 9;  // (3·4 + 2)·3 + 1
  EXPECT_EQ(image.data()[59], 7);
  EXPECT_EQ(image.data()[43], 9);
  const ImageC<unsigned short> copy = image;
  EXPECT_EQ(copy(1, 2, 3), 9);

  // A zero dimension is a valid empty image, while a negative one throws.
  EXPECT_EQ(ImageC<float>::zeros({0, 5, 5}, {1.f, 1.f, 1.f}).voxelCount(), 0u);
  EXPECT_THROW(ImageC<float>::zeros({2, -1, 2}, {1.f, 1.f, 1.f}), std::invalid_argument);
  // More voxels than an address space holds: refused before anything is allocated.
  EXPECT_THROW(ImageC<double>::zeros({1 << 30, 1 << 30, 1 << 30}, {1.f, 1.f, 1.f}), std::bad_alloc);
}

TEST(ImageC, VoxelCountIsTheProductInSizeTAndZeroForAnEmptyOrNegativeDimension) {
  ImageC<unsigned char> image;
  EXPECT_EQ(image.voxelCount(), 0u);
  // The count comes from the dimensions alone, so a null buffer still reports 8589672450 voxels.
  image.init(nullptr, {65535, 65535, 2}, {1.f, 1.f, 1.f});
  EXPECT_EQ(image.voxelCount(), std::size_t{65535} * 65535 * 2);  // past INT_MAX and 2^32
  // A plain product would be -24, which turns into a huge number as size_t; the count has to be 0
  // instead.
  image.init(nullptr, {4, -3, 2}, {1.f, 1.f, 1.f});
  EXPECT_EQ(image.voxelCount(), 0u);
}

TEST(ImageAxis, IncrementStoresAndReturnsTheNextValue) {
  velk::ImageAxis axis = velk::XAxis;
  EXPECT_EQ(++axis, velk::YAxis);
  EXPECT_EQ(++axis, velk::ZAxis);
  // Stepping past ZAxis gives 3 and does not wrap to XAxis, so a loop over the axes can end on a
  // comparison.
  velk::ImageAxis past = ++axis;
  EXPECT_EQ(static_cast<int>(past), 3);
  EXPECT_EQ(static_cast<int>(axis), 3);
}

}  // namespace
