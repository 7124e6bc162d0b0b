#include "internal/core/buffers.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/core/errors.h"

namespace velk {
namespace internal {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Buffers at least this large are aligned to a huge page and advised.
constexpr std::size_t kHugeBufferMin = std::size_t{4} << 20;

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

ReadCount counted(FILE* file, std::size_t asked, std::size_t got) {
  int error = errno;
  bool failed = got < asked && std::ferror(file) != 0;
  return ReadCount{got, failed, failed ? error : 0};
}

// Reads through the bounce buffer into `*count`; false when the bounce buffer cannot
// be had (nothing was read then).
bool readBounced(FILE* file, unsigned char* buffer, std::size_t bytes, ReadCount* count) {
  void* block = std::malloc(kBounceChunk + kLine);
  if (block == nullptr) return false;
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
  *count = counted(file, bytes, done);
  std::free(block);
  return true;
}

}  // namespace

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

void* allocateOrThrow(std::size_t bytes) {
  void* buffer = allocateBuffer(bytes);
  if (buffer == nullptr) failAllocation();
  return buffer;
}

void* allocateZeroedOrThrow(std::size_t bytes) {
  void* buffer = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (buffer == nullptr) failAllocation();
  return buffer;
}

ReadCount readBytes(FILE* file, void* buffer, std::size_t bytes) {
  if (bytes == 0) return ReadCount{0, false, 0};
  ReadCount count;
  if (copiesSlowly(file, buffer, bytes) &&
      readBounced(file, static_cast<unsigned char*>(buffer), bytes, &count))
    return count;
  return counted(file, bytes, std::fread(buffer, 1, bytes, file));
}

}  // namespace internal
}  // namespace velk
