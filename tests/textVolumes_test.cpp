// NRRD (.nrrd, .nhdr) and MetaImage (.mha, .mhd) files through openVolume and
// createVolume: small files written here by hand from the formats' documents, round
// trips of every voxel type, and headers that lie.
#include <gtest/gtest.h>
#include <velk/labelFile.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::VoxelType;
using velk_test::Bytes;
using velk_test::concat;

// Checks NRRD and MetaImage reading and writing through three routes. Hand-built headers with
// known bytes go through openVolume and are compared with expected voxels, spacing, origin and
// axes. Volumes written by createVolume, saveVolume or labelFile are read back and compared with
// their source. One valid header per format is then edited a line at a time, and openVolume must
// refuse each result with the right error kind and a message naming the culprit. The small helpers
// build file contents in memory, and each test writes them to a TempDir of its own.
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

std::string readText(const std::string& path) {
  Bytes bytes = velk_test::readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// `data` deflated as a gzip member (`gzip`) or a zlib stream.
Bytes deflated(const Bytes& data, bool gzip) {
  // Zero-initialising the stream leaves its allocator pointers null, which makes zlib use its
  // default allocator.
  z_stream stream{};
  // The window argument also picks the wrapper: 15 is a 32 KiB window in a zlib stream, and adding
  // 16 to it, giving 31, asks for a gzip member instead.
  EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY));
  // The bound is asked for after deflateInit2 so that it takes the chosen settings into account.
  // It has to cover the whole output, because deflate is called just once and must reach
  // Z_STREAM_END in that call.
  Bytes out(deflateBound(&stream, data.size()) + 32);
  stream.next_in = const_cast<unsigned char*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  // avail_out now counts the bytes left unused, so the difference is the packed length. Without
  // the cut, zero padding would follow the stream and packed.size() would be wrong in the headers
  // built from it.
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// The bytes of `values` as type T in the given byte order.
template <class T>
Bytes stored(const std::vector<double>& values, bool big) {
  Bytes bytes;
  for (double v : values) {
    // Each value must fit T: converting a negative double to an unsigned type is undefined, which
    // is why the unsigned cases use kUnsigned and not kTwelve.
    T t = static_cast<T>(v);
    unsigned char b[sizeof(T)];
    std::memcpy(b, &t, sizeof(T));
    // Bytes are turned round only when the wanted order differs from the host's. As a big-endian
    // short, -5 is stored as FF FB on every host. For one-byte types the reversal changes nothing.
    if (big != (velk::hostEndian() == velk::Endian::Big)) std::reverse(b, b + sizeof(T));
    bytes.insert(bytes.end(), b, b + sizeof(T));
  }
  return bytes;
}

// Every voxel of a reader as doubles, x fastest.
std::vector<double> voxels(velk::SliceReader& reader) {
  const velk::VolumeDescription& d = reader.info();
  // One slice buffer serves all reads. Its values are appended to the result before the next read
  // overwrites them.
  std::vector<unsigned char> slice(d.sliceBytes());
  std::vector<double> all;
  for (int z = 0; z < d.dimZ; ++z) {
    reader.read(z, slice.data());
    // The visitor gets a value of the voxel's C++ type and uses only its type, through decltype,
    // to interpret the raw slice bytes. Going through double lets one expected list serve every
    // voxel type; the small test values are exact in each.
    velk::visit(d.type, [&](auto zero) {
      using T = decltype(zero);
      const T* v = reinterpret_cast<const T*>(slice.data());
      for (std::size_t i = 0; i < slice.size() / sizeof(T); ++i) all.push_back(v[i]);
    });
  }
  return all;
}

// Twelve values fill the 2 x 3 x 2 grid of the hand-written files. Voxel (x, y, z) is at index x +
// 2y + 6z, so 120 is voxel (1, 2, 1). The range -5 to 120 fits even a signed 8-bit voxel, and the
// negative value exposes a reader that loses the sign.
const std::vector<double> kTwelve = {-5, 0, 1, 2, 3, 100, 7, 8, 9, 10, 11, 120};
// The same list with 251 in place of -5: both have the byte FB, so reading an unsigned byte as
// signed would show up at the first voxel.
const std::vector<double> kUnsigned = {251, 0, 1, 2, 3, 100, 7, 8, 9, 10, 11, 120};

