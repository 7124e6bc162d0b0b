/*
 * Checks the loading and saving of CT and RAW volumes against real files in temporary folders.
 * Most tests write a file, by a saver or byte by byte, then read it back through several entry
 * points (typed, untyped, slice by slice, the plain C reader) and expect the same voxels, voxel
 * sizes or error. Failure tests pass a lambda and the expected kind to `thrown` and inspect the
 * error that comes back. Tests often reuse one path, so what a later step reads depends on the
 * last write before it. The saver tests also compare folder listings, which shows that no
 * temporary file stays behind.
 */
#include <velk/CTImage.h>
#include <velk/RAWImage.h>
#include <velk/labelFile.h>
#include <velk/load.h>
#include <velk/sliceStream.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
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

// Copies the voxels into a vector, so that images can be compared by value with the vectors they
// were built from.
template <class T>
std::vector<T> voxelsOf(const ImageC<T>& image) {
  return std::vector<T>(image.data(), image.data() + image.voxelCount());
}

// Nothing here compares x · y · z with the length of `voxels`. Dimensions larger than the vector
// suit just those calls that must refuse the image before they read a voxel, as with the single
// voxel and 65536 slices in the Save tests.
template <class T>
ImageC<T> imageOf(const std::vector<T>& voxels, int x, int y, int z,
                  velk::numeric_array<float, 3> size = {1.f, 1.f, 1.f}) {
  ImageC<T> image;
  image.init(new T[voxels.size()], {x, y, z}, size);
  std::copy(voxels.begin(), voxels.end(), image.data());
  return image;
}

// googletest builds a new fixture for each test and each type, so no two of them share a folder.
template <class T>
class LoadTyped : public ::testing::Test {
 protected:
  TempDir dir;
};
using VoxelTypes = ::testing::Types<unsigned char, unsigned short, unsigned int, float, double>;
TYPED_TEST_SUITE(LoadTyped, VoxelTypes);

TYPED_TEST(LoadTyped, SaveWritesThePlainFileAndLoadsBack) {
  using T = TypeParam;
  // `dir` belongs to a base class that depends on the type parameter, so it is found only through
  // `this->`.
  const std::string saved = this->dir.file("saved.ct"), plain = this->dir.file("plain.ct");
  const std::vector<T> voxels = ramp<T>(24);
  velk::saveCT(saved, imageOf(voxels, 2, 3, 4, {0.5f, 0.75f, 2.0f}));
  int ok = 0;
  // The branch has to be `if constexpr`: each plain writer takes a pointer to its own voxel type,
  // and an ordinary `if` would make all five calls compile for every T.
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
  // Equal bytes cover header, voxels and trailer at once, so a change of format in just one of the
  // two writers shows here.
  EXPECT_EQ(readBytes(plain), readBytes(saved));

  ImageC<T> back = velk::loadCT<T>(saved);
  EXPECT_TRUE((velk::numeric_array<int, 3>(2, 3, 4) == back.dim()));
  EXPECT_TRUE((velk::numeric_array<float, 3>(0.5f, 0.75f, 2.0f) == back.voxelSize()));
  EXPECT_EQ(voxels, voxelsOf(back));

  // Without a template argument, the voxel type has to come from the file, and the variant must
  // then hold the same T that was saved.
  velk::AnyImage any = velk::loadCT(saved);
  ASSERT_TRUE(std::holds_alternative<ImageC<T>>(any));
  EXPECT_EQ(voxels, voxelsOf(std::get<ImageC<T>>(any)));
  EXPECT_EQ(std::vector<std::string>({"plain.ct", "saved.ct"}), namesIn(this->dir.path()));
}

