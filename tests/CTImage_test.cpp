/*
 * Checks the CT volume functions by comparing the files they write with bytes spelled out by hand,
 * and by reading back files that are whole, cut short, crafted or very large. A file holds an
 * 8-byte header, the voxels and a 12-byte trailer of three voxel sizes. The typed tests reach the
 * functions of a voxel type through CT<T>, so one test body runs for five types, while byte-exact
 * cases and fatal errors use plain tests. Streaming has a fixed order: header writer, slices from
 * z = 0 upwards, then closeCTImage, which adds the trailer. Ordinary write failures come back as
 * return values, but bad arguments and unusable files end the process, so those cases run as death
 * tests.
 */
#include <velk/CTImage.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk_test::Bytes;
using velk_test::concat;
using velk_test::fileBytes;
using velk_test::floatBytes;
using velk_test::ramp;
using velk_test::readBytes;
using velk_test::TempDir;
using velk_test::writeBytes;

// Each reader and writer of one voxel type, with the file encoding of that type.
template <class T>
struct CT;
// Name is pasted into the function names, so 8 yields readCTImage8 and writeCTImage8Header.
// typeCode is the last byte of the file header, number is what readCTImageHeader stores for that
// code, and byArrayNew tells releaseVolume how the whole-volume reader allocated its block.
#define CT_TRAITS(T, Name, typeCode, number, byArrayNew)                 \
  template <>                                                            \
  struct CT<T> {                                                         \
    static constexpr auto read = readCTImage##Name;                      \
    static constexpr auto write = writeCTImage##Name;                    \
    static constexpr auto header = writeCTImage##Name##Header;           \
    static constexpr auto writeSlice = writeCTImage##Name##Sequentially; \
    static constexpr auto byNumber = readCTImage##Name##ByNumber;        \
    static constexpr auto next = readCTImage##Name##Sequentially;        \
    static constexpr unsigned char code = typeCode;                      \
    static constexpr int dataType = number;                              \
    static constexpr bool arrayNew = byArrayNew;                         \
  }
// The codes and numbers are spelled out here rather than taken from the library, so a change to
// either one makes the tests fail.
CT_TRAITS(unsigned char, 8, 0xFF, 1, false);
CT_TRAITS(unsigned short, 16, 0xFE, 2, false);
CT_TRAITS(unsigned int, 32, 0xF3, 3, false);
CT_TRAITS(float, Float, 0xF2, 4, true);
CT_TRAITS(double, Double, 0xF1, 5, true);
#undef CT_TRAITS

// Frees a block from a whole-volume reader. The float and double readers return new[] blocks and
// the integer readers malloc blocks, and mixing the two is undefined behaviour. Slices differ:
// they are released with std::free for all five types.
template <class T>
void releaseVolume(T* voxels) {
  if (CT<T>::arrayNew)
    delete[] voxels;
  else
    std::free(voxels);
}

// Leaves a freed block of `bytes` bytes full of 0xAA, so that a reader which then
// allocates the same size and leaves voxels unfilled shows stale bytes.
void dirtyHeap(std::size_t bytes) {
  // This only has an effect when the allocator hands the same block out again, so a reader that
  // forgets to clear its buffer may still go unnoticed; a correct reader never fails because of
  // it.
  void* block = std::malloc(bytes);
  std::memset(block, 0xAA, bytes);
  std::free(block);
}

// GoogleTest builds a new fixture object for each test and type, so the file names below can
// repeat without two tests sharing a TempDir object.
template <class T>
class CTTyped : public ::testing::Test {
 protected:
  TempDir dir;
};
using VoxelTypes = ::testing::Types<unsigned char, unsigned short, unsigned int, float, double>;
// Each TYPED_TEST below is instantiated once per listed type, with TypeParam set to that type.
TYPED_TEST_SUITE(CTTyped, VoxelTypes);

