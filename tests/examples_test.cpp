// The example programs, run end to end on the phantom that velk-demo writes; their
// output files are read back through the library.
#include <velk/CTImage.h>
#include <velk/io.h>
#include <velk/read.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

using velk_test::TempDir;

int run(const std::string& command) {
  return std::system((command + " > /dev/null").c_str());
}

TEST(Examples, LabelHistogramAndSphereWriteFilesThatReadBack) {
  TempDir dir;
  const std::string phantom = dir.file("phantom.ct"), labels = dir.file("labels.ct"),
                    picture = dir.file("slice.png"), histogram = dir.file("histogram.txt"),
                    sphere = dir.file("sphere.ply");
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + phantom), 0);
  ASSERT_EQ(run(std::string(VELK_LABEL) + " " + phantom +
                " --threshold 800 --connectivity 6 --threads 3 --labels " + labels + " --picture " +
                picture),
            0);
  ASSERT_EQ(run(std::string(VELK_HISTOGRAM) + " " + phantom + " --bin-width 250 -o " + histogram),
            0);
  ASSERT_EQ(run(std::string(VELK_SPHERE) + " --radius 2 --refinements 2 -o " + sphere), 0);

  velk::ImageC<unsigned short> volume;
  velk::readCT(phantom.c_str(), volume);
  int d[3];
  float s[3];
  unsigned int* l = readCTImage32(labels.c_str(), &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
  EXPECT_EQ(d[0], volume.dim()[0]);
  EXPECT_EQ(d[2], volume.dim()[2]);
  EXPECT_EQ(s[2], volume.voxelSize()[2]);
  unsigned highest = 0;
  const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(l[i] != 0, volume.data()[i] >= 800) << i;
    highest = std::max(highest, l[i]);
  }
  EXPECT_EQ(highest, 5u);  // three spheres, a shell and a cube
  std::free(l);

  EXPECT_EQ(velk_test::readBytes(picture).at(1), 'P');
  EXPECT_EQ(velk::io::get_array_size(histogram.c_str(), 0), std::make_pair(3, 5));
  std::ifstream ply(sphere);
  std::string line;
  std::getline(ply, line);
  EXPECT_EQ(line, "ply");
  EXPECT_EQ(velk::io::get_array_size(sphere.c_str(), 0).second, 10 + 162 + 320);
}

}  // namespace
