/*
 * Writes CT volumes slice by slice through CTSliceWriter, compares the finished file byte for byte
 * with one assembled by hand, and reads slices back through CTSliceReader; RAWSliceReader is run
 * on hand-written bytes. The typed tests repeat for five voxel types, with dataTypeOf and
 * kTypeCodes linking the C++ type to the type number and the header byte. A writer takes its
 * slices in z order and replaces the target only when close() succeeds, while a reader takes a
 * slice index in any order. Failures go through thrown, which is given the expected FileErrorKind,
 * and each test works in its own TempDir.
 */
#include <velk/CTImage.h>
#include <velk/RAWImage.h>
#include <velk/sliceStream.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::CTSliceReader;
using velk::CTSliceWriter;
using velk::FileError;
using velk::FileErrorKind;
using velk::RAWSliceReader;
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

// The type number the library uses for T, from 1 to 5. A type that is not listed falls through to
// 5, the number meant for double, so a new voxel type needs its own branch here.
template <class T>
constexpr int dataTypeOf() {
  return std::is_same_v<T, unsigned char>    ? 1
         : std::is_same_v<T, unsigned short> ? 2
         : std::is_same_v<T, unsigned int>   ? 3
         : std::is_same_v<T, float>          ? 4
                                             : 5;
}

// Last header byte for each type number, indexed by dataTypeOf. Entry 0 only fills the slot that
// no type uses: float is type 4 and gives 0xF2.
constexpr unsigned char kTypeCodes[] = {0, 0xFF, 0xFE, 0xF3, 0xF2, 0xF1};

template <class T>
class SliceTyped : public ::testing::Test {
 protected:
  // Belongs to the fixture, so each test of each voxel type starts in a directory of its own.
  TempDir dir;
};
using VoxelTypes = ::testing::Types<unsigned char, unsigned short, unsigned int, float, double>;
TYPED_TEST_SUITE(SliceTyped, VoxelTypes);

// The writer makes the file bytes of a CT file; the reader gives any slice back, also
// out of order and after a move.
TYPED_TEST(SliceTyped, WriterAndReaderRoundTrip) {
  using T = TypeParam;
  // n is the number of voxels in one slice, 3 * 2 = 6, so slice z starts at voxel 6 * z of the 24.
  const int dimX = 3, dimY = 2, dimZ = 4, n = dimX * dimY;
  const std::string path = this->dir.file("v.ct");
  const std::vector<T> voxels = ramp<T>(n * dimZ);
  {
    CTSliceWriter writer(path, dataTypeOf<T>(), dimX, dimY, dimZ, {0.5f, 0.5f, 2.0f});
    EXPECT_EQ(sizeof(T) * n, writer.info().sliceBytes());
    // Moved before the first write, so the open file and the slice count have to travel with the
    // writer.
    CTSliceWriter moved = std::move(writer);
    for (int z = 0; z < dimZ; ++z) moved.write(voxels.data() + n * z);
    // A fifth slice for a volume of four is refused, and the refusal must leave the writer able to
    // close normally on the next line.
    thrown([&] { moved.write(voxels.data()); }, FileErrorKind::BadSlice);
    moved.close();
  }
  // Eight header bytes: the sizes in the order z, x, y, each with its high byte first, then 0xFF
  // and the type code. The three voxel sizes follow the voxels as a trailer of 12 bytes.
  const Bytes header = {0, dimZ, 0, dimX, 0, dimY, 0xFF, kTypeCodes[dataTypeOf<T>()]};
  EXPECT_EQ(
      concat({header, fileBytes(voxels), floatBytes(0.5f), floatBytes(0.5f), floatBytes(2.0f)}),
      readBytes(path));

  CTSliceReader first(path);
  CTSliceReader reader = std::move(first);
  const velk::VolumeInfo& info = reader.info();
  EXPECT_EQ(dimX, info.dimX);
  EXPECT_EQ(dimY, info.dimY);
  EXPECT_EQ(dimZ, info.dimZ);
  EXPECT_EQ(dataTypeOf<T>(), info.dataType);
  EXPECT_EQ(static_cast<int>(sizeof(T)), info.voxelBytes);
  EXPECT_TRUE((velk::numeric_array<float, 3>(0.5f, 0.5f, 2.0f) == info.voxelSize));
  // Out of order on purpose: a reader that merely continued from its last position would return
  // the wrong slice.
  for (int z : {2, 0, 3, 1}) {
    std::vector<T> slice(n);
    reader.read(z, slice.data());
    EXPECT_EQ(std::vector<T>(voxels.begin() + n * z, voxels.begin() + n * (z + 1)), slice);
  }
  std::vector<T> slice(n);
  thrown([&] { reader.read(-1, slice.data()); }, FileErrorKind::BadSlice);
  thrown([&] { reader.read(dimZ, slice.data()); }, FileErrorKind::BadSlice);
  thrown([&] { first.read(0, slice.data()); }, FileErrorKind::BadSlice);  // moved from

  // Cut inside the last slice (inside a voxel where voxels are wider than a byte): a
  // reader opened before meets the cut at that slice, a new one refuses the file.
  CTSliceReader before(path);
  Bytes bytes = readBytes(path);
  // Keeps the header, 22 of the 24 voxels and one byte more. For double that is 8 + 176 + 1 = 185
  // bytes with 15 voxel bytes missing; for unsigned char it is 31 bytes with 1 missing. Slice 3
  // starts at voxel 18, so slice 2 is still whole.
  bytes.resize(8 + sizeof(T) * (n * dimZ - 2) + 1);
  writeBytes(path, bytes);
  const std::size_t missing = 2 * sizeof(T) - 1;
  before.read(2, slice.data());
  // The two errors count the same missing bytes against different totals: one slice for the reader
  // already open, the whole volume for a reader that checks the file's size when it opens. For
  // double these are 48 and 192.
  const struct {
    const char* what;
    std::size_t total;
    std::function<void()> read;
  } cuts[] = {{"slice", n * sizeof(T), [&] { before.read(3, slice.data()); }},
              {"open", n * dimZ * sizeof(T), [&] { CTSliceReader cut(path); }}};
  for (const auto& [what, total, read] : cuts) {
    SCOPED_TRACE(what);
    FileError error = thrown(read, FileErrorKind::Truncated);
    const std::string message =
        std::to_string(missing) + " of " + std::to_string(total) + " voxel bytes missing";
    EXPECT_NE(std::string::npos, std::string(error.what()).find(message)) << error.what();
  }
}

