// What the file name's extension decides for every format: the format, the types it can
// hold, and whether labelFile can write its labels in place.
#include <gtest/gtest.h>

#include <cmath>

#include <velk/labelFile.h>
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
  // labelFile writes labels in place: never into compressed data or a detached header.
  velk::saveVolume(dir.file("mask.nii"), velk_test::rampImage<std::uint8_t>(3, 2, 2));
  auto reader = velk::openVolume(dir.file("mask.nii"));
  for (const char* name : {"labels.nii.gz", "labels.nhdr", "labels.mhd"})
    thrown([&] { velk::labelFile(*reader, dir.file(name), 1, HUGE_VAL, velk::N26); },
           FileErrorKind::CannotCreate);
}

}  // namespace
