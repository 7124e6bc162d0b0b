// Loading images: header order to image fields, buffer adoption and release,
// and the fatal outcomes that pass through from the file readers.
#include <velk/read.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using velk::ImageC;
using velk::numeric_array;
using velk_test::TempDir;
using velk_test::writeBytes;

// Copies the float as the host stores it, so the files built here hold floats in host byte order.
std::vector<unsigned char> floatBytes(float value) {
  std::vector<unsigned char> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Header words dimZ, dimX, dimY, then filler and type code.
std::vector<unsigned char> header(int dimX, int dimY, int dimZ, unsigned char code) {
  // Arguments come as x, y, z, but the file has z first. Each word is 16 bits, high byte first, so
  // 256 becomes 01 00 and a dimension may be at most 65535.
  return {static_cast<unsigned char>(dimZ >> 8),
          static_cast<unsigned char>(dimZ),
          static_cast<unsigned char>(dimX >> 8),
          static_cast<unsigned char>(dimX),
          static_cast<unsigned char>(dimY >> 8),
          static_cast<unsigned char>(dimY),
          0xFF,
          code};
}

TEST(ReadCT, HeaderWordsMapToXYZAndTrailerToVoxelSizes) {
  TempDir dir;
  // Header words 3, 256, 2 in file order: dimZ 3, dimX 256, dimY 2.
  std::vector<unsigned char> file = header(256, 2, 3, 0xFF);
  for (int i = 0; i < 256 * 2 * 3; ++i) file.push_back(static_cast<unsigned char>(i * 7));
  for (float s : {0.5f, 0.75f, 2.0f})
    for (unsigned char b : floatBytes(s)) file.push_back(b);
  writeBytes(dir.file("a.ct"), file);

  ImageC<unsigned char> image;
  velk::readCT(dir.file("a.ct").c_str(), image);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(256, 2, 3)));
  EXPECT_EQ(image.voxelSize(), (numeric_array<float, 3>(0.5f, 0.75f, 2.0f)));
  EXPECT_EQ(image.useCount(), 1);
  for (int i = 0; i < 256 * 2 * 3; ++i)
    ASSERT_EQ(image.data()[i], static_cast<unsigned char>(i * 7)) << i;
}

TEST(ReadCT, MissingTrailerGivesUnitVoxelSizes) {
  TempDir dir;
  std::vector<unsigned char> file = header(1, 1, 2, 0xF1);
  // Two doubles of 8 bytes fill exactly 16 bytes, so the file ends where the voxel sizes would
  // begin.
  file.resize(file.size() + 16, 0);
  writeBytes(dir.file("d.ct"), file);
  ImageC<double> image;
  velk::readCT(dir.file("d.ct").c_str(), image);
  EXPECT_EQ(image.voxelSize(), (numeric_array<float, 3>(1.f, 1.f, 1.f)));
}

TEST(ReadCT, BigEndianSixteenBitVoxelsArriveInHostOrder) {
  TempDir dir;
  std::vector<unsigned char> file = header(2, 1, 1, 0xFE);
  for (unsigned char b : {0x12, 0x34, 0xAB, 0xCD}) file.push_back(b);
  writeBytes(dir.file("s.ct"), file);
  ImageC<unsigned short> image;
  velk::readCT(dir.file("s.ct").c_str(), image);
  // The expected values are numbers, not bytes, so they hold on a host of either byte order.
  EXPECT_EQ(image.data()[0], 0x1234);
  EXPECT_EQ(image.data()[1], 0xABCD);
}

TEST(ReadCT, ReadingIntoAnImageLeavesItsCopiesTheOldBuffer) {
  TempDir dir;
  std::vector<unsigned char> file = header(1, 1, 1, 0xF2);
  for (unsigned char b : floatBytes(9.5f)) file.push_back(b);
  writeBytes(dir.file("f.ct"), file);

  ImageC<float> a;
  // The image adopts this array, so the test must not delete it. After the copy, a and b share it;
  // reading into a gives a a new buffer and leaves b as the sole owner of the old one, hence a use
  // count of 1 for each.
  auto* old = new float[4]{1, 2, 3, 4};
  a.init(old, {4, 1, 1}, {3.f, 3.f, 3.f});
  ImageC<float> b = a;
  velk::readCT(dir.file("f.ct").c_str(), a);
  EXPECT_EQ(a.data()[0], 9.5f);
  EXPECT_EQ(a.useCount(), 1);
  EXPECT_EQ(b.data(), old);
  EXPECT_EQ(b.dim(), (numeric_array<int, 3>(4, 1, 1)));
  EXPECT_EQ(b.useCount(), 1);
}

TEST(ReadCTDeathTest, WrongTypeAndMissingFileEndTheProcess) {
  TempDir dir;
  std::vector<unsigned char> file = header(1, 1, 1, 0xFF);
  file.push_back(7);
  writeBytes(dir.file("u8.ct"), file);
  ImageC<float> image;
  // The call runs in a child process, so its exit does not end the test program. The file is
  // complete apart from holding bytes where floats are wanted, and the anchored pattern allows no
  // other output on stderr. A wrong type exits with 255, a missing file with 1.
  EXPECT_EXIT(velk::readCT(dir.file("u8.ct").c_str(), image), testing::ExitedWithCode(255),
              "^Unknown/wrong data type\n$");
  std::string missing = dir.file("none.ct");
  EXPECT_EXIT(velk::readCT(missing.c_str(), image), testing::ExitedWithCode(1),
              "^File " + missing + " not found\n$");
}