// Three ways of not finishing: destroyed before any slice, close() with a slice missing followed
// by unwinding, and abort(). After them the target must hold its old three bytes and the directory
// nothing else.
TYPED_TEST(SliceTyped, UnfinishedWritersLeaveTheOldFile) {
  using T = TypeParam;
  const std::string path = this->dir.file("kept.ct");
  const Bytes kept = {1, 2, 3};
  writeBytes(path, kept);
  const std::vector<T> slice = ramp<T>(4);
  { CTSliceWriter destroyed(path, dataTypeOf<T>(), 2, 2, 2, {1.f, 1.f, 1.f}); }
  try {
    CTSliceWriter thrownThrough(path, dataTypeOf<T>(), 2, 2, 2, {1.f, 1.f, 1.f});
    thrownThrough.write(slice.data());
    thrownThrough.close();  // one slice missing: BadSlice, still open
    ADD_FAILURE() << "close() accepted a missing slice";
  } catch (const FileError& error) {
    EXPECT_EQ(static_cast<int>(FileErrorKind::BadSlice), static_cast<int>(error.kind()));
  }
  // This writer has its only slice, so close() would have succeeded without the abort(). It is
  // still alive when the directory is listed, which means abort() itself must clean up, not the
  // destructor.
  CTSliceWriter aborted(path, dataTypeOf<T>(), 2, 2, 1, {1.f, 1.f, 1.f});
  aborted.write(slice.data());
  aborted.abort();
  thrown([&] { aborted.close(); }, FileErrorKind::BadSlice);
  EXPECT_EQ(kept, readBytes(path));
  EXPECT_EQ(std::vector<std::string>({"kept.ct"}), namesIn(this->dir.path()));
}

// Types 0 and 6 lie just outside the valid 1 to 5, and 65536 is the first size that does not fit
// the header's two bytes.
TEST(CTSliceWriter, ArgumentsAndFullDisk) {
  TempDir dir;
  const std::string path = dir.file("v.ct");
  const velk::numeric_array<float, 3> one(1, 1, 1);
  thrown([&] { CTSliceWriter(path, 0, 1, 1, 1, one); }, FileErrorKind::WrongType);
  thrown([&] { CTSliceWriter(path, 6, 1, 1, 1, one); }, FileErrorKind::WrongType);
  thrown([&] { CTSliceWriter(path, 1, 65536, 1, 1, one); }, FileErrorKind::InvalidDimensions);
  thrown([&] { CTSliceWriter(path, 1, 1, -1, 1, one); }, FileErrorKind::InvalidDimensions);
  thrown([&] { CTSliceWriter(dir.file("no/such.ct"), 1, 1, 1, 1, one); },
         FileErrorKind::CannotCreate);
  thrown([&] { CTSliceWriter("/dev/null", 1, 1, 1, 1, one); }, FileErrorKind::CannotCreate);

  const std::vector<unsigned short> slice(256 * 256, 7);
  writeBytes(path, {9});
  {
    // One slice is 131072 bytes and fits below the limit, two are 262144 and do not. The writer is
    // declared after the limit and is therefore destroyed before it.
    velk_test::FileSizeLimit limit(200000);
    CTSliceWriter writer(path, 2, 256, 256, 2, one);
    writer.write(slice.data());  // 128 KiB: past the limit once flushed
    // Buffering decides whether the second write() or close() meets the limit, so both calls are
    // inside the check.
    thrown(
        [&] {
          writer.write(slice.data());
          writer.close();
        },
        FileErrorKind::WriteError);
  }
  EXPECT_EQ(Bytes({9}), readBytes(path));
  EXPECT_EQ(std::vector<std::string>({"v.ct"}), namesIn(dir.path()));
}

