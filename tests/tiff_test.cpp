// TIFF stacks: files made with libtiff in every layout and compression read back voxel
// for voxel, voxel sizes from ImageJ and OME-XML, stacks of single-page files in
// natural order, files velk writes, and what is refused.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "test_support.h"
#include "volume_support.h"

namespace {

using velk::FileErrorKind;
using velk::VoxelType;
using velk_test::thrown;

// How writeStack encodes the pages of a file. The defaults give a classic, uncompressed TIFF with
// one strip a page. The tests fill it by position, so a new field belongs at the end; anywhere
// else it would shift the values in kLayouts.
struct Layout {
  const char* what;
  std::uint16_t compression = COMPRESSION_NONE;
  // 1 means no predictor, 2 horizontal differencing.
  std::uint16_t predictor = 1;
  std::uint32_t tile = 0;  // tile width and height; 0 striped
  bool big = false;
  std::uint32_t rowsPerStrip = 0;  // 0: the whole page
};

// Writes `pages` pages of width x height uint16 voxels, page z the ramp + 1000·z.
template <class T>
std::vector<T> writeStack(const std::string& path, int width, int height, int pages,
                          const Layout& layout, const char* description = nullptr,
                          float xResolution = 0, float yResolution = 0) {
  std::vector<T> all;
  TIFF* tif = TIFFOpen(path.c_str(), layout.big ? "w8" : "w");
  EXPECT_NE(tif, nullptr);
  const auto page = velk_test::ramp<T>(static_cast<std::size_t>(width) * height);
  for (int z = 0; z < pages; ++z) {
    std::vector<T> voxels(page);
    // Page z adds 7·z to the ramp (0, 7, 14 and so on), so a page read in place of another shows
    // up. The sum is cast back to T because small types are promoted to int.
    for (T& v : voxels) v = static_cast<T>(v + 7 * z);
    all.insert(all.end(), voxels.begin(), voxels.end());
    // TIFFWriteDirectory starts an empty directory, so the tags have to be set again for each
    // page.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8 * sizeof(T));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // The bit count alone cannot tell int16 from uint16, or float from uint32; without this tag
    // TIFF readers assume unsigned integers.
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                 std::is_floating_point<T>::value ? SAMPLEFORMAT_IEEEFP
                 : std::is_signed<T>::value       ? SAMPLEFORMAT_INT
                                                  : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Has to come before the predictor: libtiff knows that tag only once a codec that supports it
    // has been chosen, which is also why it is left out when it is 1.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.predictor);
    if (z == 0 && description != nullptr) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
    // xResolution switches on both tags, so a caller that gives it must give yResolution too. The
    // values are pixels per unit, and the unit itself is left to the description, as ImageJ does.
    if (xResolution > 0) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, xResolution);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, yResolution);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    }
    const std::size_t row = sizeof(T) * static_cast<std::size_t>(width);
    if (layout.tile > 0) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
      std::vector<T> tile(layout.tile * layout.tile);
      for (int y = 0; y < height; y += static_cast<int>(layout.tile))
        for (int x = 0; x < width; x += static_cast<int>(layout.tile)) {
          // Tiles are stored whole even where they reach past the page, so the buffer is cleared
          // each time; otherwise an edge tile would carry voxels of the tile before it. A 37 x 29
          // page in tiles of 16 takes 3 x 2 tiles, the last column holding 5 voxels of width and
          // the last row 13 of height.
          std::fill(tile.begin(), tile.end(), T(0));
          for (int r = 0; r < static_cast<int>(layout.tile) && y + r < height; ++r)
            for (int c = 0; c < static_cast<int>(layout.tile) && x + c < width; ++c)
              tile[r * layout.tile + c] = voxels[(y + r) * width + x + c];
          // libtiff takes the pixel position here and finds the tile that contains it.
          TIFFWriteTile(tif, tile.data(), x, y, 0, 0);
        }
    } else {
      const std::uint32_t rows = layout.rowsPerStrip ? layout.rowsPerStrip : height;
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
      for (std::uint32_t s = 0; s * rows < static_cast<std::uint32_t>(height); ++s) {
        // The last strip may be shorter: 29 rows in strips of 5 make six strips, the last with 4
        // rows.
        const std::uint32_t n = std::min<std::uint32_t>(rows, height - s * rows);
        TIFFWriteEncodedStrip(tif, s, reinterpret_cast<char*>(voxels.data()) + row * rows * s,
                              static_cast<tmsize_t>(row * n));
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return all;
}

// One striped page of `samples` samples of `bits` bits a pixel, written (mode "w") or
// appended ("a") to `path`.
void writePage(const std::string& path, const char* mode, int width, int height, int bits,
               int samples, const void* data) {
  // Mode "a" adds a page after those already in the file. TIFFClose writes the directory, so a
  // single page needs no TIFFWriteDirectory.
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  // The cast applies to width, so the whole product is computed in tmsize_t, and the division
  // comes last: 4 x 3 pixels of three 8-bit samples are 36 bytes. libtiff's parameter is not
  // const, hence the const_cast.
  TIFFWriteEncodedStrip(tif, 0, const_cast<void*>(data),
                        static_cast<tmsize_t>(width) * height * samples * bits / 8);
  TIFFClose(tif);
}

// Values follow the field order of Layout: name, compression, predictor, tile, BigTIFF, rows per
// strip. The zstd entry needs a libtiff built with that codec.
const Layout kLayouts[] = {
    {"striped", COMPRESSION_NONE, 1, 0, false, 5},
    {"one strip BigTIFF", COMPRESSION_NONE, 1, 0, true},
    {"tiled, edge tiles", COMPRESSION_NONE, 1, 16},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1, 0, false, 7},
    {"deflate predictor tiled", COMPRESSION_ADOBE_DEFLATE, 2, 16, true},
    {"LZW predictor", COMPRESSION_LZW, 2},
    {"zstd", COMPRESSION_ZSTD, 1, 32},
    {"PackBits", COMPRESSION_PACKBITS},
};

