/*
 * Turns a text header plus voxel data into a SliceReader, and a VolumeDescription into a
 * SliceWriter. On opening, openText parses the header, locates the data, and picks either a reader
 * that goes to the file for each slice or one that serves decoded voxels from memory. On creation,
 * createText builds the header through headerOf and picks a writer by format, compression and
 * whether the header is detached. The compressing writers share one count of slices and accept a
 * close only when exactly dimZ have arrived; a detached pair is committed together after its data
 * is complete.
 */
#include "internal/formats/textVolumes.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/gzip.h"
#include "internal/formats/metaImageHeader.h"
#include "internal/formats/nrrdHeader.h"
#include "internal/formats/textHeader.h"
#include "internal/formats/zlibData.h"

namespace velk {
namespace internal {

namespace {

enum class Format { Nrrd, MetaImage };

// Converts the parsed header to velk's description; headerOf is its inverse for writing. The byte
// order is that of the file here, so openText must change it once it has swapped decoded voxels.
VolumeDescription describe(const VolumeHeader& header) {
  VolumeDescription d;
  d.dimX = static_cast<int>(header.dim[0]);
  d.dimY = static_cast<int>(header.dim[1]);
  d.dimZ = static_cast<int>(header.dim[2]);
  d.type = header.type;
  d.byteOrder = header.bigEndian ? Endian::Big : Endian::Little;
  d.compressed = header.compression != Compression::None;
  for (int a = 0; a < 3; ++a) {
    d.voxelSize[a] = static_cast<float>(header.spacing[a]);
    d.geometry.origin[a] = header.origin[a];
    // The indices are swapped on purpose: row a of header.axes becomes column a of direction, so
    // axes[2][0] lands in direction[0][2]. headerOf swaps them back, and the two must stay in step
    // or orientations come back transposed.
    for (int c = 0; c < 3; ++c) d.geometry.direction[c][a] = header.axes[a][c];
  }
  return d;
}

// Checks the dimensions, then fills in everything but the data file's name, which createText adds
// for a detached header, and the compressed size, which ZlibSliceWriter adds on closing.
VolumeHeader headerOf(const std::string& path, const VolumeDescription& d) {
  requireVolumeBytes(path, d);
  if (d.dimX < 1 || d.dimY < 1 || d.dimZ < 1)
    fail(FileErrorKind::InvalidDimensions, path, "Invalid dimensions %d x %d x %d for %s", d.dimX,
         d.dimY, d.dimZ, path.c_str());
  VolumeHeader header;
  header.dim[0] = d.dimX;
  header.dim[1] = d.dimY;
  header.dim[2] = d.dimZ;
  header.type = d.type;
  // d.byteOrder is ignored: slices are written as the caller holds them in memory, so the header
  // has to state the host's order.
  header.bigEndian = hostEndian() == Endian::Big;
  header.compression = d.compressed ? Compression::Zlib : Compression::None;
  for (int a = 0; a < 3; ++a) {
    header.spacing[a] = d.voxelSize[a];
    header.origin[a] = d.geometry.origin[a];
    for (int c = 0; c < 3; ++c) header.axes[a][c] = d.geometry.direction[c][a];
  }
  return header;
}

std::string headerText(const VolumeHeader& header, Format format) {
  return format == Format::Nrrd ? formatNrrdHeader(header) : formatMetaImageHeader(header);
}

// Decoded voxels held in memory, in host order, handed out slice by slice.
class DecodedReader final : public SliceReader {
 public:
  DecodedReader(const std::string& path, const VolumeDescription& d,
                std::vector<unsigned char> voxels)
      : SliceReader(path, d, 0), _voxels(std::move(voxels)) {}
  void read(int z, void* out) override { readSlices(z, 1, out); }
  void readSlices(int first, int count, void* out) override {
    requireSlices(first, count);
    // The slices lie back to back, so one copy serves the whole range: with slices of 1000 bytes,
    // first 3 and count 2 copy bytes 3000 to 4999. requireSlices has to come first, as memcpy
    // checks nothing.
    const std::size_t slice = info().sliceBytes();
    std::memcpy(out, _voxels.data() + slice * static_cast<std::size_t>(first),
                slice * static_cast<std::size_t>(count));
  }