TEST(CTSliceReader, BadFiles) {
  TempDir dir;
  const std::string unknown = dir.file("unknown.ct"), small = dir.file("short.ct");
  // A complete header for one voxel, 1 x 1 x 1, whose last byte 0x07 is not among the type codes.
  // The other file ends before its 8-byte header does.
  writeBytes(unknown, {0, 1, 0, 1, 0, 1, 0xFF, 0x07, 0});
  writeBytes(small, {0, 1});
  // The reader needs a name in these lambdas: CTSliceReader(small); would declare a variable
  // called small and open nothing.
  thrown([&] { CTSliceReader r(dir.file("missing.ct")); }, FileErrorKind::NotFound);
  thrown([&] { CTSliceReader r(dir.path().string()); }, FileErrorKind::ReadError);
  thrown([&] { CTSliceReader r(small); }, FileErrorKind::TooShort);
  thrown([&] { CTSliceReader r(unknown); }, FileErrorKind::WrongType);

  // A FIFO: the header arrives, the trailer cannot be reached.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Opened for reading and writing, the FIFO has both ends held here, so neither this open nor the
  // reader's waits for a partner.
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Header for 2 x 1 x 1 voxels of one byte, the voxels 5 and 6, and two bytes of a trailer. A
  // FIFO has no position to move, so going past the voxels fails.
  const unsigned char bytes[12] = {0, 1, 0, 2, 0, 1, 0xFF, 0xFF, 5, 6, 0, 0};
  ASSERT_EQ(12, ::write(writer, bytes, 12));
  thrown([&] { CTSliceReader r(fifo); }, FileErrorKind::CannotSeek);
  close(writer);
}

TEST(RAWSliceReader, EachVoxelWidthAndErrors) {
  TempDir dir;
  const std::string path = dir.file("v.raw");
  // 2 × 2 voxels of 16 bits: two whole slices and three bytes more.
  writeBytes(path, {0x12, 0x34, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 9, 9, 9});
  struct Case {
    int voxelBytes, dimZ, dataType, width;
    unsigned first;  // first voxel of slice 1
  };
  // Slice 1 starts at byte 8 for two-byte voxels, where the file holds 00 04. Width 2 keeps that
  // order, which read low byte first is 0x0400; width -2 swaps the bytes and gives 0x0004. With
  // one byte per voxel the 19 bytes make four slices of 4, and slice 1 starts at byte 4.
  for (Case c : {Case{2, 2, 2, 2, 0x0400}, Case{-2, 2, 2, 2, 0x0004}, Case{1, 4, 1, 1, 0x00}}) {
    SCOPED_TRACE("voxelBytes " + std::to_string(c.voxelBytes));
    RAWSliceReader reader(path, 2, 2, c.voxelBytes);
    EXPECT_EQ(c.dimZ, reader.info().dimZ);
    EXPECT_EQ(c.dataType, reader.info().dataType);
    EXPECT_EQ(c.width, reader.info().voxelBytes);
    EXPECT_TRUE((velk::numeric_array<float, 3>(1, 1, 1) == reader.info().voxelSize));
    std::vector<unsigned char> slice(reader.info().sliceBytes());
    reader.read(1, slice.data());
    // Puts the voxel together low byte first from the bytes in memory, as the expected values are
    // written.
    unsigned first = c.width == 1 ? slice[0] : slice[0] | slice[1] << 8;
    EXPECT_EQ(c.first, first);
    thrown([&] { reader.read(c.dimZ, slice.data()); }, FileErrorKind::BadSlice);
  }
  thrown([&] { RAWSliceReader r(path, 2, 2, 3); }, FileErrorKind::InvalidDimensions);
  thrown([&] { RAWSliceReader r(path, 0, 2, 2); }, FileErrorKind::InvalidDimensions);
  thrown([&] { RAWSliceReader r(dir.file("missing"), 2, 2, 2); }, FileErrorKind::NotFound);
  thrown([&] { RAWSliceReader r(dir.path().string(), 2, 2, 2); }, FileErrorKind::ReadError);
}

}  // namespace
