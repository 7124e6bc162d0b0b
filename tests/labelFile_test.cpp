// Labelling volume files slice by slice, against labelComponents on the same masks.
#include <velk/componentFilters.h>
#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/load.h>
#include <velk/sliceStream.h>
#include <velk/threshold.h>
#include <velk/volumeReader.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::ImageC;
using velk::Neighborhood;
using velk_test::Bytes;
using velk_test::TempDir;

// As a bound it leaves that side of a band open: every number passes a comparison with it, NaN
// does not.
const double kInfinity = std::numeric_limits<double>::infinity();

// Checks the label file at `path` against labelComponents on `mask`: dimensions, voxel
// sizes, every label, k and the voxel counts.
void expectLabelsOf(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    const std::string& path, std::uint64_t k,
                    const std::vector<std::uint64_t>& counts) {
  ImageC<unsigned int> expected;
  const int expectedK = velk::labelComponents(mask, connectivity, expected);
  ASSERT_EQ(k, static_cast<std::uint64_t>(expectedK));
  const ImageC<unsigned int> labels = velk::loadCT<unsigned int>(path);
  // The dimensions are compared before the labels because n comes from the mask and then sets how
  // much of labels.data() is read. A failed ASSERT leaves this function but not the test that
  // called it.
  ASSERT_EQ(labels.dim(), mask.dim());
  ASSERT_EQ(labels.voxelSize(), mask.voxelSize());
  const std::size_t n = mask.voxelCount();
  // The labels must agree number by number, not merely describe the same components. labelFile
  // therefore has to number components in the same order as labelComponents.
  ASSERT_EQ(std::vector<unsigned>(labels.data(), labels.data() + n),
            std::vector<unsigned>(expected.data(), expected.data() + n));
  // Entry 0 counts the background, so k components give k + 1 counts, which add up to the number
  // of voxels. With no foreground at all one entry remains.
  std::vector<std::uint64_t> expectedCounts(static_cast<std::size_t>(expectedK) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++expectedCounts[expected.data()[i]];
  EXPECT_EQ(counts, expectedCounts);
}

// A neighbourhood whose voxels reach x - 1 and x + 1 but not their x neighbours: one
// provisional label per voxel.
Neighborhood diagonalOnly() {
  Neighborhood n = velk::N26;
  // The six face neighbours are cleared in opposite pairs. This keeps the neighbourhood symmetric,
  // which labelFile demands, and leaves the neighbours across edges and corners.
  n(-1, 0, 0) = n(1, 0, 0) = n(0, -1, 0) = n(0, 1, 0) = n(0, 0, -1) = n(0, 0, 1) = 0;
  return n;
}

// Random voxels of T in 0..255 (below 128 with probability 1 - density), with some
// whole slices below 128: foreground blocks broken by empty slices.
template <class T>
ImageC<T> randomVolume(int dimX, int dimY, int dimZ, double density, std::mt19937& random) {
  auto volume = ImageC<T>::zeros({dimX, dimY, dimZ}, {0.5f, 0.25f, 2.f});
  std::bernoulli_distribution on(density);
  std::uniform_int_distribution<int> high(128, 255), low(0, 127);
  const std::size_t area = static_cast<std::size_t>(dimX) * dimY;
  for (std::size_t i = 0; i < volume.voxelCount(); ++i) {
    // i / area is the slice that voxel i lies in, so slices 3, 8, 13 and so on hold low values
    // only. A volume of three slices or fewer has no such slice.
    const bool emptySlice = (i / area) % 5 == 3;
    volume.data()[i] = static_cast<T>(on(random) && !emptySlice ? high(random) : low(random));
  }
  return volume;
}

// Labels `volume` through files and compares the result with thresholding and labelling it in
// memory. It also checks that the input's bytes are unchanged and that the folder holds nothing
// but input and output, so a temporary file left behind fails the test.
template <class T>
void expectSameAsInMemory(const ImageC<T>& volume, double lower, double upper,
                          const Neighborhood& connectivity) {
  TempDir dir;
  const std::string input = dir.file("in.ct"), output = dir.file("labels.ct");
  velk::saveCT(input, volume);
  const Bytes before = velk_test::readBytes(input);
  std::vector<std::uint64_t> counts;
  const std::uint64_t k = velk::labelFile(input, output, lower, upper, connectivity, &counts);
  expectLabelsOf(velk::threshold(volume, lower, upper), connectivity, output, k, counts);
  EXPECT_EQ(velk_test::readBytes(input), before);
  EXPECT_EQ(velk_test::namesIn(dir.path()), (std::vector<std::string>{"in.ct", "labels.ct"}));
}

TEST(LabelFile, MatchesLabelComponentsOnRandomVolumes) {
  struct Shape {
    int x, y, z;
  };
  // Rows shorter than 8 voxels and longer than 64, single rows, single columns.
  const Shape shapes[] = {{1, 1, 30}, {30, 1, 1}, {1, 20, 3}, {13, 7, 11}, {70, 3, 6}};
  const Neighborhood neighborhoods[] = {velk::N6, velk::N18, velk::N26, diagonalOnly()};
  // One generator runs through all 5 × 3 × 4 = 60 cases, so the voxels of a case depend on the
  // cases before it. Adding, removing or reordering cases changes the volumes of those that
  // follow.
  std::mt19937 random(2024);
  for (const Shape& s : shapes)
    for (double density : {0.1, 0.5, 0.95})
      for (const Neighborhood& n : neighborhoods) {
        SCOPED_TRACE(testing::Message() << s.x << "x" << s.y << "x" << s.z << " density " << density
                                        << " connectivity " << velk::connectivity(n));
        // randomVolume draws its high values from 128..255, so this band makes `density` the share
        // of foreground voxels outside the empty slices.
        expectSameAsInMemory(randomVolume<unsigned char>(s.x, s.y, s.z, density, random), 128, 255,
                             n);
      }
}

TEST(LabelFile, SelectsABandOfEveryVoxelType) {
  std::mt19937 random(7);
  // Bands of whole and fractional bounds, open and empty ones.
  const struct {
    // 300..400 lies above every value made here and above what an unsigned char can hold, so a
    // bound narrowed to the voxel type would select the wrong voxels. 90..80 has its bounds
    // reversed, and a NaN bound compares false with every voxel.
    double lower, upper;
  } bands[] = {{128, 255}, {100.5, 180.5}, {-kInfinity, 60}, {200, kInfinity},
               {0, 0},     {300, 400},     {90, 80},         {std::nan(""), 255}};
  for (const auto& band : bands) {
    SCOPED_TRACE(testing::Message() << "band " << band.lower << ".." << band.upper);
    expectSameAsInMemory(randomVolume<unsigned char>(19, 9, 8, 0.5, random), band.lower, band.upper,
                         velk::N26);
    expectSameAsInMemory(randomVolume<unsigned short>(19, 9, 8, 0.5, random), band.lower,
                         band.upper, velk::N6);
    expectSameAsInMemory(randomVolume<unsigned int>(19, 9, 8, 0.5, random), band.lower, band.upper,
                         velk::N18);
    auto floats = randomVolume<float>(19, 9, 8, 0.5, random);
    // A NaN voxel belongs to no band, not even one with an infinite bound. Index 5 is not a
    // multiple of 3, so the loop below leaves it alone. The halves added there put voxels exactly
    // on fractional bounds, such as 180 + 0.5 on 180.5.
    floats.data()[5] = std::nanf("");
    for (std::size_t i = 0; i < floats.voxelCount(); i += 3) floats.data()[i] += 0.5f;
    expectSameAsInMemory(floats, band.lower, band.upper, velk::N26);
    auto doubles = randomVolume<double>(19, 9, 8, 0.5, random);
    // A quarter less moves voxels across whole bounds: 128 becomes 127.75 and drops out of
    // 128..255. Converting the voxels to integers before comparing would give another mask.
    for (std::size_t i = 0; i < doubles.voxelCount(); i += 2) doubles.data()[i] -= 0.25;
    expectSameAsInMemory(doubles, band.lower, band.upper, velk::N6);
  }
}

TEST(LabelFile, GrowsItsTableOnVolumesOfManyProvisionalLabels) {
  // Far more provisional labels than the table starts with, in slices of 1 MiB labels.
  std::mt19937 random(99);
  // A slice has 512 × 512 = 262144 voxels, about half of them foreground, and slice 3 is empty.
  // With one provisional label per voxel, the five other slices make some 655000 labels.
  expectSameAsInMemory(randomVolume<unsigned short>(512, 512, 6, 0.5, random), 128, 255,
                       diagonalOnly());
  expectSameAsInMemory(randomVolume<unsigned char>(256, 256, 24, 0.3, random), 128, 255, velk::N6);
}

TEST(LabelFile, LabelsRAWFilesOfBothByteOrdersAndSigns) {
  std::mt19937 random(5);
  const int dimX = 23, dimY = 6, dimZ = 9;
  const std::size_t n = static_cast<std::size_t>(dimX) * dimY * dimZ;
  std::vector<std::uint16_t> values(n);
  for (auto& v : values) v = static_cast<std::uint16_t>(random());
  const velk::numeric_array<float, 3> size(0.5f, 1.f, 3.f);
  // The bands tell the readings apart: a wrong byte order or sign selects other voxels.
  const struct {
    // The magnitude is the size of a voxel in bytes. A minus sign means that the file holds the
    // two bytes in the order opposite to the host's.
    int voxelBytes;
    bool isSigned;
    double lower, upper;
  } cases[] = {{1, false, 20, 140},      {1, true, -100, 20},     {2, false, 9000, 40000},
               {-2, false, 9000, 40000}, {2, true, -20000, 3000}, {-2, true, -20000, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "voxelBytes " << c.voxelBytes << " signed " << c.isSigned);
    TempDir dir;
    Bytes file;
    auto mask = ImageC<unsigned char>::zeros({dimX, dimY, dimZ}, size);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t v = values[i];
      // The number that labelFile should read from the bytes stored for this voxel. For v = 0x12F0
      // a one-byte voxel is 0xF0, which is 240 unsigned and -16 signed. A two-byte voxel is 4848,
      // stored as F0 12 in host order and as 12 F0 reversed.
      double value;
      if (c.voxelBytes == 1) {
        file.push_back(static_cast<unsigned char>(v));
        value = c.isSigned ? static_cast<signed char>(v & 0xff) : (v & 0xff);
      } else {
        // Host order is little-endian; the reversed file holds the other one.
        const unsigned char low = v & 0xff, high = v >> 8;
        const bool host = c.voxelBytes == 2;
        file.push_back(host ? low : high);
        file.push_back(host ? high : low);
        value = c.isSigned ? static_cast<std::int16_t>(v) : v;
      }
      // Both bounds belong to the band. The comparison is made in double, which holds each of
      // these 8-bit and 16-bit values exactly.
      mask.data()[i] = value >= c.lower && value <= c.upper;
    }
    // A RAWVolume states no number of slices, so it has to follow from the file's length. With
    // one-byte voxels a slice takes 23 × 6 = 138 bytes, and 9 × 138 + 3 = 1245 bytes must still
    // give 9 slices.
    file.insert(file.end(), {1, 2, 3});  // less than a slice: not a voxel
    velk_test::writeBytes(dir.file("in.raw"), file);
    std::vector<std::uint64_t> counts;
    velk::RAWVolume in{dir.file("in.raw"), dimX, dimY, c.voxelBytes, c.isSigned, size};
    const std::uint64_t k =
        velk::labelFile(in, dir.file("labels.ct"), c.lower, c.upper, velk::N18, &counts);
    expectLabelsOf(mask, velk::N18, dir.file("labels.ct"), k, counts);
  }
}

