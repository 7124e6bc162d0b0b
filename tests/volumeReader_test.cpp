/*
 * Checks volume reading and writing slice by slice, on files made in a temporary folder. Some
 * files are laid out byte by byte with bytesIn, others come from createVolume, and what
 * openRAWVolume, openVolume or loadCT gives back is compared with the voxels that went in.
 * Refusals go through thrown, which checks the error's kind as well as that it was thrown. The
 * last two tests hold labelFile to labelComponents, and volumeFileLayout to createVolume, on the
 * same input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/load.h>
#include <velk/volumeReader.h>
#include <velk/voxelType.h>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::Endian;
using velk::FileErrorKind;
using velk::VoxelType;
using velk_test::Bytes;
using velk_test::thrown;

// The bytes of `values` in `order`.
template <class T>
Bytes bytesIn(const std::vector<T>& values, Endian order) {
  Bytes bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  // Reverses each value's bytes in place, only when the host's order is not the one asked for.
  // One-byte types pass through unchanged, since reversing a single byte does nothing.
  if (order != velk::hostEndian())
    for (std::size_t i = 0; i < bytes.size(); i += sizeof(T))
      std::reverse(bytes.begin() + i, bytes.begin() + i + sizeof(T));
  return bytes;
}

// Every type in both byte orders behind a header: slices in any order, a block of
// slices at once, and the slice count measured from the size.
TEST(SliceReader, ReadsRawBlocksOfEveryTypeInBothByteOrders) {
  velk_test::TempDir dir;
  const int dimX = 5, dimY = 3, dimZ = 4;
  for (const velk::VoxelTypeFacts& row : velk::kVoxelTypeFacts)
    for (Endian order : {Endian::Little, Endian::Big})
      velk::visit(row.type, [&](auto zero) {
        using T = decltype(zero);
        SCOPED_TRACE(std::string(row.name) + (order == Endian::Big ? " big" : " little"));
        const auto values = velk_test::ramp<T>(dimX * dimY * dimZ);
        const std::string path = dir.file("v.raw");
        // The seven leading bytes stand for a header and put wider voxels at odd file offsets.
        // Passing 0 as dimZ has the count measured: for a 16-bit type the file holds 127 bytes,
        // and (127 - 7) / (5 * 3 * 2) gives 4 slices.
        velk_test::writeBytes(path, velk_test::concat({Bytes(7, 0xAB), bytesIn(values, order)}));
        auto reader = velk::openRAWVolume(path, dimX, dimY, 0, row.type, order, 7);
        ASSERT_EQ(reader->info().dimZ, dimZ);
        std::vector<T> slice(dimX * dimY), all(values.size());
        for (int z : {3, 0, 2}) {
          reader->read(z, slice.data());
          EXPECT_TRUE(std::equal(slice.begin(), slice.end(), values.begin() + z * dimX * dimY));
        }
        reader->readSlices(0, dimZ, all.data());
        EXPECT_EQ(all, values);
        // Slices count from 0, so dimZ is the first index past the end.
        thrown([&] { reader->read(dimZ, slice.data()); }, FileErrorKind::BadSlice);
      });
}

// CT files through the common interface: written by createVolume, read back by
// openVolume and by loadCT, which must agree.
TEST(SliceReader, WritesAndReadsCTFilesOfTheirTypes) {
  velk_test::TempDir dir;
  velk::VolumeDescription d;
  d.dimX = 4;
  d.dimY = 3;
  d.dimZ = 2;
  d.voxelSize = {0.5f, 0.75f, 2.f};
  const std::string path = dir.file("v.ct");
  for (VoxelType type : {VoxelType::UInt8, VoxelType::UInt16, VoxelType::UInt32, VoxelType::Float32,
                         VoxelType::Float64})
    velk::visit(type, [&](auto zero) {
      using T = decltype(zero);
      // The list above holds no signed integer, yet visit needs this lambda to compile for every
      // voxel type. The constexpr branch keeps loadCT from being instantiated for types CT cannot
      // hold.
      if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return;  // no CT type
      else {
        d.type = type;
        const auto values = velk_test::ramp<T>(24);
        // Each type writes to the same path, so every pass after the first also replaces an
        // existing file.
        auto writer = velk::createVolume(path, d);
        writer->write(values.data());
        // The refused close must leave the writer usable: the second slice, starting at value 4 *
        // 3 = 12, is then written and the next close succeeds.
        thrown([&] { writer->close(); }, FileErrorKind::BadSlice);  // one slice missing
        writer->write(values.data() + 12);
        writer->close();
        const velk::ImageC<T> image = velk::loadCT<T>(path);
        EXPECT_TRUE(std::equal(values.begin(), values.end(), image.data())) << voxelTypeName(type);
        EXPECT_EQ(image.voxelSize()[2], 2.f);
        auto reader = velk::openVolume(path);
        EXPECT_EQ(reader->info().type, type);
        std::vector<T> back(24);
        reader->readSlices(0, 2, back.data());
        EXPECT_EQ(back, values);
        EXPECT_EQ(reader->info().voxelSize[1], 0.75f);
      }
    });
  d.type = VoxelType::Int16;
  thrown([&] { velk::createVolume(dir.file("s.ct"), d); }, FileErrorKind::WrongType);
  // The refused Int16 volume left neither s.ct nor a temporary file behind.
  EXPECT_EQ(velk_test::namesIn(dir.path()), std::vector<std::string>{"v.ct"});
}

TEST(SliceReader, RefusesWhatTheFileCannotBackWhenItIsOpened) {
  velk_test::TempDir dir;
  const std::string ct = dir.file("short.ct");
  // 2 × 2 × 3 uint8 voxels announced, 10 present.
  velk_test::writeBytes(ct, velk_test::concat({{0, 3, 0, 2, 0, 2, 0xFF, 0xFF}, Bytes(10, 1)}));
  const velk::FileError error = thrown([&] { velk::openVolume(ct); }, FileErrorKind::Truncated);
  EXPECT_NE(std::string(error.what()).find("2 of 12 voxel bytes missing"), std::string::npos);
  const std::string raw = dir.file("v.raw");
  velk_test::writeBytes(raw, Bytes(100, 1));
  // 5 * 5 * 5 one-byte voxels need 125 bytes, and the file has 100.
  thrown([&] { velk::openRAWVolume(raw, 5, 5, 5, VoxelType::UInt8); }, FileErrorKind::Truncated);
  // These sizes ask for 2^93 bytes. Computed in 64 bits the product would wrap to 0, which any
  // file could back, so the dimensions themselves must be refused.
  thrown([&] { velk::openRAWVolume(raw, 1 << 30, 1 << 30, 1 << 30, VoxelType::Float64); },
         FileErrorKind::InvalidDimensions);
  thrown([&] { velk::openVolume(raw); }, FileErrorKind::InvalidDimensions);
  // The formats listed are those that can be used so: .raw is written, never opened by name.
  const std::string read =
      thrown([&] { velk::openVolume(dir.file("v.jpg")); }, FileErrorKind::UnknownFormat).what();
  EXPECT_NE(read.find("(read: .ct, .nii"), std::string::npos) << read;
  EXPECT_EQ(read.find(".raw"), std::string::npos) << read;
  const std::string written =
      thrown([&] { velk::createVolume(dir.file("v.jpg"), velk::VolumeDescription{}); },
             FileErrorKind::UnknownFormat)
          .what();
  EXPECT_NE(written.find("(written: .ct, .raw"), std::string::npos) << written;
  thrown([&] { velk::openVolume(dir.file("missing.ct")); }, FileErrorKind::NotFound);
}

// labelFile reads any reader: a big-endian signed 16-bit RAW file gives the labels of
// labelComponents on the same mask.
TEST(SliceReader, LabelFileTakesAnyReader) {
  velk_test::TempDir dir;
  const int dimX = 6, dimY = 5, dimZ = 4;
  std::vector<std::int16_t> values(dimX * dimY * dimZ, -1000);
  auto mask = velk::ImageC<unsigned char>::zeros({dimX, dimY, dimZ}, {1.f, 1.f, 1.f});
  // As dimX is a multiple of 3, the step marks x = 0 and x = 3 in every row: two sheets that do
  // not touch.
  for (std::size_t i = 0; i < values.size(); i += 3) {
    values[i] = 300;
    mask.data()[i] = 1;
  }
  const std::string raw = dir.file("v.raw");
  velk_test::writeBytes(raw, bytesIn(values, Endian::Big));
  auto reader = velk::openRAWVolume(raw, dimX, dimY, 0, VoxelType::Int16, Endian::Big);
  std::vector<std::uint64_t> counts;
  // Only 300 lies between 0 and HUGE_VAL. With the bytes swapped, -1000 would read as 6396 and
  // fall in range too, so a reader that ignored the byte order would label the whole volume.
  const std::uint64_t k =
      velk::labelFile(*reader, dir.file("labels.ct"), 0, HUGE_VAL, velk::N6, &counts);
  velk::ImageC<unsigned int> expected;
  EXPECT_EQ(k, static_cast<std::uint64_t>(velk::labelComponents(mask, velk::N6, expected, 1)));
  const velk::ImageC<unsigned int> labels = velk::loadCT<unsigned int>(dir.file("labels.ct"));
  EXPECT_TRUE(std::equal(labels.data(), labels.data() + values.size(), expected.data()));
  EXPECT_EQ(counts.size(), k + 1);
}

// A file put together from volumeFileLayout's bytes and the voxels is the file
// createVolume writes, for every format whose voxels are one block.
TEST(SliceReader, FileLayoutsAreTheBytesAroundTheVoxels) {
  velk_test::TempDir dir;
  velk::VolumeDescription d;
  d.dimX = 4, d.dimY = 3, d.dimZ = 2;
  d.type = VoxelType::UInt16;
  d.voxelSize = {0.5f, 0.25f, 2.f};
  const auto values = velk_test::ramp<std::uint16_t>(24);
  for (const char* name : {"v.nii", "v.nrrd", "v.mha", "v.ct", "v.raw"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    auto writer = velk::createVolume(path, d);
    writer->writeSlices(values.data(), d.dimZ);
    writer->close();
    const velk::VolumeFileLayout layout = velk::volumeFileLayout(dir.file(name), d);
    const Bytes header(layout.header.begin(), layout.header.end());
    const Bytes trailer(layout.trailer.begin(), layout.trailer.end());
    // Compares whole files, so a wrong length, padding or byte order in the layout shows up as
    // well as wrong header text. The voxels are put in the order the layout reports, which may
    // differ between formats.
    EXPECT_EQ(velk_test::readBytes(path),
              velk_test::concat({header, bytesIn(values, layout.byteOrder), trailer}));
  }
  // Compressed voxels, or voxels kept apart from their header, are not one plain block inside the
  // named file, so no layout can be given. Setting compressed refuses .nrrd for the same reason,
  // though it was accepted above.
  for (const char* name : {"v.nii.gz", "v.nhdr", "v.mhd"})
    thrown([&] { velk::volumeFileLayout(dir.file(name), d); }, FileErrorKind::UnknownFormat);
  d.compressed = true;
  thrown([&] { velk::volumeFileLayout(dir.file("v.nrrd"), d); }, FileErrorKind::UnknownFormat);
  // Cleared again so that the voxel type is the only thing left for the .ct case to refuse.
  d.compressed = false;
  d.type = VoxelType::Int8;
  thrown([&] { velk::volumeFileLayout(dir.file("v.ct"), d); }, FileErrorKind::WrongType);
}

}  // namespace