 private:
  std::vector<unsigned char> _voxels;
};

// Parses the header in a scope of its own, so that the header file is closed before the data is
// opened, which for an attached volume is the same file.
std::unique_ptr<SliceReader> openText(const std::string& path, Format format) {
  VolumeHeader header;
  {
    FileGuard file(openForReading(path.c_str()));
    HeaderText text = readHeaderText(file.get(), path);
    header = format == Format::Nrrd ? parseNrrdHeader(text.bytes, text.whole, path)
                                    : parseMetaImageHeader(text.bytes, text.whole, path);
  }
  const DataLocation data = locateData(header, path);
  VolumeDescription d = describe(header);
  // Uncompressed data keeps the file's byte order in d, and the reader works from data.offset in
  // the data file.
  if (!d.compressed) return std::make_unique<RawBlockReader>(data.path, d, data.offset);

  // For compressed data the skip counts decoded bytes, not file bytes: it is handed to the
  // decoders apart from data.offset, and both the skip and the voxels have to come out of the
  // stream.
  const std::uint64_t skip = static_cast<std::uint64_t>(header.byteSkip);
  const std::uint64_t bytes = voxelBytes(header);
  std::vector<unsigned char> voxels;
  if (format == Format::Nrrd) {
    requireDecodable(data.path, data.bytes, skip + bytes);
    FileGuard file(openForReading(data.path.c_str()));
    voxels =
        gunzipRegion(file.get(), data.path, data.offset, skip, static_cast<std::size_t>(bytes));
  } else {
    voxels = decodeRegion(data.path, data.offset, data.bytes, skip, bytes);
  }
  // Swapping works on whole voxels, so the byte count is divided by the width: 2000 bytes of a
  // 2-byte type are 1000 swaps. One-byte types have no order to change.
  const int width = voxelWidth(d.type);
  if (d.byteOrder != hostEndian() && width > 1)
    swapBytes(voxels.data(), voxels.size() / static_cast<std::size_t>(width), width);
  // From here on the description speaks of the voxels in memory, which are in host order whether
  // or not they were swapped; leaving the file's order would make a user of info() swap them
  // again.
  d.byteOrder = hostEndian();
  return std::make_unique<DecodedReader>(data.path, d, std::move(voxels));
}

// The name of a detached header's data file: its own name, the extension replaced.
std::string dataName(const std::string& path, const char* extension) {
  // The folder is dropped, and only the last extension is replaced: "/data/scan.v2.nhdr" with
  // ".raw" gives "scan.v2.raw". A dot at the very start is no extension, so ".nhdr" gives
  // ".nhdr.raw".
  std::size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name + extension;
}

// Writes all bytes or fails with errno's reason. An empty block is skipped, which lets
// GzipSliceWriter pass an empty prefix for a detached data file.
void put(ReplacingFile& out, const void* bytes, std::size_t size) {
  if (size != 0 && std::fwrite(bytes, 1, size, out.get()) != size) failWrite(out.path(), errno);
}

// The bookkeeping of a writer that takes dimZ slices and then closes once.
class CountedWriter : public SliceWriter {
 protected:
  using SliceWriter::SliceWriter;
  // Counts `count` more slices; BadSlice when closed or beyond dimZ.
  void take(int count = 1) {
    if (_done) fail(FileErrorKind::BadSlice, path(), "The slice stream is closed");
    // Compares with the room left rather than adding to _written, so a huge count cannot overflow.
    // With dimZ 10 and 8 written, a count of 3 exceeds the 2 left and is reported as 1 too many.
    if (count < 0 || count > info().dimZ - _written)
      fail(FileErrorKind::BadSlice, path(), "%d more slices of %s are %d too many", count,
           path().c_str(), count - (info().dimZ - _written));
    _written += count;
  }
  int written() const { return _written; }
  // Called first by each close. A missing slice leaves the writer open, so the rest can still be
  // written; otherwise _done is set before any output is finished, and a close that fails later
  // cannot be repeated.
  void finishing() {
    if (_done) fail(FileErrorKind::BadSlice, path(), "The slice stream is closed");
    if (_written != info().dimZ)
      fail(FileErrorKind::BadSlice, path(), "Only %d of the %d slices of %s are written", _written,
           info().dimZ, path().c_str());
    _done = true;
  }
  bool _done = false;

