// The row labeller of SliceLabeler for segmentations at 26-connectivity: each run of one
// value meets the runs of its value in the four rows it reaches, found as bit masks of
// the voxels equal to its value (compared 16 bytes at a time), and skips the runs that
// are known to be equivalent to a run it has met already.
#ifndef VELK_INTERNAL_VALUEROWS_H
#define VELK_INTERNAL_VALUEROWS_H

#include <vector>

#include "internal/labeling/sliceLabeler.h"

namespace velk {
namespace internal {

// The row labeller for segmentations of `valueBytes` bytes a voxel (1, 2 or 4) with the
// previous rows `previous` (as SliceLabeler finds them) and the x neighbours in the
// neighbourhood, or null where it has none (masks, other neighbourhoods than N26).
SliceLabeler::RowLabeler valueRowLabeler(int valueBytes, bool xNeighbor,
                                         const std::vector<SliceLabeler::PreviousRow>& previous);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_VALUEROWS_H
