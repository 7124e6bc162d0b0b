#include "fileio.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velk {
namespace internal {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Buffers at least this large are aligned to a huge page and advised.
constexpr std::size_t kHugeBufferMin = std::size_t{4} << 20;
// Values exchanged per chunk: 1 MiB, small enough to stay in cache between the
// read and the exchange.
constexpr std::size_t kSwapChunk = std::size_t{512} << 10;

}  // namespace

void fatal(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(status);
}

FileGuard& FileGuard::operator=(FileGuard&& other) noexcept {
  if (this != &other) {
    close();
    _file = other.release();
  }
  return *this;
}

FileGuard::~FileGuard() {
  close();
}

FILE* FileGuard::release() {
  FILE* file = _file;
  _file = nullptr;
  return file;
}

bool FileGuard::close() {
  if (_file == nullptr) return true;
  bool ok = std::fclose(_file) == 0;
  _file = nullptr;
  return ok;
}

FILE* openForReading(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) fatal(kFatalStatus, "File %s not found\n", path);
  return file;
}

FILE* openForWriting(const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) fatal(kFatalStatus, "Cannot open %s\n", path);
  return file;
}

void requireNonNegative(int dimX, int dimY, int dimZ) {
  if (dimX < 0 || dimY < 0 || dimZ < 0) fatal(kFatalStatus, "Invalid dimensions\n");
}

void requireHeaderDimensions(int dimX, int dimY, int dimZ) {
  auto fits = [](int d) { return d >= 0 && d <= 65535; };
  if (!fits(dimX) || !fits(dimY) || !fits(dimZ)) fatal(kFatalStatus, "Invalid dimensions\n");
}

std::size_t byteCount(int dimX, int dimY, int dimZ, std::size_t width) {
  std::size_t bytes = width;
  if (__builtin_mul_overflow(bytes, static_cast<std::size_t>(dimX), &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<std::size_t>(dimY), &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<std::size_t>(dimZ), &bytes))
    fatal(kFatalStatus, "Memory allocation failed\n");
  return bytes;
}

void adviseHugePages(void* buffer, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < kHugeBufferMin) return;
  auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)bytes;
#endif
}

