// Private helpers shared by the volume file modules: fatal exits, FILE* guard,
// voxel counts, caller-owned buffer allocation, and 16-bit byte exchange.
// Not installed; callers of the library never see these names.
#ifndef VELK_INTERNAL_FILEIO_H
#define VELK_INTERNAL_FILEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace velk {
namespace internal {

// Status of every documented fatal condition but the wrong CT data type.
constexpr int kFatalStatus = 1;

// Writes the message to standard error and ends the process with `status`.
[[noreturn]] void fatal(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Owns a FILE*: closes it on destruction unless released or closed before.
class FileGuard {
 public:
  explicit FileGuard(FILE* file = nullptr) : _file(file) {}
  FileGuard(FileGuard&& other) noexcept : _file(other.release()) {}
  FileGuard& operator=(FileGuard&& other) noexcept;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard();

  FILE* get() const { return _file; }
  FILE* release();
  // Closes the stream; true when the close succeeded.
  bool close();

 private:
  FILE* _file;
};

// fopen(path, "rb"), or the fatal "File %s not found\n".
FILE* openForReading(const char* path);
// fopen(path, "wb"), or the fatal "Cannot open %s\n".
FILE* openForWriting(const char* path);

// Ends the process with "Invalid dimensions\n" unless every value is >= 0.
void requireNonNegative(int dimX, int dimY, int dimZ = 0);
// Ends the process with "Invalid dimensions\n" unless every value is in 0..65535.
void requireHeaderDimensions(int dimX, int dimY, int dimZ);

// dimX·dimY·dimZ·width in bytes for non-negative dimensions, or the fatal
// "Memory allocation failed\n" when the product does not fit in size_t.
std::size_t byteCount(int dimX, int dimY, int dimZ, std::size_t width);

// A buffer of `bytes` bytes that the caller releases with free(), also for 0 bytes;
// null when it cannot be allocated. Large buffers are aligned to a huge page and
// asked for transparent huge pages, whose faults cost far less than 4 KiB ones.
void* allocateBuffer(std::size_t bytes);
// allocateBuffer, ending the process with "Memory allocation failed\n" when it fails.
void* allocateOrDie(std::size_t bytes);
// A buffer of `count` 16-bit values and one spare byte (2·count + 1 bytes, the spare
// set to 0), released with free(); fails as allocateOrDie.
std::uint16_t* allocate16(std::size_t count);
// Asks the kernel for transparent huge pages on the page-aligned interior of a
// fresh buffer (no effect on small buffers or where the platform lacks it).
void adviseHugePages(void* buffer, std::size_t bytes);

// Reads up to `count` values of `width` bytes each, in file encoding. Values not wholly
// read (the file ended before or inside them) are set to 0. Returns the number of
// whole values read.
std::size_t readZeroFilled(FILE* file, void* buffer, std::size_t count, std::size_t width);
// Reads `count` big-endian or byte-reversed 16-bit values and exchanges the two
// bytes of each into host order, chunk by chunk while the chunk is in cache.
// Values not wholly read are 0. Returns the number of whole values read.
std::size_t readSwapped16(FILE* file, std::uint16_t* values, std::size_t count);
// Reads `count` 16-bit values in host order; values not wholly read are 0.
// Returns the number of whole values read.
std::size_t readHost16(FILE* file, std::uint16_t* values, std::size_t count);

// Stores in `out` the `count` values of `in` with their two bytes exchanged.
// `out` may be `in` (in place) but must not overlap it otherwise.
void swap16(std::uint16_t* out, const std::uint16_t* in, std::size_t count);

// Seeks to byte base + index·stride. When no stream can have that position (the
// offset does not fit in off_t) or the seek fails, leaves the stream at its end and
// returns false, so that the caller reads nothing.
bool seekSlice(FILE* file, std::uint64_t base, std::uint64_t index, std::uint64_t stride);

// A bounded scratch buffer for writing byte-exchanged 16-bit data, allocated before
// any file is opened so that an allocation failure never leaves a truncated file.
class SwapBuffer {
 public:
  // Room for min(count, 512 Ki) values; the fatal "Memory allocation failed\n"
  // when that cannot be allocated.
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

// Writes `bytes` bytes; true when all were written (also for 0 bytes).
bool writeAll(FILE* file, const void* buffer, std::size_t bytes);

// Measures a stream's size by seeking to its end and back to byte 0.
// False when the stream cannot seek or tell.
bool measureSize(FILE* file, std::uint64_t* size);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_FILEIO_H