// A segmentation of T: runs of a few values (some negative for signed T) and 0.
template <class T>
ImageC<T> randomSegmentation(int dimX, int dimY, int dimZ, std::mt19937& random) {
  auto volume = ImageC<T>::zeros({dimX, dimY, dimZ}, {0.5f, 0.25f, 2.f});
  // The third nonzero value is -3 for a signed T and 3 otherwise. The largest value of T is there
  // too, so a reader that narrows voxels or loses their sign changes the components.
  const T values[] = {0, 1, 2, static_cast<T>(std::numeric_limits<T>::is_signed ? -3 : 3),
                      std::numeric_limits<T>::max()};
  // About half of the voxels repeat the one before them in raster order, so runs continue across
  // the ends of rows and slices. The others draw one of the five values, 0 included. Testing i > 0
  // first keeps voxel 0 from reading before the buffer.
  for (std::size_t i = 0; i < volume.voxelCount(); ++i)
    volume.data()[i] = i > 0 && random() % 2 == 0 ? volume.data()[i - 1] : values[random() % 5];
  return volume;
}

// Checks the label file at `path` against labelSegmentation on the voxels of `volume`
// in lower..upper (the others 0).
template <class T>
void expectSegmentationLabels(const ImageC<T>& volume, double lower, double upper,
                              const Neighborhood& connectivity, const std::string& path,
                              std::uint64_t k) {
  auto selected = ImageC<T>::zeros(volume.dim(), volume.voxelSize());
  for (std::size_t i = 0; i < volume.voxelCount(); ++i) {
    const T v = volume.data()[i];
    // A 0 inside the band, as with 0..2.5, stays 0 and so looks the same as a voxel outside it.
    selected.data()[i] = v >= lower && v <= upper ? v : T{0};
  }
  ImageC<unsigned int> expected;
  ASSERT_EQ(k,
            static_cast<std::uint64_t>(velk::labelSegmentation(selected, connectivity, expected)));
  const ImageC<unsigned int> labels = velk::loadCT<unsigned int>(path);
  ASSERT_EQ(labels.dim(), volume.dim());
  const std::size_t n = volume.voxelCount();
  ASSERT_EQ(std::vector<unsigned>(labels.data(), labels.data() + n),
            std::vector<unsigned>(expected.data(), expected.data() + n));
}

