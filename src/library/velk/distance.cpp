/*
 * Computes distance transforms by describing each one as a job for the shared
 * internal::squaredDistances. The public functions differ in the job's mode and flags, which
 * decide what voxels are measured to, and in whether they ask for indices of the nearest voxels.
 * jobFor turns the caller's options into the job, and each function then adjusts it before the
 * passes run. Nearest labels are not computed by the passes but looked up afterwards from the
 * indices.
 */
#include <velk/distance.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "internal/morphology/distancePasses.h"
#include "internal/morphology/images.h"

namespace velk {

namespace {

// Carries over the options that the transforms share. The passes work on squared distances, so a
// root is asked for unless the caller wants the squares.
template <class T>
internal::DistanceJob jobFor(const ImageC<T>& image, const DistanceOptions& options,
                             internal::DistanceMode mode) {
  internal::DistanceJob job = internal::jobOf(image, options.voxelSize, mode, options.threads);
  job.facesAreSites = options.facesAreBackground;
  job.squareRoot = !options.squared;
  return job;
}

}  // namespace

template <class D, class T>
ImageC<D> distanceTransform(const ImageC<T>& image, const DistanceOptions& options) {
  const internal::DistanceJob job = jobFor(image, options, internal::DistanceMode::Regions);
  ImageC<D> out = internal::imageLike<D>(image);
  // The null last argument means that no indices of nearest voxels are stored.
  internal::squaredDistances<T, D, std::uint32_t>(image.data(), job, out.data(), nullptr);
  return out;
}

template <class D, class T>
ImageC<D> signedDistanceTransform(const ImageC<T>& image, const DistanceOptions& options) {
  internal::DistanceJob job = jobFor(image, options, internal::DistanceMode::AllValues);
  // One run covers inside and outside: distances of non-zero voxels come out negative, those of
  // the background positive.
  job.negateNonzero = true;
  ImageC<D> out = internal::imageLike<D>(image);
  internal::squaredDistances<T, D, std::uint32_t>(image.data(), job, out.data(), nullptr);
  return out;
}

template <class D, class T>
ImageC<D> distanceToObjects(const ImageC<T>& image, const DistanceOptions& options,
                            ImageC<std::common_type_t<T>>* nearestLabel,
                            ImageC<std::uint64_t>* nearestIndex) {
  internal::DistanceJob job = jobFor(image, options, internal::DistanceMode::ToNonzero);
  // Overrides what jobFor copied from the options: distances here go to non-zero voxels, and a
  // face of the volume is background, not an object.
  job.facesAreSites = false;
  ImageC<D> out = internal::imageLike<D>(image);
  const std::size_t count = image.voxelCount();
  if (nearestIndex == nullptr && nearestLabel == nullptr) {
    internal::squaredDistances<T, D, std::uint32_t>(image.data(), job, out.data(), nullptr);
    return out;
  }
  const T* values = image.data();
  // The labels of the nearest voxels, from their indices (one pass, in place when the
  // index and the label have one width).
  const auto labelsOf = [&](const auto* index, ImageC<T>& labels) {
    using I = std::remove_const_t<std::remove_pointer_t<decltype(index)>>;
    // The sentinel is tested before the lookup, since it is no valid index into `values`. With
    // values {0, 0, 7} each index is 2 and each label 7; in an image of zeros each index is the
    // sentinel and each label 0.
    T* l = labels.data();
    for (std::size_t i = 0; i < count; ++i)
      l[i] = index[i] == internal::kNoNearest<I> ? T{0} : values[index[i]];
  };
  // The caller's index image is 64 bits wide, so the passes fill that type directly, and labels,
  // if wanted too, come from the same indices. Both outputs therefore name the same voxel where
  // several are equally near.
  if (nearestIndex != nullptr) {
    ImageC<std::uint64_t> index = internal::imageLike<std::uint64_t>(image);
    internal::squaredDistances<T, D, std::uint64_t>(values, job, out.data(), index.data());
    if (nearestLabel != nullptr) {
      // Allocated before either output is assigned, so running out of memory here leaves both of
      // the caller's images as they were.
      ImageC<T> labels = internal::imageLike<T>(image);
      labelsOf(index.data(), labels);
      *nearestLabel = labels;
    }
    *nearestIndex = index;
    return out;
  }
  ImageC<T> labels = internal::imageLike<T>(image);
  // Only labels are wanted, so the indices are temporary and take 4 bytes a voxel instead of 8
  // where they fit. At the limit of 4294967295 voxels the last index is 4294967294, which leaves
  // the largest 32-bit value unused by any voxel.
  if (count <= std::numeric_limits<std::uint32_t>::max()) {
    ImageC<std::uint32_t> index = internal::imageLike<std::uint32_t>(image);
    internal::squaredDistances<T, D, std::uint32_t>(values, job, out.data(), index.data());
    labelsOf(index.data(), labels);
  } else {
    ImageC<std::uint64_t> index = internal::imageLike<std::uint64_t>(image);
    internal::squaredDistances<T, D, std::uint64_t>(values, job, out.data(), index.data());
    labelsOf(index.data(), labels);
  }
  *nearestLabel = labels;
  return out;
}

// The template bodies are visible in this source file only, so each supported pair of D and T must
// be instantiated here; another pair compiles against the header but fails to link. A new voxel
// type needs its own VELK_DISTANCE_OF line.
#define VELK_DISTANCE(D, T)                                                                      \
  template VELK_API ImageC<D> distanceTransform<D, T>(const ImageC<T>&, const DistanceOptions&); \
  template VELK_API ImageC<D> signedDistanceTransform<D, T>(const ImageC<T>&,                    \
                                                            const DistanceOptions&);             \
  template VELK_API ImageC<D> distanceToObjects<D, T>(const ImageC<T>&, const DistanceOptions&,  \
                                                      ImageC<std::common_type_t<T>>*,            \
                                                      ImageC<std::uint64_t>*);
#define VELK_DISTANCE_OF(T) VELK_DISTANCE(float, T) VELK_DISTANCE(double, T)
VELK_DISTANCE_OF(unsigned char)
VELK_DISTANCE_OF(unsigned short)
VELK_DISTANCE_OF(unsigned int)
VELK_DISTANCE_OF(unsigned long long)
#undef VELK_DISTANCE_OF
#undef VELK_DISTANCE

}  // namespace velk
