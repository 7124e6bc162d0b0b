// Saving images: image fields to header order, and round trips of every image type.
#include <velk/read.h>
#include <velk/write.h>

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using velk::ImageC;
using velk::numeric_array;
using velk_test::readBytes;
using velk_test::TempDir;

// Three different dimensions, so that each order gives different header bytes.
TEST(WriteCT, DimensionsGoToTheHeaderAsZXY) {
  TempDir dir;
  ImageC<unsigned char> image;
  image.init(new unsigned char[120](), {4, 5, 6}, {1.f, 1.f, 1.f});
  ASSERT_EQ(velk::writeCT(dir.file("a.ct").c_str(), image), 1);
  std::vector<unsigned char> bytes = readBytes(dir.file("a.ct"));
  // 8 bytes stand before the voxels and 12 after them.
  ASSERT_EQ(bytes.size(), 20u + 120u);
  // 6, 4, 5 is z, x, y, each a big-endian 16-bit number.
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 8),
            (std::vector<unsigned char>{0, 6, 0, 4, 0, 5, 0xFF, 0xFF}));
}

TEST(WriteCT, SixteenBitImagesAreStoredBigEndianAndStayUntouched) {
  TempDir dir;
  ImageC<unsigned short> image;
  image.init(new unsigned short[2]{0x1234, 0xBEEF}, {2, 1, 1}, {1.f, 1.f, 1.f});
  ASSERT_EQ(velk::writeCT(dir.file("s.ct").c_str(), image), 1);
  std::vector<unsigned char> bytes = readBytes(dir.file("s.ct"));
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 8, bytes.begin() + 12),
            (std::vector<unsigned char>{0x12, 0x34, 0xBE, 0xEF}));
  // Bytes swapped for storage must not stay swapped in the caller's image.
  EXPECT_EQ(image.data()[0], 0x1234);
}

template <class T>
class WriteReadCT : public testing::Test {};
using ImageTypes = testing::Types<unsigned char, unsigned short, unsigned int, float, double>;
TYPED_TEST_SUITE(WriteReadCT, ImageTypes);

TYPED_TEST(WriteReadCT, RoundTripRestoresDimensionsSizesAndVoxels) {
  TempDir dir;
  const int dimX = 5, dimY = 3, dimZ = 4, count = dimX * dimY * dimZ;
  auto* voxels = new TypeParam[count];
  // Integers spread over the whole range (a lost top bit shows), floats with a fraction.
  for (int i = 0; i < count; ++i) {
    // Dividing first keeps the product within the type. For unsigned short the step is 65535 / 251
    // = 261, so voxel 6 is 222 * 261 = 57942, above 32767.
    if constexpr (std::is_integral<TypeParam>::value)
      voxels[i] = std::numeric_limits<TypeParam>::max() / 251 * (i * 37 % 251);
    else
      voxels[i] = static_cast<TypeParam>(i * 37 % 251 + 0.25);
  }
  ImageC<TypeParam> image;
  image.init(voxels, {dimX, dimY, dimZ}, {0.5f, 0.5f, 2.f});
  ASSERT_EQ(velk::writeCT(dir.file("v.ct").c_str(), image), 1);

  ImageC<TypeParam> back;
  velk::readCT(dir.file("v.ct").c_str(), back);
  EXPECT_EQ(back.dim(), image.dim());
  EXPECT_EQ(back.voxelSize(), image.voxelSize());
  for (int i = 0; i < count; ++i) ASSERT_EQ(back.data()[i], voxels[i]) << i;
  EXPECT_EQ(readBytes(dir.file("v.ct")).size(), 20u + count * sizeof(TypeParam));
}

// Whether writeCT accepts an image of voxel type T.
template <class T, class = void>
struct Writable : std::false_type {};
// Chosen only when the call to writeCT is well-formed. The call sits inside decltype, so nothing
// runs and no file is written.
template <class T>
struct Writable<T, std::void_t<decltype(velk::writeCT("", std::declval<const ImageC<T>&>()))>>
    : std::true_type {};
static_assert(Writable<unsigned short>::value && Writable<unsigned int>::value,
              "the unsigned images have CT types");
static_assert(!Writable<short>::value, "a signed image is refused, not stored as unsigned");

TEST(WriteCTDeathTest, DimensionsTheHeaderCannotHoldEndTheProcessBeforeTheFileIsTouched) {
  TempDir dir;
  std::string path = dir.file("big.ct");
  velk_test::writeBytes(path, {1, 2, 3});
  ImageC<float> image;
  // 70000 exceeds 65535, the largest 16-bit dimension. There are no voxels behind the image, so
  // the check must come before any of them is read.
  image.init(nullptr, {70000, 1, 1}, {1.f, 1.f, 1.f});
  // The call runs in a child process, because it ends with exit code 1. Both processes see the
  // same file, so the comparison below would notice if the child had truncated or overwritten it.
  EXPECT_EXIT(velk::writeCT(path.c_str(), image), testing::ExitedWithCode(1),
              "^Invalid dimensions\n$");
  EXPECT_EQ(readBytes(path), (std::vector<unsigned char>{1, 2, 3}));
}

}  // namespace