template <class T>
void expectSegmentationFileAsInMemory(const ImageC<T>& volume, double lower, double upper,
                                      const Neighborhood& connectivity) {
  TempDir dir;
  velk::saveCT(dir.file("in.ct"), volume);
  velk::LabelFileOptions options;
  options.segmentation = true;
  // The null pointer asks for no counts, so these runs cover a caller that wants just the labels
  // and k.
  const std::uint64_t k = velk::labelFile(dir.file("in.ct"), dir.file("labels.ct"), lower, upper,
                                          connectivity, nullptr, options);
  expectSegmentationLabels(volume, lower, upper, connectivity, dir.file("labels.ct"), k);
}

TEST(LabelFile, LabelsSegmentationsAsInMemory) {
  std::mt19937 random(11);
  for (const Neighborhood* n : {&velk::N6, &velk::N26}) {
    SCOPED_TRACE(testing::Message() << "connectivity " << velk::connectivity(*n));
    expectSegmentationFileAsInMemory(randomSegmentation<unsigned char>(70, 9, 8, random), 1,
                                     kInfinity, *n);
    expectSegmentationFileAsInMemory(randomSegmentation<unsigned short>(19, 9, 8, random), 2, 65535,
                                     *n);
    // The values are 0, 1, 2, 3 and the largest unsigned int. The fractional bound keeps 1 and 2
    // and drops the last two.
    expectSegmentationFileAsInMemory(randomSegmentation<unsigned int>(19, 9, 8, random), 0, 2.5,
                                     *n);
    // A signed 16-bit RAW file, negative values included.
    const ImageC<short> signedVolume = randomSegmentation<short>(23, 6, 9, random);
    TempDir dir;
    // The voxels are written just as they lie in memory, so the file has the host's byte order.
    // That is why the RAWVolume below says 2 and not -2.
    Bytes file(
        reinterpret_cast<const unsigned char*>(signedVolume.data()),
        reinterpret_cast<const unsigned char*>(signedVolume.data() + signedVolume.voxelCount()));
    velk_test::writeBytes(dir.file("in.raw"), file);
    velk::LabelFileOptions options;
    options.segmentation = true;
    const std::uint64_t k =
        velk::labelFile(velk::RAWVolume{dir.file("in.raw"), 23, 6, 2, true}, dir.file("labels.ct"),
                        -kInfinity, kInfinity, *n, nullptr, options);
    // This check compares no voxel sizes, which suits a RAWVolume that was given none. The
    // infinite bounds select every value, so -3 has to form components as well.
    expectSegmentationLabels(signedVolume, -kInfinity, kInfinity, *n, dir.file("labels.ct"), k);
  }
  // Float voxels are not a segmentation.
  TempDir dir;
  velk::saveCT(dir.file("in.ct"), ImageC<float>::zeros({2, 2, 2}, {1.f, 1.f, 1.f}));
  velk::LabelFileOptions options;
  options.segmentation = true;
  try {
    velk::labelFile(dir.file("in.ct"), dir.file("labels.ct"), 1, kInfinity, velk::N6, nullptr,
                    options);
    FAIL() << "expected FileError";
  } catch (const velk::FileError& error) {
    EXPECT_EQ(error.kind(), FileErrorKind::WrongType);
  }
  // The refusal must come without an output file or a temporary one left in the folder.
  EXPECT_EQ(velk_test::namesIn(dir.path()), std::vector<std::string>{"in.ct"});
}

TEST(LabelFile, EmptyVolumesGiveEmptyLabelFiles) {
  TempDir dir;
  const std::string output = dir.file("labels.ct");
  std::vector<std::uint64_t> counts;
  // A CT file without voxels, and a RAW file shorter than one slice.
  velk::saveCT(dir.file("flat.ct"), ImageC<unsigned char>::zeros({0, 5, 5}, {1.f, 2.f, 3.f}));
  EXPECT_EQ(velk::labelFile(dir.file("flat.ct"), output, 0, 255, velk::N26, &counts), 0u);
  // Without voxels there is still the background's entry, with a count of 0.
  EXPECT_EQ(counts, std::vector<std::uint64_t>{0});
  velk::CTSliceReader flat(output);
  EXPECT_EQ(flat.info().dimY, 5);
  EXPECT_EQ(flat.info().voxelSize, (velk::numeric_array<float, 3>(1.f, 2.f, 3.f)));
  // A slice of 4 × 4 voxels needs at least 16 bytes. 15 bytes complete none, which gives a volume
  // of no slices and not an error.
  velk_test::writeBytes(dir.file("short.raw"), Bytes(15, 9));
  EXPECT_EQ(velk::labelFile(velk::RAWVolume{dir.file("short.raw"), 4, 4}, output, 0, 255, velk::N26,
                            &counts),
            0u);
  EXPECT_EQ(velk::CTSliceReader(output).info().dimZ, 0);
  // The 8-byte header and three 4-byte voxel sizes, with no labels between them. The file of the
  // first run was longer or equal in no other part, so replacing it leaves nothing behind.
  EXPECT_EQ(velk_test::readBytes(output).size(), 8u + 12u);
}

