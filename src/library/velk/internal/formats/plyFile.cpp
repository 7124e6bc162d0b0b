/*
 * Builds the text header of a binary little-endian PLY mesh and streams its vertex and face
 * records after it. Both record writers hand a lambda to one chunking loop, which encodes records
 * into a stack buffer and passes them to fwrite in large pieces. The functions share no state: the
 * caller owns the FILE, writes the header itself, and must pass normals or labels exactly when the
 * header declared them, since the records carry no tags of their own.
 */
#include "internal/formats/plyFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/core/files.h"

namespace velk {
namespace internal {
namespace {

constexpr bool kBigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
constexpr std::size_t kChunk = 1 << 16;

// Appends the four bytes of `value`, least significant first.
template <class T>
unsigned char* put(unsigned char* out, T value) {
  static_assert(sizeof(T) == 4, "PLY records hold 4-byte values");
  std::memcpy(out, &value, 4);
  if constexpr (kBigEndianHost) {
    std::swap(out[0], out[3]);
    std::swap(out[1], out[2]);
  }
  return out + 4;
}

// Encodes records `record(i, out)` of at most `size` bytes each into chunks and writes them.
template <class Record>
void writeRecords(FILE* file, const std::string& path, std::size_t count, std::size_t size,
                  const Record& record) {
  // A flush happens once fewer than `size` bytes are free, so the next record always fits. With
  // 24-byte records the limit is 65512, first passed after 2730 records (65520 bytes). The last
  // record flushes the rest, and a count of 0 writes nothing.
  unsigned char buffer[kChunk];
  unsigned char* out = buffer;
  for (std::size_t i = 0; i < count; ++i) {
    out = record(i, out);
    if (std::size_t(out - buffer) > kChunk - size || i + 1 == count) {
      const std::size_t bytes = std::size_t(out - buffer);
      if (std::fwrite(buffer, 1, bytes, file) != bytes) failWrite(path, errno);
      out = buffer;
    }
  }
}

}  // namespace

std::string plyHeader(std::uint64_t vertices, std::uint64_t faces, bool normals, bool labels,
                      std::size_t length) {
  std::string header = "ply\nformat binary_little_endian 1.0\n";
  std::string body = "element vertex " + std::to_string(vertices) +
                     "\nproperty float x\nproperty float y\nproperty float z\n";
  if (normals) body += "property float nx\nproperty float ny\nproperty float nz\n";
  body += "element face " + std::to_string(faces) + "\nproperty list uchar uint vertex_indices\n";
  if (labels) body += "property uint label\nproperty uint other_label\n";
  body += "end_header\n";
  const std::size_t natural = header.size() + body.size();
  // A `length` at or below the natural size adds no padding, so a caller reserving space must
  // compare the returned size itself.
  if (length > natural) {
    // "comment " and the newline take 9 bytes: the caller reserves at least those.
    const std::size_t pad = length - natural;
    if (pad < 9) throw std::logic_error("PLY header padding below 9 bytes");
    header += "comment " + std::string(pad - 9, ' ') + "\n";
  }
  return header + body;
}

void writePlyVertices(FILE* file, const std::string& path, const std::array<float, 3>* positions,
                      const std::array<float, 3>* normals, std::size_t count) {
  writeRecords(file, path, count, 24, [&](std::size_t i, unsigned char* out) {
    for (int k = 0; k < 3; ++k) out = put(out, positions[i][k]);
    if (normals != nullptr)
      for (int k = 0; k < 3; ++k) out = put(out, normals[i][k]);
    return out;
  });
}

void writePlyFaces(FILE* file, const std::string& path,
                   const std::array<std::uint32_t, 3>* triangles,
                   const std::array<std::uint32_t, 2>* labels, std::size_t count) {
  // 21 is the largest face record: 1 count byte, 12 of indices and 8 of labels. Without labels a
  // record takes 13.
  writeRecords(file, path, count, 21, [&](std::size_t i, unsigned char* out) {
    *out++ = 3;
    for (int k = 0; k < 3; ++k) out = put(out, triangles[i][k]);
    if (labels != nullptr)
      for (int k = 0; k < 2; ++k) out = put(out, labels[i][k]);
    return out;
  });
}

}  // namespace internal
}  // namespace velk
