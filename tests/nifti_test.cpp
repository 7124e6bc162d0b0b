// NIfTI files (.nii, .nii.gz) through loadVolume, saveVolume, openVolume and labelFile:
// every type with an oblique geometry, large and wide volumes, headers that lie, scaling.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::VoxelType;
using velk_test::Bytes;
using velk_test::thrown;

// An oblique rotation and a flip of the third axis.
velk::VolumeGeometry obliqueFlipped() {
  velk::VolumeGeometry g;
  const double c = std::cos(0.3), s = std::sin(0.3);
  g.direction = {{{c, -s, 0}, {s, c, 0}, {0, 0, -1}}};
  g.origin = {-12.5, 30.25, 7};
  return g;
}

void expectSameGeometry(const velk::VolumeGeometry& a, const velk::VolumeGeometry& b) {
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(a.origin[r], b.origin[r], 1e-4);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.direction[r][c], b.direction[r][c], 1e-5);
  }
}

// Every type through .nii and .nii.gz, with a geometry that is not axis-aligned, each
// replacing the file of the type before.
TEST(Nifti, NiftiKeepsVoxelsTypesAndGeometry) {
  velk_test::TempDir dir;
  const velk::VolumeGeometry geometry = obliqueFlipped();
  for (const velk::VoxelTypeFacts& row : velk::kVoxelTypeFacts)
    for (const char* name : {"v.nii", "v.nii.gz", "V.NII"})
      velk::visit(row.type, [&](auto zero) {
        using T = decltype(zero);
        SCOPED_TRACE(std::string(row.name) + " " + name);
        const velk::ImageC<T> image = velk_test::rampImage<T>(5, 4, 3);
        velk::saveVolume(dir.file(name), image, geometry);
        // The blocks reserved before writing leave the size what is written.
        if (name[1] == '.' && std::strlen(name) == 5) {
          EXPECT_EQ(velk_test::readBytes(dir.file(name)).size(),
                    352 + image.voxelCount() * sizeof(T));
        }
        const velk::Volume back = velk::loadVolume(dir.file(name));
        ASSERT_EQ(back.type(), row.type);
        const auto& voxels = std::get<velk::ImageC<T>>(back.image);
        EXPECT_EQ(voxels.dim(), image.dim());
        EXPECT_TRUE(std::equal(image.data(), image.data() + image.voxelCount(), voxels.data()));
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(voxels.voxelSize()[i], image.voxelSize()[i]);
        expectSameGeometry(back.geometry, geometry);
      });
}

// A volume of several gzip members, written and read on many threads, read slice by
// slice (also backwards) from the same stream; a dimension above 32767 takes NIfTI-2.
TEST(Nifti, LargeCompressedAndWideVolumes) {
  velk_test::TempDir dir;
  const velk::ImageC<std::int16_t> image = velk_test::rampImage<std::int16_t>(256, 256, 70);
  const std::string path = dir.file("large.nii.gz");
  velk::saveVolume(path, image);
  const velk::Volume whole = velk::loadVolume(path);
  const auto& voxels = std::get<velk::ImageC<std::int16_t>>(whole.image);
  EXPECT_TRUE(std::equal(image.data(), image.data() + image.voxelCount(), voxels.data()));
  auto reader = velk::openVolume(path);
  std::vector<std::int16_t> slice(256 * 256);
  for (int z : {69, 3, 40, 39, 20, 19, 18, 17, 0}) {
    reader->read(z, slice.data());
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), image.data() + z * 256 * 256)) << z;
  }
  // zlib reads the members as one stream.
  gzFile gz = gzopen(path.c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::vector<char> all(352 + image.voxelCount() * 2 + 1);
  EXPECT_EQ(gzread(gz, all.data(), static_cast<unsigned>(all.size())), int(all.size() - 1));
  gzclose(gz);
  EXPECT_EQ(std::memcmp(all.data() + 352, image.data(), image.voxelCount() * 2), 0);

  const velk::ImageC<std::uint8_t> wide = velk_test::rampImage<std::uint8_t>(40000, 2, 1);
  velk::saveVolume(dir.file("wide.nii"), wide);
  EXPECT_EQ(velk_test::readBytes(dir.file("wide.nii"))[0], 540 % 256);  // sizeof_hdr 540
  const velk::Volume back = velk::loadVolume(dir.file("wide.nii"));
  const auto& wideBack = std::get<velk::ImageC<std::uint8_t>>(back.image);
  EXPECT_TRUE(std::equal(wide.data(), wide.data() + wide.voxelCount(), wideBack.data()));
}

