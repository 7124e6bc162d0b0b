// DICOM series on the test files that Debian ships with pydicom: grouping, sorting,
// geometry, refusals, and the file drivers taking a series. Values are compared with
// pydicom's decoding in python/tests/test_dicom.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <velk/velk.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using velk::FileErrorKind;

const std::string kFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
const std::string kCT5N = kFiles + "dicomdirtests/98892001/CT5N";

// Skips the test when the library or the files are absent.
#define REQUIRE_DICOM()                                                     \
  do {                                                                      \
    if (!velk::dicomSupported()) GTEST_SKIP() << "built without DICOM";     \
    if (!fs::exists(kCT5N)) GTEST_SKIP() << "pydicom's test files missing"; \
  } while (0)

FileErrorKind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const velk::FileError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no FileError";
  return FileErrorKind::NotFound;
}

std::vector<char> readAll(velk::SliceReader& reader) {
  std::vector<char> out(reader.info().sliceBytes() * static_cast<std::size_t>(reader.info().dimZ));
  reader.readSlices(0, reader.info().dimZ, out.data());
  return out;
}

// Copies the files of `folders` (each a folder or a file) into `dir`, the n-th as
// "<n>" so that names say nothing of the order.
void copyInto(const velk_test::TempDir& dir, const std::vector<std::string>& from) {
  int n = 0;
  for (const std::string& path : from) {
    std::vector<fs::path> files;
    if (fs::is_directory(path))
      for (const auto& entry : fs::directory_iterator(path)) files.push_back(entry.path());
    else
      files.push_back(path);
    for (const fs::path& file : files) fs::copy_file(file, dir.file(std::to_string(n++)));
  }
}

TEST(DicomSeries, WithoutSupportSaysSo) {
  if (velk::dicomSupported()) GTEST_SKIP() << "built with DICOM";
  velk_test::TempDir dir;
  velk_test::writeBytes(dir.file("a.dcm"), std::vector<unsigned char>(200, 0));
  EXPECT_EQ(kindOf([&] { velk::openVolume(dir.path().string()); }), FileErrorKind::Unsupported);
  EXPECT_EQ(kindOf([&] { velk::openVolume(dir.file("a.dcm")); }), FileErrorKind::Unsupported);
}

TEST(DicomSeries, FolderSortedByPositionWithGeometry) {
  REQUIRE_DICOM();
  std::unique_ptr<velk::SliceReader> reader = velk::openVolume(kCT5N);
  const velk::VolumeDescription& d = reader->info();
  EXPECT_EQ(d.dimX, 16);
  EXPECT_EQ(d.dimY, 16);
  EXPECT_EQ(d.dimZ, 5);
  EXPECT_EQ(d.type, velk::VoxelType::Float32);  // signed 16 bits with intercept -1024
  EXPECT_FLOAT_EQ(d.voxelSize[0], 0.488281f);
  EXPECT_FLOAT_EQ(d.voxelSize[2], 2.5f);
  EXPECT_NEAR(d.geometry.origin[2], -1.2375, 1e-9);
  EXPECT_EQ(d.slope, 1.0);
  const std::vector<velk::DicomSeriesInfo> series = velk::listDicomSeries(kCT5N);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].modality, "CT");
  EXPECT_EQ(series[0].problem, "");
  // Positions rise along the normal through the sorted files.
  double last = -1e9;
  for (const std::string& file : series[0].files) {
    std::unique_ptr<velk::SliceReader> one = velk::openDicomSeries(std::vector<std::string>{file});
    EXPECT_GT(one->info().geometry.origin[2], last);
    last = one->info().geometry.origin[2];
  }
}

TEST(DicomSeries, AFileOpensItsSeriesAndAListItsFiles) {
  REQUIRE_DICOM();
  const std::vector<velk::DicomSeriesInfo> series = velk::listDicomSeries(kCT5N);
  std::unique_ptr<velk::SliceReader> folder = velk::openVolume(kCT5N);
  std::unique_ptr<velk::SliceReader> file = velk::openVolume(series[0].files[2]);
  std::vector<std::string> shuffled = series[0].files;
  std::swap(shuffled[0], shuffled[4]);
  std::unique_ptr<velk::SliceReader> list = velk::openDicomSeries(shuffled);
  EXPECT_EQ(readAll(*file), readAll(*folder));
  EXPECT_EQ(readAll(*list), readAll(*folder));
}

