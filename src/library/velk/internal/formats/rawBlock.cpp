/*
 * Reads and writes volumes stored as one contiguous block of voxels. The reader proves at
 * construction that the file holds the block, then turns slice numbers into byte offsets for
 * positioned reads and swaps bytes when the file's order is not the host's. The writer puts the
 * header out at construction, appends slices strictly in order, and commits the replacement file
 * on close; a failed write drops it. In the writer, a null `_out` means the stream is closed, and
 * `_written` counts the slices so far.
 */
#include "internal/formats/rawBlock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/core/errors.h"

namespace velk {
namespace internal {

namespace {

template <class U>
void swapAll(U* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (sizeof(U) == 2)
      v[i] = __builtin_bswap16(v[i]);
    else if constexpr (sizeof(U) == 4)
      v[i] = __builtin_bswap32(v[i]);
    else
      v[i] = __builtin_bswap64(v[i]);
  }
}

}  // namespace

// Width 1 has nothing to exchange and falls to the default, as does any width not listed.
void swapBytes(void* values, std::size_t count, int width) {
  switch (width) {
    case 2:
      return swapAll(static_cast<std::uint16_t*>(values), count);
    case 4:
      return swapAll(static_cast<std::uint32_t*>(values), count);
    case 8:
      return swapAll(static_cast<std::uint64_t*>(values), count);
    default:
      return;
  }
}

std::uint64_t requireVolumeBytes(const std::string& path, const VolumeDescription& d) {
  // Below 2^63, and in size_t, so that offsets fit in off_t and buffers can be asked for.
  const std::uint64_t limit =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                              std::numeric_limits<std::size_t>::max());
  const std::uint64_t width = static_cast<std::uint64_t>(voxelWidth(d.type));
  bool fits = d.dimX >= 0 && d.dimY >= 0 && d.dimZ >= 0;
  std::uint64_t bytes = width;
  // The bound is tested by division before each multiplication. For 512 x 512 x 100 voxels of 2
  // bytes the product goes 1024, 524288, 52428800. A dimension of 0 is valid and gives 0 bytes.
  for (int dim : {d.dimX, d.dimY, d.dimZ}) {
    if (!fits) break;
    const std::uint64_t n = static_cast<std::uint64_t>(dim);
    if (n != 0 && bytes > limit / n) fits = false;
    bytes *= n;
  }
  if (!fits)
    fail(FileErrorKind::InvalidDimensions, path, "Invalid dimensions %d x %d x %d in %s", d.dimX,
         d.dimY, d.dimZ, path.c_str());
  return bytes;
}

void readAt(FILE* file, const std::string& path, std::uint64_t offset, void* out,
            std::size_t bytes) {
  // pread takes its own offset and leaves the stream's position alone, so it does not matter how
  // much of the header was read through stdio.
  const int fd = fileno(file);
  unsigned char* at = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < bytes) {
    const std::size_t piece = std::min<std::size_t>(bytes - done, std::size_t(1) << 30);
    const ssize_t got = pread(fd, at + done, piece, static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal interrupted the call before any data was read, so the same piece is asked for
      // again.
      if (errno == EINTR) continue;
      failRead(path, errno);
    }
    // Zero means end of file. The constructor has checked the size, but the file may have shrunk
    // since.
    if (got == 0)
      fail(FileErrorKind::Truncated, path, "File %s is truncated: %llu of %llu voxel bytes missing",
           path.c_str(), static_cast<unsigned long long>(bytes - done),
           static_cast<unsigned long long>(bytes));
    // pread may return less than asked; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(got);
  }
}

RawBlockReader::RawBlockReader(const std::string& path, const VolumeDescription& description,
                               std::uint64_t offset)
    : SliceReader(path, description, offset) {
  // Dimensions are checked before the file is opened, so bad ones are reported even for a file
  // that does not exist.
  const std::uint64_t bytes = requireVolumeBytes(path, description);
  _file = FileGuard(openForReading(path.c_str()));
  requireHolds(bytes);
}

RawBlockReader::RawBlockReader(FileGuard file, const std::string& path,
                               const VolumeDescription& description, std::uint64_t offset)
    : SliceReader(path, description, offset), _file(std::move(file)) {
  requireHolds(requireVolumeBytes(path, description));
}

void RawBlockReader::requireHolds(std::uint64_t bytes) const {
  const std::uint64_t offset = dataOffset();
  struct stat status;
  if (fstat(fileno(_file.get()), &status) != 0 || !S_ISREG(status.st_mode))
    fail(FileErrorKind::CannotSeek, path(), "Cannot measure the size of %s", path().c_str());
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  // An offset past the end counts as holding nothing instead of wrapping. A 1000-byte file with
  // offset 352 has 648 bytes; if 800 are needed, 152 are reported missing.
  const std::uint64_t have = size > offset ? size - offset : 0;
  if (have < bytes)
    fail(FileErrorKind::Truncated, path(), "File %s is truncated: %llu of %llu voxel bytes missing",
         path().c_str(), static_cast<unsigned long long>(bytes - have),
         static_cast<unsigned long long>(bytes));
}

