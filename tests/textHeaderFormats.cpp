// The checks that every format with a text header passes (NRRD, MetaImage): round
// trips of every voxel type in both layouts, large volumes on many threads, compression
// when asked, failed writes, and label files. nrrd_test.cpp and metaImage_test.cpp
// instantiate them with their extensions.
#include <gtest/gtest.h>
#include <velk/labelFile.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace velk_test {
namespace {

// Every voxel type round trips through both layouts, compressed and not.
TEST_P(TextFormatFiles, EveryTypeRoundTripsInEveryLayout) {
  TempDir dir;
  const std::initializer_list<const char*> extensions = {GetParam().attached, GetParam().detached};
  for (const velk::VoxelTypeFacts& type : velk::kVoxelTypeFacts)
    for (bool compressed : {false, true})
      for (const char* extension : extensions) {
        SCOPED_TRACE(std::string(type.name) + extension + (compressed ? " gz" : ""));
        roundTrip(dir.file(std::string("v") + type.name + (compressed ? "z" : "") + extension),
                  oblique(5, 4, 3, type.type, compressed));
      }
  // Host byte order, and the header says so; a detached header names its data file.
  const TextFormat& format = GetParam();
  const bool big = velk::hostEndian() == velk::Endian::Big;
  EXPECT_NE(std::string::npos, readText(dir.file(std::string("vint16") + format.attached))
                                   .find(big ? format.bigEndian : format.littleEndian));
  EXPECT_NE(std::string::npos, readText(dir.file(format.detachedFile)).find(format.dataFileLine));
}

// More than 4 MiB: compressed in many blocks on many threads, read in large pieces.
TEST_P(TextFormatFiles, LargeVolumesRoundTrip) {
  TempDir dir;
  const int dimZ = largeDimZ(2);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(GetParam().large + std::string(compressed ? " compressed" : ""));
    roundTrip(dir.file(std::string("large") + GetParam().large),
              oblique(kLargeEdge, kLargeEdge, dimZ, velk::VoxelType::Int16, compressed), true);
  }
}

// saveVolume compresses exactly when asked, and loadVolume reads both back.
TEST_P(TextFormatFiles, SaveVolumeCompressesWhenAsked) {
  TempDir dir;
  const std::string names[] = {std::string("s") + GetParam().attached,
                               std::string("s") + GetParam().detached};
  auto image = velk::ImageC<std::int16_t>::zeros({6, 5, 4}, {0.5f, 0.5f, 2.f});
  for (std::size_t i = 0; i < image.voxelCount(); ++i) image.data()[i] = static_cast<short>(i);
  for (const std::string& name : names)
    for (bool compress : {false, true}) {
      SCOPED_TRACE(name + std::string(compress ? " compressed" : ""));
      velk::SaveVolumeOptions options;
      options.compress = compress;
      velk::saveVolume(dir.file(name), image, velk::VolumeGeometry{}, options);
      EXPECT_EQ(compress, velk::openVolume(dir.file(name))->info().compressed);
      velk::Volume back = velk::loadVolume(dir.file(name));
      const auto& voxels = std::get<velk::ImageC<std::int16_t>>(back.image);
      EXPECT_TRUE(std::equal(image.data(), image.data() + image.voxelCount(), voxels.data()));
    }
}

