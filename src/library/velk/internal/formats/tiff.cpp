// TIFF pages are found once, when the stack is opened: the offset of every page's
// directory (IFD) is kept, so that slice z is read by going straight to its directory
// rather than walking the chain from the first page. A block of compressed or tiled
// pages is decoded on a team of threads, each member with its own libtiff handle,
// opened by the calling thread beforehand. libtiff's messages are caught per handle and
// become the FileError's text.
#include "internal/formats/tiff.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/core/threadTeam.h"
#include "internal/formats/rawBlock.h"

#ifdef VELK_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace velk {
namespace internal {

// Orders names so that runs of digits compare as numbers: "img2" comes before "img10", where a
// plain comparison would put it after. For the openers below this order is the order of the
// slices. The sort is stable, so names that compare equal, such as "img7" and "img007", keep the
// order they came in.
void sortNaturally(std::vector<std::string>& names) {
  auto less = [](const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      const unsigned char ca = static_cast<unsigned char>(a[i]);
      const unsigned char cb = static_cast<unsigned char>(b[j]);
      if (std::isdigit(ca) && std::isdigit(cb)) {
        // Leading zeros are passed over, so ei and ej stand at the first digit that counts. A run
        // of zeros alone leaves no digits and so compares as the smallest number.
        std::size_t ei = i, ej = j;
        while (ei < a.size() && a[ei] == '0') ++ei;
        while (ej < b.size() && b[ej] == '0') ++ej;
        // di and dj end the digit runs. Comparing lengths and then characters needs no conversion,
        // so a number of any length works: for "099" and "100" the runs left are "99" and "100",
        // and 2 digits against 3 settles it.
        std::size_t di = ei, dj = ej;
        while (di < a.size() && std::isdigit(static_cast<unsigned char>(a[di]))) ++di;
        while (dj < b.size() && std::isdigit(static_cast<unsigned char>(b[dj]))) ++dj;
        if (di - ei != dj - ej) return di - ei < dj - ej;  // fewer digits: smaller
        const int order = a.compare(ei, di - ei, b, ej, dj - ej);
        if (order != 0) return order < 0;
        // Equal numbers are stepped over in both names, each by its own length, since their zeros
        // may differ, and the comparison goes on behind them.
        i = di, j = dj;
      } else {
        if (ca != cb) return ca < cb;
        ++i, ++j;
      }
    }
    // One name has run out: the one with less left comes first, so "a1" stands before "a1b". With
    // nothing left in either, neither is less.
    return a.size() - i < b.size() - j;
  };
  std::stable_sort(names.begin(), names.end(), less);
}

namespace {

// Ignores case, so "A.TIF" counts. The name must be longer than the suffix: ".tif" alone is
// refused.
bool tiffName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0;
  };
  return ends(".tif") || ends(".tiff");
}

}  // namespace

// Looks at names only, with the same filter as openTiffFolder: hidden entries are passed over and
// no file is opened. It stops at the first match, and a folder that cannot be opened counts as
// holding none.
bool holdsTiffFiles(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.' && tiffName(entry->d_name)) {
      found = true;
      break;
    }
  closedir(folder);
  return found;
}

#ifndef VELK_HAVE_LIBTIFF

bool tiffAvailable() {
  return false;
}

namespace {
// Being marked noreturn, it lets the three functions below end without returning a value.
[[noreturn]] void noTiff(const std::string& path) {
  fail(FileErrorKind::UnknownFormat, path,
       "%s: this velk was built without libtiff, so it reads and writes no TIFF files",
       path.c_str());
}
}  // namespace

std::unique_ptr<SliceReader> openTiff(const std::string& path) {
  noTiff(path);
}
std::unique_ptr<SliceReader> openTiffFolder(const std::string& path) {
  noTiff(path);
}
std::unique_ptr<SliceWriter> createTiff(const std::string& path, const VolumeDescription&) {
  noTiff(path);
}

#else

bool tiffAvailable() {
  return true;
}

