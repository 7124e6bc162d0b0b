// The first pass of connected-component labelling, one slice at a time: each run of
// foreground voxels along x takes a provisional label from an EquivalenceChain, or the
// label of a neighbouring run in the rows visited before it, and the labels of the other
// neighbouring runs are recorded as equivalent to it. In a mask every non-zero voxel is
// foreground and all are alike; in a segmentation a run is a maximal run of one non-zero
// value, and runs meet only runs of their own value. A slice's rows see at most the rows
// y - 1 and y of its own slice and rows y - 1..y + 1 of the slice before, so the labeller
// needs the mask and the provisional labels of that slice only, never the whole volume.
// No file work: callers bring the slices from memory or from a file.
//
// The neighbours of voxel o = (x, y, z) that the forward pass looks at, the half of the
// neighbourhood visited before o in raster order; each is marked with the smallest of
// N6, N18 and N26 that holds it (3, 9 and 13 neighbours; any other symmetric
// neighbourhood looks at the set cells of this half):
//
//            slice z - 1                      slice z
//         x-1    x    x+1                x-1    x    x+1
//   y-1    26   18    26          y-1    18     6    18
//   y      18    6    18          y       6     o
//   y+1    26   18    26
//
// The method is the run-based two-scan labelling of He, Chao and Suzuki ("A run-based
// two-scan labeling algorithm", IEEE Trans. Image Processing 17(5), 749-756, 2008): a
// label per run along x, not per voxel, found from bit rows 64 voxels at a time, with the
// equivalences kept in an array union-find that links each class to its smallest label
// (EquivalenceChain, as in Wu, Otoo and Suzuki, "Optimizing two-pass connected-component
// labeling algorithms", Pattern Analysis and Applications 12, 117-135, 2009), so that
// numbering the classes by their smallest labels gives the raster order of first voxels.
//
// Typical loops (all buffers dimX·dimY voxels, x fastest):
//
//   SliceLabeler labeler(dimX, dimY, connectivity);   // symmetric, see requireSymmetric
//   EquivalenceChain chain(bound);                    // bound: labeler.labelBound(...)
//   labeler.restart();
//   for z: labeler.labelNext(mask[z], chain, labels[z]);
//   chain.mergeLabels(); then every label l becomes chain[l] (0 stays 0).
//
// A file labeller keeps two mask slices and two label slices and swaps them after each
// call; it skips a slice without foreground by calling restart() in place of labelNext.
// A slab of slices z0..z1-1 is labelled alone by restarting at its first slice with a
// chain of its own (its labels 1..n, in raster order within the slab); the runs that
// meet across the plane between two slabs are then found by joinAcross(). Callers that
// filter components by size have the labeller count each provisional label's voxels as
// it labels them (countInto).
#ifndef VELK_INTERNAL_SLICELABELER_H
#define VELK_INTERNAL_SLICELABELER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <velk/EquivalenceChain.h>
#include <velk/neighborhoodTools.h>
#include "internal/labeling/binaryRows.h"

