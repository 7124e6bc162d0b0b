// Morphology of masks and label images: dilation, erosion, opening and closing by a ball
// of a radius in millimetres or by steps of a neighbourhood, label expansion and erosion,
// and hole filling.
//
// A ball of radius r mm on voxels of sizes (sx, sy, sz) is the ellipsoid of voxel offsets
// (i, j, k) with (i·sx)² + (j·sy)² + (k·sz)² <= (r·(1 + 1e-6))²: r is widened by a
// millionth of itself, so that voxels at exactly r mm are inside despite rounding. The
// ball operations threshold an exact distance transform (distance.h), so their time does
// not grow with r; they equal scipy.ndimage's binary_dilation and binary_erosion with
// that ellipsoid as the structure.
//
// Erosion treats the outside of the volume as foreground (as skimage's binary_erosion
// does, and scipy's with border_value=1): a face does not erode the mask. Dilation
// treats it as background.
//
// Every function takes a mask of one byte a voxel (non-zero: foreground) or a label
// image, and returns a new image of the input's dimensions and voxel sizes (masks hold
// 0 and 1) whose buffer the image owns. They throw std::invalid_argument for an image
// whose dimensions hold voxels but that has no buffer ("Image without voxels"), a
// voxel size that is not positive and finite ("Voxel sizes must be positive"), a
// negative or non-finite radius ("Radius must be at least 0"), a connectivity other
// than 6, 18 or 26 or negative steps; std::bad_alloc when memory runs out (nothing is
// left allocated). Threads follow velk's thread rule (see labelComponents in
// labeling.h); every thread count gives the same result.
#ifndef VELK_MORPHOLOGY_H
#define VELK_MORPHOLOGY_H

#include <array>

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

/// The choices of the ball operations.
struct MorphologyOptions {
  /// Voxel sizes in mm (x, y, z); all three 0: the image's own voxel sizes.
  std::array<double, 3> voxelSize{};
  /// <= 0: the default.
  int threads = 0;
};

/// The mask dilated, eroded, opened (eroded, then dilated) or closed (dilated, then
/// eroded) by a ball of `radius` mm. Memory beyond the input and the result: 4 bytes a
/// voxel.
VELK_API ImageC<unsigned char> dilate(const ImageC<unsigned char>& mask, double radius,
                                      const MorphologyOptions& options = {});
VELK_API ImageC<unsigned char> erode(const ImageC<unsigned char>& mask, double radius,
                                     const MorphologyOptions& options = {});
VELK_API ImageC<unsigned char> opening(const ImageC<unsigned char>& mask, double radius,
                                       const MorphologyOptions& options = {});
VELK_API ImageC<unsigned char> closing(const ImageC<unsigned char>& mask, double radius,
                                       const MorphologyOptions& options = {});

/// The same by `steps` steps of the 6-, 18- or 26-neighbourhood (`connectivity`):
/// scipy.ndimage.binary_dilation(mask, generate_binary_structure(3, 1, 2 or 3),
/// iterations=steps) and the like; 0 steps copy the mask. Up to 254 steps of the 6- and
/// 26-neighbourhoods take three passes over the mask whatever their count, in the output's
/// buffer; other steps take one pass each and a second buffer.
VELK_API ImageC<unsigned char> dilateSteps(const ImageC<unsigned char>& mask, int connectivity,
                                           int steps, int threads = 0);
VELK_API ImageC<unsigned char> erodeSteps(const ImageC<unsigned char>& mask, int connectivity,
                                          int steps, int threads = 0);
VELK_API ImageC<unsigned char> openingSteps(const ImageC<unsigned char>& mask, int connectivity,
                                            int steps, int threads = 0);
VELK_API ImageC<unsigned char> closingSteps(const ImageC<unsigned char>& mask, int connectivity,
                                            int steps, int threads = 0);

/// Label expansion: every background voxel within `distance` mm (as the ball above) of a
/// label takes the label of its nearest labelled voxel (ties to one of them); labels
/// never overwrite each other. skimage.segmentation.expand_labels(labels, distance,
/// spacing). T is unsigned char, unsigned short, unsigned int or unsigned long long.
/// Memory beyond the input and the result: 8 bytes a voxel.
template <class T>
VELK_API ImageC<T> expandLabels(const ImageC<T>& labels, double distance,
                                const MorphologyOptions& options = {});

/// Label erosion: each label eroded by a ball of `radius` mm on its own, as if the other
/// labels and the background were background (the outside of the volume is not);
/// removed voxels become 0.
template <class T>
VELK_API ImageC<T> erodeLabels(const ImageC<T>& labels, double radius,
                               const MorphologyOptions& options = {});

/// Hole filling of a mask: the background voxels that no 6-connected path of background
/// joins to a face of the volume become 1 (scipy.ndimage.binary_fill_holes). With
/// `slices`, each slice z on its own, with 4-connected paths to its edges. The flood runs
/// on the calling thread; the passes over the voxels before and after it on `threads`.
VELK_API ImageC<unsigned char> fillHoles(const ImageC<unsigned char>& mask, bool slices = false,
                                         int threads = 0);

/// Hole filling of a label image: a 6-connected (4 in a slice with `slices`) component of
/// background that touches no face (edge) and borders one label only takes that label; a
/// cavity that borders two labels stays background, so no fill crosses another label.
/// Memory beyond the input and the result: 1 bit a voxel. On one thread.
template <class T>
VELK_API ImageC<T> fillLabelHoles(const ImageC<T>& labels, bool slices = false);

}  // namespace velk

#endif  // VELK_MORPHOLOGY_H
