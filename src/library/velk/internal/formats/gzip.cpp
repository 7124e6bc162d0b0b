/*
 * Turns a byte stream into a run of self-contained gzip members and decodes gzip data back.
 * GzipWriter gathers input in `_pending`, compress() hands blocks to a thread team, and one thread
 * passes the finished members to a sink in order; finish() must come last to push out the rest.
 * For decoding, gunzipRange and gunzipRegion first try GzipIndex, which hops from member to member
 * by their size fields and inflates the needed ones in parallel. When the index cannot be built
 * they fall back to GzipReader, whose State drives one zlib stream through the members in turn.
 * After the last read, finishMember() runs on to the trailer so that its check values are
 * compared.
 */
#include "internal/formats/gzip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef VELK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/core/buffers.h"
#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/core/threadTeam.h"
#include "internal/formats/rawBlock.h"

namespace velk {
namespace internal {

namespace {

constexpr std::size_t kMemberHeaderBytes = 20;  // 10 fixed, XLEN, one 8-byte subfield
constexpr std::size_t kMemberTrailerBytes = 8;  // CRC-32, ISIZE
// How much GzipReader asks of a file at a time.
constexpr std::size_t kInputChunk = std::size_t(1) << 20;

// Writes the low byte first whatever the host's byte order: putLE(h + 14, 4, 2) stores 04 00.
void putLE(unsigned char* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
// Starts at the highest byte and shifts down to the lowest, so 04 00 gives 0, then (0 << 8) | 4 =
// 4. At most 4 bytes fit the result.
std::uint32_t getLE(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

[[noreturn]] void failDamaged(const std::string& path, const char* why) {
  fail(FileErrorKind::BadHeader, path, "File %s: damaged gzip data (%s)", path.c_str(), why);
}
[[noreturn]] void failShort(const std::string& path) {
  fail(FileErrorKind::Truncated, path, "File %s is truncated: its gzip data ends too soon",
       path.c_str());
}
[[noreturn]] void failMissing(const std::string& path, std::uint64_t missing, std::uint64_t asked) {
  fail(FileErrorKind::Truncated, path, "File %s is truncated: %llu of %llu bytes missing",
       path.c_str(), static_cast<unsigned long long>(missing),
       static_cast<unsigned long long>(asked));
}

// The raw deflate data of `bytes` bytes at `data` into `out` after `skip` bytes (`out`
// is resized to hold them and a trailer); returns the deflated size. libdeflate where
// the library is built with it, else zlib.
std::size_t deflateInto(const unsigned char* data, std::size_t bytes, int level,
                        std::vector<unsigned char>& out, std::size_t skip) {
#ifdef VELK_HAVE_LIBDEFLATE
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  if (!c) throw std::bad_alloc();
  const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), bytes);
  // Room for the trailer is made here too, so that the resize in compressBlock only shrinks the
  // vector and never moves the deflated data.
  out.resize(skip + bound + kMemberTrailerBytes);
  const std::size_t deflated =
      libdeflate_deflate_compress(c.get(), data, bytes, out.data() + skip, bound);
  if (deflated == 0) throw std::bad_alloc();  // cannot happen within the bound
  return deflated;
#else
  z_stream z{};
  // Negative window bits ask zlib for raw deflate data with no wrapper of its own; compressBlock
  // writes the gzip header and trailer around it.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  const std::size_t bound = deflateBound(&z, static_cast<uLong>(bytes));
  out.resize(skip + bound + kMemberTrailerBytes);
  z.next_in = const_cast<unsigned char*>(data);
  // The narrowing is harmless because callers pass one block, at most kGzipBlockBytes.
  z.avail_in = static_cast<uInt>(bytes);
  z.next_out = out.data() + skip;
  z.avail_out = static_cast<uInt>(bound);
  // One call is enough: all input is present and the output has deflateBound's room.
  const int status = deflate(&z, Z_FINISH);
  const std::size_t deflated = z.total_out;
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::bad_alloc();  // cannot happen within the bound
  return deflated;
#endif
}

std::uint32_t crcOf(const unsigned char* data, std::size_t bytes) {
#ifdef VELK_HAVE_LIBDEFLATE
  return libdeflate_crc32(0, data, bytes);
#else
  return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(bytes)));
#endif
}

// One block as a complete member with the size field.
std::vector<unsigned char> compressBlock(const unsigned char* data, std::size_t bytes, int level) {
  std::vector<unsigned char> member;
  const std::size_t deflated = deflateInto(data, bytes, level, member, kMemberHeaderBytes);
  const std::size_t size = kMemberHeaderBytes + deflated + kMemberTrailerBytes;
  member.resize(size);
  unsigned char* h = member.data();
  // In order: the gzip magic, method 8 (deflate), flag 4 (an extra field is present), four zero
  // bytes for no time stamp, no extra flags, 255 for an unknown system, and the extra field's
  // length 8 in two bytes. GzipIndex::build compares the first four bytes and the length, so a
  // change here must be made there as well.
  const unsigned char fixed[12] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 255, 8, 0};
  std::memcpy(h, fixed, sizeof fixed);
  h[12] = 'V';
  h[13] = 'k';
  putLE(h + 14, 4, 2);
  // The size counts the whole member, header and trailer included, because GzipIndex::build adds
  // it to one member's offset to reach the next. With 1000 deflated bytes it is 20 + 1000 + 8 =
  // 1028, stored as 04 04 00 00.
  putLE(h + 16, static_cast<std::uint32_t>(size), 4);
  unsigned char* t = h + kMemberHeaderBytes + deflated;
  // Both trailer values describe the uncompressed data: its CRC-32, then its length, which the
  // index reads back as the member's uncompressed size.
  putLE(t, crcOf(data, bytes), 4);
  putLE(t + 4, static_cast<std::uint32_t>(bytes), 4);
  return member;
}