// The 37 x 29 page is a multiple of no tile or strip size used here except the whole-page strip,
// so partial tiles and short last strips are covered. Each layout overwrites the same file, after
// the previous reader has gone out of scope.
TEST(Tiff, EveryLayoutAndCompressionReadsTheVoxels) {
  velk_test::TempDir dir;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    const std::string path = dir.file("stack.tif");
    const auto expected = writeStack<std::uint16_t>(path, 37, 29, 5, layout);
    auto reader = velk::openVolume(path);
    EXPECT_EQ(reader->info().type, VoxelType::UInt16);
    EXPECT_EQ((std::array<int, 3>{reader->info().dimX, reader->info().dimY, reader->info().dimZ}),
              (std::array<int, 3>{37, 29, 5}));
    EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(path), expected);
    // Slices in any order.
    std::vector<std::uint16_t> slice(37 * 29);
    for (int z : {4, 0, 2}) {
      reader->read(z, slice.data());
      EXPECT_TRUE(std::equal(slice.begin(), slice.end(), expected.begin() + z * 37 * 29));
    }
    // Slices run from 0 to 4, so 5 is the first index out of range.
    thrown([&] { reader->read(5, slice.data()); }, FileErrorKind::BadSlice);
  }
}

// Reads a file written by libtiff first, then one written by velk from the loaded image. Checking
// against libtiff's file as well keeps a mistake shared by velk's reader and writer from
// cancelling out.
template <class T>
void expectTypeRoundTrips(const velk_test::TempDir& dir, VoxelType type) {
  const std::string theirs = dir.file("theirs.tif"), ours = dir.file("ours.tiff");
  const auto expected =
      writeStack<T>(theirs, 6, 5, 3, Layout{"deflate", COMPRESSION_ADOBE_DEFLATE});
  EXPECT_EQ(velk::openVolume(theirs)->info().type, type);
  EXPECT_EQ(velk_test::readAllSlices<T>(theirs), expected);
  velk::saveVolume(ours, velk::loadVolume(theirs).image);
  EXPECT_EQ(velk_test::readAllSlices<T>(ours), expected);
}

