// OME-Zarr: volumes velk writes read back voxel for voxel with their geometry, raw,
// zlib and every blosc codec, with partial chunks; missing chunks; metadata velk cannot
// follow; chunks encoded and decoded on a team of threads; pyramid levels written and
// read by index; arrays written block by block from several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "failing_allocation.h"
#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::VoxelType;
using velk_test::thrown;

// Saves a ramp, reopens it and compares type, voxel size, origin and voxels. The path is the same
// on each call, so a second call in one test also needs saveVolume to replace the volume already
// there. The default zarr argument leaves the choice of codec to compress.
template <class T>
void expectRoundTrip(const velk_test::TempDir& dir, int dimX, int dimY, int dimZ, bool compress,
                     const velk::ZarrCompression& zarr = {}) {
  const auto image = velk_test::rampImage<T>(dimX, dimY, dimZ);
  velk::VolumeGeometry geometry;
  // These values are exact in binary, so the origin can be compared with == after its trip through
  // the metadata text.
  geometry.origin = {1.5, -2.0, 30.0};
  velk::SaveVolumeOptions options;
  options.compress = compress;
  options.zarr = zarr;
  const std::string path = dir.file("v.ome.zarr");
  velk::saveVolume(path, image, geometry, options);
  auto reader = velk::openVolume(path);
  EXPECT_EQ(reader->info().type, velk::voxelTypeOf<T>());
  EXPECT_EQ(reader->info().voxelSize, image.voxelSize());
  EXPECT_EQ(reader->info().geometry.origin, geometry.origin);
  const std::vector<T> expected(image.data(), image.data() + image.voxelCount());
  EXPECT_EQ(velk_test::readAllSlices<T>(path), expected);
  // Slices out of order, across chunk layers.
  std::vector<T> slice(static_cast<std::size_t>(dimX) * dimY);
  // With 66 slices this reads 65, 0 and 33: the second chunk layer, then back to the first, then
  // again within it. A reader that keeps a decoded layer must notice that it has changed. With 2
  // slices the order is 1, 0, 1.
  for (int z : {dimZ - 1, 0, dimZ / 2}) {
    reader->read(z, slice.data());
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), expected.begin() + z * slice.size()));
  }
}

// The sizes are picked around the chunk layer of 64 slices: 66 leaves a last layer of 2, 65 one of
// a single slice, and 2 or 3 slices never fill the first. The four voxel types cover 1, 2, 4 and 8
// bytes.
TEST(OmeZarr, VolumesReadBackWithTheirGeometry) {
  velk_test::TempDir dir;
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    expectRoundTrip<std::uint8_t>(dir, 5, 4, 3, compress);
    expectRoundTrip<std::int16_t>(dir, 130, 3, 66, compress);  // partial chunks in x and z
    expectRoundTrip<float>(dir, 7, 129, 2, compress);
    expectRoundTrip<double>(dir, 2, 2, 65, compress);
  }
}

// Whether the library was built with blosc: it refuses blosc codecs otherwise, saying so.
bool libraryHasBlosc(const velk_test::TempDir& dir) {
  velk::SaveVolumeOptions options;
  options.zarr.codec = velk::ZarrCodec::BloscLz4;
  // Tries a tiny save instead of asking the build. A FileError with any other message still fails
  // the calling test through EXPECT_NE, even though false is returned and the caller then skips.
  // On success probe.zarr stays in dir, beside the v.ome.zarr of the round trips.
  try {
    velk::saveVolume(dir.file("probe.zarr"), velk_test::rampImage<std::uint8_t>(2, 2, 2), {},
                     options);
  } catch (const velk::FileError& error) {
    EXPECT_NE(std::string(error.what()).find("without blosc"), std::string::npos);
    return false;
  }
  return true;
}