void* allocateBuffer(std::size_t bytes) {
  void* buffer = nullptr;
  if (bytes >= kHugeBufferMin) {
    // glibc would place a large malloc block 16 bytes past a page boundary, which
    // slows the kernel's copy into it; a huge-page-aligned block is released by
    // free() all the same.
    if (posix_memalign(&buffer, kHugePage, bytes) != 0) return nullptr;
    adviseHugePages(buffer, bytes);
    return buffer;
  }
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* allocateOrDie(std::size_t bytes) {
  void* buffer = allocateBuffer(bytes);
  if (buffer == nullptr) fatal(kFatalStatus, "Memory allocation failed\n");
  return buffer;
}

namespace {

// The kernel copies file data into a buffer at about half speed when the buffer
// address minus the file offset is 1..31 modulo 64 (measured: 8 is the worst, the
// case of a new[] block read from byte 8). Such large reads go through a
// cache-sized bounce buffer placed at the file's alignment.
constexpr std::size_t kBounceChunk = std::size_t{256} << 10;
constexpr std::size_t kLine = 64;

bool copiesSlowly(FILE* file, const void* buffer, std::size_t bytes) {
  if (bytes < kHugeBufferMin) return false;
  off_t position = ftello(file);
  if (position < 0) return false;
  std::size_t skew =
      (reinterpret_cast<std::uintptr_t>(buffer) - static_cast<std::uintptr_t>(position)) % kLine;
  return skew != 0 && skew < kLine / 2;
}

// Reads through the bounce buffer; returns the count read, or `bytes` + 1 when the
// bounce buffer cannot be had (nothing was read then).
std::size_t readBounced(FILE* file, unsigned char* buffer, std::size_t bytes) {
  void* block = std::malloc(kBounceChunk + kLine);
  if (block == nullptr) return bytes + 1;
  off_t position = ftello(file);
  auto base = reinterpret_cast<std::uintptr_t>(block);
  unsigned char* bounce =
      static_cast<unsigned char*>(block) + (static_cast<std::uintptr_t>(position) - base) % kLine;
  std::size_t done = 0;
  while (done < bytes) {
    std::size_t chunk = std::min(kBounceChunk, bytes - done);
    std::size_t got = std::fread(bounce, 1, chunk, file);
    std::memcpy(buffer + done, bounce, got);
    done += got;
    if (got < chunk) break;
  }
  std::free(block);
  return done;
}

}  // namespace

std::size_t readZeroFilled(FILE* file, void* buffer, std::size_t count, std::size_t width) {
  const std::size_t bytes = count * width;
  if (bytes == 0) return 0;
  auto* bytesOut = static_cast<unsigned char*>(buffer);
  std::size_t got = bytes + 1;
  if (copiesSlowly(file, buffer, bytes)) got = readBounced(file, bytesOut, bytes);
  if (got > bytes) got = std::fread(buffer, 1, bytes, file);
  const std::size_t whole = got / width;
  if (whole < count) std::memset(bytesOut + whole * width, 0, bytes - whole * width);
  return whole;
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

std::uint16_t* allocate16(std::size_t count) {
  auto* values = static_cast<std::uint16_t*>(allocateOrDie(2 * count + 1));
  reinterpret_cast<unsigned char*>(values)[2 * count] = 0;
  return values;
}

bool seekSlice(FILE* file, std::uint64_t base, std::uint64_t index, std::uint64_t stride) {
  std::uint64_t offset;
  if (!__builtin_mul_overflow(index, stride, &offset) &&
      !__builtin_add_overflow(offset, base, &offset) &&
      offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
      fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0)
    return true;
  fseeko(file, 0, SEEK_END);
  return false;
}

namespace {

// Zeroes the tail after `got` bytes of a 16-bit buffer, including a value of which
// only one byte was read, and returns the number of whole values read.
std::size_t finishShort16(std::uint16_t* values, std::size_t count, std::size_t gotBytes) {
  std::size_t whole = gotBytes / 2;
  if (whole < count) std::memset(values + whole, 0, (count - whole) * 2);
  return whole;
}

}  // namespace

std::size_t readSwapped16(FILE* file, std::uint16_t* values, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = std::min(kSwapChunk, count - done);
    std::size_t got = std::fread(values + done, 1, chunk * 2, file);
    swap16(values + done, values + done, got / 2);
    if (got < chunk * 2) return finishShort16(values, count, done * 2 + got);
    done += chunk;
  }
  return count;
}

std::size_t readHost16(FILE* file, std::uint16_t* values, std::size_t count) {
  if (count == 0) return 0;
  std::size_t got = std::fread(values, 1, count * 2, file);
  return finishShort16(values, count, got);
}

SwapBuffer::SwapBuffer(std::size_t count)
    : _buffer(nullptr), _capacity(std::max<std::size_t>(1, std::min(count, kSwapChunk))) {
  // One cache line more, so that the data can sit at the file position's alignment.
  _buffer = static_cast<std::uint16_t*>(std::malloc(_capacity * 2 + kLine));
  if (_buffer == nullptr) fatal(kFatalStatus, "Memory allocation failed\n");
}

SwapBuffer::~SwapBuffer() {
  std::free(_buffer);
}

bool SwapBuffer::write(FILE* file, const std::uint16_t* values, std::size_t count) {
  // The kernel copies slowly from a buffer skewed against the file offset (see
  // copiesSlowly); chunks are whole values, so the skew found here holds throughout.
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

bool writeAll(FILE* file, const void* buffer, std::size_t bytes) {
  return bytes == 0 || std::fwrite(buffer, 1, bytes, file) == bytes;
}

bool measureSize(FILE* file, std::uint64_t* size) {
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  off_t end = ftello(file);
  if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) return false;
  *size = static_cast<std::uint64_t>(end);
  return true;
}

}  // namespace internal
}  // namespace velk
