// The passes over a volume in memory that every labelling shares: the first pass over a
// range of slices, and the final write, which replaces provisional labels by final ones
// and skips the background 64 bytes at a time.
#ifndef VELK_INTERNAL_VOLUMEPASSES_H
#define VELK_INTERNAL_VOLUMEPASSES_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include <velk/EquivalenceChain.h>
#include "internal/labeling/sliceLabeler.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {
namespace internal {

// The chain size for `bound` provisional labels (at least 1). Throws
// std::length_error("Too many provisional labels") for INT_MAX or more.
int checkedLabelCount(std::size_t bound);

// A volume to label: dimX·dimY·dimZ voxels, x fastest, of valueBytes bytes each (0: a
// mask of one byte per voxel).
struct Volume {
  const void* voxels;
  int valueBytes;
  std::size_t dimX, dimY, dimZ;

  std::size_t slice() const { return dimX * dimY; }
  // Slice z.
  const void* at(std::size_t z) const {
    return static_cast<const unsigned char*>(voxels) +
           z * slice() * static_cast<std::size_t>(valueBytes == 0 ? 1 : valueBytes);
  }
};

// The first pass over slices z0..z1-1 of `volume` as a volume of their own: provisional
// labels from `chain` into the same slices of `out` (dimX·dimY·dimZ labels). With
// `counts` (chain.size() + 1 entries), counts[l] receives the voxels of label l.
void firstPass(SliceLabeler& labeler, const Volume& volume, std::size_t z0, std::size_t z1,
               EquivalenceChain& chain, unsigned int* out, std::uint64_t* counts = nullptr);

// Where the value of each component goes, when asked for: called once with the number
// of components k, it makes room for k + 1 values and returns the first.
using ValuesOut = std::function<void*(std::size_t)>;

// The final write of the `count` provisional labels at `labels` (from the voxels at
// `voxels`, valueBytes each, 0 for a mask): each becomes finalLabel[label] (finalLabel[0]
// is 0), background voxels passed over. With `values` (Voxel<valueBytes> each), sets
// values[l] to the voxel value of each final label l above `newFrom` met.
void finalWrite(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                const int* finalLabel, unsigned int newFrom, void* values);

// finalWrite of the `slices` slices of `area` voxels (rows of dimX) at `labels` and
// `voxels`, slice z0 on of a volume, adding each run of one final label along x to `sums`
// as it is written, so that the statistics need no pass more. `xConnected`: the
// neighbourhood labelled with holds the x neighbours (a run has one provisional label).
void finalWriteSumming(int valueBytes, const void* voxels, unsigned int* labels, std::size_t slices,
                       const int* finalLabel, unsigned int newFrom, void* values, std::size_t dimX,
                       std::size_t area, std::size_t z0, bool xConnected, SlabSums& sums);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_VOLUMEPASSES_H