// Each case fails before or while writing; the file already at the output path stays as
// it was and no temporary file is left beside it. A good run then replaces it.
TEST(LabelFile, ReportsBadInputsAndOutputsAndKeepsTheOldOutput) {
  TempDir dir;
  const std::string good = dir.file("good.ct"), output = dir.file("labels.ct");
  std::mt19937 random(3);
  const auto volume = randomVolume<unsigned short>(4, 3, 2, 0.5, random);
  velk::saveCT(good, volume);
  // Three big-endian 16-bit numbers in the order z, x, y, then the type. The voxels need 4 × 3 × 2
  // × 2 = 48 bytes and the truncated file gets 30, hence the "18 of 48" in the expected message.
  const Bytes header16 = {0, 2, 0, 4, 0, 3, 0xFF, 0xFE};  // 4 × 3 × 2, 16-bit
  velk_test::writeBytes(dir.file("truncated.ct"), velk_test::concat({header16, Bytes(30, 7)}));
  velk_test::writeBytes(dir.file("unknown.ct"), {0, 1, 0, 1, 0, 1, 0xFF, 0x10, 1});
  // Five bytes end inside the 8-byte header.
  velk_test::writeBytes(dir.file("short.ct"), {0, 1, 0, 1, 0});
  // A width of 70000 does not fit the 16-bit field of a CT header, whose largest value is 65535.
  // The file holds one complete row of that width, so its length gives no reason to fail.
  velk_test::writeBytes(dir.file("wide.raw"), Bytes(70000, 1));
  std::filesystem::create_directory(dir.file("folder"));
  const Bytes old = {'o', 'l', 'd'};
  velk_test::writeBytes(output, old);
  const std::vector<std::string> names = velk_test::namesIn(dir.path());
  const Bytes goodBytes = velk_test::readBytes(good);

  // The inner lambda copies both paths. The strings that dir.file() returns in the table are
  // temporaries, gone by the time the loop makes the call, so capturing them by reference would
  // leave it reading dead objects.
  auto ct = [&](const std::string& in, const std::string& out) {
    return [=] { velk::labelFile(in, out, 128, 255, velk::N6); };
  };
  const std::string wide = dir.file("wide.raw");
  auto raw = [&](int dimX, int dimY, int voxelBytes) {
    return [=] {
      velk::labelFile(velk::RAWVolume{wide, dimX, dimY, voxelBytes}, output, 1, kInfinity,
                      velk::N6);
    };
  };
  const struct {
    const char* what;
    std::function<void()> call;
    FileErrorKind kind;
    std::string message;  // part of what()
  } cases[] = {
      {"missing input", ct(dir.file("missing.ct"), output), FileErrorKind::NotFound, "not found"},
      {"input folder", ct(dir.file("folder"), output), FileErrorKind::ReadError, "folder"},
      {"unknown type", ct(dir.file("unknown.ct"), output), FileErrorKind::WrongType, "type"},
      {"short header", ct(dir.file("short.ct"), output), FileErrorKind::TooShort, "too short"},
      {"truncated voxels", ct(dir.file("truncated.ct"), output), FileErrorKind::Truncated,
       dir.file("truncated.ct") + " is truncated: 18 of 48 voxel bytes missing"},
      {"RAW without width", raw(0, 1, 1), FileErrorKind::InvalidDimensions, "Invalid"},
      {"RAW of 3-byte voxels", raw(10, 10, 3), FileErrorKind::InvalidDimensions, "voxelBytes"},
      {"RAW too wide for CT", raw(70000, 1, 1), FileErrorKind::InvalidDimensions, "Invalid"},
      {"output is the input", ct(good, good), FileErrorKind::CannotCreate, "the input file"},
      {"output folder missing", ct(good, dir.file("none/labels.ct")), FileErrorKind::CannotCreate,
       "none/labels.ct"},
      {"output is a folder", ct(good, dir.file("folder")), FileErrorKind::CannotCreate,
       "not a regular file"},
      {"output is a device", ct(good, "/dev/full"), FileErrorKind::CannotCreate,
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const velk::FileError error = velk_test::thrown(c.call, c.kind);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    EXPECT_EQ(velk_test::readBytes(output), old);
    EXPECT_EQ(velk_test::namesIn(dir.path()), names);
  }
  // One case names the input as its own output. It must be refused before the file is opened for
  // writing, or the volume would be lost.
  EXPECT_EQ(velk_test::readBytes(good), goodBytes);

  // N6 without (1, 0, 0) still holds (-1, 0, 0), so one voxel would be a neighbour of another but
  // not the reverse. This is a wrong argument and not a file problem, so it arrives as
  // std::invalid_argument instead of FileError.
  Neighborhood lopsided = velk::N6;
  lopsided(1, 0, 0) = 0;
  try {
    velk::labelFile(good, output, 128, 255, lopsided);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Neighborhood not symmetric");
  }
  {
    // Writes beyond the header fail as on a full disk.
    velk_test::FileSizeLimit limit(20);
    // The complete output takes 8 bytes of header, 24 × 4 = 96 bytes of labels and 12 bytes of
    // voxel sizes. At 20 bytes the header fits and the labels do not. The limit has its own scope
    // because the run further down must be able to write the whole file.
    const velk::FileError error = velk_test::thrown(ct(good, output), FileErrorKind::WriteError);
    EXPECT_NE(std::string(error.what()).find(output), std::string::npos) << error.what();
  }
  EXPECT_EQ(velk_test::readBytes(output), old);
  EXPECT_EQ(velk_test::namesIn(dir.path()), names);

  std::vector<std::uint64_t> counts;
  const std::uint64_t k = velk::labelFile(good, output, 128, 255, velk::N6, &counts);
  expectLabelsOf(velk::threshold(volume, 128, 255), velk::N6, output, k, counts);
  // `names` already lists labels.ct from the old output, so replacing that file leaves the list as
  // it was.
  EXPECT_EQ(velk_test::namesIn(dir.path()), names);
}

TEST(LabelFile, StopsBetweenSlicesWhenCancelledAndKeepsTheOldOutput) {
  TempDir dir;
  const std::string input = dir.file("in.ct"), output = dir.file("labels.ct");
  std::mt19937 random(5);
  const auto volume = randomVolume<unsigned char>(9, 7, 6, 0.5, random);
  velk::saveCT(input, volume);
  const Bytes old = {'o', 'l', 'd'};
  velk_test::writeBytes(output, old);
  const std::vector<std::string> names = velk_test::namesIn(dir.path());
  int asked = 0;
  velk::LabelFileOptions never;
  never.cancelled = [&] { return ++asked, false; };
  std::vector<std::uint64_t> counts;
  const std::uint64_t k = velk::labelFile(input, output, 128, 255, velk::N26, &counts, never);
  expectLabelsOf(velk::threshold(volume, 128, 255), velk::N26, output, k, counts);
  const int slices = asked;  // both passes: 6 slices, then those holding labels
  EXPECT_GT(slices, 6);
  // Stopping at each question in turn, in the first pass and in the second: Cancelled,
  // or what the question throws, and the output as it was.
  for (int stop = 1; stop <= slices; ++stop) {
    SCOPED_TRACE(stop);
    velk_test::writeBytes(output, old);
    asked = 0;
    velk::LabelFileOptions options;
    options.cancelled = [&] { return ++asked == stop; };
    EXPECT_THROW(velk::labelFile(input, output, 128, 255, velk::N26, nullptr, options),
                 velk::Cancelled);
    EXPECT_EQ(velk_test::readBytes(output), old);
    EXPECT_EQ(velk_test::namesIn(dir.path()), names);
  }
  velk::RAWVolume raw{input, 9, 7 * 6, 1};  // the CT file's bytes read as one RAW slice
  velk::LabelFileOptions throwing;
  throwing.cancelled = []() -> bool { throw std::runtime_error("from the question"); };
  EXPECT_THROW(velk::labelFile(raw, output, 1, kInfinity, velk::N6, nullptr, throwing),
               std::runtime_error);
  EXPECT_EQ(velk_test::readBytes(output), old);
  EXPECT_EQ(velk_test::namesIn(dir.path()), names);
  // The same through options.progress, told each slice of both passes (12), on one
  // thread and on a team.
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    velk_test::ProgressLog log;
    velk::LabelFileOptions options;
    options.threads = threads;
    options.progress = log.progress();
    velk::labelFile(input, output, 128, 255, velk::N26, nullptr, options);
    EXPECT_TRUE(log.grewToItsTotal());
    EXPECT_EQ(log.calls.back().second, 12u);  // both passes over 6 slices
    // On a team, how many slices the calling thread rewrites varies from run to run:
    // stops there are only certain in the first pass and before the team starts.
    const std::size_t calls = threads == 1 ? log.calls.size() : 7;
    for (std::size_t stop = 1; stop <= calls; ++stop) {
      velk_test::writeBytes(output, old);
      velk_test::ProgressLog stopping;
      stopping.stopAt = stop;
      options.progress = stopping.progress();
      EXPECT_THROW(velk::labelFile(input, output, 128, 255, velk::N26, nullptr, options),
                   velk::Cancelled);
      EXPECT_EQ(velk_test::readBytes(output), old);
      EXPECT_EQ(velk_test::namesIn(dir.path()), names);
    }
  }
}