// The Vk size field in a member's extra field (`extra`, `length` bytes of it held):
// true and `size` set when it is there.
bool sizeField(const unsigned char* extra, std::size_t length, std::uint64_t* size) {
  // Walks the subfields, each two id bytes, a two-byte length and that many bytes of data. A
  // foreign subfield of 2 bytes at 0 moves `at` to 6, where a Vk subfield then needs `length` to
  // be at least 14.
  for (std::size_t at = 0; at + 4 <= length;) {
    const std::size_t field = getLE(extra + at + 2, 2);
    if (extra[at] == 'V' && extra[at + 1] == 'k' && field == 4 && at + 8 <= length) {
      *size = getLE(extra + at + 4, 4);
      return true;
    }
    // Moves on by at least 4, so the loop ends even on subfields of length 0; a length that points
    // past the end ends it as well.
    at += 4 + field;
  }
  return false;
}

[[noreturn]] void failMemberEnd(const std::string& path) {
  failDamaged(path, "a member does not end where its size field says");
}

// Inflates the one member in `in` into exactly `bytes` bytes at `out`, checking its
// CRC-32 and size and that it ends where `in` does.
void inflateMember(const std::vector<unsigned char>& in, unsigned char* out, std::size_t bytes,
                   const std::string& path) {
#ifdef VELK_HAVE_LIBDEFLATE
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!d) throw std::bad_alloc();
  std::size_t used = 0, got = 0;
  // Since `got` is asked for, libdeflate accepts a member that yields less than `bytes`, so the
  // count has to be compared here. One that yields more fails for lack of room.
  if (libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out, bytes, &used, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != bytes)
    failDamaged(path, "a member does not hold its size");
  // The decoder stops at the end of the first member and does not mind bytes after it; this
  // comparison is what holds the member to its size field.
  if (used != in.size()) failMemberEnd(path);