TEST(OmeZarr, EveryCodecReadsBack) {
  using velk::BloscShuffle;
  using velk::ZarrCodec;
  const velk::ZarrCompression cases[] = {
      {ZarrCodec::Raw, -1, BloscShuffle::Byte},      {ZarrCodec::Zlib, 6, BloscShuffle::Byte},
      {ZarrCodec::BloscLz4, -1, BloscShuffle::Byte}, {ZarrCodec::BloscLz4, 0, BloscShuffle::None},
      {ZarrCodec::BloscZstd, 3, BloscShuffle::Bit},  {ZarrCodec::BloscLz4hc, 9, BloscShuffle::Bit},
      {ZarrCodec::BloscZlib, 1, BloscShuffle::None},
  };
  velk_test::TempDir dir;
  if (!libraryHasBlosc(dir)) GTEST_SKIP() << "velk built without blosc";
  for (const velk::ZarrCompression& c : cases) {
    // Packs the case into one number for the failure message. A level of -1 takes 10 away, so a
    // codec of value 2 with shuffle 1 prints as 191.
    SCOPED_TRACE(static_cast<int>(c.codec) * 100 + c.level * 10 + static_cast<int>(c.shuffle));
    // compress set: the codec decides all the same.
    expectRoundTrip<std::int16_t>(dir, 130, 3, 66, true, c);
    // The same codec with compress off and another voxel width, since shuffling works on the bytes
    // or bits of whole voxels.
    expectRoundTrip<double>(dir, 7, 129, 2, false, c);
  }
}

TEST(OmeZarr, SlicesWrittenInRunsOfAnyLengthReadBack) {
  // Chunk layers of 64 slices: runs that begin and end inside a layer, take whole layers
  // at once, end on the last part layer, and go past the last slice.
  velk_test::TempDir dir;
  const auto image = velk_test::rampImage<std::uint16_t>(9, 7, 130);
  const std::vector<std::uint16_t> expected(image.data(), image.data() + image.voxelCount());
  velk::VolumeDescription d;
  d.dimX = 9, d.dimY = 7, d.dimZ = 130;
  d.type = VoxelType::UInt16;
  // Each list adds up to 130. In the first, the run of 70 covers slices 1 to 70: it fills the 63
  // left in layer 0 and puts 7 into layer 1. The run of 56 then covers 74 to 129, ending layer 1
  // at 127 and leaving 2 slices for the part layer. The first list spells out its type so that the
  // loop can deduce it for the others.
  for (const std::vector<int>& runs : {std::vector<int>{1, 70, 3, 56}, {128, 2}, {64, 66}}) {
    const std::string path = dir.file("r.zarr");
    auto writer = velk::createVolume(path, d);
    int z = 0;
    for (int run : runs) {
      // A slice is 9 * 7 = 63 voxels, so z * 63 is where slice z begins.
      writer->writeSlices(image.data() + static_cast<std::size_t>(z) * 63, run);
      z += run;
    }
    // All 130 slices are in, so even one more is refused; the volume must still close and read
    // back whole.
    thrown([&] { writer->writeSlices(image.data(), 1); }, FileErrorKind::BadSlice);
    writer->close();
    EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(path), expected);
  }
  auto writer = velk::createVolume(dir.file("over.zarr"), d);
  writer->writeSlices(image.data(), 127);
  // Slices 127 to 131 are asked for but the last is 129. The source holds just 3 slices from this
  // pointer on, so the writer must not read beyond those before it throws. It stays usable
  // afterwards, and close completes the volume.
  thrown([&] { writer->writeSlices(image.data() + 127 * 63, 5); }, FileErrorKind::BadSlice);
  writer->close();  // the 3 slices that fit were written
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(dir.file("over.zarr")), expected);
}

TEST(OmeZarr, AWriterThatCannotAllocateLeavesNoFolder) {
  // The writer's layer of 64 slices of 16 KiB is 1 MiB, which cannot be had.
  if (!velk_test::FailAllocations::possible()) GTEST_SKIP() << "operator new is valgrind's";
  velk_test::TempDir dir;
  // Made before allocations start to fail: at 128 * 128 * 70 = 1146880 bytes the image is itself
  // larger than the 1 MiB limit.
  const auto image = velk_test::rampImage<std::uint8_t>(128, 128, 70);
  {
    velk_test::FailAllocations fail(std::size_t{1} << 20);
    thrown([&] { velk::saveVolume(dir.file("m.zarr"), image); }, FileErrorKind::OutOfMemory);
  }
  // Checked once the failing scope has ended, since listing names allocates too. An empty list
  // means that neither the volume nor a working folder was left behind.
  EXPECT_TRUE(velk_test::namesIn(dir.file("")).empty());
}

