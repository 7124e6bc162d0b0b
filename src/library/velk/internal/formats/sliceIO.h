// Voxels between files and memory: checked voxel counts, reading values at a position
// (zero where the file has none), and writing them, 16-bit values byte-exchanged on
// the way where the format asks for it.
#ifndef VELK_INTERNAL_SLICEIO_H
#define VELK_INTERNAL_SLICEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "internal/core/buffers.h"
#include "internal/formats/ctTypeCodes.h"

namespace velk {
namespace internal {

// InvalidDimensions "Invalid dimensions" unless every value is >= 0.
void requireNonNegative(int dimX, int dimY, int dimZ = 0);
// InvalidDimensions "Invalid dimensions" unless every value is in 0..65535.
void requireHeaderDimensions(int dimX, int dimY, int dimZ);

// dimX·dimY·dimZ values of `width` bytes, and their byte count.
struct Extent {
  std::size_t count;
  std::size_t width;
  std::size_t bytes;
};
// The extent of non-negative dimensions; OutOfMemory "Memory allocation failed" when
// the bytes, with one spare byte, do not fit in size_t. Every voxel count and byte
// count of the file code comes from here.
Extent voxelExtent(int dimX, int dimY, int dimZ, std::size_t width);

// Owns a buffer of extent.count voxels of T, allocated as `kind` says, until released.
// With `zeroed`, the malloc kinds come zero-filled without touching their pages
// (allocateZeroedOrThrow); ArrayNew buffers never do. Failure: OutOfMemory for the
// malloc kinds, std::bad_alloc for ArrayNew.
template <class T>
class Voxels {
 public:
  Voxels(const Extent& extent, VolumeBuffer kind, bool zeroed = false);
  Voxels(const Voxels&) = delete;
  Voxels& operator=(const Voxels&) = delete;
  ~Voxels();

  T* get() const { return _voxels; }
  // Whether the buffer came zero-filled.
  bool zeroed() const { return _zeroed; }
  T* release() {
    T* voxels = _voxels;
    _voxels = nullptr;
    return voxels;
  }

 private:
  T* _voxels;
  VolumeBuffer _kind;
  bool _zeroed;
};

// What a read got: whole values, bytes, and whether it stopped on a read error
// (`error` then holds errno) rather than at the end of the file.
struct ReadResult {
  std::size_t values;
  std::size_t bytes;
  bool failed;
  int error;
};

// What readValues does with the values after the last one read when the file ends
// early: Zero sets them to 0; Untouched leaves them as they are (for a buffer that is
// zero already, or one that is dropped because the read was short).
enum class Tail { Zero, Untouched };

// Reads extent.count values at the stream's position into `out` in host order: each
// 16-bit value byte-exchanged when `swap`, chunk by chunk while the chunk is in cache.
// A value the file ends inside is 0; the values after it as `tail` says.
ReadResult readValues(FILE* file, void* out, const Extent& extent, bool swap,
                      Tail tail = Tail::Zero);

// The bytes that the stream's file holds from byte `offset` on (0 when it ends
// before), measured without moving the stream; UINT64_MAX when its size is unknown
// (not a regular file: a FIFO, a device).
std::uint64_t bytesFrom(FILE* file, std::uint64_t offset);
// Truncated naming `path` and the bytes missing, as requireRead, when the stream's
// file holds fewer than extent.bytes bytes from byte `offset` on. Called before the
// voxels' buffer is allocated, so that a header that promises more than the file
// holds costs neither memory nor time; streams of unknown size pass.
void requireFileHolds(FILE* file, const std::string& path, std::uint64_t offset,
                      const Extent& extent);

// Reads the slice at byte base + index·extent.bytes as readValues. When no file can
// have that offset (it does not fit in off_t, or the file system refuses it) the
// values are 0 and the stream is left at its end. CannotSeek "Cannot measure the size
// of %s", naming `path` (or the stream when null), when the stream cannot seek at all.
ReadResult readSliceAt(FILE* file, const char* path, std::uint64_t base, std::uint64_t index,
                       const Extent& extent, void* out, bool swap);

// ReadError when `result` stopped on a read error; when `strict`, Truncated naming
// `path` and the bytes missing when it has fewer than extent.bytes.
void requireRead(const ReadResult& result, const Extent& extent, const std::string& path,
                 bool strict);

// Stores in `out` the `count` values of `in` with their two bytes exchanged.
// `out` may be `in` (in place) but must not overlap it otherwise.
void swap16(std::uint16_t* out, const std::uint16_t* in, std::size_t count);

// A bounded scratch buffer for writing byte-exchanged 16-bit values, allocated before
// any file is opened so that an allocation failure never leaves a truncated file.
class SwapBuffer {
 public:
  // Room for min(count, 512 Ki) values; OutOfMemory when that cannot be allocated.
  explicit SwapBuffer(std::size_t count);
  SwapBuffer(const SwapBuffer&) = delete;
  SwapBuffer& operator=(const SwapBuffer&) = delete;
  ~SwapBuffer();

  // Writes `count` values with their bytes exchanged; the caller's values are not
  // modified. True when every byte was written.
  bool write(FILE* file, const std::uint16_t* values, std::size_t count);

 private:
  std::uint16_t* _buffer;
  std::size_t _capacity;
};

// Writes the extent.count values of `values` at the stream's position: as they are,
// or (16-bit values) exchanged through `swap` when it is given. True when every byte
// was written, also for none.
bool writeValues(FILE* file, const void* values, const Extent& extent, SwapBuffer* swap);

template <class T>
Voxels<T>::Voxels(const Extent& extent, VolumeBuffer kind, bool zeroed)
    : _voxels(nullptr), _kind(kind), _zeroed(false) {
  if (kind == VolumeBuffer::ArrayNew) {
    _voxels = new T[extent.count];
    adviseHugePages(_voxels, extent.bytes);
    return;
  }
  // voxelExtent leaves room for the spare byte.
  const std::size_t spare = kind == VolumeBuffer::MallocSpareByte ? 1 : 0;
  void* buffer =
      zeroed ? allocateZeroedOrThrow(extent.bytes + spare) : allocateOrThrow(extent.bytes + spare);
  if (spare != 0 && !zeroed) static_cast<unsigned char*>(buffer)[extent.bytes] = 0;
  _voxels = static_cast<T*>(buffer);
  _zeroed = zeroed;
}

template <class T>
Voxels<T>::~Voxels() {
  if (_kind == VolumeBuffer::ArrayNew)
    delete[] _voxels;
  else
    std::free(_voxels);
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SLICEIO_H