// The labels of a volume file (any voxel type) as 32-bit values, and its voxel type.
std::pair<std::vector<unsigned>, velk::VoxelType> labelsIn(const std::string& path) {
  const std::unique_ptr<velk::SliceReader> reader = velk::openVolume(path);
  const velk::VolumeDescription& d = reader->info();
  std::vector<unsigned> labels;
  velk::visit(d.type, [&](auto zero) {
    std::vector<decltype(zero)> voxels(d.sliceBytes() / sizeof(zero) * std::size_t(d.dimZ));
    reader->readSlices(0, d.dimZ, voxels.data());
    labels.assign(voxels.begin(), voxels.end());
  });
  return {labels, d.type};
}

// Compressed, detached and narrower label files: the labels of the plain uint32 file,
// written by a last pass that the progress counts and that stops as the others do.
TEST(LabelFile, WritesCompressedDetachedAndNarrowerLabelsByALastPass) {
  TempDir dir;
  const std::string input = dir.file("in.ct");
  std::mt19937 random(9);
  velk::saveCT(input, randomVolume<unsigned char>(9, 7, 6, 0.5, random));
  velk::labelFile(input, dir.file("plain.nii"), 128, 255, velk::N26, nullptr);
  const std::vector<unsigned> plain = labelsIn(dir.file("plain.nii")).first;
  const std::size_t n = *std::max_element(plain.begin(), plain.end());
  ASSERT_GT(n, 1u);
  ASSERT_LE(n, 255u);
  using LabelType = velk::LabelFileOptions::LabelType;
  struct Case {
    const char* name;
    LabelType type;
    bool compress;
    velk::VoxelType stored;
  };
  const Case cases[] = {{"a.nii.gz", LabelType::UInt32, false, velk::VoxelType::UInt32},
                        {"b.nhdr", LabelType::UInt16, true, velk::VoxelType::UInt16},
                        {"c.mhd", LabelType::Smallest, false, velk::VoxelType::UInt8},
                        {"d.nrrd", LabelType::UInt32, true, velk::VoxelType::UInt32},
                        {"e.ct", LabelType::UInt16, false, velk::VoxelType::UInt16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk_test::ProgressLog log;
    velk::LabelFileOptions options;
    options.labelType = c.type;
    options.compress = c.compress;
    options.progress = log.progress();
    EXPECT_EQ(velk::labelFile(input, dir.file(c.name), 128, 255, velk::N26, nullptr, options), n);
    EXPECT_TRUE(log.grewToItsTotal());
    EXPECT_EQ(log.calls.back().second, 18u);
    const auto [labels, type] = labelsIn(dir.file(c.name));
    EXPECT_EQ(labels, plain);
    EXPECT_EQ(type, c.stored);
  }
  const std::vector<std::string> names = velk_test::namesIn(dir.path());
  // Stopped in the last pass, or labels that do not fit: the old file and no other.
  const Bytes old = velk_test::readBytes(dir.file("a.nii.gz"));
  velk_test::ProgressLog stopping;
  stopping.stopAt = 15;  // one thread: 6 calls in the first pass, 5 in the second
  velk::LabelFileOptions options;
  options.threads = 1;
  options.progress = stopping.progress();
  EXPECT_THROW(velk::labelFile(input, dir.file("a.nii.gz"), 128, 255, velk::N26, nullptr, options),
               velk::Cancelled);
  EXPECT_GE(stopping.calls.back().first, 12u);
  EXPECT_EQ(velk_test::readBytes(dir.file("a.nii.gz")), old);
  EXPECT_EQ(velk_test::namesIn(dir.path()), names);
  // 65536 components, every other voxel of one slice: one more than uint16 holds.
  auto lots = ImageC<unsigned char>::zeros({512, 512, 1}, {1.f, 1.f, 1.f});
  for (int y = 0; y < 512; y += 2)
    for (int x = 0; x < 512; x += 2) lots(x, y, 0) = 1;
  velk::saveCT(dir.file("lots.ct"), lots);
  velk::LabelFileOptions narrow;
  narrow.labelType = LabelType::UInt16;
  EXPECT_THROW(
      velk::labelFile(dir.file("lots.ct"), dir.file("a.nii.gz"), 1, 1, velk::N6, nullptr, narrow),
      std::overflow_error);
  EXPECT_EQ(velk_test::readBytes(dir.file("a.nii.gz")), old);
  narrow.labelType = LabelType::Smallest;
  EXPECT_EQ(
      velk::labelFile(dir.file("lots.ct"), dir.file("a.nii.gz"), 1, 1, velk::N6, nullptr, narrow),
      65536u);
  EXPECT_EQ(labelsIn(dir.file("a.nii.gz")).second, velk::VoxelType::UInt32);
}

// The labels of `expected` (n components) after dust(minVoxels), then largest(largest);
// returns the count left.
std::size_t filtered(ImageC<unsigned int>& expected, std::size_t n, std::uint64_t minVoxels,
                     std::size_t largest) {
  std::size_t k = velk::dust(expected, n, minVoxels, 1);
  k = velk::largest(expected, k, largest, 1);
  return k;
}

// labelFile with a size filter against dust and largest on the plain labels, its second
// pass on `threads` threads; with and without statistics (which keep that pass on one).
void expectSizeFilters(int threads) {
  // Masks and a segmentation; the 320x320 slices of one label per voxel make the label
  // table and its counts grow.
  struct Options {
    std::uint64_t minVoxels;
    std::size_t largest;
  };
  constexpr std::size_t all = velk::kEveryComponent;
  const Options filters[] = {{2, all}, {5, all},       {0, 1},      {0, 7},
                             {3, 4},   {1000000, all}, {0, 100000}, {0, 0}};
  struct Volume {
    int dimX, dimY, dimZ;
    const Neighborhood* connectivity;
    bool segmentation;
  };
  const Neighborhood diagonal = diagonalOnly();
  const Volume volumes[] = {{48, 40, 30, &velk::N6, false},
                            {48, 40, 30, &velk::N26, false},
                            {320, 320, 3, &diagonal, false},
                            {70, 9, 8, &velk::N26, true}};
  std::mt19937 random(31);
  TempDir dir;
  const std::string input = dir.file("in.ct"), output = dir.file("labels.ct");
  for (const Volume& v : volumes) {
    ImageC<unsigned int> plain;
    std::size_t n = 0;
    if (v.segmentation) {
      const auto volume = randomSegmentation<unsigned char>(v.dimX, v.dimY, v.dimZ, random);
      velk::saveCT(input, volume);
      n = std::size_t(velk::labelSegmentation(volume, *v.connectivity, plain));
    } else {
      const auto volume = randomVolume<unsigned char>(v.dimX, v.dimY, v.dimZ, 0.3, random);
      velk::saveCT(input, volume);
      n = std::size_t(
          velk::labelComponents(velk::threshold(volume, 128, 255), *v.connectivity, plain));
    }
    ASSERT_GT(n, 20u);
    for (const Options& f : filters)
      for (bool statistics : {false, true}) {
        SCOPED_TRACE(testing::Message() << v.dimX << "x" << v.dimY << "x" << v.dimZ << " min "
                                        << f.minVoxels << " largest " << f.largest << " threads "
                                        << threads << " statistics " << statistics);
        auto expected = ImageC<unsigned int>::zeros(plain.dim(), plain.voxelSize());
        std::copy(plain.data(), plain.data() + plain.voxelCount(), expected.data());
        const std::size_t k = filtered(expected, n, f.minVoxels, f.largest);
        velk::LabelFileOptions options;
        options.minVoxels = f.minVoxels;
        options.largest = f.largest;
        options.threads = threads;
        options.segmentation = v.segmentation;
        velk::ComponentStatistics sums;
        if (statistics) options.statistics = &sums;
        std::vector<std::uint64_t> counts;
        const double lower = v.segmentation ? 1 : 128;
        ASSERT_EQ(
            velk::labelFile(input, output, lower, kInfinity, *v.connectivity, &counts, options), k);
        const ImageC<unsigned int> labels = velk::loadCT<unsigned int>(output);
        const std::size_t voxels = expected.voxelCount();
        ASSERT_EQ(std::vector<unsigned>(labels.data(), labels.data() + voxels),
                  std::vector<unsigned>(expected.data(), expected.data() + voxels));
        std::vector<std::uint64_t> expectedCounts(k + 1, 0);
        for (std::size_t i = 0; i < voxels; ++i) ++expectedCounts[expected.data()[i]];
        EXPECT_EQ(counts, expectedCounts);
        if (statistics) {
          EXPECT_EQ(sums.voxelCount, expectedCounts);
        }
      }
  }
}

TEST(LabelFile, KeepsTheComponentsItsSizeFilterKeeps) {
  expectSizeFilters(1);
}

TEST(LabelFileOnThreads, KeepsTheComponentsItsSizeFilterKeeps) {
  expectSizeFilters(3);
}

TEST(LabelFileOnThreads, WritesTheSameFileAtEveryThreadCount) {
  // Many components (N6) or a few large ones (N26), every fifth slice empty (a hole in
  // the file): 120 small slices, and a few large ones.
  struct Case {
    int dimX, dimY, dimZ;
    const Neighborhood* connectivity;
  };
  // A slice of labels takes 48 × 40 × 4 = 7680 bytes in the small volumes and 256 × 257 × 4 =
  // 263168 bytes in the large ones.
  const Case cases[] = {{48, 40, 120, &velk::N6},
                        {48, 40, 120, &velk::N26},
                        {256, 257, 12, &velk::N6},
                        {256, 257, 12, &velk::N26}};
  TempDir dir;
  const std::string input = dir.file("in.ct"), one = dir.file("one.ct"), many = dir.file("many.ct");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dimX);
    std::mt19937 random(17);
    const auto volume = randomVolume<unsigned char>(c.dimX, c.dimY, c.dimZ, 0.15, random);
    velk::saveCT(input, volume);
    const Neighborhood* connectivity = c.connectivity;
    velk::LabelFileOptions options;
    options.threads = 1;
    std::vector<std::uint64_t> counts;
    const std::uint64_t k = velk::labelFile(input, one, 128, 255, *connectivity, &counts, options);
    // The file written on one thread is checked against labels made in memory first. The byte
    // comparisons below then show that the other files are correct, not merely that they agree
    // with each other.
    expectLabelsOf(velk::threshold(volume, 128, 255), *connectivity, one, k, counts);
    ASSERT_GT(k, 100u);
    const Bytes expected = velk_test::readBytes(one);
    for (int threads : {2, 5}) {
      SCOPED_TRACE(threads);
      options.threads = threads;
      std::vector<std::uint64_t> got;
      EXPECT_EQ(velk::labelFile(input, many, 128, 255, *connectivity, &got, options), k);
      EXPECT_EQ(got, counts);
      EXPECT_EQ(velk_test::readBytes(many), expected);
      // Without the removal, the file of the run before could pass for the output of the next one,
      // which asks for no counts.
      std::filesystem::remove(many);
      EXPECT_EQ(velk::labelFile(input, many, 128, 255, *connectivity, nullptr, options), k);
      EXPECT_EQ(velk_test::readBytes(many), expected);
    }
  }
}

