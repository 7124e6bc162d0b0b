// Exact Euclidean distance transforms of masks and label images in millimetres, with the
// nearest object of every voxel.
#ifndef VELK_DISTANCE_H
#define VELK_DISTANCE_H

#include <array>
#include <cstdint>
#include <type_traits>

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

/// The choices of a distance transform.
struct DistanceOptions {
  /// Voxel sizes in mm (x, y, z); all three 0: the image's own voxel sizes.
  std::array<double, 3> voxelSize{};
  /// The outside of the volume as background, one voxel beyond each face (else, as
  /// scipy's distance_transform_edt, only voxels of the volume count).
  bool facesAreBackground = false;
  /// Squared distances (mm²) in place of distances.
  bool squared = false;
  /// Threads as velk's thread rule decides them (<= 0: the default; see labelComponents in
  /// labeling.h); every thread count gives the same result.
  int threads = 0;
};

// The functions below take a mask or a label image of T = unsigned char, unsigned short,
// unsigned int or unsigned long long (signed labels may be passed as the unsigned type of
// their width), and return a new image of the input's dimensions and voxel sizes whose
// buffer the image owns; D is float (the default; distances to about 1e-7 of their
// value) or double. A voxel with no voxel to measure to (a volume of one value, and no
// faces as background) gets +infinity. Each throws std::invalid_argument for an image
// whose dimensions hold voxels but that has no buffer ("Image without voxels") and for a
// voxel size that is not positive and finite ("Voxel sizes must be positive"), and
// std::bad_alloc when memory runs out; nothing is left allocated then. The memory used
// beyond the input and the result is a few lines per thread.

/// The distance (mm) of each non-zero voxel to the nearest voxel of another value
/// (background included: each label is its own region; a mask holds one non-zero value);
/// 0 on the background. scipy.ndimage.distance_transform_edt(mask, sampling) for a mask.
template <class D = float, class T>
VELK_API ImageC<D> distanceTransform(const ImageC<T>& image, const DistanceOptions& options = {});

/// The signed distance (mm): inside a label (non-zero), minus the distance to the nearest
/// voxel of another value; in the background, the distance to the nearest non-zero voxel.
/// facesAreBackground acts on the inside only.
template <class D = float, class T>
VELK_API ImageC<D> signedDistanceTransform(const ImageC<T>& image,
                                           const DistanceOptions& options = {});

/// The distance (mm) of each voxel to the nearest non-zero voxel (0 on those), and, when
/// asked for, the nearest object of each voxel: into *nearestLabel its value, into
/// *nearestIndex its index z·dimX·dimY + y·dimX + x (each non-zero voxel is its own
/// nearest). Where no non-zero voxel exists, the label is 0 and the index is
/// UINT64_MAX. Ties go to one of the nearest voxels, the same for every thread count.
/// facesAreBackground has no effect. (nearestLabel's type is written so that T is deduced
/// from `image` alone, and nullptr may be passed.) scipy's distance_transform_edt(image == 0,
/// return_indices=True).
template <class D = float, class T>
VELK_API ImageC<D> distanceToObjects(const ImageC<T>& image, const DistanceOptions& options = {},
                                     ImageC<std::common_type_t<T>>* nearestLabel = nullptr,
                                     ImageC<std::uint64_t>* nearestIndex = nullptr);

}  // namespace velk

#endif  // VELK_DISTANCE_H
