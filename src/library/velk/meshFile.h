/// \file
/// Triangle mesh files: PLY, STL and OBJ written, PLY read back. Failures throw
/// velk::FileError; these functions never end the process.
#ifndef VELK_MESHFILE_H
#define VELK_MESHFILE_H

#include <string>

#include <velk/export.h>
#include <velk/mesh.h>

namespace velk {

/// Writes `mesh` to `path` in the format its extension names (case-insensitive):
///   .ply  binary little-endian PLY: element vertex (float x, y, z, and float nx, ny, nz
///         when the mesh has normals), element face (list uchar uint vertex_indices, and
///         uint label, uint other_label when the mesh has face labels);
///   .stl  binary STL: an 80-byte header, the triangle count, and per triangle its unit
///         normal computed from the corners (0 for a degenerate one), the three corners
///         and a zero attribute word;
///   .obj  Wavefront OBJ text: "v x y z" lines, "vn" lines when the mesh has normals,
///         "f a b c" (or "f a//a b//b c//c") lines with 1-based indices; floats with the
///         fewest digits that read back to the same value.
/// The file is written under a temporary name and renamed over `path` once complete, so
/// `path` is never left half-written. A replaced file keeps its mode, and its owner and
/// group where the process may set them; a symbolic link stays, and the file it points
/// to is replaced; hard links are not kept. Throws FileError: WrongType for another
/// extension, InvalidDimensions when the normals or face labels are neither empty nor
/// one a vertex / triangle or an index is beyond the vertex list, CannotCreate,
/// WriteError, OutOfMemory.
VELK_API void saveMesh(const std::string& path, const TriangleMesh& mesh);

/// Reads a binary little-endian PLY file of triangles: x, y, z (and nx, ny, nz, when all
/// three are there) of element vertex, any scalar type; the corner list of element face
/// ("vertex_indices" or "vertex_index"; every face must have three corners), and "label"
/// and "other_label" when both are there. Other properties and fixed-size elements are
/// skipped. Throws FileError naming the field concerned: NotFound, TooShort (no complete
/// header), WrongType (not PLY, another format, a type or list it does not read, a face
/// that is not a triangle), Truncated (fewer bytes than the header's counts need; checked
/// before anything is allocated for them), InvalidDimensions (an index beyond the
/// vertices, a second vertex or face element, a label that is not a whole number in
/// 0..4294967295), CannotSeek (a pipe, a FIFO), ReadError, OutOfMemory.
VELK_API TriangleMesh loadMesh(const std::string& path);

}  // namespace velk

#endif  // VELK_MESHFILE_H
