// What the file name's extension decides for every format: the format, the types it can
// hold, and whether labelFile can write its labels in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <velk/labelFile.h>
#include <velk/meshFile.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk_test::thrown;

TEST(VolumeFile, TheExtensionChoosesTheFormat) {
  velk_test::TempDir dir;
  thrown([&] { velk::saveVolume(dir.file("x.ct"), velk_test::rampImage<std::int16_t>(2, 2, 2)); },
         FileErrorKind::WrongType);
  thrown([&] { velk::saveVolume(dir.file("x.jpg"), velk_test::rampImage<std::int16_t>(2, 2, 2)); },
         FileErrorKind::UnknownFormat);
  // labelFile writes compressed data and detached headers by a last pass.
  velk::saveVolume(dir.file("mask.nii"), velk_test::rampImage<std::uint8_t>(3, 2, 2));
  for (const char* name : {"labels.nii.gz", "labels.nhdr", "labels.mhd"}) {
    auto reader = velk::openVolume(dir.file("mask.nii"));
    velk::labelFile(*reader, dir.file(name), 1, HUGE_VAL, velk::N26);
    EXPECT_EQ(velk::openVolume(dir.file(name))->info().type, velk::VoxelType::UInt32) << name;
  }
}

// A FIFO, as a volume or as the data file a header names, is refused at once: no
// process has it open for writing, so opening it to read would wait for ever.
TEST(VolumeFile, FifosAreRefusedNotWaitedOn) {
  velk_test::TempDir dir;
  for (const char* name : {"v.nii", "v.nii.gz", "v.nrrd", "v.mha", "v.ct", "m.ply", "data.raw"})
    ASSERT_EQ(0, mkfifo(dir.file(name).c_str(), 0600)) << name;
  velk_test::writeBytes(dir.file("d.nhdr"),
                        velk_test::text("NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\n"
                                        "encoding: raw\ndata file: data.raw\n\n"));
  velk_test::writeBytes(
      dir.file("d.mhd"),
      velk_test::text("ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n"
                      "ElementDataFile = data.raw\n"));
  for (const char* name : {"v.nii", "v.nii.gz", "v.nrrd", "v.mha", "v.ct", "d.nhdr", "d.mhd"}) {
    SCOPED_TRACE(name);
    const velk::FileError error =
        thrown([&] { velk::openVolume(dir.file(name)); }, FileErrorKind::CannotSeek);
    EXPECT_NE(std::string(error.what()).find("Cannot measure the size of"), std::string::npos);
  }
  thrown([&] { velk::loadMesh(dir.file("m.ply")); }, FileErrorKind::CannotSeek);
}

TEST(VolumeFile, SaveTellsItsProgressAndStopsWhenItSaysSo) {
  velk_test::TempDir dir;
  const auto image = velk_test::rampImage<std::uint16_t>(4, 3, 5);
  for (const char* name : {"v.nii.gz", "v.nhdr"}) {
    SCOPED_TRACE(name);
    velk_test::ProgressLog log;
    velk::SaveVolumeOptions options;
    options.progress = log.progress();
    velk::saveVolume(dir.file(name), image, {}, options);
    EXPECT_TRUE(log.grewToItsTotal());
    EXPECT_EQ(log.calls.back().second, 5u);
    velk_test::writeBytes(dir.file(name), {'o', 'l', 'd'});
    const std::vector<std::string> names = velk_test::namesIn(dir.path());
    for (std::size_t stop = 1; stop <= log.calls.size(); ++stop) {
      velk_test::ProgressLog stopping;
      stopping.stopAt = stop;
      options.progress = stopping.progress();
      EXPECT_THROW(velk::saveVolume(dir.file(name), image, {}, options), velk::Cancelled);
      EXPECT_EQ(velk_test::readBytes(dir.file(name)), (std::vector<unsigned char>{'o', 'l', 'd'}));
      EXPECT_EQ(velk_test::namesIn(dir.path()), names);
    }
  }
}

}  // namespace