#else
  z_stream z{};
  // 31 is a 15-bit window plus 16, which makes zlib expect a gzip wrapper and check its CRC-32 and
  // length.
  if (inflateInit2(&z, 31) != Z_OK) throw std::bad_alloc();
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out;
  z.avail_out = static_cast<uInt>(bytes);
  // `out` has room for exactly `bytes`, so a member that holds more cannot reach Z_STREAM_END and
  // is refused below.
  const int status = inflate(&z, Z_FINISH);
  const std::size_t got = z.total_out, left = z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END || got != bytes) failDamaged(path, "a member does not hold its size");
  if (left != 0) failMemberEnd(path);
#endif
}

}  // namespace

// ---- Writer ---------------------------------------------------------------------------

namespace {
bool writeToFile(void* context, const void* bytes, std::size_t size) {
  return std::fwrite(bytes, 1, size, static_cast<FILE*>(context)) == size;
}
}  // namespace

GzipWriter::GzipWriter(FILE* file, std::string path, int level, int threads)
    : GzipWriter(&writeToFile, file, std::move(path), level, threads) {}

// Levels outside 1 to 9 are pulled to the nearer end, and a thread count of 0 or less means the
// default.
GzipWriter::GzipWriter(Sink sink, void* context, std::string path, int level, int threads)
    : _sink(sink),
      _context(context),
      _path(std::move(path)),
      _level(std::clamp(level, 1, 9)),
      _threads(threads > 0 ? threads : defaultThreads()) {
  // write() never lets `_pending` grow past this, so appending to it does not reallocate.
  _pending.reserve(pendingCapacity());
}

// Writes nothing: input still pending is dropped unless finish() was called.
GzipWriter::~GzipWriter() = default;

void GzipWriter::compress(const unsigned char* data, std::size_t bytes) {
  // Rounds up, so that 2.5 MiB makes 3 blocks, the last of 512 KiB.
  const int blocks = static_cast<int>((bytes + kGzipBlockBytes - 1) / kGzipBlockBytes);
  if (blocks == 0) return;
  // The threads take blocks in order; member 0 writes the finished members in order
  // between its own blocks, so that writing overlaps compressing and only the members
  // between the write and the compression fronts are held.
  std::vector<std::vector<unsigned char>> members(static_cast<std::size_t>(blocks));
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[blocks]);
  // Relaxed order will do because the team has not started yet.
  for (int i = 0; i < blocks; ++i) ready[i].store(false, std::memory_order_relaxed);
  int written = 0;
  // Writes from the first unwritten member up to the first one not ready, which keeps the file in
  // stream order whatever order the blocks finish in. Only team member 0 calls it, so `written`
  // and the sink need no lock. The acquire load pairs with the release store below, which makes
  // the member's bytes visible before its flag.
  const auto writeReady = [&] {
    for (; written < blocks && ready[written].load(std::memory_order_acquire); ++written) {
      std::vector<unsigned char>& member = members[static_cast<std::size_t>(written)];
      if (!_sink(_context, member.data(), member.size())) failWrite(_path, errno);
      // Swapping with an empty vector gives the memory back at once; clear() would keep it until
      // the whole batch is done.
      std::vector<unsigned char>().swap(member);
    }
  };
  std::atomic<int> next{0};
  ThreadTeam::run(
      teamSize(_threads, bytes, blocks, kCompressionGrain), [&](ThreadTeam& team, int member) {
        team.share(next, blocks, [&](int i) {
          // Blocks sit at fixed offsets, so a thread needs only the index. With 2.5 MiB of input,
          // block 2 starts at 2 MiB and takes the remaining 512 KiB.
          const std::size_t from = static_cast<std::size_t>(i) * kGzipBlockBytes;
          members[static_cast<std::size_t>(i)] =
              compressBlock(data + from, std::min(kGzipBlockBytes, bytes - from), _level);
          // Set only after the member is stored; from here on the writing thread may read and free
          // it.
          ready[i].store(true, std::memory_order_release);
          if (member == 0) writeReady();
        });
        // The last writeReady() must run once every block is ready. It stops at the first
        // unfinished member, so running it earlier could leave the tail of the batch unwritten.
        team.sync();
        if (member == 0) writeReady();
      });
  _members += static_cast<std::size_t>(blocks);
}

