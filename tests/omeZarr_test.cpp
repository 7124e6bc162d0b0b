// OME-Zarr: volumes velk writes read back voxel for voxel with their geometry, raw and
// zlib, with partial chunks; missing chunks; metadata velk cannot follow; chunks
// encoded and decoded on a team of threads; pyramid levels written and read by index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::VoxelType;
using velk_test::thrown;

template <class T>
void expectRoundTrip(const velk_test::TempDir& dir, int dimX, int dimY, int dimZ, bool compress) {
  const auto image = velk_test::rampImage<T>(dimX, dimY, dimZ);
  velk::VolumeGeometry geometry;
  geometry.origin = {1.5, -2.0, 30.0};
  velk::SaveVolumeOptions options;
  options.compress = compress;
  const std::string path = dir.file("v.ome.zarr");
  velk::saveVolume(path, image, geometry, options);
  auto reader = velk::openVolume(path);
  EXPECT_EQ(reader->info().type, velk::voxelTypeOf<T>());
  EXPECT_EQ(reader->info().voxelSize, image.voxelSize());
  EXPECT_EQ(reader->info().geometry.origin, geometry.origin);
  const std::vector<T> expected(image.data(), image.data() + image.voxelCount());
  EXPECT_EQ(velk_test::readAllSlices<T>(path), expected);
  // Slices out of order, across chunk layers; a block from inside the first layer to the
  // end, part of a layer and then whole ones.
  std::vector<T> slice(static_cast<std::size_t>(dimX) * dimY);
  if (dimZ > 1) {
    std::vector<T> block(slice.size() * (dimZ - 1));
    reader->readSlices(1, dimZ - 1, block.data());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), expected.begin() + slice.size()));
  }
  for (int z : {dimZ - 1, 0, dimZ / 2}) {
    reader->read(z, slice.data());
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), expected.begin() + z * slice.size()));
  }
}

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

TEST(OmeZarr, MissingChunksAndRefusedMetadata) {
  velk_test::TempDir dir;
  const std::string path = dir.file("m.zarr");
  velk::saveVolume(path, velk_test::rampImage<std::uint16_t>(4, 3, 2));
  std::filesystem::remove(path + "/0/0.0.0");
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(path), std::vector<std::uint16_t>(24, 0));
  struct Case {
    const char* zarray;
    FileErrorKind kind;
    const char* field;
  };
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
    std::ofstream(path + "/0/.zarray") << c.zarray;
    const velk::FileError error = thrown([&] { velk::openVolume(path); }, c.kind);
    EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
  }
  // A chunk that does not decode.
  velk::SaveVolumeOptions packed;
  packed.compress = true;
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
  EXPECT_DOUBLE_EQ(d.geometry.origin[2], 3.0 + 1.25);
  std::vector<std::uint8_t> expected;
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
  thrown([&] { velk::openVolume(dir.file("p.nrrd"), open); }, FileErrorKind::BadSlice);
}

TEST(OmeZarrOnThreads, ChunksAreEncodedAndDecodedOnManyThreads) {
  velk_test::TempDir dir;
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    expectRoundTrip<std::uint8_t>(dir, 256, 256, 70, compress);
  }
}

}  // namespace
