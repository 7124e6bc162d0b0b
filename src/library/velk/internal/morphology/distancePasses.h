// The exact squared Euclidean distance transform behind distance.h and morphology.h, in
// three separable passes over one output buffer.
#ifndef VELK_INTERNAL_DISTANCEPASSES_H
#define VELK_INTERNAL_DISTANCEPASSES_H

#include <cstddef>
#include <cstdint>

namespace velk {
namespace internal {

// Which voxels get a distance, and to what.
enum class DistanceMode {
  // Every non-zero voxel: to the nearest voxel of another value (0 included); zero voxels
  // get 0.
  Regions,
  // Every voxel: to the nearest voxel of another value.
  AllValues,
  // Every zero voxel: to the nearest non-zero voxel; non-zero voxels get 0.
  ToNonzero
};

// The geometry and the choices of one transform. Voxels are dim[0]·dim[1]·dim[2] values,
// x fastest; spacing in mm (x, y, z), each > 0 and finite.
struct DistanceJob {
  int dim[3];
  double spacing[3];
  DistanceMode mode;
  // The outside of the volume as voxels of value 0 one voxel beyond each face: a site
  // for the non-zero voxels (no effect on ToNonzero).
  bool facesAreSites;
  // Values compared as zero or non-zero only (a mask whose foreground holds several
  // values), not as labels.
  bool binary;
  // What is written: the square root of each squared distance, and non-zero voxels
  // negated (the signed distance of AllValues).
  bool squareRoot;
  bool negateNonzero;
  // Squared distances above this (mm²) are written as +infinity, and their voxels never
  // reach others: what a threshold of the distance needs, in less time.
  double bound;
  // When not null, the last pass writes here, in place of `out`, a mask of the voxels
  // within `bound` (1 where the squared distance is at most bound), or with
  // `maskBeyond` of the non-zero voxels beyond it.
  unsigned char* mask;
  bool maskBeyond;
  int threads;
};

// Writes to `out` (one value a voxel) the squared distance in mm² of each voxel as
// `job.mode` says (or its root, negated, as the job asks): exact up to the rounding of D
// (float or double); +infinity where no voxel of another value exists. With `nearest` (ToNonzero
// only), writes there for every voxel the index of its nearest non-zero voxel (itself when
// non-zero), kNoNearest where none exists. I is std::uint32_t (volumes below 2^32 voxels) or
// std::uint64_t. T is one of unsigned char, unsigned short, unsigned int, unsigned long long (the
// values of signed types read as unsigned ones of their width). Throws std::bad_alloc when the
// lines of the threads cannot be allocated, or for a volume of more than 2^31 tasks (2^35
// voxels and more); `out` is then partly written.
template <class T, class D, class I>
void squaredDistances(const T* values, const DistanceJob& job, D* out, I* nearest);

template <class I>
constexpr I kNoNearest = static_cast<I>(~I{0});

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_DISTANCEPASSES_H