RawBlockReader::~RawBlockReader() = default;

void RawBlockReader::read(int z, void* out) {
  readSlices(z, 1, out);
}

void RawBlockReader::readSlices(int first, int count, void* out) {
  requireSlices(first, count);
  const VolumeDescription& d = info();
  const std::size_t slice = d.sliceBytes();
  const std::size_t bytes = slice * static_cast<std::size_t>(count);
  // `first` is widened to 64 bits before the multiplication, as slice offsets in large volumes
  // exceed an int. With slices of 524288 bytes, slice 3 starts 1572864 bytes into the block.
  readAt(_file.get(), path(), dataOffset() + static_cast<std::uint64_t>(first) * slice, out, bytes);
  if (d.byteOrder != hostEndian())
    swapBytes(out, bytes / static_cast<std::size_t>(voxelWidth(d.type)), voxelWidth(d.type));
}

// Validates the size first, so impossible dimensions fail before a file is created, then reserves
// room for header, voxels and trailer together and writes the header.
RawBlockWriter::RawBlockWriter(const std::string& path, const VolumeDescription& description,
                               BlockLayout layout)
    : SliceWriter(path, description), _layout(std::move(layout)) {
  const std::uint64_t bytes = requireVolumeBytes(path, description);
  // One-byte voxels have no byte order, so they need no swap buffer and keep the direct path in
  // writeSlices.
  if (_layout.byteOrder != hostEndian() && voxelWidth(description.type) > 1)
    _swap.reset(new unsigned char[description.sliceBytes()]);
  _out = std::make_unique<ReplacingFile>(path, false, _layout.pair);
  _out->reserve(_layout.header.size() + bytes + _layout.trailer.size());
  put(_layout.header.data(), _layout.header.size());
}

RawBlockWriter::~RawBlockWriter() = default;

// Writes all the bytes or abandons the file and throws. It uses `_out` unchecked, so callers must
// make sure the stream is open.
void RawBlockWriter::put(const void* bytes, std::size_t size) {
  if (size != 0 && std::fwrite(bytes, 1, size, _out->get()) != size) {
    // errno is saved first because the cleanup in abort() may change it.
    const int error = errno;
    abort();
    failWrite(path(), error);
  }
}

// Takes the base class and plain values, so that other slice writers can share the check.
void requireRoomForSlice(const SliceWriter& writer, bool open, int written) {
  if (!open) fail(FileErrorKind::BadSlice, writer.path(), "The slice stream is closed");
  if (written == writer.info().dimZ)
    fail(FileErrorKind::BadSlice, writer.path(), "All %d slices of %s are written already",
         writer.info().dimZ, writer.path().c_str());
}

void requireAllSlices(const SliceWriter& writer, bool open, int written) {
  if (!open) fail(FileErrorKind::BadSlice, writer.path(), "The slice stream is closed");
  if (written != writer.info().dimZ)
    fail(FileErrorKind::BadSlice, writer.path(), "Only %d of the %d slices of %s are written",
         written, writer.info().dimZ, writer.path().c_str());
}

void RawBlockWriter::write(const void* slice) {
  requireRoomForSlice(*this, _out != nullptr, _written);
  const std::size_t bytes = info().sliceBytes();
  if (_swap) {
    // The caller's slice is const, so the swap is done on a copy.
    std::memcpy(_swap.get(), slice, bytes);
    const int width = voxelWidth(info().type);
    swapBytes(_swap.get(), bytes / static_cast<std::size_t>(width), width);
    slice = _swap.get();
  }
  put(slice, bytes);
  // Counted only after put succeeds, since it throws on failure.
  ++_written;
}

void RawBlockWriter::writeSlices(const void* slices, int count) {
  // Comparing with the slices left avoids overflow in `_written + count`. A count out of range, or
  // a block needing swaps, takes the slice-by-slice path.
  if (_swap || count < 0 || count > info().dimZ - _written) {
    SliceWriter::writeSlices(slices, count);  // slice by slice, with its checks
    return;
  }
  if (!_out) fail(FileErrorKind::BadSlice, path(), "The slice stream is closed");
  put(slices, info().sliceBytes() * static_cast<std::size_t>(count));
  _written += count;
}

void RawBlockWriter::close() {
  requireAllSlices(*this, _out != nullptr, _written);
  put(_layout.trailer.data(), _layout.trailer.size());
  // Ownership leaves `_out` before the commit, so the stream counts as closed even if commit
  // throws, and the local pointer destroys the file object either way.
  std::unique_ptr<ReplacingFile> out = std::move(_out);
  out->commit();
}

void RawBlockWriter::abort() noexcept {
  // Destroys the replacement file without a commit. Calling it again, or after close, does
  // nothing.
  _out.reset();
}

}  // namespace internal
}  // namespace velk
