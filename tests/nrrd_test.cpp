// NRRD files (.nrrd, .nhdr) through openVolume and createVolume: small files written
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

// Both parts of a unit vector that halves the angle between two axes. The oblique case steps (0,
// 0.5, 0.5), whose length is sqrt(0.25 + 0.25) = 0.7071, the same as 2 * 0.5 * kH, and whose
// direction after division by that length is (0, kH, kH).
const double kH = std::sqrt(0.5);

// Holds no state of its own: the parameter carries the files to write and the voxels and geometry
// to expect, so a new hand-written case needs just one more HandFile below.
class NrrdFiles : public ::testing::TestWithParam<HandFile> {};

TEST_P(NrrdFiles, ReadsTheVoxelsAndTheGeometry) {
  velk_test::expectHandFile(GetParam());
}

// Expected geometry is in LPS with positive spacings and unit directions. In the first case
// (0,1.5,0) splits into spacing 1.5 and direction (0,1,0). RAS input has x and y negated, so
// origin (1,2,3) becomes (-1,-2,3) and (0,0.5,0.5) points along (0,-kH,kH). Its skips run lines
// first, then bytes: two lines, then "abc". Spacing -1 becomes size 1 with the axis turned to
// (0,0,-1). Byte skip -1 counts from the end: the last 12 * 2 = 24 bytes are the voxels, and the 7
// before them are passed over.
INSTANTIATE_TEST_SUITE_P(
    HandWritten, NrrdFiles,
    ::testing::Values(
        HandFile{"attached NRRD, big-endian, axes turned in the plane",
                 {{"turned.nrrd",
                   concat({text("NRRD0004\n# written by hand\ntype: short\ndimension: 3\n"
                                "sizes: 2 3 2\nendian: big\nencoding: raw\n"
                                "space: left-posterior-superior\n"
                                "space directions: (0,1.5,0) (-2,0,0) (0,0,3)\n"
                                "space origin: (10,-20.5,30)\nkinds: domain domain domain\n"
                                "note:=value: with a colon\n\n"),
                           stored<short>(kTwelve, true)})}},
                 VoxelType::Int16,
                 &kTwelve,
                 {1.5, 2, 3},
                 {10, -20.5, 30},
                 {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
        HandFile{
            "detached NRRD in RAS, oblique axes, line and byte skip",
            {{"ras.nhdr", text("NRRD0005\r\ntype: unsigned char\r\ndimension: 3\r\nsizes: 2 3 2\r\n"
                               "encoding: raw\r\nspace: RAS\r\n"
                               "space directions: (0.5,0,0) ( 0, 0.5, 0.5 ) (0,-0.5,0.5)\r\n"
                               "space origin: (1,2,3)\r\ndata file: sub/ras.data\r\n"
                               "line skip: 2\r\nbyte skip: 3\r\n")},
             {"sub/ras.data",
              concat({text("first line\nsecond\nabc"), stored<unsigned char>(kUnsigned, false)})}},
            VoxelType::UInt8,
            &kUnsigned,
            {0.5, 2 * 0.5 * kH, 2 * 0.5 * kH},
            {-1, -2, 3},
            {{-1, 0, 0}, {0, -kH, kH}, {0, kH, kH}}},
        HandFile{"attached NRRD, gzip, a negative spacing",
                 {{"gzip.nrrd", concat({text("NRRD0004\ntype: float\ndimension: 3\n"
                                             "sizes: 2 3 2\nendian: little\nencoding: gz\n"
                                             "spacings: 0.25 0.5 -1\n\n"),
                                        deflated(stored<float>(kTwelve, false), true)})}},
                 VoxelType::Float32,
                 &kTwelve,
                 {0.25, 0.5, 1},
                 {0, 0, 0},
                 {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
        HandFile{
            "detached NRRD, data at the end of its file",
            {{"end.nhdr", text("NRRD0004\ntype: uint16\ndimension: 3\nsizes: 2 3 2\n"
                               "endian: little\nencoding: raw\ndata file: sub/end.raw\n"
                               "byte skip: -1\n")},
             {"sub/end.raw", concat({text("7 bytes"), stored<unsigned short>(kUnsigned, false)})}},
            VoxelType::UInt16,
            &kUnsigned,
            {1, 1, 1},
            {0, 0, 0},
            {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}),
    velk_test::handFileName);

// Runs the shared text-format cases with NRRD's own spellings. The strings are positional, so
// their order has to follow the members of TextFormat; the header lines carry their own newline
// because they are pasted into a header as they stand.
INSTANTIATE_TEST_SUITE_P(Nrrd, TextFormatFiles,
                         ::testing::Values(velk_test::TextFormat{
                             ".nrrd", ".nhdr", ".nrrd", "endian: little\n", "endian: big\n",
                             "vint16.nhdr", "data file: vint16.raw\n"}));

// ---- headers that lie -------------------------------------------------------------

const std::string kNrrd =
    "NRRD0004\ntype: short\ndimension: 3\nsizes: 2 3 2\nendian: little\nencoding: raw\n"
    "space: LPS\nspace directions: (1,0,0) (0,1,0) (0,0,1)\nspace origin: (0,0,0)\n\n";

// Makes one bad file from the good header by a single edit, so the error can be traced to that
// edit alone. The data follow the header's closing blank line directly. The file is called
// lie.nrrd in each case made here, which is why errors about the file as a whole are expected to
// name "lie.nrrd" while the others name a quoted field.
Lie nrrdLie(const std::string& from, const std::string& to, FileErrorKind kind, const char* named,
            const Bytes& data = velk_test::kData) {
  return {"lie.nrrd", concat({text(velk_test::edited(kNrrd, from, to)), data}), kind, named};
}

TEST(Nrrd, HeadersThatLieAreFileErrorsNamingTheField) {
  using K = FileErrorKind;
  // The same voxel bytes in a gzip wrapper, for the entries whose encoding is gzip. Shortened by
  // 12 bytes it loses the 8-byte trailer and the last 4 bytes of the deflate stream.
  const Bytes gz = deflated(velk_test::kData, true);
  // Sizes 2 3 3 ask for 36 bytes where 2 3 2 needs 24. Three sizes of 2147483647 each fit an int,
  // but their product, about 1e28, is past 64 bits. Direction (1,1,0) lies in the plane of the
  // first two, so the axes span no volume, and 1e999 overflows a double. The name with a NUL is
  // given its length, 24, since a plain literal would end at the NUL and leave lie.nrrd, the
  // header itself. After the 10-byte gzip header, 0xFF bytes start a deflate block of the reserved
  // type. The last entry is over 1 MiB of header without a closing blank line.
  const std::vector<Lie> lies = {
      nrrdLie("NRRD0004", "NRRD0009", K::BadHeader, "\"magic\""),
      nrrdLie("type: short", "type: complex", K::BadHeader, "\"type\""),
      nrrdLie("type: short", "type: long long", K::BadHeader, "\"type\""),
      nrrdLie("type: short", "type: short\ntype: short", K::BadHeader, "given twice"),
      nrrdLie("type: short", "", K::BadHeader, "\"type\": missing"),
      nrrdLie("encoding: raw", "encoding: bzip2", K::BadHeader, "\"encoding\""),
      nrrdLie("dimension: 3", "dimension: 4", K::BadHeader, "\"dimension\""),
      nrrdLie("sizes: 2 3 2", "sizes: 2 3", K::BadHeader, "\"sizes\""),
      nrrdLie("sizes: 2 3 2", "sizes: 0 3 2", K::BadHeader, "\"sizes\""),
      nrrdLie("sizes: 2 3 2", "sizes: -2 3 2", K::BadHeader, "\"sizes\""),
      nrrdLie("sizes: 2 3 2", "sizes: 2 3 2x", K::BadHeader, "\"sizes\""),
      nrrdLie("sizes: 2 3 2", "sizes: 2 3 99999999999", K::BadHeader, "\"sizes\""),
      nrrdLie("sizes: 2 3 2", "sizes: 2147483647 2147483647 2147483647", K::BadHeader, "\"sizes\""),
      nrrdLie("sizes: 2 3 2", "sizes: 2 3 3", K::Truncated, "lie.nrrd"),
      nrrdLie("endian: little", "", K::BadHeader, "\"endian\""),
      nrrdLie("endian: little", "endian: middle", K::BadHeader, "\"endian\""),
      nrrdLie("space: LPS", "space: scanner-xyz", K::BadHeader, "\"space\""),
      nrrdLie("space: LPS", "", K::BadHeader, "\"space directions\""),
      nrrdLie("space directions: (1,0,0) (0,1,0) (0,0,1)", "space directions: (1,0,0) (0,1,0) none",
              K::BadHeader, "\"space directions\""),
      nrrdLie("space directions: (1,0,0) (0,1,0) (0,0,1)",
              "space directions: (1,0,0) (0,0,0) (0,0,1)", K::BadHeader, "\"space directions\""),
      nrrdLie("space directions: (1,0,0) (0,1,0) (0,0,1)",
              "space directions: (1,0,0) (0,1,0) (1,1,0)", K::BadHeader, "\"space directions\""),
      nrrdLie("space directions: (1,0,0) (0,1,0) (0,0,1)",
              "space directions: (1,0,0) (0,1,0) (0,0,1e999)", K::BadHeader,
              "\"space directions\""),
      nrrdLie("space origin: (0,0,0)", "space origin: (0,0)", K::BadHeader, "\"space origin\""),
      nrrdLie("space origin: (0,0,0)", "spacings: 1 nan 1", K::BadHeader, "\"spacings\""),
      nrrdLie("space origin: (0,0,0)", "kinds: domain domain RGB-color", K::BadHeader, "\"kinds\""),
      nrrdLie("space origin: (0,0,0)", "data file: missing.raw", K::NotFound, "missing.raw"),
      nrrdLie("space origin: (0,0,0)", "data file: LIST", K::BadHeader, "\"data file\""),
      nrrdLie("space origin: (0,0,0)", std::string("data file: lie.nrrd\0.raw", 24), K::BadHeader,
              "\"data file\": a NUL byte"),
      nrrdLie("space origin: (0,0,0)", "line skip: 3", K::Truncated, "\"line skip\""),
      nrrdLie("space origin: (0,0,0)", "byte skip: -2", K::BadHeader, "\"byte skip\""),
      nrrdLie("encoding: raw", "encoding: gzip\nbyte skip: -1", K::BadHeader, "\"byte skip\"", gz),
      nrrdLie("encoding: raw", "encoding: gzip", K::Truncated, "lie.nrrd",
              Bytes(gz.begin(), gz.end() - 12)),
      nrrdLie("encoding: raw", "encoding: gzip", K::BadHeader, "lie.nrrd",
              concat({Bytes(gz.begin(), gz.begin() + 10), Bytes(40, 0xFF)})),
      {"huge.nrrd",
       concat({text(velk_test::edited(
                   velk_test::edited(kNrrd, "sizes: 2 3 2", "sizes: 1000 1000 1000"),
                   "encoding: raw", "encoding: gzip")),
               gz}),
       K::Truncated, "huge.nrrd"},
      nrrdLie("encoding: raw", "encoding: gzip\nbyte skip: 30000", K::Truncated, "lie.nrrd", gz),
      {"endless.nrrd", concat({text("NRRD0004\ntype: uchar\n"), Bytes((1 << 20) + 16, 'x')}),
       K::BadHeader, "\"header\""},
  };
  velk_test::expectLies("good.nrrd", kNrrd, lies);
}

// 320 KiB of gzip data claimed as 256 MiB of 16-bit voxels (inside deflate's 1032 times) is
// Truncated having cost about what the data hold.
TEST(Nrrd, CompressedClaimsCostWhatTheDataHold) {
  velk_test::TempDir dir;
  const std::string path = dir.file("claim.nrrd");
  // 512 * 512 * 512 voxels of 2 bytes are 268435456 bytes. Noise hardly shrinks, so the gzip data
  // stay near 327680 bytes, and 1032 times that is 338165760. The claim is thus below what deflate
  // could yield at best, and comparing the two sizes cannot refuse it: the shortage shows only on
  // decoding.
  velk_test::writeBytes(
      path,
      concat({text(velk_test::edited(velk_test::edited(kNrrd, "sizes: 2 3 2", "sizes: 512 512 512"),
                                     "encoding: raw", "encoding: gzip")),
              deflated(velk_test::noise(320 << 10), true)}));
  // The error has to come from openVolume itself, before a slice is asked for.
  thrown([&] { velk::openVolume(path); }, FileErrorKind::Truncated);
  // The bound of 64 MiB lies far above the 320 KiB really held and far below the 256 MiB claimed,
  // so a buffer sized from the header alone would break it.
  EXPECT_LT(velk_test::peakGrowthMiB([&] { velk::openVolume(path); }), 64);
}

}  // namespace