TEST(DicomSeries, RefusalsNameTheirKind) {
  REQUIRE_DICOM();
  const std::string d = kFiles + "dicomdirtests/";
  velk_test::TempDir duplicate, several, empty, colour;
  copyInto(duplicate,
           {kCT5N, kCT5N + "/" + fs::directory_iterator(kCT5N)->path().filename().string()});
  copyInto(several, {kCT5N, d + "98892003/MR1"});
  copyInto(colour, {kFiles + "SC_rgb_rle_2frame.dcm"});  // two RGB frames, no positions
  const struct {
    std::string path;
    FileErrorKind kind;
  } cases[] = {
      {d + "77654033/CT2", FileErrorKind::SliceGap},       // 4 slices, 200 mm between two
      {d + "98892003/MR2", FileErrorKind::SeveralSeries},  // three localisers
      {d + "98892003/MR700", FileErrorKind::MixedSlices},  // 7 orientations, one UID
      {duplicate.path().string(), FileErrorKind::DuplicateSlice},
      {several.path().string(), FileErrorKind::SeveralSeries},
      {empty.path().string(), FileErrorKind::NotFound},
      {d + "no such folder/x.dcm", FileErrorKind::NotFound},
      {colour.path().string(), FileErrorKind::WrongType},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kindOf([&] { velk::openVolume(c.path); }), c.kind) << c.path;
  // Choosing a series of the folder reads it; a key that is not there is refused.
  velk::DicomOptions options;
  options.series = velk::listDicomSeries(several.path().string())[0].key;
  EXPECT_GT(velk::openDicomSeries(several.path().string(), options)->info().dimZ, 0);
  options.series = "1.2.3";
  EXPECT_EQ(kindOf([&] { velk::openDicomSeries(several.path().string(), options); }),
            FileErrorKind::BadHeader);
  // A gap read anyway: the z step spans first to last.
  velk::DicomOptions anyway;
  anyway.readIrregular = true;
  std::unique_ptr<velk::SliceReader> gapped = velk::openDicomSeries(d + "77654033/CT2", anyway);
  EXPECT_EQ(gapped->info().dimZ, 4);
  EXPECT_NEAR(gapped->info().voxelSize[2], (103.0 - -99.48 - 0.0) / 3, 1.0);
  // Colour is listed, and refused even when irregular series are read anyway.
  const std::vector<velk::DicomSeriesInfo> listed = velk::listDicomSeries(colour.path().string());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].problem.find("colour"), std::string::npos) << listed[0].problem;
  EXPECT_EQ(kindOf([&] { velk::openDicomSeries(colour.path().string(), anyway); }),
            FileErrorKind::WrongType);
}

TEST(DicomSeries, MultiFrameFramesAtTheirOffsets) {
  REQUIRE_DICOM();
  velk_test::TempDir dir;
  fs::copy_file(kFiles + "rtdose.dcm", dir.file("dose.dcm"));
  std::unique_ptr<velk::SliceReader> reader = velk::openVolume(dir.file("dose.dcm"));
  EXPECT_EQ(reader->info().dimZ, 15);
  EXPECT_EQ(reader->info().type, velk::VoxelType::UInt32);
  EXPECT_FLOAT_EQ(reader->info().voxelSize[2], 5.0f);
  EXPECT_NEAR(reader->info().geometry.origin[2], -761.87, 1e-9);
}

