#include <velk/CTImage.h>
#include <velk/RAWImage.h>
#include <velk/load.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileError;
using velk::FileErrorKind;
using velk::ImageC;
using velk_test::Bytes;
using velk_test::concat;
using velk_test::fileBytes;
using velk_test::floatBytes;
using velk_test::namesIn;
using velk_test::ramp;
using velk_test::readBytes;
using velk_test::TempDir;
using velk_test::thrown;
using velk_test::writeBytes;

template <class T>
std::vector<T> voxelsOf(const ImageC<T>& image) {
  return std::vector<T>(image.data(), image.data() + image.voxelCount());
}

template <class T>
ImageC<T> imageOf(const std::vector<T>& voxels, int x, int y, int z,
                  velk::numeric_array<float, 3> size = {1.f, 1.f, 1.f}) {
  ImageC<T> image;
  image.init(new T[voxels.size()], {x, y, z}, size);
  std::copy(voxels.begin(), voxels.end(), image.data());
  return image;
}

template <class T>
class LoadTyped : public ::testing::Test {
 protected:
  TempDir dir;
};
using VoxelTypes = ::testing::Types<unsigned char, unsigned short, unsigned int, float, double>;
TYPED_TEST_SUITE(LoadTyped, VoxelTypes);

TYPED_TEST(LoadTyped, SaveWritesThePlainFileAndLoadsBack) {
  using T = TypeParam;
  const std::string saved = this->dir.file("saved.ct"), plain = this->dir.file("plain.ct");
  const std::vector<T> voxels = ramp<T>(24);
  velk::saveCT(saved, imageOf(voxels, 2, 3, 4, {0.5f, 0.75f, 2.0f}));
  int ok = 0;
  if constexpr (std::is_same_v<T, unsigned char>)
    ok = writeCTImage8(plain.c_str(), voxels.data(), 2, 3, 4, 0.5f, 0.75f, 2.0f);
  else if constexpr (std::is_same_v<T, unsigned short>)
    ok = writeCTImage16(plain.c_str(), voxels.data(), 2, 3, 4, 0.5f, 0.75f, 2.0f);
  else if constexpr (std::is_same_v<T, unsigned int>)
    ok = writeCTImage32(plain.c_str(), voxels.data(), 2, 3, 4, 0.5f, 0.75f, 2.0f);
  else if constexpr (std::is_same_v<T, float>)
    ok = writeCTImageFloat(plain.c_str(), voxels.data(), 2, 3, 4, 0.5f, 0.75f, 2.0f);
  else
    ok = writeCTImageDouble(plain.c_str(), voxels.data(), 2, 3, 4, 0.5f, 0.75f, 2.0f);
  ASSERT_EQ(1, ok);
  EXPECT_EQ(readBytes(plain), readBytes(saved));

  ImageC<T> back = velk::loadCT<T>(saved);
  EXPECT_TRUE((velk::numeric_array<int, 3>(2, 3, 4) == back.dim()));
  EXPECT_TRUE((velk::numeric_array<float, 3>(0.5f, 0.75f, 2.0f) == back.voxelSize()));
  EXPECT_EQ(voxels, voxelsOf(back));

  velk::AnyImage any = velk::loadCT(saved);
  ASSERT_TRUE(std::holds_alternative<ImageC<T>>(any));
  EXPECT_EQ(voxels, voxelsOf(std::get<ImageC<T>>(any)));
  EXPECT_EQ(std::vector<std::string>({"plain.ct", "saved.ct"}), namesIn(this->dir.path()));
}

// More than 4 MiB of voxels: whole, and cut inside the second chunk of the bounced and
// the exchanged reads (and inside a voxel), which throws where the plain reader fills 0.
TYPED_TEST(LoadTyped, LargeVolumesWholeAndTruncated) {
  using T = TypeParam;
  const int edge = velk_test::kLargeEdge, dimZ = velk_test::largeDimZ(sizeof(T));
  const std::string path = this->dir.file("large.ct");
  const std::vector<T> voxels = ramp<T>(std::size_t(edge) * edge * dimZ);
  velk::saveCT(path, imageOf(voxels, edge, edge, dimZ, {0.5f, 0.5f, 3.0f}));
  ImageC<T> whole = velk::loadCT<T>(path);
  EXPECT_EQ(dimZ, whole.dim()[2]);
  EXPECT_EQ(3.0f, whole.voxelSize()[2]);
  EXPECT_TRUE(voxels == voxelsOf(whole));

  const Bytes bytes = readBytes(path);
  const std::size_t voxelBytes = voxels.size() * sizeof(T);
  for (std::size_t cut : velk_test::largeCuts(sizeof(T))) {
    SCOPED_TRACE("cut at voxel byte " + std::to_string(cut));
    writeBytes(path, Bytes(bytes.begin(), bytes.begin() + 8 + cut));
    FileError error = thrown([&] { velk::loadCT<T>(path); }, FileErrorKind::Truncated);
    EXPECT_EQ(path, error.path());
    EXPECT_EQ(1, error.status());
    EXPECT_NE(std::string::npos,
              std::string(error.what())
                  .find(std::to_string(voxelBytes - cut) + " of " + std::to_string(voxelBytes)))
        << error.what();
    thrown([&] { velk::loadCT(path); }, FileErrorKind::Truncated);
  }
}

