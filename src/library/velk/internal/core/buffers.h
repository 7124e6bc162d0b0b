// Buffers for whole volumes and slices: huge-page-aware allocation, and reads into
// them that keep the kernel's copy fast.
#ifndef VELK_INTERNAL_BUFFERS_H
#define VELK_INTERNAL_BUFFERS_H

#include <cstddef>
#include <cstdio>

namespace velk {
namespace internal {

// A buffer of `bytes` bytes that the caller releases with free(), also for 0 bytes;
// null when it cannot be allocated. Large buffers are aligned to a huge page and
// asked for transparent huge pages, whose faults cost far less than 4 KiB ones.
void* allocateBuffer(std::size_t bytes);
// allocateBuffer, throwing FileError(OutOfMemory, "Memory allocation failed") when
// it fails.
void* allocateOrThrow(std::size_t bytes);
// A buffer of `bytes` zero bytes, released with free(), also for 0 bytes; OutOfMemory
// when it cannot be allocated. Large ones come from the kernel already zero, so that
// pages nothing writes are never touched (no huge-page alignment).
void* allocateZeroedOrThrow(std::size_t bytes);
// Asks the kernel for transparent huge pages on the page-aligned interior of a
// fresh buffer (no effect on small buffers or where the platform lacks it).
void adviseHugePages(void* buffer, std::size_t bytes);

// What a read got: `bytes` read, and whether it stopped on a read error (then
// `error` holds errno) rather than at the end of the file.
struct ReadCount {
  std::size_t bytes;
  bool failed;
  int error;
};

// Reads up to `bytes` bytes at the stream's position. A large read whose buffer sits
// badly against the file offset goes through a small bounce buffer.
ReadCount readBytes(FILE* file, void* buffer, std::size_t bytes);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_BUFFERS_H
