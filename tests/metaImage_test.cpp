// MetaImage files (.mha, .mhd) through openVolume and createVolume: small files written
// here by hand from the format's document, round trips of every voxel type, and headers
// that lie.
#include <gtest/gtest.h>
#include <velk/labelFile.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::VoxelType;
// The cases' helpers and the fixtures shared by the text-header formats.
using namespace velk_test;

// Holds no state of its own; the header, data files and expected result all arrive in the HandFile
// parameter.
class MetaImageFiles : public ::testing::TestWithParam<HandFile> {};

TEST_P(MetaImageFiles, ReadsTheVoxelsAndTheGeometry) {
  velk_test::expectHandFile(GetParam());
}

// Between them the four files cover local and separate data, raw, zlib and gzip storage, and both
// byte orders. They also spell the same field differently: Offset, Origin and Position all give
// the origin, TransformMatrix and Rotation the axes. The matrix is read in threes, one axis
// direction after another, so 0 1 0 -1 0 0 0 0 1 makes the first axis run along +y and the second
// along -x. In the split file, HeaderSize = 5 skips exactly "head!". The gzip file gives no
// geometry and so expects unit spacing, a zero origin and identity axes.
INSTANTIATE_TEST_SUITE_P(
    HandWritten, MetaImageFiles,
    ::testing::Values(
        HandFile{
            "attached MetaImage, big-endian, axes turned in the plane",
            {{"turned.mha", concat({text("ObjectType = Image\nNDims = 3\nBinaryData = True\n"
                                         "BinaryDataByteOrderMSB = True\nCompressedData = False\n"
                                         "TransformMatrix = 0 1 0 -1 0 0 0 0 1\n"
                                         "Offset = 10 -20.5 30\nAnatomicalOrientation = ARI\n"
                                         "ElementSpacing = 1.5 2 3\nDimSize = 2 3 2\n"
                                         "ElementType = MET_INT\nElementDataFile = LOCAL\n"),
                                    stored<int>(kTwelve, true)})}},
            VoxelType::Int32,
            &kTwelve,
            {1.5, 2, 3},
            {10, -20.5, 30},
            {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
        HandFile{"MetaImage header and data file with a header of its own",
                 {{"split.mhd", text("NDims = 3\nDimSize = 2 3 2\nElementType = MET_SHORT\n"
                                     "ElementByteOrderMSB = False\nOrigin = 1 2 3\n"
                                     "ElementSpacing = 0.5 0.5 4\nHeaderSize = 5\n"
                                     "ElementDataFile = sub/split.raw\n")},
                  {"sub/split.raw", concat({text("head!"), stored<short>(kTwelve, false)})}},
                 VoxelType::Int16,
                 &kTwelve,
                 {0.5, 0.5, 4},
                 {1, 2, 3},
                 {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        HandFile{"attached MetaImage, zlib, oblique axes",
                 {{"zlib.mha",
                   [] {
                     // Packed before the header text is put together, because CompressedDataSize
                     // has to state the length of the stream.
                     Bytes packed = deflated(stored<double>(kTwelve, false), false);
                     // The text after the stream lies outside CompressedDataSize and must not
                     // disturb the read.
                     return concat(
                         {text("ObjectType = Image\nNDims = 3\nBinaryData = True\n"
                               "BinaryDataByteOrderMSB = False\nCompressedData = True\n"
                               "CompressedDataSize = " +
                               std::to_string(packed.size()) +
                               "\nRotation = 1 0 0 0 0.6 0.8 0 -0.8 0.6\nPosition = -1 -2 -3\n"
                               "ElementSpacing = 1 1 1\nDimSize = 2 3 2\n"
                               "ElementType = MET_DOUBLE\nElementDataFile = LOCAL\n"),
                          packed, text("trailing bytes")});
                   }()}},
                 VoxelType::Float64,
                 &kTwelve,
                 {1, 1, 1},
                 {-1, -2, -3},
                 {{1, 0, 0}, {0, 0.6, 0.8}, {0, -0.8, 0.6}}},
        HandFile{"MetaImage header and gzip data file without a size",
                 {{"gz.mhd", text("NDims = 3\nDimSize = 2 3 2\nElementType = MET_CHAR\n"
                                  "CompressedData = True\nElementDataFile = gz.zraw\n")},
                  {"gz.zraw", deflated(stored<signed char>(kTwelve, false), true)}},
                 VoxelType::Int8,
                 &kTwelve,
                 {1, 1, 1},
                 {0, 0, 0},
                 {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}),
    velk_test::handFileName);

// Runs the shared text-header suite on MetaImage. The arguments are positional: the little-endian
// line comes before the big-endian one, and the last line names the data file that goes with
// vint16z.mhd.
INSTANTIATE_TEST_SUITE_P(MetaImage, TextFormatFiles,
                         ::testing::Values(velk_test::TextFormat{
                             ".mha", ".mhd", ".mhd", "BinaryDataByteOrderMSB = False\n",
                             "BinaryDataByteOrderMSB = True\n", "vint16z.mhd",
                             "ElementDataFile = vint16z.zraw\n"}));

// ---- headers that lie -------------------------------------------------------------

const std::string kMeta =
    "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
    "CompressedData = False\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = 0 0 0\n"
    "ElementSpacing = 1 1 1\nDimSize = 2 3 2\nElementType = MET_SHORT\n"
    "ElementDataFile = LOCAL\n";

// Makes one wrong file out of kMeta by replacing `from` with `to` and appending `data`. `from` has
// to match the text of kMeta, so a change to that header must be carried into the cases. Unedited,
// it describes 2 * 3 * 2 shorts, which is 24 bytes.
Lie metaLie(const std::string& from, const std::string& to, FileErrorKind kind, const char* named,
            const Bytes& data = velk_test::kData) {
  // Cases that expect "lie.mha" in the message rely on this file name.
  return {"lie.mha", concat({text(velk_test::edited(kMeta, from, to)), data}), kind, named};
}

TEST(MetaImage, HeadersThatLieAreFileErrorsNamingTheField) {
  using K = FileErrorKind;
  // A repeated field is refused even with the same value, and Origin after Offset counts as a
  // repeat. DimSize = 2 3 3 asks for 36 bytes, more than the data hold, so it is Truncated and not
  // BadHeader. The name with a NUL is built with its length, 30, since a plain literal would stop
  // at "lie.mha", the header's own name. The second bad matrix has nine numbers but its first two
  // axes coincide, and RLI names the left-right axis twice.
  const std::vector<Lie> lies = {
      metaLie("NDims = 3", "NDims = 2", K::BadHeader, "\"NDims\""),
      metaLie("NDims = 3", "NDims = 3\nNDims = 3", K::BadHeader, "given twice"),
      metaLie("Offset = 0 0 0", "Offset = 0 0 0\nOrigin = 1 1 1", K::BadHeader, "given twice"),
      metaLie("ElementType = MET_SHORT", "ElementType = MET_LONG_LONG", K::BadHeader,
              "\"ElementType\""),
      metaLie("ElementType = MET_SHORT", "ElementType = MET_SHORT\nElementNumberOfChannels = 3",
              K::BadHeader, "\"ElementNumberOfChannels\""),
      metaLie("DimSize = 2 3 2", "DimSize = 2 3 2.5", K::BadHeader, "\"DimSize\""),
      metaLie("DimSize = 2 3 2", "DimSize = 2 3 -2", K::BadHeader, "\"DimSize\""),
      metaLie("DimSize = 2 3 2", "DimSize = 2 3 3", K::Truncated, "lie.mha"),
      metaLie("BinaryData = True", "BinaryData = False", K::BadHeader, "\"BinaryData\""),
      metaLie("BinaryDataByteOrderMSB = False", "BinaryDataByteOrderMSB = maybe", K::BadHeader,
              "\"BinaryDataByteOrderMSB\""),
      metaLie("ElementDataFile = LOCAL", "", K::BadHeader, "\"ElementDataFile\"", Bytes()),
      metaLie("ElementDataFile = LOCAL", "ElementDataFile = LIST 2D", K::BadHeader,
              "\"ElementDataFile\""),
      metaLie("ElementDataFile = LOCAL", "ElementDataFile = none.raw", K::NotFound, "none.raw"),
      metaLie("ElementDataFile = LOCAL", std::string("ElementDataFile = lie.mha\0.raw", 30),
              K::BadHeader, "\"ElementDataFile\": a NUL byte"),
      metaLie("ElementDataFile = LOCAL", "HeaderSize = 4\nElementDataFile = LOCAL", K::BadHeader,
              "\"HeaderSize\""),
      metaLie("TransformMatrix = 1 0 0 0 1 0 0 0 1", "TransformMatrix = 1 0 0 0 1 0 0 0",
              K::BadHeader, "\"TransformMatrix\""),
      metaLie("TransformMatrix = 1 0 0 0 1 0 0 0 1", "TransformMatrix = 1 0 0 1 0 0 0 0 1",
              K::BadHeader, "\"TransformMatrix\""),
      metaLie("ElementSpacing = 1 1 1", "ElementSpacing = 1 0 1", K::BadHeader,
              "\"ElementSpacing\""),
      metaLie("Offset = 0 0 0", "Offset = 0 0 0\nAnatomicalOrientation = RLI", K::BadHeader,
              "\"AnatomicalOrientation\""),
      metaLie("CompressedData = False", "CompressedData = True\nCompressedDataSize = 9999",
              K::Truncated, "\"CompressedDataSize\"", deflated(velk_test::kData, false)),
      metaLie("CompressedData = False", "CompressedData = True", K::BadHeader, "lie.mha",
              [] {
                Bytes packed = deflated(velk_test::kData, false);
                // A zlib stream ends with a checksum of the unpacked data, so the voxels still
                // unpack correctly and only the final comparison can fail.
                packed.back() ^= 1;  // the checksum
                return packed;
              }()),
      metaLie("CompressedData = False", "CompressedData = True", K::Truncated, "lie.mha",
              [] {
                Bytes packed = deflated(velk_test::kData, false);
                // The checksum takes the last 4 bytes. Every voxel can still be unpacked, yet the
                // stream must count as cut short.
                packed.resize(packed.size() - 4);  // no checksum
                return packed;
              }()),
      metaLie("CompressedData = False", "CompressedData = True\nCompressedDataSize = 0",
              K::BadHeader, "\"CompressedDataSize\"", deflated(velk_test::kData, false)),
  };
  velk_test::expectLies("good.mha", kMeta, lies);
}

// 320 KiB of zlib data claimed as 256 MiB of 16-bit voxels (inside deflate's 1032 times) is
// Truncated having cost about what the data hold.
TEST(MetaImage, CompressedClaimsCostWhatTheDataHold) {
  velk_test::TempDir dir;
  const std::string path = dir.file("claim.mha");
  // 512 * 512 * 512 voxels of 2 bytes are 268435456 bytes, while 327680 * 1032 is 338165760. The
  // claim is therefore possible by ratio alone, and the shortage shows only on unpacking.
  velk_test::writeBytes(
      path, concat({text(velk_test::edited(
                        velk_test::edited(kMeta, "DimSize = 2 3 2", "DimSize = 512 512 512"),
                        "CompressedData = False", "CompressedData = True")),
                    deflated(velk_test::noise(320 << 10), false)}));
  thrown([&] { velk::openVolume(path); }, FileErrorKind::Truncated);
  // Opens the file a second time to measure memory. Reserving the claimed 256 MiB up front and
  // touching it would go well past this limit, so the buffer has to grow with the data actually
  // unpacked.
  EXPECT_LT(velk_test::peakGrowthMiB([&] { velk::openVolume(path); }), 64);
}

}  // namespace
