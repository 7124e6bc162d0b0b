#include "internal/formats/zlibData.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "internal/core/buffers.h"
#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/core/threadTeam.h"

namespace velk {
namespace internal {

namespace {

// Deflate never expands its input less than this: 1032 output bytes per input byte at
// most (258-byte matches in codes of at least 2 bits).
constexpr std::uint64_t kMaxRatio = 1032;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr int kLevel = 1;  // the fastest level: labels and CT noise gain little from more

[[noreturn]] void failStream(const std::string& path, const char* message) {
  fail(FileErrorKind::BadHeader, path, "File %s: damaged zlib data (%s)", path.c_str(),
       message ? message : "inflate failed");
}

struct Block {
  std::vector<unsigned char> bytes;
  uLong adler;  // of the block's input
};

// Raw deflate of one block; `last` ends the stream, else a sync flush byte-aligns it.
Block deflateBlock(const unsigned char* data, std::size_t size, bool last) {
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  Block block;
  block.bytes.resize(deflateBound(&stream, size) + 16);
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = block.bytes.data();
  stream.avail_out = static_cast<uInt>(block.bytes.size());
  int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  block.bytes.resize(block.bytes.size() - stream.avail_out);
  deflateEnd(&stream);
  if (status != (last ? Z_STREAM_END : Z_OK)) throw std::bad_alloc();
  block.adler = adler32(1, data, static_cast<uInt>(size));
  return block;
}

}  // namespace

void requireDecodable(const std::string& path, std::uint64_t compressed, std::uint64_t decoded) {
  if (decoded / kMaxRatio > compressed)
    fail(FileErrorKind::Truncated, path,
         "File %s is truncated: %llu compressed bytes cannot hold %llu bytes", path.c_str(),
         static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(decoded));
}

namespace {

// A zlib stream, or gzip members one after another, read from a file region.
class RegionInflater {
 public:
  RegionInflater(const std::string& path, std::uint64_t offset, std::uint64_t bytes)
      : _path(path), _file(openForReading(path.c_str())), _left(bytes) {
    if (fseeko(_file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) failRead(path, errno);
    _input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kBlockBytes)));
    if (inflateInit2(&_stream, 15 + 32) != Z_OK) throw std::bad_alloc();
  }
  RegionInflater(const RegionInflater&) = delete;
  RegionInflater& operator=(const RegionInflater&) = delete;
  ~RegionInflater() { inflateEnd(&_stream); }

  // Up to `room` decoded bytes into `to` (dropped when null); fewer only where the data
  // end, at a stream's end or, cut short, before it (ended() tells which).
  std::size_t produce(unsigned char* to, std::size_t room) {
    unsigned char scratch[16384];
    std::size_t given = 0;
    while (given < room) {
      if (_stream.avail_in == 0 && !refill()) break;
      if (_ended) {  // a further gzip member
        if (inflateReset(&_stream) != Z_OK) failStream(_path, _stream.msg);
        _ended = false;
      }
      const std::size_t want = std::min<std::size_t>(room - given, to ? 1u << 30 : sizeof scratch);
      _stream.next_out = to ? to + given : scratch;
      _stream.avail_out = static_cast<uInt>(want);
      const int status = inflate(&_stream, Z_NO_FLUSH);
      given += want - _stream.avail_out;
      if (status == Z_STREAM_END)
        _ended = true;
      else if (status == Z_MEM_ERROR)
        throw std::bad_alloc();
      else if (status != Z_OK && !(status == Z_BUF_ERROR && _stream.avail_in == 0))
        failStream(_path, _stream.msg);
    }
    return given;
  }
  // Decodes (and drops) the rest of the stream being read, for its check value.
  void finish() {
    unsigned char scratch[16384];
    while (!_ended)
      if (produce(scratch, sizeof scratch) == 0 && !_ended) break;
  }
  // Whether the last stream read reached its end (and its check value held).
  bool ended() const { return _ended; }

 private:
  bool refill() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(_left, _input.size()));
    const std::size_t got = want == 0 ? 0 : std::fread(_input.data(), 1, want, _file.get());
    if (got == 0) {
      if (std::ferror(_file.get())) failRead(_path, errno);
      return false;
    }
    _left -= got;
    _stream.next_in = _input.data();
    _stream.avail_in = static_cast<uInt>(got);
    return true;
  }

  const std::string& _path;
  FileGuard _file;
  std::uint64_t _left;
  std::vector<unsigned char> _input;
  z_stream _stream{};
  bool _ended = false;
};

}  // namespace

std::vector<unsigned char> decodeRegion(const std::string& path, std::uint64_t offset,
                                        std::uint64_t bytes, std::uint64_t skip,
                                        std::uint64_t wanted) {
  requireDecodable(path, bytes, skip > UINT64_MAX - wanted ? UINT64_MAX : skip + wanted);
  RegionInflater inflater(path, offset, bytes);
  std::uint64_t skipped = 0;
  while (skipped < skip) {
    const std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(skip - skipped, 1u << 30));
    const std::size_t got = inflater.produce(nullptr, part);
    skipped += got;
    if (got < part) break;
  }
  // Grown by what the stream gives, so that a claim it does not hold costs little.
  std::vector<unsigned char> out;
  const bool whole = skipped == skip && fillGrowing(out, static_cast<std::size_t>(wanted),
                                                    [&](unsigned char* to, std::size_t room) {
                                                      return inflater.produce(to, room);
                                                    });
  if (!whole)
    fail(FileErrorKind::Truncated, path,
         "File %s is truncated: its compressed data hold %llu of %llu voxel bytes", path.c_str(),
         static_cast<unsigned long long>(out.size()), static_cast<unsigned long long>(wanted));
  // The rest of the stream, for its check value (bytes beyond the voxels are dropped).
  inflater.finish();
  if (!inflater.ended())
    fail(FileErrorKind::Truncated, path, "File %s is truncated: its compressed data end too soon",
         path.c_str());
  return out;
}

std::vector<unsigned char> encodeZlib(const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const int count =
      static_cast<int>(std::max<std::size_t>(1, (size + kBlockBytes - 1) / kBlockBytes));
  std::vector<Block> blocks(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  ThreadTeam::run(teamSize(0, size, count, kCompressionGrain), [&](ThreadTeam& team, int) {
    team.share(next, count, [&](int i) {
      const std::size_t start = static_cast<std::size_t>(i) * kBlockBytes;
      blocks[i] = deflateBlock(bytes + start, std::min(kBlockBytes, size - start), i == count - 1);
    });
  });

  std::size_t total = 6;
  for (const Block& block : blocks) total += block.bytes.size();
  std::vector<unsigned char> out;
  out.reserve(total);
  out.push_back(0x78);  // deflate, 32 KiB window
  out.push_back(0x01);  // fastest level, no dictionary
  uLong check = adler32(0, nullptr, 0);
  for (int i = 0; i < count; ++i) {
    const std::size_t start = static_cast<std::size_t>(i) * kBlockBytes;
    const z_off_t length = static_cast<z_off_t>(std::min(kBlockBytes, size - start));
    check = adler32_combine(check, blocks[i].adler, length);
    out.insert(out.end(), blocks[i].bytes.begin(), blocks[i].bytes.end());
    std::vector<unsigned char>().swap(blocks[i].bytes);
  }
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(check >> shift));  // big-endian
  return out;
}

}  // namespace internal
}  // namespace velk
