// Buffers for whole volumes and slices: huge-page-aware allocation, and reads into
// them that keep the kernel's copy fast.
#ifndef VELK_INTERNAL_BUFFERS_H
#define VELK_INTERNAL_BUFFERS_H

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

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

// Fills `out` (empty) with `wanted` bytes from `produce(to, room)`, which returns the
// bytes it put at `to` (fewer than `room` only at its end). The buffer grows by at most
// what it holds (from 1 MiB on), so that a source that ends early has cost about what
// it gave, not what was wanted. False when it ended first: `out` then holds what it gave.
template <class Produce>
bool fillGrowing(std::vector<unsigned char>& out, std::size_t wanted, Produce produce) {
  constexpr std::size_t kFirst = std::size_t(1) << 20;
  while (out.size() < wanted) {
    const std::size_t have = out.size();
    const std::size_t room = std::min(wanted - have, std::max(kFirst, have));
    out.reserve(have + room);
    out.resize(have + room);
    const std::size_t got = produce(out.data() + have, room);
    if (got < room) {
      out.resize(have + got);
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_BUFFERS_H
