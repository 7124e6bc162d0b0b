// The first pass of connected-component labelling, one slice at a time: each run of
// foreground voxels along x takes a provisional label from an EquivalenceChain, or the
// label of a neighbouring run in the rows visited before it, and the labels of the other
// neighbouring runs are recorded as equivalent to it. A slice's rows see at most the rows
// y - 1 and y of its own slice and rows y - 1..y + 1 of the slice before, so the labeller
// needs the mask and the provisional labels of that slice only, never the whole volume.
// No file work: callers bring the slices from memory or from a file.
//
// Typical loops (all buffers dimX·dimY voxels, x fastest):
//
//   SliceLabeler labeler(dimX, dimY, connectivity);   // symmetric, see requireSymmetric
//   EquivalenceChain chain(bound);                    // bound: labeler.labelBound(...)
//   for z: labeler.labelSlice(mask[z], z ? mask[z-1] : nullptr,
//                             z ? labels[z-1] : nullptr, chain, labels[z]);
//   chain.mergeLabels(); then every label l becomes chain[l] (0 stays 0).
//
// A file labeller keeps two mask slices and two label slices and swaps them after each
// call. A slab of slices z0..z1-1 is labelled alone by starting it with no previous
// slice and a chain of its own (its labels 1..n, in raster order within the slab); the
// runs that meet across the plane between two slabs are then found by joinAcross().
#ifndef VELK_INTERNAL_SLICELABELER_H
#define VELK_INTERNAL_SLICELABELER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../EquivalenceChain.h"
#include "../neighborhoodTools.h"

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

// An upper bound on the provisional labels that SliceLabeler::labelSlice takes for the
// `rows` rows of dimX mask bytes each at `mask`: one per run of foreground voxels along x
// when `connectivity` holds the x neighbours, one per foreground voxel otherwise. A chain
// whose free labels are at least the bound of the slices it labels never runs out.
std::size_t labelBound(const unsigned char* mask, std::size_t dimX, std::size_t rows,
                       const Neighborhood& connectivity);

class SliceLabeler {
 public:
  // Slices of dimX·dimY voxels, dimX and dimY >= 1. `connectivity` must be symmetric
  // (not checked here); its centre is ignored. Throws std::bad_alloc.
  SliceLabeler(std::size_t dimX, std::size_t dimY, const Neighborhood& connectivity);

  // labelBound(mask, dimX, dimY * slices, connectivity) for this labeller's slices.
  std::size_t labelBound(const unsigned char* mask, std::size_t slices = 1) const;

  // Labels one slice. `mask`: its dimX·dimY voxels, non-zero for foreground. `previousMask`
  // and `previousLabels`: the slice before it, dimX·dimY voxels each, as given to and
  // written by the previous call with the same chain; both null when the slice has none
  // (the first slice of a volume or of a slab). `labels` (dimX·dimY, not overlapping the
  // others) receives the provisional label of each foreground voxel and 0 in background.
  // New labels are taken from `chain` in raster order (chain.nLabels() + 1 on) and
  // equivalences recorded in it. Throws std::length_error from the chain when it is full
  // (the labels written then are not to be used).
  void labelSlice(const unsigned char* mask, const unsigned char* previousMask,
                  const unsigned int* previousLabels, EquivalenceChain& chain,
                  unsigned int* labels);

  // Calls meet(a, b) for pairs of provisional labels a of `belowLabels` and b of
  // `labels` whose voxels are neighbours across the plane between the slice below
  // (`belowMask`, `belowLabels`) and the slice above it (`mask`, `labels`); every
  // neighbouring pair of foreground voxels is covered by a pair passed, possibly
  // repeated. Labels as labelSlice writes them, dimX·dimY voxels each.
  template <class Meet>
  void joinAcross(const unsigned char* belowMask, const unsigned int* belowLabels,
                  const unsigned char* mask, const unsigned int* labels, Meet meet) const;

  bool hasXNeighbor() const { return _xNeighbor; }

  // A previous row as a run of the current row sees it: its bits, its labels (index x
  // for voxel x, 0 in background) and the x offsets from a voxel to its neighbours there,
  // dxFrom..dxTo.
  struct Reach {
    const std::uint64_t* bits;
    const unsigned int* labels;
    std::ptrdiff_t dxFrom, dxTo;
  };
  // The rows visited before row (y, z) that hold neighbours of its voxels, each with the
  // range of x offsets from a voxel to its neighbours there. A row whose offsets are -1
  // and 1 but not 0 appears twice, once per offset, so that each entry is a range.
  struct PreviousRow {
    int dy, dz, dxFrom, dxTo;
  };
  using RowLabeler = void (*)(const std::uint64_t* bits, std::size_t words, const Reach* reach,
                              std::size_t reaches, EquivalenceChain& chain,
                              unsigned int* rowLabels);

 private:
  // Fills the `_words` words at `bits` from a mask row; returns whether any bit is set.
  bool _rowBits(const unsigned char* maskRow, std::uint64_t* bits) const;

  std::size_t _dimX, _dimY, _words;
  bool _xNeighbor;
  std::vector<PreviousRow> _previous;
  RowLabeler _labelRow;
  // Foreground bits of rows y - 1 and y of the current slice (slot y % 2) and rows
  // y - 1..y + 1 of the previous one (slot y % 3), `_words` words per row.
  std::vector<std::uint64_t> _currentBits, _previousBits;
  std::vector<unsigned int> _rowLabels;  // dimX + 8: runs are written in chunks of 8
  std::vector<std::uint64_t> _emptyBits;
  std::vector<unsigned int> _emptyLabels;
};

template <class Meet>
void SliceLabeler::joinAcross(const unsigned char* belowMask, const unsigned int* belowLabels,
                              const unsigned char* mask, const unsigned int* labels,
                              Meet meet) const {
  // Each reached row of the slice below, with its x offsets, from every row y above.
  for (const PreviousRow& p : _previous) {
    if (p.dz >= 0) continue;
    for (std::size_t y = 0; y < _dimY; ++y) {
      const std::size_t by = y + static_cast<std::size_t>(p.dy);
      if ((p.dy < 0 && y == 0) || (p.dy > 0 && y + 1 == _dimY)) continue;
      const unsigned char* row = mask + y * _dimX;
      const unsigned char* belowRow = belowMask + by * _dimX;
      const unsigned int* rowLabels = labels + y * _dimX;
      const unsigned int* belowRowLabels = belowLabels + by * _dimX;
      unsigned int lastA = 0, lastB = 0;
      for (std::size_t x = 0; x < _dimX; ++x) {
        if (row[x] == 0) continue;
        const std::ptrdiff_t from = p.dxFrom, to = p.dxTo;
        for (std::ptrdiff_t dx = from; dx <= to; ++dx) {
          const std::size_t bx = x + static_cast<std::size_t>(dx);
          if ((dx < 0 && x == 0) || (dx > 0 && x + 1 == _dimX) || belowRow[bx] == 0) continue;
          const unsigned int a = belowRowLabels[bx], b = rowLabels[x];
          // Runs along x repeat the same pair voxel after voxel.
          if (a == lastA && b == lastB) continue;
          lastA = a;
          lastB = b;
          meet(a, b);
        }
      }
    }
  }
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SLICELABELER_H
