// Morphology of volume files slab by slab: equal to the in-memory operations on masks
// of several slabs and voxel types, and the errors of a missing file.
#include <velk/FileError.h>
#include <velk/morphologyFile.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "morphology_support.h"
#include "test_support.h"

namespace {

using velk::ImageC;
using velk::MaskOperation;

// Writes `values` (a volume of T) as `path`, of voxel type `type`.
template <class T>
void writeVolume(const std::string& path, const ImageC<T>& values, velk::VoxelType type) {
  velk::VolumeDescription d;
  d.dimX = values.dim()[0];
  d.dimY = values.dim()[1];
  d.dimZ = values.dim()[2];
  d.type = type;
  d.voxelSize = values.voxelSize();
  std::unique_ptr<velk::SliceWriter> writer = velk::createVolume(path, d);
  writer->writeSlices(values.data(), d.dimZ);
  writer->close();
}

ImageC<unsigned char> readMask(const std::string& path) {
  std::unique_ptr<velk::SliceReader> reader = velk::openVolume(path);
  const velk::VolumeDescription& d = reader->info();
  EXPECT_EQ(d.type, velk::VoxelType::UInt8);
  auto mask = ImageC<unsigned char>::zeros({d.dimX, d.dimY, d.dimZ}, d.voxelSize);
  reader->readSlices(0, d.dimZ, mask.data());
  return mask;
}

TEST(MorphologyFile, SlabsEqualTheWholeVolume) {
  velk_test::TempDir dir;
  // 75 slices of 0.7 mm: a 2 mm ball reaches 2 slices, so slabs of 32 slices, and 3 of
  // them; the 16-bit volume's non-zero voxels are the mask.
  const auto values =
      velk_test::randomImage<unsigned short>({17, 13, 75}, {0.9f, 0.8f, 0.7f}, 0.1, 900, 4);
  ImageC<unsigned char> mask = ImageC<unsigned char>::zeros(values.dim(), values.voxelSize());
  for (std::size_t i = 0; i < mask.voxelCount(); ++i) mask.data()[i] = values.data()[i] != 0;
  const std::string input = dir.file("in.nrrd"), output = dir.file("out.nrrd");
  writeVolume(input, values, velk::VoxelType::UInt16);
  struct Case {
    MaskOperation op;
    ImageC<unsigned char> (*memory)(const ImageC<unsigned char>&, double,
                                    const velk::MorphologyOptions&);
  };
  for (const Case& c :
       {Case{MaskOperation::Dilate, velk::dilate}, Case{MaskOperation::Erode, velk::erode},
        Case{MaskOperation::Opening, velk::opening}, Case{MaskOperation::Closing, velk::closing}}) {
    velk::morphologyFile(input, output, c.op, 2.0);
    const ImageC<unsigned char> want = c.memory(mask, 2.0, {});
    const ImageC<unsigned char> got = readMask(output);
    ASSERT_EQ(got.dim(), want.dim());
    EXPECT_EQ(got.voxelSize(), values.voxelSize());
    for (std::size_t i = 0; i < want.voxelCount(); ++i)
      ASSERT_EQ(got.data()[i], want.data()[i]) << int(c.op) << " at " << i;
  }
}

TEST(MorphologyFile, AMissingInputLeavesTheOutputAlone) {
  velk_test::TempDir dir;
  const std::string output = dir.file("out.nrrd");
  EXPECT_THROW(velk::morphologyFile(dir.file("none.nrrd"), output, MaskOperation::Dilate, 1),
               velk::FileError);
  EXPECT_FALSE(std::ifstream(output).good());
  const auto values = velk_test::randomImage<unsigned char>({4, 4, 4}, {1.f, 1.f, 1.f}, 0.5, 1, 1);
  writeVolume(dir.file("in.nrrd"), values, velk::VoxelType::UInt8);
  EXPECT_THROW(velk::morphologyFile(dir.file("in.nrrd"), output, MaskOperation::Erode, -1),
               std::invalid_argument);
}

// A random mask with closed boxes around cavities, and a box opened to the face x = 0,
// whose inside is no hole: the file's filling equals fillHoles of the whole volume.
TEST(FillHolesFile, EqualsFillHolesOfTheWholeVolume) {
  velk_test::TempDir dir;
  const auto values =
      velk_test::randomImage<unsigned short>({19, 14, 23}, {0.9f, 0.8f, 0.7f}, 0.35, 900, 6);
  ImageC<unsigned char> mask = ImageC<unsigned char>::zeros(values.dim(), values.voxelSize());
  for (std::size_t i = 0; i < mask.voxelCount(); ++i) mask.data()[i] = values.data()[i] != 0;
  ImageC<unsigned short> shelled = values;
  auto box = [&](int x0, int y0, int z0, int n, bool open) {
    for (int z = z0; z < z0 + n; ++z)
      for (int y = y0; y < y0 + n; ++y)
        for (int x = x0; x < x0 + n; ++x) {
          const bool wall = x == x0 || x == x0 + n - 1 || y == y0 || y == y0 + n - 1 || z == z0 ||
                            z == z0 + n - 1;
          const bool door = open && x == x0 && y > y0 && y < y0 + n - 1 && z > z0 && z < z0 + n - 1;
          const unsigned short v = wall && !door ? 5 : 0;
          shelled(x, y, z) = v;
          mask(x, y, z) = v != 0;
        }
  };
  box(3, 3, 3, 6, false);
  box(10, 5, 12, 5, false);
  box(0, 8, 14, 6, true);
  const std::string input = dir.file("in.nrrd"), output = dir.file("out.nii");
  writeVolume(input, shelled, velk::VoxelType::UInt16);
  velk::fillHolesFile(input, output);
  const ImageC<unsigned char> want = velk::fillHoles(mask);
  const ImageC<unsigned char> got = readMask(output);
  ASSERT_EQ(got.dim(), want.dim());
  EXPECT_EQ(got.voxelSize(), values.voxelSize());
  EXPECT_EQ(want(5, 5, 5), 1);
  EXPECT_EQ(want(2, 10, 16), 0);
  for (std::size_t i = 0; i < want.voxelCount(); ++i) ASSERT_EQ(got.data()[i], want.data()[i]) << i;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) (void)entry, ++files;
  EXPECT_EQ(files, 2u);  // the input and the output: the labels are removed
}

TEST(FillHolesFile, AMissingInputLeavesTheOutputAlone) {
  velk_test::TempDir dir;
  const std::string output = dir.file("out.nrrd");
  { std::ofstream(output) << "kept"; }
  EXPECT_THROW(velk::fillHolesFile(dir.file("none.nrrd"), output), velk::FileError);
  std::string kept;
  std::ifstream(output) >> kept;
  EXPECT_EQ(kept, "kept");
}

}  // namespace
