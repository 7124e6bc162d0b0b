// Reading binary little-endian PLY meshes for loadMesh (meshFile.h).
#ifndef VELK_INTERNAL_PLYREADER_H
#define VELK_INTERNAL_PLYREADER_H

#include <string>

#include <velk/mesh.h>

namespace velk {
namespace internal {

// The mesh in the PLY file at `path`: vertices (x, y, z, optional nx, ny, nz) and
// triangles (vertex_indices, optional label, other_label), as loadMesh documents.
// Throws FileError: NotFound, ReadError, CannotSeek, TooShort, WrongType (not a
// binary little-endian PLY, or properties it cannot read), InvalidDimensions (bad
// counts or indices), Truncated, OutOfMemory.
TriangleMesh readPly(const std::string& path);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_PLYREADER_H
