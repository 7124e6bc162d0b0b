// Morphology of volume files slab by slab: equal to the in-memory operations on masks
// of several slabs and voxel types, and the errors of a missing file.
#include <velk/FileError.h>
#include <velk/morphologyFile.h>

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