// Passes compress() whole blocks only, so a short block can come just from finish(), at the end of
// the stream.
void GzipWriter::write(const void* data, std::size_t bytes) {
  const unsigned char* at = static_cast<const unsigned char*>(data);
  const std::size_t capacity = pendingCapacity();
  while (bytes > 0) {
    // Large input with nothing pending is compressed in place, without a copy. With one thread the
    // capacity is 4 MiB: a write of 5.5 MiB compresses 5 MiB directly and leaves 0.5 MiB for
    // `_pending`.
    if (_pending.empty() && bytes >= capacity) {
      const std::size_t whole = bytes / kGzipBlockBytes * kGzipBlockBytes;
      compress(at, whole);
      at += whole;
      bytes -= whole;
      continue;
    }
    // Earlier input must go out first, so `_pending` is topped up before anything else. With 3 MiB
    // of 4 held, a 2 MiB write gives 1 MiB to complete the batch and the other 1 MiB starts the
    // next.
    const std::size_t take = std::min(bytes, capacity - _pending.size());
    _pending.insert(_pending.end(), at, at + take);
    at += take;
    bytes -= take;
    if (_pending.size() == capacity) {
      compress(_pending.data(), _pending.size());
      _pending.clear();
    }
  }
}

void GzipWriter::finish() {
  if (!_pending.empty() || _members == 0) compress(_pending.data(), _pending.size());
  if (_members == 0) {  // no data: one empty member, so that the file is gzip data
    const std::vector<unsigned char> member = compressBlock(nullptr, 0, _level);
    if (!_sink(_context, member.data(), member.size())) failWrite(_path, errno);
    // Counted so that a repeated call would not add a second empty member.
    ++_members;
  }
  _pending.clear();
}

// ---- Reader ---------------------------------------------------------------------------

struct GzipReader::State {
  // The source is `memory` when that is set, else `file`. zlib keeps pointers to `z` and `header`
  // between calls, so a State must stay at one address.
  FILE* file = nullptr;
  const unsigned char* memory = nullptr;
  std::size_t memorySize = 0;
  std::string path;
  std::uint64_t start = 0, offset = 0;  // where the data begins; the next byte to take
  std::uint64_t memberStart = 0;        // where the member being inflated begins
  std::vector<unsigned char> input;
  z_stream z{};
  gz_header header{};
  // zlib stores no more than this much of a member's extra field; step() skips the size check for
  // a longer one.
  unsigned char extra[64];
  // `between`: a member has ended and the next is not begun; `ended`: no member follows.
  bool open = false, between = false, ended = false;

  ~State() {
    if (open) inflateEnd(&z);
  }

  // More input into z; false at the end of the data.
  bool refill() {
    // Called only when z has no input left, since it replaces next_in and avail_in.
    if (memory != nullptr) {
      if (offset >= memorySize) return false;
      z.next_in = const_cast<unsigned char*>(memory + offset);
      // avail_in is a 32-bit count on common platforms, so larger buffers are handed over in
      // pieces of at most 1 GiB.
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(memorySize - offset, 1u << 30));
      offset += z.avail_in;
      return true;
    }
    input.resize(kInputChunk);
    ssize_t got;
    // pread takes its position from `offset` and leaves the descriptor's own position alone. A
    // call interrupted by a signal is repeated.
    do got = pread(fileno(file), input.data(), input.size(), static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    if (got < 0) failRead(path, errno);
    if (got == 0) return false;
    offset += static_cast<std::uint64_t>(got);
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    return true;
  }

  // The position of the next byte zlib has not used, as `offset` runs ahead by what is still
  // buffered: 1048576 taken in with 48576 unused gives 1000000.
  std::uint64_t consumed() const { return offset - z.avail_in; }

