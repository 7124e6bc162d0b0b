#include "internal/formats/sliceIO.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal/core/errors.h"
#include "internal/core/files.h"

// The 16-bit exchange turns big-endian file values into host order and back: that is
// a byte swap only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "velk's file code needs a little-endian host");

namespace velk {
namespace internal {

namespace {

// Values exchanged per chunk: 1 MiB, small enough to stay in cache between the
// read and the exchange.
constexpr std::size_t kSwapChunk = std::size_t{512} << 10;
constexpr std::size_t kLine = 64;

}  // namespace

void requireNonNegative(int dimX, int dimY, int dimZ) {
  if (dimX < 0 || dimY < 0 || dimZ < 0)
    fail(FileErrorKind::InvalidDimensions, "", "Invalid dimensions");
}

void requireHeaderDimensions(int dimX, int dimY, int dimZ) {
  auto fits = [](int d) { return d >= 0 && d <= 65535; };
  if (!fits(dimX) || !fits(dimY) || !fits(dimZ))
    fail(FileErrorKind::InvalidDimensions, "", "Invalid dimensions");
}

Extent voxelExtent(int dimX, int dimY, int dimZ, std::size_t width) {
  std::size_t count = 1, bytes;
  if (__builtin_mul_overflow(count, static_cast<std::size_t>(dimX), &count) ||
      __builtin_mul_overflow(count, static_cast<std::size_t>(dimY), &count) ||
      __builtin_mul_overflow(count, static_cast<std::size_t>(dimZ), &count) ||
      __builtin_mul_overflow(count, width, &bytes) ||
      bytes == std::numeric_limits<std::size_t>::max())
    failAllocation();
  return Extent{count, width, bytes};
}

namespace {

// Reads 16-bit values and exchanges their bytes chunk by chunk; stops at the first
// short chunk, with its whole values exchanged.
ReadCount readSwapped16(FILE* file, std::uint16_t* values, const Extent& extent) {
  const std::size_t count = extent.count;
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = std::min(kSwapChunk, count - done);
    std::size_t got = std::fread(values + done, 1, chunk * 2, file);
    swap16(values + done, values + done, got / 2);
    if (got < chunk * 2) {
      int error = errno;
      bool failed = std::ferror(file) != 0;
      return ReadCount{done * 2 + got, failed, failed ? error : 0};
    }
    done += chunk;
  }
  return ReadCount{extent.bytes, false, 0};
}

}  // namespace

ReadResult readValues(FILE* file, void* out, const Extent& extent, bool swap, Tail tail) {
  if (extent.bytes == 0) return ReadResult{0, 0, false, 0};
  ReadCount got = swap ? readSwapped16(file, static_cast<std::uint16_t*>(out), extent)
                       : readBytes(file, out, extent.bytes);
  const std::size_t whole = got.bytes / extent.width;
  if (whole < extent.count) {
    const std::size_t end = tail == Tail::Zero ? extent.bytes : got.bytes;
    std::memset(static_cast<unsigned char*>(out) + whole * extent.width, 0,
                end - whole * extent.width);
  }
  return ReadResult{whole, got.bytes, got.failed, got.error};
}

std::uint64_t bytesFrom(FILE* file, std::uint64_t offset) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
    return std::numeric_limits<std::uint64_t>::max();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  return size > offset ? size - offset : 0;
}

void requireFileHolds(FILE* file, const std::string& path, std::uint64_t offset,
                      const Extent& extent) {
  const std::uint64_t have = bytesFrom(file, offset);
  if (have < extent.bytes)
    requireRead(ReadResult{0, static_cast<std::size_t>(have), false, 0}, extent, path, true);
}

ReadResult readSliceAt(FILE* file, const char* path, std::uint64_t base, std::uint64_t index,
                       const Extent& extent, void* out, bool swap) {
  std::uint64_t offset;
  if (!__builtin_mul_overflow(index, static_cast<std::uint64_t>(extent.bytes), &offset) &&
      !__builtin_add_overflow(offset, base, &offset) &&
      offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
      fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0)
    return readValues(file, out, extent, swap);
  // No file holds that offset; a stream that cannot reach its own end cannot seek.
  if (fseeko(file, 0, SEEK_END) != 0) {
    std::string name = path != nullptr ? std::string(path) : streamName(file);
    fail(FileErrorKind::CannotSeek, name, "Cannot measure the size of %s", name.c_str());
  }
  std::memset(out, 0, extent.bytes);
  return ReadResult{0, 0, false, 0};
}

void requireRead(const ReadResult& result, const Extent& extent, const std::string& path,
                 bool strict) {
  if (result.failed) failRead(path, result.error);
  if (strict && result.bytes < extent.bytes)
    fail(FileErrorKind::Truncated, path, "File %s is truncated: %llu of %llu voxel bytes missing",
         path.c_str(), static_cast<unsigned long long>(extent.bytes - result.bytes),
         static_cast<unsigned long long>(extent.bytes));
}

void swap16(std::uint16_t* out, const std::uint16_t* in, std::size_t count) {
  // Fixed-size blocks through a local copy: the inner loop has a known trip count and
  // no aliasing, so it vectorises also at -O2, and `out` may equal `in`.
  constexpr std::size_t kBlock = 32;
  auto exchanged = [](std::uint16_t v) { return static_cast<std::uint16_t>((v << 8) | (v >> 8)); };
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    std::uint16_t block[kBlock];
    std::memcpy(block, in + i, sizeof block);
    for (std::size_t j = 0; j < kBlock; ++j) block[j] = exchanged(block[j]);
    std::memcpy(out + i, block, sizeof block);
  }
  for (; i < count; ++i) out[i] = exchanged(in[i]);
}

SwapBuffer::SwapBuffer(std::size_t count)
    : _buffer(nullptr), _capacity(std::max<std::size_t>(1, std::min(count, kSwapChunk))) {
  // One cache line more, so that the data can sit at the file position's alignment.
  _buffer = static_cast<std::uint16_t*>(std::malloc(_capacity * 2 + kLine));
  if (_buffer == nullptr) failAllocation();
}

SwapBuffer::~SwapBuffer() {
  std::free(_buffer);
}

bool SwapBuffer::write(FILE* file, const std::uint16_t* values, std::size_t count) {
  // The kernel copies slowly from a buffer skewed against the file offset (see
  // buffers.cpp); chunks are whole values, so the skew found here holds throughout.
  off_t position = ftello(file);
  auto base = reinterpret_cast<std::uintptr_t>(_buffer);
  std::size_t skew = position < 0 ? 0 : (static_cast<std::uintptr_t>(position) - base) % kLine;
  std::uint16_t* out = _buffer + skew / 2;
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = std::min(_capacity, count - done);
    swap16(out, values + done, chunk);
    if (std::fwrite(out, 2, chunk, file) != chunk) return false;
    done += chunk;
  }
  return true;
}

bool writeValues(FILE* file, const void* values, const Extent& extent, SwapBuffer* swap) {
  if (extent.bytes == 0) return true;
  if (swap != nullptr)
    return swap->write(file, static_cast<const std::uint16_t*>(values), extent.count);
  return std::fwrite(values, 1, extent.bytes, file) == extent.bytes;
}

}  // namespace internal
}  // namespace velk