TEST(LabelFileOnThreads, StopsWhenCancelledInTheSecondPassAndKeepsTheOldOutput) {
  TempDir dir;
  const std::string input = dir.file("in.ct"), output = dir.file("labels.ct");
  std::mt19937 random(23);
  const int dimZ = 40;
  velk::saveCT(input, randomVolume<unsigned char>(16, 16, dimZ, 0.5, random));
  const Bytes old = {'o', 'l', 'd'};
  velk_test::writeBytes(output, old);
  const std::vector<std::string> names = velk_test::namesIn(dir.path());
  // The first question after the dimZ of the first pass, and one that throws there.
  int asked = 0;
  velk::LabelFileOptions options;
  options.threads = 4;
  // The first pass asks once for each of the 40 slices, so question 41 is the first of the second
  // pass, where the threads work. The counter is a plain int, which holds only as long as no two
  // threads ask at the same time.
  options.cancelled = [&] { return ++asked == dimZ + 1; };
  EXPECT_THROW(velk::labelFile(input, output, 128, 255, velk::N26, nullptr, options),
               velk::Cancelled);
  // After the answer true, no thread may ask again.
  EXPECT_EQ(asked, dimZ + 1);
  EXPECT_EQ(velk_test::readBytes(output), old);
  EXPECT_EQ(velk_test::namesIn(dir.path()), names);
  asked = 0;
  options.cancelled = [&]() -> bool {
    // Every question from the 41st on throws, so the exception has to travel from the second pass
    // to the caller with its type intact.
    if (++asked > dimZ) throw std::runtime_error("from the question");
    return false;
  };
  EXPECT_THROW(velk::labelFile(input, output, 128, 255, velk::N26, nullptr, options),
               std::runtime_error);
  EXPECT_EQ(velk_test::readBytes(output), old);
  EXPECT_EQ(velk_test::namesIn(dir.path()), names);
}