// More than 4 MiB of voxels: whole, and cut inside the second chunk of the bounced and
// the exchanged reads (and inside a voxel), which throws where the plain reader fills 0.
TYPED_TEST(LoadTyped, LargeVolumesWholeAndTruncated) {
  using T = TypeParam;
  // The slice count follows from the bytes per voxel while the edge stays fixed. The
  // `std::size_t(edge)` below makes the whole product a `size_t` rather than an `int`.
  const int edge = velk_test::kLargeEdge, dimZ = velk_test::largeDimZ(sizeof(T));
  const std::string path = this->dir.file("large.ct");
  const std::vector<T> voxels = ramp<T>(std::size_t(edge) * edge * dimZ);
  velk::saveCT(path, imageOf(voxels, edge, edge, dimZ, {0.5f, 0.5f, 3.0f}));
  ImageC<T> whole = velk::loadCT<T>(path);
  EXPECT_EQ(dimZ, whole.dim()[2]);
  EXPECT_EQ(3.0f, whole.voxelSize()[2]);
  EXPECT_TRUE(voxels == voxelsOf(whole));

  // The whole file is kept in memory and each cut is written from it afresh, so the cuts do not
  // build on each other and their order does not matter.
  const Bytes bytes = readBytes(path);
  const std::size_t voxelBytes = voxels.size() * sizeof(T);
  for (std::size_t cut : velk_test::largeCuts(sizeof(T))) {
    SCOPED_TRACE("cut at voxel byte " + std::to_string(cut));
    // The 8 header bytes stay and `cut` counts voxel bytes after them. The trailer goes too, but
    // the error has to be about the voxels.
    writeBytes(path, Bytes(bytes.begin(), bytes.begin() + 8 + cut));
    FileError error = thrown([&] { velk::loadCT<T>(path); }, FileErrorKind::Truncated);
    EXPECT_EQ(path, error.path());
    EXPECT_EQ(1, error.status());
    // The message gives the voxel bytes that are lacking, not those found, out of the number the
    // header promises. The lost trailer does not count.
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
  // Seven bytes, one short of the 8-byte header.
  writeBytes(small, {0, 1, 0, 1, 0, 1, 0xFF});
  // A whole header for 1 × 1 × 1 with a voxel byte after it, so that the type byte 0x07 is the
  // reason for the refusal and not the length.
  writeBytes(unknown, {0, 1, 0, 1, 0, 1, 0xFF, 0x07, 0});
  velk::saveCT(eight, imageOf<unsigned char>({7}, 1, 1, 1));
  struct Case {
    std::string path;
    std::function<void()> call;
    FileErrorKind kind;
    int status;
  };
  // The lambdas hold references to the local paths and run in the loop below. A type that the file
  // does not have, or that no reader knows, gives status 255; the other failures here give 1.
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
  // Runs the first case again to pin its exact text, so the entry for `missing` must stay at index
  // 0.
  EXPECT_STREQ(("File " + missing + " not found").c_str(),
               thrown(cases[0].call, FileErrorKind::NotFound).what());
}

// Peak resident bytes of this process so far.
std::uint64_t peakResident() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives `ru_maxrss` in KiB, hence the shift to bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) << 10;
}