namespace {

// libtiff's last error message of one handle (the user data of its handlers).
struct TiffMessage {
  char text[512] = "";
};

// Keeps only the latest message, as each call writes from the start of the buffer: the module's
// name, then the text over the name's terminating zero. Returning 1 tells libtiff the error is
// dealt with, so its global handler does not print it as well.
int keepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  TiffMessage* message = static_cast<TiffMessage*>(user);
  const int n = std::snprintf(message->text, sizeof message->text, "%s: ", module ? module : "");
  std::vsnprintf(message->text + std::max(0, n), sizeof message->text - std::max(0, n), format,
                 args);
  return 1;
}

// Returning 1 without storing anything silences warnings, so they cannot replace an error's text
// in the message.
int dropWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// A libtiff handle with its own message; closes on destruction.
class TiffHandle {
 public:
  TiffHandle() = default;
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;
  ~TiffHandle() { close(); }

  // Opens `path` with `mode` ("r", "w8"), or on `fd` when it is not -1 (the handle
  // leaves the descriptor open). Returns false with message() set when it fails.
  bool open(const std::string& path, const char* mode, int fd = -1) {
    // Closing first makes a handle reusable: a team member goes from file to file with one handle.
    close();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, &keepError, _message.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, &dropWarning, nullptr);
    // Recorded before opening, since close() chooses by it how to let go.
    _ownsFd = fd < 0;
    _tif = fd < 0 ? TIFFOpenExt(path.c_str(), mode, options)
                  : TIFFFdOpenExt(fd, path.c_str(), mode, options);
    // The options are needed only during the open call; the handle keeps the handlers and the
    // message pointer it was given.
    TIFFOpenOptionsFree(options);
    return _tif != nullptr;
  }

  // Flushes a file being written; false when it fails.
  bool flush() { return _tif != nullptr && TIFFFlush(_tif) == 1; }

  void close() noexcept {
    if (_tif == nullptr) return;
    // TIFFClose also closes the file, while TIFFCleanup frees only libtiff's side. The second is
    // for a descriptor that belongs to a ReplacingFile, which still has to commit it.
    if (_ownsFd)
      TIFFClose(_tif);
    else
      TIFFCleanup(_tif);
    _tif = nullptr;
  }

  TIFF* get() const { return _tif; }
  const char* message() const { return _message->text; }

 private:
  TIFF* _tif = nullptr;
  bool _ownsFd = true;
  // Heap-held so that the handlers' pointer survives a move of the owner.
  std::unique_ptr<TiffMessage> _message = std::make_unique<TiffMessage>();
};

// Names a page by file and directory offset, so any thread can jump to it with a handle of its
// own.
struct Page {
  int file;              // index into the stack's files
  std::uint64_t offset;  // of its directory
};

// What velk needs of a page, read from its directory.
struct PageFormat {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, sampleFormat = SAMPLEFORMAT_UINT, samples = 1, planar = 1,
                compression = COMPRESSION_NONE;
  bool tiled = false;
  std::uint32_t tileWidth = 0, tileHeight = 0;

  // Compares what decides the size and meaning of a decoded page. Tiling and compression are left
  // out; callers that depend on them compare them separately.
  bool sameVoxels(const PageFormat& o) const {
    return width == o.width && height == o.height && bits == o.bits &&
           sampleFormat == o.sampleFormat && samples == o.samples;
  }
};

// Reads the handle's current directory. A missing width or height stays 0, which openFiles refuses
// on the first page; the other tags fall back to TIFF's defaults when absent.
PageFormat pageFormat(TIFF* tif) {
  PageFormat f;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &f.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &f.sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &f.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &f.compression);
  f.tiled = TIFFIsTiled(tif) != 0;
  if (f.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.tileHeight);
  }
  return f;
}

