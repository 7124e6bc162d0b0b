/*
 * Exercises the raw volume readers and writers on real files: byte order, slice access, short
 * input, empty and very large volumes, and the errors that end the process. Most tests write a
 * file in a temporary folder, read it back through the function under test and compare voxels or
 * bytes, then release the returned buffer with free. The RawDeath tests run the failing call in a
 * child process and match its exit code and its message on stderr. The last test relies on a
 * replaced global operator new that can be made to fail, which serves the whole test program.
 */
#include <velk/RAWImage.h>
#include <velk/read.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk_test::readBytes;
using velk_test::TempDir;
using velk_test::writeBytes;
using Bytes = std::vector<unsigned char>;

// Leaves a freed block of `bytes` bytes full of 0xAA, so that a reader which then
// allocates the same size and leaves voxels unfilled shows stale bytes.
void dirtyHeap(std::size_t bytes) {
  void* block = std::malloc(bytes);
  std::memset(block, 0xAA, bytes);
  std::free(block);
}

// Slice z of 16-bit test volumes: voxel i of slice z holds 0x100·z + i.
std::vector<unsigned short> slice16(int z, int count) {
  std::vector<unsigned short> voxels(count);
  // Voxel 2 of slice 3 is 0x302, so a slice read from the wrong place differs in its high byte.
  // For slices of more than 256 voxels the sum runs into the next slice's values and wraps at 16
  // bits.
  for (int i = 0; i < count; ++i) voxels[i] = static_cast<unsigned short>(0x100 * z + i);
  return voxels;
}