// Writers closed before their last slice, then aborted, leave no file behind.
TEST_P(TextFormatFiles, FailedWritesLeaveNoFile) {
  TempDir dir;
  const std::string names[] = {std::string("a") + GetParam().attached,
                               std::string("a") + GetParam().detached};
  velk::VolumeDescription d = oblique(5, 4, 3, velk::VoxelType::UInt8, false);
  for (const std::string& name : names)
    for (bool compressed : {false, true}) {
      d.compressed = compressed;
      auto writer = velk::createVolume(dir.file(name), d);
      Bytes slice(d.sliceBytes());
      writer->write(slice.data());
      thrown([&] { writer->close(); }, velk::FileErrorKind::BadSlice);
      writer->abort();
    }
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A detached save that fails leaves the old pair exactly as it was: a header target that
// is not a regular file is refused before any data file is made, and a header that
// cannot be put in place at the end (here a folder made there meanwhile) puts the old
// data file back, or removes the new one where there was none.
TEST_P(TextFormatFiles, AFailedDetachedSaveLeavesTheOldPair) {
  // Every file but the header, with its bytes.
  const auto contents = [](const TempDir& dir, const std::string& header) {
    std::vector<std::pair<std::string, Bytes>> all;
    for (const std::string& name : namesIn(dir.path()))
      if (dir.file(name) != header)
        all.emplace_back(name, std::filesystem::is_regular_file(dir.file(name))
                                   ? readBytes(dir.file(name))
                                   : Bytes());
    return all;
  };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "raw");
    TempDir dir;
    const std::string header = dir.file(std::string("p") + GetParam().detached);
    const velk::VolumeDescription old = oblique(3, 2, 2, velk::VoxelType::UInt8, compressed);
    const velk::VolumeDescription next = oblique(4, 4, 3, velk::VoxelType::Int16, compressed);
    const auto save = [](const std::string& path, const velk::VolumeDescription& d) {
      auto writer = velk::createVolume(path, d);
      Bytes slices(d.sliceBytes() * static_cast<std::size_t>(d.dimZ), 7);
      writer->writeSlices(slices.data(), d.dimZ);
      return writer;
    };
    save(header, old)->close();
    const auto before = contents(dir, header);
    ASSERT_EQ(1u, before.size());
    // The header replaced by a folder once the writer has checked it.
    auto writer = save(header, next);
    std::filesystem::remove(header);
    std::filesystem::create_directory(header);
    thrown([&] { writer->close(); }, velk::FileErrorKind::WriteError);
    EXPECT_EQ(before, contents(dir, header));
    // No old data file: the new one goes.
    std::filesystem::remove(dir.file(before[0].first));
    std::filesystem::remove(header);
    writer = save(header, next);
    std::filesystem::create_directory(header);
    thrown([&] { writer->close(); }, velk::FileErrorKind::WriteError);
    EXPECT_TRUE(contents(dir, header).empty());
    // A folder at the header's name from the start: refused before any file is made.
    thrown([&] { save(header, next); }, velk::FileErrorKind::CannotCreate);
    EXPECT_TRUE(contents(dir, header).empty());
  }
}

// Two blobs in a compressed and in an uncompressed volume (its voxels at an odd
// offset) labelled into a file of the same format; the labels keep the geometry.
TEST_P(TextFormatFiles, LabelFilesAreWrittenInTheFormat) {
  const std::string input = std::string("in") + GetParam().attached;
  const std::string output = std::string("labels") + GetParam().attached;
  TempDir dir;
  std::vector<double> mask(6 * 5 * 4, 0);
  for (int i : {0, 1, 6, 7, 36, 37}) mask[i] = 200;
  for (int i : {88, 89, 118, 119}) mask[i] = 250;
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(output + std::string(compressed ? " from compressed" : ""));
    const velk::VoxelType type = compressed ? velk::VoxelType::UInt8 : velk::VoxelType::Int16;
    velk::VolumeDescription d = oblique(6, 5, 4, type, compressed);
    Bytes all = type == velk::VoxelType::UInt8
                    ? stored<unsigned char>(mask, false)
                    : stored<short>(mask, velk::hostEndian() == velk::Endian::Big);
    auto writer = velk::createVolume(dir.file(input), d);
    for (int z = 0; z < 4; ++z) writer->write(all.data() + d.sliceBytes() * z);
    writer->close();
    auto in = velk::openVolume(dir.file(input));
    std::vector<std::uint64_t> counts;
    EXPECT_EQ(2u, velk::labelFile(*in, dir.file(output), 100, 255, velk::N26, &counts));
    auto labels = velk::openVolume(dir.file(output));
    EXPECT_EQ(velk::VoxelType::UInt32, labels->info().type);
    EXPECT_FALSE(labels->info().compressed);
    std::vector<double> got = voxels(*labels);
    for (std::size_t i = 0; i < mask.size(); ++i)
      EXPECT_EQ(mask[i] == 0 ? 0 : mask[i] == 200 ? 1 : 2, got[i]) << i;
    EXPECT_EQ(d.geometry.origin, labels->info().geometry.origin);
    EXPECT_EQ(d.geometry.direction, labels->info().geometry.direction);
    EXPECT_EQ(d.voxelSize[2], labels->info().voxelSize[2]);
  }
}

}  // namespace
}  // namespace velk_test