// Finds the voxel type by bits and sample format together, as 32 bits may be unsigned, signed or
// floating. Without a match, such as 1-bit or 16-bit float pages, it returns false and leaves
// *type alone.
bool typeOf(const PageFormat& f, VoxelType* type) {
  struct Row {
    std::uint16_t bits, format;
    VoxelType type;
  };
  static const Row rows[] = {
      {8, SAMPLEFORMAT_UINT, VoxelType::UInt8},      {8, SAMPLEFORMAT_INT, VoxelType::Int8},
      {16, SAMPLEFORMAT_UINT, VoxelType::UInt16},    {16, SAMPLEFORMAT_INT, VoxelType::Int16},
      {32, SAMPLEFORMAT_UINT, VoxelType::UInt32},    {32, SAMPLEFORMAT_INT, VoxelType::Int32},
      {32, SAMPLEFORMAT_IEEEFP, VoxelType::Float32}, {64, SAMPLEFORMAT_IEEEFP, VoxelType::Float64},
  };
  for (const Row& row : rows)
    if (row.bits == f.bits && row.format == f.sampleFormat) return *type = row.type, true;
  return false;
}

// Millimetres in one `unit` as ImageJ and OME name units; 0 for a name of no length.
double millimetresIn(std::string unit) {
  std::string u;
  for (char c : unit)
    if (!std::isspace(static_cast<unsigned char>(c))) u += c;
  if (u == "micron" || u == "microns" || u == "um" || u == "\xC2\xB5m" || u == "\xCE\xBCm" ||
      u == "\\u00B5m" || u == "micrometer" || u == "micrometre")
    return 1e-3;
  if (u == "nm" || u == "nanometer" || u == "nanometre") return 1e-6;
  if (u == "mm" || u == "millimeter" || u == "millimetre") return 1.0;
  if (u == "cm" || u == "centimeter" || u == "centimetre") return 10.0;
  if (u == "m" || u == "meter" || u == "metre") return 1000.0;
  if (u == "inch" || u == "in") return 25.4;
  return 0.0;
}

// The value of `key=` on a line of an ImageJ description; "" when absent.
std::string imageJValue(const std::string& text, const char* key) {
  // The needle starts with a line break, so that "unit" cannot match inside a longer key such as
  // "yunit=". The text gets a line break in front as well, which lets a key on its first line be
  // found.
  const std::string needle = std::string("\n") + key + "=";
  const std::string whole = "\n" + text;
  const std::size_t at = whole.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t start = at + needle.size();
  // On the last line no line break is found, and the length becomes so large that substr takes
  // everything to the end.
  return whole.substr(start, whole.find('\n', start) - start);
}

// The value of attribute `name="..."` of OME-XML's first Pixels element; "" when absent.
std::string omeAttribute(const std::string& xml, const char* name) {
  const std::size_t pixels = xml.find("<Pixels");
  if (pixels == std::string::npos) return "";
  const std::size_t end = xml.find('>', pixels);
  const std::string element = xml.substr(pixels, end == std::string::npos ? end : end - pixels);
  // The leading space keeps a name from matching the tail of another, and the =" behind it keeps
  // PhysicalSizeX from matching PhysicalSizeXUnit.
  const std::string needle = std::string(" ") + name + "=\"";
  const std::size_t at = element.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t start = at + needle.size();
  return element.substr(start, element.find('"', start) - start);
}