TEST(OmeZarr, CodecsRefusedWhereTheyDoNotApply) {
  velk_test::TempDir dir;
  const auto image = velk_test::rampImage<std::uint8_t>(4, 3, 2);
  velk::SaveVolumeOptions options;
  options.zarr.codec = velk::ZarrCodec::Zlib;
  // zlib's levels end at 9.
  options.zarr.level = 10;
  thrown([&] { velk::saveVolume(dir.file("l.zarr"), image, {}, options); },
         FileErrorKind::BadHeader);
  // Back to a level that is accepted, so the codec on a .nrrd path is the one thing left to
  // refuse.
  options.zarr.level = -1;
  thrown([&] { velk::saveVolume(dir.file("c.nrrd"), image, {}, options); },
         FileErrorKind::UnknownFormat);
  EXPECT_TRUE(velk_test::namesIn(dir.file("")).empty());
}

TEST(OmeZarr, MissingChunksAndRefusedMetadata) {
  velk_test::TempDir dir;
  const std::string path = dir.file("m.zarr");
  velk::saveVolume(path, velk_test::rampImage<std::uint16_t>(4, 3, 2));
  // The folder 0 is the full-size level and 0.0.0 its first chunk. A 4 x 3 x 2 volume fits in that
  // one chunk, so all 24 voxels are now missing and read as 0 instead of failing.
  std::filesystem::remove(path + "/0/0.0.0");
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(path), std::vector<std::uint16_t>(24, 0));
  struct Case {
    const char* zarray;
    FileErrorKind kind;
    const char* field;
  };
  // Shapes are in z, y, x order, so [2, 3, 4] is the 4 x 3 x 2 volume saved above. Each text has
  // one thing velk refuses, and the error must contain the given word, so a refusal for some other
  // reason does not pass. The last text stops in the middle of an array and is no JSON at all.
  const Case cases[] = {
      {R"({"zarr_format": 2, "shape": [2, 3, 4], "chunks": [2, 3, 4], "dtype": "<c8"})",
       FileErrorKind::WrongType, "dtype"},
      {R"({"zarr_format": 2, "shape": [2, 3, 4], "chunks": [2, 3, 4], "dtype": "<u2",
           "order": "F"})",
       FileErrorKind::BadHeader, "order"},
      {R"({"zarr_format": 2, "shape": [2, 3, 4], "chunks": [2, 0, 4], "dtype": "<u2"})",
       FileErrorKind::InvalidDimensions, "chunks"},
      {R"({"zarr_format": 2, "shape": [3, 2, 3, 4], "chunks": [1, 2, 3, 4], "dtype": "<u2"})",
       FileErrorKind::BadHeader, "3-D"},
      {R"({"zarr_format": 2, "shape": [2, 3, 4], "chunks": [2, 3, 4], "dtype": "<u2",
           "compressor": {"id": "lz4"}})",
       FileErrorKind::BadHeader, "lz4"},
      {R"({"zarr_format": 2, "shape": [2, 3, 4], "chunks": [2, 3, 4], "dtype": "<u2",
           "filters": [{"id": "delta"}]})",
       FileErrorKind::BadHeader, "filters"},
      {R"({"zarr_format": 3, "shape": [2, 3, 4]})", FileErrorKind::BadHeader, "zarr_format"},
      {R"({"zarr_format": 2, "shape": [2, 3, 4], "chunks": [2, 3)", FileErrorKind::BadHeader,
       "JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zarray);
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // text is on disk before the volume is opened.
    std::ofstream(path + "/0/.zarray") << c.zarray;
    const velk::FileError error = thrown([&] { velk::openVolume(path); }, c.kind);
    EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
  }
  // A chunk that does not decode.
  velk::SaveVolumeOptions packed;
  packed.compress = true;
  // Saving again replaces the broken .zarray left by the loop; without it the next error would
  // come from the metadata and not from the chunk.
  velk::saveVolume(path, velk_test::rampImage<std::uint16_t>(4, 3, 2), {}, packed);
  std::ofstream(path + "/0/0.0.0") << "not deflate";
  std::vector<std::uint16_t> slice(12);
  thrown([&] { velk::openVolume(path)->read(0, slice.data()); }, FileErrorKind::ReadError);
  std::filesystem::create_directory(dir.file("empty.zarr"));
  thrown([&] { velk::openVolume(dir.file("empty.zarr")); }, FileErrorKind::NotFound);
}