// Fields of a NIfTI-1 header to lie with, at their offsets.
template <class T>
void poke(Bytes& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(Nifti, HeadersThatLieAreFileErrorsNamingTheField) {
  velk_test::TempDir dir;
  const std::string good = dir.file("good.nii");
  velk::saveVolume(good, velk_test::rampImage<std::uint16_t>(4, 3, 2));
  const Bytes file = velk_test::readBytes(good);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> lie;
    FileErrorKind kind;
    const char* field;
  };
  const Case cases[] = {
      {"sizeof_hdr", [](Bytes& b) { poke<std::int32_t>(b, 0, 349); }, FileErrorKind::BadHeader,
       "sizeof_hdr"},
      {"magic", [](Bytes& b) { b[345] = '?'; }, FileErrorKind::BadHeader, "magic"},
      {"rank", [](Bytes& b) { poke<std::int16_t>(b, 40, 0); }, FileErrorKind::BadHeader, "dim[0]"},
      {"negative", [](Bytes& b) { poke<std::int16_t>(b, 44, -4); },
       FileErrorKind::InvalidDimensions, "dim[2]"},
      {"series", [](Bytes& b) { poke<std::int16_t>(b, 40, 4), poke<std::int16_t>(b, 48, 5); },
       FileErrorKind::BadHeader, "volume option"},
      {"datatype", [](Bytes& b) { poke<std::int16_t>(b, 70, 32); }, FileErrorKind::WrongType,
       "datatype 32"},
      {"bitpix", [](Bytes& b) { poke<std::int16_t>(b, 72, 8); }, FileErrorKind::BadHeader,
       "bitpix"},
      {"offset", [](Bytes& b) { poke<float>(b, 108, 100.f); }, FileErrorKind::BadHeader,
       "vox_offset"},
      {"beyond", [](Bytes& b) { poke<std::int16_t>(b, 46, 32767); }, FileErrorKind::Truncated,
       "bytes missing"},
      {"short", [](Bytes& b) { b.resize(200); }, FileErrorKind::TooShort, "too short"},
      {"sform size", [](Bytes& b) { poke<float>(b, 280, 3e38f), poke<float>(b, 296, 3e38f); },
       FileErrorKind::BadHeader, "srow column 0"},
  };
  for (const Case& c : cases)
    for (const char* name : {"lie.nii", "lie.nii.gz"}) {
      SCOPED_TRACE(std::string(c.what) + " " + name);
      Bytes bytes = file;
      c.lie(bytes);
      const std::string path = dir.file(name);
      if (std::strstr(name, ".gz") != nullptr) {
        gzFile gz = gzopen(path.c_str(), "wb");
        gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
        gzclose(gz);
      } else {
        velk_test::writeBytes(path, bytes);
      }
      const velk::FileError error = thrown([&] { velk::loadVolume(path); }, c.kind);
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  // Origins of +0 in RAS (as other writers store them) read back as +0 in LPS.
  Bytes zero = file;
  poke<float>(zero, 292, 0.f), poke<float>(zero, 308, 0.f), poke<float>(zero, 324, 0.f);
  velk_test::writeBytes(dir.file("zero.nii"), zero);
  const velk::Volume plain = velk::loadVolume(dir.file("zero.nii"));
  for (int r = 0; r < 3; ++r) EXPECT_FALSE(std::signbit(plain.geometry.origin[r])) << r;
  // Damaged compressed data.
  Bytes gz = velk_test::readBytes(dir.file("lie.nii.gz"));
  gz.resize(gz.size() - 9);
  velk_test::writeBytes(dir.file("cut.nii.gz"), gz);
  thrown([&] { velk::loadVolume(dir.file("cut.nii.gz")); }, FileErrorKind::Truncated);
}

// A 4-D file of `volumes` ramps, volume k the ramp plus 100·k, plain and compressed.
TEST(Nifti, SeriesAreReadOneVolumeAtATime) {
  velk_test::TempDir dir;
  const std::string one = dir.file("one.nii");
  const auto ramp = velk_test::rampImage<std::int16_t>(5, 4, 3);
  velk::saveVolume(one, ramp);
  Bytes bytes = velk_test::readBytes(one);
  const int volumes = 3;
  poke<std::int16_t>(bytes, 40, 5);  // dim[0]: 4-D with dim[5] = 1
  poke<std::int16_t>(bytes, 48, volumes);
  const std::size_t voxels = ramp.voxelCount();
  const std::size_t start = bytes.size() - voxels * 2;
  for (int k = 1; k < volumes; ++k)
    for (std::size_t i = 0; i < voxels; ++i) {
      std::int16_t value;
      std::memcpy(&value, &bytes[start + 2 * i], 2);
      value = static_cast<std::int16_t>(value + 100 * k);
      bytes.insert(bytes.end(), reinterpret_cast<unsigned char*>(&value),
                   reinterpret_cast<unsigned char*>(&value) + 2);
    }
  const std::string plain = dir.file("series.nii"), packed = dir.file("series.nii.gz");
  velk_test::writeBytes(plain, bytes);
  gzFile gz = gzopen(packed.c_str(), "wb");
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(gz);
  for (const std::string& path : {plain, packed}) {
    SCOPED_TRACE(path);
    // Backwards, so that the compressed reader goes back to the start.
    for (int k = volumes - 1; k >= 0; --k) {
      velk::LoadVolumeOptions options;
      options.volume = k;
      const velk::Volume volume = velk::loadVolume(path, options);
      const auto& image = std::get<velk::ImageC<std::int16_t>>(volume.image);
      ASSERT_EQ(image.voxelCount(), voxels);
      for (std::size_t i = 0; i < voxels; ++i)
        ASSERT_EQ(image.data()[i], ramp.data()[i] + 100 * k) << k << " " << i;
      EXPECT_EQ(velk::openVolume(path, velk::OpenOptions{k})->info().volumes, volumes);
    }
    thrown([&] { velk::openVolume(path, velk::OpenOptions{volumes}); }, FileErrorKind::BadSlice);
  }
  // The last volume cut short.
  bytes.resize(bytes.size() - 2);
  velk_test::writeBytes(plain, bytes);
  thrown([&] { velk::openVolume(plain, velk::OpenOptions{volumes - 1}); },
         FileErrorKind::Truncated);
  EXPECT_EQ(velk::openVolume(plain, velk::OpenOptions{volumes - 2})->info().volumes, volumes);
  // Files of one volume: volume 0 is it, and there is no other.
  EXPECT_EQ(velk::openVolume(one, velk::OpenOptions{0})->info().volumes, 1);
  thrown([&] { velk::openVolume(one, velk::OpenOptions{1}); }, FileErrorKind::BadSlice);
  const std::string ct = dir.file("one.ct");
  velk::saveVolume(ct, velk_test::rampImage<std::uint16_t>(2, 2, 2));
  EXPECT_EQ(velk::openVolume(ct, velk::OpenOptions{0})->info().volumes, 1);
  thrown([&] { velk::openVolume(ct, velk::OpenOptions{1}); }, FileErrorKind::BadSlice);
}

// Compressed data that do not hold what the header says end in an error, never a
// loop: voxels beyond the data, a missing trailer, altered bytes that only the CRC
// shows, read whole and slice by slice.
TEST(Nifti, CompressedDataThatLieAreFileErrors) {
  velk_test::TempDir dir;
  velk::saveVolume(dir.file("good.nii"), velk_test::rampImage<std::uint16_t>(4, 3, 2));
  const Bytes file = velk_test::readBytes(dir.file("good.nii"));
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    FileErrorKind kind;
  };
  const auto gz = [](Bytes b, int level = 9) { return velk_test::deflated(b, true, level); };
  const Case cases[] = {
      {"offset beyond the data",
       [&] {
         Bytes b = file;
         poke<float>(b, 108, 100000.f);
         return gz(b);
       },
       FileErrorKind::Truncated},
      {"slices beyond the data",
       [&] {
         Bytes b = file;
         poke<std::int16_t>(b, 46, 60);
         return gz(b);
       },
       FileErrorKind::Truncated},
      {"no trailer",
       [&] {
         Bytes b = gz(file);
         b.resize(b.size() - 8);
         return b;
       },
       FileErrorKind::Truncated},
      {"wrong size in the trailer",
       [&] {
         Bytes b = gz(file);
         b.back() ^= 1;
         return b;
       },
       FileErrorKind::BadHeader},
      {"stored voxel of the last slice altered",
       [&] {
         Bytes b = gz(file, 0);  // 10 header bytes, a 5-byte stored block header
         b[10 + 5 + file.size() - 1] ^= 0x40;
         return b;
       },
       FileErrorKind::BadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("lie.nii.gz");
    velk_test::writeBytes(path, c.make());
    thrown([&] { velk::loadVolume(path); }, c.kind);
    thrown(
        [&] {
          auto reader = velk::openVolume(path);
          std::vector<unsigned char> slice(reader->info().sliceBytes());
          for (int z = 0; z < reader->info().dimZ; ++z) reader->read(z, slice.data());
        },
        c.kind);
    thrown(
        [&] {
          auto reader = velk::openVolume(path);
          std::vector<unsigned char> slice(reader->info().sliceBytes());
          reader->readSlices(std::min(reader->info().dimZ - 1, 50), 1, slice.data());
          reader->readSlices(0, 1, slice.data());
        },
        c.kind);
  }
}

// The index of velk's own members is checked against the stream: a member whose size
// field is enlarged over a spliced-in member is damaged for every reader, and members
// that claim more than deflate can hold are a truncated file at opening.
TEST(Nifti, CompressedMemberIndexMustAgreeWithTheData) {
  velk_test::TempDir dir;
  const std::string good = dir.file("good.nii.gz");
  velk::saveVolume(good, velk_test::rampImage<std::uint16_t>(4, 3, 2));
  Bytes spliced = velk_test::readBytes(good);
  ASSERT_EQ(spliced[12], 'V');
  const Bytes other = velk_test::deflated(Bytes(352 + 48, 255), true);
  const std::uint32_t size = static_cast<std::uint32_t>(spliced.size() + other.size());
  poke<std::uint32_t>(spliced, 16, size);
  spliced.insert(spliced.end(), other.begin(), other.end());
  const std::string path = dir.file("spliced.nii.gz");
  velk_test::writeBytes(path, spliced);
  thrown([&] { velk::loadVolume(path); }, FileErrorKind::BadHeader);
  thrown(
      [&] {
        auto reader = velk::openVolume(path);
        std::vector<unsigned char> slice(reader->info().sliceBytes());
        for (int z = 0; z < 2; ++z) reader->read(z, slice.data());
      },
      FileErrorKind::BadHeader);

  // A header of 100 MiB of voxels, then 100 members of 30 bytes that claim 1 MiB each.
  Bytes header;
  {
    velk::saveVolume(dir.file("h.nii"), velk_test::rampImage<std::uint16_t>(4, 3, 2));
    Bytes h = velk_test::readBytes(dir.file("h.nii"));
    h.resize(540);  // as much as the header's first read takes
    poke<std::int16_t>(h, 42, 512);
    poke<std::int16_t>(h, 44, 512);
    poke<std::int16_t>(h, 46, 200);
    header = velk_test::indexedMember(h);
  }
  for (int i = 0; i < 100; ++i) {
    const Bytes empty = velk_test::indexedMember(Bytes(), 1 << 20);
    ASSERT_EQ(empty.size(), 30u);
    header.insert(header.end(), empty.begin(), empty.end());
  }
  velk_test::writeBytes(dir.file("claims.nii.gz"), header);
  thrown([&] { velk::openVolume(dir.file("claims.nii.gz")); }, FileErrorKind::Truncated);
}

TEST(Nifti, ScalingIsAppliedOnlyWhenAsked) {
  velk_test::TempDir dir;
  const std::string path = dir.file("scaled.nii");
  velk::saveVolume(path, velk_test::rampImage<std::int16_t>(3, 2, 2));
  Bytes bytes = velk_test::readBytes(path);
  poke<float>(bytes, 112, 0.5f);
  poke<float>(bytes, 116, -1024.f);
  velk_test::writeBytes(path, bytes);
  const velk::Volume raw = velk::loadVolume(path);
  EXPECT_EQ(raw.type(), VoxelType::Int16);
  EXPECT_EQ(raw.slope, 0.5);
  EXPECT_EQ(raw.intercept, -1024.0);
  velk::LoadVolumeOptions options;
  options.applyScaling = true;
  const velk::Volume scaled = velk::loadVolume(path, options);
  ASSERT_EQ(scaled.type(), VoxelType::Float32);
  const auto& in = std::get<velk::ImageC<std::int16_t>>(raw.image);
  const auto& out = std::get<velk::ImageC<float>>(scaled.image);
  for (std::size_t i = 0; i < in.voxelCount(); ++i)
    EXPECT_FLOAT_EQ(out.data()[i], 0.5f * in.data()[i] - 1024.f);
}

// labelFile streams a NIfTI volume into a NIfTI label file with its geometry.
TEST(Nifti, LabelFileWritesNiftiLabels) {
  velk_test::TempDir dir;
  // The last two slices are background: holes at the end of the label file.
  auto mask = velk::ImageC<std::uint8_t>::zeros({7, 6, 5}, {1.f, 1.f, 3.f});
  for (std::size_t i = 0; i < 7 * 6 * 3; i += 4) mask.data()[i] = 9;
  const velk::VolumeGeometry geometry = obliqueFlipped();
  velk::saveVolume(dir.file("mask.nii"), mask, geometry);
  auto reader = velk::openVolume(dir.file("mask.nii"));
  const std::uint64_t k = velk::labelFile(*reader, dir.file("labels.nii"), 1, HUGE_VAL, velk::N26);
  velk::ImageC<unsigned int> expected;
  EXPECT_EQ(k, static_cast<std::uint64_t>(velk::labelComponents(mask, velk::N26, expected, 1)));
  EXPECT_EQ(velk_test::readBytes(dir.file("labels.nii")).size(), 352u + 4 * mask.voxelCount());
  const velk::Volume labels = velk::loadVolume(dir.file("labels.nii"));
  const auto& got = std::get<velk::ImageC<std::uint32_t>>(labels.image);
  EXPECT_TRUE(std::equal(got.data(), got.data() + got.voxelCount(), expected.data()));
  EXPECT_EQ(got.voxelSize()[2], 3.f);
  expectSameGeometry(labels.geometry, geometry);
}

}  // namespace