TEST(Load, ErrorsOfCTFiles) {
  TempDir dir;
  const std::string missing = dir.file("missing.ct"), small = dir.file("short.ct"),
                    unknown = dir.file("unknown.ct"), eight = dir.file("eight.ct");
  writeBytes(small, {0, 1, 0, 1, 0, 1, 0xFF});
  writeBytes(unknown, {0, 1, 0, 1, 0, 1, 0xFF, 0x07, 0});
  velk::saveCT(eight, imageOf<unsigned char>({7}, 1, 1, 1));
  struct Case {
    std::string path;
    std::function<void()> call;
    FileErrorKind kind;
    int status;
  };
  const Case cases[] = {
      {missing, [&] { velk::loadCT(missing); }, FileErrorKind::NotFound, 1},
      {dir.path().string(), [&] { velk::loadCT(dir.path().string()); }, FileErrorKind::ReadError,
       1},
      {small, [&] { velk::loadCT<unsigned char>(small); }, FileErrorKind::TooShort, 1},
      {unknown, [&] { velk::loadCT(unknown); }, FileErrorKind::WrongType, 255},
      {eight, [&] { velk::loadCT<unsigned short>(eight); }, FileErrorKind::WrongType, 255},
      {eight, [&] { velk::loadCT<double>(eight); }, FileErrorKind::WrongType, 255},
  };
  for (const Case& c : cases) {
    FileError error = thrown(c.call, c.kind);
    EXPECT_EQ(c.path, error.path());
    EXPECT_EQ(c.status, error.status());
    EXPECT_EQ(std::string::npos, std::string(error.what()).find('\n'));
  }
  EXPECT_STREQ(("File " + missing + " not found").c_str(),
               thrown(cases[0].call, FileErrorKind::NotFound).what());
}

TEST(Load, RawFiles) {
  TempDir dir;
  const std::string path = dir.file("v.raw");
  // 2 × 2 slices of 16-bit voxels, and three bytes that make no slice.
  writeBytes(path, {0x12, 0x34, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 9, 9, 9});
  ImageC<unsigned short> host = velk::loadRAW16(path, 2, 2);
  EXPECT_TRUE((velk::numeric_array<int, 3>(2, 2, 2) == host.dim()));
  EXPECT_TRUE((velk::numeric_array<float, 3>(1.f, 1.f, 1.f) == host.voxelSize()));
  EXPECT_EQ(0x3412, host.data()[0]);
  ImageC<unsigned short> reversed = velk::loadRAW16(path, 2, 2, true, {2.f, 2.f, 4.f});
  EXPECT_EQ(0x1234, reversed.data()[0]);
  EXPECT_EQ(0x0007, reversed.data()[7]);
  EXPECT_EQ(4.f, reversed.voxelSize()[2]);
  ImageC<short> signedVoxels = velk::loadRAWS16(path, 1, 2, true);
  EXPECT_EQ(4, signedVoxels.dim()[2]);
  EXPECT_EQ(0x1234, signedVoxels.data()[0]);

  ImageC<unsigned char> bytes = velk::loadRAW8(path, 3, 2, 3);
  EXPECT_EQ(0x12, bytes.data()[0]);
  EXPECT_EQ(9, bytes.data()[18 - 1]);
  FileError error = thrown([&] { velk::loadRAW8(path, 4, 5, 1); }, FileErrorKind::Truncated);
  EXPECT_NE(std::string::npos, std::string(error.what()).find("1 of 20")) << error.what();

  thrown([&] { velk::loadRAW8(path, -1, 2, 2); }, FileErrorKind::InvalidDimensions);
  thrown([&] { velk::loadRAW16(path, 0, 2); }, FileErrorKind::InvalidDimensions);
  thrown([&] { velk::loadRAW16(dir.file("missing"), 2, 2); }, FileErrorKind::NotFound);
  thrown([&] { velk::loadRAW8(dir.path().string(), 1, 1, 1); }, FileErrorKind::ReadError);
  thrown([&] { velk::loadRAW16(dir.path().string(), 1, 1); }, FileErrorKind::ReadError);

  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // so that opening does not block
  ASSERT_GE(writer, 0);
  thrown([&] { velk::loadRAW16(fifo, 2, 2); }, FileErrorKind::CannotSeek);
  close(writer);
}