TEST(OmeZarr, PyramidLevelsReadByIndexWithTheirScale) {
  // Each 2 x 2 x 2 block of one label but for one voxel: the mode is the block's label.
  velk_test::TempDir dir;
  auto image = velk::ImageC<std::uint8_t>::zeros({128, 128, 64}, {0.5f, 0.75f, 2.5f});
  // The odd corner of each block gets 9, the other seven voxels the block's label. The block at x
  // 2..3, y 0..1, z 0..1 holds seven 1s and a 9 at (3, 1, 1), so its mode is 1, while a mean or a
  // pick of that corner would give something else.
  for (int z = 0; z < 64; ++z)
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x)
        image.data()[(static_cast<std::size_t>(z) * 128 + y) * 128 + x] =
            static_cast<std::uint8_t>(x % 2 + y % 2 + z % 2 == 3 ? 9 : (x / 2 + y / 2 + z / 2) % 5);
  velk::VolumeGeometry geometry;
  geometry.origin = {1.0, 2.0, 3.0};
  velk::SaveVolumeOptions options;
  options.pyramid = velk::Pyramid::Mode;
  const std::string path = dir.file("p.zarr");
  velk::saveVolume(path, image, geometry, options);
  velk::OpenOptions open;
  open.level = 1;
  auto reader = velk::openVolume(path, open);
  const velk::VolumeDescription& d = reader->info();
  EXPECT_EQ(d.dimX, 64);
  EXPECT_EQ(d.dimY, 64);
  EXPECT_EQ(d.dimZ, 32);
  EXPECT_EQ(d.voxelSize, (velk::numeric_array<float, 3>{1.0f, 1.5f, 5.0f}));
  // A coarse voxel's centre lies midway between the two fine centres it covers: 3.0 and 5.5 along
  // z give 4.25, half a fine voxel past the old origin.
  EXPECT_DOUBLE_EQ(d.geometry.origin[2], 3.0 + 1.25);
  std::vector<std::uint8_t> expected;
  // The blocks of level 0 are the voxels of level 1, so x / 2 there is simply x here; x runs
  // fastest, as in the slices read.
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) expected.push_back(static_cast<std::uint8_t>((x + y + z) % 5));
  std::vector<std::uint8_t> level(expected.size());
  reader->readSlices(0, 32, level.data());
  EXPECT_EQ(level, expected);
  open.level = 2;  // 32 slices are below a chunk: no level 2
  thrown([&] { velk::openVolume(path, open); }, FileErrorKind::BadSlice);
  options.pyramid = velk::Pyramid::Mean;
  thrown([&] { velk::saveVolume(dir.file("p.nrrd"), image, geometry, options); },
         FileErrorKind::UnknownFormat);
  open.level = 1;
  // A level above 0 is refused for a path of this format with its own error kind, though the save
  // just above was refused as well.
  thrown([&] { velk::openVolume(dir.file("p.nrrd"), open); }, FileErrorKind::BadSlice);
}

// The 70 slices make a full layer of 64 and one of 6, and 256 x 256 spreads each over several
// chunks, so there is work to share within a layer.
TEST(OmeZarrOnThreads, ChunksAreEncodedAndDecodedOnManyThreads) {
  velk_test::TempDir dir;
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    expectRoundTrip<std::uint8_t>(dir, 256, 256, 70, compress);
  }
}