// One case: the files to write and what openVolume must report for them. The name of the first
// file also becomes the test's name, so it must differ between cases even after punctuation is
// replaced. `values` points to one of the constant lists above and is not owned.
struct HandFile {
  const char* what;
  std::vector<std::pair<std::string, Bytes>> files;  // the first one is opened
  VoxelType type;
  const std::vector<double>* values;  // x fastest
  double spacing[3];
  double origin[3];
  double axes[3][3];  // axes[a]: unit vector of axis a in LPS
};

// What the test names print of a case (not its bytes, padding included).
void PrintTo(const HandFile& file, std::ostream* out) {
  *out << file.what;
}

class HandWritten : public ::testing::TestWithParam<HandFile> {};

TEST_P(HandWritten, ReadsTheVoxelsAndTheGeometry) {
  const HandFile& file = GetParam();
  velk_test::TempDir dir;
  // The folder must exist before the loop, since writeBytes opens a stream and a stream creates no
  // folders. Some headers refer to data files in it, which checks that such names are resolved
  // from the header's folder.
  std::filesystem::create_directory(dir.file("sub"));
  for (const auto& [name, bytes] : file.files) velk_test::writeBytes(dir.file(name), bytes);
  auto reader = velk::openVolume(dir.file(file.files[0].first));
  const velk::VolumeDescription& d = reader->info();
  EXPECT_EQ(2, d.dimX);
  EXPECT_EQ(3, d.dimY);
  EXPECT_EQ(2, d.dimZ);
  EXPECT_EQ(file.type, d.type);
  EXPECT_EQ(*file.values, voxels(*reader));
  for (int a = 0; a < 3; ++a) {
    // Spacings are kept as float, so the expected double is narrowed before the comparison; the
    // origin and axes are compared as doubles with a small tolerance.
    EXPECT_FLOAT_EQ(static_cast<float>(file.spacing[a]), d.voxelSize[a]) << a;
    EXPECT_NEAR(file.origin[a], d.geometry.origin[a], 1e-12) << a;
    // The indices are swapped on purpose: the case lists one axis per row, while
    // geometry.direction holds the axes as columns. For the turned files, axes[0] = {0, 1, 0} is
    // therefore checked against direction[0][0], direction[1][0] and direction[2][0].
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(file.axes[a][c], d.geometry.direction[c][a], 1e-12) << a << " " << c;
  }
}

// About 0.7071, the component of a unit vector at 45 degrees. The direction (0, 0.5, 0.5) has
// length 2 * 0.5 * kH, also about 0.7071, and becomes (0, kH, kH) once divided by it.
const double kH = std::sqrt(0.5);

