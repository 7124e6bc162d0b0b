/// \file
/// Indexed triangle meshes: the surfaces that velk extracts from volumes, their checks,
/// and their conversion to and from the morva mesh type.
#ifndef VELK_MESH_H
#define VELK_MESH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <morva/MorvaTimeSurface.h>

#include <velk/export.h>

namespace velk {

/// The allocator of the mesh lists: std::allocator, except that resize(n) and the
/// constructor of n elements leave the new elements unset instead of zeroing them, so that
/// a list sized before it is filled (possibly on several threads) is written only once.
/// Pass a value, resize(n, value), where zeros are wanted.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  /// The same allocator for elements of type U.
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;  ///< the allocator of U
  };
  UninitializedAllocator() = default;
  /// A copy for another element type (the allocator holds nothing).
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  /// Default-initialises *p: a number or an array of numbers is left unset.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  /// Constructs *p from `args`, as std::allocator does.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A list of a mesh: a std::vector with the allocator above.
template <class T>
using MeshList = std::vector<T, UninitializedAllocator<T>>;

/// A triangle mesh with shared vertices. The lists are plain vectors that callers may fill
/// and walk directly; nothing keeps them consistent with each other.
struct TriangleMesh {
  /// Positions x, y, z in physical units (voxel index × voxel size for surfaces of volumes).
  MeshList<std::array<float, 3>> vertices;
  /// Three indices into `vertices` a triangle, counter-clockwise seen from outside: the
  /// normal (b - a) × (c - a) points out of the enclosed region.
  MeshList<std::array<std::uint32_t, 3>> triangles;
  /// Empty, or one unit normal a vertex, pointing outwards.
  MeshList<std::array<float, 3>> normals;
  /// Empty, or one pair of labels a triangle: the label of the region the triangle bounds
  /// and the label on its other side (0 for background). Written to and read from PLY.
  MeshList<std::array<std::uint32_t, 2>> faceLabels;

  std::size_t vertexCount() const { return vertices.size(); }     ///< vertices.size()
  std::size_t triangleCount() const { return triangles.size(); }  ///< triangles.size()
};

/// What meshDefects finds. A closed, consistently wound surface has all five counts 0;
/// an open one (cut by a volume's faces) has boundary edges only along the cut.
struct MeshDefects {
  std::size_t boundaryEdges = 0;        ///< edges of exactly one triangle (the rims of holes)
  std::size_t nonManifoldEdges = 0;     ///< edges of three or more triangles
  std::size_t misorientedEdges = 0;     ///< edges of two triangles that run them the same way
  std::size_t degenerateTriangles = 0;  ///< a repeated index, or zero area (collinear corners)
  std::size_t coincidentVertices = 0;   ///< vertices at the position of another, each but one
  std::size_t badIndices = 0;           ///< triangles with an index beyond the vertex list
};

/// Counts the defects of `mesh` (edges are unordered vertex pairs; areas are computed in
/// double precision from the float positions; -0 and +0 are one position). Triangles with
/// a bad index are counted and left out of the other counts. Time O(n log n), memory about
/// 16 bytes an edge. Throws std::bad_alloc when memory runs out.
VELK_API MeshDefects meshDefects(const TriangleMesh& mesh);

///@{
/// The enclosed volume (divergence theorem over the triangles, in physical units cubed;
/// positive for outward winding) and the surface area of `mesh`, in double precision.
VELK_API double meshVolume(const TriangleMesh& mesh);
VELK_API double meshArea(const TriangleMesh& mesh);
///@}

/// `mesh` as a morva mesh with time step 0 only: vertices, normals and triangles copied
/// (face labels are not carried). Returned from new: the caller owns it and releases it
/// with delete. Throws std::bad_alloc when memory runs out; nothing leaks then.
VELK_API MorvaTimeSurface<3, Void>* toMorvaSurface(const TriangleMesh& mesh);
/// Time step 0 of a morva mesh (empty when it has none) as a TriangleMesh: vertices,
/// triangles, and normals when there is one a vertex. Throws std::bad_alloc.
VELK_API TriangleMesh fromMorvaSurface(const MorvaTimeSurface<3, Void>& surface);

}  // namespace velk

#endif  // VELK_MESH_H