  // Needed after every init or reset, because zlib then forgets where to store the header.
  // Clearing `header` also drops the previous member's extra length, so that its size field is not
  // checked against this member.
  void watchHeader() {
    header = gz_header{};
    header.extra = extra;
    header.extra_max = sizeof extra;
    if (inflateGetHeader(&z, &header) != Z_OK) failDamaged(path, "header");
    memberStart = consumed();
  }

  // Inflation from the member at byte `from` on.
  void reset(std::uint64_t from) {
    if (open) inflateEnd(&z);
    // Also discards input left from the old position, which would otherwise be inflated as if it
    // stood at `from`.
    z = z_stream{};
    if (inflateInit2(&z, 31) != Z_OK) throw std::bad_alloc();
    open = true;
    between = ended = false;
    // Must precede watchHeader(), which derives memberStart from it.
    offset = from;
    watchHeader();
  }

  // Begins the member that follows one that ended; false when none follows (anything
  // but a gzip magic byte after a member ends the data).
  bool nextMember() {
    if (ended) return false;
    if (!between) return true;
    // Input is refilled just to look at one byte, and that byte stays unconsumed for the next
    // member's header. Zero padding after the last member therefore counts as the end of the data,
    // not as damage.
    if ((z.avail_in == 0 && !refill()) || z.next_in[0] != 0x1f) {
      ended = true;
      return false;
    }
    // Keeps next_in and avail_in, so input already buffered beyond the finished member is used for
    // this one.
    if (inflateReset(&z) != Z_OK) failDamaged(path, "reset");
    between = false;
    watchHeader();
    return true;
  }

  // Inflates into up to `room` bytes at `to`; returns the bytes given. A member's end
  // is checked against its size field where it has one (zlib checks its CRC and ISIZE).
  std::size_t step(unsigned char* to, std::size_t room) {
    z.next_out = to;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
    // step() runs only inside a member, so running out of input here means the data was cut off.
    if (z.avail_in == 0 && !refill()) failShort(path);
    const uInt before = z.avail_out;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      std::uint64_t size = 0;
      // The check needs a fully parsed header whose extra field fitted in `extra`. At this point
      // consumed() stands just past the trailer, so the difference is the member's whole
      // compressed size.
      if (header.done == 1 && header.extra_len <= sizeof extra &&
          sizeField(extra, header.extra_len, &size) && size != consumed() - memberStart)
        failMemberEnd(path);
      // The next member is left to nextMember(). A step may thus return 0 bytes without the data
      // being at its end.
      between = true;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      failDamaged(path, z.msg != nullptr ? z.msg : "inflate");
    }
    return before - z.avail_out;
  }
};

GzipReader::GzipReader(FILE* file, std::string path, std::uint64_t start)
    : _state(std::make_unique<State>()) {
  _state->file = file;
  _state->path = std::move(path);
  _state->start = start;
  // Reads nothing yet: bad or missing data shows at the first read. The fields above must be set
  // first, as reset() and the calls after it use them.
  _state->reset(start);
}

GzipReader::GzipReader(const void* data, std::size_t size, std::string path)
    : _state(std::make_unique<State>()) {
  _state->memory = static_cast<const unsigned char*>(data);
  _state->memorySize = size;
  _state->path = std::move(path);
  _state->reset(0);
}

// Defined here, where State is a complete type, as its unique_ptr requires.
GzipReader::~GzipReader() = default;

void GzipReader::rewind() {
  _state->reset(_state->start);
  _position = 0;
}

std::size_t GzipReader::readSome(void* out, std::size_t bytes) {
  State& s = *_state;
  unsigned char scratch[1 << 15];
  std::size_t done = 0;
  // Members are joined without a seam. The loop may stop once `bytes` are given but before the
  // member's trailer is reached, which is why finishMember() exists.
  while (done < bytes && s.nextMember()) {
    if (out != nullptr)
      done += s.step(static_cast<unsigned char*>(out) + done, bytes - done);
    else
      done += s.step(scratch, std::min(sizeof scratch, bytes - done));
  }
  _position += done;
  return done;
}

