/// \file
/// The surfaces of every label of a label image, in one pass: a triangle mesh whose
/// triangles each carry the two labels they separate.
///
/// Method: a discrete marching cubes over the cells of 2 x 2 x 2 voxels, the volume padded
/// with one layer of label 0 on every side. Vertices lie at the midpoints of voxel edges
/// whose two labels differ, at the centres of cell faces where three or four labels meet,
/// and inside cells. On every cell face, the lines between labels follow one fixed rule
/// that depends only on the face's four labels, so the two cells sharing a face draw the
/// same lines: labels on two adjacent corners meet across their edge; of two equal
/// labels on a diagonal, the pair joins through the face centre when the other two
/// labels differ from each other, and when they do not, the larger label joins; three or
/// four labels meet at the face centre. Inside a cell of two labels, each closed loop of
/// those lines is filled by a fan of triangles; inside a cell of three or more labels,
/// each line is joined to the cell's centre. Every line on a face is therefore the edge
/// of exactly one triangle on each side of the face, and around every edge each label
/// keeps one sector, which is what makes each label's surface closed and every edge of
/// it shared by exactly two of its triangles. (Where two pieces of one label meet only
/// at a corner inside a cell of three or more labels, the cell's centre is a vertex of
/// both pieces.) The surface between two labels is made
/// once, so both labels see the same triangles, and no vertex or triangle is degenerate.
/// (The faces of voxels would need vertices split where a label touches itself along an
/// edge only, and would break the shared sheet between labels; a single vertex per cell
/// cannot keep two sheets apart where a cell holds two pieces of one label.)
#ifndef VELK_LABELSURFACES_H
#define VELK_LABELSURFACES_H

#include <vector>

#include <velk/ImageC.h>
#include <velk/export.h>
#include <velk/mesh.h>

namespace velk {

/// What labelSurfaces computes besides the mesh.
struct LabelSurfaceOptions {
  /// Each label's surface area, in squared physical units (LabelSurfaces::area).
  bool areas = true;
};

/// The surfaces of all labels of a label image.
struct LabelSurfaces {
  /// Vertices in physical units (voxel index × voxel size; the padding outside the volume
  /// lies at index -1 and dim). Every triangle has its face labels: the label it bounds
  /// (faceLabels[t][0]) and the label on its other side (faceLabels[t][1]), the larger
  /// label first, so that a triangle against the background or the outside (label 0)
  /// faces away from its label; the triangle is wound counter-clockwise seen from the
  /// second label, its normal pointing from the first into the second. No normals.
  TriangleMesh mesh;
  /// With LabelSurfaceOptions::areas, n + 1 entries: area[l] is the area of the surface
  /// of label l in squared physical units (area[0]: the background's, against every
  /// label); otherwise empty. Laid out as the per-label vectors of ComponentStatistics
  /// (statistics.h), beside whose voxel-face surfaceArea it gives the area of the smooth
  /// surface: statistics.surfaceArea = surfaces.area swaps one for the other (entry 0
  /// aside, which the statistics leave 0).
  std::vector<double> area;
};

/// The surfaces of every label 1..n of `labels` (dimX·dimY·dimZ voxels, label 0 for
/// background), made together in one pass. Outside the volume is label 0, so every
/// label's surface is closed, also where the label touches the volume's faces.
/// Guaranteed for every input: each triangle's two labels differ; the triangles of one
/// label (extractLabel) form a closed surface, every edge shared by exactly two of them,
/// wound consistently outward; the interface between two touching labels is one sheet of
/// triangles, the same vertices for both; no triangle has zero area. The shared vertices
/// are not duplicated.
///
/// Runs on up to `threads` threads (as velk's thread rule decides them, see
/// labelComponents in labeling.h), in slabs of slices;
/// every thread count gives the same mesh, vertex for vertex and triangle for triangle.
/// The labels are read twice: each slab's vertices and triangles are counted, then the
/// mesh is allocated once on the calling thread and every slab writes its part in place.
/// Memory beyond the result: about a dozen slices of 4 bytes a voxel per thread.
///
/// A volume with a zero (or negative) dimension gives an empty mesh. Throws
/// std::invalid_argument("Label above the label count n") when a voxel holds a label above
/// n, std::invalid_argument("Labels without voxels") when the image has voxels by its
/// dimensions but no buffer, std::invalid_argument("voxelSize must be positive and
/// finite") for a voxel size of 0, below 0, NaN or infinite (an empty volume has none),
/// std::length_error("Too many vertices for 32-bit indices") when the mesh would need 2^32 vertices
/// or more, and std::bad_alloc when memory runs out, on whichever thread; nothing is left
/// allocated.
VELK_API LabelSurfaces labelSurfaces(const ImageC<unsigned int>& labels, unsigned int n,
                                     const LabelSurfaceOptions& options = LabelSurfaceOptions(),
                                     int threads = 0);

/// The closed surface of `label` alone: the triangles of `surfaces` that bound it, wound
/// counter-clockwise seen from outside the label (turned where the label is on their
/// second side), and only the vertices they use, in their order in `surfaces.mesh`;
/// faceLabels[t] is (label, the label on the other side). Empty for a label without
/// voxels. Label 0 gives the surface of the background, which
/// faces away from it, into the labels. Throws std::bad_alloc when memory runs out.
VELK_API TriangleMesh extractLabel(const LabelSurfaces& surfaces, unsigned int label);

}  // namespace velk

#endif  // VELK_LABELSURFACES_H