std::vector<unsigned short> volume16(int sliceCount, int sliceVoxels) {
  std::vector<unsigned short> all;
  for (int z = 0; z < sliceCount; ++z) {
    std::vector<unsigned short> s = slice16(z, sliceVoxels);
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

class RawFiles : public ::testing::Test {
 protected:
  std::string path(const char* name = "v.raw") const { return dir.file(name); }
  TempDir dir;
};

// The value 0x1234 as written by each 16-bit writer for each byteOrder.
TEST_F(RawFiles, ByteOrderOfTheWriters) {
  // The host order is given as low byte first, so the table holds on a little-endian machine.
  const Bytes host = {0x34, 0x12}, reversed = {0x12, 0x34};
  using Writer = std::function<int(const char*, const unsigned short*, int)>;
  // Adapts a writer that takes an open FILE to the path-based signature of the table, so that one
  // loop can drive both kinds.
  auto bySlice = [](auto write) {
    return [write](const char* p, const unsigned short* data, int byteOrder) {
      FILE* file = std::fopen(p, "wb");
      int result = write(file, data, byteOrder);
      // Closing flushes the stdio buffer; without it the bytes might not yet be in the file when
      // the test reads it back.
      std::fclose(file);
      return result;
    };
  };
  struct Case {
    const char* name;
    Writer write;
    int byteOrder;
    Bytes expected;
  };
  Writer whole = [](const char* p, const unsigned short* d, int bo) {
    return writeRawImage16BO(p, d, 1, 1, 1, bo);
  };
  Writer unsignedSlice = bySlice([](FILE* f, const unsigned short* d, int bo) {
    return writeRawImage16SequentiallyBO(f, d, 1, 1, bo);
  });
  Writer signedSlice = bySlice([](FILE* f, const unsigned short* d, int bo) {
    return writeRawImageS16SequentiallyBO(f, reinterpret_cast<const short*>(d), 1, 1, bo);
  });
  // The two kinds of writer disagree on byteOrder 0: the whole-volume writer keeps host order
  // there and reverses only for negative values, while the slice writers reverse for 0 and below.
  const Case cases[] = {
      {"writeRawImage16BO", whole, -2, reversed},
      {"writeRawImage16BO", whole, -1, reversed},
      {"writeRawImage16BO", whole, 0, host},
      {"writeRawImage16BO", whole, 1, host},
      {"writeRawImage16SequentiallyBO", unsignedSlice, -1, reversed},
      {"writeRawImage16SequentiallyBO", unsignedSlice, 0, reversed},
      {"writeRawImage16SequentiallyBO", unsignedSlice, 1, host},
      {"writeRawImage16SequentiallyBO", unsignedSlice, 2, host},
      {"writeRawImageS16SequentiallyBO", signedSlice, -1, reversed},
      {"writeRawImageS16SequentiallyBO", signedSlice, 0, reversed},
      {"writeRawImageS16SequentiallyBO", signedSlice, 1, host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " byteOrder " + std::to_string(c.byteOrder));
    const unsigned short value = 0x1234;
    EXPECT_EQ(1, c.write(path().c_str(), &value, c.byteOrder));
    EXPECT_EQ(c.expected, readBytes(path()));
    // Reversal must happen in a separate buffer, since the caller's voxels are const.
    EXPECT_EQ(0x1234, value);
  }
}

// A reversed volume larger than the bounded exchange buffer, written whole and by
// slices: the file holds every voxel reversed and the caller's buffer is unchanged.
TEST_F(RawFiles, ReversedWritesOfManyVoxels) {
  const int dimX = 1024, dimY = 700, dimZ = 2;  // 1.4 Mi voxels
  const std::vector<unsigned short> voxels = volume16(dimZ, dimX * dimY);
  const std::vector<unsigned short> before = voxels;
  ASSERT_EQ(1, writeRawImage16BO(path().c_str(), voxels.data(), dimX, dimY, dimZ, -1));
  EXPECT_EQ(before, voxels);
  const Bytes whole = readBytes(path());
  ASSERT_EQ(voxels.size() * 2, whole.size());
  // The stride is 4096 + 3, so each sample lies three voxels further into its block of 4096. That
  // gives 350 samples over 1433600 voxels, at varying distances from the power-of-two boundaries
  // where chunks are likely to meet.
  for (std::size_t i = 0; i < voxels.size(); i += 4099) {
    EXPECT_EQ(voxels[i] >> 8, whole[2 * i]);
    EXPECT_EQ(voxels[i] & 0xFF, whole[2 * i + 1]);
  }
  FILE* file = std::fopen(path("sliced.raw").c_str(), "wb");
  // The slice writer gets byteOrder 0, which reverses just as -1 does for the whole volume, so
  // both files must be identical byte for byte.
  for (int z = 0; z < dimZ; ++z)
    EXPECT_EQ(1,
              writeRawImage16SequentiallyBO(file, voxels.data() + z * dimX * dimY, dimX, dimY, 0));
  std::fclose(file);
  EXPECT_EQ(whole, readBytes(path("sliced.raw")));
  EXPECT_EQ(before, voxels);

  int measured = 0;
  // Reading with -2 undoes the reversal. The comparison below covers the full volume, unlike the
  // sampled check of the file bytes above.
  unsigned short* read = readRawImage16(path().c_str(), dimX, dimY, -2, &measured);
  ASSERT_EQ(dimZ, measured);
  EXPECT_EQ(voxels, std::vector<unsigned short>(read, read + voxels.size()));
  std::free(read);
}

// A 10-byte file 12 34 00 01 .. read as 2 × 2 slices with each voxelBytes: only -2
// reverses, and |voxelBytes| measures the slice count.
TEST_F(RawFiles, VoxelBytesSelectsOrderAndMeasure) {
  writeBytes(path(), {0x12, 0x34, 0, 1, 0, 2, 0, 3, 0, 4});
  struct Case {
    int voxelBytes;
    int dimZ;
    unsigned short first;
  };
  // A slice has 4 voxels, so the 10 bytes give 10 / 8 = 1 slice for 2 and -2, 10 / 4 = 2 for -1
  // and 10 / 16 = 0 for -4. The bytes 12 34 read as 0x3412 in host order and as 0x1234 reversed.
  const Case cases[] = {{2, 1, 0x3412}, {-2, 1, 0x1234}, {-1, 2, 0x3412}, {-4, 0, 0x3412}};
  for (const Case& c : cases) {
    SCOPED_TRACE("voxelBytes " + std::to_string(c.voxelBytes));
    // The start value is one that no measurement can give, so the 0 expected for -4 proves that
    // the function stored it.
    int dimZ = -7;
    FILE* file = openRawImage(path().c_str(), 2, 2, c.voxelBytes, &dimZ);
    EXPECT_EQ(c.dimZ, dimZ);
    // Measuring the file must leave the position at its start, or the sequential read below would
    // not begin with the first slice.
    EXPECT_EQ(0, std::ftell(file));
    // voxelBytes does not change how much is read here: even with -4 the slice is made of 16-bit
    // voxels, though the measured count was 0.
    unsigned short* slice = readRawImage16Sequentially(file, 2, 2, c.voxelBytes);
    EXPECT_EQ(c.first, slice[0]);
    std::free(slice);
    std::fclose(file);

    unsigned short* whole = readRawImage16(path().c_str(), 2, 2, c.voxelBytes, &dimZ);
    EXPECT_EQ(c.dimZ, dimZ);
    EXPECT_NE(nullptr, whole);
    // With no slices the buffer is valid but holds no voxel to compare.
    if (dimZ > 0) {
      EXPECT_EQ(c.first, whole[0]);
    }
    std::free(whole);
  }
}

TEST_F(RawFiles, SlicesByNumberThenSequentially) {
  const int dimX = 3, dimY = 2, n = dimX * dimY;
  const std::vector<unsigned short> voxels = volume16(6, n);
  ASSERT_EQ(1, writeRawImage16(path().c_str(), voxels.data(), dimX, dimY, 6));
  ASSERT_EQ(1, writeRawImage16BO(path("rev.raw").c_str(), voxels.data(), dimX, dimY, 6, -1));
  // The two files hold the same voxels in opposite byte orders. Each is read with the matching
  // sign of voxelBytes, so the same expected slices serve for both.
  for (auto [name, voxelBytes] : {std::pair{"v.raw", 2}, std::pair{"rev.raw", -2}}) {
    SCOPED_TRACE(name);
    int dimZ;
    FILE* file = openRawImage(path(name).c_str(), dimX, dimY, voxelBytes, &dimZ);
    EXPECT_EQ(6, dimZ);
    // Starting at 3 reads slices 3, 4 and 5 up to the end of the file; starting at 0 then has to
    // seek back and reads 0, 1 and 2. Each read by number must leave the position just after its
    // slice for the sequential calls that follow.
    for (int first : {3, 0}) {
      unsigned short* slice = readRawImage16ByNumber(file, first, dimX, dimY, voxelBytes);
      unsigned short* next = readRawImage16Sequentially(file, dimX, dimY, voxelBytes);
      // The largest voxel is 0x505, so the values are the same as short and as unsigned short and
      // can be compared after conversion.
      short* signedNext = readRawImageS16Sequentially(file, dimX, dimY, voxelBytes);
      EXPECT_EQ(slice16(first, n), std::vector<unsigned short>(slice, slice + n));
      EXPECT_EQ(slice16(first + 1, n), std::vector<unsigned short>(next, next + n));
      EXPECT_EQ(slice16(first + 2, n), std::vector<unsigned short>(signedNext, signedNext + n));
      std::free(slice);
      std::free(next);
      std::free(signedNext);
    }
    std::fclose(file);
  }

  // 8-bit: slice 3 then the next is slice 4.
  Bytes bytes(6 * n);
  // The bytes count 0 to 35, so slice 3 starts with 18 and slice 4 with 24.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(1, writeRawImage8(path("v8.raw").c_str(), bytes.data(), dimX, dimY, 6));
  int dimZ;
  FILE* file = openRawImage(path("v8.raw").c_str(), dimX, dimY, 1, &dimZ);
  EXPECT_EQ(6, dimZ);
  unsigned char* slice = readRawImage8ByNumber(file, 3, dimX, dimY);
  unsigned char* next = readRawImage8Sequentially(file, dimX, dimY);
  EXPECT_EQ(Bytes(bytes.begin() + 3 * n, bytes.begin() + 4 * n), Bytes(slice, slice + n));
  EXPECT_EQ(Bytes(bytes.begin() + 4 * n, bytes.begin() + 5 * n), Bytes(next, next + n));
  std::free(slice);
  std::free(next);
  std::fclose(file);
}

TEST_F(RawFiles, ShortReadsGiveZerosAndTheSequentialWarning) {
  // Three voxels and one byte of a fourth, read as a 2 × 3 slice.
  writeBytes(path(), {1, 0, 2, 0, 3, 0, 4});
  // The fourth voxel has only its first byte in the file. It must come out as 0 and not as 4.
  const std::vector<unsigned short> expected = {1, 2, 3, 0, 0, 0};
  for (int voxelBytes : {2, -2}) {
    FILE* file = std::fopen(path().c_str(), "rb");
    // 13 is 2·3 voxels of two bytes plus one spare byte, so the reader's allocation may well reuse
    // the dirtied block.
    dirtyHeap(13);
    ::testing::internal::CaptureStderr();
    unsigned short* slice = readRawImage16Sequentially(file, 2, 3, voxelBytes);
    // The warning counts whole voxels: 7 bytes hold 3 of the 6, and the odd byte is left out.
    EXPECT_EQ("Warning: Red 3 bytes out of 6\n", ::testing::internal::GetCapturedStderr());
    std::vector<unsigned short> got(slice, slice + 6);
    // A reversed read turns 1 into 0x0100. Swapping back here lets one expected table serve both
    // orders.
    if (voxelBytes == -2)
      for (unsigned short& v : got) v = static_cast<unsigned short>((v << 8) | (v >> 8));
    EXPECT_EQ(expected, got);
    std::free(slice);

    // The read before used up the file, so this one starts at its end and must report 0 and return
    // zeros.
    dirtyHeap(13);
    ::testing::internal::CaptureStderr();
    short* none = readRawImageS16Sequentially(file, 2, 3, voxelBytes);
    EXPECT_EQ("Warning: Red 0 bytes out of 6\n", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<short>(6, 0), std::vector<short>(none, none + 6));
    std::free(none);

    // Past the end, and too far for any file: zeros, no message.
    for (int past : {5, INT_MAX}) {
      dirtyHeap(13);
      ::testing::internal::CaptureStderr();
      // The reader by number stays silent when its slice is missing, where the sequential reader
      // prints a warning. The empty capture fixes that difference.
      unsigned short* far = readRawImage16ByNumber(file, past, 2, 3, voxelBytes);
      EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
      EXPECT_EQ(std::vector<unsigned short>(6, 0), std::vector<unsigned short>(far, far + 6));
      std::free(far);
    }
    std::fclose(file);
  }

  dirtyHeap(24);
  unsigned char* bytes = readRawImage8(path().c_str(), 2, 3, 4);
  // With 8-bit voxels the seventh byte is a voxel of its own, so the 4 is kept here.
  EXPECT_EQ(Bytes({1, 0, 2, 0, 3, 0, 4, 0, 0, 0}), Bytes(bytes, bytes + 10));
  EXPECT_EQ(Bytes(24 - 10, 0), Bytes(bytes + 10, bytes + 24));
  std::free(bytes);
  FILE* file = std::fopen(path().c_str(), "rb");
  // Slice 1 starts at byte 6 and finds the single byte 4; slice 2 starts at byte 12, past the end.
  for (int slice : {1, 2}) {
    dirtyHeap(6);
    unsigned char* s = readRawImage8ByNumber(file, slice, 2, 3);
    EXPECT_EQ(slice == 1 ? Bytes({4, 0, 0, 0, 0, 0}) : Bytes(6, 0), Bytes(s, s + 6));
    std::free(s);
  }
  unsigned char* s = readRawImage8Sequentially(file, 2, 3);
  EXPECT_EQ(Bytes(6, 0), Bytes(s, s + 6));
  std::free(s);
  std::fclose(file);
}

TEST_F(RawFiles, RoundTripsAndImageReaders) {
  const std::vector<unsigned short> voxels = volume16(4, 6);
  ASSERT_EQ(1, writeRawImage16(path().c_str(), voxels.data(), 3, 2, 4));
  int dimZ = 0;
  unsigned short* read = readRawImage16(path().c_str(), 3, 2, 2, &dimZ);
  EXPECT_EQ(4, dimZ);
  EXPECT_EQ(voxels, std::vector<unsigned short>(read, read + 24));
  // 24 voxels take 48 bytes, so index 48 is one byte past the voxels. The reader must allocate
  // that byte and set it to zero.
  EXPECT_EQ(0, reinterpret_cast<unsigned char*>(read)[48]);  // the spare byte
  std::free(read);

  velk::ImageC<unsigned short> image16;
  // This overload takes no slice count and measures it: 48 bytes / (3·2·2) = 4. The 8-bit overload
  // further down is told its count instead.
  velk::readRAW(path().c_str(), image16, 3, 2, 0.5f, 0.5f, 1.5f);
  EXPECT_EQ(3, image16.dim()[0]);
  EXPECT_EQ(2, image16.dim()[1]);
  EXPECT_EQ(4, image16.dim()[2]);
  EXPECT_EQ(1.5f, image16.voxelSize()[2]);
  EXPECT_EQ(voxels, std::vector<unsigned short>(image16.data(), image16.data() + 24));

  // Shorter than one slice: no slices, a valid empty buffer.
  writeBytes(path("tiny.raw"), {1, 2, 3});
  read = readRawImage16(path("tiny.raw").c_str(), 2, 2, 2, &dimZ);
  EXPECT_EQ(0, dimZ);
  EXPECT_NE(nullptr, read);
  std::free(read);
  // The image still holds the volume read before, so its dimensions must be replaced even though
  // the new file has no complete slice.
  velk::readRAW(path("tiny.raw").c_str(), image16, 2, 2, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(0, image16.dim()[2]);

  Bytes bytes(30);
  // The values run from 0 to 203, so they fit in a byte and no two are equal; a shifted voxel
  // would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(7 * i);
  ASSERT_EQ(1, writeRawImage8(path("v8.raw").c_str(), bytes.data(), 5, 3, 2));
  EXPECT_EQ(bytes, readBytes(path("v8.raw")));
  unsigned char* read8 = readRawImage8(path("v8.raw").c_str(), 5, 3, 2);
  EXPECT_EQ(bytes, Bytes(read8, read8 + 30));
  std::free(read8);
  velk::ImageC<unsigned char> image8;
  velk::readRAW(path("v8.raw").c_str(), image8, 5, 3, 2, 1.0f, 2.0f, 3.0f);
  EXPECT_EQ(2, image8.dim()[2]);
  EXPECT_EQ(2.0f, image8.voxelSize()[1]);
  EXPECT_EQ(bytes, Bytes(image8.data(), image8.data() + 30));
}

TEST_F(RawFiles, EmptyVolumesAndSlicesAreComplete) {
  // Null data is accepted when a dimension is 0, because there is nothing to read from it. The
  // file is still created and stays empty.
  EXPECT_EQ(1, writeRawImage16(path().c_str(), nullptr, 0, 5, 5));
  EXPECT_EQ(1, writeRawImage16BO(path().c_str(), nullptr, 5, 0, 5, -1));
  EXPECT_EQ(1, writeRawImage8(path().c_str(), nullptr, 5, 5, 0));
  EXPECT_EQ(0u, readBytes(path()).size());
  FILE* file = std::fopen(path().c_str(), "w+b");
  EXPECT_EQ(1, writeRawImage16Sequentially(file, nullptr, 0, 3));
  EXPECT_EQ(1, writeRawImage16SequentiallyBO(file, nullptr, 3, 0, -1));
  EXPECT_EQ(1, writeRawImageS16SequentiallyBO(file, nullptr, 0, 0, 1));
  EXPECT_EQ(1, writeRawImage8Sequentially(file, nullptr, 0, 3));
  ::testing::internal::CaptureStderr();
  // The list makes the five read calls before the loop body runs. An empty slice must still give a
  // non-null buffer that the caller frees, and 0 voxels out of 0 is no short read, so no warning
  // appears.
  for (void* buffer : {static_cast<void*>(readRawImage16ByNumber(file, 4, 0, 3, 2)),
                       static_cast<void*>(readRawImage16Sequentially(file, 3, 0, -2)),
                       static_cast<void*>(readRawImage8ByNumber(file, 0, 0, 0)),
                       static_cast<void*>(readRawImage8Sequentially(file, 3, 0)),
                       static_cast<void*>(readRawImage8(path().c_str(), 0, 0, 0))}) {
    EXPECT_NE(nullptr, buffer);
    std::free(buffer);
  }
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  std::fclose(file);
}

// More than 4 MiB: huge-page buffers and page advice, the chunked exchange of
// reversed voxels, and an 8-bit volume cut inside the second chunk of the read.
TEST_F(RawFiles, LargeVolumes) {
  const int edge = velk_test::kLargeEdge, depth16 = velk_test::largeDimZ(2);
  const std::vector<unsigned short> voxels =
      velk_test::ramp<unsigned short>(std::size_t(edge) * edge * depth16);
  for (int voxelBytes : {2, -2}) {
    SCOPED_TRACE("voxelBytes " + std::to_string(voxelBytes));
    // Byte order -1 when writing pairs with voxelBytes -2 when reading, and 1 pairs with 2. Mixing
    // them would return swapped voxels.
    ASSERT_EQ(1, writeRawImage16BO(path().c_str(), voxels.data(), edge, edge, depth16,
                                   voxelBytes < 0 ? -1 : 1));
    int dimZ = 0;
    unsigned short* read = readRawImage16(path().c_str(), edge, edge, voxelBytes, &dimZ);
    EXPECT_EQ(depth16, dimZ);
    EXPECT_TRUE(voxels == std::vector<unsigned short>(read, read + voxels.size()));
    std::free(read);
  }

  const int depth8 = velk_test::largeDimZ(1);
  const Bytes bytes = velk_test::ramp<unsigned char>(std::size_t(edge) * edge * depth8);
  ASSERT_EQ(1, writeRawImage8(path().c_str(), bytes.data(), edge, edge, depth8));
  for (std::size_t cut : velk_test::largeCuts(1)) {
    writeBytes(path(), Bytes(bytes.begin(), bytes.begin() + cut));
    // Fills a freed block of the volume's size, so that the part of the buffer beyond the cut
    // shows 0xAA if the reader fails to zero it.
    dirtyHeap(bytes.size());
    unsigned char* read = readRawImage8(path().c_str(), edge, edge, depth8);
    Bytes expected(bytes.begin(), bytes.begin() + cut);
    // Beyond the cut the volume must read as zeros up to its full size.
    expected.resize(bytes.size(), 0);
    EXPECT_TRUE(expected == Bytes(read, read + bytes.size()));
    std::free(read);
  }
}

TEST_F(RawFiles, FailedWritesReturnZero) {
  // 65536 voxels fill a 256 × 256 slice of 16-bit data, or 131072 bytes, which is the 256 × 512
  // slice of the 8-bit call at the end.
  const std::vector<unsigned short> voxels(1 << 16, 7);
  // /dev/full opens normally but fails each write as if the disk were full. These 8 bytes are few
  // enough to wait in a stdio buffer until it is flushed, so a result taken from fwrite alone
  // could report success.
  EXPECT_EQ(0, writeRawImage16("/dev/full", voxels.data(), 2, 2, 1));
  EXPECT_EQ(0, writeRawImage16BO("/dev/full", voxels.data(), 256, 256, 1, -1));
  EXPECT_EQ(0, writeRawImage8("/dev/full", reinterpret_cast<const unsigned char*>(voxels.data()), 2,
                              2, 1));
  FILE* file = std::fopen("/dev/full", "wb");
  const short* data = reinterpret_cast<const short*>(voxels.data());
  EXPECT_EQ(0, writeRawImage16Sequentially(file, voxels.data(), 256, 256));
  EXPECT_EQ(0, writeRawImage16SequentiallyBO(file, voxels.data(), 256, 256, 1));
  EXPECT_EQ(0, writeRawImage16SequentiallyBO(file, voxels.data(), 256, 256, 0));
  EXPECT_EQ(0, writeRawImageS16SequentiallyBO(file, data, 256, 256, -1));
  EXPECT_EQ(
      0, writeRawImage8Sequentially(file, reinterpret_cast<const unsigned char*>(data), 256, 512));
  std::fclose(file);
}

// A sparse 16-bit file of 5 GiB in slices of 1024 × 1024 voxels: its slice count
// and slices whose offsets pass 2 GiB and 4 GiB.
TEST_F(RawFiles, OffsetsBeyondFourGiB) {
  // 1024·1024 voxels of two bytes are 2 MiB, so 2560 slices make 5 GiB.
  const off_t sliceBytes = off_t{2} << 20;
  const int slices = 2560;
  int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file with ftruncate writes no data, and the gaps read as zeros. The 3 extra
  // bytes must not count as another slice.
  ASSERT_EQ(0, ftruncate(fd, sliceBytes * slices + 3));
  const unsigned char marker[2] = {0x12, 0x34};
  // Slice 1025 starts at 2050 MiB and slice 2559 at 5118 MiB, so an offset kept in a signed or
  // unsigned 32-bit number would land elsewhere.
  const int marked[] = {1025, slices - 1};  // past 2 GiB, past 4 GiB
  for (int s : marked) ASSERT_EQ(2, pwrite(fd, marker, 2, s * sliceBytes));
  close(fd);

  int dimZ = 0;
  FILE* file = openRawImage(path().c_str(), 1024, 1024, -2, &dimZ);
  EXPECT_EQ(slices, dimZ);
  for (int s : marked) {
    unsigned short* slice = readRawImage16ByNumber(file, s, 1024, 1024, -2);
    // The marker 12 34 read in reversed order gives 0x1234; the next voxel lies in a gap and is 0.
    EXPECT_EQ(0x1234, slice[0]);
    EXPECT_EQ(0, slice[1]);
    std::free(slice);
  }
  // Rows of 8-bit voxels: row 2·1024·(slices − 1) begins the last 16-bit slice.
  unsigned char* row = readRawImage8ByNumber(file, 2048 * (slices - 1), 1024, 1);
  // Row 2048·2559 of 1024 bytes also starts at 5118 MiB. The 8-bit reader returns the marker bytes
  // in file order.
  EXPECT_EQ(0x12, row[0]);
  EXPECT_EQ(0x34, row[1]);
  std::free(row);
  std::fclose(file);
  // 65536·65536 is 2^32, which a 32-bit product would turn into 0. In 64 bits the count is 1.
  file = openRawImage(path().c_str(), 65536, 65536, 1, &dimZ);
  EXPECT_EQ(1, dimZ);  // 5 GiB + 3 bytes of 4 GiB slices
  std::fclose(file);
}

// ---- Fatal conditions ----------------------------------------------------------

class RawDeath : public RawFiles {
 protected:
  // These serve as output arguments for calls that are expected to exit. EXPECT_EXIT runs each
  // call in a child process, so the objects in the test process stay unchanged.
  int dimZ = 0;
  velk::ImageC<unsigned char> image8;
  velk::ImageC<unsigned short> image16;
};

// A folder opens, but nothing can be read from it: it is not found either (not a
// volume of zeros, not a measure that fails).
TEST_F(RawDeath, MissingFileOrFolder) {
  for (const std::string& missing : {path("missing.raw"), dir.path().string()}) {
    const char* p = missing.c_str();
    auto exits = ::testing::ExitedWithCode(1);
    // The anchors require this message to be the only output on stderr. The path becomes part of a
    // regular expression, where its dots match any character.
    const std::string message = "^File " + missing + " not found\n$";
    EXPECT_EXIT(openRawImage(p, 2, 2, 2, &dimZ), exits, message);
    EXPECT_EXIT(readRawImage16(p, 2, 2, -2, &dimZ), exits, message);
    EXPECT_EXIT(readRawImage8(p, 2, 2, 2), exits, message);
    EXPECT_EXIT(velk::readRAW(p, image8, 2, 2, 2, 1, 1, 1), exits, message);
    EXPECT_EXIT(velk::readRAW(p, image16, 2, 2, 1, 1, 1), exits, message);
  }
}

TEST_F(RawDeath, CannotCreateTheFile) {
  // The parent folders do not exist, so opening the file for writing cannot create it.
  const std::string bad = path("no/such/folder.raw");
  const char* p = bad.c_str();
  const unsigned short voxel = 0;
  auto exits = ::testing::ExitedWithCode(1);
  const std::string message = "^Cannot open " + bad + "\n$";
  EXPECT_EXIT(writeRawImage16(p, &voxel, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeRawImage16BO(p, &voxel, 1, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeRawImage16BO(p, &voxel, 1, 1, 1, -1), exits, message);
  // Even an empty volume has to open its file, so the error is the same with null data and a zero
  // dimension.
  EXPECT_EXIT(writeRawImage8(p, nullptr, 0, 1, 1), exits, message);
}

// Unusable dimensions end the process before any file is opened or created: the
// missing file and the existing one are never reached.
TEST_F(RawDeath, InvalidDimensions) {
  const std::string kept = path("kept.raw");
  writeBytes(kept, {1, 2, 3, 4});
  const char* missing = "/nonexistent/velk.raw";
  const char* k = kept.c_str();
  FILE* file = std::fopen(k, "rb");
  auto exits = ::testing::ExitedWithCode(1);
  const char* message = "^Invalid dimensions\n$";
  struct Dims {
    int x, y;
  };
  // One pair has a negative width, the other has the most negative height, whose sign cannot be
  // flipped within an int.
  for (Dims d : {Dims{-1, 2}, Dims{2, INT_MIN}}) {
    EXPECT_EXIT(openRawImage(missing, d.x, d.y, 2, &dimZ), exits, message);
    EXPECT_EXIT(readRawImage16(missing, d.x, d.y, 2, &dimZ), exits, message);
    EXPECT_EXIT(readRawImage16ByNumber(file, 0, d.x, d.y, 2), exits, message);
    EXPECT_EXIT(readRawImage16Sequentially(file, d.x, d.y, 2), exits, message);
    EXPECT_EXIT(readRawImageS16Sequentially(file, d.x, d.y, -2), exits, message);
    EXPECT_EXIT(readRawImage8(missing, d.x, d.y, 1), exits, message);
    EXPECT_EXIT(readRawImage8ByNumber(file, 0, d.x, d.y), exits, message);
    EXPECT_EXIT(readRawImage8Sequentially(file, d.x, d.y), exits, message);
    EXPECT_EXIT(velk::readRAW(missing, image8, d.x, d.y, 1, 1, 1, 1), exits, message);
    EXPECT_EXIT(velk::readRAW(missing, image16, d.x, d.y, 1, 1, 1), exits, message);
    // The writers get the existing file. Opening it before checking the dimensions would cut it to
    // zero length, which the comparison at the end of the test would show.
    EXPECT_EXIT(writeRawImage16(k, nullptr, d.x, d.y, 1), exits, message);
    EXPECT_EXIT(writeRawImage16BO(k, nullptr, d.x, d.y, 1, -1), exits, message);
    EXPECT_EXIT(writeRawImage8(k, nullptr, d.x, d.y, 1), exits, message);
    EXPECT_EXIT(writeRawImage16Sequentially(file, nullptr, d.x, d.y), exits, message);
    EXPECT_EXIT(writeRawImage16SequentiallyBO(file, nullptr, d.x, d.y, 0), exits, message);
    EXPECT_EXIT(writeRawImageS16SequentiallyBO(file, nullptr, d.x, d.y, 1), exits, message);
    EXPECT_EXIT(writeRawImage8Sequentially(file, nullptr, d.x, d.y), exits, message);
  }
  EXPECT_EXIT(readRawImage8(missing, 1, 1, -1), exits, message);
  EXPECT_EXIT(velk::readRAW(missing, image8, 1, 1, -1, 1, 1, 1), exits, message);
  EXPECT_EXIT(writeRawImage16(k, nullptr, 1, 1, -1), exits, message);
  EXPECT_EXIT(writeRawImage16BO(k, nullptr, 1, 1, -1, 1), exits, message);
  EXPECT_EXIT(writeRawImage8(k, nullptr, 1, 1, -1), exits, message);
  // Zeros where the slice count is measured.
  for (int zero = 0; zero < 3; ++zero) {
    // The third value is passed as voxelBytes. The slice count is the file size divided by the
    // product of the three, so a zero in one of them would divide by zero.
    int dims[3] = {2, 2, 2};
    dims[zero] = 0;
    EXPECT_EXIT(openRawImage(missing, dims[0], dims[1], dims[2], &dimZ), exits, message);
    EXPECT_EXIT(readRawImage16(missing, dims[0], dims[1], dims[2], &dimZ), exits, message);
    // The 16-bit readRAW has no voxelBytes parameter; its last three arguments are voxel sizes, so
    // only the first two zeros apply.
    if (zero < 2) {
      EXPECT_EXIT(velk::readRAW(missing, image16, dims[0], dims[1], 1, 1, 1), exits, message);
    }
  }
  std::fclose(file);
  EXPECT_EQ(Bytes({1, 2, 3, 4}), readBytes(kept));
}

TEST_F(RawDeath, SliceNumberIsCheckedFirst) {
  writeBytes(path(), {1, 2, 3, 4});
  FILE* file = std::fopen(path().c_str(), "rb");
  auto exits = ::testing::ExitedWithCode(1);
  const char* message = "^Incorrect slice number\n$";
  EXPECT_EXIT(readRawImage16ByNumber(file, -1, 1, 1, 2), exits, message);
  // The dimensions are invalid too, but the slice number must be reported, which fixes the order
  // of the checks.
  EXPECT_EXIT(readRawImage16ByNumber(file, INT_MIN, -1, -1, -2), exits, message);
  EXPECT_EXIT(readRawImage8ByNumber(file, -1, 1, 1), exits, message);
  // The same order holds against a huge slice: the number is refused before memory for it is
  // requested.
  EXPECT_EXIT(readRawImage8ByNumber(file, -3, INT_MAX, INT_MAX), exits, message);
  std::fclose(file);
}

TEST_F(RawDeath, AllocationFailure) {
  writeBytes(path(), {1, 2, 3, 4});
  FILE* file = std::fopen(path().c_str(), "rb");
  auto exits = ::testing::ExitedWithCode(1);
  const char* message = "^Memory allocation failed\n$";
  // Byte counts that do not fit in size_t fail before any allocation or open.
  EXPECT_EXIT(readRawImage8("/nonexistent/velk.raw", INT_MAX, INT_MAX, INT_MAX), exits, message);
  // INT_MAX·INT_MAX·4 voxels of two bytes come to almost 2^65 bytes. The folder does not exist
  // either, so the memory message shows that the size is computed before the file is opened.
  EXPECT_EXIT(writeRawImage16BO("/nonexistent/velk.raw", nullptr, INT_MAX, INT_MAX, 4, -1), exits,
              message);
#if !defined(__SANITIZE_ADDRESS__)
  // 4 EiB slices: allocations that the system refuses.
  EXPECT_EXIT(readRawImage8Sequentially(file, INT_MAX, INT_MAX), exits, message);
  // Two bytes per voxel make this just under 8 EiB, which still fits in size_t, so it is the
  // allocation that fails. AddressSanitizer by default ends the process itself on such a request
  // instead of returning null, hence the guard.
  EXPECT_EXIT(readRawImage16ByNumber(file, 0, INT_MAX, INT_MAX, -2), exits, message);
#endif
  std::fclose(file);
}

TEST_F(RawDeath, SizeOfAPipeCannotBeMeasured) {
  const std::string fifo = path("fifo");
  // A pipe has no size and cannot seek, so the functions that derive the slice count from the file
  // size must stop with an error instead of reporting 0 slices.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Held open for writing, so that opening it for reading does not block.
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  auto exits = ::testing::ExitedWithCode(1);
  const std::string message = "^Cannot measure the size of " + fifo + "\n$";
  EXPECT_EXIT(openRawImage(fifo.c_str(), 2, 2, 2, &dimZ), exits, message);
  EXPECT_EXIT(readRawImage16(fifo.c_str(), 2, 2, -2, &dimZ), exits, message);
  EXPECT_EXIT(velk::readRAW(fifo.c_str(), image16, 2, 2, 1, 1, 1), exits, message);
  close(writer);
}

TEST_F(RawDeath, SlicesByNumberOfAPipe) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight bytes fit in the pipe's buffer, so the write does not block although nobody is reading
  // yet.
  ASSERT_EQ(8, write(ends[1], bytes, 8));
  FILE* in = fdopen(ends[0], "rb");
  auto exits = ::testing::ExitedWithCode(1);
  // These functions get a FILE and no path, so the message names the stream as Linux does in
  // /proc/self/fd, such as pipe:[12345].
  const char* message = "^Cannot measure the size of pipe:\\[[0-9]+\\]\n$";
  // The 4 bytes of slice 0 are waiting in the pipe, yet the call must fail: access by number needs
  // a file that can be measured.
  EXPECT_EXIT(readRawImage16ByNumber(in, 0, 2, 1, 2), exits, message);
  EXPECT_EXIT(readRawImage8ByNumber(in, 1, 2, 2), exits, message);
  // fdopen took over ends[0], so fclose closes it; the write end has to be closed separately.
  std::fclose(in);
  close(ends[1]);
}

}  // namespace

// Global operator new that fails while `failNew` is set, so that a test can show that
// no std::bad_alloc leaves a plain function. Not inlined, so that a memory checker
// that replaces the pair sees every call of both.
namespace {
// Set to true only inside the child processes of the test below, so allocations in the test
// process itself never fail on purpose.
bool failNew = false;
}  // namespace
// Replaces the allocation function for the whole test program. The standard new[] forwards to it,
// so array allocations fail along with the others.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (failNew) throw std::bad_alloc();
  // malloc(0) may return null, while operator new must return a usable pointer, so an empty
  // request asks for one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The replacement pair allocates with malloc and releases with free, on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void operator delete(void* block) noexcept {
  std::free(block);
}
// The compiler may choose this form when it knows the size of the object. It has to free as the
// unsized one does, because both receive blocks from the malloc above.
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace {

// With every operator new failing, the reversing writer still writes the file, and an
// error on the way ends the process with a message, never with an uncaught exception.
TEST_F(RawDeath, NoExceptionLeavesAPlainFunction) {
  const std::vector<unsigned short> voxels(1024 * 1024, 7);
  // The strings and the voxels are built before failNew is set, since their own allocations go
  // through operator new.
  const std::string out = path("out.raw"), missing = path("no/such/folder.raw");
  auto exits = ::testing::ExitedWithCode(0);
  // The flag is cleared before std::exit so that code run at exit can allocate again. Exit code 0
  // means the writer returned 1 although operator new was failing; 3 tells a failed write apart
  // from the exit code 1 of the fatal errors.
  EXPECT_EXIT(
      {
        failNew = true;
        int written = writeRawImage16BO(out.c_str(), voxels.data(), 1024, 1024, 1, -1);
        failNew = false;
        std::exit(written == 1 ? 0 : 3);
      },
      exits, "");
  // Either message is accepted. What counts is that the process exits with 1 after printing it,
  // not which step fails first.
  EXPECT_EXIT(
      {
        failNew = true;
        writeRawImage16BO(missing.c_str(), voxels.data(), 1024, 1024, 1, -1);
      },
      ::testing::ExitedWithCode(1), "^(Cannot open .*|Memory allocation failed)\n$");
}

}  // namespace