TEST(DicomSeries, NotWrittenAndEverySyntaxOneVolume) {
  REQUIRE_DICOM();
  velk_test::TempDir dir;
  velk::VolumeDescription d;
  d.dimX = d.dimY = d.dimZ = 2;
  EXPECT_EQ(kindOf([&] { velk::createVolume(dir.file("out.dcm"), d); }),
            FileErrorKind::CannotCreate);
  std::unique_ptr<velk::SliceReader> reader = velk::openVolume(kCT5N);
  EXPECT_EQ(
      kindOf([&] { velk::labelFile(*reader, dir.file("labels.dcm"), 0, HUGE_VAL, velk::N26); }),
      FileErrorKind::CannotCreate);
  // MR_small in every transfer syntax: the same voxels.
  const auto voxels = [](const std::string& name) {
    return readAll(*velk::openDicomSeries(std::vector<std::string>{kFiles + name}));
  };
  const std::vector<char> plain = voxels("MR_small.dcm");
  for (const char* name : {"MR_small_implicit.dcm", "MR_small_bigendian.dcm", "MR_small_RLE.dcm",
                           "MR_small_jpeg_ls_lossless.dcm"})
    EXPECT_EQ(voxels(name), plain) << name;
  // JPEG 2000 is optional (OpenJPEG): refused as Unsupported where the build lacks it.
  try {
    EXPECT_EQ(voxels("MR_small_jp2klossless.dcm"), plain);
  } catch (const velk::FileError& error) {
    EXPECT_EQ(error.kind(), FileErrorKind::Unsupported) << error.what();
  }
}

TEST(DicomSeries, FileDriversTakeASeries) {
  REQUIRE_DICOM();
  velk::Volume volume = velk::loadVolume(kCT5N);
  const auto& image = std::get<velk::ImageC<float>>(volume.image);
  std::size_t above = 0;
  for (std::size_t i = 0; i < image.voxelCount(); ++i) above += image.data()[i] >= 0 ? 1 : 0;
  velk_test::TempDir dir;
  std::vector<std::uint64_t> counts;
  std::unique_ptr<velk::SliceReader> reader = velk::openVolume(kCT5N);
  velk::labelFile(*reader, dir.file("labels.ct"), 0, HUGE_VAL, velk::N26, &counts);
  std::uint64_t labelled = 0;
  for (std::size_t l = 1; l < counts.size(); ++l) labelled += counts[l];
  EXPECT_EQ(labelled, above);
  const velk::IsosurfaceFileResult surface = velk::isosurfaceFile(kCT5N, 0.0, dir.file("s.ply"));
  EXPECT_GT(surface.triangles, 0u);
}

TEST(DicomSeriesOnThreads, SameVoxelsOnAnyThreads) {
  REQUIRE_DICOM();
  velk::DicomOptions one;
  one.threads = 1;
  velk::DicomOptions four;
  four.threads = 4;
  std::unique_ptr<velk::SliceReader> a = velk::openDicomSeries(kCT5N, one);
  std::unique_ptr<velk::SliceReader> b = velk::openDicomSeries(kCT5N, four);
  EXPECT_EQ(readAll(*a), readAll(*b));
  std::vector<char> slice(b->info().sliceBytes()), whole = readAll(*a);
  // Slice by slice: on from the first (decoded ahead on the threads), back, and a jump.
  const int n = b->info().dimZ;
  std::vector<int> order;
  for (int z = 0; z < n; ++z) order.push_back(z);
  for (int z = n; z-- > 0;) order.push_back(z);
  order.push_back(3);
  for (int z : order) {
    b->read(z, slice.data());
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), whole.begin() + z * slice.size())) << z;
  }
  // A reader's whole volume, as loadVolume(path) gives it.
  const velk::Volume volume = velk::loadVolume(*b);
  const auto& image = std::get<velk::ImageC<float>>(volume.image);
  EXPECT_EQ(std::memcmp(image.data(), whole.data(), whole.size()), 0);
  EXPECT_EQ(volume.geometry.origin, b->info().geometry.origin);
  // The frames of one file share out over threads too.
  const std::vector<std::string> dose = {kFiles + "rtdose.dcm"};
  EXPECT_EQ(readAll(*velk::openDicomSeries(dose, one)),
            readAll(*velk::openDicomSeries(dose, four)));
}

}  // namespace