void GzipReader::read(void* out, std::size_t bytes) {
  const std::size_t got = readSome(out, bytes);
  if (got != bytes) failMissing(_state->path, bytes - got, bytes);
}

void GzipReader::skip(std::uint64_t bytes) {
  while (bytes > 0) {
    // Deflate data cannot be entered midway, so skipping inflates everything passed over. Parts of
    // at most 1 GiB keep the count within size_t where that is 32 bits.
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30));
    read(nullptr, part);
    bytes -= part;
  }
}

void GzipReader::finishMember() {
  State& s = *_state;
  unsigned char scratch[1 << 15];
  while (!s.between && !s.ended) s.step(scratch, sizeof scratch);
}

// ---- Index ----------------------------------------------------------------------------

bool GzipIndex::build(FILE* file, const std::string& path, std::uint64_t start) {
  _members.clear();
  struct stat status;
  // The walk needs a known end, which only a regular file gives; a pipe, for one, goes to the
  // streaming reader.
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t at = start, total = 0;
  // The members must fill the file exactly up to its end. Trailing bytes of another kind make the
  // whole index fail, and callers then use GzipReader.
  while (at < end) {
    if (end - at < kMemberHeaderBytes + kMemberTrailerBytes) return false;
    unsigned char h[kMemberHeaderBytes];
    readAt(file, path, at, h, sizeof h);
    const unsigned char fixed[4] = {0x1f, 0x8b, 8, 4};
    if (std::memcmp(h, fixed, 4) != 0 || getLE(h + 10, 2) != 8 || h[12] != 'V' || h[13] != 'k' ||
        getLE(h + 14, 2) != 4)
      return false;
    const std::uint64_t size = getLE(h + 16, 4);
    // The lower bound keeps the walk moving forward. Comparing with `end - at` avoids a sum and
    // keeps the trailer read below inside the file.
    if (size < kMemberHeaderBytes + kMemberTrailerBytes || size > end - at) return false;
    unsigned char t[4];
    // The last four bytes of a member are its uncompressed length.
    readAt(file, path, at + size - 4, t, 4);
    const std::uint64_t bytes = getLE(t, 4);
    // Deflate gives at most 1032 bytes a byte: a member claiming more is no index.
    if (bytes > kGzipBlockBytes || bytes > 1032 * size) return false;
    // Members of 2000 and 500 bytes that hold 1048576 and 300000 bytes give a second entry of
    // offset 2000 (for `start` 0), size 500, start 1048576, bytes 300000.
    _members.push_back(Member{at, size, total, bytes});
    total += bytes;
    at += size;
  }
  return !_members.empty();
}

std::uint64_t GzipIndex::total() const {
  return _members.empty() ? 0 : _members.back().start + _members.back().bytes;
}

void GzipIndex::memberBounds(std::uint64_t at, std::uint64_t* start, std::uint64_t* end) const {
  // Finds the first member that starts after `at` and steps back one. With starts 0 and 1048576,
  // `at` 1048575 gives the first member and 1048576 the second; an `at` past the end gives the
  // last. The index must not be empty.
  auto m = std::upper_bound(_members.begin(), _members.end(), at,
                            [](std::uint64_t a, const Member& b) { return a < b.start; });
  if (m != _members.begin()) --m;
  *start = m->start;
  *end = m->start + m->bytes;
}