TEST(OmeZarrOnThreads, BlocksWrittenFromThreadsInAnyOrder) {
  // 70 x 45 x 33 voxels (x, y, z) in blocks of 32 x 32 x 16 (the far ones partial) of
  // chunks of 16 x 32 x 8: each block written from a thread of its own, last first.
  velk_test::TempDir dir;
  const auto whole = velk_test::rampImage<std::uint16_t>(70, 45, 33);
  velk::VolumeDescription d;
  d.dimX = 70, d.dimY = 45, d.dimZ = 33;
  d.type = VoxelType::UInt16;
  d.voxelSize = {0.5f, 0.75f, 2.5f};
  d.geometry.origin = {1.0, 2.0, 3.0};
  // A block is a whole number of chunks along each axis: 2 x 1 x 2. No two blocks then touch the
  // same chunk, which is what lets the threads write without a lock between them.
  const velk::numeric_array<int, 3> chunk{16, 32, 8}, block{32, 32, 16};
  velk::ZarrCompression compression;
  compression.codec = velk::ZarrCodec::Zlib;
  const std::string path = dir.file("b.ome.zarr");
  // Returns the working folder, not the final path. Blocks go into that folder with the same
  // description, chunk and compression, and then it is either finished or discarded.
  const std::string folder = velk::beginOmeZarrBlocks(path, d, chunk, compression);
  // Cuts one block out of the whole, clipped at the far faces: the corner (64, 32, 32) gives 6 x
  // 13 x 1 voxels. It only reads shared data and fills an image of its own, so several threads may
  // call it at once.
  auto blockAt = [&](int x0, int y0, int z0) {
    const int nx = std::min(block[0], 70 - x0), ny = std::min(block[1], 45 - y0),
              nz = std::min(block[2], 33 - z0);
    auto part = velk::ImageC<std::uint16_t>::zeros({nx, ny, nz}, {1.f, 1.f, 1.f});
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
          part.data()[(static_cast<std::size_t>(z) * ny + y) * nx + x] =
              whole.data()[(static_cast<std::size_t>(z0 + z) * 45 + y0 + y) * 70 + x0 + x];
    return part;
  };
  std::vector<std::thread> writers;
  // Starts 3 * 2 * 3 = 18 threads. The corner is captured by value because the loop variables
  // change while the threads run; the rest is captured by reference and has to outlive them.
  for (int z0 = 32; z0 >= 0; z0 -= 16)
    for (int y0 = 32; y0 >= 0; y0 -= 32)
      for (int x0 = 64; x0 >= 0; x0 -= 32)
        writers.emplace_back([&, x0, y0, z0] {
          velk::writeOmeZarrBlock(folder, d, chunk, compression, blockAt(x0, y0, z0), {x0, y0, z0});
        });
  // Finishing must wait for the last block, so the threads are joined first.
  for (std::thread& writer : writers) writer.join();
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing valid-looking before the end
  velk::finishOmeZarrBlocks(folder, path, d, chunk, compression);
  EXPECT_FALSE(std::filesystem::exists(folder));
  const std::vector<std::uint16_t> expected(whole.data(), whole.data() + whole.voxelCount());
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(path), expected);
  auto reader = velk::openVolume(path);
  EXPECT_EQ(reader->info().voxelSize, d.voxelSize);
  EXPECT_EQ(reader->info().geometry.origin, d.geometry.origin);

  // Blocks that would share a chunk with another, or of another type, are refused.
  const std::string other = velk::beginOmeZarrBlocks(path, d, chunk, compression);
  struct Refused {
    velk::AnyVoxelImage block;
    velk::numeric_array<int, 3> corner;
    FileErrorKind kind;
  };
  // Corner x = 8 is no multiple of the chunk's 16. A block 8 wide at x = 0 ends inside a chunk,
  // which is allowed only where the volume itself ends, at 70. The third has a valid shape but
  // 8-bit voxels against the 16-bit description.
  const Refused refused[] = {
      {blockAt(8, 0, 0), {8, 0, 0}, FileErrorKind::InvalidDimensions},  // not at a chunk
      {velk::ImageC<std::uint16_t>::zeros({8, 32, 8}, {1.f, 1.f, 1.f}),
       {0, 0, 0},
       FileErrorKind::InvalidDimensions},  // half a chunk, not at the end
      {velk::ImageC<std::uint8_t>::zeros({16, 32, 8}, {1.f, 1.f, 1.f}),
       {0, 0, 0},
       FileErrorKind::WrongType},
  };
  for (const Refused& r : refused)
    thrown([&] { velk::writeOmeZarrBlock(other, d, chunk, compression, r.block, r.corner); },
           r.kind);
  velk::discardOmeZarrBlocks(other);
  velk::ZarrCompression tooHigh = compression;
  tooHigh.level = 12;  // refused before any folder is made
  thrown([&] { velk::beginOmeZarrBlocks(path, d, chunk, tooHigh); }, FileErrorKind::BadHeader);
  // One name is left: the discarded folder is gone and the refused level made none.
  EXPECT_EQ(velk_test::namesIn(dir.file("")), std::vector<std::string>{"b.ome.zarr"});
}

}  // namespace