// Writes 2 × 3 × 4 voxels, compares the file byte for byte, then reads it back with both the typed
// reader and the header reader.
TYPED_TEST(CTTyped, WholeVolumeFileBytesAndRoundTrip) {
  using T = TypeParam;
  // The fixture is a base class that depends on the type parameter, so its members are found only
  // through this->.
  const std::string path = this->dir.file("v.ct");
  const std::vector<T> voxels = ramp<T>(24);
  // Kept to show that the writer leaves the caller's voxels alone, for instance that it does not
  // swap their bytes in place.
  const std::vector<T> before = voxels;
  ASSERT_EQ(1, CT<T>::write(path.c_str(), voxels.data(), 2, 3, 4, 0.5f, 0.5f, 2.0f));
  EXPECT_EQ(before, voxels);

  // Three 16-bit dimensions, high byte first and depth before width and height: z = 4, x = 2, y =
  // 3. Then come 0xFF and the type code.
  const Bytes header = {0, 4, 0, 2, 0, 3, 0xFF, CT<T>::code};
  EXPECT_EQ(
      concat({header, fileBytes(voxels), floatBytes(0.5f), floatBytes(0.5f), floatBytes(2.0f)}),
      readBytes(path));

  int dimX = 0, dimY = 0, dimZ = 0;
  float sx = 0, sy = 0, sz = 0;
  T* read = CT<T>::read(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
  EXPECT_EQ(2, dimX);
  EXPECT_EQ(3, dimY);
  EXPECT_EQ(4, dimZ);
  EXPECT_EQ(0.5f, sx);
  EXPECT_EQ(0.5f, sy);
  EXPECT_EQ(2.0f, sz);
  EXPECT_EQ(voxels, std::vector<T>(read, read + 24));
  // Only the 16-bit type enters here. Its 24 voxels take bytes 0 to 47, so byte 48 lies just
  // behind them: the reader must allocate at least 49 bytes and clear the last.
  if (sizeof(T) == 2) {
    EXPECT_EQ(0, reinterpret_cast<unsigned char*>(read)[48]);  // the spare byte
  }
  releaseVolume(read);

  int dataType = 0;
  // The header reader returns the stream still open, and the caller has to close it.
  FILE* file = readCTImageHeader(path.c_str(), &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz);
  EXPECT_EQ(CT<T>::dataType, dataType);
  EXPECT_EQ(2.0f, sz);
  std::fclose(file);
}

// Building a file piece by piece must give the same bytes as the single call. The voxel sizes are
// passed only at the end, because they follow the voxels in the file.
TYPED_TEST(CTTyped, HeaderSlicesAndCloseWriteTheWholeVolumeFile) {
  using T = TypeParam;
  const std::string whole = this->dir.file("whole.ct"), sliced = this->dir.file("sliced.ct");
  const std::vector<T> voxels = ramp<T>(24);
  ASSERT_EQ(1, CT<T>::write(whole.c_str(), voxels.data(), 2, 3, 4, 1.0f, 1.0f, 2.5f));

  FILE* file = CT<T>::header(sliced.c_str(), nullptr, 2, 3, 4);
  ASSERT_NE(nullptr, file);
  // A slice has 2 × 3 = 6 voxels, so slice z starts at voxel 6z, the last one at 18. Slices are
  // appended at the stream's position, so they must be written in z order.
  for (int z = 0; z < 4; ++z) EXPECT_EQ(1, CT<T>::writeSlice(file, voxels.data() + 6 * z, 2, 3));
  // Success is 0 here, as with fclose, while the volume and slice writers return 1 for success.
  EXPECT_EQ(0, closeCTImage(file, 1.0f, 1.0f, 2.5f));
  EXPECT_EQ(readBytes(whole), readBytes(sliced));
  // A freshly computed ramp stands in for a saved copy: neither way of writing may have changed
  // the voxels.
  EXPECT_EQ(voxels, ramp<T>(24));
}

TYPED_TEST(CTTyped, SlicesByNumberThenSequentially) {
  using T = TypeParam;
  const std::string path = this->dir.file("v.ct");
  const std::vector<T> voxels = ramp<T>(30);  // 2 × 3 × 5
  ASSERT_EQ(1, CT<T>::write(path.c_str(), voxels.data(), 2, 3, 5, 1.0f, 1.0f, 1.0f));
  int dimX, dimY, dimZ, dataType;
  float sx, sy, sz;
  FILE* file = readCTImageHeader(path.c_str(), &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz);

  // Straight after the header reader the stream is past the voxels: nothing to read.
  dirtyHeap(6 * sizeof(T) + 1);
  // The sequential reader starts wherever the stream stands. With nothing left it still returns a
  // full slice of zeros, not null, and the caller must free it.
  T* none = CT<T>::next(file, 2, 3);
  EXPECT_EQ(std::vector<T>(6, T(0)), std::vector<T>(none, none + 6));
  std::free(none);

  // Going to slice 3 first and then back to 0 shows that the seek is absolute. For first = 3 the
  // two reads cover voxels 18 to 23 and 24 to 29, so the sequential reader continues exactly where
  // the numbered one stopped.
  for (int first : {3, 0}) {
    T* slice = CT<T>::byNumber(file, first, 2, 3);
    T* following = CT<T>::next(file, 2, 3);
    EXPECT_EQ(std::vector<T>(voxels.begin() + 6 * first, voxels.begin() + 6 * first + 6),
              std::vector<T>(slice, slice + 6));
    EXPECT_EQ(std::vector<T>(voxels.begin() + 6 * first + 6, voxels.begin() + 6 * first + 12),
              std::vector<T>(following, following + 6));
    std::free(slice);
    std::free(following);
  }

  // Past the last slice, and a slice too far for any file: zeros, no message.
  for (int past : {7, INT_MAX}) {
    dirtyHeap(6 * sizeof(T) + 1);
    // Slice 7 is the first that clears the trailer for all five types. With one-byte voxels it
    // starts at 8 + 7·6 = 50, the exact file length (8 + 30 + 12), whereas slices 5 and 6 would
    // return trailer bytes. INT_MAX needs an offset computed wider than int.
    T* slice = CT<T>::byNumber(file, past, 2, 3);
    EXPECT_EQ(std::vector<T>(6, T(0)), std::vector<T>(slice, slice + 6));
    std::free(slice);
  }
  std::fclose(file);
}

TYPED_TEST(CTTyped, TruncatedVoxelSectionReadsAsZero) {
  using T = TypeParam;
  const std::string path = this->dir.file("v.ct");
  const std::vector<T> voxels = ramp<T>(64);
  // Depth 1, width 8 and height 8 promise 64 voxels, and no trailer is added.
  Bytes bytes = concat({{0, 1, 0, 8, 0, 8, 0xFF, CT<T>::code}, fileBytes(voxels)});
  bytes.resize(8 + 10 * sizeof(T) + 1);  // ten whole voxels and one byte of the next
  writeBytes(path, bytes);

  // Sized like the buffer the reader is about to need, so that voxels left unfilled would probably
  // show up as 0xAA bytes.
  dirtyHeap(64 * sizeof(T) + 1);
  int dimX, dimY, dimZ;
  float sx = 0, sy = 0, sz = 0;
  T* read = CT<T>::read(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
  std::vector<T> expected(voxels.begin(), voxels.begin() + 10);
  // For one-byte voxels the odd extra byte is a complete voxel, so eleven survive instead of ten.
  if (sizeof(T) == 1) expected.push_back(voxels[10]);
  expected.resize(64, T(0));
  // A voxel of which only some bytes could be read is 0, like one not read at all.
  EXPECT_EQ(expected, std::vector<T>(read, read + 64));
  // The sizes started at 0, so 1 proves that the reader stored its default when the trailer was
  // missing.
  EXPECT_EQ(1.0f, sx);
  EXPECT_EQ(1.0f, sy);
  EXPECT_EQ(1.0f, sz);
  releaseVolume(read);
}

// More than 4 MiB of voxels (huge-page buffers, page advice, and for float and double
// the bounced read into new[] blocks), whole and cut inside the second chunk of the
// bounced and the exchanged reads, inside a voxel: the voxels after the cut are 0.
TYPED_TEST(CTTyped, LargeVolumesWholeAndCut) {
  using T = TypeParam;
  const int edge = velk_test::kLargeEdge, depth = velk_test::largeDimZ(sizeof(T));
  const std::string path = this->dir.file("large.ct");
  // Widening the first factor makes the whole product std::size_t, so the voxel count is not
  // limited to the range of int.
  const std::vector<T> voxels = ramp<T>(std::size_t(edge) * edge * depth);
  ASSERT_EQ(1, CT<T>::write(path.c_str(), voxels.data(), edge, edge, depth, 1.0f, 1.0f, 0.5f));
  int dimX, dimY, dimZ;
  float sx, sy, sz;
  T* read = CT<T>::read(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
  EXPECT_EQ(depth, dimZ);
  EXPECT_EQ(0.5f, sz);
  EXPECT_TRUE(voxels == std::vector<T>(read, read + voxels.size()));
  releaseVolume(read);

  // The complete file is kept in memory, because each round overwrites the one on disk and has to
  // start from the full bytes again.
  const Bytes bytes = readBytes(path);
  for (std::size_t cut : velk_test::largeCuts(sizeof(T))) {
    SCOPED_TRACE("cut at voxel byte " + std::to_string(cut));
    // Cuts are counted from the first voxel byte, hence the 8 header bytes on top.
    writeBytes(path, Bytes(bytes.begin(), bytes.begin() + 8 + cut));
    dirtyHeap(voxels.size() * sizeof(T));
    read = CT<T>::read(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
    // Integer division drops the voxel that was cut: 4099 bytes of doubles would leave 512 whole
    // voxels, and the remaining 3 bytes must read as 0.
    std::vector<T> expected(voxels.begin(), voxels.begin() + cut / sizeof(T));
    expected.resize(voxels.size(), T(0));
    EXPECT_TRUE(expected == std::vector<T>(read, read + voxels.size()));
    // The full read left 0.5 in sz, so at the first cut this also shows that the old value is
    // replaced.
    EXPECT_EQ(1.0f, sz);
    releaseVolume(read);
  }
}

// A slice write that failed leaves the stream's error indicator set: closeCTImage
// reports it even when the trailer and the close go through.
TEST(CTImage, CloseReportsAnEarlierFailedSliceWrite) {
  // State behind the fake stream: whether its single failure has happened, and how many bytes it
  // has accepted. It must outlive the stream, which holds a pointer to it.
  struct Disk {
    bool failed = false;
    std::size_t taken = 0;
  } disk;
  cookie_io_functions_t io{};
  // A lambda without captures converts to the plain function pointer that fopencookie needs, so
  // the state arrives through the cookie argument.
  io.write = [](void* cookie, const char*, std::size_t size) -> ssize_t {
    auto* d = static_cast<Disk*>(cookie);
    if (!d->failed && size > 4096) {  // the first large write finds the disk full
      d->failed = true;
      return 0;  // nothing taken: stdio sets the error indicator
    }
    d->taken += size;
    return static_cast<ssize_t>(size);
  };
  FILE* file = fopencookie(&disk, "w", io);
  ASSERT_NE(nullptr, file);
  // 65536 bytes, well over the 4096 limit above, so this slice triggers the failure, while the
  // 4-byte slice after it cannot.
  const std::vector<unsigned char> slice(256 * 256, 1);
  EXPECT_EQ(0, writeCTImage8Sequentially(file, slice.data(), 256, 256));
  // The error indicator is already set, yet this call reports success: a slice writer answers for
  // its own write only, and the earlier failure surfaces at closeCTImage.
  EXPECT_EQ(1, writeCTImage8Sequentially(file, slice.data(), 2, 2));
  EXPECT_NE(0, closeCTImage(file, 1.0f, 1.0f, 1.0f));
  EXPECT_TRUE(disk.failed);
  EXPECT_GT(disk.taken, 0u);  // the later bytes did reach the stream
}

// A dimension of 0 is legal for reading and writing, and a null voxel pointer is accepted then
// because there is nothing to fetch from it.
TYPED_TEST(CTTyped, ZeroVoxelsAreAValidVolume) {
  using T = TypeParam;
  const std::string path = this->dir.file("empty.ct");
  ASSERT_EQ(1, CT<T>::write(path.c_str(), nullptr, 0, 7, 3, 2.0f, 2.0f, 2.0f));
  // The 8 header bytes and the 12 trailer bytes, with nothing between them.
  EXPECT_EQ(20u, readBytes(path).size());
  int dimX, dimY, dimZ;
  float sx, sy, sz;
  T* read = CT<T>::read(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
  // Even an empty volume comes back as a real block, which has to be released like any other.
  EXPECT_NE(nullptr, read);
  EXPECT_EQ(0, dimX);
  EXPECT_EQ(7, dimY);
  EXPECT_EQ(2.0f, sz);
  releaseVolume(read);

  FILE* file = CT<T>::header(path.c_str(), nullptr, 0, 0, 0);
  // The slice writer takes its size from its arguments: 0 × 5 writes nothing and counts as
  // success, although the header says 0 × 0.
  EXPECT_EQ(1, CT<T>::writeSlice(file, nullptr, 0, 5));
  EXPECT_EQ(0, closeCTImage(file, 1.0f, 1.0f, 1.0f));
  file = std::fopen(path.c_str(), "rb");
  T* slice = CT<T>::byNumber(file, 0, 5, 0);
  EXPECT_NE(nullptr, slice);
  std::free(slice);
  std::fclose(file);
}

TYPED_TEST(CTTyped, FailedWritesReturnZero) {
  using T = TypeParam;
  // 65536 voxels, enough for one 256 × 256 slice of each type.
  const std::vector<T> voxels = ramp<T>(1 << 16);
  // On Linux /dev/full opens normally but refuses written data as if the disk were full, so this
  // tests a failed write, not a failed open. The whole-volume writer returns 0 here, where the
  // header writers end the process.
  EXPECT_EQ(0, CT<T>::write("/dev/full", voxels.data(), 256, 256, 1, 1.0f, 1.0f, 1.0f));
  // Even an empty volume fails when its header and trailer cannot reach the file.
  EXPECT_EQ(0, CT<T>::write("/dev/full", voxels.data(), 0, 0, 0, 1.0f, 1.0f, 1.0f));

  // The header writer flushes its header, so /dev/full fails there (a death test);
  // slices and trailer on a stream of it fail as well.
  FILE* file = std::fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, file);
  // At least 64 KiB goes out in this call, too much to sit unnoticed in the stdio buffer, so the
  // slice writer itself sees the failure.
  EXPECT_EQ(0, CT<T>::writeSlice(file, voxels.data(), 256, 256));
  EXPECT_NE(0, closeCTImage(file, 1.0f, 1.0f, 1.0f));
}

TEST(CTImage, HeaderBytesOfA16BitVolume) {
  TempDir dir;
  const std::string path = dir.file("v.ct");
  // A width of 256 and a voxel of 0x1234 both have two different bytes, so a swapped byte order
  // cannot go undetected.
  std::vector<unsigned short> voxels(256 * 2 * 3, 0x1234);
  ASSERT_EQ(1, writeCTImage16(path.c_str(), voxels.data(), 256, 2, 3, 1.0f, 1.0f, 1.0f));
  Bytes bytes = readBytes(path);
  // 8 + 256·2·3·2 + 12 = 3092.
  ASSERT_EQ(3092u, bytes.size());
  EXPECT_EQ(Bytes({0x00, 0x03, 0x01, 0x00, 0x00, 0x02, 0xFF, 0xFE}),
            Bytes(bytes.begin(), bytes.begin() + 8));
  EXPECT_EQ(Bytes({0x12, 0x34}), Bytes(bytes.begin() + 8, bytes.begin() + 10));
  // 1.0f is 0x3F800000, stored low byte first: the trailer uses the opposite byte order to the
  // header and the 16-bit voxels.
  EXPECT_EQ(Bytes({0x00, 0x00, 0x80, 0x3F}), Bytes(bytes.end() - 4, bytes.end()));

  // 16-bit slice 2 of a 4 × 3 volume starts at byte 8 + 2·4·3·2 = 56.
  Bytes crafted(8 + 4 * 3 * 2 * 3, 0);
  // Each byte holds its own offset, so a voxel's value tells where it was read from. Slice 2 fills
  // bytes 56 to 79, the end of the file.
  for (std::size_t i = 56; i < 80; ++i) crafted[i] = static_cast<unsigned char>(i);
  writeBytes(path, crafted);
  FILE* file = std::fopen(path.c_str(), "rb");
  // The header of this file is all zeros, so the slice's place and size come from the arguments
  // alone.
  unsigned short* slice = readCTImage16ByNumber(file, 2, 4, 3);
  EXPECT_EQ(56 * 256 + 57, slice[0]);
  // Voxel 11 starts at 56 + 2·11 = 78, and the byte at 78 is its high half.
  EXPECT_EQ(78 * 256 + 79, slice[11]);
  std::free(slice);
  std::fclose(file);
}

TEST(CTImage, VoxelSizesDefaultToOneWhereTheFileEnds) {
  TempDir dir;
  const std::string path = dir.file("v.ct");
  // One 8-bit column of two voxels, 7 and 9, so the trailer would begin at byte 10.
  const Bytes head = {0, 1, 0, 1, 0, 2, 0xFF, 0xFF, 7, 9};
  struct Case {
    Bytes trailer;
    float x, y, z;
  };
  // Each size falls back to 1 separately. In the third case two of the four bytes of y are
  // present, and such a partial value is dropped rather than used.
  const Case cases[] = {
      {{}, 1.0f, 1.0f, 1.0f},
      {floatBytes(3.0f), 3.0f, 1.0f, 1.0f},
      {concat({floatBytes(3.0f), {0x00, 0x00}}), 3.0f, 1.0f, 1.0f},
      {concat({floatBytes(3.0f), floatBytes(4.0f), floatBytes(5.0f)}), 3.0f, 4.0f, 5.0f},
  };
  for (const Case& c : cases) {
    writeBytes(path, concat({head, c.trailer}));
    int dimX, dimY, dimZ;
    float sx = 0, sy = 0, sz = 0;
    unsigned char* read = readCTImage8(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
    EXPECT_EQ(7, read[0]);
    EXPECT_EQ(9, read[1]);
    EXPECT_EQ(c.x, sx);
    EXPECT_EQ(c.y, sy);
    EXPECT_EQ(c.z, sz);
    std::free(read);
  }
}

TEST(CTImage, HeaderReaderLeavesDataTypeForAnUnknownCode) {
  TempDir dir;
  const std::string path = dir.file("v.ct");
  // The sizes directly follow the header. Without a known type the voxel section has no length, so
  // the header reader takes them from byte 8; skipping even one byte per voxel (9·9·9 = 729) would
  // land past the end and give 1.0.
  writeBytes(path, concat({{0, 9, 0, 9, 0, 9, 0xFF, 250},
                           floatBytes(2.0f),
                           floatBytes(3.0f),
                           floatBytes(4.0f),
                           Bytes(100, 0)}));
  int dimX, dimY, dimZ, dataType = 42;
  float sx, sy, sz;
  FILE* file = readCTImageHeader(path.c_str(), &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz);
  // The caller's value survives, so a caller can recognise an unknown type only if it set dataType
  // beforehand.
  EXPECT_EQ(42, dataType);
  EXPECT_EQ(9, dimZ);
  EXPECT_EQ(2.0f, sx);
  EXPECT_EQ(3.0f, sy);
  EXPECT_EQ(4.0f, sz);
  std::fclose(file);
}

// A header that promises 65535³ doubles puts the trailer past the largest offset most
// file systems allow: the seek over the voxels fails, and the sizes must not be taken
// from the voxel bytes that follow the header (found by fuzzing).
TEST(CTImage, HeaderReaderTrailerPastAnyFileEnd) {
  TempDir dir;
  const std::string path = dir.file("v.ct");
  writeBytes(path, concat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF1},
                           floatBytes(2.0f),
                           floatBytes(3.0f),
                           floatBytes(4.0f)}));
  int dimX, dimY, dimZ, dataType = 0;
  float sx, sy, sz;
  FILE* file = readCTImageHeader(path.c_str(), &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz);
  // The type comes from the header bytes alone, so it is still reported when the trailer cannot be
  // reached.
  EXPECT_EQ(5, dataType);
  // Values of 2, 3 and 4 here would mean that the bytes right behind the header had been mistaken
  // for the trailer.
  EXPECT_EQ(1.0f, sx);
  EXPECT_EQ(1.0f, sy);
  EXPECT_EQ(1.0f, sz);
  std::free(readCTImageDoubleSequentially(file, 1, 1));  // nothing left to read
  std::fclose(file);
}

// A sparse 8-bit file of 65535 × 65535 × 2 voxels (about 8 GiB): the header reader
// skips the voxels with a 64-bit seek, and rows read as slices lie past 2 and 4 GiB.
TEST(CTImage, OffsetsBeyondFourGiB) {
  TempDir dir;
  const std::string path = dir.file("big.ct");
  // 65535² is 4294836225, too large for a 32-bit int, so the multiplication has to be done in
  // off_t.
  const off_t slice = off_t{65535} * 65535;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const unsigned char header[8] = {0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const float sizes[3] = {0.25f, 0.5f, 0.75f};
  const unsigned char marker[2] = {0x5A, 0xA5};
  const int rows[2] = {65535, 2 * 65535 - 1};  // first row of plane 1, last row of the file
  ASSERT_EQ(8, pwrite(fd, header, 8, 0));
  // Only two bytes per row are written; the gaps stay holes that read as zero and need hardly any
  // disk space. The first marker lies at 4294836233, past 2 GiB but just under 4 GiB, and the
  // second at 8589606923.
  for (int r : rows) ASSERT_EQ(2, pwrite(fd, marker, 2, 8 + off_t{r} * 65535));
  // The floats go out in the machine's own byte order, which matches the file format on a
  // little-endian host.
  ASSERT_EQ(12, pwrite(fd, sizes, 12, 8 + 2 * slice));
  close(fd);

  int dimX, dimY, dimZ, dataType = 0;
  float sx, sy, sz;
  FILE* file = readCTImageHeader(path.c_str(), &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz);
  EXPECT_EQ(65535, dimX);
  EXPECT_EQ(1, dataType);
  EXPECT_EQ(0.25f, sx);
  EXPECT_EQ(0.75f, sz);
  // Rows of 65535 × 1 voxels read as slices.
  for (int r : rows) {
    // With slices of 65535 × 1 the slice number is the row number counted through both planes, so
    // a small buffer suffices to probe far offsets.
    unsigned char* row = readCTImage8ByNumber(file, r, 65535, 1);
    EXPECT_EQ(0x5A, row[0]);
    EXPECT_EQ(0xA5, row[1]);
    // The third byte belongs to a hole, so the row begins exactly at its marker and is not
    // shifted.
    EXPECT_EQ(0, row[2]);
    std::free(row);
  }
  std::fclose(file);
}

// ---- Fatal conditions ----------------------------------------------------------

class CTDeath : public ::testing::Test {
 protected:
  // EXPECT_EXIT runs its statement in a child process. The child's exit and its changes to memory
  // do not reach the test, but its changes to files do.
  TempDir dir;
  // Only destinations for the readers' results; the tests never look at the values, so they stay
  // uninitialised.
  int dimX, dimY, dimZ, dataType;
  float sx, sy, sz;
};

// A folder opens, but nothing can be read from it: it is not found either (not a
// short file).
TEST_F(CTDeath, MissingFileOrFolder) {
  for (const std::string& path : {dir.file("missing.ct"), dir.path().string()}) {
    const char* p = path.c_str();
    // A regular expression for the child's error output. The anchors allow nothing before or after
    // this single line.
    const std::string message = "^File " + path + " not found\n$";
    auto exits = ::testing::ExitedWithCode(1);
    EXPECT_EXIT(readCTImage8(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImage16(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImage32(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImageFloat(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImageDouble(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImageHeader(p, &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz), exits,
                message);
  }
}

TEST_F(CTDeath, FileShorterThanItsHeader) {
  const std::string path = dir.file("short.ct");
  const char* p = path.c_str();
  const std::string message = "^File " + path + " is too short\n$";
  auto exits = ::testing::ExitedWithCode(1);
  // An empty file, and one that is a single byte short of the 8-byte header.
  for (std::size_t length : {0, 7}) {
    writeBytes(path, Bytes(length, 0xFF));
    EXPECT_EXIT(readCTImage8(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImage16(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImageDouble(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
    EXPECT_EXIT(readCTImageHeader(p, &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz), exits,
                message);
  }
}

TEST_F(CTDeath, WrongDataTypeExitsWithMinusOne) {
  const std::string path = dir.file("v.ct");
  const unsigned char voxel = 1;
  ASSERT_EQ(1, writeCTImage8(path.c_str(), &voxel, 1, 1, 1, 1.0f, 1.0f, 1.0f));
  const char* p = path.c_str();
  // The process exits with -1, but only the low 8 bits of an exit status reach the parent, which
  // sees 255.
  auto exits = ::testing::ExitedWithCode(255);
  const char* message = "^Unknown/wrong data type\n$";
  EXPECT_EXIT(readCTImage16(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
  EXPECT_EXIT(readCTImage32(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
  EXPECT_EXIT(readCTImageFloat(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
  EXPECT_EXIT(readCTImageDouble(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
  // The 8-bit reader needs a file of another type, so the path is overwritten with a 16-bit
  // volume.
  std::vector<unsigned short> wide(1, 1);
  ASSERT_EQ(1, writeCTImage16(p, wide.data(), 1, 1, 1, 1.0f, 1.0f, 1.0f));
  EXPECT_EXIT(readCTImage8(p, &dimX, &dimY, &dimZ, &sx, &sy, &sz), exits, message);
}

TEST_F(CTDeath, DimensionsTheHeaderCannotHoldLeaveTheFileUntouched) {
  const std::string path = dir.file("kept.ct");
  const Bytes kept = {1, 2, 3};
  const char* p = path.c_str();
  const std::vector<double> voxels(4, 0.0);
  auto exits = ::testing::ExitedWithCode(1);
  const char* message = "^Invalid dimensions\n$";
  struct Dims {
    int x, y, z;
  };
  // Each dimension is wrong once. 65536 is the first value that no longer fits a 16-bit header
  // field, whose maximum is 65535.
  for (Dims d : {Dims{-1, 1, 1}, Dims{1, 65536, 1}, Dims{1, 1, INT_MIN}}) {
    writeBytes(path, kept);
    // The voxel pointer is null although voxels are promised, so the dimensions must be rejected
    // before any voxel is read.
    EXPECT_EXIT(writeCTImage8(p, nullptr, d.x, d.y, d.z, 1, 1, 1), exits, message);
    EXPECT_EXIT(writeCTImage16(p, nullptr, d.x, d.y, d.z, 1, 1, 1), exits, message);
    EXPECT_EXIT(writeCTImage32(p, nullptr, d.x, d.y, d.z, 1, 1, 1), exits, message);
    EXPECT_EXIT(writeCTImageFloat(p, nullptr, d.x, d.y, d.z, 1, 1, 1), exits, message);
    EXPECT_EXIT(writeCTImageDouble(p, voxels.data(), d.x, d.y, d.z, 1, 1, 1), exits, message);
    EXPECT_EXIT(writeCTImage8Header(p, nullptr, d.x, d.y, d.z), exits, message);
    EXPECT_EXIT(writeCTImage16Header(p, nullptr, d.x, d.y, d.z), exits, message);
    EXPECT_EXIT(writeCTImage32Header(p, nullptr, d.x, d.y, d.z), exits, message);
    EXPECT_EXIT(writeCTImageFloatHeader(p, nullptr, d.x, d.y, d.z), exits, message);
    EXPECT_EXIT(writeCTImageDoubleHeader(p, nullptr, d.x, d.y, d.z), exits, message);
    // Opening the file for writing would already have emptied it, so the check has to come before
    // the open. A child works on the same file on disk, so damage would be visible here.
    EXPECT_EQ(kept, readBytes(path));
  }
}

TEST_F(CTDeath, CannotCreateTheFile) {
  // The parent folders do not exist, so the file cannot be created whatever the dimensions are.
  const std::string path = dir.file("no/such/folder.ct");
  const char* p = path.c_str();
  const unsigned char voxel = 0;
  auto exits = ::testing::ExitedWithCode(1);
  const std::string message = "^Cannot open " + path + "\n$";
  EXPECT_EXIT(writeCTImage8(p, &voxel, 1, 1, 1, 1, 1, 1), exits, message);
  // A width of 0 allows the null voxel pointer, and the writer must still try to create the file.
  EXPECT_EXIT(writeCTImage16(p, nullptr, 0, 1, 1, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImage32(p, nullptr, 0, 1, 1, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImageFloat(p, nullptr, 0, 1, 1, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImageDouble(p, nullptr, 0, 1, 1, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImage8Header(p, nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImage16Header(p, nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImage32Header(p, nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImageFloatHeader(p, nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImageDoubleHeader(p, nullptr, 1, 1, 1), exits, message);
}

TEST_F(CTDeath, SliceArguments) {
  const std::string path = dir.file("v.ct");
  const unsigned char voxels[4] = {};
  ASSERT_EQ(1, writeCTImage8(path.c_str(), voxels, 2, 2, 1, 1, 1, 1));
  FILE* file = std::fopen(path.c_str(), "rb");
  auto exits = ::testing::ExitedWithCode(1);
  const char* slice = "^Incorrect slice number\n$";
  const char* dims = "^Invalid dimensions\n$";
  // The slice number is checked before the dimensions.
  EXPECT_EXIT(readCTImage8ByNumber(file, -1, -1, 2), exits, slice);
  EXPECT_EXIT(readCTImage16ByNumber(file, -1, 2, 2), exits, slice);
  EXPECT_EXIT(readCTImage32ByNumber(file, INT_MIN, 2, 2), exits, slice);
  EXPECT_EXIT(readCTImageFloatByNumber(file, -1, 2, 2), exits, slice);
  EXPECT_EXIT(readCTImageDoubleByNumber(file, -1, 2, 2), exits, slice);
  EXPECT_EXIT(readCTImage8ByNumber(file, 0, 2, -2), exits, dims);
  EXPECT_EXIT(readCTImage16Sequentially(file, -2, 2), exits, dims);
  EXPECT_EXIT(readCTImageDoubleSequentially(file, 2, -2), exits, dims);
  // The stream is open for reading only, so the expected message shows that the dimensions are
  // checked before anything is written.
  EXPECT_EXIT(writeCTImage8Sequentially(file, voxels, -1, 2), exits, dims);
  EXPECT_EXIT(writeCTImage16Sequentially(file, nullptr, 2, -1), exits, dims);
  EXPECT_EXIT(writeCTImageFloatSequentially(file, nullptr, -1, -1), exits, dims);
  // A slice whose byte count does not fit in memory's address range.
  const char* memory = "^Memory allocation failed\n$";
  // INT_MAX² voxels of 8 bytes come to about 2^65, more than a 64-bit size can hold, so the
  // product must be checked and not left to wrap round to a smaller request.
  EXPECT_EXIT(readCTImageDoubleSequentially(file, INT_MAX, INT_MAX), exits, memory);
  EXPECT_EXIT(readCTImageDoubleByNumber(file, 0, INT_MAX, INT_MAX), exits, memory);
  EXPECT_EXIT(writeCTImageDoubleSequentially(file, nullptr, INT_MAX, INT_MAX), exits, memory);
  std::fclose(file);
}

// A pipe cannot seek: the ByNumber readers cannot place the slice, and the header
// reader cannot reach the trailer of a FIFO.
TEST_F(CTDeath, StreamsThatCannotSeek) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  // A well-formed 8-bit volume of 2 × 2 × 1, padded with zeros, so a failure comes from the stream
  // and not from its contents.
  const unsigned char bytes[16] = {0, 1, 0, 2, 0, 2, 0xFF, 0xFF, 1, 2, 3, 4};
  ASSERT_EQ(16, write(ends[1], bytes, 16));
  FILE* in = fdopen(ends[0], "rb");
  auto exits = ::testing::ExitedWithCode(1);
  // A pipe has no path, so the message carries the name Linux gives it, such as pipe:[12345]. The
  // number differs from run to run and is matched as digits.
  const char* pipeMessage = "^Cannot measure the size of pipe:\\[[0-9]+\\]\n$";
  EXPECT_EXIT(readCTImage8ByNumber(in, 0, 2, 2), exits, pipeMessage);
  EXPECT_EXIT(readCTImage16ByNumber(in, 1, 2, 2), exits, pipeMessage);
  EXPECT_EXIT(readCTImageDoubleByNumber(in, 0, 1, 1), exits, pipeMessage);
  // Closing the stream also closes ends[0], which leaves only the write end to close by hand.
  std::fclose(in);
  close(ends[1]);

  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // so that opening does not block
  ASSERT_GE(writer, 0);
  // The bytes wait in the FIFO while the writer keeps it open. Reading consumes them, so they
  // serve a single header read.
  ASSERT_EQ(16, write(writer, bytes, 16));
  EXPECT_EXIT(readCTImageHeader(fifo.c_str(), &dimX, &dimY, &dimZ, &dataType, &sx, &sy, &sz), exits,
              "^Cannot measure the size of " + fifo + "\n$");
  close(writer);
}

// The header writers flush the header: a file that cannot take it is reported at once.
TEST_F(CTDeath, HeaderThatCannotBeWritten) {
  auto exits = ::testing::ExitedWithCode(1);
  // The wording is the same as for a file that cannot be created, although opening /dev/full
  // succeeds and only the flush fails.
  const char* message = "^Cannot open /dev/full\n$";
  EXPECT_EXIT(writeCTImage8Header("/dev/full", nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImage16Header("/dev/full", nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImage32Header("/dev/full", nullptr, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeCTImageFloatHeader("/dev/full", nullptr, 1, 1, 1), exits, message);
  // Even a volume without voxels has 8 header bytes to write, so it fails in the same way.
  EXPECT_EXIT(writeCTImageDoubleHeader("/dev/full", nullptr, 0, 0, 0), exits, message);
}

}  // namespace