// Expected geometry is in LPS with the length of each axis split off as spacing. So (-2,0,0) gives
// spacing 2 and axis (-1,0,0), and a spacing of -1 gives 1 with the axis reversed. RAS input has x
// and y negated: origin (1,2,3) becomes (-1,-2,3). Skips are chosen to land on the first voxel:
// two lines and then "abc", or "head!" for HeaderSize = 5. A byte skip of -1 takes the data from
// the file's end, here the last 24 of 31 bytes. Fields left out fall back to unit spacing, zero
// origin and straight axes.
INSTANTIATE_TEST_SUITE_P(
    Files, HandWritten,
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
        HandFile{"detached NRRD in RAS, oblique axes, line and byte skip",
                 {{"ras.nhdr",
                   text("NRRD0005\r\ntype: unsigned char\r\ndimension: 3\r\nsizes: 2 3 2\r\n"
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
        HandFile{"detached NRRD, data at the end of its file",
                 {{"end.nhdr", text("NRRD0004\ntype: uint16\ndimension: 3\nsizes: 2 3 2\n"
                                    "endian: little\nencoding: raw\ndata file: sub/end.raw\n"
                                    "byte skip: -1\n")},
                  {"sub/end.raw", concat({text("7 bytes"), stored<unsigned short>(kUnsigned, false)})}},
                 VoxelType::UInt16,
                 &kUnsigned,
                 {1, 1, 1},
                 {0, 0, 0},
                 {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        HandFile{"attached MetaImage, big-endian, axes turned in the plane",
                 {{"turned.mha",
                   concat({text("ObjectType = Image\nNDims = 3\nBinaryData = True\n"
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
                     // The voxels are packed first because the header, which comes before them in
                     // the file, has to state their compressed size.
                     Bytes packed = deflated(stored<double>(kTwelve, false), false);
                     // The text after the packed voxels lies outside CompressedDataSize, so the
                     // reader must not take it for part of the stream or refuse the file over it.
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
    [](const ::testing::TestParamInfo<HandFile>& info) {
      // Test names may hold only letters, digits and underscores and must be unique within the
      // suite: "turned.nrrd" becomes turned_nrrd and stays apart from turned_mha.
      std::string name = info.param.files[0].first;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// ---- round trips ------------------------------------------------------------------

struct Layout {
  const char* extension;
  bool compressed;
};
// Four extensions, each plain and compressed. With .nrrd and .mha the voxels follow the header in
// one file; .nhdr and .mhd put them in a data file beside it.
const Layout kLayouts[] = {{".nrrd", false}, {".nhdr", false}, {".mha", false}, {".mhd", false},
                           {".nrrd", true},  {".nhdr", true},  {".mha", true},  {".mhd", true}};

// Describes a volume whose three dimensions, spacings and origin components can all differ, so
// that a swapped axis cannot go unnoticed.
velk::VolumeDescription oblique(int dimX, int dimY, int dimZ, VoxelType type, bool compressed) {
  velk::VolumeDescription d;
  d.dimX = dimX;
  d.dimY = dimY;
  d.dimZ = dimZ;
  d.type = type;
  d.compressed = compressed;
  d.voxelSize = {0.3f, 0.7f, 2.5f};
  // 1e-3 has no exact binary form, and roundTrip compares origins for equality, so a header
  // written with too few digits would fail.
  d.geometry.origin = {-120.25, 33.125, 1e-3};
  // Read down the columns, axis 0 is (0.6, 0, -0.8) and axis 2 is (0.8, 0, 0.6): a rotation about
  // y with unit, perpendicular axes. As the matrix is not symmetric, writing it transposed would
  // give other axes.
  d.geometry.direction = {{{0.6, 0, 0.8}, {0, 1, 0}, {-0.8, 0, 0.6}}};  // columns: the axes
  return d;
}

// Writes ramp voxels of `d` through createVolume (all slices at once when `whole`, else
// one slice and then the others), reads them back through openVolume and compares
// voxels and geometry.
void roundTrip(const std::string& path, const velk::VolumeDescription& d, bool whole = false) {
  const std::size_t slice = d.sliceBytes();
  Bytes all(slice * static_cast<std::size_t>(d.dimZ));
  // The ramp is built in the voxel's own type and copied as raw bytes, so the later comparison is
  // byte for byte and needs no conversion.
  velk::visit(d.type, [&](auto zero) {
    auto values = velk_test::ramp<decltype(zero)>(all.size() / sizeof zero);
    std::memcpy(all.data(), values.data(), all.size());
  });
  auto writer = velk::createVolume(path, d);
  if (whole) {
    writer->writeSlices(all.data(), d.dimZ);
  } else {
    writer->write(all.data());
    writer->writeSlices(all.data() + slice, d.dimZ - 1);
  }
  // All dimZ slices are in by now, so one more must be refused with BadSlice. The close and the
  // comparison that follow also show that the refused slice leaves the writer usable and the file
  // unchanged.
  velk_test::thrown([&] { writer->write(all.data()); }, FileErrorKind::BadSlice);
  // The writer must be closed before the path is opened for reading, since closing is what
  // completes the file.
  writer->close();

  auto reader = velk::openVolume(path);
  const velk::VolumeDescription& back = reader->info();
  // These checks stop the function on a mismatch because the read buffer below is sized from `d`;
  // with other dimensions or another type, readSlices could need more room than it has.
  ASSERT_EQ(d.dimX, back.dimX);
  ASSERT_EQ(d.dimY, back.dimY);
  ASSERT_EQ(d.dimZ, back.dimZ);
  ASSERT_EQ(d.type, back.type);
  EXPECT_EQ(d.compressed, back.compressed);
  Bytes read(all.size());
  reader->readSlices(0, d.dimZ, read.data());
  EXPECT_TRUE(read == all) << path;
  for (int a = 0; a < 3; ++a) {
    // Spacing and origin must come back exactly, while directions get a tolerance: NRRD stores
    // spacing and direction multiplied into one vector, and splitting it again can change the last
    // bits.
    EXPECT_EQ(d.voxelSize[a], back.voxelSize[a]);
    EXPECT_EQ(d.geometry.origin[a], back.geometry.origin[a]);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(d.geometry.direction[c][a], back.geometry.direction[c][a], 1e-15);
  }
}

TEST(TextVolumes, EveryTypeRoundTripsInEveryLayout) {
  velk_test::TempDir dir;
  for (const velk::VoxelTypeFacts& type : velk::kVoxelTypeFacts)
    for (const Layout& layout : kLayouts) {
      // Names the type and layout in the message of a failure inside roundTrip, which would
      // otherwise look the same for every pass of the loops.
      SCOPED_TRACE(std::string(type.name) + layout.extension + (layout.compressed ? " gz" : ""));
      // Type name, "z" for compressed and extension together keep the header names distinct, for
      // example vint16.nrrd and vint16z.mhd. The header checks after the loops rely on these names
      // and on the files still being there.
      roundTrip(dir.file(std::string("v") + type.name + (layout.compressed ? "z" : "") +
                         layout.extension),
                oblique(5, 4, 3, type.type, layout.compressed));
    }
  // Host byte order, and the header says so.
  const bool big = velk::hostEndian() == velk::Endian::Big;
  // An attached file holds voxel bytes after its header; reading it whole as a string is fine, as
  // the search needs only the header line.
  std::string nrrd = readText(dir.file("vint16.nrrd"));
  EXPECT_NE(std::string::npos, nrrd.find(big ? "endian: big\n" : "endian: little\n"));
  std::string mha = readText(dir.file("vint16.mha"));
  EXPECT_NE(std::string::npos,
            mha.find(big ? "BinaryDataByteOrderMSB = True\n" : "BinaryDataByteOrderMSB = False\n"));
  // Detached headers name their data files beside them.
  EXPECT_NE(std::string::npos, readText(dir.file("vint16.nhdr")).find("data file: vint16.raw\n"));
  EXPECT_NE(std::string::npos,
            readText(dir.file("vint16z.mhd")).find("ElementDataFile = vint16z.zraw\n"));
}

TEST(TextVolumes, LargeVolumesRoundTrip) {
  // More than 4 MiB: compressed in many blocks on many threads, read in large pieces.
  velk_test::TempDir dir;
  const int dimZ = velk_test::largeDimZ(2);
  // One attached and one detached layout. The compressed pass writes to the same name as the plain
  // one, so it also replaces an existing large file.
  for (const char* name : {"large.nrrd", "large.mhd"})
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(name + std::string(compressed ? " compressed" : ""));
      // The final true hands all slices over in a single writeSlices call, unlike the small round
      // trips, which write one slice and then the others.
      roundTrip(
          dir.file(name),
          oblique(velk_test::kLargeEdge, velk_test::kLargeEdge, dimZ, VoxelType::Int16, compressed),
          true);
    }
}

TEST(TextVolumes, SaveVolumeCompressesWhenAsked) {
  velk_test::TempDir dir;
  auto image = velk::ImageC<std::int16_t>::zeros({6, 5, 4}, {0.5f, 0.5f, 2.f});
  // The 6 * 5 * 4 = 120 voxels get the values 0 to 119, all different, so any voxel out of place
  // is noticed.
  for (std::size_t i = 0; i < image.voxelCount(); ++i) image.data()[i] = static_cast<short>(i);
  for (const char* name : {"s.nrrd", "s.nhdr", "s.mha", "s.mhd"})
    for (bool compress : {false, true}) {
      SCOPED_TRACE(name + std::string(compress ? " compressed" : ""));
      velk::SaveVolumeOptions options;
      options.compress = compress;
      velk::saveVolume(dir.file(name), image, velk::VolumeGeometry{}, options);
      // The flag is read from the file's own header, which shows that the option reached the
      // writer and not merely that the voxels survive.
      EXPECT_EQ(compress, velk::openVolume(dir.file(name))->info().compressed);
      velk::Volume back = velk::loadVolume(dir.file(name));
      // std::get throws when the loaded image holds another voxel type, so this line also checks
      // that int16 was kept.
      const auto& voxels = std::get<velk::ImageC<std::int16_t>>(back.image);
      EXPECT_TRUE(std::equal(image.data(), image.data() + image.voxelCount(), voxels.data()));
    }
}

// An incomplete volume must not be left on disk, whether it is attached or detached, plain or
// compressed.
TEST(TextVolumes, FailedWritesLeaveNoFile) {
  velk_test::TempDir dir;
  velk::VolumeDescription d = oblique(5, 4, 3, VoxelType::UInt8, false);
  for (const char* name : {"a.nrrd", "a.nhdr", "a.mha", "a.mhd"})
    for (bool compressed : {false, true}) {
      d.compressed = compressed;
      auto writer = velk::createVolume(dir.file(name), d);
      Bytes slice(d.sliceBytes());
      // Only one of the three slices is written, so the close below must fail with BadSlice; abort
      // is then called on a writer whose close has already thrown.
      writer->write(slice.data());
      velk_test::thrown([&] { writer->close(); }, FileErrorKind::BadSlice);
      writer->abort();
    }
  // Looking at the whole folder, not just at the requested names, also catches leftover data files
  // of the detached layouts and any temporary files.
  EXPECT_TRUE(velk_test::namesIn(dir.path()).empty());
}

TEST(TextVolumes, LabelFilesAreWrittenAsNrrdAndMetaImage) {
  // Two blobs in a compressed and in an uncompressed NRRD volume (its voxels at an odd
  // offset); the labels keep the geometry.
  velk_test::TempDir dir;
  std::vector<double> mask(6 * 5 * 4, 0);
  // Index i is x + 6y + 30z. These six voxels lie at x and y of 0 or 1 in slices 0 and 1; the four
  // below lie at x of 4 or 5, y = 4, in slices 2 and 3. The gap in x and y keeps the blobs apart
  // even when diagonal neighbours count as connected.
  for (int i : {0, 1, 6, 7, 36, 37}) mask[i] = 200;
  for (int i : {88, 89, 118, 119}) mask[i] = 250;
  for (bool compressed : {true, false}) {
    // Both types can hold 200 and 250, so the same mask serves the two passes.
    const VoxelType type = compressed ? VoxelType::UInt8 : VoxelType::Int16;
    velk::VolumeDescription d = oblique(6, 5, 4, type, compressed);
    // createVolume takes voxels in host byte order, so the shorts are stored with the host's own
    // order and no bytes are swapped. For single bytes the order does not matter.
    Bytes all = type == VoxelType::UInt8
                    ? stored<unsigned char>(mask, false)
                    : stored<short>(mask, velk::hostEndian() == velk::Endian::Big);
    auto writer = velk::createVolume(dir.file("in.nrrd"), d);
    for (int z = 0; z < 4; ++z) writer->write(all.data() + d.sliceBytes() * z);
    writer->close();
    for (const char* name : {"labels.nrrd", "labels.mha"}) {
      SCOPED_TRACE(name + std::string(compressed ? " from compressed" : ""));
      auto input = velk::openVolume(dir.file("in.nrrd"));
      std::vector<std::uint64_t> counts;
      // Both blob values lie within 100 to 255 and the background 0 does not, so exactly two
      // components are expected.
      EXPECT_EQ(2u, velk::labelFile(*input, dir.file(name), 100, 255, velk::N26, &counts));
      auto labels = velk::openVolume(dir.file(name));
      EXPECT_EQ(VoxelType::UInt32, labels->info().type);
      // The label file is uncompressed even in the pass whose input is compressed.
      EXPECT_FALSE(labels->info().compressed);
      std::vector<double> got = voxels(*labels);
      // Labels follow the order in which blobs are first met: the one starting at index 0 is 1 and
      // the one starting at index 88 is 2. Background stays 0.
      for (std::size_t i = 0; i < mask.size(); ++i)
        EXPECT_EQ(mask[i] == 0 ? 0 : mask[i] == 200 ? 1 : 2, got[i]) << i;
      EXPECT_EQ(d.geometry.origin, labels->info().geometry.origin);
      EXPECT_EQ(d.geometry.direction, labels->info().geometry.direction);
      EXPECT_EQ(d.voxelSize[2], labels->info().voxelSize[2]);
    }
  }
}

// ---- headers that lie -------------------------------------------------------------

const Bytes kData = stored<short>(kTwelve, false);

// A valid header that each NRRD case changes in one place. The empty line at its end separates it
// from the voxels. Cases name its lines literally, so changing a line here means changing them
// too.
const std::string kNrrd =
    "NRRD0004\ntype: short\ndimension: 3\nsizes: 2 3 2\nendian: little\nencoding: raw\n"
    "space: LPS\nspace directions: (1,0,0) (0,1,0) (0,0,1)\nspace origin: (0,0,0)\n\n";
// The MetaImage counterpart. ElementDataFile has to stay last, because with LOCAL the voxels begin
// right after that line.
const std::string kMeta =
    "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
    "CompressedData = False\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = 0 0 0\n"
    "ElementSpacing = 1 1 1\nDimSize = 2 3 2\nElementType = MET_SHORT\n"
    "ElementDataFile = LOCAL\n";

// `header` with its line `from` replaced by `to`, or removed when `to` is "".
std::string edited(const std::string& header, const std::string& from, const std::string& to) {
  // Searching with the newline included makes the match run to the end of a line, so a mere prefix
  // of a longer line is not taken.
  std::size_t at = header.find(from + "\n");
  EXPECT_NE(std::string::npos, at) << from;
  // A replacement keeps the old newline, so `to` needs none at its end and may hold one inside to
  // add a line. For a removal the newline goes too: dropping "type: short" takes 12 characters, as
  // an empty line left behind would end an NRRD header early.
  const std::size_t end = at + from.size() + (to.empty() ? 1 : 0);  // "": the line goes
  return header.substr(0, at) + to + header.substr(end);
}

// One bad file with the error it must cause. `named` is a piece of text to be found in the
// message, usually the quoted field name or the file's name.
struct Lie {
  const char* name;  // the file's name
  Bytes bytes;       // its content
  FileErrorKind kind;
  const char* named;  // what the message names
};

// Puts the edited header before `data`, by default the 24 bytes that the unedited header
// describes. Cases about compression pass packed bytes instead.
Lie nrrdLie(const std::string& from, const std::string& to, FileErrorKind kind, const char* named,
            const Bytes& data = kData) {
  return {"lie.nrrd", concat({text(edited(kNrrd, from, to)), data}), kind, named};
}
Lie metaLie(const std::string& from, const std::string& to, FileErrorKind kind, const char* named,
            const Bytes& data = kData) {
  return {"lie.mha", concat({text(edited(kMeta, from, to)), data}), kind, named};
}

TEST(TextVolumes, HeadersThatLieAreFileErrorsNamingTheField) {
  using K = FileErrorKind;
  const Bytes gz = deflated(kData, true);
  // Some cases rest on arithmetic. Sizes 2 3 3 need 36 bytes where 24 follow. The third direction
  // (1,1,0) lies in the plane of the other two. Cutting 12 bytes off the gzip member removes its
  // 8-byte trailer and the end of the packed data, while 0xFF after the 10-byte gzip header is no
  // valid deflate block. The huge volume claims 2 GB but unpacks to 24 bytes, and the endless
  // header runs past 1 MiB without a line end. RLI names the right-left axis twice.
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
      nrrdLie("space origin: (0,0,0)", "line skip: 3", K::Truncated, "\"line skip\""),
      nrrdLie("space origin: (0,0,0)", "byte skip: -2", K::BadHeader, "\"byte skip\""),
      nrrdLie("encoding: raw", "encoding: gzip\nbyte skip: -1", K::BadHeader, "\"byte skip\"", gz),
      nrrdLie("encoding: raw", "encoding: gzip", K::Truncated, "lie.nrrd",
              Bytes(gz.begin(), gz.end() - 12)),
      nrrdLie("encoding: raw", "encoding: gzip", K::BadHeader, "lie.nrrd",
              concat({Bytes(gz.begin(), gz.begin() + 10), Bytes(40, 0xFF)})),
      {"huge.nrrd",
       concat({text(edited(edited(kNrrd, "sizes: 2 3 2", "sizes: 1000 1000 1000"), "encoding: raw",
                           "encoding: gzip")),
               gz}),
       K::Truncated, "huge.nrrd"},
      {"endless.nrrd", concat({text("NRRD0004\ntype: uchar\n"), Bytes((1 << 20) + 16, 'x')}),
       K::BadHeader, "\"header\""},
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
              K::Truncated, "\"CompressedDataSize\"", deflated(kData, false)),
      metaLie("CompressedData = False", "CompressedData = True", K::BadHeader, "lie.mha",
              [] {
                // A zlib stream ends with an Adler-32 checksum. With one bit of it flipped, all 24
                // voxel bytes still unpack, so the error appears only if the reader goes on to the
                // end of the stream and checks it.
                Bytes packed = deflated(kData, false);
                packed.back() ^= 1;  // the checksum
                return packed;
              }()),
      metaLie("CompressedData = False", "CompressedData = True\nCompressedDataSize = 0",
              K::BadHeader, "\"CompressedDataSize\"", deflated(kData, false)),
  };
  velk_test::TempDir dir;
  velk_test::writeBytes(dir.file("good.nrrd"), concat({text(kNrrd), kData}));
  velk_test::writeBytes(dir.file("good.mha"), concat({text(kMeta), kData}));
  // Both unedited headers must open and give the right voxels; otherwise a case below could fail
  // for a reason other than its edit.
  EXPECT_EQ(kTwelve, voxels(*velk::openVolume(dir.file("good.nrrd"))));
  EXPECT_EQ(kTwelve, voxels(*velk::openVolume(dir.file("good.mha"))));
  for (const Lie& lie : lies) {
    const std::string path = dir.file(lie.name);
    velk_test::writeBytes(path, lie.bytes);
    // The start of the file serves as the label of the case, cut at 300 bytes since one file is
    // over a megabyte.
    SCOPED_TRACE(std::string(lie.bytes.begin(),
                             lie.bytes.begin() + std::min<std::size_t>(lie.bytes.size(), 300)));
    // Only openVolume runs inside the check, so even truncated or damaged voxel data has to be
    // reported on opening and not at the first read.
    velk::FileError error = velk_test::thrown([&] { velk::openVolume(path); }, lie.kind);
    EXPECT_NE(std::string::npos, std::string(error.what()).find(lie.named)) << error.what();
    // For NotFound the missing file is the data file named in the header, so the error's path is
    // not expected to be that of the header.
    if (lie.kind != K::NotFound) {
      EXPECT_EQ(path, error.path());
    }
  }
}

}  // namespace