TEST(Tiff, EveryVoxelTypeReadsAndWrites) {
  velk_test::TempDir dir;
  expectTypeRoundTrips<std::uint8_t>(dir, VoxelType::UInt8);
  expectTypeRoundTrips<std::int8_t>(dir, VoxelType::Int8);
  expectTypeRoundTrips<std::uint16_t>(dir, VoxelType::UInt16);
  expectTypeRoundTrips<std::int16_t>(dir, VoxelType::Int16);
  expectTypeRoundTrips<std::uint32_t>(dir, VoxelType::UInt32);
  expectTypeRoundTrips<std::int32_t>(dir, VoxelType::Int32);
  expectTypeRoundTrips<float>(dir, VoxelType::Float32);
  expectTypeRoundTrips<double>(dir, VoxelType::Float64);
}

TEST(Tiff, VoxelSizesFromImageJAndOmeXml) {
  velk_test::TempDir dir;
  struct Case {
    const char* description;
    float xResolution, yResolution;
    std::array<float, 3> size;  // mm
  };
  // ImageJ sizes in x and y are one over the resolution: 2 pixels per micron give 0.5 micron, or
  // 0.0005 mm, while z is the spacing. In OME-XML a size without a unit is in microns, so 0.65
  // becomes 0.00065 mm, and 0.7 nm becomes 0.0000007 mm. With no description and no resolution
  // each size is 1.
  const Case cases[] = {
      {"ImageJ=1.53t\nimages=3\nslices=3\nunit=micron\nspacing=2.5\nloop=false\n",
       2.f,
       4.f,
       {0.0005f, 0.00025f, 0.0025f}},
      {"ImageJ=1.53t\nimages=3\nunit=mm\nspacing=0.8\n", 2.f, 2.f, {0.5f, 0.5f, 0.8f}},
      {"<?xml version=\"1.0\"?><OME><Image><Pixels DimensionOrder=\"XYZCT\" "
       "PhysicalSizeX=\"0.65\" PhysicalSizeY=\"0.7\" PhysicalSizeYUnit=\"nm\" "
       "PhysicalSizeZ=\"2\" PhysicalSizeZUnit=\"mm\" Type=\"uint16\"></Pixels></Image></OME>",
       0,
       0,
       {0.00065f, 0.0000007f, 2.f}},
      {nullptr, 0, 0, {1.f, 1.f, 1.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description ? c.description : "none");
    const std::string path = dir.file("sized.ome.tif");
    writeStack<std::uint8_t>(path, 4, 3, 3, Layout{"plain"}, c.description, c.xResolution,
                             c.yResolution);
    const auto size = velk::openVolume(path)->info().voxelSize;
    // The tolerance is relative because the sizes go down to 7e-7 mm; a fixed 1e-6 would accept
    // even zero there.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(size[a], c.size[a], 1e-6 * c.size[a]) << a;
  }
  // What velk writes, it reads with its sizes.
  auto image = velk::ImageC<std::uint16_t>::zeros({5, 4, 3}, {0.0004f, 0.0005f, 0.002f});
  velk::saveVolume(dir.file("ours.tif"), image);
  const auto back = velk::openVolume(dir.file("ours.tif"))->info().voxelSize;
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(back[a], image.voxelSize()[a], 1e-6 * back[a]);
}

TEST(Tiff, FoldersAndPatternsOfPagesAreOneVolumeInNaturalOrder) {
  velk_test::TempDir dir;
  std::filesystem::create_directory(dir.file("pages"));
  std::vector<std::uint16_t> expected;
  for (int n : {10, 2, 1, 0, 3}) {  // written out of order, page n holding 100·n + i
    std::vector<std::uint16_t> page(12);
    for (int i = 0; i < 12; ++i) page[i] = static_cast<std::uint16_t>(100 * n + i);
    writePage(dir.file("pages/slice_" + std::to_string(n) + ".tif"), "w", 4, 3, 16, 1, page.data());
  }
  // Natural order compares the numbers in the names; sorted as plain text, slice_10 would come
  // before slice_2.
  for (int n : {0, 1, 2, 3, 10})
    for (int i = 0; i < 12; ++i) expected.push_back(static_cast<std::uint16_t>(100 * n + i));
  // A file that is not a TIFF must not disturb reading the folder.
  velk_test::writeBytes(dir.file("pages/notes.txt"), velk_test::Bytes{'h', 'i'});
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(dir.file("pages")), expected);
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(dir.file("pages/")), expected);
  EXPECT_EQ(velk_test::readAllSlices<std::uint16_t>(dir.file("pages/slice_*.tif")), expected);
  // A pattern without a match and a folder without pages are reported like a missing file.
  thrown([&] { velk::openVolume(dir.file("pages/none_*.tif")); }, FileErrorKind::NotFound);
  std::filesystem::create_directory(dir.file("empty"));
  thrown([&] { velk::openVolume(dir.file("empty")); }, FileErrorKind::NotFound);
}

