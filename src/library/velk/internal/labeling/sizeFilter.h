// The size filter of LabelOptions (labeling.h) applied in the final numbering of the
// labelling in memory: the first pass counts the voxels of each provisional label, the
// counts are gathered at the root of each class, added per final label, and the labels
// to keep (componentSelection.h) are numbered 1..k in the order of their final labels.
#ifndef VELK_INTERNAL_SIZEFILTER_H
#define VELK_INTERNAL_SIZEFILTER_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <velk/EquivalenceChain.h>
#include "internal/labeling/componentSelection.h"

namespace velk {
namespace internal {

// The size filter of LabelOptions, applied in the final numbering. Slab s (or the whole
// volume on one thread) has a count per provisional label of its chain. Room is made on
// the calling thread; the threads fill it.
class SizeFilter {
 public:
  SizeFilter(std::uint64_t minVoxels, std::size_t largest, std::size_t slabs)
      : _minVoxels(minVoxels), _largest(largest), _counts(slabs) {}

  // Room for the counts of slab s's chain `chain`, zeroed by firstPass as labels are taken.
  void reserve(std::size_t s, const EquivalenceChain& chain) {
    _counts[s].reset(new std::uint64_t[static_cast<std::size_t>(chain.size()) + 1]);
  }

  // The counts of slab s, for firstPass to fill.
  std::uint64_t* counts(std::size_t s) { return _counts[s].get(); }

  // Moves the counts of slab s to the roots of their classes, where `chain` points every
  // label (allPointToLastLabel).
  void gatherAtRoots(std::size_t s, const EquivalenceChain& chain) {
    std::uint64_t* counts = _counts[s].get();
    for (int i = 1, last = chain.nLabels(); i <= last; ++i) {
      const int root = chain[i];
      if (root != i) {
        counts[root] += counts[i];
        counts[i] = 0;
      }
    }
  }

  // Room for the counts of the `components` final labels, zeroed: on the calling thread.
  void prepare(std::size_t components) {
    _components = components;
    _final.reset(new std::atomic<std::uint64_t>[components + 1]);
    for (std::size_t l = 0; l <= components; ++l) _final[l].store(0, std::memory_order_relaxed);
  }

  // Adds the counts of slab s to the final labels that `chain` now holds.
  void addFinal(std::size_t s, const EquivalenceChain& chain) {
    const std::uint64_t* counts = _counts[s].get();
    for (int i = 1, last = chain.nLabels(); i <= last; ++i)
      if (counts[i] != 0)
        _final[static_cast<std::size_t>(chain[i])].fetch_add(counts[i], std::memory_order_relaxed);
  }

  // Chooses the labels to keep, once every slab is added: on the calling thread. Returns
  // how many are kept.
  int choose() {
    _kept = keptComponents(_components, _minVoxels, _largest, [&](std::size_t l) {
      return _final[l].load(std::memory_order_relaxed);
    });
    _final.reset();
    _number.assign(_components + 1, 0);
    for (std::size_t i = 0; i < _kept.size(); ++i) _number[_kept[i]] = static_cast<int>(i + 1);
    return static_cast<int>(_kept.size());
  }

  // The kept labels among the final labels 1..label: the numbers below those of a slab
  // whose final labels come after `label`.
  unsigned int keptUpTo(int label) const {
    return static_cast<unsigned int>(
        std::upper_bound(_kept.begin(), _kept.end(), static_cast<unsigned int>(label)) -
        _kept.begin());
  }

  // Replaces the final labels of `chain` by their numbers among the kept labels (0 when
  // dropped).
  void renumber(EquivalenceChain& chain) const {
    for (int i = 1, last = chain.nLabels(); i <= last; ++i)
      chain[i] = _number[static_cast<std::size_t>(chain[i])];
  }

 private:
  std::uint64_t _minVoxels;
  std::size_t _largest;  // kEveryComponent: no limit
  std::vector<std::unique_ptr<std::uint64_t[]>> _counts;
  std::size_t _components = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> _final;
  std::vector<unsigned int> _kept;  // ascending
  std::vector<int> _number;
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SIZEFILTER_H