void GzipIndex::read(FILE* file, const std::string& path, std::uint64_t skip, void* out,
                     std::size_t bytes, int threads) const {
  const std::uint64_t end = skip + bytes, all = total();
  // The larger of `all` and `skip` keeps the missing count within what was asked. For skip 50 and
  // bytes 100, data of 80 bytes lacks 150 - 80 = 70, and data of 30 bytes lacks 150 - 50 = 100.
  if (all < end) failMissing(path, end - std::max(all, skip), bytes);
  std::vector<const Member*> used;
  for (const Member& m : _members)
    if (m.start + m.bytes > skip && m.start < end) used.push_back(&m);
  const int count = static_cast<int>(used.size());
  std::atomic<int> next{0};
  ThreadTeam::run(
      teamSize(threads, bytes, std::max(count, 1), kCompressionGrain), [&](ThreadTeam& team, int) {
        // Each thread has its own buffers and reuses them from member to member.
        std::vector<unsigned char> in, whole;
        team.share(next, count, [&](int i) {
          const Member& m = *used[static_cast<std::size_t>(i)];
          in.resize(static_cast<std::size_t>(m.size));
          readAt(file, path, m.offset, in.data(), in.size());
          unsigned char* target = static_cast<unsigned char*>(out);
          // A member wholly inside the range is inflated straight into its place in `out`. Members
          // cover separate stretches of the output, so the threads need no lock.
          if (m.start >= skip && m.start + m.bytes <= end) {
            inflateMember(in, target + (m.start - skip), static_cast<std::size_t>(m.bytes), path);
            return;
          }
          // A member cut by an edge of the range is still inflated whole, since its check values
          // cover all of it, and then the wanted part is copied.
          whole.resize(static_cast<std::size_t>(m.bytes));
          inflateMember(in, whole.data(), whole.size(), path);
          const std::uint64_t from = std::max(m.start, skip), to = std::min(m.start + m.bytes, end);
          // For skip 500000 and bytes 1000000 over members starting at 0 and 1048576, the first
          // copies 548576 bytes to the front of `out` and the second 451424 bytes right after
          // them.
          std::memcpy(target + (from - skip), whole.data() + (from - m.start),
                      static_cast<std::size_t>(to - from));
        });
      });
}

void gunzipRange(FILE* file, const std::string& path, std::uint64_t start, std::uint64_t skip,
                 void* out, std::size_t bytes, int threads) {
  GzipIndex index;
  if (index.build(file, path, start)) return index.read(file, path, skip, out, bytes, threads);
  GzipReader reader(file, path, start);
  reader.skip(skip);
  reader.read(out, bytes);
  reader.finishMember();
}

std::vector<unsigned char> gunzipRegion(FILE* file, const std::string& path, std::uint64_t start,
                                        std::uint64_t skip, std::size_t bytes, int threads) {
  GzipIndex index;
  std::vector<unsigned char> out;
  if (index.build(file, path, start)) {
    // Checked before the resize, so that a request beyond the data allocates nothing.
    if (index.total() < skip + bytes)
      failMissing(path, skip + bytes - std::max(index.total(), skip), bytes);
    out.resize(bytes);
    index.read(file, path, skip, out.data(), bytes, threads);
    return out;
  }
  GzipReader reader(file, path, start);
  reader.skip(skip);
  // readSome reports a short end by its count instead of throwing, so the shortfall can be worked
  // out here from what `out` holds.
  if (!fillGrowing(out, bytes,
                   [&](unsigned char* to, std::size_t room) { return reader.readSome(to, room); }))
    failMissing(path, bytes - out.size(), bytes);
  reader.finishMember();
  return out;
}

namespace {
// Sink for gzipBuffer; it does not return false, and a failed allocation leaves as an exception.
bool appendToVector(void* context, const void* bytes, std::size_t size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  out->insert(out->end(), at, at + size);
  return true;
}
}  // namespace

std::vector<unsigned char> gzipBuffer(const void* data, std::size_t bytes, int level, int threads) {
  std::vector<unsigned char> out;
  GzipWriter writer(&appendToVector, &out, "", level, threads);
  writer.write(data, bytes);
  // Without this the input still pending would be missing from `out`.
  writer.finish();
  return out;
}

void gunzipBuffer(const void* data, std::size_t size, void* out, std::size_t bytes,
                  const std::string& path) {
  GzipReader reader(data, size, path);
  reader.read(out, bytes);
  // Checks the trailer of the member in which the last wanted byte lies; later members are not
  // looked at.
  reader.finishMember();
}

}  // namespace internal
}  // namespace velk