TEST(Tiff, WhatIsNotOneVolumeIsRefused) {
  velk_test::TempDir dir;
  thrown([&] { velk::openVolume(dir.file("missing.tif")); }, FileErrorKind::NotFound);
  // The file exists but does not start with a TIFF signature, so the error differs from that of a
  // missing one.
  velk_test::writeBytes(dir.file("text.tif"), velk_test::Bytes(64, 'x'));
  thrown([&] { velk::openVolume(dir.file("text.tif")); }, FileErrorKind::BadHeader);
  // Pages of two sizes.
  const std::string mixed = dir.file("mixed.tif");
  writeStack<std::uint8_t>(mixed, 4, 3, 1, Layout{"plain"});
  // 36 zero bytes are enough for both uses: 10 for the 5 x 2 page and 36 for the 4 x 3 colour
  // page.
  const std::vector<std::uint8_t> bytes(4 * 3 * 3);
  writePage(mixed, "a", 5, 2, 8, 1, bytes.data());
  const velk::FileError error = thrown([&] { velk::openVolume(mixed); }, FileErrorKind::BadHeader);
  // Pages are counted from 0 in the message, so the appended second page is "Page 1".
  EXPECT_NE(std::string(error.what()).find("Page 1"), std::string::npos) << error.what();
  // Colour pages.
  const std::string rgb = dir.file("rgb.tif");
  writePage(rgb, "w", 4, 3, 8, 3, bytes.data());
  thrown([&] { velk::openVolume(rgb); }, FileErrorKind::WrongType);
  // A writer that is not finished leaves the path as it was.
  velk_test::writeBytes(dir.file("kept.tif"), velk_test::Bytes{'o', 'l', 'd'});
  velk::VolumeDescription d;
  d.dimX = 3, d.dimY = 2, d.dimZ = 2;
  {
    // Only one of the two slices is written, so close refuses. The block ends the writer's life
    // before the old bytes are checked, so its destructor is covered too.
    auto writer = velk::createVolume(dir.file("kept.tif"), d);
    const std::vector<std::uint8_t> slice(6);
    writer->write(slice.data());
    thrown([&] { writer->close(); }, FileErrorKind::BadSlice);
  }
  EXPECT_EQ(velk_test::readBytes(dir.file("kept.tif")), (velk_test::Bytes{'o', 'l', 'd'}));
}

// Compressed tiled pages of a block decoded on a team of threads, each with its handle.
// Compressed pages, and uncompressed ones of enough bytes (8 MiB) for several threads.
TEST(TiffOnThreads, PagesDecodeOnManyThreads) {
  velk_test::TempDir dir;
  const std::string path = dir.file("big.tif");
  // A page has 256 x 128 x 4 bytes, 128 KiB, so 64 pages make the 8 MiB. Tiles of 32 split a page
  // into 8 x 4, strips of 16 rows into 8.
  for (const Layout& layout : {Layout{"deflate tiled", COMPRESSION_ADOBE_DEFLATE, 2, 32, true},
                               Layout{"striped", COMPRESSION_NONE, 1, 0, false, 16}}) {
    SCOPED_TRACE(layout.what);
    const int pages = 64;
    const auto expected = writeStack<std::uint32_t>(path, 256, 128, pages, layout);
    auto reader = velk::openVolume(path);
    std::vector<std::uint32_t> all(expected.size());
    reader->readSlices(0, pages, all.data());
    EXPECT_EQ(all, expected);
    // The second argument is a count: this reads pages 20 to 59 into the front of the buffer. Just
    // those 40 pages are compared, since the rest still holds the previous read.
    reader->readSlices(20, 40, all.data());
    EXPECT_TRUE(
        std::equal(all.begin(), all.begin() + 40 * 256 * 128, expected.begin() + 20 * 256 * 128));
  }
}

}  // namespace