// Headers of files that hold nothing else, promising gigabytes to petabytes: every
// throwing reader refuses them as Truncated before it allocates, and the plain reader
// gives its zeros without touching their pages.
TEST(Load, HeadersThatPromiseMoreThanTheFileHoldsCostNothing) {
  TempDir dir;
  const std::string path = dir.file("lie.ct");
  // 64 bits wide, because the products below do not fit in 32: 65535 · 65535 · 6 · 2 is already
  // about 51.5 · 10⁹.
  const std::uint64_t edge = 65535;
  // `typed` must load the voxel type that the last header byte names (0xFF, 0xFE and 0xF1 here);
  // any other would end in WrongType before the length matters.
  const struct {
    Bytes header;
    std::uint64_t voxelBytes;
    std::function<void()> typed;
  } lies[] = {
      {{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       edge * edge,  // 4.3 GB of 8-bit voxels
       [&] { velk::loadCT<unsigned char>(path); }},
      {{0, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
       edge * edge * 6 * 2,  // 51 GB of 16-bit
       [&] { velk::loadCT<unsigned short>(path); }},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF1},
       edge * edge * edge * 8,  // 2.3 PB
       [&] { velk::loadCT<double>(path); }},
  };
  // The peak never falls, so the difference taken at the end is how far this test pushed it up,
  // even if the memory was freed again.
  const std::uint64_t before = peakResident();
  for (const auto& [header, voxelBytes, typed] : lies) {
    SCOPED_TRACE(voxelBytes);
    writeBytes(path, header);
    // The file ends right after its header, so the bytes missing equal the bytes promised and the
    // same number appears twice.
    const std::string message = "File " + path + " is truncated: " + std::to_string(voxelBytes) +
                                " of " + std::to_string(voxelBytes) + " voxel bytes missing";
    velk::VolumeInfo info;
    const std::function<void()> readers[] = {typed, [&] { velk::loadCT(path); },
                                             [&] { velk::loadCT(path, info); },
                                             [&] { velk::CTSliceReader reader(path); }};
    for (const auto& read : readers)
      EXPECT_EQ(message, thrown(read, FileErrorKind::Truncated).what());
    EXPECT_EQ(0, info.dimX);  // untouched
  }
  // `path` still holds the last of the headers above. A RAW file has no header, so those 8 bytes
  // count as voxels: 65535³ = 281462092005375, less 8, leaves 281462092005367 missing.
  FileError raw =
      thrown([&] { velk::loadRAW8(path, 65535, 65535, 65535); }, FileErrorKind::Truncated);
  EXPECT_NE(std::string::npos, std::string(raw.what()).find("281462092005367 of 281462092005375"))
      << raw.what();
  if (!velk_test::underSanitizerOrValgrind()) {  // their allocators fill or shadow what they hand
                                                 // out
    writeBytes(path, lies[0].header);
    int x = 0, y = 0, z = 0;
    float sx = 0, sy = 0, sz = 0;
    unsigned char* voxels = readCTImage8(path.c_str(), &x, &y, &z, &sx, &sy, &sz);
    ASSERT_NE(voxels, nullptr);
    EXPECT_EQ(65535, x);
    EXPECT_EQ(1.f, sz);
    // The bitwise or is 0 only if the first, the middle and the last voxel are all 0.
    EXPECT_EQ(0, voxels[0] | voxels[edge * edge / 2] | voxels[edge * edge - 1]);
    std::free(voxels);
  }
  // The limit is 64 MiB, while the smallest of the promised volumes takes 4.3 GB, so filling even
  // one of them would exceed it.
  EXPECT_LT(peakResident() - before, std::uint64_t{64} << 20);
}

// A trailer cut short: the sizes the file lacks are 1.0, and the throwing readers say so.
TEST(Load, ShortTrailersAreReported) {
  TempDir dir;
  const std::string path = dir.file("v.ct");
  velk::saveCT(path, imageOf<unsigned short>({1, 2, 3, 4}, 2, 1, 2, {0.5f, 0.5f, 3.0f}));
  const Bytes whole = readBytes(path);
  // The trailer is three 4-byte floats for x, y and z. Cutting 2 bytes spoils z alone; cutting 5
  // leaves 7, which is x and three bytes of y, so y and z both become 1.0. Cutting 12 takes the
  // whole trailer but no voxel, so the load still succeeds.
  const struct {
    std::size_t cut;
    velk::numeric_array<float, 3> size;
    bool complete;
  } cases[] = {{0, {0.5f, 0.5f, 3.0f}, true},
               {2, {0.5f, 0.5f, 1.0f}, false},
               {5, {0.5f, 1.0f, 1.0f}, false},
               {12, {1.0f, 1.0f, 1.0f}, false}};
  for (const auto& [cut, size, complete] : cases) {
    SCOPED_TRACE(cut);
    writeBytes(path, Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)));
    velk::VolumeInfo any, typed;
    ImageC<unsigned short> image = std::get<ImageC<unsigned short>>(velk::loadCT(path, any));
    EXPECT_TRUE(size == image.voxelSize());
    EXPECT_TRUE(size == velk::loadCT<unsigned short>(path, typed).voxelSize());
    // The reader is a temporary that ends with this statement, so its info is copied into a local.
    const velk::VolumeInfo slices = velk::CTSliceReader(path).info();
    for (const velk::VolumeInfo& info : {any, typed, slices}) {
      EXPECT_EQ(complete, info.voxelSizeComplete);
      EXPECT_TRUE(size == info.voxelSize);
      EXPECT_EQ(2, info.dimZ);
      EXPECT_EQ(2, info.dataType);
    }
    int x, y, z;
    float sx, sy, sz;  // the plain reader takes the same defaults
    std::free(readCTImage16(path.c_str(), &x, &y, &z, &sx, &sy, &sz));
    EXPECT_TRUE(size == (velk::numeric_array<float, 3>(sx, sy, sz)));
  }
}