// Takes the number at the start of the text, so "2.5 um" gives 2.5. Writing !(v > 0) rather than v
// <= 0 also turns NaN away. *value is set only on success.
bool positiveNumber(const std::string& text, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || !(v > 0) || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Voxel sizes (x, y, z) in mm from the first page's tags and description.
numeric_array<float, 3> voxelSizeOf(TIFF* tif) {
  numeric_array<float, 3> size = {1.f, 1.f, 1.f};
  char* description = nullptr;
  const std::string text =
      TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description != nullptr
          ? description
          : "";
  if (text.find("<OME") != std::string::npos) {
    const char* axes[3][2] = {{"PhysicalSizeX", "PhysicalSizeXUnit"},
                              {"PhysicalSizeY", "PhysicalSizeYUnit"},
                              {"PhysicalSizeZ", "PhysicalSizeZUnit"}};
    for (int a = 0; a < 3; ++a) {
      double value;
      if (!positiveNumber(omeAttribute(text, axes[a][0]), &value)) continue;
      const std::string unit = omeAttribute(text, axes[a][1]);
      // A size of 0.5 without a unit is 0.5 µm and gives 0.0005 mm. A unit that millimetresIn does
      // not know gives 0, and the value is then taken as millimetres.
      const double scale = unit.empty() ? 1e-3 : millimetresIn(unit);  // OME's default: µm
      size[a] = static_cast<float>(value * (scale > 0 ? scale : 1.0));
    }
    return size;
  }
  const bool imageJ = text.compare(0, 7, "ImageJ=") == 0;
  std::uint16_t resolutionUnit = RESUNIT_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
  // Resolutions are pixels per unit, so the voxel size is the unit's length divided by them: 100
  // pixels per centimetre give 10 / 100 = 0.1 mm.
  double scale = resolutionUnit == RESUNIT_CENTIMETER ? 10.0
                 : resolutionUnit == RESUNIT_INCH     ? 25.4
                                                      : 1.0;
  if (imageJ) {
    const double unit = millimetresIn(imageJValue(text, "unit"));
    // ImageJ's unit replaces the one from the tag, which says nothing about microns.
    scale = unit > 0 ? unit : 1.0;
  }
  float xResolution = 0, yResolution = 0;
  // An inch-based resolution with no ImageJ unit is a print size, not the voxels'.
  const bool spatial = imageJ || resolutionUnit != RESUNIT_INCH;
  if (spatial && TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xResolution) == 1 && xResolution > 0)
    size[0] = static_cast<float>(scale / xResolution);
  if (spatial && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yResolution) == 1 && yResolution > 0)
    size[1] = static_cast<float>(scale / yResolution);
  double spacing;
  // The tags have no distance between pages, so z comes from ImageJ's description alone. Spacing
  // is a length rather than a resolution, hence multiplied: 2000 with unit micron gives 2 mm.
  if (imageJ && positiveNumber(imageJValue(text, "spacing"), &spacing))
    size[2] = static_cast<float>(spacing * scale);
  return size;
}

// Decodes one page into `out` (height·width voxels of `bytes` bytes), `tile` a buffer
// of `tileBytes` bytes (a tile of the first page's voxels) for tiled pages. A page laid out
// otherwise than `f` (its voxels, its tiling, its tile size) is refused, so that no page
// decodes beyond the buffers. Neither allocates nor throws: false on failure.
bool decodePage(TIFF* tif, std::uint64_t offset, const PageFormat& f, int bytes, unsigned char* out,
                unsigned char* tile, std::size_t tileBytes) {
  // Goes straight to the page's directory without walking the chain, so pages can be decoded in
  // any order.
  if (TIFFSetSubDirectory(tif, offset) != 1) return false;
  // The directory is read again and compared although openFiles did so: the buffers were sized
  // from the first page, and the file may have changed since.
  const PageFormat page = pageFormat(tif);
  if (!page.sameVoxels(f) || page.tiled != f.tiled) return false;
  if (f.tiled &&
      (tile == nullptr || f.tileWidth == 0 || f.tileHeight == 0 || page.tileWidth != f.tileWidth ||
       page.tileHeight != f.tileHeight || TIFFTileSize(tif) <= 0 ||
       static_cast<std::size_t>(TIFFTileSize(tif)) != tileBytes))
    return false;
  const std::size_t row = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(bytes);
  const std::size_t total = row * f.height;
  if (!f.tiled) {
    std::uint32_t rowsPerStrip = f.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // An absent tag defaults to a huge number meaning one strip for the whole page, so it is cut
    // to the height; the lower bound of 1 keeps strips from being empty.
    rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, f.height));
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    for (std::uint32_t s = 0; s < strips; ++s) {
      // Strips lie one below the other, so each starts where the one before ends. With 100 rows
      // and 32 per strip they start at rows 0, 32, 64 and 96, and want limits the last to 4 rows,
      // so nothing is written past the page.
      const std::size_t start = row * rowsPerStrip * s;
      if (start >= total) break;
      const std::size_t want = std::min(total - start, row * rowsPerStrip);
      if (TIFFReadEncodedStrip(tif, s, out + start, static_cast<tmsize_t>(want)) < 0) return false;
    }
    return true;
  }
  // Tiles are stored in full even where they hang over the page's edge, so each is decoded into
  // the side buffer and only the part on the page is copied, row by row. For a page 100 wide with
  // tiles of 64, the tile at x = 64 gives 36 voxels of each row.
  const std::size_t tileRow = static_cast<std::size_t>(f.tileWidth) * bytes;
  for (std::uint32_t y = 0; y < f.height; y += f.tileHeight)
    for (std::uint32_t x = 0; x < f.width; x += f.tileWidth) {
      if (TIFFReadTile(tif, tile, x, y, 0, 0) < 0) return false;
      const std::uint32_t rows = std::min(f.tileHeight, f.height - y);
      const std::size_t copy = static_cast<std::size_t>(std::min(f.tileWidth, f.width - x)) * bytes;
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(out + (y + r) * row + static_cast<std::size_t>(x) * bytes, tile + r * tileRow,
                    copy);
    }
  return true;
}