 private:
  int _written = 0;
};

// gzip members appended after `prefix` as slices come (NRRD).
class GzipSliceWriter final : public CountedWriter {
 public:
  GzipSliceWriter(const std::string& path, const VolumeDescription& d, const std::string& prefix,
                  ReplacementPair* pair = nullptr)
      : CountedWriter(path, d), _out(std::make_unique<ReplacingFile>(path, false, pair)) {
    // The prefix goes through the same stream before the GzipWriter exists, so the compressed data
    // starts right after the header text.
    put(*_out, prefix.data(), prefix.size());
    _gzip = std::make_unique<GzipWriter>(_out->get(), path);
  }
  void write(const void* slice) override { writeSlices(slice, 1); }
  void writeSlices(const void* slices, int count) override {
    take(count);
    guarded([&] { _gzip->write(slices, info().sliceBytes() * static_cast<std::size_t>(count)); });
  }
  void close() override {
    finishing();
    guarded([&] {
      _gzip->finish();
      _out->commit();
    });
    // The file is committed by now, so this only lets go of the two objects.
    abort();
  }
  void abort() noexcept override {
    _done = true;
    // The GzipWriter uses the stream that _out owns, so it has to go first. The member order gives
    // the same sequence on destruction.
    _gzip.reset();
    _out.reset();
  }

 private:
  // Runs a step that touches the output and drops the whole file if it throws, so that no later
  // slice is appended to a broken gzip stream. The exception goes on to the caller unchanged.
  template <class Work>
  void guarded(const Work& work) {
    try {
      work();
    } catch (...) {
      abort();
      throw;
    }
  }
  std::unique_ptr<ReplacingFile> _out;
  std::unique_ptr<GzipWriter> _gzip;
};

// Slices gathered in memory, written as one zlib stream on closing (MetaImage): after
// the header when `attached`, whose CompressedDataSize it then knows. A whole volume
// handed over at once is compressed from the caller's buffer, without a copy.
class ZlibSliceWriter final : public CountedWriter {
 public:
  ZlibSliceWriter(const std::string& path, const VolumeDescription& d, const VolumeHeader* attached,
                  ReplacementPair* pair = nullptr)
      : CountedWriter(path, d),
        _bytes(static_cast<std::size_t>(requireVolumeBytes(path, d))),
        _pair(pair) {
    // The header is copied because createText passes the address of a local variable, while the
    // text is only made in close.
    if (attached != nullptr) _header = *attached;
    _attached = attached != nullptr;
  }
  void write(const void* slice) override { writeSlices(slice, 1); }
  void writeSlices(const void* slices, int count) override {
    // Has to be worked out before take, which moves the count that written() returns.
    const bool whole = written() == 0 && count == info().dimZ;
    take(count);
    const std::size_t bytes = info().sliceBytes() * static_cast<std::size_t>(count);
    throwingCall([&] {
      if (whole) {
        _packed = encodeZlib(slices, bytes);
        return;
      }
      // Reserves the whole volume at the first slice, so the vector does not regrow and copy
      // itself as slices are added.
      if (_voxels.capacity() < _bytes) _voxels.reserve(_bytes);
      const unsigned char* at = static_cast<const unsigned char*>(slices);
      _voxels.insert(_voxels.end(), at, at + bytes);
    });
  }
  void close() override {
    finishing();
    // finishing() has proved that all slices came, so an empty _voxels means they came in one call
    // and are already in _packed.
    std::vector<unsigned char> packed =
        _voxels.empty() ? std::move(_packed) : encodeZlib(_voxels.data(), _voxels.size());
    // Swapping with an empty vector gives the memory back, which clear() would not, before the
    // output is written.
    std::vector<unsigned char>().swap(_voxels);
    ReplacingFile out(path(), false, _pair);
    if (_attached) {
      // The size is known only now, and the header stands before the data, which is why the file
      // is not even created until closing.
      _header.compressedBytes = packed.size();
      const std::string text = formatMetaImageHeader(_header);
      put(out, text.data(), text.size());
    }
    put(out, packed.data(), packed.size());
    out.commit();
  }
  void abort() noexcept override {
    _done = true;
    std::vector<unsigned char>().swap(_voxels);
    std::vector<unsigned char>().swap(_packed);
  }

 private:
  VolumeHeader _header;
  bool _attached;
  std::size_t _bytes;                  // of the whole volume
  std::vector<unsigned char> _voxels;  // slices handed over one by one
  std::vector<unsigned char> _packed;  // a whole volume handed over at once, compressed
  ReplacementPair* _pair;
};

// A detached header and its data file, replaced together once the data file is
// complete (ReplacementPair). The header's target is checked, and its temporary file
// written, before the data file's is made.
class DetachedWriter final : public SliceWriter {
 public:
  DetachedWriter(const std::string& path, const VolumeDescription& d,
                 std::unique_ptr<ReplacementPair> pair, std::unique_ptr<ReplacingFile> header,
                 std::unique_ptr<SliceWriter> data)
      : SliceWriter(path, d),
        _pair(std::move(pair)),
        _header(std::move(header)),
        _data(std::move(data)) {}
  // Slices go straight to the data writer, which does the counting and refuses too many.
  void write(const void* slice) override { _data->write(slice); }
  void writeSlices(const void* slices, int count) override { _data->writeSlices(slices, count); }
  void close() override {
    if (!_header) fail(FileErrorKind::BadSlice, path(), "The slice stream is closed");
    // The data goes first: if it fails, the header is never committed and cannot name an
    // incomplete file. Moving _header out before the pair's commit leaves it null, so a second
    // close is refused even when that commit throws.
    _data->close();
    std::unique_ptr<ReplacingFile> header = std::move(_header);
    _pair->commit(*header);
  }
  void abort() noexcept override {
    _data->abort();
    _header.reset();
  }