TEST(Load, RawFiles) {
  TempDir dir;
  const std::string path = dir.file("v.raw");
  // 2 × 2 slices of 16-bit voxels, and three bytes that make no slice.
  writeBytes(path, {0x12, 0x34, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 9, 9, 9});
  // The slice count comes from the file length: 19 bytes in slices of 2 · 2 · 2 = 8 give 2, and
  // the last 3 bytes are ignored. The 1 × 2 slices further down take 4 bytes each and give 4.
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

  // Here the depth is given, and a file longer than needed is accepted: 18 of the 19 bytes are
  // read. The 4 × 5 × 1 load below needs 20 and lacks one.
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

  // A pipe has no length to seek to, so the number of slices cannot be worked out.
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
  // Overwrites the reversed file in host order; writer and reader must agree on the flag, or each
  // voxel comes back with its bytes swapped.
  velk::saveRAW16(path, imageOf(voxels, edge, edge, dimZ));
  EXPECT_TRUE(voxels == voxelsOf(velk::loadRAW16(path, edge, edge)));

  const std::vector<unsigned char> bytes = ramp<unsigned char>(std::size_t(edge) * edge * 65);
  velk::saveRAW8(path, imageOf(bytes, edge, edge, 65));
  EXPECT_EQ(bytes, readBytes(path));
  EXPECT_TRUE(bytes == voxelsOf(velk::loadRAW8(path, edge, edge, 65)));
  for (std::size_t cut : velk_test::largeCuts(1)) {
    // No header to add here, unlike the CT files above: the cut is the length of the file.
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
    // Each of the three saves is larger than the limit: 64 · 64 · 4 voxels of 2 bytes make 32768
    // bytes, and 100 · 100 · 2 make 20000. The block ends the limit before the later saves, which
    // must fail or succeed for other reasons.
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
  // The header keeps each dimension in two bytes, so 65535 is the largest it can express.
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
  // Header, no voxels, and a trailer of 12 zero bytes, since a default image has voxel size 0 as
  // well as dimensions 0.
  EXPECT_EQ(concat({{0, 0, 0, 0, 0, 0, 0xFF, 0xF2}, Bytes(12, 0)}), readBytes(path));
  EXPECT_EQ(std::vector<std::string>({"kept.ct"}), namesIn(dir.path()));
}

// Every saver replaces the file that a path names, and keeps what it can of its identity:
// the mode, the owner and group (when this process may set them), the link that led to
// it; a new file gets 0666 less the umask, and the longest name allowed can be saved.
TEST(Save, SaversKeepTheIdentityOfTheFileTheyReplace) {
  TempDir dir;
  const ImageC<unsigned char> mask = imageOf<unsigned char>({1, 0, 0, 1}, 2, 2, 1);
  // Lives outside the folder `out` of the loop, whose listing must show nothing but what the saver
  // put there.
  const std::string input = dir.file("input.ct");
  velk::saveCT(input, mask);
  const struct {
    const char* name;
    std::function<void(const std::string&)> save;
  } savers[] = {
      {"saveCT", [&](const std::string& path) { velk::saveCT(path, mask); }},
      {"saveRAW8", [&](const std::string& path) { velk::saveRAW8(path, mask); }},
      {"saveRAW16",
       [&](const std::string& path) {
         velk::saveRAW16(path, imageOf<unsigned short>({1, 2, 3, 4}, 2, 2, 1), true);
       }},
      {"CTSliceWriter",
       [&](const std::string& path) {
         velk::CTSliceWriter writer(path, 1, 2, 2, 1, {1.f, 1.f, 1.f});
         writer.write(mask.data());
         writer.close();
       }},
      {"labelFile",
       [&](const std::string& path) { velk::labelFile(input, path, 1, HUGE_VAL, velk::N26); }},
  };
  const bool root = geteuid() == 0;
  // With this mask a new file gets 0666 & ~0027 = 0640, which differs from the 0600 set on
  // `secret` below, so a kept mode cannot be mistaken for a new one.
  const mode_t umaskBefore = umask(027);
  for (const auto& [name, save] : savers) {
    SCOPED_TRACE(name);
    TempDir out;
    struct stat status;
    const std::string fresh = out.file("fresh");
    save(fresh);
    // The savers write different formats, so each one's later files are compared with its own
    // first file.
    const Bytes content = readBytes(fresh);
    ASSERT_EQ(0, stat(fresh.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 07777);

    const std::string secret = out.file("secret");
    writeBytes(secret, {'o', 'l', 'd'});
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    // Only root may give a file away. The owner and group must differ from those of this process,
    // or a replaced file would look the same as a kept one.
    if (root) {
      ASSERT_EQ(0, chown(secret.c_str(), 65534, 65534));
    }
    save(secret);
    ASSERT_EQ(0, stat(secret.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    if (root) {
      EXPECT_EQ(65534u, status.st_uid);
      EXPECT_EQ(65534u, status.st_gid);
    }
    EXPECT_EQ(content, readBytes(secret));

    // A relative link into a subfolder, and a link whose file is yet to be made.
    ASSERT_EQ(0, mkdir(out.file("sub").c_str(), 0700));
    writeBytes(out.file("sub/target"), {'o', 'l', 'd'});
    // A relative link is resolved from the folder it lies in, not from the working directory, so a
    // saver that follows it by hand has to join the two.
    ASSERT_EQ(0, symlink("sub/target", out.file("link").c_str()));
    ASSERT_EQ(0, symlink("sub/later", out.file("dangling").c_str()));
    for (const char* link : {"link", "dangling"}) save(out.file(link));
    for (const char* link : {"link", "dangling"}) {
      // `lstat` looks at the link itself; `stat` would follow it and could not tell whether a
      // plain file had taken its place.
      ASSERT_EQ(0, lstat(out.file(link).c_str(), &status));
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << link;
    }
    EXPECT_EQ(content, readBytes(out.file("sub/target")));
    EXPECT_EQ(content, readBytes(out.file("sub/later")));

    // 255 bytes is the usual limit for a file name on Linux, so a temporary named by adding to the
    // target's name would not fit.
    const std::string longest(255, 'n');
    save(out.file(longest));
    EXPECT_EQ(content, readBytes(out.file(longest)));
    EXPECT_EQ(std::vector<std::string>({"dangling", "fresh", "link", longest, "secret", "sub"}),
              namesIn(out.path()));
    EXPECT_EQ(std::vector<std::string>({"later", "target"}), namesIn(out.file("sub")));
  }
  // The umask belongs to the whole process, so it is put back for the tests that run afterwards.
  umask(umaskBefore);
}

}  // namespace
