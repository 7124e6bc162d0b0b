// What a volume file holds, as the throwing readers report it (load.h, sliceStream.h).
#ifndef VELK_VOLUMEINFO_H
#define VELK_VOLUMEINFO_H

#include <cstddef>

#include <velk/numeric_array.h>

namespace velk {

struct VolumeInfo {
  int dimX = 0, dimY = 0, dimZ = 0;
  int dataType = 0;                   // 1..5 as in CTImage.h (RAW: 1 for 8-bit, 2 for 16-bit)
  int voxelBytes = 0;                 // 1, 2, 4, 4, 8
  numeric_array<float, 3> voxelSize;  // CT: from the trailer (1.0 where missing); RAW: 1.0
  // CT: whether the trailer held all three voxel sizes. The format allows a file to end
  // before them (a short trailer, or none), and the missing ones are then 1.0: false
  // tells that voxelSize holds such defaults. RAW files hold no sizes: always true.
  bool voxelSizeComplete = true;
  // Bytes of one slice: dimX·dimY·voxelBytes (it fits: the readers check it).
  std::size_t sliceBytes() const {
    return static_cast<std::size_t>(dimX) * static_cast<std::size_t>(dimY) *
           static_cast<std::size_t>(voxelBytes);
  }
};

}  // namespace velk

#endif  // VELK_VOLUMEINFO_H
