// The first pass over a mask slice two rows at a time, for neighbourhoods in which every
// voxel of row y meets the voxels x - 1..x + 1 of row y + 1 and its x neighbours (N18,
// N26 and any symmetric neighbourhood that holds them). In such a neighbourhood the
// foreground of rows y and y + 1 taken together (their bits ORed) falls into runs along
// x that are each connected, so that one provisional label serves each such pair run:
// on a random mask of density 0.5 that is 2.7 times fewer labels than single-row runs.
//
// A pair run meets a run of an earlier row only where one of its own voxels touches it,
// which the OR of the pair no longer tells: for each earlier row the pair reaches (row
// y - 1 of the slice, rows y - 1..y + 2 of the slice before) the voxels of that row that
// touch the pair's rows through the neighbourhood are found once per pair with word
// operations (contact bits). Inside a pair run the contact bits belong to it; in the gap
// of one voxel that separates two pair runs a contact may belong to the run on either
// side, so the contacts made through the voxel to the right and through the voxel to the
// left are kept apart there. Each pair run then meets, per earlier row, the runs under
// its contact bits, as in the run-based two-scan labelling of He, Chao and Suzuki (IEEE
// Trans. Image Processing 17(5), 2008), with the block idea of Grana, Borghesani and
// Cucchiara (IEEE Trans. Image Processing 19(6), 2010): voxels known to be connected
// share one decision.
//
// The labels written are those of SliceLabeler on the same slices: new labels are taken
// in the raster order of the runs' first voxels (the pair runs holding a voxel of row y
// first, then those only in row y + 1), so the final numbering is unchanged.
#ifndef VELK_INTERNAL_BINARYROWS_H
#define VELK_INTERNAL_BINARYROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <velk/EquivalenceChain.h>
#include <velk/neighborhoodTools.h>

namespace velk {
namespace internal {

class RowPairLabeler {
 public:
  // Whether the symmetric neighbourhood `connectivity` holds the x neighbours and the
  // cells (-1..1, 1, 0), which this labeller needs.
  static bool suits(const Neighborhood& connectivity);

  // Slices of dimX·dimY mask bytes, dimX and dimY >= 1, labelled with the symmetric
  // neighbourhood `connectivity` (suits() must hold). Throws std::bad_alloc.
  RowPairLabeler(std::size_t dimX, std::size_t dimY, const Neighborhood& connectivity);

  // Per-label voxel counts, as SliceLabeler::countInto describes them: `counts` (null for
  // none) holds `size` entries, those from *zeroedTo on not yet set to 0.
  struct Counts {
    std::uint64_t* counts;
    std::size_t size;
    std::size_t* zeroedTo;
  };

  // As SliceLabeler::labelSlice for masks: `mask` (dimX·dimY bytes, non-zero for
  // foreground), the slice before it (`previousMask`, `previousLabels`, as written by this
  // labeller; both null for none), labels written to `labels` from `chain`. `zeroed`:
  // `labels` holds 0 already, and only the rows with foreground are written. Throws
  // std::length_error from the chain when it is full.
  void labelSlice(const unsigned char* mask, const unsigned char* previousMask,
                  const unsigned int* previousLabels, EquivalenceChain& chain, unsigned int* labels,
                  const Counts& counts, bool zeroed);

 private:
  // An earlier row a pair may reach: row y - 1 of the slice (dz 0) or row y + dy of the
  // slice before (dz -1), for a pair whose first row is y. touch[r][i]: the pair's row r
  // (0: y, 1: y + 1) meets the voxel at x + i - 1 of the earlier row from voxel x.
  struct Reach {
    int dy, dz;
    bool touch[2][3];
  };

  std::size_t _dimX, _dimY, _words;
  std::vector<Reach> _reaches;
  // Bits of the pair's rows and their OR; of the second row of the pair before; of rows
  // y - 1..y + 2 of the slice before (slot row % 4). `_words` each, voxel x at bit x + 64.
  std::vector<std::uint64_t> _top, _bottom, _both, _above, _previous;
  bool _previousAny[4] = {};
  // Per reach: contact bits inside the pair runs and through the voxel to the right in
  // the gaps (`_contacts`), and through the voxel to the left in the gaps (`_leftGaps`).
  std::vector<std::uint64_t> _contacts, _leftGaps;
  std::vector<unsigned int> _pairLabels;  // dimX + 8: runs are written 4 labels at a time
  std::vector<unsigned int> _noLabels;    // dimX zeros
  std::vector<std::size_t> _deferred;     // starts and ends of new runs in row y + 1 only
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_BINARYROWS_H