 private:
  std::unique_ptr<ReplacementPair> _pair;
  std::unique_ptr<ReplacingFile> _header;  // written, not committed; null once closed
  std::unique_ptr<SliceWriter> _data;      // destroyed first: it may hand _pair its file
};

std::unique_ptr<SliceWriter> createText(const std::string& path, const VolumeDescription& d,
                                        Format format, bool detached) {
  VolumeHeader header = headerOf(path, d);
  if (!detached) {
    if (!d.compressed) {
      BlockLayout layout;
      layout.header = headerText(header, format);
      return std::make_unique<RawBlockWriter>(path, d, std::move(layout));
    }
    if (format == Format::Nrrd)
      return std::make_unique<GzipSliceWriter>(path, d, headerText(header, format));
    return std::make_unique<ZlibSliceWriter>(path, d, &header);
  }
  // Has to be set before headerText runs below, since the detached header's text names this file.
  header.dataFile = dataName(path, !d.compressed            ? ".raw"
                                   : format == Format::Nrrd ? ".raw.gz"
                                                            : ".zraw");
  const std::string data = dataPath(path, header.dataFile);
  auto pair = std::make_unique<ReplacementPair>();
  auto headerFile = std::make_unique<ReplacingFile>(path);
  const std::string text = headerText(header, format);
  put(*headerFile, text.data(), text.size());
  std::unique_ptr<SliceWriter> writer;
  if (!d.compressed) {
    BlockLayout layout;
    // The data writers keep a bare pointer to the pair. Moving the unique_ptr into DetachedWriter
    // does not move the pair itself, so the pointer stays good.
    layout.pair = pair.get();
    writer = std::make_unique<RawBlockWriter>(data, d, std::move(layout));
  } else if (format == Format::Nrrd) {
    writer = std::make_unique<GzipSliceWriter>(data, d, std::string(), pair.get());
  } else {
    writer = std::make_unique<ZlibSliceWriter>(data, d, nullptr, pair.get());
  }
  return std::make_unique<DetachedWriter>(path, d, std::move(pair), std::move(headerFile),
                                          std::move(writer));
}

}  // namespace

std::unique_ptr<SliceReader> openNrrdVolume(const std::string& path) {
  return openText(path, Format::Nrrd);
}
std::unique_ptr<SliceReader> openMetaImageVolume(const std::string& path) {
  return openText(path, Format::MetaImage);
}
std::unique_ptr<SliceWriter> createNrrdVolume(const std::string& path, const VolumeDescription& d) {
  return createText(path, d, Format::Nrrd, false);
}
std::unique_ptr<SliceWriter> createNhdrVolume(const std::string& path, const VolumeDescription& d) {
  return createText(path, d, Format::Nrrd, true);
}
std::unique_ptr<SliceWriter> createMhaVolume(const std::string& path, const VolumeDescription& d) {
  return createText(path, d, Format::MetaImage, false);
}
std::unique_ptr<SliceWriter> createMhdVolume(const std::string& path, const VolumeDescription& d) {
  return createText(path, d, Format::MetaImage, true);
}

BlockLayout nrrdLayout(const std::string& path, const VolumeDescription& d) {
  VolumeHeader header = headerOf(path, d);
  // headerOf copies d.compressed into the header; it is overruled because these layouts stand
  // before a raw voxel block.
  header.compression = Compression::None;
  BlockLayout layout;
  layout.header = formatNrrdHeader(header);
  return layout;
}
BlockLayout mhaLayout(const std::string& path, const VolumeDescription& d) {
  VolumeHeader header = headerOf(path, d);
  header.compression = Compression::None;
  BlockLayout layout;
  layout.header = formatMetaImageHeader(header);
  return layout;
}

}  // namespace internal
}  // namespace velk