TEST(Load, LargeRawFiles) {
  TempDir dir;
  const int edge = velk_test::kLargeEdge, dimZ = velk_test::largeDimZ(2);
  const std::vector<unsigned short> voxels = ramp<unsigned short>(std::size_t(edge) * edge * dimZ);
  const std::string path = dir.file("v16.raw");
  velk::saveRAW16(path, imageOf(voxels, edge, edge, dimZ), true);
  EXPECT_EQ(fileBytes(voxels), readBytes(path));  // reversed = big-endian on this host
  EXPECT_TRUE(voxels == voxelsOf(velk::loadRAW16(path, edge, edge, true)));
  velk::saveRAW16(path, imageOf(voxels, edge, edge, dimZ));
  EXPECT_TRUE(voxels == voxelsOf(velk::loadRAW16(path, edge, edge)));

  const std::vector<unsigned char> bytes = ramp<unsigned char>(std::size_t(edge) * edge * 65);
  velk::saveRAW8(path, imageOf(bytes, edge, edge, 65));
  EXPECT_EQ(bytes, readBytes(path));
  EXPECT_TRUE(bytes == voxelsOf(velk::loadRAW8(path, edge, edge, 65)));
  for (std::size_t cut : velk_test::largeCuts(1)) {
    writeBytes(path, Bytes(bytes.begin(), bytes.begin() + cut));
    thrown([&] { velk::loadRAW8(path, edge, edge, 65); }, FileErrorKind::Truncated);
  }
}

TEST(Save, FailuresLeaveTheExistingFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("kept.ct");
  const Bytes kept = {1, 2, 3};
  writeBytes(path, kept);
  const std::vector<unsigned short> voxels(64 * 64 * 4, 0x1234);
  {
    velk_test::FileSizeLimit limit(10000);  // a disk that fills at 10000 bytes
    FileError error =
        thrown([&] { velk::saveCT(path, imageOf(voxels, 64, 64, 4)); }, FileErrorKind::WriteError);
    EXPECT_EQ(path, error.path());
    thrown([&] { velk::saveRAW16(path, imageOf(voxels, 64, 64, 4), true); },
           FileErrorKind::WriteError);
    thrown([&] { velk::saveRAW8(path, imageOf(std::vector<unsigned char>(20000), 100, 100, 2)); },
           FileErrorKind::WriteError);
  }
  ImageC<unsigned short> unbuffered;
  unbuffered.init(nullptr, {2, 2, 2}, {1.f, 1.f, 1.f});
  thrown([&] { velk::saveCT(path, unbuffered); }, FileErrorKind::InvalidDimensions);
  thrown([&] { velk::saveCT(path, imageOf<unsigned char>({1}, 1, 1, 65536)); },
         FileErrorKind::InvalidDimensions);
  EXPECT_EQ(kept, readBytes(path));
  EXPECT_EQ(std::vector<std::string>({"kept.ct"}), namesIn(dir.path()));

  // Never over a folder or a device, and not into a folder that does not exist.
  const ImageC<unsigned char> one = imageOf<unsigned char>({1}, 1, 1, 1);
  thrown([&] { velk::saveCT(dir.path().string(), one); }, FileErrorKind::CannotCreate);
  thrown([&] { velk::saveRAW8("/dev/null", one); }, FileErrorKind::CannotCreate);
  thrown([&] { velk::saveCT(dir.file("no/such/folder.ct"), one); }, FileErrorKind::CannotCreate);

  // A successful save replaces the file; an empty image is a complete file.
  velk::saveCT(path, ImageC<float>());
  EXPECT_EQ(concat({{0, 0, 0, 0, 0, 0, 0xFF, 0xF2}, Bytes(12, 0)}), readBytes(path));
  EXPECT_EQ(std::vector<std::string>({"kept.ct"}), namesIn(dir.path()));
}

}  // namespace