// Bytes of uncompressed pages that pay for a thread of their own: the pages are copied
// from the page cache, a few times faster on several threads than on one
// (bench/tiff_bench.py, striped).
constexpr std::size_t kPageCopyGrain = std::size_t{4} << 20;

// Reads pages in parallel, each team member with the handle, tile buffer and failure slot of its
// own number, so members share only data that does not change. Handles stay open between calls,
// which saves reopening files; as they are shared by all calls on one reader, two calls must not
// run at once.
class TiffStackReader final : public SliceReader {
 public:
  TiffStackReader(const std::string& path, const VolumeDescription& d,
                  std::vector<std::string> files, std::vector<Page> pages, const PageFormat& f,
                  std::unique_ptr<TiffHandle> first)
      : SliceReader(path, d, 0),
        _files(std::move(files)),
        _pages(std::move(pages)),
        _format(f),
        _tileBytes(f.tiled ? static_cast<std::size_t>(f.tileWidth) * f.tileHeight *
                                 static_cast<std::size_t>(voxelWidth(d.type))
                           : 0) {
    // openFiles hands over a handle that has file 0 open, and the 0 recorded here relies on that.
    _handles.push_back(std::move(first));
    _handleFile.push_back(0);
  }

  void read(int z, void* out) override { readSlices(z, 1, out); }

  void readSlices(int first, int count, void* out) override {
    requireSlices(first, count);
    if (count == 0) return;
    const std::size_t slice = info().sliceBytes();
    // Tiled or compressed pages cost more work per byte than a plain copy, so they are shared out
    // by another grain.
    const bool heavy = _format.tiled || _format.compression != COMPRESSION_NONE;
    const int members = teamSize(0, slice * static_cast<std::size_t>(count), count,
                                 heavy ? kCompressionGrain : kPageCopyGrain);
    // Member 0 makes every member's handle and tile buffer, and the handles of the
    // files a member reads it reopens there if a stack has many files.
    while (static_cast<int>(_handles.size()) < members) {
      _handles.push_back(std::make_unique<TiffHandle>());
      _handleFile.push_back(-1);
    }
    std::vector<std::unique_ptr<unsigned char[]> > tiles(members);
    for (auto& tile : tiles)
      if (_tileBytes > 0) tile.reset(new unsigned char[_tileBytes]);
    // One slot per member: the number of the page it failed on, or -1. Members write only their
    // own slot, so no lock is needed, and one that failed passes over the rest of its pages.
    std::vector<int> failed(members, -1);
    unsigned char* bytes = static_cast<unsigned char*>(out);
    const int width = voxelWidth(info().type);
    // Neither allocates (but in libtiff, whose failures are C return values) nor throws.
    auto readPage = [&](int member, int i) {
      const Page& page = _pages[static_cast<std::size_t>(first + i)];
      if (failed[member] >= 0) return;
      if (_handleFile[member] != page.file) {
        // Opening closes the file that was open, so the record is cleared first: if the open
        // fails, no later call takes the handle for one that still holds the old file.
        _handleFile[member] = -1;
        if (!_handles[member]->open(_files[static_cast<std::size_t>(page.file)], "r")) {
          failed[member] = first + i;
          return;
        }
        _handleFile[member] = page.file;
      }
      if (!decodePage(_handles[member]->get(), page.offset, _format, width,
                      bytes + slice * static_cast<std::size_t>(i), tiles[member].get(), _tileBytes))
        failed[member] = first + i;
    };
    shareTasks(members, count, readPage);
    // Failures are raised here, on the calling thread and after the team is done. The first failed
    // member's is reported, which need not be the lowest page, with the message from that member's
    // own handle.
    for (int m = 0; m < members; ++m)
      if (failed[m] >= 0)
        fail(FileErrorKind::ReadError, path(), "Page %d of %s cannot be read: %s", failed[m],
             path().c_str(), _handles[m]->message());
  }