namespace velk {
namespace internal {

// Throws std::invalid_argument("Neighborhood not symmetric") unless every set cell of
// `connectivity` has its opposite set.
void requireSymmetric(const Neighborhood& connectivity);

// The high bit of each byte of the 8 mask bytes at `p` set when that byte is non-zero.
inline std::uint64_t nonZeroBytes(const unsigned char* p) {
  constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7full;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (((word & kLowBits) + kLowBits) | word) & kHighBits;
}

// Fills `words` (n / 64 + 3 of them) with the foreground bits of the n mask bytes at
// `mask`: voxel x at bit x + 64, word 0 and the bits past the row 0. Returns whether any
// bit is set.
bool maskRowBits(const unsigned char* mask, std::size_t n, std::uint64_t* words);

// The voxels of a slice of W bytes each (mask bytes for W = 0), as the labeller reads
// them: unsigned integers of that width.
template <int W>
using Voxel = std::conditional_t<W <= 1, std::uint8_t,
                                 std::conditional_t<W == 2, std::uint16_t, std::uint32_t>>;

// Returns f(std::integral_constant<int, W>{}) for the voxel width W = valueBytes (1, 2
// or 4; 0 for masks and any other value), as SliceLabeler's valueBytes.
template <class F>
decltype(auto) withValueBytes(int valueBytes, F&& f) {
  switch (valueBytes) {
    case 1:
      return f(std::integral_constant<int, 1>{});
    case 2:
      return f(std::integral_constant<int, 2>{});
    case 4:
      return f(std::integral_constant<int, 4>{});
    default:
      return f(std::integral_constant<int, 0>{});
  }
}

class SliceLabeler {
 public:
  // Slices of dimX·dimY voxels, dimX and dimY >= 1. `connectivity` must be symmetric
  // (not checked here); its centre is ignored. `valueBytes` 0: the slices are masks of
  // one byte per voxel, non-zero for foreground. 1, 2 or 4: they are segmentations of
  // unsigned integers that wide (signed ones of the same width read alike: only equality
  // and 0 matter), 0 for background. Throws std::bad_alloc.
  SliceLabeler(std::size_t dimX, std::size_t dimY, const Neighborhood& connectivity,
               int valueBytes = 0);

  // An upper bound on the provisional labels that labelSlice takes for the `slices`
  // slices at `mask`: one per run along x when the neighbourhood holds the x neighbours,
  // one per foreground voxel otherwise. A chain whose free labels are at least the bound
  // of the slices it labels never runs out. Allocates nothing.
  std::size_t labelBound(const void* mask, std::size_t slices = 1) const;

  // Labels one slice. `mask`: its dimX·dimY voxels, 0 for background. `previousMask`
  // and `previousLabels`: the slice before it, dimX·dimY voxels each, as given to and
  // written by the previous call with the same chain; both null when the slice has none
  // (the first slice of a volume or of a slab). `labels` (dimX·dimY, not overlapping the
  // others) receives the provisional label of each foreground voxel and 0 in background.
  // New labels are taken from `chain` in raster order (chain.nLabels() + 1 on) and
  // equivalences recorded in it. Throws std::length_error from the chain when it is full
  // (the labels written then are not to be used).
  void labelSlice(const void* mask, const void* previousMask, const unsigned int* previousLabels,
                  EquivalenceChain& chain, unsigned int* labels);

  // Labels the next slice of a sequence, as labelSlice, against the slice of the
  // previous call (whose mask and labels must still be where they were then), or as a
  // slice without one after restart().
  void labelNext(const void* mask, EquivalenceChain& chain, unsigned int* labels) {
    labelSlice(mask, _lastMask, _lastLabels, chain, labels);
    _lastMask = mask;
    _lastLabels = labels;
  }
  // The next slice given to labelNext has no slice before it: the first of a volume or
  // a slab, or the one after a slice without foreground voxels that was not labelled.
  void restart() {
    _lastMask = nullptr;
    _lastLabels = nullptr;
  }

  // From the next labelSlice on, adds the voxels of each run it labels to counts[its
  // provisional label]. `counts` holds `size` entries, more than the largest label the
  // chain can hand out; its entries from `from` on are set to 0 as the labels are taken,
  // a few thousand ahead, and those below `from` are kept. Null: no counting. The
  // counts are the caller's; they must outlive the calls that fill them.
  void countInto(std::uint64_t* counts, std::size_t size, std::size_t from) {
    _counts = counts;
    _countsSize = size;
    _countsZeroed = from;
  }

  // Tells that the label slices given to labelSlice hold 0 already (a fresh buffer of
  // zeros): only the voxels from each row's first to its last foreground voxel are then
  // written, and the untouched pages of a sparse volume are never faulted in.
  void setLabelsZeroed(bool zeroed) { _zeroed = zeroed; }

