// gzip data through zlib (and libdeflate, where the library is built with it, for whole
// members), written on every core and read on every core where the data allows.
//
// The writer cuts its input into blocks of kGzipBlockBytes and compresses each block on
// its own into a complete gzip member; the members follow one another in the file,
// which every gzip reader (zlib, Python's gzip, ITK) reads as one stream. Each member's
// header carries an extra field (subfield "Vk", 4 bytes: the member's compressed size,
// little-endian) so that gunzipMembers can find every member without decoding and
// decode them on many threads. Data from other writers, one member or many without the
// field, is decoded by GzipReader in one pass.
#ifndef VELK_INTERNAL_GZIP_H
#define VELK_INTERNAL_GZIP_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velk {
namespace internal {

constexpr std::size_t kGzipBlockBytes = std::size_t(1) << 20;

// Appends gzip members to an open stream (the caller's: it is neither flushed nor
// closed here), compressing batches of blocks on up to `threads` threads. `level` is
// zlib's, 1 (fastest) to 9. WriteError naming `path` when a write fails; OutOfMemory.
class GzipWriter {
 public:
  // A writer whose members go to `sink` (which returns false when it cannot take them).
  using Sink = bool (*)(void* context, const void* bytes, std::size_t size);
  GzipWriter(FILE* file, std::string path, int level = 1, int threads = 0);
  GzipWriter(Sink sink, void* context, std::string path, int level = 1, int threads = 0);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter();

  // The next `bytes` bytes of the uncompressed stream.
  void write(const void* data, std::size_t bytes);
  // Compresses and writes what is pending; call once, after the last write.
  void finish();

 private:
  void compress(const unsigned char* data, std::size_t bytes);
  // Input gathered before it is compressed: four blocks a thread, so that a thread that
  // falls behind holds the others up less.
  std::size_t pendingCapacity() const {
    return static_cast<std::size_t>(_threads) * 4 * kGzipBlockBytes;
  }

  Sink _sink;
  void* _context;
  std::string _path;
  int _level, _threads;
  std::size_t _members = 0;
  std::vector<unsigned char> _pending;
};

// Reads the gzip data of a stream from byte `start`, one member after another, with
// no index. Errors name `path`: ReadError for a failed read, BadHeader for data that
// is not gzip or is damaged (a wrong check value), Truncated when it ends too soon.
class GzipReader {
 public:
  GzipReader(FILE* file, std::string path, std::uint64_t start = 0);
  // The gzip data of `size` bytes at `data` (the caller keeps it alive).
  GzipReader(const void* data, std::size_t size, std::string path);
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader();

  // The next `bytes` uncompressed bytes into `out` (skipped when `out` is null);
  // Truncated when the data ends first.
  void read(void* out, std::size_t bytes);
  // Up to `bytes` next bytes; fewer only at the end of the data.
  std::size_t readSome(void* out, std::size_t bytes);
  // Skips the next `bytes` bytes; Truncated when the data ends first.
  void skip(std::uint64_t bytes);
  // Inflates (and drops) the rest of the member being read, so that its CRC-32 and
  // size are checked: BadHeader when they are wrong, Truncated when it is cut short.
  // Call it after the last read of a whole read; nothing when a member just ended.
  void finishMember();
  // Uncompressed bytes read (or skipped) so far.
  std::uint64_t position() const { return _position; }
  // Back to the first byte.
  void rewind();

 private:
  struct State;
  std::unique_ptr<State> _state;
  std::uint64_t _position = 0;
};

// The members of gzip data written by GzipWriter, found from their extra fields
// without decoding. The index is trusted only as far as it can be checked unread:
// members tile the file, none claims more than 1 MiB or 1032 bytes a byte; decoding a
// member checks that it ends where its field says (BadHeader where it does not).
class GzipIndex {
 public:
  // False when the data at `start` of `file` is not such (a member without the field, a
  // field that points past the file, a claim deflate cannot hold). ReadError when a
  // read fails.
  bool build(FILE* file, const std::string& path, std::uint64_t start);
  // The uncompressed size.
  std::uint64_t total() const;
  // The uncompressed bytes start..end-1 of the member holding uncompressed byte `at`.
  void memberBounds(std::uint64_t at, std::uint64_t* start, std::uint64_t* end) const;
  // Uncompressed bytes skip..skip+bytes-1 into `out`, on up to `threads` threads.
  // Truncated when the data holds fewer; BadHeader for a damaged member.
  void read(FILE* file, const std::string& path, std::uint64_t skip, void* out, std::size_t bytes,
            int threads = 0) const;

 private:
  struct Member {
    std::uint64_t offset, size;  // compressed, in the file
    std::uint64_t start, bytes;  // uncompressed
  };
  std::vector<Member> _members;
};

// Uncompressed bytes skip..skip+bytes-1 of the gzip data at `start` of `file` into
// `out`: on up to `threads` threads when GzipWriter wrote it, else in one pass.
// Truncated when the data holds fewer bytes; BadHeader, ReadError as GzipReader.
void gunzipRange(FILE* file, const std::string& path, std::uint64_t start, std::uint64_t skip,
                 void* out, std::size_t bytes, int threads = 0);
// gunzipRange into a buffer of its own. Data without GzipWriter's index goes into a
// buffer grown by what the stream gives, so that a claim the data does not hold costs
// about what the data holds before Truncated.
std::vector<unsigned char> gunzipRegion(FILE* file, const std::string& path, std::uint64_t start,
                                        std::uint64_t skip, std::size_t bytes, int threads = 0);

// Whole buffers: `bytes` bytes of `data` as gzip members (on all cores), and gzip data
// of `size` bytes decoded into exactly `bytes` bytes at `out` (Truncated when it holds
// fewer; bytes after them are ignored). Errors name `path`.
std::vector<unsigned char> gzipBuffer(const void* data, std::size_t bytes, int level = 1,
                                      int threads = 0);
void gunzipBuffer(const void* data, std::size_t size, void* out, std::size_t bytes,
                  const std::string& path);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_GZIP_H