 private:
  std::vector<std::string> _files;
  std::vector<Page> _pages;
  PageFormat _format;
  std::size_t _tileBytes;
  std::vector<std::unique_ptr<TiffHandle> > _handles;
  std::vector<int> _handleFile;  // the file each handle has open, -1 none
};

// Walks every directory of every file, in the order given, and makes each a slice: files of 3 and
// 2 pages give dimZ 5. Page 0 sets the voxel type, size and layout, and the others must match it.
// No pixels are decoded here.
std::unique_ptr<SliceReader> openFiles(const std::string& path, std::vector<std::string> files) {
  if (files.empty()) fail(FileErrorKind::NotFound, path, "No TIFF files match %s", path.c_str());
  std::vector<Page> pages;
  PageFormat first;
  VolumeDescription d;
  auto handle = std::make_unique<TiffHandle>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat status;
    if (stat(files[i].c_str(), &status) != 0)
      fail(FileErrorKind::NotFound, files[i], "Cannot open %s: %s", files[i].c_str(),
           std::strerror(errno));
    if (!handle->open(files[i], "r"))
      fail(FileErrorKind::BadHeader, files[i], "File %s is not a TIFF file libtiff reads: %s",
           files[i].c_str(), handle->message());
    TIFF* tif = handle->get();
    // Opening a file has already read its first directory, so the loop looks at a page before
    // moving on to the next.
    do {
      const PageFormat f = pageFormat(tif);
      const int z = static_cast<int>(pages.size());
      if (pages.empty()) {
        first = f;
        if (f.samples != 1 || !typeOf(f, &d.type))
          fail(FileErrorKind::WrongType, files[i],
               "File %s: pages of %u samples of %u bits (sample format %u) are no voxel type of "
               "velk; it reads one sample a pixel of 8/16/32-bit integers or 32/64-bit floats",
               files[i].c_str(), f.samples, f.bits, f.sampleFormat);
        if (f.width < 1 || f.height < 1 || f.width > INT_MAX || f.height > INT_MAX)
          fail(FileErrorKind::InvalidDimensions, files[i], "File %s: a page of %u x %u pixels",
               files[i].c_str(), f.width, f.height);
        if (f.tiled && (f.tileWidth == 0 || f.tileHeight == 0))
          fail(FileErrorKind::BadHeader, files[i], "File %s: tiles of %u x %u pixels",
               files[i].c_str(), f.tileWidth, f.tileHeight);
        d.voxelSize = voxelSizeOf(tif);
      } else if (!f.sameVoxels(first) || f.tiled != first.tiled ||
                 (f.tiled &&
                  (f.tileWidth != first.tileWidth || f.tileHeight != first.tileHeight)) ||
                 f.compression != first.compression) {
        fail(FileErrorKind::BadHeader, files[i],
             "Page %d (%s) is %u x %u pixels of %u bits, or laid out otherwise, unlike page 0 "
             "(%u x %u of %u bits): velk reads pages of one layout as one volume",
             z, files[i].c_str(), f.width, f.height, f.bits, first.width, first.height, first.bits);
      }
      if (pages.size() >= static_cast<std::size_t>(INT_MAX))
        fail(FileErrorKind::InvalidDimensions, path, "%s holds more than %d pages", path.c_str(),
             INT_MAX);
      // The offset is that of the directory just read, so it has to be taken before
      // TIFFReadDirectory moves on.
      pages.push_back(Page{static_cast<int>(i), TIFFCurrentDirOffset(tif)});
    } while (TIFFReadDirectory(tif) == 1);
  }
  d.dimX = static_cast<int>(first.width);
  d.dimY = static_cast<int>(first.height);
  d.dimZ = static_cast<int>(pages.size());
  // libtiff swaps samples to host order while reading, whatever the file's order.
  d.byteOrder = hostEndian();
  d.compressed = first.compression != COMPRESSION_NONE;
  // Each dimension fits an int by now, but their product may still be too large, so the size in
  // bytes is checked before anyone allocates by it.
  requireVolumeBytes(path, d);
  // A tile is at most twice a page along each axis (tiles are multiples of 16 voxels):
  // one claimed larger would cost its claim in memory per thread before a page decodes.
  if (first.tiled && (first.tileWidth == 0 || first.tileHeight == 0 ||
                      first.tileWidth > 2 * std::max<std::uint32_t>(first.width, 16) ||
                      first.tileHeight > 2 * std::max<std::uint32_t>(first.height, 16)))
    fail(FileErrorKind::BadHeader, path, "%s has tiles of %u x %u voxels for pages of %u x %u",
         path.c_str(), first.tileWidth, first.tileHeight, first.width, first.height);
  // After several files the handle is on the last one, while the reader's constructor takes it to
  // be on file 0. A single file is still open and needs nothing.
  if (files.size() > 1 && !handle->open(files[0], "r"))
    fail(FileErrorKind::ReadError, files[0], "Cannot reopen %s: %s", files[0].c_str(),
         handle->message());
  return std::make_unique<TiffStackReader>(path, d, std::move(files), std::move(pages), first,
                                           std::move(handle));
}

