// Checks and new images shared by the distance and morphology modules.
#ifndef VELK_INTERNAL_MORPHOLOGY_IMAGES_H
#define VELK_INTERNAL_MORPHOLOGY_IMAGES_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <velk/ImageC.h>

#include "internal/core/buffers.h"
#include "internal/morphology/distancePasses.h"

namespace velk {
namespace internal {

// Throws std::invalid_argument("Image without voxels") for an image whose dimensions
// hold voxels but that has no buffer.
template <class T>
void checkVoxels(const ImageC<T>& image) {
  if (image.voxelCount() > 0 && image.data() == nullptr)
    throw std::invalid_argument("Image without voxels");
}

// The spacing (mm, x y z) of a transform: `given` unless all three are 0, else the
// image's voxel sizes. Throws std::invalid_argument("Voxel sizes must be positive").
inline std::array<double, 3> spacingOf(const std::array<double, 3>& given,
                                       const numeric_array<float, 3>& own) {
  std::array<double, 3> s = given;
  if (s[0] == 0 && s[1] == 0 && s[2] == 0) s = {own[0], own[1], own[2]};
  for (double v : s)
    if (!(v > 0) || !std::isfinite(v)) throw std::invalid_argument("Voxel sizes must be positive");
  return s;
}

// The job of a transform of `image` by `mode`, checked (checkVoxels, spacingOf): squared
// distances, no faces as sites, no bound; the caller sets the rest.
template <class T>
DistanceJob jobOf(const ImageC<T>& image, const std::array<double, 3>& voxelSize, DistanceMode mode,
                  int threads) {
  checkVoxels(image);
  const std::array<double, 3> s = spacingOf(voxelSize, image.voxelSize());
  DistanceJob job{};
  for (int a = 0; a < 3; ++a) {
    job.dim[a] = image.dim()[a];
    job.spacing[a] = s[a];
  }
  job.mode = mode;
  job.bound = HUGE_VAL;
  job.threads = threads;
  return job;
}

// A new image of `like`'s dimensions and voxel sizes whose voxels are not yet written,
// owning a malloc'ed buffer. Throws std::bad_alloc.
template <class T, class U>
ImageC<T> imageLike(const ImageC<U>& like) {
  const std::size_t count = like.voxelCount();
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* data = static_cast<T*>(allocateBuffer(count * sizeof(T)));
  if (data == nullptr) throw std::bad_alloc();
  ImageC<T> image;
  // init releases the buffer itself when it throws.
  image.init(data, like.dim(), like.voxelSize(), Allocation::Malloc);
  return image;
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_MORPHOLOGY_IMAGES_H
