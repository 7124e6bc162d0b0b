// The binary little-endian PLY layout of velk's meshes, shared by the whole-mesh writer
// and the writers that stream a mesh as it is made.
#ifndef VELK_INTERNAL_PLYFILE_H
#define VELK_INTERNAL_PLYFILE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velk {
namespace internal {

// The header of a PLY file of `vertices` vertices (float x, y, z, then float nx, ny, nz
// with `normals`) and `faces` triangles (list uchar uint vertex_indices, then uint label,
// uint other_label with `labels`). With `length` above its natural length the header is
// padded to exactly `length` bytes with a comment line, so that a header written first with
// upper bounds can be rewritten in place with the true counts; the padding then takes at
// least 9 bytes (std::logic_error otherwise).
std::string plyHeader(std::uint64_t vertices, std::uint64_t faces, bool normals, bool labels,
                      std::size_t length = 0);

// Appends `count` vertex records (normals may be null when the file has none) or face
// records (labels null when the file has none) to `file`, little-endian whatever the host.
// WriteError naming `path` when a write fails.
void writePlyVertices(FILE* file, const std::string& path, const std::array<float, 3>* positions,
                      const std::array<float, 3>* normals, std::size_t count);
void writePlyFaces(FILE* file, const std::string& path,
                   const std::array<std::uint32_t, 3>* triangles,
                   const std::array<std::uint32_t, 2>* labels, std::size_t count);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_PLYFILE_H
