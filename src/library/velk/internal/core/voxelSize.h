// The one check of a voxel size that every measuring function makes before it uses one.
#ifndef VELK_INTERNAL_VOXEL_SIZE_H
#define VELK_INTERNAL_VOXEL_SIZE_H

#include <cmath>
#include <stdexcept>

#include <velk/numeric_array.h>

namespace velk {
namespace internal {

// Throws std::invalid_argument("voxelSize must be positive and finite") unless each of
// the three sizes is > 0 and finite (NaN and infinities are refused).
inline void checkVoxelSize(const numeric_array<float, 3>& voxelSize) {
  for (int a = 0; a < 3; ++a)
    if (!(voxelSize[a] > 0) || !std::isfinite(voxelSize[a]))
      throw std::invalid_argument("voxelSize must be positive and finite");
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_VOXEL_SIZE_H