  // Appends to `pairs` pairs (belowRoot[a], aboveRoot[b]) for provisional labels a of the
  // slice below (`belowMask`, `belowLabels`) and b of the slice above it (`mask`,
  // `labels`) whose runs are neighbours across the plane between the two: every
  // neighbouring pair of runs is covered, some pairs come more than once. Labels as
  // labelSlice writes them, dimX·dimY voxels each; the root tables map every label of
  // their slice. Allocates nothing: when `pairs` is full, its repeated pairs are removed
  // (it is sorted then); returns false, `pairs` left incomplete, when that leaves it more
  // than half full. Uses this labeller's row buffers: one call at
  // a time per labeller.
  bool joinAcross(const void* belowMask, const unsigned int* belowLabels, const int* belowRoot,
                  const void* mask, const unsigned int* labels, const int* aboveRoot,
                  std::vector<std::pair<int, int>>& pairs);

  // A previous row as a run of the current row sees it: its bits, the bits of its run
  // starts (segmentations), its voxels and labels (index x for voxel x, 0 in background)
  // and the x offsets from a voxel to its neighbours there, dxFrom..dxTo.
  struct Reach {
    const std::uint64_t* bits;
    const std::uint64_t* starts;
    const void* values;
    const unsigned int* labels;
    std::ptrdiff_t dxFrom, dxTo;
  };
  // The rows visited before row (y, z) that hold neighbours of its voxels, each with the
  // range of x offsets from a voxel to its neighbours there. A row whose offsets are -1
  // and 1 but not 0 appears twice, once per offset, so that each entry is a range.
  struct PreviousRow {
    int dy, dz, dxFrom, dxTo;
  };
  // Labels the runs of a row: its bits, run starts and voxels against its reaches.
  using RowLabeler = void (*)(const std::uint64_t* bits, const std::uint64_t* starts,
                              const void* values, std::size_t words, const Reach* reach,
                              std::size_t reaches, EquivalenceChain& chain, unsigned int* rowLabels,
                              std::uint64_t* counts);

 private:
  // The forms of labelSlice and joinAcross for voxels of W bytes (0: masks).
  template <int W>
  void _labelSlice(const void* mask, const void* previousMask, const unsigned int* previousLabels,
                   EquivalenceChain& chain, unsigned int* labels);
  template <int W>
  bool _joinAcross(const void* belowMask, const unsigned int* belowLabels, const int* belowRoot,
                   const void* mask, const unsigned int* labels, const int* aboveRoot,
                   std::vector<std::pair<int, int>>& pairs);
  // Row y of the slice at `voxels`.
  const void* _row(const void* voxels, std::size_t y) const {
    return static_cast<const unsigned char*>(voxels) + y * _dimX * _voxelBytes;
  }

  std::size_t _dimX, _dimY, _words;
  int _valueBytes;          // 0 for masks
  std::size_t _voxelBytes;  // 1 for masks
  bool _xNeighbor;
  bool _zeroed = false;
  const void* _lastMask = nullptr;  // the slice of the last labelNext, until restart()
  const unsigned int* _lastLabels = nullptr;
  std::uint64_t* _counts = nullptr;  // see countInto
  std::size_t _countsSize = 0, _countsZeroed = 0;
  std::vector<PreviousRow> _previous;
  RowLabeler _labelRow;
  std::unique_ptr<RowPairLabeler> _pairs;  // masks in neighbourhoods it suits, else null
  // Foreground bits of rows y - 1 and y of the current slice (slot y % 2) and rows
  // y - 1..y + 1 of the previous one (slot y % 3), `_words` words per row; for
  // segmentations the bits of their run starts alike.
  std::vector<std::uint64_t> _currentBits, _previousBits, _currentStarts, _previousStarts;
  std::vector<unsigned int> _rowLabels;  // dimX + 8: runs are written in chunks of 8
  std::vector<std::uint64_t> _emptyBits;
  std::vector<unsigned int> _emptyLabels;
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SLICELABELER_H
