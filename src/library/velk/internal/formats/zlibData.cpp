#include "internal/formats/zlibData.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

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

std::vector<unsigned char> decodeRegion(const std::string& path, std::uint64_t offset,
                                        std::uint64_t bytes, std::uint64_t skip,
                                        std::uint64_t wanted) {
  requireDecodable(path, bytes, skip > UINT64_MAX - wanted ? UINT64_MAX : skip + wanted);
  FileGuard file(openForReading(path.c_str()));
  if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) failRead(path, errno);
  std::vector<unsigned char> out(static_cast<std::size_t>(wanted));

  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  std::vector<unsigned char> input(std::min<std::uint64_t>(bytes, kBlockBytes));
  unsigned char scratch[16384];
  std::uint64_t left = bytes, produced = 0;
  bool ended = false;
  while (produced < skip + wanted) {
    if (stream.avail_in == 0) {
      if (left == 0) break;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
      std::size_t got = std::fread(input.data(), 1, want, file.get());
      if (got == 0) {
        if (std::ferror(file.get())) failRead(path, errno);
        break;
      }
      left -= got;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    if (ended) {  // a further gzip member
      if (inflateReset(&stream) != Z_OK) failStream(path, stream.msg);
      ended = false;
    }
    const bool skipping = produced < skip;
    const std::uint64_t room = skipping
                                   ? std::min<std::uint64_t>(skip - produced, sizeof scratch)
                                   : std::min<std::uint64_t>(skip + wanted - produced, 1u << 30);
    stream.next_out = skipping ? scratch : out.data() + (produced - skip);
    stream.avail_out = static_cast<uInt>(room);
    int status = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (status == Z_STREAM_END)
      ended = true;
    else if (status == Z_BUF_ERROR && stream.avail_in == 0)
      continue;
    else if (status != Z_OK)
      failStream(path, stream.msg);
    if (ended && stream.avail_in == 0 && left == 0) break;
  }
  // The rest of the stream, for its checksum (bytes beyond the voxels are dropped).
  while (!ended && produced == skip + wanted) {
    if (stream.avail_in == 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
      std::size_t got = want == 0 ? 0 : std::fread(input.data(), 1, want, file.get());
      if (got == 0) break;
      left -= got;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0))
      failStream(path, stream.msg);
  }
  if (produced < skip + wanted)
    fail(FileErrorKind::Truncated, path,
         "File %s is truncated: its compressed data hold %llu of %llu voxel bytes", path.c_str(),
         static_cast<unsigned long long>(produced > skip ? produced - skip : 0),
         static_cast<unsigned long long>(wanted));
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
