// zlib streams (MetaImage's compressed voxels): decoding a region of a file into
// memory (zlib or gzip wrapped), and encoding a buffer as one zlib stream on every
// core. (gzip data of the other formats: gzip.h.)
//
// Encoding splits the buffer into blocks of 1 MiB that threads compress on their own
// (raw deflate, no shared dictionary), each but the last ended by a sync flush so that
// the blocks join into one deflate stream; the checksum is combined from the blocks'
// checksums. The result is an ordinary single stream that any inflater reads.
#ifndef VELK_INTERNAL_ZLIBDATA_H
#define VELK_INTERNAL_ZLIBDATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velk {
namespace internal {

// Truncated naming `path` when `compressed` bytes of deflate data cannot decode to
// `decoded` bytes (deflate expands at most 1032 times): the check made before a buffer
// for the decoded bytes is allocated.
void requireDecodable(const std::string& path, std::uint64_t compressed, std::uint64_t decoded);

// Decodes the `bytes` bytes at `offset` of `path` (gzip members or a zlib stream),
// drops the first `skip` decoded bytes and returns the next `wanted`. Truncated naming
// the file when the stream holds fewer, or when `bytes` cannot possibly decode to that
// many (requireDecodable); BadHeader for a damaged stream.
std::vector<unsigned char> decodeRegion(const std::string& path, std::uint64_t offset,
                                        std::uint64_t bytes, std::uint64_t skip,
                                        std::uint64_t wanted);

// `size` bytes of `data` as one zlib stream.
std::vector<unsigned char> encodeZlib(const void* data, std::size_t size);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_ZLIBDATA_H