// Runs `body` in a child process and returns its exit status (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
  // Text still waiting in stdio buffers would be copied into the child, which could then print it
  // a second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int status = 1;
    // An exception must not leave this block: it would unwind the child into its copy of the test
    // runner. It ends as status 1 instead.
    try {
      status = body();
    } catch (...) {
    }
    // _exit runs neither the exit handlers nor the destructors of objects in the calling test. The
    // parent still needs those, its temporary folders among them, and a child that returned from
    // here would go on to run the remaining tests.
    _exit(status);
  }
  int status = 0;
  // The order of the tests matters: waitpid must succeed before `status` means anything, and
  // WEXITSTATUS is defined only for a child that exited. A failed fork and a child killed by a
  // signal both give -1.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Differs from the 0, 2 and 3 that the body below returns and from the 1 that inChild gives for an
// exception.
constexpr int kSkipped = 77;

TEST(LabelFile, RemovesItsPartialOutputWhenTheDiskIsFull) {
  // A 64 KiB file system, mounted in a mount namespace of a child process of its own;
  // small slices at the default threads, and large slices on 2 threads.
  struct Case {
    int dimX, dimY, dimZ, threads;
  };
  // Both label files exceed 64 KiB by far: 64 × 64 × 16 × 4 bytes are 256 KiB and 256 × 256 × 4 ×
  // 4 bytes are 1 MiB. A slice takes 16 KiB in the first case, so several fit before the disk is
  // full. In the second it takes 256 KiB, so not even one fits.
  for (const Case c : {Case{64, 64, 16, 0}, Case{256, 256, 4, 2}}) {
    SCOPED_TRACE(c.dimX);
    TempDir dir, full;
    std::mt19937 random(11);
    velk::saveCT(dir.file("in.ct"),
                 randomVolume<unsigned char>(c.dimX, c.dimY, c.dimZ, 0.5, random));
    const int status = inChild([&] {
      const std::string root = full.path().string();
      // The new namespace starts with the parent's mounts, which may be shared. Making them
      // private first keeps the tmpfs from appearing outside the child, and it goes away when the
      // child ends. These calls need privileges, so a refusal skips the test instead of failing
      // it.
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) ||
          mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0)
        return kSkipped;
      const std::string output = root + "/labels.ct";
      velk_test::writeBytes(output, {'o', 'l', 'd'});
      velk::LabelFileOptions options;
      options.threads = c.threads;
      try {
        velk::labelFile(dir.file("in.ct"), output, 128, 255, velk::N26, nullptr, options);
      } catch (const velk::FileError& error) {
        // The child has to look at the files itself, because the parent does not see this file
        // system. The old output must survive and the partial one must be gone. Status 0 needs
        // both this and the right kind of error.
        const bool kept = velk_test::readBytes(output) == Bytes{'o', 'l', 'd'} &&
                          velk_test::namesIn(root) == std::vector<std::string>{"labels.ct"};
        return error.kind() == FileErrorKind::WriteError && kept ? 0 : 2;
      }
      return 3;
    });
    if (status == kSkipped) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(status, 0) << "2: wrong error or output left changed; 3: no error";
  }
}

