/// \file
/// Finishing of triangle meshes: non-shrinking smoothing and decimation by edge collapse,
/// both keeping a closed surface closed and every label sheet shared.
///
/// Both filters read the mesh's curves from its edges: an edge of exactly two triangles is
/// an inner edge; any other (the rim of an open surface, one edge of three or more sheets,
/// as where three labels of labelSurfaces meet) is a curve edge. A vertex with curve edges
/// lies on a curve: with exactly two of them it is a point along one curve, otherwise (a
/// curve's end, a corner where curves meet) it is a fixed point. A labelSurfaces mesh holds
/// each sheet between two labels once, so filtering it moves each sheet once and both labels
/// keep the same vertices (extractLabel after the filter gives neighbours identical sheets).
#ifndef VELK_MESHFILTERS_H
#define VELK_MESHFILTERS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <velk/export.h>
#include <velk/mesh.h>

namespace velk {

/// The smoothing filters: both are low-pass filters on the mesh's own frequencies (the
/// eigenvalues k of I - W, W averaging each vertex's neighbours: 0 for a translation, 2 for
/// the finest zigzag) that pass the low ones unchanged, so the surface does not shrink as
/// under plain Laplacian smoothing.
enum class SmoothFilter {
  /// G. Taubin, "A signal processing approach to fair surface design", SIGGRAPH 1995:
  /// passes alternately moving each vertex by lambda = 0.5 and by mu towards the average of
  /// its neighbours, mu < 0 chosen so that 1 / lambda + 1 / mu = passband. Frequencies below
  /// the passband grow a little, those above it are damped.
  taubin,
  /// G. Taubin, T. Zhang, G. Golub, "Optimal surface smoothing as filter design", ECCV 1996:
  /// a Chebyshev polynomial of W of degree `iterations`, the series of the ideal low-pass
  /// with cutoff angle acos(1 - passband) under a Hamming window, scaled to pass a
  /// translation exactly. Its window is about 4 pi / iterations wide, so below some 20
  /// iterations it damps the shape's low frequencies too (a ball of radius 15 voxels
  /// loses 4 % of its volume at 10 iterations, 0.4 % at 20).
  windowedSinc,
};

/// How smoothMesh smooths: the filter, its passes and its passband.
struct SmoothOptions {
  /// Options of `iterations` passes of `filter` with `passband`, no vertex locked.
  SmoothOptions(int iterations = 20, double passband = 0.1,
                SmoothFilter filter = SmoothFilter::taubin)
      : iterations(iterations), passband(passband), filter(filter) {}
  /// Passes over the vertices (each averages every vertex's neighbours once).
  int iterations = 20;
  /// The frequency below which shapes pass, in (0, 2); smaller values smooth more.
  double passband = 0.1;
  /// The filter: Taubin's lambda|mu steps (the default) or the windowed sinc.
  SmoothFilter filter = SmoothFilter::taubin;
  /// Vertices that stay where they are: empty (none), or one entry a vertex of the mesh,
  /// nonzero for a locked vertex. A locked vertex counts as a fixed point: its neighbours
  /// still average it, and a curve through it is smoothed up to it on each side.
  std::vector<std::uint8_t> locked;
};

/// Smooths `mesh` in place with options.filter. Inner vertices average all their
/// neighbours; vertices along a curve average their two curve neighbours, so the curve is
/// smoothed along itself (a rim of a surface cut by a volume's faces stays in its face
/// plane where it does not meet another face); fixed points do not move. Afterwards, each
/// triangle whose normal turned by 90° or more from its normal before (or whose area
/// vanished) has its corners moved back half-way towards where they were, round after
/// round (all the way after 24), until no triangle is turned: no triangle flips.
/// Connectivity is not touched, so a closed, manifold mesh stays closed and manifold;
/// normals, when the mesh has them, are recomputed (area-weighted, pointing outwards for
/// outward winding); face labels are kept.
///
/// Runs on up to `threads` threads as velk's thread rule decides them (see labelComponents
/// in labeling.h); the result is the same, bit for bit, for every thread count. Memory
/// beyond the mesh: about 40 bytes a vertex (64 with windowedSinc) and 4 bytes a
/// triangle corner for the neighbours (12 while they are listed, unless the mesh is closed
/// and every triangle wound as its neighbours). Throws std::invalid_argument for iterations <
/// 0, a passband outside (0, 2) or a triangle index beyond the vertices or options.locked neither
/// empty nor of one entry a vertex, and std::bad_alloc when memory runs out (the mesh is then
/// unchanged). iterations == 0 leaves the mesh as it is.
VELK_API void smoothMesh(TriangleMesh& mesh, const SmoothOptions& options = SmoothOptions(),
                         int threads = 0);

/// When decimateMesh stops: a triangle count, an error in mm, or the first of the two.
struct DecimateOptions {
  /// Options to stop at `targetTriangles` or before `maxError` (mm), no vertex locked.
  DecimateOptions(std::size_t targetTriangles = 0,
                  double maxError = std::numeric_limits<double>::infinity())
      : targetTriangles(targetTriangles), maxError(maxError) {}
  /// Stop at this many triangles or fewer (0: no count target).
  std::size_t targetTriangles = 0;
  /// Stop before a collapse whose error exceeds this, in physical units (mm): the error of
  /// a vertex is the square root of the sum of squared distances from it to the planes of
  /// the input triangles merged into it, so it bounds its distance to each of those planes.
  /// Infinity: no error target.
  double maxError = std::numeric_limits<double>::infinity();
  /// Vertices that stay, where they are and with their index order among the survivors:
  /// empty (none), or one entry a vertex of the mesh, nonzero for a locked vertex. A
  /// locked vertex counts as a fixed point: it is never removed nor moved, and a neighbour
  /// may merge into it, but the edges between locked vertices stay as they are (each with
  /// as many triangles of each pair of face labels). So a closed mesh cut into pieces along the vertices they share, each piece
  /// decimated on its own with those vertices locked, joins again into a closed, manifold
  /// mesh of the topology it had.
  std::vector<std::uint8_t> locked;
};

/// Decimates `mesh` in place by quadric edge collapse (M. Garland, P. Heckbert, "Surface
/// simplification using quadric error metrics", SIGGRAPH 1997), cheapest collapse first,
/// until the triangle count reaches options.targetTriangles or the next collapse would
/// exceed options.maxError (whichever comes first; with neither, nothing is collapsed).
/// Each collapse merges an edge's two ends into one vertex at the point of least quadric
/// error (unweighted planes of the input triangles). Refused are collapses that
///   - break the link condition (the ends have a common neighbour besides the two vertices
///     opposite the edge), or would collapse a tetrahedron: so the Euler characteristic,
///     the component count and manifoldness stay those of the input;
///   - turn a triangle by 90° or more, or make one degenerate;
///   - move a rim vertex, a fixed point (see above) or a vertex of options.locked: rims
///     of open surfaces and locked vertices stay where they are, vertex for vertex, and so do the
///     ends of curves and the points where curves meet;
///   - merge triangles of different face labels (each sheet stays its own);
///   - on a mesh with face labels, change the topology of any one label's surface.
/// With face labels, a vertex along a curve where three or more sheets meet may merge
/// into its neighbour along the curve, which stays where it is: junction curves are
/// simplified as curves, their remaining vertices where they were. Every label's surface
/// (extractLabel) stays closed, with its Euler characteristic and components.
/// The surviving vertices and triangles keep their input order; face labels follow their
/// triangles; normals, when the mesh has them, are recomputed.
///
/// A mesh of 32768 triangles or more is decimated in chunks on up to `threads` threads
/// (velk's thread rule, see labelComponents in labeling.h): runs of about 16384 triangles
/// in the Morton order of a grid over the mesh, each decimated towards its share of the
/// target with the vertices it shares with other chunks locked; then chunks of eight of
/// those, and so on, and last the whole mesh, each cheapest collapse first. The cut
/// depends on the mesh alone, so the result is the same for every thread count; it is
/// not the one a single pass over the whole mesh would give, but within the same
/// bounds. Time O(n log n). Memory beyond the mesh: about 300 bytes a vertex. Throws
/// std::invalid_argument for a triangle index beyond the vertices, a maxError that is
/// NaN or negative or options.locked neither empty nor of one entry a vertex,
/// std::length_error for (2^32 - 1) / 3 triangles or more, and std::bad_alloc when
/// memory runs out (the mesh is then unchanged in each case).
VELK_API void decimateMesh(TriangleMesh& mesh, const DecimateOptions& options, int threads = 0);

/// Sets mesh.normals to one area-weighted unit normal a vertex (zero for a vertex of no
/// triangle of nonzero area). Throws std::invalid_argument for a triangle index beyond the
/// vertices and std::bad_alloc.
VELK_API void computeVertexNormals(TriangleMesh& mesh);

}  // namespace velk

#endif  // VELK_MESHFILTERS_H
