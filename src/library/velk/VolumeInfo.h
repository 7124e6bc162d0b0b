/// \file
/// What a CT or RAW file holds, as the CT/RAW forms report it (load.h, sliceStream.h).
/// Files of any format report a VolumeDescription (volumeReader.h) instead. The two stay
/// apart because callers read their fields by name: VolumeInfo speaks in CT's terms (the
/// dataType code 1..5 of CTImage.h, voxelBytes, voxelSizeComplete for a short trailer),
/// VolumeDescription in any format's (a VoxelType, the byte order, geometry, scaling).
#ifndef VELK_VOLUMEINFO_H
#define VELK_VOLUMEINFO_H

#include <cstddef>

#include <velk/numeric_array.h>

namespace velk {

/// A CT or RAW file's dimensions, voxel type and voxel sizes.
struct VolumeInfo {
  ///@{
  /// Voxels along x, y and z.
  int dimX = 0, dimY = 0, dimZ = 0;
  ///@}
  int dataType = 0;                   ///< 1..5 as in CTImage.h (RAW: 1 for 8-bit, 2 for 16-bit)
  int voxelBytes = 0;                 ///< 1, 2, 4, 4, 8
  numeric_array<float, 3> voxelSize;  ///< CT: from the trailer (1.0 where missing); RAW: 1.0
  /// CT: whether the trailer held all three voxel sizes. The format allows a file to end
  /// before them (a short trailer, or none), and the missing ones are then 1.0: false
  /// tells that voxelSize holds such defaults. RAW files hold no sizes: always true.
  bool voxelSizeComplete = true;
  /// Bytes of one slice: dimX·dimY·voxelBytes (it fits: the readers check it).
  std::size_t sliceBytes() const {
    return static_cast<std::size_t>(dimX) * static_cast<std::size_t>(dimY) *
           static_cast<std::size_t>(voxelBytes);
  }
};

}  // namespace velk

#endif  // VELK_VOLUMEINFO_H
