/// \file
/// Isosurfaces of volumes as closed, manifold triangle meshes, in memory on every core or
/// streamed from a volume file slice by slice.
///
/// The surface separates the inside voxels, value >= level, from the outside ones,
/// value < level (a NaN voxel is outside). It is made cube by cube, a cube being 2×2×2
/// neighbouring voxel centres, by one fixed rule, from which the program makes its table
/// of the 256 cases:
///   - a vertex lies on each grid edge with one inside end, at the linear interpolation
///     of the level between the two voxel values, with the interpolation parameter held
///     in [1/1024, 1 - 1/1024] and the float position then strictly between the edge's
///     ends: vertices never sit on voxel centres, and no two share a position;
///   - on a cube face whose inside corners are diagonal, the two inside corners are cut
///     off apart (inside voxels meeting only along an edge or a corner are not joined;
///     the inside is 6-connected, the outside 18-connected);
///   - within each cube, each closed loop that these segments make on the cube's faces is
///     filled with triangles, never with an edge between two vertices of one face.
/// The two cubes on either side of a face make the same segments there, so the result has,
/// for every input: no hole (every edge not on the volume's outer faces is in exactly two
/// triangles, which run it in opposite directions), no edge in more than two triangles,
/// no degenerate or zero-area triangle and no two vertices at one position, also when the
/// level equals voxel values. Triangles are counter-clockwise seen from outside, so their
/// normals point from the inside towards lower values.
#ifndef VELK_ISOSURFACE_H
#define VELK_ISOSURFACE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <velk/ImageC.h>
#include <velk/export.h>
#include <velk/mesh.h>
#include <velk/progress.h>
#include <velk/volumeReader.h>

namespace velk {

/// How isosurface and isosurfaceFile make the mesh; each default leaves its feature out.
struct IsosurfaceOptions {
  /// Per-vertex unit normals from the volume's gradient (central differences, one-sided at
  /// the volume's faces, in physical units), interpolated along the edge and pointing
  /// outwards; where the gradient vanishes, the direction of the edge from its inside end.
  bool normals = false;
  /// Treat the volume as surrounded by outside voxels, so that surfaces cut by its faces
  /// are closed too: the caps lie on the outer faces of the boundary voxels, half a voxel
  /// beyond their centres (a volume all inside gives a box of dim × voxel size).
  bool closed = false;
  /// isosurfaceFile only (progress.h): told of each plane of voxel centres done, of the
  /// volume's dimZ planes (dimZ + 2 with `closed`); Cancelled("Isosurface cancelled")
  /// when it returns false, the output left as it was.
  Progress progress;
  /// isosurfaceFile only: passes of smoothMesh's Taubin filter (meshFilters.h) over the
  /// mesh as it is made, slab by slab (0: no smoothing).
  int smoothIterations = 0;
  /// isosurfaceFile only: the passband of that smoothing, in (0, 2).
  double smoothPassband = 0.1;
  /// isosurfaceFile only: the fraction of each slab's triangles that decimateMesh keeps,
  /// after the smoothing, in (0, 1] (1: no decimation).
  double decimateRatio = 1;
  /// isosurfaceFile only, with smoothing or decimation: the vertices a slab gathers before
  /// it is filtered, at least 1. Larger slabs hold more memory and have fewer borders.
  std::size_t slabVertices = std::size_t{1} << 20;
};

/// The isosurface of `volume` at `level`: vertices at (x, y, z) · voxel size (voxel index
/// times size, in physical units), triangles and, on request, normals; the caller owns the
/// mesh. The vertex and triangle order is fixed: vertices by grid point in slice, row and
/// column order (within a slice, each row's x- then y-edge vertices, then the slice's
/// edges towards the next slice), triangles by cube in the same order; it is the same for
/// every thread count. Resident size: 12 bytes a vertex (24 with normals) and 12 a
/// triangle, allocated once after a counting pass.
///
/// Runs on up to `threads` threads (the calling thread and threads started for the call,
/// all ended when it returns), as velk's thread rule decides them (see labelComponents in
/// labeling.h). Memory beyond the mesh: one bit per voxel (each row rounded up to 64
/// bits; a 32nd of a float volume), 16 bytes per row of the volume, and per thread 20
/// bytes per row of a slice and, with normals, 80 bytes per voxel of a row.
///
/// Throws std::invalid_argument for a NaN level ("Level is NaN"), an image without a
/// buffer but with voxels, a voxel size that is not positive and finite ("voxelSize must
/// be positive and finite") or so small
/// beside the volume's extent that float positions cannot lie strictly inside edges;
/// std::length_error when the mesh would have 2^32 vertices or more; std::bad_alloc when
/// memory runs out (on any thread; nothing is left allocated). An empty volume (whatever its voxel
/// sizes), or one without an inside or an outside voxel, gives an empty mesh (with `closed`, a
/// volume all inside gives its box).
template <class T>
VELK_API TriangleMesh isosurface(const ImageC<T>& volume, double level,
                                 const IsosurfaceOptions& options = {}, int threads = 0);

/// What isosurfaceFile wrote.
struct IsosurfaceFileResult {
  ///@{
  /// The vertices and triangles of the mesh written.
  std::uint64_t vertices = 0, triangles = 0;
  ///@}
};

/// The isosurface of the volume that `input` reads (any voxel type, its voxel sizes),
/// written as binary little-endian PLY to `output` as the volume is read: the same mesh,
/// vertex for vertex and triangle for triangle, as isosurface() of the whole volume with
/// the same options. Slices are read one at a time and at most four are held (two without
/// normals); triangles go to a temporary file beside `output` and are appended at the end,
/// when the header's counts are rewritten. One thread. `output` is replaced only when all
/// of it was written.
///
/// With options.smoothIterations or options.decimateRatio, the mesh is filtered in slabs as
/// it is made: each slab, the cubes between some planes of voxel centres (gathered until
/// it has options.slabVertices vertices, or the volume ends), is smoothed and then
/// decimated (smoothMesh, decimateMesh, on velk's default threads) with the vertices of its
/// first and last plane locked, which the slab before or after shares, and then written.
/// Exact as for the whole mesh: the slabs join again vertex for vertex, so a closed mesh
/// stays closed and manifold with its topology, and no triangle turns by 90° or more;
/// each decimated slab keeps at least decimateRatio of its triangles. Not the same as
/// filtering the whole mesh: the vertices of the planes between slabs stay where the
/// isosurface put them, and the vertices near them are smoothed and decimated less; with
/// normals, the vertices between slabs keep their gradient normals and the others get
/// smoothMesh's. Memory beyond the slices: one slab's mesh and the filters' working arrays
/// (smoothMesh's and decimateMesh's, see meshFilters.h).
///
/// Throws FileError (the reader's errors, CannotCreate, WriteError, OutOfMemory) and
/// std::invalid_argument, std::length_error as isosurface() (and for smoothIterations < 0,
/// a smoothPassband outside (0, 2), a decimateRatio outside (0, 1] or slabVertices 0),
/// Cancelled when options.progress stops it.
VELK_API IsosurfaceFileResult isosurfaceFile(SliceReader& input, double level,
                                             const std::string& output,
                                             const IsosurfaceOptions& options = {});
/// The same for the volume file `input`, opened with openVolume (volumeReader.h).
VELK_API IsosurfaceFileResult isosurfaceFile(const std::string& input, double level,
                                             const std::string& output,
                                             const IsosurfaceOptions& options = {});

}  // namespace velk

#endif  // VELK_ISOSURFACE_H