TEST(ReadRAW, EightBitTakesTheGivenDimensionsAndSizes) {
  TempDir dir;
  writeBytes(dir.file("v.raw"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ImageC<unsigned char> image;
  velk::readRAW(dir.file("v.raw").c_str(), image, 3, 2, 2, 0.5f, 1.f, 2.f);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(3, 2, 2)));
  EXPECT_EQ(image.voxelSize(), (numeric_array<float, 3>(0.5f, 1.f, 2.f)));
  EXPECT_EQ(image.data()[11], 12);
}

TEST(ReadRAW, SixteenBitMeasuresTheSliceCountInHostOrder) {
  TempDir dir;
  // 26 bytes of 2×3 slices: 13 voxels, 2 whole slices; the last voxel is ignored.
  std::vector<unsigned char> bytes(26);
  for (int i = 0; i < 26; ++i) bytes[i] = static_cast<unsigned char>(i);
  writeBytes(dir.file("v.raw"), bytes);
  ImageC<unsigned short> image;
  velk::readRAW(dir.file("v.raw").c_str(), image, 2, 3, 1.f, 1.f, 1.f);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(2, 3, 2)));
  // Voxel 1 is the bytes 02 03, which make 0x0302 when the host stores the low byte first.
  EXPECT_EQ(image.data()[1], 0x0302);

  writeBytes(dir.file("short.raw"), {1, 2, 3});
  // Three bytes hold one whole voxel, less than the six of a slice, so the slice count rounds down
  // to 0. The image still gets a non-null buffer.
  velk::readRAW(dir.file("short.raw").c_str(), image, 2, 3, 1.f, 1.f, 1.f);
  EXPECT_EQ(image.dim(), (numeric_array<int, 3>(2, 3, 0)));
  EXPECT_NE(image.data(), nullptr);
}

// A 16-bit RAW file of `values` in host order, or with the two bytes of each swapped.
void writeShorts(const std::string& path, const std::vector<short>& values, bool swapped) {
  std::vector<unsigned char> bytes(2 * values.size());
  std::memcpy(bytes.data(), values.data(), bytes.size());
  if (swapped)
    for (std::size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  writeBytes(path, bytes);
}

TEST(ReadRAW, SignedSixteenBitKeepsNegativeValuesInEitherByteOrder) {
  TempDir dir;
  // 2×2 slices of CT-like values: air, water, bone and the extremes; 3 slices.
  const std::vector<short> values = {-1024, -1000,  0,     226,  1500, -1,
                                     32767, -32768, -2048, 3071, 40,   -7};
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "reversed" : "host order");
    writeShorts(dir.file("ct.raw"), values, swapped);
    const velk::ByteOrder order = swapped ? velk::ByteOrder::Reversed : velk::ByteOrder::Host;
    ImageC<short> image;
    velk::readRAW(dir.file("ct.raw").c_str(), image, 2, 2, 0.5f, 0.5f, 1.f, order);
    EXPECT_EQ(image.dim(), (numeric_array<int, 3>(2, 2, 3)));
    EXPECT_EQ(image.voxelSize(), (numeric_array<float, 3>(0.5f, 0.5f, 1.f)));
    ASSERT_EQ(image.voxelCount(), values.size());
    EXPECT_EQ(std::vector<short>(image.data(), image.data() + values.size()), values);
    // The byte order matters for this threshold: -1024 is 0xFC00, and with its bytes swapped it
    // would read as 0x00FC = 252, above 226.
    EXPECT_LT(image(0, 0, 0), 226);  // air stays below a bone threshold

    ImageC<unsigned short> unsignedImage;
    velk::readRAW(dir.file("ct.raw").c_str(), unsignedImage, 2, 2, 1.f, 1.f, 1.f, order);
    // -1024 becomes 65536 - 1024 = 64512, and the last value, -7, becomes 65529.
    EXPECT_EQ(unsignedImage(0, 0, 0), 64512);  // the same bits, read as unsigned
    EXPECT_EQ(unsignedImage(1, 1, 2), 65529);
  }
}

// Whether readCT has a reader for images of voxel type T.
template <class T, class = void>
struct Readable : std::false_type {};
// Chosen when the call to readCT compiles for ImageC<T>; otherwise substitution fails quietly and
// the false version above remains. The call sits inside decltype, so nothing is read. It looks at
// the declaration alone: an error inside a function body would not turn the answer to false.
template <class T>
struct Readable<T, std::void_t<decltype(velk::readCT("", std::declval<ImageC<T>&>()))>>
    : std::true_type {};
static_assert(Readable<unsigned int>::value, "32-bit label images read back");
static_assert(!Readable<short>::value, "16-bit CT voxels are unsigned: no signed reader");

}  // namespace