bool isPattern(const std::string& path) {
  return path.find_first_of("*?[") != std::string::npos;
}

// A voxel size to write: 1 mm for one that is not positive.
double positive(float size) {
  return size > 0 && std::isfinite(size) ? size : 1.0;
}

// Writes each slice as one uncompressed page in a single strip, through libtiff working on the
// descriptor of a ReplacingFile. The target is replaced only when close commits. _out doubles as
// the mark of an open writer: close and abort empty it, and write and close pass its state to
// their checks.
class TiffWriter final : public SliceWriter {
 public:
  TiffWriter(const std::string& path, const VolumeDescription& d)
      : SliceWriter(path, d), _out(std::make_unique<ReplacingFile>(path, true)) {
    // libtiff reads back what it wrote to link each page's directory to the next.
    if (!_tiff.open(path, "w8", fileno(_out->get())))
      fail(FileErrorKind::CannotCreate, path, "Cannot create %s: %s", path.c_str(),
           _tiff.message());
  }

  void write(const void* slice) override {
    requireRoomForSlice(*this, _out != nullptr, _written);
    TIFF* tif = _tiff.get();
    const VolumeDescription& d = info();
    const int width = voxelWidth(d.type);
    const bool floating = d.type == VoxelType::Float32 || d.type == VoxelType::Float64;
    const bool isSigned =
        d.type == VoxelType::Int8 || d.type == VoxelType::Int16 || d.type == VoxelType::Int32;
    // The tags are set anew for each slice, since libtiff starts an empty directory after writing
    // one.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(d.dimX));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(d.dimY));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * width));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                 static_cast<std::uint16_t>(floating   ? SAMPLEFORMAT_IEEEFP
                                            : isSigned ? SAMPLEFORMAT_INT
                                                       : SAMPLEFORMAT_UINT));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_NONE));
    // All rows in one strip, so that strip 0 below is the entire slice.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(d.dimY));
    // ImageJ's calibration: pixels per micron, its unit; spacing in it.
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<std::uint16_t>(RESUNIT_NONE));
    // The inverse of what voxelSizeOf reads: 0.5 mm is written as 0.002 pixels per micron, and
    // reading gives 0.001 / 0.002 = 0.5 mm again.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(1e-3 / positive(d.voxelSize[0])));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(1e-3 / positive(d.voxelSize[1])));
    // Only the first page carries the description, which is also the only page voxelSizeOf is
    // given. Spacing is in microns, so 2 mm becomes 2000.
    if (_written == 0) {
      char description[256];
      std::snprintf(description, sizeof description,
                    "ImageJ=1.11a\nimages=%d\nslices=%d\nunit=micron\nspacing=%.9g\nloop=false\n",
                    d.dimZ, d.dimZ, 1e3 * positive(d.voxelSize[2]));
      TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
    }
    const bool ok = TIFFWriteEncodedStrip(tif, 0, const_cast<void*>(slice),
                                          static_cast<tmsize_t>(d.sliceBytes())) >= 0 &&
                    TIFFWriteDirectory(tif) == 1;
    if (!ok) {
      // Copied before abort, because closing the handle may report another error over it.
      const std::string message = _tiff.message();
      abort();
      fail(FileErrorKind::WriteError, path(), "Cannot write slice %d of %s: %s", _written,
           path().c_str(), message.c_str());
    }
    ++_written;
  }

  void close() override {
    requireAllSlices(*this, _out != nullptr, _written);
    // Flushed on its own because closing the handle returns no result, and a failure to write the
    // last bytes would go unnoticed.
    const bool flushed = _tiff.flush();
    _tiff.close();
    // Taken out of the member before anything can throw, so the writer counts as closed either
    // way; on a failed flush the file goes out of scope uncommitted.
    std::unique_ptr<ReplacingFile> out = std::move(_out);
    if (!flushed)
      fail(FileErrorKind::WriteError, path(), "Cannot finish %s: %s", path().c_str(),
           _tiff.message());
    out->commit();
  }

  void abort() noexcept override {
    // The handle writes through _out's descriptor, so it is closed while that is still open.
    // Destruction keeps the same order, as _tiff is declared after _out.
    _tiff.close();
    _out.reset();
  }

 private:
  std::unique_ptr<ReplacingFile> _out;
  TiffHandle _tiff;
  int _written = 0;
};

}  // namespace