// A box of voxels of one value in a volume of zeros.
struct Box {
  // The first voxel and the extent along each axis: x runs from x0 to x0 + sizeX - 1, and y and z
  // likewise.
  int x0, y0, z0, sizeX, sizeY, sizeZ;
  unsigned char value;
  bool holds(int x, int y, int z) const {
    return x >= x0 && x < x0 + sizeX && y >= y0 && y < y0 + sizeY && z >= z0 && z < z0 + sizeZ;
  }
};

// Slice z of the boxes (dimX·dimY voxels).
void fillSlice(const std::vector<Box>& boxes, int dimX, int dimY, int z, unsigned char* slice) {
  // The caller reuses one buffer for many slices, so the boxes of the slice before must be
  // cleared. The boxes are not clipped: one that reaches past a row or past the volume would make
  // memset write outside its place.
  std::memset(slice, 0, static_cast<std::size_t>(dimX) * dimY);
  for (const Box& b : boxes)
    if (z >= b.z0 && z < b.z0 + b.sizeZ)
      for (int y = b.y0; y < b.y0 + b.sizeY; ++y)
        std::memset(slice + static_cast<std::size_t>(y) * dimX + b.x0, b.value, b.sizeX);
}

// 1 Gi voxels labelled by a process that may not allocate a quarter of that: the labels
// alone would take 4 GiB in memory. The input is a sparse file of separated boxes.
TEST(LabelFile, LabelsAVolumeLargerThanTheProcessMayAllocate) {
  if (velk_test::underSanitizerOrValgrind())
    GTEST_SKIP() << "the address-space limit leaves no room for the checker's own maps";
  const int dim = 1024;
  const std::size_t area = std::size_t{dim} * dim;
  // In raster order of their first voxels, but for the 50s (outside the band), with
  // gaps of one voxel that 26-connectivity does not bridge.
  const std::vector<Box> boxes = {
      {0, 0, 3, 1024, 1, 2, 200},         // 1: a full row, two slices
      {1000, 2, 3, 24, 1022, 1, 50},      //    outside the band
      {10, 10, 4, 5, 5, 9, 201},          // 2
      {16, 16, 4, 3, 3, 9, 202},          // 3: one voxel away from 2 along x, y and z
      {700, 900, 510, 300, 100, 6, 255},  // 4
      {0, 0, 700, 1024, 1024, 1, 180},    // 5: a whole slice
      {0, 0, 702, 1024, 1024, 1, 50},     //    outside the band
      {3, 1021, 1020, 1021, 3, 4, 150},   // 6: into the last corner
  };
  const std::vector<std::uint64_t> expectedCounts = {
      std::uint64_t{1} << 30, 2048, 225, 81, 180000, area, 12252};
  std::uint64_t background = expectedCounts[0];
  for (std::size_t l = 1; l < expectedCounts.size(); ++l) background -= expectedCounts[l];
  std::vector<std::uint64_t> counts = expectedCounts;
  counts[0] = background;

  TempDir dir;
  const std::string input = dir.file("big.ct"), output = dir.file("labels.ct");
  {
    FILE* file = std::fopen(input.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const unsigned char header[8] = {4, 0, 4, 0, 4, 0, 0xFF, 0xFF};
    std::fwrite(header, 1, 8, file);
    std::vector<unsigned char> slice(area);
    for (int z = 0; z < dim; ++z) {
      bool any = false;
      for (const Box& b : boxes) any = any || (z >= b.z0 && z < b.z0 + b.sizeZ);
      if (!any) continue;
      fillSlice(boxes, dim, dim, z, slice.data());
      fseeko(file, static_cast<off_t>(8 + z * area), SEEK_SET);
      std::fwrite(slice.data(), 1, area, file);
    }
    const float sizes[3] = {0.5f, 0.5f, 1.f};
    fseeko(file, static_cast<off_t>(8 + dim * area), SEEK_SET);
    std::fwrite(sizes, sizeof(float), 3, file);
    ASSERT_EQ(std::fclose(file), 0);
  }

  const int status = inChild([&] {
    // 256 MiB beyond what the process maps already: a copy of the test process, which
    // keeps the malloc arenas of the threads that earlier tests ran.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t most = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit limit{most, most};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    void* volume = std::malloc(area * dim);
    if (volume != nullptr) return 5;  // the limit would not stop an in-memory labelling
    std::vector<std::uint64_t> got;
    try {
      if (velk::labelFile(input, output, 100, 255, velk::N26, &got) != 6) return 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return got == counts ? 0 : 3;
  });
  ASSERT_EQ(status, 0) << "1: threw; 2: wrong k; 3: wrong counts; 4, 5: no limit";

  // Every label, against the boxes in the order of the table. Slices that the file
  // system reports as holes hold zeros and need not be read.
  const int descriptor = open(output.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  auto hole = [&](int z) {
    const off_t start = static_cast<off_t>(8 + z * area * 4);
    const off_t data = lseek(descriptor, start, SEEK_DATA);
    return data >= 0 && data >= start + static_cast<off_t>(area * 4);
  };
  velk::CTSliceReader labels(output);
  ASSERT_EQ(labels.info().dataType, 3);
  ASSERT_EQ(labels.info().voxelSize, (velk::numeric_array<float, 3>(0.5f, 0.5f, 1.f)));
  std::vector<unsigned int> slice(area), expected(area);
  for (int z = 0; z < dim; ++z) {
    std::fill(expected.begin(), expected.end(), 0u);
    unsigned int label = 0;
    for (const Box& b : boxes) {
      if (b.value < 100) continue;
      ++label;
      if (z < b.z0 || z >= b.z0 + b.sizeZ) continue;
      for (int y = b.y0; y < b.y0 + b.sizeY; ++y)
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(y * dim + b.x0), b.sizeX, label);
    }
    if (hole(z)) {
      ASSERT_EQ(std::count(expected.begin(), expected.end(), 0u), static_cast<std::ptrdiff_t>(area))
          << "slice " << z << " is a hole";
      continue;
    }
    labels.read(z, slice.data());
    ASSERT_EQ(slice, expected) << "slice " << z;
  }
  close(descriptor);
}

}  // namespace