std::unique_ptr<SliceReader> openTiff(const std::string& path) {
  // A path without any of *, ? and [ is opened as one file, which may hold many pages.
  if (!isPattern(path)) return openFiles(path, {path});
  glob_t found;
  std::vector<std::string> files;
  // When nothing matches, files stays empty and openFiles reports NotFound with the pattern.
  // glob's own alphabetical order is replaced by the natural one, as it would put slice 10 before
  // slice 2.
  if (glob(path.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  sortNaturally(files);
  return openFiles(path, std::move(files));
}

std::unique_ptr<SliceReader> openTiffFolder(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr)
    fail(FileErrorKind::NotFound, path, "Cannot open the folder %s: %s", path.c_str(),
         std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.' && tiffName(entry->d_name)) names.emplace_back(entry->d_name);
  closedir(folder);
  sortNaturally(names);
  // readdir gives bare names, so the folder is put in front, with a slash only where one is
  // missing: "scans" and "scans/" both give "scans/a.tif".
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  for (std::string& name : names) name = prefix + name;
  if (names.empty())
    fail(FileErrorKind::NotFound, path, "The folder %s holds no .tif or .tiff files", path.c_str());
  return openFiles(path, std::move(names));
}

std::unique_ptr<SliceWriter> createTiff(const std::string& path, const VolumeDescription& d) {
  // Both checks come before the writer is made, so a refused description creates no file.
  requireVolumeBytes(path, d);
  if (d.dimX < 1 || d.dimY < 1 || d.dimZ < 1)
    fail(FileErrorKind::InvalidDimensions, path, "%s: TIFF pages of %d x %d pixels, %d pages",
         path.c_str(), d.dimX, d.dimY, d.dimZ);
  return std::make_unique<TiffWriter>(path, d);
}

#endif  // VELK_HAVE_LIBTIFF

}  // namespace internal
}  // namespace velk
